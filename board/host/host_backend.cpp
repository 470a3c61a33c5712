/*
 * Forwards the host build's register, interrupt, delay and timer calls to one backend object,
 * looked up afresh on each call.
 */
#include "board/host_backend.h"

#include <cstdio>
#include <cstdlib>

#include "board/cpu.h"
#include "board/reg.h"

namespace board {
namespace {

// Not owned: replacing it deletes nothing, so the installer must keep the object alive while it is
// installed.
HostBackend* g_backend = nullptr;

HostBackend& backend() {
    if (g_backend == nullptr) {
        std::fprintf(stderr, "register access on the host without a board backend installed\n");
        std::abort();
    }
    return *g_backend;
}

}  // namespace

void set_host_backend(HostBackend* b) { g_backend = b; }
// Unlike backend(), hands back null instead of aborting, so callers can test for or save the
// current one.
HostBackend* host_backend() { return g_backend; }

void disable_interrupts() { backend().set_interrupts_enabled(false); }
void enable_interrupts() { backend().set_interrupts_enabled(true); }
void busy_loop(uint32_t passes) { backend().busy_loop(passes); }
uint32_t core_timer() { return backend().core_timer(); }

}  // namespace board

namespace reg {
uint32_t read(uint32_t address) { return board::backend().read(address); }
void write(uint32_t address, uint32_t value) { board::backend().write(address, value); }
}  // namespace reg
