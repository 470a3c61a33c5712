// Faults the nodes must survive, as scenarios on the real images, and the
// example scenario files the project ships.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/settings.h"
#include "sim/devices/terminal.h"
#include "support/lora_packet.h"

using namespace scenario;

namespace {

const std::string HEADER = "\r$$$$GPS DATA: ";

// NMEA checksum: XOR of everything between '$' and '*'.
bool gga_body_well_formed(const std::string& body) {
    const auto star = body.rfind('*');
    if (star == std::string::npos || star + 3 != body.size()) return false;
    unsigned x = 0;
    for (char c : std::string("GNGGA,") + body.substr(0, star)) x ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    return body.substr(star + 1) == hex;
}

TEST(Faults, RadioAnsweringFromItsThirdBeginDelaysTheFirstPacketByTwoPauses) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}});
    sim::Board* halvyn = simulation.find("halvyn");
    halvyn->radio().set_present(false);
    // Between the second attempt (about 1.07 s) and the third (about 2.13 s).
    simulation.at(1600 * sim::MS, [halvyn] { halvyn->radio().set_present(true); });
    const Recording r = run(simulation, 5 * sim::SEC);

    ASSERT_FALSE(r.packets.empty());
    std::vector<double> resets;
    for (const std::string& line : r.trace)
        if (json_field(line, "signal") == "NRESET" && json_field(line, "level") == "0")
            resets.push_back(std::stod(json_field(line, "t")));
    ASSERT_GE(resets.size(), 3u);
    const double first = double(r.packets.front().start) / double(sim::SEC);
    EXPECT_LT(resets[2], first) << "three begins before the first packet";
    EXPECT_NEAR(resets[2] - resets[0], 2 * 1.066, 0.02) << "two pauses of 1000 nominal ms";
    for (const auto& p : r.packets) EXPECT_EQ(payload_text(p), "$ABCDEFGHI");
}

TEST(Faults, GpsUnpluggedStallsTheNodeAndNothingGarbledIsSent) {
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.altimeter = sim::AltimeterSetup::at(300, 15);
    veltrane.gps = sim::parse_gps_source("model:48.1173,11.5167,545");
    sim::Simulation simulation({veltrane});
    sim::GpsReceiver* gps = simulation.gps("veltrane");
    // Pulled out at an odd moment, in the middle of a second's sentences.
    simulation.at(20120 * sim::MS, [gps] { gps->unplug(); });
    simulation.at(35000 * sim::MS, [gps] { gps->plug(); });
    const Recording r = run(simulation, 60 * sim::SEC);

    std::vector<double> gps_times;
    for (const auto& p : r.packets) {
        const std::string t = payload_text(p);
        if (t.rfind(HEADER, 0) != 0) continue;
        gps_times.push_back(double(p.start) / double(sim::SEC));
        const std::string body = t.substr(HEADER.size(), t.size() - HEADER.size() - 1);
        EXPECT_TRUE(gga_body_well_formed(body)) << "garbled: " << body;
    }
    ASSERT_FALSE(gps_times.empty());
    // Stalled while unplugged (a packet already built may still go out just
    // after), going again with new sentences once plugged back.
    std::size_t during = 0, after = 0;
    for (double t : gps_times) {
        during += t > 25.0 && t < 35.0;
        after += t > 35.0;
    }
    EXPECT_EQ(during, 0u);
    EXPECT_GE(after, 4u);
}

TEST(Faults, AFloodedReceiverPrintsOnlyWholeGoodPackets) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}, {"corvel", image_path("corvel.hex")}});
    sim::LoraPacket junk = simtest::channel_packet(0, std::vector<std::uint8_t>(40, 'X'), true);
    junk.power_dbm = 17;
    // A failing-CRC packet every 170 ms: many overlap Halvyn's and collide.
    for (int i = 0; i < 110; ++i) simulation.inject((300 + 170 * i) * sim::MS, junk, false);
    std::string expected;
    std::map<sim::RxOutcome, int> outcomes;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        for (const auto& rx : r.receptions) {
            if (rx.board != "corvel") continue;
            ++outcomes[rx.outcome];
            if (rx.outcome == sim::RxOutcome::Received) expected += payload_text(r.sent.packet);
        }
    };
    run(simulation, 20 * sim::SEC);
    const std::string console = simulation.find("corvel")->console().text();
    EXPECT_EQ(console, expected);
    EXPECT_EQ(console.find('X'), std::string::npos);
    EXPECT_GT(outcomes[sim::RxOutcome::CrcError], 10);
    EXPECT_GT(outcomes[sim::RxOutcome::Collision], 0);
    EXPECT_GT(outcomes[sim::RxOutcome::Received], 0);
}

