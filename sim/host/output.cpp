#include "sim/host/output.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace sim {

namespace {

[[noreturn]] void cannot(const std::string& what, const std::string& dest, const std::string& why) {
    throw HostError("cannot write the " + what + " to " + dest + ": " + why);
}

class StandardOutput : public ByteSink {
public:
    explicit StandardOutput(bool flush_each) : flush_each_(flush_each) {}
    void put(std::uint8_t byte) override {
        std::cout.put(static_cast<char>(byte));
        if (flush_each_) std::cout.flush();
    }
    void write(const std::uint8_t* bytes, std::size_t n) override {
        std::cout.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
        if (flush_each_) std::cout.flush();
    }

private:
    bool flush_each_;
};

// A file or a pseudo-terminal's master side.
class Descriptor : public ByteSink {
public:
    Descriptor(int fd, int slave, std::string path) : fd_(fd), slave_(slave), path_(std::move(path)) {}
    ~Descriptor() override {
        if (slave_ >= 0) close(slave_);
        close(fd_);
    }
    void put(std::uint8_t byte) override {
        if (::write(fd_, &byte, 1) != 1) ++dropped_;
    }
    void write(const std::uint8_t* bytes, std::size_t n) override {
        while (n > 0) {
            const ssize_t done = ::write(fd_, bytes, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                dropped_ += n;
                return;
            }
            bytes += done;
            n -= std::size_t(done);
        }
    }
    std::string path() const override { return path_; }
    unsigned long long dropped() const override { return dropped_; }

private:
    int fd_, slave_;
    std::string path_;  // of a pseudo-terminal's terminal side
    unsigned long long dropped_ = 0;
};

std::unique_ptr<ByteSink> open_pty(const std::string& what) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) cannot(what, "a pseudo-terminal", std::strerror(errno));
    const char* path = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
    // Hold the terminal side open so output is kept until a terminal
    // program attaches, and make it raw: bytes pass unchanged.
    const int slave = path ? open(path, O_RDWR | O_NOCTTY) : -1;
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        const std::string why = std::strerror(errno);
        if (slave >= 0) close(slave);
        close(fd);
        cannot(what, "a pseudo-terminal", why);
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<Descriptor>(fd, slave, path);
}

class StandardOutputLines : public LineSink {
public:
    explicit StandardOutputLines(bool flush_each) : flush_each_(flush_each) {}
    void write(const std::string& line) override {
        std::cout << line << '\n';
        if (flush_each_) std::cout.flush();
    }

private:
    bool flush_each_;
};

class FileLines : public LineSink {
public:
    FileLines(const std::string& path, const std::string& what, bool flush_each)
        : out_(path, std::ios::out | std::ios::trunc), flush_each_(flush_each) {
        if (!out_) cannot(what, path, std::strerror(errno));
    }
    void write(const std::string& line) override {
        out_ << line << '\n';
        if (flush_each_) out_.flush();
    }

private:
    std::ofstream out_;
    bool flush_each_;
};

}  // namespace

std::unique_ptr<ByteSink> open_byte_sink(const std::string& dest, bool flush_each, const std::string& what) {
    if (dest == "-") return std::make_unique<StandardOutput>(flush_each);
    if (dest == "pty") return open_pty(what);
    const int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) cannot(what, dest, std::strerror(errno));
    return std::make_unique<Descriptor>(fd, -1, std::string());
}

std::unique_ptr<LineSink> open_line_sink(const std::string& dest, const std::string& what, bool flush_each) {
    if (dest == "-") return std::make_unique<StandardOutputLines>(flush_each);
    return std::make_unique<FileLines>(dest, what, flush_each);
}

}  // namespace sim
