/*
 * Keeps pending events in a binary heap of keys ordered by time and then by ticket, while a slot
 * table holds what each event does. Scheduling takes a slot, fills its action and pushes a key;
 * cancelling and running take the key off the heap, empty the action and give the slot back. A key
 * names its slot and a live slot records its key's heap place, so every heap move has to keep the
 * two in step. Saving writes both tables as they stand; loading checks them against each other,
 * and a failed check leaves nothing pending.
 */
#include "sim/base/scheduler.h"

#include <stdexcept>
#include <string>

#include "sim/base/state.h"

namespace sim {

void Scheduler::Action::take(Action& from) {
    if (from.ops->relocate)
        from.ops->relocate(data, from.data);
    else
        std::memcpy(data, from.data, INLINE_BYTES);
    ops = from.ops;
    // With ops cleared, a later end() on the source does nothing, so the moved action is destroyed
    // only once.
    from.ops = nullptr;
}

void Scheduler::Action::end() {
    if (ops && ops->destroy) ops->destroy(data);
    ops = nullptr;
}

EventTarget::~EventTarget() {
    // The entry is nulled rather than erased, because erasing would shift the numbers of the
    // targets enrolled after it.
    if (enrolled_in_) enrolled_in_->targets_[enrolled_as_] = nullptr;
}

Scheduler::~Scheduler() {
    for (const Key& k : heap_) slot(k.slot).action.end();
    // Targets may outlive the scheduler; clearing their back pointer keeps their destructors from
    // writing into a table that is gone.
    for (EventTarget* t : targets_)
        if (t) t->enrolled_in_ = nullptr;
}

void Scheduler::enroll(EventTarget& target) {
    if (target.enrolled_in_) throw std::logic_error("an event target enrolled twice");
    if (targets_.size() >= NONE) throw std::length_error("more than 4 billion event targets");
    target.enrolled_in_ = this;
    target.enrolled_as_ = static_cast<std::uint32_t>(targets_.size());
    targets_.push_back(&target);
}

namespace {
std::string at_ms(Time t) {
    // Adding 1000 and dropping the first digit pads the microseconds to three places: 2005000000
    // ps gives 2 and 5, then 1005, then "005", so "2.005 ms".
    return std::to_string(t / MS) + "." + std::to_string(t % MS / US + 1000).substr(1) + " ms";
}
}  // namespace

void Scheduler::save_state(StateWriter& out) const {
    out.begin("SCHEDULER");
    // The time the peripherals were last brought up to: a digest leaves it out (it is where
    // the core last looked, which a debugger's stops and fast-forward change, not what runs).
    if (!out.digest) out.u64(now_);
    out.u64(next_order_);
    out.u32(slot_count_);
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
        const Slot& sl = slot(s);
        out.u32(sl.generation);
        out.u32(sl.heap_pos);
        // A free slot is saved as these two numbers only, 8 bytes, which is the minimum per slot
        // that load_table relies on.
        if (sl.heap_pos == NONE) continue;
        const Time when = heap_[sl.heap_pos].when;
        // The address of the ops table tells which type the bytes hold, so this test must pass
        // before they are copied out as a Typed.
        if (sl.action.ops != &InlineOps<Typed>::ops)
            throw StateError("a pending event at " + at_ms(when) +
                             " is code (a closure), not data: the state cannot be saved");
        Typed t;
        std::memcpy(&t, sl.action.data, sizeof t);
        if (t.target->enrolled_in_ != this)
            throw StateError(
                "a pending event at " + at_ms(when) + " (kind " + std::to_string(t.kind) +
                ") is for a part this board's scheduler has not enrolled: the state cannot be saved");
        out.u32(t.target->enrolled_as_);
        out.u32(t.kind);
        out.u64(t.arg);
    }
    // The free list keeps its order, so after a load slots are reused in the same sequence and new
    // events get the same ids.
    out.pods(free_);
    out.u64(heap_.size());
    for (const Key& k : heap_) {
        out.u64(k.when);
        out.u64(k.order);
        out.u32(k.slot);
    }
    out.end();
}

void Scheduler::load_state(StateReader& in) {
    try {
        load_table(in);
    } catch (...) {
        // Nothing half loaded stays pending.
        for (auto& b : blocks_)
            for (std::uint32_t i = 0; i < BLOCK; ++i) b[i] = Slot{};
        blocks_.clear();
        slot_count_ = 0;
        heap_.clear();
        free_.clear();
        throw;
    }
}

