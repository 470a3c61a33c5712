// The interpreter loop: threaded code (GCC/Clang computed goto), one dispatch per handler so
// the host's branch predictor sees each MIPS instruction's successor separately.
//
// Hot state (pc, next pc, cycle count, attention limit, fetch window) lives in locals; it is
// written back to the members around every slow path (exceptions, CP0, the IoBus) and read
// again afterwards, because those may change it.
//
// Blocks: an instruction fetched the full way (NEXT's checks) that is not a delay slot and
// is followed by `seq` straight-line instructions (see kBlockable) starts a block when the
// whole block fits before the attention limit. Inside it, the dispatch is `++d` and a jump:
// pc, npc, the cycle count and the current instruction's address and cycle are not kept up
// to date but worked out from d when needed (SYNC: every slow path, every exception, every
// handler that is not blockable, the block's end). A blockable instruction's own fast path
// touches none of them. A block never holds a delay slot or crosses the fetch window.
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
constexpr std::uint32_t kMaxSeq = 255;       // Decoded::seq is a byte
constexpr std::uint32_t kPredecodeRun = 64;  // words decoded ahead on a first fetch
constexpr std::uint8_t kHot = 2;             // loops back to a block before it is translated
// Entries into a block by other ways (a call, a return, a jump through a register, the end
// of a translated block, code entered from another region) before it is translated: code run
// a few times only (start-up, a packet now and then) costs less interpreted than translated,
// and each translation takes memory of every board.
constexpr std::uint8_t kHotEntry = 200;
constexpr std::uint8_t kCold = 0xFF;  // the heat of a block start never to translate

// Operations that may run inside a block: their fast path reads no pc, npc, cycle count or
// delay-slot state (loads, stores and traps reach those only through SYNC on their slow
// paths). Branches, jumps, CP0, WAIT and the markers end a block.
constexpr bool blockable(std::uint8_t op) {
    switch (op) {
        case OP_UNDECODED:
        case OP_BKPT:
        case OP_RI:
        case OP_CPU:
        case OP_SDBBP:
        case OP_DERET:
        case OP_JR:
        case OP_JALR:
        case OP_J:
        case OP_JAL:
        case OP_B:
        case OP_BEQ:
        case OP_BNE:
        case OP_BLEZ:
        case OP_BGTZ:
        case OP_BLTZ:
        case OP_BGEZ:
        case OP_BLTZAL:
        case OP_BGEZAL:
        case OP_BEQL:
        case OP_BNEL:
        case OP_BLEZL:
        case OP_BGTZL:
        case OP_BLTZL:
        case OP_BGEZL:
        case OP_BLTZALL:
        case OP_BGEZALL:
        case OP_SYSCALL:
        case OP_BREAK:
        case OP_CACHE:
        case OP_MFC0:
        case OP_MTC0:
        case OP_DI:
        case OP_EI:
        case OP_RDPGPR:
        case OP_WRPGPR:
        case OP_RDHWR:
        case OP_ERET:
        case OP_WAIT:
            return false;
        default:
            return true;
    }
}
}  // namespace

// Decodes the fetch window's entries from `first` on until one that ends a block, one
// already decoded, kPredecodeRun words or the window's end, then counts each decoded
// entry's straight-line successors.
void Mips32Core::predecode(std::uint32_t first) {
    Decoded* const code = fw_.code;
    std::uint32_t end = first;
    while (end < fw_.nwords && end - first < kPredecodeRun) {
        Decoded& e = code[end];
        if (end > first && e.op != OP_UNDECODED) break;
        e = decode(ld32(fw_.host + end * 4));
        regions_[fw_.region].code_pages[end * 4 / 4096] = 1;
        e.handler = handler_of(e.op);
        if (!bp_phys_.empty() && bp_phys_.count(fw_.phys_base + end * 4)) e = marker(OP_BKPT);
        ++end;
        if (!blockable(e.op)) break;
    }
    std::uint32_t seq_next = 0;  // seq of the entry after i, and whether it is blockable
    bool next_blockable = false;
    if (end < fw_.nwords) {
        seq_next = code[end].seq;
        next_blockable = blockable(code[end].op);
    }
    for (std::uint32_t i = end; i-- > first;) {
        code[i].seq = next_blockable ? static_cast<std::uint8_t>(std::min(kMaxSeq, seq_next + 1)) : 0;
        seq_next = code[i].seq;
        next_blockable = blockable(code[i].op);
    }
}

