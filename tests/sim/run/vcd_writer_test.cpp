// The VCD writer on edges given as the boards' peripherals give them: out of
// order across boards and wires, held by frames in progress, cut short, in
// and out of a window, up to a size limit.
#include "sim/run/vcd_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::NS;
using sim::US;
using sim::Wire;

// Keeps what the writer sends as separate strings with no newline, so a test that compares sizes
// adds one byte per line. The header is in here as soon as a writer has been constructed.
struct Lines : sim::LineSink {
    std::vector<std::string> lines;
    void write(const std::string& line) override { lines.push_back(line); }
    // What follows $enddefinitions.
    std::vector<std::string> body() const {
        std::vector<std::string> b;
        // Set only after the push test, so the $enddefinitions line itself stays out of the
        // result; without that line the body is empty.
        bool in = false;
        for (const std::string& l : lines) {
            if (in) b.push_back(l);
            in = in || l == "$enddefinitions $end";
        }
        return b;
    }
};

// Two boards, "a" with U1TX and SCK (ids ! and "), "b" with U1TX (id #).
struct Fixture {
    // Must be declared before vcd: members are built in this order, and the writer's constructor
    // already sends header lines to it.
    Lines out;
    sim::VcdWriter vcd;
    explicit Fixture(sim::Time from = 0, std::optional<sim::Time> until = std::nullopt,
                     std::uint64_t limit = 1 << 20)
        : vcd(out, {"made by a test"}, boards(), from, until, limit) {}
    // Board c has no wires on purpose, to show that it gets neither a scope nor a probe. All three
    // share one set of idle levels, U1TX high and the rest low, which is where the 1!, 0" and 1#
    // of the opening dump come from.
    static std::vector<sim::VcdWriter::Board> boards() {
        std::array<bool, sim::WIRES> idle{};
        idle[int(Wire::U1TX)] = true;
        return {{"a", {Wire::U1TX, Wire::SCK}, idle}, {"b", {Wire::U1TX}, idle}, {"c", {}, idle}};
    }
};

const std::vector<std::string> DUMP_AT_0 = {"#0", "$dumpvars", "1!", "0\"", "1#", "$end"};

