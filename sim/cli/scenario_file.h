// Scenario files for `linksim run FILE.toml`: the boards of a run, how it
// runs, and what happens to it on the way, read into the run's setup.
//
// The file is TOML (read with toml++). The keys are the settings of
// sim/cli/settings.h, with the same values, ranges and messages as the
// command line's options (README's options table lists them side by side);
// a key that is not one of them is refused with the list of those that are,
// and every message starts with FILE:LINE. The schema:
//
//   # the run
//   duration = "20s"        # as --for (500ms, 12s, 5m, 1h, 250us, or seconds;
//                           # more than 0s); required unless forever = true
//   forever = false         # run until Ctrl-C (optional; not with duration)
//   pace = "fast"           # realtime | fast (optional; default: realtime
//                           # when standard output is a terminal)
//   fast_forward = true     # optional (false: as --no-fast-forward)
//   translation = true      # optional (false: as --no-translation)
//   threads = 8             # as --threads: 1 .. 1024 (optional; default one
//                           # per 8 boards, at most one per core)
//   air_log = "air.jsonl"   # a file or "-" (optional)
//   trace = "trace.jsonl"   # a file or "-" (optional)
//   pcap = "air.pcapng"     # as --pcap: a file, a FIFO or "-" (optional)
//   vcd = "wires.vcd"       # as --vcd: a file or "-" (optional)
//   vcd_signals = "corvel.*"  # as --vcd-signals (optional; default every
//                           # board's U1TX, U2RX, SCK, MOSI, MISO, NSS, NRESET, SCL, SDA)
//   vcd_from = "10s"        # as --vcd-from: at least 0s (optional)
//   vcd_until = "11s"       # as --vcd-until: more than 0s (optional)
//   vcd_limit_mb = 100      # as --vcd-limit: 1 .. 1048576 (optional)
//   inject_bad_crc = "2s"   # as --inject-bad-crc: at least 100ms (optional)
//   strict = false          # as --strict (optional)
//   summary = false         # as --summary (optional)
//   channel = "log-distance:n=2.5"  # as --channel: ideal, free-space or
//                           # log-distance[:d0=..,pl0=..,n=..,sigma=..,dc=..] (optional;
//                           # default ideal, log-distance when a board has a position)
//   isolation = "croce"     # as --isolation: goursaud (default) or croce
//   fading = "rayleigh"     # as --fading: none (default), rayleigh or rician:K=RATIO
//   lock_symbols = 5        # as --lock-symbols: 0 .. 64 (optional; default 6)
//   quiet = false           # as --quiet: no progress line (optional)
//   show_expectations = false  # as --show-expectations: passed ones too (optional)
//   snapshot_every = "60s"  # as --snapshot-every: more than 0s (optional)
//   snapshot_to = "snaps"   # as --snapshot-to: the folder snapshots go to (optional)
//   snapshots_keep = 10     # as --snapshots-keep: 1 .. 1000000 (optional; default all)
//   reverse_every = "10ms"  # as --reverse-every: more than 0s (optional; while a debugger is attached)
//   reverse_memory = 256    # as --reverse-memory: 1 .. 1048576 (optional; MB)
//
//   [air]                   # optional; as --air
//   loss = 0.0              # 0 .. 1
//   corrupt = 0.0           # 0 .. 1
//   seed = 1                # 0 .. 9223372036854775807
//
//   [[board]]               # one per board, at least one
//   name = "veltrane"       # required, unique: letters, digits, - and _, not
//                           # starting with -; not air
//   image = "../build/images/veltrane-telemetry.hex"        # required
//   gps = "flight:48.1173,11.5167,545,5,3000,60,6"           # a --gps SOURCE (optional)
//   gps_order = "gga-first" # the built-in receiver's sentences each second, in
//                           # order: rmc-first (the default: u-blox M8, Quectel
//                           # L76), gga-first (older SiRF-style receivers), or
//                           # types joined by +, e.g. "GGA+RMC" (optional; needs
//                           # gps = "model..." or "flight:..."; as ,order= there)
//   altimeter = { metres = 545.0, celsius = 15.0 }  # either or both: metres
//                           # -698 .. 32767 m, celsius -40 .. 85 degC; or
//                           # "absent", "present", "gps", "METRES,CELSIUS" as
//                           # --altimeter takes them (optional)
//   altimeter_follows_gps = true   # the altimeter measures the GPS trajectory's
//                                  # altitude (needs gps = model... or flight:...)
//   radio = "absent"        # or "present" (optional)
//   console = "-"           # - | pty | a file (optional; unset: not shown)
//   console_baud = 57600    # 50 .. 10000000 baud (optional)
//   clock_ppm = 0           # -50000 .. 50000 ppm, both excluded (optional)
//   gdb = 3333              # a GDB server for the board on 127.0.0.1:PORT,
//                           # 0 .. 65535 (optional)
//   position = "48.1173,11.5167,547"   # LAT,LON,ALT_M, for a non-ideal channel
//                           # (optional; unset: the built-in GPS receiver's trajectory)
//   height = 2.0            # the antenna above the ground: 0 .. 10000 m (optional;
//                           # default 1.5, plus the height over the launch site on a flight)
//   radio_ppm = -4.5        # the SX1276 crystal's error: -200 .. 200 ppm (optional;
//                           # default: a fixed value from the name, within +-10 ppm)
//   antenna_gain_dbi = 2.1  # -20 .. 30 dBi (optional; default 0)
//   gdb_wait = false        # the run starts at once, gdb attaches at any time
//                           # (optional; default true: the run waits for gdb)
//
//   [[event]]               # any number, in any order (sorted by `at`)
//   at = "5s"               # from the start; before the end of the run
//   board = "veltrane"      # for radio, gps and altimeter; not for inject, air, snapshot
//   # and exactly one of:
//   radio = "absent"                      # power removed; "present": back through the power-on
//                                         # reset (reset values, SLEEP, 10 ms not answering);
//                                         # "power-cycle": { power_cycle = "50ms" } (a brown-out:
//                                         # DURATION more than 0s); "spi-glitch":
//                                         # { spi_glitch = 1 } (the next N, 1 .. 65535, bytes it
//                                         # drives on MISO read 0x00, the line's idle level)
//   gps = "unplug"                        # or "plug"
//   altimeter = { metres = 1200.0 }       # metres and/or celsius; or "absent" / "present"
//                                         # (off the bus, configuration kept) or "power-cycle"
//                                         # (10 ms off, back at its power-on state)
//   inject = { text = "CRC FAILS", crc = "bad" }  # or hex = "00ff.."; crc = none | good (default) | bad
//   air = { loss = 0.5 }                  # loss and/or corrupt, from now on
//   position = "48.2,11.6,600"            # the board is there from now on
//   snapshot = true                       # a snapshot of the whole run (into snapshot_to)
//
//   [[expect]]              # any number: what the run must show (sim/run/expectations.h)
//   board = "corvel"        # the board it is about; optional for on_air_matches,
//                           # on_air_never_matches (the sender) and no_diagnostics
//   by = "30s"              # by this time; or a window: from = "10s" and/or
//                           # until = "20s"; none: the whole run (not after its end)
//   # and exactly one of:
//   console_contains = "GPS DATA"         # the board's console shows the text (1 .. 4096 bytes)
//   console_matches = "altitude is: 8[0-9]{2}"  # ... text matching it (RE2, bytes)
//   console_never_matches = "CRC"         # ... never shows such text
//   received_at_least = 3                 # packets the board receives whole (1 or more)
//   received_at_most = 0                  # (0 or more)
//   on_air_matches = "^\\$ABC"            # a packet whose payload matches goes on the air
//   on_air_never_matches = "altitude"     # ... none does
//   no_diagnostics = true                 # no misuse or model-gap report
//   never_reset = true                    # the board's chip is never reset
//   symbol = "SX1276::packetIndex"        # a variable of the board's ELF image (1, 2 or 4
//   value = 10                            # bytes, by its C++ or its ELF name) holds value
//   at = "2s"                             # at this time (instead of by)
//
// Paths (image, air_log, trace, a console file, a GPS capture file or
// device) are relative to the scenario file's folder; "-" and "pty" are not
// paths.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "sim/cli/settings.h"
#include "sim/run/run_setup.h"

