// How one board of a run is set up: its image and what is wired to it. This
// is the one description of it; the command line and scenario files fill it
// in (sim/cli/settings.h says how each setting is written), a Simulation
// builds the board from it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sim/devices/gps_order.h"
#include "sim/devices/gps_receiver.h"

namespace sim {

// The board's MPL3115A2. Unset values: the sensor model's own (0 m, 20 degC).
struct AltimeterSetup {
    bool present = true;  // false: nothing answers at its I2C address
    std::optional<double> metres;
    std::optional<double> celsius;
    bool follows_gps = false;  // the altitude is the board's GPS trajectory's; metres unset

    static AltimeterSetup at(double metres, double celsius) { return {true, metres, celsius, false}; }
    static AltimeterSetup absent() { return {false, std::nullopt, std::nullopt, false}; }
    static AltimeterSetup following_gps(std::optional<double> celsius = std::nullopt) {
        return {true, std::nullopt, celsius, true};
    }
};

// The terminal on UART1's transmit line.
struct ConsoleSetup {
    std::string destination;     // "-" standard output, "pty", a file; empty: not shown
    std::optional<double> baud;  // the rate the terminal listens at; unset: the terminal's own (57600)
};

struct BoardSetup {
    BoardSetup(std::string board_name = {}, std::string image_path = {}, bool no_radio = false)
        : name(std::move(board_name)), image(std::move(image_path)), radio_absent(no_radio) {}

    std::string name;           // letters, digits, - and _, not starting with -; not "air"
    std::string image;          // Intel HEX or ELF file
    bool radio_absent = false;  // no SX1276 answers on SPI1
    AltimeterSetup altimeter = {};
    // The GPS source as its setting gives it ("flight:45,7", a capture's
    // path, ...), and a sentence order given on its own: texts, read into
    // `gps` once all of a run's settings are in (sim/cli/settings.h:
    // read_gps_sources). Empty: no receiver.
    std::string gps_text;
    std::string gps_order;
    // What the GPS receiver on UART2 sends, order included; unset: the board
    // has no receiver. A Simulation builds the receiver from this alone.
    std::optional<GpsSource> gps = std::nullopt;
    // How far the board's FRC oscillator is off nominal, in ppm. Unset: a
    // fixed value from the board's name, within +-0.5 %, as two real boards
    // never run at quite the same rate (repeatable: same name, same offset).
    std::optional<double> clock_ppm = std::nullopt;
    ConsoleSetup console = {};
    std::optional<int> gdb_port = std::nullopt;  // a GDB server on 127.0.0.1:PORT (0: any free port)
    // Where the board is, for a physical channel. Unset: where its built-in
    // GPS receiver's trajectory is (model or flight source), if it has one.
    std::optional<GeoPosition> position = std::nullopt;
    double antenna_gain_dbi = 0;  // added to the path's budget when it sends and when it receives
    // The antenna's height above the ground under the board (the radio
    // horizon's); unset: a hand's, 1.5 m. On a flight's trajectory the
    // height over the launch site is added.
    std::optional<double> height_m = std::nullopt;
    // The error of the SX1276's crystal, in ppm; unset: a fixed value from
    // the board's name, within +-10 ppm.
    std::optional<double> radio_ppm = std::nullopt;
    bool gdb_wait = true;  // the run starts once gdb has connected; false: at once, gdb attaches later

    // The GPS source's text with its order, as `gps` is read from it.
    std::string gps_source_text() const {
        return gps_order.empty() ? gps_text : gps_text + "," + GPS_ORDER_ELEMENT + "=" + gps_order;
    }
};

}  // namespace sim