// A translated block's load outside the RAM window, with the run's state as the interpreter's
// slow path would have saved it (its fetch counted, pc the instruction after it or, in a delay
// slot, the branch's destination).
std::uint32_t Mips32Core::translated_io_load(JitContext* ctx, std::uint32_t vaddr, std::uint32_t size,
                                             std::uint64_t cycles, std::uint32_t pc_after) {
    Mips32Core& c = *ctx->core;
    c.pc_ = pc_after;
    c.npc_ = pc_after + 4;
    c.in_slot_ = false;
    c.cycles_ = cycles;
    const std::uint64_t limit = c.limit_, generation = c.jit_->generation();
    const FetchWindow fw = c.fw_;
    const std::uint8_t* const ram = c.ram_host_;
    const std::uint32_t ram_vbase = c.ram_vbase_, ram_size = c.ram_size_, ram_mask = c.ram_mask_;
    std::uint32_t v = 0;
    if (c.load_slow(vaddr, static_cast<int>(size), v) != Access::Ok) return JitContext::kIoFailed;
    ctx->value = v;
    // Anything the translated code relies on that the access moved: leave.
    const bool changed = c.cycles_ != cycles || c.limit_ != limit || c.pc_ != pc_after ||
                         c.npc_ != pc_after + 4 || c.stop_requested_ || c.jit_->generation() != generation ||
                         c.fw_.code != fw.code || c.fw_.vbase != fw.vbase || c.fw_.cost != fw.cost ||
                         c.ram_host_ != ram || c.ram_vbase_ != ram_vbase || c.ram_size_ != ram_size ||
                         c.ram_mask_ != ram_mask;
    return changed ? JitContext::kIoChanged : 0;
}

// Before a translation: the entries from `idx` on decoded up to the branch that ends the
// block, and its delay slot (decoding stops at a branch; the slot is decoded on its fetch).
void Mips32Core::decode_ahead(std::uint32_t idx) {
    for (std::uint32_t i = idx, n = 0; i < fw_.nwords && n < BlockTranslator::kMaxStraight + 2; ++i, ++n) {
        if (fw_.code[i].op == OP_UNDECODED) predecode(i);
        if (!blockable(fw_.code[i].op)) {
            if (i + 1 < fw_.nwords && fw_.code[i + 1].op == OP_UNDECODED) predecode(i + 1);
            return;
        }
    }
}

// The translation of the fetch window's entry `idx` (at `vaddr`), made now if it is pending.
JitBlock* Mips32Core::translation_at(std::uint32_t idx, std::uint32_t vaddr) {
    Decoded& e = fw_.code[idx];
    if (e.jit == BlockTranslator::kPending) {
        decode_ahead(idx);
        e.jit = jit_->translate(&e, fw_.nwords - idx, vaddr, fw_.cost, fw_.vbase, fw_.nwords * 4);
        if (e.jit == BlockTranslator::kRefused) {
            e.jit = BlockTranslator::kNone;
            e.heat = kCold;
        }
    }
    JitBlock* const b = jit_->find(e.jit, &e, vaddr);
    if (!b && e.jit != BlockTranslator::kNone) {  // thrown away since, or made at another address
        e.jit = BlockTranslator::kNone;
        e.heat = 0;
    }
    return b;
}

