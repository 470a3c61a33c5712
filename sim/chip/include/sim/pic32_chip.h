// The PIC32MX470F512H as a whole: the M4K core, boot flash, program flash
// and RAM, and the board model's SFR block, on one virtual clock.
//
// Time: the core counts SYSCLK cycles (an instruction costs its fetch: 1 from
// RAM, 1 + CHECON.PFMWS from flash); the board's scheduler, on which the
// peripherals run, is brought to the core's time before every SFR access and
// at the end of every run slice, so a peripheral sees each access at the
// moment the instruction makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devcfg_decode.h"
#include "sim/image_loader.h"
#include "sim/mips_core.h"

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
    // chip starts at power-on reset, time 0.
    Pic32Chip(const FlashImage& image, std::string name);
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
};

}  // namespace sim
