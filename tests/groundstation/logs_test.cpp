// The logs of a recorded flight, read back with a real JSON parser: after
// every commit the GeoJSON on disk is a whole RFC 7946 FeatureCollection
// whose track is exactly the decoded fixes, the KML has one coordinate per
// fix, and the CSV one row per record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "flight_log.h"
#include "support.h"

namespace groundstation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// RFC 7946 positions: [lon, lat] or [lon, lat, alt], in range.
std::string position_fault(const json& p) {
    // Returns the first fault found, or an empty string for a sound position. The size test comes
    // first because the range test below indexes p[0] and p[1].
    if (!p.is_array() || p.size() < 2 || p.size() > 3) return "not 2 or 3 numbers: " + p.dump();
    for (const auto& v : p)
        if (!v.is_number()) return "not a number in " + p.dump();
    if (std::abs(p[0].get<double>()) > 180 || std::abs(p[1].get<double>()) > 90)
        return "out of range: " + p.dump();
    return "";
}

// What the test expects of one usable fix. The brace initialisation in the test relies on this
// order, lon before lat as in GeoJSON.
struct Fix {
    std::uint64_t seq;
    double lon, lat, alt;
};

class GroundLogs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("groundstation_logs_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Hands back the parsed document and tells of a fault through the second argument, which is not
// cleared at the start, so callers pass in an empty string.
json geojson_fault_free(const fs::path& file, std::string& fault) {
    // With exceptions turned off by the last argument, bad JSON comes back as a discarded value,
    // which must be tested before any member is read.
    const json doc = json::parse(test::read_file(file), nullptr, false);
    if (doc.is_discarded()) {
        fault = "not JSON";
        return doc;
    }
    if (doc.value("type", "") != "FeatureCollection" || !doc["features"].is_array())
        fault = "not a FeatureCollection";
    if (doc.contains("crs")) fault = "RFC 7946 has no crs member";
    for (const auto& f : doc["features"]) {
        if (f.value("type", "") != "Feature" || !f.contains("properties") || !f["geometry"].is_object()) {
            fault = "not a Feature: " + f.dump();
            break;
        }
        const auto& g = f["geometry"];
        const std::string type = g.value("type", "");
        if (type == "Point") {
            fault = position_fault(g["coordinates"]);
        } else if (type == "LineString") {
            // The fault.empty() test in the loop keeps this message, and the first bad position's,
            // from being overwritten by a sound position later in the line.
            if (g["coordinates"].size() < 2) fault = "a LineString of fewer than two positions";
            for (const auto& p : g["coordinates"])
                if (fault.empty()) fault = position_fault(p);
        } else {
            fault = "geometry " + type;
        }
        if (!fault.empty()) break;
    }
    return doc;
}

TEST_F(GroundLogs, GeoJsonIsWholeAfterEveryCommitAndItsTrackIsTheDecodedFixes) {
    const std::string stream = test::data_file("demo.console");
    std::string error;
    const auto path = dir_ / "flight.geojson";
    auto log = open_geojson_log(path.string(), false, error);
    ASSERT_TRUE(log) << error;

    Decoder d;
    std::vector<Record> records;
    std::vector<Fix> fixes;
    // Chunks of 100 bytes: some commits bring no fix, some one, some two.
    for (std::size_t at = 0; at <= stream.size(); at += 100) {
        if (at < stream.size())
            d.feed(std::string_view(stream).substr(at, 100), records);
        else
            d.finish(records);
        for (const auto& r : records) {
            log->add(r, std::chrono::system_clock::time_point{});
            const auto* g = r.gps();
            // usable_fix() has to mean that longitude, latitude and altitude are all present,
            // since the three optionals are dereferenced with no test of their own.
            if (g && g->gga.usable_fix())
                fixes.push_back({r.seq, *g->gga.lon_deg, *g->gga.lat_deg, *g->gga.altitude_m});
        }
        // The same vector takes the next chunk's records; one left in it would go to the log and
        // to fixes a second time.
        records.clear();
        ASSERT_TRUE(log->commit(error)) << error;

        std::string fault;
        const json doc = geojson_fault_free(path, fault);
        ASSERT_EQ(fault, "") << "after " << at << " bytes";
        // Counts the Point features and is also the index of the fix that the next one must match,
        // so points have to stand in the file in the order of the fixes.
        std::size_t points = 0;
        const json* track = nullptr;
        for (const auto& f : doc["features"]) {
            if (f["geometry"]["type"] == "Point") {
                ASSERT_LT(points, fixes.size());
                const auto& c = f["geometry"]["coordinates"];
                const Fix& x = fixes[points];
                // An exact comparison of doubles: the log must write enough digits for each number
                // to read back as the same value.
                EXPECT_EQ(c, json({x.lon, x.lat, x.alt}));
                EXPECT_EQ(f["properties"]["seq"], x.seq);
                EXPECT_EQ(f["properties"]["altitude_m"], x.alt);
                ++points;
            } else {
                track = &f["geometry"]["coordinates"];
            }
        }
        ASSERT_EQ(points, fixes.size()) << "after " << at << " bytes";
        // A LineString needs two positions, so with no fix or one the file may have no track. The
        // continue also keeps the null pointer from being dereferenced below.
        if (fixes.size() < 2) {
            EXPECT_EQ(track, nullptr);
            continue;
        }
        ASSERT_NE(track, nullptr) << "after " << at << " bytes";
        ASSERT_EQ(track->size(), fixes.size());
        for (std::size_t i = 0; i < fixes.size(); ++i)
            ASSERT_EQ((*track)[i], json({fixes[i].lon, fixes[i].lat, fixes[i].alt})) << "position " << i;
    }
    EXPECT_EQ(fixes.size(), d.counts().fixes);
    // Without this a recording that gave no fixes would pass the checks above.
    EXPECT_GT(fixes.size(), 100u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// Makes a commit fail by renaming the folder under the open log. Records added while it is away
// have to stay in the log, so that the next good commit writes both halves.
TEST_F(GroundLogs, AFailedCommitLeavesTheOldFileAndTheNextOneWritesWhatWaited) {
    const auto sub = dir_ / "usb-stick";
    fs::create_directories(sub);
    const auto path = sub / "flight.geojson";
    std::string error;
    auto log = open_geojson_log(path.string(), false, error);
    ASSERT_TRUE(log) << error;
    const std::string stream = test::data_file("demo.console");
    const auto records = test::decode(stream, stream.size());
    const std::size_t half = records.size() / 2;
    for (std::size_t i = 0; i < half; ++i) log->add(records[i], {});
    ASSERT_TRUE(log->commit(error)) << error;

    // The stick is pulled out: the folder is gone.
    fs::rename(sub, dir_ / "elsewhere");
    for (std::size_t i = half; i < records.size(); ++i) log->add(records[i], {});
    EXPECT_FALSE(log->commit(error));
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;

    fs::rename(dir_ / "elsewhere", sub);
    ASSERT_TRUE(log->commit(error)) << error;
    std::string fault;
    const json doc = geojson_fault_free(path, fault);
    ASSERT_EQ(fault, "");
    std::uint64_t fixes = 0;
    // The && gives a bool that adds 0 or 1, and stops before gps() is dereferenced for a record
    // that is no GPS packet.
    for (const auto& r : records) fixes += r.gps() && r.gps()->gga.usable_fix();
    EXPECT_EQ(doc["features"].size(), fixes + 1);  // a point per fix and the track
}

// The track logs are rewritten whole, so they commit at most once a second
// when the station asks (and at once when it asks for all, at the end); the
// CSV appends, so it commits every time.
TEST_F(GroundLogs, TrackLogsCommitWhenDueTheCsvEveryTime) {
    const std::string stream = test::data_file("demo.console");
    const auto records = test::decode(stream, stream.size());
    std::uint64_t fixes = 0;
    for (const auto& r : records) fixes += r.gps() && r.gps()->gga.usable_fix();
    ASSERT_GT(fixes, 2u);
    using namespace std::chrono_literals;
    for (const auto* kind : {"geojson", "kml", "csv"}) {
        SCOPED_TRACE(kind);
        const auto path = dir_ / (std::string("flight.") + kind);
        std::string error;
        auto log = std::string(kind) == "geojson" ? open_geojson_log(path.string(), false, error)
                   : std::string(kind) == "kml"   ? open_kml_log(path.string(), false, error)
                                                  : open_csv_log(path.string(), false, error);
        ASSERT_TRUE(log) << error;
        // Times are handed to commit_if_due, so the test need not sleep. This one is read after
        // the open, so the log's own start is slightly earlier, and 900 ms leaves 100 ms for that
        // difference.
        const auto opened = std::chrono::steady_clock::now();
        const std::string empty = test::read_file(path);
        for (const auto& r : records) log->add(r, {});
        // A commit that is not yet due is no failure: the call has to return true for the track
        // logs here although they write nothing.
        ASSERT_TRUE(log->commit_if_due(error, opened + 900ms)) << error;
        const bool track = std::string(kind) != "csv";
        // Compares two answers: for geojson and kml the file must still equal what the open left
        // (true and true), for csv it must have changed (false and false).
        EXPECT_EQ(test::read_file(path) == empty, track) << "written within a second of the last commit";
        ASSERT_TRUE(log->commit_if_due(error, opened + 2s)) << error;
        EXPECT_NE(test::read_file(path), empty) << "not written a second after the last commit";
        const std::string all = test::read_file(path);
        ASSERT_TRUE(log->commit_if_due(error, opened + 10s)) << error;
        EXPECT_EQ(test::read_file(path), all) << "rewritten with nothing new";
    }
}

TEST_F(GroundLogs, ALogThatExistsIsKeptUnlessOverwriteIsGiven) {
    const auto path = dir_ / "flight.csv";
    std::ofstream(path) << "an earlier flight\n";
    std::string error;
    EXPECT_FALSE(open_csv_log(path.string(), false, error));
    EXPECT_NE(error.find("--overwrite"), std::string::npos) << error;
    EXPECT_EQ(test::read_file(path), "an earlier flight\n");
    EXPECT_TRUE(open_csv_log(path.string(), true, error)) << error;
}

// Splits one CSV line and undoes its quoting: a,"b ""c"", d" gives two fields, the second being b
// "c", d with its comma kept. The list starts with one field, so an empty line gives one empty
// field, not none.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A doubled quote inside quotes stands for one quote. It is tested before the single
        // quote, which would otherwise close the field, and the ++i steps over the second of the
        // pair.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

TEST_F(GroundLogs, CsvHasARowPerRecordWithItsFlagsAndRawText) {
    // The fault run has link-test text; a bad checksum and a cut body are
    // added so every flag shows.
    const std::string stream =
        test::data_file("faults.console") +
        "\r$$$$GPS DATA: 120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*48\n" +
        "\r$$$$GPS DATA: 120007.00,4807.03800,N,011\n";
    const auto records = test::decode(stream, stream.size());
    std::string error;
    const auto path = dir_ / "flight.csv";
    auto log = open_csv_log(path.string(), false, error);
    ASSERT_TRUE(log) << error;
    // 1714564807 is 19844 days of 86400 s plus 43207 s, which is 2024-05-01 12:00:07 UTC, the
    // received_utc expected of the rows below.
    for (const auto& r : records) log->add(r, std::chrono::system_clock::from_time_t(1714564807));
    ASSERT_TRUE(log->commit(error)) << error;

    std::istringstream in(test::read_file(path));
    std::string line;
    std::getline(in, line);
    const auto header = csv_fields(line);
    ASSERT_EQ(header.size(), 17u);
    // A name not in the header gives header.size(), one past the last field, so the names used
    // here must be spelled as the header has them.
    auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(rows, records.size());
        const auto f = csv_fields(line);
        ASSERT_EQ(f.size(), header.size()) << line;
        const Record& r = records[rows++];
        EXPECT_EQ(f[column("seq")], std::to_string(r.seq));
        EXPECT_EQ(f[column("kind")], r.kind());
        EXPECT_EQ(f[column("received_utc")], "2024-05-01T12:00:07.000Z");
        if (const auto* g = r.gps()) {
            EXPECT_EQ(f[column("checksum")], checksum_name(g->gga.checksum));
            if (g->gga.lat_deg) {
                EXPECT_EQ(std::stod(f[column("latitude")]), *g->gga.lat_deg);
            }
            EXPECT_EQ(f[column("raw")], g->body);
        } else if (const auto* a = r.altimeter()) {
            EXPECT_EQ(f[column("altimeter_m")], std::to_string(*a->metres));
        } else {
            EXPECT_EQ(f[column("raw")], r.unknown()->bytes);
        }
    }
    EXPECT_EQ(rows, records.size());
    const std::string text = test::read_file(path);
    EXPECT_NE(text.find(",bad,bad checksum,,"), std::string::npos) << "no row with a bad checksum";
    EXPECT_NE(text.find(",missing,cut short,,"), std::string::npos) << "no row with a cut body";
}

TEST_F(GroundLogs, KmlHasTheTrackAndAPlacemarkPerFix) {
    const std::string stream = test::data_file("demo.console");
    const auto records = test::decode(stream, stream.size());
    std::string error;
    const auto path = dir_ / "flight.kml";
    auto log = open_kml_log(path.string(), false, error);
    ASSERT_TRUE(log) << error;
    std::size_t fixes = 0;
    for (const auto& r : records) {
        log->add(r, {});
        fixes += r.gps() && r.gps()->gga.usable_fix();
    }
    ASSERT_TRUE(log->commit(error)) << error;
    const std::string kml = test::read_file(path);
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = kml.find(what); at != std::string::npos; at = kml.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<Point>"), fixes);
    EXPECT_EQ(count("<LineString>"), 1u);
    EXPECT_EQ(count("<gx:Track>"), 1u);
    EXPECT_EQ(count("<gx:coord>"), fixes);
    EXPECT_EQ(count("<TimeStamp>"), fixes);
    // The points, the line and the timed track.
    EXPECT_EQ(count("<altitudeMode>absolute</altitudeMode>"), fixes + 2);
    // Finds the first coordinates element that opens with a line break. 14 is the length of the
    // text searched for, 13 characters of tag and the newline.
    const auto start = kml.find("<coordinates>\n") + 14;
    // The cut ends before the last newline. So the last getline that succeeds also reaches the end
    // of the stream, and the failing call after it leaves position alone: it still holds the last
    // fix for the check below. With a trailing newline it would be empty.
    const auto end = kml.find("\n</coordinates>");
    std::istringstream track(kml.substr(start, end - start));
    std::string position;
    std::size_t n = 0;
    while (std::getline(track, position)) ++n;
    EXPECT_EQ(n, fixes);
    EXPECT_EQ(position, "11.5167,48.1173,545.0");
}

}  // namespace
}  // namespace groundstation

