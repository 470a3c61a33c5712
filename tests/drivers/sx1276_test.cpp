// SX1276 driver against the radio model: register traffic of bring-up,
// power and current settings, packet filling and transmission.
#include "sx1276.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/pic32/ports.h"

using namespace testing_support;
using namespace SX1276;

namespace {

using Accesses = std::vector<RadioAccess>;

// SetUp stops short of begin(), so the bring-up tests see the first radio traffic themselves. The
// other tests call bring_up() first and then check exact access lists, order included.
class Sx1276Test : public BoardFixture {
protected:
    void SetUp() override {
        board.scheduler().advance(20 * sim::MS);  // radio out of its power-on reset
        config_SPI();
        TranDisable();
    }
    // Brings the radio up and forgets the bring-up traffic.
    void bring_up() {
        // A failed ASSERT leaves only this helper, not the test that called it. The later failures
        // of that test then follow from this one.
        ASSERT_EQ(begin(915000000), 1) << diagnostics_text();
        // There are two logs: the transactions the radio saw, and the register accesses made on
        // the microcontroller side. Both are emptied.
        board.radio().clear_transactions();
        backend.clear_log();
    }
};

TEST_F(Sx1276Test, BeginResetsThenConfiguresInOrder) {
    // The reset check below takes the first two LATD writes in the log, so any that SetUp made
    // must be gone.
    backend.clear_log();
    ASSERT_EQ(begin(915000000), 1);

    // LoRa mode is entered in sleep (0x80), the state in which the chip lets that bit change, and
    // standby (0x81) comes last. The carrier is 915000000 * 2^19 / 32 MHz = 0xE4C000, split over
    // three registers. The LNA write keeps the 0x20 that was read and adds 0x03.
    const Accesses expected = {R(RegVersion, 0x12),        W(RegOpMode, 0x80), W(RegFrfMsb, 0xE4),
                               W(RegFrfMid, 0xC0),         W(RegFrfLsb, 0x00), W(RegFifoTxBaseAddr, 0x00),
                               W(RegFifoRxBaseAddr, 0x00), R(RegLna, 0x20),    W(RegLna, 0x23),
                               W(RegModemConfig3, 0x04),   W(RegPaDac, 0x84),  W(RegOcp, 0x2B),
                               W(RegPaConfig, 0x8F),       W(RegOpMode, 0x81)};
    EXPECT_EQ(radio_accesses(), expected);
    EXPECT_EQ(board.radio().reg(RegOpMode), 0x81);  // LoRa standby

    // Reset pulse on RD7 (the first two latch writes, before any chip-select
    // edge): low for the nominal 10 ms, then 10 ms before the first access.
    std::vector<std::pair<bool, sim::Time>> nreset;
    for (const RegisterAccess& a : backend.accesses())
        if (a.write && a.address == pic32::LATD && nreset.size() < 2)
            nreset.push_back({(a.value & pic32::LATD_LATD7_MASK) != 0, a.time});
    ASSERT_EQ(nreset.size(), 2u);
    EXPECT_FALSE(nreset[0].first);
    EXPECT_TRUE(nreset[1].first);
    // An exact match, not a lower bound: 10 ms plus two modelled register accesses. One more
    // access between the two edges would fail here.
    EXPECT_EQ(nreset[1].second - nreset[0].second, 10 * sim::MS + ModelBackend::ACCESS_TIME * 2);
    EXPECT_GE(board.radio().transactions().front().start - nreset[1].second, 10 * sim::MS);
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(Sx1276Test, EnableCrcSetsOnlyRxPayloadCrcOn) {
    bring_up();
    enable_CRC();
    // Read-modify-write: 0x70 | 0x04 = 0x74, so the spreading factor in the upper four bits stays
    // as it was.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegModemConfig2, 0x70), W(RegModemConfig2, 0x74)}));
    EXPECT_EQ(configured, 1);
}

TEST_F(Sx1276Test, BeginGivesUpAfterOneReadWhenTheVersionIsWrong) {
    board.radio().set_version(0x11);  // another revision: the reset pulse keeps it
    EXPECT_EQ(begin(915000000), 0);
    // The version read must be the only access. Nothing is written to a chip that does not
    // identify itself as 0x12.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegVersion, 0x11)}));
    EXPECT_EQ(board.radio().reg(RegOpMode), 0x09);  // untouched after the reset pulse
}

// A failed begin() must leave nothing behind that stops a later one, even after two failures in a
// row.
TEST_F(Sx1276Test, BeginFailsWithoutARadioAndCanBeRetried) {
    board.radio().set_present(false);
    EXPECT_EQ(begin(915000000), 0);
    EXPECT_EQ(begin(915000000), 0);
    board.radio().set_present(true);
    EXPECT_EQ(begin(915000000), 1) << diagnostics_text();
}

struct OcpCase {
    unsigned mA;
    std::uint8_t reg_ocp;
};

// The expected values follow two scales on top of the enable bit 0x20. Up to 120 mA the trim is
// (mA - 45) / 5, so 100 gives 11 and 0x2B. Above that it is (mA + 30) / 10, so 140 gives 17 and
// 0x31. Division rounds down, which puts 121 at the same 0x2F as 120, and the trim stops at 27
// (0x3B).
class SetOcpTest : public Sx1276Test, public ::testing::WithParamInterface<OcpCase> {};

TEST_P(SetOcpTest, WritesOnlyRegOcp) {
    bring_up();
    set_OCP(static_cast<uint8_t>(GetParam().mA));
    EXPECT_EQ(radio_accesses(), (Accesses{W(RegOcp, GetParam().reg_ocp)}));
}

INSTANTIATE_TEST_SUITE_P(Limits, SetOcpTest,
                         ::testing::Values(OcpCase{0, 0x20},  // below 45 mA: clamped to trim 0
                                           OcpCase{44, 0x20}, OcpCase{45, 0x20}, OcpCase{100, 0x2B},
                                           OcpCase{120, 0x2F}, OcpCase{121, 0x2F}, OcpCase{140, 0x31},
                                           OcpCase{240, 0x3B}, OcpCase{255, 0x3B}),
                         [](const ::testing::TestParamInfo<OcpCase>& c) {
                             return std::to_string(c.param.mA) + "mA";
                         });

struct PowerCase {
    const char* name;
    int level;
    int output_pin;
    Accesses writes;
};

// Pin 0 selects the RFO output: 0x70 plus the level held within 0 to 14, and no other register is
// touched. The non-zero pins used here, 1 and 7, select the boost output. Up to 17 dBm it writes
// 0x80 + (level - 2), so 17 gives 0x8F. Above that the high-power DAC setting (0x87) and a 140 mA
// limit (0x31) come in and 5 is subtracted instead: 18 gives 0x8D, and 25 is first cut to 20,
// giving 0x8F.
class SetTxPowerTest : public Sx1276Test, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(SetTxPowerTest, WritesDacOcpThenPaConfig) {
    bring_up();
    set_TX_power(GetParam().level, GetParam().output_pin);
    // The comparison covers order as well: the DAC setting and current limit are in place before
    // RegPaConfig asks for the power.
    EXPECT_EQ(radio_accesses(), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SetTxPowerTest,
    ::testing::Values(
        PowerCase{"rfo_minus5", -5, 0, {W(RegPaConfig, 0x70)}},
        PowerCase{"rfo_10", 10, 0, {W(RegPaConfig, 0x7A)}},
        PowerCase{"rfo_15", 15, 0, {W(RegPaConfig, 0x7E)}},
        PowerCase{"boost_1", 1, 1, {W(RegPaDac, 0x84), W(RegOcp, 0x2B), W(RegPaConfig, 0x80)}},
        PowerCase{"boost_17", 17, 1, {W(RegPaDac, 0x84), W(RegOcp, 0x2B), W(RegPaConfig, 0x8F)}},
        PowerCase{"boost_18", 18, 1, {W(RegPaDac, 0x87), W(RegOcp, 0x31), W(RegPaConfig, 0x8D)}},
        PowerCase{"boost_25_pin7", 25, 7, {W(RegPaDac, 0x87), W(RegOcp, 0x31), W(RegPaConfig, 0x8F)}}),
    [](const ::testing::TestParamInfo<PowerCase>& c) { return std::string(c.param.name); });

TEST_F(Sx1276Test, RegisterAccessFraming) {
    bring_up();
    write_register(0x7F, 0x5A);  // bit 7 already clear: still sent as a write
    (void)read_register(0xC2);   // bit 7 set by mistake: still sent as a read
    const auto& t = board.radio().transactions();
    ASSERT_EQ(t.size(), 2u);
    // Bit 7 of the address byte tells a write from a read, and the driver forces it either way:
    // 0x7F | 0x80 = 0xFF, and 0xC2 & 0x7F = 0x42. That second address is RegVersion, hence the
    // 0x12 that comes back while the dummy 0x00 is clocked out.
    EXPECT_EQ(t[0].mosi, (std::vector<std::uint8_t>{0xFF, 0x5A}));
    EXPECT_EQ(t[1].mosi, (std::vector<std::uint8_t>{0x42, 0x00}));
    EXPECT_EQ(t[1].miso[1], 0x12);
}

TEST_F(Sx1276Test, BeginPacketOpensAnEmptyExplicitHeaderPacket) {
    bring_up();
    EXPECT_EQ(beginPacket(1), 1);  // implicit header left on
    EXPECT_EQ(board.radio().reg(RegModemConfig1), 0x73);
    EXPECT_EQ(impHeaderMode, 1);

    board.radio().clear_transactions();
    EXPECT_EQ(beginPacket(0), 1);
    // The first two reads are the isTransmitting() check. Only then is the chip put in standby,
    // the header bit cleared (0x73 to 0x72), and the FIFO pointer and payload length set to zero,
    // which makes the packet empty.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegOpMode, 0x81), R(RegIrqFlags, 0x00), W(RegOpMode, 0x81),
                                          R(RegModemConfig1, 0x73), W(RegModemConfig1, 0x72),
                                          W(RegFifoAddrPtr, 0x00), W(RegPayloadLength, 0x00)}));
    EXPECT_EQ(impHeaderMode, 0);
}

