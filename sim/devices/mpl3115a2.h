// NXP MPL3115A2 pressure / altitude / temperature sensor, a slave at 0x60 on
// I2C1. Register-level model of the 0x00..0x2D map with its auto-increment
// pointer, STANDBY / ACTIVE and one-shot conversions on the virtual clock,
// the data-ready flags and the output formats (altitude Q16.4 m, pressure
// Q18.2 Pa, temperature Q8.4 degC).
//
// Timing, as the datasheet gives it:
//   - ACTIVE: one pressure/altitude + temperature sample every
//     max(2^ST s, conversion time of the OS row) (ST = 0: 1 s). A field note
//     reports 512 ms at OS = 128; the datasheet's ST cadence is taken.
//   - The first sample after STANDBY -> ACTIVE comes after the turn-on time
//     T_ON: the datasheet's maxima, 60 ms at OS = 0 (ratio 1) and 1000 ms at
//     OS = 7 (ratio 128); the rows between are interpolated linearly in the
//     conversion time and rounded to the millisecond (TURN_ON_MS).
//   - OST in STANDBY: one sample after the conversion time, then OST clears
//     and the sensor is back in STANDBY (SYSMOD = 1 meanwhile). OST in ACTIVE:
//     one extra sample after the conversion time; the ST schedule goes on and
//     OST stays set until written 0.
//
// What the sensor measures is the ambient pressure. The altimeter mode turns
// it into metres as the chip does, h = 44330.77 x (1 - (p / p0)^0.1902632)
// with p0 = BAR_IN x 2 Pa, plus OFF_H; the barometer mode reports it (+
// OFF_P). The formula is the standard atmosphere's troposphere, so above
// 11 km (where the real atmosphere stops cooling) it reads low: 25.3 km at a
// true 30 km. The scenario gives the pressure either as an altitude the
// sensor reads with its reset BAR_IN (set_altitude_m: it reads back as set)
// or directly (set_pressure_pa: a flight's altitude through the standard
// atmosphere, sim/devices/atmosphere.h). Its only limits are its registers':
// the pressure range it is rated for ends at 20 kPa (about 11.8 km); below,
// the figures are the formula's.
//
// Bus side: a write transaction's first data byte sets the register pointer,
// further bytes write registers and move it on (auto-increment with its wraps).
// A read after a repeated START continues from the pointer; a read opened with
// a fresh START (e.g. register write, STOP, read) starts at STATUS (0x00), as
// observed on the part, and is reported as misuse. Writing RST = 1 resets the
// sensor, its I2C block included: that data byte is not acknowledged, nor is
// anything else before the next START.
//
// Not modelled (reported as model gaps when the firmware reaches them): the
// FIFO (F_MODE > 0), interrupts and their sources (CTRL_REG4), alarms and the
// captured minimum / maximum registers, RAW output, LOAD_OUTPUT / ALARM_SEL.
// Deltas (OUT_*_DELTA) are the change since the previous sample of the same
// ACTIVE period; the first sample after going ACTIVE leaves them 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/base/diagnostics.h"
#include "sim/base/field.h"
#include "sim/base/registers.h"
#include "sim/base/scheduler.h"
#include "sim/bus/i2c_slave.h"

