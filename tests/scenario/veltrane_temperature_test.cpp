// The real temperature build of Veltrane with the altimeter on its board.
#include <gtest/gtest.h>

#include "scenario_support.h"
#include "sim/devices/mpl3115a2.h"

using namespace scenario;

namespace {

constexpr const char* IMAGE = "veltrane-temperature.hex";

TEST(VeltraneTemperature, SendsTheSensorsTemperatureAsSignedDecimal) {
    sim::BoardSetup spec{"velt", image_path(IMAGE)};
    spec.altimeter = sim::AltimeterSetup::at(120.0, 23.5);
    sim::Simulation simulation({spec});
    const Recording warm = run(simulation, 8 * sim::SEC);
    simulation.board(0).altimeter().set_temperature_c(-5.5);
    const Recording cold = run(simulation, 8 * sim::SEC);

    ASSERT_GE(warm.packets.size(), 4u);
    ASSERT_GE(cold.packets.size(), 4u);
    // No packet before the sensor's first conversion (about a second after
    // set-up at oversampling 128): the first turn finds no reading.
    EXPECT_GT(warm.packets.front().start, 1 * sim::SEC);
    for (const auto& p : warm.packets) EXPECT_EQ(payload_text(p), "The Temperature is: 23.5");
    // The conversion running when the temperature changes may still carry
    // the old value; every packet after it carries the new one.
    for (std::size_t i = 1; i < cold.packets.size(); ++i)
        EXPECT_EQ(payload_text(cold.packets[i]), "The Temperature is: -5.5") << "packet " << i;

    std::vector<sim::LoraPacket> all = warm.packets;
    all.insert(all.end(), cold.packets.begin(), cold.packets.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string text = payload_text(all[i]);
        EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << text;
        EXPECT_TRUE(all[i].explicit_header);
        EXPECT_EQ(all[i].freq_hz, 915000000u);
        if (i > 0) {
            // The nominal second plus the register traffic of a 24-byte packet.
            const double gap = double(all[i].start - all[i - 1].start) / double(sim::SEC);
            EXPECT_NEAR(gap, 1.49, 0.1) << "between packets " << i - 1 << " and " << i;
        }
    }
    EXPECT_TRUE(warm.diagnostics.empty()) << warm.diagnostics.front();
}

TEST(VeltraneTemperature, WithoutTheSensorRunsOnAndSendsNoTemperature) {
    sim::BoardSetup spec{"velt", image_path(IMAGE)};
    spec.altimeter = sim::AltimeterSetup::absent();
    sim::Simulation simulation({spec});
    const Recording r = run(simulation, 6 * sim::SEC);

    EXPECT_TRUE(r.packets.empty());
    // Still alive: every turn opens a packet (readiness test), so the radio's
    // chip select keeps moving after set-up.
    std::size_t late_nss_edges = 0;
    for (const std::string& line : r.trace)
        if (json_field(line, "signal") == "NSS" && std::stod(json_field(line, "t")) > 4.0) ++late_nss_edges;
    EXPECT_GT(late_nss_edges, 10u);
}

}  // namespace
