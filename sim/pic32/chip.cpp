#include "sim/pic32/chip.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace sim {
namespace {

constexpr std::uint32_t RAM_PHYS = pic32::RAM_PHYS, RAM_SIZE = pic32::RAM_SIZE;
constexpr std::uint32_t BOOT_PHYS = pic32::BOOT_FLASH_PHYS, BOOT_SIZE = pic32::BOOT_FLASH_SIZE;
constexpr std::uint32_t PROGRAM_PHYS = pic32::PROGRAM_FLASH_PHYS, PROGRAM_SIZE = pic32::PROGRAM_FLASH_SIZE;
constexpr std::uint32_t SFR_PHYS = pic32::SFR_PHYS, SFR_SIZE = pic32::SFR_SIZE;
constexpr std::uint32_t DEVCFG_OFFSET = pic32::PHYS(pic32::DEVCFG3) - BOOT_PHYS;

constexpr std::uint64_t PS_PER_SECOND = 1'000'000'000'000ULL;

std::uint32_t le32(const std::vector<std::uint8_t>& m, std::uint32_t off) {
    return std::uint32_t(m[off]) | std::uint32_t(m[off + 1]) << 8 | std::uint32_t(m[off + 2]) << 16 |
           std::uint32_t(m[off + 3]) << 24;
}

DevcfgDecoded decode_image_config(const FlashImage& image, double clock_ppm) {
    DevcfgWords w;
    w.devcfg3 = le32(image.boot, DEVCFG_OFFSET + 0);
    w.devcfg2 = le32(image.boot, DEVCFG_OFFSET + 4);
    w.devcfg1 = le32(image.boot, DEVCFG_OFFSET + 8);
    w.devcfg0 = le32(image.boot, DEVCFG_OFFSET + 12);
    DevcfgDecoded d = decode_devcfg(w);
    if (!d.unsupported.empty()) {
        std::string msg = image.source + ": the configuration words ask for what the board model cannot run:";
        for (const std::string& u : d.unsupported) msg += "\n  " + u;
        throw ChipError(msg);
    }
    if (!(clock_ppm > -50000 && clock_ppm < 50000))
        throw ChipError("clock offset out of range (+-50000 ppm)");
    const double scale = 1.0 + clock_ppm * 1e-6;
    d.sysclk_hz = static_cast<std::uint32_t>(d.sysclk_hz * scale + 0.5);
    d.pbclk_hz = static_cast<std::uint32_t>(d.pbclk_hz * scale + 0.5);
    return d;
}

bool in_sfr_block(std::uint32_t phys) { return phys >= SFR_PHYS && phys - SFR_PHYS < SFR_SIZE; }

}  // namespace

const char* exc_code_name(ExcCode code) {
    switch (code) {
        case ExcCode::Int:
            return "interrupt";
        case ExcCode::AdEL:
            return "address error on load or fetch";
        case ExcCode::AdES:
            return "address error on store";
        case ExcCode::IBE:
            return "bus error on fetch";
        case ExcCode::DBE:
            return "bus error on load or store";
        case ExcCode::Sys:
            return "syscall";
        case ExcCode::Bp:
            return "breakpoint";
        case ExcCode::RI:
            return "reserved instruction";
        case ExcCode::CpU:
            return "coprocessor unusable";
        case ExcCode::Ov:
            return "integer overflow";
        case ExcCode::Tr:
            return "trap";
    }
    return "exception";
}

// The chip holds the image as flash it shares (with nobody here) until it is
// written: the image as flashed stays at hand, what a saved state is told
// apart from and restored against.
Pic32Chip::Pic32Chip(Scheduler& clock, Diagnostics& diag, const FlashImage& image, double clock_ppm)
    : Pic32Chip(clock, diag, std::make_shared<const FlashImage>(image), clock_ppm) {}

Pic32Chip::Pic32Chip(Scheduler& clock, Diagnostics& diag, std::shared_ptr<const FlashImage> image,
                     double clock_ppm)
    : Pic32Chip(clock, diag, image.get(), image, decode_image_config(*image, clock_ppm), Clocks{}) {}

Pic32Chip::Pic32Chip(Scheduler& clock, Diagnostics& diag, Clocks clocks)
    : Pic32Chip(clock, diag, nullptr, nullptr, DevcfgDecoded{}, clocks) {}

