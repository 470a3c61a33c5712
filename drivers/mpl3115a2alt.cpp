#include "mpl3115a2alt.h"

#include <stdint.h>

namespace {

// Bus address 0x60: address bytes 0xC0 (write) and 0xC1 (read).
constexpr BYTE ADDRESS_WRITE = 0xC0;
constexpr BYTE ADDRESS_READ = 0xC1;

// Registers.
constexpr BYTE STATUS = 0x00;
constexpr BYTE OUT_P_MSB = 0x01;
constexpr BYTE OUT_P_CSB = 0x02;
constexpr BYTE OUT_P_LSB = 0x03;
constexpr BYTE OUT_T_MSB = 0x04;
constexpr BYTE OUT_T_LSB = 0x05;
constexpr BYTE WHO_AM_I = 0x0C;
constexpr BYTE PT_DATA_CFG = 0x13;
constexpr BYTE CTRL_REG1 = 0x26;

constexpr BYTE WHO_AM_I_MPL3115A2 = 0xC4;
constexpr int STATUS_PTDR = 0x08;  // new pressure/altitude or temperature data

// CTRL_REG1: ALT = 1 (altimeter), OS = 7 (oversampling 128), SBYB = standby / active.
constexpr BYTE CTRL_REG1_ALT_OS128_STANDBY = 0xB8;
constexpr BYTE CTRL_REG1_ALT_OS128_ACTIVE = 0xB9;
// PT_DATA_CFG: DREM, PDEFE, TDEFE: data-ready flags for both measurements.
constexpr BYTE PT_DATA_CFG_ALL_FLAGS = 0x07;

constexpr int LSB_FRACTION_SHIFT = 4;  // sixteenths in bits 7..4

int identified = 0;
int new_reading = 0;
int has_altitude = 0;
int altitude_m = 0;

void write_register(BYTE reg, BYTE value) {
    startI2C1();
    (void)putI2C1(ADDRESS_WRITE);
    (void)putI2C1(reg);
    (void)putI2C1(value);
    stopI2C1();
}

// The sensor expects a repeated START between the register address and the read.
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

void config_MPL3115A2(void) {
    config_I2C();

    // Address probe: START, address, STOP.
    startI2C1();
    (void)putI2C1(ADDRESS_WRITE);
    stopI2C1();

    // Set-up goes on whatever answers; callers that care ask MPL3115A2_identified().
    identified = read_register(WHO_AM_I) == WHO_AM_I_MPL3115A2;

    write_register(CTRL_REG1, CTRL_REG1_ALT_OS128_STANDBY);
    write_register(PT_DATA_CFG, PT_DATA_CFG_ALL_FLAGS);
    write_register(CTRL_REG1, CTRL_REG1_ALT_OS128_ACTIVE);
}

struct Temperature read_values_MPL3115A2(void) {
    struct Temperature t = {0, 0};
    const int status = read_register(STATUS);
    new_reading = (status & STATUS_PTDR) != 0;
    if (!new_reading) return t;

    // Every register in a transaction of its own; reading OUT_P_MSB and
    // OUT_T_MSB clears the data-ready flags.
    const int p_msb = read_register(OUT_P_MSB);
    const int p_csb = read_register(OUT_P_CSB);
    const int p_lsb = read_register(OUT_P_LSB);
    const int t_msb = read_register(OUT_T_MSB);
    const int t_lsb = read_register(OUT_T_LSB);

    // Altitude in Q16.4 metres: OUT_P_MSB:OUT_P_CSB the signed whole part,
    // OUT_P_LSB bits 7..4 the sixteenths added to it.
    const int sixteenths = static_cast<int16_t>((p_msb << 8) | p_csb) * 16 + (p_lsb >> LSB_FRACTION_SHIFT);
    altitude_m = sixteenths / 16;  // C division: toward zero
    has_altitude = 1;

    t.int_part = t_msb;
    t.frac_part = t_lsb >> LSB_FRACTION_SHIFT;
    return t;
}

int MPL3115A2_identified(void) { return identified; }

int MPL3115A2_new_reading(void) { return new_reading; }

int MPL3115A2_has_altitude(void) { return has_altitude; }

int MPL3115A2_altitude_m(void) { return altitude_m; }