namespace sim {

// "FILE:LINE: what is wrong" (or "FILE: ..." when no line applies).
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ScenarioFile {
    std::string path;
    RunSetup setup;
    Origins origins;  // each board setting's FILE:LINE
};

// A scenario file is a regular file of at most this size: a few kilobytes
// describe any run; anything larger, a directory or a device is refused
// before it is read.
inline constexpr std::size_t MAX_SCENARIO_BYTES = 1 << 20;

// Reads and checks the file; throws ScenarioError. Whether the GPS sources'
// files and devices exist is for read_gps_sources, when the run is put
// together.
ScenarioFile load_scenario_file(const std::string& path);

// A scenario file's text, with the same checks (a regular file of at most
// MAX_SCENARIO_BYTES); throws ScenarioError.
std::string read_scenario_text(const std::string& path);

// A setting's value with what of it is a path (`paths`) taken relative to
// `dir` (empty or ending in '/'); absolute paths and keywords unchanged.
std::string resolved_path(Paths paths, const std::string& text, const std::string& dir);

// The same for text already read; `path` names it in messages and its
// folder is where relative paths start.
ScenarioFile parse_scenario(const std::string& text, const std::string& path);

// The keys of an [[event]] table, and of an [[expect]] table.
const char* event_keys();
std::string expect_keys();

}  // namespace sim
