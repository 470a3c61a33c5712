// Host backend that routes the driver code's register accesses into the
// board model, on the model's virtual clock.
#pragma once

#include <cstdint>
#include <vector>

#include "board/host_backend.h"
#include "sim/board/board.h"

namespace testing_support {

struct RegisterAccess {
    sim::Time time;
    bool write;
    std::uint32_t address;  // kseg1, as the firmware used it
    std::uint32_t value;
};

// Thrown from inside driver code to end an endless application loop once
// the test's time budget is spent.
struct RunLimitReached {};

class ModelBackend : public board::HostBackend {
public:
    // A register access on the peripheral bus: about one PBCLK period.
    static constexpr sim::Time ACCESS_TIME = 100 * sim::NS;

    explicit ModelBackend(sim::Board& board) : board_(board) {}

    std::uint32_t read(std::uint32_t address) override;
    void write(std::uint32_t address, std::uint32_t value) override;
    void set_interrupts_enabled(bool enabled) override;
    void busy_loop(std::uint32_t passes) override;
    std::uint32_t core_timer() override;

    bool interrupts_enabled() const { return interrupts_enabled_; }
    // Delay passes counted since the start (or the last clear_log).
    std::uint64_t busy_passes() const { return busy_passes_; }
    // Interrupt enable state at each switch, with the number of register
    // accesses made before it.
    struct InterruptSwitch {
        bool enabled;
        std::size_t accesses_before;
    };
    const std::vector<InterruptSwitch>& interrupt_switches() const { return switches_; }
    const std::vector<RegisterAccess>& accesses() const { return accesses_; }
    void clear_log() {
        accesses_.clear();
        switches_.clear();
        busy_passes_ = 0;
    }

    // Stop the code under test (by throwing RunLimitReached) once the virtual
    // clock passes this time. 0: no limit.
    void set_run_limit(sim::Time t) { run_limit_ = t; }

private:
    void advance(sim::Time dt);

    sim::Board& board_;
    bool interrupts_enabled_ = false;
    sim::Time run_limit_ = 0;
    std::uint64_t busy_passes_ = 0;
    std::vector<RegisterAccess> accesses_;
    std::vector<InterruptSwitch> switches_;
};

}  // namespace testing_support
