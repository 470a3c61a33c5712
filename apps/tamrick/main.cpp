// Tamrick: bench program for the GPS receiver alone. Sends a receiver
// command on the console line, hunts the receiver's output for a GGA
// sentence from the GN talker, and echoes the comma after its time field and
// the first four latitude characters to the console.
#include "board/pic32mx470_regs.h"
#include "board/reg.h"
#include "gps.h"

namespace {

// PMTK353: search GPS only (the other four systems off); checksum 0x2A.
const char RECEIVER_COMMAND[] = "$PMTK353,1,0,0,0,0*2A";
const char GGA_HEADER[] = "$GNGGA,";
constexpr int ECHOED_LATITUDE_CHARACTERS = 4;

// The next byte from the receiver. While the program sends its command, the
// receiver goes on sending at the same rate, so the receive buffer can
// overrun; UART2 then takes nothing until OERR is cleared. Clear it (which
// drops what the buffer held) and go on with the next byte received.
char next_byte() {
    using namespace pic32;
    if (reg::read(U2STA) & UxSTA_OERR_MASK) reg::write_field(U2STA, UxSTA_OERR_MASK, UxSTA_OERR_SHIFT, 0);
    return getu2();
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // The byte most recently read goes into the GPS module's output_char.

    reg::write(pic32::ANSELB, 0);
    reg::write(pic32::ANSELC, 0);
    reg::write(pic32::ANSELD, 0);
    config_UART();

    for (;;) {
        putch(RECEIVER_COMMAND);

        // The header, one byte at a time; a byte that fails ends the pass.
        bool found = true;
        for (int i = 0; GGA_HEADER[i] != '\0'; ++i) {
            output_char = next_byte();
            if (output_char != GGA_HEADER[i]) {
                found = false;
                break;
            }
        }
        if (!found) continue;

        // Skip the UTC time field up to the comma that ends it.
        do {
            output_char = next_byte();
        } while (output_char != ',');
        UART_Write(output_char);

        for (int i = 0; i < ECHOED_LATITUDE_CHARACTERS; ++i) {
            output_char = next_byte();
            UART_Write(output_char);
        }
    }
}
