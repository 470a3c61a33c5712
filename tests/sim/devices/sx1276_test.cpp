// SX1276 behind SPI1, driven through the SFR bus as the firmware drives it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;
using R = Sx1276;

// Shared fixture: a board whose radio has just been through an NRESET pulse, so the chip is in FSK
// standby (RegOpMode 0x09), with an empty transaction log and no diagnostics. Tests can therefore
// compare absolute counts and index frames from 0.
class RadioTest : public ::testing::Test {
protected:
    // The clocks are a parameter so that a derived fixture can run the same set-up at another
    // speed. Both logs are cleared last; otherwise the set-up's own traffic and reports would be
    // counted against the test.
    explicit RadioTest(Clocks clocks = {}) : board(clocks, "node1"), bus(board) {
        board.radio().on_transmit([this](const LoraPacket& p) { sent.push_back(p); });
        bus.config_spi();
        bus.deselect();  // NSS is low from config_SPI until the first TranDisable
        bus.reset_radio();
        board.radio().clear_transactions();
        board.diagnostics().clear();
    }
    Sx1276& radio() { return board.radio(); }
    std::size_t misuse() { return board.diagnostics().count(Channel::Misuse); }
    // Two writes are needed: the LoRa bit changes only in SLEEP or on the way into it. Writing
    // 0x81 straight from the reset state would leave 0x01 and log one misuse.
    void lora_standby() {
        bus.write_reg(R::RegOpMode, 0x80);
        bus.write_reg(R::RegOpMode, 0x81);
    }

    // Declared before bus, which is constructed with a reference to it; members are initialised in
    // this order.
    Board board;
    FirmwareBus bus;
    // Filled by the transmit callback as soon as the chip enters TX, not when the packet ends, so
    // a test can read a packet's start and airtime while it is still on air.
    std::vector<LoraPacket> sent;
};

// ------------------------------------------------------------ reset values --

struct RegCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::uint8_t addr, value;
};
class RadioResetValues : public RadioTest, public ::testing::WithParamInterface<RegCase> {};

// Reads without entering LoRa mode, so the table holds only addresses outside 0x0D..0x3F. The last
// check covers every diagnostic channel, not just misuse.
TEST_P(RadioResetValues, ReadOverSpiAfterReset) {
    EXPECT_EQ(bus.read_reg(GetParam().addr), GetParam().value);
    EXPECT_EQ(board.diagnostics().entries().size(), 0u);
}

