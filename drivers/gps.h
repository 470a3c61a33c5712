// GPS receiver link: UART2 receives the receiver's NMEA 0183 sentences at
// 9,600 baud; read_values_GPS hands back the body of the next "$GNGGA,"
// sentence. The module's config_UART sets UART1 (console) and UART2 (GPS)
// both to 9,600 baud; its console writers are the console module's.
#pragma once

#include "uart.h"

// Capture buffer: the body of the last GGA sentence, NUL-terminated.
// NMEA 0183 keeps a sentence to 82 characters from "$" to CR LF, 73 of body,
// but receivers in their high-precision modes (more decimals of latitude,
// longitude and altitude) send GGA sentences of 90 to 100; 120 characters
// hold all of them with room to spare. A longer body is read to its CR and
// then refused whole, never handed on cut.
inline constexpr int GPS_DATA_CAPACITY = 120;
extern char data[GPS_DATA_CAPACITY + 1];
extern int array_count;   // characters stored by the last capture
extern char output_char;  // the byte most recently read from the receiver

// What the last read_values_GPS found. Anything but GPS_BODY_OK leaves data
// empty: nothing of that sentence is to be sent.
enum GpsCapture : int {
    GPS_BODY_OK = 0,        // printable ASCII, and its "*hh" (if any) matches
    GPS_BODY_CORRUPT,       // a byte outside printable ASCII ended it
    GPS_BODY_BAD_CHECKSUM,  // "*hh" is not the XOR of "GNGGA," and the body before "*"
    GPS_BODY_TOO_LONG,      // more than GPS_DATA_CAPACITY characters before its CR
};
int GPS_capture(void);

char* read_values_GPS(void);
char getu2(void);
void putu1(char data);
