// The PIC32MX470F512H: the M4K core, boot flash, program flash and RAM, and
// the SFR block with its peripherals (ports, pin select, interrupt and system
// registers, SPI1, I2C1, UART1, UART2), on one virtual clock. Everything
// outside the package (the radio, the sensor, the GPS receiver, the terminal)
// belongs to the board around it.
//
// Time: the core counts SYSCLK cycles (an instruction costs its fetch: 1 from
// RAM, 1 + CHECON.PFMWS from flash); the scheduler, on which the peripherals
// run, is brought to the core's time before every SFR access and at the end
// of every run slice, so a peripheral sees each access at the moment the
// instruction makes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "board/pic32mx470_regs.h"
#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/core/mips_core.h"
#include "sim/loader/image_loader.h"
#include "sim/pic32/devcfg_decode.h"
#include "sim/pic32/i2c.h"
#include "sim/pic32/ports.h"
#include "sim/pic32/pps.h"
#include "sim/pic32/ram.h"
#include "sim/pic32/spi.h"
#include "sim/pic32/system.h"
#include "sim/pic32/uart.h"

namespace sim {

// The image cannot run on this model (its configuration words ask for
// something the model does not have).
struct ChipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ChipEvent {
    enum class Kind { Exception, SoftwareReset, PowerOnReset };
    Kind kind;
    Time time;
    std::uint32_t pc;  // faulting instruction (Exception) / pc before the reset
    ExcCode code;      // Exception only
    bool in_delay_slot;
    std::uint32_t bad_vaddr;
};
const char* exc_code_name(ExcCode code);

// Cycles of a `hz` clock to picoseconds and back, exactly as the 128-bit
// quotients would give them, with 64-bit arithmetic only: the chip converts
// at every SFR access and every run slice.
class CycleTime {
public:
    explicit CycleTime(std::uint32_t hz);
    Time to_time(std::uint64_t cycles) const;  // floor(cycles x 10^12 / hz)
    std::uint64_t to_cycles(Time t) const;     // ceil(t x hz / 10^12): the first cycle at or after t

private:
    std::uint64_t hz_;
    std::uint64_t ps_per_cycle_;  // 10^12 / hz when that is whole (80 MHz: 12500), else 0
    // A recent conversion, so that the next ones (cycles a little later, as every SFR
    // access asks) take one multiplication: time and the remainder (cycles x 10^12) mod hz.
    // The quotient by hz of a numerator below 2^60 (kNear x 10^12 + hz is) is the high part
    // of its product with recip_ = ceil(2^(60 + l) / hz), l = ceil(log2 hz), exactly.
    static constexpr std::uint64_t kNear = 1u << 20;
    static constexpr int kNumeratorBits = 60;
    mutable std::uint64_t base_cycles_ = 0, base_rem_ = 0;
    mutable Time base_time_ = 0;
    std::uint64_t recip_ = 0;
    int recip_shift_ = 0;
};

struct Clocks {
    std::uint32_t sysclk_hz = 80'000'000;
    std::uint32_t pbclk_hz = 10'000'000;
};

class Pic32Chip : private IoBus, private CoreHooks {
public:
    // Decodes the image's configuration words (ChipError if the model cannot
    // run them) and flashes the image. The chip starts at power-on reset.
    // `clock_ppm` is how far this chip's internal FRC oscillator is off its
    // nominal 8 MHz (real parts differ by up to about a percent); every clock
    // derived from it follows. The clock and the diagnostics are the board's.
    Pic32Chip(Scheduler& clock, Diagnostics& diag, const FlashImage& image, double clock_ppm = 0);
    // The same, with flash that chips running the same image share until one
    // of them has its flash written (by a debugger: the firmware cannot
    // program flash here), when it takes a copy of its own.
    Pic32Chip(Scheduler& clock, Diagnostics& diag, std::shared_ptr<const FlashImage> image,
              double clock_ppm = 0);
    // A chip with erased flash at the given clocks whose core is never run:
    // the peripherals alone, for host tests of driver code.
    Pic32Chip(Scheduler& clock, Diagnostics& diag, Clocks clocks);
    ~Pic32Chip() override;
    Pic32Chip(const Pic32Chip&) = delete;
    Pic32Chip& operator=(const Pic32Chip&) = delete;

    Mips32Core& core() { return core_; }
    const DevcfgDecoded& config() const { return config_; }
    const Clocks& clocks() const { return clocks_; }

    // The SFR bus, physical addresses 0x1F800000..0x1F8FFFFF, 32-bit accesses.
    // SET/CLR/INV twins are done here as a read-modify-write through the
    // model's write handler. Unmodelled addresses read 0, ignore writes and
    // report a ModelGap naming the address. The bus itself takes no time.
    std::uint32_t sfr_read(std::uint32_t phys);
    void sfr_write(std::uint32_t phys, std::uint32_t value);

    Pic32Ports& ports() { return ports_; }
    Pic32Pps& pps() { return pps_; }
    Pic32Spi& spi1() { return spi1_; }
    // I2C1 on its fixed pins SCL1 = RD10, SDA1 = RD9.
    Pic32I2c& i2c1() { return i2c1_; }
    Pic32System& system() { return system_; }
    std::uint32_t intcon() const { return intc_.intcon(); }
    Pic32Uart& uart1() { return uart1_; }
    Pic32Uart& uart2() { return uart2_; }

