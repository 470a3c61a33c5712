// No state a real SX1276 cannot be in: the register writes (and NRESET
// edges) the real images make, recorded from a run, are replayed with their
// timing against a fresh radio, once as they came and then with the radio's
// power lost before each step in turn, short and long, the firmware going on
// as if nothing had happened. After every step the radio may not sit in RX
// (single or continuous) with reception dead, and at the end of each replay
// an RX single has ended by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/base/format.h"
#include "sim/cli/settings.h"
#include "support/firmware_bus.h"

using namespace scenario;

namespace {

using R = sim::Sx1276;

struct Step {
    sim::Time at;                    // from the first step
    std::vector<std::uint8_t> mosi;  // a write frame; empty: an NRESET edge
    bool nreset = true;              // its level
};

struct Recorded {
    const char* name;
    std::vector<sim::BoardSetup> boards;  // the first is the one recorded
    sim::Time duration;                   // bring-up and two packets sent, or several received
};

std::vector<Recorded> images() {
    sim::BoardSetup veltrane("veltrane-telemetry", image_path("veltrane-telemetry.hex"));
    veltrane.gps = sim::parse_gps_source("model:48.1173,11.5167,545");
    veltrane.altimeter = sim::AltimeterSetup::at(545, 15);
    sim::BoardSetup temperature("veltrane-temperature", image_path("veltrane-temperature.hex"));
    temperature.altimeter = sim::AltimeterSetup::at(545, 15);
    const sim::BoardSetup halvyn("halvyn", image_path("halvyn.hex"));
    // Corvel with a sender, so that it receives, drains and arms again.
    return {{"halvyn", {halvyn}, 2500 * sim::MS},
            {"veltrane_telemetry", {veltrane}, 4500 * sim::MS},
            {"veltrane_temperature", {temperature}, 4500 * sim::MS},
            {"corvel", {sim::BoardSetup("corvel", image_path("corvel.hex")), halvyn}, 2500 * sim::MS}};
}

// What the recorded board's firmware did to its radio in `duration`.
std::vector<Step> record(const std::vector<sim::BoardSetup>& boards, sim::Time duration) {
    sim::Simulation simulation(boards);
    sim::Board* board = simulation.find(boards[0].name);
    std::vector<Step> steps;
    board->radio().on_transaction = [&steps](const sim::SpiTransaction& t) {
        if (t.mosi.size() >= 2 && (t.mosi[0] & 0x80)) steps.push_back({t.start, t.mosi, true});
    };
    board->chip().ports().watch(sim::Board::RADIO_NRESET, [&steps](sim::Pin, bool level, sim::Time t) {
        steps.push_back({t, {}, level});
    });
    simulation.run(duration);
    if (!steps.empty()) {
        const sim::Time first = steps.front().at;
        for (Step& s : steps) s.at -= first;
    }
    return steps;
}

// The radio in RX with nothing searching or receiving: no SX1276 does that.
std::string impossible_state(sim::Sx1276& radio) {
    const std::uint8_t op = radio.reg(R::RegOpMode);
    const unsigned mode = op & 0x07;
    const bool lora = op & 0x80;
    if (radio.present() && lora && (mode == R::RXSINGLE || mode == R::RXCONTINUOUS) && !radio.listening() &&
        !radio.receiving())
        return sim::strprintf("RegOpMode 0x%02X with reception dead", op);
    return "";
}

struct Replayed {
    std::string wrong;                // the first impossible state met, or ""
    std::size_t in_rx = 0, sent = 0;  // steps after which the radio was in LoRa RX; packets sent
};

// Replays `steps`; before step `fault` (none when it is past the end) the
// radio's power goes for `off`.
Replayed replay(const std::vector<Step>& steps, std::size_t fault, sim::Time off) {
    Replayed out;
    sim::Board board;
    simtest::FirmwareBus bus(board);
    bus.config_spi(3);  // frames of some 60 us: the recorded timing holds
    bus.deselect();
    bus.field(pic32::LATD, pic32::LATD_LATD7_MASK, pic32::LATD_LATD7_MASK);
    bus.wait(20 * sim::MS);
    board.radio().on_transmit([&out](const sim::LoraPacket&) { ++out.sent; });
    const sim::Time origin = board.scheduler().now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (origin + s.at > board.scheduler().now()) bus.wait(origin + s.at - board.scheduler().now());
        if (i == fault) board.radio().power_cycle(off);
        if (s.mosi.empty()) {
            bus.field(pic32::LATD, pic32::LATD_LATD7_MASK, s.nreset ? pic32::LATD_LATD7_MASK : 0);
        } else {
            bus.select();
            for (std::uint8_t b : s.mosi) bus.spi_io(b);
            bus.deselect();
        }
        out.wrong = impossible_state(board.radio());
        if (!out.wrong.empty()) {
            out.wrong += " after step " + std::to_string(i);
            return out;
        }
        out.in_rx += board.radio().listening();
    }
    // Left alone, an RX single ends by itself, with RxTimeout at the latest
    // (1023 symbols, the longest SymbTimeout, are 1.05 s at SF7 / 125 kHz).
    bus.wait(3 * sim::SEC);
    out.wrong = impossible_state(board.radio());
    if (!out.wrong.empty()) {
        out.wrong += " 3 s after the last step";
        return out;
    }
    const std::uint8_t op = board.radio().reg(R::RegOpMode);
    if ((op & 0x80) && (op & 0x07) == R::RXSINGLE && !board.radio().receiving())
        out.wrong = sim::strprintf("still in RX single (RegOpMode 0x%02X) 3 s after the last step", op);
    return out;
}