Pic32Chip::Pic32Chip(Scheduler& clock, Diagnostics& diag, const FlashImage* image,
                     std::shared_ptr<const FlashImage> shared, const DevcfgDecoded& config, Clocks clocks)
    : clock_(clock),
      diag_(diag),
      config_(config),
      clocks_(image ? Clocks{config.sysclk_hz, config.pbclk_hz} : clocks),
      runs_(image != nullptr),
      shared_flash_(std::move(shared)),
      boot_(shared_flash_ ? std::vector<std::uint8_t>{}
            : image       ? image->boot
                          : std::vector<std::uint8_t>(BOOT_SIZE, 0xFF)),
      program_(shared_flash_ ? std::vector<std::uint8_t>{}
               : image       ? image->program
                             : std::vector<std::uint8_t>(PROGRAM_SIZE, 0xFF)),
      ram_(RAM_SIZE),
      ports_(clock_, diag_),
      pps_(diag_),
      system_(diag_, bus_accesses_),
      spi1_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz),
      i2c1_(clock_, diag_, clocks_.pbclk_hz),
      uart1_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz, Pic32Uart::UART1),
      uart2_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz, Pic32Uart::UART2) {
    if (!image) {
        config_.sysclk_hz = clocks_.sysclk_hz;
        config_.pbclk_hz = clocks_.pbclk_hz;
    }
    cycle_time_ = CycleTime(config_.sysclk_hz);
    flashed_ = shared_flash_;
    for (const std::string& w : config_.warnings) diag_.report(Channel::Misuse, "DEVCFG", w);
    wire();

    // The core never stores into flash (a read-only region) but through
    // the debugger's writes, which take the chip's own copy first.
    boot_region_ =
        core_.add_region({BOOT_PHYS, BOOT_SIZE, const_cast<std::uint8_t*>(boot_flash().data()), false, 8});
    program_region_ = core_.add_region(
        {PROGRAM_PHYS, PROGRAM_SIZE, const_cast<std::uint8_t*>(program_flash().data()), false, 8});
    core_.add_region({RAM_PHYS, RAM_SIZE, ram_.data(), true, 1});
    core_.set_io_bus(this);
    core_.set_hooks(this);
    // The RAM was mapped just now: it holds the power-up fill already.
    power_up_rest();
    if (runs_) find_delay_loops();
}

void Pic32Chip::wire() {
    system_.on_io_lock = [this](bool locked) { pps_.set_io_locked(locked); };
    system_.on_checon = [this](std::uint32_t checon) { set_flash_wait_states(checon); };
    system_.on_software_reset = [this] {
        if (on_software_reset) {
            on_software_reset();
            return;
        }
        if (!runs_) {
            diag_.report(
                Channel::ModelGap, "SYSTEM",
                "software reset requested (RSWRST read), but no core runs on this chip to perform it");
            return;
        }
        reset_pending_ = true;
        core_.request_stop();
    };
    for (SfrModel* m : std::initializer_list<SfrModel*>{&ports_, &pps_, &intc_, &system_, &spi1_, &uart1_,
                                                        &uart2_, &i2c1_}) {
        map_model(*m);
    }
    // The bus pull-ups hold SCL1 and SDA1 high when nothing drives them.
    ports_.set_idle_level(Pic32I2c::SCL1_PIN, true);
    ports_.set_idle_level(Pic32I2c::SDA1_PIN, true);
}

void Pic32Chip::map_model(SfrModel& model) {
    for (const SfrRegister& r : model.sfr_registers()) {
        const std::uint32_t phys = pic32::PHYS(r.kseg1);
        if (!in_sfr_block(phys) || (phys & 3) != 0 || find_sfr(phys))
            throw std::logic_error(
                strprintf("SFR %s at 0x%08X: outside the block, unaligned or twice", r.name, phys));
        std::unique_ptr<std::uint16_t[]>& page = sfr_pages_[(phys - SFR_PHYS) >> 12];
        if (!page) page = std::make_unique<std::uint16_t[]>(SFR_PAGE_WORDS);  // zeroed
        sfrs_.push_back(Entry{&model, r.kseg1, r.name, r.twins});
        page[(phys >> 2) & (SFR_PAGE_WORDS - 1)] = static_cast<std::uint16_t>(sfrs_.size());
    }
}

