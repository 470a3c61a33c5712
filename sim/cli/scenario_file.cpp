// Scenario files: toml++ reads the TOML, the table of settings reads the
// values; the timeline's events are read here.
#include "sim/cli/scenario_file.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sim/devices/sx1276.h"
#include "sim/loader/image_loader.h"
#include "sim/run/expectations.h"

namespace sim {

namespace {

// The one list of an event's keys: event() looks each key up in this string and also prints it in
// messages. The lookup pads both ends and searches for ", key,", so a new key must be added with
// the same ", " separator.
const char EVENT_KEYS[] = "at, board, radio, gps, altimeter, inject, air, position, snapshot";

// The kinds of [[expect]], by key, and whether each names a board.
struct ExpectKind {
    const char* key;
    Expectation::Kind kind;
    bool needs_board;  // false: board is optional (the sender; the board reported about)
};
// expectation() tries the kinds in this order, and expect_kind_keys() lists them in it, so a row
// added here is both accepted as a key and named in the messages. A kind that goes on to use its
// board must say true in the last column.
const ExpectKind EXPECT_KINDS[] = {
    {"console_contains", Expectation::Kind::ConsoleContains, true},
    {"console_matches", Expectation::Kind::ConsoleMatches, true},
    {"console_never_matches", Expectation::Kind::ConsoleNeverMatches, true},
    {"received_at_least", Expectation::Kind::ReceivedAtLeast, true},
    {"received_at_most", Expectation::Kind::ReceivedAtMost, true},
    {"on_air_matches", Expectation::Kind::OnAirMatches, false},
    {"on_air_never_matches", Expectation::Kind::OnAirNeverMatches, false},
    {"no_diagnostics", Expectation::Kind::NoDiagnostics, false},
    {"never_reset", Expectation::Kind::NeverReset, true},
    {"symbol", Expectation::Kind::SymbolValue, true},
};

// The names carry their article because they are put straight after "not " in messages, as in
// "expected a string, not an integer".
const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            // Tells [[x]] tables from a plain list, so that a message can name what was actually
            // written.
            return n.is_array_of_tables() ? "an array of tables" : "an array";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date and time";
        case toml::node_type::none:
            break;
    }
    return "a value";
}

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// "console_contains, console_matches, ..., symbol": the kinds, for messages.
std::string expect_kind_keys() {
    std::string out;
    for (const ExpectKind& k : EXPECT_KINDS) out += (out.empty() ? "" : ", ") + std::string(k.key);
    return out;
}

}  // namespace

// The kinds come first, then the keys that go with them. expectation() checks an entry's keys
// against this same text, so what it accepts and what its messages list cannot drift apart.
std::string expect_keys() { return expect_kind_keys() + ", value, board, by, from, until, at"; }

// Turns a path written in a scenario into one relative to the scenario's own directory. `dir` is
// joined by plain concatenation, so it must be empty or end in '/': with "runs/", "fw.hex" becomes
// "runs/fw.hex", while "/tmp/fw.hex" stays as it is.
std::string resolved_path(Paths paths, const std::string& text, const std::string& dir) {
    // An empty text stays empty. Prefixed, it would turn into the directory itself and no longer
    // read as "not given".
    auto resolve = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : dir + p; };
    switch (paths) {
        case Paths::None:
            return text;
        case Paths::File:
            return resolve(text);
        case Paths::Destination:
            // "-" and "pty" are words for a destination, not files, so they must not get the
            // directory in front.
            return text == "-" || text == "pty" ? text : resolve(text);
        case Paths::GpsSource: {
            // Keywords win over files of the same name, as on the command line.
            const std::string base = text.substr(0, text.find(','));
            // `base` is the text up to the first comma, or all of it when there is none. A source
            // "model,x" therefore counts as the keyword and is returned whole, options included.
            if (base == "model" || text.rfind("model:", 0) == 0 || text.rfind("flight:", 0) == 0 ||
                text == "pty")
                return text;
            // The prefix stays in front and the path behind it is resolved: with `dir` "runs/",
            // "loop:track.txt" becomes "loop:runs/track.txt".
            if (text.rfind("loop:", 0) == 0) return "loop:" + resolve(text.substr(5));
            return resolve(text);
        }
    }
    return text;
}

namespace {

// Turns a parsed TOML tree into a ScenarioFile. Use one Reader for one read(): the board names and
// the duration text gathered on the way stay in the object, so a second read() would find its own
// boards' names already taken.
class Reader {
public:
    // Keeps the directory with its slash: "runs/a.toml" gives "runs/", "/a.toml" gives "/", and a
    // bare "a.toml" leaves it empty, so paths stay relative to the working directory.
    explicit Reader(std::string file) : file_(std::move(file)) {
        const auto slash = file_.rfind('/');
        if (slash != std::string::npos) dir_ = file_.substr(0, slash + 1);
    }

