// MIPS32r2 (M4K) core: state, memory map, CP0, exceptions and interrupts.
// The interpreter loop itself is in mips_run.cpp.
//
// CP0 reset table (what reset() loads):
//   Status   0x0040_0004  BEV = 1, ERL = 1, everything else 0. The architecture leaves IE, EXL
//                         and the IM/IPL bits undefined at reset; the device database shows
//                         0x0050_0007 (SR, EXL, IE also set), which no start-up code can rely
//                         on, and SR = 1 would claim a soft reset.
//   Cause    0            (IV = 0, DC = 0, no software interrupts)
//   EBase    0x8000_0000  CPUNum 0
//   IntCtl   0xE000_0000  IPTI = 7 (timer on IP7 outside EIC mode), VS = 0
//   SRSCtl   HSS = shadow sets, ESS = PSS = CSS = 0
//   Count    0, Compare 0, HWREna 0, SRSMap 0, EPC/ErrorEPC/BadVAddr 0
//   PRId     0x0001_8765  company 1 (MIPS Technologies), processor 0x87 (M4K), revision 0x65
//   Config   0xA421_0582  K0 = 2 (uncached kseg0), MT = 3 (fixed mapping), AR = 1 (release 2)
//   Config1  0x8000_0006  Config2 follows, no MMU entries, no caches, CA = 1 (MIPS16e),
//                         EP = 1 (EJTAG), no watch registers, no FPU
//   Config2  0x8000_0000  Config3 follows
//   Config3  0x0000_0160  VInt = 1, VEIC = 1 (external interrupt controller)
#include "sim/core/mips_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "sim/core/mips_decode.h"
#include "sim/core/zeroed_pages.h"

namespace sim {

using namespace mips;

namespace {
constexpr std::uint32_t kPageShift = 12;
constexpr std::uint32_t kPageSize = 1u << kPageShift;
constexpr std::uint32_t kNumPages = 1u << (32 - kPageShift);

// Status bits software can write on this core: CU0, RP, RE, BEV, SR, NMI, IM7..0 / IPL,
// UM, ERL, EXL, IE. CU1 stays 0 (no FPU), FR/MX/TS/R0 are read as 0.
constexpr std::uint32_t kStatusWritable = 0x1A58FF17u;
// Cause: IV, DC and the two software interrupt bits.
constexpr std::uint32_t kCauseWritable = Mips32Core::CA_IV | Mips32Core::CA_DC | (3u << 8);
constexpr std::uint32_t kEBaseWritable = 0x3FFFF000u;
constexpr std::uint32_t kIntCtlVsMask = 0x1Fu << 5;
constexpr std::uint32_t kIntCtlReset = 7u << 29;

// IntCtl.VS, SRSCtl fields (CSS, the current set, is bits 3..0)
std::uint32_t vs_of(std::uint32_t intctl) { return (intctl >> 5) & 0x1F; }
constexpr int SRS_PSS = 6, SRS_ESS = 12, SRS_EICSS = 18, SRS_HSS = 26;

}  // namespace

void Mips32Core::PagesDeleter::operator()(void* p) const {
    ZeroedPages::give_back(p, bytes, ZeroedPages::Use::Data);
}

template <typename T>
Mips32Core::ZeroedArray<T> Mips32Core::zeroed_array(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "a zero-filled table of plain values");
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
    void* p = ZeroedPages::take(bytes, ZeroedPages::Use::Data);
    if (!p) throw std::bad_alloc();
    return ZeroedArray<T>(static_cast<T*>(p), PagesDeleter{bytes});
}

Mips32Core::Mips32Core(CoreConfig config)
    : rpage_(zeroed_array<std::uint8_t*>(kNumPages)), wpage_(zeroed_array<WritePage>(kNumPages)) {
    const int sets = std::clamp(config.shadow_sets, 0, 15);
    shadow_.assign(static_cast<std::size_t>(sets) + 1, {});
    if (!labels_) run(0);  // hands out the handler table; stops at once on the budget
    reset();
}

Mips32Core::~Mips32Core() = default;

// ---------------------------------------------------------------------------------------------
// Memory map

int Mips32Core::add_region(const MemoryRegion& region) {
    if (region.size == 0 || (region.phys_base % kPageSize) != 0 || (region.size % kPageSize) != 0)
        throw std::invalid_argument("memory region base and size must be non-zero multiples of 4 KB");
    if (!region.host) throw std::invalid_argument("memory region without host memory");
    for (const Region& g : regions_) {
        const std::uint64_t a0 = g.r.phys_base, a1 = a0 + g.r.size;
        const std::uint64_t b0 = region.phys_base, b1 = b0 + region.size;
        if (a0 < b1 && b0 < a1) throw std::invalid_argument("memory regions overlap");
    }
    Region g;
    g.r = region;
    g.r.fetch_cost = std::max<std::uint32_t>(1, region.fetch_cost);
    static_assert(OP_UNDECODED == 0, "an undecoded entry is all zero bytes");
    g.code = zeroed_array<Decoded>(region.size / 4);
    g.code_pages.assign(region.size / kPageSize, 0);
    regions_.push_back(std::move(g));
    rebuild_page_tables();
    return static_cast<int>(regions_.size()) - 1;
}