namespace groundstation {
namespace {

TEST(GroundDates, ParsedAndWrittenOnAFlightThatPassesMidnight) {
    const auto day = parse_date("2024-02-28");
    ASSERT_TRUE(day);
    // The second argument counts seconds from midnight of the given day and may pass 86400, as a
    // flight's clock does after midnight.
    EXPECT_EQ(iso_datetime(*day, 12 * 3600 + 7.5), "2024-02-28T12:00:07.50Z");
    EXPECT_EQ(iso_datetime(*day, 86400 + 59.999), "2024-02-29T00:01:00.00Z");  // a leap day, rounded up
    // 172799.999 s rounds to 172800.00, two whole days after 28 February, which is 1 March as 2024
    // has a 29th. Rounding only the seconds field would give 23:59:60.00.
    EXPECT_EQ(iso_datetime(*day, 2 * 86400 - 0.001), "2024-03-01T00:00:00.00Z");
    EXPECT_EQ(iso_datetime(*parse_date("1970-01-01"), 0), "1970-01-01T00:00:00.00Z");
    // Beside days that do not exist, the list has forms that are nearly right and a real date that
    // is too early.
    for (const char* bad : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024-01-01x",
                            "1899-12-31", "", "2024/01/01"})
        EXPECT_FALSE(parse_date(bad)) << bad;
    EXPECT_EQ(day_of(std::chrono::system_clock::from_time_t(1714564807)), *parse_date("2024-05-01"));
}

}  // namespace
}  // namespace groundstation
