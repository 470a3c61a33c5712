/*
 * Keeps one row per campaign and parameter set in an SQLite table and renders a campaign's rows as
 * CSV. Opening a ResultsDb makes the table ready, put writes a row, and rows reads a campaign back
 * as a map keyed by the parameters text; current and results_csv then work on those rows alone.
 * Figures are stored as the text of one JSON object, so runs may report different sets of them.
 * SQL goes through Statement or exec, which turn SQLite failures into a ResultsError that starts
 * with the database path.
 */
#include "sim/cli/sweep_results.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "sim/base/format.h"

namespace sim {

namespace {

using nlohmann::json;

// The primary key is what makes put replace a point's earlier row instead of adding a second one.
// An existing table is left as it is, whatever its columns.
const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    " campaign TEXT NOT NULL, parameters TEXT NOT NULL, figures TEXT NOT NULL,"
    " exit_status INTEGER, error TEXT, wall_s REAL, version TEXT NOT NULL, images TEXT NOT NULL,"
    " scenario TEXT NOT NULL, finished TEXT NOT NULL, PRIMARY KEY (campaign, parameters))";

// A statement, finalised however the scope is left.
class Statement {
public:
    // If preparing fails, the destructor does not run, but SQLite has left s_ null, so there is
    // nothing to finalise.
    Statement(sqlite3* db, const char* sql, const std::string& path) : db_(db), path_(path) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) fail("cannot prepare a statement");
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, result columns from 0. SQLITE_TRANSIENT makes SQLite copy the text,
    // so a temporary such as figures.dump() may be passed.
    void text(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
    }
    void null(int i) { sqlite3_bind_null(s_, i); }
    void integer(int i, int v) { sqlite3_bind_int(s_, i, v); }
    void real(int i, double v) { sqlite3_bind_double(s_, i, v); }
    // True means a row is ready for the column readers; false means the statement has finished.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail("cannot write or read the table");
        return false;
    }
    // NULL reads as an empty string, which is how a missing error comes back as "no error".
    std::string column_text(int i) const {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    bool column_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
    int column_int(int i) const { return sqlite3_column_int(s_, i); }
    double column_real(int i) const { return sqlite3_column_double(s_, i); }

private:
    [[noreturn]] void fail(const char* what) const {
        throw ResultsError(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    std::string path_;
};

void exec(sqlite3* db, const char* sql, const std::string& path) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is copied before it is freed, because the exception outlives it.
        const std::string m = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw ResultsError(path + ": " + m);
    }
}

// Quotes a field only when it holds a comma, quote or line break, doubling inner quotes: a"b
// becomes "a""b".
std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
    std::string out = "\"";
    for (const char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string number_text(double v) { return strprintf("%.10g", v); }

}  // namespace

ResultsDb::ResultsDb(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed; it is null only when memory ran out.
        const std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw ResultsError(path + ": cannot open the results database: " + m);
    }
    // Another sweep sharing the file may hold the write lock for a moment.
    sqlite3_busy_timeout(db_, 30000);
    try {
        exec(db_, "PRAGMA journal_mode=WAL", path);
        exec(db_, "PRAGMA synchronous=NORMAL", path);
        exec(db_, SCHEMA, path);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

ResultsDb::~ResultsDb() { sqlite3_close(db_); }

std::map<std::string, RunRow> ResultsDb::rows(const std::string& campaign) const {
    Statement s(db_,
                "SELECT parameters, figures, exit_status, error, wall_s, version, images, scenario, finished"
                " FROM runs WHERE campaign = ?",
                path_);
    s.text(1, campaign);
    std::map<std::string, RunRow> out;
    while (s.step()) {
        RunRow r;
        r.campaign = campaign;
        r.parameters = s.column_text(0);
        // Parsing without exceptions gives a discarded value for bad text, so such a row is kept
        // with no figures.
        const json f = json::parse(s.column_text(1), nullptr, false);
        if (f.is_object())
            for (auto it = f.begin(); it != f.end(); ++it)
                if (it->is_number()) r.figures.push_back({it.key(), it->get<double>()});
        if (!s.column_null(2)) r.exit_status = s.column_int(2);
        r.error = s.column_text(3);
        r.wall_s = s.column_real(4);
        r.version = s.column_text(5);
        r.images = s.column_text(6);
        r.scenario = s.column_text(7);
        r.finished = s.column_text(8);
        // The key is copied before the assignment moves r's contents.
        out[r.parameters] = std::move(r);
    }
    return out;
}

void ResultsDb::put(const RunRow& r) {
    json figures = json::object();
    // A repeated name keeps its last value. A NaN or infinity is dumped as null, which rows then
    // skips.
    for (const auto& [k, v] : r.figures) figures[k] = v;
    // One statement is one transaction: the row is there whole or not at all.
    Statement s(
        db_,
        "INSERT OR REPLACE INTO runs (campaign, parameters, figures, exit_status, error, wall_s, version,"
        " images, scenario, finished) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        path_);
    s.text(1, r.campaign);
    s.text(2, r.parameters);
    s.text(3, figures.dump());
    if (r.exit_status) {
        s.integer(4, *r.exit_status);
    } else {
        s.null(4);
    }
    if (r.error.empty()) {
        s.null(5);
    } else {
        s.text(5, r.error);
    }
    s.real(6, r.wall_s);
    s.text(7, r.version);
    s.text(8, r.images);
    s.text(9, r.scenario);
    s.text(10, r.finished);
    s.step();
}

// A null row, meaning the point was never stored, is not current. The exit status plays no part.
bool ResultsDb::current(const RunRow* row, const std::string& version, const CampaignPoint& point) {
    return row && row->error.empty() && row->version == version && row->images == point.images &&
           row->scenario == point.scenario_hash;
}

std::string results_csv(const Campaign& c, const std::map<std::string, RunRow>& rows) {
    // Figure columns follow first appearance over the points: rows with {a, c} then {b, c} give a,
    // c, b.
    std::vector<std::string> names;
    std::map<std::string, bool> known;
    for (const CampaignPoint& p : c.points) {
        const auto r = rows.find(p.parameters);
        if (r == rows.end()) continue;
        for (const auto& [k, v] : r->second.figures)
            if (!known[k]) {
                known[k] = true;
                names.push_back(k);
            }
    }
    std::string out;
    for (const Axis& a : c.axes) out += csv_field(a.key) + ",";
    for (const std::string& n : names) out += csv_field(n) + ",";
    out += "exit_status,error,wall_s,version,images,finished\n";
    for (const CampaignPoint& p : c.points) {
        const auto r = rows.find(p.parameters);
        // A point without a row gets no line.
        if (r == rows.end()) continue;
        const json params = json::parse(p.parameters);
        for (const Axis& a : c.axes) {
            const json& v = params[a.key];
            // Strings are written without their JSON quotes; other values keep their JSON form,
            // such as 2.5 or true.
            out += csv_field(v.is_string() ? v.get<std::string>() : v.dump()) + ",";
        }
        std::map<std::string, double> f(r->second.figures.begin(), r->second.figures.end());
        // A figure this run lacks leaves an empty cell, keeping later columns aligned with the
        // header.
        for (const std::string& n : names) out += (f.count(n) ? number_text(f[n]) : "") + ",";
        const RunRow& row = r->second;
        out += (row.exit_status ? std::to_string(*row.exit_status) : "") + "," + csv_field(row.error) + "," +
               strprintf("%.3f", row.wall_s) + "," + csv_field(row.version) + "," + csv_field(row.images) +
               "," + row.finished + "\n";
    }
    return out;
}

}  // namespace sim
