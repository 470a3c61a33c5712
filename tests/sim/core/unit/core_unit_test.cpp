// Core unit tests: hand-written programs (core_programs.S) on a bare board, checking what
// the architecture defines: exception entry (EPC, Cause, BadVAddr, EXL, vector), delay slots,
// interrupts, the timer, WAIT, memory and bus traffic, and stopping at any boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "elf_image.h"
#include "sim/base/state.h"
#include "sim/core/mips_core.h"
#include "test_board.h"

using coretest::BusAccess;
using coretest::ElfImage;
using coretest::TestBoard;
using sim::ExcCode;
using sim::Mips32Core;
using sim::RunResult;
using sim::StopReason;

namespace {

using C = Mips32Core;
// General register numbers under their conventional MIPS ABI names, as core.reg() and
// core.set_reg() take them. The test programs hand their results back in these registers, so a
// change of register in the assembly has to be matched in the test that reads it.
constexpr int T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6,
              A3 = 7, S0 = 16, RA = 31;
// A kseg1 address: its physical address 0x1FC00380 falls in the board's boot flash, 0x380 bytes
// from the start.
constexpr std::uint32_t kBevExc = 0xBFC00380u;
// Mask bit n of Status, for compatibility mode: IM(7) is 0x8000, the timer's line, and IM(2) is
// 0x400. The pending bits IP0 to IP7 sit at the same positions in Cause.
constexpr std::uint32_t IM(int n) { return 1u << (8 + n); }
// The interrupt priority level for EIC mode. It shares its bits with IM2 and up: IPL(3) is 0xC00,
// the same value as IM(2) | IM(3). What a Status value means therefore depends on the interrupt
// mode the test sets up.
constexpr std::uint32_t IPL(int n) { return static_cast<std::uint32_t>(n) << 10; }

std::string hex(std::uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// The switch has no default, so a compiler can warn when StopReason gains a value that has no name
// here. The return after it covers a value outside the enumeration.
const char* reason_name(StopReason r) {
    switch (r) {
        case StopReason::Budget:
            return "Budget";
        case StopReason::Breakpoint:
            return "Breakpoint";
        case StopReason::Wait:
            return "Wait";
        case StopReason::StopRequested:
            return "StopRequested";
        case StopReason::Watchpoint:
            return "Watchpoint";
        case StopReason::Exception:
            return "Exception";
        case StopReason::Unsupported:
            return "Unsupported";
    }
    return "?";
}

std::string describe(const RunResult& r) { return std::string(reason_name(r.reason)) + " at " + hex(r.pc); }

// Why the programs could not be loaded, empty while nothing has failed. A function-local static,
// so the text written by the first programs() call is still there for the skip message of later
// tests in the same process.
std::string& programs_error() {
    static std::string error;
    return error;
}

// Loads the assembled test programs once per process and hands out the same image from then on. A
// failure is remembered through programs_error(), so later calls return null at once without
// trying the load again. SetUp() turns that null into a skipped test.
const ElfImage* programs() {
    static std::unique_ptr<ElfImage> img;
    std::string& error = programs_error();
    if (!img && error.empty()) {
        if (std::string(CORE_PROGRAMS_ELF).empty()) {
            error = "mipsel-linux-gnu-as/ld were not found when the build was configured";
        } else {
            try {
                // A loader exception becomes text here, so an unreadable image skips the tests
                // with a reason and does not end them with an error thrown out of SetUp().
                img = std::make_unique<ElfImage>(ElfImage::load(CORE_PROGRAMS_ELF));
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
    }
    return img.get();
}

// Base fixture: googletest builds a new one for each test, so a test begins with its own board,
// loaded with the program image and with no breakpoints, hooks or loops from another test. A usual
// test calls start(), sets registers or CP0 state, runs to a label, and reads the result from
// registers, CP0, RAM or the bus log.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp() and the test body is not run, so load() and the bodies
        // can dereference programs() without a check of their own.
        if (!programs()) GTEST_SKIP() << "core test programs unavailable: " << programs_error();
        board.load(*programs());
    }
    std::uint32_t sym(const std::string& name) const { return programs()->at(name); }
    // Enter a program in kernel mode with the given Status (default: boot vectors, ERL clear).
    void start(const std::string& entry, std::uint32_t status = C::ST_BEV) {
        // The whole of Status is written. Reset leaves it at 0x00400004, with BEV and ERL set, so
        // the default ST_BEV clears ERL. Cause, IntCtl, Count and the general registers are not
        // touched here; tests that need them set them around this call.
        core.set_cp0(C::Status, 0, status);
        core.set_pc(sym(entry));
    }
    // Runs with a breakpoint that exists for this call alone. The budget, in cycles, bounds a
    // program that goes astray: it then comes back with reason Budget and does not hang the test.
    // Another breakpoint, a watchpoint or a stop request can also end the run first, which is why
    // callers pass the result to expect_stop_at().
    RunResult run_to(std::uint32_t addr, std::uint64_t budget = 200000) {
        core.add_breakpoint(addr);
        const RunResult r = core.run(budget);
        core.remove_breakpoint(addr);
        return r;
    }
    // Both checks are non-fatal, so after a wrong stop the test carries on and its register checks
    // fail too. The first message, which names the actual stop, is the one to read.
    void expect_stop_at(const RunResult& r, std::uint32_t addr) {
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << describe(r) << ", expected a stop at " << hex(addr);
        EXPECT_EQ(r.pc, addr) << describe(r);
    }
    // Cause.ExcCode, bits 2 to 6. Zero means an interrupt, so the interrupt tests compare this
    // with 0; a syscall, code 8, shows up as 0x20 in Cause.
    std::uint32_t exc_code() { return (core.cp0(C::Cause) >> 2) & 31; }
    // Host pointer to board RAM behind a virtual address, for example 0xA0002000 to physical
    // 0x2000. Reads and writes through it go round the core and its bus, so the tests use it for
    // data; those that change instructions from the host use core.write_memory().
    std::uint8_t* ram(std::uint32_t kseg1, std::uint32_t len) {
        return board.host(TestBoard::phys_of(kseg1), len);
    }
    // Reads through memcpy, so the host pointer needs no alignment. The result of ram() is not
    // checked, so the address has to lie in board memory.
    std::uint32_t ram_word(std::uint32_t kseg1) {
        std::uint32_t v;
        std::memcpy(&v, ram(kseg1, 4), 4);
        return v;
    }

    TestBoard board;
    // Declared after board because it is bound to a member of it: members are initialised in
    // declaration order.
    Mips32Core& core = board.core;
};

// ---------------------------------------------------------------------------------------------
// Exceptions raised by one instruction, with BEV = 1 (vector 0xBFC0_0380).

struct ExcCase {
    // Also the program's entry label, and the stem of the labels NAME_at and NAME_bad that the
    // test looks up. It names the test case as well, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    ExcCode code;
    // The fault is in a branch delay slot. EPC then holds the branch and not the faulting
    // instruction, so for these cases NAME_at has to mark the branch.
    bool bd;
    int ce;         // checked for CpU
    bool badvaddr;  // AdEL/AdES: BadVAddr = NAME_bad
};

class Exceptions : public CoreTest, public ::testing::WithParamInterface<ExcCase> {};

// The breakpoint sits on the vector itself, so CP0 is read just after exception entry and before a
// handler instruction can change it. The code is compared with Cause bits 2 to 6, BD with bit 31,
// and EPC with the NAME_at label.
TEST_P(Exceptions, EnterTheGeneralVectorWithEpcCauseAndBadVAddr) {
    const ExcCase& c = GetParam();
    start(c.name);
    const RunResult r = run_to(kBevExc);
    expect_stop_at(r, kBevExc);
    const std::uint32_t cause = core.cp0(C::Cause);
    EXPECT_EQ((cause >> 2) & 31, static_cast<std::uint32_t>(c.code)) << "Cause = " << hex(cause);
    EXPECT_EQ((cause >> 31) & 1, c.bd ? 1u : 0u) << "Cause.BD";
    EXPECT_EQ(core.cp0(C::EPC), sym(std::string(c.name) + "_at"));
    EXPECT_TRUE(core.cp0(C::Status) & C::ST_EXL);
    if (c.code == ExcCode::CpU) {
        // Cause.CE has a defined meaning for a coprocessor unusable exception only, hence the
        // condition: 1 for the floating-point cases, 2 for x_cop2.
        EXPECT_EQ((cause >> 28) & 3, static_cast<std::uint32_t>(c.ce)) << "Cause.CE";
    }
    if (c.badvaddr) {
        // BadVAddr is compared for address errors only. A bus error or a trap does not write it,
        // so for those cases it may still hold an older value.
        EXPECT_EQ(core.cp0(C::BadVAddr), sym(std::string(c.name) + "_bad"));
    }
    // The test never sets $t2, so the program has to load 0x5a5a into it before the faulting
    // instruction. A core that wrote the destination first and raised the exception afterwards
    // would be caught here.
    EXPECT_EQ(core.reg(T2), 0x5a5au) << "the faulting instruction must not write its destination";
}

// Start() leaves the coprocessor enable bits of Status clear, so the floating-point cases expect
// CpU, movf included. The x_slot_ cases repeat some of the faults in the delay slots of different
// branches and expect BD. A new entry needs its program and its NAME_at label in the assembly, and
// NAME_bad if the last field is true.
INSTANTIATE_TEST_SUITE_P(
    Core, Exceptions,
    ::testing::Values(
        ExcCase{"x_ov_add", ExcCode::Ov, false, 0, false}, ExcCase{"x_ov_addi", ExcCode::Ov, false, 0, false},
        ExcCase{"x_ov_sub", ExcCode::Ov, false, 0, false}, ExcCase{"x_ri", ExcCode::RI, false, 0, false},
        ExcCase{"x_rdhwr29", ExcCode::RI, false, 0, false}, ExcCase{"x_cop1", ExcCode::CpU, false, 1, false},
        ExcCase{"x_lwc1", ExcCode::CpU, false, 1, false}, ExcCase{"x_sdc1", ExcCode::CpU, false, 1, false},
        ExcCase{"x_cop1x", ExcCode::CpU, false, 1, false}, ExcCase{"x_movf", ExcCode::CpU, false, 1, false},
        ExcCase{"x_cop2", ExcCode::CpU, false, 2, false}, ExcCase{"x_adel_lw", ExcCode::AdEL, false, 0, true},
        ExcCase{"x_adel_lh", ExcCode::AdEL, false, 0, true},
        ExcCase{"x_adel_lhu", ExcCode::AdEL, false, 0, true},
        ExcCase{"x_adel_ll", ExcCode::AdEL, false, 0, true},
        ExcCase{"x_ades_sw", ExcCode::AdES, false, 0, true},
        ExcCase{"x_ades_sh", ExcCode::AdES, false, 0, true},
        ExcCase{"x_ades_sc", ExcCode::AdES, false, 0, true},
        ExcCase{"x_adel_fetch", ExcCode::AdEL, false, 0, true},
        ExcCase{"x_ibe_fetch", ExcCode::IBE, false, 0, false},
        ExcCase{"x_dbe_flash_sw", ExcCode::DBE, false, 0, false},
        ExcCase{"x_dbe_flash_sb", ExcCode::DBE, false, 0, false},
        ExcCase{"x_dbe_boot_sw", ExcCode::DBE, false, 0, false},
        ExcCase{"x_dbe_lw", ExcCode::DBE, false, 0, false},
        ExcCase{"x_dbe_sfr_sw", ExcCode::DBE, false, 0, false},
        ExcCase{"x_dbe_kuseg", ExcCode::DBE, false, 0, false},
        ExcCase{"x_syscall", ExcCode::Sys, false, 0, false}, ExcCase{"x_break", ExcCode::Bp, false, 0, false},
        ExcCase{"x_teq", ExcCode::Tr, false, 0, false}, ExcCase{"x_tne", ExcCode::Tr, false, 0, false},
        ExcCase{"x_tge", ExcCode::Tr, false, 0, false}, ExcCase{"x_tgeu", ExcCode::Tr, false, 0, false},
        ExcCase{"x_tlt", ExcCode::Tr, false, 0, false}, ExcCase{"x_tltu", ExcCode::Tr, false, 0, false},
        ExcCase{"x_teqi", ExcCode::Tr, false, 0, false}, ExcCase{"x_tnei", ExcCode::Tr, false, 0, false},
        ExcCase{"x_tgei", ExcCode::Tr, false, 0, false}, ExcCase{"x_tgeiu", ExcCode::Tr, false, 0, false},
        ExcCase{"x_tlti", ExcCode::Tr, false, 0, false}, ExcCase{"x_tltiu", ExcCode::Tr, false, 0, false},
        ExcCase{"x_slot_beq", ExcCode::AdEL, true, 0, true},
        ExcCase{"x_slot_bne", ExcCode::Sys, true, 0, false},
        ExcCase{"x_slot_jal", ExcCode::Tr, true, 0, false}, ExcCase{"x_slot_jr", ExcCode::Bp, true, 0, false},
        ExcCase{"x_slot_beql", ExcCode::Ov, true, 0, false},
        ExcCase{"x_slot_sw_flash", ExcCode::DBE, true, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A trap would lead to the exception vector and not to done, so arriving there already shows that
// none was taken. 0x80000000 and 0x7FFFFFFF lie on either side of the signed overflow edge, as
// 0x7FFFFFFF + 1 and 0x80000000 - 1 give.
TEST_F(CoreTest, UnsignedArithmeticWrapsWithoutTrapping) {
    start("p_addu");
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(T2), 0xFFFFFFFEu);
    EXPECT_EQ(core.reg(T3), 0x80000000u);
    EXPECT_EQ(core.reg(T4), 0x7FFFFFFFu);
}

TEST_F(CoreTest, ExceptionWithExlSetKeepsEpcAndBd) {
    start("x_break", C::ST_BEV | C::ST_EXL);
    // A value that is no address of the program, so that an exception entry which rewrote EPC
    // would show. With EXL already set, entry updates the code in Cause and goes to the general
    // vector but leaves EPC alone.
    core.set_cp0(C::EPC, 0, 0x12345678u);
    expect_stop_at(run_to(kBevExc), kBevExc);
    EXPECT_EQ(exc_code(), static_cast<std::uint32_t>(ExcCode::Bp));
    EXPECT_EQ(core.cp0(C::EPC), 0x12345678u);
}

TEST_F(CoreTest, KusegIsUnmappedWhileErlIsSet) {
    // ERL = 1 (as after reset): virtual 0 is physical 0, the start of RAM.
    const std::uint32_t marker = 0xCAFEBABEu;
    std::memcpy(ram(0xA0000000u, 4), &marker, 4);
    start("x_dbe_kuseg", C::ST_BEV | C::ST_ERL);
    // Here fail is the right place to arrive: it is where the program goes on when its load raises
    // no exception. The same program with ERL clear is the x_dbe_kuseg case above, which ends in a
    // bus error.
    expect_stop_at(run_to(sym("fail")), sym("fail"));
    EXPECT_EQ(core.reg(T2), marker);
}

TEST_F(CoreTest, HookCanSkipOrStopAnException) {
    struct Hook : sim::CoreHooks {
        sim::ExceptionAction action = sim::ExceptionAction::Skip;
        std::vector<sim::ExceptionInfo> seen;
        // Asked before the exception is taken. The tests below show that both answers leave EXL
        // clear: Skip goes on after the instruction, Stop ends the run with the pc still on it.
        sim::ExceptionAction on_exception(Mips32Core&, const sim::ExceptionInfo& i) override {
            seen.push_back(i);
            return action;
        }
    } hook;
    core.set_hooks(&hook);
    start("x_syscall");
    expect_stop_at(run_to(sym("fail")), sym("fail"));  // skipped: went on after the syscall
    ASSERT_EQ(hook.seen.size(), 1u);
    EXPECT_EQ(hook.seen[0].code, ExcCode::Sys);
    EXPECT_EQ(hook.seen[0].pc, sym("x_syscall_at"));
    EXPECT_FALSE(core.cp0(C::Status) & C::ST_EXL);

    // Puts memory and core back for the second half. The hook is not attached again, so this half
    // relies on board.reset() leaving it in place.
    board.reset();
    hook.action = sim::ExceptionAction::Stop;
    start("x_syscall");
    const RunResult r = core.run(10000);
    EXPECT_EQ(r.reason, StopReason::Exception) << describe(r);
    EXPECT_EQ(core.pc(), sym("x_syscall_at"));
    EXPECT_FALSE(core.cp0(C::Status) & C::ST_EXL);
    // The hook is a local object and the core belongs to the fixture, which outlives the test
    // body, so the pointer is taken back before the hook goes away.
    core.set_hooks(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Branches: delay slots, likely forms annul the slot when not taken, links.

struct BranchCase {
    const char* name;
    // taken: the branch condition holds. likely: the slot is annulled when the branch falls
    // through. link: the instruction writes $ra.
    bool taken, likely, link;
};

class Branches : public CoreTest, public ::testing::WithParamInterface<BranchCase> {};

// The program gathers what ran as bits in $t0. beq_t gives 1 | 4 = 5 and beq_n gives 1 | 2 = 3,
// since an ordinary branch runs its slot either way. beql_n gives 2: the likely branch fell
// through and its slot was annulled.
TEST_P(Branches, RunTheDelaySlotUnlessALikelyBranchFalls) {
    const BranchCase& c = GetParam();
    const std::string entry = std::string("lk_") + c.name;
    start(entry);
    expect_stop_at(run_to(sym("done")), sym("done"));
    const bool slot_ran = c.taken || !c.likely;
    const std::uint32_t expected = (slot_ran ? 1u : 0u) | (c.taken ? 4u : 2u);
    EXPECT_EQ(core.reg(T0), expected) << "bit 0: delay slot ran, bit 1: fall-through, bit 2: target";
    // The link is the address after the delay slot, branch + 8. The link forms write it even when
    // not taken, so bltzal_n and bltzall_n expect it too. The other branches have to leave $ra at
    // the zero it has after reset.
    EXPECT_EQ(core.reg(RA), c.link ? sym(entry + "_at") + 8 : 0u) << "link register";
}

// The suffix _t or _n says whether the condition holds. The flags repeat what the name says and
// have to agree with it, because the test works out its expectation from the flags alone.
INSTANTIATE_TEST_SUITE_P(
    Core, Branches,
    ::testing::Values(BranchCase{"beq_t", true, false, false}, BranchCase{"beq_n", false, false, false},
                      BranchCase{"bne_t", true, false, false}, BranchCase{"bne_n", false, false, false},
                      BranchCase{"blez_t", true, false, false}, BranchCase{"blez_n", false, false, false},
                      BranchCase{"bgtz_t", true, false, false}, BranchCase{"bgtz_n", false, false, false},
                      BranchCase{"bltz_t", true, false, false}, BranchCase{"bltz_n", false, false, false},
                      BranchCase{"bgez_t", true, false, false}, BranchCase{"bgez_n", false, false, false},
                      BranchCase{"bltzal_t", true, false, true}, BranchCase{"bltzal_n", false, false, true},
                      BranchCase{"bgezal_t", true, false, true}, BranchCase{"bgezal_n", false, false, true},
                      BranchCase{"beql_t", true, true, false}, BranchCase{"beql_n", false, true, false},
                      BranchCase{"bnel_t", true, true, false}, BranchCase{"bnel_n", false, true, false},
                      BranchCase{"blezl_t", true, true, false}, BranchCase{"blezl_n", false, true, false},
                      BranchCase{"bgtzl_t", true, true, false}, BranchCase{"bgtzl_n", false, true, false},
                      BranchCase{"bltzl_t", true, true, false}, BranchCase{"bltzl_n", false, true, false},
                      BranchCase{"bgezl_t", true, true, false}, BranchCase{"bgezl_n", false, true, false},
                      BranchCase{"bltzall_t", true, true, true}, BranchCase{"bltzall_n", false, true, true},
                      BranchCase{"bgezall_t", true, true, true}, BranchCase{"bgezall_n", false, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Division edge cases: no exception; HI/LO as QEMU leaves them.

struct DivCase {
    // HI holds the remainder and LO the quotient. hi and lo are expected from the signed div, hi_u
    // and lo_u from divu on the same operands.
    const char* name;
    std::uint32_t a, b, hi, lo, hi_u, lo_u;
};

class Division : public CoreTest, public ::testing::WithParamInterface<DivCase> {};

// One program runs both instructions on $a0 and $a1 and copies the four results to $v0, $v1, $t0
// and $t1. Reaching done shows that neither a zero divisor nor the signed overflow raised an
// exception.
TEST_P(Division, LeavesHiLoWithoutException) {
    const DivCase& c = GetParam();
    start("d_div");
    core.set_reg(A0, c.a);
    core.set_reg(A1, c.b);
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), c.hi) << "div HI";
    EXPECT_EQ(core.reg(V1), c.lo) << "div LO";
    EXPECT_EQ(core.reg(T0), c.hi_u) << "divu HI";
    EXPECT_EQ(core.reg(T1), c.lo_u) << "divu LO";
}

// -7 / 2 truncates towards zero: quotient -3 (0xFFFFFFFD), remainder -1. As unsigned numbers the
// same operands give 0x7FFFFFFC, remainder 1. A zero divisor leaves 0 in HI and the dividend in
// LO. The smallest integer divided by -1 does not fit, so div leaves 0x80000000 with remainder 0,
// while divu sees a dividend below its divisor: quotient 0, remainder 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    Core, Division,
    ::testing::Values(DivCase{"seven_by_two", 7, 2, 1, 3, 1, 3},
                      DivCase{"minus_seven_by_two", 0xFFFFFFF9u, 2, 0xFFFFFFFFu, 0xFFFFFFFDu, 1, 0x7FFFFFFCu},
                      DivCase{"by_zero", 1234567, 0, 0, 1234567, 0, 1234567},
                      DivCase{"minus_one_by_zero", 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
                      DivCase{"int_min_by_minus_one", 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u, 0x80000000u,
                              0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// lwl/lwr/swl/swr, little-endian, every source and destination offset.

class Unaligned : public CoreTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// One run covers three things: an lwl/lwr pair reading a word at any offset, an swl/swr pair
// writing it at any offset, and each of the four instructions alone. The expected bytes are built
// here from the reference definitions, without calling the core.
TEST_P(Unaligned, MergeBytesAsLittleEndianMips) {
    const auto [so, dof] = GetParam();
    const std::uint32_t src = 0xA0002000u, dst = 0xA0002100u, l = 0xA0002200u, r = 0xA0002300u;
    std::uint8_t* s = ram(src, 16);
    // Distinct byte values, so that a byte taken from the wrong place shows. With so = 1 the word
    // at $a0 is made of 0x15, 0x16, 0x17 and 0x18, which reads as 0x18171615.
    for (int i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(0x10 + i);
    // The filler marks bytes that must stay untouched. The checks below go through all 16 bytes of
    // each buffer, so a store that reaches too far on either side is noticed.
    for (std::uint32_t b : {dst, l, r}) std::memset(ram(b, 16), 0xEE, 16);
    start("u_unaligned");
    // The extra 4 keeps a full word in front of the addressed one. lwl reads back as far as the
    // address minus 3, which is therefore still inside the buffer.
    core.set_reg(A0, src + 4 + so);
    core.set_reg(A1, dst + 4 + dof);
    core.set_reg(A2, l + 4 + so);
    core.set_reg(A3, r + 4 + so);
    const std::uint32_t pre = 0xAABBCCDDu, t3 = 0x44332211u;
    // The single lwl and lwr merge into what the register already holds, so both start from a
    // known value and the bytes they must keep can be checked.
    core.set_reg(T1, pre);
    core.set_reg(T2, pre);
    core.set_reg(T3, t3);
    expect_stop_at(run_to(sym("done")), sym("done"));

    auto byte = [](std::uint32_t w, int i) { return static_cast<std::uint8_t>(w >> (8 * i)); };
    const std::uint8_t* m = s + 4 + so;  // the bytes at $a0
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= std::uint32_t(m[i]) << (8 * i);
    EXPECT_EQ(core.reg(T0), word) << "lwl+lwr pair";
    const std::uint8_t* d = ram(dst, 16);
    for (int i = 0; i < 16; ++i) {
        // The pair has to write the four bytes from offset 4 + dof and nothing else. With dof = 3
        // these are bytes 7 to 10, which cross a word boundary.
        const bool inside = i >= 4 + dof && i < 8 + dof;
        EXPECT_EQ(d[i], inside ? m[i - 4 - dof] : 0xEE) << "swl+swr pair, byte " << i;
    }
    // Reference definitions (little-endian), b = address & 3:
    //   LWL: register bytes 3-b..3 <- memory bytes A-b..A;  LWR: register bytes 0..3-b <- A..A+3-b
    //   SWL: memory A-b..A <- register bytes 3-b..3;        SWR: memory A..A+3-b <- register 0..3-b
    const int b = so;  // all three buffers sit at offset so within their word
    std::uint8_t lwl[4], lwr[4];
    for (int i = 0; i < 4; ++i) lwl[i] = lwr[i] = byte(pre, i);
    // Example with b = 1: lwl puts the memory bytes 0x14 and 0x15 into register bytes 2 and 3, so
    // 0xAABBCCDD becomes 0x1514CCDD. lwr puts 0x15, 0x16 and 0x17 into bytes 0 to 2 and gives
    // 0xAA171615.
    for (int i = 0; i <= b; ++i) lwl[3 - b + i] = m[-b + i];
    for (int i = 0; i <= 3 - b; ++i) lwr[i] = m[i];
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(byte(core.reg(T1), i), lwl[i]) << "lwl, register byte " << i;
        EXPECT_EQ(byte(core.reg(T2), i), lwr[i]) << "lwr, register byte " << i;
    }
    const std::uint8_t* ml = ram(l, 16);
    const std::uint8_t* mr = ram(r, 16);
    for (int i = 0; i < 16; ++i) {
        const int a = 4 + b;  // index of the addressed byte
        std::uint8_t el = 0xEE, er = 0xEE;
        // Example with b = 1, where the addressed byte is a = 5: swl writes register bytes 2 and 3
        // (0x33, 0x44) to memory bytes 4 and 5, and swr writes register bytes 0 to 2 (0x11, 0x22,
        // 0x33) to bytes 5 to 7. The rest keeps the filler.
        if (i >= a - b && i <= a) el = byte(t3, 3 - b + (i - (a - b)));
        if (i >= a && i <= a + 3 - b) er = byte(t3, i - a);
        EXPECT_EQ(ml[i], el) << "swl, memory byte " << i;
        EXPECT_EQ(mr[i], er) << "swr, memory byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Core, Unaligned, ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 4)),
                         [](const auto& p) {
                             return "src" + std::to_string(std::get<0>(p.param)) + "_dst" +
                                    std::to_string(std::get<1>(p.param));
                         });

// ---------------------------------------------------------------------------------------------
// Stopping and resuming at any instruction boundary, delay slots included.

TEST_F(CoreTest, StopAndResumeAtEveryBoundaryGivesTheSameResult) {
    start("sr_prog");
    const std::uint32_t done = sym("done");
    // The cycle counter is not set back by a board reset, so here and below it is differences from
    // a start value that are compared, not the counter itself.
    const std::uint64_t ref_c0 = core.cycles();
    int steps = 0;
    // The reference is made by single steps, which also counts the instruction boundaries the next
    // loop has to visit. The limit ends a program that never arrives; the assertion after the loop
    // then reports it.
    while (core.pc() != done && steps < 10000) {
        core.step();
        ++steps;
    }
    ASSERT_EQ(core.pc(), done);
    const std::uint32_t ref_s0 = core.reg(S0);
    const std::uint64_t ref_cycles = core.cycles() - ref_c0;
    const std::uint32_t ref_mem = ram_word(0xA0001100u);

    int slot_stops = 0;
    // One pass for each boundary: start afresh, make k single steps, then let the core run freely
    // to the end. A boundary where stopping loses state, such as a pending branch target, gives a
    // different sum, cycle count or memory word for that k.
    for (int k = 1; k < steps; ++k) {
        board.reset();
        const std::uint64_t c0 = core.cycles();
        start("sr_prog");
        for (int i = 0; i < k; ++i) core.step();
        if (core.in_delay_slot()) ++slot_stops;
        const RunResult r = run_to(done);
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << "after " << k << " steps: " << describe(r);
        ASSERT_EQ(core.reg(S0), ref_s0) << "stopped after " << k << " steps";
        ASSERT_EQ(core.cycles() - c0, ref_cycles) << "stopped after " << k << " steps";
        ASSERT_EQ(ram_word(0xA0001100u), ref_mem) << "stopped after " << k << " steps";
    }
    // Guards the test itself: if the program were changed to have few delay slots, the loop above
    // would still pass while covering little.
    EXPECT_GT(slot_stops, 10) << "the program must stop inside delay slots";
}

TEST_F(CoreTest, SmallCycleBudgetsReachTheSameState) {
    start("sr_prog");
    expect_stop_at(run_to(sym("done")), sym("done"));
    const std::uint32_t ref = core.reg(S0);
    // An instruction from flash costs 8 cycles, so the budgets lie below, at and above one fetch.
    // With a budget of 1 the runs still have to move the program forward, or the loop would end at
    // its limit of 100000 runs with reason Budget.
    for (std::uint64_t budget : {1u, 3u, 7u, 8u, 13u}) {
        board.reset();
        start("sr_prog");
        // Set once for all the slices, since run_to() makes a single run. The initial Budget in r
        // is there to enter the loop.
        core.add_breakpoint(sym("done"));
        RunResult r{StopReason::Budget, 0, ""};
        int runs = 0;
        while (r.reason == StopReason::Budget && runs < 100000) {
            r = core.run(budget);
            ++runs;
        }
        core.clear_breakpoints();
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << "budget " << budget << ": " << describe(r);
        EXPECT_EQ(core.reg(S0), ref) << "budget " << budget;
    }
}

TEST_F(CoreTest, InterruptBetweenBranchAndSlotRestartsTheBranch) {
    start("sr_prog");
    // The reference run uses BEV = 0 like the interrupted run below, so the two differ in the
    // interrupt alone.
    core.set_cp0(C::Status, 0, 0);  // BEV = 0
    expect_stop_at(run_to(sym("done")), sym("done"));
    const std::uint32_t ref = core.reg(S0);

    board.reset();
    start("sr_prog", C::ST_IE);
    core.set_cp0(C::Cause, 0, C::CA_IV);
    // Register 12, select 1 is IntCtl, and its VS field starts at bit 5. A VS of 1 spaces the
    // vectors 32 bytes apart. EIC mode as these tests use it needs BEV clear, Cause.IV set and VS
    // not zero together.
    core.set_cp0(C::Status, 1, 1u << 5);  // IntCtl.VS = 1: EIC mode
    for (int i = 0; i < 200 && !core.in_delay_slot(); ++i) core.step();
    ASSERT_TRUE(core.in_delay_slot());
    const std::uint32_t slot = core.pc();
    // Vector 2 at priority level 1. Status.IPL is 0 here and a request has to be above it, so
    // level 1 is enough. The request arrives with the branch done and its slot still to run.
    core.set_interrupt_request(2, 1);
    // EBase at its reset value, plus 0x200, plus vector number times spacing: 0x80000240.
    const std::uint32_t vector = 0x80000000u + 0x200 + 2 * 32;
    expect_stop_at(run_to(vector), vector);
    EXPECT_EQ(core.cp0(C::EPC), slot - 4) << "EPC is the branch";
    EXPECT_TRUE(core.cp0(C::Cause) & C::CA_BD);
    EXPECT_EQ(exc_code(), 0u);
    // Withdrawn before going on, as a device handled by its interrupt routine would do. The
    // handler then returns to the branch, which is executed again, and the final sum has to be
    // that of the uninterrupted run.
    core.clear_interrupt_request();
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(S0), ref);
}

TEST_F(CoreTest, BreakpointsStopBeforeTheInstructionAndResume) {
    start("b_prog");
    core.add_breakpoint(sym("b_first"));
    core.add_breakpoint(sym("b_slot"));
    RunResult r = core.run(10000);
    expect_stop_at(r, sym("b_first"));
    EXPECT_EQ(core.reg(V0), 0u);
    // A run that starts on a breakpoint executes that instruction first; otherwise a debugger
    // could not get past it. $v0 tells how far the program is: 0 at b_first, 1 at b_slot, 11 at
    // the end.
    r = core.run(10000);  // does not stop again at b_first
    expect_stop_at(r, sym("b_slot"));
    EXPECT_TRUE(core.in_delay_slot());
    EXPECT_EQ(core.reg(V0), 1u);
    core.clear_breakpoints();
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), 11u);
}

// Breakpoints are counted per physical word: removing one address keeps a
// second address of the same word (kseg0 and kseg1 alias) in force, and
// thousands added and removed leave nothing behind.
TEST_F(CoreTest, RemovingABreakpointKeepsItsAliasAndLeavesNothingElse) {
    start("b_prog");
    const std::uint32_t first = sym("b_first");
    const std::uint32_t alias = first ^ 0x20000000u;  // the other of kseg0 / kseg1
    core.add_breakpoint(first);
    core.add_breakpoint(alias);
    core.remove_breakpoint(alias);
    expect_stop_at(core.run(10000), first);  // the shared word still stops at `first`
    core.remove_breakpoint(first);

    start("b_prog");
    // 16000 words are 64000 bytes of program flash, from its first address on. The run afterwards
    // has to reach done with no stop in between, so a leftover breakpoint on the program's path
    // would show.
    for (std::uint32_t i = 0; i < 16000; ++i) core.add_breakpoint(0x9D000000u + 4 * i);
    for (std::uint32_t i = 0; i < 16000; ++i) core.remove_breakpoint(0x9D000000u + 4 * i);
    core.remove_breakpoint(first);  // never set: nothing happens
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), 11u);
}

// ---------------------------------------------------------------------------------------------
// Counted loops: skipped passes leave the state executing them would leave.

struct LoopHook : sim::CoreHooks {
    // Called on arrival at the head of a registered loop, before passes are skipped: $t0 still
    // shows the passes left at that moment. The number of calls tells how often the core came by
    // the head.
    void on_counted_loop(Mips32Core& core) override { counters.push_back(core.reg(T0)); }
    std::vector<std::uint32_t> counters;  // $t0 at each arrival
};

// What a loop run leaves behind, compared between a run that executes the passes and one that
// skips them. runs counts the run() calls, so it shows whether the slices were cut at the same
// places.
struct LoopState {
    std::uint32_t pc, t0, v0;
    std::uint64_t cycles;
    int runs;
};

struct LoopCase {
    const char* name;
    std::uint32_t passes;
    std::uint64_t slice;  // cycles per run() call
};

class CountedLoops : public CoreTest, public ::testing::WithParamInterface<LoopCase> {
protected:
    // A pass is 8 instructions from flash at 8 cycles each: 64 cycles.
    static constexpr std::uint32_t kPassCycles = 8 * TestBoard::kFlashCost;
    // Runs cl_prog to `done` in slices; the state at the end.
    LoopState run_loop(bool counted, std::uint64_t slice) {
        board.reset();
        core.set_hooks(&hook);
        // A registration made by an earlier call must not leak into the reference run, so the list
        // is emptied first and filled again only when asked for.
        core.clear_counted_loops();
        // The head's address, the register that counts down, and the length of a pass in
        // instructions. The length has to agree with the program, because the cycles charged for
        // skipped passes follow from it.
        if (counted) core.add_counted_loop(sym("cl_head"), T0, 8);
        start("cl_prog");
        core.set_reg(T0, GetParam().passes);
        const std::uint64_t c0 = core.cycles();
        core.add_breakpoint(sym("done"));
        RunResult r{StopReason::Budget, 0, ""};
        int runs = 0;
        while (r.reason == StopReason::Budget && runs < 1000000) {
            r = core.run(slice);
            ++runs;
        }
        core.clear_breakpoints();
        core.set_hooks(nullptr);
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << describe(r);
        return {core.pc(), core.reg(T0), core.reg(V0), core.cycles() - c0, runs};
    }
    LoopHook hook;
};

// Skipping has to be invisible in the result. 1000 passes take 1000 x 64 cycles, and the 4
// instructions around them 32 more: 64032 cycles, whether executed or skipped. Only the number of
// arrivals at the head may differ.
TEST_P(CountedLoops, EndInTheStateAndAtTheCycleOfEveryPassExecuted) {
    const LoopCase& c = GetParam();
    // The slice is the same in both runs, so a skip that went past the end of a slice would change
    // the number of run() calls.
    const LoopState ref = run_loop(false, c.slice);
    EXPECT_TRUE(hook.counters.empty()) << "no counted loop was registered";
    ASSERT_EQ(ref.v0, 1u);
    const LoopState got = run_loop(true, c.slice);
    EXPECT_EQ(got.pc, ref.pc);
    EXPECT_EQ(got.t0, 0u);
    EXPECT_EQ(got.v0, 1u);
    EXPECT_EQ(got.cycles, ref.cycles);
    EXPECT_EQ(got.cycles, std::uint64_t(c.passes) * kPassCycles + 4 * TestBoard::kFlashCost)
        << "li, the passes, then addiu and b";
    EXPECT_EQ(got.runs, ref.runs) << "the slices end at the same cycles";
    // Arrivals at the head: executing every pass arrives `passes` times; the
    // first arrival with room skips to the last pass, which runs in full.
    ASSERT_FALSE(hook.counters.empty());
    EXPECT_EQ(hook.counters.front(), c.passes);
    // Three regimes. A slice longer than the whole loop gives one arrival. A slice shorter than a
    // pass leaves no room to skip, so the arrivals equal the passes. In between, the core skips
    // what fits, and the counter has to fall from one arrival to the next.
    if (c.slice > std::uint64_t(c.passes) * kPassCycles) {
        EXPECT_EQ(hook.counters.size(), 1u) << "one arrival, everything skipped";
    } else if (c.slice < kPassCycles) {
        EXPECT_EQ(hook.counters.size(), c.passes) << "no room to skip a pass: every pass arrives";
    } else {
        EXPECT_LT(hook.counters.size(), c.passes);
        for (std::size_t i = 1; i < hook.counters.size(); ++i)
            EXPECT_LT(hook.counters[i], hook.counters[i - 1]) << "arrival " << i;
    }
}

// 63 is one cycle less than a pass and 70 a little more than one. 1000 holds 15 passes and 40
// cycles over. 4097 is odd, so its slices do not end on a multiple of the 8-cycle fetch.
INSTANTIATE_TEST_SUITE_P(Core, CountedLoops,
                         ::testing::Values(LoopCase{"OnePassNothingToSkip", 1, 1'000'000},
                                           LoopCase{"TwoPasses", 2, 1'000'000},
                                           LoopCase{"ThousandPassesOneRun", 1000, 1'000'000},
                                           LoopCase{"SlicesShorterThanAPass", 50, 63},
                                           LoopCase{"SlicesOfAPassAndABit", 300, 70},
                                           LoopCase{"SlicesOfSeveralPasses", 1000, 1000},
                                           LoopCase{"SlicesNotAMultipleOfAFetch", 1000, 4097}),
                         [](const auto& p) { return std::string(p.param.name); });

// A breakpoint at a loop head stops there first; resuming executes the head
// without skipping, and a step never skips.
TEST_F(CoreTest, BreakpointAndStepAtALoopHeadDoNotSkip) {
    LoopHook hook;
    core.set_hooks(&hook);
    core.add_counted_loop(sym("cl_head"), T0, 8);
    start("cl_prog");
    core.set_reg(T0, 100);
    core.add_breakpoint(sym("cl_head"));
    expect_stop_at(core.run(100000), sym("cl_head"));
    EXPECT_EQ(core.reg(T0), 100u);
    EXPECT_TRUE(hook.counters.empty()) << "the breakpoint comes first";
    // The resumed run executes the head, because it starts on the breakpoint, and completes that
    // pass without calling the hook. It comes round to the head again with 99 passes left.
    expect_stop_at(core.run(100000), sym("cl_head"));
    EXPECT_EQ(core.reg(T0), 99u) << "the resumed pass ran in full";
    core.remove_breakpoint(sym("cl_head"));
    // The first instruction of the loop is the one that decrements $t0, so a single step takes it
    // from 99 to 98 and leaves the pc one instruction further on.
    core.step();
    EXPECT_EQ(core.reg(T0), 98u);
    EXPECT_EQ(core.pc(), sym("cl_head") + 4);
    EXPECT_TRUE(hook.counters.empty());
    expect_stop_at(run_to(sym("done")), sym("done"));
    // Only this arrival reached the hook. The two stops at the breakpoint and the step before it
    // did not.
    EXPECT_EQ(hook.counters, (std::vector<std::uint32_t>{98u})) << "the next arrival skips to the last pass";
    EXPECT_EQ(core.reg(T0), 0u);
    core.clear_counted_loops();
    core.set_hooks(nullptr);
}

// The timer comes due inside the skipped passes: it is taken right after the
// skip, before the head executes, as a run starting there would take it.
TEST_F(CoreTest, TimerDueInsideSkippedPassesIsTakenBeforeTheHead) {
    // Count runs at half the core clock, so a Compare of 5000 is due after 10000 cycles, while the
    // loop takes 64000. At the first arrival 999 passes are skipped, 63936 cycles at once, and the
    // timer is overdue when the core reaches the head with $t0 at 1. EPC has to be the head.
    core.add_counted_loop(sym("cl_head"), T0, 8);
    start("cl_prog", C::ST_IE | IM(7));
    core.set_reg(T0, 1000);
    core.set_cp0(C::Count, 0, 0);
    core.set_cp0(C::Compare, 0, 5000);  // cycle 10000 from here: pass 156 or so
    const std::uint64_t c0 = core.cycles();
    // Cause.IV is clear, so the interrupt goes to the general vector, EBase + 0x180.
    expect_stop_at(run_to(0x80000180u, 1'000'000), 0x80000180u);
    EXPECT_EQ(core.cp0(C::EPC), sym("cl_head"));
    EXPECT_EQ(core.reg(T0), 1u) << "all passes but the last were skipped";
    EXPECT_GE(core.cycles() - c0, 999u * 8 * TestBoard::kFlashCost);
    core.clear_counted_loops();
}

// ---------------------------------------------------------------------------------------------
// A core saved between runs and loaded into another wired the same way (its memory copied
// alongside, as the chip does with RAM) goes on as the saved one: at every instruction
// boundary of a program, delay slots included, and with the timer counting towards an
// interrupt that is taken at the same cycle.

struct CoreTwin {
    // A second board loaded with the same image, so its flash already matches and take() has to
    // bring over core state and RAM only. It is independent of the fixture's board, and the two
    // can be run one after the other and compared.
    TestBoard board;
    explicit CoreTwin(const ElfImage& image) { board.load(image); }
    // `from`'s core state, and its RAM.
    void take(TestBoard& from) {
        sim::StateWriter w;
        from.core.save_state(w);
        const std::vector<std::uint8_t> state = w.take();
        std::memcpy(board.host(TestBoard::kRamPhys, TestBoard::kRamSize),
                    from.host(TestBoard::kRamPhys, TestBoard::kRamSize), TestBoard::kRamSize);
        sim::StateReader r(state);
        board.core.load_state(r);
        // The reader has to have used up exactly what the writer produced. Bytes left over mean
        // that save_state() and load_state() disagree about the layout.
        EXPECT_TRUE(r.at_end());
    }
};

// The saved form of a core, used as a comparison: two cores count as equal when they save to the
// same bytes. State that save_state() leaves out is not compared.
std::vector<std::uint8_t> core_state(const Mips32Core& core) {
    sim::StateWriter w;
    core.save_state(w);
    return w.take();
}

TEST_F(CoreTest, SavedAtEveryBoundaryALoadedTwinFinishesTheSame) {
    start("sr_prog");
    const std::uint32_t done = sym("done");
    int steps = 0;
    for (; core.pc() != done && steps < 10000; ++steps) core.step();
    ASSERT_EQ(core.pc(), done);
    int slot_saves = 0;
    // One save for each instruction boundary. The states are compared right after loading, which
    // tests the transfer, and again at the end of the program, which tests that nothing needed for
    // running on was lost. RAM is compared at the end as well.
    for (int k = 1; k < steps; ++k) {
        board.reset();
        start("sr_prog");
        for (int i = 0; i < k; ++i) core.step();
        slot_saves += core.in_delay_slot();
        CoreTwin twin(*programs());
        twin.take(board);
        ASSERT_EQ(core_state(twin.board.core), core_state(core)) << "after " << k << " steps";
        expect_stop_at(run_to(done), done);
        twin.board.core.add_breakpoint(done);
        const RunResult r = twin.board.core.run(200000);
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << "after " << k << " steps: " << describe(r);
        // Leaves the twin without breakpoints, as run_to() has left the first core, so both are in
        // the same condition when their states are compared.
        twin.board.core.clear_breakpoints();
        ASSERT_EQ(core_state(twin.board.core), core_state(core)) << "saved after " << k << " steps";
        ASSERT_EQ(std::memcmp(twin.board.host(TestBoard::kRamPhys, TestBoard::kRamSize),
                              board.host(TestBoard::kRamPhys, TestBoard::kRamSize), TestBoard::kRamSize),
                  0)
            << "saved after " << k << " steps";
    }
    EXPECT_GT(slot_saves, 10) << "the program must be saved inside delay slots";
}

TEST_F(CoreTest, SavedWithTheTimerCountingALoadedTwinTakesItsInterruptAtTheSameCycle) {
    // All four points lie before cycle 10000, when the timer falls due, from just after the start
    // to 10 cycles ahead of it. No counted loop is registered, so the passes are executed one by
    // one and the interrupt lands in the middle of the loop.
    for (std::uint64_t ahead : {1ull, 997ull, 5003ull, 9990ull}) {
        SCOPED_TRACE(ahead);
        board.reset();
        start("cl_prog", C::ST_IE | IM(7));
        core.set_reg(T0, 1000);
        core.set_cp0(C::Count, 0, 0);
        core.set_cp0(C::Compare, 0, 5000);  // cycle 10000 from here
        // Has to end on its budget. Another reason would mean that the save is made at a different
        // moment from the one meant here.
        ASSERT_EQ(core.run(ahead).reason, StopReason::Budget);
        CoreTwin twin(*programs());
        twin.take(board);
        expect_stop_at(run_to(0x80000180u, 1'000'000), 0x80000180u);
        twin.board.core.add_breakpoint(0x80000180u);
        ASSERT_EQ(twin.board.core.run(1'000'000).reason, StopReason::Breakpoint);
        twin.board.core.clear_breakpoints();
        EXPECT_EQ(twin.board.core.cycles(), core.cycles());
        EXPECT_EQ(twin.board.core.cp0(C::EPC), core.cp0(C::EPC));
        EXPECT_EQ(twin.board.core.reg(T0), core.reg(T0));
        EXPECT_EQ(core_state(twin.board.core), core_state(core));
    }
}

// ---------------------------------------------------------------------------------------------
// Call loops (ll_prog: for (i = 0; i < n; ++i) ll_delay(3)): whole passes skipped leave, at
// every stop, the state executing them leaves, and stop short of the world around the core.

struct CallLoopHook : sim::CoreHooks {
    // Records the core's absolute cycle count; the tests subtract the start cycle where they need
    // a time within the run.
    void on_counted_loop(Mips32Core& core) override { arrivals.push_back(core.cycles()); }
    std::uint64_t quiet_until_cycle(Mips32Core&) override { return event_cycle; }
    std::vector<std::uint64_t> arrivals;  // the cycle of each arrival at a loop head
    // The next event outside the core, as an absolute cycle count, which the hook reports when
    // asked how long the surroundings stay quiet. All ones means that nothing is due, so it sets
    // no limit on skipping.
    std::uint64_t event_cycle = ~0ull;
};

class CallLoops : public CoreTest {
protected:
    // None executes every instruction. Inner registers the delay loop inside the called function.
    // Calls registers that and the loop that makes the calls, so whole calls can be skipped.
    enum class Skip { None, Inner, Calls };
    struct Stop {
        std::uint32_t pc;
        std::array<std::uint32_t, 32> regs;
        std::uint64_t cycles;
    };
    // One call is 3 delay passes of 8 instructions and 7 instructions around them, 31 in all: 248
    // cycles from flash.
    static constexpr std::uint64_t kPassCycles = (8 * 3 + 7) * TestBoard::kFlashCost;
    // ll_prog with n calls, run to `done` in slices of `slice` cycles: the state at every stop.
    std::vector<Stop> run_calls(Skip skip, std::uint32_t n, std::uint64_t slice,
                                std::uint32_t status = C::ST_BEV) {
        board.reset();
        // The arrivals start empty for each run, but event_cycle is left as the test set it.
        hook.arrivals.clear();
        core.set_hooks(&hook);
        core.clear_counted_loops();
        if (skip != Skip::None) core.add_counted_loop(sym("ll_delay"), A0, 8);
        // The description has to match the assembly: $v0 counts the calls up to the limit in $v1,
        // and $a0 carries the delay count 3 and is counted down in ll_delay. The delay loop is
        // registered as well, on the line before.
        if (skip == Skip::Calls) core.add_call_loop(sym("ll_head"), {sym("ll_delay"), V0, V1, A0, A0, 3});
        start("ll_prog", status);
        core.set_reg(V1, n);
        // Taken after start() and before the first run, so the cycles of the stops, and later the
        // arrivals, can be given relative to the start of the program.
        c0 = core.cycles();
        core.add_breakpoint(sym("done"));
        std::vector<Stop> stops;
        RunResult r{StopReason::Budget, 0, ""};
        while (r.reason == StopReason::Budget && stops.size() < 100000) {
            r = core.run(slice);
            Stop st{core.pc(), {}, core.cycles() - c0};
            for (int i = 0; i < 32; ++i) st.regs[std::size_t(i)] = core.reg(i);
            stops.push_back(st);
        }
        core.clear_breakpoints();
        core.set_hooks(nullptr);
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << describe(r);
        return stops;
    }
    CallLoopHook hook;
    std::uint64_t c0 = 0;
};

TEST_F(CallLoops, EveryStopSeesTheStateOfExecutingEveryPass) {
    struct Case {
        std::uint32_t n;
        std::uint64_t slice;  // the last: the first run ends right after ten passes skipped, at the head
    };
    // n covers no call, one, two and many. Slices of 63 cycles are far shorter than a call, 250 is
    // two cycles longer than one and kPassCycles is exactly one. The last slice is 5 x 8 + 10 x
    // 248 = 2520 cycles.
    for (const Case c : {Case{0, 1'000'000}, Case{1, 1'000'000}, Case{2, 1'000'000}, Case{1000, 10'000'000},
                         Case{1000, 4097}, Case{300, 250}, Case{50, 63}, Case{40, kPassCycles},
                         Case{1000, 5 * TestBoard::kFlashCost + 10 * kPassCycles}}) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", slices of " + std::to_string(c.slice) + " cycles");
        const std::vector<Stop> ref = run_calls(Skip::None, c.n, c.slice);
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(ref.back().regs[S0], 1u) << "the loop returned once";
        EXPECT_EQ(ref.back().regs[V0], c.n == 0 ? 0u : c.n);
        const std::vector<Stop> got = run_calls(Skip::Calls, c.n, c.slice);
        ASSERT_EQ(got.size(), ref.size()) << "the slices end at the same cycles";
        for (std::size_t i = 0; i < ref.size(); ++i) {
            EXPECT_EQ(got[i].pc, ref[i].pc) << "stop " << i;
            EXPECT_EQ(got[i].cycles, ref[i].cycles) << "stop " << i;
            EXPECT_EQ(got[i].regs, ref[i].regs) << "stop " << i;
        }
        // Of the cases above only the one with slices of 10000000 cycles qualifies, since 1000
        // calls take 248000 cycles. Making the calls one by one would give at least 1000 arrivals.
        if (c.n >= 1000 && c.slice > 1000 * kPassCycles) {
            EXPECT_LT(hook.arrivals.size(), 10u) << "the calls were skipped, not made one by one";
        }
    }
}

// Something falls due outside the core at some cycle: the passes before it are skipped, and
// the callee's head (where the chip brings its peripherals up to the core) is reached at the
// first pass at or after it, as when every call is made.
TEST_F(CallLoops, StopShortOfAnEventOfTheWorldAroundTheCoreAndOfTheTimer) {
    // An event just after the start, one 3 cycles past a whole number of calls, and one at an
    // exact multiple of a call.
    for (const std::uint64_t at : {std::uint64_t(5), 100 * kPassCycles + 3, 511 * kPassCycles}) {
        SCOPED_TRACE("event at cycle " + std::to_string(at));
        auto first_arrival_from = [&](Skip skip) {
            board.reset();
            // The event is set before run_calls(), which resets the board again. That works
            // because the cycle count goes on across a reset, so an absolute cycle chosen here
            // still lies just ahead when the program starts.
            hook.event_cycle = core.cycles() + at + 10;  // after start() and the first instructions
            run_calls(skip, 1000, 100'000'000);
            for (const std::uint64_t a : hook.arrivals)
                if (a >= hook.event_cycle) return std::uint64_t(a - c0);
            // No arrival at or after the event. The assertion below rules this out for the
            // reference run, so two runs that both found nothing cannot pass as equal.
            return ~std::uint64_t(0);
        };
        // With only the inner loop registered each call is really made, so this gives the arrival
        // that skipping whole calls has to reproduce.
        const std::uint64_t inner = first_arrival_from(Skip::Inner);
        ASSERT_NE(inner, ~std::uint64_t(0));
        EXPECT_EQ(first_arrival_from(Skip::Calls), inner);
    }
    hook.event_cycle = ~0ull;
    // The timer: due inside the calls, taken at the same instruction and cycle either way.
    auto timer_taken = [&](Skip skip) {
        board.reset();
        core.clear_counted_loops();
        if (skip != Skip::None) core.add_counted_loop(sym("ll_delay"), A0, 8);
        if (skip == Skip::Calls) core.add_call_loop(sym("ll_head"), {sym("ll_delay"), V0, V1, A0, A0, 3});
        start("ll_prog", C::ST_IE | IM(7));
        core.set_reg(V1, 1000);
        core.set_cp0(C::Count, 0, 0);
        // Due after 40000 cycles, about 161 calls into the 1000, so the interrupt falls well
        // inside the stretch that could be skipped.
        core.set_cp0(C::Compare, 0, 20'000);
        const std::uint64_t start_cycle = core.cycles();
        expect_stop_at(run_to(0x80000180u, 100'000'000), 0x80000180u);
        return std::tuple{core.cp0(C::EPC), core.reg(V0), core.reg(A0), core.cycles() - start_cycle};
    };
    EXPECT_EQ(timer_taken(Skip::Calls), timer_taken(Skip::Inner));
    core.clear_counted_loops();
}

// With an interrupt requested (masked here) nothing is skipped at a call loop's head.
TEST_F(CallLoops, NothingSkippedWhileAnInterruptIsRequested) {
    board.reset();
    core.add_counted_loop(sym("ll_delay"), A0, 8);
    core.add_call_loop(sym("ll_head"), {sym("ll_delay"), V0, V1, A0, A0, 3});
    core.set_hooks(&hook);
    hook.arrivals.clear();
    start("ll_prog");  // IE clear: the request waits
    core.set_reg(V1, 50);
    core.set_interrupt_request(2, 1);
    expect_stop_at(run_to(sym("done"), 10'000'000), sym("done"));
    EXPECT_EQ(core.reg(V0), 50u);
    // 50 arrivals for 50 calls also shows that the delay loop inside ll_delay was still skipped:
    // executing its 3 passes would bring the core to that head more than once per call.
    EXPECT_EQ(hook.arrivals.size(), 50u) << "every call made";
    core.clear_interrupt_request();
    core.clear_counted_loops();
    core.set_hooks(nullptr);
}

// quiet_cycles: a lower bound of how long the core stays in the loops, from any stop.
TEST_F(CallLoops, QuietCyclesIsABoundTheLoopsKeep) {
    int inside = 0;
    // The stops run from cycle 40 to the end of the 20 calls, 4960 cycles, in steps of 97. As 97
    // and the 248 cycles of a call have no common factor, the stops fall at ever different places
    // within a call. That makes 51 stops, of which at least 40 have to give a bound.
    for (std::uint64_t budget = 40; budget < 20 * kPassCycles; budget += 97) {
        SCOPED_TRACE("stopped after " + std::to_string(budget) + " cycles");
        board.reset();
        core.clear_counted_loops();
        core.add_counted_loop(sym("ll_delay"), A0, 8);
        core.add_call_loop(sym("ll_head"), {sym("ll_delay"), V0, V1, A0, A0, 3});
        start("ll_prog");
        core.set_reg(V1, 20);
        const std::uint64_t c_start = core.cycles();
        core.run(budget);
        // An absolute cycle count, not a duration. A value equal to the current cycle means that
        // the core can promise nothing from this point.
        const std::uint64_t quiet = core.quiet_cycles();
        ASSERT_GE(quiet, core.cycles());
        if (quiet == core.cycles()) continue;  // between calls: not known
        ++inside;
        const std::uint64_t end_of_loops = 20 * kPassCycles;  // about: the calls end near here
        EXPECT_LE(quiet - c_start, end_of_loops) << "a bound, not past the loops' end";
        // Executing every instruction (no loop known) up to the bound: still in the loops.
        core.clear_counted_loops();
        core.add_breakpoint(sym("done"));
        // Runs for exactly the promised time with the loops no longer registered. Ending on the
        // budget with $s0 still 0 shows that the promise held, because $s0 becomes 1 once the
        // calls are over.
        const RunResult r = core.run(quiet - core.cycles());
        core.clear_breakpoints();
        EXPECT_EQ(r.reason, StopReason::Budget) << describe(r);
        EXPECT_EQ(core.reg(S0), 0u) << "the calls have not ended";
    }
    EXPECT_GE(inside, 40) << "most stops are inside the loops";
    // Not in a loop at all: cycles().
    board.reset();
    start("b_prog");
    EXPECT_EQ(core.quiet_cycles(), core.cycles());
}

// ---------------------------------------------------------------------------------------------
// Straight-line blocks: ram_nops is one block of 16 nops once decoded. Stops, interrupts and
// code changes inside it behave as between any two instructions.

class InsideABlock : public CoreTest, public ::testing::WithParamInterface<int> {
protected:
    // Runs ram_nops once so every entry is decoded, then starts it again.
    void decode_and_restart(std::uint32_t status = C::ST_BEV) {
        // The board is not reset between the two runs, so the second one meets code the core has
        // already decoded. The status argument applies to the second run only; the first uses the
        // default and takes no interrupt.
        start("ram_nops");
        expect_stop_at(run_to(sym("done")), sym("done"));
        start("ram_nops", status);
    }
    std::uint32_t nop_at(int k) const { return sym("ram_nops") + 4 * static_cast<std::uint32_t>(k); }
};

TEST_P(InsideABlock, BreakpointSetAfterDecodingStopsThere) {
    const int k = GetParam();
    decode_and_restart();
    const std::uint64_t c0 = core.cycles();
    core.add_breakpoint(nop_at(k));
    expect_stop_at(core.run(10000), nop_at(k));
    // RAM fetches cost one cycle, so the cycle count is also the number of nops executed: a stop
    // at nop 7 comes after 7 cycles.
    EXPECT_EQ(core.cycles() - c0, static_cast<std::uint64_t>(k)) << "one cycle per nop before it";
    core.clear_breakpoints();
}

TEST_P(InsideABlock, BranchIntoTheMiddleRunsFromThere) {
    const int k = GetParam();
    decode_and_restart();
    core.set_pc(nop_at(k));
    const std::uint64_t c0 = core.cycles();
    expect_stop_at(run_to(sym("done")), sym("done"));
    // For k = 5 that is 11 nops and 4 more instructions, 15 cycles. Entering in the middle must
    // not run or charge the nops in front.
    EXPECT_EQ(core.cycles() - c0, static_cast<std::uint64_t>(16 - k + 4))
        << "the nops left, la (2), jr, slot";
}

TEST_P(InsideABlock, InstructionWrittenAfterDecodingIsTheOneThatRuns) {
    const int k = GetParam();
    decode_and_restart();
    const std::uint32_t addiu_v0_1 = 0x24420001u;
    // Written through the core and not through the host pointer, so that the core learns that an
    // instruction it has decoded has changed.
    ASSERT_TRUE(core.write_memory(nop_at(k), &addiu_v0_1, 4));
    core.set_reg(V0, 40);
    expect_stop_at(run_to(sym("done")), sym("done"));
    // From 40 to 41: the new instruction ran, and ran once.
    EXPECT_EQ(core.reg(V0), 41u);
}

TEST_P(InsideABlock, TimerDueMidBlockInterruptsAtThatInstruction) {
    // Count advances once every two cycles and a nop takes one, so the interrupt is due 2 x
    // Compare nops on. Parameter 15 gives Compare 7 and EPC at nop 14. Parameters 0 and 1 would
    // give Compare 0, so they are raised to 1, which is nop 2.
    const std::uint32_t compare = std::max(1, GetParam() / 2);  // due 2 x Compare nops on
    decode_and_restart(C::ST_IE | IM(7));
    core.set_cp0(C::Count, 0, 0);
    core.set_cp0(C::Compare, 0, compare);
    expect_stop_at(run_to(0x80000180u), 0x80000180u);
    EXPECT_EQ(core.cp0(C::EPC), nop_at(static_cast<int>(2 * compare)));
    EXPECT_EQ(exc_code(), 0u);
}

// The first two nops, two in the middle and the last of the 16, so that both ends of the block are
// covered.
INSTANTIATE_TEST_SUITE_P(Core, InsideABlock, ::testing::Values(0, 1, 5, 7, 15),
                         [](const auto& p) { return "nop" + std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------
// Translated blocks: the state the interpreter reaches, at every stop, cycle for cycle.

class Translation : public CoreTest {
protected:
    // Everything a run can change, as text (a difference shows where).
    std::string snapshot() {
        std::ostringstream os;
        os << "pc " << hex(core.pc()) << (core.in_delay_slot() ? " (slot)" : "") << " cycles "
           << core.cycles() - c0_ << " hi " << hex(core.hi()) << " lo " << hex(core.lo()) << " epc "
           << hex(core.cp0(C::EPC)) << " cause " << hex(core.cp0(C::Cause)) << " badvaddr "
           << hex(core.cp0(C::BadVAddr)) << "\n";
        // Starts at register 1, since register 0 reads as zero whatever happens.
        for (int r = 1; r < 32; ++r) os << hex(core.reg(r)) << (r % 8 == 7 ? "\n" : " ");
        for (std::uint32_t a = 0xA0001100u; a < 0xA0001110u; a += 4) os << " " << hex(ram_word(a));
        os << " bus accesses " << board.bus.log.size();
        return os.str();
    }
    // Runs `entry` in slices of `budget` cycles to `done`, translated or not: the snapshot at
    // every stop, and the bus traffic.
    // With `stop_every`, every stop_every-th bus read asks the run to stop, and it goes on.
    std::vector<std::string> run_sliced(bool translate, const char* entry, std::uint32_t passes,
                                        std::uint64_t budget, unsigned stop_every = 0) {
        // Builds the same starting point for both modes, so that a difference in the snapshots can
        // only come from how the code was executed: fresh board, the same 16 bytes of data with
        // the same seed, the same arguments in $a0 and $a1, and cycle counts taken relative to
        // c0_.
        board.reset();
        core.set_translation(translate);
        std::memset(ram(0xA0001100u, 16), 0, 16);
        const std::uint32_t seed = 0x1234567u;
        std::memcpy(ram(0xA0001100u, 4), &seed, 4);
        start(entry);
        c0_ = core.cycles();  // the count runs on across resets
        core.set_reg(A0, 0xA0001100u);
        core.set_reg(A1, passes);
        core.add_breakpoint(sym("done"));
        board.bus.core = &core;
        board.bus.log_cycles.clear();
        board.bus.log_pcs.clear();
        // The counter of reads starts at 0 in both modes, so the bus asks for a stop at the same
        // accesses in each.
        board.bus.stopper = stop_every ? &core : nullptr;
        board.bus.stop_every = stop_every;
        board.bus.reads = 0;
        std::vector<std::string> stops;
        RunResult r{StopReason::Budget, 0, ""};
        // A stop asked for by the bus is recorded like the end of a slice, and the program then
        // goes on. Any other reason ends the loop, and the check below accepts only the breakpoint
        // at done.
        while ((r.reason == StopReason::Budget || r.reason == StopReason::StopRequested) &&
               stops.size() < 200000) {
            r = core.run(budget);
            stops.push_back(snapshot());
        }
        board.bus.stopper = nullptr;
        core.clear_breakpoints();
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << describe(r);
        // Copied into the fixture because the next run_sliced() resets the board and its log. A
        // test that compares two runs has to copy these members again before it starts the second.
        bus = board.bus.log;
        bus_cycles.clear();
        for (const std::uint64_t c : board.bus.log_cycles) bus_cycles.push_back(c - c0_);
        bus_pcs = board.bus.log_pcs;
        board.bus.core = nullptr;
        return stops;
    }
    void expect_same(const std::vector<std::string>& want, const std::vector<std::string>& got) {
        // Checked first, because the loop below indexes both lists. A failed ASSERT returns from
        // this helper only, so the caller goes on with its own checks.
        ASSERT_EQ(got.size(), want.size()) << "stops";
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "stop " << i << " of " << got.size();
    }
    std::vector<BusAccess> bus;
    std::vector<std::uint64_t> bus_cycles;  // when each access was made, from the start
    std::vector<std::uint32_t> bus_pcs;     // the pc the bus saw at each
    std::uint64_t c0_ = 0;
};

class TranslationSliced : public Translation, public ::testing::WithParamInterface<std::uint64_t> {};

// Translated code leaves for a bus access, an overflow and a misaligned load (both taken as
// exceptions and stepped over) in the middle of its block, and loops inside itself while a
// whole pass fits in the slice.
TEST_P(TranslationSliced, ReachesTheInterpretersStateAtEveryStop) {
    // A newly made core tells whether translation is available here. Without it both runs would
    // use the interpreter and the comparison would prove nothing.
    if (!Mips32Core().translation()) GTEST_SKIP() << "no block translator on this host";
    const std::uint64_t budget = GetParam();
    const std::vector<std::string> want = run_sliced(false, "tb_prog", 40, budget);
    const std::vector<BusAccess> want_bus = bus;
    const std::vector<std::uint64_t> want_cycles = bus_cycles;
    // The reference run must not have entered translated code, otherwise translated code would be
    // compared with itself.
    EXPECT_EQ(core.translated_calls(), 0u);
    const std::uint64_t calls0 = core.translated_calls();
    const std::vector<std::string> got = run_sliced(true, "tb_prog", 40, budget);
    // Asked only of longer slices: with a few cycles to spend, the core may have no room to enter
    // a translated block, and running the program in the interpreter is then correct.
    if (budget >= 1000) {
        EXPECT_GT(core.translated_calls(), calls0) << "the loop ran translated";
    }
    expect_same(want, got);
    EXPECT_TRUE(bus == want_bus) << "the same bus accesses in the same order";
    EXPECT_EQ(bus_cycles, want_cycles) << "each bus access at the same cycle";
    // Makes sure that the program really used the bus, so that the comparison of the accesses is
    // not one of two empty or nearly empty lists.
    EXPECT_GT(want_bus.size(), 80u);
}

// From one cycle, less than a single fetch from flash, up to enough for the whole program in one
// run. The odd sizes make the slices end at changing places within a block.
INSTANTIATE_TEST_SUITE_P(Core, TranslationSliced, ::testing::Values(1, 7, 13, 64, 1000, 4099, 1000000),
                         [](const auto& p) { return "budget" + std::to_string(p.param); });

// The forms blocks are translated in beyond straight-line code: delay slots that load, store,
// overflow, fault or reach the bus; HI/LO and partial-word instructions; calls, returns, jumps
// through registers and tables, code reached at another virtual image; a store from one
// block into the code of a block chained to it. Each in slices of every size, so that blocks
// meet the attention point everywhere.
struct FormCase {
    const char* name;
    // The program's label in the assembly; name serves only for the test's name.
    const char* entry;
    std::uint32_t passes;
    std::size_t bus_accesses;  // what the interpreted run makes: the forms reach the bus
};

// Googletest finds this through the argument's type and uses it when it prints a parameter.
// Without it the struct would be printed as raw bytes, pointers included.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// (form, slice budget, every how many bus reads the bus asks for a stop: 0 never)
class TranslatedForms : public Translation,
                        public ::testing::WithParamInterface<std::tuple<FormCase, std::uint64_t, unsigned>> {
};

TEST_P(TranslatedForms, ReachTheInterpretersStateAtEveryStop) {
    if (!Mips32Core().translation()) GTEST_SKIP() << "no block translator on this host";
    const auto& [form, budget, stop_every] = GetParam();
    // The interpreted run comes first and its results are copied to locals, because the translated
    // run overwrites the fixture's bus lists. The pc that the bus saw is compared too, so a
    // translated block has to bring the core's pc up to date before it makes an access.
    const std::vector<std::string> want = run_sliced(false, form.entry, form.passes, budget, stop_every);
    const std::vector<BusAccess> want_bus = bus;
    const std::vector<std::uint64_t> want_cycles = bus_cycles;
    const std::vector<std::uint32_t> want_pcs = bus_pcs;
    const std::uint32_t want_v0 = core.reg(V0);
    // Ties the case to its program: if the assembly changes so that it reaches the bus less often,
    // the number in the table has to be reviewed along with it.
    EXPECT_EQ(want_bus.size(), form.bus_accesses);
    const std::uint64_t calls0 = core.translated_calls();
    const std::vector<std::string> got = run_sliced(true, form.entry, form.passes, budget, stop_every);
    if (budget >= 1000) {
        EXPECT_GT(core.translated_calls(), calls0) << "blocks ran translated";
    }
    expect_same(want, got);
    EXPECT_EQ(core.reg(V0), want_v0);
    EXPECT_TRUE(bus == want_bus) << "the same bus accesses in the same order";
    EXPECT_EQ(bus_cycles, want_cycles) << "each bus access at the same cycle";
    EXPECT_EQ(bus_pcs, want_pcs) << "each bus access seeing the same pc";
}

// Three forms, seven budgets, and the bus either asking for no stops or for one at every third
// read: 42 tests. tj_smc does not reach the bus, so for it the last parameter changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Core, TranslatedForms,
    ::testing::Combine(::testing::Values(FormCase{"delay_slots_hilo_partial_words", "tj_prog", 40, 80},
                                         FormCase{"calls_returns_jump_tables", "tj_calls", 40, 130},
                                         FormCase{"store_into_a_chained_block", "tj_smc", 20, 0}),
                       ::testing::Values(1, 7, 13, 64, 1000, 4099, 1000000), ::testing::Values(0u, 3u)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) + "_budget" + std::to_string(std::get<1>(p.param)) +
               (std::get<2>(p.param) ? "_bus_stops" : "");
    });

TEST_F(Translation, StoreIntoAChainedBlockTakesEffect) {
    if (!core.translation()) GTEST_SKIP() << "no block translator on this host";
    run_sliced(true, "tj_smc", 20, 1000000);
    // 10 x 3 + 10 x 18 = 210. If the old code stayed in use after the store, the sum would fall
    // short, because the later calls would go on adding 3.
    EXPECT_EQ(core.reg(V0), 10u * 3 + 10u * 0x12) << "ten calls before the store, ten after";
    EXPECT_GT(core.translated_calls(), 0u);
}

TEST_F(Translation, StoreIntoTranslatedCodeTakesEffect) {
    if (!core.translation()) GTEST_SKIP() << "no block translator on this host";
    // Once in a single run and once in slices of 97 cycles, so that the store is also made with
    // stops close around it. The expected sum is 10 + 160 = 170 in both modes.
    for (const std::uint64_t budget : {1000000ull, 97ull}) {
        const std::vector<std::string> want = run_sliced(false, "tb_smc", 20, budget);
        EXPECT_EQ(core.reg(V0), 10u * 1 + 10u * 16) << "ten passes before the store, ten after";
        const std::vector<std::string> got = run_sliced(true, "tb_smc", 20, budget);
        EXPECT_EQ(core.reg(V0), 10u * 1 + 10u * 16);
        expect_same(want, got);
    }
    EXPECT_GT(core.translated_calls(), 0u);
}

// A breakpoint set in the middle of a loop that runs translated stops there, and an
// instruction the debugger writes into it is the one that runs.
TEST_F(Translation, BreakpointsAndDebuggerWritesReachTranslatedLoops) {
    if (!core.translation()) GTEST_SKIP() << "no block translator on this host";
    // The same debugger session for both modes: run a while, stop inside the loop, replace an
    // instruction there, run to the end. The snapshots taken on the way have to be equal.
    auto script = [&](bool translate) {
        board.reset();
        core.set_translation(translate);
        // A counted loop would be skipped rather than executed, and the translated code would then
        // have nothing to do.
        core.clear_counted_loops();
        start("cl_prog");
        c0_ = core.cycles();
        core.set_reg(T0, 1000);
        std::vector<std::string> seen;
        core.run(3000);
        core.run(3000);
        seen.push_back(snapshot());
        // The fourth instruction of the loop, so the stop is in the middle of a pass and not at an
        // address where a block would naturally begin.
        const std::uint32_t in_loop = sym("cl_head") + 12;
        expect_stop_at(run_to(in_loop), in_loop);
        seen.push_back(snapshot());
        const std::uint32_t addiu_v0_1 = 0x24420001u;  // over the first nop
        EXPECT_TRUE(core.write_memory(sym("cl_head") + 4, &addiu_v0_1, 4));
        expect_stop_at(run_to(sym("done")), sym("done"));
        seen.push_back(snapshot());
        return seen;
    };
    const std::vector<std::string> want = script(false);
    const std::uint64_t calls0 = core.translated_calls();
    const std::vector<std::string> got = script(true);
    EXPECT_GT(core.translated_calls(), calls0);
    expect_same(want, got);
    // The two runs of 3000 cycles cover about 93 passes of 64 cycles, so roughly 906 of the 1000
    // are left when the addiu replaces the nop, and each adds 1 to $v0.
    EXPECT_GT(core.reg(V0), 900u) << "the written instruction ran on the passes left";
}

// A debugger that sets and clears breakpoints all session long (gdb's `next` does at every
// step) throws the translations away each time, but translation stays on.
TEST_F(Translation, StaysOnThroughADebuggersManyBreakpoints) {
    if (!core.translation()) GTEST_SKIP() << "no block translator on this host";
    core.clear_counted_loops();
    start("cl_prog");
    // Far more passes than the test can use: 1500 runs of 4000 cycles are about 94000 passes. The
    // breakpoint at done is therefore never hit, and setting and removing it matters only for its
    // effect on the translations.
    core.set_reg(T0, 100000000);
    for (int i = 0; i < 1500; ++i) {
        core.run(4000);
        core.add_breakpoint(sym("done"));
        core.remove_breakpoint(sym("done"));
    }
    // Read after the many changes, so that the check below counts only calls made once they are
    // over.
    const std::uint64_t calls = core.translated_calls();
    core.run(100000);
    EXPECT_GT(core.translated_calls(), calls);
}

TEST_F(CoreTest, StoresIntoRamCodeTakeEffect) {
    start("s_smc");
    // The program itself makes the stores here, through the core's store path, unlike the tests
    // above that write an instruction from the host.
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), 0x11u);
}

// ---------------------------------------------------------------------------------------------
// Vectors: BEV, EBase, Cause.IV, IntCtl.VS and the EIC vector number.

struct VectorCase {
    const char* name;
    bool interrupt;
    std::uint32_t status;
    bool iv;
    // IntCtl.VS, in units of 32 bytes: 1 spaces the vectors by 32, 2 by 64 and 16 by 512. Zero
    // means one vector for all interrupts.
    std::uint32_t vs;
    int vector;
    std::uint32_t expected;
};

class Vectors : public CoreTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(Vectors, GoWhereBevIvAndVsSay) {
    const VectorCase& c = GetParam();
    start(c.interrupt ? "irq_prog" : "x_syscall", c.status);
    // Differs from the reset value 0x80000000, so a core that ignored EBase would end at the wrong
    // address.
    core.set_cp0(C::PRId, 1, 0x80001000u);  // EBase
    core.set_cp0(C::Cause, 0, c.iv ? C::CA_IV : 0);
    core.set_cp0(C::Status, 1, c.vs << 5);
    if (c.interrupt) core.set_interrupt_request(c.vector, 1);
    // An interrupt that is not taken lets irq_prog run on to done, where this breakpoint reports
    // it at once with the pc.
    core.add_breakpoint(sym("done"));
    expect_stop_at(run_to(c.expected), c.expected);
    EXPECT_EQ(exc_code(), c.interrupt ? 0u : static_cast<std::uint32_t>(ExcCode::Sys));
    EXPECT_EQ(core.cp0(C::EPC), c.interrupt ? sym("irq_prog") : sym("x_syscall_at"));
}

// The base is EBase, or 0xBFC00200 with BEV set. Exceptions, and interrupts with IV clear, add
// 0x180; interrupts with IV set add 0x200. With EIC the vector number counts as well: vector 5 at
// VS 2 goes to 0x80001200 + 5 x 64 = 0x80001340. With VS 0 the 5 is ignored, and with BEV set it
// is ignored too.
INSTANTIATE_TEST_SUITE_P(
    Core, Vectors,
    ::testing::Values(
        VectorCase{"exception_bev", false, C::ST_BEV, false, 0, 0, 0xBFC00380u},
        VectorCase{"exception_ebase", false, 0, false, 0, 0, 0x80001180u},
        VectorCase{"exception_ignores_iv", false, 0, true, 1, 0, 0x80001180u},
        VectorCase{"interrupt_iv0_bev", true, C::ST_BEV | C::ST_IE | IM(2), false, 0, 0, 0xBFC00380u},
        VectorCase{"interrupt_iv0_ebase", true, C::ST_IE | IM(2), false, 0, 0, 0x80001180u},
        VectorCase{"interrupt_iv1_bev", true, C::ST_BEV | C::ST_IE | IM(2), true, 1, 5, 0xBFC00400u},
        VectorCase{"interrupt_iv1_vs0", true, C::ST_IE | IM(2), true, 0, 5, 0x80001200u},
        VectorCase{"eic_vs1_vector5", true, C::ST_IE, true, 1, 5, 0x80001200u + 5 * 32},
        VectorCase{"eic_vs2_vector5", true, C::ST_IE, true, 2, 5, 0x80001200u + 5 * 64},
        VectorCase{"eic_vs16_vector3", true, C::ST_IE, true, 16, 3, 0x80001200u + 3 * 512}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Interrupt masking: IE, EXL, ERL, IPL against RIPL (EIC), IM against IP (compatibility mode).

struct MaskCase {
    const char* name;
    std::uint32_t status;
    bool eic;
    // The level of the request. In EIC mode it is a priority to compare with Status.IPL; in
    // compatibility mode its bits are the interrupt lines from IP2 up, so 1 raises IP2.
    int ripl;
    bool taken;
};

class InterruptMask : public CoreTest, public ::testing::WithParamInterface<MaskCase> {};

// Both possible ends have a breakpoint, the vector and done, so the pc at the stop tells whether
// the interrupt was taken. In EIC mode vector 3 is at 0x80000260.
TEST_P(InterruptMask, TakesOnlyEnabledUnmaskedRequests) {
    const MaskCase& c = GetParam();
    start("irq_prog", c.status);
    if (c.eic) {
        core.set_cp0(C::Cause, 0, C::CA_IV);
        core.set_cp0(C::Status, 1, 1u << 5);
    }
    core.set_interrupt_request(3, c.ripl);
    const std::uint32_t vector = c.eic ? 0x80000200u + 3 * 32 : 0x80000180u;
    core.add_breakpoint(vector);
    core.add_breakpoint(sym("done"));
    const RunResult r = core.run(100000);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << describe(r);
    EXPECT_EQ(r.pc, c.taken ? vector : sym("done"));
    if (c.taken) {
        EXPECT_EQ(core.cp0(C::EPC), sym("irq_prog"));
    }
    // Holds for masked requests as well: Cause shows the request even when the core does not take
    // it.
    EXPECT_EQ((core.cp0(C::Cause) >> 10) & 0x3F, static_cast<std::uint32_t>(c.ripl)) << "Cause.RIPL / IP7..2";
}

// The request has to be strictly above the current level: 3 against IPL 3 waits, 4 against it is
// taken. In compatibility mode level 1 is IP2, so IM(2) lets it through and IM(3) does not.
INSTANTIATE_TEST_SUITE_P(Core, InterruptMask,
                         ::testing::Values(MaskCase{"eic_enabled", C::ST_IE, true, 1, true},
                                           MaskCase{"eic_ie_clear", 0, true, 1, false},
                                           MaskCase{"eic_exl_set", C::ST_IE | C::ST_EXL, true, 1, false},
                                           MaskCase{"eic_erl_set", C::ST_IE | C::ST_ERL, true, 1, false},
                                           MaskCase{"eic_ripl_equal_ipl", C::ST_IE | IPL(3), true, 3, false},
                                           MaskCase{"eic_ripl_above_ipl", C::ST_IE | IPL(3), true, 4, true},
                                           MaskCase{"compat_im_set", C::ST_IE | IM(2), false, 1, true},
                                           MaskCase{"compat_im_clear", C::ST_IE | IM(3), false, 1, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct OutputHook : sim::CoreHooks {
    std::vector<std::pair<bool, unsigned>> changes;
    // Records the lines that leave the core: the timer, and the two software requests as bits, 1
    // for IP0 and 2 for IP1.
    void on_interrupt_outputs(Mips32Core&, bool timer, unsigned sw) override {
        changes.emplace_back(timer, sw);
    }
};

TEST_F(CoreTest, SoftwareInterruptGoesToTheCoreOrToTheController) {
    OutputHook hook;
    core.set_hooks(&hook);
    // Compatibility mode: IP0 with IM0 interrupts the core.
    start("irq_prog", C::ST_IE | IM(0));
    core.set_cp0(C::Cause, 0, 1u << 8);
    // The write to Cause has to report the change at once; no instruction has run yet.
    EXPECT_EQ(hook.changes.back(), std::make_pair(false, 1u));
    core.add_breakpoint(sym("done"));
    expect_stop_at(run_to(0x80000180u), 0x80000180u);
    EXPECT_EQ(exc_code(), 0u);

    // EIC mode: the request leaves the core for the interrupt controller only.
    board.reset();
    start("irq_prog", C::ST_IE | IM(0));
    core.set_cp0(C::Cause, 0, C::CA_IV);
    core.set_cp0(C::Status, 1, 1u << 5);
    // IP1 is raised once IV and VS are in place, so the core is already in EIC mode. It must then
    // reach done without an interrupt, as nothing passes the request back to it as a controller
    // would.
    core.set_cp0(C::Cause, 0, C::CA_IV | (1u << 9));
    EXPECT_EQ(hook.changes.back(), std::make_pair(false, 2u));
    expect_stop_at(run_to(sym("done")), sym("done"));
    core.set_hooks(nullptr);
}

TEST_F(CoreTest, ShadowSetFromTheControllerOnInterruptEntry) {
    start("irq_prog", C::ST_IE);
    core.set_cp0(C::Cause, 0, C::CA_IV);
    core.set_cp0(C::Status, 1, 1u << 5);
    core.set_reg(T0, 0x1234);
    // Vector 4 at level 2, with register set 1 to be used by the handler. $t0 was written just
    // before, in set 0.
    core.set_interrupt_request(4, 2, 1);
    expect_stop_at(run_to(sym("ram_int4")), sym("ram_int4"));
    // Register 12, select 2 is SRSCtl. CSS, the set in use, is in bits 0 to 3, and PSS, the set
    // that was interrupted, in bits 6 to 9.
    const std::uint32_t srsctl = core.cp0(C::Status, 2);
    EXPECT_EQ(srsctl & 0xF, 1u) << "CSS";
    EXPECT_EQ((srsctl >> 6) & 0xF, 0u) << "PSS";
    EXPECT_EQ(core.reg(T0), 0u) << "shadow set 1 has its own registers";
    // Withdrawn while the core is at the handler's first instruction, so the return from the
    // handler is not followed by the same interrupt again.
    core.clear_interrupt_request();
    core.add_breakpoint(sym("done"));
    const RunResult r = core.run(100000);
    expect_stop_at(r, sym("done"));
    EXPECT_EQ(core.cp0(C::Status, 2) & 0xF, 0u);
    EXPECT_EQ(core.reg(T0), 0x1235u) << "the handler updated the interrupted set with wrpgpr";
}

// ---------------------------------------------------------------------------------------------
// eret, ll/sc

struct EretCase {
    const char* name;
    std::uint32_t status;
    // Shows where eret went: 2 after the EPC target, 3 after the ErrorEPC target.
    std::uint32_t v0;
    std::uint32_t status_after;  // ERL|EXL bits left
};

class Eret : public CoreTest, public ::testing::WithParamInterface<EretCase> {};

// Both return addresses are set and lead to different places. With ERL set, eret takes ErrorEPC
// and clears ERL alone, so EXL is still set at the end of the erl case. With EXL alone it takes
// EPC and clears EXL.
TEST_P(Eret, ReturnsToErrorEpcWhenErlElseEpc) {
    const EretCase& c = GetParam();
    start("e_eret", c.status);
    core.set_cp0(C::EPC, 0, sym("e_target1"));
    core.set_cp0(C::ErrorEPC, 0, sym("e_target2"));
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), c.v0);
    EXPECT_EQ(core.cp0(C::Status) & (C::ST_ERL | C::ST_EXL), c.status_after);
}

INSTANTIATE_TEST_SUITE_P(Core, Eret,
                         ::testing::Values(EretCase{"exl", C::ST_BEV | C::ST_EXL, 2, 0},
                                           EretCase{"erl", C::ST_BEV | C::ST_ERL | C::ST_EXL, 3, C::ST_EXL}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CoreTest, StoreConditionalFailsAfterAnEret) {
    const std::uint32_t word = 0xA0002000u, v = 41;
    std::memcpy(ram(word, 4), &v, 4);
    start("l_llsc");
    core.set_reg(A0, word);
    expect_stop_at(run_to(sym("done")), sym("done"));
    // The store succeeded: sc returned 1 and memory went from 41 to 42.
    EXPECT_EQ(core.reg(T0), 1u);
    EXPECT_EQ(ram_word(word), 42u);

    board.reset();
    // The word is written again because the reset put RAM back to the loaded image. The second
    // program starts with EXL set, so its eret has an exception level to return from. The eret
    // breaks the link made by ll: sc returns 0 and stores nothing.
    std::memcpy(ram(word, 4), &v, 4);
    start("l_llsc_eret", C::ST_BEV | C::ST_EXL);
    core.set_reg(A0, word);
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(T0), 0u);
    EXPECT_EQ(ram_word(word), 41u);
}

// ---------------------------------------------------------------------------------------------
// The IoBus sees exact sub-word accesses.

TEST_F(CoreTest, IoBusSeesExactAddressesSizesAndValues) {
    start("io_prog");
    expect_stop_at(run_to(sym("done")), sym("done"));
    // The bus has to see physical addresses and the access's own size, not a whole word. The
    // values follow from little-endian order: with 0x11223344 stored at offset 0, the halfword at
    // offset 2 is 0x1122 and the byte at offset 3 is 0x11. A store passes on only the bits of its
    // size, such as 0x44 for the byte.
    const std::vector<BusAccess> expected = {
        {true, 0x1F881000u, 4, 0x11223344u}, {true, 0x1F881006u, 2, 0x3344u},
        {true, 0x1F881009u, 1, 0x44u},       {false, 0x1F881000u, 4, 0x11223344u},
        {false, 0x1F881002u, 2, 0x1122u},    {false, 0x1F881003u, 1, 0x11u},
        {false, 0x1F881006u, 2, 0x3344u},    {false, 0x1F881000u, 4, 0x11223344u},
    };
    // Fatal, because the loop below indexes the log by the length of the expected list.
    ASSERT_EQ(board.bus.log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const BusAccess& a = board.bus.log[i];
        EXPECT_EQ(a, expected[i]) << "access " << i << ": " << (a.write ? "write " : "read ") << hex(a.phys)
                                  << " size " << a.size << " value " << hex(a.value);
    }
    EXPECT_EQ(core.reg(T1), 0x11223344u);
    EXPECT_EQ(core.reg(T2), 0x1122u);
    EXPECT_EQ(core.reg(T3), 0x11u);
    EXPECT_EQ(core.reg(T4), 0x3344u);
    EXPECT_EQ(core.reg(T5), 0x11223344u);
}

// ---------------------------------------------------------------------------------------------
// Time: fetch cost, Count/Compare, WAIT, NMI.

TEST_F(CoreTest, EachInstructionCostsItsFetch) {
    start("irq_prog");
    std::uint64_t c = core.cycles();
    core.step();
    EXPECT_EQ(core.cycles() - c, TestBoard::kFlashCost);
    // The new cost has to apply from the next instruction on, though the core has been running
    // from this flash already.
    core.set_fetch_cost(board.flash_id, 3);
    c = core.cycles();
    core.step();
    EXPECT_EQ(core.cycles() - c, 3u);
    start("ram_nops");
    c = core.cycles();
    core.step();
    EXPECT_EQ(core.cycles() - c, 1u);
}

TEST_F(CoreTest, TimerInterruptWhenCountReachesCompare) {
    OutputHook hook;
    core.set_hooks(&hook);
    start("t_timer", C::ST_IE | IM(7));
    expect_stop_at(run_to(sym("t_timer_counting")), sym("t_timer_counting"));
    const std::uint64_t c0 = core.cycles();  // Count was written 0 by the last instruction
    EXPECT_EQ(core.cp0(C::Count), 0u);
    core.step();
    // One instruction from flash takes 8 cycles, so Count reads 4 here.
    EXPECT_EQ(core.cp0(C::Count), (core.cycles() - c0) / 2) << "Count runs at half the core clock";
    expect_stop_at(run_to(0x80000180u), 0x80000180u);
    // The interrupt is due 200 cycles after Count was zero. It is taken between instructions, so
    // it can be late by less than one 8-cycle fetch, which the next line allows for.
    EXPECT_GE(core.cycles(), c0 + 200);
    EXPECT_LT(core.cycles(), c0 + 200 + TestBoard::kFlashCost);
    const std::uint32_t cause = core.cp0(C::Cause);
    EXPECT_TRUE(cause & C::CA_TI);
    EXPECT_TRUE(cause & (1u << 15)) << "IP7";
    EXPECT_EQ(exc_code(), 0u);
    ASSERT_FALSE(hook.changes.empty());
    EXPECT_EQ(hook.changes.back(), std::make_pair(true, 0u));
    // The output to the controller has to drop along with Cause.TI, and the hook has to hear of
    // it.
    core.set_cp0(C::Compare, 0, 5);
    EXPECT_FALSE(core.cp0(C::Cause) & C::CA_TI) << "writing Compare acknowledges";
    EXPECT_EQ(hook.changes.back(), std::make_pair(false, 0u));
    core.set_hooks(nullptr);
}

TEST_F(CoreTest, TimerInEicModeOnlyReachesTheController) {
    OutputHook hook;
    core.set_hooks(&hook);
    start("t_timer", C::ST_IE | IM(7));
    core.set_cp0(C::Cause, 0, C::CA_IV);
    // Set after start() and before the program runs, so the core is in EIC mode by the time the
    // timer falls due. IM(7) in Status would let the timer through in compatibility mode, but here
    // it must not.
    core.set_cp0(C::Status, 1, 1u << 5);
    core.add_breakpoint(0x80000180u);
    core.add_breakpoint(0x80000200u);
    // 2000 cycles are well past the 200 after which the timer is due. Both vectors have
    // breakpoints, so ending on the budget shows that the core took no interrupt, while TI and the
    // output to the controller are set.
    const RunResult r = core.run(2000);
    EXPECT_EQ(r.reason, StopReason::Budget) << describe(r);
    EXPECT_TRUE(core.cp0(C::Cause) & C::CA_TI);
    ASSERT_FALSE(hook.changes.empty());
    EXPECT_EQ(hook.changes.back(), std::make_pair(true, 0u));
    core.set_hooks(nullptr);
}

TEST_F(CoreTest, WaitIdlesUntilAnInterruptThenVectors) {
    start("w_wait", C::ST_IE);
    core.set_cp0(C::Cause, 0, C::CA_IV);
    core.set_cp0(C::Status, 1, 1u << 5);
    RunResult r = core.run(100000);
    EXPECT_EQ(r.reason, StopReason::Wait) << describe(r);
    EXPECT_TRUE(core.waiting());
    EXPECT_EQ(core.pc(), sym("w_wait_after"));
    const std::uint64_t c0 = core.cycles();
    // While waiting, the core uses up its budget without executing anything: the clock moves on by
    // exactly 1000 cycles and the reason is still Wait.
    r = core.run(1000);
    EXPECT_EQ(r.reason, StopReason::Wait) << describe(r);
    EXPECT_EQ(core.cycles(), c0 + 1000) << "idle time passes at once";
    core.set_interrupt_request(1, 1);
    const std::uint32_t vector = 0x80000200u + 32;
    expect_stop_at(run_to(vector), vector);
    EXPECT_FALSE(core.waiting());
    EXPECT_EQ(core.cp0(C::EPC), sym("w_wait_after")) << "EPC is the instruction after WAIT";
}

TEST_F(CoreTest, WaitWithInterruptsDisabledWakesAndGoesOn) {
    start("w_wait", 0);
    core.set_cp0(C::Cause, 0, C::CA_IV);
    core.set_cp0(C::Status, 1, 1u << 5);
    EXPECT_EQ(core.run(100000).reason, StopReason::Wait);
    // With IE clear the request only ends the wait. The core goes on with the next instruction and
    // reaches done, and no vector is entered.
    core.set_interrupt_request(1, 1);
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), 1u);
}

TEST_F(CoreTest, NmiGoesToTheResetVectorWithErrorEpc) {
    start("irq_prog");
    for (int i = 0; i < 3; ++i) core.step();
    const std::uint32_t pc = core.pc();
    core.raise_nmi();
    // Checked without another step: raise_nmi() changes the pc, Status and ErrorEPC itself.
    // ErrorEPC is the instruction that would have run next.
    EXPECT_EQ(core.pc(), C::kResetVector);
    const std::uint32_t st = core.cp0(C::Status);
    EXPECT_EQ(st & (C::ST_NMI | C::ST_BEV | C::ST_ERL), C::ST_NMI | C::ST_BEV | C::ST_ERL);
    EXPECT_EQ(core.cp0(C::ErrorEPC), pc);
}

TEST_F(CoreTest, StopRequestFromTheBusEndsTheRunAfterTheAccess) {
    struct StoppingBus : coretest::RecordingBus {
        // Hides the member of the same name in RecordingBus, which points to a const core and
        // serves the log. This one has to be non-const to call request_stop().
        Mips32Core* core = nullptr;
        bool write(std::uint32_t phys, int size, std::uint32_t value) override {
            // Asked for before the access is made, yet the store still has to complete and be
            // logged. The run ends after that instruction and not in the middle of it.
            core->request_stop();
            return RecordingBus::write(phys, size, value);
        }
    } bus;
    bus.core = &core;
    core.set_io_bus(&bus);
    start("io_prog");
    const RunResult r = core.run(100000);
    EXPECT_EQ(r.reason, StopReason::StopRequested) << describe(r);
    EXPECT_EQ(bus.log.size(), 1u) << "the store completed, nothing after it";
    // The local bus goes away with this function, so the core gets the board's own bus back.
    core.set_io_bus(&board.bus);
}

// ---------------------------------------------------------------------------------------------
// Data watch: the one hook of the load/store path, for a debugger's watchpoints.

struct WatchRecorder : sim::CoreHooks {
    struct Seen {
        std::uint32_t vaddr;
        int size;
        bool write;
        bool operator==(const Seen& o) const {
            return vaddr == o.vaddr && size == o.size && write == o.write;
        }
    };
    std::vector<Seen> seen;
    std::uint32_t stop_at = 0;  // vaddr whose access stops the run (0: none)
    bool on_data_access(Mips32Core&, std::uint32_t vaddr, int size, bool write) override {
        // Recorded whether or not the access goes ahead: the list holds what the hook was asked,
        // and after a stop it can be one longer than the accesses made.
        seen.push_back({vaddr, size, write});
        return vaddr == stop_at;
    }
};

std::string describe(const std::vector<WatchRecorder::Seen>& seen) {
    std::string out;
    for (const auto& s : seen) out += (s.write ? " w " : " r ") + hex(s.vaddr) + "/" + std::to_string(s.size);
    return out;
}

struct WatchCase {
    const char* name;
    const char* entry;
    std::vector<WatchRecorder::Seen> expected;
};

class DataWatch : public CoreTest, public ::testing::WithParamInterface<WatchCase> {
protected:
    // Runs even if the test body ended early. The recorder is a member of this class and is
    // destroyed before the board in the base class, so the core has to let go of it first.
    void TearDown() override {
        core.set_data_watch(false);
        core.set_hooks(nullptr);
    }
    WatchRecorder hooks;
};

// Every access the program makes, in order, with its address and size: the
// IoBus (slow) path, the RAM page path, and the byte-wise unaligned stores.
TEST_P(DataWatch, SeesEveryCompletedLoadAndStore) {
    const WatchCase& c = GetParam();
    core.set_hooks(&hooks);
    core.set_data_watch(true);
    start(c.entry);
    core.set_reg(A0, 0xA0001000u);  // u_unaligned: source, destination and single targets
    core.set_reg(A1, 0xA0001010u);
    // Off alignment on purpose. An swl at offset 1 covers the bytes 0x1020 and 0x1021, and an swr
    // at offset 2 the bytes 0x1032 and 0x1033, so both are reported with size 2 and the lowest
    // address they cover.
    core.set_reg(A2, 0xA0001021u);
    core.set_reg(A3, 0xA0001032u);
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(hooks.seen, c.expected) << "seen:" << describe(hooks.seen);
}

// The virtual, uncached address of the recording bus. The hook reports virtual addresses, while
// the bus log holds physical ones, here 0x1F881000.
const std::uint32_t IO = 0xBF881000u;
INSTANTIATE_TEST_SUITE_P(Core, DataWatch,
                         ::testing::Values(WatchCase{"IoBus",
                                                     "io_prog",
                                                     {{IO, 4, true},
                                                      {IO + 6, 2, true},
                                                      {IO + 9, 1, true},
                                                      {IO, 4, false},
                                                      {IO + 2, 2, false},
                                                      {IO + 3, 1, false},
                                                      {IO + 6, 2, false},
                                                      {IO, 4, false}}},
                                           // lwl/lwr read the aligned word; swl/swr write the
                                           // bytes they cover.
                                           WatchCase{"RamUnaligned",
                                                     "u_unaligned",
                                                     {{0xA0001000u, 4, false},
                                                      {0xA0001000u, 4, false},
                                                      {0xA0001010u, 4, true},
                                                      {0xA0001010u, 4, true},
                                                      {0xA0001000u, 4, false},
                                                      {0xA0001000u, 4, false},
                                                      {0xA0001020u, 2, true},
                                                      {0xA0001032u, 2, true}}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CoreTest, DataWatchOffCallsNothing) {
    WatchRecorder hooks;
    core.set_hooks(&hooks);
    start("io_prog");
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_TRUE(hooks.seen.empty()) << "seen:" << describe(hooks.seen);
    // The accesses themselves have to be made as usual with the watch off; only the hook calls are
    // missing.
    EXPECT_EQ(board.bus.log.size(), 8u);
    core.set_hooks(nullptr);
}

// A stop from the hook comes before the access, with the pc at the load or
// store (gdb steps over it); the run after it makes the access without
// asking again, and asks again the next time round.
TEST_F(CoreTest, DataWatchStopsBeforeTheAccessAndResumesThroughIt) {
    WatchRecorder hooks;
    hooks.stop_at = 0xBF881006u;  // the sh, after the li pair (two words each) and the sw
    core.set_hooks(&hooks);
    core.set_data_watch(true);
    start("io_prog");
    const std::uint32_t sh = sym("io_prog") + 5 * 4;
    RunResult r = core.run(100000);
    EXPECT_EQ(r.reason, StopReason::Watchpoint) << describe(r);
    EXPECT_EQ(r.pc, sh);
    EXPECT_EQ(core.pc(), sh);
    ASSERT_EQ(board.bus.log.size(), 1u) << "the sw only: the sh has not been made";
    // The hook was asked twice, about the sw and about the sh, while the bus has seen the sw
    // alone.
    EXPECT_EQ(hooks.seen.size(), 2u);

    EXPECT_EQ(core.step().reason, StopReason::Budget) << "the step makes the sh without asking";
    ASSERT_EQ(board.bus.log.size(), 2u);
    EXPECT_EQ(board.bus.log[1].phys, 0x1F881006u);
    EXPECT_EQ(core.pc(), sh + 4);
    EXPECT_EQ(hooks.seen.size(), 2u);

    // Back to the sh: the hook is asked again and stops it again; a run goes on through it
    // and stops before the lh of the same halfword.
    core.set_pc(sh);
    // Permission to pass the sh was used up by the step, so coming back to it stops again. The run
    // after this one gets through it and stops at the next access to the same address.
    r = core.run(100000);
    EXPECT_EQ(r.reason, StopReason::Watchpoint) << describe(r);
    EXPECT_EQ(board.bus.log.size(), 2u);
    r = core.run(100000);
    EXPECT_EQ(r.reason, StopReason::Watchpoint) << describe(r);
    EXPECT_EQ(core.pc(), sym("io_prog") + 10 * 4) << "the lh";
    EXPECT_EQ(board.bus.log.size(), 7u) << "the second sh, the sb, lw, lhu and lb";
    hooks.stop_at = 0;
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(board.bus.log.size(), 9u) << "the lh and the lwl";
    core.set_data_watch(false);
    core.set_hooks(nullptr);
}

// A watched store in a branch delay slot stops in the slot, nothing stored;
// going on takes the branch, and the load after it is asked about in turn.
TEST_F(CoreTest, DataWatchStopInADelaySlotKeepsTheBranch) {
    // The old value in memory tells a stop before the store from one after it.
    const std::uint32_t word = 0xA0002000u, before = 0x12345678u;
    std::memcpy(ram(word, 4), &before, 4);
    WatchRecorder hooks;
    hooks.stop_at = word;
    core.set_hooks(&hooks);
    core.set_data_watch(true);
    start("dw_slot");
    core.set_reg(A0, word);
    RunResult r = core.run(100000);
    ASSERT_EQ(r.reason, StopReason::Watchpoint) << describe(r);
    // The second word after the branch would be the target of a miscounted stop: the branch is at
    // dw_slot + 4 and its slot, with the store, at + 8.
    EXPECT_EQ(core.pc(), sym("dw_slot") + 8);
    EXPECT_TRUE(core.in_delay_slot());
    EXPECT_EQ(ram_word(word), before) << "stopped before the store";

    // The run starts in the slot, so it has to remember the branch target across the stop. It
    // makes the store without asking again, takes the branch, and is asked about the load from the
    // same word.
    r = core.run(100000);
    ASSERT_EQ(r.reason, StopReason::Watchpoint) << describe(r);
    EXPECT_EQ(core.pc(), sym("dw_load")) << "the branch was taken";
    EXPECT_FALSE(core.in_delay_slot());
    EXPECT_EQ(ram_word(word), 7u);
    const std::vector<WatchRecorder::Seen> expected = {{word, 4, true}, {word, 4, false}};
    EXPECT_EQ(hooks.seen, expected) << "seen:" << describe(hooks.seen);

    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(V0), 7u);
    EXPECT_EQ(core.reg(T0), 7u);
    core.set_data_watch(false);
    core.set_hooks(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Registers: reset table, rdhwr, ei/di.

TEST_F(CoreTest, ResetRestoresTheCp0Table) {
    // Each of these registers is first given a value other than its reset value where it can be
    // written, so that the checks show the reset at work and not values left from construction.
    // This is the core's own reset, without the board's reload of memory.
    core.set_cp0(C::Status, 0, 0x1000FF13u);
    core.set_cp0(C::Cause, 0, C::CA_IV | (3u << 8));
    core.set_cp0(C::PRId, 1, 0x80005000u);
    core.set_cp0(C::Status, 1, 4u << 5);
    core.set_cp0(C::Config, 0, 3);
    core.set_cp0(C::EPC, 0, 0x1234);
    core.set_cp0(C::HWREna, 0, 0xF);
    core.set_pc(0x9D000000u);
    core.set_reg(T0, 5);
    core.reset();
    EXPECT_EQ(core.pc(), 0xBFC00000u);
    EXPECT_EQ(core.reg(T0), 0u);
    // BEV and ERL set: after a reset the core uses the boot vectors and treats kuseg as unmapped.
    EXPECT_EQ(core.cp0(C::Status), 0x00400004u);
    EXPECT_EQ(core.cp0(C::Cause), 0u);
    EXPECT_EQ(core.cp0(C::EPC), 0u);
    EXPECT_EQ(core.cp0(C::HWREna), 0u);
    EXPECT_EQ(core.cp0(C::PRId, 1), 0x80000000u);
    // Only the VS field of IntCtl is compared, bits 5 to 9.
    EXPECT_EQ(core.cp0(C::Status, 1) & (0x1Fu << 5), 0u);
    EXPECT_EQ(core.cp0(C::Config), 0xA4210582u);
    EXPECT_EQ(core.cp0(C::Config, 1), 0x80000006u);
    EXPECT_EQ(core.cp0(C::Config, 3), 0x00000160u);
    EXPECT_EQ(core.cp0(C::PRId), 0x00018765u);
}

TEST_F(CoreTest, RdhwrReadsCountAndResolution) {
    start("h_rdhwr");
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(T1), 2u) << "CCRes";
    EXPECT_EQ(core.reg(T3), 0u) << "SYNCI_Step: no caches";
    // The two reads of Count are 3 instructions apart: 24 cycles from flash, 12 ticks at half the
    // clock.
    EXPECT_EQ(core.reg(T4) - core.reg(T0), 3u * TestBoard::kFlashCost / 2) << "CC is Count";
}

// $t0 gets Status as it was with interrupts enabled, $t1 as it was with only IE cleared, and $t2
// shows IE set again. BEV and IM(3) are in the starting value so that a change to other bits would
// be noticed.
TEST_F(CoreTest, DiEiReturnTheOldStatus) {
    const std::uint32_t st = C::ST_BEV | C::ST_IE | IM(3);
    start("i_eidi", st);
    expect_stop_at(run_to(sym("done")), sym("done"));
    EXPECT_EQ(core.reg(T0), st);
    EXPECT_EQ(core.reg(T1), st & ~C::ST_IE);
    EXPECT_EQ(core.reg(T2), st);
}

}  // namespace
