// SPI1 master: byte timing, receive buffer and overflow, the transmit buffer,
// switching off, SPI modes and the pin routing of the data lines.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;

// A slave that records every frame and answers from a script.
class RecordingSlave : public SpiSlave {
public:
    // exchange() is called when the last bit is in, so the start arrives as an argument and the
    // end is the clock's reading at that moment.
    struct Frame {
        std::uint8_t mosi;
        Time start, end;
        SpiMode mode;
        double sck_hz;
    };
    explicit RecordingSlave(const Scheduler& s) : clock_(s) {}
    std::optional<std::uint8_t> exchange(std::uint8_t mosi, Time start, SpiMode mode,
                                         double sck_hz) override {
        frames.push_back({mosi, start, clock_.now(), mode, sck_hz});
        // An empty script returns nullopt, a slave that does not drive the line; the frame is
        // still recorded, and the routing tests expect the master to read 0x00 from it.
        if (miso.empty()) return std::nullopt;
        const std::uint8_t b = miso.front();
        miso.pop_front();
        return b;
    }
    std::vector<Frame> frames;
    std::deque<std::uint8_t> miso;

private:
    const Scheduler& clock_;
};

class SpiTest : public ::testing::Test {
protected:
    SpiTest() {
        board.radio().set_present(false);  // only the recording slave answers
        board.chip().spi1().attach(&slave);
    }
    std::uint32_t stat() { return board.chip().sfr_read(PHYS(SPI1STAT)); }
    void wr(Addr a, std::uint32_t v) { board.chip().sfr_write(PHYS(a), v); }
    std::uint32_t rd(Addr a) { return board.chip().sfr_read(PHYS(a)); }
    void run(Time dt) { board.scheduler().advance(dt); }

    // board comes first because bus and slave are built from it; members are initialised in
    // declaration order, so moving board down would hand them an unbuilt object.
    Board board;
    FirmwareBus bus{board};
    RecordingSlave slave{board.scheduler()};
};

// ------------------------------------------------------------------ timing --

class SpiByteTime : public SpiTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(SpiByteTime, ByteTakesSixteenBrgPlusOnePbclkPeriods) {
    const std::uint32_t brg = GetParam();
    bus.config_spi(brg);
    const Time pbclk_period = SEC / board.chip().clocks().pbclk_hz;  // 100 ns
    // Eight bits of two half clocks, each (brg + 1) PBCLK periods long: brg 4 gives 16 * 5 * 100
    // ns = 8 us, and SCK runs at 10 MHz / 10 = 1 MHz.
    const Time byte = 16 * (brg + 1) * pbclk_period;
    slave.miso = {0x3C};
    const Time t0 = board.scheduler().now();
    wr(SPI1BUF, 0xA5);
    EXPECT_EQ(stat() & (SPIxSTAT_SPIBUSY_MASK | SPIxSTAT_SRMT_MASK | SPIxSTAT_SPIRBF_MASK),
              SPIxSTAT_SPIBUSY_MASK);
    // Stopping one time unit short and then stepping by one pins the completion to the exact
    // instant: a byte that finishes early fails here, a late one after run(1).
    run(byte - 1);
    EXPECT_EQ(stat() & SPIxSTAT_SPIRBF_MASK, 0u) << "SPIRBF rose before the 8th clock";
    EXPECT_TRUE(slave.frames.empty());
    run(1);
    EXPECT_EQ(stat() & (SPIxSTAT_SPIBUSY_MASK | SPIxSTAT_SRMT_MASK | SPIxSTAT_SPIRBF_MASK),
              SPIxSTAT_SRMT_MASK | SPIxSTAT_SPIRBF_MASK);
    ASSERT_EQ(slave.frames.size(), 1u);
    EXPECT_EQ(slave.frames[0].mosi, 0xA5);
    EXPECT_EQ(slave.frames[0].start, t0);
    EXPECT_EQ(slave.frames[0].end, t0 + byte);
    EXPECT_DOUBLE_EQ(slave.frames[0].sck_hz, 10e6 / (2.0 * (brg + 1)));
    EXPECT_EQ(rd(SPI1BUF), 0x3Cu);
    EXPECT_EQ(stat() & SPIxSTAT_SPIRBF_MASK, 0u) << "reading SPI1BUF empties it";
}

INSTANTIATE_TEST_SUITE_P(Brg, SpiByteTime, ::testing::Values(0u, 4u, 1000u, 0x1FFFu),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                             return "brg_" + std::to_string(p.param);
                         });

