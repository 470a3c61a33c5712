// The interpreter loop: threaded code (GCC/Clang computed goto), one dispatch per handler so
// the host's branch predictor sees each MIPS instruction's successor separately.
//
// Hot state (pc, next pc, cycle count, attention limit, fetch window) lives in locals; it is
// written back to the members around every slow path (exceptions, CP0, the IoBus) and read
// again afterwards, because those may change it.
//
// Delay slots: every instruction does pc = npc, npc += 4 before it executes. A branch sets
// npc to its target (if taken) and records the cycle count at which its delay slot starts
// (`slot_cycle`). Cycles grow by at least one per instruction, so "the current instruction
// is a delay slot" is exactly "it was fetched at slot_cycle". Stopping between a branch and
// its slot leaves (pc = slot, npc = target, in_delay_slot() = true).
#include <algorithm>
#include <cstring>

#include "sim/core/mips_core.h"
#include "sim/core/mips_decode.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the core reads little-endian target memory with plain host loads");

namespace sim {

using namespace mips;

namespace {
inline std::uint32_t rotr2(std::uint32_t x) { return (x >> 2) | (x << 30); }
inline std::uint32_t ld32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::int32_t s32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::uint64_t acc(std::uint32_t hi, std::uint32_t lo) {
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}
constexpr std::uint64_t kNoSlot = ~0ull;
}  // namespace

RunResult Mips32Core::step() {
    resume_bp_ = true;  // one instruction: a breakpoint on it does not stop it
    resume_bp_pc_ = pc_;
    return run(1);
}

RunResult Mips32Core::run(std::uint64_t budget) {
    RunResult out{StopReason::Budget, pc_, ""};
    if (running_) return out;  // not re-entrant (e.g. from an IoBus callback)
    running_ = true;
    run_end_ = (cycles_ + budget < cycles_) ? ~0ull : cycles_ + budget;
    limit_ = 0;  // look at interrupts, the timer and the budget before the first instruction
    // Resuming from a breakpoint stop (or stepping) executes the instruction at the
    // breakpoint once; a run that merely starts there (a new time slice) still stops.
    const bool bp_skip = resume_bp_ && resume_bp_pc_ == pc_;
    const std::uint32_t bp_skip_pc = pc_;
    const std::uint64_t bp_skip_cycle = cycles_;
    resume_bp_ = false;
    bool entered_wait = false;

    static const void* const kLabels[OP_COUNT_] = {
#define MIPS_CORE_OP_LABEL(name) &&L_##name,
        MIPS_CORE_OPS(MIPS_CORE_OP_LABEL)
#undef MIPS_CORE_OP_LABEL
    };

    std::uint32_t* const R = gpr_;
    std::uint8_t* const* const rpage = rpage_.get();
    WritePage* const wpage = wpage_.get();
    const bool watching = data_watch_ && hooks_ != nullptr;
    // The access a watchpoint stopped before runs now, without asking again.
    const bool watch_skip = resume_watch_ && resume_watch_pc_ == pc_;
    resume_watch_ = false;

    std::uint32_t pc, npc, cur = 0, idx = 0;
    std::uint64_t cycles, limit, slot_cycle, cur_cycle = 0;
    std::uint32_t fw_vbase, fw_nwords, fw_cost;
    Decoded* fw_code;
    const Decoded* d = nullptr;
    Decoded scratch{};  // a breakpointed instruction, decoded again

#define LOAD()                                                                                          \
    (pc = pc_, npc = npc_, cycles = cycles_, limit = limit_, slot_cycle = in_slot_ ? cycles_ : kNoSlot, \
     fw_vbase = fw_.vbase, fw_nwords = fw_.nwords, fw_cost = fw_.cost, fw_code = fw_.code)
// After a slow path inside an instruction: everything but the delay-slot record, which
// belongs to the instruction still executing.
#define RELOAD()                                                                                           \
    (pc = pc_, npc = npc_, cycles = cycles_, limit = limit_, fw_vbase = fw_.vbase, fw_nwords = fw_.nwords, \
     fw_cost = fw_.cost, fw_code = fw_.code)
#define SAVE() (pc_ = pc, npc_ = npc, in_slot_ = (cycles == slot_cycle), cycles_ = cycles)
// Is the instruction being executed a delay slot?
#define IN_SLOT() (cur_cycle == slot_cycle)
// Fetch the next instruction and jump to its handler.
#define NEXT()                                                    \
    do {                                                          \
        if (__builtin_expect(cycles >= limit, 0)) goto attention; \
        idx = rotr2(pc - fw_vbase); /* misaligned pc fails too */ \
        if (__builtin_expect(idx >= fw_nwords, 0)) goto refill;   \
        d = fw_code + idx;                                        \
        cur_cycle = cycles;                                       \
        cycles += fw_cost;                                        \
        cur = pc;                                                 \
        pc = npc;                                                 \
        npc += 4;                                                 \
        goto* kLabels[d->op];                                     \
    } while (0)
// Raise an exception for the current instruction; stop the run if the hook says so.
#define EXC(code, bad, ce)                                   \
    do {                                                     \
        const bool slot_ = IN_SLOT();                        \
        SAVE();                                              \
        if (!raise(code, cur, slot_, bad, ce)) {             \
            out = RunResult{StopReason::Exception, pc_, ""}; \
            goto done;                                       \
        }                                                    \
        LOAD();                                              \
        NEXT();                                              \
    } while (0)
// Undo the fetch of the current instruction (breakpoints, unsupported instructions).
#define UNFETCH() (npc = pc, pc = cur, cycles = cur_cycle)
#define BRANCH(cond)                 \
    do {                             \
        if (cond) npc = pc + d->imm; \
        slot_cycle = cycles;         \
    } while (0)
#define BRANCH_LIKELY(cond)                                   \
    do {                                                      \
        if (cond) {                                           \
            npc = pc + d->imm;                                \
            slot_cycle = cycles;                              \
        } else { /* the delay slot is fetched and annulled */ \
            pc = npc;                                         \
            npc += 4;                                         \
            cycles += fw_cost;                                \
        }                                                     \
    } while (0)
#define JUMP(target)         \
    do {                     \
        npc = (target);      \
        slot_cycle = cycles; \
    } while (0)
// The one hook of the load/store path, before the access: the debugger's watchpoints.
#define WATCH(a, size, write)                                                   \
    do {                                                                        \
        if (__builtin_expect(watching, 0) &&                                    \
            !(watch_skip && cur == bp_skip_pc && cur_cycle == bp_skip_cycle)) { \
            SAVE();                                                             \
            const bool stop_ = hooks_->on_data_access(*this, a, size, write);   \
            RELOAD();                                                           \
            if (stop_) {                                                        \
                UNFETCH();                                                      \
                SAVE();                                                         \
                resume_watch_ = true;                                           \
                resume_watch_pc_ = cur;                                         \
                out = RunResult{StopReason::Watchpoint, cur, ""};               \
                goto done;                                                      \
            }                                                                   \
        }                                                                       \
    } while (0)
// Loads and stores: the page tables give host memory for RAM and flash; everything else
// goes through load_slow/store_slow (the IoBus).
#define LOAD_MEM(a, size, T, v)                                 \
    do {                                                        \
        WATCH(a, size, false);                                  \
        std::uint8_t* p_ = rpage[(a) >> 12];                    \
        if (__builtin_expect(p_ != nullptr, 1)) {               \
            T t_;                                               \
            std::memcpy(&t_, p_ + ((a)&0xFFF), sizeof(T));      \
            v = static_cast<std::uint32_t>(t_);                 \
        } else {                                                \
            std::uint32_t u_ = 0;                               \
            SAVE();                                             \
            const Access r_ = load_slow(a, size, u_);           \
            RELOAD();                                           \
            if (r_ != Access::Ok) EXC(ExcCode::DBE, 0, 0);      \
            v = static_cast<std::uint32_t>(static_cast<T>(u_)); \
        }                                                       \
    } while (0)
#define STORE_MEM(a, size, T, v)                                \
    do {                                                        \
        WATCH(a, size, true);                                   \
        const WritePage& w_ = wpage[(a) >> 12];                 \
        if (__builtin_expect(w_.host != nullptr, 1)) {          \
            const T t_ = static_cast<T>(v);                     \
            std::memcpy(w_.host + ((a)&0xFFF), &t_, sizeof(T)); \
            w_.code[((a)&0xFFF) >> 2].op = OP_UNDECODED;        \
        } else {                                                \
            SAVE();                                             \
            const Access r_ = store_slow(a, size, v);           \
            RELOAD();                                           \
            if (r_ != Access::Ok) EXC(ExcCode::DBE, 0, 0);      \
        }                                                       \
    } while (0)
// A slow operation that may change anything: write back, call, read back.
#define SLOW(stmt) \
    do {           \
        SAVE();    \
        stmt;      \
        RELOAD();  \
    } while (0)

    LOAD();
    NEXT();

attention:
    SAVE();
    if (attention(out, entered_wait)) goto done;
    LOAD();
    NEXT();

refill:
    SAVE();
    if (!refill_fetch_window(out)) goto done;
    LOAD();
    NEXT();

L_UNDECODED : {
    Decoded* const e = fw_code + idx;
    *e = decode(ld32(fw_.host + idx * 4));
    if (!bp_phys_.empty() && bp_phys_.count(fw_.phys_base + idx * 4)) *e = Decoded{OP_BKPT, 0, 0, 0, 0};
    d = e;
    goto* kLabels[d->op];
}
L_BKPT:
    if (breakpoints_.count(cur) && !(bp_skip && cur == bp_skip_pc && cur_cycle == bp_skip_cycle)) {
        UNFETCH();
        SAVE();
        resume_bp_ = true;
        resume_bp_pc_ = cur;
        out = RunResult{StopReason::Breakpoint, cur, ""};
        goto done;
    }
    scratch = decode(ld32(fw_.host + idx * 4));
    d = &scratch;
    goto* kLabels[d->op];

L_NOP:
    NEXT();
L_RI:
    EXC(ExcCode::RI, 0, 0);
L_CPU:
    EXC(ExcCode::CpU, 0, static_cast<int>(d->imm));
L_SDBBP:
L_DERET:
    UNFETCH();
    SAVE();
    out = RunResult{StopReason::Unsupported, cur, "EJTAG debug mode (SDBBP/DERET) is not modelled"};
    goto done;

// ---- shifts ----
L_SLL:
    R[d->rd] = R[d->rt] << d->imm;
    NEXT();
L_SRL:
    R[d->rd] = R[d->rt] >> d->imm;
    NEXT();
L_SRA:
    R[d->rd] = static_cast<std::uint32_t>(s32(R[d->rt]) >> d->imm);
    NEXT();
L_ROTR : {
    const std::uint32_t x = R[d->rt], s = d->imm;
    R[d->rd] = s ? (x >> s) | (x << (32 - s)) : x;
    NEXT();
}
L_SLLV:
    R[d->rd] = R[d->rt] << (R[d->rs] & 31);
    NEXT();
L_SRLV:
    R[d->rd] = R[d->rt] >> (R[d->rs] & 31);
    NEXT();
L_SRAV:
    R[d->rd] = static_cast<std::uint32_t>(s32(R[d->rt]) >> (R[d->rs] & 31));
    NEXT();
L_ROTRV : {
    const std::uint32_t x = R[d->rt], s = R[d->rs] & 31;
    R[d->rd] = s ? (x >> s) | (x << (32 - s)) : x;
    NEXT();
}

// ---- jumps and branches ----
L_JR:
    JUMP(R[d->rs]);
    NEXT();
L_JALR : {
    const std::uint32_t t = R[d->rs];
    R[d->rd] = cur + 8;
    JUMP(t);
    NEXT();
}
L_J:
    JUMP((pc & 0xF0000000u) | d->imm);
    NEXT();
L_JAL:
    R[31] = cur + 8;
    JUMP((pc & 0xF0000000u) | d->imm);
    NEXT();
L_B:
    BRANCH(true);
    NEXT();
L_BEQ:
    BRANCH(R[d->rs] == R[d->rt]);
    NEXT();
L_BNE:
    BRANCH(R[d->rs] != R[d->rt]);
    NEXT();
L_BLEZ:
    BRANCH(s32(R[d->rs]) <= 0);
    NEXT();
L_BGTZ:
    BRANCH(s32(R[d->rs]) > 0);
    NEXT();
L_BLTZ:
    BRANCH(s32(R[d->rs]) < 0);
    NEXT();
L_BGEZ:
    BRANCH(s32(R[d->rs]) >= 0);
    NEXT();
L_BLTZAL : {
    const bool c = s32(R[d->rs]) < 0;
    R[31] = cur + 8;
    BRANCH(c);
    NEXT();
}
L_BGEZAL : {
    const bool c = s32(R[d->rs]) >= 0;
    R[31] = cur + 8;
    BRANCH(c);
    NEXT();
}
L_BEQL:
    BRANCH_LIKELY(R[d->rs] == R[d->rt]);
    NEXT();
L_BNEL:
    BRANCH_LIKELY(R[d->rs] != R[d->rt]);
    NEXT();
L_BLEZL:
    BRANCH_LIKELY(s32(R[d->rs]) <= 0);
    NEXT();
L_BGTZL:
    BRANCH_LIKELY(s32(R[d->rs]) > 0);
    NEXT();
L_BLTZL:
    BRANCH_LIKELY(s32(R[d->rs]) < 0);
    NEXT();
L_BGEZL:
    BRANCH_LIKELY(s32(R[d->rs]) >= 0);
    NEXT();
L_BLTZALL : {
    const bool c = s32(R[d->rs]) < 0;
    R[31] = cur + 8;
    BRANCH_LIKELY(c);
    NEXT();
}
L_BGEZALL : {
    const bool c = s32(R[d->rs]) >= 0;
    R[31] = cur + 8;
    BRANCH_LIKELY(c);
    NEXT();
}

// ---- conditional moves, HI/LO ----
L_MOVZ:
    if (R[d->rt] == 0) R[d->rd] = R[d->rs];
    NEXT();
L_MOVN:
    if (R[d->rt] != 0) R[d->rd] = R[d->rs];
    NEXT();
L_MFHI:
    R[d->rd] = hi_;
    NEXT();
L_MFLO:
    R[d->rd] = lo_;
    NEXT();
L_MTHI:
    hi_ = R[d->rs];
    NEXT();
L_MTLO:
    lo_ = R[d->rs];
    NEXT();
L_MULT : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    lo_ = static_cast<std::uint32_t>(p);
    hi_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
    NEXT();
}
L_MULTU : {
    const std::uint64_t p = std::uint64_t(R[d->rs]) * R[d->rt];
    lo_ = static_cast<std::uint32_t>(p);
    hi_ = static_cast<std::uint32_t>(p >> 32);
    NEXT();
}
L_DIV : {
    // Division by zero and INT_MIN / -1 leave LO = rs, HI = 0 (what QEMU does).
    const std::int32_t a = s32(R[d->rs]), b = s32(R[d->rt]);
    if (b == 0 || (a == INT32_MIN && b == -1)) {
        lo_ = static_cast<std::uint32_t>(a);
        hi_ = 0;
    } else {
        lo_ = static_cast<std::uint32_t>(a / b);
        hi_ = static_cast<std::uint32_t>(a % b);
    }
    NEXT();
}
L_DIVU : {
    const std::uint32_t a = R[d->rs], b = R[d->rt];
    if (b == 0) {
        lo_ = a;
        hi_ = 0;
    } else {
        lo_ = a / b;
        hi_ = a % b;
    }
    NEXT();
}
L_MADD : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    const std::uint64_t r = acc(hi_, lo_) + static_cast<std::uint64_t>(p);
    lo_ = static_cast<std::uint32_t>(r);
    hi_ = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MADDU : {
    const std::uint64_t r = acc(hi_, lo_) + std::uint64_t(R[d->rs]) * R[d->rt];
    lo_ = static_cast<std::uint32_t>(r);
    hi_ = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MSUB : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    const std::uint64_t r = acc(hi_, lo_) - static_cast<std::uint64_t>(p);
    lo_ = static_cast<std::uint32_t>(r);
    hi_ = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MSUBU : {
    const std::uint64_t r = acc(hi_, lo_) - std::uint64_t(R[d->rs]) * R[d->rt];
    lo_ = static_cast<std::uint32_t>(r);
    hi_ = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MUL:
    R[d->rd] = R[d->rs] * R[d->rt];
    NEXT();  // HI/LO untouched, as in QEMU
L_CLZ:
    R[d->rd] = R[d->rs] ? static_cast<std::uint32_t>(__builtin_clz(R[d->rs])) : 32;
    NEXT();
L_CLO:
    R[d->rd] = ~R[d->rs] ? static_cast<std::uint32_t>(__builtin_clz(~R[d->rs])) : 32;
    NEXT();

// ---- ALU ----
L_ADD : {
    std::int32_t r;
    if (__builtin_add_overflow(s32(R[d->rs]), s32(R[d->rt]), &r)) EXC(ExcCode::Ov, 0, 0);
    R[d->rd] = static_cast<std::uint32_t>(r);
    NEXT();
}
L_ADDI : {
    std::int32_t r;
    if (__builtin_add_overflow(s32(R[d->rs]), s32(d->imm), &r)) EXC(ExcCode::Ov, 0, 0);
    R[d->rd] = static_cast<std::uint32_t>(r);
    NEXT();
}
L_SUB : {
    std::int32_t r;
    if (__builtin_sub_overflow(s32(R[d->rs]), s32(R[d->rt]), &r)) EXC(ExcCode::Ov, 0, 0);
    R[d->rd] = static_cast<std::uint32_t>(r);
    NEXT();
}
L_ADDU:
    R[d->rd] = R[d->rs] + R[d->rt];
    NEXT();
L_SUBU:
    R[d->rd] = R[d->rs] - R[d->rt];
    NEXT();
L_AND:
    R[d->rd] = R[d->rs] & R[d->rt];
    NEXT();
L_OR:
    R[d->rd] = R[d->rs] | R[d->rt];
    NEXT();
L_XOR:
    R[d->rd] = R[d->rs] ^ R[d->rt];
    NEXT();
L_NOR:
    R[d->rd] = ~(R[d->rs] | R[d->rt]);
    NEXT();
L_SLT:
    R[d->rd] = s32(R[d->rs]) < s32(R[d->rt]);
    NEXT();
L_SLTU:
    R[d->rd] = R[d->rs] < R[d->rt];
    NEXT();
L_ADDIU:
    R[d->rd] = R[d->rs] + d->imm;
    NEXT();
L_SLTI:
    R[d->rd] = s32(R[d->rs]) < s32(d->imm);
    NEXT();
L_SLTIU:
    R[d->rd] = R[d->rs] < d->imm;
    NEXT();
L_ANDI:
    R[d->rd] = R[d->rs] & d->imm;
    NEXT();
L_ORI:
    R[d->rd] = R[d->rs] | d->imm;
    NEXT();
L_XORI:
    R[d->rd] = R[d->rs] ^ d->imm;
    NEXT();
L_LUI:
    R[d->rd] = d->imm;
    NEXT();

// ---- bit fields ----
L_EXT:
    R[d->rt] = (R[d->rs] >> d->rd) & d->imm;
    NEXT();
L_INS:
    R[d->rd] = (R[d->rt] & ~d->imm) | ((R[d->rs] << __builtin_ctz(d->imm)) & d->imm);
    NEXT();
L_WSBH : {
    const std::uint32_t x = R[d->rt];
    R[d->rd] = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
    NEXT();
}
L_SEB:
    R[d->rd] = static_cast<std::uint32_t>(static_cast<std::int8_t>(R[d->rt]));
    NEXT();
L_SEH:
    R[d->rd] = static_cast<std::uint32_t>(static_cast<std::int16_t>(R[d->rt]));
    NEXT();

// ---- traps ----
L_TGE:
    if (s32(R[d->rs]) >= s32(R[d->rt])) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TGEU:
    if (R[d->rs] >= R[d->rt]) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TLT:
    if (s32(R[d->rs]) < s32(R[d->rt])) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TLTU:
    if (R[d->rs] < R[d->rt]) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TEQ:
    if (R[d->rs] == R[d->rt]) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TNE:
    if (R[d->rs] != R[d->rt]) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TGEI:
    if (s32(R[d->rs]) >= s32(d->imm)) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TGEIU:
    if (R[d->rs] >= d->imm) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TLTI:
    if (s32(R[d->rs]) < s32(d->imm)) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TLTIU:
    if (R[d->rs] < d->imm) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TEQI:
    if (R[d->rs] == d->imm) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_TNEI:
    if (R[d->rs] != d->imm) EXC(ExcCode::Tr, 0, 0);
    NEXT();
L_SYSCALL:
    EXC(ExcCode::Sys, 0, 0);
L_BREAK:
    EXC(ExcCode::Bp, 0, 0);

// ---- loads ----
L_LB : {
    const std::uint32_t a = R[d->rs] + d->imm;
    std::uint32_t v;
    LOAD_MEM(a, 1, std::int8_t, v);
    R[d->rd] = v;
    NEXT();
}
L_LBU : {
    const std::uint32_t a = R[d->rs] + d->imm;
    std::uint32_t v;
    LOAD_MEM(a, 1, std::uint8_t, v);
    R[d->rd] = v;
    NEXT();
}
L_LH : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 1) EXC(ExcCode::AdEL, a, 0);
    std::uint32_t v;
    LOAD_MEM(a, 2, std::int16_t, v);
    R[d->rd] = v;
    NEXT();
}
L_LHU : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 1) EXC(ExcCode::AdEL, a, 0);
    std::uint32_t v;
    LOAD_MEM(a, 2, std::uint16_t, v);
    R[d->rd] = v;
    NEXT();
}
L_LW : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 3) EXC(ExcCode::AdEL, a, 0);
    std::uint32_t v;
    LOAD_MEM(a, 4, std::uint32_t, v);
    R[d->rd] = v;
    NEXT();
}
L_LL : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 3) EXC(ExcCode::AdEL, a, 0);
    std::uint32_t v;
    LOAD_MEM(a, 4, std::uint32_t, v);
    R[d->rd] = v;
    ll_bit_ = true;
    NEXT();
}
L_LWL : {  // little-endian: bytes 0..b of the word go to the top of rt
    const std::uint32_t a = R[d->rs] + d->imm;
    const std::uint32_t aw = a & ~3u, sh = 8 * (3 - (a & 3));
    std::uint32_t w;
    LOAD_MEM(aw, 4, std::uint32_t, w);
    const std::uint32_t keep = sh ? (1u << sh) - 1 : 0;
    R[d->rd] = (R[d->rt] & keep) | (w << sh);
    NEXT();
}
L_LWR : {  // little-endian: bytes b..3 of the word go to the bottom of rt
    const std::uint32_t a = R[d->rs] + d->imm;
    const std::uint32_t aw = a & ~3u, sh = 8 * (a & 3);
    std::uint32_t w;
    LOAD_MEM(aw, 4, std::uint32_t, w);
    const std::uint32_t keep = sh ? ~(0xFFFFFFFFu >> sh) : 0;
    R[d->rd] = (R[d->rt] & keep) | (w >> sh);
    NEXT();
}

