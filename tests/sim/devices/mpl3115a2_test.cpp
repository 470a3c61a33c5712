// MPL3115A2 on I2C1, driven through the SFR bus as the firmware drives it:
// reset values, the register pointer and its wraps, reads with and without
// repeated START, STANDBY / ACTIVE rules, conversion timing, data-ready flags,
// output formats, the scenario ranges and an absent sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/devices/atmosphere.h"
#include "support/firmware_bus.h"
#include "support/i2c_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;
using simtest::I2cMaster;
using M = Mpl3115a2;
using Bytes = std::vector<std::uint8_t>;

// Seven-bit bus address. On the wire it is shifted left with the direction in bit 0, so a write
// opens with 0xC0 and a read with 0xC1.
constexpr std::uint8_t ADDR = 0x60;

// Every test gets a fresh board, with a bus master wired to it. Two views of the sensor are used
// side by side: read() and write() are real I2C transactions with all their side effects, while
// sensor().reg() and poke() reach a register without bus traffic. Checks that must not disturb the
// flags use reg().
class AltimeterTest : public ::testing::Test {
protected:
    AltimeterTest() : bus(board), i2c(board, bus) {
        i2c.config(0x15);
        // Drops whatever the set-up logged, so the exact counts in the tests cover their own
        // traffic alone.
        board.diagnostics().clear();
    }
    Mpl3115a2& sensor() { return board.altimeter(); }
    std::uint8_t read(std::uint8_t reg) { return i2c.read_reg(ADDR, reg); }
    void write(std::uint8_t reg, std::uint8_t v) { i2c.write_reg(ADDR, reg, v); }
    // Register write, STOP, then a read transaction of its own.
    Bytes read_after_stop(std::uint8_t reg, int n) {
        i2c.start();
        i2c.put(ADDR << 1);
        i2c.put(reg);
        // The STOP here, in place of a repeated START, is the point of this helper: it ends the
        // transaction that set the pointer, and the sensor then reads from STATUS instead of reg.
        i2c.stop();
        i2c.start();
        i2c.put(ADDR << 1 | 1);
        Bytes out;
        // The argument of get() is the acknowledge bit the master sends: 0 asks for another byte,
        // 1 on the last one tells the sensor to release SDA so that the STOP can be made.
        for (int i = 0; i < n; ++i) out.push_back(i2c.get(i == n - 1 ? 1 : 0));
        i2c.stop();
        return out;
    }
    // The driver's set-up with a chosen CTRL_REG1 (standby first, then SBYB).
    Time go_active(std::uint8_t ctrl1 = 0xB8, std::uint8_t cfg = 0x07) {
        // Written with SBYB clear because the sensor refuses changes to the settings in ACTIVE.
        // With the default, 0xB8 goes out first and 0xB9 last. The returned time is the zero point
        // for the conversion schedule.
        write(M::CTRL_REG1, ctrl1);
        write(M::PT_DATA_CFG, cfg);
        write(M::CTRL_REG1, ctrl1 | M::SBYB);
        // The sensor takes the byte at the end of its ACK slot: the last Write event.
        const auto& ev = board.chip().i2c1().events();
        // Searched from the end because the STOP follows the data byte in the event log.
        for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            if (it->kind == I2cEvent::Kind::Write) return it->time;
        }
        // The ASSERT macros need a function returning void, so this records a non-fatal failure
        // and lets the caller go on with time 0.
        ADD_FAILURE() << "no write on the bus";
        return 0;
    }
    // Takes an absolute time, whereas scheduler().advance() is relative. Deadlines counted from
    // go_active() therefore do not drift by the time the bus transfers take in between.
    void run_to(Time t) { board.scheduler().advance_to(t); }
    // The text is a fragment of the message, so the tests that use this also pin the wording of
    // the diagnostics.
    std::size_t misuse(const std::string& text) { return board.diagnostics().count(Channel::Misuse, text); }

    // Declaration order is construction order: bus is built on board, and i2c on both, so board
    // has to stay first.
    Board board;
    FirmwareBus bus;
    I2cMaster i2c;
};

// ------------------------------------------------------------ reset values --

