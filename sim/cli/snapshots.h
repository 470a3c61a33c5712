// The runner's side of snapshots: what this run is made with (for a
// snapshot's header and to check one against), writing them into their
// folder with a rotation, and reading one back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/run/expectations.h"
#include "sim/run/run_setup.h"
#include "sim/run/simulation.h"
#include "sim/run/snapshot.h"

namespace sim {

// The header of a snapshot of this run, less its time and offsets: the
// linksim, the hashes of the images, the scenario and the GPS captures, the
// settings that change what the run does (not threads, pace or outputs).
// std::runtime_error when a file cannot be read.
SnapshotHeader run_header(const RunSetup& setup);

// A snapshot file read whole: its header and the state after it.
struct SnapshotFile {
    SnapshotHeader header;
    std::vector<std::uint8_t> bytes;
    std::size_t state_at = 0;  // where the state starts in bytes
};
// std::runtime_error for a file that cannot be read, StateError for one
// that is not a snapshot or whose header is damaged.
SnapshotFile read_snapshot_file(const std::string& path);

// The state of a run: the simulation's, and the expectations' when it has some.
class Captures;
// The run's state, its expectations' and its captures' (the VCD's); loaded with the outputs
// `continued` (--append) or written to new files.
std::vector<std::uint8_t> run_state(const Simulation& simulation, const ExpectationCheck* check,
                                    const Captures* captures);
void load_run_state(StateReader& r, Simulation& simulation, ExpectationCheck* check, Captures* captures,
                    bool continued);

// Writes snapshots of a run into its folder (made if missing), each
// atomically, and deletes the oldest beyond `keep` (0: none deleted).
// HostError when one cannot be written.
class SnapshotFolder {
public:
    SnapshotFolder(std::string dir, std::uint64_t keep, SnapshotHeader header);
    // The path written.
    std::string write(Time t, const std::vector<std::pair<std::string, std::uint64_t>>& offsets,
                      const std::vector<std::uint8_t>& state);

private:
    void rotate();
    std::string dir_;
    std::uint64_t keep_;
    SnapshotHeader header_;
};

}  // namespace sim
