// core_bench: instructions per second of our core and of qemu-mipsel on the same programs,
// in one run. Not a test.
//   core_bench [ELF]   (default: the loop built with this program, then the workloads)
//
// First the load/store-heavy loop (bench_loop.S). Then the firmware-like workloads (a sort,
// CRCs, a bytecode interpreter, soft-float formatting, memory copies), built with the
// images' compiler flags and runtime: each runs translated, interpreted and under qemu, and
// must print the same bytes and (on our core) take the same instructions all three ways, so
// a wrong translation cannot pass as a fast one. Each figure is the best of a few runs.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "elf_image.h"
#include "linux_harness.h"

namespace {

constexpr int kRuns = 3;  // each timing is the best of this many (a shared machine is noisy)

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One whole run on our core from the loaded image (the harness restores memory and drops
// every decoded instruction and translation first): its seconds, and the run.
double time_core(coretest::LinuxHarness& harness, bool translate, coretest::ProgramRun& run) {
    harness.board().core.set_translation(translate);
    const auto t0 = std::chrono::steady_clock::now();
    run = harness.run(~0ull >> 1);
    return seconds_since(t0);
}

bool qemu_usable(const std::string& qemu) { return !qemu.empty() && access(qemu.c_str(), X_OK) == 0; }

int bench_loop(const std::string& elf, const std::string& qemu) {
    coretest::LinuxHarness harness;
    harness.load(coretest::ElfImage::load(elf));
    coretest::ProgramRun ours, interpreted;
    const double s_core = time_core(harness, true, ours);
    const bool translated = harness.board().core.translated_calls() > 0;
    const double s_interp = time_core(harness, false, interpreted);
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
    if (!qemu_usable(qemu)) {
        std::printf("qemu-mipsel: not found (Debian package qemu-user), no comparison\n");
        return 0;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const coretest::ProgramRun ref = coretest::run_qemu(qemu, elf);
    const double s_qemu = seconds_since(t1);
    if (!ref.exited || ref.exit_code != 0) {
        std::fprintf(stderr, "core_bench: qemu-mipsel failed on the loop: %s\n", ref.fault.c_str());
        return 1;
    }
    const double mips_qemu = insns / s_qemu / 1e6;
    std::printf("qemu-mipsel: %8.3f s  %8.1f MIPS (includes its start-up)\n", s_qemu, mips_qemu);
    std::printf("ratio core/qemu: %.3f (interpreter/qemu: %.3f)\n", mips_core / mips_qemu,
                mips_interp / mips_qemu);
    return 0;
}

// The first line where two outputs differ, for the message.
std::string first_line_differing(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (;;) {
        const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
        if (!ga && !gb) return "(they differ in line endings)";
        if (!ga) la = "<end of output>";
        if (!gb) lb = "<end of output>";
        if (la != lb || !ga || !gb) return "\"" + la + "\" against \"" + lb + "\"";
    }
}

// Runs every workload; returns the exit status.
int bench_workloads(const std::string& dir, const std::string& names, const std::string& qemu) {
    const bool with_qemu = qemu_usable(qemu);
    std::printf("\nfirmware-like workloads (images' compiler flags and runtime; MIPS, best of %d runs):\n",
                kRuns);
    std::printf("%-10s %14s %11s %12s %11s %9s\n", "workload", "instructions", "translated", "interpreted",
                "qemu-mipsel", "trans/qemu");
    std::stringstream list(names);
    std::string name;
    double log_sum = 0;
    int n = 0;
    while (std::getline(list, name, ',')) {
        if (name.empty()) continue;
        const std::string elf = dir + "/" + name + ".elf";
        coretest::LinuxHarness harness;
        harness.load(coretest::ElfImage::load(elf));
        coretest::ProgramRun translated, interpreted;
        double s_trans = 1e300, s_interp = 1e300;
        for (int i = 0; i < kRuns; ++i) s_trans = std::min(s_trans, time_core(harness, true, translated));
        s_interp = time_core(harness, false, interpreted);
        for (const coretest::ProgramRun* r : {&translated, &interpreted}) {
            if (!r->fault.empty() || !r->exited || r->exit_code != 0) {
                std::fprintf(stderr, "core_bench: workload %s failed on our core (%s): %s\n", name.c_str(),
                             r == &translated ? "translated" : "interpreted",
                             r->fault.empty() ? "non-zero exit status" : r->fault.c_str());
                return 1;
            }
        }
        if (translated.out != interpreted.out || translated.cycles != interpreted.cycles) {
            std::fprintf(stderr,
                         "core_bench: workload %s differs translated and interpreted: %llu and %llu "
                         "instructions, output %s\n",
                         name.c_str(), static_cast<unsigned long long>(translated.cycles),
                         static_cast<unsigned long long>(interpreted.cycles),
                         first_line_differing(translated.out, interpreted.out).c_str());
            return 1;
        }
        const double insns = static_cast<double>(translated.cycles);
        const double m_trans = insns / s_trans / 1e6, m_interp = insns / s_interp / 1e6;
        if (!with_qemu) {
            std::printf("%-10s %14.0f %11.1f %12.1f %11s %9s\n", name.c_str(), insns, m_trans, m_interp, "-",
                        "-");
            continue;
        }
        double s_qemu = 1e300;
        coretest::ProgramRun ref;
        for (int i = 0; i < kRuns; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ref = coretest::run_qemu(qemu, elf);
            s_qemu = std::min(s_qemu, seconds_since(t0));
            if (!ref.exited || ref.exit_code != 0) {
                std::fprintf(stderr, "core_bench: qemu-mipsel failed on workload %s: %s\n", name.c_str(),
                             ref.fault.empty() ? "non-zero exit status" : ref.fault.c_str());
                return 1;
            }
        }
        if (ref.out != translated.out) {
            std::fprintf(stderr,
                         "core_bench: workload %s prints otherwise under qemu-mipsel and on our core: %s\n",
                         name.c_str(), first_line_differing(ref.out, translated.out).c_str());
            return 1;
        }
        const double m_qemu = insns / s_qemu / 1e6, ratio = m_trans / m_qemu;
        std::printf("%-10s %14.0f %11.1f %12.1f %11.1f %9.3f\n", name.c_str(), insns, m_trans, m_interp,
                    m_qemu, ratio);
        log_sum += std::log(ratio);
        ++n;
    }
    if (!with_qemu) {
        std::printf("qemu-mipsel: not found (Debian package qemu-user), no comparison\n");
    } else if (n > 0) {
        std::printf(
            "geometric mean translated/qemu over the %d workloads: %.3f (qemu includes its start-up)\n", n,
            std::exp(log_sum / n));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : CORE_BENCH_ELF;
    if (elf.empty()) {
        std::fprintf(
            stderr,
            "core_bench: no benchmark program (mipsel-linux-gnu-gcc was missing at configure time)\n");
        return 2;
    }
    try {
        if (const int status = bench_loop(elf, CORE_QEMU)) return status;
        if (argc > 1) return 0;
        const std::string workloads = CORE_BENCH_WORKLOADS;
        if (workloads.empty()) {
            std::printf(
                "\nfirmware-like workloads: not built (the target runtime was missing at configure "
                "time: run tools/build-runtime.sh and reconfigure)\n");
            return 0;
        }
        return bench_workloads(CORE_BENCH_DIR, workloads, CORE_QEMU);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "core_bench: %s\n", e.what());
        return 1;
    }
}
