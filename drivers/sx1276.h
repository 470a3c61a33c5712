// SX1276 LoRa transceiver driver: register access over the SPI link, reset
// and bring-up, modem set-up, packet transmission and (in builds that carry
// it) single-packet reception, plus the busy-wait delays the applications
// pace themselves with.
//
// Everything lives in namespace SX1276 so that read, write and sleep do not
// meet the host operating system's functions of the same names.
#pragma once

#include <stdint.h>

#include "spi.h"
#include "sx1276_regs.h"

namespace SX1276 {

#if !defined(SX1276_TX_ONLY)
extern int impHeaderMode;  // 1 while implicit header mode is selected
extern int packetIndex;    // bytes already read from the received packet
#endif
// 1 from a begin that found the chip until a check finds it without the
// set-up: a mode read that is not LoRa with this driver's bits, a
// read-modify-write whose read is not what the chip holds, a packet length
// that is not the one written, TxDone that never comes, RX single that never
// ends. Then no packet is open, nothing built on that read is written, and
// the next beginPacket or parse_packet runs the bring-up again (begin with
// the last carrier, then enable_CRC if it was asked for).
extern int configured;

void wait_ms(int ms);  // ms nominal milliseconds (1300 delay passes each)
void wait_us(int us);  // us nominal microseconds (13 delay passes each)

int begin(long frequency);
BYTE read_register(BYTE address);
void write_register(BYTE address, BYTE value);
BYTE single_transfer(BYTE address, BYTE value);
void sleep(void);
void idle(void);
void set_frequency(long frequency);
void set_OCP(uint8_t mA);
void set_TX_power(int level, int outputPin);
// Payload CRC on for the packets this radio sends (read-modify-write of
// RegModemConfig2; its other fields keep their reset values). After begin;
// every later bring-up does it again.
void enable_CRC(void);

// 0 also while the chip does not answer (a bring-up was tried); then
// write, writeByte, sendString and endPacket do nothing, and return 0.
int beginPacket(int implicitHeader);
bool isTransmitting(void);
void explicitHeaderMode(void);
void implicitHeaderMode(void);
unsigned int write(const uint8_t* buffer, unsigned int size);
unsigned int writeByte(uint8_t byte);
void sendString(const char* string);
int endPacket(bool async);

#if !defined(SX1276_TX_ONLY)
// Reception: parse_packet(0) arms single reception when the chip is not
// listening and returns the length of a completed, undamaged packet (0 when
// none); available() and read() then hand its bytes out.
int parse_packet(int size);
int available(void);
int read(void);
#endif

// endPacket(false) gives up waiting for TxDone after twice the packet's time
// on air plus 20 ms (by the core timer), returns 0 and brings the chip up
// again before the next packet.

}  // namespace SX1276
