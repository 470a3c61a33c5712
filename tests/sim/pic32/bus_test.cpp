// SFR bus: reset values, SET/CLR/INV twins, unmodelled addresses, ports and
// pin levels, pin select, system unlock and software reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;

// Gives each test a fresh board. rd and wr go straight to the chip's SFR bus, while bus performs
// its accesses as firmware would, on the board's clock; tests that care about time use the latter.
class BoardTest : public ::testing::Test {
protected:
    // Must stay ahead of bus: members are built in declaration order and bus is constructed from
    // board.
    Board board;
    FirmwareBus bus{board};
    // Register constants are virtual addresses and the SFR bus takes physical ones, so PHYS
    // converts first: 0xBF80FA54 arrives, and is named in diagnostics, as 0x1F80FA54.
    std::uint32_t rd(Addr a) { return board.chip().sfr_read(PHYS(a)); }
    void wr(Addr a, std::uint32_t v) { board.chip().sfr_write(PHYS(a), v); }
};

// ------------------------------------------------------------ reset values --

struct ResetCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    Addr reg;
    std::uint32_t expected;
};

class ResetValues : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValues, ReadsThePowerOnValue) {
    EXPECT_EQ(rd(GetParam().reg), GetParam().expected);
    // The same after a power-on reset that follows other writes.
    wr(GetParam().reg, 0x5A5A5A5A);
    // The reset has to replace whatever part of 0x5A5A5A5A the register kept. DEVID keeps none of
    // it, so for that case the second read merely repeats the first.
    board.power_on_reset();
    EXPECT_EQ(rd(GetParam().reg), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sfr, ResetValues,
    ::testing::Values(ResetCase{"ANSELB", ANSELB, 0xFFFF}, ResetCase{"ANSELC", ANSELC, 0xF000},
                      ResetCase{"ANSELD", ANSELD, 0x000E}, ResetCase{"ANSELE", ANSELE, 0x00F4},
                      ResetCase{"ANSELF", ANSELF, 0x0000}, ResetCase{"TRISB", TRISB, 0xFFFF},
                      ResetCase{"TRISC", TRISC, 0xF000}, ResetCase{"TRISD", TRISD, 0x0FFF},
                      ResetCase{"TRISE", TRISE, 0x00FF}, ResetCase{"TRISF", TRISF, 0x003B},
                      ResetCase{"ODCD", ODCD, 0}, ResetCase{"INTCON", INTCON, 0},
                      ResetCase{"CHECON", CHECON, 0x7}, ResetCase{"CFGCON", CFGCON, 0x8},
                      ResetCase{"DEVID", DEVID, 0x0580A053}, ResetCase{"RCON", RCON, 0x3},
                      ResetCase{"RSWRST", RSWRST, 0}, ResetCase{"SPI1CON", SPI1CON, 0},
                      ResetCase{"SPI1STAT", SPI1STAT, 0}, ResetCase{"SDI1R", SDI1R, 0},
                      ResetCase{"RPD5R", RPD5R, 0}, ResetCase{"U1RXR", U1RXR, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Writing all ones and reading back yields the mask of implemented bits. Bits outside the mask are
// dropped without a ModelGap report, and ANSELF, which has no bits at all, still counts as
// modelled.
TEST_F(BoardTest, WritesKeepOnlyImplementedBits) {
    wr(TRISF, 0xFFFFFFFF);
    wr(LATC, 0xFFFFFFFF);
    wr(ANSELF, 0xFFFFFFFF);
    wr(INTCON, 0xFFFFFFFF);
    wr(RPE5R, 0xFFFFFFFF);
    EXPECT_EQ(rd(TRISF), 0x003Bu);  // RF0, RF1, RF3, RF4, RF5
    EXPECT_EQ(rd(LATC), 0xF000u);
    EXPECT_EQ(rd(ANSELF), 0u);
    // Implemented are bits 0 to 4 (0x1F), 8, 9, 10 and 12 (0x1700) and 16 (0x10000). The intcon()
    // accessor below must agree with what the bus reads.
    EXPECT_EQ(rd(INTCON), 0x0001171Fu);
    EXPECT_EQ(rd(RPE5R), 0xFu);
    EXPECT_EQ(board.chip().intcon(), 0x0001171Fu);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// ------------------------------------------------------------ SET/CLR/INV --

struct TwinCase {
    const char* name;
    Addr reg;
    std::uint32_t before;
    // Offset of the SET, CLR or INV twin, added to the address of reg.
    Addr twin;
    std::uint32_t operand;
    std::uint32_t after;
};

class Twins : public BoardTest, public ::testing::WithParamInterface<TwinCase> {};

// One write to a twin must change the base register as a read, a modification and a write would,
// and the implemented-bit mask still applies to the result.
TEST_P(Twins, ReadModifyWriteThroughTheModel) {
    const auto& c = GetParam();
    wr(c.reg, c.before);
    wr(c.reg + c.twin, c.operand);
    EXPECT_EQ(rd(c.reg), c.after);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// Worked values: CLR gives 0x0FFF & ~0x0090 = 0x0F6F, and INV gives 0x1000 ^ 0x1001 = 0x0001. The
// masked case sets 0xFFFF in TRISF, but only 0x003B exists there.
INSTANTIATE_TEST_SUITE_P(Sfr, Twins,
                         ::testing::Values(TwinCase{"LATD_SET", LATD, 0x0010, SCI_SET, 0x0081, 0x0091},
                                           TwinCase{"TRISD_CLR", TRISD, 0x0FFF, SCI_CLR, 0x0090, 0x0F6F},
                                           TwinCase{"TRISF_SET_masked", TRISF, 0x0000, SCI_SET, 0xFFFF,
                                                    0x003B},
                                           TwinCase{"INTCON_INV", INTCON, 0x1000, SCI_INV, 0x1001, 0x0001},
                                           TwinCase{"SPI1BRG_SET", SPI1BRG, 0x0100, SCI_SET, 0x00E8, 0x01E8},
                                           TwinCase{"CHECON_CLR", CHECON, 0x0007, SCI_CLR, 0x0005, 0x0002}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BoardTest, PortTwinsActOnTheLatchNotOnThePins) {
    wr(LATB, 0x0001);  // RB0..RB15 still inputs, pins read 0
    // Working from the pins would compute 0 | 2 = 2 and lose RB0 from the latch; working from the
    // latch gives 1 | 2 = 3.
    wr(PORTB + SCI_SET, 0x0002);
    EXPECT_EQ(rd(LATB), 0x0003u);
}

// An access that hits no model reads 0, drops the write and leaves one ModelGap entry. It is a
// limit of the simulator, not a firmware fault, so the Misuse channel stays empty.
TEST_F(BoardTest, UnmodelledAddressesReadZeroAndSaySo) {
    EXPECT_EQ(rd(IFS1), 0u);
    wr(IEC1, 0xFFFFFFFF);
    EXPECT_EQ(rd(IEC1), 0u);
    EXPECT_EQ(board.chip().sfr_read(PHYS(SPI1BUF) + SCI_SET), 0u);  // SPI1BUF has no twins
    EXPECT_EQ(rd(LATD + SCI_INV), 0u);                              // reading a twin: not modelled
    EXPECT_EQ(board.chip().sfr_read(0x1FC00000), 0u);               // boot flash: not on this bus
    // One entry for each of the six accesses: IFS1 read, IEC1 written and read, the SPI1BUF twin,
    // the LATD twin and the boot flash address. The two for IEC1 carry its physical address,
    // 0x1F881070.
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 6u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "0x1F881070"), 2u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "outside the SFR block"), 1u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

// What a debugger reads and writes: the registers as the firmware would read
// them, without a read's side effect (here the software reset a read of an
// armed RSWRST fires), and nothing reported on any channel.
TEST_F(BoardTest, DebuggerAccessesHaveNoReadSideEffectAndReportNothing) {
    int fired = 0;
    // The callback just counts and does not reset the chip, so the arming below stays in place
    // until the final read.
    board.chip().on_software_reset = [&] { ++fired; };
    wr(SYSKEY, SYSKEY_KEY1);
    wr(SYSKEY, SYSKEY_KEY2);
    wr(RSWRST, RSWRST_SWRST_MASK);
    std::uint32_t v = 0;
    // Unlike sfr_read, debug_read takes the virtual address as it is, without PHYS.
    ASSERT_TRUE(board.chip().debug_read(RSWRST, &v, 4));
    EXPECT_EQ(v & RSWRST_SWRST_MASK, RSWRST_SWRST_MASK);
    EXPECT_EQ(fired, 0) << "the debugger's read fired the reset";

    std::uint8_t bytes[16];
    // Filled with a non-zero pattern so that the zeros checked below must have been written by
    // debug_read.
    std::fill(std::begin(bytes), std::end(bytes), 0xAA);
    ASSERT_TRUE(board.chip().debug_read(IFS1, bytes, sizeof bytes));  // no register there
    for (std::uint8_t b : bytes) EXPECT_EQ(b, 0u);
    const std::uint8_t one = 0x0A;                             // RD9 and RD11 (RD12..15 do not exist)
    // Byte 1 of the little-endian register holds bits 8 to 15, so 0x0A lands as 0x0A00, which is
    // bits 9 and 11.
    ASSERT_TRUE(board.chip().debug_write(LATD + 1, &one, 1));  // a byte store into an SFR
    EXPECT_EQ(rd(LATD) & 0xFF00u, 0x0A00u);
    // Within the SFR block an address without a model still accepts the access; only addresses
    // past the block make the call return false.
    ASSERT_TRUE(board.chip().debug_write(IEC1, &one, 1));  // nothing modelled there
    EXPECT_FALSE(board.chip().debug_read(0xBF900000u, &v, 4)) << "past the SFR block nothing answers";
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);

    // Kept for last: it shows that the register was still armed after all the debugger accesses,
    // so the earlier zero count was not due to a failed unlock.
    rd(RSWRST);
    EXPECT_EQ(fired, 1) << "the firmware's read does fire it";
}

// The write is discarded and reported as Misuse rather than ModelGap, because the register is
// modelled and the firmware is what went wrong.
TEST_F(BoardTest, DevidIsReadOnly) {
    wr(DEVID, 0);
    EXPECT_EQ(rd(DEVID), 0x0580A053u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "DEVID"), 1u);
}

// ------------------------------------------------------------------ ports --

TEST_F(BoardTest, PinLevelsFollowDirectionDriveAndPulls) {
    Pic32Ports& p = board.chip().ports();
    const Pin rb9{'B', 9};
    EXPECT_FALSE(p.level(rb9));  // undriven input idles low by default
    p.drive(rb9, true);
    EXPECT_TRUE(p.level(rb9));
    EXPECT_EQ(rd(PORTB), 0u);  // RB9 is analog at reset: the digital input reads 0
    wr(ANSELB, 0);
    EXPECT_EQ(rd(PORTB), 1u << 9);
    // nullopt takes the outside driver away, which leaves the level to the pull-up enabled next.
    p.drive(rb9, std::nullopt);
    wr((PORTB_BASE + PORT_CNPU_OFFSET), 1u << 9);
    EXPECT_EQ(rd(PORTB), 1u << 9);  // pull-up
    // The pull-up is still on here, so the 0 read after switching to output shows the latch
    // overriding it.
    wr(LATB, 0);
    // Clears bit 9 alone, so the other pins of the port stay inputs.
    wr(TRISB, ~(1u << 9));  // output: LAT wins
    EXPECT_TRUE(p.is_output(rb9));
    EXPECT_EQ(rd(PORTB), 0u);
    wr(PORTB, 1u << 9);  // PORT writes go to LAT
    EXPECT_EQ(rd(LATB), 1u << 9);
    EXPECT_TRUE(p.level(rb9));
    wr(ODCB, 1u << 9);  // open drain with LAT 1: released, the pull-up holds it
    // With the pull-up gone nothing holds RB9, and it falls back to idle low. A push-pull output
    // with LAT 1 would still read high, so this tells the two modes apart.
    wr((PORTB_BASE + PORT_CNPU_OFFSET), 0);
    EXPECT_FALSE(p.level(rb9));
    EXPECT_THROW(p.level(Pin{'C', 0}), std::invalid_argument);  // RC0 is not on the package
}

TEST_F(BoardTest, WatchersSeeEveryChangeWithItsTime) {
    std::vector<std::pair<bool, Time>> seen;
    const int id =
        board.chip().ports().watch(Pin{'D', 4}, [&](Pin, bool lvl, Time t) { seen.emplace_back(lvl, t); });
    // RD4 (radio NSS) idles high; making it an output with LAT 0 pulls it low.
    EXPECT_TRUE(board.chip().ports().level(Pin{'D', 4}));
    bus.field(TRISD, TRISD_TRISD4_MASK, 0);
    // Read right after the access, so the expected list also demands that an edge is stamped with
    // the time at which that access ends.
    const Time t_low = board.scheduler().now();
    bus.field(LATD, LATD_LATD4_MASK, LATD_LATD4_MASK);
    const Time t_high = board.scheduler().now();
    bus.field(LATD, LATD_LATD7_MASK, LATD_LATD7_MASK);  // another pin: not reported
    bus.field(LATD, LATD_LATD4_MASK, LATD_LATD4_MASK);  // no change: not reported
    const std::vector<std::pair<bool, Time>> expected = {{false, t_low}, {true, t_high}};
    EXPECT_EQ(seen, expected);
    // The callback holds seen by reference, and seen is destroyed before the fixture's board is.
    board.chip().ports().unwatch(id);
    // A real change from 1 to 0, which would have been reported if the watcher were still
    // registered.
    bus.field(LATD, LATD_LATD4_MASK, 0);
    EXPECT_EQ(seen.size(), 2u);
}

// -------------------------------------------------------------------- PPS --

TEST_F(BoardTest, PinSelectStoresFourBitCodes) {
    wr(U1RXR, U1RXR_RPF1);
    // Four bits are stored: 0x18 & 0xF = 8, both in the register and in the code that pps()
    // returns.
    wr(RPD5R, 0x18);
    EXPECT_EQ(board.chip().pps().code(U1RXR), 4u);
    EXPECT_EQ(board.chip().pps().code(RPD5R), 8u);
    EXPECT_EQ(rd(RPD5R), 8u);
    wr(0xBF80FA54, 1);  // U1CTSR: not modelled
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "0x1F80FA54"), 1u);
}

// ------------------------------------------------ unlock and software reset --

struct Op {
    // False makes this a read of reg, and value is then ignored.
    bool write;
    Addr reg;
    std::uint32_t value;
};
struct ResetSeqCase {
    const char* name;
    std::vector<Op> ops;
    int fired;
    // Expected number of Misuse entries over the whole sequence.
    std::size_t misuse;
};

class SoftwareReset : public BoardTest, public ::testing::WithParamInterface<ResetSeqCase> {};

TEST_P(SoftwareReset, FiresOnlyAfterUnlockArmAndRead) {
    int fired = 0;
    // Counting without resetting lets the remaining operations run on the same state.
    board.chip().on_software_reset = [&] { ++fired; };
    for (const Op& op : GetParam().ops) {
        if (op.write)
            wr(op.reg, op.value);
        else
            rd(op.reg);
    }
    EXPECT_EQ(fired, GetParam().fired);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), GetParam().misuse);
}

