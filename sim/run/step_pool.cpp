#include "sim/run/step_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace sim {

namespace {
// How long a thread looks at a word before it sleeps on it: the next slice,
// or the last job of one, is often there within microseconds, and a sleep
// and a wake cost some tens on a busy machine (measured: sleeping at once
// made 100 boards on 15 threads twice as slow; spinning without yielding for
// longer, slower still, as the spinners held the cores the threads with work
// needed). Short enough that a waiting thread gives its core back soon when
// there is nothing to do (pacing, a debugger, a long hand-over).
constexpr std::chrono::microseconds SPIN_FOR{50};
constexpr int PAUSES_PER_LOOK = 16;  // between two looks at the clock

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Sleeps while `word` holds `seen` (returns at once when it no longer does,
// and may return early: callers look again).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
            0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int threads) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr,
            0);
}

// True once `word` no longer holds `seen`, within SPIN_FOR: a few pauses,
// then yields, which give the core to a thread that has work (the one
// handing over the slice, a worker with boards left) on a busy machine.
bool spin_until_changed(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    const auto give_up = std::chrono::steady_clock::now() + SPIN_FOR;
    do {
        for (int i = 0; i < PAUSES_PER_LOOK; ++i) {
            if (word.load(std::memory_order_acquire) != seen) return true;
            pause();
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < give_up);
    return word.load(std::memory_order_acquire) != seen;
}
}  // namespace

unsigned hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

StepPool::StepPool(unsigned threads) : shares_(std::make_unique<Share[]>(std::max(threads, 1u))) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

StepPool::~StepPool() {
    stop_.store(true, std::memory_order_release);
    round_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(round_, INT_MAX);
    for (std::thread& t : workers_) t.join();
}

void StepPool::take_jobs(unsigned self) {
    const unsigned n = threads();
    std::uint32_t did = 0;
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
    const std::uint32_t count = count_;
    if (done_.fetch_add(did, std::memory_order_acq_rel) + did == count) futex_wake(done_, 1);
}

void StepPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count > 0xFFFFFFFFu) throw std::length_error("StepPool: more jobs than a round holds");
    if (workers_.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    job_ = &job;
    count_ = std::uint32_t(count);
    done_.store(0, std::memory_order_relaxed);
    const unsigned n = threads();
    for (unsigned k = 0; k < n; ++k) {
        const std::uint64_t first = count * k / n, end = count * (k + 1) / n;
        shares_[k].jobs.store((first << 32) | end, std::memory_order_release);
    }
    // A worker counts itself a sleeper before it looks at the round for the
    // last time (both sequentially consistent): either it sees this round,
    // or this thread sees it asleep and wakes it.
    round_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake(round_, INT_MAX);
    take_jobs(0);
    for (;;) {
        const std::uint32_t d = done_.load(std::memory_order_acquire);
        if (d == count_) break;
        if (spin_until_changed(done_, d)) continue;
        futex_wait(done_, d);
    }
}

void StepPool::work(unsigned self) {
    std::uint32_t seen = 0;  // the last round this thread took part in
    for (;;) {
        if (!spin_until_changed(round_, seen)) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (round_.load(std::memory_order_seq_cst) == seen) {
                futex_wait(round_, seen);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (stop_.load(std::memory_order_acquire)) return;
        seen = round_.load(std::memory_order_acquire);
        take_jobs(self);
    }
}

}  // namespace sim
