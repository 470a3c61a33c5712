// The table of settings, the checks of their values, and the texts made
// from it.
#include "sim/cli/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sim/devices/gps_order.h"
#include "sim/devices/gps_receiver.h"
#include "sim/devices/mpl3115a2.h"
#include "sim/run/json.h"
#include "sim/run/vcd_writer.h"

namespace sim {

namespace {

// Stands for a bound that is not there. The duration rows without an upper end put it in hi, which
// works because value_from_text and accepted_values look at lo and open alone for a Duration. A
// Number row needs a real hi: check_range tests both ends, so NONE there would refuse every number
// above 0.
constexpr double NONE = 0;
constexpr Range NO_RANGE{NONE, NONE, false, ""};
// The top of the seed's range. A Value holds whole numbers as signed 64-bit integers, so a seed
// stops here although it is stored as an unsigned one.
constexpr std::int64_t LARGEST_INT64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MAX_THREADS = 1024;  // more than any machine this runs on has cores

using Apply = void (*)(const Value&, RunSetup&, BoardSetup*);

// The rows, by kind; every field of Setting is filled in here.
Setting row(const char* option, const char* key, Place place, Kind kind, const char* value, const char* help,
            Apply apply) {
    // The values go in by position, so a field added to Setting or moved within it must be matched
    // here. The helpers below start from this row and overwrite the fields their kind needs; what
    // they leave alone, such as the empty range and words, keeps the value given here.
    return Setting{option, key,         place, kind, value, NO_RANGE, 0,      0,
                   {},     Paths::None, "",    help, apply, true,     nullptr};
}
// The flag_value is what the bare option stands for. The --no-... rows pass false, so
// --no-fast-forward and fast_forward = false mean the same to one apply function, which stores the
// flag without turning it round.
Setting flag(const char* option, const char* key, Place place, const char* help, Apply apply,
             bool flag_value = true) {
    Setting s = row(option, key, place, Kind::Flag, "", help, apply);
    s.flag_value = flag_value;
    return s;
}
// The range is inclusive at both ends unless its open member is set, and its unit is appended
// directly to numbers in messages, which is why the units begin with a space.
Setting number(const char* option, const char* key, Place place, const char* value, Range range,
               const char* help, Apply apply) {
    Setting s = row(option, key, place, Kind::Number, value, help, apply);
    s.range = range;
    return s;
}
Setting integer(const char* option, const char* key, Place place, const char* value, std::int64_t min,
                std::int64_t max, const char* help, Apply apply) {
    Setting s = row(option, key, place, Kind::Integer, value, help, apply);
    s.min = min;
    s.max = max;
    return s;
}
// Takes no place, because the durations made here belong to the run. The power_cycle row, which
// belongs to an event, is built with row() and gets its range by hand.
Setting duration(const char* option, const char* key, const char* value, Range range, const char* help,
                 Apply apply) {
    Setting s = row(option, key, Place::Run, Kind::Duration, value, help, apply);
    s.range = range;
    return s;
}
// The value form stays empty: option_form and value_of_key spell it from the words, so a new word
// shows up in the help and in error messages without further work. The apply function still has to
// handle it.
Setting choice(const char* option, const char* key, Place place, std::vector<const char*> words,
               const char* help, Apply apply) {
    Setting s = row(option, key, place, Kind::Choice, "", help, apply);
    s.words = std::move(words);
    return s;
}
// The accepted text is what accepted_values prints and what an empty value is refused with. A
// cli_default makes the value optional on the command line, which option_form shows in brackets.
Setting text(const char* option, const char* key, Place place, const char* value, Paths paths,
             const char* accepted, const char* help, Apply apply, const char* cli_default = nullptr) {
    Setting s = row(option, key, place, Kind::Text, value, help, apply);
    s.paths = paths;
    s.accepted = accepted;
    s.cli_default = cli_default;
    return s;
}

// The parts of a value that --altimeter takes as METRES,CELSIUS and a file
// as altimeter = { metres = .., celsius = .. }: applied with the altimeter.
void part_of_altimeter(const Value&, RunSetup&, BoardSetup*) {}
// The parts of an [[event]]'s radio = { ... }: they make the event, not the setup.
void part_of_radio_event(const Value&, RunSetup&, BoardSetup*) {}

// Builds the table that settings() keeps. The order of the rows matters: find_option returns the
// first row with an option, and options_text prints later rows of the same option beneath it, so
// --altimeter must come before its parts and --gdb before gdb_wait. The apply functions store
// values; rules that join two settings are left to the check_ functions further down.
std::vector<Setting> make_settings() {
    using B = BoardSetup*;
    using R = RunSetup&;
    using V = const Value&;
    // Run and air rows ignore the board pointer, while board rows write through it without a test,
    // so whoever applies a row with Place::Board must pass a board. Values arrive already checked
    // by the value_from_ functions, which is what makes the narrowing casts below lossless.
    std::vector<Setting> t;
    // ---- the run
    t.push_back(duration("--for", "duration", "DURATION", {0, NONE, true, ""},
                         "simulated time to run; without it, until Ctrl-C",
                         [](V v, R r, B) { r.duration = v.time; }));
    t.push_back(
        flag(nullptr, "forever", Place::Run,
             "run until Ctrl-C: in a scenario file, instead of a duration (on the command line, no --for)",
             [](V v, R r, B) {
                 // A run without end is one whose duration is empty. Setting forever to false
                 // leaves a duration as it is, and setting it to true drops one applied earlier,
                 // so the later of the two wins here.
                 if (v.flag) r.duration.reset();
             }));
    t.push_back(
        choice("--pace", "pace", Place::Run, {"realtime", "fast"},
               "keep step with the wall clock, or run as fast as possible (default: realtime when "
               "standard output is a terminal); a paced run that was stopped (Ctrl-Z, SIGSTOP) or fell "
               "more than 100 ms behind goes on at its pace from there, without catching up",
               [](V v, R r, B) { r.pace = v.text; }));
    t.push_back(flag(
        "--no-fast-forward", "fast_forward", Place::Run,
        "fast-forward (on by default): the firmware's delay-loop passes and status polls are skipped to the "
        "next event, with the same output; off, every one runs (slower, for checking)",
        [](V v, R r, B) { r.fast_forward = v.flag; }, false));
    t.push_back(flag(
        "--no-translation", "translation", Place::Run,
        "block translation (on by default on x86-64 hosts): loops in the firmware run as host code, with the "
        "same output; off, every instruction is interpreted (slower, for checking)",
        [](V v, R r, B) { r.translation = v.flag; }, false));
    t.push_back(
        integer("--threads", "threads", Place::Run, "N", 1, MAX_THREADS,
                "threads that step the boards (default: one per 8 boards, at most one per core; at most "
                "one per board); the output is the same for any number",
                [](V v, R r, B) { r.threads = unsigned(v.integer); }));
    t.push_back(text("--air-log", "air_log", Place::Run, "DEST", Paths::Destination,
                     "- (standard output) or a file",
                     "one JSON line per packet put on the air: who sent it, its settings and payload, who "
                     "received it and why the others did not",
                     [](V v, R r, B) { r.air_log = v.text; }));
    t.push_back(
        text("--trace", "trace", Place::Run, "DEST", Paths::Destination, "- (standard output) or a file",
             "one JSON line per event: SX1276 and I2C register accesses, console bytes, GPS sentences, "
             "the radio's reset and chip-select edges and its power, exceptions, chip resets",
             [](V v, R r, B) { r.trace = v.text; }));
    t.push_back(text(
        "--pcap", "pcap", Place::Run, "DEST", Paths::Destination, "- (standard output), a file or a FIFO",
        "the air as a pcapng capture for Wireshark (LoRaTap, link type 270): a record per copy a "
        "listening radio received or missed, on an interface named by the board, with what became "
        "of it in the record's comment (frame.comment)",
        [](V v, R r, B) { r.pcap = v.text; }));
    t.push_back(
        text("--vcd", "vcd", Place::Run, "DEST", Paths::Destination, "- (standard output) or a file",
             "the boards' bus wires as a Value Change Dump for GTKWave or PulseView, at their edges in "
             "virtual time (nanoseconds): a scope per board, a one-bit wire per pin",
             [](V v, R r, B) { r.vcd = v.text; }));
    t.push_back(
        text("--vcd-signals", "vcd_signals", Place::Run, "LIST", Paths::None,
             "SIGNAL (on every board), BOARD.SIGNAL or BOARD.*, joined by commas; signals U1TX, U1RX, "
             "U2TX, U2RX, SCK, MOSI, MISO, NSS, NRESET, SCL, SDA",
             "the wires in the VCD (default: every board's U1TX, U2RX, SCK, MOSI, MISO, NSS, NRESET, SCL "
             "and SDA; BOARD.* is those of one board)",
             [](V v, R r, B) { r.vcd_signals = v.text; }));
    t.push_back(duration("--vcd-from", "vcd_from", "TIME", {0, NONE, false, ""},
                         "the VCD starts at TIME of virtual time, with every wire's level then (default 0)",
                         [](V v, R r, B) { r.vcd_from = v.time; }));
    t.push_back(duration("--vcd-until", "vcd_until", "TIME", {0, NONE, true, ""},
                         "the VCD ends at TIME of virtual time (default: the end of the run)",
                         [](V v, R r, B) { r.vcd_until = v.time; }));
    // The value is widened before it is multiplied: the largest limit, 1048576 MB, is about
    // 1.05e12 bytes, which does not fit in 32 bits. MB means 10^6 bytes here, although the upper
    // bound is written as a power of two.
    t.push_back(
        integer("--vcd-limit", "vcd_limit_mb", Place::Run, "MB", 1, 1 << 20,
                "the VCD's largest size in MB (10^6 bytes; default 100): there it ends, with a line on "
                "standard error, and the run goes on",
                [](V v, R r, B) { r.vcd_limit_bytes = std::uint64_t(v.integer) * 1000000u; }));
    // Bounds of durations are in seconds. The range is not open, so 0.1 itself is accepted: 100ms
    // passes and 99ms is refused.
    t.push_back(duration("--inject-bad-crc", "inject_bad_crc", "PERIOD", {0.1, NONE, false, ""},
                         "a packet whose payload CRC fails, from the air, every PERIOD",
                         [](V v, R r, B) { r.inject_bad_crc = v.time; }));
    t.push_back(flag("--strict", "strict", Place::Run,
                     "any firmware misuse or model gap reported makes the exit status 3 (they are always "
                     "printed on standard error, as are notices, which do not count: a GPS capture ran out)",
                     [](V v, R r, B) { r.strict = v.flag; }));
    t.push_back(flag("--summary", "summary", Place::Run,
                     "at the end, on standard error: simulated time, packets sent and injected, and for "
                     "each board that listened, packets heard (whole or damaged) and missed, by reason "
                     "(always after Ctrl-C, SIGTERM or SIGHUP)",
                     [](V v, R r, B) { r.summary = v.flag; }));
    t.push_back(
        row("--channel", "channel", Place::Run, Kind::Channel, "MODEL[:KEY=VALUE,...]",
            "the radio channel between the boards: ideal (every copy strong and clean, two at once on "
            "a channel both lost; the default when no board has a position), free-space, or "
            "log-distance (the default when one has; Bor et al.'s built-up fit, d0=40 m, pl0=127.41 dB, "
            "n=2.08, and sigma=DB of log-normal shadowing, 0 by default, drawn from the air's seed); "
            "the non-ideal ones use the boards' positions, their radios' power and antenna gains, the "
            "receivers' sensitivity and the radio horizon",
            [](V v, R r, B) {
                // The settings of their own stay as they were given.
                const ChannelSettings kept = r.air.channel;
                // The parsed value is a fresh ChannelSettings in which isolation, fading and
                // lock_symbols have their defaults. Copying it whole would undo an --isolation
                // croce given before --channel, so these three are put back afterwards. A further
                // setting with an option of its own inside ChannelSettings needs the same
                // treatment.
                r.air.channel = v.channel;
                r.air.channel.isolation = kept.isolation;
                r.air.channel.fading = kept.fading;
                r.air.channel.lock_symbols = kept.lock_symbols;
            }));
    t.push_back(
        choice("--isolation", "isolation", Place::Run, {"goursaud", "croce"},
               "on a non-ideal channel, the SIR matrix that decides whether a packet survives another "
               "at the same time: goursaud (Goursaud & Gorce 2015, 6 dB on the same SF; the default) or "
               "croce (Croce et al. 2018, measured on SX1272/76, 1 dB)",
               [](V v, R r, B) {
                   // The value can only be one of the two words, since value_from_text refuses
                   // others, so whatever is not croce is goursaud. A third matrix would need a
                   // case here as well as a word above.
                   r.air.channel.isolation = v.text == "croce" ? Isolation::Croce : Isolation::Goursaud;
               }));
    t.push_back(row("--fading", "fading", Place::Run, Kind::Fading, "none|rayleigh|rician:K=RATIO",
                    "on a non-ideal channel, fast fading drawn for every copy of every packet from the air's "
                    "seed, on top of the path loss: none (the default), rayleigh (no direct path) or "
                    "rician:K=RATIO (K: the direct path's power over the scattered power's, 0 .. 1000)",
                    [](V v, R r, B) { r.air.channel.fading = v.fading; }));
    t.push_back(
        integer("--lock-symbols", "lock_symbols", Place::Run, "N", 0, 64,
                "on a non-ideal channel, the preamble symbols before its end that a receiver needs to "
                "lock: a stronger packet that arrives earlier captures the receiver, one that arrives "
                "later destroys the packet it is locked on; default 6 (FLoRa; LoRaSim has 5)",
                [](V v, R r, B) { r.air.channel.lock_symbols = int(v.integer); }));
    t.push_back(flag("--quiet", "quiet", Place::Run,
                     "no progress line (simulated time, simulated seconds per second, packets so far), which "
                     "is otherwise redrawn on standard error when that is a terminal and standard output "
                     "does not carry a stream to one",
                     [](V v, R r, B) { r.quiet = v.flag; }));
    t.push_back(flag("--show-expectations", "show_expectations", Place::Run,
                     "a line on standard error for each [[expect]] of a scenario file as it is decided, "
                     "passed ones too (failed ones are always shown)",
                     [](V v, R r, B) { r.show_expectations = v.flag; }));
    // ---- going back in a debugger
    t.push_back(duration("--reverse-every", "reverse_every", "DURATION", {0, NONE, true, ""},
                         "while a debugger is attached, the whole run kept in memory every DURATION of "
                         "virtual time (default 10ms), for gdb's reverse-stepi, reverse-continue "
                         "and 'monitor goto': going back loads the one before and runs the boards on to "
                         "the moment, so a shorter interval goes back faster and takes more memory",
                         [](V v, R r, B) { r.reverse_every = v.time; }));
    t.push_back(integer("--reverse-memory", "reverse_memory", Place::Run, "MB", 1, 1 << 20,
                        "the memory those snapshots may take (default 256 MB); past it the oldest go, and "
                        "with them the moments before the oldest one left",
                        [](V v, R r, B) { r.reverse_memory_mb = std::uint64_t(v.integer); }));
    // ---- snapshots
    t.push_back(duration("--snapshot-every", "snapshot_every", "DURATION", {0, NONE, true, ""},
                         "a snapshot of the whole run every DURATION of virtual time, into the folder of "
                         "--snapshot-to (one file each, snap-SECONDS.lsnap)",
                         [](V v, R r, B) { r.snapshot_every = v.time; }));
    t.push_back(text("--snapshot-to", "snapshot_to", Place::Run, "DIR", Paths::File, "a folder",
                     "where snapshots go (--snapshot-every, [[event]] snapshot = true); made if missing",
                     [](V v, R r, B) { r.snapshot_to = v.text; }));
    t.push_back(integer("--snapshots-keep", "snapshots_keep", Place::Run, "N", 1, 1000000,
                        "keep the latest N snapshots of the folder, the oldest deleted as each new one is "
                        "written (default: all)",
                        [](V v, R r, B) { r.snapshots_keep = std::uint64_t(v.integer); }));
    // No key: find_setting and keys_of skip such rows, so this and --append below exist on the
    // command line and are unknown to a scenario file.
    t.push_back(text("--from", nullptr, Place::Run, "SNAPSHOT", Paths::File, "a snapshot file",
                     "go on from a snapshot of this run (same images, scenario, settings and linksim): "
                     "--for still counts from the run's start; outputs get what comes after it",
                     [](V v, R r, B) { r.from = v.text; }));
    t.push_back(flag("--append", nullptr, Place::Run,
                     "with --from: the output files the snapshot's run wrote are cut back to where they "
                     "were at the snapshot and continued (the same bytes as a run without a stop), "
                     "instead of new files holding what comes after it",
                     [](V v, R r, B) { r.append = v.flag; }));
    // ---- the air
    t.push_back(number("--air", "loss", Place::Air, "P", {0, 1, false, ""},
                       "the chance that a copy of a packet never reaches a receiver",
                       [](V v, R r, B) { r.air.loss = v.number; }));
    t.push_back(number("--air", "corrupt", Place::Air, "P", {0, 1, false, ""},
                       "the chance that a copy reaches a receiver with bytes flipped",
                       [](V v, R r, B) { r.air.corrupt = v.number; }));
    // The three --air rows share one option and have no row for the option itself. options_text
    // therefore prints a heading of its own for them and lists all three as parts.
    t.push_back(integer("--air", "seed", Place::Air, "N", 0, LARGEST_INT64,
                        "the seed of the air's random choices: the same seed gives the same run",
                        [](V v, R r, B) { r.air.seed = std::uint64_t(v.integer); }));
    // ---- each board
    Setting name = row("NAME=IMAGE", "name", Place::Board, Kind::Name, "NAME",
                       "a board called NAME, unique in the run", [](V v, R, B b) { b->name = v.text; });
    // row() leaves the accepted text empty, so it is set by hand for messages and help. It
    // describes the test in value_from_text's Name case and has to change with it.
    name.accepted =
        "letters, digits, - and _, not starting with -; not air, the sender of packets injected from the air";
    t.push_back(name);
    t.push_back(text("NAME=IMAGE", "image", Place::Board, "IMAGE", Paths::File, "an Intel HEX or ELF file",
                     "the firmware the board runs, as a programmer flashes it",
                     [](V v, R, B b) { b->image = v.text; }));
    // Both words write the field, so a present applied later undoes an earlier absent.
    t.push_back(choice("--radio", "radio", Place::Board, {"absent", "present"},
                       "absent: no SX1276 answers on the board's SPI bus (it has no power; MISO floats and "
                       "reads 0x00)",
                       [](V v, R, B b) { b->radio_absent = v.text == "absent"; }));
    // An [[event]]'s radio = { ... } (and "power-cycle", "spi-glitch" with these defaults).
    Setting brown_out = row(nullptr, "power_cycle", Place::RadioEvent, Kind::Duration, "DURATION",
                            "a brown-out: the SX1276 loses power for this long (\"power-cycle\": 50ms), then "
                            "comes back through its power-on reset (registers at their reset values, SLEEP, "
                            "10 ms before it answers)",
                            part_of_radio_event);
    // row() gives an empty range that is not open, which would let a brown-out of 0s through; the
    // open range refuses it.
    brown_out.range = {0, NONE, true, ""};
    t.push_back(brown_out);
    // With no option, the two RadioEvent rows stay out of options_text. They appear in
    // run_usage_text under their own heading and in settings_markdown as radio.power_cycle and
    // radio.spi_glitch.
    t.push_back(integer(nullptr, "spi_glitch", Place::RadioEvent, "N", 1, 65535,
                        "the next N bytes the SX1276 drives on MISO do not reach the PIC32 (\"spi-glitch\": "
                        "1): they read the line's undriven level, 0x00; the chip carries on as if they had",
                        part_of_radio_event));
    t.push_back(row("--altimeter", "altimeter", Place::Board, Kind::Altimeter,
                    "absent|present|gps|METRES,CELSIUS",
                    "what the board's MPL3115A2 measures; absent: nothing answers at its I2C address; gps: "
                    "the standard atmosphere's pressure at the altitude of the GPS receiver's trajectory, "
                    "and its temperature unless one is given",
                    [](V v, R, B b) {
                        // For METRES,CELSIUS the text is empty, because value_from_text clears it
                        // once the numbers are read. Numbers therefore reach the last branch
                        // together with the word present.
                        AltimeterSetup& a = b->altimeter;
                        if (v.text == "absent") {
                            a.present = false;
                            // check_board refuses an altimeter that is absent and follows the GPS.
                            // Clearing the flag here lets absent override an earlier gps instead
                            // of ending in that error.
                            a.follows_gps = false;
                        } else if (v.text == "gps") {
                            a.present = true;
                            a.follows_gps = true;
                            // A fixed altitude and the GPS trajectory's exclude each other, and
                            // check_board refuses the pair, so an altitude given earlier is
                            // dropped. A given temperature stays and replaces the trajectory's.
                            a.metres.reset();
                        } else {
                            a.present = true;
                            if (v.metres) {
                                a.metres = v.metres;
                                // Only an altitude ends the following. A temperature alone leaves
                                // the flag as it was, so an altimeter can follow the GPS in
                                // altitude and still report a fixed temperature.
                                a.follows_gps = false;
                            }
                            if (v.celsius) a.celsius = v.celsius;
                        }
                    }));
    // The limits come from the device model, so help, error messages and the simulated sensor
    // agree. The row's own apply does nothing: value_from_text uses the row for its range, and the
    // altimeter row stores the result.
    t.push_back(number("--altimeter", "metres", Place::Altimeter, "METRES",
                       {Mpl3115a2::MIN_ALTITUDE_M, Mpl3115a2::MAX_ALTITUDE_M, false, " m"},
                       "the altitude the altimeter measures (the pressure at which its formula reads METRES "
                       "with the sea-level pressure it has at reset)",
                       part_of_altimeter));
    t.push_back(number("--altimeter", "celsius", Place::Altimeter, "CELSIUS",
                       {Mpl3115a2::MIN_TEMPERATURE_C, Mpl3115a2::MAX_TEMPERATURE_C, false, " degC"},
                       "the temperature the altimeter measures", part_of_altimeter));
    // Unlike the word gps, this apply touches neither present nor metres. Setting it to true
    // beside an absent altimeter or a fixed altitude leaves both in place, and check_board then
    // refuses the contradiction rather than one silently winning.
    Setting follows = flag("--altimeter", "altimeter_follows_gps", Place::Board,
                           "the altimeter measures the standard atmosphere at the altitude of the GPS "
                           "receiver's trajectory",
                           [](V v, R, B b) { b->altimeter.follows_gps = v.flag; });
    // The word that asks for this on the command line. options_text uses it as the label under
    // --altimeter, and settings_markdown writes it as --altimeter NAME=gps.
    follows.value = "gps";
    t.push_back(follows);
    t.push_back(text("--gps", "gps", Place::Board, "SOURCE", Paths::GpsSource,
                     "model, model:..., flight:..., a capture file, loop:FILE, pty or a serial device",
                     "what the board's GPS receiver sends into UART2 (RB9): model (the built-in receiver at "
                     "its default position), model:LAT,LON,ALT (degrees, degrees, metres), "
                     "flight:LAT,LON,ALT0,CLIMB,FLOAT_ALT,FLOAT_S,DESCENT[,WIND_E,WIND_N] (a balloon flight; "
                     "m/s, metres, seconds), a file of NMEA text (replayed as the receiver sent it, one "
                     "second's sentences per second, its bytes unchanged; loop:FILE repeats it), pty (a "
                     "pseudo-terminal whose path is printed) or a serial device",
                     [](V v, R, B b) {
                         // A new source drops the order given for an earlier one.
                         b->gps_text = v.text;
                         b->gps_order.clear();
                     }));
    // Must be applied after the board's source: the gps row empties gps_order, so an order stored
    // first would be lost.
    t.push_back(
        row("--gps-order", GPS_ORDER_KEY, Place::Board, Kind::GpsOrder, "ORDER",
            "the built-in receiver's sentences each second, in order (the same as ,order=ORDER at the "
            "end of a model or flight: source)",
            [](V v, R, B b) { b->gps_order = v.text; }));
    // The last argument makes --console NAME without a value mean standard output, which the help
    // shows as --console NAME[=DEST].
    t.push_back(text(
        "--console", "console", Place::Board, "DEST", Paths::Destination,
        "- (standard output), pty (a pseudo-terminal whose path is printed on standard error) or a "
        "file",
        "where the board's console (UART1 transmit line) goes, bytes raw; attach picocom, screen "
        "or minicom to a pty",
        [](V v, R, B b) { b->console.destination = v.text; }, "-"));
    t.push_back(number("--console-baud", "console_baud", Place::Board, "BAUD", {50, 10e6, false, " baud"},
                       "the rate the terminal on the console listens at, 8N1; default 57600",
                       [](V v, R, B b) { b->console.baud = v.number; }));
    // The range is open, so -50000 and 50000 themselves are refused, and accepted_values adds
    // "both excluded" to say so.
    t.push_back(number("--clock-ppm", "clock_ppm", Place::Board, "PPM", {-50000, 50000, true, " ppm"},
                       "how far the board's oscillator is off nominal; default: a fixed value from its name, "
                       "within +-5000 ppm, as real boards differ",
                       [](V v, R, B b) { b->clock_ppm = v.number; }));
    t.push_back(
        row("--position", "position", Place::Board, Kind::Position, "LAT,LON,ALT_M",
            "where the board is (degrees north, degrees east, metres): what a non-ideal channel measures "
            "its paths from; unset, where its built-in GPS receiver's trajectory is",
            [](V v, R, B b) { b->position = v.position; }));
    t.push_back(number("--height", "height", Place::Board, "M", {0, 10000, false, " m"},
                       "the height of the board's antenna above the ground under it, which the radio horizon "
                       "uses (distances use the position's altitude above sea level); default 1.5 m; on a "
                       "flight's trajectory the height over the launch site is added",
                       [](V v, R, B b) { b->height_m = v.number; }));
    t.push_back(
        number("--radio-ppm", "radio_ppm", Place::Board, "PPM", {-200, 200, false, " ppm"},
               "how far the 32 MHz crystal of the board's SX1276 is off nominal, and its carrier with "
               "it; a receiver misses a packet whose carrier is more than a quarter of the bandwidth "
               "off its own (off-frequency); default: a fixed value from its name, within +-10 ppm",
               [](V v, R, B b) { b->radio_ppm = v.number; }));
    t.push_back(number("--antenna-gain", "antenna_gain_dbi", Place::Board, "DBI", {-20, 30, false, " dBi"},
                       "the gain of the board's antenna, sending and receiving; default 0",
                       [](V v, R, B b) { b->antenna_gain_dbi = v.number; }));
    // Built as an integer for the sake of its bounds and turned into a GdbPort below, whose text
    // form also takes ,nowait.
    Setting gdb = integer(
        "--gdb", "gdb", Place::Board, "PORT[,nowait]", 0, 65535,
        "a GDB remote-protocol server for the board on 127.0.0.1:PORT (0: any free port); the run starts "
        "once gdb has connected, with the board halted at its reset vector (,nowait: at once, and gdb "
        "attaches and detaches at any time), and every board waits while one is halted",
        [](V v, R, B b) {
            b->gdb_port = int(v.integer);
            // The flag is set by ,nowait. A plain port leaves gdb_wait alone, so gdb_wait = false
            // from a scenario file survives a --gdb option that changes only the port.
            if (v.flag) b->gdb_wait = false;
        });
    // From here on value_from_text takes its GdbPort case for this row. accepted_values prints the
    // same MIN .. MAX for both kinds, but help_of adds a range for Number and Integer alone, so
    // this row's help has to speak for itself.
    gdb.kind = Kind::GdbPort;
    t.push_back(gdb);
    Setting gdb_wait =
        flag("--gdb", "gdb_wait", Place::Board,
             "true (the default): the run waits for gdb; false: it starts at once, and gdb attaches "
             "and detaches at any time",
             [](V v, R, B b) { b->gdb_wait = v.flag; });
    gdb_wait.value = "PORT,nowait";
    t.push_back(gdb_wait);
    return t;
}

// A number as a person writes it: 10000000, -698, 0.25, 1e+30.
std::string number_text(double v) {
    char buf[32];
    // Whole numbers are printed in full, since %g would turn the baud limit 10000000 into 1e+07.
    // Below 1e15 that takes at most 15 digits and a sign, well within the buffer. Anything else,
    // infinities and NaN included, goes through %g with six significant digits, so 127.41 stays
    // 127.41.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%g", v);
    }
    return buf;
}

// A duration of `seconds` as the parser reads it: "100ms", "0s".
std::string duration_text(double seconds) {
    // Bounds below a second read better in milliseconds: 0.1 becomes 100ms. Zero is kept out of
    // this branch so that it reads 0s.
    if (seconds != 0 && seconds < 1) return number_text(seconds * 1000) + "ms";
    return number_text(seconds) + "s";
}

// This text and the two after it are written by hand and serve error messages and help alike. A
// unit, model or parameter added to the parsers below has to be added here too, and so does a
// changed default.
const char DURATION_FORMS[] = "500ms, 12s, 5m, 1h, 250us or seconds";
const char CHANNEL_FORMS[] =
    "ideal, free-space, or log-distance[:d0=M,pl0=DB,n=EXP,sigma=DB,dc=M] (defaults d0=40, pl0=127.41, "
    "n=2.08, sigma=0, dc=50)";
const char FADING_FORMS[] = "none, rayleigh or rician:K=RATIO (K 0 .. 1000)";

// KEY=VALUE,... as numbers into `parameters`, each key at most once.
struct Parameter {
    const char* key;
    // Points into the settings being filled. A key that is not given leaves its target untouched,
    // so the default already there stands.
    double* value;
    double lo, hi;
    // Excludes the lower bound itself, for values such as a distance that must not be 0. The upper
    // bound is always included.
    bool lo_open;
    const char* unit;
};
// Goes through the items one by one: find the key, refuse unknown and repeated ones, read the
// number, test it, store it. Values are stored as they are read, so a later error leaves earlier
// ones written; the callers fill a local object that the exception discards.
template <std::size_t N>
void parse_parameters(const std::string& model, const std::string& items, const Parameter (&parameters)[N]) {
    std::string keys;
    for (const Parameter& q : parameters) keys += (keys.empty() ? "" : ", ") + std::string(q.key);
    // Every key is kept between commas and looked up the same way, so a short key cannot match
    // inside a longer one: after sigma the list is ",sigma,", which does not contain ",n,".
    std::string seen = ",";
    std::size_t pos = 0;
    // The test is <= so that an empty item at the end is seen. In "d0=40," the position after the
    // comma equals the length, 6; the empty item is read and refused. Without a further comma the
    // position ends one past the length and the loop stops.
    while (pos <= items.size()) {
        const std::size_t comma = std::min(items.find(',', pos), items.size());
        const std::string item = items.substr(pos, comma - pos);
        pos = comma + 1;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const Parameter* p = nullptr;
        for (const Parameter& q : parameters)
            if (key == q.key) p = &q;
        // Also catches an empty list, as in "log-distance:", because the loop runs once with an
        // empty item.
        if (eq == std::string::npos || !p)
            throw SettingError(model + ": '" + shown(item) + "' is not KEY=VALUE with a key of " + keys);
        if (seen.find("," + key + ",") != std::string::npos)
            throw SettingError(model + ": " + key + " is given twice");
        seen += key + ",";
        const std::string number = item.substr(eq + 1);
        char* end = nullptr;
        // strtod sets errno on overflow and underflow but does not clear it on success, so a value
        // left by an earlier call would look like an error here.
        errno = 0;
        const double x = std::strtod(number.c_str(), &end);
        const bool inside = p->lo_open ? x > p->lo : x >= p->lo;
        // strtod also reads "inf" and "nan", hence the test for a finite number. The test of *end
        // refuses anything left after the number, such as a unit.
        if (number.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(x) || !inside || x > p->hi) {
            char range[96];
            std::snprintf(range, sizeof range, p->lo_open ? "more than %g, at most %g%s" : "%g .. %g%s",
                          p->lo, p->hi, p->unit);
            throw SettingError(model + ": " + key + " = '" + shown(number) + "' is not a number in " + range);
        }
        *p->value = x;
    }
}
const char POSITION_FORM[] =
    "LAT,LON,ALT_M: degrees north -90 .. 90, degrees east -180 .. 180, metres -500 .. 50000, such as "
    "48.1173,11.5167,547";

// The words of a GPS source's grammar, for its messages.
const char* const SOURCE_FORMS =
    "expected model, model:LAT,LON,ALT, flight:LAT,LON[,ALT0,CLIMB_MPS,FLOAT_ALT,FLOAT_S,DESCENT_MPS,WIND_E,"
    "WIND_N] (these three with an optional last ,order=ORDER), pty, loop:FILE, a capture file or a serial "
    "device";

// The comma-separated numbers of a model: or flight: source, each named in
// messages by `names`; at most `max` of them.
std::vector<double> gps_numbers(const std::string& list, const char* const* names, std::size_t max) {
    std::vector<double> v;
    std::size_t pos = 0;
    while (true) {
        const auto comma = list.find(',', pos);
        const std::string item =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // The name is chosen before the count is tested, so the guard keeps the lookup inside the
        // array when one value too many follows. That extra value is then refused by the next
        // line.
        const char* name = v.size() < max ? names[v.size()] : "value";
        if (v.size() == max) throw std::invalid_argument("more than " + std::to_string(max) + " values");
        // An empty item is a gap or a comma at the end: "48.1,11.5," for a model reports a missing
        // altitude, and an empty list reports the first name.
        if (item.empty()) throw std::invalid_argument(std::string("missing ") + name);
        char* end = nullptr;
        const double x = std::strtod(item.c_str(), &end);
        // These errors do not name the source. They are plain invalid_argument exceptions, and
        // gps_source_from puts the whole source in front of them.
        if (end != item.c_str() + item.size() || !std::isfinite(x))
            throw std::invalid_argument(std::string(name) + " '" + item + "' is not a number");
        v.push_back(x);
        if (comma == std::string::npos) return v;
        pos = comma + 1;
    }
}

// Tells by the text alone whether a source is the built-in receiver, without reading its numbers
// or touching the file system. Checks can thus run before read_gps_sources. A sentence order at
// the end is cut off first, so "model,order=..." counts as "model".
bool trajectory_source(const std::string& gps) {
    const std::string element = std::string(",") + GPS_ORDER_ELEMENT + "=";
    const std::string base = gps.substr(0, gps.find(element));
    return base == "model" || base.rfind("model:", 0) == 0 || base.rfind("flight:", 0) == 0;
}

Value check_range(const Setting& s, Value v) {
    const Range& r = s.range;
    const double x = v.number;
    // Written as what is inside rather than what is outside, so that NaN, for which every
    // comparison is false, is refused. An infinite value fails too, since the bounds are finite.
    const bool inside = r.open ? (x > r.lo && x < r.hi) : (x >= r.lo && x <= r.hi);
    if (!inside)
        throw SettingError(number_text(x) + r.unit + " is out of range (" + accepted_values(s) + ")");
    return v;
}

}  // namespace

