// I2C1 master: event timing from I2C1BRG, the status bits, the bus as the
// slaves see it (acknowledge, released lines), misuse while busy or off, and
// the transaction log.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"
#include "support/i2c_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;
using simtest::I2cMaster;
using Kind = I2cEvent::Kind;

// A slave at 0x3A that logs what it sees and answers from a script
// (acknowledge by default, 0x00 when the read script is empty).
class ScriptedSlave : public I2cSlave {
public:
    // The 7-bit form. On the wire it is shifted left with the direction in bit 0: 0x74 to write,
    // 0x75 to read.
    static constexpr std::uint8_t ADDRESS = 0x3A;
    std::uint8_t address() const override { return ADDRESS; }
    // START and STOP reach every attached slave, so these entries appear even when a transaction
    // addresses another device.
    void on_start(bool repeated) override { seen.push_back(repeated ? "Sr" : "S"); }
    bool on_address(bool read) override {
        seen.push_back(read ? "A+R" : "A+W");
        return answer();
    }
    bool on_write(std::uint8_t byte) override {
        // The byte is logged in decimal: 0x11 appears as "W17".
        seen.push_back("W" + std::to_string(byte));
        return answer();
    }
    std::uint8_t on_read() override {
        seen.push_back("R");
        if (bytes.empty()) return 0x00;
        const std::uint8_t b = bytes.front();
        bytes.pop_front();
        return b;
    }
    // The master's answer to the byte that on_read last supplied, not this slave's own
    // acknowledge.
    void on_ack(bool acked) override { seen.push_back(acked ? "ACK" : "NACK"); }
    void on_stop() override { seen.push_back("P"); }

    std::vector<std::string> seen;
    // Shared by address and data bytes in bus order, so the first entry answers the address.
    std::deque<bool> acks;
    std::deque<std::uint8_t> bytes;

private:
    bool answer() {
        if (acks.empty()) return true;
        const bool a = acks.front();
        acks.pop_front();
        return a;
    }
};

constexpr std::uint8_t W = ScriptedSlave::ADDRESS << 1, R = W | 1;
constexpr std::uint8_t NOBODY = 0x50;  // no slave at this address

// Connects one scripted slave to the board's I2C1. wr, set, con and stat touch the registers
// without spending simulated time; run lets time pass. The i2c helper instead performs whole
// driver steps, including the wait for their end.
class I2cTest : public ::testing::Test {
protected:
    explicit I2cTest(Clocks clocks = {}) : board(clocks), bus(board), i2c(board, bus) {
        // Done in the body because slave, declared last, is constructed only after board, bus and
        // i2c.
        board.chip().i2c1().attach(&slave);
    }
    std::uint32_t con() { return board.chip().sfr_read(PHYS(I2C1CON)); }
    std::uint32_t stat() { return board.chip().sfr_read(PHYS(I2C1STAT)); }
    void wr(Addr a, std::uint32_t v) { board.chip().sfr_write(PHYS(a), v); }
    // Writes back the current value with con_bit added, so ON, ACKDT and the other settings
    // survive. This writes the base register; the SET twin has its own test.
    void set(std::uint32_t con_bit) { wr(I2C1CON, con() | con_bit); }
    void run(Time dt) { board.scheduler().advance(dt); }
    Time now() { return board.scheduler().now(); }
    std::size_t misuse(const std::string& text) { return board.diagnostics().count(Channel::Misuse, text); }
    const std::vector<I2cEvent>& events() { return board.chip().i2c1().events(); }

    // bus and i2c are constructed from board, so it has to be declared before them.
    Board board;
    FirmwareBus bus;
    I2cMaster i2c;
    ScriptedSlave slave;
};

// ------------------------------------------------------------------ timing --

