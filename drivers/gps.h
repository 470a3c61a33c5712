// GPS receiver link: UART2 receives the receiver's NMEA 0183 sentences at
// 9,600 baud; read_values_GPS hands back the body of the next "$GNGGA,"
// sentence. The module's config_UART sets UART1 (console) and UART2 (GPS)
// both to 9,600 baud; its console writers are the console module's.
#pragma once

#include "uart.h"

// Capture buffer: the body of the last GGA sentence, NUL-terminated. 83
// characters fit (a longer body is cut there and the rest of its sentence is
// read and dropped up to the CR): the most a GPS packet's text can carry.
inline constexpr int GPS_DATA_CAPACITY = 83;
extern char data[GPS_DATA_CAPACITY + 1];
extern int array_count;   // characters stored by the last capture
extern char output_char;  // the byte most recently read from the receiver

char* read_values_GPS(void);
char getu2(void);
void putu1(char data);
