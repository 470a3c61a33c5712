// Scenario files for `linksim run FILE.toml`: the boards of a run, how it
// runs, and what happens to it on the way, read into plain structs.
//
// The file is TOML, a strict subset of it: comments, bare and quoted keys,
// dotted keys, basic "..." and literal '...' strings (one line each),
// integers (decimal, 0x, 0o, 0b, with _ between digits), floats (also inf,
// nan), booleans, arrays (may span lines), [tables], [[arrays of tables]]
// and one-line inline tables { k = v, ... }. Multi-line strings and dates
// are refused with a message saying so. Anything else the schema below does
// not name is an error, as is a value of the wrong type or out of range.
//
//   # the run
//   duration = "20s"        # as --for (500ms, 12s, 5m, 1h, 250us, or seconds);
//                           # required unless forever = true
//   forever = false         # run until Ctrl-C (optional; not with duration)
//   pace = "fast"           # realtime | fast (optional; default: realtime
//                           # when standard output is a terminal)
//   fast_forward = true     # optional (false: as --no-fast-forward)
//   air_log = "air.jsonl"   # a file or "-" (optional)
//   trace = "trace.jsonl"   # a file or "-" (optional)
//
//   [air]                   # optional; as --air
//   loss = 0.0              # 0 .. 1
//   corrupt = 0.0           # 0 .. 1
//   seed = 1                # 0 .. 2^63-1
//
//   [[board]]               # one per board, at least one
//   name = "veltrane"       # required, unique: letters, digits, - and _
//   image = "../build/images/veltrane-telemetry.hex"        # required
//   gps = "flight:48.1173,11.5167,545,5,3000,60,6"           # a --gps SOURCE (optional)
//   gps_order = "gga-first" # the built-in receiver's sentences each second, in
//                           # order: rmc-first (the default: u-blox M8, Quectel
//                           # L76), gga-first (older SiRF-style receivers), or
//                           # types joined by +, e.g. "GGA+RMC" (optional; needs
//                           # gps = "model..." or "flight:..."; as ,order= there)
//   altimeter = { metres = 545.0, celsius = 15.0 }  # either or both; or "absent" (optional)
//   altimeter_follows_gps = true   # the altimeter measures the GPS trajectory's
//                                  # altitude (needs gps = model... or flight:...)
//   radio = "absent"        # or "present" (optional)
//   console = "-"           # - | pty | a file (optional; unset: not shown)
//   console_baud = 57600    # 50 .. 10000000 (optional)
//   clock_ppm = 0           # -50000 .. 50000, exclusive (optional)
//   gdb = 3333              # a GDB server for the board on 127.0.0.1:PORT (optional)
//
//   [[event]]               # any number, in any order (sorted by `at`)
//   at = "5s"               # from the start; before the end of the run
//   board = "veltrane"      # for radio, gps and altimeter; not for inject, air
//   # and exactly one of:
//   radio = "absent"                      # or "present"
//   gps = "unplug"                        # or "plug"
//   altimeter = { metres = 1200.0 }       # metres and/or celsius; or "absent" / "present"
//                                         # (off the bus, configuration kept) or "power-cycle"
//                                         # (10 ms off, back at its power-on state)
//   inject = { text = "CRC FAILS", crc = "bad" }  # or hex = "00ff.."; crc = none | good (default) | bad
//   air = { loss = 0.5 }                  # loss and/or corrupt, from now on
//
// Paths (image, air_log, trace, a console file, a GPS capture file or
// device) are relative to the scenario file's folder; "-" and "pty" are not
// paths.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/scheduler.h"

namespace sim {

// "FILE:LINE: what is wrong" (or "FILE: ..." when no line applies).
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The air's settings; unset fields keep what the run has (at the start:
// loss 0, corrupt 0, seed 1).
struct AirSettingsSpec {
    std::optional<double> loss;
    std::optional<double> corrupt;
    std::optional<std::uint64_t> seed;  // at the start only
};

// A board's MPL3115A2. Unset values: the sensor model's own.
struct AltimeterEntry {
    bool absent = false;  // nothing answers at its I2C address
    std::optional<double> metres;
    std::optional<double> celsius;
};

struct BoardEntry {
    int line = 0;  // of its [[board]]
    std::string name;
    std::string image;  // resolved
    std::string gps;    // a --gps SOURCE, file paths resolved, gps_order as its ,order=; empty: no receiver
    AltimeterEntry altimeter;
    bool altimeter_follows_gps = false;  // altimeter.metres is then unset
    bool radio_absent = false;
    std::string console;  // "-", "pty" or a resolved path; empty: not connected
    std::optional<double> console_baud;
    std::optional<double> clock_ppm;
    std::optional<int> gdb_port;
};

// A packet from no board, sent at the event's time.
struct InjectSpec {
    enum class Crc { None, Good, Bad };  // none: no payload CRC; bad: it fails at every receiver
    std::vector<std::uint8_t> payload;   // 1 .. 255 bytes
    Crc crc = Crc::Good;
};

struct Event {
    enum class Kind {
        RadioAbsent,
        RadioPresent,
        GpsUnplug,
        GpsPlug,
        AltimeterAbsent,
        AltimeterPresent,
        AltimeterPowerCycle,  // off for 10 ms, back in STANDBY with reset values
        AltimeterSet,         // metres and/or celsius
        Inject,
        Air,
    };
    int line = 0;  // of its [[event]]
    Time time = 0;
    std::string board;  // empty for Inject and Air
    Kind kind = Kind::RadioAbsent;
    std::optional<double> metres, celsius;  // AltimeterSet
    InjectSpec inject;                      // Inject
    AirSettingsSpec air;                    // Air: loss and/or corrupt
};

struct ScenarioFile {
    std::string path;
    std::optional<Time> duration;
    bool forever = false;
    std::string pace;  // "realtime", "fast", or empty: the runner's default
    bool fast_forward = true;
    std::string air_log, trace;  // "-", a resolved path, or empty: none
    AirSettingsSpec air;
    std::vector<BoardEntry> boards;  // in file order
    std::vector<Event> events;       // by time; file order among equal times
};

// Reads and checks the file; throws ScenarioError.
ScenarioFile load_scenario_file(const std::string& path);

// The same for text already read; `path` names it in messages and its
// folder is where relative paths start.
ScenarioFile parse_scenario(const std::string& text, const std::string& path);

// "500ms", "12s", "5m", "1h", "250us", or a plain number of seconds; false
// when it is none of these or longer than about 115 days.
bool parse_scenario_duration(const std::string& text, Time& out);

}  // namespace sim
