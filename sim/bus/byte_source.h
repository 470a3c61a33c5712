// Bytes that come into the simulation from outside while it runs: what a
// replay tool writes to a pseudo-terminal, what a real receiver sends down a
// serial device. A model that takes them (the GPS receiver) sees only this
// contract; the host code in sim/host opens the terminal or the device, sets
// its line up and reads it, so no model holds a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `max` of the bytes that have arrived into `buf`, in the
    // order they arrived, and returns how many; 0 when none is waiting (or
    // nobody writes). Never waits: the model calls it from the run's loop.
    // A failure of the host side (a USB adapter pulled) throws
    // std::runtime_error naming the source and the system's reason.
    virtual std::size_t read_available(std::uint8_t* buf, std::size_t max) = 0;
    // Where the bytes come from, for messages and for the person who
    // attaches a writer: a pseudo-terminal's path ("/dev/pts/3"), a device's.
    virtual std::string describe() const = 0;
};

}  // namespace sim