namespace {

// Reads one source text into a GpsSource. A sentence order is split off and the rest read by a
// second call; then the fixed words and prefixes are tried, and whatever is left is taken as a
// path and examined with stat. Failures leave as invalid_argument with the source named once at
// the front.
GpsSource gps_source_from(const std::string& spec) {
    // Never returns. The declared return type lets callers write "return fail(...)" in a function
    // that must give back a GpsSource.
    auto fail = [&](const std::string& why) -> GpsSource {
        throw std::invalid_argument("GPS source '" + spec + "': " + why);
    };
    // The sentence order, a last element of the built-in receiver's forms.
    const std::string element = std::string(",") + GPS_ORDER_ELEMENT + "=";
    // The last occurrence is the split, and everything after it is the order, so the order has to
    // stand at the end of the source. The base must not hold another one, which is why the second
    // call cannot split again.
    if (const auto at = spec.rfind(element); at != std::string::npos) {
        const std::string base = spec.substr(0, at);
        if (base.find(element) != std::string::npos) return fail(element.substr(1) + " is given twice");
        GpsSource src;
        try {
            src = gps_source_from(base);
        } catch (const std::invalid_argument& e) {
            // The inner call names the base alone in its message. That prefix is taken off and
            // fail puts the whole source in its place; otherwise the message would carry two
            // prefixes.
            const std::string inner = "GPS source '" + base + "': ";
            const std::string why = e.what();
            return fail(why.rfind(inner, 0) == 0 ? why.substr(inner.size()) : why);
        }
        if (src.kind != GpsSource::Kind::Model)
            return fail(element.substr(1) +
                        " is for the built-in receiver (model, model:..., flight:...); a capture, pty or "
                        "serial device sends its sentences in its own order");
        try {
            src.order = parse_sentence_order(spec.substr(at + element.size()));
        } catch (const std::invalid_argument& e) {
            return fail(e.what());
        }
        return src;
    }
    GpsSource src;
    try {
        if (spec.empty()) return fail(std::string("empty; ") + SOURCE_FORMS);
        // A default GpsSource is already the built-in receiver at its default position, so there
        // is nothing to fill in.
        if (spec == "model") return src;
        if (spec == "pty") {
            src.kind = GpsSource::Kind::Pty;
            return src;
        }
        if (spec.rfind("model:", 0) == 0) {
            static const char* const names[] = {"latitude", "longitude", "altitude"};
            const auto v = gps_numbers(spec.substr(6), names, 3);
            // Too many values and gaps were refused by gps_numbers, so what is left to catch here
            // is too few, such as a latitude and longitude without the altitude.
            if (v.size() != 3) return fail("model: takes LAT,LON,ALT (degrees, degrees, metres)");
            src.trajectory = Trajectory(GeoPosition{v[0], v[1], v[2]});
            return src;
        }
        if (spec.rfind("flight:", 0) == 0) {
            static const char* const names[] = {"latitude",     "longitude",      "launch altitude",
                                                "climb rate",   "float altitude", "float time",
                                                "descent rate", "east wind",      "north wind"};
            const auto v = gps_numbers(spec.substr(7), names, 9);
            if (v.size() < 2) return fail("flight: takes at least LAT,LON");
            // Nine values are allowed and the last two belong together, so eight means an east
            // wind without a north wind.
            if (v.size() == 8) return fail("the wind takes two values, WIND_E,WIND_N");
            Flight f;
            // Values are given from the left and may stop anywhere after the longitude. A missing
            // launch altitude is 0; the others keep the defaults of Flight. With
            // "flight:48.1,11.5,500,5" the altitude and climb rate are set and the rest is left.
            f.launch = GeoPosition{v[0], v[1], v.size() > 2 ? v[2] : 0.0};
            if (v.size() > 3) f.climb_mps = v[3];
            if (v.size() > 4) f.float_alt_m = v[4];
            if (v.size() > 5) f.float_s = v[5];
            if (v.size() > 6) f.descent_mps = v[6];
            if (v.size() > 8) {
                f.wind_east_mps = v[7];
                f.wind_north_mps = v[8];
            }
            src.trajectory = Trajectory(f);
            return src;
        }
        std::string path = spec;
        if (spec.rfind("loop:", 0) == 0) {
            path = spec.substr(5);
            src.loop = true;
            if (path.empty()) return fail("loop: needs a capture file");
        }
        struct stat st {};
        // From here on the text is a path, and it has to exist. This is what makes parsing a
        // source depend on the file system, and why read_gps_sources is a step apart from the
        // other checks.
        if (stat(path.c_str(), &st) != 0) {
            const auto colon = spec.find(':');
            // A missing path with a colon before any slash looks like a mistyped prefix:
            // "fligt:48,11" is reported as unknown kind 'fligt'. With no slash at all, find gives
            // npos, which is greater than the colon's position, so that case is covered. A path
            // such as "./a:b" gets the plain message instead.
            if (!src.loop && colon != std::string::npos && spec.find('/') > colon)
                return fail("unknown kind '" + spec.substr(0, colon) + "'; " + SOURCE_FORMS);
            return fail(std::string("no such file or device (") + std::strerror(errno) + "); " +
                        SOURCE_FORMS);
        }
        if (S_ISDIR(st.st_mode)) return fail("is a directory, not a capture file");
        src.path = path;
        // A character device is treated as a serial device that is read live, so it cannot be
        // repeated. Whatever is neither that nor a directory is taken as a capture.
        if (S_ISCHR(st.st_mode)) {
            if (src.loop) return fail("loop: takes a capture file, not a device");
            src.kind = GpsSource::Kind::Device;
        } else {
            src.kind = GpsSource::Kind::Capture;
        }
        return src;
    } catch (const std::invalid_argument& e) {
        // The calls to fail inside the try block land here as well. Their message already starts
        // with the prefix and is passed on; those from gps_numbers and from building the
        // trajectory do not have it and get it now.
        if (std::string(e.what()).rfind("GPS source '", 0) == 0) throw;
        return fail(e.what());
    }
}

}  // namespace

