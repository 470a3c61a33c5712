/*
 * Keeps the register values behind the interrupt controller and the system block, masking writes
 * down to the implemented bits. The part with behaviour is the unlock: two key writes to SYSKEY on
 * consecutive bus accesses open the system, and only then may RSWRST be armed or the CFGCON lock
 * bits change. A later firmware read of an armed RSWRST calls on_software_reset. The flash timing
 * and the I/O lock live elsewhere too, so changes to them go out through callbacks.
 */
#include "sim/pic32/system.h"

#include <string>

namespace sim {
namespace {

using namespace pic32;

constexpr std::uint32_t INTCON_WRITABLE =
    INTCON_SS0_MASK | INTCON_MVEC_MASK | INTCON_TPC_MASK | INTCON_INTEP_MASK;
constexpr std::uint32_t CHECON_WRITABLE =
    CHECON_CHECOH_MASK | CHECON_DCSZ_MASK | CHECON_PREFEN_MASK | CHECON_PFMWS_MASK;
constexpr std::uint32_t CFGCON_TROEN_MASK = 0x00000004;
constexpr std::uint32_t CFGCON_TDOEN_MASK = 0x00000001;
constexpr std::uint32_t CFGCON_WRITABLE =
    CFGCON_IOLOCK_MASK | CFGCON_PMDLOCK_MASK | CFGCON_JTAGEN_MASK | CFGCON_TROEN_MASK | CFGCON_TDOEN_MASK;
// IOLOCK and PMDLOCK change only after a system unlock.
constexpr std::uint32_t CFGCON_LOCKED_BITS = CFGCON_IOLOCK_MASK | CFGCON_PMDLOCK_MASK;
constexpr std::uint32_t RCON_WRITABLE = RCON_HVDR_MASK | RCON_CMR_MASK | RCON_VREGS_MASK | RCON_EXTR_MASK |
                                        RCON_SWR_MASK | RCON_WDTO_MASK | RCON_SLEEP_MASK | RCON_IDLE_MASK |
                                        RCON_BOR_MASK | RCON_POR_MASK;

}  // namespace

std::vector<SfrRegister> Pic32Intc::sfr_registers() const { return {{INTCON, "INTCON", true}}; }

void Pic32Intc::sfr_write(Addr, std::uint32_t value) { intcon_ = value & INTCON_WRITABLE; }

// Only a reference to the access counter is kept, so the counter must outlive this object. The
// callbacks are still empty here, so this first reset notifies nobody.
Pic32System::Pic32System(Diagnostics& diag, const std::uint64_t& bus_accesses)
    : log_(diag, "SYSTEM"), bus_accesses_(bus_accesses) {
    power_on_reset();
}

void Pic32System::reset_common() {
    checon_ = CHECON_RESET;
    // Called on each reset, even when the value was already CHECON_RESET.
    if (on_checon) on_checon(checon_);
    rswrst_ = 0;
    key1_seen_ = false;
    unlocked_ = false;
    // Must come before cfgcon_ is overwritten: the old IOLOCK bit decides whether there is a
    // change to report.
    if ((cfgcon_ & CFGCON_IOLOCK_MASK) && on_io_lock) on_io_lock(false);
    cfgcon_ = CFGCON_RESET;
}

void Pic32System::power_on_reset() {
    reset_common();
    // Assigned, not ORed, so flags from earlier resets disappear.
    rcon_ = RCON_POR;
}

void Pic32System::software_reset() {
    reset_common();
    rcon_ |= RCON_SWR_MASK;  // the flags are sticky: only a power-on clears them
}

std::vector<SfrRegister> Pic32System::sfr_registers() const {
    return {
        {CFGCON, "CFGCON", true}, {DEVID, "DEVID", false},  {SYSKEY, "SYSKEY", false},
        {RCON, "RCON", true},     {RSWRST, "RSWRST", true}, {CHECON, "CHECON", true},
    };
}

// Reads RSWRST without firing the reset, so SET/CLR/INV twins and debugger reads can use it.
std::uint32_t Pic32System::sfr_peek(Addr kseg1) const {
    switch (kseg1) {
        case CFGCON:
            return cfgcon_;
        case DEVID:
            return DEVID_PIC32MX470F512H;
        case SYSKEY:
            return 0;  // the key register reads 0
        case RCON:
            return rcon_;
        case RSWRST:
            return rswrst_;
        case CHECON:
            return checon_;
    }
    return 0;
}

std::uint32_t Pic32System::sfr_read(Addr kseg1) {
    // The value is copied first because a handler that ends in software_reset() clears rswrst_
    // before this read returns.
    if (kseg1 == RSWRST && (rswrst_ & RSWRST_SWRST_MASK)) {
        // Reading RSWRST with SWRST armed fires the reset.
        const std::uint32_t v = rswrst_;
        if (on_software_reset) {
            on_software_reset();
        } else {
            log_.gap("software reset requested, but nothing on this board performs it");
        }
        return v;
    }
    return sfr_peek(kseg1);
}

void Pic32System::sfr_write(Addr kseg1, std::uint32_t value) {
    switch (kseg1) {
        case SYSKEY:
            // The first key relocks an open system and notes the access count. If it came at
            // access 100, the second key counts only at 101; with a read in between it arrives at
            // 102 and locks again.
            if (value == SYSKEY_KEY1) {
                key1_seen_ = true;
                key1_access_ = bus_accesses_;
                unlocked_ = false;
            } else if (value == SYSKEY_KEY2 && key1_seen_ && bus_accesses_ == key1_access_ + 1) {
                key1_seen_ = false;
                unlocked_ = true;
            } else {
                key1_seen_ = false;
                unlocked_ = false;  // any other value locks again
            }
            break;
        case RSWRST:
            // The write does not use up the unlock: unlocked_ stays set until the next SYSKEY
            // write or a reset.
            if (!unlocked_) {
                log_.misuse("RSWRST written while the system is locked: ignored");
                break;
            }
            rswrst_ = value & RSWRST_SWRST_MASK;
            break;
        case CFGCON: {
            std::uint32_t v = value & CFGCON_WRITABLE;
            // XOR leaves the bits that would change. Only the two lock bits are put back; the rest
            // of the write still takes effect, and a write that repeats their current values
            // passes without a message.
            if (!unlocked_ && ((v ^ cfgcon_) & CFGCON_LOCKED_BITS)) {
                log_.misuse("CFGCON.IOLOCK/PMDLOCK changed while the system is locked: kept");
                v = (v & ~CFGCON_LOCKED_BITS) | (cfgcon_ & CFGCON_LOCKED_BITS);
            }
            const bool was_locked = cfgcon_ & CFGCON_IOLOCK_MASK;
            cfgcon_ = v;
            const bool locked = cfgcon_ & CFGCON_IOLOCK_MASK;
            // Reported after cfgcon_ is stored, and only on a real change of IOLOCK.
            if (locked != was_locked && on_io_lock) on_io_lock(locked);
            break;
        }
        case RCON:
            rcon_ = value & RCON_WRITABLE;
            break;
        case CHECON:
            checon_ = value & CHECON_WRITABLE;
            if (on_checon) on_checon(checon_);
            break;
        case DEVID:
            log_.misuse("write of 0x%08X to the read-only DEVID: ignored", value);
            break;
    }
}

void Pic32Intc::save_state(StateWriter& out) const {
    out.begin("INTCON");
    out.u32(intcon_);
    out.end();
}

void Pic32Intc::load_state(StateReader& in) {
    in.begin("INTCON");
    intcon_ = in.u32();
    in.end();
}

void Pic32System::save_state(StateWriter& out) const {
    out.begin("SYSTEM");
    for (std::uint32_t v : {checon_, cfgcon_, rcon_, rswrst_}) out.u32(v);
    out.boolean(key1_seen_);
    out.u64(key1_access_);
    out.boolean(unlocked_);
    out.end();
}

// Reads in the order save_state wrote. No callback fires, so followers of CHECON and IOLOCK do not
// learn the restored values from here.
void Pic32System::load_state(StateReader& in) {
    in.begin("SYSTEM");
    for (std::uint32_t* v : {&checon_, &cfgcon_, &rcon_, &rswrst_}) *v = in.u32();
    key1_seen_ = in.boolean();
    key1_access_ = in.u64();
    unlocked_ = in.boolean();
    in.end();
}

}  // namespace sim
