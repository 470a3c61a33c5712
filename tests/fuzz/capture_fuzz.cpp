// GPS capture files: any bytes split into one-second groups whose bytes, in
// order, are exactly the file's.
#include <cstdlib>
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
    return 0;
}