// Keeps the text as it was given, the sentence order included. It is set here and not in
// gps_source_from, because the latter also runs on the base without the order.
GpsSource parse_gps_source(const std::string& spec) {
    GpsSource source = gps_source_from(spec);
    source.text = spec;
    return source;
}

// Built at the first call and never changed, so the address of a row stays valid for the whole
// program. The lookups below return such addresses, and Origins uses them as keys: a copy of a row
// is a different key.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = make_settings();
    return table;
}

// The place is part of the search because a key has a meaning within its table. Gives null for an
// unknown key, and rows without a key never match.
const Setting* find_setting(Place place, const std::string& key) {
    for (const Setting& s : settings())
        if (s.place == place && s.key && key == s.key) return &s;
    return nullptr;
}

// For keys known to be in the table, as written in this code. The result of the search is not
// tested, so text from a user must go through find_setting.
const Setting& setting(Place place, const std::string& key) { return *find_setting(place, key); }

// Several rows may share an option; the first in the table is returned and stands for it.
// first_of_option and the grouping in options_text depend on this.
const Setting* find_option(const std::string& option) {
    for (const Setting& s : settings())
        if (s.option && option == s.option) return &s;
    return nullptr;
}

std::string keys_of(Place place) {
    std::string out;
    for (const Setting& s : settings())
        if (s.place == place && s.key) out += (out.empty() ? "" : ", ") + std::string(s.key);
    return out;
}

