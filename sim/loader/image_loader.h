// The image loader: reads a firmware image the way a programmer flashes it
// (Intel HEX or ELF) and produces the chip's flash contents.
//
// Addresses in the files may use any of the chip's three views of flash:
// physical (0x1FC0_xxxx / 0x1D0x_xxxx), kseg0 (0x9FC0_xxxx / 0x9D0x_xxxx) or
// kseg1 (0xBFC0_xxxx / 0xBD0x_xxxx). All three reach the same cells: the
// physical address is the low 29 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Every failure to read an image: "<file>:<where>: <what>", e.g.
// "app.hex:12: checksum error: expected 0x3C, found 0x3D" (HEX: line number)
// or "app.elf:offset 0x40: ..." (ELF: file offset of the faulty field).
struct LoadError : std::runtime_error {
    LoadError(const std::string& file, const std::string& where, const std::string& what);
};

// What an image file may be: a regular file of at most this size. The
// chip's flash is 524 KB; an Intel HEX file of it is about 1.5 MB, an ELF
// file with its symbols and debug sections a few MB. Anything larger is not
// an image for this chip, and is refused before it is read.
inline constexpr std::uint64_t kMaxImageFileBytes = 16u * 1024 * 1024;
// ELF files: the segments may flash at most this many bytes in all (each
// flash byte once, with room for segments that repeat equal bytes), and the
// symbol names at most this many characters in all, each name at most
// kMaxSymbolName. A file beyond these is refused with a message.
inline constexpr std::uint64_t kMaxFlashedBytes = 4u * (0x3000u + 0x80000u);
inline constexpr std::size_t kMaxSymbolName = 4096;
inline constexpr std::uint64_t kMaxSymbolNameBytes = 32u * 1024 * 1024;

// Physical address of a physical, kseg0 or kseg1 address.
constexpr std::uint32_t physical_address(std::uint32_t addr) { return addr & 0x1FFFFFFFu; }

// A half-open span [begin, end) of physical addresses.
struct AddressRange {
    std::uint32_t begin;
    std::uint32_t end;
    bool operator==(const AddressRange& o) const { return begin == o.begin && end == o.end; }
};

enum class SymbolType { NoType, Object, Function, Other };

// One entry of an ELF symbol table. `address` is st_value as linked (a
// virtual address, the one the CPU's PC and load/store addresses carry).
struct Symbol {
    std::string name;
    std::uint32_t address;
    std::uint32_t size;
    SymbolType type;
    bool global;  // STB_GLOBAL or STB_WEAK
};

enum class ImageFormat { IntelHex, Elf };

struct FlashImage {
    // 12 KB boot flash, including the configuration words DEVCFG3..0 at 0x1FC0_2FF0..0x1FC0_2FFF.
    static constexpr std::uint32_t kBootBase = 0x1FC00000u;
    static constexpr std::uint32_t kBootSize = 0x3000u;
    // 512 KB program flash.
    static constexpr std::uint32_t kProgramBase = 0x1D000000u;
    static constexpr std::uint32_t kProgramSize = 0x80000u;
    // Reset, soft reset and NMI all fetch from here (BEV = 1 at reset).
    static constexpr std::uint32_t kResetVector = 0x1FC00000u;
    static constexpr std::uint8_t kErased = 0xFF;

    std::vector<std::uint8_t> boot = std::vector<std::uint8_t>(kBootSize, kErased);
    std::vector<std::uint8_t> program = std::vector<std::uint8_t>(kProgramSize, kErased);
    // Which cells the image wrote (an image may write 0xFF on purpose).
    std::vector<bool> boot_written = std::vector<bool>(kBootSize, false);
    std::vector<bool> program_written = std::vector<bool>(kProgramSize, false);

    std::string source;  // file name, for messages
    ImageFormat format = ImageFormat::IntelHex;
    // ELF e_entry, or the EIP of an Intel HEX type-05 record (as written, not translated).
    std::optional<std::uint32_t> entry;
    // CS:IP of an Intel HEX type-03 record, packed as CS << 16 | IP.
    std::optional<std::uint32_t> start_segment;
    // ELF .symtab, sorted by address (empty for HEX and stripped ELF files).
    std::vector<Symbol> symbols;

    // True for a physical, kseg0 or kseg1 address of a boot or program flash cell.
    static bool in_flash(std::uint32_t addr);
    // False for cells the image left erased and for addresses outside flash.
    bool written(std::uint32_t addr) const;
    // Cell contents (0xFF where erased); std::out_of_range outside flash.
    std::uint8_t read8(std::uint32_t addr) const;
    std::uint32_t read32(std::uint32_t addr) const;  // little-endian, like the CPU
    // Written cells as merged physical ranges, ascending.
    std::vector<AddressRange> written_ranges() const;
    std::size_t written_bytes() const;

    // A symbol by name (a global one wins over locals of the same name), or null.
    const Symbol* find_symbol(const std::string& name) const;
    // The sized symbol whose [address, address + size) contains `addr`, or null.
    const Symbol* symbol_at(std::uint32_t addr) const;
};

// Picks the format by content: ':' first -> Intel HEX, "\x7F" "ELF" -> ELF.
FlashImage load_image(const std::string& path);
FlashImage load_intel_hex(std::istream& in, const std::string& name);
FlashImage load_elf(const std::vector<std::uint8_t>& bytes, const std::string& name);

}  // namespace sim