struct RegCase {
    // Becomes the suffix of the generated test name, here and in the other case structs.
    // GoogleTest wants it unique within the suite and made of letters, digits and underscores.
    const char* name;
    std::uint8_t addr, value;
};
class AltimeterResetValues : public AltimeterTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(AltimeterResetValues, ReadOverI2c) {
    EXPECT_EQ(read(GetParam().addr), GetParam().value);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Map, AltimeterResetValues,
    ::testing::Values(RegCase{"STATUS", M::STATUS, 0x00}, RegCase{"OUT_P_MSB", M::OUT_P_MSB, 0x00},
                      RegCase{"WHO_AM_I", M::WHO_AM_I, 0xC4}, RegCase{"SYSMOD", M::SYSMOD, 0x00},
                      RegCase{"PT_DATA_CFG", M::PT_DATA_CFG, 0x00},
                      RegCase{"BAR_IN_MSB", M::BAR_IN_MSB, 0xC5}, RegCase{"BAR_IN_LSB", M::BAR_IN_LSB, 0xE7},
                      RegCase{"CTRL_REG1", M::CTRL_REG1, 0x00}, RegCase{"CTRL_REG2", M::CTRL_REG2, 0x00},
                      RegCase{"OFF_H", M::OFF_H, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AltimeterTest, PowerOnResetRestoresEveryRegisterAndStopsConversions) {
    write(M::OFF_T, 0x10);
    write(M::BAR_IN_MSB, 0x01);
    go_active(0x80);
    board.scheduler().advance(3 * SEC);
    // Guards the test itself: unless samples have already arrived, the checks after the reset
    // would pass without proving that anything was cleared.
    ASSERT_NE(sensor().reg(M::STATUS), 0);
    board.power_on_reset();
    for (int a = 0; a <= M::LAST_REG; ++a) {
        const std::uint8_t expected = a == M::WHO_AM_I     ? 0xC4
                                      : a == M::BAR_IN_MSB ? 0xC5
                                      : a == M::BAR_IN_LSB ? 0xE7
                                                           : 0;
        EXPECT_EQ(sensor().reg(static_cast<std::uint8_t>(a)), expected)
            << M::reg_name(static_cast<std::uint8_t>(a));
    }
    // Far longer than the one-second period, so a conversion left in the scheduler from before the
    // reset would show up in STATUS.
    board.scheduler().advance(5 * SEC);
    EXPECT_EQ(sensor().reg(M::STATUS), 0) << "no conversion after reset";
}

TEST_F(AltimeterTest, McuSoftwareResetLeavesTheSensorAlone) {
    const Time t = go_active();
    board.chip().software_reset();
    // The reset takes the MCU's I2C block with it, so the master has to be configured again before
    // it can read the sensor.
    i2c.config(0x15);
    run_to(t + 1 * SEC);
    EXPECT_EQ(read(M::CTRL_REG1), 0xB9);
    // The conversion started before the MCU reset still completes on time: at OS 7 the first
    // sample is due 1 s after going ACTIVE, which is exactly t + 1 s.
    EXPECT_EQ(read(M::STATUS), 0x0E);
}

// ---------------------------------------------------------- the pointer --

struct BurstCase {
    const char* name;
    std::uint8_t start;
    bool fifo;       // F_MODE > 0: OUT_P_MSB is F_DATA
    Bytes expected;  // every register poked with 0x40 + address; DR_STATUS 0x11
    std::uint8_t pointer_after;
};
class AltimeterBurst : public AltimeterTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(AltimeterBurst, AutoIncrementAndWraps) {
    // poke() gets past the read-only rule, so each register can hold a value that names its own
    // address: 0x0C holds 0x4C. Address 0 is left out because STATUS shows DR_STATUS.
    for (int a = 1; a <= M::LAST_REG; ++a) sensor().poke(static_cast<std::uint8_t>(a), 0x40 + a);
    sensor().poke(M::DR_STATUS, 0x11);  // no flag bits: reads leave it alone
    const auto& c = GetParam();
    // Has to follow the loop, which left 0x40 + address in F_SETUP and with it the FIFO mode bit
    // that the non-FIFO cases need clear.
    sensor().poke(M::F_SETUP, c.fifo ? 0x40 : 0x00);
    EXPECT_EQ(i2c.read_burst(ADDR, c.start, static_cast<int>(c.expected.size())), c.expected);
    EXPECT_EQ(sensor().pointer(), c.pointer_after);
}

// The pointer wraps at three places: 0x05 goes back to 0x00, 0x0B to 0x06, and 0x2D to 0x0C. From
// 0x0A, four reads visit 0x0A, 0x0B, 0x06 and 0x07, giving 0x4A, 0x4B, 0x11 and 0x47, and leave
// the pointer at 0x08. With the FIFO on, reads at 0x01 do not advance it at all.
INSTANTIATE_TEST_SUITE_P(
    Pointer, AltimeterBurst,
    ::testing::Values(
        BurstCase{"status_p_t_then_status", 0x00, false, {0x11, 0x41, 0x42, 0x43, 0x44, 0x45, 0x11}, 0x01},
        BurstCase{"out_t_lsb_wraps_to_status", 0x04, false, {0x44, 0x45, 0x11, 0x41}, 0x02},
        BurstCase{"delta_wraps_to_dr_status", 0x0A, false, {0x4A, 0x4B, 0x11, 0x47}, 0x08},
        BurstCase{"off_h_wraps_to_who_am_i", 0x2C, false, {0x6C, 0x6D, 0x4C, 0x4D}, 0x0E},
        BurstCase{"through_the_control_registers", 0x25, false, {0x65, 0x66, 0x67, 0x68}, 0x29},
        BurstCase{"fifo_on_f_data_holds_the_pointer", 0x01, true, {0x41, 0x41, 0x41}, 0x01}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AltimeterTest, FDataKeepsThePointer) {
    i2c.read_burst(ADDR, M::F_STATUS, 3);
    EXPECT_EQ(sensor().pointer(), M::F_DATA);
    // Three bytes but two entries: the first byte is F_STATUS, which moves the pointer on to
    // F_DATA, and the other two are both read there.
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "F_DATA"), 2u) << "the FIFO is a model gap";
}

TEST_F(AltimeterTest, BurstWriteFollowsThePointerAndWraps) {
    i2c.write_burst(ADDR, M::P_TGT_MSB, {0x12, 0x34, 0x56});
    EXPECT_EQ(sensor().reg(M::P_TGT_MSB), 0x12);
    EXPECT_EQ(sensor().reg(M::P_TGT_LSB), 0x34);
    EXPECT_EQ(sensor().reg(M::T_TGT), 0x56);
    // OFF_T and OFF_H are the last two registers, so the third byte falls past the end of the map
    // and tests the wrap for writes.
    i2c.write_burst(ADDR, M::OFF_T, {0x01, 0x02, 0x03});
    EXPECT_EQ(sensor().reg(M::OFF_T), 0x01);
    EXPECT_EQ(sensor().reg(M::OFF_H), 0x02);
    EXPECT_EQ(sensor().reg(M::WHO_AM_I), 0xC4) << "wrapped onto the read-only WHO_AM_I";
    EXPECT_EQ(misuse("read-only WHO_AM_I"), 1u);
}

TEST_F(AltimeterTest, ReadAfterStopStartsAtStatus) {
    // Marks STATUS with a value no other register has after reset, so the first byte read shows
    // where the pointer really was.
    sensor().poke(M::DR_STATUS, 0x11);
    EXPECT_EQ(read_after_stop(M::WHO_AM_I, 2), (Bytes{0x11, 0x00})) << "STATUS, OUT_P_MSB";
    EXPECT_EQ(misuse("read without repeated START"), 1u);
    EXPECT_EQ(misuse("not from WHO_AM_I (0x0C)"), 1u);
    EXPECT_EQ(read(M::WHO_AM_I), 0xC4) << "with a repeated START the pointer holds";
    // Still one: the count is cumulative, so the proper read just above has added no entry.
    EXPECT_EQ(misuse("read without repeated START"), 1u);
}

TEST_F(AltimeterTest, AddressProbeIsAcknowledgedAndChangesNothing) {
    i2c.start();
    // put() returns the acknowledge bit as seen on the bus, where 0 means the sensor pulled the
    // line low.
    EXPECT_EQ(i2c.put(ADDR << 1), 0);
    i2c.stop();
    EXPECT_EQ(sensor().pointer(), 0x00);
    // Counts entries on all channels, so an address-only probe may not log even a model gap.
    EXPECT_EQ(board.diagnostics().entries().size(), 0u);
}

// ------------------------------------------------------ write rules --

struct ReadOnlyCase {
    const char* name;
    std::uint8_t addr;
};
class AltimeterReadOnly : public AltimeterTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(AltimeterReadOnly, WriteIsIgnoredAndReported) {
    const std::uint8_t a = GetParam().addr;
    const std::uint8_t before = sensor().reg(a);
    // 0x5A differs from the reset value of every register in the list (0x00, or 0xC4 for
    // WHO_AM_I), so a write that got through would change what reg() returns.
    write(a, 0x5A);
    EXPECT_EQ(sensor().reg(a), before);
    EXPECT_EQ(misuse("read-only"), 1u);
    // Index 3 is the data byte: START, address byte and register byte come before it. This relies
    // on the write being the first traffic of the test.
    EXPECT_TRUE(board.chip().i2c1().events()[3].ack) << "the data byte is still acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    Map, AltimeterReadOnly,
    ::testing::Values(ReadOnlyCase{"STATUS", M::STATUS}, ReadOnlyCase{"OUT_P_MSB", M::OUT_P_MSB},
                      ReadOnlyCase{"OUT_P_CSB", M::OUT_P_CSB}, ReadOnlyCase{"OUT_P_LSB", M::OUT_P_LSB},
                      ReadOnlyCase{"OUT_T_MSB", M::OUT_T_MSB}, ReadOnlyCase{"OUT_T_LSB", M::OUT_T_LSB},
                      ReadOnlyCase{"DR_STATUS", M::DR_STATUS},
                      ReadOnlyCase{"OUT_P_DELTA_MSB", M::OUT_P_DELTA_MSB},
                      ReadOnlyCase{"OUT_P_DELTA_CSB", M::OUT_P_DELTA_CSB},
                      ReadOnlyCase{"OUT_P_DELTA_LSB", M::OUT_P_DELTA_LSB},
                      ReadOnlyCase{"OUT_T_DELTA_MSB", M::OUT_T_DELTA_MSB},
                      ReadOnlyCase{"OUT_T_DELTA_LSB", M::OUT_T_DELTA_LSB},
                      ReadOnlyCase{"WHO_AM_I", M::WHO_AM_I}, ReadOnlyCase{"F_STATUS", M::F_STATUS},
                      ReadOnlyCase{"F_DATA", M::F_DATA}, ReadOnlyCase{"TIME_DLY", M::TIME_DLY},
                      ReadOnlyCase{"SYSMOD", M::SYSMOD}, ReadOnlyCase{"INT_SOURCE", M::INT_SOURCE}),
    [](const auto& p) { return std::string(p.param.name); });

// STANDBY -> ACTIVE resets the output, delta, status, FIFO-status and
// TIME_DLY registers (the datasheet's register table marks them) and leaves
// every other register as it was.
TEST_F(AltimeterTest, GoingActiveClearsTheDataRegistersOnly) {
    const std::vector<std::uint8_t> cleared = {
        M::OUT_P_MSB,       M::OUT_P_CSB,       M::OUT_P_LSB,       M::OUT_T_MSB,       M::OUT_T_LSB,
        M::DR_STATUS,       M::OUT_P_DELTA_MSB, M::OUT_P_DELTA_CSB, M::OUT_P_DELTA_LSB, M::OUT_T_DELTA_MSB,
        M::OUT_T_DELTA_LSB, M::F_STATUS,        M::F_DATA,          M::TIME_DLY};
    for (int a = 1; a <= M::LAST_REG; ++a) {
        // Two registers keep their reset value because a poked one would alter the experiment:
        // CTRL_REG1 would hold stray mode and command bits, and F_SETUP would turn the FIFO on.
        if (a != M::CTRL_REG1 && a != M::F_SETUP) sensor().poke(static_cast<std::uint8_t>(a), 0x40 + a);
    }
    write(M::CTRL_REG1, M::SBYB);  // OS = 0: the first sample comes 60 ms later
    for (int a = 1; a <= M::LAST_REG; ++a) {
        const auto addr = static_cast<std::uint8_t>(a);
        const bool clears = std::find(cleared.begin(), cleared.end(), addr) != cleared.end();
        // The special registers are tested before the general rule: CTRL_REG1 holds what was just
        // written, SYSMOD reports ACTIVE as 1, and F_SETUP was never poked. The rest is either
        // cleared or still 0x40 + address. No sample can interfere, since the loop runs before the
        // 60 ms are over.
        const std::uint8_t expected = addr == M::CTRL_REG1 ? M::SBYB
                                      : addr == M::SYSMOD  ? 1
                                      : addr == M::F_SETUP ? 0
                                      : clears             ? 0
                                                           : 0x40 + a;
        EXPECT_EQ(sensor().reg(addr), expected) << M::reg_name(addr);
    }
}

TEST_F(AltimeterTest, SettingsChangeOnlyInStandby) {
    write(M::CTRL_REG1, 0xB8);
    EXPECT_EQ(read(M::CTRL_REG1), 0xB8);
    EXPECT_EQ(read(M::SYSMOD), 0);
    write(M::CTRL_REG1, 0xB9);
    EXPECT_EQ(read(M::SYSMOD), 1);
    // SBYB stays set while bit 7 changes, so this is a change of settings in ACTIVE. The whole
    // byte is refused and CTRL_REG1 keeps 0xB9.
    write(M::CTRL_REG1, 0x39);  // ALT off in ACTIVE
    EXPECT_EQ(read(M::CTRL_REG1), 0xB9);
    EXPECT_EQ(misuse("CTRL_REG1 write of 0x39 in ACTIVE"), 1u);
    write(M::CTRL_REG2, 0x01);
    EXPECT_EQ(read(M::CTRL_REG2), 0x00);
    EXPECT_EQ(misuse("CTRL_REG2 (0x27) in ACTIVE"), 1u);
    write(M::CTRL_REG1, 0xB9);    // same value again: nothing changes, nothing to report
    write(M::PT_DATA_CFG, 0x03);  // not restricted
    EXPECT_EQ(read(M::PT_DATA_CFG), 0x03);
    // Clearing SBYB alone is accepted in ACTIVE. It is the way back to STANDBY, after which both
    // writes refused above go through.
    write(M::CTRL_REG1, 0xB8);
    EXPECT_EQ(read(M::SYSMOD), 0);
    write(M::CTRL_REG2, 0x01);
    write(M::CTRL_REG1, 0x38);
    EXPECT_EQ(read(M::CTRL_REG2), 0x01);
    EXPECT_EQ(read(M::CTRL_REG1), 0x38);
    // Exactly the two refused writes. The repeated 0xB9, the PT_DATA_CFG write and the changes
    // made in STANDBY must not add to it.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 2u);
}

TEST_F(AltimeterTest, SoftwareResetNacksItsByteAndRestoresTheMap) {
    go_active();
    write(M::OFF_H, 0x05);  // allowed in ACTIVE
    // RST is obeyed in ACTIVE although the byte differs from the current settings in other bits
    // too.
    write(M::CTRL_REG1, M::RST);
    const auto& ev = board.chip().i2c1().events();
    ASSERT_GE(ev.size(), 2u);
    // The last event is the STOP, so the one before it is the data byte.
    EXPECT_EQ(ev[ev.size() - 2].byte, M::RST);
    EXPECT_FALSE(ev[ev.size() - 2].ack) << "the I2C block is in reset during the ACK slot";
    EXPECT_EQ(read(M::CTRL_REG1), 0x00) << "RST reads 0; STANDBY";
    EXPECT_EQ(read(M::PT_DATA_CFG), 0x00);
    EXPECT_EQ(read(M::OFF_H), 0x00);
    // Past the time at which the first sample was due, to show that the reset also cancelled the
    // pending conversion.
    board.scheduler().advance(3 * SEC);
    EXPECT_EQ(read(M::STATUS), 0x00);
}

// ------------------------------------------------------------ timing --

struct TimingCase {
    const char* name;
    std::uint8_t os, st;
    // first runs from the SBYB write to the first sample, turn-on time included; period is the
    // spacing of the samples after that.
    Time first, period;
};
class AltimeterTiming : public AltimeterTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(AltimeterTiming, FirstSampleAfterTurnOnThenEveryPeriod) {
    const auto& c = GetParam();
    // Goes before go_active(), because a CTRL_REG2 write in ACTIVE would be refused and the period
    // would stay at 1 s.
    write(M::CTRL_REG2, c.st);
    // Bit 7 selects altitude and the oversampling code sits in bits 3 to 5: os = 3 gives 0x98 and
    // os = 7 gives 0xB8.
    const Time t0 = go_active(static_cast<std::uint8_t>(0x80 | c.os << 3));
    Time due = t0 + c.first;
    for (int n = 0; n < 3; ++n) {
        // One tick before the deadline and then the deadline itself, so the sample time is pinned
        // exactly rather than within a window.
        run_to(due - 1);
        EXPECT_EQ(sensor().reg(M::STATUS), 0) << "sample " << n << " early";
        run_to(due);
        EXPECT_EQ(sensor().reg(M::STATUS), 0x0E) << "sample " << n << " missing";
        // These reads must go over the bus, as it is the transaction that clears the flags. Left
        // set, they would fail the early check of the next round.
        read(M::OUT_P_MSB);
        read(M::OUT_T_MSB);
        EXPECT_EQ(sensor().reg(M::STATUS), 0) << "reading both MSBs clears the flags";
        // Steps from the previous deadline and not from the current time, so a schedule that
        // slipped because of the reads would be caught. For os128_st4s the samples fall at 1 s, 5
        // s and 9 s.
        due += c.period;
    }
}

INSTANTIATE_TEST_SUITE_P(OsSt, AltimeterTiming,
                         ::testing::Values(TimingCase{"os128_st1s", 7, 0, 1000 * MS, 1 * SEC},
                                           TimingCase{"os1_st1s", 0, 0, 60 * MS, 1 * SEC},
                                           TimingCase{"os8_st1s", 3, 0, 112 * MS, 1 * SEC},
                                           TimingCase{"os128_st4s", 7, 2, 1000 * MS, 4 * SEC}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(AltimeterTest, StandbyStopsTheScheduleAndActiveStartsItAgain) {
    const Time t0 = go_active();
    run_to(t0 + 1 * SEC);
    ASSERT_EQ(sensor().reg(M::STATUS), 0x0E);
    write(M::CTRL_REG1, 0xB8);
    board.scheduler().advance(5 * SEC);
    EXPECT_EQ(sensor().reg(M::STATUS), 0x0E) << "no sample in STANDBY; the registers keep their contents";
    const Time t1 = go_active();
    EXPECT_EQ(sensor().reg(M::STATUS), 0x00) << "STANDBY -> ACTIVE clears the flags";
    EXPECT_EQ(sensor().reg(M::OUT_T_MSB), 0x00) << "... and the outputs";
    run_to(t1 + 1 * SEC - 1);
    EXPECT_EQ(sensor().reg(M::STATUS), 0x00) << "the turn-on time counts again";
    run_to(t1 + 1 * SEC);
    EXPECT_EQ(sensor().reg(M::STATUS), 0x0E);
}

TEST_F(AltimeterTest, OneShotInStandbyTakesOneConversionTime) {
    // Without the event flags enabled STATUS would stay 0 and the sample could not be seen.
    write(M::PT_DATA_CFG, 0x07);
    write(M::CTRL_REG1, 0xB8);
    // OST is set with SBYB still clear, so the sensor stays in STANDBY and converts once. At OS 7
    // that takes 512 ms, against the 1000 ms to the first sample after going ACTIVE.
    write(M::CTRL_REG1, 0xBA);  // OST
    const Time t0 = board.chip().i2c1().events()[board.chip().i2c1().events().size() - 2].time;
    run_to(t0 + 512 * MS - 1);
    EXPECT_EQ(sensor().reg(M::STATUS), 0);
    EXPECT_EQ(sensor().reg(M::CTRL_REG1), 0xBA);
    run_to(t0 + 512 * MS);
    EXPECT_EQ(sensor().reg(M::STATUS), 0x0E);
    EXPECT_EQ(sensor().reg(M::CTRL_REG1), 0xB8) << "OST clears itself";
    board.scheduler().advance(5 * SEC);
    // A second unread sample would have added the overwrite flags and made this 0xEE.
    EXPECT_EQ(sensor().reg(M::STATUS), 0x0E) << "no further sample";
}

// ------------------------------------------------------------- flags --

struct FlagCase {
    const char* name;
    std::uint8_t cfg;
    // At least 1. The run stops exactly at the last of these samples, so 2 means 60 ms + 1 s after
    // going ACTIVE.
    int samples;
    Bytes reads;  // single-register reads after the samples
    int burst;    // then a burst of this many bytes from STATUS (0 = none)
    std::uint8_t status;
};
class AltimeterFlags : public AltimeterTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(AltimeterFlags, SetByConversionsClearedByMsbReads) {
    const auto& c = GetParam();
    const Time t0 = go_active(0x80, c.cfg);  // OS 0: first sample after 60 ms, then 1 s
    run_to(t0 + 60 * MS + (c.samples - 1) * SEC);
    for (std::uint8_t r : c.reads) read(r);
    if (c.burst) i2c.read_burst(ADDR, M::STATUS, c.burst);
    EXPECT_EQ(sensor().reg(M::STATUS), c.status);
    EXPECT_EQ(sensor().reg(M::DR_STATUS), c.status) << "STATUS is DR_STATUS";
}

// The low half of STATUS says new data and the high half says unread data was overwritten: 0x02
// and 0x20 for temperature, 0x04 and 0x40 for pressure or altitude, 0x08 and 0x80 for either. Two
// unread samples give 0xEE; reading OUT_P_MSB removes 0x44 and 0x88 and leaves 0x22. A four-byte
// burst from STATUS passes OUT_P_MSB but stops short of OUT_T_MSB, so 0x0E becomes 0x02.
INSTANTIATE_TEST_SUITE_P(
    PtDataCfg, AltimeterFlags,
    ::testing::Values(FlagCase{"one_sample", 0x07, 1, {}, 0, 0x0E},
                      FlagCase{"two_unread_samples_overwrite", 0x07, 2, {}, 0, 0xEE},
                      FlagCase{"out_p_msb_clears_p_and_pt", 0x07, 2, {M::OUT_P_MSB}, 0, 0x22},
                      FlagCase{"out_t_msb_clears_t_and_pt", 0x07, 2, {M::OUT_T_MSB}, 0, 0x44},
                      FlagCase{"both_msbs_clear_all", 0x07, 2, {M::OUT_T_MSB, M::OUT_P_MSB}, 0, 0x00},
                      FlagCase{"status_csb_lsb_clear_nothing",
                               0x07,
                               2,
                               {M::STATUS, M::OUT_P_CSB, M::OUT_P_LSB, M::OUT_T_LSB, M::DR_STATUS},
                               0,
                               0xEE},
                      FlagCase{"burst_status_to_p_lsb_leaves_t", 0x07, 1, {}, 4, 0x02},
                      FlagCase{"burst_status_to_t_lsb_clears_all", 0x07, 1, {}, 6, 0x00},
                      FlagCase{"pdefe_only", 0x02, 2, {}, 0, 0x44},
                      FlagCase{"tdefe_only", 0x01, 2, {}, 0, 0x22},
                      FlagCase{"drem_only", 0x04, 2, {}, 0, 0x88},
                      FlagCase{"nothing_enabled", 0x00, 2, {}, 0, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AltimeterTest, NoEnabledFlagIsAModelGapOnce) {
    const Time t0 = go_active(0x80, 0x00);
    // Three conversions fit into this time, at 60 ms, 1.06 s and 2.06 s, yet the gap may be
    // reported just once.
    run_to(t0 + 3 * SEC);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "PT_DATA_CFG = 0x00"), 1u);
}

// ------------------------------------------------------------ formats --

struct AltitudeCase {
    const char* name;
    double metres;
    Bytes out_p;
};
class AltimeterAltitude : public AltimeterTest, public ::testing::WithParamInterface<AltitudeCase> {};

TEST_P(AltimeterAltitude, SignedQ16_4Metres) {
    sensor().set_altitude_m(GetParam().metres);
    const Time t0 = go_active(0x80);
    run_to(t0 + 60 * MS);
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_P_MSB, 3), GetParam().out_p);
}

// The code is the height in sixteenths of a metre, 20 bits in two's complement, left-justified in
// three bytes. 300.5625 m is 4809 sixteenths, 0x012C9, sent as 01 2C 90. Rounding is to the
// nearest step: 0.03 m is 0.48 of a step and gives 0, 0.04 m is 0.64 and gives 1, which appears as
// 0x10 in the last byte.
INSTANTIATE_TEST_SUITE_P(Encodings, AltimeterAltitude,
                         ::testing::Values(AltitudeCase{"m300_5625", 300.5625, {0x01, 0x2C, 0x90}},
                                           AltitudeCase{"zero", 0.0, {0x00, 0x00, 0x00}},
                                           AltitudeCase{"minus_2", -2.0, {0xFF, 0xFE, 0x00}},
                                           AltitudeCase{"minus_one_sixteenth", -0.0625, {0xFF, 0xFF, 0xF0}},
                                           AltitudeCase{"lowest", -698.0, {0xFD, 0x46, 0x00}},
                                           AltitudeCase{"tropopause", 11000.0, {0x2A, 0xF8, 0x00}},
                                           AltitudeCase{"stratosphere", 25000.0, {0x61, 0xA8, 0x00}},
                                           AltitudeCase{"highest", 32767.0, {0x7F, 0xFF, 0x00}},
                                           AltitudeCase{"rounds_down", 0.03, {0x00, 0x00, 0x00}},
                                           AltitudeCase{"rounds_up", 0.04, {0x00, 0x00, 0x10}}),
                         [](const auto& p) { return std::string(p.param.name); });

struct TemperatureCase {
    const char* name;
    double celsius;
    Bytes out_t;
};
class AltimeterTemperature : public AltimeterTest, public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(AltimeterTemperature, SignedQ8_4Celsius) {
    sensor().set_temperature_c(GetParam().celsius);
    const Time t0 = go_active(0x80);
    run_to(t0 + 60 * MS);
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_T_MSB, 2), GetParam().out_t);
}