// The first byte goes directly to the shift register, the second waits in the one-byte buffer and
// starts the instant the first ends, without a gap.
TEST_F(SpiTest, WriteWhileShiftingWaitsInTheTransmitBuffer) {
    bus.config_spi(4);
    const Time byte = 16 * 5 * 100 * NS;
    const Time t0 = board.scheduler().now();
    wr(SPI1BUF, 0x11);
    wr(SPI1BUF, 0x22);
    EXPECT_EQ(stat() & (SPIxSTAT_SPITBF_MASK | SPIxSTAT_SPITBE_MASK), SPIxSTAT_SPITBF_MASK);
    wr(SPI1BUF, 0x33);  // buffer full: lost
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "SPITBF"), 1u);
    run(byte);
    EXPECT_EQ(stat() & (SPIxSTAT_SPITBF_MASK | SPIxSTAT_SPITBE_MASK | SPIxSTAT_SPIBUSY_MASK),
              SPIxSTAT_SPITBE_MASK | SPIxSTAT_SPIBUSY_MASK);
    // Empties the receive buffer before the second byte arrives; left unread, the first one would
    // make the second overflow.
    rd(SPI1BUF);
    run(byte);
    ASSERT_EQ(slave.frames.size(), 2u);
    EXPECT_EQ(slave.frames[1].mosi, 0x22);
    EXPECT_EQ(slave.frames[1].start, t0 + byte);
    EXPECT_EQ(slave.frames[1].end, t0 + 2 * byte);
}

TEST_F(SpiTest, UnreadByteOverflowsUntilSpirovIsWrittenZero) {
    bus.config_spi(0);
    slave.miso = {0x01, 0x02};
    wr(SPI1BUF, 0xAA);
    // With SPI1BRG = 0 a byte takes 16 * 100 ns = 1600 ns, so each run() ends exactly as its byte
    // completes.
    run(1600 * NS);
    wr(SPI1BUF, 0xBB);
    run(1600 * NS);
    EXPECT_EQ(stat() & (SPIxSTAT_SPIROV_MASK | SPIxSTAT_SPIRBF_MASK),
              SPIxSTAT_SPIROV_MASK | SPIxSTAT_SPIRBF_MASK);
    EXPECT_EQ(rd(SPI1BUF), 0x01u) << "the unread byte stays, the new one is lost";
    EXPECT_NE(stat() & SPIxSTAT_SPIROV_MASK, 0u) << "reading SPI1BUF does not clear SPIROV";
    wr(SPI1STAT, SPIxSTAT_SPIROV_MASK);  // writing 1 does not clear it
    EXPECT_NE(stat() & SPIxSTAT_SPIROV_MASK, 0u);
    // Writes the register back with the SPIROV bit as 0, which is what clears the flag. The read
    // of SPI1BUF above already freed the buffer, so 0xCC below is received and 0xDD overflows
    // again.
    bus.field(SPI1STAT, SPIxSTAT_SPIROV_MASK, 0);
    EXPECT_EQ(stat() & SPIxSTAT_SPIROV_MASK, 0u);
    // Again, cleared through the CLR twin this time.
    wr(SPI1BUF, 0xCC);
    run(1600 * NS);
    wr(SPI1BUF, 0xDD);
    run(1600 * NS);
    EXPECT_NE(stat() & SPIxSTAT_SPIROV_MASK, 0u);
    // The CLR twin takes a mask of bits to clear, so the 1 written here has the opposite effect of
    // the 1 written to SPI1STAT itself.
    wr(SPI1STAT + SCI_CLR, SPIxSTAT_SPIROV_MASK);
    EXPECT_EQ(stat() & SPIxSTAT_SPIROV_MASK, 0u);
}

TEST_F(SpiTest, SwitchingOffCancelsTheExchangeAndClearsState) {
    bus.config_spi(0);
    slave.miso = {0x55};
    wr(SPI1BUF, 0x01);
    run(1600 * NS);
    wr(SPI1BUF, 0x02);  // overflow pending next
    run(1600 * NS);
    wr(SPI1BUF, 0x03);
    // Half of the 1600 ns frame, so the switch-off lands while 0x03 is shifting, with an overflow
    // and an unread byte pending.
    run(800 * NS);  // mid-frame
    wr(SPI1CON, 0);
    // Even SPITBE and SRMT, high on an idle module, read 0 while it is off.
    EXPECT_EQ(stat(), 0u);
    EXPECT_EQ(rd(SPI1BUF), 0u);
    run(10 * US);
    EXPECT_EQ(slave.frames.size(), 2u) << "the cancelled frame never completes";
    wr(SPI1BUF, 0x04);
    run(10 * US);
    EXPECT_EQ(slave.frames.size(), 2u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "while SPI1 is off"), 1u);
    wr(SPI1CON, 0x8120);
    EXPECT_EQ(stat(), SPIxSTAT_SPITBE_MASK | SPIxSTAT_SRMT_MASK) << "back on, from reset state";
}

