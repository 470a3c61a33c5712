// ELF32 little-endian MIPS executables, as our linker writes them. A
// programmer flashes the file bytes of each PT_LOAD segment at its load
// address p_paddr: .text and .rodata in flash, .data at its flash copy (the
// start-up code moves it to RAM), .bss with no file bytes at all.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/base/format.h"
#include "sim/loader/flash_store.h"
#include "sim/loader/image_loader.h"

namespace sim {

using loader_detail::Store;

namespace {

// ELF32 constants and layouts (System V ABI, MIPS supplement).
constexpr std::uint8_t ELFCLASS32 = 1;
constexpr std::uint8_t ELFCLASS64 = 2;
constexpr std::uint8_t ELFDATA2LSB = 1;
constexpr std::uint8_t ELFDATA2MSB = 2;
constexpr std::uint16_t ET_REL = 1;
constexpr std::uint16_t ET_EXEC = 2;
constexpr std::uint16_t ET_DYN = 3;
constexpr std::uint16_t EM_MIPS = 8;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHF_ALLOC = 0x2;
constexpr std::uint16_t SHN_UNDEF = 0;
constexpr std::uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4;
constexpr std::uint8_t STB_GLOBAL = 1, STB_WEAK = 2;

constexpr std::size_t kEhdrSize = 52;
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kSymSize = 16;

// The fields stand in the order read_sections fills them by position; changing one means changing
// both.
struct Section {
    std::uint32_t type, flags, offset, size, link, entsize;
    std::size_t header;  // file offset of its section header, for messages
};

// Bounds-checked access to the file's bytes, in two steps: need() checks a whole piece once, then
// u8, u16 and u32 read inside it with no check of their own. Call need() before reading any new
// range. The reader keeps references, so the bytes and the name must outlive it.
class Reader {
public:
    Reader(const std::vector<std::uint8_t>& bytes, const std::string& name) : b_(bytes), name_(name) {}

    [[noreturn]] void fail(std::uint64_t offset, const std::string& what) const {
        throw LoadError(name_, strprintf("offset 0x%llX", static_cast<unsigned long long>(offset)), what);
    }
    // The file must hold [offset, offset + len); `what` names the piece.
    void need(std::uint64_t offset, std::uint64_t len, const std::string& what) const {
        // The sum is taken in 64 bits so that 32-bit fields from the file cannot wrap: offset
        // 0xFFFFFFF0 with length 0x20 gives 0x100000010 and fails, where a 32-bit sum would give
        // 0x10 and pass.
        if (offset + len > b_.size())
            fail(offset,
                 strprintf("truncated %s: needs bytes 0x%llX..0x%llX but the file is 0x%zX bytes long",
                           what.c_str(), static_cast<unsigned long long>(offset),
                           static_cast<unsigned long long>(offset + len), b_.size()));
    }
    std::uint8_t u8(std::size_t at) const { return b_[at]; }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8); }
    std::uint32_t u32(std::size_t at) const {
        return static_cast<std::uint32_t>(b_[at]) | static_cast<std::uint32_t>(b_[at + 1]) << 8 |
               static_cast<std::uint32_t>(b_[at + 2]) << 16 | static_cast<std::uint32_t>(b_[at + 3]) << 24;
    }
    std::size_t size() const { return b_.size(); }

private:
    const std::vector<std::uint8_t>& b_;
    const std::string& name_;
};

// Checks from the most general fact to the most specific, so a wrong file is reported for what it
// is rather than as truncated. Once this returns, all 52 header bytes are present and later code
// reads header fields without another need().
void check_header(const Reader& r) {
    if (r.size() < 4 || r.u8(0) != 0x7F || r.u8(1) != 'E' || r.u8(2) != 'L' || r.u8(3) != 'F')
        r.fail(0, "not an ELF file (no \\x7FELF signature)");
    r.need(0, 6, "ELF identification");
    const std::uint8_t cls = r.u8(4);
    if (cls != ELFCLASS32)
        r.fail(4, std::string("not a 32-bit ELF file (EI_CLASS ") + std::to_string(cls) +
                      (cls == ELFCLASS64 ? ", ELF64" : "") + "); the PIC32MX is a 32-bit MIPS");
    const std::uint8_t data = r.u8(5);
    if (data != ELFDATA2LSB)
        r.fail(5, std::string("not a little-endian ELF file (EI_DATA ") + std::to_string(data) +
                      (data == ELFDATA2MSB ? ", big-endian" : "") + "); the PIC32MX is little-endian");
    r.need(0, kEhdrSize, "ELF header");
    const std::uint16_t machine = r.u16(18);
    if (machine != EM_MIPS)
        r.fail(18, "not a MIPS file (e_machine " + std::to_string(machine) + ", MIPS is 8)");
    const std::uint16_t type = r.u16(16);
    if (type != ET_EXEC)
        r.fail(16, "not an executable (e_type " + std::to_string(type) +
                       (type == ET_REL   ? ", a relocatable object: link it first"
                        : type == ET_DYN ? ", a shared object or PIE"
                                         : "") +
                       ")");
}

