// MBTiles read as the page asks for tiles: rows flipped from the file's TMS
// numbering, the tile's format from the metadata, bad files refused.
#include "mbtiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace groundstation {
namespace {

class MbTilesFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "gs-mbtiles-" + std::to_string(::getpid()) + ".mbtiles";
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Builds the file under test. path_ must not exist when it is called, as CREATE TABLE fails on
    // a table that is already there; a test that calls it twice removes the file in between.
    void make(const std::string& format, bool with_tiles_table = true) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        std::string sql =
            "CREATE TABLE metadata (name TEXT, value TEXT);"
            "INSERT INTO metadata VALUES ('format', '" +
            format + "'), ('minzoom', '1'), ('maxzoom', '3');";
        if (with_tiles_table)
            sql +=
                "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data "
                "BLOB);"
                // z 1, column 0, TMS row 1: the north-west quarter of the world.
                "INSERT INTO tiles VALUES (1, 0, 1, x'89504E470D0A1A0A4E57');"
                "INSERT INTO tiles VALUES (1, 1, 0, x'89504E470D0A1A0A5345');";
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
        sqlite3_close(db);
    }

    std::string path_;
};

TEST_F(MbTilesFile, ServesTilesByTheWebMapsRowNumbering) {
    make("png");
    std::string error;
    auto m = MbTiles::open(path_, error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->content_type(), "image/png");
    EXPECT_EQ(m->min_zoom(), 1);
    EXPECT_EQ(m->max_zoom(), 3);
    // The file counts rows from the south, the page from the north: row = 2^z - 1 - y, so y 0 at
    // zoom 1 is the stored row 1, and y 1 is row 0.
    const auto nw = m->tile(1, 0, 0);
    ASSERT_TRUE(nw);
    // The two blobs share their first eight bytes; the two after them tell which tile came back.
    EXPECT_EQ(nw->substr(8), "NW");
    const auto se = m->tile(1, 1, 1);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->substr(8), "SE");
    EXPECT_FALSE(m->tile(1, 0, 1));  // no such tile in the file
    EXPECT_FALSE(m->tile(1, 2, 0));  // beyond the zoom's two columns
    EXPECT_FALSE(m->tile(1, 0, -1));
    EXPECT_FALSE(m->tile(31, 0, 0));
}

TEST_F(MbTilesFile, RefusesWhatIsNoRasterMbTiles) {
    std::string error;
    EXPECT_FALSE(MbTiles::open(path_, error));  // not there: nothing is made either
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // sqlite3_open creates a missing file by default, so this checks that the failed open left
    // nothing behind.
    EXPECT_EQ(std::fopen(path_.c_str(), "r"), nullptr);

    make("pbf");
    // Cleared so that the text checked next can only come from this open.
    error.clear();
    EXPECT_FALSE(MbTiles::open(path_, error));
    EXPECT_NE(error.find("raster tiles only"), std::string::npos) << error;

    std::remove(path_.c_str());
    make("png", false);
    error.clear();
    EXPECT_FALSE(MbTiles::open(path_, error));
    EXPECT_NE(error.find("not an MBTiles file"), std::string::npos) << error;

    std::remove(path_.c_str());
    // SQLite does not look at a file's header until it first reads the database, so opening this
    // text can succeed in SQLite and the refusal then has to come from a query.
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs("just some text, no database\n", f);
    std::fclose(f);
    error.clear();
    EXPECT_FALSE(MbTiles::open(path_, error));
    EXPECT_NE(error.find("not an MBTiles file"), std::string::npos) << error;
}

}  // namespace
}  // namespace groundstation