// Twelve bits in sixteenths of a degree, left-justified in two bytes. -5.5 is -88 sixteenths,
// 0xFA8 in two's complement, sent as FA 80.
INSTANTIATE_TEST_SUITE_P(Encodings, AltimeterTemperature,
                         ::testing::Values(TemperatureCase{"c23_5", 23.5, {0x17, 0x80}},
                                           TemperatureCase{"minus_5_5", -5.5, {0xFA, 0x80}},
                                           TemperatureCase{"zero", 0.0, {0x00, 0x00}},
                                           TemperatureCase{"minus_one_sixteenth", -0.0625, {0xFF, 0xF0}},
                                           TemperatureCase{"c25_9375", 25.9375, {0x19, 0xF0}},
                                           TemperatureCase{"lowest", -40.0, {0xD8, 0x00}},
                                           TemperatureCase{"highest", 85.0, {0x55, 0x00}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Pressure of the standard atmosphere at h, by the part's barometric law.
double law_pa(double h, double p0 = 101326.0) { return p0 * std::pow(1.0 - h / 44330.77, 1.0 / 0.1902632); }
// Joins the three output bytes and drops the unused low four bits: 62 F3 80 becomes 0x62F38, which
// is 405304 quarter pascals or 101326 Pa. The result is unsigned, so altitude readings need their
// sign restored by the caller.
std::uint32_t word20(const Bytes& b) { return (std::uint32_t(b[0]) << 12) | (b[1] << 4) | (b[2] >> 4); }

TEST_F(AltimeterTest, BarometerModeGivesPressureInQuarterPascals) {
    const Time t0 = go_active(0x00);  // ALT = 0
    run_to(t0 + 60 * MS);
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_P_MSB, 3), (Bytes{0x62, 0xF3, 0x80})) << "101 326 Pa x 64";
    write(M::CTRL_REG1, 0x00);
    sensor().set_altitude_m(1000.0);
    // A new start from STANDBY, so the second reading is timed from t1 and cannot be a leftover of
    // the first run.
    const Time t1 = go_active(0x00);
    run_to(t1 + 60 * MS);
    const double quarter_pa = word20(i2c.read_burst(ADDR, M::OUT_P_MSB, 3));
    EXPECT_NEAR(quarter_pa, law_pa(1000.0) * 4.0, 1.0);  // 1 LSB
}

TEST_F(AltimeterTest, BarInAndOffsetsShiftTheReading) {
    // Sea-level pressure set to the pressure at 300 m: the sensor reads about 0 m there.
    sensor().set_altitude_m(300.0);
    // BAR_IN counts in units of 2 Pa, hence the division. The reset value 0xC5E7 is 50663, which
    // stands for 101326 Pa.
    const auto bar_in = static_cast<std::uint32_t>(std::lround(law_pa(300.0) / 2.0));
    write(M::BAR_IN_MSB, static_cast<std::uint8_t>(bar_in >> 8));
    write(M::BAR_IN_LSB, static_cast<std::uint8_t>(bar_in));
    // OFF_T is signed, in sixteenths of a degree: 0xF8 is -8, so 20 degC is reported as 19.5.
    write(M::OFF_T, 0xF8);  // -0.5 degC
    sensor().set_temperature_c(20.0);
    const Time t0 = go_active(0x80);
    run_to(t0 + 60 * MS);
    // Moves bit 19 up to the sign bit and shifts back arithmetically. Otherwise a reading one step
    // below zero, 0xFFFFF, would count as 1048575 and miss the tolerance.
    const auto h = static_cast<std::int32_t>(word20(i2c.read_burst(ADDR, M::OUT_P_MSB, 3)) << 12) >> 12;
    EXPECT_NEAR(h, 0, 1) << "sixteenths of a metre";
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_T_MSB, 2), (Bytes{0x13, 0x80})) << "19.5 degC";
}

