/*
 * Answers requests for flight logs and map tiles, and leaves other paths to the caller. A log
 * passes through a cache keyed by path, modification time and size, and its answer points into the
 * cached bytes instead of copying them. A shared counter limits how many such answers exist, and
 * each one gives its place back when its last owner lets go. Tiles skip the cache and the counter
 * and are copied into the answer.
 */
#include "page_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace groundstation {

namespace {

bool parse_index(const std::string& text, long& out) {
    // Nine digits at most, so the value fits even a 32-bit long.
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<HttpResponse> PageFiles::respond(const std::string& path) {
    if (path == "/download/flight.csv")
        return download(logs_.csv, "CSV", "text/csv; charset=utf-8", "flight.csv", csv_, true);
    if (path == "/download/flight.geojson")
        return download(logs_.geojson, "GeoJSON", "application/geo+json", "flight.geojson", geojson_, false);
    if (path == "/download/flight.kml")
        return download(logs_.kml, "KML", "application/vnd.google-earth.kml+xml", "flight.kml", kml_, false);
    if (path.rfind("/tiles/", 0) == 0) return tile(path.substr(7));
    return std::nullopt;
}

HttpResponse PageFiles::download(const std::string& file, const char* kind, const char* type,
                                 const char* name, Cached& cache, bool whole_lines) {
    const std::string option = std::string("--") + (kind[0] == 'C'   ? "csv"
                                                    : kind[0] == 'G' ? "geojson"
                                                                     : "kml");
    if (file.empty())
        return text_response(404, std::string("no ") + kind +
                                      " log is written: start the ground station with " + option + " FILE\n");
    // Held to the end, so two requests cannot refill one cache together, nor both pass the
    // in-flight check and take the last place. Releases happen without the lock, but they only
    // lower the count.
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return text_response(500, file + ": " + std::strerror(errno) + "\n");
    // Checked before the buffer is allocated, so an oversized log costs no memory.
    if (static_cast<unsigned long long>(st.st_size) > MAX_DOWNLOAD_BYTES)
        return text_response(507, file + " is " + std::to_string(st.st_size / (1024 * 1024)) +
                                      " MiB, more than the page hands out: copy it from the ground station's "
                                      "machine\n");
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (!cache.bytes || cache.path != file || cache.mtime_ns != mtime || cache.size != st.st_size) {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) return text_response(500, file + ": " + std::strerror(errno) + "\n");
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // The file may have shrunk since stat, so only what was read is kept.
        bytes.resize(got);
        // The CSV grows in place: a row being written is left for the next time.
        if (whole_lines) bytes.resize(bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1);
        // The key holds stat's size, not the trimmed length: "t,v\n1,2\n3," is cached as 8 bytes
        // under size 10, and so matches until the file changes. Answers still sending the old
        // bytes keep them alive themselves.
        cache = Cached{file, mtime, st.st_size, std::make_shared<const std::string>(std::move(bytes))};
    }
    if (in_flight_->load() >= MAX_DOWNLOADS_IN_FLIGHT) {
        auto busy = text_response(503, "too many downloads at once; try again in a few seconds\n");
        busy.headers.emplace_back("Retry-After", "5");
        return busy;
    }
    // Counted while an answer holds the bytes: the count drops when the
    // connection has sent them (or is gone).
    in_flight_->fetch_add(1);
    // This pointer's deleter frees nothing directly. It holds a reference to the bytes, so a cache
    // refill cannot pull them away, and one to the counter, so the count can drop even after this
    // object is gone.
    std::shared_ptr<const std::string> held(
        cache.bytes.get(),
        [keep = cache.bytes, count = in_flight_](const std::string*) { count->fetch_sub(1); });
    HttpResponse r;
    r.content_type = type;
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
    r.headers.emplace_back("Cache-Control", "no-store");
    // Points into the shared bytes, so keep must travel with the answer until it is sent.
    r.fixed_body = *held;
    r.keep = std::move(held);
    return r;
}

HttpResponse PageFiles::tile(const std::string& rest) {
    if (!tiles_) return text_response(404, "no map tiles: start the ground station with --mbtiles FILE\n");
    // Z/X/Y, with an optional image extension on Y as tile URLs often have.
    const auto a = rest.find('/');
    const auto b = a == std::string::npos ? std::string::npos : rest.find('/', a + 1);
    long z = 0, x = 0, y = 0;
    std::string ys = b == std::string::npos ? "" : rest.substr(b + 1);
    if (const auto dot = ys.find('.'); dot != std::string::npos) ys.resize(dot);
    // For "3/4/5.png", a is 1 and b is 3, giving z = 3, x = 4, y = 5. The missing-slash test comes
    // first because the substr lengths rely on both positions. A further slash ends up in ys and
    // fails as a non-digit.
    if (b == std::string::npos || !parse_index(rest.substr(0, a), z) ||
        !parse_index(rest.substr(a + 1, b - a - 1), x) || !parse_index(ys, y) || z > 30)
        return text_response(404, "tiles are /tiles/Z/X/Y\n");
    // x and y are checked against the zoom's grid in there, so 1/2/0 comes back as no tile.
    const auto data = tiles_->tile(static_cast<int>(z), x, y);
    if (!data) return text_response(404, "no such tile in the MBTiles file\n");
    HttpResponse r;
    r.content_type = tiles_->content_type();
    r.headers.emplace_back("Cache-Control", "max-age=3600");
    r.body = *data;
    return r;
}

}  // namespace groundstation
