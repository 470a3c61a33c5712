// The chip's saved state (see Pic32Chip::save_state): the core, the memories,
// the SFR blocks and the bus's own bookkeeping, in the order they are built.
#include <algorithm>
#include <cstring>

#include "sim/base/state.h"
#include "sim/pic32/chip.h"

namespace sim {

namespace {

// RAM and flash go by pages of this size: only the ones that differ from
// what a freshly built chip holds (RAM's power-up fill, the image as
// flashed) are saved, each with its index.
constexpr std::size_t PAGE = 4096;

std::uint64_t mix(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
    // FNV-1a over 64-bit words: enough to tell images apart, cheap on 524 KB.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// What a fresh chip holds at [at, at + n): `base`'s bytes, or `fill`'s
// made in `page`.
template <class Fill>
const std::uint8_t* base_page(const std::uint8_t* base, Fill fill, std::size_t at, std::size_t n,
                              std::vector<std::uint8_t>& page) {
    if (base) return base + at;
    for (std::size_t i = 0; i < n; ++i) page[i] = fill(at + i);
    return page.data();
}

// The pages of `now` that differ from `base` (nullptr: `fill` gives the
// base byte by offset).
template <class Fill>
void save_pages(StateWriter& out, const std::uint8_t* now, std::size_t size, const std::uint8_t* base,
                Fill fill) {
    std::vector<std::uint8_t> page(PAGE);
    std::vector<std::uint32_t> differ;
    for (std::size_t at = 0; at < size; at += PAGE) {
        const std::size_t n = std::min(PAGE, size - at);
        if (std::memcmp(now + at, base_page(base, fill, at, n, page), n) != 0)
            differ.push_back(static_cast<std::uint32_t>(at / PAGE));
    }
    out.u64(size);
    out.u64(differ.size());
    for (std::uint32_t p : differ) {
        out.u32(p);
        out.bytes(now + std::size_t{p} * PAGE, std::min(PAGE, size - std::size_t{p} * PAGE));
    }
}

// The inverse: every page back to the stream's or to the base. `write`
// takes (offset, bytes, n) and is called only where the memory differs.
template <class Fill, class Write>
void load_pages(StateReader& in, const std::uint8_t* now, std::size_t size, const std::uint8_t* base,
                Fill fill, Write write) {
    if (in.u64() != size) in.fail("a memory of another size");
    const std::size_t pages = (size + PAGE - 1) / PAGE;
    const std::uint64_t n = in.count(4 + 1);
    std::vector<std::uint8_t> saved(pages, 0), page(PAGE);
    std::int64_t last = -1;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint32_t p = in.u32();
        if (p >= pages || std::int64_t{p} <= last) in.fail("a memory page out of range or out of order");
        last = p;
        const std::size_t at = std::size_t{p} * PAGE, len = std::min(PAGE, size - at);
        in.bytes(page.data(), len);
        if (std::memcmp(now + at, page.data(), len) != 0) write(at, page.data(), len);
        saved[p] = 1;
    }
    for (std::size_t p = 0; p < pages; ++p) {
        if (saved[p]) continue;
        const std::size_t at = p * PAGE, len = std::min(PAGE, size - at);
        const std::uint8_t* b = base_page(base, fill, at, len, page);
        if (std::memcmp(now + at, b, len) != 0) write(at, b, len);
    }
}

// The power-up fill of the chip's RAM, byte by byte from Pic32Ram once (a
// board compares its RAM against it at every save and load).
const std::uint8_t* power_up_fill(std::size_t size) {
    static const std::vector<std::uint8_t> fill = [] {
        std::vector<std::uint8_t> f(pic32::RAM_SIZE);
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = Pic32Ram::fill_at(i);
        return f;
    }();
    return size <= fill.size() ? fill.data() : nullptr;
}

}  // namespace

std::uint64_t Pic32Chip::image_hash() const {
    if (image_hash_ == 0) {
        std::uint64_t h = 0xCBF29CE484222325ull;
        if (flashed_) {
            h = mix(h, flashed_->boot.data(), flashed_->boot.size());
            h = mix(h, flashed_->program.data(), flashed_->program.size());
        }
        image_hash_ = h | 1;  // never 0
    }
    return image_hash_;
}

void Pic32Chip::save_state(StateWriter& out) const {
    out.begin("CHIP");
    out.u32(config_.sysclk_hz);
    out.u32(config_.pbclk_hz);
    out.u64(image_hash());
    core_.save_state(out);

    out.begin("RAM");
    save_pages(out, ram_.data(), ram_.size(), power_up_fill(ram_.size()),
               [](std::size_t i) { return Pic32Ram::fill_at(i); });
    out.end();
    out.begin("FLASH");
    const auto erased = [](std::size_t) { return FlashImage::kErased; };
    out.boolean(flash_written_);
    if (flash_written_) {
        save_pages(out, boot_flash().data(), boot_flash().size(), flashed_ ? flashed_->boot.data() : nullptr,
                   erased);
        save_pages(out, program_flash().data(), program_flash().size(),
                   flashed_ ? flashed_->program.data() : nullptr, erased);
    }
    out.end();

    ports_.save_state(out);
    pps_.save_state(out);
    intc_.save_state(out);
    system_.save_state(out);
    spi1_.save_state(out);
    i2c1_.save_state(out);
    uart1_.save_state(out);
    uart2_.save_state(out);

    out.begin("BUS");
    if (!out.digest) out.u64(bus_accesses_);  // fewer when polls are skipped
    out.boolean(reset_pending_);
    out.boolean(reported_subword_);
    if (!out.digest) {
        out.u64(run_target_);
        out.boolean(last_read_.valid);
        for (std::uint32_t v : {last_read_.pc, last_read_.phys, last_read_.value}) out.u32(v);
        out.u64(last_read_.cycles);
        out.u64(last_read_.period);
        for (std::uint32_t v : last_read_.regs) out.u32(v);
    }
    out.str(fault_);
    out.end();
    out.end();
}

void Pic32Chip::load_state(StateReader& in) {
    in.begin("CHIP");
    const std::uint32_t sysclk = in.u32(), pbclk = in.u32();
    if (sysclk != config_.sysclk_hz || pbclk != config_.pbclk_hz)
        in.mismatch(strprintf("saved from a chip at SYSCLK %u Hz, PBCLK %u Hz; this one runs at %u Hz, %u Hz",
                              sysclk, pbclk, config_.sysclk_hz, config_.pbclk_hz));
    if (in.u64() != image_hash()) in.mismatch("saved from a chip with another image in its flash");
    core_.load_state(in);

    in.begin("RAM");
    load_pages(
        in, ram_.data(), ram_.size(), power_up_fill(ram_.size()),
        [](std::size_t i) { return Pic32Ram::fill_at(i); },
        [&](std::size_t at, const std::uint8_t* src, std::size_t n) {
            std::memcpy(ram_.data() + at, src, n);
        });
    in.end();
    in.begin("FLASH");
    const bool written = in.boolean();
    if (written || flash_written_) {
        // Back to the image as flashed, then the pages the debugger wrote.
        own_flash();
        const auto erased = [](std::size_t) { return FlashImage::kErased; };
        const auto restore = [&](std::vector<std::uint8_t>& mem, const std::vector<std::uint8_t>* base) {
            if (written) {
                load_pages(in, mem.data(), mem.size(), base ? base->data() : nullptr, erased,
                           [&](std::size_t at, const std::uint8_t* src, std::size_t n) {
                               std::memcpy(mem.data() + at, src, n);
                           });
            } else if (base) {
                mem = *base;
            } else {
                std::fill(mem.begin(), mem.end(), FlashImage::kErased);
            }
        };
        restore(boot_, flashed_ ? &flashed_->boot : nullptr);
        restore(program_, flashed_ ? &flashed_->program : nullptr);
        core_.move_region(boot_region_, boot_.data());
        core_.move_region(program_region_, program_.data());
        flash_written_ = written;
    }
    in.end();

    ports_.load_state(in);
    pps_.load_state(in);
    intc_.load_state(in);
    system_.load_state(in);
    spi1_.load_state(in);
    i2c1_.load_state(in);
    uart1_.load_state(in);
    uart2_.load_state(in);

    in.begin("BUS");
    bus_accesses_ = in.u64();
    reset_pending_ = in.boolean();
    reported_subword_ = in.boolean();
    run_target_ = in.u64();
    last_read_.valid = in.boolean();
    for (std::uint32_t* v : {&last_read_.pc, &last_read_.phys, &last_read_.value}) *v = in.u32();
    last_read_.cycles = in.u64();
    last_read_.period = in.u64();
    for (std::uint32_t& v : last_read_.regs) v = in.u32();
    fault_ = in.str();
    in.end();
    in.end();

    // Fetches from flash cost what CHECON now says (as its write would have
    // set them, without reporting the prefetch gap again).
    const std::uint32_t ws = (system_.checon() & pic32::CHECON_PFMWS_MASK) >> pic32::CHECON_PFMWS_SHIFT;
    core_.set_fetch_cost(boot_region_, 1 + ws);
    core_.set_fetch_cost(program_region_, 1 + ws);
    // RAM and flash changed under the core: nothing decoded from before stays.
    core_.invalidate_all_code();
}

}  // namespace sim
