/*
 * Maps addresses to flash cells, answers queries on a loaded image and turns a file on disk into
 * one. Address lookups go through locate(), so the physical, kseg0 and kseg1 views of a byte reach
 * the same cell in queries and in store_byte. load_image checks the file, reads it into memory and
 * lets its first bytes choose the HEX or ELF reader. The HEX reader fills the image through
 * store_byte, which keeps the contents and the written masks in step.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/base/format.h"
#include "sim/loader/flash_store.h"
#include "sim/loader/image_loader.h"

namespace sim {

// An empty `where` drops its colon too: "app.hex: read error" against "app.hex:12: read error".
LoadError::LoadError(const std::string& file, const std::string& where, const std::string& what)
    : std::runtime_error(file + ":" + (where.empty() ? std::string() : where + ":") + " " + what) {}

namespace {

// `offset` indexes the boot arrays when `boot` is true, otherwise the program arrays.
struct Cell {
    bool boot;
    std::size_t offset;
};

// Only the unmapped views reach flash: kseg0 (0x8..., 0x9...) and kseg1
// (0xA..., 0xB...) and physical addresses below 0x2000_0000. Anything else
// (kuseg above 512 MB, kseg2/3) is a mistake in the file, not flash.
std::optional<Cell> locate(std::uint32_t addr) {
    // The top three bits pick the view: 0x1D000010 gives 0, 0x9D000010 gives 4, 0xBD000010 gives
    // 5. They must be tested before the mask drops them, or 0xDD000010 (6) would pass as
    // 0x1D000010.
    const std::uint32_t segment = addr >> 29;
    if (segment != 0 && segment != 4 && segment != 5) return std::nullopt;
    const std::uint32_t phys = physical_address(addr);
    // 0x1FC02FFF gives offset 0x2FFF, the last boot cell; 0x1FC03000 gives 0x3000, misses both
    // regions and ends as nullopt.
    if (phys >= FlashImage::kBootBase && phys - FlashImage::kBootBase < FlashImage::kBootSize)
        return Cell{true, phys - FlashImage::kBootBase};
    if (phys >= FlashImage::kProgramBase && phys - FlashImage::kProgramBase < FlashImage::kProgramSize)
        return Cell{false, phys - FlashImage::kProgramBase};
    return std::nullopt;
}

// Turns runs of set bits into half-open ranges: bits 2, 3 and 4 over base 0x1D000000 give
// [0x1D000002, 0x1D000005). Ranges already in `out` are left alone.
void append_ranges(const std::vector<bool>& mask, std::uint32_t base, std::vector<AddressRange>& out) {
    std::size_t i = 0;
    while (i < mask.size()) {
        if (!mask[i]) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < mask.size() && mask[i]) ++i;
        out.push_back({base + static_cast<std::uint32_t>(start), base + static_cast<std::uint32_t>(i)});
    }
}

}  // namespace

bool FlashImage::in_flash(std::uint32_t addr) { return locate(addr).has_value(); }

// An address outside flash is answered with false, where read8 throws.
bool FlashImage::written(std::uint32_t addr) const {
    const auto cell = locate(addr);
    if (!cell) return false;
    return cell->boot ? boot_written[cell->offset] : program_written[cell->offset];
}

std::uint8_t FlashImage::read8(std::uint32_t addr) const {
    const auto cell = locate(addr);
    if (!cell) throw std::out_of_range(strprintf("0x%08X is not a flash address", addr));
    return cell->boot ? boot[cell->offset] : program[cell->offset];
}

// Looks up the four bytes one by one, so addr need not be aligned, and a word that runs off its
// region throws: at 0x1FC02FFE the third byte is outside. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t FlashImage::read32(std::uint32_t addr) const {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(read8(addr + i)) << (8 * i);
    return v;
}

std::vector<AddressRange> FlashImage::written_ranges() const {
    std::vector<AddressRange> out;
    append_ranges(program_written, kProgramBase, out);  // 0x1D00_0000 sorts before 0x1FC0_0000
    append_ranges(boot_written, kBootBase, out);
    return out;
}

// Counts cells, so a byte that the file repeats counts once.
std::size_t FlashImage::written_bytes() const {
    return static_cast<std::size_t>(std::count(boot_written.begin(), boot_written.end(), true) +
                                    std::count(program_written.begin(), program_written.end(), true));
}

// The first global match ends the search; the first local one is kept in case no global follows.
// The pointer refers into `symbols` and is invalid once that vector reallocates.
const Symbol* FlashImage::find_symbol(const std::string& name) const {
    const Symbol* found = nullptr;
    for (const Symbol& s : symbols) {
        if (s.name != name) continue;
        if (s.global) return &s;
        if (!found) found = &s;
    }
    return found;
}

// Relies on `symbols` being sorted by address. Addresses are compared as linked, without
// translation, so a physical address does not match a kseg0 symbol.
const Symbol* FlashImage::symbol_at(std::uint32_t addr) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                               [](std::uint32_t a, const Symbol& s) { return a < s.address; });
    // Walk down from the nearest symbol at or below addr. Functions and
    // objects don't overlap, so the first sized symbol that misses ends the search.
    while (it != symbols.begin()) {
        --it;
        // A label without a size covers nothing and may sit inside a function, so the walk goes on
        // below it.
        if (it->size == 0) continue;
        // it->address is at most addr here, so the subtraction cannot wrap. With a symbol at
        // 0x9D000100 of size 0x20, 0x9D00011F is inside and 0x9D000120 is not.
        if (addr - it->address < it->size) return &*it;
        break;
    }
    return nullptr;
}

FlashImage load_image(const std::string& path) {
    // Only a regular file of a sane size is read: a directory, a device such
    // as /dev/zero or a huge file is refused before a byte is taken.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw LoadError(path, "", std::string("cannot open the image file: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw LoadError(path, "", "is a directory, not an image file");
    if (!S_ISREG(st.st_mode))
        throw LoadError(path, "", "is not a regular file (a device, a pipe or a socket): not an image file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes)
        throw LoadError(path, "",
                        "is " + std::to_string(st.st_size) + " bytes; an image for this chip is at most " +
                            std::to_string(kMaxImageFileBytes) + " (16 MiB)");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw LoadError(path, "", std::string("cannot open the image file: ") + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    // The size from stat only saves reallocations; the loop below decides how much is taken.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // The last, short block makes read() fail but leaves gcount() above zero: 70000 bytes arrive
    // as 65536 and then 4464.
    while (file.read(buf, sizeof buf) || file.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + file.gcount());
        // The file may grow while it is read: never take more than the limit.
        if (bytes.size() > kMaxImageFileBytes)
            throw LoadError(path, "",
                            "grew past " + std::to_string(kMaxImageFileBytes) + " bytes while it was read");
    }
    // Reaching the end sets eof and fail, which is normal here; bad marks a real I/O error.
    if (file.bad()) throw LoadError(path, "", "read error");
    if (bytes.empty()) throw LoadError(path, "", "empty file (no Intel HEX records, no ELF header)");
    if (bytes[0] == ':') {
        std::istringstream text(std::string(bytes.begin(), bytes.end()));
        return load_intel_hex(text, path);
    }
    // The size test comes first so that a file of one to three bytes is not indexed past its end.
    if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
        return load_elf(bytes, path);
    throw LoadError(
        path, "offset 0x0",
        strprintf("neither Intel HEX (first character ':') nor ELF (\\x7FELF); first byte is 0x%02X",
                  bytes[0]));
}

namespace loader_detail {

// The bounds are spelled out by hand and must follow kBootSize and kProgramSize: 0x1FC00000 +
// 0x3000 - 1 is 0x1FC02FFF.
const char* const kFlashRegions =
    "boot flash 0x1FC00000..0x1FC02FFF and program flash 0x1D000000..0x1D07FFFF "
    "(physical, kseg0 0x9..., kseg1 0xB...)";

// Boot cells take 0 to 0x2FFF and program cells 0x3000 to 0x82FFF, so a result stays below
// kCellCount.
std::optional<std::size_t> cell_index(std::uint32_t addr) {
    const auto cell = locate(addr);
    if (!cell) return std::nullopt;
    return cell->boot ? cell->offset : FlashImage::kBootSize + cell->offset;
}

// `previous` is set only on Conflict; the other results leave it untouched.
Store store_byte(FlashImage& image, std::uint32_t addr, std::uint8_t value, std::uint8_t& previous) {
    const auto cell = locate(addr);
    if (!cell) return Store::OutsideFlash;
    auto& bytes = cell->boot ? image.boot : image.program;
    auto& mask = cell->boot ? image.boot_written : image.program_written;
    // The mask decides, not the contents: a cell written as 0xFF looks erased, yet a later 0x12
    // must still conflict with it.
    if (mask[cell->offset] && bytes[cell->offset] != value) {
        previous = bytes[cell->offset];
        return Store::Conflict;
    }
    bytes[cell->offset] = value;
    mask[cell->offset] = true;
    return Store::Ok;
}

}  // namespace loader_detail
}  // namespace sim
