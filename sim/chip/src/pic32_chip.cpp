/*
 * Runs a firmware image by joining the CPU core to the board's peripherals and keeping their two
 * clocks in step. The core executes from memory regions held here; accesses to other addresses
 * come back through read and write, which first bring the scheduler up to the core's cycle count.
 * run_until alternates slices of the core with the same catch-up, and deals with resets, sleep and
 * faults between slices. A software reset asked for by the board is only flagged during a slice
 * and is carried out once the core has stopped.
 */
#include "sim/pic32_chip.h"

#include <cstdio>
#include <cstring>

#include "board/pic32mx470_regs.h"

namespace sim {
namespace {

constexpr std::uint32_t RAM_PHYS = pic32::RAM_PHYS, RAM_SIZE = pic32::RAM_SIZE;
constexpr std::uint32_t BOOT_PHYS = pic32::BOOT_FLASH_PHYS, BOOT_SIZE = pic32::BOOT_FLASH_SIZE;
constexpr std::uint32_t PROGRAM_PHYS = pic32::PROGRAM_FLASH_PHYS, PROGRAM_SIZE = pic32::PROGRAM_FLASH_SIZE;
constexpr std::uint32_t SFR_PHYS = pic32::SFR_PHYS, SFR_SIZE = pic32::SFR_SIZE;
// Index of DEVCFG3 within the boot flash bytes: its physical address less the start of boot flash.
constexpr std::uint32_t DEVCFG_OFFSET = pic32::PHYS(pic32::DEVCFG3) - BOOT_PHYS;

constexpr std::uint64_t PS_PER_SECOND = 1'000'000'000'000ULL;

// Builds the word byte by byte, so neither the host's byte order nor alignment matters: 78 56 34
// 12 gives 0x12345678. The caller must keep off + 3 inside the vector, as operator[] does not
// check.
std::uint32_t le32(const std::vector<std::uint8_t>& m, std::uint32_t off) {
    return std::uint32_t(m[off]) | std::uint32_t(m[off + 1]) << 8 | std::uint32_t(m[off + 2]) << 16 |
           std::uint32_t(m[off + 3]) << 24;
}

DevcfgDecoded decode_image_config(const FlashImage& image) {
    DevcfgWords w;
    w.devcfg3 = le32(image.boot, DEVCFG_OFFSET + 0);
    w.devcfg2 = le32(image.boot, DEVCFG_OFFSET + 4);
    w.devcfg1 = le32(image.boot, DEVCFG_OFFSET + 8);
    w.devcfg0 = le32(image.boot, DEVCFG_OFFSET + 12);
    DevcfgDecoded d = decode_devcfg(w);
    // Every unsupported setting goes into one message, so the user sees the whole list at once.
    if (!d.unsupported.empty()) {
        std::string msg = image.source + ": the configuration words ask for what the board model cannot run:";
        for (const std::string& u : d.unsupported) msg += "\n  " + u;
        throw ChipError(msg);
    }
    return d;
}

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
    // Reached by a code with no case above, so the caller gets a text and never null.
    return "exception";
}

// Members are initialised in the order they are declared, so config_ is decoded, or throws, before
// the board is built from its clock rates. The core is handed pointers into boot_, program_ and
// ram_, which therefore must not be resized later.
Pic32Chip::Pic32Chip(const FlashImage& image, std::string name)
    : config_(decode_image_config(image)),
      board_(std::make_unique<Board>(Clocks{config_.sysclk_hz, config_.pbclk_hz}, std::move(name))),
      boot_(image.boot),
      program_(image.program),
      ram_(RAM_SIZE, 0) {
    for (const std::string& w : config_.warnings) board_->diagnostics().report(Channel::Misuse, "DEVCFG", w);

    // The two flash indices are kept because set_flash_wait_states changes their fetch cost; RAM's
    // cost stays as given here.
    boot_region_ = core_.add_region({BOOT_PHYS, BOOT_SIZE, boot_.data(), false, 8});
    program_region_ = core_.add_region({PROGRAM_PHYS, PROGRAM_SIZE, program_.data(), false, 8});
    core_.add_region({RAM_PHYS, RAM_SIZE, ram_.data(), true, 1});
    core_.set_io_bus(this);
    core_.set_hooks(this);

    board_->system().on_checon = [this](std::uint32_t checon) { set_flash_wait_states(checon); };
    // The request can arrive while the core is still inside run, so it only sets the flag and asks
    // for a stop; run_until does the reset after run has returned.
    board_->on_software_reset = [this] {
        reset_pending_ = true;
        core_.request_stop();
    };
    power_on_reset();
}

// Both callbacks capture this, and core_ is destroyed before board_, so they are taken out first.
Pic32Chip::~Pic32Chip() {
    board_->system().on_checon = nullptr;
    board_->on_software_reset = nullptr;
}

Time Pic32Chip::cycles_to_time(std::uint64_t cycles) const {
    return static_cast<Time>(static_cast<unsigned __int128>(cycles) * PS_PER_SECOND / config_.sysclk_hz);
}

// Rounds up, so that a core that has run this many cycles is at or past t. At 80 MHz a cycle is
// 12500 ps: t = 30000 gives 2.4, hence 3 cycles, which is 37500 ps.
std::uint64_t Pic32Chip::time_to_cycles(Time t) const {
    const unsigned __int128 num = static_cast<unsigned __int128>(t) * config_.sysclk_hz;
    return static_cast<std::uint64_t>((num + PS_PER_SECOND - 1) / PS_PER_SECOND);
}

Time Pic32Chip::now() const { return cycles_to_time(core_.cycles()); }

void Pic32Chip::sync_clock() {
    const Time t = now();
    if (t > board_->scheduler().now()) board_->scheduler().advance_to(t);
}

void Pic32Chip::set_flash_wait_states(std::uint32_t checon) {
    // Prefetch off: every fetch from flash is a full access, 1 + PFMWS cycles.
    const std::uint32_t ws = (checon & pic32::CHECON_PFMWS_MASK) >> pic32::CHECON_PFMWS_SHIFT;
    if ((checon & pic32::CHECON_PREFEN_MASK) != 0)
        board_->diagnostics().report(
            Channel::ModelGap, "CHECON",
            "predictive prefetch is not modelled: fetches still cost every wait state");
    // Boot and program flash share the one setting: PFMWS = 2 makes each fetch cost 3 cycles.
    core_.set_fetch_cost(boot_region_, 1 + ws);
    core_.set_fetch_cost(program_region_, 1 + ws);
}

void Pic32Chip::power_on_reset() {
    // RAM holds garbage at power-up; a fixed pseudo-random fill keeps runs
    // repeatable and shows up start-up code that forgets to clear .bss.
    std::uint32_t x = 0x2545F491;
    for (std::uint8_t& b : ram_) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    // RAM was rewritten without the core's knowledge, so code it remembers from there is stale.
    core_.invalidate_all_code();
    sync_clock();
    board_->reset();
    core_.reset();
    reset_pending_ = false;
    // pc is read after core_.reset() here, so the event carries the restart address;
    // software_reset reports the pc from before.
    if (on_event) on_event({ChipEvent::Kind::PowerOnReset, now(), core_.pc(), ExcCode::Int, false, 0});
}

// Unlike power_on_reset this leaves ram_ as it is. The pc is saved first because core_.reset()
// replaces it.
void Pic32Chip::software_reset() {
    reset_pending_ = false;
    const std::uint32_t pc = core_.pc();
    board_->software_reset();
    core_.reset();
    if (on_event) on_event({ChipEvent::Kind::SoftwareReset, now(), pc, ExcCode::Int, false, 0});
}

Pic32Chip::Outcome Pic32Chip::run_until(Time t) {
    while (now() < t) {
        const std::uint64_t target = time_to_cycles(t);
        // now() < t guarantees that target is above the core's cycle count, so the unsigned
        // subtraction cannot wrap.
        const RunResult r = core_.run(target - core_.cycles());
        sync_clock();
        switch (r.reason) {
            case StopReason::Budget:
                break;
            case StopReason::StopRequested:
                // A stop without a pending reset just starts the next slice.
                if (reset_pending_) software_reset();
                break;
            case StopReason::Wait: {
                // The core sleeps until an interrupt: nothing happens before
                // the next scheduled event.
                const auto next = board_->scheduler().next_event_time();
                // Sleep ends at the next event if it comes before t, otherwise at t. Rounding up
                // to cycles makes that event due when sync_clock runs; the test before the
                // subtraction keeps it from wrapping when the event is already due.
                const Time until = next && *next < t ? *next : t;
                const std::uint64_t c = time_to_cycles(until);
                if (c > core_.cycles()) core_.add_idle_cycles(c - core_.cycles());
                sync_clock();
                break;
            }
            case StopReason::Breakpoint:
                return Outcome::Breakpoint;
            case StopReason::Exception:
            case StopReason::Unsupported: {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s: the core stopped at pc 0x%08X: %s", name().c_str(), r.pc,
                              r.detail && *r.detail ? r.detail : "unsupported");
                fault_ = buf;
                return Outcome::Fault;
            }
        }
    }
    return Outcome::Reached;
}

