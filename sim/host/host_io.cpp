/*
 * Puts a terminal descriptor into raw 8N1 and reads from it whatever bytes are waiting. System
 * failures become exceptions whose text joins the caller's description with the reason from errno,
 * so that text must be built before another call changes errno.
 */
#include "sim/host/host_io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

std::string rate_text(double baud) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", baud);
    return buf;
}

speed_t termios_speed(double baud) {
    static const std::pair<int, speed_t> rates[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                                    {9600, B9600},   {19200, B19200},  {38400, B38400},
                                                    {57600, B57600}, {115200, B115200}};
    // Half a baud of tolerance absorbs rounding in the double: 57600.4 is taken as 57600, 57601 is
    // refused.
    for (const auto& [r, s] : rates)
        if (std::fabs(baud - r) < 0.5) return s;
    throw std::invalid_argument("a serial device cannot be set to " + rate_text(baud) + " baud");
}

}  // namespace

std::string with_system_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

void set_raw_8n1(int fd, double baud, const std::string& what) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throw std::runtime_error(with_system_reason(what + ": cannot read its line settings"));
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With VMIN and VTIME both 0, a terminal read returns at once, with 0 bytes if none wait. This
    // must follow cfmakeraw, which may set VMIN itself.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // A baud of 0 or less keeps the line's present speed. An unsupported rate throws here, before
    // any setting is applied.
    if (baud > 0) {
        const speed_t s = termios_speed(baud);
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        throw std::runtime_error(
            with_system_reason(what + ": cannot set raw " + (baud > 0 ? rate_text(baud) + " " : "") + "8N1"));
}

std::size_t read_waiting(int fd, std::uint8_t* buf, std::size_t max, const std::string& what) {
    while (true) {
        const ssize_t n = ::read(fd, buf, max);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal cut the read short before any data came, so try again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw std::runtime_error(with_system_reason(what + ": read failed"));
    }
}

}  // namespace sim
