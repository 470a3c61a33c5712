// linksim: runs firmware images on simulated PIC32MX470 boards that share
// one radio medium. `linksim --help` says how; sim/cli/settings.h is where
// every option is described.
#include <iostream>
#include <string>
#include <vector>

#include "sim/cli/command_line.h"
#include "sim/cli/runner.h"
#include "sim/cli/scenario_file.h"

int main(int argc, char** argv) {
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
