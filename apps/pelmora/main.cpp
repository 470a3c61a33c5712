// Pelmora: shows the MPL3115A2's altitude on a serial terminal. Sets the
// sensor up itself (the same bus traffic as the altimeter driver), then
// prints every new reading in metres with six decimals, holds it for five
// pauses and clears the screen.
#include <stdio.h>

#include "board/pic32mx470_regs.h"
#include "board/reg.h"
#include "i2c.h"
#include "uart.h"

// The sensor's register bytes, each 0..255.
int status;
int sanity;
int OUT_P_MSB;
int OUT_P_CSB;
int OUT_P_LSB;
int OUT_T_MSB;
int OUT_T_LSB;
int whoami = 0xC4;  // what an MPL3115A2 answers from WHO_AM_I

namespace {

constexpr BYTE ADDRESS_WRITE = 0xC0;
constexpr BYTE ADDRESS_READ = 0xC1;
constexpr BYTE REG_STATUS = 0x00;
constexpr BYTE REG_OUT_P_MSB = 0x01;
constexpr BYTE REG_OUT_P_CSB = 0x02;
constexpr BYTE REG_OUT_P_LSB = 0x03;
constexpr BYTE REG_OUT_T_MSB = 0x04;
constexpr BYTE REG_OUT_T_LSB = 0x05;
constexpr BYTE REG_WHO_AM_I = 0x0C;
constexpr BYTE REG_PT_DATA_CFG = 0x13;
constexpr BYTE REG_CTRL_REG1 = 0x26;
constexpr int STATUS_PTDR = 0x08;
constexpr int HOLD_WAITS = 5;

// ECMA-48: erase the whole display (ED 2), cursor to row 1, column 1 (CUP).
const char CLEAR_SCREEN[] = "\x1b[2J\x1b[;H";

void write_register(BYTE reg, BYTE value) {
    startI2C1();
    (void)putI2C1(ADDRESS_WRITE);
    (void)putI2C1(reg);
    (void)putI2C1(value);
    stopI2C1();
}

int read_register(BYTE reg) {
    startI2C1();
    (void)putI2C1(ADDRESS_WRITE);
    (void)putI2C1(reg);
    rstartI2C1();
    (void)putI2C1(ADDRESS_READ);
    const int value = getI2C1(1);
    stopI2C1();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    reg::write(pic32::ANSELB, 0);
    reg::write(pic32::ANSELC, 0);
    reg::write(pic32::ANSELD, 0);
    config_UART();
    config_I2C();

    startI2C1();
    (void)putI2C1(ADDRESS_WRITE);
    stopI2C1();
    sanity = read_register(REG_WHO_AM_I);
    write_register(REG_CTRL_REG1, 0xB8);    // altimeter, oversampling 128, standby
    write_register(REG_PT_DATA_CFG, 0x07);  // data-ready flags for both measurements
    write_register(REG_CTRL_REG1, 0xB9);    // the same, active

    if (sanity != whoami) {
        char line[64];
        snprintf(line, sizeof line, "MPL3115A2 not found: WHO_AM_I reads 0x%02X, not 0x%02X\r\n", sanity,
                 whoami);
        putch(line);
    }

    for (;;) {
        wait();
        status = read_register(REG_STATUS);
        if ((status & STATUS_PTDR) == 0) continue;
        OUT_P_MSB = read_register(REG_OUT_P_MSB);
        OUT_P_CSB = read_register(REG_OUT_P_CSB);
        OUT_P_LSB = read_register(REG_OUT_P_LSB);
        OUT_T_MSB = read_register(REG_OUT_T_MSB);
        OUT_T_LSB = read_register(REG_OUT_T_LSB);

        // Altitude in Q16.4 metres: OUT_P_MSB:OUT_P_CSB is the signed whole
        // part, the sixteenths in OUT_P_LSB bits 7..4 are added to it.
        const int whole = static_cast<int16_t>((OUT_P_MSB << 8) | OUT_P_CSB);
        float pressure = static_cast<float>(whole) + static_cast<float>(OUT_P_LSB >> 4) / 16.0f;
        char buffer[50];
        snprintf(buffer, sizeof buffer, "%f", static_cast<double>(pressure));
        putch(buffer);
        for (int i = 0; i < HOLD_WAITS; ++i) wait();
        putch(CLEAR_SCREEN);
    }
}
