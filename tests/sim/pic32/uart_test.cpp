// UART1/UART2: bit rates and frame formats, the transmit FIFO and shift
// register, the receive FIFO with overrun and framing/parity errors,
// switching off, pin routing through pin select and ANSELB, and the console
// terminal's rate tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;
using namespace pic32;
using simtest::FirmwareBus;

// Most times below are multiples of this period. A bit lasts 4 * (BRG + 1) periods with BRGH = 1
// and 16 * (BRG + 1) with BRGH = 0, so BRG = 42 gives 172 periods a bit and 1720 for a ten-bit
// frame, and BRG = 259 gives 1040 a bit.
constexpr Time PB = 100 * NS;  // one PBCLK period at 10 MHz

// A device on a transmit pin that records every character as the line carries it.
struct LineRecorder : SerialDevice {
    // Called when the character starts, not when its stop bit ends: tests look at chars straight
    // after the U1TXREG write, with no time run in between. A character that is cut later
    // therefore stays in chars and also adds an entry to aborts.
    void on_char(const SerialChar& c) override { chars.push_back(c); }
    void on_abort(Time when) override { aborts.push_back(when); }
    std::vector<std::uint16_t> values() const {
        std::vector<std::uint16_t> v;
        for (const auto& c : chars) v.push_back(c.value);
        return v;
    }
    std::vector<SerialChar> chars;
    std::vector<Time> aborts;
};

// The register addresses of one UART, so that config and drain_rx serve both. U1 and U2 fill it by
// position, so a new field has to go into both lists at the same place.
struct Regs {
    Addr mode, sta, txreg, rxreg, brg;
};
constexpr Regs U1{U1MODE, U1STA, U1TXREG, U1RXREG, U1BRG};
constexpr Regs U2{U2MODE, U2STA, U2TXREG, U2RXREG, U2BRG};

// Each test gets a fresh board. rd and wr act on a register at once, without moving simulated
// time, so a now() taken just before a wr is the exact start of what that write causes; bus makes
// the accesses as firmware would. Nothing on the line progresses until run (a span) or run_to (an
// absolute time) advances the scheduler. Time counts picoseconds, which lets tests stop one unit
// before an edge and then step onto it.
class UartTest : public ::testing::Test {
protected:
    std::uint32_t rd(Addr a) { return board.chip().sfr_read(PHYS(a)); }
    void wr(Addr a, std::uint32_t v) { board.chip().sfr_write(PHYS(a), v); }
    Time now() { return board.scheduler().now(); }
    void run(Time dt) { board.scheduler().advance(dt); }
    void run_to(Time t) { board.scheduler().advance_to(t); }

    // The firmware's set-up of one UART, field by field: pins, off, 8N1,
    // BRGH = 1, BRG, on, transmitter and receiver on.
    void config(const Regs& u, std::uint32_t brg, bool brgh = true) {
        if (u.mode == U1MODE) {
            bus.wr(U1RXR, U1RXR_RPF1);
            bus.wr(RPF0R, RPF0R_U1TX);
        } else {
            bus.wr(U2RXR, U2RXR_RPB9);
            bus.wr(RPE5R, RPE5R_U2TX);
            bus.wr(ANSELB, 0);  // RB9 digital
        }
        bus.field(u.mode, UxMODE_ON_MASK, 0);
        bus.field(u.mode, UxMODE_UEN_MASK, 0);
        bus.field(u.mode, UxMODE_PDSEL_MASK, 0);
        bus.field(u.mode, UxMODE_STSEL_MASK, 0);
        bus.field(u.mode, UxMODE_BRGH_MASK, brgh ? UxMODE_BRGH_MASK : 0);
        bus.wr(u.brg, brg);
        bus.field(u.mode, UxMODE_ON_MASK, UxMODE_ON_MASK);
        bus.field(u.sta, UxSTA_UTXEN_MASK, UxSTA_UTXEN_MASK);
        bus.field(u.sta, UxSTA_URXEN_MASK, UxSTA_URXEN_MASK);
    }
    // Each read of RXREG takes the oldest character, which is what ends the loop. No time passes
    // while it runs, so nothing new can arrive. The cast drops a ninth data bit, and error flags
    // are neither looked at nor cleared; OERR is still set afterwards if it was before.
    std::vector<std::uint8_t> drain_rx(const Regs& u) {
        std::vector<std::uint8_t> got;
        while (rd(u.sta) & UxSTA_URXDA_MASK) got.push_back(static_cast<std::uint8_t>(rd(u.rxreg)));
        return got;
    }

    // board has to be declared before bus, which is built from it.
    Board board;
    FirmwareBus bus{board};
    LineRecorder line;
};

// ------------------------------------------------------------ reset values --

struct ResetCase {
    const char* name;
    Addr reg;
    std::uint32_t expected;
};
class UartReset : public UartTest, public ::testing::WithParamInterface<ResetCase> {};

// The register is checked twice: on the fresh board, and after a reset that interrupts work. At
// 500 us the 'x' (172 us) has left, but the 0x24 at 9,600 baud lasts about 1,042 us and is still
// arriving, so an event is pending when the reset comes. Afterwards the scheduler must hold no
// event at all.
TEST_P(UartReset, PowerOnValueAndAfterReset) {
    EXPECT_EQ(rd(GetParam().reg), GetParam().expected);
    config(U1, 42);
    config(U2, 259);
    wr(U1TXREG, 'x');
    board.gps_line().send(std::vector<std::uint8_t>{0x24}, 9600, now());
    run(500 * US);
    board.power_on_reset();
    EXPECT_EQ(rd(GetParam().reg), GetParam().expected);
    EXPECT_FALSE(board.scheduler().next_event_time()) << "reset cancels the UARTs' events";
}

