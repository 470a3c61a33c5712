// Register layer: the only way drivers reach the chip.
//
// On the target a register access is one volatile 32-bit load or store at the
// SFR's kseg1 address. On the host the same calls are routed to a backend
// (the board model in tests and in the simulator), see board/host_backend.h.
// Driver code is the same in both builds.
//
// A field change is a read-modify-write of the whole register; the chip's
// CLR/SET/INV twins are never used by the firmware.
#pragma once

#include <stdint.h>

namespace reg {

#if defined(LINK_TARGET)
inline uint32_t read(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline void write(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}
#else
uint32_t read(uint32_t address);
void write(uint32_t address, uint32_t value);
#endif

// Read the register, replace one field, write the whole register back.
inline void write_field(uint32_t address, uint32_t mask, uint32_t shift, uint32_t value) {
    write(address, (read(address) & ~mask) | ((value << shift) & mask));
}

inline uint32_t read_field(uint32_t address, uint32_t mask, uint32_t shift) {
    return (read(address) & mask) >> shift;
}

}  // namespace reg
