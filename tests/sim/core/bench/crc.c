/* Firmware-like workload: the CRCs a radio link computes over its packets, bit by bit
 * (CRC-16/CCITT, as a packet check) and by table (CRC-32), over packets that change each
 * round. Prints both. */
#include <stdint.h>

/* ROUNDS: the benchmark's rounds; the core tests build it with fewer. */
#ifndef ROUNDS
#define ROUNDS 60000
#endif

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

static uint16_t crc16_ccitt(const uint8_t* p, unsigned n, uint16_t crc) {
    while (n--) {
        crc ^= (uint16_t)(*p++ << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

static uint32_t crc32_table[256];

static void crc32_init(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc32_table[i] = c;
    }
}

static uint32_t crc32(const uint8_t* p, unsigned n) {
    uint32_t c = 0xFFFFFFFFu;
    while (n--) c = crc32_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static uint8_t packet[64];

int main(void) {
    crc32_init();
    u32 x = opq(7), acc16 = 0, acc32 = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (unsigned i = 0; i < sizeof packet; i += 4) {
            x = x * 1664525u + 1013904223u;
            packet[i] = (uint8_t)x;
            packet[i + 1] = (uint8_t)(x >> 8);
            packet[i + 2] = (uint8_t)(x >> 16);
            packet[i + 3] = (uint8_t)(x >> 24);
        }
        acc16 = (acc16 << 3 | acc16 >> 29) ^ crc16_ccitt(packet, sizeof packet, 0xFFFF);
        acc32 += crc32(packet, sizeof packet);
    }
    put_kv("crc16", acc16);
    put_kv("crc32", acc32);
    return 0;
}
