/*
 * Reads a byte stream from standard input, a regular file or a device behind one interface.
 * Source::open() decides the kind from the path and the file's type, and puts a terminal into raw
 * mode through set_serial(). Source::read() is then called again and again: a file is read
 * directly and, if followed, polled for growth, while anything else waits in poll() first. The
 * read position lives in the descriptor, which the Source holds until it is destroyed.
 */
#include "source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace groundstation {

namespace {

// Pairs a rate in bits per second with the termios constant for it, since on Linux the constant is
// a code and not the number itself. serial_rates_text() spells out the same list by hand, so a new
// rate has to go into both.
struct Rate {
    int baud;
    speed_t code;
};
constexpr Rate RATES[] = {{1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                          {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                          {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                          {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                          {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                          {3500000, B3500000}, {4000000, B4000000}};

// A followed file is looked at again this often when it has not grown.
constexpr std::chrono::milliseconds FOLLOW_POLL{100};

std::string errno_text() { return std::strerror(errno); }

// Starts from the line's present settings and changes only what matters here, because termios also
// holds fields this code has no opinion on. s.baud must be a rate that is_serial_rate() accepts:
// with no match the code stays B0, which is a request to hang up and not a speed.
bool set_serial(int fd, const SerialSettings& s, std::string& error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = "cannot read its line settings: " + errno_text();
        return false;
    }
    cfmakeraw(&t);
    speed_t code = B0;
    for (const auto& r : RATES)
        if (r.baud == s.baud) code = r.code;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    // CSIZE is a mask over several bits, so the old size has to be cleared before CS5 to CS8 is
    // or-ed in. Parity, stop bits and hardware flow control are cleared too, so nothing survives
    // from an earlier user of the line.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= s.data_bits == 5 ? CS5 : s.data_bits == 6 ? CS6 : s.data_bits == 7 ? CS7 : CS8;
    if (s.parity != 'N') {
        t.c_cflag |= PARENB;
        if (s.parity == 'O') t.c_cflag |= PARODD;
        // A byte that fails its parity check reaches us as NUL: a damaged
        // byte the decoder counts, not a silently wrong one.
        t.c_iflag |= INPCK;
    }
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever is there; the waiting is done by poll()
    // in Source::read().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set " + std::to_string(s.baud) + " " + s.frame() + ": " + errno_text();
        return false;
    }
    return true;
}

}  // namespace

std::string SerialSettings::frame() const {
    return std::to_string(data_bits) + parity + std::to_string(stop_bits);
}

bool is_serial_rate(int baud) {
    for (const auto& r : RATES)
        if (r.baud == baud) return true;
    return false;
}

const char* serial_rates_text() {
    return "1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, "
           "921600, "
           "1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000";
}

// The reverse of SerialSettings::frame(): "7e1" gives 7 data bits, parity 'E' and 1 stop bit. The
// rate is stored unchecked.
std::optional<SerialSettings> parse_frame(std::string_view text, int baud) {
    if (text.size() != 3) return std::nullopt;
    SerialSettings s;
    s.baud = baud;
    if (text[0] < '5' || text[0] > '8') return std::nullopt;
    s.data_bits = text[0] - '0';
    // Clearing bit 0x20 maps 'n' (0x6E) to 'N' (0x4E) and leaves capitals alone.
    const char p = static_cast<char>(text[1] & ~0x20);  // upper case
    if (p != 'N' && p != 'E' && p != 'O') return std::nullopt;
    s.parity = p;
    if (text[2] != '1' && text[2] != '2') return std::nullopt;
    s.stop_bits = text[2] - '0';
    return s;
}

Source::Source(int fd, Kind kind, bool follow, std::string path, std::string description)
    : fd_(fd), kind_(kind), follow_(follow), path_(std::move(path)), description_(std::move(description)) {}

Source::~Source() {
    // Standard input is descriptor 0 and belongs to the process, so it stays open.
    if (fd_ > 0) ::close(fd_);
}

std::unique_ptr<Source> Source::open(const std::string& path, bool follow, const SerialSettings& serial,
                                     std::string& error) {
    if (path == "-")
        return std::unique_ptr<Source>(new Source(STDIN_FILENO, Kind::stream, false, path, "standard input"));
    // stat() follows symbolic links, so a link to a device is treated as the device. It comes
    // before open() because the file type decides which flags to open with.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + errno_text();
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a folder, not a file or a device";
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": " + errno_text();
            return nullptr;
        }
        return std::unique_ptr<Source>(
            new Source(fd, Kind::file, follow, path, "file " + path + (follow ? " (followed)" : "")));
    }
    // A device, FIFO or socket: never let it become our controlling
    // terminal, and do not wait for a modem's carrier to open it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + errno_text();
        return nullptr;
    }
    std::string description = path;
    // Pipes and other non-terminals have no line settings and are read as they are. If the setup
    // fails, the descriptor is closed here because no Source owns it yet.
    if (::isatty(fd)) {
        std::string why;
        if (!set_serial(fd, serial, why)) {
            ::close(fd);
            error = path + ": " + why;
            return nullptr;
        }
        description = "serial line " + path + " at " + std::to_string(serial.baud) + " " + serial.frame();
    }
    return std::unique_ptr<Source>(new Source(fd, Kind::stream, false, path, description));
}

// `follow` matters only for regular files. A quiet result may carry a message as well, as it does
// after a truncation.
Source::Result Source::read(char* buffer, std::size_t capacity, std::chrono::milliseconds wait) {
    if (kind_ == Kind::file) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n > 0) return {Status::data, static_cast<std::size_t>(n), {}};
        if (n < 0) return {Status::failed, 0, path_ + ": " + errno_text()};
        if (!follow_) return {Status::ended, 0, {}};
        // Followed: a file that got shorter was started again by its writer.
        struct stat st {};
        // The read offset is compared with the present size: after 1000 bytes read, a size of 200
        // means the file was cut, and reading resumes at 0.
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (::fstat(fd_, &st) == 0 && st.st_size < at) {
            ::lseek(fd_, 0, SEEK_SET);
            return {Status::quiet, 0, path_ + ": file was truncated; reading it from its start"};
        }
        // Sleeps for the shorter of the two: a wait of 500 ms sleeps 100 ms, a wait of 20 ms
        // sleeps 20 ms.
        std::this_thread::sleep_for(std::min(wait, FOLLOW_POLL));
        return {Status::quiet, 0, {}};
    }

    // poll() also wakes for a hang-up or an error without being asked to. The read() below then
    // tells data, end and failure apart.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0) {
        if (errno == EINTR) return {Status::quiet, 0, {}};
        return {Status::failed, 0, path_ + ": " + errno_text()};
    }
    if (ready == 0) return {Status::quiet, 0, {}};
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0) return {Status::data, static_cast<std::size_t>(n), {}};
    // poll() has just reported the descriptor ready, so zero bytes mean the end of the stream and
    // not a pause.
    if (n == 0) return {Status::ended, 0, {}};
    if (errno == EAGAIN || errno == EINTR) return {Status::quiet, 0, {}};
    // A pseudo-terminal whose other side closed, or an adapter pulled out.
    if (errno == EIO || errno == ENXIO || errno == ENODEV)
        return {Status::ended, 0, path_ + ": the other end went away (" + errno_text() + ")"};
    return {Status::failed, 0, path_ + ": " + errno_text()};
}

}  // namespace groundstation
