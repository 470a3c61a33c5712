// Console writers and the pause, shared by the console and GPS modules.
#include <string.h>

#include "board/cpu.h"
#include "board/pic32mx470_regs.h"
#include "board/reg.h"
#include "uart.h"

using namespace pic32;

namespace {

constexpr unsigned WAIT_OUTER_PASSES = 20;
constexpr unsigned WAIT_INNER_PASSES = 2500;

}  // namespace

void putch(char f) {
    // Returns once the byte is queued; the last bytes of a text may still be
    // on the wire afterwards (TRMT is not waited for).
    while ((reg::read(U1STA) & UxSTA_UTXBF_MASK) != 0) {
    }
    reg::write(U1TXREG, static_cast<unsigned char>(f));
}

void UART_Write(char data) { putch(data); }

void send_string(const char* c) {
    for (size_t i = 0; i < strlen(c); ++i) putch(c[i]);
}

void putch(const char* c) { send_string(c); }

void wait(void) {
    for (unsigned i = 0; i < WAIT_OUTER_PASSES; ++i) board::busy_loop(WAIT_INNER_PASSES);
}
