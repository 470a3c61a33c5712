// The levels on a board's bus wires at their edges, for a waveform viewer.
// A peripheral model holds a WireProbe pointer, null unless someone watches:
// then a model that knows a frame's bits when it begins or ends (a UART
// character, an SPI byte, an I2C event) gives all of its edges at once.
#pragma once

#include <cstdint>

#include "sim/base/scheduler.h"
#include "sim/bus/serial.h"

namespace sim {

// The wires, by the function of the pin.
enum class Wire : std::uint8_t { U1TX, U1RX, U2TX, U2RX, SCK, MOSI, MISO, NSS, NRESET, SCL, SDA };
inline constexpr int WIRES = int(Wire::SDA) + 1;

inline const char* wire_name(Wire w) {
    constexpr const char* NAMES[WIRES] = {"U1TX", "U1RX", "U2TX",   "U2RX", "SCK", "MOSI",
                                          "MISO", "NSS",  "NRESET", "SCL",  "SDA"};
    return NAMES[int(w)];
}

class WireProbe {
public:
    virtual ~WireProbe() = default;
    // The wire is at `level` from `t` on. Edges of one wire come in time
    // order; `t` may lie ahead of the model's clock (a character's later
    // bits) or behind it (a byte given when it is done). A level the wire
    // already has is no edge: the probe drops it.
    virtual void edge(Wire wire, bool level, Time t) = 0;
    // The sender stopped at `t`: edges of the wire given for later times
    // never happen, and the wire is at `level` from `t`.
    virtual void cut(Wire wire, bool level, Time t) = 0;
    // A frame whose edges are given when it is done began at `t` on this
    // wire: until release(), no edge at or after `t` is final (an SPI byte,
    // an I2C event, whose answer comes at their end).
    virtual void hold(Wire wire, Time t) = 0;
    virtual void release(Wire wire) = 0;
};

// An asynchronous character's bits on its wire (idle high): the start bit,
// the data bits LSB first, the parity bit, the stop bits, each an equal
// share of the frame's time `frame` (which the sender's clock fixes).
inline void serial_edges(WireProbe& probe, Wire wire, const SerialChar& c, Time frame) {
    const int bits = frame_bits(c);
    auto at = [&](int k) { return c.start + (frame * Time(k) + Time(bits) / 2) / Time(bits); };
    probe.edge(wire, false, c.start);
    int ones = 0;
    for (int i = 0; i < c.data_bits; ++i) {
        const bool bit = (c.value >> i) & 1;
        ones += bit;
        probe.edge(wire, bit, at(1 + i));
    }
    int k = 1 + c.data_bits;
    if (c.parity != 'N') probe.edge(wire, c.parity == 'E' ? (ones & 1) != 0 : (ones & 1) == 0, at(k++));
    probe.edge(wire, true, at(k));
}

}  // namespace sim