const Pic32Chip::Entry* Pic32Chip::find_sfr(std::uint32_t phys) const {
    const std::uint32_t offset = phys - SFR_PHYS;
    if (offset >= SFR_SIZE || (phys & 3) != 0) return nullptr;
    const std::uint16_t* page = sfr_pages_[offset >> 12].get();
    if (!page) return nullptr;
    const std::uint16_t slot = page[(phys >> 2) & (SFR_PAGE_WORDS - 1)];
    return slot ? &sfrs_[slot - 1] : nullptr;
}

Pic32Chip::~Pic32Chip() {
    system_.on_checon = nullptr;
    system_.on_software_reset = nullptr;
}

std::uint32_t Pic32Chip::sfr_read(std::uint32_t phys) {
    ++bus_accesses_;
    if (const Entry* e = find_sfr(phys)) return e->model->sfr_read(e->kseg1);
    const std::uint32_t offset = phys & 0xF;
    if (const Entry* e = find_sfr(phys & ~0xFu); offset && e && e->twins && (offset & 3) == 0) {
        const char* twin = offset == pic32::SCI_CLR ? "CLR" : offset == pic32::SCI_SET ? "SET" : "INV";
        diag_.report(Channel::ModelGap, "BUS",
                     strprintf("read of %s%s at 0x%08X: what the twins read is not modelled, 0 returned",
                               e->name, twin, phys));
        return 0;
    }
    diag_.report(Channel::ModelGap, "BUS",
                 strprintf("read of 0x%08X: %s, 0 returned", phys,
                           in_sfr_block(phys) ? "no register modelled there" : "outside the SFR block"));
    return 0;
}

void Pic32Chip::sfr_write(std::uint32_t phys, std::uint32_t value) {
    ++bus_accesses_;
    if (const Entry* e = find_sfr(phys)) {
        e->model->sfr_write(e->kseg1, value);
        return;
    }
    const std::uint32_t offset = phys & 0xF;
    if (const Entry* found = find_sfr(phys & ~0xFu); found && found->twins) {
        const Entry& e = *found;
        const std::uint32_t current = e.model->sfr_peek(e.kseg1);
        switch (offset) {
            case pic32::SCI_CLR:
                e.model->sfr_write(e.kseg1, current & ~value);
                return;
            case pic32::SCI_SET:
                e.model->sfr_write(e.kseg1, current | value);
                return;
            case pic32::SCI_INV:
                e.model->sfr_write(e.kseg1, current ^ value);
                return;
            default:
                break;
        }
    }
    diag_.report(Channel::ModelGap, "BUS",
                 strprintf("write of 0x%08X to 0x%08X: %s, ignored", value, phys,
                           in_sfr_block(phys) ? "no register modelled there" : "outside the SFR block"));
}

void Pic32Chip::reset_peripherals(bool power_on) {
    spi1_.reset();
    i2c1_.reset();
    uart1_.reset();
    uart2_.reset();
    intc_.reset();
    pps_.reset();
    // Last: the pins fall back to inputs and the devices see it.
    if (power_on) {
        ports_.power_on_reset();
    } else {
        ports_.reset();
    }
}

// 10^12 = 10^6 x 10^6: with r < hz < 2^32, r x 10^6 stays below 2^52, so
// every product below fits in 64 bits and every quotient is exact.
constexpr std::uint64_t MEGA = 1'000'000;

CycleTime::CycleTime(std::uint32_t hz)
    : hz_(hz ? hz : 1), ps_per_cycle_(PS_PER_SECOND % hz_ == 0 ? PS_PER_SECOND / hz_ : 0) {
    int l = 0;
    while ((1ull << l) < hz_) ++l;
    recip_shift_ = kNumeratorBits + l;
    const unsigned __int128 one = 1;
    recip_ = static_cast<std::uint64_t>(((one << recip_shift_) + hz_ - 1) / hz_);  // below 2^61
}

