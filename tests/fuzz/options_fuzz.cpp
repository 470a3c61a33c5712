// The command line: the input is the arguments as argv holds them, each
// ended by a NUL (the last one need not be), so an argument carries any byte
// but NUL, newlines too. Whatever they are, the parser gives a run, a text to
// print, or a UsageError / ScenarioError with a message; nothing else comes
// out of it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "sim/cli/command_line.h"
#include "sim/cli/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('\0', pos), text.size());
        args.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    try {
        const sim::CommandLine cl = sim::parse_command_line(args);
        if (cl.output.empty() && cl.setup.boards.empty()) std::abort();  // a run has a board
    } catch (const sim::UsageError& e) {
        if (std::string(e.what()).empty()) std::abort();
    } catch (const sim::ScenarioError& e) {
        if (std::string(e.what()).empty()) std::abort();
    }
    return 0;
}
