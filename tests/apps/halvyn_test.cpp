// Halvyn's main loop on the board model: what goes on the air, and what it
// does when no radio answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pic32mx470_regs.h"
#include "board_fixture.h"
#include "sim/pic32/ports.h"

int halvyn_main();

using namespace testing_support;

namespace {

class HalvynTest : public BoardFixture {
protected:
    // Runs the image's main until the virtual clock reaches `until`.
    void run_for(sim::Time until) {
        backend.set_run_limit(until);
        EXPECT_THROW(halvyn_main(), RunLimitReached);
    }
};

TEST_F(HalvynTest, SendsTheLinkTestTextAboutOnceASecond) {
    std::vector<sim::LoraPacket> sent;
    board.radio().on_transmit([&](const sim::LoraPacket& p) { sent.push_back(p); });

    run_for(6 * sim::SEC);

    ASSERT_GE(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(std::string(sent[i].payload.begin(), sent[i].payload.end()), "$ABCDEFGHI")
            << "packet " << i;
        EXPECT_EQ(sent[i].freq_hz, 915000000u);
        EXPECT_TRUE(sent[i].explicit_header);
        EXPECT_EQ(sent[i].power_dbm, 17);
        if (i > 0) {
            // 1000 ms pause plus two readiness tests and ten characters of
            // register traffic: somewhat more than a second.
            const sim::Time gap = sent[i].start - sent[i - 1].start;
            EXPECT_GT(gap, 1180 * sim::MS);
            EXPECT_LT(gap, 1300 * sim::MS);
        }
    }
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(HalvynTest, WithoutARadioRetriesBeginForEverAndSendsNothing) {
    board.radio().set_present(false);
    std::vector<sim::Time> resets;
    board.chip().ports().watch({'D', 7}, [&](sim::Pin, bool level, sim::Time t) {
        if (!level) resets.push_back(t);
    });
    std::vector<sim::LoraPacket> sent;
    board.radio().on_transmit([&](const sim::LoraPacket& p) { sent.push_back(p); });

    run_for(5500 * sim::MS);

    EXPECT_TRUE(sent.empty());
    // One attempt per 1000 ms pause, plus the 20 ms reset pulse and one
    // register read (two bytes of 1.6 ms and the access gaps).
    ASSERT_EQ(resets.size(), 6u);
    for (std::size_t i = 1; i < resets.size(); ++i) {
        const sim::Time gap = resets[i] - resets[i - 1];
        EXPECT_GT(gap, 1024 * sim::MS);
        EXPECT_LT(gap, 1025 * sim::MS);
    }
    std::size_t spi_bytes = 0;
    for (const auto& a : backend.accesses()) spi_bytes += a.write && a.address == pic32::SPI1BUF;
    EXPECT_EQ(spi_bytes, 2 * resets.size());
}

}  // namespace
