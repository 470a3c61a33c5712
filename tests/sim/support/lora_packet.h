// Test helper: a LoRa packet on the channel the firmware uses (915 MHz, SF7,
// 125 kHz, 4/5, explicit header), as the air tests and the reception tests
// put it on the air. Frf, airtime and sender are left for the caller (the air
// fills in what an injected packet lacks).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/devices/sx1276.h"

namespace simtest {

inline sim::LoraPacket channel_packet(sim::Time start, std::vector<std::uint8_t> payload, bool crc) {
    sim::LoraPacket p{};
    p.start = start;
    p.freq_hz = 915'000'000;
    p.sf = 7;
    p.bw_hz = 125'000;
    p.cr = 1;
    p.explicit_header = true;
    p.crc = crc;
    p.payload = std::move(payload);
    return p;
}

}  // namespace simtest
