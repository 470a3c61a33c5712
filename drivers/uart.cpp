// UART1 set-up for the console: 8 data bits, no parity, one stop bit,
// high-speed baud generator, U1TX on RF0 and U1RX from RF1.
#include "uart.h"

#include <stdint.h>

#include "board/pic32mx470_regs.h"
#include "board/reg.h"

using namespace pic32;

void config_UART(void) {
    // The divisor is worked out for the 10 MHz peripheral clock the
    // configuration words give: (10,000,000 / 57,600) / 4 - 1 = 42, which is
    // 58,140 baud on the wire (+0.94 %).
    int32_t Clock = 10000000;
    uint32_t Rate = 57600;
    int32_t Baud;

    reg::write_field(U1RXR, PPS_CODE_MASK, PPS_CODE_SHIFT, U1RXR_RPF1);
    reg::write_field(RPF0R, PPS_CODE_MASK, PPS_CODE_SHIFT, RPF0R_U1TX);
    reg::write_field(U1MODE, UxMODE_ON_MASK, UxMODE_ON_SHIFT, 0);
    reg::write_field(U1MODE, UxMODE_UEN_MASK, UxMODE_UEN_SHIFT, 0);
    reg::write_field(U1MODE, UxMODE_PDSEL_MASK, UxMODE_PDSEL_SHIFT, 0);
    reg::write_field(U1MODE, UxMODE_STSEL_MASK, UxMODE_STSEL_SHIFT, 0);
    Baud = static_cast<int32_t>((static_cast<uint32_t>(Clock) / Rate) / 4 - 1);
    reg::write_field(U1MODE, UxMODE_BRGH_MASK, UxMODE_BRGH_SHIFT, 1);
    reg::write(U1BRG, static_cast<uint32_t>(Baud));
    reg::write_field(U1MODE, UxMODE_ON_MASK, UxMODE_ON_SHIFT, 1);
    reg::write_field(U1MODE, UxMODE_UARTEN_MASK, UxMODE_UARTEN_SHIFT, 1);
    reg::write_field(U1STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_SHIFT, 1);
    reg::write_field(U1STA, UxSTA_URXEN_MASK, UxSTA_URXEN_SHIFT, 1);
}
