// Small image files built in memory, so each test shows every byte it feeds
// the loader and checksums are computed, never typed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/loader/image_loader.h"

namespace loader_test {

using Bytes = std::vector<std::uint8_t>;

// ---- Intel HEX --------------------------------------------------------------

// ":" + bytes + checksum, upper-case hex, no line ending.
std::string hex_line(const Bytes& bytes_without_checksum);
// One record of `type` at the 16-bit `offset`, its byte count and checksum computed.
std::string hex_record(std::uint8_t type, std::uint16_t offset, const Bytes& data);
std::string hex_data(std::uint16_t offset, const Bytes& data);
std::string hex_linear(std::uint16_t upper);     // type 04: address bits 31..16
std::string hex_segment(std::uint16_t segment);  // type 02: base = segment * 16
std::string hex_eof();
// Lines joined with "\n", a final "\n" included.
std::string hex_file(const std::vector<std::string>& lines);

// ---- ELF32 little-endian MIPS ------------------------------------------------

struct ElfSegment {
    std::uint32_t type;  // PT_LOAD = 1
    std::uint32_t vaddr;
    std::uint32_t paddr;
    Bytes bytes;          // file bytes
    std::uint32_t memsz;  // >= bytes.size()
    // Allocated PROGBITS sections inside the file bytes, as {offset into bytes, size}.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sections = {};
};

struct ElfSymbol {
    std::string name;
    std::uint32_t value;
    std::uint32_t size;
    std::uint8_t info;    // bind << 4 | type
    std::uint16_t shndx;  // 0 = undefined
};

// Header, program headers, segment bytes, then .symtab/.strtab and the section
// header table if there are symbols or sections: [0] null, [1] .symtab,
// [2] .strtab, then the segments' sections in order.
struct ElfBuilder {
    std::uint8_t ei_class = 1;  // ELFCLASS32
    std::uint8_t ei_data = 1;   // ELFDATA2LSB
    std::uint16_t type = 2;     // ET_EXEC
    std::uint16_t machine = 8;  // EM_MIPS
    std::uint32_t entry = 0;
    std::vector<ElfSegment> segments;
    std::vector<ElfSymbol> symbols;

    Bytes build() const;
};

constexpr std::uint8_t kStbLocal = 0, kStbGlobal = 1;
constexpr std::uint8_t kSttNoType = 0, kSttObject = 1, kSttFunc = 2, kSttSection = 3;
constexpr std::uint16_t kShnAbs = 0xFFF1;

// Little-endian field writes for corrupting a built file.
void put16(Bytes& b, std::size_t at, std::uint16_t v);
void put32(Bytes& b, std::size_t at, std::uint32_t v);

// ---- Checking a loaded image -------------------------------------------------

struct Placed {
    std::uint32_t addr;  // any of the three views
    Bytes bytes;
};

// Every flash cell: the listed ones written with their bytes, all others
// erased (0xFF) and not marked written. Names the first cell that differs.
::testing::AssertionResult flash_is(const sim::FlashImage& image, const std::vector<Placed>& expected);
// Same cells and same written marks in both images.
::testing::AssertionResult same_flash(const sim::FlashImage& a, const sim::FlashImage& b);

}  // namespace loader_test

namespace sim {
inline void PrintTo(const AddressRange& r, std::ostream* os) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[0x%08X, 0x%08X)", static_cast<unsigned>(r.begin),
                  static_cast<unsigned>(r.end));
    *os << buf;
}
}  // namespace sim
