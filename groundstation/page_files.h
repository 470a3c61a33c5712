// What the page serves besides itself and its state: the flight's logs as
// downloads (/download/flight.csv, .geojson, .kml: the files the ground
// station writes, as they are on disk) and map tiles from an MBTiles file
// (/tiles/Z/X/Y).
//
// Bounds: a log is served while it is at most MAX_DOWNLOAD_BYTES (beyond,
// 507 says where it is on disk); a download's bytes are read once per
// change of the file and shared by every answer that sends them, and at
// most MAX_DOWNLOADS_IN_FLIGHT answers hold such bytes at once (beyond,
// 503 with Retry-After), so the memory downloads take stays under their
// product whatever the clients do. The CSV is served up to its last whole
// row.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http.h"
#include "mbtiles.h"

namespace groundstation {

inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 24 * 1024 * 1024;
inline constexpr int MAX_DOWNLOADS_IN_FLIGHT = 8;

struct LogFiles {
    std::string csv, geojson, kml;  // "" where that log is not written
};

class PageFiles {
public:
    PageFiles(LogFiles logs, std::shared_ptr<MbTiles> tiles)
        : logs_(std::move(logs)), tiles_(std::move(tiles)) {}

    // The answer for a path this serves, or nothing when the path is not one.
    std::optional<HttpResponse> respond(const std::string& path);

    bool has_tiles() const { return tiles_ != nullptr; }
    const LogFiles& logs() const { return logs_; }

private:
    struct Cached {
        std::string path;
        long long mtime_ns = -1, size = -1;
        std::shared_ptr<const std::string> bytes;
    };
    HttpResponse download(const std::string& file, const char* kind, const char* type, const char* name,
                          Cached& cache, bool whole_lines);
    HttpResponse tile(const std::string& rest);

    LogFiles logs_;
    std::shared_ptr<MbTiles> tiles_;
    std::mutex mutex_;
    Cached csv_, geojson_, kml_;
    std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace groundstation
