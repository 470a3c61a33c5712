// Campaign files for `linksim sweep`: one scenario file run over a grid of
// its settings.
//
//   scenario = "link.toml"         # relative to the campaign file
//   name = "range"                 # optional; default: the file's name without .toml
//   measure = ["summary", "expectations", "air"]   # optional; default the first two
//
//   [sweep]                        # the axes; their product is the grid
//   "air.seed" = [1, 2, 3]         # an [air] key
//   channel = ["free-space", "log-distance"]       # a top-level key
//   "board.corvel.position" = ["48.1,11.5,547", "48.1,11.6,547"]   # a board's key
//   "board.halvyn.image" = ["a.hex", "b.hex"]      # paths relative to the campaign file
//   "boards.halvyn" = [1, 5, 10]   # copies of board halvyn (halvyn, halvyn-2, ...)
//   "air.loss" = { from = 0.0, to = 0.5, step = 0.1 }  # a range, both ends included
//
//   [plot]                         # optional: a figure against one axis
//   y = "corvel.pdr"               # a figure's name (a column of the table)
//   x = "board.corvel.position"    # an axis
//   lines = "boards.halvyn"        # optional: one line per value of this axis
//   x_values = [50, 100, 150]      # optional: numbers for x's values, in order
//   x_label = "distance (m)"       # optional
//
// Each point of the grid is the scenario with the point's values put in
// place of (or beside) the file's, read by the same scenario reader as
// `linksim run`: a bad key or value is refused, naming the axis, before
// anything runs. A point's scenario keeps the run's own settings but none of
// its outputs (air log, trace, consoles, gdb servers): the sweep gives each
// run its own air log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// "FILE:LINE: what is wrong"; `linksim sweep` exits with 2.
struct CampaignError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Axis {
    std::string key;
    int line = 0;
    std::vector<std::string> toml;  // each value as TOML text (paths made absolute)
    std::vector<std::string> json;  // the same value as JSON, for the table
};

struct CampaignReader;  // what makes a point's scenario file

struct CampaignPoint {
    std::string parameters;           // a JSON object, axis by axis in the file's order: the point's key
    std::string scenario;             // empty in Campaign::points: point_scenario makes it
    std::vector<std::size_t> choice;  // the value of each axis, by index
    std::string scenario_hash;
    std::string
        images;  // JSON {"IMAGE FILE": "fnv1a64:..."}: each image file the point runs, its bytes' hash
    std::vector<std::string> boards;
};

struct PlotSpec {
    bool wanted = false;
    std::string y, x, lines, x_label;
    std::vector<double> x_values;
};

enum Measure : unsigned { MEASURE_SUMMARY = 1, MEASURE_EXPECTATIONS = 2, MEASURE_AIR = 4 };

// Grids are bounded so a typo in a range cannot ask for millions of runs.
inline constexpr std::size_t MAX_POINTS = 100000;
inline constexpr std::size_t MAX_AXIS_VALUES = 10000;

struct Campaign {
    std::string path;      // the campaign file as given
    std::string name;      // rows of several campaigns share a database by it
    std::string scenario;  // the scenario file, absolute
    std::vector<Axis> axes;
    unsigned measure = MEASURE_SUMMARY | MEASURE_EXPECTATIONS;
    PlotSpec plot;
    std::vector<CampaignPoint> points;  // the grid, the last axis varying fastest
    std::shared_ptr<const CampaignReader> reader;
};

// A point's scenario file (TOML, absolute paths), as checked when the
// campaign was read.
std::string point_scenario(const Campaign& c, std::size_t index);

// Reads the campaign and its scenario and checks every point of the grid as
// `linksim run` would read it; throws CampaignError.
Campaign load_campaign(const std::string& path);
// The same for text already read; `path` names it in messages and its
// folder is where the scenario's path starts.
Campaign parse_campaign(const std::string& text, const std::string& path);

// 64-bit FNV-1a of a file's bytes, "fnv1a64:0123456789abcdef"; "missing: WHY"
// when it cannot be read.
std::string file_hash(const std::string& path);
std::string text_hash(const std::string& text);

// "measure" words, for messages and the task command line.
std::string measure_words(unsigned measure);
unsigned measure_from_words(const std::string& words);  // "summary,air"; throws CampaignError

// What one run showed, by name, in the order found: "simulated_s",
// "packets_sent", "corvel.heard", "corvel.missed.lost", "expect.1",
// "corvel.pdr", "corvel.rssi_dbm", ...
using Figures = std::vector<std::pair<std::string, double>>;

// The figures of a finished run from its standard error (the summary and the
// expectations' outcome lines) and its air log. `expectation_wheres` are the
// point's expectations' "FILE:LINE", in order (expect.1, expect.2, ...).
Figures figures_of(unsigned measure, const std::string& stderr_text, const std::string& air_log_path,
                   const std::vector<std::string>& expectation_wheres);

// The "FILE:LINE" of each expectation of a point's scenario file.
std::vector<std::string> expectation_wheres(const std::string& point_file);

}  // namespace sim
