// A campaign's results: an SQLite database, one row per run, shared by any
// number of campaigns (their rows told apart by the campaign's name):
//
//   CREATE TABLE runs (
//     campaign    TEXT NOT NULL,  -- the campaign's name
//     parameters  TEXT NOT NULL,  -- the point, a JSON object: {"air.seed":1,"channel":"free-space"}
//     figures     TEXT NOT NULL,  -- what the run showed, a JSON object: {"corvel.heard":12,...}
//     exit_status INTEGER,        -- linksim's, or NULL when it did not end by itself
//     error       TEXT,           -- NULL for a run that gave its figures; else what went wrong
//     wall_s      REAL,           -- the run's wall time
//     version     TEXT NOT NULL,  -- linksim --version of the linksim that ran it
//     images      TEXT NOT NULL,  -- JSON: each board's image file and the hash of its bytes
//     scenario    TEXT NOT NULL,  -- the hash of the point's scenario as run
//     finished    TEXT NOT NULL,  -- UTC, ISO 8601
//     PRIMARY KEY (campaign, parameters))
//
// SQLite's JSON functions read the figures: SELECT json_extract(parameters,
// '$."air.seed"'), json_extract(figures, '$."corvel.pdr"') FROM runs. Each
// row is written in a transaction of its own (a run killed half-way leaves
// no half row); the database is in WAL mode, so readers see the last
// finished run while a campaign goes on.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/cli/campaign.h"

struct sqlite3;

namespace sim {

struct ResultsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunRow {
    std::string campaign, parameters;
    Figures figures;
    std::optional<int> exit_status;
    std::string error;  // empty: none
    double wall_s = 0;
    std::string version, images, scenario, finished;
};

class ResultsDb {
public:
    explicit ResultsDb(const std::string& path);  // opened or made; ResultsError
    ~ResultsDb();
    ResultsDb(const ResultsDb&) = delete;
    ResultsDb& operator=(const ResultsDb&) = delete;

    // The rows of a campaign, by parameters.
    std::map<std::string, RunRow> rows(const std::string& campaign) const;
    void put(const RunRow& row);  // replaces the point's row

    // A point needs a run: no row, a failed one, or one made by another
    // linksim, images or scenario.
    static bool current(const RunRow* row, const std::string& version, const CampaignPoint& point);

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// The campaign's rows as CSV: its axes, then every figure any row has (in
// the order first seen), then exit_status, error, wall_s, version, images,
// finished; in the grid's order, points without a row left out.
std::string results_csv(const Campaign& c, const std::map<std::string, RunRow>& rows);

}  // namespace sim
