// One board: a PIC32MX470F512H and the parts wired to it. The SX1276 sits on
// SPI1 with its chip select on RD4 and its reset on RD7, the MPL3115A2 on
// I2C1, a terminal on UART1's transmit pin (RF0); the GPS receiver's output
// drives UART2's receive pin (RB9). The board owns the virtual clock and the
// diagnostics its parts report on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/base/state.h"
#include "sim/bus/serial.h"
#include "sim/devices/mpl3115a2.h"
#include "sim/devices/sx1276.h"
#include "sim/devices/terminal.h"
#include "sim/loader/image_loader.h"
#include "sim/pic32/chip.h"

namespace sim {

class Board {
public:
    static constexpr Pin RADIO_NSS{'D', 4};
    static constexpr Pin RADIO_NRESET{'D', 7};

    // The chip runs `image` (ChipError when its configuration words ask for
    // what the model cannot run); see Pic32Chip for `clock_ppm`.
    Board(const FlashImage& image, std::string name, double clock_ppm = 0);
    // Flash shared with the other boards given the same image (until written).
    Board(std::shared_ptr<const FlashImage> image, std::string name, double clock_ppm = 0);
    // The chip has no program and runs at `clocks`: its peripherals and the
    // devices alone, driven from outside (host tests of driver code).
    explicit Board(Clocks clocks = {}, std::string name = "board");
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& name() const { return name_; }
    Scheduler& scheduler() { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    Pic32Chip& chip() { return *chip_; }

    Sx1276& radio() { return radio_; }
    Mpl3115a2& altimeter() { return altimeter_; }
    // The terminal on UART1's transmit pin (RF0).
    Terminal& console() { return console_; }
    // What drives UART2's receive pin (RB9, the GPS receiver's output), and
    // UART1's (RF1, the terminal's keyboard side).
    SerialSource& gps_line() { return gps_line_; }
    SerialSource& console_input() { return console_input_; }

    // Power applied to the whole board: the chip and every device at its
    // power-on state, pending events cancelled.
    void power_on_reset();

    // The whole board's mutable state, in one section ("BOARD"): the core,
    // RAM and flash, every SFR block, the serial lines, the devices, the
    // board's scheduler with its pending events, the diagnostics' counts.
    // Loaded into a board built the same way (same image, same setup: what
    // the run was built from), it goes on exactly as the saved one would; a
    // stream of another image or another kind of board throws StateError.
    // Wiring, callbacks, the debugger's breakpoints and what only makes the
    // run faster (decoded and translated code) are not state; records kept
    // for tests and the summary (the console's received bytes, diagnostic
    // entries, SPI transactions, I2C events) start empty after a load, the
    // diagnostics' counts go on. After a StateError the board is half
    // loaded: build it again. The GPS receiver is the run's (its own
    // save_state, after the board's); events it has pending are in this
    // board's scheduler. Between runs only (not inside run_until()).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    using MakeChip = std::function<std::unique_ptr<Pic32Chip>(Scheduler&, Diagnostics&)>;
    Board(std::string name, const MakeChip& make_chip);

    Scheduler clock_;
    std::string name_;
    Diagnostics diag_;
    std::unique_ptr<Pic32Chip> chip_;
    Sx1276 radio_;
    Mpl3115a2 altimeter_;
    Terminal console_;
    SerialSource gps_line_;
    SerialSource console_input_;
};

}  // namespace sim
