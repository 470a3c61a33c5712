// MIPS32 release 2 interpreter core, as the M4K in the PIC32MX470F512H has it:
// little-endian, fixed-mapping MMU, no caches, no FPU, EIC interrupt interface.
//
// Self-contained: depends on nothing else in sim/. The chip model plugs in through
// MemoryRegion (RAM and flash, direct host pointers), IoBus (everything else, e.g. the SFRs)
// and CoreHooks (exceptions, the core's own interrupt outputs).
//
// Kernel mode is assumed for address checks: user-mode (UM = 1) accesses to kseg0/1 are
// not refused; COP0 instructions in user mode do raise CpU.
//
// Time: the core counts SYSCLK cycles. An instruction costs the fetch cost of the region it
// is fetched from (1 for RAM, 1 + PFMWS for flash with prefetch off). CP0 Count runs at half
// that rate, as on the M4K.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/core/mips_jit.h"

namespace sim {

class Mips32Core;
class StateWriter;
class StateReader;

// One pre-decoded instruction (internal to the core; public only so regions can hold them).
// `handler` is where the interpreter's code for `op` lies, as an offset from its first
// handler (direct threading: the dispatch jumps there without looking the operation up).
// `seq` counts the straight-line instructions that follow it (no branch, no CP0 access,
// nothing that stops): the interpreter runs them as one block. `jit` is the translated block
// that starts here (see mips_jit.h; 0: none), `heat` how often a branch looped back here
// before it was translated.
struct MipsDecoded {
    std::uint8_t op, rs, rt, rd;
    std::uint32_t imm;
    std::int32_t handler;
    std::uint8_t seq;
    std::uint8_t heat;
    std::uint16_t jit;
};
static_assert(sizeof(MipsDecoded) == 16, "decoded entries stay 16 bytes");

// Slow-path bus for everything that is not a MemoryRegion (the SFR block at physical
// 0x1F80_0000..0x1F8F_FFFF in particular). Addresses are physical.
//
// Sub-word accesses: `phys` is the exact byte address and `size` is 1, 2 or 4; the address
// is naturally aligned for the size (the core raises address errors itself). The value is
// right-justified: a byte store to 0x1F88_1001 arrives as write(0x1F88_1001, 1, byte), and
// a halfword read returns the two bytes at phys, phys+1 in bits 15:0 (little-endian).
// LWL/LWR read the aligned word (size 4); SWL/SWR write each byte they cover (size 1).
//
// Return false for "nothing there": the core then raises a bus error (DBE).
// Callbacks may call Mips32Core::request_stop(), set_interrupt_request(), set_fetch_cost()
// and cycles(); cycles() then includes the cost of the instruction doing the access.
struct IoBus {
    virtual ~IoBus() = default;
    virtual bool read(std::uint32_t phys, int size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t phys, int size, std::uint32_t value) = 0;
};

// RAM or flash the core reaches directly. Base and size must be multiples of 4 KB.
// The host memory stays owned by the caller; after writing it from the host side (loading
// an image, flash programming), call Mips32Core::invalidate_code() for that range.
struct MemoryRegion {
    std::uint32_t phys_base = 0;
    std::uint32_t size = 0;
    std::uint8_t* host = nullptr;
    bool writable = false;         // stores into a read-only region are a bus error (DBE)
    std::uint32_t fetch_cost = 1;  // SYSCLK cycles per instruction fetched from here
};

// MIPS exception codes (Cause.ExcCode).
enum class ExcCode : std::uint8_t {
    Int = 0,
    AdEL = 4,
    AdES = 5,
    IBE = 6,
    DBE = 7,
    Sys = 8,
    Bp = 9,
    RI = 10,
    CpU = 11,
    Ov = 12,
    Tr = 13,
};

struct ExceptionInfo {
    ExcCode code;
    std::uint32_t pc;  // the faulting instruction (not the branch, for a delay slot)
    bool in_delay_slot;
    std::uint32_t bad_vaddr;  // AdEL/AdES only
    int coprocessor;          // CpU only
};

enum class ExceptionAction {
    Take,  // architectural behaviour: EPC, Cause, EXL, vector
    Skip,  // the hook handled it (e.g. a test harness's syscall): go on with the next
           // instruction as if the faulting one had completed. For instruction-fetch
           // faults (AdEL/IBE on fetch) there is nothing to skip: treated as Take.
    Stop,  // stop run() before the faulting instruction (StopReason::Exception)
};

// Optional observer. Not on the fast path.
struct CoreHooks {
    virtual ~CoreHooks() = default;
    virtual ExceptionAction on_exception(Mips32Core&, const ExceptionInfo&) { return ExceptionAction::Take; }
    // The core's own interrupt outputs changed: the timer (Cause.TI) and the two software
    // interrupts (Cause.IP1..0). In EIC mode they reach the CPU only through the external
    // interrupt controller (on the PIC32: CTIF, CS0IF, CS1IF).
    virtual void on_interrupt_outputs(Mips32Core&, bool timer, unsigned software) {
        (void)timer;
        (void)software;
    }
    // A CP0 register the M4K model does not implement was read (as 0) or written (ignored).
    virtual void on_unimplemented_cp0(Mips32Core&, int reg, int sel, bool write) {
        (void)reg;
        (void)sel;
        (void)write;
    }
    // The core arrived at the head of a counted loop (add_counted_loop), before it skips
    // passes: the place to bring the world around the core up to cycles() (the chip runs its
    // peripherals' events, which may request an interrupt). Any IoBus-callback call is allowed.
    virtual void on_counted_loop(Mips32Core&) {}
    // Right after on_counted_loop: the first cycle at which something outside the core may
    // next happen (a peripheral's event falls due). A call loop's passes are skipped only up
    // to it, so that the world around the core is brought up to date at the same pass as
    // executing them would. ~0: nothing is due.
    virtual std::uint64_t quiet_until_cycle(Mips32Core&) { return ~0ull; }
    // The program is about to load or store `size` bytes at `vaddr` (set_data_watch(true)
    // only): the place for a debugger's data watchpoints. True stops the run before the
    // instruction executes (StopReason::Watchpoint, pc() at it, in its delay slot if it is
    // one): what gdb expects of a MIPS watchpoint, which it steps over itself. The run or
    // step after such a stop, from the same pc, executes the instruction without asking.
    virtual bool on_data_access(Mips32Core&, std::uint32_t vaddr, int size, bool write) {
        (void)vaddr;
        (void)size;
        (void)write;
        return false;
    }
};

enum class StopReason {
    Budget,         // the cycle budget is used up
    Breakpoint,     // pc() is a breakpoint address; the instruction has not executed
    Wait,           // the core executed WAIT and idles until an interrupt request
    StopRequested,  // request_stop() (e.g. by an IoBus callback doing a software reset)
    Watchpoint,     // CoreHooks::on_data_access said stop; pc() is the load or store, not executed
    Exception,      // CoreHooks::on_exception returned Stop; pc() is the faulting instruction
    Unsupported,    // something this model cannot continue from (MIPS16e, EJTAG debug mode)
};

struct RunResult {
    StopReason reason;
    std::uint32_t pc;
    const char* detail;  // for Unsupported, what it was; otherwise ""
};

struct CoreConfig {
    // Shadow register sets besides the normal one (SRSCtl.HSS).
    int shadow_sets = 1;
};

class Mips32Core {
public:
    // CP0 register numbers (register, select) used by the model.
    static constexpr int HWREna = 7, BadVAddr = 8, Count = 9, Compare = 11, Status = 12, Cause = 13, EPC = 14,
                         PRId = 15, Config = 16, LLAddr = 17, Debug = 23, ErrorEPC = 30, DESAVE = 31;
    // Selects: IntCtl (12,1), SRSCtl (12,2), SRSMap (12,3), EBase (15,1), Config1..3 (16,1..3).

