// The SX1276's supply and its SPI line failing as the part does: power
// removed and given back (its power-on reset), brown-outs, a chip that gets
// power in the middle of a frame, and glitched reads; and what the PIC32
// reads on a MISO nobody drives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;
using R = Sx1276;

// RD3's change-notice pull-up and pull-down (the board's own MISO has none).
constexpr Addr CNPUD = PORTD_BASE + PORT_CNPU_OFFSET;
constexpr Addr CNPDD = PORTD_BASE + PORT_CNPD_OFFSET;

class PowerTest : public ::testing::Test {
public:  // the cases' steps below use them too
    PowerTest() : board(Clocks{}, "node1"), bus(board) {
        board.radio().on_transmit([this](const LoraPacket& p) { sent.push_back(p); });
        bus.begin_lora();
        bus.wr(SPI1BRG, 3);  // frames of some 60 us, so the windows below are measured closely
        bus.write_reg(R::RegOpMode, 0x81);
        // Settings that differ from the reset values, so a reset shows.
        bus.write_reg(R::RegModemConfig1, 0x92);
        bus.write_reg(R::RegPaConfig, 0x8F);
        bus.write_reg(R::RegSymbTimeoutLsb, 0x20);
        bus.write_reg(R::RegFifoTxBaseAddr, 0x00);
        board.diagnostics().clear();
    }
    Sx1276& radio() { return board.radio(); }
    std::size_t misuse() { return board.diagnostics().count(Channel::Misuse); }
    std::size_t gaps() { return board.diagnostics().count(Channel::ModelGap); }
    // The mode bits the chip itself holds (no SPI access).
    unsigned mode() { return radio().reg(R::RegOpMode) & 0x07; }
    void wait_until_ready() { bus.wait(R::READY_AFTER_POWER_ON); }
    void send(std::uint8_t length) {
        bus.write_reg(R::RegFifoAddrPtr, 0x00);
        for (std::uint8_t i = 0; i < length; ++i) bus.write_reg(R::RegFifo, std::uint8_t('A' + i));
        bus.write_reg(R::RegPayloadLength, length);
        bus.write_reg(R::RegOpMode, 0x83);
    }
    void pull(Addr cnpx, bool on) { bus.field(cnpx, 1u << 3, on ? 1u << 3 : 0); }  // RD3 = SDI1

    Board board;
    FirmwareBus bus;
    std::vector<LoraPacket> sent;
};

// ------------------------------------------------ the power-on reset --

// How the supply went and came back, and what the chip was doing then.
struct PowerCase {
    const char* name;
    std::function<void(PowerTest&)> before;  // the chip's state when power goes
    std::function<void(PowerTest&)> outage;  // power removed and given back
};

void standing(PowerTest&) {}
void transmitting(PowerTest& t) {
    t.send(40);
    ASSERT_TRUE(t.board.radio().transmitting());
}
void rx_single(PowerTest& t) { t.bus.write_reg(R::RegOpMode, 0x86); }
void rx_continuous(PowerTest& t) { t.bus.write_reg(R::RegOpMode, 0x85); }
void in_reset(PowerTest& t) { t.bus.field(LATD, LATD_LATD7_MASK, 0); }  // NRESET held low: released below

void absent_present(PowerTest& t) {
    t.board.radio().set_present(false);
    t.bus.wait(3 * MS);
    t.board.radio().set_present(true);
}
void cycle_default(PowerTest& t) {
    t.board.radio().power_cycle();
    t.bus.wait(R::POWER_CYCLE_OFF);
}
void cycle_short(PowerTest& t) {
    t.board.radio().power_cycle(20 * US);
    t.bus.wait(20 * US);
}

class PowerOnReset : public PowerTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerOnReset, EveryRegisterAtItsResetValueInSleepWithNothingPending) {
    GetParam().before(*this);
    GetParam().outage(*this);
    ASSERT_TRUE(radio().present());
    EXPECT_TRUE(radio().powering_up());
    if ((bus.rd(LATD) & LATD_LATD7_MASK) == 0) bus.field(LATD, LATD_LATD7_MASK, LATD_LATD7_MASK);
    for (const RegisterRow& r : R::REGISTERS) {
        const std::uint8_t expected = r.addr == R::RegOpMode ? 0x08 : r.reset;  // SLEEP, FSK, LF
        EXPECT_EQ(radio().reg(r.addr), expected) << r.name;
    }
    for (std::size_t i = 0; i < radio().fifo().size(); ++i) ASSERT_EQ(radio().fifo()[i], 0) << "FIFO " << i;
    EXPECT_FALSE(radio().transmitting());
    EXPECT_FALSE(radio().listening());
    // Nothing from before the outage fires later: no TxDone, no RxTimeout,
    // no mode change.
    const std::size_t sent_before = sent.size();
    bus.wait(200 * MS);
    EXPECT_EQ(radio().reg(R::RegIrqFlags), 0x00);
    EXPECT_EQ(radio().reg(R::RegOpMode), 0x08);
    EXPECT_EQ(sent.size(), sent_before);
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(gaps(), 0u);
    // Over SPI it is the chip after power-up: FSK sleep, its version.
    EXPECT_EQ(bus.read_reg(R::RegOpMode), 0x08);
    EXPECT_EQ(bus.read_reg(R::RegVersion), R::VERSION);
}

