#include "sim/run/step_pool.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {
// Polls before a waiting thread sleeps: enough to catch the next slice of a
// busy run, few enough not to hold a core that another program needs while
// the run waits (pacing, a debugger). Each poll yields, so that on a loaded
// machine the thread with work gets the core.
constexpr int POLLS = 1000;  // a few hundred microseconds on an idle machine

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
        work_.store(word(round_of(work_.load()) + 1, 0, 0));
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool StepPool::take_jobs() {
    std::uint64_t w = work_.load();
    std::uint64_t n = 0;
    for (;;) {
        if (next_of(w) >= count_of(w)) return false;
        n = std::min(chunk_.load(std::memory_order_relaxed), count_of(w) - next_of(w));
        if (work_.compare_exchange_weak(w, w + (n << 24))) break;
    }
    // The jobs are this round's and not done, so the round cannot end (nor
    // job_ and chunk_ change) before they are.
    for (std::uint64_t i = next_of(w); i < next_of(w) + n; ++i) (*job_)(i);
    if (done_.fetch_add(n) + n == count_of(w)) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_one();
    }
    return true;
}

void StepPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count > MAX_JOBS) throw std::length_error("StepPool: more jobs than a round holds");
    if (workers_.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    job_ = &job;
    chunk_.store(std::max<std::size_t>(1, count / (8 * threads())), std::memory_order_relaxed);
    done_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.store(word(round_of(work_.load()) + 1, 0, count));
    }
    wake_.notify_all();
    while (take_jobs()) {
    }
    for (int i = 0; i < POLLS && done_.load() != count; ++i) relax();
    if (done_.load() != count) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return done_.load() == count; });
    }
}

void StepPool::work() {
    std::uint64_t seen = 0;  // the last round this thread looked at
    for (;;) {
        for (int i = 0; i < POLLS && round_of(work_.load()) == seen; ++i) relax();
        if (round_of(work_.load()) == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return round_of(work_.load()) != seen; });
        }
        if (stop_) return;
        seen = round_of(work_.load());
        while (take_jobs()) {
        }
    }
}

}  // namespace sim
