/* Firmware-like workload: newlib's qsort over a table of readings (a comparison call per
 * step), refilled from a generator each round. Prints a checksum of the sorted tables. */
#include <stdint.h>
#include <stdlib.h>

/* ROUNDS: the benchmark's rounds; the core tests build it with fewer. */
#ifndef ROUNDS
#define ROUNDS 10000
#endif

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

struct reading {
    int16_t value;
    uint16_t seq;
};

static int by_value(const void* a, const void* b) {
    const struct reading* x = a;
    const struct reading* y = b;
    if (x->value != y->value) return x->value < y->value ? -1 : 1;
    return (int)x->seq - (int)y->seq;
}

static struct reading table[200];

int main(void) {
    u32 x = opq(2024), sum = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (unsigned i = 0; i < sizeof table / sizeof table[0]; ++i) {
            x = x * 1103515245u + 12345u;
            table[i].value = (int16_t)(x >> 16);
            table[i].seq = (uint16_t)i;
        }
        qsort(table, sizeof table / sizeof table[0], sizeof table[0], by_value);
        for (unsigned i = 0; i < sizeof table / sizeof table[0]; i += 7)
            sum = (sum * 31) ^ (u32)(uint16_t)table[i].value ^ ((u32)table[i].seq << 16);
    }
    put_kv("sort", sum);
    return 0;
}
