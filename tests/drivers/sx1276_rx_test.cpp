// Reception side of the SX1276 driver: what parse_packet does for each
// state it finds the chip in, and available/read at the end of a packet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../sim/support/lora_packet.h"
#include "board_fixture.h"
#include "sim/air/air.h"
#include "sim/run/simulation.h"
#include "sx1276.h"

using namespace testing_support;
using namespace SX1276;

namespace {

using Accesses = std::vector<RadioAccess>;

// Every test starts from a radio that begin() has put in LoRa standby (RegOpMode 0x81), with the
// bring-up traffic already forgotten. The access lists below therefore hold only what the driver
// call under test sent.
class ParsePacketTest : public BoardFixture {
protected:
    void SetUp() override {
        board.scheduler().advance(20 * sim::MS);
        config_SPI();
        TranDisable();
        ASSERT_EQ(begin(915000000), 1);
        board.radio().clear_transactions();
    }
    // A packet sitting in the FIFO at `start`, as the chip leaves it after
    // RxDone (the FIFO pointer left elsewhere).
    void received(std::uint8_t start, const std::vector<std::uint8_t>& bytes, std::uint8_t flags) {
        // The bytes go in through the driver's own write_register, so config_SPI must have run
        // before. The registers are poked instead: a bus write to RegIrqFlags clears the bits
        // written as 1, while a poke can set them.
        auto& r = board.radio();
        r.poke(RegFifoAddrPtr, start);
        for (std::uint8_t b : bytes) write_register(RegFifo, b);
        r.poke(RegFifoRxCurrentAddr, start);
        r.poke(RegRxNbBytes, static_cast<std::uint8_t>(bytes.size()));
        r.poke(RegIrqFlags, flags);
        // With the pointer parked at 0x55, the right bytes come out only if parse_packet moves it
        // back to the start of the packet.
        r.poke(RegFifoAddrPtr, 0x55);
        r.clear_transactions();
    }
};

TEST_F(ParsePacketTest, AcceptsAnUndamagedPacket) {
    received(0x00, {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, 0x40);
    EXPECT_EQ(parse_packet(0), 10);
    // The flags are written back before the length and start are read, and standby comes last. In
    // explicit header mode the length is the one the chip counted, RegRxNbBytes.
    EXPECT_EQ(radio_accesses(),
              (Accesses{R(RegIrqFlags, 0x40), R(RegModemConfig1, 0x72), W(RegModemConfig1, 0x72),
                        W(RegIrqFlags, 0x40), R(RegRxNbBytes, 10), R(RegFifoRxCurrentAddr, 0x00),
                        W(RegFifoAddrPtr, 0x00), W(RegOpMode, 0x81)}));
    EXPECT_EQ(packetIndex, 0);
    EXPECT_EQ(board.radio().reg(RegIrqFlags), 0x00);

    // Exactly ten bytes come out, then -1 without touching the FIFO.
    std::string text;
    while (available() != 0) text += static_cast<char>(read());
    EXPECT_EQ(text, "$ABCDEFGHI");
    board.radio().clear_transactions();
    EXPECT_EQ(read(), -1);
    // The end of the packet is found by comparing packetIndex with a fresh read of the length: 10
    // read out of 10 leaves nothing, so RegFifo must not appear here.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegRxNbBytes, 10)}));
    EXPECT_EQ(packetIndex, 10);
}

TEST_F(ParsePacketTest, DropsADamagedPacketAndListensAgain) {
    // These flags differ from the accepted 0x40 by bit 0x20 alone. The packet is dropped after its
    // flags are cleared, and since the chip is in standby, the same call rewinds the FIFO pointer
    // and starts RX single (0x86).
    received(0x00, {1, 2, 3}, 0x60);
    EXPECT_EQ(parse_packet(0), 0);
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegIrqFlags, 0x60), R(RegModemConfig1, 0x72),
                                          W(RegModemConfig1, 0x72), W(RegIrqFlags, 0x60), R(RegOpMode, 0x81),
                                          W(RegFifoAddrPtr, 0x00), W(RegOpMode, 0x86)}));
}

TEST_F(ParsePacketTest, WhileListeningOnlyClearsFlags) {
    EXPECT_EQ(parse_packet(0), 0);  // arms
    board.radio().clear_transactions();
    EXPECT_EQ(parse_packet(0), 0);
    const Accesses a = radio_accesses();
    // Four accesses for flags and header mode, then the mode read. Finding 0x86 ends the call;
    // arming again would add writes of RegFifoAddrPtr and RegOpMode.
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[3], W(RegIrqFlags, 0x00));
    EXPECT_EQ(a[4], R(RegOpMode, 0x86));
}

