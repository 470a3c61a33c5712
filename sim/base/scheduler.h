// The one virtual clock of a simulation, in picoseconds, and the events that
// models put on it (an SPI byte done, a packet off the air). Several boards in
// one simulation share one Scheduler.
//
// An event is a fixed-size entry: a binary heap of (time, order, slot) keys
// over a table of slots, each holding the event's action inline. Slots and
// heap places are reused, so once a run has reached its largest number of
// pending events, scheduling, cancelling and running allocate nothing; the
// memory held is that peak: 80 bytes of slot (in blocks of 256) and 24 of
// heap per event.
//
// An action is either a typed event (a target, a kind and an argument: plain
// data, what the hot callers use: serial characters, UART and SPI frames) or
// a callable of at most INLINE_BYTES (a std::function fits). A larger
// callable is kept on the heap, one allocation per such event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

using Time = std::uint64_t;  // picoseconds
inline constexpr Time PS = 1, NS = 1000, US = 1000 * NS, MS = 1000 * US, SEC = 1000 * MS;

using EventId = std::uint64_t;  // 0 = none

class Scheduler;
class StateWriter;
class StateReader;

// A model that takes typed events. `kind` says which of its events it is and
// `arg` is the model's own number (an index, a value): both are data, so a
// pending event can be described without running it. A target enrolled with
// its scheduler (Scheduler::enroll, at construction) has an identity that a
// saved state can name: its place in the order of enrolment.
class EventTarget {
public:
    EventTarget() = default;
    // A copy is another target: not enrolled.
    EventTarget(const EventTarget&) {}
    EventTarget& operator=(const EventTarget&) { return *this; }
    virtual ~EventTarget();
    virtual void on_event(std::uint32_t kind, std::uint64_t arg) = 0;

private:
    friend class Scheduler;
    Scheduler* enrolled_in_ = nullptr;
    std::uint32_t enrolled_as_ = 0;
};

class Scheduler {
public:
    static constexpr std::size_t INLINE_BYTES = 56;

    // The place in the order of same-time events that an event scheduled now
    // would get. reserve(n) takes n consecutive places at once for events
    // scheduled later with at_reserved(): a line that puts out one character
    // at a time keeps the order it would have had by scheduling them all.
    using Ticket = std::uint64_t;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    Time now() const { return now_; }

    // `when` >= now(); an earlier time is a model bug and throws std::invalid_argument.
    // Events due at the same time run in the order they were scheduled.
    template <class F>
    EventId at(Time when, F&& fn);
    template <class F>
    EventId after(Time delay, F&& fn) {
        return at(now_ + delay, std::forward<F>(fn));
    }
    EventId at(Time when, EventTarget& target, std::uint32_t kind, std::uint64_t arg = 0);
    EventId after(Time delay, EventTarget& target, std::uint32_t kind, std::uint64_t arg = 0) {
        return at(now_ + delay, target, kind, arg);
    }

    Ticket reserve(std::uint64_t n) {
        const Ticket first = next_order_;
        next_order_ += n;
        return first;
    }
    // Each reserved ticket is for one event (using one twice is the caller's
    // bug and is not caught); a ticket reserve() has not handed out throws
    // std::invalid_argument, as does a time before now().
    EventId at_reserved(Time when, Ticket ticket, EventTarget& target, std::uint32_t kind,
                        std::uint64_t arg = 0);