struct RateCase {
    const char* name;
    std::uint32_t pbclk_hz, brg;
    // For BRG 0x15 at 10 MHz: (21 + 2) / 10 MHz = 2300 ns, plus 104 ns gives 2404 ns.
    Time half;      // (BRG + 2) / PBCLK + 104 ns
    // One SCL period is two half bits: 1 / (2 * 2404 ns) is about 208 kHz. The test allows 0.2
    // percent either way.
    double scl_hz;  // about
};
class I2cRate : public I2cTest, public ::testing::WithParamInterface<RateCase> {
protected:
    // GetParam is static, so it can be used here although the WithParamInterface base is
    // constructed after I2cTest.
    I2cRate() : I2cTest(Clocks{80'000'000, GetParam().pbclk_hz}) {}
    // `bit` of `reg` reads 1 for exactly `d` from now.
    void expect_set_for(Addr reg, std::uint32_t bit, Time d, const char* what) {
        ASSERT_NE(board.chip().sfr_read(PHYS(reg)) & bit, 0u) << what << " not set at its start";
        // Stops one tick of Time short of the end and then takes that last tick, which pins the
        // duration exactly instead of bounding it. The caller must start it at the very moment the
        // event begins.
        run(d - 1);
        EXPECT_NE(board.chip().sfr_read(PHYS(reg)) & bit, 0u) << what << " cleared early";
        run(1);
        EXPECT_EQ(board.chip().sfr_read(PHYS(reg)) & bit, 0u) << what << " still set after its time";
    }
};

// Walks through one complete transaction, since most events are only legal after the one before:
// an address needs a START, and a receive needs a read address. The final Misuse count of 0
// confirms that order.
TEST_P(I2cRate, EachEventTakesItsNumberOfHalfBits) {
    const RateCase& c = GetParam();
    const Time h = c.half;
    i2c.config(c.brg);
    EXPECT_EQ(board.chip().i2c1().half_bit_time(), h);
    EXPECT_NEAR(board.chip().i2c1().scl_hz(), c.scl_hz, c.scl_hz * 0.002);

    set(I2CxCON_SEN_MASK);
    expect_set_for(I2C1CON, I2CxCON_SEN_MASK, 2 * h, "SEN");
    wr(I2C1TRN, W);
    const Time t_byte = now();
    EXPECT_NE(stat() & I2CxSTAT_TRSTAT_MASK, 0u);
    // TBF covers the eight data bits, 16 half bits, while TRSTAT also covers the ACK slot and
    // lasts 18. The checks below step through the two half bits in between.
    expect_set_for(I2C1STAT, I2CxSTAT_TBF_MASK, 16 * h, "TBF (8 data bits)");
    EXPECT_NE(stat() & I2CxSTAT_TRSTAT_MASK, 0u) << "TRSTAT fell before the ACK slot";
    run(2 * h - 1);
    EXPECT_NE(stat() & I2CxSTAT_TRSTAT_MASK, 0u);
    run(1);
    EXPECT_EQ(stat() & I2CxSTAT_TRSTAT_MASK, 0u);
    EXPECT_EQ(now() - t_byte, 18 * h);
    set(I2CxCON_RSEN_MASK);
    expect_set_for(I2C1CON, I2CxCON_RSEN_MASK, 3 * h, "RSEN");
    // Sends the read address; without it the RCEN below would be reported as misuse.
    wr(I2C1TRN, R);
    run(18 * h);
    set(I2CxCON_RCEN_MASK);
    expect_set_for(I2C1CON, I2CxCON_RCEN_MASK, 16 * h, "RCEN");
    EXPECT_NE(stat() & I2CxSTAT_RBF_MASK, 0u);
    set(I2CxCON_ACKEN_MASK);
    expect_set_for(I2C1CON, I2CxCON_ACKEN_MASK, 2 * h, "ACKEN");
    set(I2CxCON_PEN_MASK);
    expect_set_for(I2C1CON, I2CxCON_PEN_MASK, 3 * h, "PEN");
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

// The first and last cases reach the same 2404 ns from different peripheral clocks: 23 / 10 MHz
// and 92 / 40 MHz are both 2300 ns.
INSTANTIATE_TEST_SUITE_P(Brg, I2cRate,
                         ::testing::Values(RateCase{"brg0x15_pb10MHz", 10'000'000, 0x15, 2404 * NS, 208e3},
                                           RateCase{"brg0x2F_pb10MHz", 10'000'000, 0x2F, 5004 * NS, 99.92e3},
                                           RateCase{"brg9_pb10MHz", 10'000'000, 9, 1204 * NS, 415.3e3},
                                           RateCase{"brg0x5A_pb40MHz", 40'000'000, 0x5A, 2404 * NS, 208e3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(I2cTest, TheClockIsSampledWhenAnEventStarts) {
    i2c.config(0x2F);
    set(I2CxCON_SEN_MASK);
    wr(I2C1BRG, 0x15);  // too late for this START
    // The START keeps the old rate and ends after 10008 ns. Had the new BRG value applied, it
    // would be over after 4808 ns.
    run(2 * 5004 * NS - 1);
    EXPECT_NE(con() & I2CxCON_SEN_MASK, 0u);
    run(1);
    EXPECT_EQ(con() & I2CxCON_SEN_MASK, 0u);
}

// ------------------------------------------------------ acknowledge, data --

TEST_F(I2cTest, AckstatIsTheSlavesAnswerAndChangesOnlyAtTheAckSlot) {
    i2c.config(0x15);
    // Used up in order: the address is acknowledged, 0x11 is refused and 0x22 is acknowledged.
    slave.acks = {true, false, true};
    i2c.start();
    EXPECT_EQ(i2c.put(W), 0);
    EXPECT_EQ(stat() & I2CxSTAT_ACKSTAT_MASK, 0u);
    // Written directly rather than with i2c.put, which would wait for the end and hide the moment
    // at which ACKSTAT changes.
    wr(I2C1TRN, 0x11);
    run(18 * 2404 * NS - 1);
    EXPECT_EQ(stat() & I2CxSTAT_ACKSTAT_MASK, 0u) << "ACKSTAT changed before the ACK slot ended";
    run(1);
    EXPECT_NE(stat() & I2CxSTAT_ACKSTAT_MASK, 0u) << "the slave did not acknowledge 0x11";
    EXPECT_EQ(i2c.put(0x22), 0);
    i2c.stop();
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+W", "W17", "W34", "P"}));
}

TEST_F(I2cTest, NobodyAtTheAddressGivesNackAndReadsAllOnes) {
    i2c.config(0x15);
    i2c.start();
    // 0x50 << 1 | 1 is 0xA1, a read address. put returns the ACKSTAT level, so 1 means not
    // acknowledged.
    EXPECT_EQ(i2c.put(NOBODY << 1 | 1), 1) << "nobody pulls SDA low in the ACK slot";
    EXPECT_EQ(i2c.get(1), 0xFF) << "the released line reads 1s";
    i2c.stop();
    // START, the address as a Write event, the Read and STOP. The absent device's NACK is logged
    // like any other.
    ASSERT_EQ(events().size(), 4u);
    EXPECT_EQ(events()[1].kind, Kind::Write);
    EXPECT_FALSE(events()[1].ack);
    EXPECT_EQ(events()[2].kind, Kind::Read);
    EXPECT_EQ(events()[2].byte, 0xFF);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u) << "an absent device is not a firmware fault";
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "P"})) << "other slaves see only START and STOP";
}

