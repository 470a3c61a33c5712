/*
 * Looks up map tiles in an SQLite database for the page. open() prepares the one tile query and
 * reads the image format and zoom range, and it hands the object out only when the query compiled
 * and the format is one of those accepted. After that, tile() reuses the prepared statement for
 * each lookup. The statement's bindings and current row are shared state, so mutex_ is held from
 * reset until the bytes are copied out.
 */
#include "mbtiles.h"

#include <sqlite3.h>

namespace groundstation {

namespace {

// One text value of the metadata table, or nothing.
std::optional<std::string> metadata(sqlite3* db, const char* name) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM metadata WHERE name = ?", -1, &q, nullptr) != SQLITE_OK)
        return std::nullopt;
    // Copied before the finalize below, which frees the text SQLite returned.
    std::optional<std::string> value;
    sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, 0) == SQLITE_TEXT)
        value = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    return value;
}

}  // namespace

std::unique_ptr<MbTiles> MbTiles::open(const std::string& path, std::string& error) {
    std::unique_ptr<MbTiles> m(new MbTiles());
    // Read-only, and no file is made when there is none.
    if (sqlite3_open_v2(path.c_str(), &m->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        error =
            "--mbtiles " + path + ": cannot open it: " + (m->db_ ? sqlite3_errmsg(m->db_) : "out of memory");
        return nullptr;
    }
    // SQLite reads the file lazily, so a file that is no database, or one without these columns,
    // is usually noticed here rather than at open.
    if (sqlite3_prepare_v2(
            m->db_, "SELECT tile_data FROM tiles WHERE zoom_level = ? AND tile_column = ? AND tile_row = ?",
            -1, &m->lookup_, nullptr) != SQLITE_OK) {
        error = "--mbtiles " + path + ": not an MBTiles file (" + sqlite3_errmsg(m->db_) + ")";
        return nullptr;
    }
    const auto format = metadata(m->db_, "format").value_or("png");
    if (format == "png")
        m->content_type_ = "image/png";
    else if (format == "jpg" || format == "jpeg")
        m->content_type_ = "image/jpeg";
    else if (format == "webp")
        m->content_type_ = "image/webp";
    else {
        error = "--mbtiles " + path + ": its tiles are '" + format.substr(0, 32) +
                "'; the page draws raster tiles only (png, jpg, webp)";
        return nullptr;
    }
    const auto zoom = [&](const char* name, int fallback) {
        const auto v = metadata(m->db_, name);
        if (!v) return fallback;
        try {
            const int z = std::stoi(*v);
            // The same range tile() accepts: "14" gives 14, while "31" or "abc" gives the
            // fallback.
            return z >= 0 && z <= 30 ? z : fallback;
        } catch (const std::exception&) {
            return fallback;
        }
    };
    m->min_zoom_ = zoom("minzoom", 0);
    m->max_zoom_ = zoom("maxzoom", 19);
    return m;
}

MbTiles::~MbTiles() {
    // The statement goes first: sqlite3_close refuses a connection that still has one. Both calls
    // accept null, so a half-opened object can be destroyed.
    sqlite3_finalize(lookup_);
    sqlite3_close(db_);
}

std::optional<std::string> MbTiles::tile(int z, long x, long y) {
    if (z < 0 || z > 30) return std::nullopt;
    const long side = 1L << z;
    if (x < 0 || y < 0 || x >= side || y >= side) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(lookup_);
    sqlite3_bind_int(lookup_, 1, z);
    sqlite3_bind_int64(lookup_, 2, x);
    // At zoom 3 there are 8 rows, so y = 2 from the north is row 5.
    sqlite3_bind_int64(lookup_, 3, side - 1 - y);  // TMS rows count from the south
    if (sqlite3_step(lookup_) != SQLITE_ROW) return std::nullopt;
    const int bytes = sqlite3_column_bytes(lookup_, 0);
    if (bytes <= 0 || static_cast<std::size_t>(bytes) > MAX_TILE_BYTES) return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(lookup_, 0));
    return std::string(data, static_cast<std::size_t>(bytes));
}

}  // namespace groundstation
