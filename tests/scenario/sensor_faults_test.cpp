// The real images with an altimeter that goes away: off the bus (the
// connector pulled, configuration kept) or power-cycled (back in STANDBY,
// configuration lost). What they send or show is never a number the sensor
// did not measure, readings come back with the sensor, and the telemetry
// node's GPS packets never stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/settings.h"
#include "sim/devices/mpl3115a2.h"

using namespace scenario;

namespace {

const std::string GPS_HEADER = "\r$$$$GPS DATA: ";
const std::string ALTITUDE_HEADER = "\n\r$$$$The altitude is: ";
const std::string TEMPERATURE_HEADER = "The Temperature is: ";
const std::string CLEAR = "\x1b[2J\x1b[;H";

struct Sent {
    sim::Time t;
    std::string text;
};

std::vector<Sent> sent(const Recording& r) {
    std::vector<Sent> out;
    for (const auto& p : r.packets) out.push_back({p.start, payload_text(p)});
    return out;
}

double seconds(sim::Time t) { return double(t) / double(sim::SEC); }

// How the sensor goes away at `lost` and how it comes back.
enum class Fault { Unplugged, PowerCycled };

struct FaultCase {
    const char* name;
    Fault fault;
};

// Altitude or temperature on the scenario side: a before the fault, b while
// gone (the sensor still converts when only its connector is pulled), c from
// the moment it is back. Nothing measured before it came back may be sent after.
void schedule_fault(sim::Simulation& s, Fault fault, sim::Time lost, sim::Time back,
                    void (*set)(sim::Mpl3115a2&, double), double b, double c) {
    sim::Mpl3115a2& sensor = s.board(0).altimeter();
    if (fault == Fault::Unplugged) {
        s.at(lost, [&sensor, set, b] {
            sensor.set_present(false);
            set(sensor, b);
        });
        s.at(back, [&sensor, set, c] {
            set(sensor, c);
            sensor.set_present(true);
        });
    } else {
        s.at(lost, [&sensor, set, c] {
            sensor.power_cycle();
            set(sensor, c);
        });
    }
}

const auto EVERY_FAULT = ::testing::Values(FaultCase{"unplugged", Fault::Unplugged},
                                           FaultCase{"power_cycled", Fault::PowerCycled});
std::string fault_name(const ::testing::TestParamInfo<FaultCase>& c) { return c.param.name; }

void set_altitude(sim::Mpl3115a2& m, double v) { m.set_altitude_m(v); }
void set_temperature(sim::Mpl3115a2& m, double v) { m.set_temperature_c(v); }

class TelemetryNodeFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TelemetryNodeFaults, NoAltitudeWhileGoneReadingsResumeGpsGoesOn) {
    const Fault fault = GetParam().fault;
    sim::BoardSetup spec{"velt", image_path("veltrane-telemetry.hex")};
    spec.altimeter = sim::AltimeterSetup::at(545.0, 15.0);
    spec.gps = sim::parse_gps_source("model");
    sim::Simulation simulation({spec});
    const sim::Time lost = 10 * sim::SEC, back = fault == Fault::Unplugged ? 20 * sim::SEC : lost;
    schedule_fault(simulation, fault, lost, back, set_altitude, 700.0, 800.0);
    const Recording r = run(simulation, 45 * sim::SEC);

