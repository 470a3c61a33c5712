/*
 * Expands a campaign file, which names a scenario and axes of values, into a grid of checked
 * points, and turns the output of a finished run into named figures. One Loader does the first
 * half: it parses the campaign, reduces the scenario to a base table, and puts every combination
 * of axis values through the scenario parser. A point keeps its choice of values, parameters and
 * hashes but not its text. The Campaign therefore holds on to its Loader, and point_scenario asks
 * it to build the text again. The figures come from the run's standard error and air log alone and
 * need no Loader.
 */
#include "sim/cli/campaign.h"

#include <limits.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/base/format.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/settings.h"
#include "sim/devices/sx1276.h"

namespace sim {

namespace {

using nlohmann::json;

// A campaign file is a few lines; the limit keeps a wrong file from being read whole.
constexpr std::size_t MAX_CAMPAIGN_BYTES = 1 << 20;
// At most this many copies of a board in a point: the simulator's own
// large runs are measured up to 1,000 boards.
constexpr std::int64_t MAX_BOARD_COUNT = 1000;

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// The slash stays on, so a file name can be appended directly: "runs/a.toml" gives "runs/", and
// "a.toml" gives "", the current folder.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The absolute form of a folder ("" is the current one), ending in '/'.
std::string absolute_folder(const std::string& folder) {
    // realpath needs a folder that exists. When it fails, the folder comes back as given, possibly
    // still relative, and whatever opens a file there reports the error.
    char buf[PATH_MAX];
    if (!realpath(folder.empty() ? "." : folder.c_str(), buf)) return folder;
    std::string out = buf;
    // realpath ends in a slash only for the root, so "/" must not get a second one.
    return out.back() == '/' ? out : out + "/";
}

// The prefix names the algorithm, and the zero padding gives every hash the same length, so hashes
// can be compared as plain strings.
std::string hex64(std::uint64_t h) {
    return strprintf("fnv1a64:%016llx", static_cast<unsigned long long>(h));
}

// The standard 64-bit FNV-1a parameters. Changing either one makes every hash recorded earlier
// differ for unchanged content.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull, FNV_PRIME = 1099511628211ull;

// A single TOML value as text: "1", "\"free-space\"", "{ metres = 300.0 }".
std::string toml_text(const toml::node& n) {
    // The value is wrapped in a one-key table, printed as "v = VALUE", and cut after the first " =
    // ". Later ones belong to the value: "v = { metres = 300.0 }" leaves "{ metres = 300.0 }".
    toml::table t;
    t.insert("v", n);
    std::ostringstream out;
    out << toml::toml_formatter(t, toml::format_flags::none);
    std::string s = out.str();
    const auto eq = s.find(" = ");
    s = eq == std::string::npos ? s : s.substr(eq + 3);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Integers and floats stay apart, so 1 and 1.0 remain different in the parameters. Tables and
// arrays recurse; what is left, dates and times, has no JSON type and becomes its TOML text as a
// string.
json json_of(const toml::node& n) {
    if (const auto* i = n.as_integer()) return i->get();
    if (const auto* f = n.as_floating_point()) return f->get();
    if (const auto* b = n.as_boolean()) return b->get();
    if (const auto* s = n.as_string()) return s->get();
    if (const auto* t = n.as_table()) {
        json out = json::object();
        for (auto&& [k, v] : *t) out[std::string(k.str())] = json_of(v);
        return out;
    }
    if (const auto* a = n.as_array()) {
        json out = json::array();
        for (const toml::node& v : *a) out.push_back(json_of(v));
        return out;
    }
    return toml_text(n);
}

// For the one-key holder tables that axis() fills under "v".
toml::node_view<toml::node> only_value(toml::table& holder) { return holder["v"]; }

// "FILE:LINE: message" or "FILE: message" without its place: a point's
// scenario exists only in memory, so its line numbers would mislead.
std::string without_place(const std::string& message, const std::string& file) {
    // With file "a.toml", "a.toml:12: bad" has i = 7 and j = 9, and the text after ": " is "bad";
    // "a.toml: bad" takes the second branch. A message in neither form is returned whole.
    if (message.rfind(file + ":", 0) != 0) return message;
    std::size_t i = file.size() + 1;
    std::size_t j = i;
    while (j < message.size() && message[j] >= '0' && message[j] <= '9') ++j;
    // j is at most message.size(), where compare() is still allowed, so a message that ends in its
    // line number does not throw.
    if (j > i && message.compare(j, 2, ": ") == 0) return message.substr(j + 2);
    if (message.compare(i, 1, " ") == 0) return message.substr(i + 1);
    return message;
}

// Where an axis puts its value.
struct Target {
    // Run is a top-level key, Air a key of [air], Board a key of one board's table, and Count the
    // number of copies of a board. `board` is empty for Run and Air, `key` is empty for Count.
    enum { Run, Air, Board, Count } place = Run;
    std::string board, key;
};

// Reads one campaign and then serves as the source of its points' texts. parse() fills scenario_,
// base_ and board_names_; text() and point() work from these without changing them, so they give
// nothing useful before parse() has run.
class Loader {
public:
    // path_ stays as the caller wrote it, for messages; dir_ is made absolute, so paths resolved
    // from it hold in any working directory.
    explicit Loader(const std::string& path) : path_(path), dir_(absolute_folder(folder_of(path))) {}

    Campaign load() { return parse(read_file()); }

    // The order of the steps matters: axes are checked against the board names of the prepared
    // scenario, the plot against the axes, and points need all of these and the campaign's name.
    // Every problem found ends in a CampaignError that begins with the campaign's path.
    Campaign parse(const std::string& text) {
        toml::table root;
        try {
            root = toml::parse(text, path_);
        } catch (const toml::parse_error& e) {
            fail(static_cast<int>(e.source().begin.line), std::string(e.description()));
        }
        Campaign c;
        c.path = path_;
        // An unknown key is an error, so a misspelt "mesure" cannot silently leave the default in
        // force.
        for (auto&& [k, v] : root) {
            const std::string key(k.str());
            if (key != "scenario" && key != "name" && key != "measure" && key != "sweep" && key != "plot")
                fail(static_cast<int>(k.source().begin.line),
                     "unknown key '" + shown(key) + "' (keys: scenario, name, measure, [sweep], [plot])");
        }
        const toml::node* scenario = root.get("scenario");
        if (!scenario || !scenario->is_string())
            fail(scenario ? line_of(*scenario) : 0,
                 "scenario = \"PATH\" is needed: the scenario file to sweep");
        const std::string given = scenario->as_string()->get();
        // A relative scenario path counts from the campaign file's folder, not from the current
        // one.
        c.scenario = given.empty() || given[0] == '/' ? given : dir_ + given;
        c.name = stem();
        if (const toml::node* n = root.get("name")) {
            if (!n->is_string() || n->as_string()->get().empty())
                fail(line_of(*n), "name: expected a name in quotes");
            c.name = n->as_string()->get();
        }
        if (const toml::node* m = root.get("measure")) c.measure = measures(*m);

        // Errors in the scenario are reported at the campaign's scenario line, since that is the
        // line that led there. For a syntax error the message also carries the place inside the
        // scenario file.
        try {
            scenario_text_ = read_scenario_text(c.scenario);
            base_ = toml::parse(scenario_text_, c.scenario);
        } catch (const ScenarioError& e) {
            fail(line_of(*scenario), e.what());
        } catch (const toml::parse_error& e) {
            fail(line_of(*scenario), c.scenario + ":" + std::to_string(e.source().begin.line) + ": " +
                                         std::string(e.description()));
        }
        // prepare_base() takes the folder for relative paths from scenario_, and axis() needs the
        // board names it collects, so both lines must come before the sweep.
        scenario_ = c.scenario;
        prepare_base();

        if (const toml::node* s = root.get("sweep")) {
            if (!s->is_table()) fail(line_of(*s), "sweep: expected a table ([sweep]) of axes");
            for (auto&& [k, v] : *s->as_table()) c.axes.push_back(axis(std::string(k.str()), v));
            // toml++ keeps a table's keys sorted: the file's order is the grid's.
            std::stable_sort(c.axes.begin(), c.axes.end(),
                             [](const Axis& a, const Axis& b) { return a.line < b.line; });
        }
        if (const toml::node* p = root.get("plot")) c.plot = plot(*p, c);

        // Starting at 1 means a campaign without axes still has one point: the scenario as it
        // stands.
        std::size_t total = 1;
        for (const Axis& a : c.axes) {
            // Tested after each axis rather than at the end, so the product is stopped at the
            // first axis that takes it over the limit, and that axis is the one named.
            total *= a.toml.size();
            if (total > MAX_POINTS)
                fail(a.line,
                     "the grid has more than " + std::to_string(MAX_POINTS) + " points: split the campaign");
        }
        // Each value alone first, so a bad one is named with its axis.
        for (std::size_t a = 0; a < c.axes.size(); ++a)
            for (std::size_t v = 0; v < c.axes[a].toml.size(); ++v) {
                // Only this axis is set and the others keep the scenario's own values, so each
                // value must make a valid scenario by itself, not just together with another axis.
                std::vector<std::pair<std::size_t, std::size_t>> one{{a, v}};
                try {
                    (void)point(c, one);
                } catch (const ScenarioError& e) {
                    fail(c.axes[a].line, "\"" + c.axes[a].key + "\" = " + c.axes[a].toml[v] + ": " +
                                             without_place(e.what(), scenario_));
                }
            }
        // One index per axis into its values, advanced like the digits of a counter.
        std::vector<std::size_t> choice(c.axes.size(), 0);
        for (std::size_t p = 0; p < total; ++p) {
            std::vector<std::pair<std::size_t, std::size_t>> chosen;
            for (std::size_t a = 0; a < c.axes.size(); ++a) chosen.push_back({a, choice[a]});
            try {
                // point() has already hashed the full text, so dropping it afterwards leaves a
                // hash that still identifies it.
                c.points.push_back(point(c, chosen));
                // Made again when the point runs (point_scenario): a grid of
                // many points keeps only their keys and hashes.
                c.points.back().scenario = std::string();
                // These indices are all point_scenario needs to make the text again.
                c.points.back().choice = choice;
            } catch (const ScenarioError& e) {
                // The fault lies in a combination, so the message lists every axis with its value
                // and names no single line (0).
                std::string which;
                for (auto [a, v] : chosen)
                    which += (which.empty() ? "" : ", ") + c.axes[a].key + " = " + c.axes[a].toml[v];
                fail(0, "the point " + which + ": " + without_place(e.what(), scenario_));
            }
            // The last axis moves fastest. With axes of 2 and 3 values the points are (0,0),
            // (0,1), (0,2), (1,0), (1,1), (1,2). A digit that wraps to 0 carries to the axis
            // before it.
            for (std::size_t a = c.axes.size(); a-- > 0;) {
                if (++choice[a] < c.axes[a].toml.size()) break;
                choice[a] = 0;
            }
        }
        return c;
    }

private:
    // It does not return, so callers may use a node right after the check that would have failed.
    // A line of 0 gives "FILE: message".
    [[noreturn]] void fail(int line, const std::string& what) const {
        throw CampaignError(path_ + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what);
    }

    std::string read_file() const {
        std::ifstream in(path_, std::ios::binary);
        if (!in) throw CampaignError(path_ + ": cannot read the campaign file: " + std::strerror(errno));
        // One byte more than the limit is asked for: that is enough to tell a file of exactly 1
        // MiB from a larger one without reading the rest.
        std::string text(MAX_CAMPAIGN_BYTES + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.bad()) throw CampaignError(path_ + ": cannot read the campaign file");
        // A file shorter than the buffer sets eof and fail but not bad, and gcount() then holds
        // its real length.
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_CAMPAIGN_BYTES)
            throw CampaignError(path_ + ": a campaign file is at most 1 MiB; this one is larger");
        return text;
    }

    std::string stem() const {
        // "runs/range.toml" gives "range". The extension goes only if something is left before it,
        // so a file called ".toml" keeps its name.
        std::string s = path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1);
        if (s.size() > 5 && s.compare(s.size() - 5, 5, ".toml") == 0) s.resize(s.size() - 5);
        return s;
    }