TEST_F(Sx1276Test, WriteStopsAt255Bytes) {
    bring_up();
    ASSERT_EQ(beginPacket(0), 1);
    const std::uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint8_t> first(250, 0x55);
    ASSERT_EQ(write(first.data(), 250), 250u);

    board.radio().clear_transactions();
    // The length so far is read from the chip, not kept in the driver: 250 + 10 would pass 255, so
    // only 5 bytes go in. The return value is the only sign that the rest was dropped.
    EXPECT_EQ(write(bytes, 10), 5u);
    EXPECT_EQ(radio_accesses(),
              (Accesses{R(RegPayloadLength, 250), W(RegFifo, 1), W(RegFifo, 2), W(RegFifo, 3), W(RegFifo, 4),
                        W(RegFifo, 5), W(RegPayloadLength, 255)}));

    board.radio().clear_transactions();
    EXPECT_EQ(write(bytes, 10), 0u);
    // A full packet takes no FIFO write at all; the unchanged length is still written back.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegPayloadLength, 255), W(RegPayloadLength, 255)}));

    board.radio().clear_transactions();
    EXPECT_EQ(writeByte(0x33), 0u);
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegPayloadLength, 255), W(RegPayloadLength, 255)}));
}

TEST_F(Sx1276Test, SendStringPutsEveryCharacterAndNothingForAnEmptyString) {
    bring_up();
    ASSERT_EQ(beginPacket(0), 1);
    board.radio().clear_transactions();
    sendString("");
    EXPECT_TRUE(board.radio().transactions().empty());

    // Characters above 0x7F must arrive as the same byte even where char is signed. The first
    // escape ends at z because z is not a hex digit. Each character costs its own length read,
    // FIFO write and length write.
    sendString("\x80z\xFF");
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegPayloadLength, 0), W(RegFifo, 0x80), W(RegPayloadLength, 1),
                                          R(RegPayloadLength, 1), W(RegFifo, 'z'), W(RegPayloadLength, 2),
                                          R(RegPayloadLength, 2), W(RegFifo, 0xFF), W(RegPayloadLength, 3)}));
    EXPECT_EQ(board.radio().fifo()[0], 0x80);
    EXPECT_EQ(board.radio().fifo()[2], 0xFF);
}

