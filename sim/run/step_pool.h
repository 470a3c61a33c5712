// The threads that step a run's boards through a slice. The calling thread
// is one of them; the others wait between slices, spinning a little first
// (slices follow each other within microseconds), then asleep.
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
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    void work();
    void take_jobs();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<std::uint64_t> round_{0};  // one per run(); workers start on a change
    std::atomic<std::size_t> next_{0};     // the next job to take
    std::atomic<unsigned> busy_{0};        // workers still in this round
    std::atomic<bool> stop_{false};
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0, chunk_ = 1;
};

// The machine's hardware threads (1 when it cannot tell).
unsigned hardware_threads();

}  // namespace sim
