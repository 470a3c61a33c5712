// Minimal ELF32 little-endian reader for MIPS test programs: loadable segments and symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coretest {

struct ElfSegment {
    std::uint32_t vaddr;
    std::vector<std::uint8_t> bytes;  // file bytes followed by zeros up to p_memsz
};

class ElfImage {
public:
    // Throws std::runtime_error with the file name and what is wrong.
    static ElfImage load(const std::string& path);

    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    std::uint32_t at(const std::string& name) const;  // throws if missing

private:
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::map<std::string, std::uint32_t> symbols_;
};

}  // namespace coretest
