// The radio's faults in scenario files, through linksim on the real images:
// brown-outs and glitches at every phase of the firmware's SPI traffic are
// never the firmware's misuse, a radio without power sends nothing and
// hears nothing, and the air log says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"

using namespace scenario;

namespace {

std::string folder(const std::string& name) { return fresh_folder("radio_faults", name); }

std::vector<nlohmann::json> json_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Halvyn sends, Corvel listens; then the events.
std::string link(const std::string& duration, const std::string& rest) {
    return "duration = \"" + duration + "\"\npace = \"fast\"\n[[board]]\nname = \"halvyn\"\nimage = \"" +
           image_path("halvyn.hex") + "\"\n[[board]]\nname = \"corvel\"\nimage = \"" +
           image_path("corvel.hex") + "\"\n" + rest;
}

std::string event(const std::string& board, double at_s, const std::string& radio) {
    char at[32];
    std::snprintf(at, sizeof at, "%.6fs", at_s);
    return "[[event]]\nat = \"" + std::string(at) + "\"\nboard = \"" + board + "\"\nradio = " + radio + "\n";
}

// Corvel's firmware talks to its radio every few milliseconds (it polls
// RegIrqFlags while it listens). Brown-outs and glitches land 0.137 ms
// further into that traffic each time, 40 of each, so that some fall
// between the bytes of a frame: whatever the chip saw, nothing it did not
// see is held against the firmware.
TEST(RadioFaults, BrownOutsAndGlitchesAtEveryPhaseAreNeverTheFirmwaresMisuse) {
    const std::string dir = folder("phases");
    std::string events;
    for (int k = 0; k < 40; ++k) events += event("corvel", 1.0 + k * 1.000137, "{ power_cycle = \"2ms\" }");
    // Halvyn's glitches come after the packets the lines below look at: what
    // a glitch does to a node is the firmware's to survive, not this test's.
    for (int k = 0; k < 40; ++k) {
        events += event("halvyn", 25.0 + k * 0.500137, "{ spi_glitch = 2 }");
        events += event("halvyn", 25.25 + k * 0.500137, "{ power_cycle = \"1ms\" }");
    }
    write_file(dir + "/phases.toml", link("46s", events));
    const Shell r = shell(std::string(LINKSIM) + " run " + dir + "/phases.toml --air-log " + dir +
                          "/air.jsonl 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("misuse"), std::string::npos) << r.out.substr(0, 2000);
    // Its radio was in RX before the first one, so Corvel is in every line.
    std::size_t lines = 0;
    for (const nlohmann::json& line : json_lines(dir + "/air.jsonl")) {
        if (line["from"] != "halvyn" || line["t"] > 25.0) continue;
        ++lines;
        const bool heard = line["received_by"].dump().find("corvel") != std::string::npos;
        EXPECT_TRUE(heard || line["missed_detail"].contains("corvel")) << line.dump();
    }
    EXPECT_GT(lines, 15u);
}

// Without power, a receiver is absent and the air log says since when; a
// sender sends nothing.
TEST(RadioFaults, WithoutPowerNothingIsSentAndTheAirLogSaysSinceWhen) {
    const std::string dir = folder("absent");
    const std::string expect =
        "[[expect]]\nboard = \"halvyn\"\non_air_never_matches = \".\"\nfrom = \"7s\"\nuntil = \"10s\"\n";
    write_file(
        dir + "/absent.toml",
        link("12s", event("corvel", 3.0, "\"absent\"") + event("corvel", 5.0, "\"present\"") +
                        event("halvyn", 7.0, "\"absent\"") + event("halvyn", 10.0, "\"present\"") + expect));
    const Shell r = shell(std::string(LINKSIM) + " run " + dir + "/absent.toml --air-log " + dir +
                          "/air.jsonl 2>&1 >/dev/null");
    EXPECT_EQ(r.out.find("misuse"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("expectation failed"), std::string::npos) << r.out.substr(0, 2000);
    std::size_t absent = 0;
    for (const nlohmann::json& line : json_lines(dir + "/air.jsonl")) {
        const double t = line["t"];
        if (line["from"] == "halvyn") {
            EXPECT_FALSE(t >= 7.0 && t < 10.0) << line.dump();
        }
        if (t < 3.0 || t >= 5.0 || line["from"] != "halvyn") continue;
        ++absent;
        EXPECT_EQ(line["missed_by"]["corvel"], "absent") << line.dump();
        EXPECT_EQ(line["missed_detail"]["corvel"],
                  "no SX1276 answers on the board's SPI bus: it has had no power since 3000.000 ms")
            << line.dump();
    }
    EXPECT_GE(absent, 1u);
}

struct BadEvent {
    const char* name;
    const char* radio;
    const char* message;  // after "FILE:LINE: "
};
class RadioFaultErrors : public ::testing::TestWithParam<BadEvent> {};

TEST_P(RadioFaultErrors, AreRefusedWithExitTwoAndWhereAndWhat) {
    const std::string dir = folder(GetParam().name);
    write_file(dir + "/bad.toml", link("2s", event("corvel", 1.0, GetParam().radio)));
    const Shell r = shell(std::string(LINKSIM) + " run " + dir + "/bad.toml 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "linksim: " + dir + "/bad.toml:12: " + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, RadioFaultErrors,
    ::testing::Values(BadEvent{"zero_brown_out", "{ power_cycle = \"0s\" }",
                               "radio: power_cycle: '0s' is out of range (more than 0s)"},
                      BadEvent{"no_reads", "{ spi_glitch = 0 }",
                               "radio: spi_glitch: 0 is out of range (1 .. 65535)"},
                      BadEvent{"word", "\"reboot\"",
                               "radio: 'reboot' is none of absent, present, power-cycle or spi-glitch (or { "
                               "power_cycle = \"DURATION\" }, { spi_glitch = N })"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
