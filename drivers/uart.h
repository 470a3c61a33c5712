// UART1 console: set-up for 57,600 baud nominal, and blocking writers.
//
// The writers and the pause are shared with the GPS module, whose own
// config_UART sets both UARTs to 9,600 baud instead; an image links one
// config_UART or the other.
#pragma once

void config_UART(void);

// Byte writer: waits while the transmit buffer is full, then queues the byte.
void putch(char f);
void UART_Write(char data);

// String writer: every character up to the NUL, nothing added.
void send_string(const char* c);
void putch(const char* c);

// Fixed busy-wait pause: 20 x 2,500 delay passes, about 38 ms.
void wait(void);
