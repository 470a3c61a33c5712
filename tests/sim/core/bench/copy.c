/* Firmware-like workload: newlib's memcpy moving packet-sized buffers (a FIFO's worth to a
 * frame, at the alignments a packet's fields have) and memset clearing them. Prints a
 * checksum of what arrived. */
#include <string.h>

/* ROUNDS: the benchmark's rounds; the core tests build it with fewer. */
#ifndef ROUNDS
#define ROUNDS 800000
#endif

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

static unsigned char fifo[512], frame[512];

int main(void) {
    for (unsigned i = 0; i < sizeof fifo; ++i) fifo[i] = (unsigned char)opq(i * 7 + 3);
    u32 sum = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const unsigned from = (unsigned)round & 7, to = ((unsigned)round >> 3) & 3;
        const unsigned len = 64 + ((unsigned)round * 13 & 127);
        memset(frame, 0, len + 8);
        memcpy(frame + to, fifo + from, len);
        memcpy(fifo + 256 + (round & 3), frame, 200);
        sum = sum * 31u + frame[len / 2] + frame[to + len - 1] * 7u;
    }
    put_kv("copy", sum);
    return 0;
}