    // Status bits
    static constexpr std::uint32_t ST_IE = 1u << 0, ST_EXL = 1u << 1, ST_ERL = 1u << 2, ST_UM = 1u << 4,
                                   ST_IM_SHIFT = 8, ST_IPL_SHIFT = 10, ST_NMI = 1u << 19, ST_SR = 1u << 20,
                                   ST_BEV = 1u << 22, ST_CU0 = 1u << 28;
    // Cause bits
    static constexpr std::uint32_t CA_EXC_SHIFT = 2, CA_IP_SHIFT = 8, CA_RIPL_SHIFT = 10, CA_IV = 1u << 23,
                                   CA_DC = 1u << 27, CA_CE_SHIFT = 28, CA_TI = 1u << 30, CA_BD = 1u << 31;

    // Reset values (documented in mips_core.cpp).
    static constexpr std::uint32_t kResetVector = 0xBFC00000u;
    static constexpr std::uint32_t kPRId = 0x00018765u;
    static constexpr std::uint32_t kConfig = 0xA4210582u;
    static constexpr std::uint32_t kConfig1 = 0x80000006u;
    static constexpr std::uint32_t kConfig2 = 0x80000000u;
    static constexpr std::uint32_t kConfig3 = 0x00000160u;
    static constexpr std::uint32_t kStatusReset = ST_BEV | ST_ERL;