INSTANTIATE_TEST_SUITE_P(Outages, PowerOnReset,
                         ::testing::Values(PowerCase{"AbsentThenPresent", standing, absent_present},
                                           PowerCase{"PowerCycle", standing, cycle_default},
                                           PowerCase{"ShortBrownOut", standing, cycle_short},
                                           PowerCase{"WhileTransmitting", transmitting, absent_present},
                                           PowerCase{"CycleWhileTransmitting", transmitting, cycle_short},
                                           PowerCase{"InRxSingle", rx_single, cycle_default},
                                           PowerCase{"InRxContinuous", rx_continuous, absent_present},
                                           PowerCase{"HeldInReset", in_reset, cycle_default}),
                         [](const auto& p) { return std::string(p.param.name); });

// Back from the power-on reset the chip takes the driver's bring-up as at
// first power-up: LoRa from SLEEP, then STANDBY, and it sends.
TEST_F(PowerTest, BringUpAgainAfterThePowerOnResetWorks) {
    radio().power_cycle();
    bus.wait(R::POWER_CYCLE_OFF);
    wait_until_ready();
    bus.write_reg(R::RegOpMode, 0x80);
    bus.write_reg(R::RegOpMode, 0x81);
    EXPECT_EQ(bus.read_reg(R::RegOpMode), 0x81);
    send(5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), 5u);
    EXPECT_EQ(misuse(), 0u);
}

// -------------------------------------------------- the not-ready window --

TEST_F(PowerTest, DuringItsPowerOnResetTheChipAnswersNothingAndTakesNoWrite) {
    radio().set_present(false);
    radio().set_present(true);
    const Time back = board.scheduler().now();
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x00);  // MISO floats: read low
    bus.write_reg(R::RegFrfMsb, 0xE4);
    pull(CNPUD, true);
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0xFF);  // with RD3's pull-up on
    pull(CNPUD, false);
    // Up to the end of the window, nothing; then the chip.
    const Time ready = back + R::READY_AFTER_POWER_ON;
    ASSERT_LT(board.scheduler().now() + 2 * MS, ready);
    bus.wait(ready - 2 * MS - board.scheduler().now());
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x00);  // a frame of some 60 us, then 1 ms between frames
    ASSERT_LT(board.scheduler().now(), ready);
    EXPECT_TRUE(radio().powering_up());
    bus.wait(ready - board.scheduler().now());
    EXPECT_FALSE(radio().powering_up());
    EXPECT_EQ(bus.read_reg(R::RegVersion), R::VERSION);
    EXPECT_EQ(bus.read_reg(R::RegFrfMsb), 0x6C);  // the write in the window was not taken
    // The firmware could not know: no misuse for it.
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(gaps(), 0u);
}

TEST_F(PowerTest, AccessTooSoonAfterTheBoardsOwnPowerUpIsMisuse) {
    board.power_on_reset();  // the PIC32 and the radio powered up together
    bus.config_spi();
    bus.deselect();
    bus.read_reg(R::RegVersion);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "before the chip is ready"), 1u);
}

TEST_F(PowerTest, NresetReleasedInThePowerOnResetKeepsItsEnd) {
    radio().set_present(false);
    bus.field(LATD, LATD_LATD7_MASK, 0);
    radio().set_present(true);
    bus.wait(1 * MS);
    bus.field(LATD, LATD_LATD7_MASK, LATD_LATD7_MASK);  // 5 ms from here ends before the POR's 10 ms
    bus.wait(6 * MS);
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x00);
    bus.wait(3 * MS);
    EXPECT_EQ(bus.read_reg(R::RegVersion), R::VERSION);
    EXPECT_EQ(misuse(), 0u);
}

// ------------------------------------------------------- without power --

