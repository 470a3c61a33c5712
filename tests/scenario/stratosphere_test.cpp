// scenarios/stratosphere.toml on the real images: a balloon to 30 km with
// the altimeter following it. Veltrane's altitude packets give, at each
// height, what the MPL3115A2's own formula makes of the standard
// atmosphere's pressure there, and the ground station shows them as they
// are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/settings.h"
#include "sim/devices/atmosphere.h"
#include "sim/devices/mpl3115a2.h"

using namespace scenario;

namespace {

// The flight of the file: from 545 m at 100 m/s to 30,000 m, then 60 s there.
constexpr double LAUNCH_M = 545, CLIMB_MPS = 100, FLOAT_M = 30000;
constexpr double FLOAT_FROM_S = (FLOAT_M - LAUNCH_M) / CLIMB_MPS, FLOAT_UNTIL_S = FLOAT_FROM_S + 60;

double altitude_at(double t) { return std::min(FLOAT_M, LAUNCH_M + CLIMB_MPS * std::max(0.0, t)); }
// Whole metres, as the firmware prints them (the chip's Q16.4 figure, cut toward zero).
double reading_at(double t) {
    return std::trunc(sim::Mpl3115a2::formula_altitude_m(sim::isa_pressure_pa(altitude_at(t)),
                                                         sim::Mpl3115a2::SEA_LEVEL_PA));
}

TEST(ExampleScenarios, StratosphereAltitudesFollowTheChipsFormula) {
    sim::ScenarioFile f =
        sim::load_scenario_file(std::string(LINK_SOURCE_DIR) + "/scenarios/stratosphere.toml");
    sim::read_gps_sources(f.setup, f.origins);
    sim::Simulation simulation(f.setup);
    struct Reading {
        double t;
        long metres;
        bool heard;  // Corvel received it
    };
    std::vector<Reading> readings;
    const std::string marker = "$$$$The altitude is: ";
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        const std::string text = payload_text(r.sent.packet);
        const auto at = text.find(marker);
        if (r.sent.packet.from != "veltrane" || at == std::string::npos) return;
        bool heard = false;
        for (const sim::Air::Reception& rx : r.receptions)
            heard = heard || rx.outcome == sim::RxOutcome::Received;
        readings.push_back({double(r.sent.packet.start) / double(sim::SEC),
                            std::stol(text.substr(at + marker.size())), heard});
    };
    simulation.run(*f.setup.duration);

    ASSERT_GT(readings.size(), 60u);
    std::size_t climbing = 0, floating = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading& r = readings[i];
        if (r.t > FLOAT_UNTIL_S) break;
        // The sensor's sample comes from the last few seconds before the
        // packet: between what the formula gives then and now, within a metre.
        const double lo = reading_at(r.t - 4), hi = reading_at(r.t);
        EXPECT_GE(r.metres, lo - 1) << r.t << " s";
        EXPECT_LE(r.metres, hi + 1) << r.t << " s";
        if (r.t < FLOAT_FROM_S) {
            ++climbing;
            if (i > 0) {
                EXPECT_GT(r.metres, readings[i - 1].metres) << r.t << " s: never a flat line";
            }
        } else if (r.t - 4 > FLOAT_FROM_S) {
            ++floating;
            EXPECT_NEAR(r.metres, 25278, 1) << r.t << " s: 30 km reads 25.3 km";
        }
    }
    EXPECT_GT(climbing, 50u);
    EXPECT_GT(floating, 10u);

    // The ground station shows each one Corvel heard as it came.
    const std::string console = simulation.find("corvel")->console().text();
    const std::string path = ::testing::TempDir() + "stratosphere_" + std::to_string(::getpid()) + ".console";
    std::ofstream(path, std::ios::binary) << console;
    const Shell gs = shell(std::string(GROUNDSTATION) + " " + path);
    std::remove(path.c_str());
    ASSERT_EQ(gs.status, 0) << gs.out;
    std::vector<long> shown;
    std::size_t pos = 0;
    while ((pos = gs.out.find("altimeter ", pos)) != std::string::npos) {
        pos += 10;
        shown.push_back(std::stol(gs.out.substr(pos)));
    }
    std::vector<long> heard;
    for (const Reading& r : readings)
        if (r.heard) heard.push_back(r.metres);
    EXPECT_GT(heard.size(), readings.size() / 2);
    EXPECT_EQ(shown, heard) << gs.out.substr(0, 2000);
}

// The altimeter on a flight takes the standard atmosphere's temperature,
// until one is given: then that one holds.
TEST(Stratosphere, TheTemperatureFollowsTheAtmosphereUntilOneIsGiven) {
    sim::RunSetup run;
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.gps = sim::parse_gps_source("flight:48.1173,11.5167,545,100,30000,60,100");
    veltrane.altimeter = sim::AltimeterSetup::following_gps();
    run.boards = {veltrane};
    sim::Event given;
    given.time = 20 * sim::SEC;
    given.board = "veltrane";
    given.kind = sim::Event::Kind::AltimeterSet;
    given.celsius = 30.0;
    run.events = {given};
    sim::Simulation simulation(run);
    const sim::Mpl3115a2& sensor = simulation.find("veltrane")->altimeter();
    simulation.run(15 * sim::SEC);
    EXPECT_NEAR(sensor.temperature_c(), sim::isa_temperature_c(altitude_at(15)), 0.01);
    EXPECT_NEAR(sensor.pressure_pa(), sim::isa_pressure_pa(altitude_at(15)), 5.0);
    simulation.run(25 * sim::SEC);
    EXPECT_EQ(sensor.temperature_c(), 30.0) << "the given temperature, not the atmosphere's";
    EXPECT_NEAR(sensor.pressure_pa(), sim::isa_pressure_pa(altitude_at(25)), 5.0)
        << "the pressure still follows";
}

