// The chip's RAM at power-up: the same garbage on every chip, each chip's
// writes its own, and a power-on reset that brings the garbage back.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "sim/board/board.h"

namespace {

using namespace sim;

constexpr std::uint32_t KSEG1_RAM = 0xA0000000u;

struct RamCase {
    const char* name;
    std::uint32_t offset;
};

class PowerUpRam : public ::testing::TestWithParam<RamCase> {
protected:
    Board a, b;
    static std::uint8_t read(Board& board, std::uint32_t offset) {
        std::uint8_t v = 0;
        EXPECT_TRUE(board.chip().debug_read(KSEG1_RAM + offset, &v, 1));
        return v;
    }
    static void write(Board& board, std::uint32_t offset, std::uint8_t v) {
        EXPECT_TRUE(board.chip().debug_write(KSEG1_RAM + offset, &v, 1));
    }
};

TEST_P(PowerUpRam, EachChipsWritesAreItsOwnUntilPowerOnResetBringsTheFillBack) {
    const std::uint32_t at = GetParam().offset;
    const std::uint8_t fill = Pic32Ram::fill_at(at);
    EXPECT_EQ(read(a, at), fill);
    EXPECT_EQ(read(b, at), fill);
    const std::uint8_t mine = std::uint8_t(~fill);
    write(a, at, mine);
    EXPECT_EQ(read(a, at), mine);
    EXPECT_EQ(read(b, at), fill) << "a write to one chip's RAM reached another's";
    a.chip().power_on_reset();
    EXPECT_EQ(read(a, at), fill) << "the power-on reset left a written byte";
    // Written again after the reset, it still stays on its own chip.
    write(a, at, mine);
    EXPECT_EQ(read(a, at), mine);
    EXPECT_EQ(read(b, at), fill);
}

INSTANTIATE_TEST_SUITE_P(Offsets, PowerUpRam,
                         ::testing::Values(RamCase{"FirstByte", 0}, RamCase{"LastOfFirstPage", 4095},
                                           RamCase{"FirstOfSecondPage", 4096}, RamCase{"Middle", 0x10001},
                                           RamCase{"LastByte", 0x1FFFF}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PowerUpRamFill, IsGarbageNotAConstant) {
    // Start-up code that forgets to clear .bss must see stray values.
    std::set<std::uint8_t> seen;
    for (std::uint32_t i = 0; i < 0x20000; i += 97) seen.insert(Pic32Ram::fill_at(i));
    EXPECT_GT(seen.size(), 200u);
}

TEST(PowerUpRamSize, RefusesWhatIsNotWholePages) {
    EXPECT_THROW(Pic32Ram(0), std::invalid_argument);
    EXPECT_THROW(Pic32Ram(4097), std::invalid_argument);
    EXPECT_THROW(Pic32Ram(1024 * 1024), std::invalid_argument);
    EXPECT_NO_THROW(Pic32Ram(8192));
}

}  // namespace
