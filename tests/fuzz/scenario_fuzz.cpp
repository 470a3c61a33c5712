// Scenario files: any bytes are read as TOML and checked against the table
// of settings; the only way out is a ScenarioError with a one-line message.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "sim/cli/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        sim::parse_scenario(text, "fuzz.toml");
    } catch (const sim::ScenarioError& e) {
        if (std::string(e.what()).find("fuzz.toml") != 0) std::abort();  // names the file first
    }
    return 0;
}