void Mips32Core::set_fetch_cost(int region_id, std::uint32_t cycles) {
    if (region_id < 0 || region_id >= static_cast<int>(regions_.size())) return;
    const std::uint32_t cost = std::max<std::uint32_t>(1, cycles);
    if (regions_[region_id].r.fetch_cost != cost) code_changed();  // translations count its fetches
    regions_[region_id].r.fetch_cost = cost;
    if (fw_.region == region_id) fw_.cost = regions_[region_id].r.fetch_cost;
}

void Mips32Core::move_region(int region_id, std::uint8_t* host) {
    if (region_id < 0 || region_id >= static_cast<int>(regions_.size()) || !host) return;
    regions_[region_id].r.host = host;
    rebuild_page_tables();
}

void Mips32Core::invalidate_code(std::uint32_t phys, std::uint32_t size) {
    for (Region& g : regions_) {
        const std::uint64_t lo = std::max<std::uint64_t>(phys, g.r.phys_base);
        const std::uint64_t hi =
            std::min<std::uint64_t>(std::uint64_t(phys) + size, std::uint64_t(g.r.phys_base) + g.r.size);
        for (std::uint64_t a = lo & ~3ull; a < hi; a += 4)
            g.code[(a - g.r.phys_base) / 4] = marker(OP_UNDECODED);
    }
    code_changed();
}

void Mips32Core::forget_decoded(Decoded& e, bool by_program) {
    if (e.op != OP_UNDECODED) code_changed(by_program);
    e = marker(OP_UNDECODED);
}

void Mips32Core::invalidate_all_code() {
    for (Region& g : regions_) {
        // Only the pages some fetch decoded hold entries (the others are
        // zero, or carry breakpoint markers that stay with their breakpoints).
        constexpr std::size_t per_page = kPageSize / 4;
        for (std::size_t page = 0; page < g.code_pages.size(); ++page) {
            if (!g.code_pages[page]) continue;
            std::fill_n(g.code.get() + page * per_page, per_page, marker(OP_UNDECODED));
            g.code_pages[page] = 0;
        }
    }
    code_changed();
}

std::uint32_t Mips32Core::translate(std::uint32_t v) const {
    if (v < 0x80000000u) return (status_ & ST_ERL) ? v : v + 0x40000000u;  // kuseg
    if (v < 0xC0000000u) return v & 0x1FFFFFFFu;                           // kseg0 / kseg1
    return v;                                                              // kseg2 / kseg3
}

int Mips32Core::find_region(std::uint32_t phys) const {
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const MemoryRegion& r = regions_[i].r;
        if (phys - r.phys_base < r.size) return static_cast<int>(i);
    }
    return -1;
}

void Mips32Core::map_pages(std::uint32_t vbase, int region, std::uint32_t offset, std::uint32_t size) {
    Region& g = regions_[region];
    for (std::uint32_t o = 0; o < size; o += kPageSize) {
        const std::uint32_t vp = (vbase + o) >> kPageShift;
        rpage_[vp] = g.r.host + offset + o;
        if (g.r.writable) wpage_[vp] = WritePage{g.r.host + offset + o, &g.code[(offset + o) / 4]};
        mapped_vpages_.push_back(vp);
    }
}

// The page tables hold every virtual page that reaches a region: its kseg0 and kseg1 images
// and, depending on Status.ERL, its kuseg image (ERL = 1: kuseg is unmapped, virtual = physical;
// ERL = 0: kuseg maps to physical + 0x4000_0000).
void Mips32Core::rebuild_page_tables() {
    for (std::uint32_t vp : mapped_vpages_) {
        rpage_[vp] = nullptr;
        wpage_[vp] = WritePage{nullptr, nullptr};
    }
    mapped_vpages_.clear();
    const bool erl = (status_ & ST_ERL) != 0;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const std::uint32_t pb = regions_[i].r.phys_base, sz = regions_[i].r.size;
        const int ri = static_cast<int>(i);
        for (std::uint32_t o = 0; o < sz; o += kPageSize) {
            const std::uint32_t p = pb + o;
            if (p < 0x20000000u) {
                map_pages(0x80000000u + p, ri, o, kPageSize);
                map_pages(0xA0000000u + p, ri, o, kPageSize);
            }
            if (p >= 0xC0000000u) map_pages(p, ri, o, kPageSize);
            if (erl && p < 0x80000000u) map_pages(p, ri, o, kPageSize);
            if (!erl && p >= 0x40000000u && p < 0xC0000000u) map_pages(p - 0x40000000u, ri, o, kPageSize);
        }
    }
    fw_ = FetchWindow{};
    code_changed();  // translations chain inside one virtual image of a region
    ram_vbase_ = ram_size_ = 0;
    for (const Region& g : regions_) {
        if (g.r.writable && std::uint64_t(g.r.phys_base) + g.r.size <= 0x20000000u) {
            retarget_ram_window(0x80000000u | g.r.phys_base);
            break;
        }
    }
}

