/*
 * Turns the arguments into a CommandLine: either text to print or a run setup that has been
 * checked. CLI11 only collects strings and flag counts into Given; the table of settings then
 * gives them their meaning. The order matters: flag values are screened before CLI11 sees them, a
 * scenario file is loaded first, boards are added next, and options are applied last, since a
 * board option looks its board up by name. Errors of a setting are rethrown as UsageError with the
 * option or argument that caused them.
 */
#include "sim/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include "sim/cli/scenario_file.h"

#ifndef LINKSIM_VERSION
#define LINKSIM_VERSION "unknown"
#endif
#ifndef LINKSIM_COMMIT
#define LINKSIM_COMMIT ""
#endif

namespace sim {

namespace {

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    // For a blank string the next line would call substr with npos, which throws
    // std::out_of_range.
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Several rows can share one option. Comparing addresses picks the one row find_option returns, so
// an option is registered once and its values are applied once, however many rows name it.
bool first_of_option(const Setting& s) { return s.option && find_option(s.option) == &s; }

// What CLI11 collected, by row: the values of each option in the order
// given, and how often each flag was.
struct Given {
    // CLI11 keeps references to the mapped values until parsing ends; inserting into a std::map
    // does not move them. The keys are row addresses, so settings() has to hand out the same rows
    // on each call.
    std::map<const Setting*, std::vector<std::string>> values;
    std::map<const Setting*, int> flags;
    std::vector<std::string> boards;
};

void add_settings(CLI::App& app, Given& given) {
    for (const Setting& s : settings()) {
        // Rows whose option does not begin with '-' describe positional arguments, which are
        // registered after the loop as NAME=IMAGE.
        if (!first_of_option(s) || s.option[0] != '-') continue;
        if (s.kind == Kind::Flag && s.place == Place::Run) {
            app.add_flag(s.option, given.flags[&s]);
            continue;
        }
        // The type is text only, no validation: it also turns up in CLI11's "required ... missing"
        // message, which parse_command_line rewrites. Words a and b with an empty value text give
        // "a|b", and for a board row with a default "NAME[=a|b]".
        std::string type = s.place == Place::Air ? "KEY=VALUE,..." : s.value;
        if (s.kind == Kind::Choice)
            for (const char* w : s.words) type += (type.empty() ? "" : "|") + std::string(w);
        if (s.place == Place::Board) type = s.cli_default ? "NAME[=" + type + "]" : "NAME=" + type;
        // Each occurrence takes exactly one value, so in "--opt x a=img" the board is not
        // swallowed by the option, and TakeAll keeps the values of repeated options.
        app.add_option(s.option, given.values[&s])
            ->type_name(type)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    }
    app.add_option("NAME=IMAGE", given.boards);
}

// The board is null for rows that belong to the run or to the air; for a board row it is the one
// to change, which in add_board is not yet part of the setup.
void apply(const Setting& s, const Value& v, CommandLine& cl, BoardSetup* board) {
    s.apply(v, cl.setup, board);
}

// --air loss=0.1,corrupt=0.05,seed=7: the [air] settings, any subset, any order.
void apply_air(const std::string& text, CommandLine& cl) {
    const std::string keys = keys_of(Place::Air);
    std::vector<std::string> seen;
    std::size_t pos = 0;
    if (trim(text).empty()) return;
    // The bound is <= so that a trailing comma is noticed: "loss=0.1," has size 9 and its comma at
    // 8, so pos becomes 9 and one more pass finds an empty item. Without the comma pos ends at
    // size + 1 and the loop stops.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty())
            throw UsageError("--air: '" + shown(text) +
                             "' has an empty item (KEY=VALUE,KEY=VALUE; keys: " + keys + ")");
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw UsageError("--air: '" + shown(item) + "' should be KEY=VALUE (keys: " + keys + ")");
        const std::string key = trim(item.substr(0, eq)), value = trim(item.substr(eq + 1));
        const Setting* s = find_setting(Place::Air, key);
        if (!s) throw UsageError("--air: unknown key '" + shown(key) + "' (keys: " + keys + ")");
        // Duplicates are refused within one --air only; a second --air starts with an empty list
        // and may set the same key again.
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            throw UsageError("--air: " + key + " is given twice");
        seen.push_back(key);
        try {
            apply(*s, value_from_text(*s, value), cl, nullptr);
        } catch (const SettingError& e) {
            throw UsageError("--air " + key + ": " + e.what());
        }
    }
}

// --OPTION NAME=VALUE (or NAME alone, where the row has a default).
void apply_board_option(const Setting& s, const std::string& text, CommandLine& cl) {
    const auto eq = text.find('=');
    // Refuses "=x", an empty text, and a bare NAME where the row has no default. "NAME=" gets
    // through with an empty value, which value_from_text has to judge.
    if (eq == 0 || (eq == std::string::npos && !s.cli_default) || text.empty())
        throw UsageError(std::string(s.option) + ": '" + shown(text) + "' should be NAME=" + s.value);
    const std::string name = text.substr(0, eq);
    // Only the first '=' splits, so "a=b=c" is board a with the value "b=c".
    const std::string value = eq == std::string::npos ? s.cli_default : text.substr(eq + 1);
    const std::string where = std::string(s.option) + " " + shown(name);
    BoardSetup* board = cl.setup.find(name);
    if (!board) throw UsageError(where + ": there is no board called '" + shown(name) + "'");
    try {
        apply(s, value_from_text(s, value), cl, board);
    } catch (const SettingError& e) {
        throw UsageError(where + ": " + e.what());
    }
    // The rows this option's value also sets (--altimeter NAME=gps: the
    // altimeter follows the GPS).
    for (const Setting& other : settings())
        if (other.place == Place::Board && other.option && std::string(other.option) == s.option)
            cl.origins.note(name, other, where);
}

// The names of the boards given so far: one lookup a board, not a walk along
// the others (10,000 boards on a command line).
using BoardNames = std::unordered_set<std::string>;

void add_board(const std::string& arg, CommandLine& cl, BoardNames& names) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size())
        throw UsageError("'" + shown(arg) + "' is not NAME=IMAGE");
    const std::string name = arg.substr(0, eq);
    const Setting& name_row = setting(Place::Board, "name");
    const Setting& image_row = setting(Place::Board, "image");
    // Built aside and appended only once name and image are accepted and the name is new.
    BoardSetup board;
    try {
        apply(name_row, value_from_text(name_row, name), cl, &board);
        apply(image_row, value_from_text(image_row, arg.substr(eq + 1)), cl, &board);
    } catch (const SettingError& e) {
        throw UsageError("'" + shown(arg) + "': " + e.what());
    }
    // The caller has put the scenario file's names in the set as well, so a board given on the
    // command line cannot repeat one of those.
    if (!names.insert(name).second) throw UsageError("two boards are called '" + name + "'");
    cl.origins.note(name, name_row, "board '" + name + "'");
    cl.setup.boards.push_back(std::move(board));
}

}  // namespace