// Makes text from a user fit for a one-line message: control characters are written as \x and two
// hex digits, so a newline becomes \x0a and cannot break the line or drive the terminal. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 readable.
std::string shown(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Plain char may be signed. Without the cast a byte such as 0xc3 would be negative, count
        // as less than 0x20 and index outside the digits.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Splits the text into a number and a unit by hand, so that only digits and one point are taken:
// "-5s" has no digits in front and fails, and "1e3" fails because "e3" is no unit. On failure out
// is left as it was.
bool parse_duration(const std::string& text, Time& out) {
    std::size_t pos = 0, digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos, ++digits;
    }
    // Digits on either side of the point are enough: "5." and ".5" are numbers, "." is not.
    if (digits == 0) return false;
    const double value = std::strtod(text.substr(0, pos).c_str(), nullptr);
    const std::string unit = text.substr(pos);
    double scale = 0;
    // A bare number is in seconds. Time counts picoseconds, so 1.5 gives 1.5e12.
    if (unit.empty() || unit == "s") {
        scale = double(SEC);
    } else if (unit == "ms") {
        scale = double(MS);
    } else if (unit == "us") {
        scale = double(US);
    } else if (unit == "m" || unit == "min") {
        scale = 60.0 * double(SEC);
    } else if (unit == "h") {
        scale = 3600.0 * double(SEC);
    } else {
        return false;
    }
    // 1e19 ps (about 115 days) leaves room below 2^64 for time added to it.
    if (!(value * scale <= 1e19)) return false;
    // Adding a half rounds to the nearest picosecond instead of cutting off, so a product that
    // comes out slightly below a whole number is not one too small.
    out = static_cast<Time>(value * scale + 0.5);
    return true;
}

