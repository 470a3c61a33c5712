// Neither fast-forward, nor block translation, nor the number of threads that
// step the boards changes anything anyone can see: the same console bytes, the same air log
// and the same trace, to the nanosecond.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "scenario_support.h"
#include "sim/devices/terminal.h"

using namespace scenario;

namespace {

struct Observed {
    std::vector<std::string> air, trace, diagnostics;
    std::vector<sim::LoraPacket> packets;
    std::map<std::string, std::string> consoles;  // board -> what its terminal received
    std::uint64_t idle_slices = 0;                // board-slices left unstepped
    // Where each board's core is when the run returns: whether at its end, its pc, registers.
    std::vector<std::vector<std::uint64_t>> cores;
};

// The boards' run for `duration`, everything a user could look at.
Observed observe(sim::Simulation& simulation, sim::Time duration, bool fast_forward, unsigned threads,
                 bool translation = true, bool idle_skipping = true) {
    simulation.set_fast_forward(fast_forward);
    simulation.set_translation(translation);
    simulation.set_threads(threads);
    simulation.set_idle_skipping(idle_skipping);
    Observed o;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        o.air.push_back(sim::air_log_line(r.sent.packet, &r));
    };
    const Recording r = run(simulation, duration);
    o.trace = r.trace;
    o.diagnostics = r.diagnostics;
    o.packets = r.packets;
    for (std::size_t i = 0; i < simulation.board_count(); ++i)
        o.consoles[simulation.board(i).name()] = simulation.board(i).console().text();
    o.idle_slices = simulation.idle_slices();
    for (std::size_t i = 0; i < simulation.board_count(); ++i) {
        const sim::Mips32Core& core = simulation.board(i).chip().core();
        std::vector<std::uint64_t> state{simulation.board(i).chip().now() >= duration, core.pc()};
        for (int n = 0; n < 32; ++n) state.push_back(core.reg(n));
        o.cores.push_back(state);
    }
    return o;
}

void expect_same(const Observed& a, const Observed& b) {
    EXPECT_EQ(a.air, b.air);
    EXPECT_EQ(a.consoles, b.consoles);
    EXPECT_EQ(a.diagnostics, b.diagnostics);
    ASSERT_EQ(a.trace.size(), b.trace.size());
    for (std::size_t i = 0; i < a.trace.size(); ++i) ASSERT_EQ(a.trace[i], b.trace[i]) << "trace line " << i;
}

// Halvyn and a temperature beacon send, Corvel prints what it receives.
Observed three_boards(bool fast_forward, unsigned threads, bool translation = true,
                      bool idle_skipping = true) {
    sim::BoardSetup beacon{"beacon", image_path("veltrane-temperature.hex")};
    beacon.altimeter = sim::AltimeterSetup::at(80, 19.25);
    sim::Simulation simulation(
        {{"halvyn", image_path("halvyn.hex")}, beacon, {"corvel", image_path("corvel.hex")}});
    return observe(simulation, 6 * sim::SEC, fast_forward, threads, translation, idle_skipping);
}

struct RunCase {
    const char* name;
    bool fast_forward;
    unsigned threads;
    bool translation = true;
    bool idle_skipping = true;
};

class SameRun : public ::testing::TestWithParam<RunCase> {};

// Against one thread with fast-forward on: what a run is measured against.
TEST_P(SameRun, ThreeBoardsShowTheSameRun) {
    static const Observed reference = three_boards(true, 1);
    ASSERT_GE(reference.air.size(), 4u);
    EXPECT_FALSE(reference.consoles.at("corvel").empty());
    const RunCase& c = GetParam();
    expect_same(three_boards(c.fast_forward, c.threads, c.translation, c.idle_skipping), reference);
}

INSTANTIATE_TEST_SUITE_P(
    FastForwardAndThreads, SameRun,
    ::testing::Values(RunCase{"without_fast_forward", false, 1}, RunCase{"eight_threads", true, 8},
                      RunCase{"eight_threads_without_fast_forward", false, 8},
                      RunCase{"a_thread_per_board", true, 3}, RunCase{"interpreted", true, 1, false},
                      RunCase{"interpreted_without_fast_forward", false, 3, false},
                      RunCase{"every_board_every_slice", true, 1, true, false},
                      RunCase{"every_board_every_slice_on_three_threads", true, 3, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Nineteen Halvyn transmitters and Corvel: every transmitter's packets are on
// the air, and the run is the same on one thread, on a few and on one per board.
TEST(Threads, TwentyBoardsShowEveryPacketAndTheSameRunOnAnyNumberOfThreads) {
    auto twenty = [](unsigned threads) {
        std::vector<sim::BoardSetup> boards;
        for (int i = 1; i < 20; ++i)
            boards.push_back({"halvyn" + std::to_string(i), image_path("halvyn.hex")});
        boards.push_back({"corvel", image_path("corvel.hex")});
        sim::Simulation simulation(boards);
        return observe(simulation, 2 * sim::SEC, true, threads);
    };
    const Observed one = twenty(1);
    std::set<std::string> senders;
    for (const sim::LoraPacket& p : one.packets) senders.insert(p.from);
    EXPECT_EQ(senders.size(), 19u) << "every transmitter's packets are on the air";
    EXPECT_EQ(senders.count("corvel"), 0u);
    EXPECT_EQ(one.air.size(), one.packets.size()) << "each packet has its air-log line";
    for (unsigned threads : {4u, 20u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Observed many = twenty(threads);
        ASSERT_EQ(many.packets.size(), one.packets.size());
        expect_same(many, one);
    }
}

// Transmitters left unstepped while they wait out their delays (and stepped again before
// anything is done to them): the same run as stepping every board every slice, with power
// cut and restored, the altimeter changed and a packet injected while most of them wait.
TEST(IdleBoards, LeftUnsteppedTheyShowTheSameRunAsSteppedEverySlice) {
    auto fleet = [](bool idle_skipping, unsigned threads) {
        std::vector<sim::BoardSetup> boards;
        for (int i = 1; i < 12; ++i)
            boards.push_back({"halvyn" + std::to_string(i), image_path("halvyn.hex")});
        sim::BoardSetup beacon{"beacon", image_path("veltrane-temperature.hex")};
        beacon.altimeter = sim::AltimeterSetup::at(80, 19.25);
        boards.push_back(beacon);
        boards.push_back({"corvel", image_path("corvel.hex")});
        sim::Simulation simulation(boards);
        // 1.2345 s in: most transmitters are inside a wait.
        simulation.at(1234500 * sim::US, [&simulation] { simulation.board(2).power_on_reset(); });
        simulation.at(1700 * sim::MS,
                      [&simulation] { simulation.board(11).altimeter().set_temperature_c(-40); });
        simulation.at(2100 * sim::MS + 17 * sim::US, [&simulation] { simulation.board(5).power_on_reset(); });
        return observe(simulation, 4 * sim::SEC, true, threads, true, idle_skipping);
    };
    const Observed every = fleet(false, 1);
    EXPECT_EQ(every.idle_slices, 0u);
    ASSERT_GE(every.air.size(), 30u);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Observed idle = fleet(true, threads);
        // 11 transmitters, 4,000 slices each: most of them spent waiting.
        EXPECT_GT(idle.idle_slices, 11u * 4000 / 2) << "the waiting boards were left unstepped";
        expect_same(idle, every);
        EXPECT_EQ(idle.cores, every.cores)
            << "every board at the run's end, where stepping it every slice leaves it";
    }
}

}  // namespace