// Heights on the real images: Halvyn beacons once a second to Corvel on a
// plain at 545 m. Hand-held (1.5 m), the two see each other to 10.09 km and
// no further; carried up on a flight, the height over the launch site counts.
struct HorizonRun {
    std::map<std::string, std::size_t> outcomes;  // Corvel's, by short reason
    double first_received_s = -1;
};
HorizonRun run_horizon(sim::BoardSetup beacon, const sim::GeoPosition& corvel_at, sim::Time duration) {
    sim::BoardSetup corvel("corvel", image_path("corvel.hex"));
    corvel.position = corvel_at;
    sim::AirSettings air;
    air.channel.model = sim::ChannelSettings::Model::FreeSpace;
    sim::Simulation simulation({beacon, corvel}, air);
    HorizonRun out;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        for (const sim::Air::Reception& rx : r.receptions) {
            if (rx.board != "corvel") continue;
            ++out.outcomes[sim::rx_outcome_name(rx.outcome)];
            if (rx.outcome == sim::RxOutcome::Received && out.first_received_s < 0)
                out.first_received_s = double(r.sent.packet.start) / double(sim::SEC);
        }
    };
    simulation.run(duration);
    return out;
}

sim::GeoPosition east_of(const sim::GeoPosition& p, double metres) {
    return {p.lat_deg, p.lon_deg + metres / (111320.0 * std::cos(p.lat_deg * M_PI / 180)), p.alt_m};
}

TEST(Heights, HandHeldBoardsOnHighGroundSeeTheHorizonOfTheirHands) {
    const sim::GeoPosition plain{48.1173, 11.5167, 546.5};  // 545 m ground, 1.5 m up
    for (const auto& [apart_m, seen] : {std::pair{10000.0, true}, std::pair{10200.0, false}}) {
        sim::BoardSetup halvyn("halvyn", image_path("halvyn.hex"));
        halvyn.position = east_of(plain, apart_m);
        const HorizonRun r = run_horizon(halvyn, plain, 6 * sim::SEC);
        const std::size_t total = r.outcomes.count("received") ? r.outcomes.at("received") : 0;
        const std::size_t beyond = r.outcomes.count("beyond-horizon") ? r.outcomes.at("beyond-horizon") : 0;
        EXPECT_GT(seen ? total : beyond, 3u) << apart_m << " m";
        EXPECT_EQ(seen ? beyond : total, 0u) << apart_m << " m";
    }
    // On 2 m masts (--height), 10.2 km is well inside their 11.65 km.
    sim::BoardSetup halvyn("halvyn", image_path("halvyn.hex"));
    halvyn.position = east_of(plain, 10200);
    halvyn.height_m = 2;
    sim::BoardSetup corvel_mast("corvel", image_path("corvel.hex"));
    sim::AirSettings air;
    air.channel.model = sim::ChannelSettings::Model::FreeSpace;
    corvel_mast.position = plain;
    corvel_mast.height_m = 2;
    sim::Simulation simulation({halvyn, corvel_mast}, air);
    std::size_t received = 0;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        for (const sim::Air::Reception& rx : r.receptions)
            if (rx.outcome == sim::RxOutcome::Received) ++received;
    };
    simulation.run(6 * sim::SEC);
    EXPECT_GT(received, 3u);
}

// Veltrane launched 150 km from Corvel: hand-held at the launch site it is
// below the horizon; climbing at 100 m/s it rises over it once its height
// above the launch site reaches (150 km / 4.12 km - sqrt(1.5))^2, some
// 1,240 m: about 12 s after launch.
TEST(Heights, ABalloonRisesOverTheHorizonWithItsHeightAboveTheLaunchSite) {
    const sim::GeoPosition site{48.1173, 11.5167, 545};
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.gps = sim::parse_gps_source("flight:48.1173,11.5167,545,100,30000,60,100");
    veltrane.altimeter = sim::AltimeterSetup::following_gps();
    const HorizonRun r = run_horizon(veltrane, east_of(site, 150000), 40 * sim::SEC);
    EXPECT_GT(r.outcomes.count("beyond-horizon") ? r.outcomes.at("beyond-horizon") : 0, 0u);
    const double over_s = (std::pow(150e3 / 4120 - std::sqrt(1.5), 2) - 1.5) / 100;
    ASSERT_GT(r.first_received_s, 0) << "never received";
    EXPECT_GE(r.first_received_s, over_s);
    EXPECT_LT(r.first_received_s, over_s + 10);
}

}  // namespace