// The subtraction is unsigned, so an address below the SFR window wraps to a huge number and fails
// the same test as one above it. Smaller reads are cut from the whole word: with 0x11223344, a
// byte read at offset 2 shifts by 16 and gives 0x22.
bool Pic32Chip::read(std::uint32_t phys, int size, std::uint32_t& value) {
    if (phys - SFR_PHYS >= SFR_SIZE) return false;
    sync_clock();
    const std::uint32_t word = board_->read(phys & ~3u);
    if (size == 4) {
        value = word;
        return true;
    }
    const unsigned shift = (phys & 3u) * 8;
    value = (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
    return true;
}

bool Pic32Chip::write(std::uint32_t phys, int size, std::uint32_t value) {
    if (phys - SFR_PHYS >= SFR_SIZE) return false;
    sync_clock();
    if (size == 4) {
        board_->write(phys, value);
        return true;
    }
    // The chip takes byte and halfword stores into SFRs; the models work on
    // whole registers, so merge into the current value.
    if (!reported_subword_) {
        reported_subword_ = true;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%d-byte store to SFR 0x%08X done as read-modify-write of the word",
                      size, phys);
        board_->diagnostics().report(Channel::ModelGap, "BUS", buf);
    }
    const std::uint32_t aligned = phys & ~3u;
    const unsigned shift = (phys & 3u) * 8;
    // Only the addressed bytes change: storing byte 0xAB at offset 1 uses mask 0xFF00 and turns
    // 0x11223344 into 0x1122AB44.
    const std::uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    const std::uint32_t word = board_->read(aligned);
    board_->write(aligned, (word & ~mask) | ((value << shift) & mask));
    return true;
}

// Only observes: after the event is sent the core takes the exception as usual, so the firmware's
// own handler runs.
ExceptionAction Pic32Chip::on_exception(Mips32Core&, const ExceptionInfo& info) {
    if (on_event)
        on_event({ChipEvent::Kind::Exception, now(), info.pc, info.code, info.in_delay_slot, info.bad_vaddr});
    return ExceptionAction::Take;
}

void Pic32Chip::on_unimplemented_cp0(Mips32Core&, int reg, int sel, bool write) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s of CP0 register %d select %d, which the M4K model does not have",
                  write ? "write" : "read", reg, sel);
    board_->diagnostics().report(Channel::ModelGap, "CORE", buf);
}

}  // namespace sim