TEST_F(I2cTest, ReceivedByteWaitsInRcvUntilRead) {
    i2c.config(0x15);
    slave.bytes = {0x12, 0x34};
    i2c.start();
    i2c.put(R);
    set(I2CxCON_RCEN_MASK);
    run(16 * 2404 * NS);
    EXPECT_NE(stat() & I2CxSTAT_RBF_MASK, 0u);
    set(I2CxCON_ACKEN_MASK);  // ACKDT = 0: ACK, send more
    run(2 * 2404 * NS);
    set(I2CxCON_RCEN_MASK);  // second byte while the first is unread
    // The slave is clocked for the second byte although I2C1RCV is still full, so that byte is
    // taken off the bus but not kept in the register.
    run(16 * 2404 * NS);
    EXPECT_NE(stat() & I2CxSTAT_I2COV_MASK, 0u) << "overflow";
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1RCV)), 0x12u) << "the unread byte stays";
    EXPECT_EQ(stat() & I2CxSTAT_RBF_MASK, 0u) << "reading I2C1RCV empties it";
    // Writing 0 to the overflow bit clears it; the other status bits are written back as read.
    wr(I2C1STAT, stat() & ~I2CxSTAT_I2COV_MASK);
    EXPECT_EQ(stat() & I2CxSTAT_I2COV_MASK, 0u);
    // ACKDT has to be set before ACKEN starts the acknowledge, so that the last byte is answered
    // with NACK.
    wr(I2C1CON, con() | I2CxCON_ACKDT_MASK);
    set(I2CxCON_ACKEN_MASK);
    run(2 * 2404 * NS);
    i2c.stop();
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+R", "R", "ACK", "R", "NACK", "P"}));
    ASSERT_EQ(events().size(), 5u);
    EXPECT_EQ(events()[2].byte, 0x12);
    EXPECT_TRUE(events()[2].ack);
    // The log records what passed on the bus, so 0x34 is there even though the firmware could
    // never read it.
    EXPECT_EQ(events()[3].byte, 0x34);
    EXPECT_FALSE(events()[3].ack);
}

