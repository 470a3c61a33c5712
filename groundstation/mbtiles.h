// Map tiles from an MBTiles file (a SQLite database: a `tiles` table of
// zoom_level, tile_column, tile_row, tile_data, rows numbered from the south
// as TMS does, and a `metadata` table of name/value pairs, `format` among
// them), served by the ground station itself so that a team in a field
// without network still has a map under the track.
//
// The file is opened read-only and never written; each lookup is one
// prepared query under a mutex (the page's threads share the connection).
// A tile larger than MAX_TILE_BYTES is not served.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace groundstation {

inline constexpr std::size_t MAX_TILE_BYTES = 4 * 1024 * 1024;

class MbTiles {
public:
    // nullptr with `error` set when the file is no MBTiles.
    static std::unique_ptr<MbTiles> open(const std::string& path, std::string& error);
    ~MbTiles();
    MbTiles(const MbTiles&) = delete;
    MbTiles& operator=(const MbTiles&) = delete;

    // The tile at zoom z, column x and row y counted from the north (as a
    // web map asks: /z/x/y), or nothing.
    std::optional<std::string> tile(int z, long x, long y);
    // "image/png", "image/jpeg" or "image/webp", from the metadata's format.
    const std::string& content_type() const { return content_type_; }
    int min_zoom() const { return min_zoom_; }
    int max_zoom() const { return max_zoom_; }

private:
    MbTiles() = default;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* lookup_ = nullptr;
    std::mutex mutex_;
    std::string content_type_ = "image/png";
    int min_zoom_ = 0, max_zoom_ = 19;
};

}  // namespace groundstation