    // The order matters: the run's settings come first because the events' and expectations' times
    // are checked against the duration, then the boards, because events and expectations look them
    // up by name. The first error ends the read with a ScenarioError.
    ScenarioFile read(const toml::table& root) {
        ScenarioFile out;
        out.path = file_;
        RunSetup& run = out.setup;
        known(root, Place::Run, "at the top level", {"air", "board", "event", "expect"});
        for (const Setting& s : settings()) {
            // A setting without a key cannot be written in a file, and a null key must not reach
            // root.get().
            if (s.place != Place::Run || !s.key) continue;
            if (const toml::node* n = root.get(s.key)) {
                s.apply(value(s, *n, s.key), run, nullptr);
                // Notes the file, line and key a setting came from. The origins are kept in the
                // result and handed to check_board() for its messages; the empty name stands for
                // the run as opposed to a board.
                out.origins.note("", s, where(line_of(*n)) + ": " + s.key);
            }
        }
        const toml::node* duration = root.get("duration");
        const toml::node* forever = root.get("forever");
        // forever = false counts as not given: next to a duration it is accepted, and alone it
        // still leaves the run without an end, which is refused below.
        const bool runs_forever = forever && forever->value_or(false);
        if (runs_forever && duration)
            fail(line_of(*forever), "forever = true and a duration: give one or the other");
        if (!duration && !runs_forever)
            fail(0, "the run needs a duration (duration = \"20s\") or forever = true");
        // Kept as the user wrote it, so later messages say "duration 20s" and not a converted
        // number.
        if (duration) duration_text_ = duration->value_or(std::string());

        if (const toml::node* a = root.get("air")) {
            if (!a->is_table())
                fail(line_of(*a), std::string("air: expected a table ([air]), not ") + type_name(*a));
            known(*a->as_table(), Place::Air, "in [air]");
            for (const Setting& s : settings())
                if (s.place == Place::Air)
                    if (const toml::node* n = a->as_table()->get(s.key))
                        s.apply(value(s, *n, s.key), run, nullptr);
        }

        const toml::node* boards = root.get("board");
        if (!boards) fail(0, "no [[board]]: a run needs at least one board");
        for (const toml::table* b : tables(*boards, "board")) board(*b, out);

        if (const toml::node* events = root.get("event")) {
            // Events may stand in the file in any order. The sort is stable, so events of the same
            // time keep their file order: times 5s, 2s, 5s become 2s, then the two 5s events as
            // written.
            for (const toml::table* e : tables(*events, "event")) run.events.push_back(event(*e, out));
            std::stable_sort(run.events.begin(), run.events.end(),
                             [](const Event& a, const Event& b) { return a.time < b.time; });
        }
        if (const toml::node* expects = root.get("expect"))
            for (const toml::table* e : tables(*expects, "expect"))
                run.expectations.push_back(expectation(*e, out));
        return out;
    }

private:
    // Marked noreturn so that functions with a result may end in fail() without a return after it,
    // as board_called() and pattern() do.
    [[noreturn]] void fail(int line, const std::string& what) const {
        throw ScenarioError(where(line) + ": " + what);
    }
    std::string where(int line) const { return file_ + (line ? ":" + std::to_string(line) : std::string()); }

    // Every key of `t` is a setting of `place` or one of `more`.
    void known(const toml::table& t, Place place, const std::string& in,
               std::initializer_list<const char*> more = {}) const {
        std::string list = keys_of(place);
        for (const char* k : more) list += ", " + std::string(k);
        // The position is taken from the key and not from its value, so the message points at the
        // misspelt word itself.
        for (auto&& [key, node] : t) {
            if (find_setting(place, std::string(key.str()))) continue;
            const std::string_view name = key.str();
            // `name` is a string_view, so this compares the characters, not the pointers.
            if (std::any_of(more.begin(), more.end(), [&](const char* k) { return name == k; })) continue;
            fail(static_cast<int>(key.source().begin.line),
                 "unknown key '" + shown(std::string(key.str())) + "' " + in + " (keys: " + list + ")");
        }
    }

    // A file's value for setting `s`, `what` naming it in messages.
    Value value(const Setting& s, const toml::node& n, const std::string& what) const {
        const int line = line_of(n);
        // Declared to return a Value, though fail() throws, so that each case can write `return
        // expected(...)` and no case runs on into the next.
        auto expected = [&](const char* kind) -> Value {
            fail(line, what + ": expected " + kind + ", not " + type_name(n));
        };
        try {
            switch (s.kind) {
                case Kind::Flag:
                    if (!n.is_boolean()) return expected("true or false");
                    return value_from_flag(s, n.as_boolean()->get());
                case Kind::Number:
                    // A whole number is accepted where a fraction may stand, so 120 and 120.0 mean
                    // the same. The opposite does not hold: the integer kinds below refuse 3.0.
                    if (n.is_integer()) return value_from_number(s, double(n.as_integer()->get()));
                    if (n.is_floating_point()) return value_from_number(s, n.as_floating_point()->get());
                    return expected("a number");
                case Kind::Integer:
                case Kind::GdbPort:
                    if (!n.is_integer()) return expected("an integer");
                    return value_from_integer(s, n.as_integer()->get());
                case Kind::Duration:
                    if (!n.is_string()) return expected("a duration in quotes such as \"5s\"");
                    return value_from_text(s, n.as_string()->get());
                case Kind::Altimeter:
                    // The table form goes through altimeter_values(), which calls value() again
                    // for each of its numbers; the words are read as text.
                    if (n.is_table()) return altimeter_values(*n.as_table(), what);
                    if (!n.is_string())
                        return expected("\"absent\", \"present\", \"gps\" or { metres = .., celsius = .. }");
                    return value_from_text(s, n.as_string()->get());
                case Kind::Choice:
                case Kind::Text:
                case Kind::Name:
                case Kind::GpsOrder:
                case Kind::Position:
                case Kind::Channel:
                case Kind::Fading:
                    // These kinds are all written as a string and are read after the switch. With
                    // no default label, a compiler that checks enum switches can point out a kind
                    // added later.
                    break;
            }
            if (!n.is_string()) return expected("a string");
            Value v = value_from_text(s, n.as_string()->get());
            // Only settings that reach this point have a path to resolve; with Paths::None the
            // text comes back unchanged.
            v.text = resolved(s.paths, v.text);
            return v;
        } catch (const SettingError& e) {
            fail(line, what + ": " + e.what());
        }
    }

    std::string resolved(Paths paths, const std::string& text) const {
        return resolved_path(paths, text, dir_);
    }

    // { metres = .., celsius = .. }: either or both, in the sensor's ranges.
    Value altimeter_values(const toml::table& t, const std::string& what) const {
        known(t, Place::Altimeter, "in " + what);
        // known() has already refused foreign keys, so what is left to catch is { }, which would
        // change nothing.
        if (t.empty()) fail(line_of(t), what + ": give metres, celsius or both");
        Value v;
        for (const char* key : {"metres", "celsius"}) {
            const toml::node* n = t.get(key);
            // A value left out stays as a fresh Value has it, which lets an event set the
            // temperature and leave the altitude alone.
            if (!n) continue;
            const Value part = value(setting(Place::Altimeter, key), *n, what + ": " + key);
            (std::string(key) == "metres" ? v.metres : v.celsius) = part.number;
        }
        return v;
    }

    // Accepts [[key]] tables as well as an inline array of tables; a single [key] is refused,
    // being a table and not an array. The pointers lead into the parsed tree, so they hold only
    // while the root table lives.
    std::vector<const toml::table*> tables(const toml::node& n, const std::string& key) const {
        if (!n.is_array()) fail(line_of(n), key + ": expected [[" + key + "]] tables, not " + type_name(n));
        std::vector<const toml::table*> out;
        for (const toml::node& i : *n.as_array()) {
            if (!i.is_table())
                fail(line_of(i), key + ": expected [[" + key + "]] tables, not " + type_name(i));
            out.push_back(i.as_table());
        }
        return out;
    }