struct IdleCase {
    const char* name;
    Addr pull;  // 0: none
    std::uint8_t reads;
};
class UndrivenMiso : public PowerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(UndrivenMiso, ReadsThePinsLevelAndNoDiagnostic) {
    if (GetParam().pull) pull(GetParam().pull, true);
    radio().clear_transactions();
    radio().set_present(false);
    EXPECT_EQ(bus.read_reg(R::RegVersion), GetParam().reads);
    EXPECT_EQ(bus.burst(R::RegOpMode, {0, 0, 0}), std::vector<std::uint8_t>(4, GetParam().reads));
    bus.write_reg(R::RegFrfMsb, 0x12);
    bus.reset_radio();  // NRESET pulses reach nothing
    bus.select();       // NSS low, clocks, and a byte with NSS high: nothing saw them
    bus.deselect();
    bus.spi_io(0x42);
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(gaps(), 0u);
    EXPECT_TRUE(radio().transactions().empty());
    // The chip's registers are the power-on reset's once power is back.
    radio().set_present(true);
    wait_until_ready();
    EXPECT_EQ(bus.read_reg(R::RegOpMode), 0x08);
    EXPECT_EQ(misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Board, UndrivenMiso,
                         ::testing::Values(IdleCase{"FloatingReadsLow", 0, 0x00},
                                           IdleCase{"PullUpOnRd3", CNPUD, 0xFF},
                                           IdleCase{"PullDownOnRd3", CNPDD, 0x00}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------- power back mid-frame --

// NSS fell while the chip had no power; power comes back and the firmware
// goes on clocking that frame. The chip saw no start: it ignores the frame
// to NSS's rise, then answers the next one.
struct MidFrameCase {
    const char* name;
    std::uint8_t first;               // the address byte sent before power came back
    std::vector<std::uint8_t> after;  // the bytes of the same frame after it
};
class MidFrame : public PowerTest, public ::testing::WithParamInterface<MidFrameCase> {};

TEST_P(MidFrame, IgnoredUntilNssRisesThenTheNextFrameIsHeard) {
    bus.write_reg(R::RegOpMode, 0x80);  // LoRa sleep: every register visible
    bus.read_reg(R::RegIrqFlags);       // the last address used: 0x12, next 0x13 (RegRxNbBytes)
    radio().set_present(false);
    bus.select();
    bus.spi_io(GetParam().first);
    radio().set_present(true);
    wait_until_ready();
    for (std::uint8_t b : GetParam().after) EXPECT_EQ(bus.spi_io(b), 0x00);
    bus.deselect();
    // In LoRa sleep again, then what the frame would have written.
    bus.write_reg(R::RegOpMode, 0x80);
    EXPECT_EQ(bus.read_reg(R::RegFrfMsb), 0x6C);
    EXPECT_EQ(bus.read_reg(R::RegFrfMid), 0x80);
    EXPECT_EQ(bus.read_reg(R::RegPaConfig), 0x4F);
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(gaps(), 0u);
    bus.write_reg(R::RegFrfMsb, 0xE4);
    EXPECT_EQ(bus.read_reg(R::RegFrfMsb), 0xE4);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MidFrame,
    ::testing::Values(MidFrameCase{"WriteBurstToFrf", 0x80 | R::RegFrfMsb, {0xE4, 0xC0, 0x00}},
                      MidFrameCase{"DataBytesAfterAStaleAddress", 0x80 | R::RegIrqFlags, {0xFF, 0x8F}},
                      MidFrameCase{"AddressByteAfterPower", 0x00, {0x80 | R::RegPaConfig, 0x8F}}),
    [](const auto& p) { return std::string(p.param.name); });

// --------------------------------------------------------- SPI glitches --

TEST_F(PowerTest, AGlitchLosesTheNextReadsAndTheChipCarriesOn) {
    radio().spi_glitch(3);
    bus.write_reg(R::RegFrfMsb, 0xE4);  // a write drives nothing on MISO: not one of the three
    EXPECT_EQ(bus.read_reg(R::RegVersion), 0x00);
    // A burst: each data byte is a read; the third arrives (RegSymbTimeoutLsb).
    EXPECT_EQ(bus.burst(R::RegModemConfig1, {0, 0, 0}), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x20}));
    EXPECT_EQ(radio().glitch_reads_left(), 0u);
    EXPECT_EQ(bus.read_reg(R::RegFrfMsb), 0xE4);
    EXPECT_EQ(bus.read_reg(R::RegVersion), R::VERSION);
    EXPECT_EQ(bus.read_reg(R::RegModemConfig1), 0x92);
    EXPECT_EQ(misuse(), 0u);
    EXPECT_EQ(gaps(), 0u);
}

TEST_F(PowerTest, AGlitchedFifoReadStillAdvancesThePointer) {
    send(4);  // "ABCD" at 0x00 .. 0x03
    bus.wait(100 * MS);
    bus.write_reg(R::RegFifoAddrPtr, 0x00);
    radio().spi_glitch(2);
    EXPECT_EQ(bus.burst(R::RegFifo, {0, 0, 0}), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 'C'}));
    EXPECT_EQ(radio().fifo_addr_ptr(), 0x03);
    EXPECT_EQ(misuse(), 0u);
}

