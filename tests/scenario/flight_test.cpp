// scenarios/flight.toml on the real images: the balloon drifts out of range
// of Corvel's ground station. Corvel prints every packet it receives while
// the link holds and nothing once the air log says the path loss is past
// the link budget.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/settings.h"

using namespace scenario;

namespace {

TEST(ExampleScenarios, FlightDriftsOutOfRangeWhereTheLinkBudgetSays) {
    sim::ScenarioFile f = sim::load_scenario_file(std::string(LINK_SOURCE_DIR) + "/scenarios/flight.toml");
    sim::read_gps_sources(f.setup, f.origins);
    sim::Simulation simulation(f.setup);
    struct Line {
        double t;
        bool received;
        std::string why;
        double distance_m, rssi_dbm;
        std::string text;
    };
    std::vector<Line> lines;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        const nlohmann::json j = nlohmann::json::parse(sim::air_log_line(r.sent.packet, &r));
        ASSERT_TRUE(j.contains("links")) << j.dump();
        const auto& link = j["links"]["corvel"];
        bool received = false;
        for (const auto& b : j["received_by"]) received = received || b == "corvel";
        lines.push_back(Line{j["t"].get<double>(), received, j["missed_by"].value("corvel", ""),
                             link["distance_m"].get<double>(), link["rssi_dbm"].get<double>(),
                             payload_text(r.sent.packet)});
    };
    simulation.run(*f.setup.duration);

    // Where the file's comments say the link ends: 140 dB of budget on Bor et
    // al.'s built-up fit, 45 s into the flight.
    const double range_m = 40 * std::pow(10.0, (140 - 127.41) / 20.8);
    std::size_t drop = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].why == "below-sensitivity") {
            drop = i;
            break;
        }
    ASSERT_LT(drop, lines.size()) << "the link never dropped";
    EXPECT_NEAR(lines[drop].t, 45, 2.5);
    EXPECT_GE(lines[drop].distance_m, range_m);
    EXPECT_LT(lines[drop].distance_m, range_m * 1.05);
    ASSERT_GT(drop, 0u);
    EXPECT_LT(lines[drop - 1].distance_m, range_m);

    std::string expected;
    std::size_t received_before = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (i >= drop) {
            EXPECT_FALSE(l.received) << "received at " << l.distance_m << " m, after the link dropped";
            EXPECT_EQ(l.why, "below-sensitivity") << l.t;
            EXPECT_LT(l.rssi_dbm, -123) << l.t;
        } else if (l.received) {
            ++received_before;
            expected += l.text;
            EXPECT_GE(l.rssi_dbm, -123) << l.t;
        }
    }
    EXPECT_GT(received_before, 15u);
    EXPECT_GT(lines.size() - drop, 20u) << "the run goes on well past the drop";
    // Corvel's console: the packets it received, in order, and nothing from
    // after the drop (a GPS packet's time field makes each one unique).
    const std::string console = simulation.find("corvel")->console().text();
    EXPECT_EQ(console, expected);
    for (std::size_t i = drop; i < lines.size(); ++i) {
        if (lines[i].text.find("GPS DATA") != std::string::npos) {
            EXPECT_EQ(console.find(lines[i].text), std::string::npos) << lines[i].t;
        }
    }
}

}  // namespace