namespace sim {

// The register map, one row per address 0x00..0x2D: the Reg names, the reset
// values, the names in traces and messages, the access checks and what going
// from STANDBY to ACTIVE clears all come from it.
//   X(name, address, reset, access, STANDBY -> ACTIVE)
#define SIM_MPL3115A2_REGISTERS(X)                                                \
    X(STATUS, 0x00, 0x00, ReadOnly, Clears) /* alias of DR_STATUS (F_MODE = 0) */ \
    X(OUT_P_MSB, 0x01, 0x00, ReadOnly, Clears)                                    \
    X(OUT_P_CSB, 0x02, 0x00, ReadOnly, Clears)                                    \
    X(OUT_P_LSB, 0x03, 0x00, ReadOnly, Clears)                                    \
    X(OUT_T_MSB, 0x04, 0x00, ReadOnly, Clears)                                    \
    X(OUT_T_LSB, 0x05, 0x00, ReadOnly, Clears)                                    \
    X(DR_STATUS, 0x06, 0x00, ReadOnly, Clears)                                    \
    X(OUT_P_DELTA_MSB, 0x07, 0x00, ReadOnly, Clears)                              \
    X(OUT_P_DELTA_CSB, 0x08, 0x00, ReadOnly, Clears)                              \
    X(OUT_P_DELTA_LSB, 0x09, 0x00, ReadOnly, Clears)                              \
    X(OUT_T_DELTA_MSB, 0x0A, 0x00, ReadOnly, Clears)                              \
    X(OUT_T_DELTA_LSB, 0x0B, 0x00, ReadOnly, Clears)                              \
    X(WHO_AM_I, 0x0C, DEVICE_ID, ReadOnly, Keeps)                                 \
    X(F_STATUS, 0x0D, 0x00, ReadOnly, Clears)                                     \
    X(F_DATA, 0x0E, 0x00, ReadOnly, Clears)                                       \
    X(F_SETUP, 0x0F, 0x00, ReadWrite, Keeps)                                      \
    X(TIME_DLY, 0x10, 0x00, ReadOnly, Clears)                                     \
    X(SYSMOD, 0x11, 0x00, ReadOnly, Clears)                                       \
    X(INT_SOURCE, 0x12, 0x00, ReadOnly, Keeps)                                    \
    X(PT_DATA_CFG, 0x13, 0x00, ReadWrite, Keeps)                                  \
    X(BAR_IN_MSB, 0x14, 0xC5, ReadWrite, Keeps) /* 0xC5E7 x 2 Pa = 101 326 Pa */  \
    X(BAR_IN_LSB, 0x15, 0xE7, ReadWrite, Keeps)                                   \
    X(P_TGT_MSB, 0x16, 0x00, ReadWrite, Keeps)                                    \
    X(P_TGT_LSB, 0x17, 0x00, ReadWrite, Keeps)                                    \
    X(T_TGT, 0x18, 0x00, ReadWrite, Keeps)                                        \
    X(P_WND_MSB, 0x19, 0x00, ReadWrite, Keeps)                                    \
    X(P_WND_LSB, 0x1A, 0x00, ReadWrite, Keeps)                                    \
    X(T_WND, 0x1B, 0x00, ReadWrite, Keeps)                                        \
    X(P_MIN_MSB, 0x1C, 0x00, ReadWrite, Keeps)                                    \
    X(P_MIN_CSB, 0x1D, 0x00, ReadWrite, Keeps)                                    \
    X(P_MIN_LSB, 0x1E, 0x00, ReadWrite, Keeps)                                    \
    X(T_MIN_MSB, 0x1F, 0x00, ReadWrite, Keeps)                                    \
    X(T_MIN_LSB, 0x20, 0x00, ReadWrite, Keeps)                                    \
    X(P_MAX_MSB, 0x21, 0x00, ReadWrite, Keeps)                                    \
    X(P_MAX_CSB, 0x22, 0x00, ReadWrite, Keeps)                                    \
    X(P_MAX_LSB, 0x23, 0x00, ReadWrite, Keeps)                                    \
    X(T_MAX_MSB, 0x24, 0x00, ReadWrite, Keeps)                                    \
    X(T_MAX_LSB, 0x25, 0x00, ReadWrite, Keeps)                                    \
    X(CTRL_REG1, 0x26, 0x00, ReadWrite, Keeps)                                    \
    X(CTRL_REG2, 0x27, 0x00, ReadWrite, Keeps)                                    \
    X(CTRL_REG3, 0x28, 0x00, ReadWrite, Keeps)                                    \
    X(CTRL_REG4, 0x29, 0x00, ReadWrite, Keeps)                                    \
    X(CTRL_REG5, 0x2A, 0x00, ReadWrite, Keeps)                                    \
    X(OFF_P, 0x2B, 0x00, ReadWrite, Keeps)                                        \
    X(OFF_T, 0x2C, 0x00, ReadWrite, Keeps)                                        \
    X(OFF_H, 0x2D, 0x00, ReadWrite, Keeps)

class Mpl3115a2 : public I2cSlave, private EventTarget {
public:
    static constexpr std::uint8_t DEVICE_ID = 0xC4;  // WHO_AM_I

#define SIM_MPL3115A2_ENUM(name, addr, reset, access, on_active) name = addr,
    enum Reg : std::uint8_t { SIM_MPL3115A2_REGISTERS(SIM_MPL3115A2_ENUM) };
#undef SIM_MPL3115A2_ENUM
    static constexpr std::uint8_t LAST_REG = OFF_H;

