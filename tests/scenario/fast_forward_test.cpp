// Fast-forward changes nothing anyone can see: the same console bytes, the
// same air log and the same trace, to the nanosecond.
#include <gtest/gtest.h>

#include "scenario_support.h"
#include "sim/devices/terminal.h"

using namespace scenario;

namespace {

struct Observed {
    std::vector<std::string> air, trace;
    std::string console;
};

Observed observe(bool fast_forward) {
    sim::BoardSetup beacon{"beacon", image_path("veltrane-temperature.hex")};
    beacon.altimeter = sim::AltimeterSetup::at(80, 19.25);
    sim::Simulation simulation(
        {{"halvyn", image_path("halvyn.hex")}, beacon, {"corvel", image_path("corvel.hex")}});
    simulation.set_fast_forward(fast_forward);
    Observed o;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        o.air.push_back(sim::air_log_line(r.sent.packet, &r));
    };
    const Recording r = run(simulation, 6 * sim::SEC);
    o.trace = r.trace;
    o.console = simulation.find("corvel")->console().text();
    return o;
}

TEST(FastForward, GivesTheSameObservableRunAsExecutingEveryPass) {
    const Observed fast = observe(true), slow = observe(false);
    ASSERT_GE(fast.air.size(), 4u);
    EXPECT_FALSE(fast.console.empty());
    EXPECT_EQ(fast.air, slow.air);
    EXPECT_EQ(fast.console, slow.console);
    ASSERT_EQ(fast.trace.size(), slow.trace.size());
    for (std::size_t i = 0; i < fast.trace.size(); ++i)
        ASSERT_EQ(fast.trace[i], slow.trace[i]) << "trace line " << i;
}

}  // namespace