// 0x110 is TRMT and RIDLE together: an idle UART has an empty transmitter and a receiver that is
// waiting, so STA does not read 0 after reset.
INSTANTIATE_TEST_SUITE_P(Sfr, UartReset,
                         ::testing::Values(ResetCase{"U1MODE", U1MODE, 0}, ResetCase{"U1STA", U1STA, 0x110},
                                           ResetCase{"U1BRG", U1BRG, 0}, ResetCase{"U1RXREG", U1RXREG, 0},
                                           ResetCase{"U2MODE", U2MODE, 0}, ResetCase{"U2STA", U2STA, 0x110},
                                           ResetCase{"U2BRG", U2BRG, 0}, ResetCase{"U2RXREG", U2RXREG, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UartTest, RegistersKeepOnlyImplementedBitsAndTwinsWork) {
    // ON is left out so that the all-ones write tests storage only and does not start the UART in
    // whatever mode the other bits select.
    wr(U1MODE, 0xFFFFFFFF & ~UxMODE_ON_MASK);
    EXPECT_EQ(rd(U1MODE), 0x3BFFu);  // FRZ (14) and bit 10 read 0
    wr(U1MODE, 0);
    wr(U1BRG, 0xFFFFFFFF);
    EXPECT_EQ(rd(U1BRG), 0xFFFFu);
    wr(U1STA, 0xFFFFFFFF);  // read-only status bits stay as the hardware has them
    EXPECT_EQ(rd(U1STA), 0x01FFFCE0u | UxSTA_TRMT_MASK | UxSTA_RIDLE_MASK);
    // The mask covers the writable bits 5 to 7 and 10 to 24. Clearing them through the CLR twin
    // leaves just the two idle status bits, 0x110, which shows that the all-ones write before it
    // set none of the read-only ones.
    wr(U1STA + SCI_CLR, 0x01FFFCE0u);
    EXPECT_EQ(rd(U1STA), 0x110u);
    wr(U2BRG + SCI_SET, 0x0103);
    EXPECT_EQ(rd(U2BRG), 0x0103u);
    wr(U1RXREG, 0x55);
    // Writing a read-only register is a firmware mistake, so it is counted as Misuse; ModelGap has
    // to stay at zero because the simulator does model this register.
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "U1RXREG is read-only"), 1u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// ---------------------------------------------------- rates and frame time --

struct RateCase {
    const char* name;
    std::uint32_t brg;
    bool brgh;
    double baud;
};
class UartRate : public UartTest, public ::testing::WithParamInterface<RateCase> {};

// The same rate is checked three ways: as the UART reports it, as the character on the line
// carries it, and as the time TRMT stays low. For BRG = 42 and BRGH = 1 the frame is 10 * 4 * 43 *
// 100 ns = 172 us.
TEST_P(UartRate, BitRateFromBrgAndBrghAndTenBitFrame) {
    const auto& c = GetParam();
    board.chip().uart1().attach_tx(&line);
    config(U1, c.brg, c.brgh);
    EXPECT_NEAR(board.chip().uart1().baud(), c.baud, 0.01);
    const Time frame = 10 * (c.brgh ? 4 : 16) * (c.brg + 1) * PB;  // start + 8 data + stop
    const Time t0 = now();
    wr(U1TXREG, 0xA5);
    // TRMT has to fall with the write itself, before any time runs, or firmware that polls it
    // right after writing would think the byte had already gone.
    EXPECT_EQ(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    ASSERT_EQ(line.chars.size(), 1u);
    EXPECT_EQ(line.chars[0].start, t0);
    EXPECT_NEAR(line.chars[0].baud, c.baud, 0.01);
    EXPECT_EQ(line.chars[0].value, 0xA5);
    EXPECT_EQ(character_time(line.chars[0]), frame);
    // Stopping one picosecond short and then stepping onto the end pins the rise of TRMT to an
    // exact time; a single longer run would also pass if it rose early.
    run(frame - 1);
    EXPECT_EQ(rd(U1STA) & UxSTA_TRMT_MASK, 0u) << "TRMT rose before the stop bit ended";
    run(1);
    EXPECT_NE(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
}

// BRG = 259 with BRGH = 1 and BRG = 64 with BRGH = 0 both divide PBCLK by 1040 (4 * 260 and 16 *
// 65), so the two divisors must agree on one rate. BRG = 0 checks the "+ 1": it divides by 4 or
// 16, not by zero.
INSTANTIATE_TEST_SUITE_P(
    BrgBrgh, UartRate,
    ::testing::Values(RateCase{"console_42_brgh1", 42, true, 10e6 / 172},  // 58,140 baud
                      RateCase{"gps_259_brgh1", 259, true, 10e6 / 1040},   // 9,615 baud
                      RateCase{"brg64_brgh0", 64, false, 10e6 / 1040},     // 9,615 baud the slow way
                      RateCase{"brg0_brgh1", 0, true, 2.5e6}, RateCase{"brg0_brgh0", 0, false, 625e3}),
    [](const auto& p) { return std::string(p.param.name); });

struct FormatCase {
    const char* name;
    std::uint32_t pdsel, stsel;
    int data_bits;
    char parity;
    int stop_bits;
    std::uint32_t written;
    std::uint16_t on_line;
};
class UartFormat : public UartTest, public ::testing::WithParamInterface<FormatCase> {};

// The format is changed after config has switched the UART on, and the next character must already
// use it. The frame counts one start bit, the data bits, a parity bit unless parity is 'N', and
// the stop bits: 8O2 makes 1 + 8 + 1 + 2 = 12 bits of 172 periods, 206.4 us.
TEST_P(UartFormat, PdselAndStselShapeTheFrame) {
    const auto& c = GetParam();
    board.chip().uart1().attach_tx(&line);
    config(U1, 42);
    bus.field(U1MODE, UxMODE_PDSEL_MASK | UxMODE_STSEL_MASK,
              (c.pdsel << UxMODE_PDSEL_SHIFT) | (c.stsel << UxMODE_STSEL_SHIFT));
    wr(U1TXREG, c.written);
    ASSERT_EQ(line.chars.size(), 1u);
    const SerialChar& ch = line.chars[0];
    EXPECT_EQ(ch.data_bits, c.data_bits);
    EXPECT_EQ(ch.parity, c.parity);
    EXPECT_EQ(ch.stop_bits, c.stop_bits);
    EXPECT_EQ(ch.value, c.on_line);
    const Time frame = Time(1 + c.data_bits + (c.parity != 'N') + c.stop_bits) * 4 * 43 * PB;
    EXPECT_EQ(board.chip().uart1().character_time(), frame);
    run(frame - 1);
    EXPECT_EQ(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    run(1);
    EXPECT_NE(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
}

// PDSEL 0 to 3 select 8N, 8E, 8O and 9N, and STSEL = 1 a second stop bit. 0x1C3 is written in both
// 8N1 and 9N1: with eight data bits the ninth is dropped and 0xC3 goes out, with nine it is kept.
INSTANTIATE_TEST_SUITE_P(Frames, UartFormat,
                         ::testing::Values(FormatCase{"8N1", 0, 0, 8, 'N', 1, 0x1C3, 0xC3},
                                           FormatCase{"8E1", 1, 0, 8, 'E', 1, 0x3C, 0x3C},
                                           FormatCase{"8O2", 2, 1, 8, 'O', 2, 0x3C, 0x3C},
                                           FormatCase{"9N1", 3, 0, 9, 'N', 1, 0x1C3, 0x1C3},
                                           FormatCase{"8N2", 0, 1, 8, 'N', 2, 0x80, 0x80}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------- transmitter --

TEST_F(UartTest, ShiftRegisterPlusEightFifoSlotsBeforeUtxbf) {
    board.chip().uart1().attach_tx(&line);
    config(U1, 42);
    const Time frame = 1720 * PB;
    const Time t0 = now();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(rd(U1STA) & UxSTA_UTXBF_MASK, 0u) << "UTXBF before write " << i + 1;
        wr(U1TXREG, 0x30 + i);
    }
    EXPECT_NE(rd(U1STA) & UxSTA_UTXBF_MASK, 0u) << "first byte shifting, eight waiting";
    wr(U1TXREG, 0x7E);  // lost
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "UTXBF = 1: byte lost"), 1u);
    run(frame - 1);
    EXPECT_NE(rd(U1STA) & UxSTA_UTXBF_MASK, 0u);
    run(1);
    EXPECT_EQ(rd(U1STA) & UxSTA_UTXBF_MASK, 0u) << "a slot frees when the first stop bit ends";
    run(8 * frame - 1);
    EXPECT_EQ(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    run(1);
    EXPECT_NE(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    // Nine and not ten: the lost 0x7E must not appear on the line.
    ASSERT_EQ(line.chars.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(line.chars[i].value, 0x30 + i);
        EXPECT_EQ(line.chars[i].start, t0 + i * frame) << "back to back";
    }
}

// With UTXEN clear nothing moves to the shift register, so the eighth write already sets UTXBF,
// one earlier than with the transmitter enabled. TRMT reads 0 because bytes are waiting, even
// though none is being sent.
TEST_F(UartTest, BytesWrittenWithUtxenClearWaitInTheFifo) {
    board.chip().uart1().attach_tx(&line);
    config(U1, 42);
    bus.field(U1STA, UxSTA_UTXEN_MASK, 0);
    for (int i = 0; i < 8; ++i) wr(U1TXREG, 0x41 + i);
    EXPECT_NE(rd(U1STA) & UxSTA_UTXBF_MASK, 0u) << "no shift register in use: eight fill it";
    EXPECT_EQ(rd(U1STA) & UxSTA_TRMT_MASK, 0u);
    run(10 * MS);
    EXPECT_TRUE(line.chars.empty());
    const Time t_on = now();
    wr(U1STA + SCI_SET, UxSTA_UTXEN_MASK);
    run(8 * 1720 * PB);
    ASSERT_EQ(line.chars.size(), 8u);
    EXPECT_EQ(line.chars[0].start, t_on);
    EXPECT_EQ(line.values(), (std::vector<std::uint16_t>{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}));
    // Clearing UTXEN mid-character cuts it and drops the rest.
    for (int i = 0; i < 4; ++i) wr(U1TXREG, i);
    // 800 of the first character's 1720 periods, so the cut falls inside its data bits with three
    // more bytes waiting behind it.
    run(800 * PB);
    bus.field(U1STA, UxSTA_UTXEN_MASK, 0);
    EXPECT_EQ(line.aborts.size(), 1u);
    // TRMT set and UTXBF clear: the cut leaves the transmitter empty, not paused.
    EXPECT_EQ(rd(U1STA) & (UxSTA_TRMT_MASK | UxSTA_UTXBF_MASK), UxSTA_TRMT_MASK);
    bus.field(U1STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_MASK);
    run(10 * MS);
    // Eight full characters plus the cut one, which was recorded when it started. Enabling the
    // transmitter again must not bring back the three bytes that were dropped.
    EXPECT_EQ(line.chars.size(), 9u);
}

// There is no config here, so UART1 is off as after power-up. STA still reading 0x110 shows that
// the byte was not kept for later: a stored byte would have cleared TRMT.
TEST_F(UartTest, WriteWhileOffIsIgnoredAndReported) {
    board.chip().uart1().attach_tx(&line);
    wr(U1TXREG, 0x55);
    run(10 * MS);
    EXPECT_TRUE(line.chars.empty());
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "while UART1 is off"), 1u);
    EXPECT_EQ(rd(U1STA), 0x110u);
}

TEST_F(UartTest, HighBytesReachTheTerminalUnchanged) {
    config(U1, 42);
    std::vector<std::uint8_t> sent;
    // The counter is an int because a std::uint8_t would wrap from 0xFF to 0 and the loop would
    // never end.
    for (int b = 0x80; b <= 0xFF; ++b) sent.push_back(static_cast<std::uint8_t>(b));
    sent.push_back(0x00);
    sent.push_back(0x7F);
    for (std::uint8_t b : sent) {
        while (rd(U1STA) & UxSTA_UTXBF_MASK) run(10 * US);
        wr(U1TXREG, b);
    }
    // The last loop leaves at most nine characters unsent, about 1.55 ms of line time, so 5 ms
    // lets them all finish.
    run(5 * MS);
    EXPECT_EQ(board.console().received(), sent);
    EXPECT_EQ(board.console().framing_errors(), 0u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

// Both UARTs are switched off in the middle of work: UART2 with a full receive FIFO and OERR set,
// UART1 with one byte on the wire and three queued. Only the enable bits in STA survive, so
// setting ON again is enough to make UART1 send 'k', and none of the three old bytes comes before
// it.
TEST_F(UartTest, SwitchingOffEmptiesBothFifosAndClearsErrors) {
    config(U1, 42);
    config(U2, 259);
    // UART2: overrun its receive FIFO.
    board.gps_line().send(std::string(10, 'G'), 9615.38, now());
    // Ten characters take 10.4 ms at this rate, so all have arrived by 11 ms. Eight fill the FIFO
    // and the rest cause the overrun.
    run(11 * MS);
    EXPECT_EQ(rd(U2STA) & (UxSTA_URXDA_MASK | UxSTA_OERR_MASK), UxSTA_URXDA_MASK | UxSTA_OERR_MASK);
    // UART1: a byte on the wire and three waiting.
    for (std::uint8_t b : {0x00, 0x01, 0x02, 0x03}) wr(U1TXREG, b);
    // The start bit and data bits 0 to 3 of the 0x00 have gone out as zeros; what the terminal
    // makes of the rest is checked below.
    run(5 * 172 * PB);  // five bit times into the first character
    bus.field(U1MODE, UxMODE_ON_MASK, 0);
    bus.field(U2MODE, UxMODE_ON_MASK, 0);
    const std::uint32_t enables = UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK;
    EXPECT_EQ(rd(U1STA), 0x110u | enables);
    EXPECT_EQ(rd(U2STA), 0x110u | enables);
    EXPECT_EQ(rd(U2RXREG), 0u);
    run(10 * MS);
    // The cut character: the terminal samples idle (mark) bits from the cut on,
    // so data bits 4..7 read 1.
    EXPECT_EQ(board.console().received(), (std::vector<std::uint8_t>{0xF0}));
    // On again: empty, and working.
    bus.field(U1MODE, UxMODE_ON_MASK, UxMODE_ON_MASK);
    wr(U1TXREG, 'k');
    run(2 * MS);
    EXPECT_EQ(board.console().text(), "\xF0k");
}

// ---------------------------------------------------------------- receiver --

TEST_F(UartTest, UrxdaRisesAtTheStopBitSampleAndReadsTakeTheOldest) {
    config(U2, 259);
    const double baud = 9600;
    const Time t0 = now() + 1 * MS;
    board.gps_line().send("$GN", baud, t0);
    run_to(t0 + 1);
    EXPECT_EQ(rd(U2STA) & UxSTA_RIDLE_MASK, 0u) << "receiving";
    // The UART samples the stop bit 9.5 of its own bit times after the edge.
    const Time sample = t0 + Time(9.5 * 1040 * PB);
    // The sample is 9.5 * 104 us = 988 us after the edge. The sender's stop bit, at 9,600 baud,
    // lasts from 937.5 to 1,041.7 us, so it is sampled near its middle. URXDA and RIDLE both rise
    // there, before the sender has finished the stop bit.
    run_to(sample - 1);
    EXPECT_EQ(rd(U2STA) & UxSTA_URXDA_MASK, 0u);
    run_to(sample);
    EXPECT_EQ(rd(U2STA) & (UxSTA_URXDA_MASK | UxSTA_RIDLE_MASK | UxSTA_FERR_MASK | UxSTA_PERR_MASK),
              UxSTA_URXDA_MASK | UxSTA_RIDLE_MASK);
    run(10 * MS);
    EXPECT_EQ(drain_rx(U2), (std::vector<std::uint8_t>{'$', 'G', 'N'}));
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u) << "9,600 into 9,615 is within tolerance";
}

// A debugger looking at the receiver takes nothing from it: the oldest
// character stays in the FIFO, URXDA stays set, and neither the look nor an
// address with no register behind it is reported.
TEST_F(UartTest, DebuggerReadsLeaveTheReceiveFifoAsItIs) {
    config(U2, 259);
    // send returns the time at which its last character ends, so this run stops 1 ms after the
    // whole text has arrived.
    run_to(board.gps_line().send("$GN", 9600, now()) + 1 * MS);
    const std::size_t reports = board.diagnostics().entries().size();
    // One look would not show that the character stayed: a read that took it would still return
    // '$' the first time. The second and third looks would then give 'G' and 'N'.
    for (int look = 0; look < 3; ++look) {
        std::uint32_t rxreg = 0, sta = 0;
        ASSERT_TRUE(board.chip().debug_read(U2RXREG, &rxreg, sizeof rxreg));
        ASSERT_TRUE(board.chip().debug_read(U2STA, &sta, sizeof sta));
        EXPECT_EQ(rxreg, std::uint32_t{'$'}) << "look " << look;
        EXPECT_NE(sta & UxSTA_URXDA_MASK, 0u) << "look " << look;
    }
    std::uint8_t nothing[16];
    ASSERT_TRUE(board.chip().debug_read(U2STA + 0x100, nothing, sizeof nothing)) << "in the SFR block";
    EXPECT_EQ(board.diagnostics().entries().size(), reports) << "no report of what the debugger read";
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 0u);
    EXPECT_EQ(drain_rx(U2), (std::vector<std::uint8_t>{'$', 'G', 'N'}))
        << "the firmware still gets every byte";
    // The same address as above, now read the way firmware does. This time the missing register
    // counts as a gap, so the silence before came from who was reading and not from the address.
    rd(U2STA + 0x100);
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap), 1u) << "the firmware's read of it is a gap";
}

// Of twelve characters the first eight are kept and the later ones are lost; the overrun does not
// push out old data. Emptying the FIFO does not restart reception. Only writing OERR as 0 does,
// and "XY", sent before that, never shows up.
TEST_F(UartTest, OverrunTakesNothingMoreUntilOerrIsWrittenZero) {
    config(U2, 259);
    std::string text;
    for (int i = 0; i < 12; ++i) text += static_cast<char>('a' + i);
    Time end = board.gps_line().send(text, 9600, now());
    run_to(end + 1 * MS);
    EXPECT_NE(rd(U2STA) & UxSTA_OERR_MASK, 0u);
    EXPECT_EQ(drain_rx(U2), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    // Room again, but OERR still set: nothing is taken.
    end = board.gps_line().send("XY", 9600, now());
    run_to(end + 1 * MS);
    EXPECT_EQ(rd(U2STA) & UxSTA_URXDA_MASK, 0u);
    wr(U2STA + SCI_SET, UxSTA_OERR_MASK);                  // writing 1 changes nothing
    // field writes back the OERR = 1 it has just read along with UTXEN. Since only a written 0
    // clears the flag, changing another bit this way cannot lose an overrun by accident.
    bus.field(U2STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_MASK);  // a read-modify-write keeps OERR
    EXPECT_NE(rd(U2STA) & UxSTA_OERR_MASK, 0u);
    bus.field(U2STA, UxSTA_OERR_MASK, 0);
    EXPECT_EQ(rd(U2STA) & UxSTA_OERR_MASK, 0u);
    end = board.gps_line().send("OK", 9600, now());
    run_to(end + 1 * MS);
    EXPECT_EQ(drain_rx(U2), (std::vector<std::uint8_t>{'O', 'K'}));
}

// Here the FIFO is not read first, so clearing OERR throws away the eight characters still in it.
// Firmware that wants them has to read them before it clears the flag. Nine characters are the
// fewest that overrun: eight slots and one more.
TEST_F(UartTest, ClearingOerrEmptiesTheReceiveFifo) {
    config(U2, 259);
    const Time end = board.gps_line().send(std::string(9, 'z'), 9600, now());
    run_to(end + 1 * MS);
    EXPECT_EQ(rd(U2STA) & (UxSTA_URXDA_MASK | UxSTA_OERR_MASK), UxSTA_URXDA_MASK | UxSTA_OERR_MASK);
    wr(U2STA + SCI_CLR, UxSTA_OERR_MASK);
    EXPECT_EQ(rd(U2STA) & (UxSTA_URXDA_MASK | UxSTA_OERR_MASK), 0u);
}

struct RxFrameCase {
    const char* name;
    double baud;
    char source_parity;
    std::uint32_t pdsel;
    std::uint8_t sent;
    bool ferr, perr;
    const char* misuse;  // the report expected; "" for none
};
class UartRxFrame : public UartTest, public ::testing::WithParamInterface<RxFrameCase> {};

// The sender's format and rate are set on the GPS line, the receiver's through PDSEL and BRG, so
// each case can make them disagree. STA is read before RXREG because the flags belong to the
// oldest character and go when it is read.
TEST_P(UartRxFrame, FramingAndParityErrorsDescribeTheHeadCharacter) {
    const auto& c = GetParam();
    config(U2, 259);
    bus.field(U2MODE, UxMODE_PDSEL_MASK, c.pdsel << UxMODE_PDSEL_SHIFT);
    board.gps_line().set_format(8, c.source_parity, 1);
    board.gps_line().send(std::vector<std::uint8_t>{c.sent}, c.baud, now());
    run(5 * MS);
    const std::uint32_t sta = rd(U2STA);
    ASSERT_NE(sta & UxSTA_URXDA_MASK, 0u);
    EXPECT_EQ((sta & UxSTA_FERR_MASK) != 0, c.ferr);
    EXPECT_EQ((sta & UxSTA_PERR_MASK) != 0, c.perr);
    const std::uint32_t value = rd(U2RXREG);
    // With a framing error the bits were sampled at the wrong places, so the value is not
    // compared.
    if (!c.ferr) {
        EXPECT_EQ(value, c.sent);
    }
    EXPECT_EQ(rd(U2STA) & (UxSTA_FERR_MASK | UxSTA_PERR_MASK), 0u) << "the errors leave with their byte";
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), *c.misuse ? 1u : 0u);
    if (*c.misuse) {
        EXPECT_EQ(board.diagnostics().count(Channel::Misuse, c.misuse), 1u);
    }
}

// 0x43 has three one bits, so its even parity bit is 1 and its odd one 0; an even receiver sees
// the odd one as PERR while the stop bit still reads right. In the slow case the receiver samples
// its stop bit at 988 us, where a 4,800 baud sender is still in data bit 3; the byte is 0x00, so
// the line is low and FERR is set.
INSTANTIATE_TEST_SUITE_P(
    Lines, UartRxFrame,
    ::testing::Values(RxFrameCase{"matched_8n1", 9600, 'N', 0, 0x41, false, false, ""},
                      RxFrameCase{"matched_8e1", 9600, 'E', 1, 0x43, false, false, ""},
                      RxFrameCase{"odd_parity_into_even", 9600, 'O', 1, 0x43, false, true, "frame format"},
                      RxFrameCase{"parity_into_8n1", 9600, 'E', 0, 0x43, true, false, "frame format"},
                      RxFrameCase{"sender_too_fast", 57600, 'N', 0, 0x41, true, false, "cannot follow"},
                      RxFrameCase{"sender_too_slow", 4800, 'N', 0, 0x00, true, false, "cannot follow"}),
    [](const auto& p) { return std::string(p.param.name); });

// The receiver's tolerance follows its sampling: with BRGH = 1 it finds the
// start edge only to a quarter bit (4 clocks a bit), so it follows a far end
// off by at most +-2.6 % (8N1); with BRGH = 0 (16 clocks a bit) +-4.6 %.
struct RxToleranceCase {
    const char* name;
    bool brgh;
    std::uint32_t brg;  // 9,615 baud either way: 259 with BRGH = 1, 64 with BRGH = 0
    double far_end_baud;
    bool ferr;
};
class UartRxTolerance : public UartTest, public ::testing::WithParamInterface<RxToleranceCase> {};

// The flags are tested before RXREG is read, since that read removes them with their character.
// All three bytes must still arrive when they are badly framed, and the three errors in a row give
// a single report.
TEST_P(UartRxTolerance, AFarEndBeyondWhatTheSamplingFollowsGivesFramingErrors) {
    const auto& c = GetParam();
    config(U2, c.brg, c.brgh);
    board.gps_line().send(std::string("$GN"), c.far_end_baud, now());
    run(10 * MS);
    std::size_t ferr = 0, bytes = 0;
    while (rd(U2STA) & UxSTA_URXDA_MASK) {
        ferr += (rd(U2STA) & UxSTA_FERR_MASK) != 0;
        rd(U2RXREG);
        ++bytes;
    }
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(ferr, c.ferr ? bytes : 0u);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "a line rate the far end cannot follow"),
              c.ferr ? 1u : 0u);
}

