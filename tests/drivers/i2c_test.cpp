// I2C master primitives against the I2C1 model and the altimeter on its bus:
// the bus events they make, their waits and their results.
#include "i2c.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/pic32/i2c.h"

using namespace pic32;
using testing_support::BoardFixture;
using Kind = sim::I2cEvent::Kind;

namespace {

// Calls the I2C primitives one at a time and checks what the simulated I2C1 recorded: bus events,
// register accesses or elapsed time. Ev is a recorded event cut down to what the tests compare, so
// an expected sequence can be spelled with the short builders below and matched with ==. Transfers
// need config_I2C and a start before the first byte.
struct Ev {
    Kind kind;
    int byte;  // -1: not looked at
    bool ack;
    bool operator==(const Ev& o) const { return kind == o.kind && byte == o.byte && ack == o.ack; }
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Ev. The
// unused byte -1 prints in hex as ffffffff.
void PrintTo(const Ev& e, std::ostream* os) {
    *os << sim::i2c_event_name(e.kind) << " 0x" << std::hex << e.byte << (e.ack ? " ack" : " nack");
}
Ev S() { return {Kind::Start, -1, false}; }
Ev Sr() { return {Kind::RepeatedStart, -1, false}; }
Ev P() { return {Kind::Stop, -1, false}; }
Ev Wr(int b, bool ack = true) { return {Kind::Write, b, ack}; }
Ev Rd(int b, bool ack) { return {Kind::Read, b, ack}; }

class I2cTest : public BoardFixture {
protected:
    std::vector<Ev> events() {
        std::vector<Ev> out;
        for (const sim::I2cEvent& e : board.chip().i2c1().events()) {
            const bool has_byte = e.kind == Kind::Write || e.kind == Kind::Read;
            // Events without a byte get -1 and false, the values S, Sr and P build; otherwise ==
            // could fail on fields that mean nothing for them.
            out.push_back({e.kind, has_byte ? e.byte : -1, has_byte && e.ack});
        }
        return out;
    }
    // Reads of I2C1CON made before the read-modify-write that set `bit`,
    // and that read itself.
    std::vector<std::uint32_t> con_reads_before_setting(std::uint32_t bit) {
        std::vector<std::uint32_t> reads;
        for (const auto& a : backend.accesses()) {
            if (a.address != I2C1CON) continue;
            // The read belonging to the read-modify-write was pushed in an earlier pass, so the
            // last element is the value that write was based on.
            if (a.write && (a.value & bit)) return reads;
            if (!a.write) reads.push_back(a.value);
        }
        ADD_FAILURE() << "the bit was never set";
        return reads;
    }
};

TEST_F(I2cTest, ConfigSetsTheBusRateAndSwitchesOn) {
    config_I2C();
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1BRG)), 0x15u);
    // ON set, everything else at reset (SCLREL), no bus event started.
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1CON)), I2CxCON_ON_MASK | I2CxCON_SCLREL_MASK);
    EXPECT_TRUE(board.chip().i2c1().events().empty());
}

