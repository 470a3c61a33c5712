// What a device model's register table is made of (Renode's register
// declarations, QEMU's REG32): one row per register with its datasheet name,
// address, reset value and access, and an index that finds a row by address.
// Reset, the names in traces and messages, and the access checks are all
// lookups in that one table; a register with no row is a model gap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

enum class Access : std::uint8_t {
    ReadWrite,
    ReadOnly,         // the chip keeps it: a write is firmware misuse, ignored
    WriteOneToClear,  // flags: each 1 written clears its bit, a 0 leaves it
};

// A register of an 8-bit device (an SPI or I2C part).
struct RegisterRow {
    std::uint8_t addr;
    const char* name;
    std::uint8_t reset;
    Access access;
};

// Finds the row of a table by address, for addresses 0 .. Space - 1. Built at
// compile time: two rows at one address, or a row outside the space, do not
// compile.
template <typename Row, std::size_t Space>
class RegisterIndex {
public:
    template <std::size_t N>
    constexpr explicit RegisterIndex(const Row (&rows)[N]) : rows_(rows) {
        static_assert(N < 255, "the index keeps row numbers in a byte");
        for (std::size_t i = 0; i < N; ++i) {
            if (rows[i].addr >= Space) throw "register table: a row outside the address space";
            if (slot_[rows[i].addr] != 0) throw "register table: two rows at one address";
            slot_[rows[i].addr] = static_cast<std::uint8_t>(i + 1);
        }
    }
    constexpr const Row* find(unsigned addr) const {
        return addr < Space && slot_[addr] != 0 ? &rows_[slot_[addr] - 1] : nullptr;
    }

private:
    const Row* rows_;
    std::array<std::uint8_t, Space> slot_{};
};

}  // namespace sim
