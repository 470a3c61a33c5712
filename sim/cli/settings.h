// The one table of a run's settings. Each row is one setting: its option on
// the command line, its key in a scenario file (and the table the key is
// in), its kind of value, range and unit, its help line, and what it does to
// the run's setup (sim/run/run_setup.h). The command line, the scenario-file
// reader, `linksim --help`, the errors of both and README's options table
// (`linksim --help-markdown`) are all made from it, so a value means the
// same and a bad value is refused with the same words on both.
//
// A value is checked when it is read: its kind (a duration, a number, one of
// some words, ...) and its range. What concerns several settings of a board
// (a sentence order and its GPS source, an altimeter that follows the GPS)
// is checked once the board is complete, and whether a GPS source exists
// once the whole run is, each time naming where the setting was given: an
// option ("--console-baud a") or a file and line ("run.toml:12: board 'a':
// console_baud").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/scheduler.h"
#include "sim/run/run_setup.h"

namespace sim {

// What is wrong with a value and what is accepted, without where it was
// given: "'3parsecs' is not a duration (500ms, 12s, 5m, 1h, 250us or seconds)".
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a setting's key is in a scenario file.
enum class Place {
    Run,         // the top level
    Air,         // [air]; on the command line: an item of --air KEY=VALUE,...
    Board,       // each [[board]]; on the command line: --OPTION NAME=VALUE
    Altimeter,   // a board's altimeter = { ... }; on the command line: --altimeter NAME=METRES,CELSIUS
    RadioEvent,  // an [[event]]'s radio = { ... }: a fault of the board's SX1276 at that moment
};

enum class Kind {
    Flag,       // an option alone on the command line; true or false in a file
    Duration,   // "500ms", "12s", "5m", "1h", "250us" or seconds (parse_duration)
    Choice,     // one of the row's words
    Number,     // within the row's range
    Integer,    // a whole number within the row's range
    Text,       // not empty; what in it is a path (relative to a scenario file's folder): see Paths
    Name,       // a board name: letters, digits, - and _, not starting with -; not "air"
    GpsOrder,   // a sentence order (parse_sentence_order)
    Altimeter,  // absent, present, gps, or METRES,CELSIUS; in a file also { metres = .., celsius = .. }
    Position,   // LAT,LON,ALT_M (check_position's ranges)
    Channel,    // a channel model and its parameters (parse_channel)
    Fading,     // none, rayleigh or rician:K=RATIO (parse_fading)
    GdbPort,    // a port within the row's min .. max; on the command line also PORT,nowait (Value::flag)
};

// What of a Text value is a file, resolved against a scenario file's folder.
enum class Paths {
    None,
    File,         // all of it
    Destination,  // all but "-" (standard output) and "pty"
    GpsSource,    // a capture or device (loop:FILE included); not model..., flight:..., pty
};

struct Value {
    std::string text;  // as given (Choice, Text, Name, GpsOrder; Altimeter: absent, present, gps or empty)
    double number = 0;
    std::int64_t integer = 0;
    Time time = 0;
    bool flag = false;
    std::optional<double> metres, celsius;  // Altimeter
    GeoPosition position;                   // Position
    ChannelSettings channel;                // Channel
    Fading fading;                          // Fading
};

struct Range {
    double lo, hi;     // Number: in the unit; Duration: seconds (hi unused)
    bool open;         // both ends excluded (Number); lo excluded (Duration)
    const char* unit;  // " m", " ppm", "" (with its space)
};

struct Setting {
    const char* option;  // "--console-baud", or nullptr: only in a scenario file
    const char* key;     // "console_baud" in its Place, or nullptr: only on the command line
    Place place;
    Kind kind;
    const char* value;               // how the value is written in help texts: "BAUD"
    Range range;                     // Number, Duration
    std::int64_t min, max;           // Integer
    std::vector<const char*> words;  // Choice
    Paths paths;
    const char* accepted;  // what a Text or Name value may be, for the help and the message for an empty one
    const char* help;      // what the setting does, one sentence
    void (*apply)(const Value&, RunSetup&, BoardSetup*);
    bool flag_value;          // Flag: what the option alone sets
    const char* cli_default;  // Board options: the value of --OPTION NAME alone (NAME[=VALUE]); nullptr: none
};

// Every setting, in the order they apply (a board's GPS source before its
// sentence order, ...).
const std::vector<Setting>& settings();
const Setting& setting(Place place, const std::string& key);  // by key; the row must exist
const Setting* find_setting(Place place, const std::string& key);
const Setting* find_option(const std::string& option);  // the first row of an option
// The keys of a place, for "unknown key" messages: "loss, corrupt, seed".
std::string keys_of(Place place);

// A value from the command line's text, or from a scenario file's string,
// number or boolean: checked for the row's kind and range; SettingError.
Value value_from_text(const Setting& s, const std::string& text);
Value value_from_number(const Setting& s, double number);
Value value_from_integer(const Setting& s, std::int64_t integer);
Value value_from_flag(const Setting& s, bool flag);

// What a row's values may be: "50 .. 10000000 baud", "realtime or fast".
std::string accepted_values(const Setting& s);

// "500ms", "12s", "5m" (or "5min"), "1h", "250us", or a plain number of
// seconds, with a fraction or not ("1.5s", ".5s"); up to 1e19 ps (about 115
// days, room below 2^64 for time added to it). False otherwise.
bool parse_duration(const std::string& text, Time& out);

// A duration from its text (parse_duration), at least 0; SettingError
// "'TEXT' is not a duration (...)" otherwise.
Time duration_from_text(const std::string& text);

// A value as a message shows it: bytes that would break the line or the
// terminal written as \xNN.
std::string shown(const std::string& text);

// Where each setting of a run was given: "--console-baud a", or
// "run.toml:12: board 'a': console_baud"; a setting of the run itself is
// noted with the board "" ("--air-log", "run.toml:4: air_log"). A later one
// replaces an earlier one (options over a scenario file).
class Origins {
public:
    void note(const std::string& board, const Setting& s, std::string where) {
        where_[{board, &s}] = std::move(where);
    }
    // Where it was given, or where the board was when the setting was not.
    std::string of(const std::string& board, const Setting& s) const;

private:
    std::map<std::pair<std::string, const Setting*>, std::string> where_;
};

// The settings of one board that concern each other: a sentence order needs
// the built-in receiver; an altimeter that follows the GPS needs one and is
// neither absent nor given an altitude. Throws SettingError with where the
// setting at fault was given.
void check_board(const BoardSetup& board, const Origins& origins);
// Standard output carries one stream: two of the consoles, the air log and
// the trace on "-" are refused, naming the second and what to give it
// instead. SettingError with where each was given.
void check_standard_output(const RunSetup& run, const Origins& origins);
// The VCD's signals name wires and boards there are, and its window is not
// empty. SettingError with where it was given.
void check_vcd(const RunSetup& run, const Origins& origins);
// What `--gps NAME=SOURCE` names:
//   model                       the built-in receiver at the default position
//   model:LAT,LON,ALT           ... at LAT, LON (degrees) and ALT (metres)
//   flight:LAT,LON[,ALT0[,CLIMB_MPS[,FLOAT_ALT[,FLOAT_S[,DESCENT_MPS[,WIND_E,WIND_N]]]]]]
//                               a balloon flight from LAT, LON, ALT0 (default
//                               0 m; other defaults as in Flight)
//   pty                         a new pseudo-terminal
//   loop:PATH                   a capture file, replayed over and over
//   PATH                        a character device: a serial device;
//                               anything else: a capture file, played once
// A keyword wins over a file of the same name (write ./model for the file).
// The model and flight: forms take a last element ",order=ORDER", the
// sentence order of each second (parse_sentence_order); the others send
// what they send in their own order and refuse it. Malformed sources,
// out-of-range values and paths that do not exist throw
// std::invalid_argument with a message that names the source's text.
GpsSource parse_gps_source(const std::string& text);
// Every board's GPS source read from its text, with its sentence order, into
// BoardSetup::gps (its files and devices must exist now: an option may have
// replaced a scenario file's source). SettingError with where it was given.
void read_gps_sources(RunSetup& run, const Origins& origins);
// On a physical channel every board needs a place: a position, or a GPS
// source with a trajectory (model..., flight:...). SettingError naming the
// board's origin.
void check_positions(const RunSetup& run, const Origins& origins);
// "ideal", "free-space", "log-distance" or
// "log-distance:d0=40,pl0=127.41,n=2.08,sigma=3.57,dc=50" (any subset of the
// keys, any order): the model and its parameters; SettingError naming what
// is wrong and what is accepted otherwise.
ChannelSettings parse_channel(const std::string& text);
// "none", "rayleigh" or "rician:K=RATIO"; SettingError otherwise.
Fading parse_fading(const std::string& text);
// "LAT,LON,ALT_M" as a position; SettingError saying what is wrong.
GeoPosition position_from_text(const std::string& text);

// The help of `linksim` and of `linksim run`, and README's options table.
std::string usage_text();
std::string run_usage_text();
std::string settings_markdown();

}  // namespace sim
