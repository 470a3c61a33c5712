// A bare board for core tests: RAM, program flash and boot flash at the PIC32MX470's
// physical addresses, optional extra RAM (for Linux-style test programs in kuseg), and a
// small recording IoBus standing in for an SFR block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"
#include "sim/core/mips_core.h"

namespace coretest {

struct BusAccess {
    bool write;
    std::uint32_t phys;
    int size;
    std::uint32_t value;
    bool operator==(const BusAccess& o) const {
        return write == o.write && phys == o.phys && size == o.size && value == o.value;
    }
};

// 256 bytes of plain registers at physical 0x1F88_1000; nothing else answers.
class RecordingBus : public sim::IoBus {
public:
    static constexpr std::uint32_t kBase = 0x1F881000u, kSize = 0x100;
    bool read(std::uint32_t phys, int size, std::uint32_t& value) override;
    bool write(std::uint32_t phys, int size, std::uint32_t value) override;
    std::vector<BusAccess> log;
    std::vector<std::uint64_t> log_cycles;  // the core's cycle count at each access, when `core` is set
    std::vector<std::uint32_t> log_pcs;     // and its pc (the instruction after the access's)
    const sim::Mips32Core* core = nullptr;
    // Set: every stop_every-th read asks it to stop (as a model whose register read ends a slice).
    sim::Mips32Core* stopper = nullptr;
    unsigned stop_every = 0, reads = 0;
    std::uint8_t regs[kSize] = {};
};

class TestBoard {
public:
    static constexpr std::uint32_t kRamPhys = 0x00000000u, kRamSize = 128 * 1024;
    static constexpr std::uint32_t kFlashPhys = 0x1D000000u, kFlashSize = 512 * 1024;
    static constexpr std::uint32_t kBootPhys = 0x1FC00000u, kBootSize = 12 * 1024;
    static constexpr std::uint32_t kFlashCost = 8;  // 7 wait states, no prefetch

    TestBoard();
    // Extra writable memory (e.g. kuseg images: physical = virtual + 0x4000_0000).
    void add_ram(std::uint32_t phys, std::uint32_t size);
    // Copy the program's loadable segments into the board memory (kept for reset()).
    void load(const ElfImage& image);
    // Memory back to the loaded image, core reset, bus log cleared.
    void reset();

    static std::uint32_t phys_of(std::uint32_t vaddr);          // kuseg with ERL = 0
    std::uint8_t* host(std::uint32_t phys, std::uint32_t len);  // null if not board memory

    sim::Mips32Core core;
    RecordingBus bus;
    int ram_id = -1, flash_id = -1, boot_id = -1;

private:
    struct Mem {
        std::uint32_t phys;
        std::vector<std::uint8_t> bytes, image;
    };
    std::vector<std::unique_ptr<Mem>> mems_;
    int add_mem(std::uint32_t phys, std::uint32_t size, bool writable, std::uint32_t cost);
};

}  // namespace coretest
