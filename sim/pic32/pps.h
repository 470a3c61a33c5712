// Peripheral pin select: the six registers this board's firmware sets.
// Other PPS registers are not modelled (the bus reports them as model gaps).
#pragma once

#include <array>
#include <cstdint>

#include "sim/base/diagnostics.h"
#include "sim/base/state.h"
#include "sim/pic32/sfr.h"

namespace sim {

class Pic32Pps : public SfrModel {
public:
    explicit Pic32Pps(Diagnostics& diag);

    // Current 4-bit code of one of U1RXR, U2RXR, SDI1R, RPD5R, RPE5R, RPF0R
    // (kseg1 address); another address throws std::invalid_argument.
    std::uint32_t code(pic32::Addr kseg1_register) const;

    bool sdi1_from_rd3() const { return code(pic32::SDI1R) == pic32::SDI1R_RPD3; }
    bool rd5_carries_sdo1() const { return code(pic32::RPD5R) == pic32::RPD5R_SDO1; }

    // CFGCON.IOLOCK as the system block holds it: when true, writes are ignored.
    void set_io_locked(bool locked) { io_locked_ = locked; }

    void reset();
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override { return code(kseg1); }
    std::uint32_t sfr_read(pic32::Addr kseg1) override { return code(kseg1); }
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    static int index(pic32::Addr kseg1);
    Reporter log_;
    std::array<std::uint32_t, 6> codes_{};
    bool io_locked_ = false;
};

}  // namespace sim
