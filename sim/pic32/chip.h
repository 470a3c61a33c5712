// The PIC32MX470F512H as a whole: the M4K core, boot flash, program flash
// and RAM, and the board model's SFR block, on one virtual clock.
//
// Time: the core counts SYSCLK cycles (an instruction costs its fetch: 1 from
// RAM, 1 + CHECON.PFMWS from flash); the board's scheduler, on which the
// peripherals run, is brought to the core's time before every SFR access and
// at the end of every run slice, so a peripheral sees each access at the
// moment the instruction makes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/mips_core.h"
#include "sim/loader/image_loader.h"
#include "sim/pic32/devcfg_decode.h"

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

class Pic32Chip : private IoBus, private CoreHooks {
public:
    // Decodes the image's configuration words (ChipError if the model cannot
    // run them), builds the board on its own clock and flashes the image. The
    // chip starts at power-on reset, time 0. `clock_ppm` is how far this
    // chip's internal FRC oscillator is off its nominal 8 MHz (real parts
    // differ by up to about a percent); every clock derived from it follows.
    Pic32Chip(const FlashImage& image, std::string name, double clock_ppm = 0);
    ~Pic32Chip() override;

    const std::string& name() const { return board_->name(); }
    Board& board() { return *board_; }
    Mips32Core& core() { return core_; }
    const DevcfgDecoded& config() const { return config_; }

    // Virtual time of the core (the board's scheduler never runs ahead of it).
    Time now() const;

    enum class Outcome {
        Reached,     // the clock reached the requested time
        Breakpoint,  // stopped before a breakpoint address (pc())
        Fault,       // the core cannot go on (fault_detail())
    };
    Outcome run_until(Time t);
    const std::string& fault_detail() const { return fault_; }

    void power_on_reset();

    // For a debugger: one instruction, with the peripherals brought to its
    // time (a software reset it triggers is carried out); breakpoints of
    // the debugger's own, kept apart from the internal ones.
    RunResult step_instruction();
    void add_user_breakpoint(std::uint32_t vaddr);
    void remove_user_breakpoint(std::uint32_t vaddr);

    // Fast-forward (on by default): time the firmware spends in a counted
    // delay loop, or polling a status register that nothing changes before
    // the next scheduled event, is skipped instead of executed. The skipped
    // iterations would have left the same registers and read the same
    // values, so everything observable (console bytes, air log, virtual
    // timestamps) is the same as without it.
    void set_fast_forward(bool on) { fast_forward_ = on; }
    bool fast_forward() const { return fast_forward_; }
    std::size_t delay_loops_found() const { return delay_loops_.size(); }

    // Exceptions taken and resets, as they happen.
    std::function<void(const ChipEvent&)> on_event;

private:
    // IoBus: everything that is not RAM or flash.
    bool read(std::uint32_t phys, int size, std::uint32_t& value) override;
    bool write(std::uint32_t phys, int size, std::uint32_t value) override;
    // CoreHooks
    ExceptionAction on_exception(Mips32Core&, const ExceptionInfo& info) override;
    void on_unimplemented_cp0(Mips32Core&, int reg, int sel, bool write) override;

    void sync_clock();
    void find_delay_loops();
    bool skip_delay_loop();  // at a delay-loop head: false if it is not one
    void skip_poll(std::uint32_t phys, std::uint32_t value);
    bool user_breakpoint(std::uint32_t pc) const;
    void set_flash_wait_states(std::uint32_t checon);
    void software_reset();
    Time cycles_to_time(std::uint64_t cycles) const;
    std::uint64_t time_to_cycles(Time t) const;  // first cycle at or after t

    DevcfgDecoded config_;
    std::unique_ptr<Board> board_;
    Mips32Core core_;
    std::vector<std::uint8_t> boot_, program_, ram_;
    int boot_region_ = -1, program_region_ = -1;
    bool reset_pending_ = false;
    bool reported_subword_ = false;
    std::string fault_;

    // Fast-forward state.
    bool fast_forward_ = true;
    std::uint32_t flash_fetch_cost_ = 8;
    std::uint64_t run_target_ = 0;  // cycle the current run_until slice ends at
    struct DelayLoop {
        int counter_reg;
        bool in_flash;
    };
    std::map<std::uint32_t, DelayLoop> delay_loops_;  // head address -> loop
    struct PollRecord {
        bool valid = false;
        std::uint32_t pc = 0, phys = 0, value = 0;
        std::uint64_t cycles = 0, period = 0;
        std::array<std::uint32_t, 34> regs{};
    };
    PollRecord last_read_;

public:
    std::set<std::uint32_t> user_breakpoints;  // the debugger's, kept apart from fast-forward's
};

}  // namespace sim