    // Builds the board in a local and adds it to the run at the very end, once every setting and
    // the check over all of them have passed.
    void board(const toml::table& t, ScenarioFile& out) {
        known(t, Place::Board, "in [[board]]");
        const int line = line_of(t);
        const toml::node* name = t.get("name");
        if (!name) fail(line, "[[board]] needs a name");
        const Setting& name_row = setting(Place::Board, "name");
        BoardSetup b;
        // The name is read ahead of the other settings because their messages and origins are
        // given under it.
        name_row.apply(value(name_row, *name, "name"), out.setup, &b);
        // One lookup per board (a file of thousands of boards: no walk along
        // the others for each).
        const auto [other, fresh] = board_lines_.emplace(b.name, line);
        if (!fresh)
            fail(line_of(*name), "two boards are called '" + b.name + "' (the other at line " +
                                     std::to_string(other->second) + ")");
        const std::string who = "board '" + b.name + "': ";
        out.origins.note(b.name, name_row, where(line) + ": board '" + b.name + "'");
        if (!t.get("image")) fail(line, who + "needs an image (an Intel HEX or ELF file)");
        for (const Setting& s : settings()) {
            // The name was applied above. The comparison is by address, so it relies on setting()
            // returning the very row that settings() holds, not a copy.
            if (s.place != Place::Board || &s == &name_row) continue;
            const toml::node* n = t.get(s.key);
            if (!n) continue;
            s.apply(value(s, *n, who + s.key), out.setup, &b);
            out.origins.note(b.name, s, where(line_of(*n)) + ": " + who + s.key);
        }
        try {
            // Runs after the loop, when the settings can be checked against each other whatever
            // their order in the file.
            check_board(b, out.origins);
        } catch (const SettingError& e) {
            // No position is added here, unlike elsewhere: check_board() was given the origins,
            // which already hold the lines.
            throw ScenarioError(e.what());
        }
        out.setup.boards.push_back(std::move(b));
    }

    std::string string(const toml::node& n, const std::string& what) const {
        if (!n.is_string()) fail(line_of(n), what + ": expected a string, not " + type_name(n));
        return n.as_string()->get();
    }

    // One of `words`, said as the table's choices are.
    std::size_t word(const toml::node& n, const std::string& what, std::vector<const char*> words,
                     const std::string& also = "") const {
        Setting s{};
        s.kind = Kind::Choice;
        s.words = std::move(words);
        const std::string v = string(n, what);
        try {
            (void)value_from_text(s, v);
        } catch (const SettingError& e) {
            fail(line_of(n), what + ": " + e.what() + also);
        }
        // Relies on value_from_text() having thrown for a word not in the list; find() would
        // otherwise give words.size(), one past the callers' arrays.
        return std::size_t(std::find(s.words.begin(), s.words.end(), v) - s.words.begin());
    }

    // radio = "absent" | "present" | "power-cycle" | "spi-glitch", or
    // { power_cycle = "50ms" } | { spi_glitch = 3 }: the words take the
    // table's defaults.
    void radio_event(const toml::node& action, Event& e) const {
        const std::string forms =
            "\"absent\", \"present\", \"power-cycle\", \"spi-glitch\", { power_cycle = \"DURATION\" } or "
            "{ spi_glitch = N }";
        if (action.is_string()) {
            // In the same order as the words given to word() below: "power-cycle" is index 2 and
            // so becomes RadioPowerCycle. Change both lists together.
            static const Event::Kind kinds[] = {Event::Kind::RadioAbsent, Event::Kind::RadioPresent,
                                                Event::Kind::RadioPowerCycle, Event::Kind::RadioSpiGlitch};
            e.kind = kinds[word(action, "radio", {"absent", "present", "power-cycle", "spi-glitch"},
                                " (or { power_cycle = \"DURATION\" }, { spi_glitch = N })")];
            // Set whichever word was given, "absent" and "present" included; the table form
            // further down sets just the one that goes with its kind.
            e.power_off = Sx1276::POWER_CYCLE_OFF;
            e.glitch_reads = Sx1276::GLITCH_READS;
            return;
        }
        if (!action.is_table())
            fail(line_of(action), "radio: expected " + forms + ", not " + type_name(action));
        const toml::table& t = *action.as_table();
        known(t, Place::RadioEvent, "in radio");
        const toml::node* off = t.get("power_cycle");
        const toml::node* reads = t.get("spi_glitch");
        if (off && reads) fail(line_of(*reads), "radio: power_cycle and spi_glitch: one fault per event");
        if (off) {
            e.kind = Event::Kind::RadioPowerCycle;
            e.power_off = value(setting(Place::RadioEvent, "power_cycle"), *off, "radio: power_cycle").time;
        } else if (reads) {
            e.kind = Event::Kind::RadioSpiGlitch;
            e.glitch_reads = unsigned(
                value(setting(Place::RadioEvent, "spi_glitch"), *reads, "radio: spi_glitch").integer);
        } else {
            // Reached by an empty table, as known() has refused a table with foreign keys.
            fail(line_of(action), "radio: give power_cycle or spi_glitch");
        }
    }

    // Checks the keys, the time, that there is exactly one action, and whether that action wants a
    // board, and only then reads the action itself. `run` must already hold all boards and the
    // duration.
    Event event(const toml::table& t, const ScenarioFile& run) const {
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            // The commas on both sides make it a match of whole keys: "a" is searched as ", a,"
            // and not found, although "at" and "air" begin with it.
            if (std::string(", ").append(EVENT_KEYS).append(",").find(", " + k + ",") == std::string::npos)
                fail(static_cast<int>(key.source().begin.line),
                     "unknown key '" + shown(k) + "' in [[event]] (keys: " + EVENT_KEYS + ")");
        }
        Event e;
        const int line = line_of(t);
        const toml::node* at = t.get("at");
        if (!at) fail(line, "[[event]] needs at = \"TIME\" (from the start, such as \"5s\")");
        if (!at->is_string())
            fail(line_of(*at),
                 std::string("at: expected a duration in quotes such as \"5s\", not ") + type_name(*at));
        try {
            e.time = duration_from_text(at->as_string()->get());
        } catch (const SettingError& x) {
            fail(line_of(*at), std::string("at: ") + x.what());
        }
        // An event at the very end is refused too: in a run of 20s, "20s" fails and "19s" passes.
        // Without a duration there is no end to compare with.
        if (run.setup.duration && e.time >= *run.setup.duration)
            fail(line_of(*at), "at: " + at->as_string()->get() +
                                   " is not before the end of the run (duration " + duration_text_ + ")");