// Reports every failure with one message, since parse_duration does not say whether the form or
// the size was wrong; the text therefore lists the forms and the upper limit together.
Time duration_from_text(const std::string& text) {
    Time t = 0;
    if (!parse_duration(text, t))
        throw SettingError("'" + shown(text) + "' is not a duration (" + DURATION_FORMS +
                           "; up to 115 days)");
    return t;
}

// Says in words what the checks in value_from_text and its helpers let through. It is used in
// their error messages, in the help and in the Markdown table, so a changed check needs a changed
// text here.
std::string accepted_values(const Setting& s) {
    switch (s.kind) {
        case Kind::Flag:
            return "true or false";
        case Kind::Duration: {
            // Only the lower bound is named: an open range from 0 gives "more than 0s", and a
            // closed one from 0.1 gives "at least 100ms".
            const std::string bound = duration_text(s.range.lo);
            return std::string(s.range.open ? "more than " : "at least ") + bound;
        }
        case Kind::Choice: {
            std::string out;
            // Joins the words with commas and puts "or" before the last: two words give "absent or
            // present", three would give "a, b or c".
            for (std::size_t i = 0; i < s.words.size(); ++i)
                out += (i == 0 ? "" : i + 1 == s.words.size() ? " or " : ", ") + std::string(s.words[i]);
            return out;
        }
        case Kind::Number:
            return number_text(s.range.lo) + " .. " + number_text(s.range.hi) + s.range.unit +
                   (s.range.open ? ", both excluded" : "");
        case Kind::Integer:
        case Kind::GdbPort:
            return std::to_string(s.min) + " .. " + std::to_string(s.max);
        case Kind::Text:
        case Kind::Name:
            return s.accepted;
        case Kind::GpsOrder:
            return sentence_order_accepted();
        case Kind::Altimeter:
            return "absent, present, gps, or METRES,CELSIUS (such as 300.5,23.5; in a file also { metres = "
                   "M, celsius = C }, either or both)";
        case Kind::Position:
            return POSITION_FORM;
        case Kind::Channel:
            return CHANNEL_FORMS;
        case Kind::Fading:
            return FADING_FORMS;
    }
    return "";
}

Value value_from_number(const Setting& s, double number) {
    Value v;
    v.number = number;
    return check_range(s, v);
}

// The bounds are inclusive. This is the one place where they are tested; numbers written as text
// come through here too, once value_from_text has read them.
Value value_from_integer(const Setting& s, std::int64_t integer) {
    if (integer < s.min || integer > s.max)
        throw SettingError(std::to_string(integer) + " is out of range (" + accepted_values(s) + ")");
    Value v;
    v.integer = integer;
    return v;
}

Value value_from_flag(const Setting&, bool flag) {
    Value v;
    v.flag = flag;
    return v;
}