// An hour of the telemetry link on an impaired channel: a tenth of the copies
// lost, one in twenty damaged. The transmitter sends a payload CRC, so
// Corvel drops every damaged copy: what it prints is exactly what was sent.
TEST(Faults, AnHourOfAnImpairedTelemetryLinkPrintsOnlyPacketsAsSent) {
    sim::BoardSetup veltrane("veltrane", image_path("veltrane-telemetry.hex"));
    veltrane.gps = sim::parse_gps_source("flight:48.1173,11.5167,545,5,3000,600,6");
    veltrane.altimeter = sim::AltimeterSetup::following_gps();
    sim::AirSettings air;
    air.loss = 0.1;
    air.corrupt = 0.05;
    air.seed = 7;
    sim::Simulation simulation({veltrane, {"corvel", image_path("corvel.hex")}}, air);
    std::vector<std::string> sent, received;
    std::uint64_t copies = 0, missed = 0, damaged = 0, crc_errors = 0;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        sent.push_back(payload_text(r.sent.packet));
        EXPECT_TRUE(r.sent.packet.crc) << "sent without a payload CRC";
        for (const auto& rx : r.receptions) {
            ++copies;
            damaged += rx.corrupted;
            if (rx.outcome == sim::RxOutcome::CrcError) {
                ++crc_errors;
                EXPECT_TRUE(rx.corrupted) << "a CRC error on an undamaged copy";
            }
            if (rx.outcome == sim::RxOutcome::Received) {
                EXPECT_FALSE(rx.corrupted) << "a damaged copy printed: " << payload_text(r.sent.packet);
                received.push_back(payload_text(r.sent.packet));
            } else {
                ++missed;
            }
        }
    };
    simulation.run(3600 * sim::SEC);
    // A packet received in the hour's last moments is still on its way to
    // the console: a second more, with the transmitter's radio unpowered
    // (nothing more is sent), lets Corvel print it.
    simulation.find("veltrane")->radio().set_present(false);
    simulation.run(3601 * sim::SEC);

    std::string expected;
    for (const std::string& p : received) expected += p;
    EXPECT_EQ(simulation.find("corvel")->console().text(), expected);
    EXPECT_EQ(simulation.find("corvel")->console().framing_errors(), 0u);
    // Received packets are a subsequence of the sent ones, in order.
    std::size_t k = 0;
    for (const std::string& p : sent)
        if (k < received.size() && p == received[k]) ++k;
    EXPECT_EQ(k, received.size());
    // The counts add up: one outcome per packet at the one receiver.
    EXPECT_EQ(copies, sent.size());
    EXPECT_EQ(received.size() + missed, sent.size());
    EXPECT_EQ(simulation.packets_sent(), sent.size());
    EXPECT_GT(received.size(), sent.size() / 2);
    EXPECT_GT(sent.size(), 1000u);
    // The damage was real and caught: most damaged copies reach a listening
    // Corvel and fail their CRC there.
    EXPECT_GT(damaged, sent.size() / 40);
    EXPECT_GT(crc_errors, damaged / 2);
}

using Result = Shell;

// Standard output and standard error, as one.
Result run_command(const std::string& cmd) { return shell(cmd + " 2>&1"); }

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The console on standard output, the air log and the trace are the same
// with fast-forward on and off, on one thread and on eight.
TEST(ExampleScenarios, FaultsRunTheSameWithAndWithoutFastForwardOnOneThreadOrEight) {
    const std::string file = std::string(LINK_SOURCE_DIR) + "/scenarios/faults.toml";
    struct Way {
        const char* name;
        const char* options;
    };
    const Way ways[] = {{"ff-1", "--threads 1"},
                        {"noff-1", "--threads 1 --no-fast-forward"},
                        {"ff-8", "--threads 8"},
                        {"noff-8", "--threads 8 --no-fast-forward"}};
    std::vector<Result> runs;
    std::vector<std::string> air, trace;
    for (const Way& w : ways) {
        const std::string a = ::testing::TempDir() + "faults-" + w.name + ".jsonl",
                          t = ::testing::TempDir() + "faults-" + w.name + ".trace";
        runs.push_back(run_command(std::string(LINKSIM) + " run " + file + " --for 31s " + w.options +
                                   " --air-log " + a + " --trace " + t));
        ASSERT_EQ(runs.back().status, 0) << w.name << ": " << runs.back().out;
        air.push_back(slurp(a));
        trace.push_back(slurp(t));
    }
    const Result& fast = runs[0];
    ASSERT_FALSE(trace[0].empty());
    for (std::size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        EXPECT_EQ(runs[i].out, fast.out);  // Corvel's console, on standard output
        EXPECT_EQ(air[i], air[0]);
        EXPECT_TRUE(trace[i] == trace[0]) << "the trace differs";
    }
    EXPECT_NE(fast.out.find("$ABCDEFGHI"), std::string::npos);
    EXPECT_EQ(fast.out.find("CRC FAILS"), std::string::npos);
    // The good packet from the air is printed exactly when Corvel heard it.
    const std::string& log = air[0];
    const auto hello = log.find("\"text\":\"HELLO FROM THE AIR\"");
    ASSERT_NE(hello, std::string::npos);
    const std::string by_corvel = "\"received_by\":[\"corvel\"";
    const bool heard = log.compare(log.find("\"received_by\":[", hello), by_corvel.size(), by_corvel) == 0;
    EXPECT_EQ(fast.out.find("HELLO FROM THE AIR") != std::string::npos, heard);
}