RunResult Mips32Core::step() {
    resume_bp_ = true;  // one instruction: a breakpoint on it does not stop it
    resume_bp_pc_ = pc_;
    return run(1);
}

const void* const* Mips32Core::labels_ = nullptr;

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
    // Set by the first run (the constructor's), before any board runs on
    // another thread; read-only from then on.
    if (labels_ != kLabels) labels_ = kLabels;

    std::uint32_t* const R = gpr_;
    std::uint8_t* const* const rpage = rpage_.get();
    WritePage* const wpage = wpage_.get();
    const bool watching = data_watch_ && hooks_ != nullptr;
    // Translated blocks do not ask about watchpoints: a watched run is interpreted.
    if (!busy_) look_at_busy();
    const bool translating = translate_ && busy_ && !watching;
    if (translating && !jit_) {
        jit_ = std::make_unique<BlockTranslator>();
        jctx_.core = this;
        jctx_.io_load = &Mips32Core::translated_io_load;
    }
    // The access a watchpoint stopped before runs now, without asking again.
    const bool watch_skip = resume_watch_ && resume_watch_pc_ == pc_;
    resume_watch_ = false;

    std::uint32_t pc, npc, cur = 0, idx = 0;
    std::uint64_t cycles, limit, slot_cycle, cur_cycle = 0;
    std::uint32_t fw_vbase, fw_nwords, fw_cost;
    Decoded* fw_code;
    const Decoded* d = nullptr;
    const char* const handler_base = static_cast<const char*>(kLabels[0]);
    // The block being run: its first entry and the cycle it was fetched at, its last entry
    // (null outside a block).
    const Decoded* blk_start = nullptr;
    const Decoded* blk_end = nullptr;
    std::uint64_t blk_cycle = 0;
    Decoded scratch{};  // a breakpointed instruction, decoded again
    // The counted-loop head just skipped (it executes next, without skipping again).
    std::uint32_t loop_pc = 0;
    std::uint64_t loop_cycle = kNoSlot;

#define LOAD()                                                                                          \
    (pc = pc_, npc = npc_, cycles = cycles_, limit = limit_, slot_cycle = in_slot_ ? cycles_ : kNoSlot, \
     fw_vbase = fw_.vbase, fw_nwords = fw_.nwords, fw_cost = fw_.cost, fw_code = fw_.code)
// After a slow path inside an instruction: everything but the delay-slot record, which
// belongs to the instruction still executing.
#define RELOAD()                                                                                           \
    (pc = pc_, npc = npc_, cycles = cycles_, limit = limit_, fw_vbase = fw_.vbase, fw_nwords = fw_.nwords, \
     fw_cost = fw_.cost, fw_code = fw_.code)
// Inside a block: work out the state the full dispatch would have kept, and leave the block.
#define SYNC()                                                              \
    do {                                                                    \
        if (blk_end) {                                                      \
            idx = static_cast<std::uint32_t>(d - fw_code);                  \
            cur = fw_vbase + 4 * idx;                                       \
            pc = cur + 4;                                                   \
            npc = cur + 8;                                                  \
            cur_cycle = blk_cycle + std::uint64_t(d - blk_start) * fw_cost; \
            cycles = cur_cycle + fw_cost;                                   \
            blk_end = nullptr;                                              \
        }                                                                   \
    } while (0)
#define SAVE()                                                                     \
    do {                                                                           \
        SYNC();                                                                    \
        pc_ = pc, npc_ = npc, in_slot_ = (cycles == slot_cycle), cycles_ = cycles; \
    } while (0)
// Is the instruction being executed a delay slot? (after SYNC)
#define IN_SLOT() (cur_cycle == slot_cycle)
#define HANDLER(e) (static_cast<const void*>(handler_base + (e)->handler))
// The fetched entry d starts a block when straight-line code follows it and the whole block
// fits before the attention point.
#define START_BLOCK()                                       \
    do {                                                    \
        if (d->seq && cycles + d->seq * fw_cost <= limit) { \
            blk_start = d;                                  \
            blk_cycle = cur_cycle;                          \
            blk_end = d + d->seq;                           \
        }                                                   \
    } while (0)
