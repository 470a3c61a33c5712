// The one virtual clock of a simulation, in picoseconds, and the events that
// models put on it (an SPI byte done, a packet off the air). Several boards in
// one simulation share one Scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace sim {

using Time = std::uint64_t;  // picoseconds
inline constexpr Time PS = 1, NS = 1000, US = 1000 * NS, MS = 1000 * US, SEC = 1000 * MS;

using EventId = std::uint64_t;  // 0 = none

class Scheduler {
public:
    Time now() const { return now_; }

    // `when` >= now(); an earlier time is a model bug and throws std::invalid_argument.
    // Events due at the same time run in the order they were scheduled.
    EventId at(Time when, std::function<void()> fn);
    EventId after(Time delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    void cancel(EventId id);  // no-op if already run or unknown
    bool pending(EventId id) const { return index_.count(id) != 0; }
    std::optional<Time> next_event_time() const;

    // Runs every event due at or before t, in time order (events may schedule
    // more events, which run too if due by t); then now() == t. Going back in
    // time throws std::invalid_argument.
    void advance_to(Time t);
    void advance(Time dt) { advance_to(now_ + dt); }

    // Back to t = 0 with no events (host tests only).
    void reset_time();

private:
    using Key = std::pair<Time, EventId>;
    Time now_ = 0;
    EventId next_id_ = 1;
    std::map<Key, std::function<void()>> queue_;
    std::unordered_map<EventId, Time> index_;
};

}  // namespace sim
