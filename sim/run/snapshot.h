// A snapshot file: the whole state of a run at one slice boundary, and what
// it was made with, so a later run goes on from it only where it would give
// what the first run gave.
//
//   magic "LSNAP\r\n\x1a" (a text tool mangling it shows), format version (u32),
//   then sections (sim/base/state.h):
//   HEAD    the linksim that made it (version, commit, build), the SHA-256
//           of every board's image and of the scenario file, the settings
//           that change what a run does (seed, air, boards' setups, ...),
//           the snapshot's time, each output file's offset then, and the
//           SHA-256 of the state that follows (a damaged file is refused
//           before any of it is loaded)
//   RUN, AIR, the boards' ...   Simulation::save_state
//   CHECK   the expectations' progress
//
// Each thing compared is a (name, value) pair: a mismatch names what
// differs, with both values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/scheduler.h"
#include "sim/base/state.h"

namespace sim {

constexpr std::uint32_t SNAPSHOT_FORMAT = 1;

struct SnapshotHeader {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    std::string linksim;  // version_text() and the build's own hash
    Pairs files;          // "image of corvel" -> SHA-256 hex, "scenario" -> ...
    Pairs settings;       // "air seed" -> "1", ...
    Time time = 0;
    std::vector<std::pair<std::string, std::uint64_t>> outputs;  // "air log" -> its offset
};

// The file's bytes: magic, format, header, then `state` (its sections as
// they are).
std::vector<std::uint8_t> snapshot_bytes(const SnapshotHeader& header,
                                         const std::vector<std::uint8_t>& state);

// Reads the magic, format and header: StateError for a file that is not a
// snapshot, of another format, or damaged (the state after the header
// checked against its hash too). `state_at`: where the state starts.
SnapshotHeader read_snapshot_header(const std::uint8_t* data, std::size_t size, std::size_t& state_at);

// What differs between the snapshot's header and this run's, one line each
// ("the image of corvel differs: the snapshot's a1b2..., this run's c3d4...");
// empty when they match. Time and offsets are not compared.
std::vector<std::string> snapshot_mismatches(const SnapshotHeader& saved, const SnapshotHeader& now);

// "snap-000060.000000s.lsnap": names that sort by time (up to a million
// seconds, over eleven days; after that by length first).
std::string snapshot_file_name(Time t);
// Whether a file name is one snapshot_file_name makes.
bool is_snapshot_file_name(const std::string& name);

}  // namespace sim