TEST_F(SpiTest, ConfigLeavesTheDocumentedValues) {
    // Sets every bit first, so config_spi must also clear what it does not need and not just set
    // its own bits.
    wr(SPI1CON, 0xFFFFFFFF);
    bus.config_spi();
    EXPECT_EQ(rd(SPI1CON), 0x8120u);
    EXPECT_EQ(rd(SPI1BRG), 1000u);
    EXPECT_EQ(board.chip().spi1().byte_time(), 1601600 * NS);  // 8 clocks at 10 MHz / 2002
}

// ------------------------------------------------------------------- modes --

struct ModeCase {
    const char* name;
    bool ckp, cke;
    SpiMode mode;
};
class SpiModes : public SpiTest, public ::testing::WithParamInterface<ModeCase> {};

// The expected number is 2 * CKP, plus 1 when CKE is 0: CKP = 1 with CKE = 0 gives mode 3. CKE is
// therefore the inverse of the usual clock phase bit.
TEST_P(SpiModes, ClockPolarityAndEdgeGiveTheMode) {
    bus.config_spi(0);
    bus.field(SPI1CON, SPIxCON_CKP_MASK | SPIxCON_CKE_MASK,
              (GetParam().ckp ? SPIxCON_CKP_MASK : 0) | (GetParam().cke ? SPIxCON_CKE_MASK : 0));
    wr(SPI1BUF, 0);
    run(2 * US);
    ASSERT_EQ(slave.frames.size(), 1u);
    EXPECT_EQ(slave.frames[0].mode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(CkpCke, SpiModes,
                         ::testing::Values(ModeCase{"ckp0_cke1", false, true, SpiMode::Mode0},
                                           ModeCase{"ckp0_cke0", false, false, SpiMode::Mode1},
                                           ModeCase{"ckp1_cke1", true, true, SpiMode::Mode2},
                                           ModeCase{"ckp1_cke0", true, false, SpiMode::Mode3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SpiTest, UnmodelledModesAreModelGapsAndSendNothing) {
    bus.config_spi(0);
    bus.field(SPI1CON, SPIxCON_MODE16_MASK, SPIxCON_MODE16_MASK);
    wr(SPI1BUF, 0x1234);
    wr(SPI1BUF, 0x5678);
    run(10 * US);
    EXPECT_TRUE(slave.frames.empty());
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "MODE16"), 1u) << "reported once per enable";
}

// ----------------------------------------------------------------- routing --

struct RouteCase {
    const char* name;
    std::vector<std::pair<Addr, std::uint32_t>> after_config;  // register writes
    std::optional<std::uint8_t> slave_miso;
    std::uint8_t slave_sees, master_reads;
};
class SpiRouting : public SpiTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SpiRouting, PinSelectAndAnalogPinsCutTheDataLines) {
    bus.config_spi(0);
    // The overrides come last, or config_spi's own value of SPI1CON would undo the dissdo and
    // dissdi cases.
    for (const auto& [reg, value] : GetParam().after_config) wr(reg, value);
    if (GetParam().slave_miso) slave.miso = {*GetParam().slave_miso};
    EXPECT_EQ(bus.spi_io(0xA5), GetParam().master_reads);
    // The clock keeps running with a data line cut, so the slave still counts one full frame and
    // just the data differ.
    ASSERT_EQ(slave.frames.size(), 1u);
    EXPECT_EQ(slave.frames[0].mosi, GetParam().slave_sees);
}

// A cut line holds one level for all eight bits, so the far side reads 0x00 or 0xFF. With SDO1
// taken off RD5 the slave sees the port latch: setting LATD bit 5 and clearing TRISD bit 5, which
// makes the pin an output, turns 0x00 into 0xFF. A cut input reads 0x00 in the master while the
// slave still gets 0xA5.
INSTANTIATE_TEST_SUITE_P(
    Pins, SpiRouting,
    ::testing::Values(RouteCase{"routed", {}, 0x3C, 0xA5, 0x3C},
                      RouteCase{"no_slave_drives_miso", {}, std::nullopt, 0xA5, 0x00},
                      RouteCase{"sdo1_not_on_rd5_idles_low", {{RPD5R, 0}}, 0x3C, 0x00, 0x3C},
                      RouteCase{"sdo1_not_on_rd5_gpio_high",
                                {{RPD5R, 0}, {TRISD + SCI_CLR, 1u << 5}, {LATD, 1u << 5}},
                                0x3C,
                                0xFF,
                                0x3C},
                      RouteCase{"sdi1_from_another_pin", {{SDI1R, 1}}, 0x3C, 0xA5, 0x00},
                      RouteCase{"rd3_still_analog", {{ANSELD, 1u << 3}}, 0x3C, 0xA5, 0x00},
                      RouteCase{"dissdo", {{SPI1CON, 0x8120 | SPIxCON_DISSDO_MASK}}, 0x3C, 0x00, 0x3C},
                      RouteCase{"dissdi", {{SPI1CON, 0x8120 | SPIxCON_DISSDI_MASK}}, 0x3C, 0xA5, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
