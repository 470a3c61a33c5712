// The SPI side of a slave device: the SPI master calls it once per frame.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/base/scheduler.h"

namespace sim {

enum class SpiMode { Mode0, Mode1, Mode2, Mode3 };  // CPOL/CPHA 00, 01, 10, 11

inline const char* spi_mode_name(SpiMode m) {
    constexpr const char* NAMES[] = {"mode 0", "mode 1", "mode 2", "mode 3"};
    return NAMES[static_cast<int>(m)];
}

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    // One 8-bit frame, called when its 8 clocks are complete. `start` is the
    // frame's start time. Returns the byte the slave drove on MISO, or nullopt
    // when it left the line undriven.
    virtual std::optional<std::uint8_t> exchange(std::uint8_t mosi, Time start, SpiMode mode,
                                                 double sck_hz) = 0;
};

}  // namespace sim