TEST_F(ParsePacketTest, ImplicitHeaderSetsTheLengthFirstAndReportsIt) {
    received(0x00, std::vector<std::uint8_t>(12, 0xFF), 0x40);
    // The FIFO holds 12 bytes but the caller asks for 20. With an implicit header no length
    // travels with the packet, so the result is the value just written to RegPayloadLength.
    EXPECT_EQ(parse_packet(20), 20);
    const Accesses a = radio_accesses();
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[0], R(RegIrqFlags, 0x40));
    EXPECT_EQ(a[2], W(RegModemConfig1, 0x73));
    EXPECT_EQ(a[3], W(RegPayloadLength, 20));  // before the flags are written back
    EXPECT_EQ(a[4], W(RegIrqFlags, 0x40));
    EXPECT_EQ(a[5], R(RegPayloadLength, 20));
    EXPECT_EQ(impHeaderMode, 1);
    // available() still counts from RegRxNbBytes; 0xFF comes out as 255.
    EXPECT_EQ(available(), 12);
    // A 0xFF data byte has to stay distinct from the -1 that read() returns at the end of a
    // packet.
    EXPECT_EQ(read(), 255);
}

// What the driver reads back from RegPktRssiValue and RegPktSnrValue after
// a packet from a balloon overhead, on the built-up log-distance channel,
// against the air log's line for it.
struct LinkCase {
    const char* name;
    double metres;  // straight up
};
class DriverReadsTheLink : public BoardFixture, public ::testing::WithParamInterface<LinkCase> {};

// The number after "KEY": in a JSON line.
double number_after(const std::string& line, const std::string& key) {
    // The quotes and colon keep a key from matching part of a longer one. The value starts
    // key.size() + 3 characters on: for snr_db that is 6 letters, two quotes and a colon, 9 in
    // all.
    const auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " in " << line;
        // NAN also fails the EXPECT_NEAR of the caller, because no comparison with it holds.
        return NAN;
    }
    return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

TEST_P(DriverReadsTheLink, PacketRssiIsTheAirLogsWithinOneDb) {
    board.scheduler().advance(20 * sim::MS);
    config_SPI();
    TranDisable();
    ASSERT_EQ(begin(915000000), 1);
    sim::AirSettings settings;
    settings.channel.model = sim::ChannelSettings::Model::LogDistance;
    sim::Air air(settings);
    // Both share latitude and longitude, so the path length is just the height difference: 20 m
    // puts the balloon at 567 m.
    const sim::GeoPosition ground{48.1173, 11.5167, 547}, balloon{48.1173, 11.5167, 547 + GetParam().metres};
    air.locate = [&](const std::string& who, sim::Time) {
        return std::optional<sim::GeoPosition>(who == board.name() ? ground : balloon);
    };
    air.attach(&board.radio());
    // Detaches the radio on every way out, a failed ASSERT included. It is declared after air and
    // so destroyed before it, while air can still be called.
    struct Detach {
        sim::Air& air;
        sim::Sx1276& radio;
        ~Detach() { air.detach(&radio); }
    } detach{air, board.radio()};
    std::string line;
    air.on_complete = [&](const sim::Air::Report& r) { line = sim::air_log_line(r.sent.packet, &r); };

    ASSERT_EQ(parse_packet(0), 0);  // into RX continuous
    sim::LoraPacket p =
        simtest::channel_packet(now() + sim::MS, {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, true);
    p.from = "balloon";
    // The same 915 MHz as begin() above: 915000000 * 2^19 / 32 MHz = 0xE4C000.
    p.frf = 0xE4C000;
    p.power_dbm = 17;
    p.airtime = sim::Sx1276::time_on_air(7, 125000, 1, 8, true, true, false, 10);
    air.transmit(p);
    // The packet starts 1 ms from now and lasts roughly 40 ms, so it is complete well before this
    // advance ends.
    board.scheduler().advance(100 * sim::MS);
    ASSERT_EQ(parse_packet(0), 10) << line;

    // The register is a signed count of quarter dB. 0xF6 is -10, so -2.5 dB; without the cast it
    // would come out as 61.5 dB.
    const double snr = static_cast<std::int8_t>(read_register(sim::Sx1276::RegPktSnrValue)) / 4.0;
    // Below 0 dB SNR the register alone reads too high and the SNR is added: a reading of 40 at
    // -2.5 dB gives -157 + 40 - 2.5 = -119.5 dBm.
    const double rssi = -157 + read_register(sim::Sx1276::RegPktRssiValue) + (snr < 0 ? snr : 0);
    EXPECT_NEAR(rssi, number_after(line, "rssi_dbm"), 1.0) << line;
    EXPECT_NEAR(snr, number_after(line, "snr_db"), 0.3) << line;
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Overhead, DriverReadsTheLink,
                         ::testing::Values(LinkCase{"close_20m", 20}, LinkCase{"snr_near_zero_80m", 80},
                                           LinkCase{"negative_snr_140m", 140}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
