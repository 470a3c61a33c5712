#include "i2c.h"

#include "board/pic32mx470_regs.h"
#include "board/reg.h"

using namespace pic32;

namespace {

// SCL = 1 / (2 x ((BRG + 2) / PBCLK + 104 ns)) at PBCLK 10 MHz: 0x15 gives
// about 208 kHz (Veltrane, Corvel), 0x2F about 100 kHz, standard mode
// (Pelmora, Tamrick). The image's build picks the value.
#if !defined(I2C1_BRG_VALUE)
#define I2C1_BRG_VALUE 0x15
#endif
constexpr uint32_t I2C_BRG = I2C1_BRG_VALUE;
static_assert(I2C_BRG <= I2CxBRG_BRG_MASK, "I2C1BRG is 12 bits");

// The peripheral is idle when none of SEN, RSEN, PEN, RCEN, ACKEN is set.
void wait_idle() {
    while ((reg::read(I2C1CON) & I2CxCON_EVENTS_MASK) != 0) {
    }
}

// Sets one command bit and waits until the hardware clears it again.
void command(uint32_t mask, uint32_t shift) {
    reg::write_field(I2C1CON, mask, shift, 1);
    while ((reg::read(I2C1CON) & mask) != 0) {
    }
}

}  // namespace

void config_I2C(void) {
    reg::write(I2C1BRG, I2C_BRG);
    reg::write_field(I2C1CON, I2CxCON_ON_MASK, I2CxCON_ON_SHIFT, 1);
}

void startI2C1(void) { command(I2CxCON_SEN_MASK, I2CxCON_SEN_SHIFT); }

void rstartI2C1(void) { command(I2CxCON_RSEN_MASK, I2CxCON_RSEN_SHIFT); }

void stopI2C1(void) { command(I2CxCON_PEN_MASK, I2CxCON_PEN_SHIFT); }

BYTE putI2C1(BYTE C) {
    // The caller has completed the previous step (START or previous byte).
    reg::write(I2C1TRN, C);
    while ((reg::read(I2C1STAT) & I2CxSTAT_TRSTAT_MASK) != 0) {
    }
    return static_cast<BYTE>(reg::read_field(I2C1STAT, I2CxSTAT_ACKSTAT_MASK, I2CxSTAT_ACKSTAT_SHIFT));
}

BYTE getI2C1(BYTE C) {
    wait_idle();
    reg::write_field(I2C1CON, I2CxCON_RCEN_MASK, I2CxCON_RCEN_SHIFT, 1);
    while ((reg::read(I2C1STAT) & I2CxSTAT_RBF_MASK) == 0) {
    }
    const BYTE received = static_cast<BYTE>(reg::read(I2C1RCV) & I2CxRCV_DATA_MASK);
    wait_idle();
    // Only bit 0 counts: 1 ends the read with a NACK (last byte wanted).
    reg::write_field(I2C1CON, I2CxCON_ACKDT_MASK, I2CxCON_ACKDT_SHIFT, C & 1);
    command(I2CxCON_ACKEN_MASK, I2CxCON_ACKEN_SHIFT);
    return received;
}
