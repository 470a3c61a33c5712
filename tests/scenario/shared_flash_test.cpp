// Boards given the same image share its flash until a debugger writes one
// board's: that board then has a copy of its own, and the others do not see
// the write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "scenario_support.h"
#include "sim/board/board.h"
#include "sim/loader/image_loader.h"

using namespace scenario;

namespace {

std::uint32_t word_at(sim::Board& b, std::uint32_t vaddr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.chip().debug_read(vaddr, &v, 4));
    return v;
}

TEST(SharedFlash, AWriteToOneBoardsFlashStaysOnThatBoard) {
    const auto image = std::make_shared<const sim::FlashImage>(sim::load_image(image_path("halvyn.hex")));
    sim::Board a(image, "a"), b(image, "b");
    std::vector<sim::LoraPacket> sent_a, sent_b;
    a.radio().on_transmit([&](const sim::LoraPacket& p) { sent_a.push_back(p); });
    b.radio().on_transmit([&](const sim::LoraPacket& p) { sent_b.push_back(p); });
    a.chip().run_until(2 * sim::SEC);
    b.chip().run_until(2 * sim::SEC);
    const std::size_t before = sent_a.size();
    ASSERT_GE(before, 1u);
    ASSERT_EQ(sent_b.size(), before);

    // The last word of program flash (erased) and a word of the running code.
    constexpr std::uint32_t last = 0x9D07FFFCu;
    const std::uint32_t code = 0x9D000000u;
    const std::uint32_t original = word_at(a, code);
    const std::uint32_t marker = 0x12345678;
    ASSERT_TRUE(a.chip().debug_write(last, &marker, 4));
    EXPECT_EQ(word_at(a, last), marker);
    EXPECT_EQ(word_at(b, last), 0xFFFFFFFFu) << "the other board's flash changed";
    EXPECT_EQ(word_at(a, code), original);
    EXPECT_EQ(image->program.at(image->program.size() - 4), 0xFF) << "the shared image changed";

    // Both run on the same way after the copy (its decoded code is kept).
    a.chip().run_until(6 * sim::SEC);
    b.chip().run_until(6 * sim::SEC);
    EXPECT_GT(sent_a.size(), before);
    ASSERT_EQ(sent_a.size(), sent_b.size());
    for (std::size_t i = 0; i < sent_a.size(); ++i) {
        EXPECT_EQ(sent_a[i].payload, sent_b[i].payload) << "packet " << i;
        EXPECT_EQ(sent_a[i].start, sent_b[i].start) << "packet " << i;
    }
}

}  // namespace

// What the scan of a shared image finds is found once and shared; another image
// (here: its own copy, one delay pass broken) is scanned for itself, also while
// the first is alive.
TEST(SharedFlash, DelayLoopsAreThoseOfEachBoardsOwnImage) {
    const auto image = std::make_shared<const sim::FlashImage>(sim::load_image(image_path("halvyn.hex")));
    sim::Board a(image, "a");
    const std::size_t loops = a.chip().delay_loops_found();
    ASSERT_GE(loops, 1u);
    // The loops of calls to one (wait_ms's and wait_us's): whole waits skipped at once.
    EXPECT_EQ(a.chip().call_loops_found(), 2u);
    sim::Board b(image, "b");
    EXPECT_EQ(b.chip().delay_loops_found(), loops);
    EXPECT_EQ(b.chip().call_loops_found(), 2u);

    sim::FlashImage broken = *image;
    // The first delay pass in program flash: addiu rX, rX, -1 then five nops; its first nop
    // becomes an addiu, so the pass is no longer the counted loop.
    std::size_t at = 0;
    for (; at + 32 <= broken.program.size(); at += 4) {
        std::uint32_t w0, w1;
        std::memcpy(&w0, &broken.program[at], 4);
        std::memcpy(&w1, &broken.program[at + 4], 4);
        if ((w0 & 0xFC00FFFFu) == 0x2400FFFFu && w1 == 0) break;
    }
    ASSERT_LT(at + 32, broken.program.size()) << "no delay pass in the image";
    const std::uint32_t addiu_v0 = 0x24420001u;
    std::memcpy(&broken.program[at + 4], &addiu_v0, 4);
    sim::Board c(std::make_shared<const sim::FlashImage>(broken), "c");
    EXPECT_EQ(c.chip().delay_loops_found(), loops - 1);
    EXPECT_EQ(c.chip().call_loops_found(), 0u) << "they called the broken one";
    sim::Board d(image, "d");
    EXPECT_EQ(d.chip().delay_loops_found(), loops);
    EXPECT_EQ(d.chip().call_loops_found(), 2u);
}
