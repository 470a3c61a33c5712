// The capture's LoRaTap header: the layout tshark 4.0 reads (version 0, 15
// bytes, big-endian) and the values a receiver's registers give.
#include "sim/run/pcap_writer.h"

#include <gtest/gtest.h>

#include "sim/devices/sx1276_rf.h"

namespace {

TEST(LoraTap, FifteenBigEndianBytesInTheirOrder) {
    const sim::LoraTapHeader h{868100000, 2, 9, 71, 72, 73, -20, 0x34};
    const std::array<std::uint8_t, 15> expected = {0x00, 0x00, 0x00, 0x0F, 0x33, 0xBE, 0x27, 0xA0,
                                                   0x02, 0x09, 71,   72,   73,   0xEC, 0x34};
    EXPECT_EQ(sim::loratap_bytes(h), expected);
}

struct HeaderCase {
    const char* name;
    std::uint64_t freq_hz;
    std::uint32_t bw_hz;
    std::optional<double> rx_dbm;
    int packet_dbm, current_dbm;  // what -139 + the fields read
    int snr_quarters;
    std::uint8_t bandwidth;
};

class LoraTapValues : public testing::TestWithParam<HeaderCase> {};

TEST_P(LoraTapValues, AsTheReceiversRegistersGiveThem) {
    const HeaderCase& c = GetParam();
    sim::LoraPacket p{};
    p.freq_hz = c.freq_hz;
    p.bw_hz = c.bw_hz;
    p.sf = 7;
    p.sync_word = 0x34;
    const sim::LoraTapHeader h = sim::loratap_header(p, c.rx_dbm);
    EXPECT_EQ(h.frequency_hz, c.freq_hz);
    EXPECT_EQ(h.bandwidth, c.bandwidth);
    EXPECT_EQ(h.sf, 7);
    EXPECT_EQ(h.sync_word, 0x34);
    EXPECT_EQ(-139 + int(h.packet_rssi), c.packet_dbm);
    EXPECT_EQ(-139 + int(h.current_rssi), c.current_dbm);
    EXPECT_EQ(h.max_rssi, h.current_rssi);
    EXPECT_EQ(int(h.snr), c.snr_quarters);
}

// 125 kHz: the noise floor is -174 + 51 + 6 = -117 dBm. At -125 dBm the SNR
// is -8 dB: RegPktRssiValue holds -125 + 157 + 8 = 40, read back as
// -157 + 40 - 8 = -125; RegRssiValue sees the floor and the packet, -116.4.
INSTANTIATE_TEST_SUITE_P(
    Copies, LoraTapValues,
    testing::Values(HeaderCase{"IdealChannel", 915000000, 125000, std::nullopt, -60, -60, 40, 1},
                    HeaderCase{"SnrBeyondWhatTheRegisterHolds", 915000000, 250000, -80.0, -80, -80, 127, 2},
                    HeaderCase{"BelowTheNoise", 915000000, 125000, -125.0, -125, -116, -32, 1},
                    HeaderCase{"LowBand", 433000000, 62500, -90.0, -90, -90, 4 * 30, 0}),
    [](const testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

}  // namespace