    // The list is joined into "summary,air" and handed to measure_from_words, so the words are
    // checked in one place. Its error is thrown again with the campaign's path and the line of the
    // list.
    unsigned measures(const toml::node& n) const {
        if (!n.is_array() || n.as_array()->empty())
            fail(line_of(n), "measure: expected a list of summary, expectations, air");
        std::string words;
        for (const toml::node& w : *n.as_array()) {
            if (!w.is_string()) fail(line_of(w), "measure: expected summary, expectations or air in quotes");
            words += (words.empty() ? "" : ",") + w.as_string()->get();
        }
        try {
            return measure_from_words(words);
        } catch (const CampaignError& e) {
            fail(line_of(n), e.what());
        }
    }

    // The scenario's paths made absolute (points run from anywhere), and
    // its outputs taken out: each run of a campaign gets its own air log,
    // and neither a console on standard output nor a waiting gdb server
    // belongs in a batch of runs.
    void prepare_base() {
        // The scenario's folder, not the campaign's: the paths written in the scenario are
        // relative to the scenario file.
        const std::string dir = absolute_folder(folder_of(scenario_));
        absolute_paths(base_, Place::Run, dir);
        base_.erase("air_log");
        base_.erase("trace");
        base_.erase("pace");
        base_.erase("quiet");
        // A board without a name is prepared too but not listed, so no axis can address it.
        if (toml::array* boards = base_["board"].as_array())
            for (toml::node& b : *boards)
                if (toml::table* t = b.as_table()) {
                    absolute_paths(*t, Place::Board, dir);
                    t->erase("console");
                    t->erase("gdb");
                    t->erase("gdb_wait");
                    if (const auto* name = t->get_as<std::string>("name"))
                        board_names_.push_back(name->get());
                }
    }