TEST(ExampleScenarios, TheDemoShowsTheTelemetry) {
    const std::string file = std::string(LINK_SOURCE_DIR) + "/scenarios/demo.toml";
    const Result r = run_command(std::string(LINKSIM) + " run " + file + " --for 40s --pace fast");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r$$$$GPS DATA: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$$$$The altitude is: "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// All six images on one air, each with what it needs: the telemetry node a
// GPS receiver and an altimeter that follows it, the bench programs their
// sensor or receiver.
std::vector<sim::BoardSetup> all_six_images() {
    sim::BoardSetup velt("velt", image_path("veltrane-telemetry.hex"));
    velt.gps = sim::parse_gps_source("model");
    velt.altimeter = sim::AltimeterSetup::following_gps();
    sim::BoardSetup temp("temp", image_path("veltrane-temperature.hex"));
    temp.altimeter = sim::AltimeterSetup::at(100, 21);
    sim::BoardSetup pel("pel", image_path("pelmora.hex"));
    pel.altimeter = sim::AltimeterSetup::at(300, 20);
    sim::BoardSetup tam("tam", image_path("tamrick.hex"));
    tam.gps = sim::parse_gps_source("model");
    return {{"halvyn", image_path("halvyn.hex")}, velt, temp, {"corvel", image_path("corvel.hex")}, pel, tam};
}

TEST(Strict, AllSixImagesRunWithoutAMisuseOrModelGapReport) {
    sim::Simulation simulation(all_six_images());
    simulation.find("tam")->console().set_baud(9600);  // Tamrick's console runs at the GPS rate
    const Recording r = run(simulation, 15 * sim::SEC);
    for (const std::string& d : r.diagnostics) ADD_FAILURE() << d;
    EXPECT_FALSE(r.packets.empty());
}

// The output latches power up undefined: no image may depend on them before
// it writes them. All six run with every latch low, every latch high and the
// model's power-up pattern; what they put on the air and on their consoles
// is the same each time.
TEST(PowerUpLatches, NoImageDependsOnThem) {
    struct Output {
        std::vector<std::string> packets;
        std::vector<std::string> consoles;
    };
    auto run_with = [](std::optional<std::uint32_t> latches) {
        sim::Simulation simulation(all_six_images());
        for (std::size_t i = 0; i < simulation.board_count(); ++i) {
            simulation.board(i).chip().ports().set_power_on_latches(latches);
            simulation.board(i).power_on_reset();
        }
        simulation.find("tam")->console().set_baud(9600);
        const Recording r = run(simulation, 12 * sim::SEC);
        for (const std::string& d : r.diagnostics) ADD_FAILURE() << d;
        Output out;
        for (const auto& p : r.packets)
            out.packets.push_back(sim::format_seconds(p.start) + " " + p.from + " " + payload_text(p));
        for (const char* board : {"corvel", "pel", "tam"})
            out.consoles.push_back(simulation.find(board)->console().text());
        return out;
    };
    const Output pattern = run_with(std::nullopt);
    ASSERT_GT(pattern.packets.size(), 10u);
    for (const std::string& console : pattern.consoles) EXPECT_FALSE(console.empty());
    for (std::uint32_t every : {0x0000u, 0xFFFFu}) {
        SCOPED_TRACE(every ? "every latch high" : "every latch low");
        const Output o = run_with(every);
        EXPECT_EQ(o.packets, pattern.packets);
        EXPECT_EQ(o.consoles, pattern.consoles);
    }
}

}  // namespace