    explicit Mips32Core(CoreConfig config = {});
    ~Mips32Core();
    Mips32Core(const Mips32Core&) = delete;
    Mips32Core& operator=(const Mips32Core&) = delete;

    // ---- wiring (before running) ----
    int add_region(const MemoryRegion& region);  // returns the region id
    void set_io_bus(IoBus* bus) { io_ = bus; }
    void set_hooks(CoreHooks* hooks) { hooks_ = hooks; }
    void set_fetch_cost(int region_id, std::uint32_t cycles);  // e.g. from CHECON.PFMWS
    // The region's bytes move to `host` (the same contents: its decoded code
    // stays), e.g. a copy of shared flash that is about to be written.
    void move_region(int region_id, std::uint8_t* host);
    // Host-side writes into region memory must be followed by this (stores done by the core
    // itself are tracked).
    void invalidate_code(std::uint32_t phys, std::uint32_t size);
    void invalidate_all_code();

    // ---- control ----
    // Core reset: PC = 0xBFC00000, CP0 to its reset table, GPRs/HI/LO zero, wait state,
    // interrupt requests, pending NMI and stop requests cleared. The cycle count keeps running.
    void reset();
    RunResult run(std::uint64_t cycle_budget);
    RunResult step();     // exactly one instruction (or the entry into a pending interrupt plus
                          // the first instruction of its handler); a breakpoint on the current
                          // instruction does not stop it
    void request_stop();  // ends run() after the current instruction; made while not
                          // running, it stops the next run() before its first instruction
    void raise_nmi();     // taken at the next instruction boundary (at once if not running)

    // External interrupt controller (Config3.VEIC = 1): the requested interrupt's vector
    // number, priority level (RIPL, 1..63; 0 = none) and shadow set.
    void set_interrupt_request(int vector, int priority, int shadow_set = 0);
    void clear_interrupt_request() { set_interrupt_request(0, 0, 0); }

    // Breakpoints on virtual addresses, checked before the instruction executes. The run
    // after a breakpoint stop (with the pc unchanged) executes that instruction instead of
    // stopping again; any other run stops there, including one that starts at it.
    void add_breakpoint(std::uint32_t vaddr);
    void remove_breakpoint(std::uint32_t vaddr);
    void clear_breakpoints();
    // Data watch: while on, every load and store the program makes (not read_memory and
    // write_memory) calls CoreHooks::on_data_access before it is made. Off, the load/store
    // path pays one predictable branch on a flag. Takes effect at the next run() or step().
    void set_data_watch(bool on) { data_watch_ = on; }

    // Block translation (on by default where the host has a translator, x86-64): the blocks
    // that loops come back to run as host code (mips_jit.h), with the same results, cycle
    // counts and stops as the interpreter. Off, everything is interpreted. Takes effect at
    // the next run() or step().
    void set_translation(bool on) { translate_ = on && BlockTranslator::available(); }
    bool translation() const { return translate_; }
    // Translation once the core is busy (a board's default): a core that spends most of its
    // time in skipped delay loops and polls (a transmitter between packets) runs a few hundred
    // instructions now and then, which cost less interpreted than translated, once per board,
    // into host code that falls out of the cache before it runs again. From the first window
    // of BUSY_WINDOW cycles in which it executed at least a BUSY_SHARE-th of them, the core
    // translates as set_translation says. Results are the same either way.
    static constexpr std::uint64_t BUSY_WINDOW = 8'000'000;  // 0.1 s at 80 MHz
    static constexpr std::uint64_t BUSY_SHARE = 8;
    void set_translation_when_busy(bool on) {
        when_busy_ = on;
        busy_ = !on;
        window_start_ = cycles_;
        window_skipped_ = skipped_cycles_;
    }
    bool translating_now() const { return translate_ && busy_; }
    std::uint64_t translated_calls() const { return translated_calls_; }  // translations run

