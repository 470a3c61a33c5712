// core_bench: instructions per second of our core and of qemu-mipsel on the same
// load/store-heavy loop (bench_loop.S), in one run. Not a test.
//   core_bench [ELF]   (default: the loop built with this program)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "elf_image.h"
#include "linux_harness.h"

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : CORE_BENCH_ELF;
    if (elf.empty()) {
        std::fprintf(
            stderr,
            "core_bench: no benchmark program (mipsel-linux-gnu-gcc was missing at configure time)\n");
        return 2;
    }
    try {
        coretest::LinuxHarness harness;
        harness.load(coretest::ElfImage::load(elf));
        // Seconds of one whole run, translated or interpreted, after a warm-up that
        // decodes (and translates) the loop and stops on its budget.
        auto timed = [&](bool translate, coretest::ProgramRun& run) {
            harness.board().core.set_translation(translate);
            harness.run(10'000'000);
            const auto t0 = std::chrono::steady_clock::now();
            run = harness.run(~0ull >> 1);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        coretest::ProgramRun ours, interpreted;
        const double s_core = timed(true, ours);
        const bool translated = harness.board().core.translated_calls() > 0;
        const double s_interp = timed(false, interpreted);
        for (const coretest::ProgramRun* r : {&ours, &interpreted}) {
            if (!r->fault.empty() || !r->exited) {
                std::fprintf(stderr, "core_bench: the loop failed on our core: %s\n", r->fault.c_str());
                return 1;
            }
        }
        // Program memory costs one cycle per fetch, so cycles are instructions.
        const double insns = static_cast<double>(ours.cycles);
        const double mips_core = insns / s_core / 1e6, mips_interp = insns / s_interp / 1e6;
        std::printf("loop: %.0f instructions (%s)\n", insns, elf.c_str());
        std::printf("our core:    %8.3f s  %8.1f MIPS (%s)\n", s_core, mips_core,
                    translated ? "blocks translated" : "no translator on this host: interpreted");
        std::printf("interpreter: %8.3f s  %8.1f MIPS\n", s_interp, mips_interp);
        const std::string qemu = CORE_QEMU;
        if (qemu.empty() || access(qemu.c_str(), X_OK) != 0) {
            std::printf("qemu-mipsel: not found (Debian package qemu-user), no comparison\n");
            return 0;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const coretest::ProgramRun ref = coretest::run_qemu(qemu, elf);
        const double s_qemu = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        if (!ref.exited || ref.exit_code != 0) {
            std::fprintf(stderr, "core_bench: qemu-mipsel failed on the loop: %s\n", ref.fault.c_str());
            return 1;
        }
        const double mips_qemu = insns / s_qemu / 1e6;
        std::printf("qemu-mipsel: %8.3f s  %8.1f MIPS (includes its start-up)\n", s_qemu, mips_qemu);
        std::printf("ratio core/qemu: %.3f (interpreter/qemu: %.3f)\n", mips_core / mips_qemu,
                    mips_interp / mips_qemu);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "core_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
