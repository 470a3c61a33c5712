// The SX1276 driver when the radio stops answering, browns out or comes back:
// no register write built from a read the chip did not answer, and the
// bring-up run again by the next packet call.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/bus/spi_slave.h"
#include "sim/pic32/spi.h"
#include "sx1276.h"

using namespace testing_support;
using namespace SX1276;

namespace {

using Accesses = std::vector<RadioAccess>;

// Whatever the SDI1 line floats to while no chip drives it: a second slave
// on the bus that drives `level` while the radio is away. With `back_after`
// set, it gives the radio back after that many frames of its own (the chip
// returning between the read and the write of a read-modify-write).
class FloatingMiso : public sim::SpiSlave {
public:
    explicit FloatingMiso(sim::Sx1276& radio) : radio_(radio) {}
    std::optional<std::uint8_t> exchange(std::uint8_t, sim::Time, sim::SpiMode, double) override {
        if (radio_.present()) return std::nullopt;
        if (back_after && --*back_after == 0) {
            radio_.set_present(true);
            back_after.reset();
        }
        return level;
    }
    std::uint8_t level = 0x00;
    std::optional<int> back_after;

private:
    sim::Sx1276& radio_;
};

// One packet the way the transmitting nodes send it; -1 when the radio was
// not ready within 40 tries (10 s).
int send(const char* text) {
    for (int tries = 0; beginPacket(0) == 0; ++tries) {
        if (tries == 40) return -1;
        wait_ms(250);
    }
    (void)beginPacket(0);
    sendString(text);
    return endPacket(false);
}

class RadioFaultTest : public BoardFixture {
protected:
    void SetUp() override {
        board.chip().spi1().attach(&floating);
        board.scheduler().advance(20 * sim::MS);
        config_SPI();
        TranDisable();
        ASSERT_EQ(begin(915000000), 1);
        enable_CRC();
        board.radio().clear_transactions();
        backend.clear_log();
        board.radio().on_transmit([this](const sim::LoraPacket& p) { sent.push_back(p); });
    }
    // Every register write the driver sent, whoever was there to take it
    // (the address bytes with bit 7 set), but the mode commands (standby,
    // transmit), which are constants and not built on any read.
    std::vector<std::uint8_t> writes_sent() {
        std::vector<std::uint8_t> w;
        bool address = true;
        for (const RegisterAccess& a : backend.accesses()) {
            if (!a.write || a.address != pic32::SPI1BUF) continue;
            const std::uint8_t reg = static_cast<std::uint8_t>(a.value & 0x7F);
            if (address && (a.value & 0x80) && reg != RegOpMode) w.push_back(reg);
            address = !address;
        }
        return w;
    }
    // The radio holds the whole set-up of a bring-up with CRC on.
    void expect_set_up() {
        auto& r = board.radio();
        EXPECT_EQ(r.reg(RegFrfMsb), 0xE4);
        EXPECT_EQ(r.reg(RegFrfMid), 0xC0);
        EXPECT_EQ(r.reg(RegFrfLsb), 0x00);
        EXPECT_EQ(r.reg(RegPaConfig), 0x8F);
        EXPECT_EQ(r.reg(RegLna), 0x23);
        EXPECT_EQ(r.reg(RegModemConfig2), 0x74);
        EXPECT_EQ(r.reg(RegModemConfig1), 0x72);
    }