TEST_F(Sx1276Test, IsTransmittingClearsAPendingTxDone) {
    bring_up();
    board.radio().poke(RegIrqFlags, 0x08);
    EXPECT_FALSE(isTransmitting());
    // The mode read already says standby, so the answer is false. The pending 0x08 is cleared by
    // writing it back, which keeps it from being taken for the end of the next transmission.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegOpMode, 0x81), R(RegIrqFlags, 0x08), W(RegIrqFlags, 0x08)}));
    EXPECT_EQ(board.radio().reg(RegIrqFlags), 0x00);
}

TEST_F(Sx1276Test, IsTransmittingAndBeginPacketDuringATransmission) {
    bring_up();
    ASSERT_EQ(beginPacket(0), 1);
    sendString("$ABCDEFGHI");
    // Transmission is started by hand because endPacket would not return while the packet is still
    // on the air.
    write_register(RegOpMode, 0x83);
    board.radio().clear_transactions();

    EXPECT_TRUE(isTransmitting());
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegOpMode, 0x83)}));  // flags not looked at

    board.radio().clear_transactions();
    EXPECT_EQ(beginPacket(0), 0);
    // beginPacket must give up at the mode read. Going on would force standby and reset the FIFO
    // pointer and length under the packet being sent.
    EXPECT_EQ(radio_accesses(), (Accesses{R(RegOpMode, 0x83)}));  // nothing changed
}