TEST_F(AltimeterTest, DeltasAreTheChangeSinceTheLastSample) {
    sensor().set_altitude_m(100.0);
    sensor().set_temperature_c(20.0);
    const Time t0 = go_active(0x80);
    run_to(t0 + 60 * MS);
    // Going ACTIVE leaves no earlier sample to compare with, so the 100 m and 20 degC must not
    // appear here as a change from zero.
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_P_DELTA_MSB, 5), (Bytes{0, 0, 0, 0, 0}))
        << "first sample: no delta";
    sensor().set_altitude_m(98.5);
    sensor().set_temperature_c(21.25);
    run_to(t0 + 60 * MS + 1 * SEC);
    // In sixteenths the changes are -24 and +20. As 20 bits left-justified -24 is FF FE 80, and as
    // 12 bits +20 is 01 40.
    EXPECT_EQ(i2c.read_burst(ADDR, M::OUT_P_DELTA_MSB, 5), (Bytes{0xFF, 0xFE, 0x80, 0x01, 0x40}))
        << "-1.5 m, +1.25 degC";
}

// ------------------------------------------ the standard atmosphere --

// The U.S. Standard Atmosphere 1976's tables (geometric altitude): pressure
// within 0.1 %, temperature within 0.05 K.
struct IsaCase {
    const char* name;
    double metres, pascals, kelvin;
};
// Calls the atmosphere functions directly, without a board, so a failure here points at the model
// and not at the sensor.
class StandardAtmosphere : public ::testing::TestWithParam<IsaCase> {};

