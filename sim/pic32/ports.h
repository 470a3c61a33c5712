// Ports B..F of the PIC32MX470F512H (64-pin): ANSEL/TRIS/PORT/LAT/ODC/CNPU/CNPD,
// every one with SET/CLR/INV twins (done by the bus). Pins are levels that
// devices on the board watch and drive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/base/state.h"
#include "sim/pic32/sfr.h"

namespace sim {

struct Pin {
    char port;  // 'B'..'F'
    int bit;    // 0..15
};

class Pic32Ports : public SfrModel {
public:
    Pic32Ports(const Scheduler& clock, Diagnostics& diag);

    // The pin's electrical level: LAT when the chip drives it (TRIS 0, and not
    // an open-drain 1), else an external drive, else CNPU/CNPD, else the
    // board's idle level for that pin (default low).
    bool level(Pin) const;
    bool is_output(Pin) const;
    bool is_analog(Pin) const;
    // An external device drives the pin (nullopt: releases it).
    void drive(Pin, std::optional<bool> level);
    // What an undriven pin settles to (board pull-up / pull-down).
    void set_idle_level(Pin, bool level);

    using Watcher = std::function<void(Pin, bool level, Time)>;
    int watch(Pin, Watcher);  // called on every level change; returns an id
    void unwatch(int id);

    // Pins a port has on the 64-pin package (bit n = Rxn).
    static std::uint32_t implemented_mask(char port);
    // Throws std::invalid_argument for a pin the package does not have.
    static void check_pin(Pin);

    // Register reset values; external drives and idle levels are wiring and
    // stay. The output latches are undefined on the chip: a software reset
    // leaves them as they were, and at power-on they take a fixed
    // pseudo-random pattern (as the RAM does), so firmware that drives a pin
    // before writing its latch shows up.
    void reset();
    void power_on_reset();
    // The registers, the external drives and the levels the watchers were
    // last told (a load tells them nothing: their own state comes with
    // theirs). Watchers and idle levels are wiring.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);
    // Tests: the latches every port powers up with instead of the pattern.
    void set_power_on_latches(std::optional<std::uint32_t> every_port) { power_on_latches_ = every_port; }

    // SfrModel
    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override;
    std::uint32_t sfr_read(pic32::Addr kseg1) override;
    std::uint32_t sfr_debug_read(pic32::Addr kseg1) const override;  // PORTx: the pins
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    struct Port {
        std::uint32_t implemented = 0;
        std::uint32_t ansel_implemented = 0;
        std::uint32_t ansel_reset = 0;
        std::uint32_t ansel = 0, tris = 0, lat = 0, odc = 0, cnpu = 0, cnpd = 0;
        std::uint32_t ext_mask = 0, ext_level = 0;  // external drive
        std::uint32_t idle_high = 0;
        std::uint32_t last_levels = 0;  // levels the watchers were last told
    };
    static int index(char port);
    std::uint32_t levels(const Port&) const;
    void settle(int port);  // tell watchers about every level that changed

    const Scheduler& clock_;
    Reporter log_;
    std::array<Port, 5> ports_{};
    struct Watch {
        Pin pin;
        Watcher fn;
    };
    std::map<int, Watch> watchers_;
    std::optional<std::uint32_t> power_on_latches_;
    int next_watch_id_ = 1;
};

}  // namespace sim
