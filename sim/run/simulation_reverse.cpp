// Going back, for a debugger. While a debugger is attached the run keeps its whole state in
// memory at slice boundaries (every HISTORY_EVERY of virtual time, the oldest dropped past
// HISTORY_MAX_BYTES). To reach a moment of the debugged board again, the snapshot before it is
// loaded and every board runs on from there as the run ran them: the debugged board stops at
// its first instruction boundary at or after the cycle asked for, the boards before it in board
// order have done that slice, the ones after it have not, as when it stopped there the first
// time. A debugger's stops bring nothing around the core up to date (Pic32Chip::run_to), so
// the board runs the same instructions whether it was stopped, stepped or neither. What the
// run already handed on (the air log, consoles, trace, reports) is not handed on again.
#include <algorithm>

#include "sim/run/simulation.h"

namespace sim {

std::size_t Simulation::board_index(const Board& b) const {
    for (std::size_t i = 0; i < boards_.size(); ++i)
        if (boards_[i].get() == &b) return i;
    throw SimulationError("a debugger's board is not in the run");
}

void Simulation::keep_history() {
    if (debuggers_.empty() || history_every_ == 0 || !reversible_ || !debugger_connected()) return;
    if (!history_.empty() && now_ < history_.back().at + history_every_) return;
    // Keeping them takes at most a tenth of the run's time: a run of many boards keeps them
    // further apart than every history_every_ (going back then replays more; what it gives is
    // the same wherever they lie).
    const auto wall = std::chrono::steady_clock::now();
    if (wall < history_due_) return;
    Snap s;
    s.at = now_;
    StateWriter w;
    save_state(w);
    s.state = w.take();
    s.next_periodic = next_periodic_;
    s.snapshot_times = snapshot_times_;
    s.ran = timeline_ran_base_ + timeline_ran_.size();
    history_bytes_ += s.state.size();
    history_.push_back(std::move(s));
    history_due_ = wall + 9 * (std::chrono::steady_clock::now() - wall);
    while (history_.size() > 1 && history_bytes_ > history_max_bytes_) {
        history_bytes_ -= history_.front().state.size();
        history_.pop_front();
    }
    // The timeline's actions that ran before the oldest snapshot are not needed again.
    const std::size_t keep_from = history_.front().ran;
    if (keep_from > timeline_ran_base_) {
        timeline_ran_.erase(timeline_ran_.begin(),
                            timeline_ran_.begin() + std::ptrdiff_t(keep_from - timeline_ran_base_));
        timeline_ran_base_ = keep_from;
    }
}

void Simulation::mute_callbacks() {
    if (callbacks_muted_) return;
    callbacks_muted_ = true;
    auto wrap = [this](auto& f) {
        if (!f) return;
        f = [this, inner = std::move(f)](auto&&... args) {
            if (!muted()) inner(std::forward<decltype(args)>(args)...);
        };
    };
    wrap(on_packet);
    wrap(on_air_packet);
    wrap(on_air_report);
    wrap(on_slice_end);
    wrap(on_trace);
    wrap(on_console);
    wrap(on_chip_event);
    wrap(on_diagnostic);
    wrap(on_snapshot);
    // The air's own report callback is the one on_air_report feeds.
}

// What a slice being run held when a debugger asked to go back: dropped (its outputs come
// again, or were handed on already).
void Simulation::drop_slice() {
    holding_ = false;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        outboxes_[i].held.clear();
        slice_status_[i] = 0;
        stepped_[i] = {};
    }
    slice_packets_.clear();
    slice_trace_.clear();
}

void Simulation::load_snap(const Snap& s) {
    // The timeline's actions since the snapshot go back to be run again, in their order.
    const std::size_t keep = s.ran - timeline_ran_base_;
    for (std::size_t k = timeline_ran_.size(); k > keep; --k) {
        auto& [t, action] = timeline_ran_[k - 1];
        timeline_.emplace_hint(timeline_.lower_bound(t), t, std::move(action));
    }
    timeline_ran_.resize(keep);
    rewinding_ = true;
    try {
        StateReader r(s.state);
        load_state(r);
    } catch (...) {
        rewinding_ = false;
        throw;
    }
    rewinding_ = false;
    next_periodic_ = s.next_periodic;
    snapshot_times_ = s.snapshot_times;
    std::fill(quiet_.begin(), quiet_.end(), Time{0});
}

Time Simulation::replay_to(const Snap& s, std::size_t i, std::uint64_t cycle) {
    load_snap(s);
    Pic32Chip& chip = boards_[i]->chip();
    for (;;) {
        run_timeline();
        const Time end = slice_end(until_);
        if (end <= now_ || chip.cycle_at(end) > cycle || now_ >= until_) return now_;
        slice_end_ = end;
        run_boards(end);
        now_ = end;
        flush_slice();
        if (on_slice_end) on_slice_end(now_);
        after_slice();
    }
}

// The debugged board on to `end` in the slice under way, noting its breakpoint and
// watchpoint hits before it.
void Simulation::scan_hits(Pic32Chip& chip, std::uint64_t end) {
    while (chip.core().cycles() < end) {
        const Pic32Chip::Outcome o = chip.run_to_cycle(end);
        if (o == Pic32Chip::Outcome::Fault || o == Pic32Chip::Outcome::Reached) break;
        note_hit(chip, o);
    }
}

void Simulation::note_hit(Pic32Chip& chip, Pic32Chip::Outcome o) {
    const auto hit = chip.take_watch_hit();
    if (chip.core().cycles() >= scan_end_) return;
    if (o == Pic32Chip::Outcome::Watchpoint && hit) {
        hits_.push_back({chip.core().cycles(), watch_stop_info(*hit)});
    } else if (o == Pic32Chip::Outcome::Breakpoint) {
        hits_.push_back({chip.core().cycles(), {GdbStopKind::Breakpoint}});
    }
    if (hits_.size() > MAX_HITS) hits_.erase(hits_.begin());  // only the last one is wanted
}

