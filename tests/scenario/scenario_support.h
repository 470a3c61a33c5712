// Scenario tests run the real images built by the target configuration and
// read what a user would see: the packets on the air, the trace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/run/simulation.h"

namespace scenario {

// build/images/NAME (or test/NAME); a missing file fails the test with the
// command that builds it.
std::string image_path(const std::string& relative);

struct Recording {
    std::vector<sim::LoraPacket> packets;
    std::vector<std::string> trace;
    std::vector<std::string> diagnostics;  // misuse and model-gap reports
    std::vector<std::string> notices;      // "board at T s: source: message"
};

// Runs the boards for `duration` and records everything.
Recording run(sim::Simulation& simulation, sim::Time duration);

std::string payload_text(const sim::LoraPacket& p);

// A shell command's exit status (-1: it did not exit) and standard output.
struct Shell {
    int status;
    std::string out;
};
Shell shell(const std::string& command);
// Value of a top-level "key":value (string or number) in one JSON trace line.
std::string json_field(const std::string& line, const std::string& key);

// A fresh, empty folder for one test under the test's temporary folder,
// PREFIX_PID_NAME; a file written whole, and read whole.
std::string fresh_folder(const std::string& prefix, const std::string& name);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

}  // namespace scenario