        const toml::node* action = nullptr;
        std::string key;
        for (const char* k : {"radio", "gps", "altimeter", "inject", "air", "position", "snapshot"}) {
            const toml::node* n = t.get(k);
            if (!n) continue;
            if (action) {
                const bool later = line_of(*n) >= line_of(*action);
                fail(line_of(later ? *n : *action), "[[event]] with " + (later ? key : std::string(k)) +
                                                        " and " + (later ? std::string(k) : key) +
                                                        ": one action per event");
            }
            action = n;
            key = k;
        }
        if (!action)
            fail(line, "[[event]] needs one of radio, gps, altimeter, inject, air, position, snapshot");

        const toml::node* board = t.get("board");
        const BoardSetup* target = nullptr;
        // These three act on the whole run or on the air. A board given with them is refused, not
        // ignored, so that nobody takes the event to be limited to that board.
        if (key == "inject" || key == "air" || key == "snapshot") {
            if (board)
                fail(line_of(*board), key +
                                          (key == "snapshot" ? " is of the whole run, not of a board"
                                                             : " acts on the air, not on a board") +
                                          ": drop board");
        } else {
            if (!board) fail(line, "[[event]] with " + key + " needs board = NAME");
            e.board = string(*board, "board");
            // From here on `target` is set for every action that needs a board, which the gps and
            // altimeter branches rely on. It points into the run's boards, which do not change
            // while events are read.
            for (const BoardSetup& b : run.setup.boards)
                if (b.name == e.board) target = &b;
            if (!target) {
                std::string names;
                for (const BoardSetup& b : run.setup.boards) names += (names.empty() ? "" : ", ") + b.name;
                fail(line_of(*board),
                     "board: there is no board called '" + shown(e.board) + "' (boards: " + names + ")");
            }
        }

        const int at_line = line_of(*action);
        if (key == "radio") {
            radio_event(*action, e);
        } else if (key == "gps") {
            e.kind =
                word(*action, key, {"unplug", "plug"}) == 0 ? Event::Kind::GpsUnplug : Event::Kind::GpsPlug;
            // Plugging and unplugging need a receiver to act on, so a board without a GPS source
            // is refused here and not at the time of the event.
            if (target->gps_text.empty())
                fail(at_line, "gps: board '" + e.board + "' has no GPS receiver (no gps = SOURCE)");
        } else if (key == "altimeter") {
            if (action->is_table()) {
                e.kind = Event::Kind::AltimeterSet;
                const Value v = altimeter_values(*action->as_table(), "altimeter");
                e.metres = v.metres;
                e.celsius = v.celsius;
                // Only the altitude clashes with altimeter_follows_gps; an event that sets celsius
                // alone passes.
                if (e.metres && target->altimeter.follows_gps)
                    fail(at_line, "altimeter: board '" + e.board +
                                      "' has altimeter_follows_gps; its altitude comes from the GPS");
            } else if (action->is_string()) {
                // In the order of the words below, as in radio_event(): index 0 is "absent", 1
                // "present", 2 "power-cycle".
                static const Event::Kind kinds[] = {Event::Kind::AltimeterAbsent,
                                                    Event::Kind::AltimeterPresent,
                                                    Event::Kind::AltimeterPowerCycle};
                e.kind = kinds[word(*action, key, {"absent", "present", "power-cycle"},
                                    " (or { metres = .., celsius = .. })")];
            } else {
                fail(at_line, std::string("altimeter: expected \"absent\", \"present\", \"power-cycle\" or "
                                          "{ metres = .., celsius = .. }, not ") +
                                  type_name(*action));
            }
        } else if (key == "position") {
            e.kind = Event::Kind::Move;
            // Uses the row of the board's own position, so a move is written and checked in the
            // same way as a starting place.
            e.position = value(setting(Place::Board, "position"), *action, "position").position;
        } else if (key == "snapshot") {
            // snapshot = false would be an event that does nothing, so it is refused along with
            // other types.
            if (!action->is_boolean() || !action->as_boolean()->get())
                fail(at_line,
                     "snapshot: expected true (a snapshot of the run at that time, into snapshot_to)");
            e.kind = Event::Kind::Snapshot;
        } else if (key == "inject") {
            e.kind = Event::Kind::Inject;
            e.inject = inject(table(*action, "inject"));
        } else {
            e.kind = Event::Kind::Air;
            const toml::table& a = table(*action, "air");
            // Asked before known(), because the seed is a key of [air] and would pass there.
            if (const toml::node* s = a.get("seed"))
                fail(line_of(*s), "air: the seed holds for the whole run; set it in [air]");
            known(a, Place::Air, "in air");
            // Each is checked by its row of [air]. One that is not given stays unset in the event,
            // which the test below uses to refuse an event with neither.
            for (const char* k : {"loss", "corrupt"})
                if (const toml::node* n = a.get(k))
                    (std::string(k) == "loss" ? e.air.loss : e.air.corrupt) =
                        value(setting(Place::Air, k), *n, k).number;
            if (!e.air.loss && !e.air.corrupt) fail(at_line, "air: give loss, corrupt or both");
        }
        return e;
    }

    // A time of an [[expect]]: a duration, within the run.
    Time expect_time(const toml::node& n, const std::string& key, const ScenarioFile& run) const {
        if (!n.is_string())
            fail(line_of(n), key + ": expected a duration in quotes such as \"30s\", not " + type_name(n));
        Time t = 0;
        try {
            t = duration_from_text(n.as_string()->get());
        } catch (const SettingError& x) {
            fail(line_of(n), key + ": " + x.what());
        }
        if (run.setup.duration && t > *run.setup.duration)
            fail(line_of(n), key + ": " + n.as_string()->get() + " is after the end of the run (duration " +
                                 duration_text_ + ")");
        return t;
    }