// RegOpMode reads 0x09: mode 1, standby, with bit 3 set and the LoRa bit clear.
INSTANTIATE_TEST_SUITE_P(
    LoRaPage, RadioResetValues,
    ::testing::Values(RegCase{"RegOpMode", R::RegOpMode, 0x09}, RegCase{"RegFrfMsb", R::RegFrfMsb, 0x6C},
                      RegCase{"RegFrfMid", R::RegFrfMid, 0x80}, RegCase{"RegFrfLsb", R::RegFrfLsb, 0x00},
                      RegCase{"RegPaConfig", R::RegPaConfig, 0x4F}, RegCase{"RegOcp", R::RegOcp, 0x2B},
                      RegCase{"RegLna", R::RegLna, 0x20}, RegCase{"RegVersion", R::RegVersion, 0x12},
                      RegCase{"RegPaDac", R::RegPaDac, 0x84}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RadioTest, LoRaPageResetValues) {
    lora_standby();  // 0x0D..0x3F are the LoRa page only in LoRa mode
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
        {R::RegFifoAddrPtr, 0x00},    {R::RegFifoTxBaseAddr, 0x80},   {R::RegFifoRxBaseAddr, 0x00},
        {R::RegIrqFlags, 0x00},       {R::RegModemConfig1, 0x72},     {R::RegModemConfig2, 0x70},
        {R::RegSymbTimeoutLsb, 0x64}, {R::RegPreambleMsb, 0x00},      {R::RegPreambleLsb, 0x08},
        {R::RegPayloadLength, 0x01},  {R::RegMaxPayloadLength, 0xFF}, {R::RegModemConfig3, 0x00},
        {R::RegSyncWord, 0x12}};
    // The name is streamed into the message because a failure inside a loop would otherwise not
    // tell which register it was.
    for (const auto& [addr, value] : expected) {
        EXPECT_EQ(bus.read_reg(addr), value) << R::reg_name(addr);
    }
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// Every register of the LoRa page but the FIFO port, RegOpMode and RegIrqFlags
// (they have rules of their own, tested below): its name, its value after
// reset, and whether a write sticks or is refused as misuse naming it.
// Registers only the modem writes have no documented reset value: 0x00 here.
struct RegisterCase {
    const char* name;
    std::uint8_t addr, reset;
    // False means that a write must leave the reset value in place and log exactly one misuse.
    bool writable;
};
// GoogleTest finds this by argument-dependent lookup and prints the register's name for a case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }
class RadioRegisterMap : public RadioTest, public ::testing::WithParamInterface<RegisterCase> {};

// 0x5A equals none of the reset values in the table, so the second read tells a write that stuck
// from one that was ignored. It also shows that a writable register keeps all eight bits.
TEST_P(RadioRegisterMap, ResetValueNameAndAccess) {
    const RegisterCase& c = GetParam();
    lora_standby();
    EXPECT_STREQ(R::reg_name(c.addr), c.name);
    EXPECT_EQ(bus.read_reg(c.addr), c.reset);
    bus.write_reg(c.addr, 0x5A);
    EXPECT_EQ(bus.read_reg(c.addr), c.writable ? 0x5A : c.reset);
    const std::string refused = std::string("write of 0x5A to read-only ") + c.name + ": ignored";
    // The count by text shows that the refusal names the register and the value; the total on the
    // next line shows that nothing else was reported.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, refused), c.writable ? 0u : 1u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), c.writable ? 0u : 1u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// Addresses are spelled as numbers here, not taken from the chip's constants, so the check of
// reg_name ties each name to its address independently.
INSTANTIATE_TEST_SUITE_P(
    LoRaPage, RadioRegisterMap,
    ::testing::Values(
        RegisterCase{"RegFrfMsb", 0x06, 0x6C, true}, RegisterCase{"RegFrfMid", 0x07, 0x80, true},
        RegisterCase{"RegFrfLsb", 0x08, 0x00, true}, RegisterCase{"RegPaConfig", 0x09, 0x4F, true},
        RegisterCase{"RegPaRamp", 0x0A, 0x09, true}, RegisterCase{"RegOcp", 0x0B, 0x2B, true},
        RegisterCase{"RegLna", 0x0C, 0x20, true}, RegisterCase{"RegFifoAddrPtr", 0x0D, 0x00, true},
        RegisterCase{"RegFifoTxBaseAddr", 0x0E, 0x80, true},
        RegisterCase{"RegFifoRxBaseAddr", 0x0F, 0x00, true},
        RegisterCase{"RegFifoRxCurrentAddr", 0x10, 0x00, false},
        RegisterCase{"RegIrqFlagsMask", 0x11, 0x00, true}, RegisterCase{"RegRxNbBytes", 0x13, 0x00, false},
        RegisterCase{"RegRxHeaderCntValueMsb", 0x14, 0x00, false},
        RegisterCase{"RegRxHeaderCntValueLsb", 0x15, 0x00, false},
        RegisterCase{"RegRxPacketCntValueMsb", 0x16, 0x00, false},
        RegisterCase{"RegRxPacketCntValueLsb", 0x17, 0x00, false},
        RegisterCase{"RegModemStat", 0x18, 0x10, false}, RegisterCase{"RegPktSnrValue", 0x19, 0x00, false},
        RegisterCase{"RegPktRssiValue", 0x1A, 0x00, false}, RegisterCase{"RegRssiValue", 0x1B, 0x00, false},
        RegisterCase{"RegHopChannel", 0x1C, 0x00, false}, RegisterCase{"RegModemConfig1", 0x1D, 0x72, true},
        RegisterCase{"RegModemConfig2", 0x1E, 0x70, true},
        RegisterCase{"RegSymbTimeoutLsb", 0x1F, 0x64, true}, RegisterCase{"RegPreambleMsb", 0x20, 0x00, true},
        RegisterCase{"RegPreambleLsb", 0x21, 0x08, true}, RegisterCase{"RegPayloadLength", 0x22, 0x01, true},
        RegisterCase{"RegMaxPayloadLength", 0x23, 0xFF, true}, RegisterCase{"RegHopPeriod", 0x24, 0x00, true},
        RegisterCase{"RegFifoRxByteAddr", 0x25, 0x00, false},
        RegisterCase{"RegModemConfig3", 0x26, 0x00, true}, RegisterCase{"RegSyncWord", 0x39, 0x12, true},
        RegisterCase{"RegDioMapping1", 0x40, 0x00, true}, RegisterCase{"RegDioMapping2", 0x41, 0x00, true},
        RegisterCase{"RegVersion", 0x42, 0x12, false}, RegisterCase{"RegPaDac", 0x4D, 0x84, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Bit 7 of the address byte marks a write: RegPaConfig is 0x09, so its write goes out as 0x89,
// while the read of 0x42 goes out unchanged.
TEST_F(RadioTest, FramesShowAddressPhaseZeroAndTheOldValueOnWrite) {
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x12);
    bus.write_reg(R::RegPaConfig, 0x8F);
    ASSERT_EQ(radio().transactions().size(), 2u);
    const auto& rd = radio().transactions()[0];
    EXPECT_EQ(rd.mosi, (std::vector<std::uint8_t>{0x42, 0x00}));
    EXPECT_EQ(rd.miso, (std::vector<std::uint8_t>{0x00, 0x12}));
    const auto& wr = radio().transactions()[1];
    EXPECT_EQ(wr.mosi, (std::vector<std::uint8_t>{0x89, 0x8F}));
    EXPECT_EQ(wr.miso, (std::vector<std::uint8_t>{0x00, 0x4F}));  // value before the write
    // The frame's start and end must enclose both bytes, hence longer than two byte times.
    EXPECT_GT(wr.end - wr.start, 2 * board.chip().spi1().byte_time());
    EXPECT_EQ(radio().reg(R::RegPaConfig), 0x8F);
}

// Three bytes from 0x06 land in 0x06, 0x07 and 0x08. The read takes four, so its last one comes
// from 0x09 and shows the untouched 0x4F. The result has five entries because the first is what
// MISO carried during the address byte.
TEST_F(RadioTest, BurstAdvancesTheAddress) {
    bus.burst(0x80 | R::RegFrfMsb, {0xE4, 0xC0, 0x00});
    EXPECT_EQ(bus.burst(R::RegFrfMsb, {0, 0, 0, 0}),
              (std::vector<std::uint8_t>{0x00, 0xE4, 0xC0, 0x00, 0x4F}));  // ... then RegPaConfig
}

// --------------------------------------------------- RegOpMode LoRa-bit rule --

struct OpModeCase {
    const char* name;
    // Each of these must be legal in itself: the test stops if they log a misuse, so the expected
    // count belongs to the final write alone.
    std::vector<std::uint8_t> before;  // RegOpMode writes from the reset state 0x09
    std::uint8_t write, expected;
    std::size_t misuse;
};
class RadioOpMode : public RadioTest, public ::testing::WithParamInterface<OpModeCase> {};

// A refused change of the LoRa bit does not refuse the whole write: the mode bits are still taken
// and only bit 7 keeps its old value.
TEST_P(RadioOpMode, LongRangeModeChangesOnlyAroundSleep) {
    for (std::uint8_t v : GetParam().before) bus.write_reg(R::RegOpMode, v);
    ASSERT_EQ(misuse(), 0u);
    bus.write_reg(R::RegOpMode, GetParam().write);
    EXPECT_EQ(bus.read_reg(R::RegOpMode), GetParam().expected);
    EXPECT_EQ(misuse(), GetParam().misuse);
}

// From 0x09, writing 0x81 gives 0x01: standby is taken, the LoRa bit is not. From 0x81, writing
// 0x00 is allowed because the new mode is SLEEP. 0xB8 reads back as 0x88, since bits 4 and 5 are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Rule, RadioOpMode,
    ::testing::Values(OpModeCase{"fsk_standby_write_lora_sleep", {}, 0x80, 0x80, 0},
                      OpModeCase{"fsk_standby_write_lora_standby", {}, 0x81, 0x01, 1},
                      OpModeCase{"fsk_sleep_write_lora_standby", {0x00}, 0x81, 0x81, 0},
                      OpModeCase{"lora_sleep_write_fsk_standby", {0x80}, 0x01, 0x01, 0},
                      OpModeCase{"lora_standby_write_fsk_standby", {0x80, 0x81}, 0x01, 0x81, 1},
                      OpModeCase{"lora_standby_write_fsk_sleep", {0x80, 0x81}, 0x00, 0x00, 0},
                      OpModeCase{"lora_standby_write_fstx", {0x80, 0x81}, 0x82, 0x82, 0},
                      OpModeCase{"reserved_bits_read_zero", {0x80}, 0xB8, 0x88, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// --------------------------------------------------------------------- FIFO --

TEST_F(RadioTest, FifoPointerAdvancesAndWraps) {
    lora_standby();
    // Starting at 0xFE makes three bytes cross the end of the 256-byte FIFO: they go to 0xFE, 0xFF
    // and 0x00, leaving the pointer at 0x01.
    bus.write_reg(R::RegFifoAddrPtr, 0xFE);
    // Unlike other registers, the FIFO port does not advance the register address in a burst; if
    // it did, the second byte would land in RegOpMode.
    bus.burst(0x80 | R::RegFifo, {0x11, 0x22, 0x33});  // one frame, all into the FIFO
    EXPECT_EQ(radio().fifo()[0xFE], 0x11);
    EXPECT_EQ(radio().fifo()[0xFF], 0x22);
    EXPECT_EQ(radio().fifo()[0x00], 0x33);
    EXPECT_EQ(bus.read_reg(R::RegFifoAddrPtr), 0x01);
    bus.write_reg(R::RegFifo, 0x44);  // single access: one byte, pointer + 1
    EXPECT_EQ(radio().fifo_addr_ptr(), 0x02);
    // Reads move the same pointer as writes. From 0xFF they return 0x22, 0x33 and 0x44 out of
    // 0xFF, 0x00 and 0x01, and the pointer ends at 0x02.
    bus.write_reg(R::RegFifoAddrPtr, 0xFF);
    EXPECT_EQ(bus.burst(R::RegFifo, {0, 0, 0}), (std::vector<std::uint8_t>{0x00, 0x22, 0x33, 0x44}));
    EXPECT_EQ(radio().fifo_addr_ptr(), 0x02);
}

TEST_F(RadioTest, SleepClearsTheFifoAndLocksIt) {
    lora_standby();
    bus.write_reg(R::RegFifoAddrPtr, 0x10);
    bus.write_reg(R::RegFifo, 0x5A);
    bus.write_reg(R::RegOpMode, 0x80);  // LoRa sleep
    // Looked up in the model directly, because an SPI read of the FIFO is refused in SLEEP and
    // would return 0x00 whatever the memory held.
    EXPECT_EQ(radio().fifo()[0x10], 0x00);
    bus.write_reg(R::RegFifo, 0x77);
    EXPECT_EQ(bus.read_reg(R::RegFifo), 0x00);
    // One report for the refused write and one for the refused read.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "SLEEP"), 2u);
    EXPECT_EQ(radio().fifo_addr_ptr(), 0x11) << "ignored accesses do not move the pointer";
    bus.write_reg(R::RegOpMode, 0x81);
    // The pointer still stands at 0x11 after the first write, so it is set back to the cell that
    // held 0x5A.
    bus.write_reg(R::RegFifoAddrPtr, 0x10);
    EXPECT_EQ(bus.read_reg(R::RegFifo), 0x00) << "FIFO kept cleared after waking";
}

// ------------------------------------------------------------- time on air --

struct ToaCase {
    int payload;
    double crc_off_ms, crc_on_ms;
};
class TimeOnAir : public ::testing::TestWithParam<ToaCase> {};

// The arguments in order are spreading factor, bandwidth in Hz, coding rate (1 for 4/5), preamble
// symbols, explicit header, CRC, low data rate optimisation and payload bytes.
TEST_P(TimeOnAir, MatchesTheTableAtResetSettings) {
    const auto& c = GetParam();
    // Adding 0.5 rounds to the nearest microsecond; a product such as 36.096 * 1000 may fall just
    // under the integer, and the cast would truncate it.
    EXPECT_EQ(Sx1276::time_on_air(7, 125000, 1, 8, true, false, false, c.payload),
              static_cast<Time>(c.crc_off_ms * 1000 + 0.5) * US);
    EXPECT_EQ(Sx1276::time_on_air(7, 125000, 1, 8, true, true, false, c.payload),
              static_cast<Time>(c.crc_on_ms * 1000 + 0.5) * US);
}

// The payload is sent in blocks of 5 symbols, 5.12 ms at SF7. With 10 bytes the CRC needs one more
// block, 36.096 to 41.216 ms; with 26 bytes it fits in the last block, so both times are equal.
INSTANTIATE_TEST_SUITE_P(Sf7Bw125Cr45, TimeOnAir,
                         ::testing::Values(ToaCase{10, 36.096, 41.216}, ToaCase{26, 61.696, 61.696},
                                           ToaCase{36, 77.056, 77.056}, ToaCase{76, 133.376, 138.496},
                                           ToaCase{99, 169.216, 169.216}),
                         [](const ::testing::TestParamInfo<ToaCase>& p) {
                             return std::to_string(p.param.payload) + "_bytes";
                         });

TEST(TimeOnAirOther, Sf9ThirteenBytesCrcOn) {
    // 12.25 preamble symbols, 8 fixed ones and 4 blocks of 5 make 40.25 symbols; at 4.096 ms each
    // that is 164.864 ms. A 14th byte still fits in the fourth block, so the time below is the
    // same.
    EXPECT_EQ(Sx1276::time_on_air(9, 125000, 1, 8, true, true, false, 13), 164864 * US);
    // 14 bytes: 4 blocks of 4/5 symbols; implicit header or no CRC saves one, LDRO costs one.
    const Time base = Sx1276::time_on_air(9, 125000, 1, 8, true, true, false, 14);
    const Time block = 5 * 4096 * US;  // 5 symbols of 4.096 ms
    EXPECT_EQ(base, 164864 * US + 0);
    EXPECT_EQ(Sx1276::time_on_air(9, 125000, 1, 8, false, true, false, 14), base - block);
    EXPECT_EQ(Sx1276::time_on_air(9, 125000, 1, 8, true, true, true, 14), base + block);
}

// ------------------------------------------------------------- transmission --

TEST_F(RadioTest, TransmissionRaisesTxDoneAfterTheAirtimeAndReturnsToStandby) {
    // The driver's bring-up and packet, at the chip's default modem settings.
    bus.write_reg(R::RegOpMode, 0x80);
    // The three bytes form 0xE4C000; in steps of 32 MHz / 2^19 that is the 915000000 Hz checked
    // below.
    bus.write_reg(R::RegFrfMsb, 0xE4);
    bus.write_reg(R::RegFrfMid, 0xC0);
    bus.write_reg(R::RegFrfLsb, 0x00);
    // The reset value is 0x80, but the payload is written from FIFO address 0x00, so the transmit
    // base has to be moved there.
    bus.write_reg(R::RegFifoTxBaseAddr, 0x00);
    bus.write_reg(R::RegPaDac, 0x84);
    // The low four bits, 15, plus 2 give the 17 dBm expected in the packet.
    bus.write_reg(R::RegPaConfig, 0x8F);
    bus.write_reg(R::RegOpMode, 0x81);
    bus.write_reg(R::RegFifoAddrPtr, 0x00);
    // Ten characters, so the expected airtime is the table's 36.096 ms for 10 bytes with CRC off.
    const std::string text = "$ABCDEFGHI";
    for (char ch : text) bus.write_reg(R::RegFifo, static_cast<std::uint8_t>(ch));
    bus.write_reg(R::RegPayloadLength, static_cast<std::uint8_t>(text.size()));

    // The frame is driven by hand so that the clock can be read between the data byte and NSS's
    // rise, which bounds the packet's start closely.
    bus.select();
    bus.spi_io(0x80 | R::RegOpMode);
    bus.spi_io(0x83);
    const Time t_start = board.scheduler().now();  // the data byte completed a little earlier
    bus.deselect();
    ASSERT_EQ(sent.size(), 1u);
    const LoraPacket& p = sent[0];
    EXPECT_LE(p.start, t_start);
    EXPECT_EQ(p.from, "node1");
    EXPECT_EQ(p.frf, 0xE4C000u);
    EXPECT_EQ(p.freq_hz, 915000000u);
    EXPECT_EQ(p.sf, 7);
    EXPECT_EQ(p.bw_hz, 125000u);
    EXPECT_EQ(p.cr, 1);
    EXPECT_TRUE(p.explicit_header);
    EXPECT_FALSE(p.crc);
    EXPECT_EQ(p.power_dbm, 17);
    EXPECT_EQ(p.airtime, 36096 * US);
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), text);

    const Time t_done = p.start + p.airtime;
    // One tick before the end, then the end itself. The registers are read from the model because
    // an SPI read takes simulated time and would run past the moment being checked.
    board.scheduler().advance_to(t_done - 1);
    EXPECT_EQ(radio().reg(R::RegIrqFlags), 0x00) << "TxDone before the packet is out";
    EXPECT_EQ(radio().reg(R::RegOpMode), 0x83);
    board.scheduler().advance_to(t_done);
    EXPECT_EQ(radio().reg(R::RegIrqFlags), R::IRQ_TX_DONE);
    EXPECT_EQ(radio().reg(R::RegOpMode), 0x81);
    EXPECT_EQ(bus.read_reg(R::RegIrqFlags), R::IRQ_TX_DONE);
    // Writing the flag's own bit back as 1 clears it.
    bus.write_reg(R::RegIrqFlags, R::IRQ_TX_DONE);
    EXPECT_EQ(bus.read_reg(R::RegIrqFlags), 0x00);
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

TEST_F(RadioTest, ResetPulseCancelsTransmissionAndRestoresRegisters) {
    lora_standby();
    // Any length other than the reset value 0x01 would do; it lets the last check show that the
    // registers were restored.
    bus.write_reg(R::RegPayloadLength, 20);
    bus.write_reg(R::RegOpMode, 0x83);
    ASSERT_EQ(sent.size(), 1u);
    bus.reset_radio();
    // Runs past the moment when TxDone would have come; if the reset had left that event pending,
    // the flag and the mode would show it.
    board.scheduler().advance(sent[0].airtime);
    EXPECT_EQ(bus.read_reg(R::RegOpMode), 0x09);
    EXPECT_EQ(radio().reg(R::RegIrqFlags), 0x00);
    EXPECT_EQ(radio().reg(R::RegPayloadLength), 0x01);
}

// ------------------------------------------------------------------ misuse --

struct MisuseCase {
    const char* name;
    // Receives the board too, for cases that must move the simulated clock themselves.
    std::function<void(FirmwareBus&, Board&)> act;
    const char* text;  // expected in the single Misuse report
};
class RadioMisuse : public RadioTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(RadioMisuse, IsReportedOnceWithTheByteConcerned) {
    GetParam().act(bus, board);
    EXPECT_EQ(misuse(), 1u);
    // The total above and this count together mean that the only report is the expected one. If
    // not, the last message is printed; the emptiness test is needed because back() on an empty
    // list is undefined.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, GetParam().text), 1u)
        << (board.diagnostics().entries().empty() ? "" : board.diagnostics().entries().back().message);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, RadioMisuse,
    ::testing::Values(MisuseCase{"wrong_spi_mode",
                                 [](FirmwareBus& b, Board&) {
                                     // Clearing CKE changes the clock edge the data moves on. Both
                                     // bytes of the read go out in the wrong mode, yet one report
                                     // is expected, naming the first.
                                     b.field(SPI1CON, SPIxCON_CKE_MASK, 0);
                                     b.read_reg(R::RegVersion);
                                 },
                                 "mode 1 used (byte 0x42)"},
                      MisuseCase{"byte_with_nss_high", [](FirmwareBus& b, Board&) { b.spi_io(0x42); },
                                 "byte 0x42 exchanged while NSS is high"},
                      MisuseCase{"nss_rises_mid_frame",
                                 [](FirmwareBus& b, Board& bd) {
                                     b.select();
                                     // Writing the buffer directly starts the byte without waiting
                                     // for it, so the next line raises NSS while it is still being
                                     // shifted.
                                     b.wr(SPI1BUF, 0x42);
                                     b.deselect();
                                     // Lets the interrupted byte finish before the diagnostics are
                                     // counted.
                                     bd.scheduler().advance(2 * MS);
                                 },
                                 "NSS changed in the middle of a frame (byte 0x42)"},
                      MisuseCase{"read_only_register",
                                 [](FirmwareBus& b, Board&) { b.write_reg(R::RegVersion, 0x13); },
                                 "write of 0x13 to read-only RegVersion"},
                      MisuseCase{"payload_length_zero",
                                 [](FirmwareBus& b, Board&) {
                                     // Reaches LoRa standby the legal way; going straight to 0x83
                                     // from reset would log a second misuse and spoil the count.
                                     b.write_reg(R::RegOpMode, 0x80);
                                     b.write_reg(R::RegOpMode, 0x81);
                                     b.write_reg(R::RegPayloadLength, 0);
                                     b.write_reg(R::RegOpMode, 0x83);
                                 },
                                 "RegPayloadLength = 0"},
                      MisuseCase{"lora_bit_outside_sleep",
                                 [](FirmwareBus& b, Board&) { b.write_reg(R::RegOpMode, 0x81); },
                                 "RegOpMode write of 0x81 changes LongRangeMode outside SLEEP"},
                      MisuseCase{"access_in_reset",
                                 [](FirmwareBus& b, Board&) {
                                     b.field(LATD, LATD_LATD7_MASK, 0);
                                     b.read_reg(R::RegVersion);
                                 },
                                 "byte 0x42 sent while NRESET holds the chip in reset"},
                      MisuseCase{"access_too_soon_after_reset",
                                 [](FirmwareBus& b, Board&) {
                                     b.field(LATD, LATD_LATD7_MASK, 0);
                                     b.wait(1 * MS);
                                     b.field(LATD, LATD_LATD7_MASK, LATD_LATD7_MASK);
                                     // 1 ms falls inside the 5 ms the chip needs after NRESET
                                     // rises.
                                     b.wait(1 * MS);
                                     b.select();
                                     b.spi_io(0x42);
                                     b.deselect();
                                 },
                                 "byte 0x42 sent before the chip is ready"}),
    [](const auto& p) { return std::string(p.param.name); });

class FastClockRadioTest : public RadioTest {
protected:
    // SPI1 is clocked from the 40 MHz peripheral clock, and SCK is that divided by 2 * (BRG + 1),
    // so divider 0 can exceed the chip's limit.
    FastClockRadioTest() : RadioTest(Clocks{80'000'000, 40'000'000}) {}
};

TEST_F(FastClockRadioTest, SckAboveTenMegahertzIsMisuse) {
    bus.wr(SPI1BRG, 1);  // 40 MHz / 4 = 10 MHz: still in range
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x12);
    EXPECT_EQ(misuse(), 0u);
    bus.wr(SPI1BRG, 0);  // 20 MHz
    // The chip does not answer a frame that is too fast, and the whole two-byte frame counts as
    // one misuse.
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x00);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "SCK at 20000000 Hz (byte 0x42)"), 1u);
    EXPECT_EQ(misuse(), 1u);
}

// --------------------------------------------------------------- model gaps --

TEST_F(RadioTest, UnmodelledRegistersAndCadAreModelGaps) {
    // 0x2C lies in the range that belongs to the LoRa page only in LoRa mode. Being there already
    // also means that 0x87 does not change the LoRa bit, so no misuse is mixed in.
    lora_standby();
    EXPECT_EQ(bus.read_reg(0x2C), 0x00);  // not in the register table
    bus.write_reg(R::RegOpMode, 0x87);    // CAD
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "0x2C"), 1u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "CAD"), 1u);
    EXPECT_EQ(misuse(), 0u);
}

}  // namespace

