// What the host's terminals and devices share: the system's reason in a
// message, raw 8N1 line settings, and reads that never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// "WHAT: REASON", with the system's reason for the call that just failed (errno).
std::string with_system_reason(const std::string& what);

// Sets the terminal on `fd` raw: no echo, no line editing, no CR/LF
// translation, no flow control, 8 data bits, no parity, 1 stop bit, and
// reads that return at once with what there is. `baud` 0 keeps the rate it
// has (a pseudo-terminal has no line rate); otherwise one of the standard
// rates from 1,200 to 115,200 (std::invalid_argument for others). `what`
// names the terminal in the std::runtime_error a failure throws.
void set_raw_8n1(int fd, double baud, const std::string& what);

// Reads up to `max` bytes from the non-blocking `fd`: 0 when nothing is
// waiting or at end of file; std::runtime_error "WHAT: read failed: REASON".
std::size_t read_waiting(int fd, std::uint8_t* buf, std::size_t max, const std::string& what);

}  // namespace sim