TEST_P(StandardAtmosphere, MatchesTheTables) {
    const IsaCase& c = GetParam();
    // The tolerance is relative because pressure falls by a factor of over a thousand across the
    // table: about 101 Pa at sea level, 0.08 Pa at 50 km.
    EXPECT_NEAR(isa_pressure_pa(c.metres), c.pascals, 1e-3 * c.pascals);
    EXPECT_NEAR(isa_temperature_c(c.metres) + 273.15, c.kelvin, 0.05);
}

// The heights are geometric, while the layers are bounded in geopotential height. At 11000 m the
// geopotential height is about 10981 m, still just inside the troposphere, which is why km11
// expects 216.77 K and not the 216.65 K of the layer above.
INSTANTIATE_TEST_SUITE_P(
    Layers, StandardAtmosphere,
    ::testing::Values(IsaCase{"sea_level", 0, 101325.0, 288.15},
                      IsaCase{"below_sea_level", -500, 107478.0, 291.40},
                      IsaCase{"km5", 5000, 54048.0, 255.68}, IsaCase{"km11", 11000, 22699.9, 216.77},
                      IsaCase{"km20", 20000, 5529.3, 216.65}, IsaCase{"km30", 30000, 1197.0, 226.51},
                      IsaCase{"km40", 40000, 287.14, 250.35}, IsaCase{"km50", 50000, 79.779, 270.65}),
    [](const auto& p) { return std::string(p.param.name); });

