// Pelmora: shows the MPL3115A2's altitude on a serial terminal. Sets the
// sensor up itself (the same bus traffic as the altimeter driver), then
// prints every new reading in metres with six decimals, holds it for five
// pauses and clears the screen. While the sensor does not answer it shows a
// "not found" line in the same rhythm instead, never a number, and sets the
// sensor up again once it answers.
#include <stdio.h>

#include "board/cpu.h"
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

constexpr BYTE ACK = 0;
constexpr int NO_ANSWER = -1;  // a byte of the transaction was not acknowledged
// No new conversion for this long: the sensor lost its configuration (it was
// power-cycled) and is set up again. Three periods of its 1 s cadence.
constexpr uint32_t STALE_TICKS = 3 * board::CORE_TIMER_HZ;

bool acked(BYTE byte) { return putI2C1(byte) == ACK; }

bool write_register(BYTE reg, BYTE value) {
    startI2C1();
    const bool ok = acked(ADDRESS_WRITE) && acked(reg) && acked(value);
    stopI2C1();
    return ok;
}

int read_register(BYTE reg) {
    int value = NO_ANSWER;
    startI2C1();
    if (acked(ADDRESS_WRITE) && acked(reg)) {
        rstartI2C1();
        if (acked(ADDRESS_READ)) value = getI2C1(1);
    }
    stopI2C1();
    return value;
}

bool answered = false;  // the last probe was acknowledged

// Probe, identity, altimeter mode at oversampling 128, continuous. At start
// the whole sequence goes out whatever answers; again after a loss it stops
// as soon as nobody, or not an MPL3115A2, is there. True when an MPL3115A2
// acknowledged all of it.
bool set_up_sensor(bool stop_early) {
    startI2C1();
    answered = acked(ADDRESS_WRITE);
    stopI2C1();
    if (!answered && stop_early) return false;
    sanity = read_register(REG_WHO_AM_I);
    if (sanity != whoami && stop_early) return false;
    bool ok = write_register(REG_CTRL_REG1, 0xB8);     // altimeter, oversampling 128, standby
    ok = write_register(REG_PT_DATA_CFG, 0x07) && ok;  // data-ready flags for both measurements
    ok = write_register(REG_CTRL_REG1, 0xB9) && ok;    // the same, active
    return ok && answered && sanity == whoami;
}

// Shows a text for five pauses, then clears the screen.
void show(const char* text) {
    putch(text);
    for (int i = 0; i < HOLD_WAITS; ++i) wait();
    putch(CLEAR_SCREEN);
}

void show_not_found() {
    char line[64];
    if (!answered || sanity == NO_ANSWER) {
        snprintf(line, sizeof line, "MPL3115A2 not found: no answer at I2C address 0x%02X\r\n",
                 ADDRESS_WRITE >> 1);
    } else {
        snprintf(line, sizeof line, "MPL3115A2 not found: WHO_AM_I reads 0x%02X, not 0x%02X\r\n", sanity,
                 whoami);
    }
    show(line);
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

    bool sensor_ok = set_up_sensor(false);
    uint32_t last_news = board::core_timer();

    for (;;) {
        wait();
        if (!sensor_ok) {
            sensor_ok = set_up_sensor(true);
            last_news = board::core_timer();
            if (!sensor_ok) show_not_found();
            continue;
        }
        status = read_register(REG_STATUS);
        if (status == NO_ANSWER) {
            sensor_ok = false;
            continue;
        }
        if ((status & STATUS_PTDR) == 0) {
            if (board::core_timer() - last_news > STALE_TICKS) sensor_ok = false;
            continue;
        }
        OUT_P_MSB = read_register(REG_OUT_P_MSB);
        OUT_P_CSB = read_register(REG_OUT_P_CSB);
        OUT_P_LSB = read_register(REG_OUT_P_LSB);
        OUT_T_MSB = read_register(REG_OUT_T_MSB);
        OUT_T_LSB = read_register(REG_OUT_T_LSB);
        if (OUT_P_MSB == NO_ANSWER || OUT_P_CSB == NO_ANSWER || OUT_P_LSB == NO_ANSWER ||
            OUT_T_MSB == NO_ANSWER || OUT_T_LSB == NO_ANSWER) {
            sensor_ok = false;
            continue;
        }
        last_news = board::core_timer();

        // Altitude in Q16.4 metres: OUT_P_MSB:OUT_P_CSB is the signed whole
        // part, the sixteenths in OUT_P_LSB bits 7..4 are added to it.
        const int whole = static_cast<int16_t>((OUT_P_MSB << 8) | OUT_P_CSB);
        float pressure = static_cast<float>(whole) + static_cast<float>(OUT_P_LSB >> 4) / 16.0f;
        char buffer[50];
        snprintf(buffer, sizeof buffer, "%f", static_cast<double>(pressure));
        show(buffer);
    }
}
