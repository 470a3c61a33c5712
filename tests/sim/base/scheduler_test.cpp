// Virtual clock and diagnostic channels.
#include "sim/base/scheduler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"

namespace {

using namespace sim;

// The events are scheduled out of time order, c first although it is due last, so a scheduler that
// ran them as they came in would fail.
TEST(Scheduler, RunsEventsInTimeOrderThenSchedulingOrder) {
    Scheduler s;
    std::vector<std::pair<std::string, Time>> ran;
    // The time is read when the event runs, not when it is scheduled, so the pairs prove what the
    // clock showed inside each callback. The label is captured by value because the parameter is
    // gone by then.
    auto rec = [&](const char* what) { return [&ran, &s, what] { ran.emplace_back(what, s.now()); }; };
    s.at(30 * NS, rec("c"));
    s.at(10 * NS, rec("a1"));
    s.at(10 * NS, rec("a2"));  // same time: after a1
    // Delays given inside a callback count from that event's own time: 20 ns + 5 ns puts b-later
    // at 25 ns, ahead of c at 30 ns.
    s.after(20 * NS, [&] {
        ran.emplace_back("b", s.now());
        s.after(0, rec("b-child"));       // due now: runs in this advance
        s.after(5 * NS, rec("b-later"));  // due at 25 ns
        s.at(100 * NS, rec("beyond"));    // not due by 50 ns
    });
    s.advance_to(50 * NS);
    const std::vector<std::pair<std::string, Time>> expected = {{"a1", 10 * NS},      {"a2", 10 * NS},
                                                                {"b", 20 * NS},       {"b-child", 20 * NS},
                                                                {"b-later", 25 * NS}, {"c", 30 * NS}};
    EXPECT_EQ(ran, expected);
    // The clock ends at the target, not at the last event run (30 ns).
    EXPECT_EQ(s.now(), 50 * NS);
    EXPECT_EQ(s.next_event_time(), 100 * NS);
}

TEST(Scheduler, CancelStopsOnlyThatEvent) {
    Scheduler s;
    int a = 0, b = 0;
    // Both events fall due at the same time, so only the id tells them apart.
    const EventId ida = s.after(10 * NS, [&] { ++a; });
    const EventId idb = s.after(10 * NS, [&] { ++b; });
    EXPECT_TRUE(s.pending(ida));
    s.cancel(ida);
    EXPECT_FALSE(s.pending(ida));
    s.advance(10 * NS);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(s.pending(idb));
    s.cancel(idb);  // already run: no-op
    s.cancel(12345);
    EXPECT_EQ(s.next_event_time(), std::nullopt);
}

TEST(Scheduler, EventAtTheBoundaryRunsAndTheClockNeverGoesBack) {
    Scheduler s;
    bool ran = false;
    s.at(1 * US, [&] { ran = true; });
    // One unit short of the due time must not run the event; the single unit added next lands
    // exactly on it, so the bound is inclusive.
    s.advance_to(1 * US - 1);
    EXPECT_FALSE(ran);
    s.advance(1);
    EXPECT_TRUE(ran);
    EXPECT_THROW(s.advance_to(0), std::invalid_argument);
    EXPECT_THROW(s.at(0, [] {}), std::invalid_argument);
    // Queued so that reset_time has an event to drop as well as a clock to set back to 0.
    s.after(5, [] {});
    s.reset_time();
    EXPECT_EQ(s.now(), 0u);
    EXPECT_EQ(s.next_event_time(), std::nullopt);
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

}  // namespace