    // Returns a reference into the run's boards, so the vector must not grow while it is in use.
    // That holds because expectations are read after the last board.
    const BoardSetup& board_called(const toml::node& n, const ScenarioFile& run) const {
        const std::string name = string(n, "board");
        for (const BoardSetup& b : run.setup.boards)
            if (b.name == name) return b;
        std::string names;
        for (const BoardSetup& b : run.setup.boards) names += (names.empty() ? "" : ", ") + b.name;
        fail(line_of(n), "board: there is no board called '" + shown(name) + "' (boards: " + names + ")");
    }

    // Compiled while the file is read, so a bad expression is reported with its line before the
    // run starts, and the result is kept in the expectation.
    std::shared_ptr<const Pattern> pattern(const toml::node& n, const std::string& key) const {
        const std::string text = string(n, key);
        try {
            return compile_pattern(text);
        } catch (const PatternError& e) {
            fail(line_of(n), key + ": '" + shown(text) + "' is not a regular expression (RE2): " + e.what());
        }
    }

    // Finds the one kind first, since it decides what the value must be, whether a board is needed
    // and which of the time keys may go with it.
    Expectation expectation(const toml::table& t, const ScenarioFile& run) const {
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            if ((", " + expect_keys() + ",").find(", " + k + ",") == std::string::npos)
                fail(static_cast<int>(key.source().begin.line),
                     "unknown key '" + shown(k) + "' in [[expect]] (keys: " + expect_keys() + ")");
        }
        const int line = line_of(t);
        Expectation e;
        e.where = where(line);
        const ExpectKind* kind = nullptr;
        const toml::node* what = nullptr;
        for (const ExpectKind& k : EXPECT_KINDS) {
            const toml::node* n = t.get(k.key);
            if (!n) continue;
            if (kind) {
                // As in event(), the lines decide which key is the later one, because the loop
                // follows the order of EXPECT_KINDS.
                const bool later = line_of(*n) >= line_of(*what);
                fail(line_of(later ? *n : *what),
                     std::string("[[expect]] with ") + (later ? kind->key : k.key) + " and " +
                         (later ? k.key : kind->key) + ": one kind per expectation");
            }
            kind = &k;
            what = n;
        }
        if (!kind) fail(line, "[[expect]] needs one of " + expect_kind_keys());
        e.kind = kind->kind;
        const std::string key = kind->key;
        const int what_line = line_of(*what);

        const BoardSetup* board = nullptr;
        // For the kinds where the board is optional, e.board is left untouched when none is given;
        // a name that is given must still exist.
        if (const toml::node* b = t.get("board")) {
            board = &board_called(*b, run);
            e.board = board->name;
        } else if (kind->needs_board) {
            fail(line, "[[expect]] with " + key + " needs board = NAME");
        }

        using K = Expectation::Kind;
        switch (e.kind) {
            case K::ConsoleContains:
                e.text = string(*what, key);
                // An empty text would be found in any output, so it could never fail. The upper
                // limit is the constant of ExpectationCheck itself and follows it when that
                // changes.
                if (e.text.empty() || e.text.size() > ExpectationCheck::CONSOLE_WINDOW)
                    fail(what_line, key + ": a text of " + std::to_string(e.text.size()) + " bytes (1 .. " +
                                        std::to_string(ExpectationCheck::CONSOLE_WINDOW) + ")");
                break;
            case K::ConsoleMatches:
            case K::ConsoleNeverMatches:
            case K::OnAirMatches:
            case K::OnAirNeverMatches:
                e.text = string(*what, key);
                e.pattern = pattern(*what, key);
                break;
            case K::ReceivedAtLeast:
            case K::ReceivedAtMost: {
                if (!what->is_integer())
                    fail(what_line, key + ": expected a number of packets, not " + type_name(*what));
                e.count = what->as_integer()->get();
                // "At least 0" would hold for every run and so check nothing, whereas "at most 0"
                // is a useful claim: no packet may arrive.
                const std::int64_t least = e.kind == K::ReceivedAtLeast ? 1 : 0;
                if (e.count < least)
                    fail(what_line, key + ": " + std::to_string(e.count) + " packets (" +
                                        std::to_string(least) + " or more)");
                break;
            }
            case K::NoDiagnostics:
            case K::NeverReset:
                if (!what->is_boolean() || !what->as_boolean()->get())
                    fail(what_line, key + ": expected true (false checks nothing: drop the entry)");
                break;
            case K::SymbolValue:
                // `board` cannot be null here, because the symbol row of EXPECT_KINDS needs a
                // board and its absence has failed above.
                symbol(t, *what, *board, e);
                break;
        }
        // "value" is among the keys accepted for every kind, but only symbol() reads it. It is
        // refused here so that it is not silently ignored.
        if (e.kind != K::SymbolValue)
            if (const toml::node* v = t.get("value"))
                fail(line_of(*v), "value goes with symbol = NAME, not with " + key);