    FloatingMiso floating{board.radio()};
    std::vector<sim::LoraPacket> sent;
};

// A read-modify-write whose read the chip did not answer: the driver writes
// nothing, says the chip lost its set-up, and the next packet call brings it
// up again. MISO floating low, high, or anywhere.
struct RmwCase {
    const char* name;
    std::uint8_t miso;
    void (*call)();
    bool packet_open = false;  // opened while the chip still answered
};

class UnansweredReadTest : public RadioFaultTest, public ::testing::WithParamInterface<RmwCase> {};

TEST_P(UnansweredReadTest, NothingBuiltOnItIsWritten) {
    if (GetParam().packet_open) {
        ASSERT_EQ(beginPacket(0), 1);
    }
    floating.level = GetParam().miso;
    board.radio().set_present(false);
    backend.clear_log();
    GetParam().call();
    EXPECT_EQ(writes_sent(), std::vector<std::uint8_t>{}) << "a register written from a read nobody answered";
    EXPECT_EQ(configured, 0);
}

// The chip comes back between the read and the write: a RegModemConfig1 of
// 0x00 (7.8 kHz, a reserved coding rate) is never written, nor anything else
// made of the read.
class ChipBackForTheWriteTest : public RadioFaultTest, public ::testing::WithParamInterface<RmwCase> {};

TEST_P(ChipBackForTheWriteTest, NothingMadeOfTheReadIsWritten) {
    if (GetParam().packet_open) {
        ASSERT_EQ(beginPacket(0), 1);
    }
    floating.level = GetParam().miso;
    floating.back_after = 2;  // answers the read's two bytes, then the chip is back
    board.radio().set_present(false);
    backend.clear_log();
    GetParam().call();
    EXPECT_EQ(writes_sent(), std::vector<std::uint8_t>{});
    // Back through its power-on reset, and nothing written into it since.
    EXPECT_EQ(board.radio().reg(RegModemConfig1), 0x72);
    EXPECT_EQ(board.radio().reg(RegModemConfig2), 0x70);
    EXPECT_EQ(configured, 0);
}

// The read-modify-writes, each on its own.
const RmwCase RMW_CASES[] = {
    {"explicit_header_miso_low", 0x00, [] { explicitHeaderMode(); }},
    {"explicit_header_miso_high", 0xFF, [] { explicitHeaderMode(); }},
    {"explicit_header_miso_0x73", 0x72 ^ 0x01, [] { explicitHeaderMode(); }},
    {"implicit_header_miso_high", 0xFF, [] { implicitHeaderMode(); }},
    {"enable_crc_miso_low", 0x00, [] { enable_CRC(); }},
    {"enable_crc_miso_0x70", 0x70, [] { enable_CRC(); }},
    {"payload_length_miso_0x01", 0x01, [] { sendString("x"); }, true},
    {"payload_length_miso_high", 0xFF, [] { sendString("x"); }, true},
};
// The packet calls, which read before they write.
const RmwCase PACKET_CALL_CASES[] = {
    {"begin_packet_miso_low", 0x00, [] { (void)beginPacket(0); }},
    {"begin_packet_miso_high", 0xFF, [] { (void)beginPacket(0); }},
    {"begin_packet_miso_0x81", 0x81, [] { (void)beginPacket(0); }},
    {"parse_packet_miso_low", 0x00, [] { (void)parse_packet(0); }},
    {"parse_packet_miso_high", 0xFF, [] { (void)parse_packet(0); }},
    {"parse_packet_miso_0x72", 0x72, [] { (void)parse_packet(0); }},
    {"parse_packet_miso_0x5a", 0x5A, [] { (void)parse_packet(0); }},
};

std::string case_name(const ::testing::TestParamInfo<RmwCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(ReadModifyWrites, UnansweredReadTest, ::testing::ValuesIn(RMW_CASES), case_name);
INSTANTIATE_TEST_SUITE_P(PacketCalls, UnansweredReadTest, ::testing::ValuesIn(PACKET_CALL_CASES), case_name);
INSTANTIATE_TEST_SUITE_P(ReadModifyWrites, ChipBackForTheWriteTest, ::testing::ValuesIn(RMW_CASES),
                         case_name);

TEST_F(RadioFaultTest, BeginBuildsNothingOnAnLnaReadThatIsNotTheResetValue) {
    // A chip that answers RegVersion and then not: MISO 0x12 on every read.
    floating.level = 0x12;
    board.radio().set_present(false);
    EXPECT_EQ(begin(915000000), 0);
    for (std::uint8_t reg : writes_sent()) EXPECT_NE(reg, RegLna);
    EXPECT_EQ(configured, 0);
}

// A chip that browned out comes back from its power-on reset: FSK standby
// (RegOpMode 0x09), 434 MHz, no CRC. The next packet call finds it so, runs
// the bring-up again and sends its packet with the node's settings.
struct ReturnCase {
    const char* name;
    void (*before)();  // how far the node got when the chip browned out
};

class BrownOutTest : public RadioFaultTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(BrownOutTest, TheNextPacketGoesOutWithTheNodesSettings) {
    GetParam().before();
    board.radio().power_on_reset();
    board.scheduler().advance(sim::Sx1276::READY_AFTER_POWER_ON);
    sent.clear();

    EXPECT_EQ(send("$ABCDEFGHI"), 1) << diagnostics_text();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "$ABCDEFGHI");
    EXPECT_EQ(sent[0].freq_hz, 915000000u);
    EXPECT_TRUE(sent[0].crc);
    EXPECT_EQ(sent[0].power_dbm, 17);
    EXPECT_EQ(configured, 1);
    expect_set_up();
}

INSTANTIATE_TEST_SUITE_P(Instants, BrownOutTest,
                         ::testing::Values(ReturnCase{"between_packets", [] {}},
                                           ReturnCase{"packet_open",
                                                      [] {
                                                          ASSERT_EQ(beginPacket(0), 1);
                                                          sendString("$ABC");
                                                      }},
                                           ReturnCase{"after_a_packet", [] { ASSERT_EQ(send("first"), 1); }}),
                         [](const ::testing::TestParamInfo<ReturnCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(RadioFaultTest, APacketFilledWhileTheChipIsAwayIsDroppedWhole) {
    ASSERT_EQ(beginPacket(0), 1);
    sendString("$ABC");
    board.radio().set_present(false);
    backend.clear_log();
    sendString("DEFGHI");  // the first length read fails: nothing more is sent
    EXPECT_EQ(endPacket(false), 0);
    EXPECT_EQ(writes_sent(), std::vector<std::uint8_t>{});
    EXPECT_EQ(backend.accesses().size() > 0, true);

    board.radio().set_present(true);
    sent.clear();
    EXPECT_EQ(send("$ABCDEFGHI"), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "$ABCDEFGHI");
}

TEST_F(RadioFaultTest, WhileTheChipIsAwayBeginPacketTriesTheBringUpAndReturns0) {
    board.radio().set_present(false);
    EXPECT_EQ(beginPacket(0), 0);
    EXPECT_EQ(beginPacket(0), 0);
    EXPECT_EQ(writes_sent(), std::vector<std::uint8_t>{});
    // Nothing to send, and no transmission started on a chip that may be back.
    sendString("x");
    board.radio().set_present(true);
    EXPECT_EQ(endPacket(false), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(beginPacket(0), 1);
    expect_set_up();
}

// Corvel: a chip that came back from its power-on reset is set up again and
// listens; one that sits in RX single past any time-out and any packet (a
// reception that never ends) is set up again too.
TEST_F(RadioFaultTest, AReceiverBackFromABrownOutListensAgain) {
    ASSERT_EQ(parse_packet(0), 0);
    ASSERT_EQ(board.radio().reg(RegOpMode), 0x86);
    board.radio().power_on_reset();
    board.scheduler().advance(sim::Sx1276::READY_AFTER_POWER_ON);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parse_packet(0), 0);
    EXPECT_EQ(configured, 1);
    EXPECT_EQ(board.radio().reg(RegOpMode), 0x86);
    EXPECT_TRUE(board.radio().listening());
    expect_set_up();
}

TEST_F(RadioFaultTest, AReceptionThatNeverEndsBringsTheChipUpAgain) {
    ASSERT_EQ(parse_packet(0), 0);
    // RegOpMode reads RX single, but the modem is not searching: no time-out
    // will ever come.
    idle();
    board.radio().poke(RegOpMode, 0x86);
    const sim::Time t0 = now();
    while (configured && now() - t0 < 3 * sim::SEC) (void)parse_packet(0);
    EXPECT_EQ(configured, 0) << "still waiting after 3 s";
    EXPECT_GE(now() - t0, 1 * sim::SEC);
    EXPECT_LT(now() - t0, 1100 * sim::MS);
    (void)parse_packet(0);  // the bring-up
    (void)parse_packet(0);  // arms
    EXPECT_TRUE(board.radio().listening());
}

TEST_F(RadioFaultTest, AStartOtherThanTheRxBaseIsNotFollowed) {
    auto& r = board.radio();
    r.poke(RegRxNbBytes, 10);
    r.poke(RegFifoRxCurrentAddr, 0xF0);  // RX single starts at the base, 0
    r.poke(RegIrqFlags, 0x40);
    backend.clear_log();
    EXPECT_EQ(parse_packet(0), 0);
    for (std::uint8_t reg : writes_sent()) EXPECT_NE(reg, RegFifoAddrPtr);
    EXPECT_EQ(configured, 0);
}

TEST_F(RadioFaultTest, ALengthThatChangesWhileDrainingEndsThePacket) {
    auto& r = board.radio();
    r.poke(RegRxNbBytes, 10);
    r.poke(RegFifoRxCurrentAddr, 0x00);
    r.poke(RegIrqFlags, 0x40);
    ASSERT_EQ(parse_packet(0), 10);
    EXPECT_EQ(available(), 10);
    (void)read();
    floating.level = 0xFF;  // gone: the length reads 255
    r.set_present(false);
    EXPECT_EQ(available(), 0);
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(configured, 0);
}

}  // namespace
