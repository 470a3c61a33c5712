// The real telemetry build of Veltrane: GPS and altitude packets from the
// sentences its GPS line carries and the altimeter's reading.
#include <gtest/gtest.h>

#include "scenario_support.h"
#include "sim/bus/serial.h"

using namespace scenario;

namespace {

const std::string HEADER = "\r$$$$GPS DATA: ";

sim::BoardSetup veltrane(double metres) {
    sim::BoardSetup spec{"veltrane", image_path("veltrane-telemetry.hex")};
    spec.altimeter = sim::AltimeterSetup::at(metres, 15.0);
    return spec;
}

// One GGA sentence a second from t = 0.5 s on, each body for `repeat`
// seconds: a turn (two packets and two pauses, up to 3.6 s) catches every
// body at least once.
void feed(sim::Simulation& s, const std::vector<std::string>& bodies, int repeat = 1) {
    sim::SerialSource& line = s.board(0).gps_line();
    for (std::size_t i = 0; i < bodies.size() * repeat; ++i)
        line.send("$GPGSV,1,1,00*79\r\n$GNGGA," + bodies[i / repeat] + "\r\n$GNRMC,,V,,,,,,,,,,N*4D\r\n",
                  9600.0, (500 + 1000 * i) * sim::MS);
}

TEST(VeltraneTelemetry, SendsGpsThenAltitudePacketsInTurn) {
    sim::Simulation simulation({veltrane(1147.4)});
    // "$GNGGA," then CR at once; 60 then 20 characters; the 83 that fit.
    const std::vector<std::string> bodies = {"", std::string(60, 'a'), std::string(20, 'b'),
                                             std::string(83, 'c')};
    const int repeat = 8;
    feed(simulation, bodies, repeat);
    const Recording r = run(simulation, (bodies.size() * repeat + 1) * sim::SEC);

    std::vector<std::string> gps, altitude;
    std::string order;
    for (const auto& p : r.packets) {
        const std::string t = payload_text(p);
        if (t.rfind(HEADER, 0) == 0) {
            gps.push_back(t);
            order += 'G';
        } else {
            altitude.push_back(t);
            order += 'A';
        }
    }
    // Every GPS packet is the header, one whole body and one line feed; the
    // bodies come in the order the receiver sent them, each one seen.
    std::size_t next = 0;
    for (const std::string& g : gps) {
        while (next < bodies.size() && g != HEADER + bodies[next] + "\n") ++next;
        ASSERT_LT(next, bodies.size()) << "unexpected or out-of-order GPS packet: " << g;
    }
    std::vector<std::size_t> sizes;
    for (const std::string& g : gps)
        if (sizes.empty() || sizes.back() != g.size()) sizes.push_back(g.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 76, 36, 99})) << order;
    for (const std::string& a : altitude) EXPECT_EQ(a, "\n\r$$$$The altitude is: 1147");
    // G first, then G and A in turn: the altitude follows from the first
    // turn on whose poll found a reading.
    EXPECT_EQ(order.front(), 'G');
    EXPECT_EQ(order.find("AA"), std::string::npos) << order;
    EXPECT_GE(altitude.size() + 2, gps.size()) << order;
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

TEST(VeltraneTelemetry, NegativeAltitudesRoundTowardZero) {
    sim::Simulation simulation({veltrane(-5.6)});
    feed(simulation, {"1", "2", "3", "4"});
    const Recording r = run(simulation, 10 * sim::SEC);
    std::size_t seen = 0;
    for (const auto& p : r.packets) {
        const std::string t = payload_text(p);
        if (t.rfind(HEADER, 0) == 0) continue;
        EXPECT_EQ(t, "\n\r$$$$The altitude is: -5");
        EXPECT_EQ(t.substr(t.size() - 2), "\x2D\x35");
        ++seen;
    }
    EXPECT_GE(seen, 1u);
}

TEST(VeltraneTelemetry, WaitsWithoutGnGgaSentences) {
    sim::Simulation simulation({veltrane(100)});
    sim::SerialSource& line = simulation.board(0).gps_line();
    for (int i = 0; i < 8; ++i)
        line.send("$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,*47\r\n", 9600.0,
                  (500 + 1000 * i) * sim::MS);
    const Recording r = run(simulation, 9 * sim::SEC);
    EXPECT_TRUE(r.packets.empty());
}

}  // namespace