// The section table, or none when the file has been stripped of it.
std::vector<Section> read_sections(const Reader& r) {
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    std::vector<Section> sections;
    // An empty result is valid: load_segments then flashes whole segments and load_symbols finds
    // no symbols.
    if (shoff == 0 || shnum == 0) return sections;
    // Larger entries are accepted: the loop steps by shentsize and reads just the fields it knows
    // at the start of each entry.
    if (shentsize < kShdrSize)
        r.fail(46, "section header entries of " + std::to_string(shentsize) + " bytes, ELF32 needs 40");
    r.need(shoff, std::uint64_t{shnum} * shentsize, "section header table");
    for (std::size_t n = 0; n < shnum; ++n) {
        const std::size_t sh = shoff + n * shentsize;
        sections.push_back({r.u32(sh + 4), r.u32(sh + 8), r.u32(sh + 16), r.u32(sh + 20), r.u32(sh + 24),
                            r.u32(sh + 36), sh});
    }
    return sections;
}

// Flashes file bytes [offset, offset + size) of a segment at its load address.
// `flashed` counts every byte flashed so far, against kMaxFlashedBytes.
void store(const Reader& r, FlashImage& image, std::size_t ph, const std::string& seg,
           std::uint32_t seg_offset, std::uint32_t paddr, std::uint32_t offset, std::uint32_t size,
           std::uint64_t& flashed) {
    // Counted before the loop, so a file that claims too much is refused before those bytes are
    // written. Segments that cover the same addresses count each time.
    flashed += size;
    if (flashed > kMaxFlashedBytes)
        r.fail(ph, seg + ": the segments flash more than " + std::to_string(kMaxFlashedBytes) +
                       " bytes in all, four times the chip's flash: not an image for this chip");
    for (std::uint32_t i = 0; i < size; ++i) {
        // A byte keeps its distance from the segment's start. With seg_offset 0x1000 and paddr
        // 0x1D000000, a range at file offset 0x1200 starts at 0x1D000200.
        const std::uint32_t addr = paddr + (offset - seg_offset) + i;
        const std::uint8_t value = r.u8(offset + i);
        std::uint8_t previous = 0;
        switch (loader_detail::store_byte(image, addr, value, previous)) {
            case Store::Ok:
                break;
            case Store::OutsideFlash:
                // ph + 12 is the p_paddr field, so the message points at the address that is
                // wrong.
                r.fail(ph + 12, strprintf("%s: byte at load address 0x%08X is outside flash; flash is %s",
                                          seg.c_str(), addr, loader_detail::kFlashRegions));
            case Store::Conflict:
                r.fail(
                    ph,
                    strprintf(
                        "%s overlaps an earlier segment at 0x%08X with a different value: 0x%02X, now 0x%02X",
                        seg.c_str(), addr, previous, value));
        }
    }
}

