// SPI link: set-up values and order, chip-select framing, byte exchange.
#include "spi.h"

#include <gtest/gtest.h>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/pic32/ports.h"

using namespace pic32;
using testing_support::BoardFixture;

namespace {

class SpiTest : public BoardFixture {};

TEST_F(SpiTest, ConfigLeavesMode0MasterWhateverWasThereBefore) {
    // Leave SPI1 in a different state first: 16-bit, idle-high clock, other divisor.
    board.chip().sfr_write(PHYS(SPI1CON), SPIxCON_MODE16_MASK | SPIxCON_CKP_MASK | SPIxCON_SMP_MASK);
    board.chip().sfr_write(PHYS(SPI1BRG), 5);
    board.chip().sfr_write(PHYS(TRISD), 0x0FFF);

    config_SPI();

    EXPECT_EQ(board.chip().sfr_read(PHYS(SPI1CON)), 0x8120u);  // ON, CKE, MSTEN
    EXPECT_EQ(board.chip().sfr_read(PHYS(SPI1BRG)), 1000u);
    EXPECT_NE(board.chip().sfr_read(PHYS(INTCON)) & INTCON_MVEC_MASK, 0u);
    EXPECT_EQ(board.chip().sfr_read(PHYS(ANSELD)), 0u);
    // Only RD4 and RD7 become outputs.
    EXPECT_EQ(board.chip().sfr_read(PHYS(TRISD)), 0x0FFFu & ~(TRISD_TRISD4_MASK | TRISD_TRISD7_MASK));
    EXPECT_EQ(board.chip().sfr_read(PHYS(SDI1R)), SDI1R_RPD3);
    EXPECT_EQ(board.chip().sfr_read(PHYS(RPD5R)), RPD5R_SDO1);
    EXPECT_TRUE(backend.interrupts_enabled());
}

TEST_F(SpiTest, ConfigWritesInOrderWithInterruptsOffUntilTheModeIsSet) {
    config_SPI();

    std::vector<std::uint32_t> writes;
    for (const auto& a : backend.accesses())
        if (a.write) writes.push_back(a.address);
    const std::vector<std::uint32_t> expected = {INTCON,  ANSELD,  TRISD,    TRISD,   SDI1R,   RPD5R,
                                                 SPI1CON, SPI1BRG, SPI1STAT, SPI1CON, SPI1CON, SPI1CON,
                                                 SPI1CON, SPI1CON, SPI1CON,  SPI1CON};
    EXPECT_EQ(writes, expected);

    // The receive buffer is read once, after the module is switched off and
    // before the divisor is written.
    std::vector<std::uint32_t> all;
    for (const auto& a : backend.accesses())
        if (a.address == SPI1CON || a.address == SPI1BUF || a.address == SPI1BRG)
            if (a.write || a.address == SPI1BUF) all.push_back(a.address);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], SPI1CON);
    EXPECT_EQ(all[1], SPI1BUF);
    EXPECT_EQ(all[2], SPI1BRG);

    // Interrupts: off before the first register access, on again before the
    // final write that switches SPI1 on.
    const auto& sw = backend.interrupt_switches();
    ASSERT_EQ(sw.size(), 2u);
    EXPECT_FALSE(sw[0].enabled);
    EXPECT_EQ(sw[0].accesses_before, 0u);
    EXPECT_TRUE(sw[1].enabled);
    EXPECT_EQ(sw[1].accesses_before, backend.accesses().size() - 2);  // before the ON read-modify-write
}

TEST_F(SpiTest, ExchangeReturnsTheByteOfItsOwnFrameAfterEightClocks) {
    // A byte left unread in the receive buffer before set-up must not come
    // back from the first exchange.
    board.chip().sfr_write(PHYS(SPI1BRG), 0);
    board.chip().sfr_write(PHYS(SPI1CON), SPIxCON_ON_MASK | SPIxCON_MSTEN_MASK | SPIxCON_CKE_MASK);
    board.chip().sfr_write(PHYS(SPI1BUF), 0x42);
    board.scheduler().advance(10 * sim::US);
    ASSERT_NE(board.chip().sfr_read(PHYS(SPI1STAT)) & SPIxSTAT_SPIRBF_MASK, 0u);
    board.diagnostics().clear();  // that byte went out with no chip selected

    config_SPI();
    TranDisable();
    // config_SPI makes RD7 an output with its latch low, which holds the
    // radio in reset until begin pulses it; release it here.
    board.chip().sfr_write(PHYS(LATD), board.chip().sfr_read(PHYS(LATD)) | LATD_LATD7_MASK);
    board.scheduler().advance(10 * sim::MS);
    TranEnable();
    const sim::Time t0 = now();
    EXPECT_EQ(SPI_IO(0x42), 0x00);  // RegVersion address byte: the chip drives 0
    // 8 SCK periods of 2 x 1001 PBCLK periods (100 ns) each.
    EXPECT_GE(now() - t0, 8 * 2 * 1001 * 100 * sim::NS);
    EXPECT_EQ(SPI_IO(0x00), 0x12);  // RegVersion
    TranDisable();

    EXPECT_EQ(board.chip().sfr_read(PHYS(SPI1STAT)) & (SPIxSTAT_SPIRBF_MASK | SPIxSTAT_SPIROV_MASK), 0u);
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(SpiTest, ChipSelectPulsesOnlyRd4AndExchangesLeaveItAlone) {
    config_SPI();
    TranDisable();
    board.chip().sfr_write(PHYS(LATD), board.chip().sfr_read(PHYS(LATD)) | 0x0A25);  // other latch bits set
    const std::uint32_t others = board.chip().sfr_read(PHYS(LATD)) & ~LATD_LATD4_MASK;

    std::vector<bool> nss_edges;
    board.chip().ports().watch({'D', 4},
                               [&](sim::Pin, bool level, sim::Time) { nss_edges.push_back(level); });
    TranEnable();
    (void)SPI_IO(0x01);
    (void)SPI_IO(0x00);
    EXPECT_EQ(nss_edges, std::vector<bool>{false});
    TranDisable();

    EXPECT_EQ(nss_edges, (std::vector<bool>{false, true}));
    EXPECT_EQ(board.chip().sfr_read(PHYS(LATD)) & ~LATD_LATD4_MASK, others);
}

}  // namespace