TEST_F(Sx1276Test, EndPacketWaitsForTxDoneAndClearsIt) {
    bring_up();
    std::vector<sim::LoraPacket> sent;
    board.radio().on_transmit([&](const sim::LoraPacket& p) { sent.push_back(p); });
    ASSERT_EQ(beginPacket(0), 1);
    (void)beginPacket(0);
    sendString("$ABCDEFGHI");
    board.radio().clear_transactions();

    EXPECT_EQ(endPacket(false), 1);

    ASSERT_EQ(sent.size(), 1u);
    const sim::LoraPacket& p = sent[0];
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "$ABCDEFGHI");
    EXPECT_EQ(p.freq_hz, 915000000u);
    EXPECT_EQ(p.sf, 7);
    EXPECT_EQ(p.bw_hz, 125000u);
    EXPECT_EQ(p.cr, 1);
    EXPECT_TRUE(p.explicit_header);
    EXPECT_FALSE(p.crc);
    EXPECT_EQ(p.power_dbm, 17);
    // At SF7 and 125 kHz a symbol lasts 1.024 ms: 12.25 symbols of preamble and 23 of header and
    // payload make 35.25 symbols, 36.096 ms.
    EXPECT_EQ(p.airtime, 36096 * sim::US);
    EXPECT_GE(now(), p.start + p.airtime);  // returned only after the packet was out

    const Accesses acc = radio_accesses();
    ASSERT_GE(acc.size(), 3u);
    EXPECT_EQ(acc.front(), W(RegOpMode, 0x83));
    EXPECT_EQ(acc[acc.size() - 2], R(RegIrqFlags, 0x08));
    EXPECT_EQ(acc.back(), W(RegIrqFlags, 0x08));
    // Everything between the transmit command and the last two accesses is polling that found no
    // flag. Writing the bound as i + 2 avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 2 < acc.size(); ++i) EXPECT_EQ(acc[i], R(RegIrqFlags, 0x00));
    EXPECT_EQ(board.radio().reg(RegIrqFlags), 0x00);
    EXPECT_EQ(board.radio().reg(RegOpMode), 0x81);  // back in standby by itself
    EXPECT_EQ(beginPacket(0), 1);                   // so the next packet opens at once
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(Sx1276Test, EndPacketAsyncReturnsAfter150msWithoutPolling) {
    bring_up();
    ASSERT_EQ(beginPacket(0), 1);
    sendString("$ABCDEFGHI");
    board.radio().clear_transactions();
    const sim::Time t0 = now();

    EXPECT_EQ(endPacket(true), 1);

    // One write and no polling: the call just waits. The packet needs about 36 ms, so it is out
    // long before the 150 ms are over, and its TxDone flag stays set until the next beginPacket
    // clears it through isTransmitting().
    EXPECT_EQ(radio_accesses(), (Accesses{W(RegOpMode, 0x83)}));
    EXPECT_GE(now() - t0, 150 * sim::MS);
    EXPECT_EQ(board.radio().reg(RegIrqFlags), 0x08);  // left for the next beginPacket
    EXPECT_EQ(beginPacket(0), 1);
    EXPECT_EQ(board.radio().reg(RegIrqFlags), 0x00);
}