// The pressure of the standard atmosphere at a height, as the chip's formula
// (BAR_IN and OFF_H at reset) turns it into metres: in the troposphere the
// formula is the atmosphere's own, and the reading is the geopotential
// height (19 m below the geometric at 11 km); above, the formula still
// assumes the troposphere's lapse rate and reads low. No flat line at 11 km.
struct FlightAltitudeCase {
    const char* name;
    double metres, reads, tolerance;
};
class AltitudeThroughTheAtmosphere : public AltimeterTest,
                                     public ::testing::WithParamInterface<FlightAltitudeCase> {};

TEST_P(AltitudeThroughTheAtmosphere, IsWhatTheChipsFormulaMakesOfThePressure) {
    const FlightAltitudeCase& c = GetParam();
    // set_altitude_m() would not do here: it derives the pressure from the chip's own formula, so
    // the reading would simply return the height put in and the divergence above 11 km would never
    // show.
    sensor().set_pressure_pa(isa_pressure_pa(c.metres));
    const Time t0 = go_active(0x80);
    run_to(t0 + 60 * MS);
    const auto code = static_cast<std::int32_t>(word20(i2c.read_burst(ADDR, M::OUT_P_MSB, 3)) << 12) >> 12;
    EXPECT_NEAR(code / 16.0, c.reads, c.tolerance);
}