// Only bit 0 decides: 2 is binary 10 and sends ACK, 3 is binary 11 and sends NACK. The return
// value is the received byte.
TEST_F(I2cTest, GetAnswersWithBitZeroOfItsArgument) {
    i2c.config(0x15);
    slave.bytes = {1, 2, 3, 4};
    i2c.start();
    i2c.put(R);
    EXPECT_EQ(i2c.get(2), 1);  // ACK
    EXPECT_EQ(con() & I2CxCON_ACKDT_MASK, 0u);
    EXPECT_EQ(i2c.get(0), 2);
    EXPECT_EQ(i2c.get(3), 3);  // NACK
    EXPECT_NE(con() & I2CxCON_ACKDT_MASK, 0u);
    i2c.stop();
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+R", "R", "ACK", "R", "ACK", "R", "NACK", "P"}));
}

TEST_F(I2cTest, StartAndStopShowInSAndP) {
    i2c.config(0x15);
    i2c.start();
    // S and P are checked together because they exclude each other: START sets S and clears P,
    // STOP does the reverse.
    EXPECT_EQ(stat() & (I2CxSTAT_S_MASK | I2CxSTAT_P_MASK), I2CxSTAT_S_MASK);
    i2c.stop();
    EXPECT_EQ(stat() & (I2CxSTAT_S_MASK | I2CxSTAT_P_MASK), I2CxSTAT_P_MASK);
    wr(I2C1STAT, 0);  // clear-only
    EXPECT_EQ(stat() & I2CxSTAT_P_MASK, 0u);
}

// ------------------------------------------------------------------ misuse --

TEST_F(I2cTest, ByteWrittenWhileBusyIsLostAndSetsIwcol) {
    i2c.config(0x15);
    i2c.start();
    wr(I2C1TRN, W);
    // Five of the byte's 18 half bits have passed, so the second write falls in the middle of the
    // transfer.
    run(5 * 2404 * NS);
    wr(I2C1TRN, 0x99);
    EXPECT_NE(stat() & I2CxSTAT_IWCOL_MASK, 0u);
    EXPECT_EQ(misuse("a byte written while the bus is busy"), 1u);
    // Runs well past the end of the first byte, so a queued 0x99 would have begun and the slave's
    // log would show it.
    run(20 * 2404 * NS);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+W"})) << "0x99 never reached the bus";
    // The refused write leaves the transmit register with the byte that was being sent.
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1TRN)), W);
    wr(I2C1STAT, stat() & ~I2CxSTAT_IWCOL_MASK);
    EXPECT_EQ(stat() & I2CxSTAT_IWCOL_MASK, 0u);
}

TEST_F(I2cTest, CommandWhileBusyIsRefused) {
    i2c.config(0x15);
    i2c.start();
    wr(I2C1TRN, W);
    set(I2CxCON_PEN_MASK);
    EXPECT_EQ(con() & I2CxCON_PEN_MASK, 0u) << "the command bit does not stick";
    EXPECT_EQ(misuse("STOP (PEN) requested while the bus is busy"), 1u);
    // Long enough for a deferred STOP to show up. None does: the refused command is dropped, not
    // queued, and the transaction stays open.
    run(100 * 2404 * NS);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+W"}));
    EXPECT_TRUE(board.chip().i2c1().transaction_open());
}