Time CycleTime::to_time(std::uint64_t cycles) const {
    if (ps_per_cycle_) return cycles * ps_per_cycle_;
    if (cycles >= base_cycles_ && cycles - base_cycles_ < kNear) {
        const std::uint64_t n = base_rem_ + (cycles - base_cycles_) * PS_PER_SECOND;  // below 2^60
        return base_time_ +
               static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * recip_) >> recip_shift_);
    }
    const std::uint64_t whole = cycles / hz_, r = cycles % hz_;  // cycles = whole seconds + r
    const std::uint64_t x = r * MEGA;                            // r x 10^12 / hz = (x / hz) x 10^6
    const Time t = whole * PS_PER_SECOND + (x / hz_) * MEGA + (x % hz_) * MEGA / hz_;
    base_cycles_ = cycles;
    base_time_ = t;
    base_rem_ = (x % hz_) * MEGA % hz_;  // (r x 10^12) mod hz, the whole seconds dividing evenly
    return t;
}

std::uint64_t CycleTime::to_cycles(Time t) const {
    if (ps_per_cycle_) return t / ps_per_cycle_ + (t % ps_per_cycle_ != 0);
    const std::uint64_t whole = t / PS_PER_SECOND, r = t % PS_PER_SECOND;  // t = whole seconds + r ps
    // r x hz = (a1 x 10^6 + a0) x 10^6 + r0 x hz, with a1 x 10^6 + a0 = r1 x hz, r = r1 x 10^6 + r0
    const std::uint64_t a = (r / MEGA) * hz_, a1 = a / MEGA, a0 = a % MEGA;
    const std::uint64_t rest = a0 * MEGA + (r % MEGA) * hz_;  // below 2^53
    return whole * hz_ + a1 + (rest + PS_PER_SECOND - 1) / PS_PER_SECOND;
}

Time Pic32Chip::cycles_to_time(std::uint64_t cycles) const { return cycle_time_.to_time(cycles); }

std::uint64_t Pic32Chip::time_to_cycles(Time t) const { return cycle_time_.to_cycles(t); }

Time Pic32Chip::now() const { return cycles_to_time(core_.cycles()); }

void Pic32Chip::sync_clock() {
    const Time t = now();
    if (t > clock_.now()) clock_.advance_to(t);
}

void Pic32Chip::set_flash_wait_states(std::uint32_t checon) {
    // Prefetch off: every fetch from flash is a full access, 1 + PFMWS cycles.
    const std::uint32_t ws = (checon & pic32::CHECON_PFMWS_MASK) >> pic32::CHECON_PFMWS_SHIFT;
    if ((checon & pic32::CHECON_PREFEN_MASK) != 0)
        diag_.report(Channel::ModelGap, "CHECON",
                     "predictive prefetch is not modelled: fetches still cost every wait state");
    core_.set_fetch_cost(boot_region_, 1 + ws);
    core_.set_fetch_cost(program_region_, 1 + ws);
}

// The firmware's delay pass is eight instructions: addiu rX, rX, -1; five
// nops; bnez rX back to the addiu; nop in the delay slot. Every copy of it in
// flash is a counted loop for the core to skip.
constexpr std::uint32_t DELAY_PASS_INSNS = 8;