    void cancel(EventId id);  // no-op if already run or unknown; O(log n)
    bool pending(EventId id) const { return live_slot(id) != NONE; }
    std::size_t size() const { return heap_.size(); }  // events pending
    std::optional<Time> next_event_time() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().when;
    }

    // Runs every event due at or before t, in time order (events may schedule
    // more events, which run too if due by t); then now() == t. Going back in
    // time throws std::invalid_argument.
    void advance_to(Time t);
    void advance(Time dt) { advance_to(now_ + dt); }

    // Back to t = 0 with no events (host tests only). Ids handed out before
    // stay not pending.
    void reset_time();

    // Gives `target` its identity in saved states: the next number in the
    // order of enrolment. Models enrol at construction, so two boards built
    // the same way number their targets alike. A target leaves when it is
    // destroyed (its number is not reused): the table holds a pointer per
    // target ever enrolled, the dozen a board's models and its GPS receiver
    // make when they are built.
    void enroll(EventTarget& target);

    // The clock, the pending events (time, same-time order, target, kind,
    // argument) and the slot table they live in as it is, so that the
    // EventIds the models hold name the same events after a load. A pending
    // event that is code (a closure) or whose target is not enrolled cannot
    // be saved: StateError naming it. load_state cancels whatever is pending
    // first; a target number this scheduler has not enrolled is refused.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    static constexpr std::uint32_t NONE = ~0u;

    // What runs: `call` on the bytes of `data`; `relocate` moves them to
    // another Action and ends the source (nullptr: a plain copy does);
    // `destroy` ends them (nullptr: nothing to do).
    struct Ops {
        void (*call)(void* data);
        void (*relocate)(void* dst, void* src);
        void (*destroy)(void* data);
    };
    struct Action {
        alignas(std::max_align_t) unsigned char data[INLINE_BYTES];
        const Ops* ops = nullptr;

        void run() { ops->call(data); }
        void take(Action& from);  // this is empty; `from` is left empty
        void end();
    };
    struct Slot {
        Action action;
        std::uint32_t generation = 1;
        std::uint32_t heap_pos = NONE;  // NONE: free
    };
    struct Key {
        Time when;
        Ticket order;
        std::uint32_t slot;
        bool before(const Key& o) const { return when != o.when ? when < o.when : order < o.order; }
    };
    struct Typed {
        EventTarget* target;
        std::uint64_t arg;
        std::uint32_t kind;
        void operator()() const { target->on_event(kind, arg); }
    };

    template <class D>
    struct InlineOps {
        static void call(void* p) { (*static_cast<D*>(p))(); }
        static void relocate(void* dst, void* src) {
            D* s = static_cast<D*>(src);
            ::new (dst) D(std::move(*s));
            s->~D();
        }
        static void destroy(void* p) { static_cast<D*>(p)->~D(); }
        static constexpr bool plain = std::is_trivially_copyable_v<D> && std::is_trivially_destructible_v<D>;
        static constexpr Ops ops{call, plain ? nullptr : relocate, plain ? nullptr : destroy};
    };
    template <class D>
    struct BoxedOps {
        static D*& box(void* p) { return *static_cast<D**>(p); }
        static void call(void* p) { (*box(p))(); }
        static void destroy(void* p) { delete box(p); }
        static constexpr Ops ops{call, nullptr, destroy};
    };

    void load_table(StateReader& in);
    void check_time(Time when) const;
    std::uint32_t acquire();           // a free slot (its action empty)
    void release(std::uint32_t slot);  // the slot's action already ended or taken
    EventId push(Time when, Ticket order, std::uint32_t slot);
    std::uint32_t live_slot(EventId id) const;
    void remove_at(std::uint32_t pos);  // takes the key at `pos` off the heap
    void sift_up(std::uint32_t pos);
    void sift_down(std::uint32_t pos);
    void place(std::uint32_t pos, const Key& k) {
        heap_[pos] = k;
        slot(k.slot).heap_pos = pos;
    }
    // Slots live in blocks that never move: an action that holds a pointer
    // into itself (a short std::string) stays valid while the table grows.
    static constexpr std::uint32_t BLOCK_BITS = 8, BLOCK = 1u << BLOCK_BITS;
    Slot& slot(std::uint32_t s) { return blocks_[s >> BLOCK_BITS][s & (BLOCK - 1)]; }
    const Slot& slot(std::uint32_t s) const { return blocks_[s >> BLOCK_BITS][s & (BLOCK - 1)]; }

    Time now_ = 0;
    Ticket next_order_ = 1;
    std::vector<Key> heap_;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    std::uint32_t slot_count_ = 0;
    std::vector<std::uint32_t> free_;    // slots to reuse, most recently freed last
    friend class EventTarget;            // leaves targets_ when destroyed
    std::vector<EventTarget*> targets_;  // by enrolment; null: destroyed since
};

template <class F>
EventId Scheduler::at(Time when, F&& fn) {
    using D = std::decay_t<F>;
    check_time(when);
    const std::uint32_t s = acquire();
    Action& a = slot(s).action;
    try {
        if constexpr (sizeof(D) <= INLINE_BYTES && alignof(D) <= alignof(std::max_align_t)) {
            ::new (a.data) D(std::forward<F>(fn));
            a.ops = &InlineOps<D>::ops;
        } else {
            D* boxed = new D(std::forward<F>(fn));
            std::memcpy(a.data, &boxed, sizeof boxed);
            a.ops = &BoxedOps<D>::ops;
        }
    } catch (...) {
        release(s);
        throw;
    }
    return push(when, next_order_++, s);
}

}  // namespace sim
