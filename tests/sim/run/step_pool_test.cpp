// The pool that steps the boards: every job of a round once, the round over
// when run() returns, whether the threads were busy or asleep in between.
#include "sim/run/step_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PoolCase {
    const char* name;
    unsigned threads;
    std::size_t jobs;
    std::chrono::microseconds between;  // before each round: the workers have gone to sleep
};

class StepPoolRounds : public ::testing::TestWithParam<PoolCase> {};

TEST_P(StepPoolRounds, RunsEveryJobOnceAndReturnsWhenAllAreDone) {
    const PoolCase& c = GetParam();
    sim::StepPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    std::vector<std::atomic<unsigned>> runs(c.jobs);
    for (unsigned round = 1; round <= 200; ++round) {
        if (c.between.count() > 0) std::this_thread::sleep_for(c.between);
        pool.run(c.jobs, [&](std::size_t i) {
            // Some jobs take longer, so that threads take from others' shares.
            if (i % 7 == 3) std::this_thread::yield();
            runs[i].fetch_add(1, std::memory_order_relaxed);
        });
        // Every job of the round is done, once, before run() returns.
        for (std::size_t i = 0; i < c.jobs; ++i)
            ASSERT_EQ(runs[i].load(std::memory_order_relaxed), round) << "job " << i << " in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, StepPoolRounds,
    ::testing::Values(PoolCase{"OneThread", 1, 100, {}}, PoolCase{"NoJobs", 4, 0, {}},
                      PoolCase{"OneJob", 4, 1, {}}, PoolCase{"FewerJobsThanThreads", 8, 3, {}},
                      PoolCase{"BackToBack", 4, 1000, {}}, PoolCase{"MoreThreadsThanCores", 32, 500, {}},
                      PoolCase{"AfterASleep", 4, 64, std::chrono::microseconds(2000)},
                      PoolCase{"ManyAfterASleep", 15, 1000, std::chrono::microseconds(500)}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(StepPoolWake, EveryThreadTakesPartInARoundAfterASleep) {
    // One job per thread, each waiting until all have begun: the round ends
    // only if the sleeping workers were woken to take their shares.
    constexpr unsigned THREADS = 6;
    sim::StepPool pool(THREADS);
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<unsigned> begun{0};
        std::atomic<bool> together{true};
        pool.run(THREADS, [&](std::size_t) {
            begun.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (begun.load() < THREADS) {
                if (std::chrono::steady_clock::now() > give_up) {
                    together = false;
                    return;
                }
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(together.load()) << "round " << round << ": the workers were not woken";
    }
}

TEST(StepPoolEnd, EndsWithItsThreadsAsleep) {
    // Destroyed while every worker sleeps: the destructor wakes and joins them
    // (a pool that cannot end hangs here).
    auto pool = std::make_unique<sim::StepPool>(6);
    std::atomic<int> n{0};
    pool->run(12, [&](std::size_t) { n.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.reset();
    EXPECT_EQ(n.load(), 12);
}

}  // namespace
