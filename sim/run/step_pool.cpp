#include "sim/run/step_pool.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {
// Polls before a waiting thread sleeps: enough to catch the next slice of a
// busy run, few enough not to hold a core that another program needs while
// the run waits (pacing, a debugger). Spins between yields: a slice often
// ends within a microsecond; a yield lets the thread with work have the core
// on a loaded machine.
constexpr int POLLS = 1000;  // a few hundred microseconds on an idle machine
constexpr int SPINS = 64;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Ready>
bool poll(Ready ready) {
    for (int i = 0; i < POLLS; ++i) {
        for (int j = 0; j < SPINS; ++j) {
            if (ready()) return true;
            pause();
        }
        std::this_thread::yield();
    }
    return ready();
}
}  // namespace

unsigned hardware_threads() {
    // The cores this process may run on (taskset, a container's cpuset), not
    // all the machine has: more threads than those only wait for each other.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return unsigned(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

StepPool::StepPool(unsigned threads) : shares_(std::make_unique<Share[]>(std::max(threads, 1u))) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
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

void StepPool::take_jobs(unsigned self) {
    const unsigned n = threads();
    std::size_t did = 0;
    for (unsigned k = 0; k < n; ++k) {
        Share& s = shares_[(self + k) % n];
        std::uint64_t w = s.jobs.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t next = w >> 32, end = w & 0xFFFFFFFFu;
            if (next >= end) break;
            if (!s.jobs.compare_exchange_weak(w, w + (1ull << 32), std::memory_order_acq_rel)) continue;
            (*job_)(next);
            ++did;
            w = s.jobs.load(std::memory_order_acquire);
        }
    }
    if (did == 0) return;
    // The round cannot end, nor count_ change, before these jobs are counted.
    const std::size_t count = count_;
    if (done_.fetch_add(did, std::memory_order_acq_rel) + did == count) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_one();
    }
}

void StepPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count > 0xFFFFFFFFu) throw std::length_error("StepPool: more jobs than a round holds");
    if (workers_.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    job_ = &job;
    count_ = count;
    done_.store(0, std::memory_order_relaxed);
    const unsigned n = threads();
    for (unsigned k = 0; k < n; ++k) {
        const std::uint64_t first = count * k / n, end = count * (k + 1) / n;
        shares_[k].jobs.store((first << 32) | end, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    take_jobs(0);
    if (!poll([&] { return done_.load(std::memory_order_acquire) == count; })) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
    }
}

void StepPool::work(unsigned self) {
    std::uint64_t seen = 0;  // the last round this thread took part in
    for (;;) {
        if (!poll([&] { return round_.load(std::memory_order_acquire) != seen; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return round_.load(std::memory_order_acquire) != seen; });
        }
        if (stop_) return;
        seen = round_.load(std::memory_order_acquire);
        take_jobs(self);
    }
}

}  // namespace sim
