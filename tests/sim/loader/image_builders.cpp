/*
 * Builds Intel HEX text and ELF32 files in memory as test input for the loader, and compares the
 * flash that comes out. The HEX helpers are layered: the typed record builders go through
 * hex_record, which adds the count, offset and type bytes, and hex_line adds the checksum.
 * ElfBuilder::build appends to one growing buffer and patches header fields once the offsets they
 * name are known, so the order of its steps fixes the file layout. flash_is turns a list of placed
 * bytes into an expected image and leaves the comparison to same_flash.
 */
#include "image_builders.h"

#include <cstdio>

namespace loader_test {

// The checksum makes all the bytes of a record add up to 0 modulo 256. The end-of-file record 00
// 00 00 01 sums to 0x01, so it gets 0xFF and reads ":00000001FF".
std::string hex_line(const Bytes& bytes) {
    std::string line = ":";
    std::uint8_t sum = 0;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The cast matters when the sum is 0: 0x100 - 0 would print as three digits, cut to 8 bits it
    // prints as "00".
    std::snprintf(buf, sizeof buf, "%02X", static_cast<std::uint8_t>(0x100 - sum));
    return line + buf;
}

std::string hex_record(std::uint8_t type, std::uint16_t offset, const Bytes& data) {
    // The count is kept in one byte, so data must hold at most 255 bytes. The offset goes in high
    // byte first, the reverse of put16.
    Bytes b = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset), type};
    b.insert(b.end(), data.begin(), data.end());
    return hex_line(b);
}

