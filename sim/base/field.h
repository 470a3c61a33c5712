// A bit field of a device register, named once beside the register table
// (QEMU's FIELD, the datasheet's "7-4 Bw"): `extract(mc1, MC1_BW)` reads it,
// `deposit(op, OPMODE_MODE, STDBY)` writes it, and no model spells the shift.
#pragma once

#include <cstdint>

namespace sim {

struct Field {
    unsigned shift, width;
};

// The field in place: Field{4, 3} -> 0x70.
constexpr std::uint32_t mask(Field f) {
    return (f.width >= 32 ? 0xFFFFFFFFu : (1u << f.width) - 1u) << f.shift;
}

// The field a register header gives as a mask in place (0x00000006 -> bits 2..1).
constexpr Field field_of_mask(std::uint32_t m) {
    unsigned shift = 0, width = 0;
    while (m != 0 && (m & 1u) == 0) {
        m >>= 1;
        ++shift;
    }
    while (m & 1u) {
        m >>= 1;
        ++width;
    }
    return Field{shift, width};
}

template <typename T>
constexpr unsigned extract(T value, Field f) {
    return (static_cast<std::uint32_t>(value) & mask(f)) >> f.shift;
}

// `value` with the field replaced by `x` (bits of x beyond the field dropped).
template <typename T>
constexpr T deposit(T value, Field f, std::uint32_t x) {
    return static_cast<T>((static_cast<std::uint32_t>(value) & ~mask(f)) | ((x << f.shift) & mask(f)));
}

}  // namespace sim
