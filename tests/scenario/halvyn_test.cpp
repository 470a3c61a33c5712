// The real Halvyn image on a simulated board: its packets on the air, and
// its retries when no radio answers.
#include <gtest/gtest.h>

#include "scenario_support.h"

using namespace scenario;

namespace {

TEST(HalvynScenario, SendsTheLinkTestTextAbout124sApart) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}});
    const Recording r = run(simulation, 12 * sim::SEC);

    ASSERT_GE(r.packets.size(), 9u);
    for (std::size_t i = 0; i < r.packets.size(); ++i) {
        const sim::LoraPacket& p = r.packets[i];
        EXPECT_EQ(payload_text(p), "$ABCDEFGHI") << "packet " << i;
        EXPECT_EQ(p.freq_hz, 915000000u);
        EXPECT_TRUE(p.explicit_header);
        EXPECT_EQ(p.power_dbm, 17);
        EXPECT_EQ(p.from, "halvyn");
        // A payload CRC, announced in the header: two bytes more on the air,
        // 28 symbols of 1.024 ms at SF7 / 125 kHz / 4/5 with the preamble.
        EXPECT_TRUE(p.crc);
        EXPECT_EQ(p.airtime, 41'216 * sim::US);
        if (i > 0) {
            // The nominal second, plus two readiness tests, ten characters of
            // register traffic and the time on air: about 1.24 s, within 5 %.
            const double gap = double(p.start - r.packets[i - 1].start) / double(sim::SEC);
            EXPECT_NEAR(gap, 1.24, 1.24 * 0.05) << "between packets " << i - 1 << " and " << i;
        }
    }
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

TEST(HalvynScenario, HexAndElfRunTheSame) {
    sim::Simulation from_hex({{"halvyn", image_path("halvyn.hex")}});
    sim::Simulation from_elf({{"halvyn", image_path("halvyn.elf")}});
    const Recording a = run(from_hex, 3 * sim::SEC), b = run(from_elf, 3 * sim::SEC);
    ASSERT_EQ(a.packets.size(), b.packets.size());
    ASSERT_FALSE(a.packets.empty());
    for (std::size_t i = 0; i < a.packets.size(); ++i)
        EXPECT_EQ(sim::air_log_line(a.packets[i]), sim::air_log_line(b.packets[i]));
    EXPECT_EQ(a.trace, b.trace);
}

TEST(HalvynScenario, WithoutARadioPulsesTheResetLineAboutOnceASecond) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex"), /*radio_absent=*/true}});
    const Recording r = run(simulation, 6 * sim::SEC);

    EXPECT_TRUE(r.packets.empty());
    std::vector<double> resets;
    for (const std::string& line : r.trace)
        if (json_field(line, "signal") == "NRESET" && json_field(line, "level") == "0")
            resets.push_back(std::stod(json_field(line, "t")));
    ASSERT_GE(resets.size(), 5u);
    for (std::size_t i = 1; i < resets.size(); ++i) {
        // 1000 nominal ms of pause, the 20 ms pulse and one register read.
        EXPECT_NEAR(resets[i] - resets[i - 1], 1.05, 0.05);
    }
}

}  // namespace
