// Default handler for every exception and every interrupt without a handler:
// the chip's software reset. The image then starts again at its reset vector
// and runs its whole set-up; nothing is kept across the reset.
#include "board/pic32mx470_regs.h"
#include "board/reg.h"
#include "exception_frame.h"

using namespace pic32;

extern "C" [[noreturn]] void default_exception_handler(const board::ExceptionFrame* frame);

extern "C" [[noreturn]] void default_exception_handler(const board::ExceptionFrame* frame) {
    // The frame (EPC, Cause, BadVAddr, the interrupted registers) is only
    // kept for a debugger stopped here; the reset clears it anyway.
    (void)frame;

    // RSWRST is write-protected: the unlock sequence must come first, with
    // nothing else on the bus in between (interrupts are off: EXL is set).
    reg::write(SYSKEY, SYSKEY_LOCK);
    reg::write(SYSKEY, SYSKEY_KEY1);
    reg::write(SYSKEY, SYSKEY_KEY2);

    // Setting SWRST only arms the reset; the read of RSWRST fires it on the
    // next clock. The loop keeps anything else from reaching the bus.
    reg::write_field(RSWRST, RSWRST_SWRST_MASK, RSWRST_SWRST_SHIFT, 1);
    (void)reg::read(RSWRST);
    for (;;) {
        __asm__ volatile("nop");
    }
}
