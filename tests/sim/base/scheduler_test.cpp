// Virtual clock and diagnostic channels.
#include "sim/base/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/fifo.h"
#include "sim/base/state.h"

namespace {

using namespace sim;

// What a script of scheduling, cancelling and advancing makes run, and when.
struct Ran {
    std::string what;
    Time t;
    bool operator==(const Ran& o) const { return what == o.what && t == o.t; }
};
std::ostream& operator<<(std::ostream& os, const Ran& r) { return os << r.what << "@" << r.t; }

struct OrderCase {
    const char* name;
    // Schedules the events; `rec(name)` is an action that records its run.
    std::function<void(Scheduler&, std::function<std::function<void()>(std::string)>)> script;
    Time until;
    std::vector<Ran> expected;
    std::optional<Time> next_after;  // next_event_time() once advanced
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SchedulerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SchedulerOrder, RunsWhatIsDueInTimeThenSchedulingOrder) {
    const OrderCase& c = GetParam();
    Scheduler s;
    std::vector<Ran> ran;
    c.script(s, [&](std::string what) { return [&ran, &s, what] { ran.push_back({what, s.now()}); }; });
    s.advance_to(c.until);
    EXPECT_EQ(ran, c.expected);
    EXPECT_EQ(s.now(), c.until);
    EXPECT_EQ(s.next_event_time(), c.next_after);
}

using Rec = std::function<std::function<void()>(std::string)>;
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerOrder,
    ::testing::Values(
        OrderCase{"TimeThenFifo",
                  [](Scheduler& s, Rec rec) {
                      s.at(30 * NS, rec("c"));
                      s.at(10 * NS, rec("a1"));
                      s.at(10 * NS, rec("a2"));
                      s.at(20 * NS, rec("b"));
                  },
                  50 * NS,
                  {{"a1", 10 * NS}, {"a2", 10 * NS}, {"b", 20 * NS}, {"c", 30 * NS}},
                  std::nullopt},
        OrderCase{"EventsScheduledByEventsRunIfDue",
                  [](Scheduler& s, Rec rec) {
                      s.at(20 * NS, rec("x"));
                      s.after(20 * NS, [&s, rec] {
                          rec("b")();
                          s.after(0, rec("b-now"));         // due now: after x, scheduled before it ran
                          s.after(5 * NS, rec("b-later"));  // due at 25 ns
                          s.at(100 * NS, rec("beyond"));    // not due by 50 ns
                      });
                      s.at(20 * NS, rec("y"));
                  },
                  50 * NS,
                  {{"x", 20 * NS}, {"b", 20 * NS}, {"y", 20 * NS}, {"b-now", 20 * NS}, {"b-later", 25 * NS}},
                  100 * NS},
        OrderCase{"SameTimeFifoAcrossACancel",
                  [](Scheduler& s, Rec rec) {
                      s.at(10 * NS, rec("a"));
                      const EventId b = s.at(10 * NS, rec("b"));
                      s.at(10 * NS, rec("c"));
                      s.cancel(b);
                      s.at(10 * NS, rec("d"));
                      s.cancel(b);  // twice: still nothing else goes
                  },
                  10 * NS,
                  {{"a", 10 * NS}, {"c", 10 * NS}, {"d", 10 * NS}},
                  std::nullopt},
        OrderCase{"CancelFromInsideARunningEvent",
                  [](Scheduler& s, Rec rec) {
                      auto ids = std::make_shared<std::vector<EventId>>();
                      ids->push_back(s.at(10 * NS, [&s, rec, ids] {
                          rec("a")();
                          EXPECT_FALSE(s.pending((*ids)[0])) << "a running event is not pending";
                          s.cancel((*ids)[0]);  // itself: nothing
                          s.cancel((*ids)[1]);  // same time, after it
                          s.cancel((*ids)[2]);  // later
                      }));
                      ids->push_back(s.at(10 * NS, rec("b")));
                      ids->push_back(s.at(15 * NS, rec("c")));
                      s.at(15 * NS, rec("d"));
                  },
                  20 * NS,
                  {{"a", 10 * NS}, {"d", 15 * NS}},
                  std::nullopt},
        OrderCase{"CancelTheEarliestThenTheLatest",
                  [](Scheduler& s, Rec rec) {
                      std::vector<EventId> ids;
                      for (int i = 0; i < 9; ++i)
                          ids.push_back(s.at((9 - i) * NS, rec(std::to_string(9 - i))));
                      s.cancel(ids[8]);  // 1 ns, the head
                      s.cancel(ids[0]);  // 9 ns, a leaf
                      s.cancel(ids[4]);  // 5 ns, in the middle
                  },
                  20 * NS,
                  {{"2", 2 * NS}, {"3", 3 * NS}, {"4", 4 * NS}, {"6", 6 * NS}, {"7", 7 * NS}, {"8", 8 * NS}},
                  std::nullopt},
        OrderCase{"BoundaryRunsLaterWaits",
                  [](Scheduler& s, Rec rec) {
                      s.at(1 * US, rec("edge"));
                      s.at(1 * US + 1, rec("after"));
                  },
                  1 * US,
                  {{"edge", 1 * US}},
                  1 * US + 1},
        OrderCase{"ReservedPlacesKeepTheOrderOfTheirReservation",
                  [](Scheduler& s, Rec rec) {
                      struct Target : EventTarget {
                          Rec rec;
                          void on_event(std::uint32_t kind, std::uint64_t arg) override {
                              rec("t" + std::to_string(kind) + "." + std::to_string(arg))();
                          }
                      };
                      static Target target;
                      target.rec = rec;
                      s.at(10 * NS, rec("before"));
                      const Scheduler::Ticket first = s.reserve(2);
                      s.at(10 * NS, rec("between"));
                      s.at_reserved(10 * NS, first + 1, target, 2, 7);  // second place, scheduled first
                      s.at_reserved(10 * NS, first, target, 1, 9);
                      s.at(10 * NS, target, 3);
                  },
                  10 * NS,
                  {{"before", 10 * NS},
                   {"t1.9", 10 * NS},
                   {"t2.7", 10 * NS},
                   {"between", 10 * NS},
                   {"t3.0", 10 * NS}},
                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Scheduler, ClockNeverGoesBackAndResetForgetsEvents) {
    Scheduler s;
    s.advance_to(5 * NS);
    EXPECT_THROW(s.advance_to(4 * NS), std::invalid_argument);
    EXPECT_THROW(s.at(4 * NS, [] {}), std::invalid_argument);
    struct Nobody : EventTarget {
        void on_event(std::uint32_t, std::uint64_t) override {}
    } nobody;
    const Scheduler::Ticket t = s.reserve(1);
    EXPECT_THROW(s.at_reserved(6 * NS, t + 1, nobody, 0), std::invalid_argument);
    EXPECT_THROW(s.at_reserved(6 * NS, 0, nobody, 0), std::invalid_argument);
    EXPECT_THROW(s.at_reserved(4 * NS, t, nobody, 0), std::invalid_argument);
    EXPECT_EQ(s.size(), 0u) << "a refused event leaves nothing behind";
    const EventId id = s.after(5, [] {});
    s.reset_time();
    EXPECT_EQ(s.now(), 0u);
    EXPECT_EQ(s.next_event_time(), std::nullopt);
    EXPECT_FALSE(s.pending(id));
    s.cancel(12345);
    s.cancel(0);
}

// An id names one event only: once it has run or been cancelled and its
// place is reused, the old id neither shows as pending nor cancels the new one.
TEST(Scheduler, OldIdsNeverNameALaterEvent) {
    Scheduler s;
    int ran = 0;
    for (int round = 0; round < 3; ++round) {
        const EventId old_run = s.after(1, [&] { ++ran; });
        const EventId old_cancelled = s.after(2, [&] { ran += 100; });
        s.cancel(old_cancelled);
        s.advance(2);
        const EventId fresh1 = s.after(1, [&] { ++ran; });
        const EventId fresh2 = s.after(1, [&] { ++ran; });
        for (EventId old : {old_run, old_cancelled}) {
            EXPECT_FALSE(s.pending(old));
            s.cancel(old);
        }
        EXPECT_TRUE(s.pending(fresh1));
        EXPECT_TRUE(s.pending(fresh2));
        s.advance(1);
    }
    EXPECT_EQ(ran, 9);
}

// Many events at random times with many ties, cancels among them, and runs
// that schedule more: the order is always that of a plain sorted list, and
// once the queue has grown it is reused.
TEST(Scheduler, AgreesWithASortedListOverManyEvents) {
    struct Ref {
        Time when;
        std::uint64_t order;
        int name;
    };
    Scheduler s;
    std::vector<Ref> ref;
    std::vector<std::pair<EventId, int>> ids;
    std::vector<int> ran;
    std::uint64_t order = 0;
    std::uint32_t x = 12345;
    auto rnd = [&](std::uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    int next_name = 0;
    std::function<void(Time)> add = [&](Time when) {
        const int name = next_name++;
        const bool spawns = rnd(8) == 0;
        ids.push_back({s.at(when,
                            [&, name, spawns] {
                                ran.push_back(name);
                                if (spawns) add(s.now() + rnd(3) * NS);  // at now, or soon
                            }),
                       name});
        ref.push_back({when, order++, name});
    };
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2000; ++i) add(s.now() + rnd(50) * NS);  // ties galore
        for (int i = 0; i < 300; ++i) {
            const auto& [id, name] = ids[rnd(static_cast<std::uint32_t>(ids.size()))];
            s.cancel(id);
            ref.erase(
                std::remove_if(ref.begin(), ref.end(), [n = name](const Ref& r) { return r.name == n; }),
                ref.end());
        }
        const Time until = s.now() + 60 * NS;
        ran.clear();
        s.advance_to(until);
        // What the reference runs: everything due by `until`, spawned ones included.
        std::vector<int> expected;
        for (;;) {
            auto it = std::min_element(ref.begin(), ref.end(), [](const Ref& a, const Ref& b) {
                return a.when != b.when ? a.when < b.when : a.order < b.order;
            });
            if (it == ref.end() || it->when > until) break;
            expected.push_back(it->name);
            ref.erase(it);
        }
        ASSERT_EQ(ran, expected) << "round " << round;
        EXPECT_EQ(s.size(), ref.size());
        ids.clear();
    }
}

// An action that points into itself (a short string) still works after the
// table of pending events has grown many times under it.
TEST(Scheduler, ActionsSurviveTheTableGrowing) {
    Scheduler s;
    std::vector<std::string> seen;
    for (int i = 0; i < 3000; ++i) {
        s.after(static_cast<Time>(3000 - i),
                [&seen, text = "short " + std::to_string(i)] { seen.push_back(text); });
    }
    s.advance(3000);
    ASSERT_EQ(seen.size(), 3000u);
    EXPECT_EQ(seen.front(), "short 2999");
    EXPECT_EQ(seen.back(), "short 0");
}

// The actions a scheduler holds end exactly once: run, cancelled, reset or
// left pending when it goes, small ones kept inline and large ones on the heap.
TEST(Scheduler, EveryActionEndsOnceWhateverBecomesOfIt) {
    auto token = std::make_shared<int>(0);
    std::array<char, 200> big{};
    {
        Scheduler s;
        s.after(1, [token] { ++*token; });
        s.after(1, [token, big] { *token += 10 + big[0]; });
        const EventId c1 = s.after(5, [token] { *token += 1000; });
        const EventId c2 = s.after(5, [token, big] { *token += 1000 + big[0]; });
        s.after(9, [token] {});
        s.after(9, [token, big] { (void)big; });
        EXPECT_EQ(token.use_count(), 7);
        s.advance(1);
        EXPECT_EQ(*token, 11);
        s.cancel(c1);
        s.cancel(c2);
        EXPECT_EQ(token.use_count(), 3);
        s.after(20, [token] {});
        s.reset_time();
        EXPECT_EQ(token.use_count(), 1);
        s.after(1, [token] {});
        s.after(1, [token, big] { (void)big; });
    }
    EXPECT_EQ(token.use_count(), 1) << "destroyed with the scheduler";
    EXPECT_EQ(*token, 11);
}

// The queue a line keeps its characters in: pushes and pops in bursts of
// every size, so it grows while its contents wrap round the end of its block.
TEST(Fifo, AgreesWithADequeThroughGrowthAndWrapping) {
    Fifo<std::string> fifo;
    std::deque<std::string> ref;
    int next = 0;
    for (int burst : {3, 5, 8, 1, 13, 40, 7, 100, 2, 300, 64, 1000}) {
        for (int i = 0; i < burst; ++i) {
            fifo.push_back("entry " + std::to_string(next));
            ref.push_back("entry " + std::to_string(next++));
        }
        for (int i = 0; i < burst * 2 / 3; ++i) {
            ASSERT_EQ(fifo.front(), ref.front());
            fifo.pop_front();
            ref.pop_front();
        }
        ASSERT_EQ(fifo.size(), ref.size());
    }
    while (!ref.empty()) {
        ASSERT_EQ(fifo.front(), ref.front());
        fifo.pop_front();
        ref.pop_front();
    }
    EXPECT_TRUE(fifo.empty());
    fifo.push_back("after");
    fifo.clear();
    EXPECT_TRUE(fifo.empty());
}

TEST(Diagnostics, ChannelsAreKeptApartAndStamped) {
    Scheduler s;
    Diagnostics d(s, "node1");
    std::vector<Diagnostic> live;
    d.set_sink([&](const Diagnostic& e) { live.push_back(e); });
    // Moves the clock off zero, so a report stamped with the default time would be noticed.
    s.advance(7 * US);
    d.report(Channel::Misuse, "SPI1", "wrong mode");
    d.report(Channel::ModelGap, "BUS", "unmapped");
    d.report(Channel::ModelGap, "BUS", "unmapped again");
    EXPECT_EQ(d.count(Channel::Misuse), 1u);
    EXPECT_EQ(d.count(Channel::ModelGap), 2u);
    EXPECT_EQ(d.count(Channel::Trace), 0u);
    // Counts by a piece of the message: of the two ModelGap reports only "unmapped again" contains
    // it.
    EXPECT_EQ(d.count(Channel::ModelGap, "again"), 1u);
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].time, 7 * US);
    EXPECT_EQ(live[0].board, "node1");
    EXPECT_EQ(live[0].source, "SPI1");
    d.clear();
    EXPECT_TRUE(d.entries().empty());
}

