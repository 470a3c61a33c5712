/*
 * Loads recorded streams, runs them through a decoder and gives the records back in forms a test
 * can compare. Data goes from data_file through decode into either summaries, which shows the
 * content of the records, or tiling_fault, which looks only at their numbers, offsets and lengths.
 * No state is kept between calls, as each decode makes its own Decoder.
 */
#include "support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "record_text.h"

namespace groundstation::test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string data_file(const std::string& name) {
    return read_file(std::string(GROUNDSTATION_TEST_DATA) + "/" + name);
}

std::vector<Record> decode(const std::string& stream, std::size_t chunk) {
    Decoder d;
    std::vector<Record> out;
    // The chunk size must not be zero, or the position would never advance. The last piece may be
    // shorter.
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        d.feed(std::string_view(stream).substr(at, chunk), out);
    d.finish(out);
    return out;
}

namespace {

// An unset value gives no text at all. The format must fit the type held, since snprintf cannot
// check it here.
template <typename T>
std::string field(const char* name, const std::optional<T>& v, const char* format) {
    if (!v) return "";
    char text[64];
    std::snprintf(text, sizeof text, format, *v);
    return std::string(" ") + name + "=" + text;
}

}  // namespace

std::string summary(const Record& r) {
    if (const auto* g = r.gps()) {
        const Gga& f = g->gga;
        std::string s = "gps";
        if (f.utc_s) s += " " + format_utc(*f.utc_s);
        s += field("lat", f.lat_deg, "%.7f") + field("lon", f.lon_deg, "%.7f") + field("q", f.quality, "%d") +
             field("sats", f.satellites, "%d") + field("hdop", f.hdop, "%.2f") +
             field("alt", f.altitude_m, "%.1f") + field("geoid", f.geoid_separation_m, "%.1f");
        s += std::string(" checksum=") + checksum_name(f.checksum);
        // Flags appear only when they are set, so an ordinary record stays short and an unexpected
        // flag makes the texts differ.
        if (f.empty) s += " empty";
        if (f.cut) s += " cut";
        if (!g->terminated) s += " unterminated";
        if (!f.problem.empty()) s += " problem=" + f.problem;
        return s;
    }
    if (const auto* a = r.altimeter())
        return "altimeter " + (a->metres ? std::to_string(*a->metres) : "none") + " '" +
               escape_bytes(a->text) + "'";
    return "unknown '" + escape_bytes(r.unknown()->bytes) + "'";
}

std::vector<std::string> summaries(const std::vector<Record>& records) {
    std::vector<std::string> s;
    for (const auto& r : records) s.push_back(summary(r));
    return s;
}

// Adds up the lengths and expects each record to start at the sum so far: lengths 10 and 5 need
// offsets 0 and 10 and a stream of 15 bytes.
std::string tiling_fault(const std::vector<Record>& records, std::size_t stream_size) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.seq != i + 1) return "record " + std::to_string(i) + " is numbered " + std::to_string(r.seq);
        if (r.offset != at)
            return "record " + std::to_string(r.seq) + " starts at " + std::to_string(r.offset) + ", not " +
                   std::to_string(at);
        // An empty record would pass the offset check, as its successor starts at the same place.
        if (r.length == 0) return "record " + std::to_string(r.seq) + " covers no byte";
        at += r.length;
    }
    if (at != stream_size)
        return "the records cover " + std::to_string(at) + " bytes of " + std::to_string(stream_size);
    return "";
}

}  // namespace groundstation::test