TEST_F(I2cTest, RunningCommandIsNotAbortedByWritingZero) {
    i2c.config(0x15);
    set(I2CxCON_SEN_MASK);
    // SEN belongs to the running event and clears itself after two half bits; a firmware write of
    // 0 has no effect on it.
    wr(I2C1CON, con() & ~I2CxCON_SEN_MASK);
    EXPECT_NE(con() & I2CxCON_SEN_MASK, 0u);
    run(2 * 2404 * NS);
    EXPECT_EQ(con() & I2CxCON_SEN_MASK, 0u);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S"}));
}

TEST_F(I2cTest, SetTwinStartsACommand) {
    i2c.config(0x15);
    wr(I2C1CON + SCI_SET, I2CxCON_SEN_MASK);
    // SCLREL is set from reset and ON comes from config, so an exact match shows that the twin
    // changed nothing but SEN.
    EXPECT_EQ(con(), I2CxCON_ON_MASK | I2CxCON_SCLREL_MASK | I2CxCON_SEN_MASK);
    run(2 * 2404 * NS);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S"}));
}

TEST_F(I2cTest, ModuleOffTakesNoCommand) {
    // Only the rate is set. config, which the other tests use, would also switch the module on.
    wr(I2C1BRG, 0x15);
    set(I2CxCON_SEN_MASK);
    wr(I2C1TRN, W);
    EXPECT_EQ(con(), I2CxCON_SCLREL_MASK);
    EXPECT_EQ(stat(), 0u);
    // One entry for the SEN command and one for the byte written to I2C1TRN.
    EXPECT_EQ(misuse("while I2C1 is off"), 2u);
    // Time has to pass to show that neither refused request was left scheduled.
    run(1 * MS);
    EXPECT_TRUE(slave.seen.empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(I2cTest, SwitchingOffCancelsTheEventAndReleasesTheBus) {
    i2c.config(0x15);
    i2c.start();
    wr(I2C1TRN, W);
    run(4 * 2404 * NS);
    // Clears ON four half bits into the address byte.
    wr(I2C1CON, 0);
    EXPECT_EQ(stat(), 0u);
    run(1 * MS);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "P"})) << "released lines end the transaction";
    // The one event is the START. The slave is told of the STOP caused by the released lines, but
    // the log gets no entry for it.
    EXPECT_EQ(events().size(), 1u) << "the cancelled byte is not logged";
}

// A received byte is not complete until its acknowledge. When STOP arrives without ACKEN, the byte
// is closed as NACK both in the log and towards the slave, and the firmware gets a misuse entry.
TEST_F(I2cTest, ReceivedByteWithoutAcknowledgeIsLoggedAsNack) {
    i2c.config(0x15);
    slave.bytes = {0x5A};
    i2c.start();
    i2c.put(R);
    set(I2CxCON_RCEN_MASK);
    run(16 * 2404 * NS);
    board.chip().sfr_read(PHYS(I2C1RCV));
    i2c.stop();
    EXPECT_EQ(misuse("not acknowledged (no ACKEN) before a STOP"), 1u);
    ASSERT_EQ(events().size(), 4u);
    EXPECT_EQ(events()[2].kind, Kind::Read);
    EXPECT_EQ(events()[2].byte, 0x5A);
    EXPECT_FALSE(events()[2].ack);
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "A+R", "R", "NACK", "P"}));
}

// Each slip is reported, and the bus then carries on, so the later steps build on the state the
// earlier ones left. The first byte, sent with no START, never reaches the slave.
TEST_F(I2cTest, ProtocolSlipsAreReported) {
    i2c.config(0x15);
    i2c.put(W);  // no START
    EXPECT_EQ(misuse("with no START on the bus"), 1u);
    i2c.rstart();
    EXPECT_EQ(misuse("repeated START (RSEN) with no transaction open"), 1u);
    i2c.start();
    EXPECT_EQ(misuse("START (SEN) while a transaction is open"), 1u);
    // The names are reversed here: rstart on an idle bus is seen as a plain START, and start
    // within that open transaction as a repeated one.
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "Sr"}))
        << "a slave tells Sr by the open transaction";
    // A write address opens the transaction, so the following receive has no read address to rely
    // on.
    i2c.put(W);
    i2c.get(1);
    EXPECT_EQ(misuse("receive (RCEN) with no read address"), 1u);
    i2c.stop();
    i2c.stop();
    EXPECT_EQ(misuse("STOP (PEN) with no transaction open"), 1u);
}

