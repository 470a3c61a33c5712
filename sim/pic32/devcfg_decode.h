// The configuration words as the chip reads them at reset: the clock tree
// they select, and every setting this model cannot honour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DevcfgWords {
    std::uint32_t devcfg0 = 0xFFFFFFFF, devcfg1 = 0xFFFFFFFF, devcfg2 = 0xFFFFFFFF, devcfg3 = 0xFFFFFFFF;
};

struct DevcfgDecoded {
    std::uint32_t sysclk_hz = 0;
    std::uint32_t pbclk_hz = 0;
    bool debugger_enabled = false;  // DEVCFG0.DEBUG = 00
    // Settings the model cannot run (an oscillator it has no frequency for, a
    // watchdog that would fire): the board does not start with any of these.
    std::vector<std::string> unsupported;
    // Settings that are legal but outside what the chip is specified for.
    std::vector<std::string> warnings;
    std::string summary() const;  // "SYSCLK 80 MHz (FRC 8 MHz /2 x20 /1), PBCLK 10 MHz (/8)"
    std::string clock_path;
};

DevcfgDecoded decode_devcfg(const DevcfgWords& words);

}  // namespace sim