// Turns text into a checked Value by the setting's kind, or throws SettingError. The text is kept
// in the Value for kinds whose apply needs it, such as Choice and Text; the others fill a field of
// their own. Messages do not say where the value came from; that is for the caller, which can ask
// Origins.
Value value_from_text(const Setting& s, const std::string& text) {
    Value v;
    v.text = text;
    const std::string quoted = "'" + shown(text) + "'";
    switch (s.kind) {
        case Kind::Flag:
            if (text == "true" || text == "false") return value_from_flag(s, text == "true");
            throw SettingError(quoted + " is neither true nor false");
        case Kind::Duration: {
            v.time = duration_from_text(text);
            // The bound is tested on the rounded time, not on the text. "0.0000001us" is a tenth
            // of a picosecond, becomes 0 and is refused where more than 0s is asked for.
            const double seconds = double(v.time) / double(SEC);
            if (s.range.open ? !(seconds > s.range.lo) : !(seconds >= s.range.lo))
                throw SettingError(quoted + " is out of range (" + accepted_values(s) + ")");
            return v;
        }
        case Kind::Choice:
            for (const char* w : s.words)
                if (text == w) return v;
            // Two words read better as "neither ... nor"; for any other count the list is printed.
            throw SettingError(quoted + (s.words.size() == 2
                                             ? " is neither " + std::string(s.words[0]) + " nor " + s.words[1]
                                             : " is none of " + accepted_values(s)));
        case Kind::Number: {
            char* end = nullptr;
            errno = 0;
            const double x = std::strtod(text.c_str(), &end);
            // strtod skips blanks in front, so " 5" would pass without the last test. Blanks
            // behind the number are caught by *end.
            if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])))
                throw SettingError(quoted + " is not a number (" + accepted_values(s) + ")");
            return value_from_number(s, x);
        }
        case Kind::Integer: {
            char* end = nullptr;
            errno = 0;
            const long long x = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])))
                throw SettingError(quoted + " is not a whole number (" + accepted_values(s) + ")");
            // strtoll answers an overflow with the largest or smallest value. For the seed that is
            // a permitted one: 9223372036854775808 would quietly become 9223372036854775807. This
            // has to be tested before the range.
            if (errno == ERANGE) throw SettingError(quoted + " is out of range (" + accepted_values(s) + ")");
            return value_from_integer(s, x);
        }
        case Kind::GdbPort: {
            // PORT, or PORT,nowait: the run does not wait for gdb.
            const auto comma = text.find(',');
            if (comma != std::string::npos && text.substr(comma + 1) != "nowait")
                throw SettingError(quoted + " is not PORT or PORT,nowait (PORT " + accepted_values(s) + ")");
            // A copy of the row as a plain Integer lets the call below take the Integer case for
            // the part before the comma; with the kind unchanged it would come back here without
            // end. "3333,nowait" gives 3333 and the flag, "3333" the same port without it. The
            // copy serves the range and messages only.
            Setting port = s;
            port.kind = Kind::Integer;
            v = value_from_text(port, text.substr(0, comma));
            v.flag = comma != std::string::npos;
            return v;
        }
        case Kind::Text:
            if (text.empty()) throw SettingError(std::string("empty (") + s.accepted + ")");
            return v;
        case Kind::Name: {
            // Not starting with -, which would make it an option on the command line.
            const bool plain =
                !text.empty() && text[0] != '-' && std::all_of(text.begin(), text.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                });
            if (!plain)
                throw SettingError(quoted +
                                   " is not a board name (letters, digits, - and _, not starting with -)");
            // Packets injected from the air carry the sender "air".
            if (text == "air") throw SettingError("'air' is taken by packets injected from the air");
            return v;
        }
        case Kind::GpsOrder:
            try {
                (void)parse_sentence_order(text);
            } catch (const std::invalid_argument& e) {
                // The order itself is thrown away after the check and the text kept; the order is
                // parsed again when the source is read.
                throw SettingError(e.what());
            }
            return v;
        case Kind::Position:
            v.position = position_from_text(text);
            return v;
        case Kind::Channel:
            v.channel = parse_channel(text);
            return v;
        case Kind::Fading:
            v.fading = parse_fading(text);
            return v;
        case Kind::Altimeter: {
            // Here the text stays in the Value, and the altimeter's apply tells the three words
            // apart by it.
            if (text == "absent" || text == "present" || text == "gps") return v;
            const auto comma = text.find(',');
            if (comma == std::string::npos)
                throw SettingError(quoted + " is not an altimeter setting; accepted: " + accepted_values(s));
            // An empty text tells apply that the numbers count. For "300.5,23.5" metres becomes
            // 300.5 and celsius 23.5.
            v.text.clear();
            for (const auto& [key, part] :
                 {std::pair{"metres", text.substr(0, comma)}, std::pair{"celsius", text.substr(comma + 1)}}) {
                // Each half is read by its own row, so it gets that row's range and unit. Both are
                // needed in this form: "300.5," fails on the empty temperature, and in "1,2,3" the
                // second half is "2,3", which is no number. Giving one alone takes the table form
                // of a scenario file.
                const Setting& p = setting(Place::Altimeter, key);
                try {
                    (key == std::string("metres") ? v.metres : v.celsius) = value_from_text(p, part).number;
                } catch (const SettingError& e) {
                    // The rows do not name themselves in their errors, so the key is put in front
                    // to show which half was wrong.
                    throw SettingError(std::string(key) + ": " + e.what());
                }
            }
            return v;
        }
    }
    return v;
}

// The part before the colon is the model, the part after it its parameters. The result holds the
// model and its parameters; the other members have their defaults, and the channel row's apply
// keeps the run's own values for them.
ChannelSettings parse_channel(const std::string& text) {
    const auto colon = text.find(':');
    const std::string model = text.substr(0, colon);
    ChannelSettings c;
    if (model == "ideal") {
        c.model = ChannelSettings::Model::Ideal;
    } else if (model == "free-space") {
        c.model = ChannelSettings::Model::FreeSpace;
    } else if (model == "log-distance") {
        c.model = ChannelSettings::Model::LogDistance;
    } else {
        throw SettingError("'" + shown(model) + "' is not a channel model (" + CHANNEL_FORMS + ")");
    }
    if (colon == std::string::npos) return c;
    // Reached only when there is a colon, so "ideal:" is refused as well, although nothing follows
    // it.
    if (*c.model != ChannelSettings::Model::LogDistance)
        throw SettingError(model + " takes no parameters (" + CHANNEL_FORMS + ")");
    LogDistance& m = c.log_distance;
    // The pointers lead into the local result, whose defaults stay for keys not given:
    // "log-distance:n=2.5" changes the exponent alone. The distances and the exponent must be more
    // than 0; pl0 and sigma may be 0.
    const Parameter parameters[] = {{"d0", &m.d0_m, 0, 1e6, true, " m"},
                                    {"pl0", &m.pl0_db, 0, 300, false, " dB"},
                                    {"n", &m.n, 0, 10, true, ""},
                                    {"sigma", &m.sigma_db, 0, 30, false, " dB"},
                                    {"dc", &m.decorrelation_m, 0, 1e6, true, " m"}};
    parse_parameters(model, text.substr(colon + 1), parameters);
    return c;
}

Fading parse_fading(const std::string& text) {
    Fading f;
    if (text == "none") return f;
    if (text == "rayleigh") {
        f.kind = Fading::Kind::Rayleigh;
        return f;
    }
    const auto colon = text.find(':');
    // Without a colon substr gives the whole text, so "rician" alone would pass the first test;
    // the second refuses it, because K has no default here.
    if (text.substr(0, colon) != "rician" || colon == std::string::npos)
        throw SettingError("'" + shown(text) + "' is not a fading model (" + FADING_FORMS + ")");
    f.kind = Fading::Kind::Rician;
    // A value outside the permitted range that does not survive: parse_parameters reads at least
    // one item, K is the one key it knows, and it throws unless that lies within 0 .. 1000.
    f.k = -1;
    const Parameter parameters[] = {{"K", &f.k, 0, 1000, false, ""}};
    parse_parameters("rician", text.substr(colon + 1), parameters);
    return f;
}

GeoPosition position_from_text(const std::string& text) {
    const std::string bad = "'" + shown(text) + "' is not a position (" + POSITION_FORM + ")";
    double parts[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // The third part runs to the end of the text instead of to a comma, so a fourth value
        // stays attached to the altitude and makes it fail as a number. Too few values show as a
        // missing comma in the first two rounds.
        const std::size_t comma = i < 2 ? text.find(',', pos) : text.size();
        if (comma == std::string::npos) throw SettingError(bad);
        const std::string part = text.substr(pos, comma - pos);
        char* end = nullptr;
        parts[i] = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(part[0])) ||
            !std::isfinite(parts[i]))
            throw SettingError(bad);
        pos = comma + 1;
    }
    const GeoPosition p{parts[0], parts[1], parts[2]};
    try {
        // The ranges are left to check_position, whose exception is replaced by the message used
        // for every other mistake here, since that one states the form and the ranges together.
        check_position(p);
    } catch (const std::invalid_argument&) {
        throw SettingError(bad);
    }
    return p;
}

// Says where a setting was given, for the front of an error message, going from the exact place to
// broader ones. The lookup is by the address of the row, so s must be a row of settings() itself.
std::string Origins::of(const std::string& board, const Setting& s) const {
    auto it = where_.find({board, &s});
    // A setting of the run that nobody gave has no place; its option is named instead, or its key
    // where there is no option.
    if (it == where_.end() && board.empty()) return s.option ? s.option : s.key;
    // For a board's setting that was not given, the place where the board got its name is the next
    // best thing. That helps for errors about something left out, such as a missing position.
    if (it == where_.end()) it = where_.find({board, &setting(Place::Board, "name")});
    return it == where_.end() ? "board " + board : it->second;
}