        // When: by, a window (from, until), or at for a variable; none: the whole run.
        const toml::node* by = t.get("by");
        const toml::node* from = t.get("from");
        const toml::node* until = t.get("until");
        const toml::node* at = t.get("at");
        // A variable is read at one moment, so its time is stored in `until` with no window, and
        // the function returns before the window rules below.
        if (e.kind == K::SymbolValue) {
            for (const toml::node* n : {by, from, until})
                if (n)
                    fail(line_of(*n),
                         "symbol: a variable is read at a time: at = \"TIME\", not by, from or "
                         "until");
            if (!at) fail(line, "[[expect]] with symbol needs at = \"TIME\" (when to read it)");
            e.until = expect_time(*at, "at", run);
            e.when = "at " + at->as_string()->get();
            return e;
        }
        if (at)
            fail(line_of(*at),
                 "at goes with symbol; give by = \"TIME\" or a window (from, until) for " + key);
        if (by && (from || until))
            fail(line_of(from ? *from : *until),
                 "[[expect]] with by and a window (from, until): give one or "
                 "the other");
        if (by) {
            e.until = expect_time(*by, "by", run);
            // `by` is stored in `until`, as the end of a window is; the two differ in the wording
            // of `when`. At 0s nothing could have happened yet.
            if (*e.until == 0) fail(line_of(*by), "by: 0s is the start of the run; give a later time");
            e.when = "by " + by->as_string()->get();
        }
        if (from) {
            e.from = expect_time(*from, "from", run);
            e.when = "from " + from->as_string()->get();
            // expect_time() lets the end of the run pass, but a window that opens there would be
            // empty: from = "20s" in a run of 20s is refused.
            if (run.setup.duration && e.from >= *run.setup.duration)
                fail(line_of(*from), "from: " + from->as_string()->get() +
                                         " is not before the end of the run (duration " + duration_text_ +
                                         ")");
        }
        if (until) {
            e.until = expect_time(*until, "until", run);
            // A window must have some length, so "5s" to "5s" is refused. Without `from` the
            // message names 0s as the start.
            if (*e.until <= e.from)
                fail(line_of(*until), "until: " + until->as_string()->get() + " is not after from (" +
                                          (from ? from->as_string()->get() : std::string("0s")) + ")");
            // Joins on to the text of `from` when there is one: "from 5s until 10s", or just
            // "until 10s".
            e.when += (e.when.empty() ? "" : " ") + std::string("until ") + until->as_string()->get();
        }
        return e;
    }

    // symbol = "NAME", value = N: the variable, found in the board's ELF image.
    void symbol(const toml::table& t, const toml::node& n, const BoardSetup& board, Expectation& e) const {
        e.text = string(n, "symbol");
        const toml::node* value = t.get("value");
        if (!value) fail(line_of(t), "[[expect]] with symbol needs value = N (what the variable holds)");
        if (!value->is_integer())
            fail(line_of(*value), std::string("value: expected an integer, not ") + type_name(*value));
        e.count = value->as_integer()->get();
        FlashImage image;
        try {
            image = load_image(board.image);
        } catch (const std::exception& x) {
            fail(line_of(n), "symbol: board '" + board.name + "': " + x.what());
        }
        if (image.format != ImageFormat::Elf)
            fail(line_of(n), "symbol: board '" + board.name + "' runs " + board.image +
                                 ", an Intel HEX file without symbols: give the board its ELF image");
        // The exact name wins; demangling is tried only when it finds nothing.
        const Symbol* s = image.find_symbol(e.text);
        // A C++ variable by its name in the source ("SX1276::packetIndex")
        // as well as by its mangled one.
        for (const Symbol& candidate : image.symbols) {
            // Ends the loop at once when the exact name was found, and otherwise on the round
            // after a match, so the first fitting symbol in table order is taken.
            if (s) break;
            // Mangled C++ names start with "_Z"; rfind() from position 0 tests just the prefix.
            // For instance "_ZN6SX127611packetIndexE" demangles to "SX1276::packetIndex".
            if (candidate.name.rfind("_Z", 0) != 0) continue;
            int status = 0;
            // __cxa_demangle() returns a buffer from malloc, so it must go back through free and
            // not delete. On failure it returns null, which unique_ptr does not free.
            std::unique_ptr<char, void (*)(void*)> plain(
                abi::__cxa_demangle(candidate.name.c_str(), nullptr, nullptr, &status), std::free);
            if (status == 0 && plain && e.text == plain.get()) s = &candidate;
        }
        if (!s) fail(line_of(n), "symbol: " + board.image + " has no symbol '" + shown(e.text) + "'");
        // Besides limiting what can be compared, this keeps the shifts below in range: a size of 0
        // would shift by a negative count, and one of 8 by the full width of the type.
        if (s->size != 1 && s->size != 2 && s->size != 4)
            fail(line_of(n), "symbol: '" + e.text + "' is " + std::to_string(s->size) +
                                 " bytes; a variable of 1, 2 or 4 bytes can be compared");
        e.address = s->address;
        e.size = s->size;
        // The sign of the variable is not known, so the range spans both readings: one byte takes
        // -128 .. 255, two bytes -32768 .. 65535. Four bytes reach 4294967295, which is why the
        // arithmetic is in 64 bits.
        const std::int64_t lo = -(std::int64_t(1) << (8 * s->size - 1));
        const std::int64_t hi = (std::int64_t(1) << (8 * s->size)) - 1;
        if (e.count < lo || e.count > hi)
            fail(line_of(*value), "value: " + std::to_string(e.count) + " does not fit in '" + e.text +
                                      "' (" + std::to_string(s->size) + " bytes: " + std::to_string(lo) +
                                      " .. " + std::to_string(hi) + ")");
    }

    const toml::table& table(const toml::node& n, const std::string& what) const {
        if (!n.is_table()) fail(line_of(n), what + ": expected a table { ... }, not " + type_name(n));
        return *n.as_table();
    }

    // Builds the payload from exactly one of text and hex; its size is checked once for both forms
    // afterwards.
    InjectSpec inject(const toml::table& t) const {
        for (auto&& [key, node] : t)
            if (key.str() != "text" && key.str() != "hex" && key.str() != "crc")
                fail(static_cast<int>(key.source().begin.line),
                     "unknown key '" + shown(std::string(key.str())) + "' in inject (keys: text, hex, crc)");
        InjectSpec p;
        const toml::node* text = t.get("text");
        const toml::node* hex = t.get("hex");
        if (text && hex) fail(line_of(*hex), "inject: text or hex, not both");
        if (!text && !hex)
            fail(line_of(t), "inject: needs text = \"...\" or hex = \"00ff...\" (the payload)");
        if (text) {
            const std::string s = string(*text, "inject text");
            // The bytes of the string as they are, in UTF-8 and without a terminating zero, so one
            // accented letter counts as two or more bytes towards the limit.
            p.payload.assign(s.begin(), s.end());
        } else {
            const std::string s = string(*hex, "inject hex");
            // The cast matters: isxdigit() is undefined for a negative char, which a byte above
            // 0x7F may be. An empty string passes this test and is refused by the size check.
            if (s.size() % 2 != 0 || !std::all_of(s.begin(), s.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                }))
                fail(line_of(*hex), "inject hex: '" + shown(s) + "' is not pairs of hex digits");
            // Two digits make a byte: "00ff" gives 0x00 and 0xFF. stoul() cannot throw here, as
            // every character was found to be a hex digit.
            for (std::size_t i = 0; i < s.size(); i += 2)
                p.payload.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        }
        // The radio's FIFO holds 255 payload bytes; an empty packet is not sent.
        if (p.payload.empty() || p.payload.size() > 255)
            fail(line_of(text ? *text : *hex),
                 "inject: a payload of " + std::to_string(p.payload.size()) + " bytes (1 .. 255)");
        // The index is cast to the enum, so none, good, bad must stay in the order of
        // InjectSpec::Crc. Without the key the spec keeps its default.
        if (const toml::node* c = t.get("crc"))
            p.crc = InjectSpec::Crc(word(*c, "inject crc", {"none", "good", "bad"}));
        return p;
    }

    std::string file_;
    std::string dir_;  // with its trailing '/', or empty
    // The duration as written in the file, for messages only; empty when the run is forever.
    std::string duration_text_;
    std::unordered_map<std::string, int> board_lines_;  // the boards read so far: their lines, by name
};

}  // namespace

