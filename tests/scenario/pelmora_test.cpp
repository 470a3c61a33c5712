// The real Pelmora image: the altitude on its console, cleared and shown
// again for every new reading.
#include <gtest/gtest.h>

#include "scenario_support.h"
#include "sim/devices/mpl3115a2.h"
#include "sim/devices/terminal.h"

using namespace scenario;

namespace {

// The ANSI sequences for clearing the screen and for moving the cursor home, 8 bytes in all. The
// tests below rely on its two escape bytes, on the J before the second and on the H at its end.
const std::string CLEAR = "\x1b[2J\x1b[;H";

std::string console_after(double metres, sim::Time duration, bool present = true) {
    sim::BoardSetup spec{"pelmora", image_path("pelmora.hex")};
    spec.altimeter = present ? sim::AltimeterSetup::at(metres, 21.0) : sim::AltimeterSetup::absent();
    sim::Simulation simulation({spec});
    const Recording r = run(simulation, duration);
    // `front()` is evaluated only when the check fails, so it is not called on an empty list.
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
    EXPECT_EQ(simulation.board(0).console().framing_errors(), 0u);
    return simulation.board(0).console().text();
}

TEST(Pelmora, ShowsTheReadingThenClearsTheScreen) {
    const std::string text = console_after(300.5625, 6 * sim::SEC);
    // Reading, clear, reading, clear, ... with nothing else, no line ends.
    const std::string unit = "300.562500" + CLEAR;
    // Three units are 54 bytes, 10 for the reading and 8 for CLEAR each. Without this minimum an
    // empty console would pass the loop below.
    ASSERT_GE(text.size(), 3 * unit.size()) << text;
    std::size_t units = 0;
    for (std::size_t pos = 0; pos + unit.size() <= text.size(); pos += unit.size(), ++units)
        ASSERT_EQ(text.substr(pos, unit.size()), unit) << "at byte " << pos;
    // The run may end inside a unit, so what is left is compared with as much of the reading: 4
    // bytes must be "300.".
    EXPECT_EQ(text.substr(units * unit.size()),
              std::string("300.562500").substr(0, text.size() - units * unit.size()));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Pelmora, HoldsEachReadingForFiveWaits) {
    sim::BoardSetup spec{"pelmora", image_path("pelmora.hex")};
    spec.altimeter = sim::AltimeterSetup::at(300.5625, 21.0);
    sim::Simulation simulation({spec});
    std::vector<sim::Time> starts, clears;
    std::string line;
    simulation.board(0).console().on_byte = [&](std::uint8_t b, sim::Time t) {
        // `line` gets the byte only after both checks, so `back()` is the byte before. A reading
        // starts at the first byte or after the H that ends CLEAR.
        if (b == '3' && (line.empty() || line.back() == 'H')) starts.push_back(t);
        // CLEAR holds two escapes; the second follows a J and is not counted, which keeps one
        // clear for each reading.
        if (b == 0x1b && (line.empty() || line.back() != 'J')) clears.push_back(t);
        line += static_cast<char>(b);
    };
    run(simulation, 5 * sim::SEC);
    ASSERT_GE(clears.size(), 2u);
    // Pairs by index, so a last reading not yet cleared is left out.
    for (std::size_t i = 0; i < clears.size() && i < starts.size(); ++i) {
        // Five pauses of 50,000 delay passes (38.5 nominal ms, 40 ms with
        // the pinned loop) between the reading and its clearing text.
        const double held = double(clears[i] - starts[i]) / double(sim::SEC);
        EXPECT_NEAR(held, 0.200, 0.02) << "reading " << i;
    }
}

TEST(Pelmora, NegativeAltitudeKeepsItsSign) {
    const std::string text = console_after(-2.0, 2500 * sim::MS);
    EXPECT_EQ(text.substr(0, 9), "-2.000000") << text;
}

}  // namespace