    // The settings table decides which keys hold paths. Only string values change, in place; keys
    // are neither added nor removed, so the loop over the table stays valid.
    static void absolute_paths(toml::table& t, Place place, const std::string& dir) {
        for (auto&& [k, v] : t) {
            const Setting* s = find_setting(place, std::string(k.str()));
            if (s && s->paths != Paths::None && v.is_string())
                v.as_string()->get() = resolved_path(s->paths, v.as_string()->get(), dir);
        }
    }

    // Splits an axis key into its place, board and setting: "board.corvel.channel" is key channel
    // of board corvel, "boards.corvel" its number of copies, "channel" a top-level key. axis()
    // calls it to check the key, and text() calls it again to apply the value.
    Target target(const std::string& key, int line) const {
        Target t;
        // Returns only if the board exists; otherwise it fails with the list of names that would
        // do.
        auto board_known = [&](const std::string& name) {
            for (const std::string& b : board_names_)
                if (b == name) return;
            std::string names;
            for (const std::string& b : board_names_) names += (names.empty() ? "" : ", ") + b;
            fail(line, "\"" + key + "\": the scenario has no board called '" + shown(name) +
                           "' (boards: " + names + ")");
        };
        if (key.rfind("air.", 0) == 0) {
            t.place = Target::Air;
            t.key = key.substr(4);
        } else if (key.rfind("boards.", 0) == 0) {
            t.place = Target::Count;
            t.board = key.substr(7);
            board_known(t.board);
        } else if (key.rfind("board.", 0) == 0) {
            // The board's name ends at the first dot after "board."; everything behind it, further
            // dots included, is the key.
            const auto dot = key.find('.', 6);
            if (dot == std::string::npos || dot + 1 == key.size())
                fail(line, "\"" + key + "\": a board's key is \"board.NAME.KEY\"");
            t.place = Target::Board;
            t.board = key.substr(6, dot - 6);
            t.key = key.substr(dot + 1);
            board_known(t.board);
            // text() finds boards by their name, so an axis that changed it would break the match
            // for the other axes.
            if (t.key == "name") fail(line, "\"" + key + "\": a board's name cannot be an axis");
        } else if (key.find('.') == std::string::npos && key != "board" && key != "event" &&
                   key != "expect" && key != "air") {
            t.key = key;
        } else {
            fail(line, "\"" + key +
                           "\": an axis is a top-level key (channel), \"air.KEY\", \"board.NAME.KEY\" or "
                           "\"boards.NAME\" (copies of a board)");
        }
        return t;
    }