TEST_F(Sx1276Test, EndPacketGivesUpWhenTxDoneNeverComes) {
    bring_up();
    // CRC lengthens the packet from 36.1 to 41.2 ms, and the time-out checked below is worked out
    // from the longer figure.
    enable_CRC();
    ASSERT_EQ(beginPacket(0), 1);
    sendString("$ABCDEFGHI");
    // The radio goes only after sendString, so every length read was answered and endPacket has a
    // whole packet to send.
    board.radio().set_present(false);  // the radio drops off the bus mid-packet
    const sim::Time t0 = now();

    EXPECT_EQ(endPacket(false), 0);

    // Twice the 41.2 ms a 10-byte packet with CRC is on the air, plus 20 ms:
    // then the node goes on, and brings the chip up again before its next
    // packet.
    EXPECT_GE(now() - t0, 2 * 41216 * sim::US + 20 * sim::MS);
    // The window runs from 102.4 to 122.4 ms, which leaves 20 ms for the polling itself.
    EXPECT_LT(now() - t0, 2 * 41216 * sim::US + 40 * sim::MS);
    EXPECT_EQ(configured, 0);
    // The last thing sent is the standby command.
    const auto& w = backend.accesses();
    std::vector<std::uint32_t> last_bytes;
    // Taken from the microcontroller side, where bytes are logged even with no radio on the bus.
    // Each access sends an address byte and then a data byte, so the last two entries are one
    // whole register write.
    for (const auto& a : w)
        if (a.write && a.address == pic32::SPI1BUF) last_bytes.push_back(a.value);
    ASSERT_GE(last_bytes.size(), 2u);
    EXPECT_EQ(last_bytes[last_bytes.size() - 2], 0x81u);  // RegOpMode | write
    EXPECT_EQ(last_bytes.back(), 0x81u);                  // standby
}

TEST_F(Sx1276Test, DelaysCountNominalTime) {
    const sim::Time t0 = now();
    wait_ms(0);
    // A zero wait must take no time at all, so the count has to be tested before the first delay.
    EXPECT_EQ(now(), t0);
    wait_ms(3);
    EXPECT_EQ(now() - t0, 3 * sim::MS);
    wait_us(15);
    EXPECT_EQ(now() - t0, 3 * sim::MS + 15 * 13 * sim::MS / 1300);
}

}  // namespace
