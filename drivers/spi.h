// SPI link to the SX1276: SPI1 as bus master in mode 0, 8-bit frames, with
// the radio's chip select (NSS, RD4) driven as a plain port pin.
#pragma once

typedef unsigned char BYTE;

void config_SPI(void);
void TranEnable(void);   // chip select low: transaction open
void TranDisable(void);  // chip select high: transaction closed
BYTE SPI_IO(BYTE o);     // one full-duplex byte exchange