// Fetch the next instruction and jump to its handler: inside a block the next entry, else
// through the checks (attention limit, fetch window), perhaps starting a block.
#define NEXT()                                                    \
    do {                                                          \
        if (d < blk_end) {                                        \
            ++d;                                                  \
            goto* HANDLER(d);                                     \
        }                                                         \
        SYNC();                                                   \
        if (__builtin_expect(cycles >= limit, 0)) goto attention; \
        idx = rotr2(pc - fw_vbase); /* misaligned pc fails too */ \
        if (__builtin_expect(idx >= fw_nwords, 0)) goto refill;   \
        d = fw_code + idx;                                        \
        cur_cycle = cycles;                                       \
        cycles += fw_cost;                                        \
        cur = pc;                                                 \
        pc = npc;                                                 \
        npc += 4;                                                 \
        if (cur_cycle != slot_cycle) {                            \
            if (d->jit) goto translated;                          \
            START_BLOCK();                                        \
        }                                                         \
        goto* HANDLER(d);                                         \
    } while (0)
// Raise an exception for the current instruction; stop the run if the hook says so.
#define EXC(code, bad, ce)                                   \
    do {                                                     \
        SYNC();                                              \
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
// A loop: a taken branch backwards warms its target up for translation (NOTE_LOOP).
#define BRANCH(cond)                          \
    do {                                      \
        if (cond) {                           \
            npc = pc + d->imm;                \
            if (s32(d->imm) < 0) NOTE_LOOP(); \
        }                                     \
        slot_cycle = cycles;                  \
    } while (0)
#define NOTE_LOOP()                                                                          \
    do {                                                                                     \
        if (translating) {                                                                   \
            const std::uint32_t t_ = rotr2(npc - fw_vbase);                                  \
            if (t_ < fw_nwords) {                                                            \
                Decoded& h_ = fw_code[t_];                                                   \
                if (h_.jit == BlockTranslator::kNone && h_.heat < kHot && ++h_.heat == kHot) \
                    h_.jit = BlockTranslator::kPending;                                      \
            }                                                                                \
        }                                                                                    \
    } while (0)
#define NOTE_ENTRY(t)                                                                          \
    do {                                                                                       \
        Decoded& h_ = fw_code[t];                                                              \
        if (h_.jit == BlockTranslator::kNone && h_.heat < kHotEntry && ++h_.heat == kHotEntry) \
            h_.jit = BlockTranslator::kPending;                                                \
    } while (0)
#define NOTE_JUMP()                                         \
    do {                                                    \
        if (translating) {                                  \
            const std::uint32_t t_ = rotr2(npc - fw_vbase); \
            if (t_ < fw_nwords) NOTE_ENTRY(t_);             \
        }                                                   \
    } while (0)
#define BRANCH_LIKELY(cond)                                   \
    do {                                                      \
        if (cond) {                                           \
            npc = pc + d->imm;                                \
            if (s32(d->imm) < 0) NOTE_LOOP();                 \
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
        NOTE_JUMP();         \
        slot_cycle = cycles; \
    } while (0)
// The one hook of the load/store path, before the access: the debugger's watchpoints.
#define WATCH(a, size, write)                                                   \
    do {                                                                        \
        if (__builtin_expect(watching, 0)) {                                    \
            SYNC(); /* leaves a block: cur and cur_cycle are the access's */    \
        }                                                                       \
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
// Loads and stores, the one place every data access goes through: RAM in kseg0/kseg1
// directly; other RAM and flash through the page tables; everything else through
// load_slow/store_slow (the IoBus). A store drops the decoded entry of the word it writes
// when the page holds decoded code.
#define LOAD_MEM(a, size, T, v)                                    \
    do {                                                           \
        WATCH(a, size, false);                                     \
        const std::uint32_t o_ = ((a)&ram_mask_) - ram_vbase_;     \
        std::uint8_t* p_;                                          \
        if (__builtin_expect(o_ < ram_size_, 1)) {                 \
            p_ = ram_host_ + o_;                                   \
        } else {                                                   \
            p_ = rpage[(a) >> 12];                                 \
            if (p_) {                                              \
                if (wpage[(a) >> 12].host) retarget_ram_window(a); \
                p_ += (a)&0xFFF;                                   \
            }                                                      \
        }                                                          \
        if (__builtin_expect(p_ != nullptr, 1)) {                  \
            T t_;                                                  \
            std::memcpy(&t_, p_, sizeof(T));                       \
            v = static_cast<std::uint32_t>(t_);                    \
        } else {                                                   \
            std::uint32_t u_ = 0;                                  \
            SAVE();                                                \
            const Access r_ = load_slow(a, size, u_);              \
            RELOAD();                                              \
            if (r_ != Access::Ok) EXC(ExcCode::DBE, 0, 0);         \
            v = static_cast<std::uint32_t>(static_cast<T>(u_));    \
        }                                                          \
    } while (0)
#define STORE_MEM(a, size, T, v)                                                     \
    do {                                                                             \
        WATCH(a, size, true);                                                        \
        const std::uint32_t o_ = ((a)&ram_mask_) - ram_vbase_;                       \
        const T t_ = static_cast<T>(v);                                              \
        if (__builtin_expect(o_ < ram_size_, 1)) {                                   \
            std::memcpy(ram_host_ + o_, &t_, sizeof(T));                             \
            if (ram_code_pages_[o_ >> 12]) forget_decoded(ram_code_[o_ >> 2], true); \
        } else if (const WritePage& w_ = wpage[(a) >> 12]; w_.host) {                \
            std::memcpy(w_.host + ((a)&0xFFF), &t_, sizeof(T));                      \
            forget_decoded(w_.code[((a)&0xFFF) >> 2], true);                         \
            retarget_ram_window(a);                                                  \
        } else {                                                                     \
            SAVE();                                                                  \
            const Access r_ = store_slow(a, size, v);                                \
            RELOAD();                                                                \
            if (r_ != Access::Ok) EXC(ExcCode::DBE, 0, 0);                           \
        }                                                                            \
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

// A block start outside a delay slot that loops have warmed up (MipsDecoded::jit set): its
// translation, made at the first start after kHot loops back to it, runs if the whole of it
// fits before the attention point; where it stops early, the interpreter goes on inside the
// block at the instruction it handed back.
translated : {
    JitBlock* const b = translating ? translation_at(idx, cur) : nullptr;
    if (b && cur_cycle + std::uint64_t(b->total) * fw_cost <= limit) {
        const std::uint64_t entry_cycle = cur_cycle;
        jctx_.cycles = cur_cycle;
        jctx_.limit = limit;
        jctx_.ram_host = ram_host_;
        jctx_.ram_code_pages = ram_code_pages_;
        jctx_.ram_mask = ram_mask_;
        jctx_.ram_vbase = ram_vbase_;
        jctx_.ram_size = ram_size_;
        ++translated_calls_;
        const std::uint64_t generation = jit_->generation();
        const std::uint32_t k = b->code(R, &jctx_);
        if (k == kJitAfterIo) {  // a load's callback changed the run: go on from the core's state
            RELOAD();
            NEXT();
        }
        // A block that, called from here, keeps coming back after a few instructions to what
        // stays interpreted (a poll of an SFR at its start, an exit to code that cannot be
        // translated) is left to the interpreter: calling it only costs.
        const bool short_run =
            jctx_.cycles - entry_cycle < BlockTranslator::kShortRun * std::uint64_t(fw_cost);
        bool to_interpreted = false;
        if (k == kJitNext) {
            const std::uint32_t t = rotr2(jctx_.pc - fw_vbase);
            to_interpreted = t >= fw_nwords || fw_code[t].heat == kCold;
        } else {
            to_interpreted = jctx_.pc == b->vaddr;  // its first instruction handed back
        }
        if (short_run && to_interpreted) {
            if (++b->futile >= BlockTranslator::kMaxFutile) {
                Decoded& e = fw_code[rotr2(b->vaddr - fw_vbase)];
                e.jit = BlockTranslator::kNone;
                e.heat = kCold;
            }
        } else if (!short_run && b->futile) {
            --b->futile;
        }
        if (k == kJitNext) {
            pc = jctx_.pc;
            npc = pc + 4;
            cycles = jctx_.cycles;
            // A block ended where another could go on: that one warmed up (made once it is
            // hot and its instructions are decoded), and the exit pointed at it if it exists
            // (a jump through a register: the jump table).
            const std::uint32_t t = rotr2(pc - fw_vbase);
            if (t < fw_nwords) {
                Decoded& n = fw_code[t];
                if (n.op != OP_UNDECODED) NOTE_ENTRY(t);
                if (n.jit != BlockTranslator::kNone) {
                    const JitBlock* const to = translation_at(t, pc);
                    if (to && jit_->generation() == generation) {
                        if (jctx_.exit_site)
                            jit_->chain(jctx_.exit_site, *to);
                        else
                            jit_->note_jump(*to);
                    }
                }
            }
            NEXT();
        }
        // The instruction at jctx_.pc is the interpreter's (blocks chain only inside one
        // fetch window, so it lies in this one).
        cur = jctx_.pc;
        cur_cycle = jctx_.cycles;
        cycles = cur_cycle + fw_cost;
        idx = rotr2(cur - fw_vbase);
        if (__builtin_expect(idx >= fw_nwords, 0)) {  // never: a fault of the translator's, said as one
            pc_ = cur, npc_ = cur + 4, in_slot_ = false, cycles_ = cur_cycle;
            out = RunResult{StopReason::Unsupported, cur, "translated code left its fetch window"};
            goto done;
        }
        d = fw_code + idx;
        if (k == kJitHandBackSlot) {
            pc = jctx_.npc;
            npc = pc + 4;
            slot_cycle = cur_cycle;
        } else {
            pc = cur + 4;
            npc = cur + 8;
        }
        goto* HANDLER(d);
    }
    START_BLOCK();
    goto* HANDLER(d);
}

refill:
    SAVE();
    if (!refill_fetch_window(out)) goto done;
    LOAD();
    if (translating) {  // code entered from another region (a call into RAM) warms up too
        const std::uint32_t t_ = rotr2(pc - fw_vbase);
        if (t_ < fw_nwords) NOTE_ENTRY(t_);
    }
    NEXT();

L_UNDECODED:
    SYNC();
    predecode(idx);
    d = fw_code + idx;
    goto* HANDLER(d);
L_BKPT : {
    SYNC();
    const bool resumed = bp_skip && cur == bp_skip_pc && cur_cycle == bp_skip_cycle;
    if (breakpoints_.count(cur) && !resumed) {
        UNFETCH();
        SAVE();
        resume_bp_ = true;
        resume_bp_pc_ = cur;
        out = RunResult{StopReason::Breakpoint, cur, ""};
        goto done;
    }
    // A counted-loop head: skip passes, then look at interrupts and the timer as a new run
    // would before it executes the head (which then does not skip again).
    if (!resumed && !IN_SLOT() && !(cur == loop_pc && cur_cycle == loop_cycle) && !loops_.empty()) {
        const auto loop = loops_.find(cur);
        if (loop != loops_.end()) {
            UNFETCH();
            SAVE();
            skip_counted_loop(loop->second);
            loop_pc = pc_;
            loop_cycle = cycles_;
            LOAD();
            limit = 0;
            NEXT();
        }
    }
    scratch = decode(ld32(fw_.host + idx * 4));
    d = &scratch;
    goto* kLabels[d->op];
}

L_NOP:
    NEXT();
L_RI:
    SYNC();
    EXC(ExcCode::RI, 0, 0);
L_CPU:
    SYNC();
    EXC(ExcCode::CpU, 0, static_cast<int>(d->imm));
L_SDBBP:
L_DERET:
    SYNC();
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
    SYNC();
    JUMP(R[d->rs]);
    NEXT();
L_JALR : {
    SYNC();
    const std::uint32_t t = R[d->rs];
    R[d->rd] = cur + 8;
    JUMP(t);
    NEXT();
}
L_J:
    SYNC();
    JUMP((pc & 0xF0000000u) | d->imm);
    NEXT();
L_JAL:
    SYNC();
    R[31] = cur + 8;
    JUMP((pc & 0xF0000000u) | d->imm);
    NEXT();
L_B:
    SYNC();
    BRANCH(true);
    NEXT();
L_BEQ:
    SYNC();
    BRANCH(R[d->rs] == R[d->rt]);
    NEXT();
L_BNE:
    SYNC();
    BRANCH(R[d->rs] != R[d->rt]);
    NEXT();
L_BLEZ:
    SYNC();
    BRANCH(s32(R[d->rs]) <= 0);
    NEXT();
L_BGTZ:
    SYNC();
    BRANCH(s32(R[d->rs]) > 0);
    NEXT();
L_BLTZ:
    SYNC();
    BRANCH(s32(R[d->rs]) < 0);
    NEXT();
L_BGEZ:
    SYNC();
    BRANCH(s32(R[d->rs]) >= 0);
    NEXT();
L_BLTZAL : {
    SYNC();
    const bool c = s32(R[d->rs]) < 0;
    R[31] = cur + 8;
    BRANCH(c);
    NEXT();
}
L_BGEZAL : {
    SYNC();
    const bool c = s32(R[d->rs]) >= 0;
    R[31] = cur + 8;
    BRANCH(c);
    NEXT();
}
L_BEQL:
    SYNC();
    BRANCH_LIKELY(R[d->rs] == R[d->rt]);
    NEXT();
L_BNEL:
    SYNC();
    BRANCH_LIKELY(R[d->rs] != R[d->rt]);
    NEXT();
L_BLEZL:
    SYNC();
    BRANCH_LIKELY(s32(R[d->rs]) <= 0);
    NEXT();
L_BGTZL:
    SYNC();
    BRANCH_LIKELY(s32(R[d->rs]) > 0);
    NEXT();
L_BLTZL:
    SYNC();
    BRANCH_LIKELY(s32(R[d->rs]) < 0);
    NEXT();
L_BGEZL:
    SYNC();
    BRANCH_LIKELY(s32(R[d->rs]) >= 0);
    NEXT();
L_BLTZALL : {
    SYNC();
    const bool c = s32(R[d->rs]) < 0;
    R[31] = cur + 8;
    BRANCH_LIKELY(c);
    NEXT();
}
L_BGEZALL : {
    SYNC();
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
    R[d->rd] = gpr_[kRegHi];
    NEXT();
L_MFLO:
    R[d->rd] = gpr_[kRegLo];
    NEXT();
L_MTHI:
    gpr_[kRegHi] = R[d->rs];
    NEXT();
L_MTLO:
    gpr_[kRegLo] = R[d->rs];
    NEXT();
L_MULT : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    gpr_[kRegLo] = static_cast<std::uint32_t>(p);
    gpr_[kRegHi] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
    NEXT();
}
L_MULTU : {
    const std::uint64_t p = std::uint64_t(R[d->rs]) * R[d->rt];
    gpr_[kRegLo] = static_cast<std::uint32_t>(p);
    gpr_[kRegHi] = static_cast<std::uint32_t>(p >> 32);
    NEXT();
}
L_DIV : {
    // Division by zero and INT_MIN / -1 leave LO = rs, HI = 0 (what QEMU does).
    const std::int32_t a = s32(R[d->rs]), b = s32(R[d->rt]);
    if (b == 0 || (a == INT32_MIN && b == -1)) {
        gpr_[kRegLo] = static_cast<std::uint32_t>(a);
        gpr_[kRegHi] = 0;
    } else {
        gpr_[kRegLo] = static_cast<std::uint32_t>(a / b);
        gpr_[kRegHi] = static_cast<std::uint32_t>(a % b);
    }
    NEXT();
}
L_DIVU : {
    const std::uint32_t a = R[d->rs], b = R[d->rt];
    if (b == 0) {
        gpr_[kRegLo] = a;
        gpr_[kRegHi] = 0;
    } else {
        gpr_[kRegLo] = a / b;
        gpr_[kRegHi] = a % b;
    }
    NEXT();
}
L_MADD : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    const std::uint64_t r = acc(gpr_[kRegHi], gpr_[kRegLo]) + static_cast<std::uint64_t>(p);
    gpr_[kRegLo] = static_cast<std::uint32_t>(r);
    gpr_[kRegHi] = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MADDU : {
    const std::uint64_t r = acc(gpr_[kRegHi], gpr_[kRegLo]) + std::uint64_t(R[d->rs]) * R[d->rt];
    gpr_[kRegLo] = static_cast<std::uint32_t>(r);
    gpr_[kRegHi] = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MSUB : {
    const std::int64_t p = std::int64_t(s32(R[d->rs])) * s32(R[d->rt]);
    const std::uint64_t r = acc(gpr_[kRegHi], gpr_[kRegLo]) - static_cast<std::uint64_t>(p);
    gpr_[kRegLo] = static_cast<std::uint32_t>(r);
    gpr_[kRegHi] = static_cast<std::uint32_t>(r >> 32);
    NEXT();
}
L_MSUBU : {
    const std::uint64_t r = acc(gpr_[kRegHi], gpr_[kRegLo]) - std::uint64_t(R[d->rs]) * R[d->rt];
    gpr_[kRegLo] = static_cast<std::uint32_t>(r);
    gpr_[kRegHi] = static_cast<std::uint32_t>(r >> 32);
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
    SYNC();
    EXC(ExcCode::Sys, 0, 0);
L_BREAK:
    SYNC();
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
        forget_decoded(w.code[(aw & 0xFFF) >> 2], true);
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
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    NEXT();  // no caches

// ---- CP0 ----
L_MFC0 : {
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    std::uint32_t v;
    SLOW(v = cp0(d->rd, static_cast<int>(d->imm)));
    R[d->rt] = v;
    NEXT();
}
L_MTC0 : {
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    const std::uint32_t v = R[d->rt];
    SLOW(set_cp0(d->rd, static_cast<int>(d->imm), v));
    NEXT();
}
L_DI:
L_EI : {
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    const std::uint32_t old = status_;
    SLOW(set_status(d->op == OP_EI ? (old | ST_IE) : (old & ~ST_IE)));
    R[d->rt] = old;
    NEXT();
}
L_RDPGPR : {
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    R[d->rd] = read_gpr_set((srsctl_ >> 6) & 0xF, d->rt);
    NEXT();
}
L_WRPGPR : {
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    write_gpr_set((srsctl_ >> 6) & 0xF, d->rd, R[d->rt]);
    NEXT();
}
L_RDHWR : {
    SYNC();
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
    SYNC();
    if (user_mode() && !(status_ & ST_CU0)) EXC(ExcCode::CpU, 0, 0);
    SLOW(do_eret());
    NEXT();
L_WAIT:
    SYNC();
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
#undef SYNC
#undef HANDLER
#undef START_BLOCK
#undef NOTE_LOOP
#undef NOTE_ENTRY
#undef NOTE_JUMP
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
