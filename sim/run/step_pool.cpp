#include "sim/run/step_pool.h"

#include <algorithm>

namespace sim {

namespace {
// Polls before a waiting thread sleeps: enough to catch the next slice of a
// busy run, few enough not to hold a core that another program needs while
// the run waits (pacing, a debugger). Each poll yields, so that on a loaded
// machine the thread with work gets the core.
constexpr int SPINS = 1000;  // a few hundred microseconds on an idle machine

inline void relax() { std::this_thread::yield(); }
}  // namespace

unsigned hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

StepPool::StepPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

StepPool::~StepPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        round_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void StepPool::take_jobs() {
    // A few jobs at a time: one shared counter taken once per job would
    // bounce its cache line between the cores more often than the jobs run.
    for (std::size_t first; (first = next_.fetch_add(chunk_)) < count_;) {
        const std::size_t last = std::min(count_, first + chunk_);
        for (std::size_t i = first; i < last; ++i) (*job_)(i);
    }
}

void StepPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (workers_.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        count_ = count;
        chunk_ = std::max<std::size_t>(1, count / (4 * threads()));
        next_ = 0;
        busy_ = unsigned(workers_.size());
        round_.fetch_add(1);
    }
    wake_.notify_all();
    take_jobs();
    for (int i = 0; i < SPINS && busy_.load() != 0; ++i) relax();
    if (busy_.load() != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_.load() == 0; });
    }
}

void StepPool::work() {
    std::uint64_t seen = 0;
    for (;;) {
        for (int i = 0; i < SPINS && round_.load() == seen; ++i) relax();
        if (round_.load() == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return round_.load() != seen; });
        }
        // The round's job and count were written before round_ changed, and
        // this load of round_ sees them.
        seen = round_.load();
        if (stop_) return;
        take_jobs();
        if (busy_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

}  // namespace sim
