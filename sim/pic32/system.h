// Interrupt controller (INTCON only, so far) and the system block: reset
// controller (RCON, RSWRST), system unlock (SYSKEY), CFGCON, DEVID and the
// flash controller's CHECON. Plain storage with the chip's reset values, plus
// the unlock / software-reset sequence.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/base/diagnostics.h"
#include "sim/base/state.h"
#include "sim/pic32/sfr.h"

namespace sim {

class Pic32Intc : public SfrModel {
public:
    Pic32Intc() = default;
    std::uint32_t intcon() const { return intcon_; }
    void reset() { intcon_ = 0; }
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr) const override { return intcon_; }
    std::uint32_t sfr_read(pic32::Addr) override { return intcon_; }
    void sfr_write(pic32::Addr, std::uint32_t value) override;

private:
    std::uint32_t intcon_ = 0;
};

class Pic32System : public SfrModel {
public:
    static constexpr std::uint32_t CHECON_RESET = 0x00000007;  // 7 wait states, no prefetch
    static constexpr std::uint32_t CFGCON_RESET = 0x00000008;  // JTAGEN
    static constexpr std::uint32_t RCON_POR = 0x00000003;      // POR, BOR

    // `bus_accesses` counts every SFR access, so the unlock can check that
    // its two key writes came back to back.
    Pic32System(Diagnostics& diag, const std::uint64_t& bus_accesses);

    // Fires when RSWRST is read with SWRST set after a system unlock.
    std::function<void()> on_software_reset;
    // Fires when CFGCON.IOLOCK changes (the board passes it to the PPS).
    std::function<void(bool)> on_io_lock;
    // Fires when CHECON is written or reset: the flash wait states and the
    // prefetch setting decide what an instruction fetch from flash costs.
    std::function<void(std::uint32_t checon)> on_checon;
    std::uint32_t checon() const { return checon_; }

    bool unlocked() const { return unlocked_; }
    std::uint32_t rcon() const { return rcon_; }

    void power_on_reset();
    void software_reset();  // RCON keeps its flags and records SWR
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override;
    std::uint32_t sfr_read(pic32::Addr kseg1) override;
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    void reset_common();
    Reporter log_;
    const std::uint64_t& bus_accesses_;
    std::uint32_t checon_ = CHECON_RESET, cfgcon_ = CFGCON_RESET, rcon_ = RCON_POR, rswrst_ = 0;
    bool key1_seen_ = false;
    std::uint64_t key1_access_ = 0;
    bool unlocked_ = false;
};

}  // namespace sim
