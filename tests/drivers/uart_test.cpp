// Console UART: line settings after set-up, what reaches the terminal, the
// writer's wait on a full buffer, and the fixed pause.
#include "uart.h"

#include <gtest/gtest.h>

#include <string>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/devices/terminal.h"
#include "sim/pic32/uart.h"

using namespace pic32;
using testing_support::BoardFixture;

namespace {

class UartTest : public BoardFixture {
protected:
    // Lets the transmitter drain, then returns what the terminal received.
    std::string drained() {
        board.scheduler().advance(50 * sim::MS);
        return board.console().text();
    }
};

TEST_F(UartTest, ConfigGives8N1AtDivisor42WithBothDirectionsOn) {
    // A divisor that differs from the expected one, so 42 can only come from config_UART.
    board.chip().sfr_write(PHYS(U1BRG), 7);
    config_UART();
    EXPECT_EQ(board.chip().sfr_read(PHYS(U1BRG)), 42u);
    // The whole register is compared: the parity, data size and stop bit fields must be zero,
    // which is what selects 8N1.
    EXPECT_EQ(board.chip().sfr_read(PHYS(U1MODE)), UxMODE_ON_MASK | UxMODE_BRGH_MASK);
    // Only the two enable bits are compared, as U1STA also carries status bits.
    EXPECT_EQ(board.chip().sfr_read(PHYS(U1STA)) & (UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK),
              UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK);
    EXPECT_EQ(board.chip().sfr_read(PHYS(U1RXR)), U1RXR_RPF1);
    EXPECT_EQ(board.chip().sfr_read(PHYS(RPF0R)), RPF0R_U1TX);
    // 10 MHz / (4 x 43): 58,140 baud on the wire.
    EXPECT_NEAR(board.chip().uart1().baud(), 58139.5, 1.0);
}

struct TextCase {
    const char* name;
    std::string text;
};

class StringWriterTest : public UartTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(StringWriterTest, PutsExactlyTheCharactersOnTheLine) {
    config_UART();
    putch(GetParam().text.c_str());
    EXPECT_EQ(drained(), GetParam().text);
    EXPECT_EQ(board.console().framing_errors(), 0u);
    EXPECT_EQ(diagnostics_text(), "");
}

// The last text has 30 characters, more than the transmit FIFO holds, so it arrives whole only if
// the writer waits for room.
INSTANTIATE_TEST_SUITE_P(
    Texts, StringWriterTest,
    ::testing::Values(TextCase{"empty", ""}, TextCase{"one", "x"}, TextCase{"reading", "300.562500"},
                      TextCase{"clear_screen", "\x1b[2J\x1b[;H"},
                      TextCase{"longer_than_the_fifo", "$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI"}),
    [](const ::testing::TestParamInfo<TextCase>& c) { return std::string(c.param.name); });

TEST_F(UartTest, ByteWriterSendsEveryByteValueUnchanged) {
    config_UART();
    std::string all;
    // An int counter, since a char could not reach 256. Value 0 is included, which the string
    // writer would take as the end of its text.
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
        UART_Write(static_cast<char>(b));
    }
    // 256 characters of about 172 us take 44 ms, so all of them are out by then.
    board.scheduler().advance(100 * sim::MS);
    EXPECT_EQ(board.console().text(), all);
}

TEST_F(UartTest, AWriteToAFullBufferReturnsOnlyAfterAByteHasLeft) {
    config_UART();
    // Fill the FIFO and the shift register without waiting.
    while ((board.chip().sfr_read(PHYS(U1STA)) & UxSTA_UTXBF_MASK) == 0)
        board.chip().sfr_write(PHYS(U1TXREG), 'a');
    const sim::Time t0 = now();
    putch('b');
    // One character time at 58,140 baud is 172 us.
    EXPECT_GT(now() - t0, 150 * sim::US);
    EXPECT_EQ(drained().back(), 'b');
}

TEST_F(UartTest, WaitIsTwentyTimes2500DelayPasses) {
    // Accesses made during set-up would otherwise break the check that the pause touches no
    // register.
    backend.clear_log();
    wait();
    EXPECT_EQ(backend.busy_passes(), 20u * 2500u);
    EXPECT_TRUE(backend.accesses().empty());
}

}  // namespace
