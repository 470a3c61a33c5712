// Reception side of the SX1276 driver: what parse_packet does for each
// state it finds the chip in, and available/read at the end of a packet.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "sx1276.h"

using namespace testing_support;
using namespace SX1276;

namespace {

using Accesses = std::vector<RadioAccess>;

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
        auto& r = board.radio();
        r.poke(RegFifoAddrPtr, start);
        for (std::uint8_t b : bytes) write_register(RegFifo, b);
        r.poke(RegFifoRxCurrentAddr, start);
        r.poke(RegRxNbBytes, static_cast<std::uint8_t>(bytes.size()));
        r.poke(RegIrqFlags, flags);
        r.poke(RegFifoAddrPtr, 0x55);
        r.clear_transactions();
    }
};

TEST_F(ParsePacketTest, AcceptsAnUndamagedPacket) {
    received(0x00, {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, 0x40);
    EXPECT_EQ(parse_packet(0), 10);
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
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegRxNbBytes, 10)}));
    EXPECT_EQ(packetIndex, 10);
}

TEST_F(ParsePacketTest, DropsADamagedPacketAndListensAgain) {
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
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[3], W(RegIrqFlags, 0x00));
    EXPECT_EQ(a[4], R(RegOpMode, 0x86));
}

TEST_F(ParsePacketTest, ImplicitHeaderSetsTheLengthFirstAndReportsIt) {
    received(0x10, std::vector<std::uint8_t>(12, 0xFF), 0x40);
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
    EXPECT_EQ(read(), 255);
}

}  // namespace