// The 3 % cases tell the two samplings apart: +3 % fails with BRGH = 1 and passes with BRGH = 0,
// although both run at 9,615 baud. The others lie close on either side of the limits, 2 and 3 %
// around 2.6 %, 4 and 5 % around 4.6 %.
INSTANTIATE_TEST_SUITE_P(
    Sampling, UartRxTolerance,
    ::testing::Values(RxToleranceCase{"brgh1_gps_at_9600", true, 259, 9600, false},
                      RxToleranceCase{"brgh1_plus_2_percent", true, 259, 9615 * 1.02, false},
                      RxToleranceCase{"brgh1_plus_3_percent", true, 259, 9615 * 1.03, true},
                      RxToleranceCase{"brgh1_minus_3_percent", true, 259, 9615 * 0.97, true},
                      RxToleranceCase{"brgh0_plus_3_percent", false, 64, 9615 * 1.03, false},
                      RxToleranceCase{"brgh0_minus_4_percent", false, 64, 9615 * 0.96, false},
                      RxToleranceCase{"brgh0_plus_5_percent", false, 64, 9615 * 1.05, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ----------------------------------------------------------------- routing --

struct TxRouteCase {
    const char* name;
    std::uint32_t rpf0r;
    std::string seen;
    std::size_t misuse;
};
class UartTxRoute : public UartTest, public ::testing::WithParamInterface<TxRouteCase> {};

// config has already routed U1TX to RF0, so the case's value has to be written after it. A wrong
// route does not stop the UART: both bytes are shifted out and TRMT rises, but the terminal sees
// nothing, and one report covers the two bytes.
TEST_P(UartTxRoute, OnlyRpf0rCodeThreeCarriesU1txToTheTerminal) {
    config(U1, 42);
    wr(RPF0R, GetParam().rpf0r);
    for (char ch : std::string("Hi")) wr(U1TXREG, static_cast<std::uint8_t>(ch));
    run(2 * MS);
    EXPECT_EQ(board.console().text(), GetParam().seen);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "on no pin"), GetParam().misuse);
    EXPECT_NE(rd(U1STA) & UxSTA_TRMT_MASK, 0u) << "the transmitter drains either way";
}

INSTANTIATE_TEST_SUITE_P(Pps, UartTxRoute,
                         ::testing::Values(TxRouteCase{"u1tx", RPF0R_U1TX, "Hi", 0},
                                           TxRouteCase{"plain_port_pin", 0, "", 1},
                                           TxRouteCase{"u2tx_code", RPE5R_U2TX, "", 1}),
                         [](const auto& p) { return std::string(p.param.name); });

struct RxRouteCase {
    const char* name;
    // Register writes made in this order after config. An entry may also name a SET or CLR twin,
    // as receiver_off does to clear URXEN alone.
    std::vector<std::pair<Addr, std::uint32_t>> after_config;
    bool arrives;
};
class UartRxRoute : public UartTest, public ::testing::WithParamInterface<RxRouteCase> {};

TEST_P(UartRxRoute, U2rxHearsRb9OnlyWhenSelectedAndDigital) {
    config(U2, 259);
    for (const auto& [reg, value] : GetParam().after_config) wr(reg, value);
    board.gps_line().send("$", 9600, now());
    run(5 * MS);
    EXPECT_EQ(drain_rx(U2),
              GetParam().arrives ? std::vector<std::uint8_t>{'$'} : std::vector<std::uint8_t>{});
}

// The two analog cases are complements: bit 9 alone silences the receiver, and every other bit of
// ANSELB (0xFDFF) does not, so only RB9's own bit may matter.
INSTANTIATE_TEST_SUITE_P(
    Pins, UartRxRoute,
    ::testing::Values(RxRouteCase{"routed", {}, true}, RxRouteCase{"rb9_analog", {{ANSELB, 1u << 9}}, false},
                      RxRouteCase{"other_rb_pins_analog", {{ANSELB, 0xFFFFu & ~(1u << 9)}}, true},
                      RxRouteCase{"u2rx_from_rf1_code", {{U2RXR, U1RXR_RPF1}}, false},
                      RxRouteCase{"receiver_off", {{U2STA + SCI_CLR, UxSTA_URXEN_MASK}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// LPBACK is set while the UART is running. Two bytes are written but only one gap is reported, and
// neither byte reaches the line.
TEST_F(UartTest, UnmodelledModesAreModelGapsAndMoveNoData) {
    board.chip().uart1().attach_tx(&line);
    config(U1, 42);
    bus.field(U1MODE, UxMODE_LPBACK_MASK, UxMODE_LPBACK_MASK);
    wr(U1TXREG, 1);
    wr(U1TXREG, 2);
    run(5 * MS);
    EXPECT_TRUE(line.chars.empty());
    EXPECT_EQ(board.diagnostics().count(Channel::ModelGap, "LPBACK"), 1u) << "reported once per enable";
}

// ---------------------------------------------------------------- terminal --

struct ToleranceCase {
    const char* name;
    std::uint32_t brg;
    double terminal_baud;
    bool flagged;
    bool garbled;  // the text on the terminal differs from what was sent
};
class TerminalTolerance : public UartTest, public ::testing::WithParamInterface<ToleranceCase> {};

TEST_P(TerminalTolerance, FlagsBytesItCouldNotHaveFramed) {
    const auto& c = GetParam();
    board.console().set_baud(c.terminal_baud);
    config(U1, c.brg);
    const std::string text = "Alt 12.5 m\r\n";
    for (char ch : text) {
        while (rd(U1STA) & UxSTA_UTXBF_MASK) run(50 * US);
        wr(U1TXREG, static_cast<std::uint8_t>(ch));
    }
    run(20 * MS);
    const auto& log = board.console().log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse, "a line rate the far end cannot follow"),
              c.flagged ? 1u : 0u)
        << "one report per run of bad characters";
    // Compared with the number of bytes logged, not sent: a terminal that misses start edges logs
    // fewer bytes than the text has.
    EXPECT_EQ(board.console().framing_errors(), c.flagged ? log.size() : 0u)
        << "every byte it could not frame is flagged";
    EXPECT_EQ(board.console().text() != text, c.garbled) << board.console().text();
}

// At 57,600 baud the terminal samples the stop bit 164.93 us after the start edge. With BRG = 40 a
// frame lasts only 164 us, so the sample falls into the next character. With BRG = 45 data bit 7
// lasts from 147.2 to 165.6 us and is sampled instead; it is 0 in ASCII, hence the error with a
// correct value. BRG = 41 (168 us frame) and 44 (stop bit from 162 us) still fit.
INSTANTIATE_TEST_SUITE_P(
    Rates, TerminalTolerance,
    ::testing::Values(ToleranceCase{"console_58140_at_57600", 42, 57600, false, false},
                      ToleranceCase{"gps_setup_9615_at_57600", 259, 57600, true, true},
                      ToleranceCase{"gps_setup_9615_at_9600", 259, 9600, false, false},
                      ToleranceCase{"plus_3_3_percent", 41, 57600, false, false},  // 59,524 baud
                      // 60,976 baud: the stop-bit sample falls past the frame, every
                      // other start edge is missed.
                      ToleranceCase{"plus_5_9_percent", 40, 57600, true, true},
                      ToleranceCase{"minus_3_5_percent", 44, 57600, false, false},  // 55,556 baud
                      // 54,348 baud: the stop bit is sampled in data bit 7; ASCII
                      // data still reads right, each byte with a framing error.
                      ToleranceCase{"minus_5_6_percent", 45, 57600, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UartTest, TerminalStreamsBytesWhenItHasThem) {
    std::vector<std::pair<std::uint8_t, Time>> streamed;
    board.console().on_byte = [&](std::uint8_t b, Time t) { streamed.emplace_back(b, t); };
    config(U1, 42);
    const Time t0 = now();
    wr(U1TXREG, 'O');
    wr(U1TXREG, 'K');
    run(1 * MS);
    const Time frame = 1720 * PB;
    // 9.5 terminal bit times, 164,930,556 ps after rounding. The bytes are spaced by the UART's
    // frame of 172 us, but each is reported at the terminal's own sample and not at the end of the
    // frame.
    const Time sample = Time(9.5e12 / 57600 + 0.5);  // the terminal's stop-bit sample
    const std::vector<std::pair<std::uint8_t, Time>> expected = {{'O', t0 + sample},
                                                                 {'K', t0 + frame + sample}};
    EXPECT_EQ(streamed, expected);
    board.console().clear();
    EXPECT_TRUE(board.console().received().empty());
    EXPECT_THROW(board.console().set_baud(0), std::invalid_argument);
    EXPECT_THROW(board.console().set_format(8, 'X', 1), std::invalid_argument);
    EXPECT_EQ(board.console().format().baud, 57600.0) << "a rejected setting changes nothing";
}

// Two characters at 9,600 baud take 2,083,333,333 ps when the total is rounded, but 2,083,333,334
// if each frame is rounded first. Rounding per character would let a long text drift from its true
// rate. The "c" asks for 1 ms while "ab" holds the line, and must begin exactly where "ab" ends.
TEST_F(UartTest, SourceKeepsCharactersBackToBackWithoutOverlap) {
    LineRecorder far;
    SerialSource src(board.scheduler(), &far);
    const Time frame = Time(10e12 / 9600 + 0.5);
    const Time end1 = src.send("ab", 9600, 1 * MS);
    EXPECT_EQ(end1, 1 * MS + Time(2 * 10e12 / 9600 + 0.5)) << "rounded once, not per character";
    src.send("c", 9600, 1 * MS);  // asked to start while the line is busy
    run(10 * MS);
    ASSERT_EQ(far.chars.size(), 3u);
    EXPECT_EQ(far.chars[1].start, 1 * MS + frame);
    EXPECT_EQ(far.chars[2].start, end1);
    EXPECT_THROW(src.send("x", -1, now()), std::invalid_argument);
}

// A text's characters keep the places in the order of same-time events that
// they took when the text was sent, however the line schedules them.
TEST_F(UartTest, SourceCharactersKeepTheirPlaceAmongSameTimeEvents) {
    struct Logger : SerialDevice {
        std::vector<std::string>* log;
        void on_char(const SerialChar& c) override { log->push_back(std::string(1, char(c.value))); }
    };
    std::vector<std::string> log;
    Logger far;
    far.log = &log;
    Scheduler& s = board.scheduler();
    SerialSource src(s, &far);
    const Time t0 = now() + 1 * MS;
    // Start of character k, rounded from the beginning of the text as the source does it. The
    // marks must hit these times to the picosecond, or they would be ordered by time and the test
    // would show nothing about ties.
    auto at_char = [&](int k) { return t0 + Time(std::llround(k * 10 / 9600.0 * 1e12)); };
    auto mark = [&](const char* what) { return [&log, what] { log.push_back(what); }; };
    s.at(at_char(1), mark("before-send"));
    src.send("abc", 9600, t0);
    s.at(at_char(1), mark("after-send"));
    s.at(at_char(2), mark("after-send-2"));
    s.at(t0, mark("at-start"));
    // Events at one time run in the order they were scheduled, and "b" counts as scheduled when
    // send was called. So it comes after "before-send" and before "after-send". A source that
    // scheduled "b" only when "a" was done would put it last. "at-start" is scheduled last of all
    // but has the earliest time, so only "a" precedes it.
    run(10 * MS);
    const std::vector<std::string> expected = {"a",          "at-start", "before-send", "b",
                                               "after-send", "c",        "after-send-2"};
    EXPECT_EQ(log, expected);
}

// The terminal stands outside the board's reset: what it received stays, while the UART's
// registers go back to 0. This is checked for a power-on reset and for a software reset.
TEST_F(UartTest, BoardResetKeepsTheTerminalsBytes) {
    config(U1, 42);
    wr(U1TXREG, 'A');
    run(1 * MS);
    board.power_on_reset();
    EXPECT_EQ(board.console().text(), "A");
    EXPECT_EQ(rd(U1MODE), 0u);
    board.chip().on_software_reset = [&] { board.chip().software_reset(); };
    // Sets BRG to 42 again, since the power-on reset had cleared it; otherwise the BRG check after
    // the software reset would prove nothing.
    config(U1, 42);
    board.chip().software_reset();
    EXPECT_EQ(rd(U1BRG), 0u);
    EXPECT_EQ(board.console().text(), "A");
}

}  // namespace
