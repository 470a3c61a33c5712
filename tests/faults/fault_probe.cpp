// Fault probe: announces each boot with one "BOOT" packet, then makes the
// processor fault. The default handler must end in a software reset, after
// which the image boots (and announces itself) again.
#include <stdint.h>

#include "spi.h"
#include "sx1276.h"

using namespace SX1276;

namespace {

void fault() {
#if defined(FAULT_ADDRESS_ERROR)
    // A word load from an odd address: address error on load. Written as
    // assembler, since the compiler would split a known-misaligned load into
    // lwl/lwr.
    uint32_t odd = 0xA0000001u;
    __asm__ volatile("lw $zero, 0(%0)" : : "r"(odd) : "memory");
#elif defined(FAULT_RESERVED_INSTRUCTION)
    // Major opcode 0x18 (DADDI on MIPS64) is reserved on a MIPS32 core.
    __asm__ volatile(".word 0x60000000");
#elif defined(FAULT_FLOATING_POINT)
    // mtc1 $zero, $f0: the M4K has no FPU, so coprocessor 1 is unusable.
    __asm__ volatile(".word 0x44800000");
#else
#error "select the fault with FAULT_ADDRESS_ERROR, FAULT_RESERVED_INSTRUCTION or FAULT_FLOATING_POINT"
#endif
}

}  // namespace

int main() {
    config_SPI();
    while (begin(915000000) == 0) wait_ms(1000);
    while (beginPacket(0) == 0) wait_ms(250);
    sendString("BOOT");
    (void)endPacket(false);
    wait_ms(100);
    fault();
    for (;;) {
    }
}
