// GPS capture files: any bytes split into one-second groups whose bytes, in
// order, are exactly the file's; with the bound of a 9,600-baud line, no
// group is over it, what is kept and dropped is the file, and reading the
// bytes as a stream gives the same groups.
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "sim/devices/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const auto& group : sim::nmea::split_capture(text))
        for (const std::string& s : group.sentences) joined += s;
    if (joined != text) std::abort();  // replay is byte-exact

    constexpr std::size_t BOUND = 960;  // a second at 9,600 baud
    const auto groups = sim::nmea::split_capture(text, BOUND);
    std::size_t kept = 0, dropped = 0;
    for (const auto& group : groups) {
        std::size_t bytes = 0;
        for (const std::string& s : group.sentences) bytes += s.size();
        if (bytes > BOUND) std::abort();
        kept += bytes;
        dropped += group.dropped;
    }
    if (kept + dropped != size) std::abort();
    std::istringstream in{std::string(text)};
    sim::nmea::CaptureReader reader(in, BOUND);
    std::size_t n = 0;
    while (auto g = reader.next()) {
        if (n >= groups.size() || g->sentences != groups[n].sentences || g->second != groups[n].second)
            std::abort();
        ++n;
    }
    if (n != groups.size()) std::abort();
    return 0;
}
