// How a run is set up: its boards, how it runs, and what happens to it on
// the way. The command line and scenario files fill it in (sim/cli), a
// Simulation and the runner carry it out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/base/scheduler.h"
#include "sim/board/board_setup.h"

namespace re2 {
class RE2;
}

namespace sim {

// A compiled regular expression of an expectation (sim/run/expectations.h).
using Pattern = re2::RE2;

// A packet from no board, sent at the event's time.
struct InjectSpec {
    enum class Crc { None, Good, Bad };  // none: no payload CRC; bad: it fails at every receiver
    std::vector<std::uint8_t> payload;   // 1 .. 255 bytes
    Crc crc = Crc::Good;
};

// New loss and corruption probabilities of the air; unset: unchanged.
struct AirChange {
    std::optional<double> loss;
    std::optional<double> corrupt;
};

// Something that happens to a board or to the air at a time of the run.
struct Event {
    enum class Kind {
        RadioAbsent,      // the SX1276 loses power
        RadioPresent,     // ... and gets it back: its power-on reset
        RadioPowerCycle,  // off for `power_off`, then back through its power-on reset
        RadioSpiGlitch,   // the next `glitch_reads` bytes it drives on MISO read as the line's idle level
        GpsUnplug,
        GpsPlug,
        AltimeterAbsent,
        AltimeterPresent,
        AltimeterPowerCycle,  // off for 10 ms, back in STANDBY with reset values
        AltimeterSet,         // metres and/or celsius
        Inject,
        Air,
        Move,      // the board is at `position` from now on (its GPS trajectory no longer counts)
        Snapshot,  // the run's state goes to a file in the snapshot folder (RunSetup::snapshot_to)
    };
    Time time = 0;
    std::string board;  // empty for Inject, Air and Snapshot
    Kind kind = Kind::RadioAbsent;
    std::optional<double> metres, celsius;  // AltimeterSet
    Time power_off = 0;                     // RadioPowerCycle
    unsigned glitch_reads = 0;              // RadioSpiGlitch
    InjectSpec inject;                      // Inject
    AirChange air;                          // Air: loss and/or corrupt
    GeoPosition position;                   // Move
};

// Something a run must show, checked while it runs and at its end
// (sim/run/expectations.h). Each holds in a window of virtual time: `by`
// in a file is [0, by]; without a time, the whole run.
struct Expectation {
    enum class Kind {
        ConsoleContains,      // the board's console shows `text`
        ConsoleMatches,       // ... text matching the regular expression `text` (RE2)
        ConsoleNeverMatches,  // ... never shows text matching it
        ReceivedAtLeast,      // the board receives at least `count` packets whole
        ReceivedAtMost,       // ... at most `count`
        OnAirMatches,  // a packet whose payload text matches `text` goes on the air (from `board`, if set)
        OnAirNeverMatches,  // ... never does
        NoDiagnostics,      // no misuse or model-gap report (about `board`, if set)
        NeverReset,         // the board's chip is never reset (software or power-on)
        SymbolValue,        // the image's variable `text` holds `count` at `until`
    };
    Kind kind = Kind::ConsoleContains;
    std::string where;                       // "FILE:LINE" of its [[expect]]
    std::string board;                       // empty: any board (OnAirMatches, NoDiagnostics)
    std::string text;                        // the console text, the regular expression, or the symbol's name
    std::shared_ptr<const Pattern> pattern;  // the regular expression, compiled (null: compiled by the check)
    std::int64_t count = 0;                  // packets, or the symbol's value
    std::uint32_t address = 0;               // SymbolValue: where the variable is (virtual) ...
    unsigned size = 0;                       // ... and its size: 1, 2 or 4 bytes
    Time from = 0;
    std::optional<Time> until;  // unset: the end of the run
    std::string when;           // as the file said it: "by 30s", "from 10s until 20s", "at 5s", ""
};

struct RunSetup {
    std::vector<BoardSetup> boards;  // in the order given
    std::optional<Time> duration;    // unset: until interrupted
    std::string pace;            // "realtime", "fast", or empty: realtime when standard output is a terminal
    bool fast_forward = true;    // skip delay loops and status polls to the next event
    bool translation = true;     // run the firmware's loops as translated host code
    unsigned threads = 0;        // that step the boards; 0: one per 8 boards, at most one per core
    AirSettings air;             // its channel's model unset: channel_model() decides
    std::string air_log, trace;  // "-" standard output, a file, or empty: none
    std::string pcap, vcd;       // the same: the air for Wireshark, the wires for a waveform viewer
    std::string vcd_signals;     // which wires of which boards; empty: every board's default ones
    Time vcd_from = 0;
    std::optional<Time> vcd_until;                // unset: the end of the run
    std::uint64_t vcd_limit_bytes = 100'000'000;  // where the VCD ends
    std::string scenario;                         // the scenario file run, or empty
    bool strict = false;                          // misuse and model-gap reports make the exit status 3
    bool summary = false;                         // the totals on standard error at the end
    bool quiet = false;                           // no progress line on a terminal's standard error
    Time inject_bad_crc = 0;                // a packet whose payload CRC fails every this often; 0: none
    std::vector<Event> events;              // by time; in the order given among equal times
    std::vector<Expectation> expectations;  // in the order given
    bool show_expectations = false;         // a line for each expectation as it is decided, passed too
    // Snapshots of the whole run: every `snapshot_every` (0: only at the
    // snapshot events), into the folder `snapshot_to`, the latest
    // `snapshots_keep` of them kept (0: all).
    Time snapshot_every = 0;
    // While a debugger is attached: the run kept in memory every `reverse_every` (0: not), in
    // at most `reverse_memory_mb`, for going back.
    Time reverse_every = 10 * MS;
    std::uint64_t reverse_memory_mb = 256;
    std::string snapshot_to;
    std::uint64_t snapshots_keep = 0;
    // A snapshot to go on from, and whether its run's output files are
    // continued (cut back to the snapshot's offsets) rather than new files
    // holding what comes after it.
    std::string from;
    bool append = false;

    BoardSetup* find(const std::string& name) {
        for (BoardSetup& b : boards)
            if (b.name == name) return &b;
        return nullptr;
    }
};

// The channel model a run uses: the one named, or, when none is, ideal
// unless a board is given a position (then log-distance, with Bor et al.'s
// built-up parameters).
inline ChannelSettings::Model channel_model(const AirSettings& air, const std::vector<BoardSetup>& boards) {
    if (air.channel.model) return *air.channel.model;
    for (const BoardSetup& b : boards)
        if (b.position) return ChannelSettings::Model::LogDistance;
    return ChannelSettings::Model::Ideal;
}

}  // namespace sim
