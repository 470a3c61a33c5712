// PIC32MX470F512H device configuration words DEVCFG3..DEVCFG0.
//
// Code-free table: for every field a _SHIFT (bit position) and a _MASK (the
// field in place), then the named codes this board uses, then the four words
// assembled from them. The chip reads these words from the top of boot flash
// (0xBFC02FF0..0xBFC02FFF, DEVCFG3 first) before it runs any code; they fix the
// clock tree, the watchdog and the debug port. The simulator decodes the same
// constants to find SYSCLK and PBCLK in an image.
//
// Every bit that is not a field reads as 1 in an erased word and is left at 1,
// except DEVCFG0 bit 31, which is kept at 0.
#pragma once

#include <cstdint>

namespace devcfg {

// ---------------------------------------------------------------- DEVCFG3 --
inline constexpr std::uint32_t DEVCFG3_USERID_SHIFT = 0;  // free 16-bit user value
inline constexpr std::uint32_t DEVCFG3_USERID_MASK = 0x0000FFFF;
inline constexpr std::uint32_t DEVCFG3_FSRSSEL_SHIFT = 16;  // priority served by the shadow set
inline constexpr std::uint32_t DEVCFG3_FSRSSEL_MASK = 0x00070000;
inline constexpr std::uint32_t DEVCFG3_PMDL1WAY_SHIFT = 28;  // PMD settings lockable only once
inline constexpr std::uint32_t DEVCFG3_PMDL1WAY_MASK = 0x10000000;
inline constexpr std::uint32_t DEVCFG3_IOL1WAY_SHIFT = 29;  // PPS settings lockable only once
inline constexpr std::uint32_t DEVCFG3_IOL1WAY_MASK = 0x20000000;
inline constexpr std::uint32_t DEVCFG3_FUSBIDIO_SHIFT = 30;  // 1: USBID pin owned by USB
inline constexpr std::uint32_t DEVCFG3_FUSBIDIO_MASK = 0x40000000;
inline constexpr std::uint32_t DEVCFG3_FVBUSONIO_SHIFT = 31;  // 1: VBUSON pin owned by USB
inline constexpr std::uint32_t DEVCFG3_FVBUSONIO_MASK = 0x80000000;

// ---------------------------------------------------------------- DEVCFG2 --
inline constexpr std::uint32_t DEVCFG2_FPLLIDIV_SHIFT = 0;  // PLL input divider
inline constexpr std::uint32_t DEVCFG2_FPLLIDIV_MASK = 0x00000007;
inline constexpr std::uint32_t DEVCFG2_FPLLMUL_SHIFT = 4;  // PLL multiplier
inline constexpr std::uint32_t DEVCFG2_FPLLMUL_MASK = 0x00000070;
inline constexpr std::uint32_t DEVCFG2_UPLLIDIV_SHIFT = 8;  // USB PLL input divider
inline constexpr std::uint32_t DEVCFG2_UPLLIDIV_MASK = 0x00000700;
inline constexpr std::uint32_t DEVCFG2_UPLLEN_SHIFT = 15;  // 0: USB PLL on
inline constexpr std::uint32_t DEVCFG2_UPLLEN_MASK = 0x00008000;
inline constexpr std::uint32_t DEVCFG2_FPLLODIV_SHIFT = 16;  // PLL output divider
inline constexpr std::uint32_t DEVCFG2_FPLLODIV_MASK = 0x00070000;

// ---------------------------------------------------------------- DEVCFG1 --
inline constexpr std::uint32_t DEVCFG1_FNOSC_SHIFT = 0;  // oscillator after reset
inline constexpr std::uint32_t DEVCFG1_FNOSC_MASK = 0x00000007;
inline constexpr std::uint32_t DEVCFG1_FSOSCEN_SHIFT = 5;  // secondary oscillator enable
inline constexpr std::uint32_t DEVCFG1_FSOSCEN_MASK = 0x00000020;
inline constexpr std::uint32_t DEVCFG1_IESO_SHIFT = 7;  // two-speed start-up
inline constexpr std::uint32_t DEVCFG1_IESO_MASK = 0x00000080;
inline constexpr std::uint32_t DEVCFG1_POSCMOD_SHIFT = 8;  // primary oscillator mode
inline constexpr std::uint32_t DEVCFG1_POSCMOD_MASK = 0x00000300;
inline constexpr std::uint32_t DEVCFG1_OSCIOFNC_SHIFT = 10;  // 0: clock out on OSC2
inline constexpr std::uint32_t DEVCFG1_OSCIOFNC_MASK = 0x00000400;
inline constexpr std::uint32_t DEVCFG1_FPBDIV_SHIFT = 12;  // PBCLK = SYSCLK / divisor
inline constexpr std::uint32_t DEVCFG1_FPBDIV_MASK = 0x00003000;
inline constexpr std::uint32_t DEVCFG1_FCKSM_SHIFT = 14;  // clock switching / fail-safe monitor
inline constexpr std::uint32_t DEVCFG1_FCKSM_MASK = 0x0000C000;
inline constexpr std::uint32_t DEVCFG1_WDTPS_SHIFT = 16;  // watchdog postscaler
inline constexpr std::uint32_t DEVCFG1_WDTPS_MASK = 0x001F0000;
inline constexpr std::uint32_t DEVCFG1_WINDIS_SHIFT = 22;  // 0: watchdog window mode
inline constexpr std::uint32_t DEVCFG1_WINDIS_MASK = 0x00400000;
inline constexpr std::uint32_t DEVCFG1_FWDTEN_SHIFT = 23;  // 1: watchdog runs from reset
inline constexpr std::uint32_t DEVCFG1_FWDTEN_MASK = 0x00800000;
inline constexpr std::uint32_t DEVCFG1_FWDTWINSZ_SHIFT = 24;  // watchdog window size
inline constexpr std::uint32_t DEVCFG1_FWDTWINSZ_MASK = 0x03000000;

// ---------------------------------------------------------------- DEVCFG0 --
inline constexpr std::uint32_t DEVCFG0_DEBUG_SHIFT = 0;  // background debugger
inline constexpr std::uint32_t DEVCFG0_DEBUG_MASK = 0x00000003;
inline constexpr std::uint32_t DEVCFG0_JTAGEN_SHIFT = 2;  // JTAG port
inline constexpr std::uint32_t DEVCFG0_JTAGEN_MASK = 0x00000004;
inline constexpr std::uint32_t DEVCFG0_ICESEL_SHIFT = 3;  // debugger pin pair
inline constexpr std::uint32_t DEVCFG0_ICESEL_MASK = 0x00000018;
inline constexpr std::uint32_t DEVCFG0_PWP_SHIFT = 12;  // program-flash write protection
inline constexpr std::uint32_t DEVCFG0_PWP_MASK = 0x000FF000;
inline constexpr std::uint32_t DEVCFG0_BWP_SHIFT = 24;  // 0: boot flash write-protected
inline constexpr std::uint32_t DEVCFG0_BWP_MASK = 0x01000000;
inline constexpr std::uint32_t DEVCFG0_CP_SHIFT = 28;  // 0: code protection on
inline constexpr std::uint32_t DEVCFG0_CP_MASK = 0x10000000;
inline constexpr std::uint32_t DEVCFG0_RESERVED31_SHIFT = 31;  // reserved, kept at 0
inline constexpr std::uint32_t DEVCFG0_RESERVED31_MASK = 0x80000000;

// ------------------------------------------------------------ named codes --
inline constexpr std::uint32_t USERID_NONE = 0xFFFF;
inline constexpr std::uint32_t FSRSSEL_PRIORITY_7 = 7;
inline constexpr std::uint32_t PMDL1WAY_ON = 1;
inline constexpr std::uint32_t IOL1WAY_ON = 1;
inline constexpr std::uint32_t FUSBIDIO_ON = 1;
inline constexpr std::uint32_t FVBUSONIO_ON = 1;

// FPLLIDIV and UPLLIDIV share one code table (PLL_INPUT_DIVISOR).
inline constexpr std::uint32_t FPLLIDIV_DIV_2 = 1;
inline constexpr std::uint32_t UPLLIDIV_DIV_12 = 7;
inline constexpr std::uint32_t FPLLMUL_MUL_20 = 5;
inline constexpr std::uint32_t UPLLEN_OFF = 1;
inline constexpr std::uint32_t FPLLODIV_DIV_1 = 0;

inline constexpr std::uint32_t FNOSC_FRC = 0;
inline constexpr std::uint32_t FNOSC_FRCPLL = 1;  // FRC through the PLL
inline constexpr std::uint32_t FNOSC_PRI = 2;
inline constexpr std::uint32_t FNOSC_PRIPLL = 3;
inline constexpr std::uint32_t FSOSCEN_OFF = 0;
inline constexpr std::uint32_t IESO_ON = 1;
inline constexpr std::uint32_t POSCMOD_OFF = 3;
inline constexpr std::uint32_t OSCIOFNC_OFF = 1;
inline constexpr std::uint32_t FPBDIV_DIV_8 = 3;
inline constexpr std::uint32_t FCKSM_CSECME = 0;  // switching on, fail-safe monitor on
inline constexpr std::uint32_t FCKSM_CSECMD = 1;  // switching on, fail-safe monitor off
inline constexpr std::uint32_t FCKSM_CSDCMD = 3;  // both off
inline constexpr std::uint32_t WDTPS_PS1048576 = 0x14;
inline constexpr std::uint32_t WINDIS_OFF = 1;  // non-window watchdog
inline constexpr std::uint32_t FWDTEN_OFF = 0;
inline constexpr std::uint32_t FWDTWINSZ_WINSZ_25 = 3;

inline constexpr std::uint32_t DEBUG_ON = 0;
inline constexpr std::uint32_t DEBUG_OFF = 3;
inline constexpr std::uint32_t JTAGEN_OFF = 0;
inline constexpr std::uint32_t ICESEL_ICS_PGx1 = 3;  // PGEC1/PGED1
inline constexpr std::uint32_t ICESEL_ICS_PGx2 = 2;  // PGEC2/PGED2
inline constexpr std::uint32_t ICESEL_ICS_PGx3 = 1;  // PGEC3/PGED3
inline constexpr std::uint32_t PWP_OFF = 0xFF;
inline constexpr std::uint32_t BWP_OFF = 1;
inline constexpr std::uint32_t CP_OFF = 1;
inline constexpr std::uint32_t RESERVED31_ZERO = 0;

// Divisor / factor selected by each code, indexed by the field value.
inline constexpr std::uint32_t PLL_INPUT_DIVISOR[8] = {1, 2, 3, 4, 5, 6, 10, 12};
inline constexpr std::uint32_t FPLLMUL_FACTOR[8] = {15, 16, 17, 18, 19, 20, 21, 24};
inline constexpr std::uint32_t FPLLODIV_DIVISOR[8] = {1, 2, 4, 8, 16, 32, 64, 256};
inline constexpr std::uint32_t FPBDIV_DIVISOR[4] = {1, 2, 4, 8};

// Internal fast RC oscillator, nominal.
inline constexpr std::uint32_t FRC_HZ = 8'000'000;

// ------------------------------------------------------------ the words --
inline constexpr std::uint32_t DEVCFG3_FIELDS = DEVCFG3_USERID_MASK | DEVCFG3_FSRSSEL_MASK |
                                                DEVCFG3_PMDL1WAY_MASK | DEVCFG3_IOL1WAY_MASK |
                                                DEVCFG3_FUSBIDIO_MASK | DEVCFG3_FVBUSONIO_MASK;
inline constexpr std::uint32_t DEVCFG2_FIELDS = DEVCFG2_FPLLIDIV_MASK | DEVCFG2_FPLLMUL_MASK |
                                                DEVCFG2_UPLLIDIV_MASK | DEVCFG2_UPLLEN_MASK |
                                                DEVCFG2_FPLLODIV_MASK;
inline constexpr std::uint32_t DEVCFG1_FIELDS =
    DEVCFG1_FNOSC_MASK | DEVCFG1_FSOSCEN_MASK | DEVCFG1_IESO_MASK | DEVCFG1_POSCMOD_MASK |
    DEVCFG1_OSCIOFNC_MASK | DEVCFG1_FPBDIV_MASK | DEVCFG1_FCKSM_MASK | DEVCFG1_WDTPS_MASK |
    DEVCFG1_WINDIS_MASK | DEVCFG1_FWDTEN_MASK | DEVCFG1_FWDTWINSZ_MASK;
inline constexpr std::uint32_t DEVCFG0_FIELDS = DEVCFG0_DEBUG_MASK | DEVCFG0_JTAGEN_MASK |
                                                DEVCFG0_ICESEL_MASK | DEVCFG0_PWP_MASK | DEVCFG0_BWP_MASK |
                                                DEVCFG0_CP_MASK | DEVCFG0_RESERVED31_MASK;

inline constexpr std::uint32_t DEVCFG3_VALUE =
    ~DEVCFG3_FIELDS | (USERID_NONE << DEVCFG3_USERID_SHIFT) | (FSRSSEL_PRIORITY_7 << DEVCFG3_FSRSSEL_SHIFT) |
    (PMDL1WAY_ON << DEVCFG3_PMDL1WAY_SHIFT) | (IOL1WAY_ON << DEVCFG3_IOL1WAY_SHIFT) |
    (FUSBIDIO_ON << DEVCFG3_FUSBIDIO_SHIFT) | (FVBUSONIO_ON << DEVCFG3_FVBUSONIO_SHIFT);

inline constexpr std::uint32_t DEVCFG2_VALUE =
    ~DEVCFG2_FIELDS | (FPLLIDIV_DIV_2 << DEVCFG2_FPLLIDIV_SHIFT) | (FPLLMUL_MUL_20 << DEVCFG2_FPLLMUL_SHIFT) |
    (UPLLIDIV_DIV_12 << DEVCFG2_UPLLIDIV_SHIFT) | (UPLLEN_OFF << DEVCFG2_UPLLEN_SHIFT) |
    (FPLLODIV_DIV_1 << DEVCFG2_FPLLODIV_SHIFT);

inline constexpr std::uint32_t DEVCFG1_VALUE =
    ~DEVCFG1_FIELDS | (FNOSC_FRCPLL << DEVCFG1_FNOSC_SHIFT) | (FSOSCEN_OFF << DEVCFG1_FSOSCEN_SHIFT) |
    (IESO_ON << DEVCFG1_IESO_SHIFT) | (POSCMOD_OFF << DEVCFG1_POSCMOD_SHIFT) |
    (OSCIOFNC_OFF << DEVCFG1_OSCIOFNC_SHIFT) | (FPBDIV_DIV_8 << DEVCFG1_FPBDIV_SHIFT) |
    (FCKSM_CSECME << DEVCFG1_FCKSM_SHIFT) | (WDTPS_PS1048576 << DEVCFG1_WDTPS_SHIFT) |
    (WINDIS_OFF << DEVCFG1_WINDIS_SHIFT) | (FWDTEN_OFF << DEVCFG1_FWDTEN_SHIFT) |
    (FWDTWINSZ_WINSZ_25 << DEVCFG1_FWDTWINSZ_SHIFT);

// DEVCFG0 without its two debugger fields, shared by both variants.
inline constexpr std::uint32_t DEVCFG0_COMMON =
    ~DEVCFG0_FIELDS | (JTAGEN_OFF << DEVCFG0_JTAGEN_SHIFT) | (PWP_OFF << DEVCFG0_PWP_SHIFT) |
    (BWP_OFF << DEVCFG0_BWP_SHIFT) | (CP_OFF << DEVCFG0_CP_SHIFT) |
    (RESERVED31_ZERO << DEVCFG0_RESERVED31_SHIFT);

// Normal images: debugger off, debug channel on PGEC1/PGED1.
inline constexpr std::uint32_t DEVCFG0_VALUE =
    DEVCFG0_COMMON | (DEBUG_OFF << DEVCFG0_DEBUG_SHIFT) | (ICESEL_ICS_PGx1 << DEVCFG0_ICESEL_SHIFT);

// Images linked for an attached in-circuit debugger: debugger on, PGEC2/PGED2.
inline constexpr std::uint32_t DEVCFG0_DEBUGGER_VALUE =
    DEVCFG0_COMMON | (DEBUG_ON << DEVCFG0_DEBUG_SHIFT) | (ICESEL_ICS_PGx2 << DEVCFG0_ICESEL_SHIFT);

static_assert(DEVCFG3_VALUE == 0xFFFFFFFF, "DEVCFG3");
static_assert(DEVCFG2_VALUE == 0xFFF8FFD9, "DEVCFG2");
static_assert(DEVCFG1_VALUE == 0xFF743FD9, "DEVCFG1");
static_assert(DEVCFG0_VALUE == 0x7FFFFFFB, "DEVCFG0");
static_assert(DEVCFG0_DEBUGGER_VALUE == 0x7FFFFFF0, "DEVCFG0, debugger build");

// ------------------------------------------------ clocks from the words --
// SYSCLK = FRC / FPLLIDIV x FPLLMUL / FPLLODIV, PBCLK = SYSCLK / FPBDIV.
static_assert(((DEVCFG1_VALUE & DEVCFG1_FNOSC_MASK) >> DEVCFG1_FNOSC_SHIFT) == FNOSC_FRCPLL,
              "SYSCLK must come from the FRC through the PLL");

inline constexpr std::uint32_t PLL_INPUT_HZ =
    FRC_HZ / PLL_INPUT_DIVISOR[(DEVCFG2_VALUE & DEVCFG2_FPLLIDIV_MASK) >> DEVCFG2_FPLLIDIV_SHIFT];
inline constexpr std::uint32_t SYSCLK_HZ =
    PLL_INPUT_HZ * FPLLMUL_FACTOR[(DEVCFG2_VALUE & DEVCFG2_FPLLMUL_MASK) >> DEVCFG2_FPLLMUL_SHIFT] /
    FPLLODIV_DIVISOR[(DEVCFG2_VALUE & DEVCFG2_FPLLODIV_MASK) >> DEVCFG2_FPLLODIV_SHIFT];
inline constexpr std::uint32_t PBCLK_HZ =
    SYSCLK_HZ / FPBDIV_DIVISOR[(DEVCFG1_VALUE & DEVCFG1_FPBDIV_MASK) >> DEVCFG1_FPBDIV_SHIFT];

// The PLL wants 4..5 MHz at its input.
static_assert(PLL_INPUT_HZ == 4'000'000, "PLL input 8 MHz FRC / 2");
static_assert(SYSCLK_HZ == 80'000'000, "SYSCLK 8 MHz / 2 x 20 / 1");
static_assert(PBCLK_HZ == 10'000'000, "PBCLK = SYSCLK / 8");

}  // namespace devcfg