// Points the RAM fast path at the writable region behind `vaddr`, in the virtual image
// `vaddr` belongs to, if the page tables map that whole image in one piece.
void Mips32Core::retarget_ram_window(std::uint32_t vaddr) {
    const std::uint32_t phys = translate(vaddr);
    const int ri = find_region(phys);
    if (ri < 0 || !regions_[ri].r.writable) return;
    Region& g = regions_[ri];
    const bool kseg01 = vaddr >= 0x80000000u && vaddr < 0xC0000000u;
    const std::uint32_t mask = kseg01 ? ~0x20000000u : ~0u;
    const std::uint32_t vbase = (vaddr - (phys - g.r.phys_base)) & mask;
    for (std::uint32_t off = 0; off < g.r.size; off += kPageSize)
        if (rpage_[(vbase + off) >> kPageShift] != g.r.host + off) return;
    ram_mask_ = mask;
    ram_vbase_ = vbase;
    ram_size_ = g.r.size;
    ram_host_ = g.r.host;
    ram_code_ = g.code.get();
    ram_code_pages_ = g.code_pages.data();
}

Mips32Core::Access Mips32Core::load_slow(std::uint32_t vaddr, int size, std::uint32_t& value) {
    const std::uint32_t phys = translate(vaddr);
    const int ri = find_region(phys);
    if (ri >= 0) {
        const MemoryRegion& r = regions_[ri].r;
        value = 0;
        std::memcpy(&value, r.host + (phys - r.phys_base), static_cast<std::size_t>(size));
        return Access::Ok;
    }
    if (io_ && io_->read(phys, size, value)) {
        if (size < 4) value &= (1u << (size * 8)) - 1;
        return Access::Ok;
    }
    return Access::BusError;
}

Mips32Core::Access Mips32Core::store_slow(std::uint32_t vaddr, int size, std::uint32_t value) {
    const std::uint32_t phys = translate(vaddr);
    const int ri = find_region(phys);
    if (ri >= 0) {
        Region& g = regions_[ri];
        if (!g.r.writable) return Access::BusError;  // flash is programmed through NVMCON only
        const std::uint32_t off = phys - g.r.phys_base;
        std::memcpy(g.r.host + off, &value, static_cast<std::size_t>(size));
        forget_decoded(g.code[off / 4], true);
        return Access::Ok;
    }
    if (io_ && io_->write(phys, size, size < 4 ? value & ((1u << (size * 8)) - 1) : value)) return Access::Ok;
    return Access::BusError;
}

