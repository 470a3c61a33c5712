// Runtime smoke test: newlib's nano printf with %f, the soft-float routines
// and the 64-bit integer helpers, compiled as C++ against newlib's headers.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdbool>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

static_assert(std::is_same<std::uint32_t, unsigned long>::value ||
                  std::is_same<std::uint32_t, unsigned int>::value,
              "uint32_t is a 32-bit unsigned type");
static_assert(std::numeric_limits<std::uint64_t>::digits == 64, "uint64_t has 64 bits");
static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE single and double");

int main() {
    // volatile: the compiler must not fold these, the runtime has to do the work.
    volatile float level = 300.5625f;
    volatile std::uint32_t carrier_hz = 915000000u;
    volatile std::uint32_t crystal_hz = 32000000u;
    volatile std::int32_t offset = -915000000;
    volatile double two = 2.0;

    char text[32];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(level));

    // Radio frequency word: Fcarrier * 2^19 / Fxosc needs a 64-bit division.
    const std::uint64_t frf = (static_cast<std::uint64_t>(carrier_hz) << 19) / crystal_hz;
    const std::int64_t back =
        (static_cast<std::int64_t>(offset) << 19) / static_cast<std::int32_t>(crystal_hz);
    const std::uint64_t rem = (static_cast<std::uint64_t>(carrier_hz) << 19) % 1000003u;

    char line[160];
    const int n = std::snprintf(line, sizeof line, "f=%s frf=%lu hex=%X neg=%ld rem=%lu sqrt=%.6f len=%u\n",
                                text, static_cast<unsigned long>(frf), static_cast<unsigned>(frf),
                                static_cast<long>(back), static_cast<unsigned long>(rem), std::sqrt(two),
                                static_cast<unsigned>(std::strlen(text)));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) {
        return 2;
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
    return std::strcmp(text, "300.562500") == 0 ? 0 : 1;
}
