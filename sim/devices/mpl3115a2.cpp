/*
 * Simulates the MPL3115A2 pressure and temperature sensor at register level, in the scheduler's
 * virtual time. The bus callbacks walk a small phase machine (address, pointer, data) around an
 * auto-incrementing register pointer and hand the bytes to read_reg and write_reg. A write to
 * CTRL_REG1 may reset the part, change its mode or start a one-shot; the modes schedule events,
 * and on_event turns these into samples. A sample converts the scenario's pressure and temperature
 * into codes and flags in regs_, where later bus reads fetch them, so a new scenario value shows
 * only from the next sample on.
 */
#include "sim/devices/mpl3115a2.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include "sim/base/state.h"

namespace sim {
namespace {

using M = Mpl3115a2;

constexpr RegisterIndex<M::Row, M::LAST_REG + 1> INDEX{M::REGISTERS};
// Counts the rows only; load_reset_values relies on the table covering the whole map, or a
// register would keep its old value through a reset.
static_assert(std::size(M::REGISTERS) == M::LAST_REG + 1, "a row for every address of the map");

// Barometric law of the part: h = 44330.77 x (1 - (p / p0)^0.1902632).
constexpr double LAW_HEIGHT_M = 44330.77;
constexpr double LAW_EXPONENT = 0.1902632;

// Register fields' ranges.
constexpr std::int32_t Q16_4_MIN = -(1 << 19), Q16_4_MAX = (1 << 19) - 1;  // 20-bit signed
// Unsigned with two fraction bits: the largest code, 1,048,575, is 262,143.75 Pa.
constexpr std::int32_t Q18_2_MAX = (1 << 20) - 1;                          // 20-bit unsigned
// Signed with four fraction bits: -2048 .. 2047 is -128 .. 127.9375 degC.
constexpr std::int32_t Q8_4_MIN = -(1 << 11), Q8_4_MAX = (1 << 11) - 1;    // 12-bit signed

std::int32_t to_fixed(double v, double scale, std::int32_t lo, std::int32_t hi) {
    if (std::isnan(v)) return lo;
    const double r = std::round(v * scale);
    if (r < lo) return lo;
    if (r > hi) return hi;
    return static_cast<std::int32_t>(r);
}

// 20-bit codes sit left-justified in MSB:CSB:LSB[7:4], 12-bit codes in MSB:LSB[7:4].
constexpr Field CODE20_MSB{12, 8}, CODE20_CSB{4, 8}, CODE20_LSB{0, 4};
constexpr Field CODE12_MSB{4, 8}, CODE12_LSB{0, 4};
constexpr Field LSB_DATA{4, 4};  // where the code's low bits sit in its LSB register

std::string named(std::uint8_t addr) { return strprintf("%s (0x%02X)", M::reg_name(addr), addr); }

}  // namespace

Mpl3115a2::Mpl3115a2(Scheduler& clock, Diagnostics& diag) : clock_(clock), log_(diag, "MPL3115A2") {
    clock_.enroll(*this);
    power_on_reset();
}

void Mpl3115a2::on_event(std::uint32_t kind, std::uint64_t arg) {
    switch (kind) {
        // The registers were already reset when the power went, so only the supply flag changes
        // here. As in the other cases, the id is zeroed first: the event has fired and must not be
        // cancelled later.
        case POWER_BACK:
            power_event_ = 0;
            powered_ = true;
            log_.trace("power back: STANDBY, registers at their reset values");
            break;
        case SCHEDULED_SAMPLE:
            sample_event_ = 0;
            sample();
            // Each sample books the next one, so the chain runs until cancel_conversions breaks
            // it.
            schedule_sample(sample_period());
            break;
        case ONE_SHOT_DONE:
            extra_event_ = 0;
            sample();
            if (arg != 0) {  // the one-shot ends itself: OST clears, back to STANDBY
                regs_[CTRL_REG1] &= static_cast<std::uint8_t>(~OST);
                regs_[SYSMOD] = 0;
            }
            break;
    }
}

// Pending events point at this object; one left in the scheduler would call into a destroyed
// sensor.
Mpl3115a2::~Mpl3115a2() {
    cancel_conversions();
    if (power_event_) clock_.cancel(power_event_);
}

const char* Mpl3115a2::reg_name(std::uint8_t addr) {
    const Row* r = INDEX.find(addr);
    return r ? r->name : "?";
}

// Where a burst goes after `addr`. The wraps let a master loop over one block: after OUT_T_LSB
// comes STATUS again, so a long read repeats status, pressure and temperature; the delta block
// loops back to DR_STATUS in the same way. Addresses past OFF_H still count up, and the cast wraps
// 0xFF to 0x00.
std::uint8_t Mpl3115a2::next_address(std::uint8_t addr, bool fifo_on) {
    switch (addr) {
        case OUT_P_MSB:
            return fifo_on ? OUT_P_MSB : OUT_P_CSB;  // F_DATA: the FIFO drains through one address
        case OUT_T_LSB:
            return STATUS;
        case OUT_T_DELTA_LSB:
            return DR_STATUS;
        case F_DATA:
            return F_DATA;
        case OFF_H:
            return WHO_AM_I;
        default:
            return static_cast<std::uint8_t>(addr + 1);
    }
}

// ------------------------------------------------------------- reset --

void Mpl3115a2::load_reset_values() {
    // Covers the registers and what is derived from samples. The scenario's pressure and
    // temperature stay, as they belong to the surroundings and not to the chip.
    for (const Row& r : REGISTERS) regs_[r.addr] = r.reset;
    have_previous_ = false;
    previous_p_ = previous_t_ = 0;
    no_flags_reported_ = false;
    min_max_reported_ = false;
}

void Mpl3115a2::cancel_conversions() {
    if (sample_event_) clock_.cancel(sample_event_);
    if (extra_event_) clock_.cancel(extra_event_);
    sample_event_ = extra_event_ = 0;
}

// Leaves powered_ and present_ alone; power_cycle sets the supply flag itself afterwards.
void Mpl3115a2::power_on_reset() {
    cancel_conversions();
    load_reset_values();
    phase_ = Phase::Idle;
    repeated_ = false;
    i2c_in_reset_ = false;
    pointer_ = STATUS;
    written_pointer_.reset();
}

void Mpl3115a2::software_reset() {
    // RST: back to STANDBY and the reset values; the I2C block resets too.
    cancel_conversions();
    // Unlike a power-on reset, this happens in the middle of a write transfer. i2c_in_reset_
    // therefore makes on_write refuse the remaining bytes until the next START clears it.
    load_reset_values();
    pointer_ = STATUS;
    written_pointer_.reset();
    i2c_in_reset_ = true;
    phase_ = Phase::Idle;
    log_.trace("software reset (CTRL_REG1.RST): reset values, STANDBY");
}

// ---------------------------------------------------------- scenario --

double Mpl3115a2::formula_altitude_m(double pascals, double sea_level_pa) {
    // Gives 0 m where the pressure equals the reference, and about 5,477 m at half of it:
    // 0.5^0.1902632 is 0.8764, and 44330.77 x 0.1236 follows.
    return LAW_HEIGHT_M * (1.0 - std::pow(pascals / sea_level_pa, LAW_EXPONENT));
}

double Mpl3115a2::formula_pressure_pa(double metres, double sea_level_pa) {
    // The law solved for p. The base of the power must not be negative, so `metres` has to stay at
    // or below LAW_HEIGHT_M.
    return sea_level_pa * std::pow(1.0 - metres / LAW_HEIGHT_M, 1.0 / LAW_EXPONENT);
}

void Mpl3115a2::set_altitude_m(double metres) {
    // Written as a negated "in range" so that NaN, for which both comparisons are false, is
    // refused too. The two setters below use the same form.
    if (!(metres >= MIN_ALTITUDE_M && metres <= MAX_ALTITUDE_M)) {
        throw std::out_of_range(strprintf("MPL3115A2 altitude %g m is out of range (%g .. %g m)", metres,
                                          MIN_ALTITUDE_M, MAX_ALTITUDE_M));
    }
    // Only the pressure is kept. In altimeter mode the sensor works the height out again from
    // BAR_IN, so it reports this altitude only if BAR_IN matches SEA_LEVEL_PA and the offsets are
    // zero.
    pressure_pa_ = formula_pressure_pa(metres, SEA_LEVEL_PA);
}

void Mpl3115a2::set_pressure_pa(double pascals) {
    if (!(pascals > 0 && pascals <= MAX_PRESSURE_PA)) {
        throw std::out_of_range(strprintf("MPL3115A2 pressure %g Pa is out of range (above 0, at most %g Pa)",
                                          pascals, MAX_PRESSURE_PA));
    }
    pressure_pa_ = pascals;
}

void Mpl3115a2::set_temperature_c(double celsius) {
    if (!(celsius >= MIN_REGISTER_C && celsius <= MAX_REGISTER_C)) {
        throw std::out_of_range(
            strprintf("MPL3115A2 temperature %g degC is out of range (its register's %g .. %g degC)", celsius,
                      MIN_REGISTER_C, MAX_REGISTER_C));
    }
    temperature_c_ = celsius;
}

void Mpl3115a2::set_present(bool p) {
    present_ = p;
    // Drops the transfer under way. Registers and running conversions are kept, so this is a
    // disconnected bus and not a power loss.
    if (!p) phase_ = Phase::Idle;
}

void Mpl3115a2::power_cycle(Time off) {
    // A second power cycle during the first replaces it: the off time counts from the latest call.
    if (power_event_) clock_.cancel(power_event_);
    power_on_reset();
    powered_ = false;
    log_.trace("power removed: off the bus, configuration lost");
    power_event_ = clock_.after(off, *this, POWER_BACK);
}

std::uint8_t Mpl3115a2::reg(std::uint8_t addr) const {
    if (addr > LAST_REG) throw std::out_of_range(strprintf("MPL3115A2 has no register 0x%02X", addr));
    // STATUS and DR_STATUS share one stored byte, kept at DR_STATUS. Unlike a bus read, this
    // access clears no flags.
    return regs_[addr == STATUS ? std::uint8_t{DR_STATUS} : addr];
}

void Mpl3115a2::poke(std::uint8_t addr, std::uint8_t value) {
    if (addr > LAST_REG) throw std::out_of_range(strprintf("MPL3115A2 has no register 0x%02X", addr));
    // Stores the byte without access checks or side effects: setting SBYB or OST this way starts
    // no conversion.
    regs_[addr == STATUS ? std::uint8_t{DR_STATUS} : addr] = value;
}

// ------------------------------------------------------------- I2C --

void Mpl3115a2::on_start(bool repeated) {
    // Ends the refusal that follows a software reset, so the part answers again from the next
    // START.
    i2c_in_reset_ = false;
    if (!on_bus()) return;
    repeated_ = repeated;
    phase_ = Phase::Address;
}

bool Mpl3115a2::on_address(bool read) {
    // A phase other than Address means that no START was seen since the sensor came onto the bus,
    // so it does not acknowledge.
    if (!on_bus() || i2c_in_reset_ || phase_ != Phase::Address) return false;
    if (!read) {
        phase_ = Phase::Pointer;
        return true;
    }
    if (!repeated_) {
        // Observed on the part: without Sr the read starts at STATUS.
        const std::string not_from = written_pointer_ && *written_pointer_ != STATUS
                                         ? ", not from " + named(*written_pointer_) + " written before"
                                         : "";
        log_.misuse("read without repeated START: the sensor answers from STATUS (0x00) onward%s",
                    not_from.c_str());
        pointer_ = STATUS;
    }
    // Kept only for the message above, and on_stop leaves it alone: a pointer write, STOP and a
    // fresh START can still be named as the cause.
    written_pointer_.reset();
    phase_ = Phase::Reading;
    return true;
}

bool Mpl3115a2::on_write(std::uint8_t byte) {
    if (!on_bus() || i2c_in_reset_) return false;
    switch (phase_) {
        case Phase::Pointer:
            // The first byte after a write address is the register pointer; the ones after it are
            // data. The pointer outlives the transfer, which is what a read after a repeated START
            // relies on.
            pointer_ = byte;
            written_pointer_ = byte;
            phase_ = Phase::Writing;
            return true;
        case Phase::Writing: {
            const std::uint8_t addr = pointer_;
            const bool ack = write_reg(addr, byte);
            // A write that sets RST has just put the pointer back to STATUS; advancing from the
            // old address would undo that.
            if (!i2c_in_reset_) pointer_ = next_address(addr, fifo_on());
            return ack;
        }
        default:
            return false;
    }
}

std::uint8_t Mpl3115a2::on_read() {
    // 0xFF is what a master reads from a bus that nobody pulls low.
    if (!on_bus() || i2c_in_reset_ || phase_ != Phase::Reading) return 0xFF;
    const std::uint8_t addr = pointer_;
    const std::uint8_t v = read_reg(addr);
    pointer_ = next_address(addr, fifo_on());
    return v;
}

void Mpl3115a2::on_ack(bool acked) {
    // The master's NACK ends the read; later reads get 0xFF until a new START and address.
    if (!acked && phase_ == Phase::Reading) phase_ = Phase::Done;
}

void Mpl3115a2::on_stop() { phase_ = Phase::Idle; }

// -------------------------------------------------------- registers --

std::uint8_t Mpl3115a2::read_reg(std::uint8_t addr) {
    if (addr > LAST_REG) {
        log_.gap("read of register 0x%02X, past OFF_H: not in the map, 0x00 returned", addr);
        return 0x00;
    }
    if (fifo_on() && addr <= F_DATA) {
        log_.gap("read of %s with the FIFO on: the FIFO is not modelled, data as with F_MODE = 0",
                 named(addr).c_str());
    }
    switch (addr) {
        case STATUS:
            return regs_[DR_STATUS];
        case OUT_P_MSB:
            // Only the MSB read clears flags. A burst from STATUS thus returns them first and
            // clears them one byte later, while reading just the CSB or LSB leaves them set, and
            // the next sample then counts as an overwrite.
            regs_[DR_STATUS] &= static_cast<std::uint8_t>(~(PDR | POW | PTDR | PTOW));
            return regs_[OUT_P_MSB];
        case OUT_T_MSB:
            // The combined PTDR and PTOW are cleared by either MSB, so reading pressure alone
            // already clears them.
            regs_[DR_STATUS] &= static_cast<std::uint8_t>(~(TDR | TOW | PTDR | PTOW));
            return regs_[OUT_T_MSB];
        case F_DATA:
            if (!fifo_on()) log_.gap("read of F_DATA (0x0E): the FIFO is not modelled, 0x00 returned");
            return 0x00;
        default:
            break;
    }
    // Reported once until the next reset, so a polling loop does not flood the log.
    if (addr >= P_MIN_MSB && addr <= T_MAX_LSB && !min_max_reported_) {
        min_max_reported_ = true;
        log_.gap("read of %s: minimum / maximum capture is not modelled, the stored value returned",
                 named(addr).c_str());
    }
    return regs_[addr];
}

bool Mpl3115a2::write_reg(std::uint8_t addr, std::uint8_t v) {
    const Row* r = INDEX.find(addr);
    if (!r) {
        log_.gap("write of 0x%02X to register 0x%02X, past OFF_H: not in the map, ignored", v, addr);
        return true;
    }
    if (r->access == Access::ReadOnly) {
        log_.misuse("write of 0x%02X to read-only %s: ignored", v, named(addr).c_str());
        // Ignored writes are still acknowledged: the master cannot tell from the bus that the
        // value was dropped. Only a write with RST returns false.
        return true;
    }
    switch (addr) {
        case CTRL_REG1:
            return write_ctrl_reg1(v);
        case CTRL_REG2:
        case CTRL_REG3:
        case CTRL_REG4:
        case CTRL_REG5:
            // Rewriting the value already there changes nothing and passes without a message.
            if (active() && v != regs_[addr]) {
                log_.misuse("write of 0x%02X to %s in ACTIVE: it may change only in STANDBY, ignored", v,
                            named(addr).c_str());
                return true;
            }
            if (addr == CTRL_REG2 && (v & (LOAD_OUTPUT | ALARM_SEL))) {
                log_.gap("CTRL_REG2 0x%02X: LOAD_OUTPUT / ALARM_SEL (alarms) are not modelled", v);
            }
            if (addr == CTRL_REG4 && v) log_.gap("CTRL_REG4 0x%02X: interrupts are not modelled", v);
            break;
        case F_SETUP:
            if (extract(v, F_SETUP_F_MODE)) {
                log_.gap("F_SETUP 0x%02X: the FIFO is not modelled, samples still go to OUT_P / OUT_T", v);
            }
            break;
        default:
            break;
    }
    regs_[addr] = v;
    return true;
}

bool Mpl3115a2::write_ctrl_reg1(std::uint8_t v) {
    if (v & RST) {
        software_reset();
        return false;  // the I2C block is in reset during the ACK slot
    }
    const std::uint8_t old = regs_[CTRL_REG1];
    constexpr std::uint8_t standby_only = ALT | RAW | mask(CTRL_REG1_OS);
    if ((old & SBYB) && ((v ^ old) & standby_only)) {
        log_.misuse(
            "CTRL_REG1 write of 0x%02X in ACTIVE changes ALT/RAW/OS, which may change only in STANDBY: only "
            "SBYB "
            "and OST taken",
            v);
        // The old ALT and OS stay even if this same write clears SBYB. Example: with 0x39 in the
        // register (ACTIVE, OS 7), writing 0xB8 to set ALT and stop gives 0x38: STANDBY, but ALT
        // still clear. A second write in STANDBY is needed to set it.
        v = static_cast<std::uint8_t>((v & (SBYB | OST)) | (old & standby_only));
    }
    if (v & RAW) {
        if (!(old & RAW)) log_.gap("CTRL_REG1.RAW (reserved in later datasheets) is not modelled: ignored");
        v &= static_cast<std::uint8_t>(~RAW);
    }
    regs_[CTRL_REG1] = v;
    // Modes change before the one-shot starts, because both transitions cancel a pending one-shot
    // and would drop one begun by this same write. All three act on bit changes, so writing OST
    // again while it is set starts nothing.
    if ((v & SBYB) && !(old & SBYB)) go_active();
    if (!(v & SBYB) && (old & SBYB)) go_standby();
    if ((v & OST) && !(old & OST)) start_one_shot();
    return true;
}

// ------------------------------------------------------------ modes --

Time Mpl3115a2::sample_period() const {
    const Time cadence = (Time(1) << extract(regs_[CTRL_REG2], CTRL_REG2_ST)) * SEC;  // 2^ST s
    // A conversion that takes longer than the chosen interval sets the pace instead. With ST = 5
    // the interval is 32 s.
    return std::max(cadence, CONVERSION_MS[os()] * MS);
}

void Mpl3115a2::go_active() {
    // STANDBY -> ACTIVE clears the data registers and flags.
    for (const Row& r : REGISTERS) {
        if (r.on_active == OnActive::Clears) regs_[r.addr] = 0;
    }
    regs_[SYSMOD] = 1;
    // The first sample in ACTIVE has nothing to be compared with, so the delta registers stay
    // cleared until the second.
    have_previous_ = false;
    no_flags_reported_ = false;
    // A one-shot begun in STANDBY would, on finishing, set SYSMOD back to standby while the part
    // is now ACTIVE.
    if (extra_event_) clock_.cancel(extra_event_);
    extra_event_ = 0;
    log_.trace("STANDBY -> ACTIVE, OS %u: first sample in %llu ms", os(),
               static_cast<unsigned long long>(TURN_ON_MS[os()]));
    schedule_sample(TURN_ON_MS[os()] * MS);
}

void Mpl3115a2::go_standby() {
    // The data registers and flags are left as they are, so the last sample can still be read in
    // STANDBY.
    cancel_conversions();
    regs_[SYSMOD] = 0;
    log_.trace("ACTIVE -> STANDBY");
}

void Mpl3115a2::schedule_sample(Time delay) { sample_event_ = clock_.after(delay, *this, SCHEDULED_SAMPLE); }

void Mpl3115a2::start_one_shot() {
    if (extra_event_) return;  // one measurement at a time
    const bool standby = !active();
    if (standby) regs_[SYSMOD] = 1;
    // The argument remembers the mode at the start: 1 makes on_event clear OST and return SYSMOD
    // to standby, 0 leaves both alone because the part is sampling anyway.
    extra_event_ = clock_.after(CONVERSION_MS[os()] * MS, *this, ONE_SHOT_DONE, standby ? 1 : 0);
}

void Mpl3115a2::sample() {
    // The offset is a signed byte: 0xFE is -2, which takes 8 Pa off.
    const double p = pressure_pa_ + 4.0 * static_cast<std::int8_t>(regs_[OFF_P]);  // OFF_P: 4 Pa per LSB
    std::int32_t p_code;
    if (regs_[CTRL_REG1] & ALT) {
        // BAR_IN counts 2 Pa per LSB: 0xC5E7 is 50,663, a reference of 101,326 Pa. A BAR_IN of
        // zero divides by zero, and to_fixed turns the resulting minus infinity into the lowest
        // code.
        const double p0 = 2.0 * ((regs_[BAR_IN_MSB] << 8) | regs_[BAR_IN_LSB]);
        const double h = formula_altitude_m(p, p0) + static_cast<std::int8_t>(regs_[OFF_H]);
        p_code = to_fixed(h, 16.0, Q16_4_MIN, Q16_4_MAX);
    } else {
        p_code = to_fixed(p, 4.0, 0, Q18_2_MAX);
    }
    const double t = temperature_c_ + static_cast<std::int8_t>(regs_[OFF_T]) / 16.0;  // OFF_T: 1/16 degC
    const std::int32_t t_code = to_fixed(t, 16.0, Q8_4_MIN, Q8_4_MAX);

    // 20 bits left-justified in MSB:CSB:LSB[7:4]; 12 bits in MSB:LSB[7:4].
    auto put_p = [this](std::uint8_t msb, std::int32_t code) {
        const auto u = static_cast<std::uint32_t>(code);  // two's complement: the low 20 bits
        // Example: 101,325 Pa is code 405,300 = 0x62F34, stored as 62 F3 40. A height of -1 m is
        // code -16, whose low 20 bits 0xFFFF0 are stored as FF FF 00.
        regs_[msb] = static_cast<std::uint8_t>(extract(u, CODE20_MSB));
        regs_[msb + 1] = static_cast<std::uint8_t>(extract(u, CODE20_CSB));
        regs_[msb + 2] = deposit(std::uint8_t{0}, LSB_DATA, extract(u, CODE20_LSB));
    };
    auto put_t = [this](std::uint8_t msb, std::int32_t code) {
        const auto u = static_cast<std::uint32_t>(code);  // the low 12 bits
        // Example: 25.3 degC is code 405 = 0x195, stored as 19 50.
        regs_[msb] = static_cast<std::uint8_t>(extract(u, CODE12_MSB));
        regs_[msb + 1] = deposit(std::uint8_t{0}, LSB_DATA, extract(u, CODE12_LSB));
    };
    put_p(OUT_P_MSB, p_code);
    put_t(OUT_T_MSB, t_code);
    // Differences are taken between codes, after rounding and offsets, so they match what a master
    // would get by subtracting two readings.
    if (have_previous_) {
        put_p(OUT_P_DELTA_MSB, p_code - previous_p_);
        put_t(OUT_T_DELTA_MSB, t_code - previous_t_);
    }
    have_previous_ = true;
    previous_p_ = p_code;
    previous_t_ = t_code;

    // Data-ready flags, each only where PT_DATA_CFG enables it; a flag still
    // set from the previous sample means that one was never read.
    const std::uint8_t cfg = regs_[PT_DATA_CFG];
    std::uint8_t& st = regs_[DR_STATUS];
    // Example: the first sample sets TDR; if OUT_T_MSB is not read before the next one, that
    // sample adds TOW.
    if (cfg & TDEFE) st |= (st & TDR) ? (TDR | TOW) : TDR;
    if (cfg & PDEFE) st |= (st & PDR) ? (PDR | POW) : PDR;
    if (cfg & DREM) st |= (st & PTDR) ? (PTDR | PTOW) : PTDR;
    if (!(cfg & (TDEFE | PDEFE | DREM)) && !no_flags_reported_) {
        no_flags_reported_ = true;
        log_.gap(
            "sample taken with PT_DATA_CFG = 0x00: no data-ready flag raised (the datasheet ties the flags "
            "to "
            "TDEFE / PDEFE / DREM; the silicon's behaviour here is not confirmed)");
    }
    log_.trace("sample: OUT_P %02X %02X %02X, OUT_T %02X %02X, DR_STATUS %02X", regs_[OUT_P_MSB],
               regs_[OUT_P_CSB], regs_[OUT_P_LSB], regs_[OUT_T_MSB], regs_[OUT_T_LSB], st);
}

void Mpl3115a2::save_state(StateWriter& out) const {
    out.begin("MPL3115A2");
    out.f64(pressure_pa_);
    out.f64(temperature_c_);
    for (bool v : {present_, powered_, have_previous_, no_flags_reported_, min_max_reported_, repeated_,
                   i2c_in_reset_})
        out.boolean(v);
    // Event ids are saved as plain numbers, 0 for none; they mean something only together with the
    // scheduler's own events.
    for (EventId v : {power_event_, sample_event_, extra_event_}) out.u64(v);
    out.bytes(regs_.data(), regs_.size());
    out.u32(static_cast<std::uint32_t>(previous_p_));
    out.u32(static_cast<std::uint32_t>(previous_t_));
    out.u8(static_cast<std::uint8_t>(phase_));
    out.u8(pointer_);
    out.boolean(written_pointer_.has_value());
    // Written even when there is no value, so the record has the same layout either way; the flag
    // before it tells load_state whether to use it.
    out.u8(written_pointer_.value_or(0));
    out.end();
}

void Mpl3115a2::load_state(StateReader& in) {
    in.begin("MPL3115A2");
    pressure_pa_ = in.f64();
    temperature_c_ = in.f64();
    for (bool* v : {&present_, &powered_, &have_previous_, &no_flags_reported_, &min_max_reported_,
                    &repeated_, &i2c_in_reset_})
        *v = in.boolean();
    for (EventId* v : {&power_event_, &sample_event_, &extra_event_}) *v = in.u64();
    in.bytes(regs_.data(), regs_.size());
    previous_p_ = static_cast<std::int32_t>(in.u32());
    previous_t_ = static_cast<std::int32_t>(in.u32());
    const std::uint8_t phase = in.u8();
    // Checked before the cast, since a value outside the enumeration would match none of the
    // phases the bus callbacks test for.
    if (phase > static_cast<std::uint8_t>(Phase::Done)) in.fail("an I2C phase that does not exist");
    phase_ = static_cast<Phase>(phase);
    pointer_ = in.u8();
    const bool has_written = in.boolean();
    const std::uint8_t written = in.u8();
    written_pointer_ = has_written ? std::optional<std::uint8_t>(written) : std::nullopt;
    in.end();
}

}  // namespace sim