std::string version_text() {
    const std::string commit = LINKSIM_COMMIT;
    return std::string("linksim ") + LINKSIM_VERSION + (commit.empty() ? "" : " (commit " + commit + ")") +
           "\n";
}

namespace {

// CLI11 takes "--FLAG=VALUE" and reads a VALUE that is not one of its words
// with std::stoll, which throws on one that is no number or is out of range,
// and sums what it read in 64 bits, which can overflow: so a flag's value is
// checked here first, and only its words or a short count get through.
void check_flag_value(const std::string& arg, const std::vector<std::string>& flags) {
    const auto eq = arg.find('=');
    if (arg.empty() || arg[0] != '-' || eq == std::string::npos) return;
    const std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (std::find(flags.begin(), flags.end(), name) == flags.end()) return;
    static const char* const words[] = {"true", "false", "on", "off", "yes", "no", "enable", "disable"};
    if (std::any_of(std::begin(words), std::end(words), [&](const char* w) { return value == w; })) return;
    const std::size_t sign = value.size() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
    // At most four digits after an optional sign: "+12" passes, while "12345", "-" and an empty
    // value are refused.
    const bool count = value.size() > sign && value.size() - sign <= 4 &&
                       std::all_of(value.begin() + sign, value.end(),
                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!count)
        throw UsageError(name + " is a flag: it takes no value, or true or false (not '" + shown(value) +
                         "')");
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    // Has to name each flag registered below, since check_flag_value lets a name it does not find
    // here through unchecked.
    std::vector<std::string> flags = {"-h", "--help", "--version", "--help-markdown"};
    for (const Setting& s : settings())
        if (s.kind == Kind::Flag && s.place == Place::Run && first_of_option(s) && s.option[0] == '-')
            flags.push_back(s.option);
    for (const std::string& a : args) check_flag_value(a, flags);
    CLI::App app("linksim", "linksim");
    app.set_help_flag();  // the help comes from the table
    bool help = false, run_help = false, version = false, markdown = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--help-markdown", markdown)->group("");  // for README's table
    Given given;
    add_settings(app, given);
    // Unknown arguments are collected instead of thrown, so that the messages for them are worded
    // below.
    app.allow_extras();
    CLI::App* run = app.add_subcommand("run", "a scenario file");
    std::string file;
    run->set_help_flag();
    run->add_flag("-h,--help", run_help);
    run->add_option("SCENARIO", file);
    // Options after "run SCENARIO" that the subcommand does not know go up to the main app, so
    // they are registered only once.
    run->fallthrough();
    run->allow_extras();
    try {
        // CLI11's parse of a vector takes the arguments from the back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11 says "--for: 1 required DURATION missing".
        const std::string what = e.what();
        // 13 is the length of ": 1 required ". In "--for: 1 required DURATION missing" colon is 5
        // and end is 26, so 26 - 5 - 13 = 8 characters remain: "--for needs a value: DURATION".
        // Messages of another shape pass unchanged.
        const auto colon = what.find(": 1 required "), end = what.rfind(" missing");
        if (colon == std::string::npos || end == std::string::npos || end < colon) throw UsageError(what);
        throw UsageError(what.substr(0, colon) +
                         " needs a value: " + what.substr(colon + 13, end - colon - 13));
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }

    CommandLine cl;
    // The last one set wins, run's help over all. Returning before the extras and boards are
    // looked at lets --help work without a board.
    if (markdown) cl.output = settings_markdown();
    if (version) cl.output = version_text();
    if (help) cl.output = usage_text();
    if (run_help) cl.output = run_usage_text();
    if (!cl.output.empty()) return cl;
    BoardNames names;
    std::vector<std::string> extras = app.remaining();
    for (const std::string& x : run->remaining()) extras.push_back(x);
    for (const std::string& x : extras) {
        // -NAME=IMAGE looks like an option to CLI11: a board whose name is
        // refused. --WORD=... stays an unknown option.
        const bool long_option =
            x.size() > 2 && x.compare(0, 2, "--") == 0 && std::isalpha(static_cast<unsigned char>(x[2]));
        // Called for its error message: should add_board accept the argument, the throw below
        // still refuses it.
        if (x[0] == '-' && !long_option && x.find('=') != std::string::npos) add_board(x, cl, names);
        throw UsageError((!x.empty() && x[0] == '-' ? "unknown option '" : "unexpected argument '") +
                         shown(x) + "'");
    }

    if (run->parsed()) {
        if (file.empty()) throw UsageError("run needs a scenario file (linksim run SCENARIO.toml [options])");
        ScenarioFile f = load_scenario_file(file);
        // Replaces the whole setup, so it comes before any board or option is applied, and the
        // scenario's name is set after it.
        cl.setup = std::move(f.setup);
        cl.origins = std::move(f.origins);
        cl.setup.scenario = file;
    }
    for (const BoardSetup& b : cl.setup.boards) names.insert(b.name);
    for (const std::string& b : given.boards) add_board(b, cl, names);
    if (cl.setup.boards.empty()) throw UsageError("no board given");

    // The options, in the table's order, each as often as given.
    for (const Setting& s : settings()) {
        if (!first_of_option(s) || s.option[0] != '-') continue;
        if (s.kind == Kind::Flag && s.place == Place::Run) {
            // The count is a sum: --FLAG with --FLAG=-1 gives 0 and leaves the setting alone.
            // Repeating a flag changes nothing, as the value applied is the row's own.
            if (given.flags[&s] > 0) {
                apply(s, value_from_flag(s, s.flag_value), cl, nullptr);
                cl.origins.note("", s, s.option);
            }
            continue;
        }
        // Values of one option apply in the order given, so a later one can override an earlier;
        // between different options the table's order decides, not the command line's.
        for (const std::string& text : given.values[&s]) {
            if (s.place == Place::Air) {
                apply_air(text, cl);
            } else if (s.place == Place::Board) {
                apply_board_option(s, text, cl);
            } else {
                try {
                    apply(s, value_from_text(s, text), cl, nullptr);
                } catch (const SettingError& e) {
                    throw UsageError(std::string(s.option) + ": " + e.what());
                }
                cl.origins.note("", s, s.option);
            }
        }
    }
    try {
        // These checks wait until the last option is applied, because an option may change what
        // the file or an earlier option set. The origins let a message say where a value came
        // from.
        for (const BoardSetup& b : cl.setup.boards) check_board(b, cl.origins);
        read_gps_sources(cl.setup, cl.origins);
        check_positions(cl.setup, cl.origins);
        check_standard_output(cl.setup, cl.origins);
        check_vcd(cl.setup, cl.origins);
    } catch (const SettingError& e) {
        throw UsageError(e.what());
    }
    return cl;
}

}  // namespace sim
