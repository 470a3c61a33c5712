// The chip's data RAM as the host holds it. At power-up every chip's RAM
// holds the same garbage (a fixed pseudo-random fill, so that runs repeat and
// start-up code that forgets to clear .bss shows up). Its pages are mapped
// copy-on-write from one memory file with that fill: a board costs host
// memory only for the pages its firmware writes (a few of the 32: .data,
// .bss and the stack), not for all 128 KB, which matters with thousands of
// boards. Where the host has no memory files, each RAM is a copy of the fill.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class Pic32Ram {
public:
    // `size`: a whole number of the host's pages (the chip's 128 KB is).
    explicit Pic32Ram(std::size_t size);
    ~Pic32Ram();
    Pic32Ram(const Pic32Ram&) = delete;
    Pic32Ram& operator=(const Pic32Ram&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Every byte back to the power-up fill, at the same address (the core
    // keeps a pointer to it); the pages written since go back to the host.
    void power_up();

    // The fill's byte at `offset`, for a check of what power-up leaves.
    static std::uint8_t fill_at(std::size_t offset);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
    bool shared_ = false;  // mapped from the fill's memory file (else a copy of the fill)
};

}  // namespace sim