// The linker packs neighbouring output sections into one segment and pads
// the space between them with its fill bytes (.reset at 0xBFC00000 and the
// configuration words at 0xBFC02FF0 share one segment of 0x3000 file bytes).
// A programmer given the HEX file writes the sections only and leaves the gap
// erased, so when the section table is there, only the allocated sections
// inside each segment are flashed; a segment no section covers is flashed whole.
void load_segments(const Reader& r, FlashImage& image, const std::vector<Section>& sections) {
    const std::uint32_t phoff = r.u32(28);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    // No program headers is not an error here; the image just gets no flash bytes.
    if (phnum == 0) return;
    if (phentsize < kPhdrSize)
        r.fail(42, "program header entries of " + std::to_string(phentsize) + " bytes, ELF32 needs 32");
    r.need(phoff, std::uint64_t{phnum} * phentsize, "program header table");

    std::uint64_t flashed = 0;
    for (std::size_t n = 0; n < phnum; ++n) {
        const std::size_t ph = phoff + n * phentsize;
        if (r.u32(ph) != PT_LOAD) continue;
        const std::uint32_t offset = r.u32(ph + 4);
        const std::uint32_t vaddr = r.u32(ph + 8);
        const std::uint32_t paddr = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16);
        const std::uint32_t memsz = r.u32(ph + 20);
        // Tested before need(), so the file offset of a segment without file bytes does not
        // matter.
        if (filesz == 0) continue;  // .bss and the stack: nothing to flash
        const std::string seg = strprintf("segment %zu (p_vaddr 0x%08X, p_paddr 0x%08X, 0x%X file bytes)", n,
                                          vaddr, paddr, filesz);
        if (filesz > memsz)
            r.fail(ph + 16, strprintf("%s: p_filesz is larger than p_memsz 0x%X", seg.c_str(), memsz));
        // Covers every range stored below, since each lies inside the segment; store() reads
        // without checking again.
        r.need(offset, filesz, seg);

        // The allocated sections inside the segment, as a union of file
        // ranges: bytes that several sections claim are flashed once.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [begin, end) file offsets
        for (const Section& sec : sections) {
            if (!(sec.flags & SHF_ALLOC) || sec.type == SHT_NOBITS || sec.size == 0) continue;
            // A section has to lie wholly inside the segment's file bytes; one that only partly
            // overlaps is passed over. The 64-bit sums keep a large offset plus size from wrapping
            // into range.
            if (sec.offset < offset || std::uint64_t{sec.offset} + sec.size > std::uint64_t{offset} + filesz)
                continue;
            ranges.push_back({sec.offset, sec.offset + sec.size});
        }
        // Reached both when there is no section table and when no allocated section lies in this
        // segment.
        if (ranges.empty()) {
            store(r, image, ph, seg, offset, paddr, offset, filesz, flashed);
            continue;
        }
        // Sorted by start, ranges that touch or overlap become neighbours, so one pass can merge
        // them.
        std::sort(ranges.begin(), ranges.end());
        std::uint32_t begin = ranges[0].first, end = ranges[0].second;
        // The loop runs one step past the last range to store the final run. For [0x1000, 0x1100),
        // [0x1100, 0x1180) and [0x1F00, 0x2000), i = 1 extends the end to 0x1180, i = 2 stores
        // 0x180 bytes from 0x1000 and starts a new run, and i = 3 stores 0x100 bytes from 0x1F00.
        // The gap from 0x1180 to 0x1F00 is not flashed.
        for (std::size_t i = 1; i <= ranges.size(); ++i) {
            if (i < ranges.size() && ranges[i].first <= end) {
                // max, because a range may lie wholly inside the run and must not shorten it.
                end = std::max(end, ranges[i].second);
                continue;
            }
            store(r, image, ph, seg, offset, paddr, begin, end - begin, flashed);
            if (i < ranges.size()) {
                begin = ranges[i].first;
                end = ranges[i].second;
            }
        }
    }
}

