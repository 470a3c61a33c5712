/*
 * Gives the core a memory map and a register window that logs what it accesses. Each memory has
 * two buffers: the live bytes the core runs on, and an image of their starting contents. Loading a
 * program writes only the images; reset then copies them over the live bytes, so the same program
 * can start again from the same state.
 */
#include "test_board.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace coretest {

bool RecordingBus::read(std::uint32_t phys, int size, std::uint32_t& value) {
    // Unsigned subtraction wraps for an address below kBase, so one compare rejects both sides of
    // the window.
    if (phys - kBase >= kSize) return false;
    value = 0;
    std::memcpy(&value, regs + (phys - kBase), static_cast<std::size_t>(size));
    log.push_back({false, phys, size, value});
    if (core) log_cycles.push_back(core->cycles());
    if (core) log_pcs.push_back(core->pc());
    // Reads count only while a stopper and a non-zero interval are set: with stop_every at 3, the
    // 3rd, 6th and 9th request a stop.
    if (stopper && stop_every && ++reads % stop_every == 0) stopper->request_stop();
    return true;
}

bool RecordingBus::write(std::uint32_t phys, int size, std::uint32_t value) {
    if (phys - kBase >= kSize) return false;
    std::memcpy(regs + (phys - kBase), &value, static_cast<std::size_t>(size));
    log.push_back({true, phys, size, value});
    if (core) log_cycles.push_back(core->cycles());
    if (core) log_pcs.push_back(core->pc());
    return true;
}

TestBoard::TestBoard() {
    ram_id = add_mem(kRamPhys, kRamSize, true, 1);
    flash_id = add_mem(kFlashPhys, kFlashSize, false, kFlashCost);
    boot_id = add_mem(kBootPhys, kBootSize, false, kFlashCost);
    core.set_io_bus(&bus);
    reset();
}

int TestBoard::add_mem(std::uint32_t phys, std::uint32_t size, bool writable, std::uint32_t cost) {
    auto m = std::make_unique<Mem>();
    m->phys = phys;
    m->bytes.assign(size, 0);
    m->image.assign(size, 0);
    // The core is handed a raw pointer into bytes, so that vector must keep its size from here on.
    const int id = core.add_region(sim::MemoryRegion{phys, size, m->bytes.data(), writable, cost});
    mems_.push_back(std::move(m));
    return id;
}

void TestBoard::add_ram(std::uint32_t phys, std::uint32_t size) { add_mem(phys, size, true, 1); }

// For example, 0x00400000 becomes 0x40400000, while 0x80001000 and 0xA0001000 both become
// 0x00001000.
std::uint32_t TestBoard::phys_of(std::uint32_t v) {
    if (v < 0x80000000u) return v + 0x40000000u;
    if (v < 0xC0000000u) return v & 0x1FFFFFFFu;
    return v;
}

std::uint8_t* TestBoard::host(std::uint32_t phys, std::uint32_t len) {
    // The end is summed in 64 bits, so a range reaching past 4 GiB cannot wrap and seem to fit.
    for (auto& m : mems_)
        if (phys >= m->phys && std::uint64_t(phys) + len <= std::uint64_t(m->phys) + m->bytes.size())
            return m->bytes.data() + (phys - m->phys);
    return nullptr;
}

void TestBoard::load(const ElfImage& image) {
    for (const ElfSegment& s : image.segments()) {
        const std::uint32_t p = phys_of(s.vaddr);
        bool placed = false;
        for (auto& m : mems_) {
            if (p >= m->phys &&
                std::uint64_t(p) + s.bytes.size() <= std::uint64_t(m->phys) + m->image.size()) {
                std::copy(s.bytes.begin(), s.bytes.end(), m->image.begin() + (p - m->phys));
                placed = true;
            }
        }
        if (!placed) {
            std::ostringstream os;
            os << "test program segment at 0x" << std::hex << s.vaddr << " (" << std::dec << s.bytes.size()
               << " bytes) is outside the board memory";
            // Thrown before the reset: live memory is untouched, but segments already placed stay
            // in the images.
            throw std::runtime_error(os.str());
        }
    }
    reset();
}

void TestBoard::reset() {
    for (auto& m : mems_) std::copy(m->image.begin(), m->image.end(), m->bytes.begin());
    bus.log.clear();
    bus.log_cycles.clear();
    bus.log_pcs.clear();
    std::fill(std::begin(bus.regs), std::end(bus.regs), 0);
    core.reset();  // also drops every pre-decoded instruction
}

}  // namespace coretest