    // Counted delay loops, skipped inside the core instead of executed. At `vaddr` starts a
    // loop of `insns_per_pass` instructions (fetched from the head's region) whose only effect
    // is to count GPR `counter` down by one per pass until it is zero. Arriving at the head
    // (not as a delay slot, not as the instruction a step or a breakpoint resume executes),
    // the core calls CoreHooks::on_counted_loop, then runs every pass but the last at once, as
    // many as fit in the run's budget: the counter drops by that many and the cycle count
    // grows by their fetches. Then it looks at interrupts and the timer, as at the start of a
    // run, and executes the head. A breakpoint at the same address takes precedence.
    void add_counted_loop(std::uint32_t vaddr, int counter, std::uint32_t insns_per_pass);
    // A loop of calls to a counted loop, as `for (i = 0; i < n; ++i) delay(P)` compiles:
    //     head: jal callee; addiu i, i, 1; sltu flag, i, n; bnez(l) flag, head; li arg, P
    // where `callee` is a counted loop (added with add_counted_loop) on register `arg`, followed
    // by jr ra; nop. Arriving at the head with arg = P and i < n (on_counted_loop is not called
    // here: at the callee's head, as when the calls are made one by one), the core
    // runs every pass but the last at once, as many as fit in the run's budget, before the
    // timer comes due and before CoreHooks::quiet_until_cycle, and none while an interrupt, an
    // NMI or a stop is requested: i grows by that many, ra, flag and arg are left as a pass
    // leaves them and the cycle count grows by the passes' fetches (8 P + 7 instructions each).
    struct CallLoop {
        std::uint32_t callee;  // the counted loop's head
        int i, n, flag, arg;
        std::uint32_t passes;  // P
    };
    void add_call_loop(std::uint32_t vaddr, const CallLoop& loop);
    void clear_counted_loops();
    // While the core sits in a counted loop (or a call loop's callee) with nothing requested:
    // the cycle before which it will certainly still be there, executing nothing but the loop,
    // if nothing outside it happens (a lower bound; the timer's due cycle at most). cycles()
    // when it is not in one. A board can be left unstepped until then.
    std::uint64_t quiet_cycles() const;

    // ---- state ----
    std::uint64_t cycles() const { return cycles_; }
    void add_idle_cycles(std::uint64_t n);  // time passes with the core stalled (e.g. waiting)
    std::uint32_t pc() const { return pc_; }
    std::uint32_t next_pc() const { return npc_; }
    bool in_delay_slot() const { return in_slot_; }  // pc() is a branch delay slot
    void set_pc(std::uint32_t pc);                   // leaves any delay slot
    bool waiting() const { return waiting_; }
    std::uint32_t reg(int n) const { return gpr_[n & 31]; }
    void set_reg(int n, std::uint32_t v) {
        if ((n & 31) != 0) gpr_[n & 31] = v;
    }
    std::uint32_t hi() const { return gpr_[kRegHi]; }
    std::uint32_t lo() const { return gpr_[kRegLo]; }
    void set_hi(std::uint32_t v) { gpr_[kRegHi] = v; }
    void set_lo(std::uint32_t v) { gpr_[kRegLo] = v; }
    // CP0 as MFC0/MTC0 see it (mtc0 side effects included).
    std::uint32_t cp0(int reg, int sel = 0);
    void set_cp0(int reg, int sel, std::uint32_t value);

    // Debugger/harness memory access by virtual address, through regions and the IoBus
    // (IoBus side effects happen). Returns false where nothing answers.
    bool read_memory(std::uint32_t vaddr, void* dst, std::size_t len);
    bool write_memory(std::uint32_t vaddr, const void* src, std::size_t len);

    // Address translation of the fixed-mapping MMU (depends on Status.ERL for kuseg).
    std::uint32_t translate(std::uint32_t vaddr) const;