// Adds the named, defined symbols of every symbol table to the image, then sorts them by address.
// Malformed tables throw through fail(). The total of name characters runs across all tables, not
// per table.
void load_symbols(const Reader& r, FlashImage& image, const std::vector<Section>& sections) {
    std::uint64_t name_bytes = 0;
    for (std::size_t n = 0; n < sections.size(); ++n) {
        const Section& symtab = sections[n];
        if (symtab.type != SHT_SYMTAB) continue;
        const std::size_t where = symtab.header;
        const std::string what = "symbol table (section " + std::to_string(n) + ")";
        if (symtab.entsize != kSymSize)
            r.fail(where + 36,
                   what + " has " + std::to_string(symtab.entsize) + "-byte entries, ELF32 uses 16");
        // Section 0 is the reserved null section, so a link of 0 means no string table.
        if (symtab.link == 0 || symtab.link >= sections.size())
            r.fail(where + 24, what + " links to string table section " + std::to_string(symtab.link) +
                                   ", which does not exist");
        const Section& strtab = sections[symtab.link];
        if (strtab.type != SHT_STRTAB)
            r.fail(where + 24, what + " links to section " + std::to_string(symtab.link) +
                                   ", which is not a string table");
        // Both tables are checked whole here, so the entry reads below need no check. Name offsets
        // still do, as they come from the entries themselves.
        r.need(symtab.offset, symtab.size, what);
        r.need(strtab.offset, strtab.size, "string table (section " + std::to_string(symtab.link) + ")");
        // The division drops a partial entry at the end, and an empty table gives no iterations.
        for (std::size_t i = 1; i < symtab.size / kSymSize; ++i) {  // entry 0 is the null symbol
            const std::size_t sym = symtab.offset + i * kSymSize;
            const std::uint32_t name_off = r.u32(sym);
            const std::uint8_t info = r.u8(sym + 12);
            const std::uint16_t shndx = r.u16(sym + 14);
            const std::uint8_t type = info & 0xF;
            // Section and file symbols name no code or data, undefined ones have no address here,
            // and name offset 0 is the empty name.
            if (type == STT_SECTION || type == STT_FILE || shndx == SHN_UNDEF || name_off == 0) continue;
            std::size_t end = name_off;
            // The scan stops at the end of the string table or one character past the longest
            // allowed name, whichever comes first. A name of exactly kMaxSymbolName characters
            // finds its zero byte just before the limit and passes; one more character trips the
            // length check below.
            const std::size_t limit =
                std::min<std::size_t>(strtab.size, std::size_t{name_off} + kMaxSymbolName + 1);
            while (end < limit && r.u8(strtab.offset + end) != 0) ++end;
            // Also catches a name offset beyond the table: the scan then does not run and end
            // stays at name_off.
            if (end >= strtab.size)
                r.fail(
                    sym,
                    strprintf("symbol %zu: name at string table offset 0x%X runs past the end of the string "
                              "table (0x%X bytes)",
                              i, name_off, strtab.size));
            if (end - name_off > kMaxSymbolName)
                r.fail(sym,
                       strprintf("symbol %zu: name at string table offset 0x%X is longer than %zu characters",
                                 i, name_off, kMaxSymbolName));
            // Symbols may share the same string bytes, so a small table could still expand to a
            // great many characters. Each use is counted, and before the name is copied.
            name_bytes += end - name_off;
            if (name_bytes > kMaxSymbolNameBytes)
                r.fail(sym,
                       strprintf("the symbol names come to more than %llu characters in all: not a symbol "
                                 "table of an image for this chip",
                                 static_cast<unsigned long long>(kMaxSymbolNameBytes)));
            Symbol s;
            for (std::size_t c = name_off; c < end; ++c)
                s.name.push_back(static_cast<char>(r.u8(strtab.offset + c)));
            s.address = r.u32(sym + 4);
            s.size = r.u32(sym + 8);
            // The low four bits of info are the type and the high four the binding: 0x12 is type
            // 2, a function, with binding 1, global.
            s.type = type == STT_NOTYPE   ? SymbolType::NoType
                     : type == STT_OBJECT ? SymbolType::Object
                     : type == STT_FUNC   ? SymbolType::Function
                                          : SymbolType::Other;
            const std::uint8_t bind = info >> 4;
            // Weak symbols count as global too; local ones do not.
            s.global = bind == STB_GLOBAL || bind == STB_WEAK;
            image.symbols.push_back(std::move(s));
        }
    }
    // Stable, so symbols at the same address keep the order they had in the file.
    std::stable_sort(image.symbols.begin(), image.symbols.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
}

}  // namespace

// check_header must come first, as the entry point and the table positions are read from the
// header unchecked. Sections are read before segments because they decide which bytes of each
// segment are flashed. Any failure throws LoadError, so a partly filled image is not returned.
FlashImage load_elf(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const Reader r(bytes, name);
    check_header(r);
    FlashImage image;
    image.source = name;
    image.format = ImageFormat::Elf;
    image.entry = r.u32(24);
    const std::vector<Section> sections = read_sections(r);
    load_segments(r, image, sections);
    load_symbols(r, image, sections);
    return image;
}

}  // namespace sim
