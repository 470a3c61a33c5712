// Core services the drivers need beside the SFRs: the global interrupt
// enable (CP0 Status.IE, switched with the MIPS32r2 di/ei instructions), the
// counted busy-wait loop that every nominal delay is built from, and the core
// timer (CP0 Count) for telling how long ago something happened.
#pragma once

#include <stdint.h>

namespace board {

#if defined(LINK_TARGET)
inline void disable_interrupts() { __asm__ volatile("di\n\tehb" ::: "memory"); }
inline void enable_interrupts() { __asm__ volatile("ei\n\tehb" ::: "memory"); }

// One pass of the delay loop is pinned at eight instructions (decrement,
// five nops, branch, delay-slot nop), whatever the optimisation level. With
// the flash at its reset settings (7 wait states, no prefetch) each fetch
// costs about 8 SYSCLK cycles, so a pass is about 64 cycles: 1300 passes make
// one nominal millisecond at 80 MHz (1.04 ms).
inline void busy_loop(uint32_t passes) {
    if (passes == 0) return;
    __asm__ volatile(
        ".set push\n\t"
        ".set noreorder\n"
        "1:\n\t"
        "addiu %0, %0, -1\n\t"
        "nop\n\t"
        "nop\n\t"
        "nop\n\t"
        "nop\n\t"
        "nop\n\t"
        "bnez %0, 1b\n\t"
        "nop\n\t"
        ".set pop"
        : "+r"(passes)
        :
        : "memory");
}

// CP0 Count: free-running from reset at half the core clock, nothing to set
// up, no interrupt. It wraps every 2^32 ticks (107 s at 80 MHz), so it
// measures spans shorter than that by unsigned subtraction.
inline uint32_t core_timer() {
    uint32_t ticks;
    __asm__ volatile("mfc0 %0, $9" : "=r"(ticks));
    return ticks;
}
#else
uint32_t core_timer();  // the virtual clock, at the same rate
void disable_interrupts();
void enable_interrupts();
// On the host a delay pass advances the virtual clock by its nominal
// duration instead of spinning.
void busy_loop(uint32_t passes);
#endif

// Nominal timing of the delay loop at SYSCLK 80 MHz and reset flash settings.
inline constexpr uint32_t BUSY_LOOP_INSTRUCTIONS_PER_PASS = 8;
inline constexpr uint32_t BUSY_LOOP_PASSES_PER_MS = 1300;

// Core timer ticks per second: Count advances every other SYSCLK cycle.
inline constexpr uint32_t CORE_TIMER_HZ = 80000000 / 2;

}  // namespace board
