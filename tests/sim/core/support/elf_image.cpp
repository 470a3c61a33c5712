/*
 * Reads a whole ELF file into memory, checks its header and collects the loadable segments and
 * named symbols. Every header field is fetched through the rd helpers, which check the offset
 * against the file size, so a short file ends in an exception. The program headers are walked
 * first, then the section headers to find symbol tables and their string tables. The finished
 * image no longer needs the file.
 */
#include "elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace coretest {

namespace {
// memcpy allows any alignment but keeps the host's byte order, so the little-endian fields come
// out right on a little-endian host.
std::uint32_t rd32(const std::vector<std::uint8_t>& f, std::size_t off) {
    if (off + 4 > f.size()) throw std::runtime_error("truncated");
    std::uint32_t v;
    std::memcpy(&v, f.data() + off, 4);
    return v;
}
std::uint16_t rd16(const std::vector<std::uint8_t>& f, std::size_t off) {
    if (off + 2 > f.size()) throw std::runtime_error("truncated");
    std::uint16_t v;
    std::memcpy(&v, f.data() + off, 2);
    return v;
}
}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open ELF file " + path);
    const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        // 52 bytes is the size of a 32-bit ELF header. The literal is split because the E would
        // otherwise be read as another digit of the hex escape.
        if (f.size() < 52 || std::memcmp(f.data(),
                                         "\x7f"
                                         "ELF",
                                         4) != 0)
            throw std::runtime_error("not an ELF file");
        if (f[4] != 1 || f[5] != 1) throw std::runtime_error("not a 32-bit little-endian ELF file");
        if (rd16(f, 18) != 8) throw std::runtime_error("not a MIPS ELF file");
        ElfImage img;
        img.entry_ = rd32(f, 24);
        const std::uint32_t phoff = rd32(f, 28), shoff = rd32(f, 32);
        const std::uint16_t phentsize = rd16(f, 42), phnum = rd16(f, 44);
        const std::uint16_t shentsize = rd16(f, 46), shnum = rd16(f, 48);
        for (unsigned i = 0; i < phnum; ++i) {
            const std::size_t ph = phoff + std::size_t(i) * phentsize;
            if (rd32(f, ph) != 1) continue;  // PT_LOAD
            const std::uint32_t off = rd32(f, ph + 4), vaddr = rd32(f, ph + 8);
            const std::uint32_t filesz = rd32(f, ph + 16), memsz = rd32(f, ph + 20);
            // Widening one operand first keeps a large offset plus size from wrapping in 32 bits.
            if (std::size_t(off) + filesz > f.size()) throw std::runtime_error("segment outside the file");
            ElfSegment s{vaddr, std::vector<std::uint8_t>(f.begin() + off, f.begin() + off + filesz)};
            // The part of a segment that has no bytes in the file must read as zero: 0x100 file
            // bytes with a memory size of 0x180 gain 0x80 zeros.
            s.bytes.resize(memsz, 0);
            if (memsz) img.segments_.push_back(std::move(s));
        }
        for (unsigned i = 0; i < shnum; ++i) {
            const std::size_t sh = shoff + std::size_t(i) * shentsize;
            if (rd32(f, sh + 4) != 2) continue;  // SHT_SYMTAB
            const std::uint32_t off = rd32(f, sh + 16), size = rd32(f, sh + 20);
            const std::uint32_t link = rd32(f, sh + 24), entsize = rd32(f, sh + 36);
            // The symbol table's link field is the section index of the string table that holds
            // its names.
            const std::size_t strsh = shoff + std::size_t(link) * shentsize;
            const std::uint32_t stroff = rd32(f, strsh + 16), strsize = rd32(f, strsh + 20);
            // An entry size of at least 16 covers the fields read below and also guarantees that
            // the loop moves forward.
            if (std::size_t(stroff) + strsize > f.size() || entsize < 16)
                throw std::runtime_error("bad symbol table");
            for (std::uint32_t e = 0; e + entsize <= size; e += entsize) {
                const std::uint32_t name = rd32(f, off + e);
                if (name == 0 || name >= strsize) continue;
                const char* s = reinterpret_cast<const char*>(f.data() + stroff + name);
                // The length is limited to the rest of the string table in case a name lacks its
                // terminator. If a name occurs twice, the later entry wins.
                img.symbols_[std::string(s, strnlen(s, strsize - name))] = rd32(f, off + e + 4);
            }
        }
        return img;
    } catch (const std::runtime_error& e) {
        // Adds the path to messages thrown inside the block. The failure to open is thrown before
        // it and already names the file.
        throw std::runtime_error(path + ": " + e.what());
    }
}

// A missing name is an ordinary result here; at() turns it into an exception for callers that
// cannot go on without it.
std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t ElfImage::at(const std::string& name) const {
    auto s = symbol(name);
    if (!s) throw std::runtime_error("symbol not found in test program: " + name);
    return *s;
}

}  // namespace coretest