// However many reports a run makes, the entries kept are the newest, within
// the stated bound; the counts and the sink see every one.
struct KeptCase {
    const char* name;
    std::size_t kept;  // Diagnostics::set_kept
    bool muted;
    std::size_t reports;
    // A range, because the store may hold more than the kept number between trims: a bound of 3
    // allows 3 to 6 entries after 100 reports.
    std::size_t min_entries, max_entries;  // what entries() holds after the reports
    std::size_t counted, sunk;
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticsKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(DiagnosticsKept, NewestEntriesWithinTheBoundEveryReportCounted) {
    const KeptCase& c = GetParam();
    Scheduler s;
    Diagnostics d(s, "node1");
    d.set_kept(c.kept);
    d.set_muted(c.muted);
    std::size_t sunk = 0;
    d.set_sink([&](const Diagnostic&) { ++sunk; });
    for (std::size_t i = 0; i < c.reports; ++i)
        d.report(Channel::Trace, "GPS", "report " + std::to_string(i));
    EXPECT_GE(d.entries().size(), c.min_entries);
    EXPECT_LE(d.entries().size(), c.max_entries);
    EXPECT_EQ(d.count(Channel::Trace), c.counted);
    EXPECT_EQ(sunk, c.sunk);
    // Cases that keep nothing have no last entry to look at. Elsewhere reports are numbered from
    // 0, so 100 of them must end with "report 99".
    if (!d.entries().empty()) {
        EXPECT_EQ(d.entries().back().message, "report " + std::to_string(c.reports - 1))
            << "the newest is kept";
    }
}

constexpr std::size_t K = Diagnostics::KEPT;
INSTANTIATE_TEST_SUITE_P(
    Reports, DiagnosticsKept,
    ::testing::Values(KeptCase{"FewAreAllKept", K, false, 10, 10, 10, 10, 10},
                      KeptCase{"ManyKeepTheNewest", K, false, 5 * K, K, 2 * K, 5 * K, 5 * K},
                      KeptCase{"NoneKeptAllCounted", 0, false, 3 * K, 0, 0, 3 * K, 3 * K},
                      KeptCase{"SmallRing", 3, false, 100, 3, 6, 100, 100},
                      KeptCase{"MutedDropsEverything", K, true, 50, 0, 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Saved and loaded, a scheduler holds the same pending events under the
// same ids: the twin of a scheduler, its targets enrolled in the same order,
// runs the same events in the same order (same-time ones and reserved
// tickets included), cancels the same ones by the ids handed out before the
// save, and hands out the same ids afterwards.
struct Recorder : EventTarget {
    Recorder(Scheduler& s, std::string n, std::vector<Ran>& log) : clock(s), name(std::move(n)), ran(log) {
        s.enroll(*this);
    }
    void on_event(std::uint32_t kind, std::uint64_t arg) override {
        ran.push_back({name + ":" + std::to_string(kind) + ":" + std::to_string(arg), clock.now()});
    }
    Scheduler& clock;
    std::string name;
    std::vector<Ran>& ran;
};

struct Twin {
    Scheduler clock;
    std::vector<Ran> ran;
    Recorder a{clock, "a", ran}, b{clock, "b", ran};
};

std::vector<std::uint8_t> saved(const Scheduler& s) {
    StateWriter w;
    s.save_state(w);
    return w.take();
}

TEST(SchedulerState, ALoadedTwinRunsTheSameEventsUnderTheSameIds) {
    Twin one;
    Scheduler& s = one.clock;
    std::vector<EventId> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(s.at(Time(i % 5) * US, i % 2 ? one.a : one.b, i % 3, i));
    const Scheduler::Ticket t = s.reserve(3);
    ids.push_back(s.at_reserved(2 * US, t + 2, one.a, 9, 2));
    ids.push_back(s.at_reserved(2 * US, t, one.b, 9, 0));
    for (int i = 0; i < 40; i += 7) s.cancel(ids[i]);  // free slots, later generations
    s.advance_to(1 * US);
    const std::size_t before = one.ran.size();

    Twin two;
    {
        const auto state = saved(s);
        StateReader r(state);
        two.clock.load_state(r);
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(saved(two.clock), state);
    }
    EXPECT_EQ(two.clock.now(), s.now());
    EXPECT_EQ(two.clock.size(), s.size());
    for (EventId id : ids) EXPECT_EQ(two.clock.pending(id), s.pending(id)) << id;
    for (std::size_t i = 3; i < ids.size(); i += 5) {  // cancelled by the ids from before the save
        s.cancel(ids[i]);
        two.clock.cancel(ids[i]);
    }
    EXPECT_EQ(two.clock.after(1 * US, two.a, 1, 77), s.after(1 * US, one.a, 1, 77));
    s.advance_to(10 * US);
    two.clock.advance_to(10 * US);
    const std::vector<Ran> after(one.ran.begin() + long(before), one.ran.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(two.ran, after);
}

TEST(SchedulerState, WhatCannotBeSavedOrLoadedIsRefusedByName) {
    Twin one;
    one.clock.at(3 * MS, one.a, 1);
    one.clock.at(5 * MS, [] {});
    try {
        saved(one.clock);
        ADD_FAILURE() << "a closure saved";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("at 5.000 ms is code (a closure)"), std::string::npos)
            << e.what();
    }

    Scheduler other;
    std::vector<Ran> ran;
    Recorder stranger(other, "x", ran);
    Twin two;
    two.clock.at(1 * MS, stranger, 1);
    try {
        saved(two.clock);
        ADD_FAILURE() << "an event for another scheduler's target saved";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("has not enrolled"), std::string::npos) << e.what();
    }

    // A stream naming a target this scheduler does not have: b is the
    // second enrolled, and a scheduler with only one has no second.
    Twin three;
    three.clock.at(1 * MS, three.b, 1);
    const auto state = saved(three.clock);
    Scheduler lone;
    Recorder only(lone, "a", ran);
    StateReader r(state);
    try {
        lone.load_state(r);
        ADD_FAILURE() << "loaded";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("in SCHEDULER: a pending event is for part 1"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(lone.size(), 0u) << "a refused load leaves nothing pending";
    lone.advance_to(2 * MS);
    EXPECT_TRUE(ran.empty());
}

}  // namespace