    // What a run changes (registers, HI/LO, pc and delay-slot state, CP0
    // with the timer's bases, the cycle count, pending requests), for a core
    // wired the same way; decoded and translated code is dropped on load.
    // Between runs only (std::logic_error inside one).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    using Decoded = MipsDecoded;
    // Large tables that start all zero come straight from the system's
    // zero pages (ZeroedPages), whatever the allocator's state: a page of
    // them takes memory only once something is written there.
    struct PagesDeleter {
        std::size_t bytes;
        void operator()(void* p) const;
    };
    template <typename T>
    using ZeroedArray = std::unique_ptr<T[], PagesDeleter>;
    template <typename T>
    static ZeroedArray<T> zeroed_array(std::size_t n);
    struct Region {
        MemoryRegion r;
        // One entry per word, zero (OP_UNDECODED) until the word is first
        // fetched. Allocated zeroed by the system: the pages of it that no
        // fetch reaches take no memory (a 512 KB flash holding 6 KB of code
        // costs some 24 KB of entries, not 2 MB, per board).
        ZeroedArray<Decoded> code;
        std::vector<std::uint8_t> code_pages;  // per 4 KB: some entry of it has been decoded
    };
    struct WritePage {
        std::uint8_t* host;
        Decoded* code;
    };
    struct FetchWindow {
        std::uint32_t vbase = 0, nwords = 0;
        Decoded* code = nullptr;
        const std::uint8_t* host = nullptr;
        std::uint32_t cost = 1;
        std::uint32_t phys_base = 0;
        int region = -1;
    };
    enum class Access : std::uint8_t { Ok, BusError };

    // slow paths of run()
    bool attention(RunResult& out, bool& entered_wait);
    bool refill_fetch_window(RunResult& out);  // false: stop with `out`
    bool fetch_fault(ExcCode code, std::uint32_t badvaddr, RunResult& out);

    // memory slow paths (return false after raising an exception)
    int find_region(std::uint32_t phys) const;
    Access load_slow(std::uint32_t vaddr, int size, std::uint32_t& value);
    Access store_slow(std::uint32_t vaddr, int size, std::uint32_t value);
    void rebuild_page_tables();
    void retarget_ram_window(std::uint32_t vaddr);
    void map_pages(std::uint32_t vbase, int region, std::uint32_t offset, std::uint32_t size);

    // exceptions and interrupts
    bool raise(ExcCode code, std::uint32_t cur, bool in_slot, std::uint32_t badvaddr = 0, int ce = 0);
    void enter_exception(ExcCode code, std::uint32_t restart, bool in_slot, int ce, bool interrupt);
    bool eic_mode() const;
    bool interrupt_deliverable() const;
    bool interrupt_wakes() const;
    void take_interrupt();
    void take_nmi();
    void update_attention();  // recompute limit_ after an interrupt-relevant change
    void set_status(std::uint32_t v);
    void do_eret();
    void switch_shadow_set(unsigned to);
    std::uint32_t read_gpr_set(unsigned set, int n) const;
    void write_gpr_set(unsigned set, int n, std::uint32_t v);

    // timer
    std::uint32_t count_now() const;
    void set_count(std::uint32_t v);
    void schedule_timer();
    void fire_timer();
    void notify_outputs();

    // decode
    static Decoded decode(std::uint32_t word);  // handler not set
    // An entry for `op` alone (OP_UNDECODED: decode on the next fetch; OP_BKPT: look here).
    static Decoded marker(std::uint8_t op) { return Decoded{op, 0, 0, 0, 0, handler_of(op), 0, 0, 0}; }
    static std::int32_t handler_of(std::uint8_t op) {
        return static_cast<std::int32_t>(static_cast<const char*>(labels_[op]) -
                                         static_cast<const char*>(labels_[0]));
    }
    static const void* const* labels_;    // the handlers by op, from the first run()
    void predecode(std::uint32_t first);  // fw_ entries from `first` on, up to a block's end
    std::uint32_t read_cause() const;
    std::uint32_t read_srsctl() const;
    bool user_mode() const { return (status_ & (ST_UM | ST_EXL | ST_ERL)) == ST_UM; }

    // ---- state ----
    // 0..31, 32 = sink for writes to $zero, then HI and LO (kRegHi, kRegLo: where translated
    // code finds them), rest padding
    std::uint32_t gpr_[40] = {};
    std::uint32_t pc_ = kResetVector, npc_ = kResetVector + 4;
    bool in_slot_ = false;
    bool waiting_ = false;
    bool ll_bit_ = false;
    std::uint64_t cycles_ = 0;
    std::uint64_t limit_ = 0;  // attention point: the run loop leaves its fast path here
    std::uint64_t run_end_ = 0;
    bool running_ = false;
    bool stop_requested_ = false;
    bool nmi_pending_ = false;
    bool outputs_known_ = false;
    bool last_timer_out_ = false;
    unsigned last_sw_out_ = 0;

