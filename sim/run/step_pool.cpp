#include "sim/run/step_pool.h"

namespace sim {

namespace {
// About 50 us of polling before a waiting thread sleeps: long enough to
// catch the next slice of a busy run, short enough not to hold a core that
// another program needs while the run waits (pacing, a debugger).
constexpr int SPINS = 20000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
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
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) (*job_)(i);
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
