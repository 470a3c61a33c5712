#include "gps.h"

#include <stdint.h>

#include "board/pic32mx470_regs.h"
#include "board/reg.h"

using namespace pic32;

char data[GPS_DATA_CAPACITY + 1];
int array_count = 0;
char output_char = 0;

namespace {

const char GGA_HEADER[] = "$GNGGA,";  // GGA from the multi-constellation (GN) talker
constexpr char CR = '\r';
constexpr char CHECKSUM_MARK = '*';

int capture = GPS_BODY_OK;

bool printable(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The NMEA checksum: the XOR of every character between "$" and "*", here
// the header's "GNGGA," and the body up to its "*", which must be followed
// by two hexadecimal digits and nothing else. A body without "*" carries no
// checksum (it is optional in NMEA 0183) and passes.
bool checksum_matches(const char* body, int length) {
    int star = 0;
    while (star < length && body[star] != CHECKSUM_MARK) ++star;
    if (star == length) return true;
    if (length - star != 3) return false;
    const int hi = hex_digit(body[star + 1]), lo = hex_digit(body[star + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned sum = 0;
    for (const char* p = GGA_HEADER + 1; *p != '\0'; ++p) sum ^= static_cast<unsigned char>(*p);
    for (int i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(body[i]);
    return sum == static_cast<unsigned>(hi * 16 + lo);
}

void uart_off_8n1(uint32_t mode) {
    reg::write_field(mode, UxMODE_ON_MASK, UxMODE_ON_SHIFT, 0);
    reg::write_field(mode, UxMODE_UEN_MASK, UxMODE_UEN_SHIFT, 0);
    reg::write_field(mode, UxMODE_PDSEL_MASK, UxMODE_PDSEL_SHIFT, 0);
    reg::write_field(mode, UxMODE_STSEL_MASK, UxMODE_STSEL_SHIFT, 0);
}

void uart_on(uint32_t mode, uint32_t brg, int32_t baud) {
    reg::write_field(mode, UxMODE_BRGH_MASK, UxMODE_BRGH_SHIFT, 1);
    reg::write(brg, static_cast<uint32_t>(baud));
    reg::write_field(mode, UxMODE_ON_MASK, UxMODE_ON_SHIFT, 1);
    reg::write_field(mode, UxMODE_UARTEN_MASK, UxMODE_UARTEN_SHIFT, 1);
}

}  // namespace

void config_UART(void) {
    // (10,000,000 / 9,600) / 4 - 1 = 259: 9,615 baud on both lines (+0.16 %).
    int32_t Clock = 10000000;
    uint32_t Rate = 9600;
    int32_t Baud;

    reg::write_field(U1RXR, PPS_CODE_MASK, PPS_CODE_SHIFT, U1RXR_RPF1);
    reg::write_field(RPF0R, PPS_CODE_MASK, PPS_CODE_SHIFT, RPF0R_U1TX);
    reg::write_field(U2RXR, PPS_CODE_MASK, PPS_CODE_SHIFT, U2RXR_RPB9);
    reg::write_field(RPE5R, PPS_CODE_MASK, PPS_CODE_SHIFT, RPE5R_U2TX);

    uart_off_8n1(U1MODE);
    Baud = static_cast<int32_t>((static_cast<uint32_t>(Clock) / Rate) / 4 - 1);
    uart_on(U1MODE, U1BRG, Baud);
    reg::write_field(U1STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_SHIFT, 1);
    reg::write_field(U1STA, UxSTA_URXEN_MASK, UxSTA_URXEN_SHIFT, 1);

    uart_off_8n1(U2MODE);
    uart_on(U2MODE, U2BRG, Baud);
    reg::write_field(U2STA, UxSTA_URXEN_MASK, UxSTA_URXEN_SHIFT, 1);
    reg::write_field(U2STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_SHIFT, 1);
}

char getu2(void) {
    while ((reg::read(U2STA) & UxSTA_URXDA_MASK) == 0) {
    }
    return static_cast<char>(reg::read(U2RXREG) & 0xFF);
}

void putu1(char c) {
    reg::write_field(U1STA, UxSTA_UTXEN_MASK, UxSTA_UTXEN_SHIFT, 1);
    putch(c);
}

char* read_values_GPS(void) {
    // A byte that found UART2's receive buffer full has set OERR, and the
    // receiver takes nothing more until OERR is cleared. Receiver off first,
    // so no byte can overrun it again, then OERR cleared here rather than
    // trusting the switch-off to clear it.
    reg::write_field(U2MODE, UxMODE_ON_MASK, UxMODE_ON_SHIFT, 0);
    reg::write_field(U2STA, UxSTA_OERR_MASK, UxSTA_OERR_SHIFT, 0);
    // Both UARTs off and on again: whatever piled up since the last call is
    // thrown away.
    config_UART();
    // RB9 (U2RX) is analog at reset and reads 0 until made digital.
    reg::write(ANSELB, 0);
    reg::write(ANSELC, 0);
    reg::write(ANSELD, 0);

    // Header hunt: a byte that fails its comparison is dropped, even a '$',
    // and the hunt starts again with the next byte.
    int matched = 0;
    for (;;) {
        while (GGA_HEADER[matched] != '\0') {
            output_char = getu2();
            if (output_char != GGA_HEADER[matched]) break;
            ++matched;
        }
        if (GGA_HEADER[matched] != '\0') {
            matched = 0;
            continue;
        }

        output_char = getu2();
        array_count = 0;
        capture = GPS_BODY_OK;
        while (output_char != CR && output_char != '$') {
            // A byte no receiver puts in a sentence: the line or the receiver
            // garbled it. The body ends here, refused; the rest of the
            // sentence is dropped with the next call's UART restart.
            if (!printable(output_char)) {
                capture = GPS_BODY_CORRUPT;
                break;
            }
            if (array_count < GPS_DATA_CAPACITY) {
                data[array_count++] = output_char;
            } else {
                capture = GPS_BODY_TOO_LONG;
            }
            output_char = getu2();
        }
        if (output_char != '$') break;
        // A '$' never stands inside a sentence: this one was cut short (the
        // receiver unplugged, a byte lost) and the '$' starts the next one.
        // Hunt on from it rather than send two half sentences as one.
        matched = 1;
    }
    if (capture == GPS_BODY_OK && !checksum_matches(data, array_count)) capture = GPS_BODY_BAD_CHECKSUM;
    if (capture != GPS_BODY_OK) array_count = 0;
    data[array_count] = '\0';
    return data;
}

int GPS_capture(void) { return capture; }
