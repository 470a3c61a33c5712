/* Firmware-like workload: soft-float arithmetic as a telemetry node's "%f" uses it: an
 * altitude and a temperature worked out in double and formatted by newlib's snprintf, as
 * the images print them. Prints a checksum of every line and the last one. */
#include <stdio.h>

/* ROUNDS: the benchmark's rounds; the core tests build it with fewer. */
#ifndef ROUNDS
#define ROUNDS 36000
#endif

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

int main(void) {
    char line[64];
    u32 sum = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        const double altitude = 300.5625 + (double)(int)opq((u32)i) * 0.0625;
        const double temperature = 21.25 - (double)(i % 97) / 16.0;
        const int n = snprintf(line, sizeof line, "%f m %f C", altitude * 1.0001, temperature);
        for (int k = 0; k < n; ++k) sum = sum * 31u + (unsigned char)line[k];
    }
    put_str(line);
    put_char('\n');
    put_kv("softfloat", sum);
    return 0;
}
