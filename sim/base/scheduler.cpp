/*
 * Events wait in a map ordered by time and then id, so the first entry is always the next one due.
 * A second map from id to time lets cancel rebuild that key and find the entry. The two change
 * together, and the clock moves forward only in advance_to.
 */
#include "sim/base/scheduler.h"

#include <stdexcept>
#include <string>

namespace sim {

EventId Scheduler::at(Time when, std::function<void()> fn) {
    if (when < now_) {
        throw std::invalid_argument("event scheduled in the past: at " + std::to_string(when) + " ps, now " +
                                    std::to_string(now_) + " ps");
    }
    const EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(fn));
    index_.emplace(id, when);
    return id;
}

void Scheduler::cancel(EventId id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
}

std::optional<Time> Scheduler::next_event_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

void Scheduler::advance_to(Time t) {
    if (t < now_) {
        throw std::invalid_argument("clock moved backwards: to " + std::to_string(t) + " ps, now " +
                                    std::to_string(now_) + " ps");
    }
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
        auto it = queue_.begin();
        now_ = it->first.first;
        const EventId id = it->first.second;
        // The callback is moved out and its entry erased before it runs, so it can schedule or
        // cancel freely.
        std::function<void()> fn = std::move(it->second);
        queue_.erase(it);
        index_.erase(id);
        fn();
    }
    now_ = t;
}

void Scheduler::reset_time() {
    now_ = 0;
    queue_.clear();
    index_.clear();
}

}  // namespace sim