// ---- stores ----
L_SB : {
    const std::uint32_t a = R[d->rs] + d->imm;
    STORE_MEM(a, 1, std::uint8_t, R[d->rt]);
    NEXT();
}
L_SH : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 1) EXC(ExcCode::AdES, a, 0);
    STORE_MEM(a, 2, std::uint16_t, R[d->rt]);
    NEXT();
}
L_SW : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 3) EXC(ExcCode::AdES, a, 0);
    STORE_MEM(a, 4, std::uint32_t, R[d->rt]);
    NEXT();
}
L_SC : {
    const std::uint32_t a = R[d->rs] + d->imm;
    if (a & 3) EXC(ExcCode::AdES, a, 0);
    if (ll_bit_) {
        STORE_MEM(a, 4, std::uint32_t, R[d->rt]);
        R[d->rd] = 1;
    } else {
        R[d->rd] = 0;
    }
    NEXT();
}
L_SWL:     // little-endian: the top b+1 bytes of rt go to bytes 0..b
L_SWR : {  // little-endian: the bottom 4-b bytes of rt go to bytes b..3
    const std::uint32_t a = R[d->rs] + d->imm;
    const std::uint32_t b = a & 3, aw = a & ~3u, v = R[d->rt];
    const bool left = d->op == OP_SWL;
    const std::uint32_t first = left ? 0 : b, last = left ? b : 3;
    // byte i of the word receives rt >> (8 * (i - first) + skip)
    const std::uint32_t skip = left ? 8 * (3 - b) : 0;
    WATCH(aw + first, static_cast<int>(last - first + 1), true);
    const WritePage& w = wpage[aw >> 12];
    if (w.host) {
        for (std::uint32_t i = first; i <= last; ++i)
            w.host[(aw & 0xFFF) + i] = static_cast<std::uint8_t>(v >> (8 * (i - first) + skip));
        w.code[(aw & 0xFFF) >> 2].op = OP_UNDECODED;
    } else {
        bool ok = true;
        SAVE();
        for (std::uint32_t i = first; i <= last && ok; ++i)
            ok = store_slow(aw + i, 1, (v >> (8 * (i - first) + skip)) & 0xFF) == Access::Ok;
        RELOAD();
        if (!ok) EXC(ExcCode::DBE, 0, 0);
    }
    NEXT();
}
L_CACHE:
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    NEXT();  // no caches

