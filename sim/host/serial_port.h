// A serial device on the host (a USB serial adapter with a real GPS receiver
// on it), read raw at the line rate, 8N1, without flow control.
//
// A character device that is not a terminal (/dev/null, a kernel driver's
// node) is read as it is: it has no line settings to make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/bus/byte_source.h"

namespace sim {

class SerialPort : public ByteSource {
public:
    // Opens `path` for reading, without making it the controlling terminal;
    // a terminal is set raw 8N1 at `baud` (std::invalid_argument for a rate
    // a serial device has not). `name` is what it is for, in messages:
    // "cannot open GPS device '/dev/ttyUSB0': Permission denied".
    SerialPort(const std::string& path, double baud, const std::string& name);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    std::size_t read_available(std::uint8_t* buf, std::size_t max) override;
    std::string describe() const override { return path_; }

private:
    std::string path_;
    std::string what_;  // "GPS device '/dev/ttyUSB0'"
    int fd_ = -1;
};

}  // namespace sim