TEST_F(I2cTest, ResetCancelsTheByteInFlight) {
    i2c.config(0x15);
    i2c.start();
    wr(I2C1TRN, W);
    run(4 * 2404 * NS);
    board.power_on_reset();
    // Only SCLREL is set after reset, the same value as in a module that was never switched on.
    EXPECT_EQ(con(), 0x1000u);
    EXPECT_EQ(stat(), 0u);
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1BRG)), 0u);
    // A power-on reset empties the log as well, unlike switching the module off, which keeps the
    // START.
    EXPECT_TRUE(events().empty());
    run(1 * MS);
    // The slave is not reset with the chip; it sees the released lines as a STOP, and the
    // cancelled address never arrives.
    EXPECT_EQ(slave.seen, (std::vector<std::string>{"S", "P"}));
}

TEST_F(I2cTest, SecondSlaveAtTheSameAddressIsAWiringError) {
    ScriptedSlave twin;
    EXPECT_THROW(board.chip().i2c1().attach(&twin), std::invalid_argument);
}

// ------------------------------------------------------ transaction log --

TEST_F(I2cTest, LogOfTheDriversRegisterWriteAndRead) {
    i2c.config(0x15);
    const Time h = 2404 * NS;
    i2c.write_reg(0x60, 0x26, 0xB8);
    // Taken between the two calls, so the timing check at the end covers the read transaction
    // alone.
    const Time t_read = now();
    EXPECT_EQ(i2c.read_reg(0x60, 0x0C), 0xC4);
    struct Expect {
        Kind kind;
        std::uint8_t byte;
        bool ack;
    };
    // The device at 0x60 shows as 0xC0 when written and 0xC1 when read. START, repeated START and
    // STOP carry byte 0 and no acknowledge, and the single byte read is answered with NACK because
    // it is also the last.
    const std::vector<Expect> expected = {
        {Kind::Start, 0, false},   {Kind::Write, 0xC0, true}, {Kind::Write, 0x26, true},
        {Kind::Write, 0xB8, true}, {Kind::Stop, 0, false},    {Kind::Start, 0, false},
        {Kind::Write, 0xC0, true}, {Kind::Write, 0x0C, true}, {Kind::RepeatedStart, 0, false},
        {Kind::Write, 0xC1, true}, {Kind::Read, 0xC4, false}, {Kind::Stop, 0, false}};
    ASSERT_EQ(events().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events()[i].kind, expected[i].kind) << "event " << i;
        EXPECT_EQ(events()[i].byte, expected[i].byte) << "event " << i;
        EXPECT_EQ(events()[i].ack, expected[i].ack) << "event " << i;
        if (i) {
            // Times must strictly increase, so no two events may share a timestamp.
            EXPECT_GT(events()[i].time, events()[i - 1].time) << "event " << i;
        }
    }
    // The read transaction costs its bus time plus the polling of the driver:
    // S 2H, three bytes 54H, Sr 3H, RCEN 16H, ACK 2H, P 3H = 80H.
    EXPECT_GE(events().back().time - t_read, 80 * h);
    // Up to 40 register accesses are allowed for the driver's polling and setup between events.
    EXPECT_LT(events().back().time - t_read, 80 * h + 40 * FirmwareBus::ACCESS);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

TEST_F(I2cTest, LogCanBeOffWhileTheCallbackSeesEverything) {
    std::vector<I2cEvent> seen;
    board.chip().i2c1().on_event = [&](const I2cEvent& e) { seen.push_back(e); };
    // Stops the storing of events only; on_event is still called for each one.
    board.chip().i2c1().set_keep_events(false);
    i2c.config(0x15);
    i2c.write_reg(ScriptedSlave::ADDRESS, 1, 2);
    EXPECT_TRUE(events().empty());
    // START, the address, the two bytes and STOP.
    EXPECT_EQ(seen.size(), 5u);
    board.chip().i2c1().set_keep_events(true);
    i2c.write_reg(ScriptedSlave::ADDRESS, 1, 2);
    // Only the second write is stored; events missed while the log was off are not added
    // afterwards.
    EXPECT_EQ(events().size(), 5u);
    board.chip().i2c1().clear_events();
    EXPECT_TRUE(events().empty());
}

}  // namespace