    // A turn: the poll, two packets and two nominal seconds (about 3.1 s),
    // then the wait for the next GGA, which comes once a second: under 5 s.
    constexpr sim::Time TURN = 5 * sim::SEC;
    std::vector<sim::Time> gps;
    std::vector<std::string> after_back;
    std::size_t before = 0;
    for (const Sent& p : sent(r)) {
        if (p.text.rfind(GPS_HEADER, 0) == 0) {
            gps.push_back(p.t);
            continue;
        }
        ASSERT_EQ(p.text.rfind(ALTITUDE_HEADER, 0), 0u) << p.text;
        const std::string n = p.text.substr(ALTITUDE_HEADER.size());
        if (p.t < lost) {
            EXPECT_EQ(n, "545") << "at " << seconds(p.t);
            ++before;
        } else if (p.t < lost + TURN) {
            // Read in the turn the fault fell in, before it: still a reading.
            EXPECT_EQ(n, "545") << "at " << seconds(p.t);
        } else if (p.t < back + TURN) {
            ADD_FAILURE() << "altitude " << n << " sent at " << seconds(p.t)
                          << " s while the sensor was gone";
        } else {
            after_back.push_back(n);
        }
    }
    EXPECT_GE(before, 2u);
    // Back: only conversions made since, and they keep coming.
    EXPECT_GE(after_back.size(), 3u);
    for (const std::string& n : after_back) EXPECT_EQ(n, "800");
    // The GPS packets never stop, one a turn.
    ASSERT_GE(gps.size(), 8u);
    for (std::size_t i = 1; i < gps.size(); ++i)
        EXPECT_LT(gps[i] - gps[i - 1], TURN) << "GPS gap before " << seconds(gps[i]) << " s";
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

INSTANTIATE_TEST_SUITE_P(Sensor, TelemetryNodeFaults, EVERY_FAULT, fault_name);

TEST(TelemetryNodeFaults, WithoutAnAltimeterOnlyGpsPacketsGoOut) {
    sim::BoardSetup spec{"velt", image_path("veltrane-telemetry.hex")};
    spec.altimeter = sim::AltimeterSetup::absent();
    spec.gps = sim::parse_gps_source("model");
    sim::Simulation simulation({spec});
    const Recording r = run(simulation, 20 * sim::SEC);
    ASSERT_GE(r.packets.size(), 4u);
    for (const Sent& p : sent(r)) EXPECT_EQ(p.text.rfind(GPS_HEADER, 0), 0u) << p.text;
}

class TemperatureBeaconFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TemperatureBeaconFaults, NoPacketWhileGoneReadingsResume) {
    const Fault fault = GetParam().fault;
    sim::BoardSetup spec{"velt", image_path("veltrane-temperature.hex")};
    spec.altimeter = sim::AltimeterSetup::at(120.0, 23.5);
    sim::Simulation simulation({spec});
    const sim::Time lost = 6 * sim::SEC, back = fault == Fault::Unplugged ? 12 * sim::SEC : lost;
    schedule_fault(simulation, fault, lost, back, set_temperature, 30.0, -5.5);
    const Recording r = run(simulation, 25 * sim::SEC);

    // A turn: poll, a packet of at most 26 bytes, a nominal second.
    constexpr sim::Time TURN = 1700 * sim::MS;
    std::size_t before = 0, after = 0;
    for (const Sent& p : sent(r)) {
        ASSERT_EQ(p.text.rfind(TEMPERATURE_HEADER, 0), 0u) << p.text;
        const std::string v = p.text.substr(TEMPERATURE_HEADER.size());
        if (p.t < lost + TURN) {
            EXPECT_EQ(v, "23.5") << "at " << seconds(p.t);
            before += p.t < lost;
        } else if (p.t < back + TURN) {
            ADD_FAILURE() << v << " sent at " << seconds(p.t) << " s while the sensor was gone";
        } else {
            EXPECT_EQ(v, "-5.5") << "at " << seconds(p.t);
            ++after;
        }
    }
    EXPECT_GE(before, 3u);
    EXPECT_GE(after, 4u);
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

INSTANTIATE_TEST_SUITE_P(Sensor, TemperatureBeaconFaults, EVERY_FAULT, fault_name);

// Pelmora's screen as a terminal shows it: what stands between two clearing
// texts, one display cycle each.
std::vector<std::string> screens(const std::string& console) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (std::size_t clear; (clear = console.find(CLEAR, pos)) != std::string::npos;
         pos = clear + CLEAR.size())
        out.push_back(console.substr(pos, clear - pos));
    return out;
}