void Pic32Chip::find_delay_loops() {
    constexpr std::uint32_t ADDIU = 0x09, BNE = 0x05;
    auto scan = [&](const std::vector<std::uint8_t>& mem, std::uint32_t vbase) {
        for (std::uint32_t off = 0; off + 4 * DELAY_PASS_INSNS <= mem.size(); off += 4) {
            std::uint32_t w0;  // every word of flash is looked at: one load and one test each
            std::memcpy(&w0, mem.data() + off, 4);
            if ((w0 & 0xFC00FFFFu) != ((ADDIU << 26) | 0xFFFFu)) continue;
            const int rs = (w0 >> 21) & 31, rt = (w0 >> 16) & 31;
            if (rs != rt || rs == 0) continue;
            bool nops = true;
            for (std::uint32_t i = 1; i <= 5; ++i) nops = nops && le32(mem, off + 4 * i) == 0;
            const std::uint32_t branch = (BNE << 26) | (std::uint32_t(rs) << 21) | 0xFFF9;  // back 7 words
            if (!nops || le32(mem, off + 24) != branch || le32(mem, off + 28) != 0) continue;
            delay_loops_.loops[vbase + off] = rs;
        }
        // The loops that call one of them ms times over: jal to a loop that returns right after
        // it (jr ra; nop), then addiu i, i, 1 in the slot; sltu flag, i, n; bnez(l) flag back
        // to the jal; li arg, P in that slot, arg being the called loop's counter.
        constexpr std::uint32_t JAL = 0x03, BNEL = 0x15, SLTU = 0x2B, JR_RA = 0x03E00008u;
        for (std::uint32_t off = 0; off + 20 <= mem.size(); off += 4) {
            const std::uint32_t w0 = le32(mem, off);
            if ((w0 >> 26) != JAL) continue;
            const std::uint32_t head = vbase + off;
            const std::uint32_t callee = ((head + 4) & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
            const auto loop = delay_loops_.loops.find(callee);
            if (loop == delay_loops_.loops.end() || callee < vbase || callee - vbase + 40 > mem.size() ||
                le32(mem, callee - vbase + 32) != JR_RA || le32(mem, callee - vbase + 36) != 0)
                continue;
            const std::uint32_t inc = le32(mem, off + 4), cmp = le32(mem, off + 8), br = le32(mem, off + 12),
                                li = le32(mem, off + 16);
            const int i = (inc >> 21) & 31, n = (cmp >> 16) & 31, flag = (cmp >> 11) & 31, arg = loop->second;
            const bool shape = (inc & 0xFC00FFFFu) == ((ADDIU << 26) | 1u) && int((inc >> 16) & 31) == i &&
                               (cmp & 0xFC0007FFu) == SLTU && int((cmp >> 21) & 31) == i &&
                               ((br >> 26) == BNE || (br >> 26) == BNEL) && int((br >> 21) & 31) == flag &&
                               ((br >> 16) & 31) == 0 && (br & 0xFFFFu) == 0xFFFCu &&
                               (li & 0xFFFF8000u) == ((ADDIU << 26) | (std::uint32_t(arg) << 16));
            // i, n, flag and arg are the loop's own registers: none is ra or zero, i and n differ
            // from each other and from what a pass overwrites.
            const bool regs = i != 0 && n != 0 && flag != 0 && i != 31 && n != 31 && flag != 31 && i != n &&
                              i != arg && n != arg && i != flag && n != flag;
            if (!shape || !regs) continue;
            delay_loops_.calls.push_back({head, {callee, i, n, flag, arg, li & 0x7FFFu}});
        }
    };
    // Chips that share an image's flash share what a scan of it finds: scanned once per image
    // (the cache holds live images only).
    static std::mutex cache_mutex;
    static std::vector<std::pair<std::weak_ptr<const FlashImage>, DelayLoops>> cache;
    bool found = false;
    if (shared_flash_) {
        const std::lock_guard<std::mutex> lock(cache_mutex);
        cache.erase(
            std::remove_if(cache.begin(), cache.end(), [](const auto& c) { return c.first.expired(); }),
            cache.end());
        for (const auto& [image, loops] : cache) {
            if (image.lock() == shared_flash_) {
                delay_loops_ = loops;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        scan(boot_flash(), 0xBFC00000u);
        scan(program_flash(), 0x9D000000u);
        if (shared_flash_) {
            const std::lock_guard<std::mutex> lock(cache_mutex);
            cache.emplace_back(shared_flash_, delay_loops_);
        }
    }
    set_fast_forward(fast_forward_);
}

void Pic32Chip::set_fast_forward(bool on) {
    fast_forward_ = on;
    core_.clear_counted_loops();
    if (!skipping()) return;
    for (const auto& [head, counter] : delay_loops_.loops)
        core_.add_counted_loop(head, counter, DELAY_PASS_INSNS);
    for (const auto& [head, call] : delay_loops_.calls) core_.add_call_loop(head, call);
}

// The peripherals are brought up to the core's time at every delay-loop head
// before the core skips passes: the events due by then fire (and may request
// an interrupt the core then takes before the head) at the same moments in
// every run with fast-forward on.
void Pic32Chip::on_counted_loop(Mips32Core&) { sync_clock(); }

std::uint64_t Pic32Chip::quiet_until_cycle(Mips32Core&) {
    const auto next = clock_.next_event_time();
    return next ? time_to_cycles(*next) : ~0ull;
}

Time Pic32Chip::quiet_until() const {
    const Time t = now();
    if (!skipping() || reset_pending_) return t;
    const std::uint64_t c = core_.quiet_cycles();
    if (c <= core_.cycles()) return t;
    Time quiet = cycles_to_time(c);
    if (const auto next = clock_.next_event_time()) quiet = std::min(quiet, *next);
    return std::max(quiet, t);
}

// While a debugger has a breakpoint or a watchpoint on the board, nothing is skipped: a
// breakpoint inside a delay loop or a polling loop (gdb steps a MIPS core by planting one on
// the next instruction) is hit at every pass, and every watched access is made.
void Pic32Chip::add_user_breakpoint(std::uint32_t vaddr) {
    const bool was = skipping();
    if (user_breakpoints_.insert(vaddr & ~3u).second) core_.add_breakpoint(vaddr);
    if (was != skipping()) set_fast_forward(fast_forward_);
}

void Pic32Chip::remove_user_breakpoint(std::uint32_t vaddr) {
    const bool was = skipping();
    if (user_breakpoints_.erase(vaddr & ~3u) != 0) core_.remove_breakpoint(vaddr);
    if (was != skipping()) set_fast_forward(fast_forward_);
}

void Pic32Chip::add_watchpoint(std::uint32_t vaddr, std::uint32_t len, WatchKind kind) {
    const bool was = skipping();
    watchpoints_.push_back({vaddr, core_.translate(vaddr), len, kind});
    core_.set_data_watch(true);
    if (was != skipping()) set_fast_forward(fast_forward_);
}

void Pic32Chip::remove_watchpoint(std::uint32_t vaddr, std::uint32_t len, WatchKind kind) {
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        return w.vaddr == vaddr && w.len == len && w.kind == kind;
    });
    const bool was = skipping();
    if (it != watchpoints_.end()) watchpoints_.erase(it);
    if (was != skipping()) set_fast_forward(fast_forward_);
    core_.set_data_watch(!watchpoints_.empty());
}

bool Pic32Chip::on_data_access(Mips32Core& core, std::uint32_t vaddr, int size, bool write) {
    const std::uint64_t phys = core.translate(vaddr);
    for (const Watchpoint& w : watchpoints_) {
        if (w.kind == (write ? WatchKind::Read : WatchKind::Write)) continue;
        const std::uint64_t first = std::max<std::uint64_t>(phys, w.phys);
        const std::uint64_t end =
            std::min<std::uint64_t>(phys + std::uint64_t(size), std::uint64_t(w.phys) + w.len);
        if (first >= end) continue;
        watch_hit_ = WatchHit{w.kind, w.vaddr + static_cast<std::uint32_t>(first - w.phys), w.vaddr};
        return true;
    }
    return false;
}

RunResult Pic32Chip::step_instruction() {
    run_target_ = core_.cycles() + 1;  // no fast-forward past this instruction
    const RunResult r = core_.step();
    if (reset_pending_) software_reset();
    return r;
}

// Called after each SFR read: two reads in a row by the same instruction, of
// the same register, with the same value, the same registers and the same
// number of cycles between them as between the two before, are a polling
// loop in a steady state. Nothing can change the value before the board's
// next scheduled event, so the iterations before it are skipped.
void Pic32Chip::skip_poll(std::uint32_t phys, std::uint32_t value) {
    PollRecord now_read;
    now_read.valid = true;
    now_read.pc = core_.pc();
    now_read.phys = phys;
    now_read.value = value;
    now_read.cycles = core_.cycles();
    for (int r = 0; r < 32; ++r) now_read.regs[r] = core_.reg(r);
    now_read.regs[32] = core_.hi();
    now_read.regs[33] = core_.lo();

    const PollRecord& prev = last_read_;
    const bool same = prev.valid && prev.pc == now_read.pc && prev.phys == phys && prev.value == value &&
                      prev.regs == now_read.regs && now_read.cycles > prev.cycles;
    now_read.period = same ? now_read.cycles - prev.cycles : 0;
    if (same && prev.period == now_read.period && !core_.in_delay_slot()) {
        // Reads at cycles c + j x period, j >= 1, that come before the next
        // event (and before the end of the slice) would see the same value.
        const auto next = clock_.next_event_time();
        std::uint64_t limit = run_target_;
        if (next) limit = std::min(limit, time_to_cycles(*next));
        if (limit > now_read.cycles) {
            const std::uint64_t j = (limit - now_read.cycles - 1) / now_read.period;
            if (j > 0) {
                core_.add_idle_cycles(j * now_read.period);
                now_read.cycles += j * now_read.period;
            }
        }
    }
    last_read_ = now_read;
}

void Pic32Chip::power_on_reset() {
    // RAM holds garbage at power-up (the same on every chip: Pic32Ram).
    ram_.power_up();
    power_up_rest();
}

void Pic32Chip::power_up_rest() {
    core_.invalidate_all_code();
    sync_clock();
    reset_peripherals(true);
    system_.power_on_reset();
    core_.reset();
    reset_pending_ = false;
    last_read_.valid = false;
    if (on_event) on_event({ChipEvent::Kind::PowerOnReset, now(), core_.pc(), ExcCode::Int, false, 0});
}

void Pic32Chip::software_reset() {
    reset_pending_ = false;
    const std::uint32_t pc = core_.pc();
    reset_peripherals(false);
    system_.software_reset();
    core_.reset();
    last_read_.valid = false;
    if (on_event) on_event({ChipEvent::Kind::SoftwareReset, now(), pc, ExcCode::Int, false, 0});
}

Pic32Chip::Outcome Pic32Chip::run_until(Time t) { return run_to(time_to_cycles(t), false); }

// A debugger's stop (a breakpoint, a watchpoint, the cycle it asked for) brings nothing
// around the core up to its time: the events due meanwhile fire where they would have
// without the stop, so a board runs the same instructions whether it was stopped on the way
// or not, and going back to a moment and running on from there gives what the first run gave.
Pic32Chip::Outcome Pic32Chip::run_to(std::uint64_t target, bool stop_at_target) {
    while (core_.cycles() < target) {
        run_target_ = target;
        const RunResult r = core_.run(target - core_.cycles());
        if (r.reason == StopReason::Watchpoint) return Outcome::Watchpoint;
        if (r.reason == StopReason::Breakpoint) return Outcome::Breakpoint;
        if (r.reason == StopReason::Budget && stop_at_target && core_.cycles() >= target)
            return Outcome::Reached;
        sync_clock();
        switch (r.reason) {
            case StopReason::Budget:
                break;
            case StopReason::StopRequested:
                if (reset_pending_) software_reset();
                break;
            case StopReason::Watchpoint:
            case StopReason::Breakpoint:
                break;  // returned above
            case StopReason::Wait: {
                // The core sleeps until an interrupt: nothing happens before
                // the next scheduled event.
                const auto next = clock_.next_event_time();
                const std::uint64_t c = next ? std::min(time_to_cycles(*next), target) : target;
                if (c > core_.cycles()) core_.add_idle_cycles(c - core_.cycles());
                sync_clock();
                break;
            }
            case StopReason::Exception:
            case StopReason::Unsupported: {
                fault_ = strprintf("the core stopped at pc 0x%08X: %s", r.pc,
                                   r.detail && *r.detail ? r.detail : "unsupported");
                return Outcome::Fault;
            }
        }
    }
    return Outcome::Reached;
}

Pic32Chip::Outcome Pic32Chip::run_to_cycle_past_stops(std::uint64_t target) {
    for (;;) {
        const Outcome o = run_to_cycle(target);
        if (o != Outcome::Breakpoint && o != Outcome::Watchpoint) return o;
        (void)take_watch_hit();
    }
}

namespace {
// While the debugger reads or writes, the chip knows it and the board's
// diagnostics are muted.
struct DebugAccess {
    bool& flag;
    Diagnostics& diag;
    bool was_muted;
    DebugAccess(bool& f, Diagnostics& d) : flag(f), diag(d), was_muted(d.muted()) {
        flag = true;
        diag.set_muted(true);
    }
    ~DebugAccess() {
        flag = false;
        diag.set_muted(was_muted);
    }
};
}  // namespace

bool Pic32Chip::debug_read(std::uint32_t vaddr, void* dst, std::size_t len) {
    DebugAccess access(debug_access_, diag_);
    return core_.read_memory(vaddr, dst, len);
}

void Pic32Chip::own_flash() {
    if (!shared_flash_) return;
    flash_written_ = true;
    boot_ = shared_flash_->boot;
    program_ = shared_flash_->program;
    shared_flash_.reset();
    core_.move_region(boot_region_, boot_.data());
    core_.move_region(program_region_, program_.data());
}

bool Pic32Chip::debug_write(std::uint32_t vaddr, const void* src, std::size_t len) {
    DebugAccess access(debug_access_, diag_);
    // A write that may reach flash (kseg0/kseg1 over flash, or user
    // addresses) first takes the chip's own copy of shared flash.
    const auto touches_flash = [&] {
        if (vaddr < 0x80000000u || vaddr >= 0xC0000000u) return true;
        const std::uint64_t lo = vaddr & 0x1FFFFFFFu, hi = lo + len;
        const auto overlaps = [&](std::uint64_t base, std::uint64_t size) {
            return lo < base + size && base < hi;
        };
        return overlaps(FlashImage::kBootBase, FlashImage::kBootSize) ||
               overlaps(FlashImage::kProgramBase, FlashImage::kProgramSize);
    };
    if (shared_flash_ && touches_flash()) own_flash();
    return core_.write_memory(vaddr, src, len);
}

bool Pic32Chip::read(std::uint32_t phys, int size, std::uint32_t& value) {
    if (phys - SFR_PHYS >= SFR_SIZE) return false;
    if (debug_access_) {
        const Entry* e = find_sfr(phys & ~3u);
        const std::uint32_t word = e ? e->model->sfr_debug_read(e->kseg1) : 0;
        const unsigned shift = (phys & 3u) * 8;
        value = size == 4 ? word : (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
        return true;
    }
    sync_clock();
    const std::uint32_t word = sfr_read(phys & ~3u);
    if (size == 4) {
        value = word;
        // Registers whose read takes something (a received byte) or fires
        // the reset are never polled this way.
        const bool side_effect = phys == pic32::PHYS(pic32::U1RXREG) || phys == pic32::PHYS(pic32::U2RXREG) ||
                                 phys == pic32::PHYS(pic32::SPI1BUF) || phys == pic32::PHYS(pic32::I2C1RCV) ||
                                 phys == pic32::PHYS(pic32::RSWRST);
        if (skipping() && !side_effect) {
            skip_poll(phys, word);
        } else {
            last_read_.valid = false;
        }
        return true;
    }
    const unsigned shift = (phys & 3u) * 8;
    value = (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
    return true;
}

bool Pic32Chip::write(std::uint32_t phys, int size, std::uint32_t value) {
    if (phys - SFR_PHYS >= SFR_SIZE) return false;
    sync_clock();
    last_read_.valid = false;
    if (size == 4) {
        sfr_write(phys, value);
        return true;
    }
    // The chip takes byte and halfword stores into SFRs; the models work on
    // whole registers, so merge into the current value.
    if (!reported_subword_ && !debug_access_) {
        reported_subword_ = true;
        diag_.report(
            Channel::ModelGap, "BUS",
            strprintf("%d-byte store to SFR 0x%08X done as read-modify-write of the word", size, phys));
    }
    const std::uint32_t aligned = phys & ~3u;
    const unsigned shift = (phys & 3u) * 8;
    const std::uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    const std::uint32_t word = sfr_read(aligned);
    sfr_write(aligned, (word & ~mask) | ((value << shift) & mask));
    return true;
}

ExceptionAction Pic32Chip::on_exception(Mips32Core&, const ExceptionInfo& info) {
    if (on_event)
        on_event({ChipEvent::Kind::Exception, now(), info.pc, info.code, info.in_delay_slot, info.bad_vaddr});
    return ExceptionAction::Take;
}

void Pic32Chip::on_unimplemented_cp0(Mips32Core&, int reg, int sel, bool write) {
    diag_.report(Channel::ModelGap, "CORE",
                 strprintf("%s of CP0 register %d select %d, which the M4K model does not have",
                           write ? "write" : "read", reg, sel));
}

}  // namespace sim
