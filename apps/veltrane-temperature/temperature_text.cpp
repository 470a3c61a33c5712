#include "temperature_text.h"

#include <stdio.h>

namespace {

constexpr int SIXTEENTHS_PER_DEGREE = 16;
constexpr int TEN_THOUSANDTHS_PER_SIXTEENTH = 625;  // 1/16 = 0.0625

}  // namespace

int format_temperature(char* out, size_t size, struct Temperature t) {
    // The sensor's 12-bit two's complement value, in sixteenths of a degree.
    const int whole = static_cast<signed char>(static_cast<unsigned char>(t.int_part));
    const int sixteenths = whole * SIXTEENTHS_PER_DEGREE + (t.frac_part & 0x0F);
    const int magnitude = sixteenths < 0 ? -sixteenths : sixteenths;

    // Four decimal places hold any sixteenth exactly; drop the trailing zeros.
    int fraction = (magnitude % SIXTEENTHS_PER_DEGREE) * TEN_THOUSANDTHS_PER_SIXTEENTH;
    int digits = 4;
    while (digits > 1 && fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    return snprintf(out, size, "The Temperature is: %s%d.%0*d", sixteenths < 0 ? "-" : "",
                    magnitude / SIXTEENTHS_PER_DEGREE, digits, fraction);
}