TEST(PelmoraFaults, WithoutTheSensorTheNotFoundLineStaysOnScreen) {
    sim::BoardSetup spec{"pelmora", image_path("pelmora.hex")};
    spec.altimeter = sim::AltimeterSetup::absent();
    sim::Simulation simulation({spec});
    const Recording r = run(simulation, 3 * sim::SEC);
    const std::vector<std::string> s = screens(simulation.board(0).console().text());
    // One line per display cycle (six pauses of about 40 ms): it is never wiped for long.
    ASSERT_GE(s.size(), 10u);
    for (const std::string& screen : s)
        EXPECT_EQ(screen, "MPL3115A2 not found: no answer at I2C address 0x60\r\n");
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

TEST(PelmoraFaults, AnotherDeviceIsNamedByItsIdentity) {
    sim::BoardSetup spec{"pelmora", image_path("pelmora.hex")};
    sim::Simulation simulation({spec});
    simulation.board(0).altimeter().poke(sim::Mpl3115a2::WHO_AM_I, 0x55);
    run(simulation, 2 * sim::SEC);
    const std::vector<std::string> s = screens(simulation.board(0).console().text());
    ASSERT_GE(s.size(), 5u);
    for (const std::string& screen : s)
        EXPECT_EQ(screen, "MPL3115A2 not found: WHO_AM_I reads 0x55, not 0xC4\r\n");
}

class PelmoraFaultsResume : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PelmoraFaultsResume, ShowsNoNumberWhileGoneAndResumes) {
    const Fault fault = GetParam().fault;
    sim::BoardSetup spec{"pelmora", image_path("pelmora.hex")};
    spec.altimeter = sim::AltimeterSetup::at(300.5625, 21.0);
    sim::Simulation simulation({spec});
    const sim::Time lost = 4 * sim::SEC, back = fault == Fault::Unplugged ? 8 * sim::SEC : lost;
    schedule_fault(simulation, fault, lost, back, set_altitude, 400.0, -2.0);
    std::vector<std::pair<sim::Time, std::string>> shown;  // each screen with the time it began
    std::string screen;
    sim::Time began = 0;
    simulation.board(0).console().on_byte = [&](std::uint8_t b, sim::Time t) {
        if (screen.empty()) began = t;
        screen += static_cast<char>(b);
        if (screen.size() >= CLEAR.size() &&
            screen.compare(screen.size() - CLEAR.size(), CLEAR.size(), CLEAR) == 0) {
            shown.push_back({began, screen.substr(0, screen.size() - CLEAR.size())});
            screen.clear();
        }
    };
    run(simulation, 16 * sim::SEC);

    // A new reading a second, each shown for a display cycle of about
    // 0.25 s; the loss shows within one cycle.
    constexpr sim::Time CYCLE = 300 * sim::MS;
    std::size_t before = 0, gone = 0, after = 0;
    for (const auto& [t, text] : shown) {
        if (t < lost) {
            EXPECT_EQ(text, "300.562500") << "at " << seconds(t);
            ++before;
        } else if (text.rfind("MPL3115A2 not found", 0) == 0) {
            EXPECT_LT(t, back + CYCLE) << "not found after the sensor was back";
            ++gone;
        } else if (text == "-2.000000") {
            EXPECT_GE(t, back) << "a reading of the returned sensor before it was back";
            ++after;
        } else {
            EXPECT_TRUE(t < lost + CYCLE && text == "300.562500") << "'" << text << "' at " << seconds(t);
        }
    }
    EXPECT_GE(before, 3u);
    if (fault == Fault::Unplugged) {
        EXPECT_GE(gone, 5u);
    }
    EXPECT_GE(after, 5u);
}

INSTANTIATE_TEST_SUITE_P(Sensor, PelmoraFaultsResume, EVERY_FAULT, fault_name);

}  // namespace