    // Fills two parallel lists: toml[v] is put back into the scenario by text(), and json[v] is
    // the same value for the point's parameters.
    Axis axis(const std::string& key, const toml::node& n) {
        Axis a;
        a.key = key;
        a.line = line_of(n);
        const Target t = target(key, a.line);
        std::vector<const toml::node*> values;
        // For a range, `values` points into this array, so it has to live as long as they are
        // used.
        toml::array made;
        if (const toml::table* range = n.as_table()) {
            range_values(key, *range, made);
            for (const toml::node& v : made) values.push_back(&v);
        } else if (const toml::array* list = n.as_array()) {
            for (const toml::node& v : *list) values.push_back(&v);
        } else {
            fail(a.line, "\"" + key + "\": expected a list of values or { from = .., to = .., step = .. }");
        }
        if (values.empty()) fail(a.line, "\"" + key + "\": the axis has no values");
        if (values.size() > MAX_AXIS_VALUES)
            fail(a.line, "\"" + key + "\": more than " + std::to_string(MAX_AXIS_VALUES) + " values");
        // Paths in an axis are the campaign file's, as the scenario's are its own.
        const Place place = t.place == Target::Air     ? Place::Air
                            : t.place == Target::Board ? Place::Board
                                                       : Place::Run;
        // A count of boards is no setting of the scenario, so there is nothing to look up for it.
        const Setting* s = t.place == Target::Count ? nullptr : find_setting(place, t.key);
        for (const toml::node* v : values) {
            // A copy, so that a path can be made absolute without touching the campaign's own
            // tree, which is const here.
            toml::table holder;
            holder.insert("v", *v);
            if (s && s->paths != Paths::None && v->is_string())
                holder["v"].as_string()->get() = resolved_path(s->paths, v->as_string()->get(), dir_);
            // Checked here because the scenario parser never sees the count, only the copies made
            // from it.
            if (t.place == Target::Count) {
                const auto* count = v->as_integer();
                if (!count || count->get() < 1 || count->get() > MAX_BOARD_COUNT)
                    fail(line_of(*v), "\"" + key + "\": a count of boards is a whole number, 1 .. " +
                                          std::to_string(MAX_BOARD_COUNT));
            }
            // Values are compared as TOML text, after paths are resolved. A repeat would only make
            // the same point twice; 1 and 1.0 differ as text and are both kept.
            const std::string text = toml_text(*only_value(holder).node());
            for (const std::string& seen : a.toml)
                if (seen == text) fail(line_of(*v), "\"" + key + "\": " + text + " is given twice");
            a.toml.push_back(text);
            a.json.push_back(json_of(*only_value(holder).node()).dump());
        }
        return a;
    }

    // Appends the values from `from` up to at most `to`; without a step it is 1, so from 7 to 12
    // gives six values.
    void range_values(const std::string& key, const toml::table& r, toml::array& out) const {
        for (auto&& [k, v] : r)
            if (k.str() != "from" && k.str() != "to" && k.str() != "step")
                fail(line_of(v), "\"" + key + "\": a range has from, to and step");
        const toml::node* from = r.get("from");
        const toml::node* to = r.get("to");
        const toml::node* step = r.get("step");
        if (!from || !to) fail(line_of(r), "\"" + key + "\": a range needs from and to");
        // Only when every number given is an integer are the values integers. One float among them
        // makes the whole axis floats, which matters for settings that take whole numbers.
        const bool whole = from->is_integer() && to->is_integer() && (!step || step->is_integer());
        auto number = [&](const toml::node* n, double fallback) {
            if (!n) return fallback;
            if (!n->is_number()) fail(line_of(*n), "\"" + key + "\": from, to and step are numbers");
            return n->value_or(0.0);
        };
        const double a = number(from, 0), b = number(to, 0), d = number(step, 1);
        // Written as !(d > 0) so that a NaN step is refused as well. Equal ends pass and give a
        // single value.
        if (!(d > 0) || b < a)
            fail(line_of(r), "\"" + key + "\": a range runs from a number to a larger one by a step above 0");
        // The small slack keeps the end value when the division falls just short: 0.3 / 0.1 is
        // 2.9999999999999996 in doubles, which would floor to 2 and lose 0.3. With it, 0 to 0.3 by
        // 0.1 gives four values.
        const double steps = std::floor((b - a) / d + 1e-9);
        // Compared as doubles, before the cast to an integer below, so an enormous range is
        // refused and not converted.
        if (steps + 1 > double(MAX_AXIS_VALUES))
            fail(line_of(r), "\"" + key + "\": more than " + std::to_string(MAX_AXIS_VALUES) + " values");
        // Each value is worked out from the start of the range, so rounding errors do not add up
        // from step to step.
        for (std::int64_t i = 0; i <= std::int64_t(steps); ++i) {
            if (whole) {
                out.push_back(from->as_integer()->get() + i * step_integer(step));
            } else {
                // Rounded to 12 significant digits: 0.1 + 2 x 0.1 is 0.3, not 0.30000000000000004.
                out.push_back(std::stod(strprintf("%.12g", a + double(i) * d)));
            }
        }
    }

    // Called only when the range is whole, so a step that is given is known to be an integer.
    static std::int64_t step_integer(const toml::node* step) { return step ? step->as_integer()->get() : 1; }