namespace {

// The firmware's own order: config_SPI makes NSS (RD4) and NRESET (RD7)
// outputs without writing their latches, so until begin's reset pulse and the
// first TranDisable they carry whatever the latches powered up with. The
// first access answers whatever that was.
class RadioBringUp : public ::testing::TestWithParam<std::optional<std::uint32_t>> {};

// Builds its own board instead of using the fixture, which deselects the radio before its reset
// pulse and so would hide the latch state under test.
TEST_P(RadioBringUp, FirstAccessAfterConfigAndResetPulseAnswers) {
    sim::Board board;
    // Must come before the power-on reset, which is when the latches take these values.
    board.chip().ports().set_power_on_latches(GetParam());
    board.power_on_reset();
    simtest::FirmwareBus bus(board);
    bus.config_spi();
    bus.reset_radio();
    EXPECT_EQ(bus.read_reg(sim::Sx1276::RegVersion), 0x12);
    EXPECT_EQ(board.diagnostics().count(sim::Channel::Misuse), 0u);
    EXPECT_EQ(board.diagnostics().count(sim::Channel::ModelGap), 0u);
}

// An empty optional selects the port model's own power-up pattern instead of a given value.
INSTANTIATE_TEST_SUITE_P(Latches, RadioBringUp,
                         ::testing::Values(std::optional<std::uint32_t>{0x0000},
                                           std::optional<std::uint32_t>{0xFFFF}, std::nullopt),
                         [](const ::testing::TestParamInfo<std::optional<std::uint32_t>>& p) {
                             // The first test asks whether a value is present, the second whether
                             // it is non-zero: 0x0000 is present but zero, so it is named all_low
                             // and not power_up_pattern.
                             return std::string(!p.param   ? "power_up_pattern"
                                                : *p.param ? "all_high"
                                                           : "all_low");
                         });

}  // namespace