    // Virtual time of the core (the board's scheduler never runs ahead of it).
    Time now() const;

    enum class Outcome {
        Reached,     // the clock reached the requested time
        Breakpoint,  // stopped before a breakpoint address (pc())
        Watchpoint,  // stopped before an access a watchpoint covers (take_watch_hit())
        Fault,       // the core cannot go on (fault_detail())
    };
    Outcome run_until(Time t);
    // To the first instruction boundary at or after the core's cycle `target` (a debugger's
    // stop: nothing around the core is brought up to it), or an earlier stop.
    Outcome run_to_cycle(std::uint64_t target) { return run_to(target, true); }
    // The same, a debugger's breakpoints and watchpoints on the way passed, not stopped at
    // (going back to a moment): Reached or Fault.
    Outcome run_to_cycle_past_stops(std::uint64_t target);
    const std::string& fault_detail() const { return fault_; }

    // Power-on: RAM garbage, every peripheral at its reset value, the core at
    // the reset vector. The devices on the board are separate chips.
    void power_on_reset();
    // What the chip's software reset does: every peripheral back to its reset
    // value, RCON.SWR recorded, the core at the reset vector.
    void software_reset();
    // Called when the firmware completes the software reset sequence (unlock,
    // RSWRST.SWRST = 1, read RSWRST) instead of the chip carrying it out: for
    // tests that drive the SFRs without a core. Unset, a chip that runs a
    // program resets itself.
    std::function<void()> on_software_reset;

    // For a debugger: one instruction, with the peripherals brought to its
    // time (a software reset it triggers is carried out); the debugger's
    // breakpoints (the core's only ones).
    RunResult step_instruction();
    // The debugger's memory accesses, by virtual address: RAM and flash as
    // the core sees them; an SFR read gives the register's stored value
    // through its model's peek, without a read's side effect (a UART's
    // receive FIFO is not popped, a status flag not cleared); an address in
    // the SFR block with no register reads 0. Writes go to the models as
    // the firmware's would. Nothing either does is reported on any channel.
    // False where nothing answers (outside the memories and the SFR block).
    bool debug_read(std::uint32_t vaddr, void* dst, std::size_t len);
    bool debug_write(std::uint32_t vaddr, const void* src, std::size_t len);
    void add_user_breakpoint(std::uint32_t vaddr);
    void remove_user_breakpoint(std::uint32_t vaddr);
    // The debugger's data watchpoints: a load or store of the program (RAM, flash, SFRs, as
    // physical addresses, so kseg0 and kseg1 are the same variable) that touches
    // [vaddr, vaddr + len) stops the run before it executes, the pc at it, as gdb expects
    // of MIPS watchpoints (it steps over the instruction itself, and shows the pc after
    // it); the next run or step from there makes the access. As many as the debugger sets
    // (its server bounds them); none set, the core's load/store path does not look.
    enum class WatchKind : std::uint8_t { Write, Read, Access };
    struct WatchHit {
        WatchKind kind;          // of the watchpoint that stopped the run
        std::uint32_t vaddr;     // the first byte accessed inside it, in its own addresses
        std::uint32_t watch_at;  // the watchpoint's start, as given
    };
    void add_watchpoint(std::uint32_t vaddr, std::uint32_t len, WatchKind kind);
    void remove_watchpoint(std::uint32_t vaddr, std::uint32_t len, WatchKind kind);
    // The hit that ended the last run_until() or step_instruction(), once.
    std::optional<WatchHit> take_watch_hit() { return std::exchange(watch_hit_, std::nullopt); }

    // Fast-forward (on by default): time the firmware spends in a counted
    // delay loop, or polling a status register that nothing changes before
    // the next scheduled event, is skipped instead of executed. The skipped
    // iterations would have left the same registers and read the same
    // values, so everything observable (console bytes, air log, virtual
    // timestamps) is the same as without it. The delay loops are skipped by
    // the core as it meets them (Mips32Core::add_counted_loop); with
    // fast-forward off the core knows none of them and runs every pass.
    void set_fast_forward(bool on);
    bool fast_forward() const { return fast_forward_; }
    // Fast-forward on and no breakpoint or watchpoint of a debugger on the board.
    bool skipping() const { return fast_forward_ && user_breakpoints_.empty() && watchpoints_.empty(); }
    std::size_t delay_loops_found() const { return delay_loops_.loops.size(); }
    std::size_t call_loops_found() const { return delay_loops_.calls.size(); }
    // After run_until(): the time before which this board certainly does nothing anyone could
    // see if nothing reaches it from outside (no packet for its radio, no byte on its lines,
    // nothing done to it by the run): its core sits in a delay loop and none of its events
    // falls due. now() when that is not known. Stepping it then or later to a time before
    // this leaves it in the same state.
    Time quiet_until() const;
    std::uint64_t cycle_at(Time t) const { return time_to_cycles(t); }

