// Linked into linksim_counted (linksim itself, otherwise unchanged): every
// operator new of the run counted, on every thread, and the count written on
// standard error when the program ends ("heap allocations: N"). Two runs of
// different lengths give the allocations per simulated second
// (tools/benchmark.sh).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long long> allocations{0};

void* allocate(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

struct Report {
    ~Report() {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "heap allocations: %llu\n", allocations.load());
        if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
} report;

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