    // Checks the plot against the axes, which must therefore be complete. `y` is accepted as
    // written, because the figures it may name exist only once points have run.
    PlotSpec plot(const toml::node& n, const Campaign& c) const {
        PlotSpec p;
        p.wanted = true;
        if (!n.is_table()) fail(line_of(n), "plot: expected a table ([plot])");
        const toml::table& t = *n.as_table();
        for (auto&& [k, v] : t)
            if (k.str() != "x" && k.str() != "y" && k.str() != "lines" && k.str() != "x_values" &&
                k.str() != "x_label")
                fail(line_of(v), "unknown key '" + shown(std::string(k.str())) +
                                     "' in [plot] (keys: x, y, lines, x_values, x_label)");
        // A missing optional key gives an empty string, which later code takes as not set.
        auto text = [&](const char* key, bool needed) {
            const toml::node* v = t.get(key);
            if (!v) {
                if (needed) fail(line_of(t), std::string("[plot] needs ") + key);
                return std::string();
            }
            if (!v->is_string()) fail(line_of(*v), std::string(key) + ": expected a name in quotes");
            return v->as_string()->get();
        };
        p.y = text("y", true);
        p.x = text("x", true);
        p.lines = text("lines", false);
        p.x_label = text("x_label", false);
        // Points into c.axes, which does not change during this call.
        const Axis* x = nullptr;
        for (const Axis& a : c.axes) {
            if (a.key == p.x) x = &a;
        }
        auto is_axis = [&](const std::string& k) {
            for (const Axis& a : c.axes)
                if (a.key == k) return true;
            return false;
        };
        // The key is known to be present, since text("x", true) would have failed without it. The
        // same holds for lines below, which is looked up only when not empty.
        if (!x) fail(line_of(*t.get("x")), "x: '" + shown(p.x) + "' is not an axis of [sweep]");
        if (!p.lines.empty() && (!is_axis(p.lines) || p.lines == p.x))
            fail(line_of(*t.get("lines")), "lines: '" + shown(p.lines) + "' is not another axis of [sweep]");
        if (const toml::node* xv = t.get("x_values")) {
            // Entry i stands for value i of the x axis, so the counts must match exactly.
            if (!xv->is_array() || xv->as_array()->size() != x->toml.size())
                fail(line_of(*xv), "x_values: expected " + std::to_string(x->toml.size()) +
                                       " numbers, one for each value of " + p.x);
            for (const toml::node& v : *xv->as_array()) {
                if (!v.is_number()) fail(line_of(v), "x_values: expected numbers");
                p.x_values.push_back(v.value_or(0.0));
            }
        }
        return p;
    }

    // The scenario with the chosen values in place; throws ScenarioError.
public:
    // The point's scenario file: the scenario with the chosen values in place.
    std::string text(const Campaign& c, const std::vector<std::pair<std::size_t, std::size_t>>& chosen,
                     std::string& parameters_text) const {
        // Works on a copy of the base, so every point starts from the same scenario and calls do
        // not affect each other.
        toml::table t = base_;
        json parameters = json::object();
        // Copies first, so the axes of a board reach its copies too.
        std::map<std::string, std::vector<std::string>> names;
        // Lists every board name an axis on that board must reach: at first only its own, then its
        // copies as they are made.
        for (const std::string& b : board_names_) names[b] = {b};
        for (auto [a, v] : chosen) {
            const Target target_of = target(c.axes[a].key, c.axes[a].line);
            if (target_of.place != Target::Count) continue;
            // The stored text is parsed back; axis() has made sure it is an integer from 1 to the
            // limit.
            const std::int64_t count = toml::parse("v = " + c.axes[a].toml[v])["v"].value_or(std::int64_t(1));
            toml::array& boards = *t["board"].as_array();
            for (std::size_t i = 0; i < boards.size(); ++i) {
                const toml::table* b = boards[i].as_table();
                if (!b || b->get_as<std::string>("name") == nullptr ||
                    b->get_as<std::string>("name")->get() != target_of.board)
                    continue;
                // Counting down while inserting right behind the original leaves the copies in
                // rising order: for 3, corvel-3 goes in first, then corvel-2 before it. The
                // original keeps its name and counts as the first, so a count of 1 adds nothing.
                for (std::int64_t k = count; k >= 2; --k) {
                    // toml++ arrays hold their elements by pointer, so `b` still refers to the
                    // original after the inserts.
                    toml::table copy = *b;
                    const std::string name = target_of.board + "-" + std::to_string(k);
                    copy.insert_or_assign("name", name);
                    boards.insert(boards.begin() + std::ptrdiff_t(i + 1), std::move(copy));
                    names[target_of.board].push_back(name);
                }
                // The copies carry other names, so there is nothing further to look for once the
                // board is found.
                break;
            }
        }
        for (auto [a, v] : chosen) {
            const Axis& axis_ = c.axes[a];
            // The JSON object sorts its keys, so the parameters read the same whatever the order
            // of the axes.
            parameters[axis_.key] = json::parse(axis_.json[v]);
            const Target to = target(axis_.key, axis_.line);
            toml::table holder = toml::parse("v = " + axis_.toml[v]);
            const toml::node& value = *holder.get("v");
            switch (to.place) {
                case Target::Run:
                    // Replaces the scenario's value or adds the key if it has none, so an axis may
                    // sweep a setting the scenario leaves at its default.
                    t.insert_or_assign(to.key, value);
                    break;
                case Target::Air:
                    // A scenario without [air] gets an empty one, so that air settings can be
                    // swept there too.
                    if (!t.get("air")) t.insert("air", toml::table{});
                    if (!t["air"].is_table())
                        throw ScenarioError(scenario_ + ": air: expected a table ([air])");
                    t["air"].as_table()->insert_or_assign(to.key, value);
                    break;
                case Target::Board:
                    for (toml::node& b : *t["board"].as_array()) {
                        toml::table* bt = b.as_table();
                        const auto* name = bt ? bt->get_as<std::string>("name") : nullptr;
                        if (!name) continue;
                        // The names include the copies, so a value for board.corvel.KEY also lands
                        // in corvel-2 and corvel-3.
                        for (const std::string& n : names[to.board])
                            if (n == name->get()) bt->insert_or_assign(to.key, value);
                    }
                    break;
                case Target::Count:
                    break;
            }
        }
        std::ostringstream out;
        out << toml::toml_formatter(t, toml::format_flags::none);
        parameters_text = parameters.dump();
        // The first line is a TOML comment with the campaign's name and the parameters. It is part
        // of the hashed text, so renaming the campaign changes the hash of every point.
        return "# " + c.name + ": " + parameters_text + "\n" + out.str();
    }

private:
    // The point, checked; throws ScenarioError.
    CampaignPoint point(const Campaign& c,
                        const std::vector<std::pair<std::size_t, std::size_t>>& chosen) const {
        // Builds the text, hashes it and then parses that same text, so what is checked is exactly
        // what the hash stands for.
        CampaignPoint p;
        p.scenario = text(c, chosen, p.parameters);
        p.scenario_hash = text_hash(p.scenario);
        // As `linksim run` reads it, and as a run puts it together.
        ScenarioFile f = parse_scenario(p.scenario, scenario_);
        // Each point has to end by itself for the campaign to go on to its results.
        if (!f.setup.duration)
            throw ScenarioError(scenario_ + ": a campaign's runs need a duration, not forever");
        // Setting errors are turned into ScenarioError, the one type parse() catches around a
        // point.
        try {
            read_gps_sources(f.setup, f.origins);
            check_positions(f.setup, f.origins);
        } catch (const SettingError& e) {
            throw ScenarioError(e.what());
        }
        json images = json::object();
        for (const BoardSetup& b : f.setup.boards) {
            p.boards.push_back(b.name);
            // Points mostly share their images, so each file is read once and its hash kept. An
            // unreadable image does not throw here: its entry is the "missing: ..." text from
            // file_hash.
            auto known = hashes_.find(b.image);
            if (known == hashes_.end()) known = hashes_.emplace(b.image, file_hash(b.image)).first;
            char canonical[PATH_MAX];
            // The canonical path is the key, so one image written in two ways gives one entry. If
            // realpath fails, the path stands as given.
            images[realpath(b.image.c_str(), canonical) ? canonical : b.image.c_str()] = known->second;
        }
        p.images = images.dump();
        return p;
    }

