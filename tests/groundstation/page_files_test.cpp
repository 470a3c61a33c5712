// The page's downloads and map tiles, through the page's handler: the logs
// as they are on disk (the CSV to its last whole row), a clear answer for a
// log that is not written or too large, a bounded number of downloads in
// flight, and tiles out of an MBTiles file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "page_server.h"

namespace groundstation {
namespace {

namespace fs = std::filesystem;

class GroundPageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("gs-page-files-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // Gives the handler the text of a request directly, with no socket; the second argument is the
    // same loopback address as in the Host line.
    HttpResponse get(const PageHandler& h, const std::string& path) {
        return h.answer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1");
    }

    // Takes the first header whose name matches exactly, case included. An absent header and one
    // with an empty value both give an empty string.
    std::string header(const HttpResponse& r, const std::string& name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return "";
    }

    fs::path dir_;
    // A member and not a local, so it outlives the handlers that the tests build on it.
    LiveState state_;
};

TEST_F(GroundPageFiles, LogsAreDownloadedAsOnDisk) {
    write(dir_ / "f.csv", "seq,kind\n1,gps\n2,altim");  // a row half written
    write(dir_ / "f.geojson", "{\"type\":\"FeatureCollection\",\"features\":[]}\n");
    // The paths stand in the order CSV, GeoJSON, KML. The empty one means that log is not written,
    // which gives the 404 and the false in the state below.
    auto files = std::make_shared<PageFiles>(
        LogFiles{(dir_ / "f.csv").string(), (dir_ / "f.geojson").string(), ""}, nullptr);
    PageHandler h(state_, nullptr, PageSettings{"", "test", {}, files});

    const HttpResponse csv = get(h, "/download/flight.csv");
    EXPECT_EQ(csv.status, 200);
    // The bytes after the last newline, 2,altim, are left out: the log may be in the middle of
    // writing that row.
    EXPECT_EQ(std::string(csv.content()), "seq,kind\n1,gps\n");
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(header(csv, "Content-Disposition"), "attachment; filename=\"flight.csv\"");
    EXPECT_EQ(header(csv, "Accept-Ranges"), "none");

    const HttpResponse geo = get(h, "/download/flight.geojson");
    EXPECT_EQ(geo.status, 200);
    EXPECT_EQ(std::string(geo.content()), "{\"type\":\"FeatureCollection\",\"features\":[]}\n");

    // The file changed: the next download has the new bytes, the answer
    // already made keeps the old ones.
    write(dir_ / "f.geojson", "{\"type\":\"FeatureCollection\",\"features\":[1]}\n");
    const HttpResponse newer = get(h, "/download/flight.geojson");
    EXPECT_EQ(std::string(newer.content()), "{\"type\":\"FeatureCollection\",\"features\":[1]}\n");
    EXPECT_EQ(std::string(geo.content()), "{\"type\":\"FeatureCollection\",\"features\":[]}\n");

    const HttpResponse kml = get(h, "/download/flight.kml");
    EXPECT_EQ(kml.status, 404);
    EXPECT_NE(kml.body.find("--kml FILE"), std::string::npos) << kml.body;

    const std::string state = get(h, "/api/state").body;
    EXPECT_NE(state.find("\"downloads\":{\"csv\":true,\"geojson\":true,\"kml\":false}"), std::string::npos)
        << state;
}

TEST_F(GroundPageFiles, DownloadsAreBoundedInSizeAndInFlight) {
    const fs::path big = dir_ / "big.kml";
    { std::ofstream f(big); }
    // One byte past the limit, the smallest file that must be refused.
    fs::resize_file(big, MAX_DOWNLOAD_BYTES + 1);  // sparse: costs no disk
    write(dir_ / "f.csv", "seq\n1\n");
    auto files = std::make_shared<PageFiles>(LogFiles{(dir_ / "f.csv").string(), "", big.string()}, nullptr);
    PageHandler h(state_, nullptr, PageSettings{"", "test", {}, files});
    const HttpResponse too_big = get(h, "/download/flight.kml");
    EXPECT_EQ(too_big.status, 507);
    EXPECT_NE(too_big.body.find(big.string()), std::string::npos) << too_big.body;

    // Each response counts as a download in flight for as long as it exists, so keeping them here
    // fills the limit.
    std::vector<HttpResponse> held;
    for (int i = 0; i < MAX_DOWNLOADS_IN_FLIGHT; ++i) {
        held.push_back(get(h, "/download/flight.csv"));
        ASSERT_EQ(held.back().status, 200) << i;
    }
    // The refused answer takes no place itself: busy is still alive below when a single pop makes
    // room.
    const HttpResponse busy = get(h, "/download/flight.csv");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(header(busy, "Retry-After"), "5");
    held.pop_back();  // one answer sent: room for another
    EXPECT_EQ(get(h, "/download/flight.csv").status, 200);
}

TEST_F(GroundPageFiles, TilesComeOutOfTheMbTilesFile) {
    const fs::path path = dir_ / "map.mbtiles";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE metadata (name TEXT, value TEXT);"
                           "INSERT INTO metadata VALUES ('format', 'png');"
                           "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                           "tile_data BLOB);"
                           "INSERT INTO tiles VALUES (2, 1, 2, x'89504E47');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed first, so that the page's MBTiles reader finds a finished file that this connection
    // no longer holds.
    sqlite3_close(db);
    std::string error;
    std::shared_ptr<MbTiles> tiles = MbTiles::open(path.string(), error);
    ASSERT_TRUE(tiles) << error;
    // With no log paths at all the tiles must still be served.
    auto files = std::make_shared<PageFiles>(LogFiles{}, tiles);
    PageHandler h(state_, nullptr, PageSettings{"", "test", {}, files});
    const HttpResponse t = get(h, "/tiles/2/1/1.png");  // TMS row 2 of 4 is row 1 from the north
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.content_type, "image/png");
    // P is no hex digit, so the escape ends after 89 and the string has four bytes, the whole
    // blob. They are no complete image: the handler passes on what the file holds.
    EXPECT_EQ(t.body, std::string("\x89PNG"));
    // The first path would find the stored tile if y were taken as a TMS row; flipped, 4 - 1 - 2 =
    // 1, a row that is not there. The others lack a part, have a part that is no number or
    // negative, or ask for a zoom the file does not have.
    for (const char* path_ : {"/tiles/2/1/2", "/tiles/2/1", "/tiles/x/1/1", "/tiles/2/-1/1", "/tiles/99/0/0"})
        EXPECT_EQ(get(h, path_).status, 404) << path_;
    const std::string state = get(h, "/api/state").body;
    EXPECT_NE(state.find("\"tiles\":\"/tiles/{z}/{x}/{y}\""), std::string::npos) << state;
}

}  // namespace
}  // namespace groundstation
