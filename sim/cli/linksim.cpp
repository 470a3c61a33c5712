// linksim: runs firmware images on simulated PIC32MX470 boards that share
// one radio medium. `linksim --help` says how; sim/cli/settings.h is where
// every option is described.
#include <unistd.h>

#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "sim/cli/command_line.h"
#include "sim/cli/runner.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/test_runner.h"

namespace {

// This program's own file, to run each scenario of `linksim test` with.
std::string own_path(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "test")
        return sim::run_tests(own_path(argv[0]), std::vector<std::string>(argv + 2, argv + argc));
    sim::CommandLine command;
    try {
        command = sim::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::UsageError& e) {
        std::cerr << "linksim: " << e.what() << "\n(linksim --help lists the options)\n";
        return 2;
    } catch (const sim::ScenarioError& e) {
        std::cerr << "linksim: " << e.what() << "\n";
        return 2;
    }
    if (!command.output.empty()) {
        std::cout << command.output;
        return 0;
    }
    return sim::run_linksim(command.setup);
}