    // The campaign's own path and folder; the scenario's path is kept apart below, because each
    // file's relative paths count from its own folder.
    std::string path_, dir_;
    std::string scenario_, scenario_text_;
    // The scenario after prepare_base(): absolute paths, no outputs. Not changed after that;
    // text() copies it.
    toml::table base_;
    // The named boards of the scenario in file order, without the copies a count axis makes.
    std::vector<std::string> board_names_;
    mutable std::map<std::string, std::string> hashes_;  // image file: hash, read once per campaign
};

// "linksim: 75.000000000 s simulated, 81 packets sent, 3 injected from the air (2 still on the air, not
// counted)"
void run_line(const std::string& line, Figures& out) {
    // For the line above, the figures are simulated_s 75, packets_sent 81, packets_injected 3 and
    // packets_on_air_at_end 2.
    double simulated = 0;
    long sent = 0;
    // Both numbers must be read; any other line leaves `out` as it was, so the caller can offer
    // every line.
    if (std::sscanf(line.c_str(), "linksim: %lf s simulated, %ld packets sent", &simulated, &sent) != 2)
        return;
    out.push_back({"simulated_s", simulated});
    out.push_back({"packets_sent", double(sent)});
    // Parts absent from the line leave their number at 0, and the figures are still written, so
    // every run has the same ones.
    long injected = 0, pending = 0;
    const auto i = line.find(" packets sent, ");
    // 15 is the length of " packets sent, ", which puts the scan on the number of injected
    // packets.
    if (i != std::string::npos) std::sscanf(line.c_str() + i + 15, "%ld injected", &injected);
    const auto p = line.find(" (");
    if (p != std::string::npos) std::sscanf(line.c_str() + p + 2, "%ld still", &pending);
    out.push_back({"packets_injected", double(injected)});
    out.push_back({"packets_on_air_at_end", double(pending)});
}

// "(crc-error 1, corrupted 2)" into name.word = N.
void counts_in(const std::string& text, std::size_t open, const std::string& prefix,
               std::map<std::string, double>& out) {
    // `open` must be the index of the parenthesis itself. If it is npos, past the end or on
    // another character, the line has no breakdown there and nothing is added.
    if (open == std::string::npos || open >= text.size() || text[open] != '(') return;
    const auto close = text.find(')', open);
    if (close == std::string::npos) return;
    std::istringstream items(text.substr(open + 1, close - open - 1));
    std::string item;
    while (std::getline(items, item, ',')) {
        // For " corrupted 2" the word starts at a = 1 and the last space is at sp = 10, which
        // gives "corrupted" and 2. Taking the last space keeps a word with spaces in it whole.
        const auto a = item.find_first_not_of(' ');
        const auto sp = item.rfind(' ');
        if (a == std::string::npos || sp == std::string::npos || sp <= a) continue;
        out[prefix + item.substr(a, sp - a)] = std::strtod(item.c_str() + sp + 1, nullptr);
    }
}

// "  corvel: 81 packets, 50 heard: 49 whole, 1 damaged (crc-error 1); 31 missed (not-listening 23, lost 8)"
void board_line(const std::string& line, Figures& out) {
    // Board lines are told by their two leading spaces and by the counts that must follow. The
    // example above gives corvel.packets 81, corvel.whole 49 and corvel.pdr 49 / 81, about 0.605.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0) return;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return;
    std::string who = line.substr(2, colon - 2);
    const std::string body = line.substr(colon + 2);
    long packets = 0, heard = 0, whole = 0, damaged = 0, missed = 0;
    // All four counts must be there, otherwise the line is something else and adds no figure.
    if (std::sscanf(body.c_str(), "%ld packets, %ld heard: %ld whole, %ld damaged", &packets, &heard, &whole,
                    &damaged) != 4)
        return;
    const auto semi = body.find("; ");
    if (semi == std::string::npos || std::sscanf(body.c_str() + semi + 2, "%ld missed", &missed) != 1) return;
    // Packets a board had injected come on a line of their own, and the suffix keeps their figures
    // apart from the board's ordinary ones.
    const auto comma = who.find(", injected");
    if (comma != std::string::npos) who = who.substr(0, comma) + ".injected";
    const std::string p = who + ".";
    // Every reason starts at 0 because the line names only some of them; without this the set of
    // figures would change from run to run.
    std::map<std::string, double> parts;
    parts[p + "damaged.crc-error"] = 0;
    parts[p + "damaged.corrupted"] = 0;
    for (int o = 0; o < RX_OUTCOMES; ++o)
        if (RxOutcome(o) != RxOutcome::Received && RxOutcome(o) != RxOutcome::CrcError)
            parts[p + "missed." + rx_outcome_name(RxOutcome(o))] = 0;
    // " damaged" is 8 characters and a space follows, so +9 is where the parenthesis stands. With
    // no breakdown that position holds another character and counts_in adds nothing. " missed" is
    // one shorter, hence +8 below.
    const auto damaged_at = body.find(" damaged");
    counts_in(body, damaged_at + 9, p + "damaged.", parts);
    // Searched from the semicolon on, so that the part about heard packets is passed over.
    const auto missed_at = body.find(" missed", semi);
    counts_in(body, missed_at + 8, p + "missed.", parts);
    out.push_back({p + "packets", double(packets)});
    out.push_back({p + "heard", double(heard)});
    out.push_back({p + "whole", double(whole)});
    out.push_back({p + "damaged", double(damaged)});
    out.push_back({p + "missed", double(missed)});
    // The delivery ratio: packets received whole of those sent while it listened.
    out.push_back({p + "pdr", packets ? double(whole) / double(packets) : 0.0});
    for (const auto& [k, v] : parts) out.push_back({k, v});
}

}  // namespace

