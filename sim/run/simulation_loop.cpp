// The run loop: slices of virtual time, the boards stepped through each on
// the pool's threads, then the hand-over, the timeline and the pace.
#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/devices/atmosphere.h"
#include "sim/run/simulation.h"

namespace sim {

void Simulation::set_threads(unsigned threads) {
    // A board's slice is often a microsecond of work (fast-forward skips its
    // idle loops), less than handing it to another thread costs: by default
    // a thread per BOARDS_PER_THREAD boards, as many as the machine has.
    if (threads == 0)
        threads = unsigned(std::min<std::size_t>(hardware_threads(), boards_.size() / BOARDS_PER_THREAD));
    threads = unsigned(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(boards_.size(), 1)));
    pool_.reset();
    if (threads > 1) pool_ = std::make_unique<StepPool>(threads);
}

void Simulation::run_one(std::size_t i, Time end) {
    if (skipping_ && quiet_[i] > end) {  // nothing to do in this slice: stepped later
        ++idle_slices_[i];
        return;
    }
    Board& b = *boards_[i];
    Stepped& result = stepped_[i];
    result = {};
    quiet_[i] = 0;
    try {
        // Going back or to a moment: the debugged board stops where it was asked to.
        if (target_ && target_->board == i) {
            const Pic32Chip::Outcome o = b.chip().run_to_cycle_past_stops(target_->cycle);
            const Target t = *target_;
            target_.reset();
            if (o != Pic32Chip::Outcome::Fault) held_ += debugger_arrived(b, t.stop, t.tell);
        }
        for (;;) {
            const Pic32Chip::Outcome o = b.chip().run_until(end);
            if (o == Pic32Chip::Outcome::Reached) {
                // Packets reach only radios that have listened; a board that has none
                // listening hears nothing from outside until it acts itself.
                if (skipping_ && may_idle_[i] && !b.radio().has_listened())
                    quiet_[i] = b.chip().quiet_until();
                break;
            }
            if (o == Pic32Chip::Outcome::Fault) {
                result.fault = true;
                break;
            }
            // A debugger's breakpoint or watchpoint: every board waits while
            // it is halted (debugged runs step the boards on this thread
            // alone). Run again to a moment, the hits on the way are passed
            // (or noted, looking for the last one).
            if (scan_board_ == i) {
                note_hit(b.chip(), o);
            } else if (replaying_) {
                (void)b.chip().take_watch_hit();
            } else {
                held_ += debugger_break(b);
            }
        }
    } catch (const Rewind&) {
        throw;
    } catch (...) {
        result.error = std::current_exception();
    }
    slice_status_[i] =
        std::uint8_t((outboxes_[i].held.empty() ? 0 : POSTED) | (result.fault || result.error ? STOPPED : 0));
}

Time Simulation::slice_length() const {
    const Time ts = air_.shortest_symbol_time();  // every board's radio is on the air
    return std::max(ts != 0 ? std::min(ts, MAX_SLICE) : MAX_SLICE, MIN_SLICE);
}

std::uint64_t Simulation::idle_slices() const {
    std::uint64_t n = 0;
    for (const std::uint64_t k : idle_slices_) n += k;
    return n;
}

// The boards left unstepped, brought up to now_ (they do nothing meanwhile: no outputs).
void Simulation::catch_up() {
    bool behind = false;
    for (std::size_t i = 0; i < boards_.size() && !behind; ++i)
        behind = quiet_[i] != 0 && boards_[i]->chip().now() < now_;
    if (!behind) return;
    const bool was = idle_skipping_;
    idle_skipping_ = false;
    try {
        run_boards(now_);
    } catch (...) {
        idle_skipping_ = was;
        throw;
    }
    idle_skipping_ = was;
}

std::chrono::steady_clock::duration Simulation::run_boards(Time end) {
    const std::size_t n = boards_.size();
    skipping_ = idle_skipping_ && debuggers_.empty();
    held_ = {};
    std::size_t stopped = n;  // the first board that could not finish the slice
    holding_ = true;
    if (pool_ && debuggers_.empty()) {
        pool_->run(n, [this, end](std::size_t i) { run_one(i, end); });
    } else {
        for (std::size_t i = 0; i < n && stopped == n; ++i) {
            run_one(i, end);
            if (slice_status_[i] & STOPPED) stopped = i;
        }
    }
    holding_ = false;
    // What each board emitted, in board order, whatever the threads: up to
    // the board that stopped, whose successors one thread would not have run.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t status = slice_status_[i];
        if (status == 0) continue;
        if (status & STOPPED) stopped = std::min(stopped, i);
        if (status & POSTED) {
            if (i <= stopped) outboxes_[i].replay();
            outboxes_[i].held.clear();
        }
        slice_status_[i] = 0;
    }
    if (stopped == n) return held_;
    Board& b = *boards_[stopped];
    const Stepped result = stepped_[stopped];
    stepped_[stopped] = {};
    if (result.error) std::rethrow_exception(result.error);
    debugger_fault(b);
    flush_slice();
    throw SimulationError(b.name() + ": " + b.chip().fault_detail());
}