// Checks the rules that join several settings of one board. They cannot be tested while values are
// applied, since the other half may still come or change, so this belongs after the last setting,
// command line included. The first broken rule throws.
void check_board(const BoardSetup& b, const Origins& origins) {
    auto fail = [&](const char* key, const std::string& what) {
        throw SettingError(origins.of(b.name, setting(Place::Board, key)) + ": " + what);
    };
    // Not waiting makes sense only with a server. ,nowait brings its port along, so this concerns
    // gdb_wait = false without a port.
    if (!b.gdb_wait && !b.gdb_port)
        fail("gdb_wait", "the board has no gdb server to attach to later (gdb = PORT)");
    const std::string builtin = "the built-in receiver (a GPS source model, model:... or flight:...)";
    if (!b.gps_order.empty()) {
        if (!trajectory_source(b.gps_text))
            fail(GPS_ORDER_KEY,
                 "needs " + builtin +
                     (b.gps_text.empty() ? "; the board has no GPS receiver"
                                         : "; a capture, pty or serial device sends its sentences in "
                                           "its own order, and the board's GPS source is '" +
                                               shown(b.gps_text) + "'"));
        // The order can be in the source text or in the setting of its own. Both at once are
        // refused even if they agree, so no rule about which one wins is needed.
        if (b.gps_text.find(std::string(",") + GPS_ORDER_ELEMENT + "=") != std::string::npos)
            fail(GPS_ORDER_KEY,
                 "the GPS source '" + shown(b.gps_text) + "' gives the order already; give it once");
    }
    // The altimeter then takes its altitude from a trajectory, which only the built-in receiver
    // has. The trajectory is asked for first, then that the altimeter is there, then that it has
    // no altitude of its own.
    if (b.altimeter.follows_gps) {
        if (!trajectory_source(b.gps_text))
            fail("altimeter_follows_gps", "the altitude would follow the trajectory of " + builtin +
                                              (b.gps_text.empty() ? ", and the board has no GPS receiver"
                                                                  : ", not '" + shown(b.gps_text) + "'"));
        if (!b.altimeter.present)
            fail("altimeter_follows_gps", "the altimeter follows the GPS, but it is absent");
        if (b.altimeter.metres)
            fail("altimeter_follows_gps",
                 "the altitude comes from the GPS, and the altimeter is given one as well (" +
                     number_text(*b.altimeter.metres) + " m)");
    }
}

namespace {

// One of the run's streams that can go to standard output.
struct Stream {
    std::string what;     // "corvel's console", "the air log"
    std::string where;    // "--console corvel", "run.toml:12: air_log"
    std::string instead;  // what to give it: "a file (--air-log FILE)"
};

// Builds the words for one stream in check_standard_output's message. An empty board name means
// one of the run's streams, otherwise it is that board's console. The row must have both a key and
// an option.
Stream stream_of(const std::string& board, const Setting& s, const Origins& origins) {
    const std::string key = s.key;
    const std::string name = key == "air_log" ? "air log"
                             : key == "pcap"  ? "capture"
                             : key == "vcd"   ? "VCD"
                                              : key;
    Stream out{board.empty() ? "the " + name : board + "'s console", origins.of(board, s), ""};
    // Tells a setting from the command line, whose place begins with the option, from one in a
    // file, whose place begins with FILE:LINE. The message then uses the matching notation:
    // "--console corvel=-" for the one and console = "-" for the other.
    const bool option = out.where.rfind("--", 0) == 0;
    if (!board.empty()) {
        out.where += option ? "=-" : " = \"-\"";
        out.instead = option
                          ? "a file or a pseudo-terminal (" + std::string(s.option) + " " + board +
                                "=FILE or " + s.option + " " + board + "=pty)"
                          : "a file or a pseudo-terminal (" + std::string(s.key) + " = \"FILE\" or \"pty\")";
    } else {
        out.where += option ? " -" : " = \"-\"";
        out.instead = "a file (" +
                      (option ? std::string(s.option) + " FILE" : std::string(s.key) + " = \"FILE\"") + ")";
    }
    return out;
}

}  // namespace

// Lets at most one stream use standard output. Streams are collected in a fixed order, consoles by
// board and then air log, trace, capture and VCD, and the message asks for the second to be moved.
// With three or more, the next run of the check names the next pair.
void check_standard_output(const RunSetup& run, const Origins& origins) {
    std::vector<Stream> on_stdout;
    for (const BoardSetup& b : run.boards)
        if (b.console.destination == "-")
            on_stdout.push_back(stream_of(b.name, setting(Place::Board, "console"), origins));
    for (const auto& [key, destination] : {std::pair{"air_log", &run.air_log}, std::pair{"trace", &run.trace},
                                           std::pair{"pcap", &run.pcap}, std::pair{"vcd", &run.vcd}})
        if (*destination == "-") on_stdout.push_back(stream_of("", setting(Place::Run, key), origins));
    if (on_stdout.size() < 2) return;
    // Two streams on one would interleave at random points: neither could be read.
    const Stream& first = on_stdout[0];
    // For a console and a trace from the command line the message reads: "--trace -: standard
    // output already carries corvel's console (--console corvel=-); give the trace a file (--trace
    // FILE)".
    const Stream& second = on_stdout[1];
    throw SettingError(second.where + ": standard output already carries " + first.what + " (" + first.where +
                       "); give " + second.what + " " + second.instead);
}

// Needs the final list of boards, because vcd_signals may name them. The signals are checked
// whether or not a VCD was asked for.
void check_vcd(const RunSetup& run, const Origins& origins) {
    std::vector<std::string> names;
    for (const BoardSetup& b : run.boards) names.push_back(b.name);
    try {
        (void)vcd_selection(run.vcd_signals, names);
    } catch (const std::invalid_argument& e) {
        throw SettingError(origins.of("", setting(Place::Run, "vcd_signals")) + ": " + e.what());
    }
    // An end equal to the start is refused too, as nothing would lie between them. Without
    // vcd_until the VCD goes on to the end of the run, and there is nothing to compare.
    if (run.vcd_until && *run.vcd_until <= run.vcd_from)
        throw SettingError(origins.of("", setting(Place::Run, "vcd_until")) +
                           ": the VCD would end before it starts (vcd_from " + format_seconds(run.vcd_from) +
                           " s)");
}

// Turns each board's source text into a GpsSource. This looks at files and devices, so it belongs
// where the run is put together and they have to exist.
void read_gps_sources(RunSetup& run, const Origins& origins) {
    for (BoardSetup& b : run.boards) {
        // Clears the result of an earlier call first, so a board whose source was removed in
        // between does not keep the old one.
        b.gps.reset();
        if (b.gps_text.empty()) continue;
        try {
            b.gps = parse_gps_source(b.gps_source_text());
        } catch (const std::invalid_argument& e) {
            throw SettingError(origins.of(b.name, setting(Place::Board, "gps")) + ": " + e.what());
        }
    }
}

void check_positions(const RunSetup& run, const Origins& origins) {
    // The model may not have been given; it is then chosen from the boards. As log-distance is the
    // default once one board has a position, giving a position to one board makes the others need
    // one too.
    const ChannelSettings::Model model = channel_model(run.air, run.boards);
    if (model == ChannelSettings::Model::Ideal) return;
    for (const BoardSetup& b : run.boards) {
        // A built-in receiver has a trajectory that serves as the position. A capture, a pty or a
        // serial device does not count, although its sentences may hold coordinates.
        if (b.position || trajectory_source(b.gps_text)) continue;
        throw SettingError(origins.of(b.name, setting(Place::Board, "position")) + ": the " +
                           channel_model_name(model) +
                           " channel needs the board's position: give position (" + "--position " + b.name +
                           "=LAT,LON,ALT_M) or a model or flight GPS source");
    }
}

// ------------------------------------------------------------ the texts --