    enum class OnActive : std::uint8_t { Keeps, Clears };  // what STANDBY -> ACTIVE does to the register
    struct Row : RegisterRow {
        OnActive on_active;
    };
#define SIM_MPL3115A2_ROW(name, addr, reset, access, on_active) \
    {{name, #name, reset, Access::access}, OnActive::on_active},
    static constexpr Row REGISTERS[] = {SIM_MPL3115A2_REGISTERS(SIM_MPL3115A2_ROW)};
#undef SIM_MPL3115A2_ROW

    // DR_STATUS / STATUS
    static constexpr std::uint8_t PTOW = 0x80, POW = 0x40, TOW = 0x20, PTDR = 0x08, PDR = 0x04, TDR = 0x02;
    // PT_DATA_CFG
    static constexpr std::uint8_t DREM = 0x04, PDEFE = 0x02, TDEFE = 0x01;
    // CTRL_REG1
    static constexpr std::uint8_t ALT = 0x80, RAW = 0x40, RST = 0x04, OST = 0x02, SBYB = 0x01;
    static constexpr Field CTRL_REG1_OS{3, 3};  // oversampling ratio 2^OS
    // CTRL_REG2
    static constexpr std::uint8_t LOAD_OUTPUT = 0x20, ALARM_SEL = 0x10;
    static constexpr Field CTRL_REG2_ST{0, 4};  // acquisition period 2^ST s
    // F_SETUP
    static constexpr Field F_SETUP_F_MODE{6, 2};

    static constexpr std::uint8_t I2C_ADDRESS = 0x60;

    // Minimum time between samples per OS row, and the turn-on time used.
    static constexpr std::array<Time, 8> CONVERSION_MS = {6, 10, 18, 34, 66, 130, 258, 512};
    static constexpr std::array<Time, 8> TURN_ON_MS = {60, 67, 82, 112, 171, 290, 528, 1000};

    // Scenario ranges: -698 m is the altitude of 110 kPa, the top of the
    // sensor's pressure range; 32,767 m the top of its altitude register
    // (above 11.8 km, 20 kPa, the readings are the formula's, not rated).
    // -40..85 degC is the operating range; the temperature register reads
    // -128 .. +127.9375 degC, which is what the model takes (a flight's
    // stratosphere is at -56.5 degC).
    static constexpr double MIN_ALTITUDE_M = -698.0, MAX_ALTITUDE_M = 32767.0;
    static constexpr double MIN_TEMPERATURE_C = -40.0, MAX_TEMPERATURE_C = 85.0;
    static constexpr double MIN_REGISTER_C = -128.0, MAX_REGISTER_C = 127.9375;
    // The pressure register's range (Q18.2, 20 bits unsigned), above 0.
    static constexpr double MAX_PRESSURE_PA = 262143.75;
    static constexpr double SEA_LEVEL_PA = 101326.0;  // BAR_IN reset value 0xC5E7 x 2 Pa

    Mpl3115a2(Scheduler& clock, Diagnostics& diag);
    ~Mpl3115a2() override;
    Mpl3115a2(const Mpl3115a2&) = delete;
    Mpl3115a2& operator=(const Mpl3115a2&) = delete;

    // Scenario side. Out of range: std::out_of_range. The environment is not
    // part of the chip: it survives resets.
    void set_altitude_m(double metres);  // the pressure at which it reads `metres` with reset BAR_IN
    void set_pressure_pa(double pascals);
    void set_temperature_c(double celsius);
    double pressure_pa() const { return pressure_pa_; }
    double temperature_c() const { return temperature_c_; }
    // What the chip's formula makes of a pressure against a sea-level one.
    static double formula_altitude_m(double pascals, double sea_level_pa);
    static double formula_pressure_pa(double metres, double sea_level_pa);  // its inverse
    // Absent: never acknowledges its address, so nobody drives SDA and every
    // byte read on the bus is 0xFF.
    void set_present(bool);
    bool present() const { return present_; }
    // Power removed and restored: the sensor is off the bus for `off` (it
    // acknowledges nothing), then comes back at its power-on state: STANDBY,
    // every register at its reset value, no conversion running. A
    // disconnection (set_present) keeps the configuration instead.
    static constexpr Time POWER_CYCLE_OFF = 10 * MS;
    void power_cycle(Time off = POWER_CYCLE_OFF);
    bool powered() const { return powered_; }

    // Registers without side effects (STATUS reads as DR_STATUS). An address
    // past OFF_H: std::out_of_range.
    std::uint8_t reg(std::uint8_t addr) const;
    void poke(std::uint8_t addr, std::uint8_t value);
    std::uint8_t pointer() const { return pointer_; }
    bool active() const { return regs_[CTRL_REG1] & SBYB; }

    static const char* reg_name(std::uint8_t addr);
    // Where the pointer goes after an access to `addr` (F_MODE = 0 or > 0).
    static std::uint8_t next_address(std::uint8_t addr, bool fifo_on);

    // Power-on: reset values, STANDBY, pending conversions cancelled.
    void power_on_reset();

    // Registers, conversions pending, power, the bus phase and the
    // environment it measures.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    // I2cSlave
    std::uint8_t address() const override { return I2C_ADDRESS; }
    void on_start(bool repeated) override;
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_ack(bool acked) override;
    void on_stop() override;

private:
    enum class Phase { Idle, Address, Pointer, Writing, Reading, Done };

    void load_reset_values();
    void cancel_conversions();
    std::uint8_t read_reg(std::uint8_t addr);
    bool write_reg(std::uint8_t addr, std::uint8_t v);  // false: byte not acknowledged
    bool write_ctrl_reg1(std::uint8_t v);
    void software_reset();
    void go_active();
    void go_standby();
    void start_one_shot();
    void schedule_sample(Time delay);
    void sample();
    // Its events: power back after a power cycle, the next sample of the
    // ACTIVE schedule, a one-shot's end (arg 1: it began in STANDBY).
    enum Timed : std::uint32_t { POWER_BACK, SCHEDULED_SAMPLE, ONE_SHOT_DONE };
    void on_event(std::uint32_t kind, std::uint64_t arg) override;
    unsigned os() const { return extract(regs_[CTRL_REG1], CTRL_REG1_OS); }
    Time sample_period() const;
    bool fifo_on() const { return extract(regs_[F_SETUP], F_SETUP_F_MODE) != 0; }

    Scheduler& clock_;
    Reporter log_;

    bool on_bus() const { return present_ && powered_; }

    double pressure_pa_ = SEA_LEVEL_PA;
    double temperature_c_ = 20.0;
    bool present_ = true;
    bool powered_ = true;
    EventId power_event_ = 0;  // power comes back

    std::array<std::uint8_t, LAST_REG + 1> regs_{};  // [STATUS] unused: it reads DR_STATUS
    EventId sample_event_ = 0;                       // the ACTIVE schedule
    EventId extra_event_ = 0;                        // one-shot (OST)
    bool have_previous_ = false;                     // a sample to take deltas against
    std::int32_t previous_p_ = 0, previous_t_ = 0;
    bool no_flags_reported_ = false;
    bool min_max_reported_ = false;

    // I2C.
    Phase phase_ = Phase::Idle;
    bool repeated_ = false;      // the current transaction began with Sr
    bool i2c_in_reset_ = false;  // RST written: deaf until the next START
    std::uint8_t pointer_ = 0;
    std::optional<std::uint8_t> written_pointer_;  // set by the last write transaction
};

}  // namespace sim