// A named type outside the anonymous namespace, through which a Campaign can own its Loader.
struct CampaignReader {
    Loader loader;
};

Campaign load_campaign(const std::string& path) {
    // Shared ownership: copies of the Campaign use the same Loader, which lives until the last of
    // them is gone.
    auto reader = std::make_shared<CampaignReader>(CampaignReader{Loader(path)});
    Campaign c = reader->loader.load();
    // Attached only after a successful load; an error throws before this and no half-read campaign
    // gets out.
    c.reader = reader;
    return c;
}

// The text is given, so the file at `path` is not opened. The path still serves for messages, for
// the default name and as the base of relative paths.
Campaign parse_campaign(const std::string& text, const std::string& path) {
    auto reader = std::make_shared<CampaignReader>(CampaignReader{Loader(path)});
    Campaign c = reader->loader.parse(text);
    c.reader = reader;
    return c;
}

// Gives the text that the point's scenario_hash was taken from, provided the campaign's name, axes
// and choices are unchanged. `index` must be below points.size(), and the campaign must come from
// load_campaign or parse_campaign, which set the reader.
std::string point_scenario(const Campaign& c, std::size_t index) {
    std::vector<std::pair<std::size_t, std::size_t>> chosen;
    for (std::size_t a = 0; a < c.axes.size(); ++a) chosen.push_back({a, c.points[index].choice[a]});
    std::string parameters;
    return c.reader->loader.text(c, chosen, parameters);
}

std::string text_hash(const std::string& text) {
    std::uint64_t h = FNV_OFFSET;
    // The cast matters: where char is signed, a byte of 0x80 or more would otherwise be
    // sign-extended and disturb the upper bits of the hash.
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * FNV_PRIME;
    return hex64(h);
}

// Gives the same hash as text_hash for the same bytes. Failures are returned as "missing: ..."
// text and not thrown, so callers must not assume the result is a hash.
std::string file_hash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("missing: ") + std::strerror(errno);
    std::uint64_t h = FNV_OFFSET;
    char buf[1 << 16];
    // The last read usually comes up short and ends the loop, but its gcount() bytes are hashed
    // first.
    while (in) {
        in.read(buf, sizeof buf);
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * FNV_PRIME;
    }
    if (in.bad()) return "missing: a read failed";
    return hex64(h);
}

// The reverse of measure_from_words. The order is fixed, so equal sets give equal text however
// they were written.
std::string measure_words(unsigned measure) {
    std::string out;
    if (measure & MEASURE_SUMMARY) out += "summary";
    if (measure & MEASURE_EXPECTATIONS) out += std::string(out.empty() ? "" : ",") + "expectations";
    if (measure & MEASURE_AIR) out += std::string(out.empty() ? "" : ",") + "air";
    return out;
}

