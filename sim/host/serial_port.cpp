/*
 * Opens a serial device read-only and non-blocking, sets it raw if it is a terminal, and serves
 * reads that return at once with whatever has come in.
 */
#include "sim/host/serial_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "sim/host/host_io.h"

namespace sim {

SerialPort::SerialPort(const std::string& path, double baud, const std::string& name)
    : path_(path), what_(name + " '" + path + "'") {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error(with_system_reason("cannot open " + what_));
    // The destructor will not run if this throws, so fd_ is closed here.
    try {
        if (isatty(fd_)) set_raw_8n1(fd_, baud, what_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

SerialPort::~SerialPort() { ::close(fd_); }

std::size_t SerialPort::read_available(std::uint8_t* buf, std::size_t max) {
    return read_waiting(fd_, buf, max, what_);
}

}  // namespace sim
