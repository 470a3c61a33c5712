// The default number of threads follows the cores the process may use
// (taskset, a cpuset), not the cores the machine has.
#include "sim/run/step_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace {

TEST(HardwareThreads, CountsTheCoresTheProcessMayRunOn) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &original)) cpus.push_back(c);
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(sim::hardware_threads(), cpus.size()) << "with every allowed core";
    for (const std::size_t k : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
        if (k > cpus.size()) break;
        SCOPED_TRACE(std::to_string(k) + " allowed core(s)");
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &fewer);
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        const unsigned seen = sim::hardware_threads();
        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
        EXPECT_EQ(seen, k);
    }
}

}  // namespace
