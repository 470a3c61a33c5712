/*
 * Holds the pin-select codes that firmware writes and gives them back to the models that ask which
 * pin a function uses. Each register's place in REGS is also its place in codes_, and index()
 * turns an address into that place for reads and writes alike.
 */
#include "sim/pic32/pps.h"

#include <stdexcept>

namespace sim {
namespace {

using namespace pic32;

// Input-select (function <- pin) and output-select (pin <- function) registers.
// They are 4 bytes apart and have no SET/CLR/INV twins.
constexpr SfrRegister REGS[6] = {
    {U1RXR, "U1RXR", false}, {U2RXR, "U2RXR", false}, {SDI1R, "SDI1R", false},
    {RPD5R, "RPD5R", false}, {RPE5R, "RPE5R", false}, {RPF0R, "RPF0R", false},
};

}  // namespace

Pic32Pps::Pic32Pps(Diagnostics& diag) : log_(diag, "PPS") { reset(); }

int Pic32Pps::index(Addr kseg1) {
    for (int i = 0; i < 6; ++i) {
        if (REGS[i].kseg1 == kseg1) return i;
    }
    throw std::invalid_argument(strprintf("0x%08X is not one of the modelled PPS registers", kseg1));
}

std::uint32_t Pic32Pps::code(Addr kseg1_register) const { return codes_[index(kseg1_register)]; }

void Pic32Pps::reset() {
    codes_.fill(0);  // 0: no connection / plain port pin
    io_locked_ = false;
}

std::vector<SfrRegister> Pic32Pps::sfr_registers() const { return {std::begin(REGS), std::end(REGS)}; }

void Pic32Pps::sfr_write(Addr kseg1, std::uint32_t value) {
    const int i = index(kseg1);
    // The address is looked up first, so an unknown one throws even while locked.
    if (io_locked_) {
        log_.misuse("%s written while CFGCON.IOLOCK = 1: ignored", REGS[i].name);
        return;
    }
    // Bits outside the code field are dropped and read back as 0.
    codes_[i] = value & PPS_CODE_MASK;
}

void Pic32Pps::save_state(StateWriter& out) const {
    out.begin("PPS");
    for (std::uint32_t c : codes_) out.u32(c);
    out.boolean(io_locked_);
    out.end();
}

// Codes come back in REGS order and go straight into codes_, so a saved lock does not block the
// load.
void Pic32Pps::load_state(StateReader& in) {
    in.begin("PPS");
    for (std::uint32_t& c : codes_) c = in.u32();
    io_locked_ = in.boolean();
    in.end();
}

}  // namespace sim
