/*
 * Turns the raw configuration words into SYSCLK and PBCLK frequencies and a readable clock path.
 * The divisor and multiplier fields are looked up first, then the selected oscillator gives
 * SYSCLK, and PBCLK is divided from that. Nothing throws: what the model cannot run goes into the
 * unsupported list and out-of-range clocks into warnings, so a caller has to check unsupported
 * before using the frequencies.
 */
#include "sim/pic32/devcfg_decode.h"

#include <cstdio>

#include "board/devcfg.h"

namespace sim {
namespace {

std::uint32_t field(std::uint32_t word, std::uint32_t mask, std::uint32_t shift) {
    return (word & mask) >> shift;
}

// %g drops trailing zeros and keeps six significant digits: 80000000 gives "80 MHz", 500000 gives
// "0.5 MHz".
std::string mhz(double hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g MHz", hz / 1e6);
    return buf;
}

// PLL input range of the PIC32MX family.
constexpr double PLL_INPUT_MIN_HZ = 4e6, PLL_INPUT_MAX_HZ = 5e6;
constexpr double SYSCLK_MAX_HZ = 120e6;

}  // namespace

std::string DevcfgDecoded::summary() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "SYSCLK %s (%s), PBCLK %s", mhz(sysclk_hz).c_str(), clock_path.c_str(),
                  mhz(pbclk_hz).c_str());
    return buf;
}

DevcfgDecoded decode_devcfg(const DevcfgWords& w) {
    using namespace devcfg;
    DevcfgDecoded d;
    char buf[200];

    const std::uint32_t fnosc = field(w.devcfg1, DEVCFG1_FNOSC_MASK, DEVCFG1_FNOSC_SHIFT);
    // The masked field indexes the table directly, so each table needs an entry for every value
    // its mask lets through.
    const std::uint32_t idiv =
        PLL_INPUT_DIVISOR[field(w.devcfg2, DEVCFG2_FPLLIDIV_MASK, DEVCFG2_FPLLIDIV_SHIFT)];
    const std::uint32_t mul = FPLLMUL_FACTOR[field(w.devcfg2, DEVCFG2_FPLLMUL_MASK, DEVCFG2_FPLLMUL_SHIFT)];
    const std::uint32_t odiv =
        FPLLODIV_DIVISOR[field(w.devcfg2, DEVCFG2_FPLLODIV_MASK, DEVCFG2_FPLLODIV_SHIFT)];
    const std::uint32_t pbdiv = FPBDIV_DIVISOR[field(w.devcfg1, DEVCFG1_FPBDIV_MASK, DEVCFG1_FPBDIV_SHIFT)];

    // Stays 0 when the selected oscillator is unsupported, and both resulting clocks are then 0.
    double sysclk = 0;
    switch (fnosc) {
        case FNOSC_FRC:
            sysclk = FRC_HZ;
            d.clock_path = "FRC " + mhz(FRC_HZ);
            break;
        case FNOSC_FRCPLL: {
            // Worked in double so that an uneven divisor keeps its fraction. With the 8 MHz FRC,
            // /2 gives 4 MHz, x20 gives 80 MHz and /1 leaves it there.
            const double pll_in = double(FRC_HZ) / idiv;
            sysclk = pll_in * mul / odiv;
            std::snprintf(buf, sizeof buf, "FRC %s /%u x%u /%u", mhz(FRC_HZ).c_str(), idiv, mul, odiv);
            d.clock_path = buf;
            // Both limits are inclusive, so 4 MHz passes while an undivided 8 MHz warns; SYSCLK
            // keeps the computed value either way.
            if (pll_in < PLL_INPUT_MIN_HZ || pll_in > PLL_INPUT_MAX_HZ) {
                std::snprintf(buf, sizeof buf,
                              "PLL input %s is outside the 4-5 MHz the PLL needs (FPLLIDIV /%u)",
                              mhz(pll_in).c_str(), idiv);
                d.warnings.push_back(buf);
            }
            break;
        }
        case 6:  // FRC / 16
            sysclk = FRC_HZ / 16.0;
            d.clock_path = "FRC " + mhz(FRC_HZ) + " /16";
            break;
        default: {
            // Indexed by fnosc itself, so the order must follow the field's encoding, including
            // the entries handled by the cases above.
            static const char* const names[8] = {"FRC",
                                                 "FRC with PLL",
                                                 "primary oscillator",
                                                 "primary oscillator with PLL",
                                                 "secondary oscillator",
                                                 "LPRC",
                                                 "FRC/16",
                                                 "FRC with postscaler (FRCDIV)"};
            std::snprintf(buf, sizeof buf,
                          "DEVCFG1.FNOSC = %u selects the %s, which this model has no frequency for "
                          "(DEVCFG1 = 0x%08X%s)",
                          fnosc, names[fnosc], w.devcfg1, w.devcfg1 == 0xFFFFFFFF ? ", erased" : "");
            d.unsupported.push_back(buf);
            break;
        }
    }
    // Independent of the oscillator check: an erased DEVCFG1 is reported for both.
    if (field(w.devcfg1, DEVCFG1_FWDTEN_MASK, DEVCFG1_FWDTEN_SHIFT) != FWDTEN_OFF) {
        std::snprintf(buf, sizeof buf,
                      "DEVCFG1.FWDTEN = 1 starts the watchdog at reset; the model has no watchdog "
                      "(DEVCFG1 = 0x%08X)",
                      w.devcfg1);
        d.unsupported.push_back(buf);
    }
    if (sysclk > SYSCLK_MAX_HZ) {
        d.warnings.push_back("SYSCLK " + mhz(sysclk) + " is above the chip's 120 MHz");
    }
    d.sysclk_hz = static_cast<std::uint32_t>(sysclk);
    // Divided from the unrounded SYSCLK, so a fraction is cut off only once: 80 MHz with a divisor
    // of 8 gives 10 MHz.
    d.pbclk_hz = static_cast<std::uint32_t>(sysclk / pbdiv);
    d.debugger_enabled = field(w.devcfg0, DEVCFG0_DEBUG_MASK, DEVCFG0_DEBUG_SHIFT) == DEBUG_ON;
    return d;
}

}  // namespace sim
