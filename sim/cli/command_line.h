// linksim's command line, read with CLI11 against the table of settings:
//
//   linksim [options] NAME=IMAGE [NAME=IMAGE ...]
//   linksim run SCENARIO.toml [options]     (the options apply on top of the file)
//   linksim --help | run --help | --version | --help-markdown
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/cli/settings.h"
#include "sim/run/run_setup.h"

namespace sim {

// A bad command line, with the option at fault: "--for: '3parsecs' is not a
// duration (...)". linksim's exit status is then 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    std::string output;  // help, version or the options table: print it and stop; empty: run
    RunSetup setup;      // checked, GPS sources included
    Origins origins;
};

// The arguments after the program's name. Throws UsageError, and
// ScenarioError for a bad scenario file.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "linksim 0.1.0 (commit 3856dcf)"
std::string version_text();

}  // namespace sim
