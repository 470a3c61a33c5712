// What a run did, as linksim prints it at the end (--summary, Ctrl-C): the
// packets the boards sent and those injected from the air, and at each board
// that listened, what became of them.
#pragma once

#include <string>

#include "sim/run/simulation.h"

namespace sim {

// Lines ending in "\n":
//
//   linksim: 75.000000000 s simulated, 66 packets sent, 3 injected from the air
//     corvel: 66 packets, 47 heard: 41 whole, 6 damaged (crc-error 4, corrupted 2);
//       19 missed (not-listening 15, lost 4)                      [one line]
//     corvel, injected: 3 packets, 2 heard: 1 whole, 1 damaged (crc-error 1); 1 missed (busy 1)
//     halvyn, veltrane: never listened
//
// Heard: the radio raised RxDone; whole, as sent; damaged: a payload CRC
// error, or bytes flipped on the way with no CRC to catch them (corrupted).
// Missed: every other outcome, by the air log's reason. A board whose radio
// never entered RX only transmits: it misses nothing and is named apart.
// Packets some receiver has still to decide about are not counted (the
// first line says how many).
std::string run_summary(Simulation& simulation);

}  // namespace sim
