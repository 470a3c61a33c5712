// The telemetry link end to end: a GPS receiver's GGA sentences through the
// real Veltrane image, over the air, to Corvel's console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "scenario_support.h"
#include "sim/cli/settings.h"
#include "sim/devices/terminal.h"

using namespace scenario;

namespace {

const std::string HEADER = "\r$$$$GPS DATA: ";

// The GGA bodies a receiver sent: what follows "$GNGGA," up to the CR.
std::vector<std::string> gga_bodies(const std::vector<sim::GpsReceiver::Sentence>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent)
        if (s.text.rfind("$GNGGA,", 0) == 0) out.push_back(s.text.substr(7, s.text.find('\r') - 7));
    return out;
}

struct LinkRun {
    std::vector<std::string> sent_bodies;
    std::vector<std::string> received;  // payloads Corvel received, in order
    std::vector<std::string> transmitted;
    std::string console;
    std::vector<std::string> notices;
};

LinkRun run_telemetry(const std::string& gps_source, sim::Time duration) {
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.altimeter = sim::AltimeterSetup::at(1147.3, 12.0);
    veltrane.gps = sim::parse_gps_source(gps_source);
    sim::Simulation simulation({veltrane, {"corvel", image_path("corvel.hex")}});
    simulation.gps("veltrane")->keep_sent(true);
    LinkRun out;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        out.transmitted.push_back(payload_text(r.sent.packet));
        if (r.receptions.at(0).outcome == sim::RxOutcome::Received)
            out.received.push_back(payload_text(r.sent.packet));
    };
    const Recording rec = run(simulation, duration);
    EXPECT_TRUE(rec.diagnostics.empty()) << rec.diagnostics.front();
    out.sent_bodies = gga_bodies(simulation.gps("veltrane")->sent());
    out.console = simulation.find("corvel")->console().text();
    out.notices = rec.notices;
    return out;
}

TEST(TelemetryLink, GgaBodiesAndAltitudeReachTheConsoleAsSent) {
    // Corvel listens in windows between its altimeter reads; they drift
    // against Veltrane's four-second cycle of packets with a period of about
    // two minutes, over which it hears about three packets in four (any one
    // minute alone can be as low as three in five). Two minutes: one period.
    const LinkRun r = run_telemetry("model:48.1173,11.5167,545", 120 * sim::SEC);

    // Every packet received is on the console, whole and in order; the last
    // may still be going out when the run ends.
    std::string concatenated;
    for (const std::string& p : r.received) concatenated += p;
    ASSERT_FALSE(r.received.empty());
    EXPECT_EQ(r.console, concatenated.substr(0, r.console.size()));
    EXPECT_GE(r.console.size() + r.received.back().size(), concatenated.size());

    // GPS and altitude packets in turn; each GPS packet one whole body the
    // receiver sent, in its order; each altitude packet the altimeter's.
    std::size_t next_body = 0, gps = 0, altitude = 0;
    bool saw_no_fix = false, saw_fix = false;
    for (std::size_t i = 0; i < r.transmitted.size(); ++i) {
        const std::string& p = r.transmitted[i];
        if (p.rfind(HEADER, 0) == 0) {
            ++gps;
            ASSERT_EQ(p.back(), '\n');
            const std::string body = p.substr(HEADER.size(), p.size() - HEADER.size() - 1);
            while (next_body < r.sent_bodies.size() && r.sent_bodies[next_body] != body) ++next_body;
            ASSERT_LT(next_body, r.sent_bodies.size())
                << "not a body the receiver sent, or out of order: " << body;
            (body.find(",0,00,") != std::string::npos ? saw_no_fix : saw_fix) = true;
            if (gps == 1) {
                EXPECT_TRUE(saw_no_fix) << "the first packets carry the no-fix sentences: " << body;
            }
        } else {
            ++altitude;
            EXPECT_EQ(p, "\n\r$$$$The altitude is: 1147");
            ASSERT_GT(i, 0u);
            EXPECT_EQ(r.transmitted[i - 1].rfind(HEADER, 0), 0u) << "an altitude packet follows a GPS packet";
        }
    }
    EXPECT_GE(gps, 10u);
    EXPECT_GE(altitude + 1, gps);
    EXPECT_TRUE(saw_no_fix);
    EXPECT_TRUE(saw_fix);
    EXPECT_GE(r.received.size() * 10, r.transmitted.size() * 7)
        << "Corvel heard most of them over the period";
}

std::string write_capture(const std::string& name, const std::string& talker) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream f(path);
    for (int s = 0; s < 30; ++s) {
        char t[24];
        std::snprintf(t, sizeof t, "1500%02d.00", s);
        // With the checksum it must have: the XOR of everything between '$'
        // and '*'.
        const std::string fields = talker + "GGA," + t + ",4807.038" + std::to_string(s % 10) +
                                   ",N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,";
        unsigned sum = 0;
        for (unsigned char c : fields) sum ^= c;
        char star[4];
        std::snprintf(star, sizeof star, "*%02X", sum);
        f << "$" << talker << "RMC," << t << ",A,4807.038,N,01131.000,E,0.0,,010624,,,A*00\r\n";
        f << "$" << fields << star << "\r\n";
    }
    return path;
}

TEST(TelemetryLink, ACaptureOfGpTalkerSentencesSendsNothing) {
    const LinkRun r = run_telemetry(write_capture("gp-only.nmea", "GP"), 15 * sim::SEC);
    EXPECT_TRUE(r.transmitted.empty());
    EXPECT_EQ(r.console, "");
    // The person running it is told why, when the run begins.
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].rfind("veltrane at 0.000000000 s: GPS: capture '", 0), 0u) << r.notices[0];
    EXPECT_NE(r.notices[0].find("has no $GNGGA sentence"), std::string::npos) << r.notices[0];
    EXPECT_NE(r.notices[0].find("its GGA sentences are $GPGGA"), std::string::npos) << r.notices[0];
}

TEST(TelemetryLink, ACaptureOfGnSentencesIsSentUnchanged) {
    const std::string path = write_capture("gn.nmea", "GN");
    const LinkRun r = run_telemetry(path, 20 * sim::SEC);
    std::vector<std::string> bodies;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (line.rfind("$GNGGA,", 0) == 0) bodies.push_back(line.substr(7, line.find('\r') - 7));
    std::size_t gps = 0;
    for (const std::string& p : r.transmitted) {
        if (p.rfind(HEADER, 0) != 0) continue;
        ++gps;
        const std::string body = p.substr(HEADER.size(), p.size() - HEADER.size() - 1);
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), body), bodies.end()) << body;
    }
    EXPECT_GE(gps, 3u);
    EXPECT_TRUE(r.notices.empty()) << r.notices.front();
}

// A source given as text but never read would leave Veltrane without its
// receiver, sending nothing, with no word of why.
TEST(TelemetryLink, AGpsSourceLeftAsTextIsRefused) {
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.gps_text = "model";
    try {
        sim::Simulation simulation({veltrane});
        ADD_FAILURE() << "a board with an unread GPS source was built";
    } catch (const sim::SimulationError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "board veltrane: the GPS source 'model' has not been read into the setup (read_gps_sources)");
    }
    veltrane.gps = sim::parse_gps_source(veltrane.gps_text);
    sim::Simulation simulation({veltrane});
    EXPECT_NE(simulation.gps("veltrane"), nullptr);
}

}  // namespace