TEST_F(PowerTest, AGlitchReadsTheLinesIdleLevel) {
    pull(CNPUD, true);
    radio().spi_glitch();
    EXPECT_EQ(bus.read_reg(R::RegModemConfig1), 0xFF);
    EXPECT_EQ(bus.read_reg(R::RegModemConfig1), 0x92);
}

TEST_F(PowerTest, APowerLossEndsAGlitch) {
    radio().spi_glitch(5);
    radio().power_cycle(1 * MS);
    bus.wait(1 * MS);
    wait_until_ready();
    EXPECT_EQ(bus.read_reg(R::RegVersion), R::VERSION);
}

// ------------------------------------------ power cycles and events --

TEST_F(PowerTest, PresentDuringABrownOutEndsItOnce) {
    radio().power_cycle(50 * MS);
    bus.wait(5 * MS);
    radio().set_present(true);
    wait_until_ready();
    bus.write_reg(R::RegOpMode, 0x80);
    bus.write_reg(R::RegFrfMsb, 0xE4);
    bus.wait(60 * MS);  // past the brown-out's own end: no second reset
    EXPECT_EQ(bus.read_reg(R::RegFrfMsb), 0xE4);
}

TEST_F(PowerTest, AbsentDuringABrownOutStaysAbsent) {
    radio().power_cycle(10 * MS);
    bus.wait(5 * MS);
    radio().set_present(false);
    bus.wait(100 * MS);
    EXPECT_FALSE(radio().present());
}

TEST_F(PowerTest, APowerCycleOfAChipWithoutPowerLeavesIt) {
    radio().set_present(false);
    radio().power_cycle(10 * MS);
    bus.wait(100 * MS);
    EXPECT_FALSE(radio().present());
}

TEST_F(PowerTest, ABrownOutInABrownOutEndsAtTheLaterEnd) {
    radio().power_cycle(30 * MS);
    bus.wait(10 * MS);
    radio().power_cycle(5 * MS);  // would end at 15 ms: the first one's 30 ms counts
    bus.wait(15 * MS);
    EXPECT_FALSE(radio().present());
    bus.wait(5 * MS);
    EXPECT_TRUE(radio().present());
    radio().power_cycle(5 * MS);
    bus.wait(1 * MS);
    radio().power_cycle(20 * MS);  // later than the first: it counts
    bus.wait(10 * MS);
    EXPECT_FALSE(radio().present());
    bus.wait(11 * MS);
    EXPECT_TRUE(radio().present());
}

TEST_F(PowerTest, TheBoardsPowerOnResetDoesNotReachARadioWithoutSupply) {
    radio().set_present(false);
    board.power_on_reset();
    EXPECT_FALSE(radio().present());
    radio().power_cycle(20 * MS);  // nothing to cycle: it stays without
    bus.wait(50 * MS);
    EXPECT_FALSE(radio().present());
    radio().set_present(true);
    EXPECT_TRUE(radio().powering_up());
    // In a brown-out, the board's reset leaves its end where it was.
    radio().power_cycle(20 * MS);
    bus.wait(5 * MS);
    board.power_on_reset();
    EXPECT_FALSE(radio().present());
    bus.wait(15 * MS);
    EXPECT_TRUE(radio().present());
}

TEST_F(PowerTest, PresentOnAChipWithPowerChangesNothing) {
    bus.write_reg(R::RegOpMode, 0x85);
    radio().set_present(true);
    EXPECT_TRUE(radio().listening());
    EXPECT_EQ(bus.read_reg(R::RegModemConfig1), 0x92);
}

// ---------------------------------------- reception never dead in RX --

// Modem settings no packet has (a read-modify-write built on a read that
// was not answered): the chip is in RX, searching for nothing, and an RX
// single still ends with RxTimeout.
TEST_F(PowerTest, RxWithReservedSettingsStillTimesOut) {
    bus.write_reg(R::RegModemConfig2, 0x00);  // SF 0
    bus.select();
    bus.spi_io(0x80 | R::RegOpMode);
    bus.spi_io(0x86);
    bus.deselect();
    const Time entered = board.scheduler().now();
    EXPECT_TRUE(radio().listening());
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "reserved modem settings"), 1u);
    // SymbTimeout 0x20 symbols, timed as at SF6 (the bandwidth is 500 kHz).
    const Time timeout = 0x20 * R::symbol_time(6, 500000);
    bus.wait(timeout - 200 * US);
    EXPECT_EQ(mode(), unsigned(R::RXSINGLE));
    bus.wait(entered + timeout + 1 * US - board.scheduler().now());
    EXPECT_EQ(radio().reg(R::RegIrqFlags) & R::IRQ_RX_TIMEOUT, R::IRQ_RX_TIMEOUT);
    EXPECT_EQ(mode(), unsigned(R::STDBY));
    bus.write_reg(R::RegOpMode, 0x85);
    EXPECT_TRUE(radio().listening());
}

}  // namespace
