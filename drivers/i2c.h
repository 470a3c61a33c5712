// I2C1 as the only master on a bus with one device. Six blocking
// primitives; callers build every transaction from them and pass the address
// byte (7-bit address << 1, bit 0 = read) like any other byte.
#pragma once

typedef unsigned char BYTE;

void config_I2C(void);
void startI2C1(void);   // START
void rstartI2C1(void);  // repeated START
BYTE putI2C1(BYTE C);   // send a byte; 0 = acknowledged, 1 = not
void stopI2C1(void);    // STOP
BYTE getI2C1(BYTE C);   // receive a byte, then ACK (bit 0 of C = 0) or NACK (1)