    // Exceptions taken and resets, as they happen.
    std::function<void(const ChipEvent&)> on_event;

    // Everything in the package a run changes, in one section ("CHIP"): the
    // core, RAM (the pages that differ from the power-up fill), flash (the
    // pages a debugger wrote, if it did), every SFR block and the bus's own
    // state. A stream of a chip with another image or other clocks is
    // refused (StateError). Breakpoints, watchpoints and fast-forward are
    // the debugger's and the run's settings, not state. Between runs only.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    // IoBus: everything that is not RAM or flash.
    bool read(std::uint32_t phys, int size, std::uint32_t& value) override;
    bool write(std::uint32_t phys, int size, std::uint32_t value) override;
    // CoreHooks
    ExceptionAction on_exception(Mips32Core&, const ExceptionInfo& info) override;
    void on_unimplemented_cp0(Mips32Core&, int reg, int sel, bool write) override;
    void on_counted_loop(Mips32Core&) override;
    std::uint64_t quiet_until_cycle(Mips32Core&) override;
    Outcome run_to(std::uint64_t target, bool stop_at_target);
    bool on_data_access(Mips32Core&, std::uint32_t vaddr, int size, bool write) override;

    Pic32Chip(Scheduler& clock, Diagnostics& diag, const FlashImage* image,
              std::shared_ptr<const FlashImage> shared, const DevcfgDecoded& config, Clocks clocks);
    void wire();
    void map_model(SfrModel& model);
    void reset_peripherals(bool power_on);
    void power_up_rest();  // a power-on reset but for the RAM
    void sync_clock();
    void find_delay_loops();
    void skip_poll(std::uint32_t phys, std::uint32_t value);
    void set_flash_wait_states(std::uint32_t checon);
    Time cycles_to_time(std::uint64_t cycles) const;
    std::uint64_t time_to_cycles(Time t) const;  // first cycle at or after t

    Scheduler& clock_;
    Diagnostics& diag_;
    DevcfgDecoded config_;
    Clocks clocks_;
    CycleTime cycle_time_{1};
    bool runs_ = false;  // a program is flashed and the core runs it
    Mips32Core core_;
    // Flash: the shared image's, or boot_ and program_ (a chip's own).
    std::shared_ptr<const FlashImage> shared_flash_;
    std::vector<std::uint8_t> boot_, program_;
    Pic32Ram ram_;
    const std::vector<std::uint8_t>& boot_flash() const {
        return shared_flash_ ? shared_flash_->boot : boot_;
    }
    const std::vector<std::uint8_t>& program_flash() const {
        return shared_flash_ ? shared_flash_->program : program_;
    }
    void own_flash();  // a copy of shared flash, before it is written
    // The image as flashed (null: a chip built without one, its flash erased)
    // and whether a debugger has written flash since.
    std::shared_ptr<const FlashImage> flashed_;
    bool flash_written_ = false;
    std::uint64_t image_hash() const;       // of the flash as flashed
    mutable std::uint64_t image_hash_ = 0;  // 0: not yet computed
    int boot_region_ = -1, program_region_ = -1;
    bool reset_pending_ = false;
    bool reported_subword_ = false;
    bool debug_access_ = false;  // debug_read / debug_write under way
    std::string fault_;

    // The SFR block.
    std::uint64_t bus_accesses_ = 0;
    Pic32Ports ports_;
    Pic32Pps pps_;
    Pic32Intc intc_;
    Pic32System system_;
    Pic32Spi spi1_;
    Pic32I2c i2c1_;
    Pic32Uart uart1_;
    Pic32Uart uart2_;
    struct Entry {
        SfrModel* model;
        pic32::Addr kseg1;
        const char* name;
        bool twins;
    };
    // The registers by physical address, indexed directly: per 4 KB page of
    // the SFR block, a slot per word holding 1 + the register's index in
    // sfrs_ (0: none). Only pages that hold registers have slots.
    static constexpr std::uint32_t SFR_PAGES = 256, SFR_PAGE_WORDS = 1024;
    std::vector<Entry> sfrs_;
    std::array<std::unique_ptr<std::uint16_t[]>, SFR_PAGES> sfr_pages_;
    const Entry* find_sfr(std::uint32_t phys) const;

    // Fast-forward state.
    bool fast_forward_ = true;
    std::set<std::uint32_t> user_breakpoints_;
    std::uint64_t run_target_ = 0;  // cycle the current run_until slice ends at
    struct DelayLoops {
        std::map<std::uint32_t, int> loops;  // head address -> counter register
        std::vector<std::pair<std::uint32_t, Mips32Core::CallLoop>> calls;  // head address -> loop
    };
    DelayLoops delay_loops_;
    struct PollRecord {
        bool valid = false;
        std::uint32_t pc = 0, phys = 0, value = 0;
        std::uint64_t cycles = 0, period = 0;
        std::array<std::uint32_t, 34> regs{};
    };
    PollRecord last_read_;

    struct Watchpoint {
        std::uint32_t vaddr, phys, len;
        WatchKind kind;
    };
    std::vector<Watchpoint> watchpoints_;
    std::optional<WatchHit> watch_hit_;
};

}  // namespace sim
