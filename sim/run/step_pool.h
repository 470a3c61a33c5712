// The threads that step a run's boards through a slice. The calling thread
// is one of them and takes jobs too; the others wait between slices,
// polling a little first (slices follow each other within microseconds),
// then asleep. A slice ends when its jobs are done, whichever threads did
// them: a thread the machine has not scheduled yet holds nobody up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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
    // At most MAX_JOBS jobs.
    static constexpr std::size_t MAX_JOBS = (1u << 24) - 1;
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    // One word says which round it is, the next job to take and how many
    // there are, so that taking a job (one compare-and-swap) can never take
    // it from a round that has already ended.
    static std::uint64_t word(std::uint64_t round, std::uint64_t next, std::uint64_t count) {
        return (round << 48) | (next << 24) | count;
    }
    static std::uint64_t round_of(std::uint64_t w) { return w >> 48; }
    static std::uint64_t next_of(std::uint64_t w) { return (w >> 24) & MAX_JOBS; }
    static std::uint64_t count_of(std::uint64_t w) { return w & MAX_JOBS; }
    bool take_jobs();  // false: none left in this round
    void work();

    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> work_{0};
    std::atomic<std::size_t> done_{0};  // jobs finished in this round
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::atomic<std::uint64_t> chunk_{1};  // jobs taken at once: the shared word is touched less often
    std::mutex mutex_;                     // for sleeping and waking only
    std::condition_variable wake_, finished_;
    std::atomic<bool> stop_{false};
};

// The machine's hardware threads (1 when it cannot tell).
unsigned hardware_threads();

}  // namespace sim