// Puts the opening dump in front of a test's own lines. It fits only writers that start at time 0;
// a later window has its own #time and levels.
std::vector<std::string> with_dump(std::vector<std::string> rest) {
    std::vector<std::string> all = DUMP_AT_0;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

TEST(VcdWriter, HeaderHasAScopePerBoardWithWiresAndOneBitWiresOnly) {
    Fixture f;
    const std::vector<std::string> expected = {
        "$comment made by a test $end", "$timescale 1ns $end",     "$scope module a $end",
        "$var wire 1 ! U1TX $end",      "$var wire 1 \" SCK $end", "$upscope $end",
        "$scope module b $end",         "$var wire 1 # U1TX $end", "$upscope $end",
        "$enddefinitions $end"};
    EXPECT_EQ(f.out.lines, expected);
    EXPECT_EQ(f.vcd.probe(2), nullptr);  // c has no wire in the file
}

TEST(VcdWriter, EdgesOfAllBoardsGoOutInTimeOrderBoardsInOrderWithinAnInstant) {
    Fixture f;
    // b's edges come first and a's are given future bits first, as a UART
    // gives a whole character at its start.
    f.vcd.probe(1)->edge(Wire::U1TX, false, 5 * US);
    f.vcd.probe(0)->edge(Wire::U1TX, false, 2 * US);
    f.vcd.probe(0)->edge(Wire::U1TX, true, 5 * US);
    f.vcd.probe(0)->edge(Wire::SCK, true, 3 * US);
    f.vcd.advance(10 * US);
    // Times are in whole nanoseconds, so 2 us becomes #2000. The two edges at 5 us share one
    // #5000, with a's 1! ahead of b's 0# although b's was given first.
    EXPECT_EQ(f.out.body(), with_dump({"#2000", "0!", "#3000", "1\"", "#5000", "1!", "0#"}));
}

TEST(VcdWriter, EdgesAfterTheAdvanceWaitForTheNext) {
    Fixture f;
    f.vcd.probe(0)->edge(Wire::U1TX, false, 2 * US);
    f.vcd.probe(0)->edge(Wire::U1TX, true, 12 * US);
    f.vcd.advance(10 * US);
    EXPECT_EQ(f.out.body(), with_dump({"#2000", "0!"}));
    f.vcd.advance(20 * US);
    // The body accumulates over advances: the first edge appears once, and the one kept back at 12
    // us follows it.
    EXPECT_EQ(f.out.body(), with_dump({"#2000", "0!", "#12000", "1!"}));
}

TEST(VcdWriter, AFrameInProgressHoldsBackEveryBoardsLaterEdges) {
    Fixture f;
    // a's SPI byte began at 4 us; its edges come when it is done, after b's
    // later edge was already given.
    f.vcd.probe(0)->hold(Wire::SCK, 4 * US);
    f.vcd.probe(1)->edge(Wire::U1TX, false, 6 * US);
    f.vcd.probe(0)->edge(Wire::U1TX, false, 1 * US);
    f.vcd.advance(10 * US);
    // The advance asks for 10 us but output stops at the hold at 4 us. Only the edge at 1 us goes
    // out, and b's at 6 us waits although b holds nothing itself.
    EXPECT_EQ(f.out.body(), with_dump({"#1000", "0!"}));
    f.vcd.probe(0)->edge(Wire::SCK, true, 4 * US);
    f.vcd.probe(0)->edge(Wire::SCK, false, 8 * US);
    // Comes after both SCK edges have been given, so the next advance can sort them around b's
    // edge at 6 us.
    f.vcd.probe(0)->release(Wire::SCK);
    f.vcd.advance(20 * US);
    EXPECT_EQ(f.out.body(), with_dump({"#1000", "0!", "#4000", "1\"", "#6000", "0#", "#8000", "0\""}));
}

TEST(VcdWriter, ACutDropsTheEdgesThatNeverHappen) {
    Fixture f;
    auto* a = f.vcd.probe(0);
    a->edge(Wire::U1TX, false, 1 * US);  // start bit
    a->edge(Wire::U1TX, true, 2 * US);
    a->edge(Wire::U1TX, false, 3 * US);
    a->edge(Wire::U1TX, true, 4 * US);
    // The cut at 2.5 us removes the edges at 3 and 4 us and keeps those at 1 and 2 us. Its level,
    // high, is what the wire already has by then, so the cut adds no edge of its own.
    a->cut(Wire::U1TX, true, 2500 * NS);  // the transmitter switched off
    f.vcd.advance(10 * US);
    EXPECT_EQ(f.out.body(), with_dump({"#1000", "0!", "#2000", "1!"}));
}

TEST(VcdWriter, RepeatedLevelsAndGlitchesWithinANanosecondShowNoEdge) {
    Fixture f;
    auto* a = f.vcd.probe(0);
    a->edge(Wire::U1TX, true, 1 * US);  // already high
    a->edge(Wire::SCK, true, 2 * US);
    // Time counts picoseconds: 2 us + 400 is still nanosecond 2000. SCK is low again by the end of
    // it, so not even a #2000 line is written.
    a->edge(Wire::SCK, false, 2 * US + 400);  // back within the same ns
    a->edge(Wire::SCK, true, 3 * US);
    f.vcd.advance(10 * US);
    EXPECT_EQ(f.out.body(), with_dump({"#3000", "1\""}));
}

TEST(VcdWriter, AWindowStartsWithTheLevelsThenAndEndsAtItsEnd) {
    Fixture f(5 * US, 9 * US);
    auto* a = f.vcd.probe(0);
    a->edge(Wire::U1TX, false, 1 * US);  // before the window: the level it starts with
    a->edge(Wire::SCK, true, 6 * US);
    a->edge(Wire::SCK, false, 9 * US);  // at its end: left out
    f.vcd.advance(20 * US);
    // Finishing at 30 us still closes the file at #9000, since the window's end comes first.
    f.vcd.finish(30 * US);
    EXPECT_EQ(f.out.body(), (std::vector<std::string>{"#5000", "$dumpvars", "0!", "0\"", "1#", "$end",
                                                      "#6000", "1\"", "#9000"}));
}

TEST(VcdWriter, TheFileEndsAtItsLimitOnceWithWholeLines) {
    // Built only to measure the header, which is written on construction, so that the limit below
    // can be set relative to it.
    Fixture sized;
    const std::size_t header = [&] {
        std::size_t n = 0;
        for (const auto& l : sized.out.lines) n += l.size() + 1;
        return n;
    }();
    // The opening dump takes 27 of the 40 bytes. An edge such as #1000 with 1" takes 9 more, so
    // the 100 edges below run far past the limit.
    Fixture f(0, std::nullopt, header + 40);
    int full = 0;
    sim::Time at = 0;
    f.vcd.on_full = [&](sim::Time t) {
        ++full;
        at = t;
    };
    // Odd passes go high and even ones low, starting from an idle low SCK, so every edge is a real
    // change and needs output.
    for (int i = 1; i <= 100; ++i) f.vcd.probe(0)->edge(Wire::SCK, i % 2 == 1, sim::Time(i) * US);
    f.vcd.advance(200 * US);
    // Finishing after the limit was reached must neither call on_full again nor add bytes.
    f.vcd.finish(300 * US);
    EXPECT_EQ(full, 1);
    EXPECT_GT(at, 0u);
    EXPECT_LE(f.vcd.bytes(), header + 40);
    std::size_t written = 0;
    for (const auto& l : f.out.lines) written += l.size() + 1;
    EXPECT_EQ(written, f.vcd.bytes());
    EXPECT_TRUE(f.vcd.full());
}

// The outer list of expected has one entry per board, in board order. A board left without wires
// is an empty inner list, which differs from the empty outer list that marks a refusal.
struct SelectionCase {
    const char* name;
    const char* list;
    std::vector<std::vector<Wire>> expected;  // empty: refused
    const char* message = "";
};

class VcdSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(VcdSelection, ChoosesTheWiresOfTheBoards) {
    const SelectionCase& c = GetParam();
    const std::vector<std::string> boards = {"halvyn", "corvel"};
    if (c.expected.empty()) {
        try {
            (void)sim::vcd_selection(c.list, boards);
            ADD_FAILURE() << "accepted " << c.list;
        } catch (const std::invalid_argument& e) {
            // The message only has to contain the expected text. An exception of another type is
            // not caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        return;
    }
    EXPECT_EQ(sim::vcd_selection(c.list, boards), c.expected);
}

const std::vector<Wire>& D = sim::default_vcd_wires();
// In Mixed, U2TX names no board and so goes to both, while the repeated halvyn.SCK counts once:
// halvyn gets SCK and U2TX, corvel only U2TX.
INSTANTIATE_TEST_SUITE_P(
    Lists, VcdSelection,
    testing::Values(SelectionCase{"Default", "", {D, D}},
                    SelectionCase{"OneSignalEverywhere", "U1TX", {{Wire::U1TX}, {Wire::U1TX}}},
                    SelectionCase{"OneBoardsDefaults", "corvel.*", {{}, D}},
                    SelectionCase{
                        "Mixed", "halvyn.SCK,U2TX,halvyn.SCK", {{Wire::SCK, Wire::U2TX}, {Wire::U2TX}}},
                    SelectionCase{"UnknownSignal", "halvyn.TX", {}, "no signal called 'TX'"},
                    SelectionCase{"UnknownBoard", "pelmora.SCK", {}, "there is no board called 'pelmora'"},
                    SelectionCase{"StarNeedsABoard", "*", {}, "BOARD.*"},
                    SelectionCase{"EmptyItem", "SCK,,SDA", {}, "an empty item"}),
    [](const testing::TestParamInfo<SelectionCase>& i) { return std::string(i.param.name); });

}  // namespace
