// The pool the cores' large tables come from: every block it hands out reads
// zero, a block written and given back too when it is taken again, and the
// blocks it hands out at once do not overlap, whatever their size.
#include "sim/core/zeroed_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using sim::ZeroedPages;

struct BlockCase {
    const char* name;
    std::size_t bytes;
    ZeroedPages::Use use;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class ZeroedBlocks : public ::testing::TestWithParam<BlockCase> {};

bool all_zero(const void* p, std::size_t bytes) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::all_of(b, b + bytes, [](std::uint8_t x) { return x == 0; });
}

TEST_P(ZeroedBlocks, ReadZeroWhenTakenAgainAfterBeingWritten) {
    const BlockCase& c = GetParam();
    // Several at once, written whole, given back, taken again: the pool
    // hands the same blocks out again.
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        void* p = ZeroedPages::take(c.bytes, c.use);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_zero(p, c.bytes));
        std::memset(p, 0xA5, c.bytes);
        blocks.push_back(p);
    }
    for (void* p : blocks) ZeroedPages::give_back(p, c.bytes, c.use);
    std::vector<void*> again;
    for (int i = 0; i < 4; ++i) {
        void* p = ZeroedPages::take(c.bytes, c.use);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_zero(p, c.bytes)) << "a block given back kept what was written to it";
        again.push_back(p);
    }
    for (void* p : again) ZeroedPages::give_back(p, c.bytes, c.use);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroedBlocks,
                         ::testing::Values(BlockCase{"OneByte", 1, ZeroedPages::Use::Data},
                                           BlockCase{"NotWholePages", 3 * 4096 + 100, ZeroedPages::Use::Data},
                                           BlockCase{"TwoMegabytes", 2u << 20, ZeroedPages::Use::Data},
                                           BlockCase{"Code", 1u << 20, ZeroedPages::Use::Code}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ZeroedPagesPool, BlocksHandedOutAtOnceDoNotOverlap) {
    // Sizes mixed, the pool's own blocks and one with a mapping of its own.
    const std::size_t sizes[] = {4096, 100, 3 << 20, 8192, ZeroedPages::CHUNK_BYTES / 4, 48 << 10};
    std::vector<std::pair<char*, std::size_t>> blocks;
    for (int round = 0; round < 3; ++round)
        for (std::size_t bytes : sizes) {
            auto* p = static_cast<char*>(ZeroedPages::take(bytes, ZeroedPages::Use::Data));
            ASSERT_NE(p, nullptr);
            // Its first and last bytes are its own: written with its index.
            p[0] = p[bytes - 1] = char(blocks.size());
            blocks.emplace_back(p, bytes);
        }
    std::vector<std::pair<char*, std::size_t>> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_GE(sorted[i].first, sorted[i - 1].first + sorted[i - 1].second) << "blocks overlap";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].first[0], char(i));
        EXPECT_EQ(blocks[i].first[blocks[i].second - 1], char(i));
    }
    for (const auto& [p, bytes] : blocks) ZeroedPages::give_back(p, bytes, ZeroedPages::Use::Data);
}

}  // namespace