// Words must match exactly: spaces are not trimmed, so "summary, air" is refused. A repeated word
// has no further effect.
unsigned measure_from_words(const std::string& words) {
    unsigned m = 0;
    std::istringstream in(words);
    std::string w;
    while (std::getline(in, w, ',')) {
        if (w == "summary") {
            m |= MEASURE_SUMMARY;
        } else if (w == "expectations") {
            m |= MEASURE_EXPECTATIONS;
        } else if (w == "air") {
            m |= MEASURE_AIR;
        } else {
            throw CampaignError("measure: '" + shown(w) + "' is not summary, expectations or air");
        }
    }
    // Reached with an empty string, which has no words to complain about.
    if (!m) throw CampaignError("measure: none of summary, expectations, air given");
    return m;
}

// The order is that of the scenario's expectations, and figures_of numbers its expect.N figures by
// it, so the list must be passed on unsorted.
std::vector<std::string> expectation_wheres(const std::string& point_file) {
    std::vector<std::string> out;
    for (const Expectation& e : load_scenario_file(point_file).setup.expectations) out.push_back(e.where);
    return out;
}

// Figures come in a fixed order: the summary lines as the run printed them, then expectations,
// then air. `wheres` matters only for the expectations and the air log path only for air.
Figures figures_of(unsigned measure, const std::string& stderr_text, const std::string& air_log_path,
                   const std::vector<std::string>& wheres) {
    Figures out;
    std::istringstream lines(stderr_text);
    std::string line;
    // -1 means no result seen, 0 failed, 1 passed.
    std::vector<int> outcomes(wheres.size(), -1);
    while (std::getline(lines, line)) {
        if (measure & MEASURE_SUMMARY) {
            // Each of the two ignores lines that are not of its form, so no test is needed here.
            run_line(line, out);
            board_line(line, out);
        }
        const auto e = line.find(": expectation ");
        if (!(measure & MEASURE_EXPECTATIONS) || e == std::string::npos || line.rfind("linksim: ", 0) != 0)
            continue;
        // "linksim: " is 9 characters, so "linksim: run.toml:12: expectation passed ..." gives
        // "run.toml:12". The marker ": expectation " is 14 long, which puts e + 14 on the verdict.
        const std::string where = line.substr(9, e - 9);
        // No stop at the first match: expectations that share a place all take the result.
        for (std::size_t i = 0; i < wheres.size(); ++i)
            if (wheres[i] == where) {
                if (line.compare(e + 14, 7, "passed ") == 0) outcomes[i] = 1;
                if (line.compare(e + 14, 7, "failed ") == 0) outcomes[i] = 0;
            }
    }
    if (measure & MEASURE_EXPECTATIONS) {
        int failed = 0;
        for (std::size_t i = 0; i < wheres.size(); ++i) {
            // Not reached: neither passed nor failed, left out of the row.
            if (outcomes[i] >= 0) out.push_back({"expect." + std::to_string(i + 1), double(outcomes[i])});
            // Only a 0 counts; an expectation without a result (-1) is not a failure.
            failed += outcomes[i] == 0;
        }
        out.push_back({"expectations_failed", double(failed)});
    }
    if ((measure & MEASURE_AIR) && !air_log_path.empty()) {
        // Each receiver's mean RSSI and SNR over the copies it received,
        // read a line at a time (a long run's log is not held).
        struct Sums {
            // rssi and snr are running totals; rssi_min means something only once n is above 0.
            double rssi = 0, snr = 0, rssi_min = 0;
            long n = 0, missed = 0;
        };
        std::map<std::string, Sums> sums;
        // The map sorts by name, so the order in which receivers first appear in the log is kept
        // here for the output.
        std::vector<std::string> order;
        std::ifstream in(air_log_path);
        while (std::getline(in, line)) {
            // With exceptions off, a line that is not valid JSON, such as one cut short at the end
            // of a run, comes back as discarded and is skipped.
            const json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            // Makes the receiver's entry on first sight and notes its place in the order, so a
            // board that only missed packets is listed too.
            auto seen = [&](const std::string& b) -> Sums& {
                if (!sums.count(b)) order.push_back(b);
                return sums[b];
            };
            if (j.contains("missed_by") && j["missed_by"].is_object())
                for (auto it = j["missed_by"].begin(); it != j["missed_by"].end(); ++it)
                    ++seen(it.key()).missed;
            if (!j.contains("received_by") || !j["received_by"].is_array()) continue;
            for (const json& r : j["received_by"]) {
                if (!r.is_string()) continue;
                Sums& s = seen(r.get<std::string>());
                const json* link = nullptr;
                if (j.contains("links") && j["links"].contains(r.get<std::string>()))
                    link = &j["links"][r.get<std::string>()];
                const double rssi =
                    link && link->contains("rssi_dbm") ? (*link)["rssi_dbm"].get<double>() : -60.0;
                const double snr = link && link->contains("snr_db") ? (*link)["snr_db"].get<double>() : 10.0;
                s.rssi += rssi;
                s.snr += snr;
                // The first copy sets the minimum, because the initial 0 is not a reading.
                s.rssi_min = s.n == 0 ? rssi : std::min(s.rssi_min, rssi);
                ++s.n;
            }
        }
        for (const std::string& b : order) {
            const Sums& s = sums[b];
            out.push_back({b + ".air_received", double(s.n)});
            out.push_back({b + ".air_missed", double(s.missed)});
            // Without a received copy there is no mean to give, and the division would be by zero.
            // The RSSI and SNR figures are then absent from the row, while the counts remain.
            if (s.n) {
                out.push_back({b + ".rssi_dbm", s.rssi / double(s.n)});
                out.push_back({b + ".rssi_min_dbm", s.rssi_min});
                out.push_back({b + ".snr_db", s.snr / double(s.n)});
            }
        }
    }
    return out;
}

}  // namespace sim
