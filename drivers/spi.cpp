#include "spi.h"

#include "board/cpu.h"
#include "board/pic32mx470_regs.h"
#include "board/reg.h"

using namespace pic32;

namespace {

// SCK = PBCLK / (2 x (1000 + 1)) = 4.995 kHz at PBCLK 10 MHz: about 1.6 ms
// per byte, far inside what the radio accepts.
constexpr uint32_t SPI_BRG_VALUE = 1000;

}  // namespace

void config_SPI(void) {
    board::disable_interrupts();
    reg::write_field(INTCON, INTCON_MVEC_MASK, INTCON_MVEC_SHIFT, 1);

    // RD3 (SDI1) is analog at reset and would read 0 until made digital.
    reg::write(ANSELD, 0);
    reg::write_field(TRISD, TRISD_TRISD4_MASK, TRISD_TRISD4_SHIFT, 0);
    reg::write_field(TRISD, TRISD_TRISD7_MASK, TRISD_TRISD7_SHIFT, 0);

    reg::write_field(SDI1R, PPS_CODE_MASK, PPS_CODE_SHIFT, SDI1R_RPD3);
    reg::write_field(RPD5R, PPS_CODE_MASK, PPS_CODE_SHIFT, RPD5R_SDO1);

    // Module off and every mode bit cleared; drain whatever the receive
    // buffer holds so the first exchange reads its own byte.
    reg::write(SPI1CON, 0);
    (void)reg::read(SPI1BUF);
    reg::write(SPI1BRG, SPI_BRG_VALUE);
    reg::write_field(SPI1STAT, SPIxSTAT_SPIROV_MASK, SPIxSTAT_SPIROV_SHIFT, 0);

    // Mode 0 master: clock idles low (CKP 0), output changes on the
    // active-to-idle edge (CKE 1), input sampled mid data time (SMP 0).
    reg::write_field(SPI1CON, SPIxCON_MSTEN_MASK, SPIxCON_MSTEN_SHIFT, 1);
    reg::write_field(SPI1CON, SPIxCON_MSSEN_MASK, SPIxCON_MSSEN_SHIFT, 0);
    reg::write_field(SPI1CON, SPIxCON_MODE16_MASK, SPIxCON_MODE16_SHIFT, 0);
    reg::write_field(SPI1CON, SPIxCON_SMP_MASK, SPIxCON_SMP_SHIFT, 0);
    reg::write_field(SPI1CON, SPIxCON_CKE_MASK, SPIxCON_CKE_SHIFT, 1);
    reg::write_field(SPI1CON, SPIxCON_CKP_MASK, SPIxCON_CKP_SHIFT, 0);

    board::enable_interrupts();
    reg::write_field(SPI1CON, SPIxCON_ON_MASK, SPIxCON_ON_SHIFT, 1);
}

void TranEnable(void) { reg::write_field(LATD, LATD_LATD4_MASK, LATD_LATD4_SHIFT, 0); }

void TranDisable(void) { reg::write_field(LATD, LATD_LATD4_MASK, LATD_LATD4_SHIFT, 1); }

BYTE SPI_IO(BYTE o) {
    reg::write(SPI1BUF, o);
    while ((reg::read(SPI1STAT) & SPIxSTAT_SPIRBF_MASK) == 0) {
    }
    return static_cast<BYTE>(reg::read(SPI1BUF) & 0xFF);
}