// ---- CP0 ----
L_MFC0 : {
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    std::uint32_t v;
    SLOW(v = cp0(d->rd, static_cast<int>(d->imm)));
    R[d->rt] = v;
    NEXT();
}
L_MTC0 : {
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    const std::uint32_t v = R[d->rt];
    SLOW(set_cp0(d->rd, static_cast<int>(d->imm), v));
    NEXT();
}
L_DI:
L_EI : {
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    const std::uint32_t old = status_;
    SLOW(set_status(d->op == OP_EI ? (old | ST_IE) : (old & ~ST_IE)));
    R[d->rt] = old;
    NEXT();
}
L_RDPGPR : {
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    R[d->rd] = read_gpr_set((srsctl_ >> 6) & 0xF, d->rt);
    NEXT();
}
L_WRPGPR : {
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    write_gpr_set((srsctl_ >> 6) & 0xF, d->rd, R[d->rt]);
    NEXT();
}
L_RDHWR : {
    const unsigned n = d->rd;
    if (n > 3 || (user_mode() && !(status_ & ST_CU0) && !((hwrena_ >> n) & 1))) EXC(ExcCode::RI, 0, 0);
    std::uint32_t v = 2;                // 3, CCRes: Count ticks every 2 cycles
    if (n == 0) v = ebase_ & 0x3FF;     // CPUNum
    if (n == 1) v = 0;                  // SYNCI_Step: no caches
    if (n == 2) SLOW(v = count_now());  // CC
    R[d->rt] = v;
    NEXT();
}
L_ERET:
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    SLOW(do_eret());
    NEXT();
L_WAIT:
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    waiting_ = true;
    entered_wait = true;
    limit = 0;
    NEXT();

done:
    running_ = false;
    limit_ = 0;
    return out;

#undef LOAD
#undef RELOAD
#undef SAVE
#undef IN_SLOT
#undef NEXT
#undef EXC
#undef UNFETCH
#undef BRANCH
#undef BRANCH_LIKELY
#undef JUMP
#undef LOAD_MEM
#undef STORE_MEM
#undef SLOW
#undef WATCH
}

}  // namespace sim