class RadioStates : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RadioStates, NoPowerLossAtAnyStepLeavesReceptionDead) {
    const Recorded image = images()[GetParam()];
    const std::vector<Step> steps = record(image.boards, image.duration);
    // Bring-up, then packets sent (or, for Corvel, RX armed, received,
    // drained and armed again).
    ASSERT_GT(steps.size(), 20u) << image.name;
    // As recorded, the replay does what the image did to its radio.
    const Replayed as_recorded = replay(steps, steps.size(), 0);
    EXPECT_EQ(as_recorded.wrong, "") << image.name << ", no fault";
    if (std::string(image.name) == "corvel") {
        EXPECT_GT(as_recorded.in_rx, 5u);
    } else {
        EXPECT_GE(as_recorded.sent, 2u) << image.name;
    }
    for (const sim::Time off : {50 * sim::US, 50 * sim::MS}) {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            ASSERT_EQ(replay(steps, k, off).wrong, "")
                << image.name << ": power off for " << sim::format_seconds(off) << " s before step " << k
                << " of " << steps.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, RadioStates, ::testing::Range<std::size_t>(0, 4),
                         [](const auto& p) { return std::string(images()[p.param].name); });

// The same invariant while the real images run: Corvel's radio browned out
// and its reads glitched at 60 instants, each 0.211 ms further into its
// firmware's traffic, checked after every frame the firmware makes.
TEST(RadioStatesLive, CorvelBrownedOutAndGlitchedNeverHasReceptionDead) {
    sim::Simulation simulation({sim::BoardSetup("corvel", image_path("corvel.hex")),
                                sim::BoardSetup("halvyn", image_path("halvyn.hex"))});
    sim::Sx1276& radio = simulation.find("corvel")->radio();
    std::vector<std::string> wrong;
    std::size_t frames = 0;
    radio.on_transaction = [&](const sim::SpiTransaction& t) {
        ++frames;
        const std::string w = impossible_state(radio);
        if (!w.empty() && wrong.size() < 5) wrong.push_back(w + " at " + sim::format_seconds(t.end) + " s");
    };
    for (int k = 0; k < 60; ++k) {
        const sim::Time at = sim::SEC + k * (500 * sim::MS + 211 * sim::US);
        if (k % 2) {
            simulation.at(at, [&radio] { radio.spi_glitch(3); });
        } else {
            simulation.at(at, [&radio] { radio.power_cycle(3 * sim::MS); });
        }
    }
    simulation.run(32 * sim::SEC);
    EXPECT_GT(frames, 1000u);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
