#include "model_backend.h"

#include "board/cpu.h"
#include "board/pic32mx470_regs.h"

namespace testing_support {

void ModelBackend::advance(sim::Time dt) {
    board_.scheduler().advance(dt);
    if (run_limit_ != 0 && board_.scheduler().now() >= run_limit_) throw RunLimitReached{};
}

std::uint32_t ModelBackend::read(std::uint32_t address) {
    // A status poll: the same register read twice in a row with the same
    // result. Nothing but a scheduled event can change it now, so move the
    // clock to that event instead of stepping through every poll.
    const std::size_t n = accesses_.size();
    if (n >= 2 && !accesses_[n - 1].write && !accesses_[n - 2].write && accesses_[n - 1].address == address &&
        accesses_[n - 2].address == address && accesses_[n - 1].value == accesses_[n - 2].value) {
        const auto next = board_.scheduler().next_event_time();
        if (next && *next > board_.scheduler().now()) advance(*next - board_.scheduler().now());
    }
    advance(ACCESS_TIME);
    const std::uint32_t value = board_.chip().sfr_read(pic32::PHYS(address));
    accesses_.push_back({board_.scheduler().now(), false, address, value});
    return value;
}

void ModelBackend::write(std::uint32_t address, std::uint32_t value) {
    advance(ACCESS_TIME);
    board_.chip().sfr_write(pic32::PHYS(address), value);
    accesses_.push_back({board_.scheduler().now(), true, address, value});
}

void ModelBackend::set_interrupts_enabled(bool enabled) {
    interrupts_enabled_ = enabled;
    switches_.push_back({enabled, accesses_.size()});
}

void ModelBackend::busy_loop(std::uint32_t passes) {
    busy_passes_ += passes;
    // A delay pass stands for 1/1300 of a nominal millisecond.
    const sim::Time ps = static_cast<sim::Time>(passes) * sim::MS / board::BUSY_LOOP_PASSES_PER_MS;
    advance(ps);
}

std::uint32_t ModelBackend::core_timer() {
    // Count on the virtual clock, wrapping at 32 bits as on the core.
    return static_cast<std::uint32_t>(board_.scheduler().now() / (sim::SEC / board::CORE_TIMER_HZ));
}

}  // namespace testing_support