// The timeline's actions due now, between slices (kept while a debugger may go back past them).
void Simulation::run_timeline() {
    if (!timeline_.empty() && timeline_.begin()->first <= now_) catch_up();
    while (!timeline_.empty() && timeline_.begin()->first <= now_) {
        auto node = timeline_.extract(timeline_.begin());
        if (!debuggers_.empty() && reversible_) {
            timeline_ran_.emplace_back(node.key(), node.mapped());
            node.mapped()();
        } else {
            node.mapped()();
        }
    }
}

// Where the slice that starts now ends.
Time Simulation::slice_end(Time until) {
    Time end = std::min(until, now_ + slice_length());
    if (!timeline_.empty() && timeline_.begin()->first > now_) end = std::min(end, timeline_.begin()->first);
    while (!boundaries_.empty() && *boundaries_.begin() <= now_) boundaries_.erase(boundaries_.begin());
    if (!boundaries_.empty()) end = std::min(end, *boundaries_.begin());
    return std::min(end, std::max(next_snapshot(), now_ + 1));
}

// What follows a slice: the world outside the boards brought up to its end.
void Simulation::after_slice() {
    // The altitude the altimeter sees, where it follows the GPS.
    for (const FollowingAltimeter& f : altimeter_follows_) {
        const auto position = f.gps->position();
        if (!position) continue;
        Mpl3115a2& sensor = f.board->altimeter();
        // Trajectories stay within -500 .. 50,000 m: 80 Pa .. 107.4 kPa, -56.5 .. +18.3 degC.
        sensor.set_pressure_pa(isa_pressure_pa(position->alt_m));
        if (!f.own_temperature) sensor.set_temperature_c(isa_temperature_c(position->alt_m));
    }
    // Bytes a real receiver wrote to a pty or serial device since.
    try {
        for (auto& [name, g] : gps_) g->poll(now_);
    } catch (const std::runtime_error& e) {
        throw SimulationError(std::string("GPS source: ") + e.what());
    }
}

Time Simulation::run(Time until, const std::function<bool()>& stop) {
    // The pace counts from here, less the time a debugger held the run.
    auto wall_start = std::chrono::steady_clock::now();
    const Time virtual_start = now_;
    until_ = until;
    while (now_ < until) {
        try {
            if (stop && stop()) break;
            keep_history();
            // A snapshot is of the run at a slice boundary, before what falls
            // due at this time: a run loaded from it starts here.
            if (next_snapshot() <= now_) {
                catch_up();  // the boards left unstepped, to the snapshot's time
                take_snapshot();
            }
            run_timeline();
            const Time end = slice_end(until);
            if (!debuggers_.empty() && !target_) {
                wall_start += wait_while_halted();
                if (interrupted && interrupted()) break;
            }
            slice_end_ = end;
            wall_start += run_boards(end);
            now_ = end;
            flush_slice();
            if (on_slice_end) on_slice_end(now_);
            after_slice();
        } catch (const Rewind&) {
            go_back();
            continue;
        }
        if (realtime_) {
            const auto due = wall_start + std::chrono::nanoseconds((now_ - virtual_start) / NS);
            std::this_thread::sleep_until(due);
            // Far behind the wall clock: the process was stopped (SIGSTOP, a
            // debugger on linksim itself, a suspended machine) or could not
            // keep up. The pace goes on from here rather than catching up,
            // which would send what fell due meanwhile in one burst.
            const auto late = std::chrono::steady_clock::now() - due;
            if (late > MAX_LATE) wall_start += late;
        }
    }
    catch_up();
    // One due at the end (a run to 120 s with one every 60 s): a later run
    // can go on from there.
    if (now_ >= until && next_snapshot() <= now_) take_snapshot();
    return now_;
}

}  // namespace sim