std::string hex_data(std::uint16_t offset, const Bytes& data) { return hex_record(0x00, offset, data); }
std::string hex_linear(std::uint16_t upper) {
    // The upper half is also stored high byte first: 0x1D00 becomes ":020000041D00DD".
    return hex_record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
std::string hex_segment(std::uint16_t segment) {
    return hex_record(0x02, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
std::string hex_eof() { return hex_record(0x01, 0, {}); }

std::string hex_file(const std::vector<std::string>& lines) {
    std::string text;
    // An empty string in the list comes out as a blank line, which the tests use on purpose.
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// Overwrites in place and never grows b, so at + 1 must already lie inside it; put32 likewise
// needs at + 3.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

::testing::AssertionResult flash_is(const sim::FlashImage& image, const std::vector<Placed>& expected) {
    sim::FlashImage want;  // erased
    for (const Placed& p : expected)
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            // Folding each address to its physical form lets a test list its cells through
            // whichever view it likes.
            const std::uint32_t phys = sim::physical_address(p.addr + static_cast<std::uint32_t>(i));
            const bool boot = phys >= sim::FlashImage::kBootBase;
            // Only the boot base is compared, so an address in neither region still gets an index
            // here; at() then throws instead of letting a mistyped expectation pass.
            const std::size_t at = phys - (boot ? sim::FlashImage::kBootBase : sim::FlashImage::kProgramBase);
            (boot ? want.boot : want.program).at(at) = p.bytes[i];
            (boot ? want.boot_written : want.program_written).at(at) = true;
        }
    // The loaded image must come first, because same_flash labels its first argument "loaded" and
    // its second "expected".
    return same_flash(image, want);
}

::testing::AssertionResult same_flash(const sim::FlashImage& a, const sim::FlashImage& b) {
    if (a.boot == b.boot && a.program == b.program && a.boot_written == b.boot_written &&
        a.program_written == b.program_written)
        return ::testing::AssertionSuccess();
    // Boot flash is searched first, so a boot difference is the one named even when program flash
    // differs too.
    for (bool boot : {true, false}) {
        const auto& av = boot ? a.boot : a.program;
        const auto& bv = boot ? b.boot : b.program;
        const auto& aw = boot ? a.boot_written : a.program_written;
        const auto& bw = boot ? b.boot_written : b.program_written;
        const std::uint32_t base = boot ? sim::FlashImage::kBootBase : sim::FlashImage::kProgramBase;
        if (av.size() != bv.size() || aw.size() != bw.size())
            return ::testing::AssertionFailure() << "region sizes differ";
        // A differing mark counts as much as a differing value: 0xFF written on purpose is not the
        // same as an erased 0xFF.
        for (std::size_t i = 0; i < av.size(); ++i)
            if (av[i] != bv[i] || aw[i] != bw[i]) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "at 0x%08zX: loaded 0x%02X%s, expected 0x%02X%s", base + i,
                              av[i], aw[i] ? " (written)" : " (erased)", bv[i],
                              bw[i] ? " (written)" : " (erased)");
                return ::testing::AssertionFailure() << buf;
            }
    }
    return ::testing::AssertionFailure() << "images differ";
}

Bytes ElfBuilder::build() const {
    constexpr std::size_t kEhdr = 52, kPhdr = 32, kShdr = 40, kSym = 16;
    // Room for all program headers is taken up front, so segment bytes start right behind them: 52
    // + 32 = 84 (0x54) with one segment. Fields not set below stay 0.
    Bytes f(kEhdr + kPhdr * segments.size(), 0);
    f[0] = 0x7F;
    f[1] = 'E';
    f[2] = 'L';
    f[3] = 'F';
    f[4] = ei_class;
    f[5] = ei_data;
    f[6] = 1;  // EV_CURRENT
    put16(f, 16, type);
    put16(f, 18, machine);
    put32(f, 20, 1);
    put32(f, 24, entry);
    put32(f, 28, segments.empty() ? 0 : kEhdr);
    put16(f, 40, kEhdr);
    put16(f, 42, kPhdr);
    put16(f, 44, static_cast<std::uint16_t>(segments.size()));
    put16(f, 46, kShdr);

    struct Alloc {
        std::uint32_t addr, offset, size;
    };
    std::vector<Alloc> allocs;
    for (std::size_t n = 0; n < segments.size(); ++n) {
        const ElfSegment& s = segments[n];
        const std::size_t ph = kEhdr + n * kPhdr;
        // Must be read before the bytes are appended, since the current size is where they will
        // start.
        const auto offset = static_cast<std::uint32_t>(f.size());
        put32(f, ph, s.type);
        put32(f, ph + 4, offset);
        put32(f, ph + 8, s.vaddr);
        put32(f, ph + 12, s.paddr);
        put32(f, ph + 16, static_cast<std::uint32_t>(s.bytes.size()));
        // Taken as given and not checked against the byte count, so a test can build a segment
        // whose file size exceeds its memory size.
        put32(f, ph + 20, s.memsz);
        put32(f, ph + 28, 4);
        f.insert(f.end(), s.bytes.begin(), s.bytes.end());
        for (const auto& [at, size] : s.sections) allocs.push_back({s.vaddr + at, offset + at, size});
    }
    if (symbols.empty() && allocs.empty()) return f;

    // The leading zero byte makes string offset 0 the empty name, which the null symbol uses.
    Bytes strtab(1, 0);
    Bytes symtab(kSym, 0);  // entry 0: the null symbol
    for (const ElfSymbol& s : symbols) {
        Bytes e(kSym, 0);
        // The table's size before the append is the name's offset: "reset" as first symbol gets 1,
        // and the next name 7.
        put32(e, 0, static_cast<std::uint32_t>(strtab.size()));
        put32(e, 4, s.value);
        put32(e, 8, s.size);
        e[12] = s.info;
        put16(e, 14, s.shndx);
        symtab.insert(symtab.end(), e.begin(), e.end());
        strtab.insert(strtab.end(), s.name.begin(), s.name.end());
        strtab.push_back(0);
    }
    const auto symtab_off = static_cast<std::uint32_t>(f.size());
    f.insert(f.end(), symtab.begin(), symtab.end());
    const auto strtab_off = static_cast<std::uint32_t>(f.size());
    f.insert(f.end(), strtab.begin(), strtab.end());

    const std::size_t shoff = f.size();
    // The three fixed headers are null, .symtab and .strtab, so section i of allocs has index 3 +
    // i. A file with sections but no symbols still gets both tables.
    const std::size_t shnum = 3 + allocs.size();
    f.resize(shoff + shnum * kShdr, 0);
    const std::size_t sym_sh = shoff + kShdr, str_sh = shoff + 2 * kShdr;
    put32(f, sym_sh + 4, 2);  // SHT_SYMTAB
    put32(f, sym_sh + 16, symtab_off);
    put32(f, sym_sh + 20, static_cast<std::uint32_t>(symtab.size()));
    put32(f, sym_sh + 24, 2);  // sh_link: .strtab
    put32(f, sym_sh + 36, kSym);
    put32(f, str_sh + 4, 3);  // SHT_STRTAB
    put32(f, str_sh + 16, strtab_off);
    put32(f, str_sh + 20, static_cast<std::uint32_t>(strtab.size()));
    for (std::size_t i = 0; i < allocs.size(); ++i) {
        const std::size_t sh = shoff + (3 + i) * kShdr;
        put32(f, sh + 4, 1);  // SHT_PROGBITS
        put32(f, sh + 8, 2);  // SHF_ALLOC
        put32(f, sh + 12, allocs[i].addr);
        put32(f, sh + 16, allocs[i].offset);
        put32(f, sh + 20, allocs[i].size);
    }
    // The section table's place and count are known only now, so the ELF header is completed last.
    put32(f, 32, static_cast<std::uint32_t>(shoff));
    put16(f, 48, static_cast<std::uint16_t>(shnum));
    return f;
}

}  // namespace loader_test
