// A pseudo-terminal that brings bytes into the simulation: the simulator
// holds the master side, and a replay tool or a bridge from a real receiver
// opens the terminal side, path(), and writes to it.
//
// The terminal side is set raw (no echo, no line editing, no CR/LF
// translation: 8-bit clean) and the simulator holds it open as well, so a
// writer can come and go: with nobody on the terminal side the master
// would read a hang-up, and what a writer sent before closing would be lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/bus/byte_source.h"

namespace sim {

class Pty : public ByteSource {
public:
    // `owner` is what it is for, in messages ("the GPS receiver"). If the
    // pseudo-terminal cannot be made, std::runtime_error with the system's
    // reason: "cannot create a pseudo-terminal for the GPS receiver: ...".
    explicit Pty(const std::string& owner);
    ~Pty() override;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The terminal side's path, "/dev/pts/N".
    const std::string& path() const { return path_; }

    std::size_t read_available(std::uint8_t* buf, std::size_t max) override;
    std::string describe() const override { return path_; }

private:
    void close_fds();

    std::string path_;
    std::string what_;  // "the GPS receiver's pseudo-terminal /dev/pts/3"
    int master_ = -1;
    int slave_ = -1;  // held open: see above
};

}  // namespace sim
