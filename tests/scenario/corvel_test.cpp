// The real Corvel image receiving what the transmitters send over the
// simulated air, and printing it on its console.
#include <gtest/gtest.h>

#include <map>

#include "scenario_support.h"
#include "sim/devices/terminal.h"
#include "support/lora_packet.h"

using namespace scenario;

namespace {

// Runs Corvel's image with other boards or injected packets and compares its console with what the
// air reports say it received. run_link gathers the console text, one report per packet and the
// recording into a Link, which outlives the simulation. The tests then build the expected console
// from the reports, because which packets find Corvel listening depends on its receive cycle. The
// last test takes the radio away and expects silence.
struct Link {
    std::string console;
    std::vector<sim::Air::Report> reports;
    Recording recording;
};

// One of the boards must be named "corvel", since its console is read after the run. The prepare
// function is called on the finished simulation before time starts, which is when packets can be
// scheduled.
Link run_link(const std::vector<sim::BoardSetup>& boards, sim::Time duration,
              const std::function<void(sim::Simulation&)>& prepare = {}) {
    sim::Simulation simulation(boards);
    // An empty std::function tests false; calling it would throw.
    if (prepare) prepare(simulation);
    Link link;
    simulation.on_air_report = [&](const sim::Air::Report& r) { link.reports.push_back(r); };
    link.recording = run(simulation, duration);
    sim::Board* corvel = simulation.find("corvel");
    link.console = corvel->console().text();
    // Checked here so that it holds for each test that uses this helper: a wrong baud rate would
    // show as framing errors.
    EXPECT_EQ(corvel->console().framing_errors(), 0u);
    return link;
}

// Gives 1 or 0, so callers can both add it up and test it. A report that does not list Corvel
// gives 0.
std::size_t received_by_corvel(const sim::Air::Report& r) {
    for (const auto& rx : r.receptions)
        if (rx.board == "corvel") return rx.outcome == sim::RxOutcome::Received;
    return 0;
}

TEST(Corvel, PrintsEveryHalvynPacketItReceivesWholeAndNothingElse) {
    const Link link =
        run_link({{"halvyn", image_path("halvyn.hex")}, {"corvel", image_path("corvel.hex")}}, 20 * sim::SEC);
    std::size_t received = 0;
    for (const auto& r : link.reports) {
        // The sender is not among its own receivers, so Corvel's is the one reception, and index 0
        // below is Corvel.
        ASSERT_EQ(r.receptions.size(), 1u);
        received += received_by_corvel(r);
        // A packet Corvel missed says why: it was not listening when the
        // preamble began (receive-single re-arms only after a time-out).
        if (!received_by_corvel(r)) {
            EXPECT_EQ(r.receptions[0].outcome, sim::RxOutcome::NotListening);
        }
    }
    // Halvyn sends every 1.28 s from 0.28 s, so sixteen packets start within 20 s, the last at
    // 19.48 s.
    EXPECT_GE(link.reports.size(), 15u);
    EXPECT_GE(received, 10u);
    std::string expected;
    for (std::size_t i = 0; i < received; ++i) expected += "$ABCDEFGHI";
    EXPECT_EQ(link.console, expected);
    EXPECT_TRUE(link.recording.diagnostics.empty()) << link.recording.diagnostics.front();
}

TEST(Corvel, PrintsTheBeaconTextsExactlyAsSent) {
    sim::BoardSetup beacon{"beacon", image_path("veltrane-temperature.hex")};
    beacon.altimeter = sim::AltimeterSetup::at(50, 23.5);
    const Link link = run_link({beacon, {"corvel", image_path("corvel.hex")}}, 10 * sim::SEC);
    std::string expected;
    for (const auto& r : link.reports)
        if (received_by_corvel(r)) expected += payload_text(r.sent.packet);
    // The text is 24 characters long, so this asks for at least three received packets and keeps
    // the comparison below from passing on two empty strings.
    ASSERT_GE(expected.size(), 3 * 24u);
    EXPECT_EQ(link.console, expected);
    EXPECT_EQ(link.console.substr(0, 24), "The Temperature is: 23.5");
}

TEST(Corvel, DropsCrcFailuresAndPassesEveryByteValue) {
    const std::string bad_text = "CRC FAILS HERE";
    sim::LoraPacket bad = simtest::channel_packet(0, {bad_text.begin(), bad_text.end()}, true);
    bad.power_dbm = 17;
    sim::LoraPacket binary = bad;
    binary.crc = false;
    // The zero bytes at the start and in the middle would cut the text short wherever it was
    // handled as a C string.
    binary.payload = {0x00, 0x80, 0xFF, 0x0A, 0x7F, 0x00, 0xC3};

    // Corvel alone on the air: a failing-CRC packet and a good one with odd
    // bytes, turn about. Whether each one finds the receiver listening
    // depends on its receive-single cycle; what it does print is checked.
    const Link link =
        run_link({{"corvel", image_path("corvel.hex")}}, 12 * sim::SEC, [&](sim::Simulation& s) {
            for (int i = 0; i < 10; ++i) {
                // Bad packets start at 1.0, 2.0 and so on to 10.0 s, each followed 350 ms later by
                // a good one. The last starts at 10.35 s, well inside the 12 s run, which gives
                // the twenty reports expected below.
                s.inject((1000 + 1000 * i) * sim::MS, bad, false);
                s.inject((1350 + 1000 * i) * sim::MS, binary, true);
            }
        });
    ASSERT_EQ(link.reports.size(), 20u);
    std::string expected;
    std::map<sim::RxOutcome, int> outcomes;
    bool good_after_crc_error = false;
    for (std::size_t i = 0; i < link.reports.size(); ++i) {
        const sim::Air::Report& r = link.reports[i];
        const sim::RxOutcome o = r.receptions.at(0).outcome;
        ++outcomes[o];
        const bool is_bad = !r.sent.crc_ok;
        if (is_bad) {
            EXPECT_TRUE(o == sim::RxOutcome::CrcError || o == sim::RxOutcome::NotListening)
                << rx_outcome_name(o);
        } else if (o == sim::RxOutcome::Received) {
            expected += payload_text(r.sent.packet);
            // Reports alternate between bad and good, so the one before a good packet is a bad
            // one. This pair shows that Corvel receives again straight after a CRC error. Testing
            // i first keeps i - 1 from wrapping.
            if (i > 0 && link.reports[i - 1].receptions.at(0).outcome == sim::RxOutcome::CrcError)
                good_after_crc_error = true;
        }
    }
    EXPECT_GE(outcomes[sim::RxOutcome::CrcError], 3);
    EXPECT_GE(outcomes[sim::RxOutcome::Received], 3);
    EXPECT_TRUE(good_after_crc_error);
    // Nothing of the damaged packets; the others whole, 0x00 and bytes above
    // 0x7F included.
    EXPECT_EQ(link.console, expected);
    EXPECT_EQ(link.console.find("CRC"), std::string::npos);
}

TEST(Corvel, WithoutARadioStaysSilentAndKeepsRetrying) {
    sim::BoardSetup corvel{"corvel", image_path("corvel.hex"), /*radio_absent=*/true};
    const Link link = run_link({{"halvyn", image_path("halvyn.hex")}, corvel}, 5 * sim::SEC);
    EXPECT_EQ(link.console, "");
    std::size_t resets = 0;
    for (const std::string& line : link.recording.trace)
        resets += json_field(line, "board") == "corvel" && json_field(line, "signal") == "NRESET" &&
                  json_field(line, "level") == "0";
    // Each low level on NRESET is one attempt to start the radio; four or more in 5 s show that
    // Corvel does not give up after the first.
    EXPECT_GE(resets, 4u);
    for (const auto& r : link.reports) EXPECT_EQ(r.receptions.at(0).outcome, sim::RxOutcome::Absent);
}

}  // namespace
