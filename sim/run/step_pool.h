// The threads that step a run's boards through a slice. The calling thread
// is one of them and takes jobs too; the others wait between slices,
// looking for the next one for some tens of microseconds (slices follow each
// other that fast; yielding the core meanwhile), then asleep on a futex (a word of the pool the kernel
// waits on), woken when the next slice starts: a thread that waits longer
// holds no core, so on a machine with other work (or more threads than
// cores) the threads that have boards to step get the cores. Each thread has its own share of the jobs, the
// same every slice (a board stays in the caches of the core that ran it last), and when done with it takes
// what is left of the others' shares: a slice ends when its jobs are done, whichever threads did them, so a
// thread the machine has not scheduled yet holds nobody up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace sim {

class StepPool {
public:
    // `threads` in all, the caller included (1: no thread is started).
    explicit StepPool(unsigned threads);
    ~StepPool();
    StepPool(const StepPool&) = delete;
    StepPool& operator=(const StepPool&) = delete;

    unsigned threads() const { return unsigned(workers_.size()) + 1; }

    // job(i) for every i in [0, count), each once, on any of the threads, in
    // no particular order; returns when all are done. A job must not throw.
    // At most 2^32 - 1 jobs.
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    // One thread's share of a round: jobs [next, end) in one word (next in
    // the high half), taken one at a time by compare-and-swap, so that a
    // thread that lags behind a round can only ever take a job of the round
    // that is on.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> jobs{0};
    };
    void take_jobs(unsigned self);  // its own share, then the others'
    void work(unsigned self);

    std::vector<std::thread> workers_;
    std::unique_ptr<Share[]> shares_;  // one per thread, the caller's first
    // Futex words: the round (bumped to start one), and the jobs done in it.
    alignas(64) std::atomic<std::uint32_t> round_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};  // workers asleep on round_, or about to be
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::uint32_t count_ = 0;
    std::atomic<bool> stop_{false};
};

// The machine's hardware threads (1 when it cannot tell).
unsigned hardware_threads();

}  // namespace sim
