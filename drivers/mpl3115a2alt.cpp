#include "mpl3115a2alt.h"

#include <stdint.h>

#include "board/cpu.h"

namespace {

// Bus address 0x60: address bytes 0xC0 (write) and 0xC1 (read).
constexpr BYTE ADDRESS_WRITE = 0xC0;
constexpr BYTE ADDRESS_READ = 0xC1;
constexpr BYTE ACK = 0;  // putI2C1: the slave pulled SDA low in the ninth clock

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

constexpr int WHO_AM_I_MPL3115A2 = 0xC4;
constexpr int STATUS_PTDR = 0x08;  // new pressure/altitude or temperature data

// CTRL_REG1: ALT = 1 (altimeter), OS = 7 (oversampling 128), SBYB = standby / active.
constexpr BYTE CTRL_REG1_ALT_OS128_STANDBY = 0xB8;
constexpr BYTE CTRL_REG1_ALT_OS128_ACTIVE = 0xB9;
// PT_DATA_CFG: DREM, PDEFE, TDEFE: data-ready flags for both measurements.
constexpr BYTE PT_DATA_CFG_ALL_FLAGS = 0x07;

constexpr int LSB_FRACTION_SHIFT = 4;  // sixteenths in bits 7..4
constexpr int NO_ANSWER = -1;          // a register read with a byte not acknowledged

constexpr uint32_t STALE_TICKS = MPL3115A2_STALE_MS * (board::CORE_TIMER_HZ / 1000);
static_assert(MPL3115A2_STALE_MS < 100000, "the core timer measures spans below 107 s");

int identified = 0;
int answered = 0;
int configured = 0;  // the last set-up reached an MPL3115A2 that acknowledged it all
int new_reading = 0;
int altitude_m = 0;
uint32_t last_news = 0;  // core timer at the last set-up or new reading

bool acked(BYTE byte) { return putI2C1(byte) == ACK; }

// START, address, STOP: whether anything answers at 0x60.
bool probe() {
    startI2C1();
    const bool ok = acked(ADDRESS_WRITE);
    stopI2C1();
    return ok;
}

// A byte that is not acknowledged ends the transaction with a STOP.
bool write_register(BYTE reg, BYTE value) {
    startI2C1();
    const bool ok = acked(ADDRESS_WRITE) && acked(reg) && acked(value);
    stopI2C1();
    return ok;
}

// The sensor expects a repeated START between the register address and the
// read. NO_ANSWER when a byte was not acknowledged: nothing the bus gave
// then (all ones, with nobody driving SDA) is the sensor's.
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

// Probe, identity, then altimeter mode at oversampling 128 and continuous
// conversion. At start-up the whole sequence goes out whatever answers; a
// set-up again after a loss stops at the first sign that nobody, or not an
// MPL3115A2, is there. Going ACTIVE clears the sensor's output registers and
// flags, so whatever it held from before is never read as new.
bool set_up_sensor(bool stop_early) {
    const bool present = probe();
    if (!present && stop_early) return false;
    identified = read_register(WHO_AM_I) == WHO_AM_I_MPL3115A2 && present;
    if (!identified && stop_early) return false;
    bool ok = write_register(CTRL_REG1, CTRL_REG1_ALT_OS128_STANDBY);
    ok = write_register(PT_DATA_CFG, PT_DATA_CFG_ALL_FLAGS) && ok;
    ok = write_register(CTRL_REG1, CTRL_REG1_ALT_OS128_ACTIVE) && ok;
    return ok && identified;
}

void set_up(bool stop_early) {
    configured = set_up_sensor(stop_early);
    answered = configured;
    last_news = board::core_timer();
}

void lost() {
    answered = 0;
    configured = 0;
}

}  // namespace

void config_MPL3115A2(void) {
    config_I2C();
    set_up(false);
}

struct Temperature read_values_MPL3115A2(void) {
    struct Temperature t = {0, 0};
    new_reading = 0;
    if (!configured) {
        // Gone, or never there: set it up again once it answers. Its first
        // conversion comes a turn-on time later.
        set_up(true);
        return t;
    }
    const int status = read_register(STATUS);
    if (status == NO_ANSWER) {
        lost();
        return t;
    }
    answered = 1;
    if ((status & STATUS_PTDR) == 0) {
        if (board::core_timer() - last_news > STALE_TICKS) set_up(true);
        return t;
    }

    // Every register in a transaction of its own, OUT_P_MSB to OUT_T_LSB in
    // order; reading OUT_P_MSB and OUT_T_MSB clears the data-ready flags. A
    // sensor that stops answering half-way gives no reading.
    int out[OUT_T_LSB - OUT_P_MSB + 1];
    for (BYTE reg = OUT_P_MSB; reg <= OUT_T_LSB; ++reg) {
        out[reg - OUT_P_MSB] = read_register(reg);
        if (out[reg - OUT_P_MSB] == NO_ANSWER) {
            lost();
            return t;
        }
    }
    const int p_msb = out[OUT_P_MSB - OUT_P_MSB], p_csb = out[OUT_P_CSB - OUT_P_MSB],
              p_lsb = out[OUT_P_LSB - OUT_P_MSB];
    const int t_msb = out[OUT_T_MSB - OUT_P_MSB], t_lsb = out[OUT_T_LSB - OUT_P_MSB];

    // Altitude in Q16.4 metres: OUT_P_MSB:OUT_P_CSB the signed whole part,
    // OUT_P_LSB bits 7..4 the sixteenths added to it.
    const int sixteenths = static_cast<int16_t>((p_msb << 8) | p_csb) * 16 + (p_lsb >> LSB_FRACTION_SHIFT);
    altitude_m = sixteenths / 16;  // C division: toward zero
    new_reading = 1;
    last_news = board::core_timer();

    t.int_part = t_msb;
    t.frac_part = t_lsb >> LSB_FRACTION_SHIFT;
    return t;
}

int MPL3115A2_identified(void) { return identified; }

int MPL3115A2_answered(void) { return answered; }

int MPL3115A2_new_reading(void) { return new_reading; }

int MPL3115A2_altitude_m(void) { return altitude_m; }