TEST_F(I2cTest, RegisterWriteAndReadShapes) {
    config_I2C();
    startI2C1();
    EXPECT_EQ(putI2C1(0xC0), 0);
    EXPECT_EQ(putI2C1(0x0C), 0);
    rstartI2C1();
    EXPECT_EQ(putI2C1(0xC1), 0);
    EXPECT_EQ(getI2C1(1), 0xC4);  // WHO_AM_I
    stopI2C1();
    // The read ends in a NACK because getI2C1 was given 1, which tells the sensor to release the
    // bus before the stop.
    EXPECT_EQ(events(), (std::vector<Ev>{S(), Wr(0xC0), Wr(0x0C), Sr(), Wr(0xC1), Rd(0xC4, false), P()}));
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(I2cTest, PutReturnsTheAcknowledgeOnlyAfterTheByteAndItsAckSlot) {
    config_I2C();
    startI2C1();
    const sim::Time t0 = now();
    // 0xA0 is address 0x50 shifted left with the write bit 0. The bound below is 9 * 2 * 2404 ns,
    // about 43.3 us.
    EXPECT_EQ(putI2C1(0xA0), 1);  // nobody at address 0x50
    // Nine SCL periods at (0x15 + 2) / 10 MHz + 104 ns per half period.
    EXPECT_GE(now() - t0, 9 * 2 * (2300 + 104) * sim::NS);
    EXPECT_EQ(board.chip().sfr_read(PHYS(I2C1STAT)) & I2CxSTAT_TRSTAT_MASK, 0u);
    stopI2C1();
    startI2C1();
    // An acknowledged byte after the refused one shows that the result 1 does not stick.
    EXPECT_EQ(putI2C1(0xC0), 0);
    stopI2C1();
}

TEST_F(I2cTest, ReadFromAnEmptyBusGivesAllOnes) {
    board.altimeter().set_present(false);
    config_I2C();
    startI2C1();
    EXPECT_EQ(putI2C1(0xC1), 1);
    // With no device pulling the open-drain data line low, each bit reads as 1.
    EXPECT_EQ(getI2C1(1), 0xFF);
    stopI2C1();
}

class GetAckTest : public I2cTest, public ::testing::WithParamInterface<int> {};

TEST_P(GetAckTest, OnlyBitZeroChoosesTheAcknowledge) {
    const int c = GetParam();
    config_I2C();
    startI2C1();
    (void)putI2C1(0xC0);
    (void)putI2C1(0x0C);
    rstartI2C1();
    (void)putI2C1(0xC1);
    (void)getI2C1(static_cast<BYTE>(c));
    // The values 2 and 3 separate a test of bit 0 from a test for nonzero: 2 must still give ACKDT
    // 0 and an ACK.
    EXPECT_EQ((board.chip().sfr_read(PHYS(I2C1CON)) & I2CxCON_ACKDT_MASK) >> I2CxCON_ACKDT_SHIFT,
              static_cast<uint32_t>(c & 1));
    ASSERT_FALSE(board.chip().i2c1().events().empty());
    const sim::I2cEvent last = board.chip().i2c1().events().back();
    EXPECT_EQ(last.kind, Kind::Read);
    EXPECT_EQ(last.ack, (c & 1) == 0) << "ACK for even C, NACK for odd C";
    stopI2C1();
}

INSTANTIATE_TEST_SUITE_P(Argument, GetAckTest, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "c_" + std::to_string(p.param);
                         });

TEST_F(I2cTest, GetWaitsForAnIdleBusBeforeReceivingAndBeforeAcknowledging) {
    config_I2C();
    startI2C1();
    (void)putI2C1(0xC0);
    (void)putI2C1(0x0C);
    rstartI2C1();
    (void)putI2C1(0xC1);
    // An acknowledge slot still running when getI2C1 starts.
    board.chip().sfr_write(PHYS(I2C1CON), board.chip().sfr_read(PHYS(I2C1CON)) | I2CxCON_ACKEN_MASK);
    // Drops the accesses of the set-up above, whose own events would otherwise be searched too.
    backend.clear_log();
    (void)getI2C1(1);

    const std::vector<std::uint32_t> before_rcen = con_reads_before_setting(I2CxCON_RCEN_MASK);
    // At least one read by the wait and one by the read-modify-write; the first must show the
    // running event, the last an idle bus.
    ASSERT_GE(before_rcen.size(), 2u);
    EXPECT_NE(before_rcen.front() & I2CxCON_EVENTS_MASK, 0u) << "the wait saw the running event";
    EXPECT_EQ(before_rcen.back() & I2CxCON_EVENTS_MASK, 0u) << "RCEN set while the bus was busy";

    // ACKEN only after the reception is over and the byte was taken.
    bool rcv_read = false, acken_ok = false;
    // Starts with the event bits set, so an ACKEN write with no earlier read of I2C1CON counts as
    // made on a busy bus.
    std::uint32_t last_con = 0xFFFF;
    for (const auto& a : backend.accesses()) {
        if (!a.write && a.address == I2C1RCV) rcv_read = true;
        if (!a.write && a.address == I2C1CON) last_con = a.value;
        if (a.write && a.address == I2C1CON && (a.value & I2CxCON_ACKEN_MASK)) {
            // Only the first ACKEN write is judged, using the state gathered from the accesses
            // before it.
            acken_ok = rcv_read && (last_con & I2CxCON_EVENTS_MASK) == 0;
            break;
        }
    }
    EXPECT_TRUE(acken_ok);
    stopI2C1();
}

}  // namespace
