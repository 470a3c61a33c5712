#include "sim/base/scheduler.h"

#include <stdexcept>
#include <string>

namespace sim {

void Scheduler::Action::take(Action& from) {
    if (from.ops->relocate)
        from.ops->relocate(data, from.data);
    else
        std::memcpy(data, from.data, INLINE_BYTES);
    ops = from.ops;
    from.ops = nullptr;
}

void Scheduler::Action::end() {
    if (ops && ops->destroy) ops->destroy(data);
    ops = nullptr;
}

Scheduler::~Scheduler() {
    for (const Key& k : heap_) slot(k.slot).action.end();
}

void Scheduler::check_time(Time when) const {
    if (when < now_) {
        throw std::invalid_argument("event scheduled in the past: at " + std::to_string(when) + " ps, now " +
                                    std::to_string(now_) + " ps");
    }
}

std::uint32_t Scheduler::acquire() {
    static_assert(sizeof(Slot) <= 80 && sizeof(Key) <= 24, "the sizes the header states");
    if (!free_.empty()) {
        const std::uint32_t s = free_.back();
        free_.pop_back();
        return s;
    }
    if (slot_count_ >= NONE - BLOCK) throw std::length_error("more than 4 billion events pending");
    if (slot_count_ % BLOCK == 0) blocks_.push_back(std::make_unique<Slot[]>(BLOCK));
    return slot_count_++;
}

void Scheduler::release(std::uint32_t s) {
    Slot& slot = this->slot(s);
    slot.heap_pos = NONE;
    // Ids carry the slot's generation: one handed out before stays unknown.
    // A slot whose generation would wrap is never reused, so an old id can
    // never name a later event (one slot retired per 4 billion events).
    if (++slot.generation != 0) free_.push_back(s);
}

EventId Scheduler::push(Time when, Ticket order, std::uint32_t s) {
    heap_.push_back(Key{when, order, s});
    const auto pos = static_cast<std::uint32_t>(heap_.size() - 1);
    slot(s).heap_pos = pos;
    sift_up(pos);
    return (static_cast<EventId>(slot(s).generation) << 32) | (s + 1u);
}

EventId Scheduler::at(Time when, EventTarget& target, std::uint32_t kind, std::uint64_t arg) {
    return at(when, Typed{&target, arg, kind});
}

EventId Scheduler::at_reserved(Time when, Ticket ticket, EventTarget& target, std::uint32_t kind,
                               std::uint64_t arg) {
    if (ticket == 0 || ticket >= next_order_) {
        throw std::invalid_argument("event scheduled with ticket " + std::to_string(ticket) +
                                    " that was never reserved (next " + std::to_string(next_order_) + ")");
    }
    check_time(when);
    const std::uint32_t s = acquire();
    Action& a = slot(s).action;
    ::new (a.data) Typed{&target, arg, kind};
    a.ops = &InlineOps<Typed>::ops;
    return push(when, ticket, s);
}

std::uint32_t Scheduler::live_slot(EventId id) const {
    const std::uint64_t index = id & 0xFFFFFFFFu;
    if (index == 0 || index > slot_count_) return NONE;
    const auto s = static_cast<std::uint32_t>(index - 1);
    const Slot& slot = this->slot(s);
    if (slot.heap_pos == NONE || slot.generation != static_cast<std::uint32_t>(id >> 32)) return NONE;
    return s;
}

void Scheduler::cancel(EventId id) {
    const std::uint32_t s = live_slot(id);
    if (s == NONE) return;
    remove_at(slot(s).heap_pos);
    slot(s).action.end();
    release(s);
}

void Scheduler::remove_at(std::uint32_t pos) {
    const auto last = static_cast<std::uint32_t>(heap_.size() - 1);
    if (pos != last) {
        const Key moved = heap_[last];
        heap_.pop_back();
        place(pos, moved);
        // The key that took the place may belong above it or below it.
        if (pos > 0 && moved.before(heap_[(pos - 1) / 2]))
            sift_up(pos);
        else
            sift_down(pos);
    } else {
        heap_.pop_back();
    }
}

void Scheduler::sift_up(std::uint32_t pos) {
    const Key k = heap_[pos];
    while (pos > 0) {
        const std::uint32_t parent = (pos - 1) / 2;
        if (!k.before(heap_[parent])) break;
        place(pos, heap_[parent]);
        pos = parent;
    }
    place(pos, k);
}

void Scheduler::sift_down(std::uint32_t pos) {
    const Key k = heap_[pos];
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
        if (!heap_[child].before(k)) break;
        place(pos, heap_[child]);
        pos = child;
    }
    place(pos, k);
}

void Scheduler::advance_to(Time t) {
    if (t < now_) {
        throw std::invalid_argument("clock moved backwards: to " + std::to_string(t) + " ps, now " +
                                    std::to_string(now_) + " ps");
    }
    // The action leaves its slot before it runs: it may schedule events (the
    // slot table may grow under it) and its own id is no longer pending.
    struct Running {
        Action a;
        ~Running() { a.end(); }
    };
    while (!heap_.empty() && heap_.front().when <= t) {
        const Key top = heap_.front();
        now_ = top.when;
        remove_at(0);
        Running r;
        r.a.take(slot(top.slot).action);
        release(top.slot);
        r.a.run();
    }
    now_ = t;
}

void Scheduler::reset_time() {
    now_ = 0;
    for (const Key& k : heap_) {
        slot(k.slot).action.end();
        release(k.slot);
    }
    heap_.clear();
}

}  // namespace sim