void Simulation::go_back() {
    const RewindRequest req = *rewind_request_;
    rewind_request_.reset();
    drop_slice();
    struct Replaying {
        bool& flag;
        explicit Replaying(bool& f) : flag(f) { flag = true; }
        ~Replaying() { flag = false; }
    } replaying(replaying_);
    mute_callbacks();
    // Everything before the slice under way has been handed on.
    muted_until_ = std::max(muted_until_, now_);
    Debugger* d = req.debugger;
    Board& board = debugger_board(d);
    const std::size_t i = board_index(board);
    Pic32Chip& chip = board.chip();
    const std::uint64_t here = chip.core().cycles();
    // The latest snapshot before a cycle of the board.
    auto snap_before = [&](std::uint64_t cycle) -> const Snap* {
        const Snap* best = nullptr;
        for (const Snap& s : history_)
            if (chip.cycle_at(s.at) <= cycle) best = &s;
        return best;
    };
    auto land = [&](const Snap& s, std::uint64_t cycle, GdbStopInfo stop, bool tell) {
        // Later snapshots are of the same run, but going on from here may differ (a register
        // written): they are made again as the run gets there.
        while (!history_.empty() && history_.back().at > s.at) {
            history_bytes_ -= history_.back().state.size();
            history_.pop_back();
        }
        replay_to(s, i, cycle);  // the history stands still meanwhile: `s` stays where it is
        target_ = Target{i, cycle, stop, tell};
    };
    // Where the board stops going to `cycle` from `s`: its first boundary at or after it.
    auto probe = [&](const Snap& s, std::uint64_t cycle) {
        replay_to(s, i, cycle);
        (void)chip.run_to_cycle_past_stops(cycle);
        return chip.core().cycles();
    };
    switch (req.kind) {
        case RewindRequest::Kind::Goto: {
            const std::uint64_t cycle = chip.cycle_at(req.time);
            if (cycle >= here) {  // forward: the run goes on to it
                target_ = Target{i, cycle, {GdbStopKind::Step}, false};
                return;
            }
            const Snap* s = snap_before(cycle);
            if (!s) s = history_.empty() ? nullptr : &history_.front();
            if (!s) return;
            land(*s, std::max(cycle, chip.cycle_at(s->at)), {GdbStopKind::Step}, false);
            return;
        }
        case RewindRequest::Kind::StepBack: {
            // The instruction before: where the step that ended here began, or else the largest
            // first-boundary-at-or-after below here (they grow with the cycle asked for, so a
            // search over it finds the instruction before). A branch and its delay slot are one
            // step to gdb: landing in a slot goes back once more, to the branch.
            std::uint64_t cur = here;
            for (int back = 0; back < 2; ++back) {
                const Snap* s = snap_before(cur == 0 ? 0 : cur - 1);
                if (!s || chip.cycle_at(s->at) >= cur) break;
                std::uint64_t target = last_step_from(d, cur);
                if (target == ~std::uint64_t(0)) {
                    // Most instructions take a few cycles: the search starts close to here and
                    // widens only when the instruction before began earlier (a skipped wait).
                    const std::uint64_t first = chip.cycle_at(s->at);
                    std::uint64_t lo = first, hi = cur;  // probe(lo) < cur <= probe(hi)
                    std::uint64_t best = cur;
                    for (const std::uint64_t window :
                         {std::uint64_t(64), std::uint64_t(1) << 16, ~std::uint64_t(0)}) {
                        lo = cur - first > window ? cur - window : first;
                        best = probe(*s, lo);
                        if (best < cur || lo == first) break;
                        hi = lo;
                    }
                    if (best >= cur) break;
                    while (hi - lo > 1) {
                        const std::uint64_t mid = lo + (hi - lo) / 2;
                        const std::uint64_t b = probe(*s, mid);
                        if (b < cur) {
                            lo = mid;
                            best = b;
                        } else {
                            hi = mid;
                        }
                    }
                    target = best;
                }
                probe(*s, target);
                cur = target;
                if (!chip.core().in_delay_slot()) {
                    land(*s, target, {GdbStopKind::Step}, true);
                    return;
                }
            }
            if (cur != here) {  // a slot at the oldest moment kept: there
                if (const Snap* s = snap_before(cur)) land(*s, cur, {GdbStopKind::HistoryBegin}, true);
                return;
            }
            if (!history_.empty())
                land(history_.front(), chip.cycle_at(history_.front().at), {GdbStopKind::HistoryBegin}, true);
            return;
        }
        case RewindRequest::Kind::ContinueBack: {
            // From the latest snapshot back: the last breakpoint or watchpoint hit before here,
            // every board run on with the debugged one noting its hits and going on.
            std::uint64_t end = here;
            for (std::size_t k = history_.size(); k-- > 0;) {
                const Snap& s = history_[k];
                const std::uint64_t start = chip.cycle_at(s.at);
                if (start >= end) continue;
                hits_.clear();
                scan_board_ = i;
                scan_end_ = end;
                try {
                    replay_to(s, i, end);
                    scan_hits(chip, end);
                } catch (...) {
                    scan_board_ = NO_BOARD;
                    throw;
                }
                scan_board_ = NO_BOARD;
                if (!hits_.empty()) {
                    const Hit last = hits_.back();
                    land(history_[k], last.cycle, last.stop, true);
                    return;
                }
                end = start;
            }
            if (!history_.empty())
                land(history_.front(), chip.cycle_at(history_.front().at), {GdbStopKind::HistoryBegin}, true);
            return;
        }
    }
}

}  // namespace sim
