// Shared by the HEX and ELF readers: placing bytes into a FlashImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/loader/image_loader.h"

namespace sim::loader_detail {

// Text naming both flash regions, for "outside flash" messages.
extern const char* const kFlashRegions;

// Flat index of a flash cell (boot cells first, then program cells), for
// readers that keep per-cell bookkeeping; nullopt outside flash.
std::optional<std::size_t> cell_index(std::uint32_t addr);
constexpr std::size_t kCellCount = FlashImage::kBootSize + FlashImage::kProgramSize;

enum class Store { Ok, OutsideFlash, Conflict };

// Writes one cell. Writing a cell again with the same value is fine (HEX
// tools repeat records); a different value is a Conflict and leaves the
// first value in place, returned in `previous`.
Store store_byte(FlashImage& image, std::uint32_t addr, std::uint8_t value, std::uint8_t& previous);

}  // namespace sim::loader_detail