void Scheduler::load_table(StateReader& in) {
    in.begin("SCHEDULER");
    const Time now = in.u64();
    const Ticket next_order = in.u64();
    const std::uint32_t count = in.u32();
    // Checked before the table is sized, so a damaged count cannot ask for a huge allocation.
    if (count > in.left() / 8 || count >= NONE - BLOCK) in.fail("a slot count is larger than what is left");
    if (next_order == 0) in.fail("the order counter is 0");

    // Nothing pending from before; the table as saved, the slots beyond it as new.
    for (const Key& k : heap_) slot(k.slot).action.end();
    heap_.clear();
    free_.clear();
    // Rounds up to whole blocks: 300 slots give 555 / 256 = 2 blocks.
    const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
    blocks_.resize(blocks);
    for (auto& b : blocks_) {
        if (!b) b = std::make_unique<Slot[]>(BLOCK);
        for (std::uint32_t i = 0; i < BLOCK; ++i) b[i] = Slot{};
    }
    slot_count_ = count;
    now_ = now;
    next_order_ = next_order;

    std::uint32_t live = 0;
    for (std::uint32_t s = 0; s < count; ++s) {
        Slot& sl = slot(s);
        sl.generation = in.u32();
        sl.heap_pos = in.u32();
        if (sl.heap_pos == NONE) continue;
        ++live;
        const std::uint32_t target = in.u32();
        const std::uint32_t kind = in.u32();
        const std::uint64_t arg = in.u64();
        if (target >= targets_.size() || !targets_[target])
            in.mismatch("a pending event is for part " + std::to_string(target) +
                        ", which this board does not have");
        ::new (sl.action.data) Typed{targets_[target], arg, kind};
        sl.action.ops = &InlineOps<Typed>::ops;
    }
    free_ = in.pods<std::uint32_t>();
    for (const std::uint32_t s : free_)
        if (s >= count || slot(s).heap_pos != NONE) in.fail("a free slot is out of the table or in use");
    const std::uint64_t n = in.count(20);
    // This count and the slot check in the loop below together pair keys and live slots one to
    // one: a slot has a single heap_pos, so two keys cannot both match it.
    if (n != live) in.fail("the heap does not hold every pending event once");
    heap_.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        Key k{};
        k.when = in.u64();
        k.order = in.u64();
        k.slot = in.u32();
        if (k.slot >= count || slot(k.slot).heap_pos != i) in.fail("a heap entry does not match its slot");
        if (k.when < now || k.order >= next_order)
            in.fail("a pending event lies before the clock or the order");
        // The parent index is smaller than i, so the parent has already been read and pushed.
        if (i > 0 && k.before(heap_[(i - 1) / 2])) in.fail("the heap is out of order");
        heap_.push_back(k);
    }
    in.end();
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
    // A count that is a multiple of 256 means the existing blocks are full; slot 256, for example,
    // opens the second block.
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
    // The generation fills the high half and slot + 1 the low half: slot 0 in generation 1 gives
    // 0x100000001. live_slot takes the two apart again.
    return (static_cast<EventId>(slot(s).generation) << 32) | (s + 1u);
}

EventId Scheduler::at(Time when, EventTarget& target, std::uint32_t kind, std::uint64_t arg) {
    // Going through the template stores the Typed inline under the ops table that save_state looks
    // for.
    return at(when, Typed{&target, arg, kind});
}

EventId Scheduler::at_reserved(Time when, Ticket ticket, EventTarget& target, std::uint32_t kind,
                               std::uint64_t arg) {
    if (ticket == 0 || ticket >= next_order_) {
        throw std::invalid_argument("event scheduled with ticket " + std::to_string(ticket) +
                                    " that was never reserved (next " + std::to_string(next_order_) + ")");
    }
    // Both checks come before acquire, so a refused event does not use up a slot. The old ticket
    // then decides ties: with tickets 5 and 6 reserved, an event using 6 runs before a same-time
    // event that got 7.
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
    // A reused slot has a higher generation than the old id carries, so a stale id cannot reach
    // the new event.
    if (slot.heap_pos == NONE || slot.generation != static_cast<std::uint32_t>(id >> 32)) return NONE;
    return s;
}

void Scheduler::cancel(EventId id) {
    const std::uint32_t s = live_slot(id);
    if (s == NONE) return;
    // The heap place must be read before release overwrites it with NONE.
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
    // The key is held aside while smaller-ranked parents' places are filled, and the final place
    // call writes it once with its slot's heap_pos.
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
        // The earlier of the two children must move up, or it would end up below a later sibling.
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
        // The clock stands at the event's own time while it runs, so a delay given to after()
        // counts from there and not from t.
        now_ = top.when;
        remove_at(0);
        // Running ends the action even when it throws; the clock then stays at that event's time
        // and later events remain pending.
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
        // Releasing raises the generation, which is what keeps old ids from matching. It leaves
        // the heap alone, so the loop can go on walking it until the clear.
        release(k.slot);
    }
    heap_.clear();
}

}  // namespace sim
