/*
 * Runs a test program on the simulated core or under QEMU and returns the outcome in the same
 * structure. On the core, the program's exceptions arrive in on_exception, which carries out the
 * few system calls supported and fills run_ while core.run is still executing. run then adds a
 * reason if the program neither exited nor faulted. load must come before run, which starts at the
 * entry point stored there.
 */
#include "linux_harness.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace coretest {

namespace {
constexpr std::uint32_t kImageBase = 0x00400000u, kImageSize = 4u << 20;
// The stack region ends at 0x80000000, and the initial stack pointer leaves 256 bytes of it free
// above.
constexpr std::uint32_t kStackBase = 0x7FF00000u, kStackSize = 1u << 20;
constexpr std::uint32_t kStackTop = 0x7FFFFF00u;
// o32 Linux system call numbers and registers
constexpr std::uint32_t kSysExit = 4001, kSysWrite = 4004, kSysExitGroup = 4246;
constexpr int V0 = 2, A0 = 4, A1 = 5, A2 = 6, A3 = 7, SP = 29;
constexpr std::uint32_t kENOSYS = 89;

std::string hex(std::uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}
}  // namespace

// The regions are added at physical addresses, so the image base 0x00400000 becomes 0x40400000.
// Without the hook, on_exception would not receive the program's system calls.
LinuxHarness::LinuxHarness() {
    board_.add_ram(TestBoard::phys_of(kImageBase), kImageSize);
    board_.add_ram(TestBoard::phys_of(kStackBase), kStackSize);
    board_.core.set_hooks(this);
}

void LinuxHarness::load(const ElfImage& image) {
    board_.load(image);
    entry_ = image.entry();
}

// The board is reset first, which restores the loaded memory, so a program can be run repeatedly.
// The program counter and stack pointer must be set after that reset.
ProgramRun LinuxHarness::run(std::uint64_t max_cycles) {
    sim::Mips32Core& core = board_.core;
    board_.reset();
    run_ = ProgramRun{};
    core.set_cp0(sim::Mips32Core::Status, 0, 0);  // kernel mode, ERL = 0: kuseg is mapped
    core.set_pc(entry_);
    core.set_reg(SP, kStackTop);
    // The count is taken as a difference, so it does not depend on where the core's counter
    // stands.
    const std::uint64_t c0 = core.cycles();
    const sim::RunResult r = core.run(max_cycles);
    run_.cycles = core.cycles() - c0;
    // A fault noted by on_exception is more precise than the stop reason and must not be
    // overwritten.
    if (!run_.exited && run_.fault.empty()) {
        std::ostringstream os;
        switch (r.reason) {
            case sim::StopReason::Budget:
                os << "did not exit within " << max_cycles << " cycles";
                break;
            case sim::StopReason::Wait:
                os << "executed WAIT";
                break;
            case sim::StopReason::Unsupported:
                os << "unsupported: " << r.detail;
                break;
            default:
                os << "stopped unexpectedly";
                break;
        }
        os << " (pc " << hex(r.pc) << ")";
        run_.fault = os.str();
    }
    return run_;
}

// Anything but a system call ends the run with a fault. System calls return Skip so that the
// program continues after the instruction, with the result in V0 and an error flag in A3, as
// diff_syscall3 expects.
sim::ExceptionAction LinuxHarness::on_exception(sim::Mips32Core& core, const sim::ExceptionInfo& info) {
    if (info.code != sim::ExcCode::Sys) {
        std::ostringstream os;
        os << "exception " << static_cast<int>(info.code) << " at pc " << hex(info.pc);
        if (info.code == sim::ExcCode::AdEL || info.code == sim::ExcCode::AdES)
            os << " address " << hex(info.bad_vaddr);
        run_.fault = os.str();
        return sim::ExceptionAction::Stop;
    }
    const std::uint32_t nr = core.reg(V0);
    if (nr == kSysWrite) {
        const std::uint32_t fd = core.reg(A0), buf = core.reg(A1), len = core.reg(A2);
        std::string bytes(len, '\0');
        if (len > (1u << 20) || !core.read_memory(buf, bytes.data(), len)) {
            run_.fault = "write() from an unreadable buffer " + hex(buf);
            return sim::ExceptionAction::Stop;
        }
        (fd == 2 ? run_.err : run_.out) += bytes;
        // The whole length is reported as written, so the loop in diff_flush finishes after one
        // call.
        core.set_reg(V0, len);
        core.set_reg(A3, 0);
    } else if (nr == kSysExit || nr == kSysExitGroup) {
        run_.exited = true;
        // Only the low 8 bits count, as in a Linux exit status: -1 becomes 255. This makes the
        // code comparable with the one from run_qemu.
        run_.exit_code = static_cast<int>(core.reg(A0) & 0xFF);
        core.request_stop();
    } else {
        // With A3 set, V0 holds a positive error number, which diff_syscall3 returns as -89.
        core.set_reg(V0, kENOSYS);
        core.set_reg(A3, 1);
    }
    return sim::ExceptionAction::Skip;
}

// Only standard output is captured through the pipe, so err stays empty and cycles stays 0.
ProgramRun run_qemu(const std::string& qemu, const std::string& elf) {
    ProgramRun r;
    const std::string cmd = "'" + qemu + "' -cpu 24Kc '" + elf + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        r.fault = "cannot start " + cmd;
        return r;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // A status of -1 means that pclose itself failed, so it must be ruled out before the exit
    // macros are applied.
    const int status = pclose(p);
    if (status != -1 && WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else {
        r.fault = cmd + " did not exit normally (status " + std::to_string(status) + ")";
    }
    return r;
}

}  // namespace coretest
