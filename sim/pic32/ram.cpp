#include "sim/pic32/ram.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

// The fill, the same for every chip and every size up to the largest asked.
constexpr std::size_t FILL_SIZE = 512 * 1024;

const std::vector<std::uint8_t>& fill() {
    static const std::vector<std::uint8_t> v = [] {
        std::vector<std::uint8_t> f(FILL_SIZE);
        std::uint32_t x = 0x2545F491;
        for (std::uint8_t& b : f) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return f;
    }();
    return v;
}

// One memory file holding the fill, made once for the process; -1 when the
// host cannot make it (the RAMs are then copies).
int fill_file() {
    static const int fd = [] {
        const int f = memfd_create("pic32-ram-fill", MFD_CLOEXEC);
        if (f < 0) return -1;
        const std::vector<std::uint8_t>& bytes = fill();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(f, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                close(f);
                return -1;
            }
            done += std::size_t(n);
        }
        return f;
    }();
    return fd;
}

[[noreturn]] void no_memory(std::size_t size) {
    throw std::runtime_error("cannot map " + std::to_string(size / 1024) +
                             " KB of chip RAM: " + std::strerror(errno));
}

}  // namespace

std::uint8_t Pic32Ram::fill_at(std::size_t offset) { return fill().at(offset); }

Pic32Ram::Pic32Ram(std::size_t size) : size_(size) {
    const long page = sysconf(_SC_PAGESIZE);
    if (size == 0 || size > FILL_SIZE || (page > 0 && size % std::size_t(page) != 0))
        throw std::invalid_argument("chip RAM of " + std::to_string(size) +
                                    " bytes: not a whole number of host pages up to 512 KB");
    const int fd = fill_file();
    void* p = MAP_FAILED;
    if (fd >= 0) p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    shared_ = p != MAP_FAILED;
    if (!shared_) {
        p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) no_memory(size_);
        std::memcpy(p, fill().data(), size_);
    }
    data_ = static_cast<std::uint8_t*>(p);
}

Pic32Ram::~Pic32Ram() { munmap(data_, size_); }

void Pic32Ram::power_up() {
    if (!shared_) {
        std::memcpy(data_, fill().data(), size_);
        return;
    }
    // The pages this chip wrote are dropped: every byte of a private mapping
    // of the file reads the file's again. (No new mapping over the old one:
    // that would lock the process's memory map against every other thread
    // building or stepping a board.)
    if (madvise(data_, size_, MADV_DONTNEED) == 0) return;
    if (mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fill_file(), 0) == MAP_FAILED)
        no_memory(size_);
}

}  // namespace sim
