// Host side of the register layer: whoever stands in for the chip (a test
// fixture with the board model) installs a backend; every register access,
// interrupt switch and delay pass of the driver code reaches it.
#pragma once

#include <stdint.h>

namespace board {

class HostBackend {
public:
    virtual ~HostBackend() = default;
    // Addresses as the firmware uses them (kseg1 virtual addresses).
    virtual uint32_t read(uint32_t address) = 0;
    virtual void write(uint32_t address, uint32_t value) = 0;
    virtual void set_interrupts_enabled(bool enabled) = 0;
    virtual void busy_loop(uint32_t passes) = 0;
    virtual uint32_t core_timer() = 0;  // CP0 Count: CORE_TIMER_HZ ticks a second
};

// Installs the backend (nullptr removes it). Accesses without a backend abort
// with a message: host driver code has no chip of its own.
void set_host_backend(HostBackend* backend);
HostBackend* host_backend();

}  // namespace board
