// The seam between the SFR bus (Board) and the peripheral models. A model
// lists its registers; the bus dispatches 32-bit accesses by physical address
// and performs the SET/CLR/INV twins itself for the registers that have them.
#pragma once

#include <cstdint>
#include <vector>

#include "board/pic32mx470_regs.h"

namespace sim {

struct SfrRegister {
    pic32::Addr kseg1;  // address as in pic32mx470_regs.h
    const char* name;   // datasheet name, for diagnostics
    bool twins;         // CLR/SET/INV at +0x4/+0x8/+0xC
};

class SfrModel {
public:
    virtual ~SfrModel() = default;
    virtual std::vector<SfrRegister> sfr_registers() const = 0;
    // The value a SET/CLR/INV twin starts from: the register's stored value,
    // without read side effects (for PORTx that is LATx, as on the chip).
    virtual std::uint32_t sfr_peek(pic32::Addr kseg1) const = 0;
    virtual std::uint32_t sfr_read(pic32::Addr kseg1) = 0;
    // What a debugger reads: the register as the firmware's read would give
    // it, without the read's side effect (no received byte taken, no flag
    // cleared). For most registers that is the stored value.
    virtual std::uint32_t sfr_debug_read(pic32::Addr kseg1) const { return sfr_peek(kseg1); }
    virtual void sfr_write(pic32::Addr kseg1, std::uint32_t value) = 0;
};

}  // namespace sim