bool Mips32Core::read_memory(std::uint32_t vaddr, void* dst, std::size_t len) {
    auto* out = static_cast<std::uint8_t*>(dst);
    for (std::size_t i = 0; i < len; ++i) {
        std::uint32_t v = 0;
        if (load_slow(vaddr + static_cast<std::uint32_t>(i), 1, v) != Access::Ok) return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool Mips32Core::write_memory(std::uint32_t vaddr, const void* src, std::size_t len) {
    const auto* in = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint32_t a = vaddr + static_cast<std::uint32_t>(i);
        const std::uint32_t phys = translate(a);
        const int ri = find_region(phys);
        if (ri >= 0) {  // the debugger may write flash too (software breakpoints, loading)
            Region& g = regions_[ri];
            g.r.host[phys - g.r.phys_base] = in[i];
            forget_decoded(g.code[(phys - g.r.phys_base) / 4], false);
        } else if (!(io_ && io_->write(phys, 1, in[i]))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reset, control

void Mips32Core::reset() {
    std::fill(std::begin(gpr_), std::end(gpr_), 0u);
    for (auto& set : shadow_) set.fill(0);
    pc_ = kResetVector;
    npc_ = kResetVector + 4;
    in_slot_ = false;
    waiting_ = false;
    ll_bit_ = false;
    stop_requested_ = false;
    nmi_pending_ = false;
    resume_bp_ = false;
    resume_watch_ = false;

    status_ = kStatusReset;
    cause_ = 0;
    epc_ = error_epc_ = badvaddr_ = 0;
    ebase_ = 0x80000000u;
    intctl_ = kIntCtlReset;
    srsctl_ = static_cast<std::uint32_t>(shadow_.size() - 1) << SRS_HSS;
    srsmap_ = 0;
    hwrena_ = 0;
    compare_ = 0;
    config_ = kConfig;
    desave_ = 0;
    req_vector_ = req_ripl_ = req_shadow_ = 0;
    count_base_ = 0;
    count_cycle_base_ = cycles_;
    schedule_timer();

    rebuild_page_tables();
    invalidate_all_code();
    outputs_known_ = false;
    notify_outputs();
    update_attention();
}

void Mips32Core::set_pc(std::uint32_t pc) {
    resume_bp_ = false;
    resume_watch_ = false;
    pc_ = pc;
    npc_ = pc + 4;
    in_slot_ = false;
    waiting_ = false;
}

void Mips32Core::request_stop() {
    stop_requested_ = true;
    limit_ = 0;
}

void Mips32Core::raise_nmi() {
    nmi_pending_ = true;
    if (!running_) {
        nmi_pending_ = false;
        take_nmi();
    }
    update_attention();
}

void Mips32Core::add_idle_cycles(std::uint64_t n) {
    cycles_ += n;
    skipped_cycles_ += n;
}

void Mips32Core::look_at_busy() {
    const std::uint64_t span = cycles_ - window_start_;
    if (span < BUSY_WINDOW) return;
    const std::uint64_t executed = span - (skipped_cycles_ - window_skipped_);
    if (executed * BUSY_SHARE >= span) busy_ = true;
    window_start_ = cycles_;
    window_skipped_ = skipped_cycles_;
}

void Mips32Core::set_interrupt_request(int vector, int priority, int shadow_set) {
    req_vector_ = std::clamp(vector, 0, 63);
    req_ripl_ = std::clamp(priority, 0, 63);
    req_shadow_ = std::clamp(shadow_set, 0, static_cast<int>(shadow_.size()) - 1);
    update_attention();
}

// The physical words a breakpoint address reaches: kuseg has two images (by
// ERL), every other segment one.
static void breakpoint_words(std::uint32_t vaddr, std::uint32_t translated, std::uint32_t (&phys)[2],
                             int& n) {
    n = 1;
    phys[0] = translated;
    if (vaddr < 0x80000000u) {
        phys[0] = vaddr;
        phys[1] = vaddr + 0x40000000u;
        n = 2;
    }
}

// Each physical word counts the breakpoints and loop heads that reach it; the
// last one gone, the word decodes again on its next fetch. Constant time per
// call, so a debugger that sets thousands of breakpoints detaches at once.
void Mips32Core::mark_word(std::uint32_t vaddr) {
    std::uint32_t phys[2];
    int n = 0;
    breakpoint_words(vaddr, translate(vaddr), phys, n);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t p = phys[i];
        ++bp_phys_[p];
        const int ri = find_region(p);
        if (ri >= 0) regions_[ri].code[(p - regions_[ri].r.phys_base) / 4] = marker(OP_BKPT);
    }
    code_changed();
}

void Mips32Core::unmark_word(std::uint32_t vaddr) {
    std::uint32_t phys[2];
    int n = 0;
    breakpoint_words(vaddr, translate(vaddr), phys, n);
    for (int i = 0; i < n; ++i) {
        auto it = bp_phys_.find(phys[i]);
        if (it == bp_phys_.end() || --it->second > 0) continue;
        bp_phys_.erase(it);
        invalidate_code(phys[i], 4);
    }
}

void Mips32Core::add_breakpoint(std::uint32_t vaddr) {
    vaddr &= ~3u;
    if (breakpoints_.insert(vaddr).second) mark_word(vaddr);
}

void Mips32Core::remove_breakpoint(std::uint32_t vaddr) {
    vaddr &= ~3u;
    if (breakpoints_.erase(vaddr) != 0) unmark_word(vaddr);
}

void Mips32Core::clear_breakpoints() {
    for (const std::uint32_t v : breakpoints_) unmark_word(v);
    breakpoints_.clear();
}

void Mips32Core::add_counted_loop(std::uint32_t vaddr, int counter, std::uint32_t insns_per_pass) {
    vaddr &= ~3u;
    const CountedLoop loop{counter & 31, std::max<std::uint32_t>(insns_per_pass, 1)};
    if (loops_.insert_or_assign(vaddr, loop).second) mark_word(vaddr);
}

void Mips32Core::add_call_loop(std::uint32_t vaddr, const CallLoop& call) {
    vaddr &= ~3u;
    CountedLoop loop{call.i & 31, 8 * call.passes + 7, true, call};
    loop.calls.callee &= ~3u;
    if (loops_.insert_or_assign(vaddr, loop).second) mark_word(vaddr);
    auto& heads = callers_[loop.calls.callee];
    if (std::find(heads.begin(), heads.end(), vaddr) == heads.end()) heads.push_back(vaddr);
}

void Mips32Core::clear_counted_loops() {
    for (const auto& [v, loop] : loops_) unmark_word(v);
    loops_.clear();
    callers_.clear();
}

// At a counted-loop head with the run's state saved (pc_ = the head, not a
// delay slot): every pass but the last, as many as fit before the budget
// ends, each costing its fetches.
void Mips32Core::skip_counted_loop(CountedLoop loop) {  // a copy: the hook may add loops
    // A call loop's head is no place to bring the world up to date: the callee's head is,
    // as when the calls are made one by one.
    if (loop.call) return skip_call_loop(pc_, loop);
    if (hooks_) hooks_->on_counted_loop(*this);
    const std::uint32_t left = gpr_[loop.counter];
    if (left < 2 || loop.counter == 0) return;
    const std::uint64_t per_pass = std::uint64_t(loop.insns_per_pass) * fw_.cost;
    const std::uint64_t room = run_end_ > cycles_ ? run_end_ - cycles_ : 0;
    const std::uint64_t passes = std::min<std::uint64_t>(left - 1, room / per_pass);
    gpr_[loop.counter] = left - static_cast<std::uint32_t>(passes);
    cycles_ += passes * per_pass;
    skipped_cycles_ += passes * per_pass;
}

// At a call loop's head: whole passes (a call and its counted loop each) as long as nothing
// outside the core can happen meanwhile, leaving the registers as the last of them would.
void Mips32Core::skip_call_loop(std::uint32_t head, const CountedLoop& loop) {
    const CallLoop& c = loop.calls;
    if (req_ripl_ != 0 || nmi_pending_ || stop_requested_) return;
    const std::uint32_t i = gpr_[c.i], n = gpr_[c.n];
    if (gpr_[c.arg] != c.passes || i >= n || n - i < 2) return;
    std::uint64_t end = std::min(run_end_, timer_due_);
    if (hooks_) end = std::min(end, hooks_->quiet_until_cycle(*this));
    const std::uint64_t per_pass = std::uint64_t(loop.insns_per_pass) * fw_.cost;
    const std::uint64_t room = end > cycles_ ? end - cycles_ : 0;
    const std::uint64_t passes = std::min<std::uint64_t>(n - i - 1, room / per_pass);
    if (passes == 0) return;
    gpr_[c.i] = i + static_cast<std::uint32_t>(passes);
    gpr_[31] = head + 8;
    gpr_[c.flag] = 1;
    gpr_[c.arg] = c.passes;  // the slot's li, after the sltu when flag and arg are one register
    cycles_ += passes * per_pass;
    skipped_cycles_ += passes * per_pass;
}

std::uint64_t Mips32Core::quiet_cycles() const {
    if (running_ || in_slot_ || waiting_ || req_ripl_ != 0 || nmi_pending_ || stop_requested_ ||
        loops_.empty() || pc_ - fw_.vbase >= 4 * fw_.nwords)
        return cycles_;
    const std::uint64_t cost = fw_.cost;
    // A call loop's passes still to come, none of them the one under way, with i already
    // counted or not: all of them the loop's own instructions.
    auto calls_left = [&](const CountedLoop& outer) -> std::uint64_t {
        const std::uint32_t i = gpr_[outer.calls.i], n = gpr_[outer.calls.n];
        return i < n ? std::uint64_t(n - i - 1) * outer.insns_per_pass * cost : 0;
    };
    // The call loop whose call this is, from the return address.
    auto caller = [&](std::uint32_t callee) -> const CountedLoop* {
        const auto heads = callers_.find(callee);
        if (heads == callers_.end()) return nullptr;
        for (const std::uint32_t h : heads->second)
            if (gpr_[31] == h + 8) return &loops_.at(h);
        return nullptr;
    };
    for (std::uint32_t k = 0; k < 10; ++k) {
        const auto it = loops_.find(pc_ - 4 * k);
        if (it == loops_.end()) continue;
        const CountedLoop& loop = it->second;
        if (loop.call) {
            // At a call loop's own instructions (head, increment, compare, branch, reload).
            if (k >= 5 || gpr_[loop.calls.i] >= gpr_[loop.calls.n]) return cycles_;
            return std::min(cycles_ + calls_left(loop), timer_due_);
        }
        if (loop.counter == 0) return cycles_;
        std::uint64_t quiet = cycles_;
        if (k < loop.insns_per_pass) {
            // Inside the counted loop: the passes after the one under way (the counter's
            // value, less one if the pass has not counted yet).
            const std::uint32_t left = gpr_[loop.counter];
            quiet += std::uint64_t(left > 0 ? left - 1 : 0) * loop.insns_per_pass * cost;
        } else if (k >= loop.insns_per_pass + 2) {
            return cycles_;  // past its return
        }
        // Called from a call loop (its return just after it): the calls still to come.
        if (const CountedLoop* outer = caller(it->first)) {
            if (outer->calls.arg == loop.counter) quiet += calls_left(*outer);
        } else if (k >= loop.insns_per_pass) {
            return cycles_;  // returning elsewhere
        }
        return std::min(quiet, timer_due_);
    }
    return cycles_;
}

// ---------------------------------------------------------------------------------------------
// Timer: Count runs at half the core clock; Cause.TI rises when Count reaches Compare.

std::uint32_t Mips32Core::count_now() const {
    if (cause_ & CA_DC) return count_base_;
    return count_base_ + static_cast<std::uint32_t>((cycles_ - count_cycle_base_) / 2);
}

void Mips32Core::set_count(std::uint32_t v) {
    count_base_ = v;
    count_cycle_base_ = cycles_;
    schedule_timer();
}

void Mips32Core::schedule_timer() {
    if (cause_ & CA_DC) {
        timer_due_ = ~0ull;
        return;
    }
    const std::uint64_t ticks = (cycles_ - count_cycle_base_) / 2;
    std::uint64_t k = static_cast<std::uint32_t>(compare_ - count_now());
    if (k == 0) k = 1ull << 32;
    timer_due_ = count_cycle_base_ + 2 * (ticks + k);
}

void Mips32Core::fire_timer() {
    while (timer_due_ <= cycles_) timer_due_ += 1ull << 33;
    cause_ |= CA_TI;
    notify_outputs();
    update_attention();
}

void Mips32Core::notify_outputs() {
    const bool timer = (cause_ & CA_TI) != 0;
    const unsigned sw = (cause_ >> 8) & 3;
    if (outputs_known_ && timer == last_timer_out_ && sw == last_sw_out_) return;
    outputs_known_ = true;
    last_timer_out_ = timer;
    last_sw_out_ = sw;
    if (hooks_) hooks_->on_interrupt_outputs(*this, timer, sw);
}

// ---------------------------------------------------------------------------------------------
// CP0

std::uint32_t Mips32Core::read_cause() const {
    std::uint32_t c = cause_ & ~(0x3Fu << CA_RIPL_SHIFT);
    // The six interrupt pins carry the controller's requested level: RIPL in EIC mode,
    // IP7..IP2 otherwise, where the timer joins IP7.
    std::uint32_t pins = static_cast<std::uint32_t>(req_ripl_) & 0x3F;
    if (!eic_mode() && (cause_ & CA_TI)) pins |= 0x20;
    return c | (pins << CA_RIPL_SHIFT);
}

std::uint32_t Mips32Core::read_srsctl() const {
    return (srsctl_ & ~(0xFu << SRS_EICSS)) | (static_cast<std::uint32_t>(req_shadow_) << SRS_EICSS);
}

std::uint32_t Mips32Core::cp0(int reg, int sel) {
    switch (reg * 8 + sel) {
        case HWREna * 8:
            return hwrena_;
        case BadVAddr * 8:
            return badvaddr_;
        case Count * 8:
            return count_now();
        case Compare * 8:
            return compare_;
        case Status * 8:
            return status_;
        case Status * 8 + 1:
            return intctl_;
        case Status * 8 + 2:
            return read_srsctl();
        case Status * 8 + 3:
            return srsmap_;
        case Cause * 8:
            return read_cause();
        case EPC * 8:
            return epc_;
        case PRId * 8:
            return kPRId;
        case PRId * 8 + 1:
            return ebase_;
        case Config * 8:
            return config_;
        case Config * 8 + 1:
            return kConfig1;
        case Config * 8 + 2:
            return kConfig2;
        case Config * 8 + 3:
            return kConfig3;
        case ErrorEPC * 8:
            return error_epc_;
        case DESAVE * 8:
            return desave_;
        default:
            if (hooks_) hooks_->on_unimplemented_cp0(*this, reg, sel, false);
            return 0;
    }
}

void Mips32Core::set_cp0(int reg, int sel, std::uint32_t v) {
    switch (reg * 8 + sel) {
        case HWREna * 8:
            hwrena_ = v & 0xF;
            break;
        case Count * 8:
            set_count(v);
            break;
        case Compare * 8:  // writing Compare acknowledges the timer interrupt
            compare_ = v;
            cause_ &= ~CA_TI;
            schedule_timer();
            notify_outputs();
            break;
        case Status * 8:
            set_status(v);
            break;
        case Status * 8 + 1:
            intctl_ = (intctl_ & ~kIntCtlVsMask) | (v & kIntCtlVsMask);
            break;
        case Status * 8 + 2: {
            const std::uint32_t hss = static_cast<std::uint32_t>(shadow_.size() - 1);
            const std::uint32_t ess = std::min((v >> SRS_ESS) & 0xF, hss);
            const std::uint32_t pss = std::min((v >> SRS_PSS) & 0xF, hss);
            srsctl_ =
                (srsctl_ & ~((0xFu << SRS_ESS) | (0xFu << SRS_PSS))) | (ess << SRS_ESS) | (pss << SRS_PSS);
            break;
        }
        case Status * 8 + 3:
            srsmap_ = v;
            break;
        case Cause * 8: {
            const std::uint32_t old = cause_;
            if ((v & CA_DC) && !(old & CA_DC)) {  // Count stops: freeze its value
                count_base_ = count_now();
            }
            cause_ = (cause_ & ~kCauseWritable) | (v & kCauseWritable);
            if (!(v & CA_DC) && (old & CA_DC)) count_cycle_base_ = cycles_;
            schedule_timer();
            notify_outputs();
            break;
        }
        case EPC * 8:
            epc_ = v;
            break;
        case PRId * 8 + 1:
            ebase_ = 0x80000000u | (v & kEBaseWritable);
            break;
        case Config * 8:
            config_ = (config_ & ~7u) | (v & 7u);
            break;  // K0
        case ErrorEPC * 8:
            error_epc_ = v;
            break;
        case DESAVE * 8:
            desave_ = v;
            break;
        case BadVAddr * 8:
        case PRId * 8:
        case Config * 8 + 1:
        case Config * 8 + 2:
        case Config * 8 + 3:
            break;  // read-only
        default:
            if (hooks_) hooks_->on_unimplemented_cp0(*this, reg, sel, true);
            break;
    }
    update_attention();
}

void Mips32Core::set_status(std::uint32_t v) {
    const std::uint32_t old = status_;
    status_ = (status_ & ~kStatusWritable) | (v & kStatusWritable);
    if ((old ^ status_) & ST_ERL) rebuild_page_tables();
    update_attention();
}

void Mips32Core::switch_shadow_set(unsigned to) {
    const unsigned css = srsctl_ & 0xF;
    to = std::min<unsigned>(to, static_cast<unsigned>(shadow_.size() - 1));
    if (to != css) {
        std::copy(gpr_, gpr_ + 32, shadow_[css].begin());
        std::copy(shadow_[to].begin(), shadow_[to].end(), gpr_);
        gpr_[0] = 0;
    }
    srsctl_ = (srsctl_ & ~0xFu) | to;
}

std::uint32_t Mips32Core::read_gpr_set(unsigned set, int n) const {
    if (set == (srsctl_ & 0xF) || set >= shadow_.size()) return gpr_[n];
    return shadow_[set][static_cast<std::size_t>(n)];
}

void Mips32Core::write_gpr_set(unsigned set, int n, std::uint32_t v) {
    if (n == 0) return;
    if (set == (srsctl_ & 0xF) || set >= shadow_.size())
        gpr_[n] = v;
    else
        shadow_[set][static_cast<std::size_t>(n)] = v;
}

// ---------------------------------------------------------------------------------------------
// Exceptions and interrupts

bool Mips32Core::eic_mode() const {
    return (kConfig3 & (1u << 6)) && (cause_ & CA_IV) && !(status_ & ST_BEV) && vs_of(intctl_) != 0;
}

namespace {
std::uint32_t pending_ip(std::uint32_t cause, int ripl) {
    std::uint32_t ip = (cause >> 8) & 3;                   // IP1..0
    ip |= (static_cast<std::uint32_t>(ripl) & 0x3F) << 2;  // IP7..2 from the pins
    if (cause & Mips32Core::CA_TI) ip |= 0x80;             // timer on IP7
    return ip;
}
}  // namespace

bool Mips32Core::interrupt_wakes() const {
    if (eic_mode()) return req_ripl_ > static_cast<int>((status_ >> ST_IPL_SHIFT) & 0x3F);
    return (pending_ip(cause_, req_ripl_) & (status_ >> ST_IM_SHIFT) & 0xFF) != 0;
}

bool Mips32Core::interrupt_deliverable() const {
    if ((status_ & (ST_IE | ST_EXL | ST_ERL)) != ST_IE) return false;
    return interrupt_wakes();
}

void Mips32Core::update_attention() {
    if (!running_) return;
    if (stop_requested_ || nmi_pending_ || interrupt_deliverable() || (waiting_ && interrupt_wakes()))
        limit_ = 0;
    else
        limit_ = std::min(run_end_, timer_due_);
}

void Mips32Core::enter_exception(ExcCode code, std::uint32_t restart, bool in_slot, int ce, bool interrupt) {
    const bool bev = (status_ & ST_BEV) != 0;
    if (!(status_ & ST_EXL)) {
        epc_ = restart;
        cause_ = in_slot ? (cause_ | CA_BD) : (cause_ & ~CA_BD);
        if (shadow_.size() > 1 && !bev) {
            const unsigned css = srsctl_ & 0xF;
            srsctl_ = (srsctl_ & ~(0xFu << SRS_PSS)) | (css << SRS_PSS);
            const unsigned next =
                (interrupt && eic_mode()) ? static_cast<unsigned>(req_shadow_) : (srsctl_ >> SRS_ESS) & 0xF;
            switch_shadow_set(next);
        }
    }
    cause_ = (cause_ & ~((0x1Fu << CA_EXC_SHIFT) | (3u << CA_CE_SHIFT))) |
             (static_cast<std::uint32_t>(code) << CA_EXC_SHIFT) |
             (static_cast<std::uint32_t>(ce & 3) << CA_CE_SHIFT);
    // Vector: BEV = 1 uses the boot-flash vectors at 0xBFC0_0200 + offset.
    const bool eic = eic_mode();  // evaluated before EXL changes nothing it depends on
    status_ |= ST_EXL;
    const std::uint32_t base = bev ? 0xBFC00200u : (ebase_ & 0xFFFFF000u);
    std::uint32_t offset = 0x180;
    if (interrupt && (cause_ & CA_IV)) {
        offset = 0x200;
        if (eic) offset += static_cast<std::uint32_t>(req_vector_) * vs_of(intctl_) * 32;
    }
    pc_ = base + offset;
    npc_ = pc_ + 4;
    in_slot_ = false;
    waiting_ = false;
    update_attention();
}

bool Mips32Core::raise(ExcCode code, std::uint32_t cur, bool in_slot, std::uint32_t badvaddr, int ce) {
    ExceptionAction act = ExceptionAction::Take;
    if (hooks_) act = hooks_->on_exception(*this, ExceptionInfo{code, cur, in_slot, badvaddr, ce});
    if (act == ExceptionAction::Skip) return true;  // state already points past the instruction
    if (act == ExceptionAction::Stop) {
        npc_ = pc_;  // pc_ had advanced to what followed `cur`
        pc_ = cur;
        in_slot_ = in_slot;
        return false;
    }
    if (code == ExcCode::AdEL || code == ExcCode::AdES) badvaddr_ = badvaddr;
    enter_exception(code, in_slot ? cur - 4 : cur, in_slot, ce, false);
    return true;
}

bool Mips32Core::fetch_fault(ExcCode code, std::uint32_t badvaddr, RunResult& out) {
    cycles_ += 1;  // the failed bus cycle; keeps a fault loop from standing still in time
    ExceptionAction act = ExceptionAction::Take;
    if (hooks_) act = hooks_->on_exception(*this, ExceptionInfo{code, pc_, in_slot_, badvaddr, 0});
    if (act == ExceptionAction::Stop) {
        out = RunResult{StopReason::Exception, pc_, ""};
        return false;
    }
    if (code == ExcCode::AdEL) badvaddr_ = badvaddr;
    enter_exception(code, in_slot_ ? pc_ - 4 : pc_, in_slot_, 0, false);
    return true;
}

void Mips32Core::take_interrupt() {
    enter_exception(ExcCode::Int, in_slot_ ? pc_ - 4 : pc_, in_slot_, 0, true);
}

void Mips32Core::take_nmi() {
    error_epc_ = in_slot_ ? pc_ - 4 : pc_;
    const std::uint32_t old = status_;
    status_ = (status_ & ~ST_SR) | ST_BEV | ST_NMI | ST_ERL;
    if (!(old & ST_ERL)) rebuild_page_tables();
    pc_ = kResetVector;
    npc_ = kResetVector + 4;
    in_slot_ = false;
    waiting_ = false;
    update_attention();
}

void Mips32Core::do_eret() {
    if (status_ & ST_ERL) {
        pc_ = error_epc_;
        status_ &= ~ST_ERL;
        rebuild_page_tables();
    } else {
        pc_ = epc_;
        status_ &= ~ST_EXL;
        if (shadow_.size() > 1 && !(status_ & ST_BEV)) switch_shadow_set((srsctl_ >> SRS_PSS) & 0xF);
    }
    npc_ = pc_ + 4;
    in_slot_ = false;
    ll_bit_ = false;
    update_attention();
}

// ---------------------------------------------------------------------------------------------
// Slow paths of the run loop

bool Mips32Core::attention(RunResult& out, bool& entered_wait) {
    for (;;) {
        if (stop_requested_) {
            stop_requested_ = false;
            out = RunResult{StopReason::StopRequested, pc_, ""};
            return true;
        }
        if (nmi_pending_) {
            nmi_pending_ = false;
            take_nmi();
        }
        if (cycles_ >= timer_due_) fire_timer();
        if (interrupt_deliverable()) {
            take_interrupt();
        } else if (waiting_ && interrupt_wakes()) {
            waiting_ = false;  // woken with interrupts off: go on after the WAIT
        }
        if (waiting_) {
            if (entered_wait) {
                entered_wait = false;
                out = RunResult{StopReason::Wait, pc_, ""};
                return true;
            }
            // Idle: nothing inside the core happens before the budget ends or Count
            // reaches Compare.
            const std::uint64_t until = std::min(run_end_, timer_due_);
            if (cycles_ < until) cycles_ = until;
            if (cycles_ >= timer_due_) continue;
            out = RunResult{StopReason::Wait, pc_, ""};
            return true;
        }
        entered_wait = false;
        if (cycles_ >= run_end_) {
            out = RunResult{StopReason::Budget, pc_, ""};
            return true;
        }
        limit_ = std::min(run_end_, timer_due_);
        return false;
    }
}

bool Mips32Core::refill_fetch_window(RunResult& out) {
    const std::uint32_t v = pc_;
    if (v & 1) {
        out = RunResult{StopReason::Unsupported, v, "MIPS16e code (odd PC) is not modelled"};
        return false;
    }
    if (v & 2) return fetch_fault(ExcCode::AdEL, v, out);
    const std::uint32_t phys = translate(v);
    const int ri = find_region(phys);
    if (ri < 0) return fetch_fault(ExcCode::IBE, 0, out);
    Region& g = regions_[ri];
    fw_.vbase = v - (phys - g.r.phys_base);
    fw_.nwords = g.r.size / 4;
    fw_.code = g.code.get();
    fw_.host = g.r.host;
    fw_.cost = g.r.fetch_cost;
    fw_.phys_base = g.r.phys_base;
    fw_.region = ri;
    return true;
}

}  // namespace sim