const char* event_keys() { return EVENT_KEYS; }

namespace {

// What toml++ is given is checked here first. toml++ 3.3.0 (Debian 12's)
// asks of any character outside a string whether it is whitespace, and of
// some inside one (after a '\' in a """ string); for the code points below
// its table lookup runs past its last case into undefined behaviour instead
// of answering no. So: the text must be UTF-8; outside strings and comments
// only ASCII (all TOML allows there, a leading BOM aside); where a string's
// character is asked about, none of these; and a table header starts with a
// key (toml++ assumes so before it checks). Anything else is refused with
// the line it is on.
bool whitespace_lookup_fails(char32_t c) {
    // U+3000 lies inside the second range but is whitespace itself, so the lookup does answer for
    // it. An example from the first range is U+00E9, an accented e: after a '\' in a """ string it
    // is refused.
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
           (c >= 0xFB26 && c <= 0xFEFE);
}

// Walks the text once, keeping just enough of TOML's structure to know whether it is in a key, a
// value, a string or a comment. Other mistakes, such as mismatched brackets, are left for toml++
// to report. It holds references, so text and path must outlive it.
class TomlGuard {
public:
    TomlGuard(const std::string& text, const std::string& path) : text_(text), path_(path) {}

    void check() {
        // Skipped here because normal() would otherwise refuse the mark as a character outside a
        // string.
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
        // Each call moves at_ forward, so the loop ends. Text that stops inside a string is no
        // error here; the parser sees the same text next.
        while (at_ < text_.size()) {
            switch (state_) {
                case State::normal:
                    normal();
                    break;
                case State::comment:
                    comment();
                    break;
                case State::basic:
                    basic();
                    break;
                case State::literal:
                    literal();
                    break;
                case State::ml_basic:
                    ml_basic();
                    break;
                case State::ml_literal:
                    ml_literal();
                    break;
            }
        }
    }

private:
    enum class State { normal, comment, basic, literal, ml_basic, ml_literal };