constexpr Op LOCK{true, SYSKEY, SYSKEY_LOCK}, KEY1{true, SYSKEY, SYSKEY_KEY1},
    KEY2{true, SYSKEY, SYSKEY_KEY2};
constexpr Op ARM{true, RSWRST, RSWRST_SWRST_MASK}, FIRE{false, RSWRST, 0};

// A key sequence that is out of order, interrupted by another register access or followed by a
// relock leaves RSWRST locked. The ARM write is then ignored, the read finds nothing armed, and
// the sequence totals one misuse. Leaving out ARM or FIRE is legal, so those two cases expect no
// entry.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SoftwareReset,
    ::testing::Values(ResetSeqCase{"unlock_arm_read", {LOCK, KEY1, KEY2, ARM, FIRE}, 1, 0},
                      ResetSeqCase{
                          "arm_with_set_twin", {KEY1, KEY2, {true, RSWRST + SCI_SET, 1}, FIRE}, 1, 0},
                      ResetSeqCase{"locked_arm_ignored", {ARM, FIRE}, 0, 1},
                      ResetSeqCase{"keys_swapped", {KEY2, KEY1, ARM, FIRE}, 0, 1},
                      ResetSeqCase{"access_between_keys", {KEY1, {false, PORTD, 0}, KEY2, ARM, FIRE}, 0, 1},
                      ResetSeqCase{"relocked_before_arm", {KEY1, KEY2, LOCK, ARM, FIRE}, 0, 1},
                      ResetSeqCase{"armed_but_not_read", {KEY1, KEY2, ARM}, 0, 0},
                      ResetSeqCase{"read_without_arm", {KEY1, KEY2, FIRE}, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BoardTest, SoftwareResetRecordsSwrAndRestoresTheSfrs) {
    // Here the callback really resets the chip, and it does so from inside the read of RSWRST.
    board.chip().on_software_reset = [&] { board.chip().software_reset(); };
    // INTCON and TRISD are moved off their reset values first, otherwise the checks below could
    // not show that they were restored.
    wr(INTCON, INTCON_MVEC_MASK);
    wr(TRISD, 0);
    wr(KEY1.reg, KEY1.value);
    wr(KEY2.reg, KEY2.value);
    wr(RSWRST, 1);
    rd(RSWRST);
    // POR and BOR are still set from power-on: a software reset adds SWR and clears neither.
    EXPECT_EQ(rd(RCON), RCON_POR_MASK | RCON_BOR_MASK | RCON_SWR_MASK);
    EXPECT_EQ(rd(INTCON), 0u);
    EXPECT_EQ(rd(TRISD), 0x0FFFu);
    EXPECT_EQ(rd(RSWRST), 0u);
}

}  // namespace