// Up to 11 km: the geopotential height, within a sixteenth of a metre and the
// 1 Pa between the reset BAR_IN (101,326 Pa) and the standard's 101,325 Pa
// (0.08 m at sea level). Above: the fact sheet's figures, rounded to the metre.
INSTANTIATE_TEST_SUITE_P(Flight, AltitudeThroughTheAtmosphere,
                         ::testing::Values(FlightAltitudeCase{"ground", 545, geopotential_m(545), 0.15},
                                           FlightAltitudeCase{"km5", 5000, geopotential_m(5000), 0.15},
                                           FlightAltitudeCase{"km10", 10000, geopotential_m(10000), 0.2},
                                           FlightAltitudeCase{"km11", 11000, 10981, 1},
                                           FlightAltitudeCase{"km15", 15000, 14738, 1},
                                           FlightAltitudeCase{"km20", 20000, 18839, 1},
                                           FlightAltitudeCase{"km30", 30000, 25278, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ scenario --

TEST_F(AltimeterTest, ScenarioValuesAreRangeChecked) {
    // Both ends of each range are included. The upper limits of the next two lines are the largest
    // codes the outputs can hold: 2047 sixteenths of a degree is 127.9375, and 1048575 quarter
    // pascals is 262143.75.
    for (double ok : {-698.0, 0.0, 11000.0, 32767.0}) EXPECT_NO_THROW(sensor().set_altitude_m(ok)) << ok;
    for (double ok : {-128.0, -56.5, 85.0, 127.9375}) EXPECT_NO_THROW(sensor().set_temperature_c(ok)) << ok;
    for (double ok : {1.0, 101325.0, 262143.75}) EXPECT_NO_THROW(sensor().set_pressure_pa(ok)) << ok;
    // Sets a known last good value, since the pressures accepted above have replaced the altitude.
    // The final pressure check depends on it.
    sensor().set_altitude_m(32767.0);
    // NaN is listed because it compares false with both limits: a check written as "below the
    // minimum or above the maximum" would let it through.
    for (double bad : {-698.5, 32767.5, std::nan("")}) {
        // Caught by hand instead of with EXPECT_THROW, because the message is checked as well: it
        // has to name the quantity and state the permitted range.
        try {
            sensor().set_altitude_m(bad);
            ADD_FAILURE() << bad << " m accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("altitude"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("-698 .. 32767 m"), std::string::npos) << e.what();
        }
    }
    for (double bad : {-128.5, 128.0, std::nan("")}) {
        EXPECT_THROW(sensor().set_temperature_c(bad), std::out_of_range) << bad;
    }
    for (double bad : {0.0, -5.0, 262144.0, std::nan("")}) {
        EXPECT_THROW(sensor().set_pressure_pa(bad), std::out_of_range) << bad;
    }
    EXPECT_EQ(sensor().pressure_pa(), M::formula_pressure_pa(32767.0, M::SEA_LEVEL_PA))
        << "a refused value leaves the last one";
    // One past OFF_H at 0x2D, the last register of the map.
    EXPECT_THROW(sensor().reg(0x2E), std::out_of_range);
}

TEST_F(AltimeterTest, AbsentSensorNeverAnswers) {
    sensor().set_present(false);
    // With nobody driving SDA the pulled-up line reads as ones, so the master gets 0xFF and no
    // error value.
    EXPECT_EQ(read(M::STATUS), 0xFF);
    EXPECT_EQ(read(M::OUT_T_MSB), 0xFF);
    write(M::CTRL_REG1, 0xB9);
    EXPECT_EQ(sensor().reg(M::CTRL_REG1), 0x00) << "nothing reached the absent chip";
    for (const I2cEvent& e : board.chip().i2c1().events()) {
        // Address, register and data bytes all appear as Write events, so this covers each byte
        // the master sent, including the address bytes of the reads.
        if (e.kind == I2cEvent::Kind::Write) {
            EXPECT_FALSE(e.ack) << "byte " << int(e.byte) << " acknowledged";
        }
    }
    // A missing chip is a fault of the scenario, not a wrong use of the bus by the firmware, so it
    // must not be logged as misuse.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
    sensor().set_present(true);
    EXPECT_EQ(read(M::WHO_AM_I), 0xC4);
}

}  // namespace