    [[noreturn]] void fail(const std::string& what) const {
        throw ScenarioError(path_ + ":" + std::to_string(line_) + ": " + what);
    }
    static std::string code_point(char32_t c) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
        return buf;
    }
    // Gives '\0' at the end of the text, so the callers' loops that look for a quote, a space or a
    // tab stop there without a check of their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool starts(const char* what) const { return text_.compare(at_, std::strlen(what), what) == 0; }
    static bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // The character at at_, moved past; a byte sequence that is not UTF-8
    // (overlong, a surrogate, past U+10FFFF, cut short) is refused.
    char32_t take() {
        const auto b0 = static_cast<unsigned char>(text_[at_]);
        if (b0 < 0x80) {
            ++at_;
            if (b0 == '\n') {
                // Lines are counted here alone. Code that moves at_ directly must therefore not
                // pass over a newline, or every later message would name the wrong line.
                ++line_;
                line_start_ = true;
            } else if (b0 != ' ' && b0 != '\t') {
                line_start_ = false;
            }
            return b0;
        }
        line_start_ = false;
        // The length follows from the lead byte. A stray continuation byte (0x80 .. 0xBF) gives 0
        // and is refused below.
        const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        char32_t c = n == 4 ? b0 & 0x07 : n == 3 ? b0 & 0x0F : b0 & 0x1F;
        // The length is tested against the end of the text before the loop reads on; a lead byte
        // above 0xF4 would go past U+10FFFF.
        bool good = n != 0 && b0 <= 0xF4 && at_ + n <= text_.size();
        for (std::size_t i = 1; good && i < n; ++i) {
            const auto b = static_cast<unsigned char>(text_[at_ + i]);
            good = (b & 0xC0) == 0x80;
            // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3, and 3 << 6 | 0x29 is
            // 0xE9.
            c = c << 6 | (b & 0x3F);
        }
        // The smallest code point that needs n bytes; anything less is overlong. 0xC0 0x80 decodes
        // to 0, below 0x80, and is refused.
        const char32_t least = n == 4 ? 0x10000 : n == 3 ? 0x800 : 0x80;
        if (!good || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // The lead byte and the continuation bytes that follow it.
            std::string bytes;
            for (std::size_t i = 0; i == 0 || (i < n && at_ + i < text_.size() &&
                                               (static_cast<unsigned char>(text_[at_ + i]) & 0xC0) == 0x80);
                 ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%s0x%02X", i ? " " : "",
                              static_cast<unsigned char>(text_[at_ + i]));
                bytes += hex;
            }
            fail("bytes that are not UTF-8 (" + bytes + "): a scenario file is UTF-8 text");
        }
        at_ += n;
        return c;
    }

    // Outside strings: a key, '=', then a value. A value that is not a
    // string, an array or an inline table is a bare word (a number, a date,
    // true), which toml++ reads up to the next space, ',', ']', '}', '#' or
    // line end, quotes and all: a quote opens a string only where a key or a
    // value starts.
    void normal() {
        // Must be worked out before take(), which clears line_start_ for the '['. With a bracket
        // open, a '[' at the start of a line is a nested array and not a header.
        const bool header = line_start_ && open_.empty();
        const char32_t c = take();
        if (c >= 0x80)
            fail("character " + code_point(c) +
                 " outside a string or a comment (TOML allows only ASCII there)");
        if (in_word_) {
            // The character that ends the word goes on to the switch, since it has a meaning of
            // its own: in [1, 2] the ']' ends the word 2 and also closes the array.
            if (!std::strchr(" \t\r\n,]}#", static_cast<char>(c))) return;
            in_word_ = false;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                return;
            case '\n':
                // A line end finishes a value only outside brackets; an array may run over several
                // lines and still expects values.
                if (open_.empty()) in_value_ = false;
                return;
            case '"':
                // Three quotes open a multi-line string. For an empty "" only one quote follows
                // the first, so the state becomes basic and that quote closes it.
                state_ = starts("\"\"") ? (at_ += 2, State::ml_basic) : State::basic;
                return;
            case '\'':
                state_ = starts("''") ? (at_ += 2, State::ml_literal) : State::literal;
                return;
            case '#':
                state_ = State::comment;
                return;
            case ',':
                // After a comma an array expects another value, an inline table a key: in { a = 1,
                // b = 2 } the b is read as a key again.
                if (!open_.empty()) in_value_ = open_.back() == '[';
                return;
            case '{':
                open_.push_back('{');
                in_value_ = false;
                return;
            case ']':
            case '}':
                // Pops whatever is on top without comparing the kind of bracket, and a bracket too
                // many is passed over. What is then innermost decides whether a value or a key may
                // follow.
                if (!open_.empty()) open_.pop_back();
                in_value_ = open_.empty() || open_.back() == '[';
                return;
            case '[':
                break;
            default:
                if (in_value_) {
                    in_word_ = true;
                } else if (c == '=') {
                    in_value_ = true;
                }
                return;
        }
        open_.push_back('[');
        // Inside an array values follow, inside a header a key, so a quote or a word there is read
        // accordingly.
        in_value_ = !header;
        if (!header) return;
        // The second '[' of an array-of-tables header is pushed as well, so that the two ']' of
        // [[board]] leave open_ empty again.
        if (peek() == '[') ++at_, open_.push_back('[');
        while (peek() == ' ' || peek() == '\t') ++at_;
        // At the end of the text this is '\0', which the test refuses like any other character
        // that cannot start a key.
        const char k = peek();
        if (!(std::isalnum(static_cast<unsigned char>(k)) || k == '_' || k == '-' || k == '"' || k == '\''))
            fail("a table's name starts with a letter, a digit, '_', '-' or a quote");
    }

    void comment() {
        // Comments go through take() too, so bytes that are not UTF-8 are refused here as well.
        if (take() != '\n') return;
        end_string();
        // The newline was taken here and normal() will not see it, so the value it ends must be
        // closed in this place.
        if (open_.empty()) in_value_ = false;
    }

    void basic() {
        const char32_t c = take();
        // A single-line string cannot go past its line. On a newline the guard returns to normal
        // and leaves the missing quote to the parser.
        if (c == '"' || c == '\n')
            end_string();
        else if (c == '\\' && at_ < text_.size() && peek() != '\n')
            take();
    }

    void literal() {
        const char32_t c = take();
        // A literal string has no escapes, so a '\' before the quote does not keep it open.
        if (c == '\'' || c == '\n') end_string();
    }

    // Up to five quotes end a multi-line string: the first two of them may
    // still be its last characters.
    void close_multi_line(char quote) {
        for (int i = 0; i < 5 && peek() == quote; ++i) ++at_;
        end_string();
    }
    void end_string() { state_ = State::normal; }

    void ml_basic() {
        if (starts("\"\"\"")) return close_multi_line('"');
        // Any character but a '\' needs no more than the UTF-8 check that take() has done.
        if (take() != '\\' || at_ >= text_.size()) return;
        // An escape: toml++ asks whether the next character is whitespace,
        // and when it is, of each character up to the first that is not.
        char32_t c = take();
        if (whitespace_lookup_fails(c)) fail("character " + code_point(c) + " after a '\\' in a string");
        if (!blank(c)) return;
        while (at_ < text_.size() && blank(static_cast<unsigned char>(peek()))) take();
        if (at_ >= text_.size()) return;
        const std::size_t before = at_;
        c = take();
        if (whitespace_lookup_fails(c))
            fail("character " + code_point(c) + " after a line-ending '\\' in a string");
        // The character may be the first of the closing quotes or another '\', so it has to be
        // seen again in its own right. It is not blank, hence no newline, and stepping back does
        // not count a line twice.
        at_ = before;  // read again as the string's own
    }

    void ml_literal() {
        if (starts("'''")) return close_multi_line('\'');
        take();
    }

    const std::string& text_;
    const std::string& path_;
    std::size_t at_ = 0;
    int line_ = 1;
    bool line_start_ = true;  // only spaces and tabs so far on this line
    std::vector<char> open_;  // the arrays, inline tables and headers open: '[' or '{'
    bool in_value_ = false;   // after a key's '=' (or in an array), not in a key
    bool in_word_ = false;    // in a bare value
    State state_ = State::normal;
};

}  // namespace

// The guard must run before toml::parse(), which is given only text that has passed it. `root`
// stays alive until read() returns, as the Reader works with pointers into it.
ScenarioFile parse_scenario(const std::string& text, const std::string& path) {
    TomlGuard(text, path).check();
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw ScenarioError(path + ":" + std::to_string(e.source().begin.line) + ": " +
                            std::string(e.description()));
    }
    return Reader(path).read(root);
}

ScenarioFile load_scenario_file(const std::string& path) {
    return parse_scenario(read_scenario_text(path), path);
}

std::string read_scenario_text(const std::string& path) {
    // Only a regular file of a sane size is read: a directory, a device such
    // as /dev/zero or a huge file is refused before a byte is taken.
    struct stat st {};
    // stat() follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0)
        throw ScenarioError(path + ": cannot read the scenario file: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ScenarioError(path + ": is a directory, not a scenario file");
    if (!S_ISREG(st.st_mode))
        throw ScenarioError(path +
                            ": is not a regular file (a device, a pipe or a socket): not a scenario file");
    const std::string too_large =
        "; a scenario file is at most " + std::to_string(MAX_SCENARIO_BYTES) + " bytes (1 MiB)";
    // A file of exactly the limit is still read; one byte more is refused.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_SCENARIO_BYTES)
        throw ScenarioError(path + ": is " + std::to_string(st.st_size) + " bytes" + too_large);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot read the scenario file: " + std::strerror(errno));
    // It may grow while it is read: never more than the limit.
    std::string text(MAX_SCENARIO_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end before the buffer is full sets the fail and end flags and is the normal
    // case, so only bad() counts as an error.
    if (in.bad()) throw ScenarioError(path + ": cannot read the scenario file");
    // Cuts the buffer down to the bytes really read; the zeros behind them must not reach the
    // parser.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_SCENARIO_BYTES) throw ScenarioError(path + ": grew while it was read" + too_large);
    return text;
}

}  // namespace sim
