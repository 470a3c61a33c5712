// A run's boards are built on several threads, then wired in board order:
// boards built on many threads make the same run as boards built on one (the
// same names in the same order, the same air log, consoles and tallies), and
// a setup that fails names the first failing board in board order, with the
// message a build on one thread gives, whichever thread met it first. (The
// sanitizer build's leak check covers what a failed build leaves behind.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/run/air_log.h"

using namespace scenario;

namespace {

// Enough boards for many build jobs on every thread count tried.
constexpr std::size_t BOARDS = 72;
const unsigned THREADS[] = {2, 4, 15};

// Halvyns, with a Corvel now and then (receivers at several places in the
// list: the order of every report), some given their clock offset.
std::vector<sim::BoardSetup> mixed_boards() {
    std::vector<sim::BoardSetup> boards;
    for (std::size_t i = 0; i < BOARDS; ++i) {
        const bool receiver = i % 17 == 3;
        sim::BoardSetup b((receiver ? "corvel" : "halvyn") + std::to_string(i),
                          image_path(receiver ? "corvel.hex" : "halvyn.hex"));
        if (i % 5 == 0) b.clock_ppm = double(i) * 10 - 300;
        boards.push_back(b);
    }
    return boards;
}

// What a run shows: the boards in order, each packet's air-log line, each
// board's console, each receiver's tallies.
struct Shown {
    std::vector<std::string> names, air, consoles, tallies;
};

Shown run_built_on(unsigned build_threads, sim::Time duration) {
    sim::Simulation simulation(mixed_boards(), {}, build_threads);
    simulation.set_threads(1);  // the stepping the same for both: only the build differs
    Shown shown;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        shown.air.push_back(sim::air_log_line(r.sent.packet, &r));
    };
    run(simulation, duration);
    for (std::size_t i = 0; i < simulation.board_count(); ++i) {
        shown.names.push_back(simulation.board(i).name());
        shown.consoles.push_back(simulation.board(i).console().text());
    }
    for (const sim::ReceiverTally& t : simulation.tallies()) {
        std::string line = t.board;
        for (std::uint64_t n : t.from_boards.outcomes) line += " " + std::to_string(n);
        shown.tallies.push_back(line);
    }
    return shown;
}

TEST(BoardBuild, OnManyThreadsMakesTheRunOneThreadMakes) {
    const Shown one = run_built_on(1, 1500 * sim::MS);
    std::vector<std::string> given;
    for (const sim::BoardSetup& b : mixed_boards()) given.push_back(b.name);
    EXPECT_EQ(one.names, given);
    ASSERT_GE(one.air.size(), 20u) << "too short a run to show the order of the air's reports";
    for (unsigned threads : THREADS) {
        SCOPED_TRACE("built on " + std::to_string(threads) + " threads");
        const Shown many = run_built_on(threads, 1500 * sim::MS);
        EXPECT_EQ(many.names, one.names);
        EXPECT_EQ(many.air, one.air);
        EXPECT_EQ(many.consoles, one.consoles);
        EXPECT_EQ(many.tallies, one.tallies);
    }
}

// One or two boards of the list set up wrong, in several ways: the image
// file missing (read before any board is built), a board the chip cannot be
// built for (a clock offset out of range), a GPS source never read (found
// when the board is wired).
enum class Fault { MissingImage, Unbuildable, UnreadGps };

struct Planted {
    std::size_t board;
    Fault fault;
};

struct FailCase {
    const char* name;
    std::vector<Planted> planted;
    std::size_t reported;  // the board the message names
};

void plant(sim::BoardSetup& b, Fault fault) {
    switch (fault) {
        case Fault::MissingImage:
            b.image = "no-such-image-" + b.name + ".hex";
            break;
        case Fault::Unbuildable:
            b.clock_ppm = 90000;
            break;
        case Fault::UnreadGps:
            b.gps_text = "model";
            break;
    }
}

std::string failure(const std::vector<sim::BoardSetup>& boards, unsigned threads) {
    try {
        sim::Simulation simulation(boards, {}, threads);
    } catch (const sim::SimulationError& e) {
        return e.what();
    }
    return "(no failure)";
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class BoardBuildFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(BoardBuildFailure, NamesTheFirstFailingBoardAsOneThreadDoes) {
    std::vector<sim::BoardSetup> boards = mixed_boards();
    for (const Planted& p : GetParam().planted) plant(boards[p.board], p.fault);
    const std::string expected = failure(boards, 1);
    const std::string named = "board " + boards[GetParam().reported].name + ": ";
    ASSERT_EQ(expected.rfind(named, 0), 0u) << expected;
    for (unsigned threads : THREADS) EXPECT_EQ(failure(boards, threads), expected) << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardBuildFailure,
    ::testing::Values(
        FailCase{"MissingImageInTheMiddle", {{40, Fault::MissingImage}}, 40},
        FailCase{"UnbuildableInTheMiddle", {{37, Fault::Unbuildable}}, 37},
        FailCase{"UnbuildableFirst", {{0, Fault::Unbuildable}}, 0},
        FailCase{"UnbuildableLast", {{BOARDS - 1, Fault::Unbuildable}}, BOARDS - 1},
        FailCase{"UnreadGpsInTheMiddle", {{45, Fault::UnreadGps}}, 45},
        // Two faults: the earlier board's, whichever kind
        // each is and whichever was met first.
        FailCase{"UnbuildableBeforeAMissingImage", {{20, Fault::Unbuildable}, {30, Fault::MissingImage}}, 20},
        FailCase{
            "MissingImageBeforeAnUnbuildable", {{20, Fault::MissingImage}, {30, Fault::Unbuildable}}, 20},
        FailCase{"UnreadGpsBeforeAMissingImage", {{21, Fault::UnreadGps}, {22, Fault::MissingImage}}, 21},
        FailCase{"TwoUnbuildable", {{60, Fault::Unbuildable}, {50, Fault::Unbuildable}}, 50}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
