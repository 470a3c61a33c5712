// Cycles to picoseconds and back at the chip's clock rates, against the plain
// 128-bit quotients: rounded down to picoseconds, up to cycles, exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/pic32/chip.h"

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kPs = 1'000'000'000'000ULL;

struct ClockCase {
    const char* name;
    std::uint32_t hz;
};

class CycleTimeAt : public ::testing::TestWithParam<ClockCase> {};

// Around whole seconds, around whole cycles, and far out (a year of cycles).
std::vector<std::uint64_t> samples(std::uint64_t unit) {
    std::vector<std::uint64_t> v{0, 1, 2, 3, 999, 12'499, 12'500, 12'501};
    for (std::uint64_t k : {1ull, 7ull, 3600ull, 31'536'000ull})
        for (std::int64_t d : {-1, 0, 1}) v.push_back(k * unit + static_cast<std::uint64_t>(d));
    for (std::uint64_t x = 1; x < (1ull << 50); x = x * 3 + 17) v.push_back(x);
    return v;
}

TEST_P(CycleTimeAt, CyclesToTimeRoundsDownExactly) {
    const std::uint32_t hz = GetParam().hz;
    const sim::CycleTime ct(hz);
    for (std::uint64_t c : samples(hz))
        ASSERT_EQ(ct.to_time(c), static_cast<std::uint64_t>(u128(c) * kPs / hz)) << c << " cycles";
}

// The conversions the chip makes come in runs a few cycles apart (every SFR access), with
// jumps forward and, after a reset of the run, back: each one exact whichever came before.
TEST_P(CycleTimeAt, CyclesToTimeStaysExactAlongARun) {
    const std::uint32_t hz = GetParam().hz;
    const sim::CycleTime ct(hz);
    std::uint64_t c = 5 * std::uint64_t(hz) - 3;
    for (int i = 0; i < 20000; ++i) {
        // mostly near, now and then to the edge of near (2^20 cycles) or far beyond
        c += (i % 97 == 0) ? (1ull << 24) - 1 + i : (i % 89 == 0) ? (1ull << 20) - 1 : (i % 13) + 1;
        if (i % 5000 == 4999) c -= 3 * std::uint64_t(hz);  // and back
        ASSERT_EQ(ct.to_time(c), static_cast<std::uint64_t>(u128(c) * kPs / hz))
            << c << " cycles, step " << i;
    }
}

TEST_P(CycleTimeAt, TimeToCyclesRoundsUpExactly) {
    const std::uint32_t hz = GetParam().hz;
    const sim::CycleTime ct(hz);
    for (std::uint64_t t : samples(kPs)) {
        const std::uint64_t want = static_cast<std::uint64_t>((u128(t) * hz + kPs - 1) / kPs);
        ASSERT_EQ(ct.to_cycles(t), want) << t << " ps";
        if (u128(want) * kPs / hz >> 64) continue;  // the round trip leaves 64 bits
        ASSERT_GE(ct.to_time(want), t) << "the first cycle at or after " << t << " ps";
        if (want > 0) {
            ASSERT_LT(ct.to_time(want - 1), t) << t << " ps";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chip, CycleTimeAt,
                         ::testing::Values(ClockCase{"Sysclk80MHz", 80'000'000},
                                           ClockCase{"Sysclk80MHzPlus50ppm", 80'004'000},
                                           ClockCase{"Sysclk80MHzMinus7ppm", 79'999'440},
                                           ClockCase{"Frc8MHzOddOffset", 8'000'013},
                                           ClockCase{"Sysclk40MHz", 40'000'000},
                                           ClockCase{"Prime", 4'294'967'291u}, ClockCase{"OneHertz", 1}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