    // CP0
    std::uint32_t status_ = kStatusReset, cause_ = 0, epc_ = 0, error_epc_ = 0, badvaddr_ = 0;
    std::uint32_t ebase_ = 0x80000000u, intctl_ = 0, srsctl_ = 0, srsmap_ = 0, hwrena_ = 0;
    std::uint32_t compare_ = 0, config_ = kConfig, desave_ = 0;
    std::uint32_t count_base_ = 0;  // Count value at count_cycle_base_
    std::uint64_t count_cycle_base_ = 0;
    std::uint64_t timer_due_ = ~0ull;  // cycle at which Count reaches Compare
    // EIC request
    int req_vector_ = 0, req_ripl_ = 0, req_shadow_ = 0;

    std::vector<std::array<std::uint32_t, 32>> shadow_;  // storage of the inactive sets

    // memory
    std::vector<Region> regions_;
    IoBus* io_ = nullptr;
    CoreHooks* hooks_ = nullptr;
    ZeroedArray<std::uint8_t*> rpage_;  // per 4 KB virtual page, or null
    ZeroedArray<WritePage> wpage_;
    std::vector<std::uint32_t> mapped_vpages_;  // pages set in the tables (for rebuilds)
    FetchWindow fw_;
    // The RAM fast path: one writable region as one virtual image sees it, reached without
    // the page tables: first the RAM below 512 MB through kseg0 and kseg1 (addresses with
    // bit 29 cleared, ram_mask_), later the writable region of the last data access the
    // page tables answered (retarget_ram_window).
    std::uint32_t ram_mask_ = ~0x20000000u, ram_vbase_ = 0, ram_size_ = 0;
    std::uint8_t* ram_host_ = nullptr;
    Decoded* ram_code_ = nullptr;
    std::uint8_t* ram_code_pages_ = nullptr;

    // breakpoints and counted-loop heads: the decoded entry of every physical word one of them
    // reaches is OP_BKPT, which looks them up by virtual address
    std::unordered_set<std::uint32_t> breakpoints_;   // virtual
    std::unordered_map<std::uint32_t, int> bp_phys_;  // physical word -> breakpoints and loops reaching it
    struct CountedLoop {
        int counter;
        std::uint32_t insns_per_pass;
        bool call = false;  // a call loop: `counter` counts up, see CallLoop
        CallLoop calls{};
    };
    std::unordered_map<std::uint32_t, CountedLoop> loops_;  // virtual head address -> loop
    void skip_call_loop(std::uint32_t head, const CountedLoop& loop);
    // callee head -> the call loops' heads that call it (a call's return address is head + 8)
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> callers_;
    void skip_counted_loop(CountedLoop loop);  // at its head, the run's state saved
    void mark_word(std::uint32_t vaddr);
    void unmark_word(std::uint32_t vaddr);
    bool data_watch_ = false;
    // translated blocks: made on first need; every change to a decoded entry throws them all
    // away (code_changed); code that keeps rewriting itself is left to the interpreter
    static constexpr std::size_t kMaxCodeChanges = 1024;
    bool translate_ = BlockTranslator::available();
    bool when_busy_ = false, busy_ = true;
    std::uint64_t skipped_cycles_ = 0;  // cycles passed without executing: skipped loops, polls, waits
    std::uint64_t window_start_ = 0, window_skipped_ = 0;
    void look_at_busy();
    std::unique_ptr<BlockTranslator> jit_;
    JitContext jctx_{};
    std::size_t code_changes_ = 0;
    std::uint64_t translated_calls_ = 0;
    static std::uint32_t translated_io_load(JitContext* ctx, std::uint32_t vaddr, std::uint32_t size,
                                            std::uint64_t cycles, std::uint32_t pc_after);
    void decode_ahead(std::uint32_t idx);
    JitBlock* translation_at(std::uint32_t idx, std::uint32_t vaddr);
    // `by_program`: a store the program made (what counts towards kMaxCodeChanges; a
    // debugger's breakpoints and writes do not)
    void code_changed(bool by_program = false) {
        if (!jit_ || jit_->blocks() == 0) return;
        jit_->reset();
        if (by_program && ++code_changes_ > kMaxCodeChanges) translate_ = false;
    }
    // A word's decoded entry after a write to it: undecoded again (translations made from it
    // thrown away).
    void forget_decoded(Decoded& e, bool by_program);
    bool resume_watch_ = false;  // the last run stopped before a watched access at resume_watch_pc_
    std::uint32_t resume_watch_pc_ = 0;
    bool resume_bp_ = false;  // the last run stopped at a breakpoint at resume_bp_pc_
    std::uint32_t resume_bp_pc_ = 0;
};

}  // namespace sim
