// The four configuration words at the top of boot flash (0xBFC02FF0,
// DEVCFG3 first), as the chip reads them at reset. Built twice: once for the
// normal images, once with BOARD_DEVCFG_DEBUGGER for an attached debugger.
#include "board/devcfg.h"

#include <cstdint>

#if defined(BOARD_DEVCFG_DEBUGGER)
#define BOARD_DEVCFG0 devcfg::DEVCFG0_DEBUGGER_VALUE
#else
#define BOARD_DEVCFG0 devcfg::DEVCFG0_VALUE
#endif

extern "C" {
// Placed by the linker script at config_mem; `used` keeps it although no code
// refers to it.
extern const std::uint32_t board_devcfg_words[4];
__attribute__((section(".devcfg"), used)) const std::uint32_t board_devcfg_words[4] = {
    devcfg::DEVCFG3_VALUE,
    devcfg::DEVCFG2_VALUE,
    devcfg::DEVCFG1_VALUE,
    BOARD_DEVCFG0,
};
}
