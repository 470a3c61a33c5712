// Runs a freestanding Linux o32 executable (static, at 0x0040_0000) two ways: on our core,
// where this harness answers its `syscall`s (write, exit), and on qemu-mipsel.
#pragma once

#include <cstdint>
#include <string>

#include "elf_image.h"
#include "test_board.h"

namespace coretest {

struct ProgramRun {
    bool exited = false;
    int exit_code = -1;
    std::string out;           // bytes written to fd 1
    std::string err;           // bytes written to fd 2
    std::string fault;         // why it did not exit cleanly (empty if it did)
    std::uint64_t cycles = 0;  // program RAM costs 1 cycle per fetch: this is the instruction count
};

class LinuxHarness : public sim::CoreHooks {
public:
    // kuseg program image 0x0040_0000..0x0080_0000 and stack 0x7FF0_0000..0x8000_0000.
    LinuxHarness();
    void load(const ElfImage& image);
    ProgramRun run(std::uint64_t max_cycles);
    TestBoard& board() { return board_; }

    sim::ExceptionAction on_exception(sim::Mips32Core& core, const sim::ExceptionInfo& info) override;

private:
    TestBoard board_;
    std::uint32_t entry_ = 0;
    ProgramRun run_;
};

// Runs `qemu -cpu 24Kc elf`; exit_code from the process, out from its standard output.
ProgramRun run_qemu(const std::string& qemu, const std::string& elf);

}  // namespace coretest