namespace {

// The width of the help and the column its explanations start in.
constexpr std::size_t WIDTH = 80, HANG = 24;

// `text` in lines of at most WIDTH columns, each after `indent` spaces; the
// first line starts after `first` (the option, when it fits before HANG).
std::string wrap(const std::string& first, const std::string& text, std::size_t indent = HANG) {
    std::string out = first, line;
    std::size_t column = first.size();
    // The text needs at least one blank after the option. With 23 characters it starts on the same
    // line after one blank; with 24 the option gets a line to itself. The test also keeps the
    // subtraction below from wrapping, as both numbers are unsigned.
    if (!first.empty() && column + 1 > indent) {
        out += "\n";
        column = 0;
    }
    std::size_t pos = 0;
    bool start = true;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        pos = end + 1;
        // The first word is always placed, and a later one goes to a new line if it and its blank
        // would pass the width. A word is never split, so one that is too long by itself sticks
        // out.
        if (start || column + 1 + word.size() > WIDTH) {
            if (!start) out += "\n";
            // On the first line the option already takes up some columns: "  --quiet" is 9 wide
            // and gets 15 blanks to reach 24. Later lines start from 0 and get the full indent.
            out += std::string(indent - (start ? column : 0), ' ');
            column = indent;
            start = false;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out + "\n";
}

// Compares addresses, so s must be a row of the table, and it needs an option: find_option would
// otherwise build a string from null. options_text tests that before calling.
bool first_of_option(const Setting& s) { return find_option(s.option) == &s; }

// How the option is written: "--console NAME[=DEST]", "--for DURATION".
std::string option_form(const Setting& s) {
    std::string out = s.option;
    // A flag of the run stands alone. A board's flag goes on, because it is written as a word in
    // the value of another option and needs the board's name.
    if (s.kind == Kind::Flag && s.place == Place::Run) return out;
    if (s.place == Place::Air) return out + " " + s.key + "=" + s.value;
    std::string value = s.value;
    if (s.kind == Kind::Choice) {
        value.clear();
        for (const char* w : s.words) value += (value.empty() ? "" : "|") + std::string(w);
    }
    // On the command line altitude and temperature are given together, so the row of either shows
    // the whole form and not its own half.
    if (s.place == Place::Altimeter) value = "METRES,CELSIUS";
    if (s.place == Place::Board || s.place == Place::Altimeter)
        return out + " NAME" + (s.cli_default ? "[=" + value + "]" : "=" + value);
    return out + " " + value;
}

// The help of a row: what it does, and its range where the form does not say.
std::string help_of(const Setting& s) {
    std::string h = s.help;
    // The range is appended for kinds whose written form shows just a placeholder such as N or
    // PPM. A Choice already lists its words there.
    if (s.kind == Kind::Number || s.kind == Kind::Integer) h += " (" + accepted_values(s) + ")";
    if (s.kind == Kind::Duration) h += " (" + std::string(DURATION_FORMS) + "; " + accepted_values(s) + ")";
    if (s.kind == Kind::Text && s.paths == Paths::Destination) h += "; " + std::string(s.accepted);
    return h;
}

// Prints each option once, at its first row, with the rows that share it indented beneath.
// NAME=IMAGE comes first by hand, because its two rows make one argument that is not an option.
std::string options_text() {
    std::string out = "options:\n";
    out +=
        wrap("  NAME=IMAGE", std::string("a board called NAME (") + setting(Place::Board, "name").accepted +
                                 ") running IMAGE (" + setting(Place::Board, "image").accepted + ")");
    for (const Setting& s : settings()) {
        if (!s.option || s.option[0] != '-' || !first_of_option(s)) continue;
        if (s.place == Place::Air) {
            out += wrap("  --air KEY=VALUE,...",
                        "the radio medium's impairments, as the scenario file's [air]:");
        } else {
            out += wrap("  " + option_form(s), help_of(s));
        }
        // The rows written inside this option's value.
        for (const Setting& part : settings()) {
            // A row is not repeated as a part of itself. The air is the exception: its heading
            // belongs to no row, so the first of its rows, loss, has to be listed here like the
            // others.
            if (&part == &s && s.place != Place::Air) continue;
            if (!part.option || std::string(part.option) != s.option) continue;
            // The air's parts are written KEY=VALUE. Others are labelled with their value alone,
            // which is why the gps and PORT,nowait rows had their value set by hand.
            const std::string label =
                part.place == Place::Air ? std::string(part.key) + "=" + part.value : part.value;
            out += wrap("      " + label, help_of(part));
        }
        if (s.kind == Kind::GpsOrder) {
            const std::string indent(HANG, ' ');
            for (const NamedSentenceOrder& o : named_sentence_orders())
                out += indent + o.name + ": " + sentence_order_text(o.order) + " (" + o.like + ")\n";
            out += wrap("", "(the first is the default), or sentence types joined by +: " +
                                sentence_order_text(sentence_types()) +
                                ", each at most once; e.g. --gps-order "
                                "v=gga-first or --gps v=flight:48.1,11.5,"
                                "order=GGA+RMC");
        }
    }
    out += wrap("  -h, --help", "this text (linksim run --help: the scenario file's keys)");
    out += wrap("  --version", "the version of linksim");
    return out;
}

std::string place_title(Place p) {
    switch (p) {
        case Place::Run:
            return "top level";
        case Place::Air:
            return "[air]";
        case Place::Board:
            return "[[board]], one per board";
        case Place::Altimeter:
            return "a board's altimeter = { ... }";
        case Place::RadioEvent:
            return "an [[event]]'s radio = { ... }";
    }
    return "";
}

// The value as TOML writes it: numbers bare, flags as true|false, everything given as text in
// quotes. A new kind falls to the quoted form unless it gets a case here.
std::string value_of_key(const Setting& s) {
    switch (s.kind) {
        case Kind::Flag:
            return "true|false";
        case Kind::Choice: {
            std::string out;
            for (const char* w : s.words) out += (out.empty() ? "\"" : "|\"") + std::string(w) + "\"";
            return out;
        }
        case Kind::Number:
        case Kind::Integer:
            return s.value;
        case Kind::Altimeter:
            return "\"absent|present|gps|METRES,CELSIUS\" | { metres = M, celsius = C }";
        default:
            return "\"" + std::string(s.value) + "\"";
    }
}

}  // namespace

// The keys at the end come from the table, so a new row shows up by itself. The synopsis and the
// description are fixed text.
std::string usage_text() {
    std::string keys;
    for (const Setting& s : settings())
        if (s.key) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
    return "usage: linksim [options] NAME=IMAGE [NAME=IMAGE ...]\n"
           "       linksim run SCENARIO.toml [options]\n"
           "       linksim test SCENARIO.toml|FOLDER ... [-j N] [--junit FILE]\n"
           "       linksim sweep CAMPAIGN.toml [--db FILE] [-j N] [--slurm | --hosts FILE] [--csv FILE]\n"
           "       linksim --version\n"
           "\n" +
           wrap("",
                "Runs each IMAGE (Intel HEX or ELF, as a programmer flashes it) on a simulated "
                "PIC32MX470F512H board called NAME; all boards share one radio medium. A scenario file "
                "describes a run instead: boards, devices, air, consoles, duration, and events on a "
                "timeline (see scenarios/*.toml); options given after it apply on top.",
                0) +
           "\n" + options_text() + "\n" +
           wrap("", "A scenario file takes the same settings (linksim run --help): " + keys + ".", 0);
}

// The help of "linksim run". The keys are grouped by place, in the order of the list below; a new
// place has to be added to it and to place_title. The [[event]] and [[expect]] tables are
// described by hand apart from the radio parts, so that text must be kept in step with the code
// that reads them.
std::string run_usage_text() {
    std::string keys;
    for (const Place p : {Place::Run, Place::Air, Place::Board, Place::Altimeter, Place::RadioEvent}) {
        keys += "  " + place_title(p) + ":\n";
        for (const Setting& s : settings()) {
            if (s.place != p || !s.key) continue;
            std::string h = help_of(s);
            // Shows the matching option in brackets. NAME=IMAGE is left out, as it does not begin
            // with a dash, and so are rows without an option.
            if (s.option && s.option[0] == '-') h += " [" + option_form(s) + "]";
            keys += wrap("    " + std::string(s.key) + " = " + value_of_key(s), h);
        }
    }
    return "usage: linksim run SCENARIO.toml [options]\n\n" +
           wrap("",
                "Runs the scenario a TOML file describes: its boards and what is wired to them, the air, the "
                "duration, and events on a timeline (scenarios/*.toml are examples). Paths in it are "
                "relative to its folder. Options given after the file apply on top of it.",
                0) +
           "\nthe file's keys:\n" + keys +
           "  [[event]], any number: at = \"DURATION\" (from the start), board = \"NAME\" (not\n"
           "    for inject and air), and one of\n"
           "    radio = \"absent|present|power-cycle|spi-glitch\" | { power_cycle = \"DURATION\" } |\n"
           "      { spi_glitch = N } (absent: power removed; present: back through the power-on\n"
           "      reset), gps = \"unplug|plug\",\n"
           "    altimeter = \"absent|present|power-cycle\" | { metres = M, celsius = C },\n"
           "    inject = { text = \"...\" | hex = \"00ff..\", crc = \"none|good|bad\" },\n"
           "    air = { loss = P, corrupt = P },\n"
           "    position = \"LAT,LON,ALT_M\" (the board is there from then on)\n"
           "  [[expect]], any number (what the run must show; a failed one makes the exit status 4):\n"
           "    board = \"NAME\", by = \"DURATION\" or from/until = \"DURATION\" (none: the whole run),\n"
           "    and one of console_contains = \"TEXT\", console_matches = \"REGEX\",\n"
           "    console_never_matches = \"REGEX\", received_at_least = N, received_at_most = N,\n"
           "    on_air_matches = \"REGEX\", on_air_never_matches = \"REGEX\", no_diagnostics = true,\n"
           "    never_reset = true, or symbol = \"NAME\" with value = N and at = \"DURATION\"\n\n" +
           options_text();
}

// The same table as Markdown, one line per row, for the options table in the README. Rows that
// share an option are not grouped here.
std::string settings_markdown() {
    // A bare | would end the table's cell, even inside backquotes, so "absent|present" is escaped.
    // The value and help columns do not pass through this, so their texts must do without that
    // character.
    auto code = [](const std::string& s) {
        std::string out;
        for (const char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
        return "`" + out + "`";
    };
    std::string out =
        "| Command line | Scenario file | Value | What it does |\n"
        "|---|---|---|---|\n";
    for (const Setting& s : settings()) {
        std::string cli;
        if (s.option && s.option[0] != '-') {
            cli = code(s.option);
        } else if (s.option && s.kind == Kind::Flag && s.place == Place::Board) {
            cli = code(std::string(s.option) + " NAME=" + s.value);
        } else if (s.option) {
            cli = code(option_form(s));
        }
        std::string file;
        if (s.key) {
            const std::string table = s.place == Place::Air                                    ? "[air] "
                                      : s.place == Place::Board || s.place == Place::Altimeter ? "[[board]] "
                                      : s.place == Place::RadioEvent                           ? "[[event]] "
                                                                                               : "";
            // Parts of an inline table are written with a dot after it, so the altitude appears as
            // "[[board]] altimeter.metres" and the brown-out as "[[event]] radio.power_cycle".
            const std::string within = s.place == Place::Altimeter    ? "altimeter."
                                       : s.place == Place::RadioEvent ? "radio."
                                                                      : "";
            file = code(table + within + s.key);
        }
        std::string value = accepted_values(s);
        // accepted_values gives just the lower bound of a duration, so the forms it may be written
        // in are put in front.
        if (s.kind == Kind::Duration) value = "a duration (" + std::string(DURATION_FORMS) + "), " + value;
        std::string help = s.help;
        out += "| " + cli + " | " + file + " | " + value + " | " + help + " |\n";
    }
    return out;
}

}  // namespace sim
