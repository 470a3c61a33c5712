// Semtech SX1276, LoRa register page: addresses and the values this system
// writes. Code-free table.
#pragma once

namespace SX1276 {

// Register addresses (7 bits; bit 7 of the SPI address byte selects write).
inline constexpr unsigned char RegFifo = 0x00;
inline constexpr unsigned char RegOpMode = 0x01;
inline constexpr unsigned char RegFrfMsb = 0x06;
inline constexpr unsigned char RegFrfMid = 0x07;
inline constexpr unsigned char RegFrfLsb = 0x08;
inline constexpr unsigned char RegPaConfig = 0x09;
inline constexpr unsigned char RegOcp = 0x0B;
inline constexpr unsigned char RegLna = 0x0C;
inline constexpr unsigned char RegFifoAddrPtr = 0x0D;
inline constexpr unsigned char RegFifoTxBaseAddr = 0x0E;
inline constexpr unsigned char RegFifoRxBaseAddr = 0x0F;
inline constexpr unsigned char RegFifoRxCurrentAddr = 0x10;
inline constexpr unsigned char RegIrqFlags = 0x12;
inline constexpr unsigned char RegRxNbBytes = 0x13;
inline constexpr unsigned char RegModemConfig1 = 0x1D;
inline constexpr unsigned char RegModemConfig2 = 0x1E;
inline constexpr unsigned char RegPayloadLength = 0x22;
inline constexpr unsigned char RegModemConfig3 = 0x26;
inline constexpr unsigned char RegVersion = 0x42;
inline constexpr unsigned char RegPaDac = 0x4D;

inline constexpr unsigned char SPI_WRITE = 0x80;  // address byte bit 7: write
inline constexpr unsigned char SPI_ADDRESS_MASK = 0x7F;

// RegOpMode: bit 7 LongRangeMode (LoRa), bits 2..0 mode. Bit 3 (low-frequency
// test registers) is kept 0 at 915 MHz.
inline constexpr unsigned char MODE_LONG_RANGE = 0x80;
inline constexpr unsigned char MODE_SLEEP = 0x00;
inline constexpr unsigned char MODE_STDBY = 0x01;
inline constexpr unsigned char MODE_TX = 0x03;
inline constexpr unsigned char MODE_RX_SINGLE = 0x06;
inline constexpr unsigned char MODE_TX_BITS = 0x03;  // bits 1..0 both set while transmitting

// RegIrqFlags: a flag is cleared by writing 1 to it.
inline constexpr unsigned char IRQ_RX_TIMEOUT = 0x80;
inline constexpr unsigned char IRQ_RX_DONE = 0x40;
inline constexpr unsigned char IRQ_PAYLOAD_CRC_ERROR = 0x20;
inline constexpr unsigned char IRQ_VALID_HEADER = 0x10;
inline constexpr unsigned char IRQ_TX_DONE = 0x08;
// CadDone, FhssChangeChannel, CadDetected: this driver never starts channel
// activity detection and never hops, so a chip it set up never raises them.
inline constexpr unsigned char IRQ_NEVER_RAISED = 0x07;

// RegModemConfig1 bit 0: implicit header (no length/CRC header on air).
inline constexpr unsigned char MODEM_CONFIG1_IMPLICIT_HEADER = 0x01;

// Reset values of the registers the driver changes by read-modify-write.
// Bring-up starts with a reset pulse, so these are what the chip holds then;
// the driver never writes the other fields, so they keep these values.
//   RegLna: LnaGain G1, no boost.
//   RegModemConfig1: 125 kHz, coding rate 4/5, explicit header.
//   RegModemConfig2: SF7, no payload CRC, SymbTimeout bits 9..8 = 0.
inline constexpr unsigned char LNA_RESET = 0x20;
inline constexpr unsigned char MODEM_CONFIG1_RESET = 0x72;
inline constexpr unsigned char MODEM_CONFIG2_RESET = 0x70;

// RegOpMode bits that read 0 in every mode this driver sets: AccessSharedReg
// (6), the reserved bits 5..4 and LowFrequencyModeOn (3).
inline constexpr unsigned char MODE_NEVER_SET_BITS = 0x78;

// RegModemConfig2 bit 2 RxPayloadCrcOn: a transmitter appends a 16-bit CRC to
// the payload and says so in the explicit header, from which the receiver
// learns to check it (PayloadCrcError).
inline constexpr unsigned char MODEM_CONFIG2_RX_PAYLOAD_CRC_ON = 0x04;

// RegLna bits 1..0: LNA boost for the high-frequency port.
inline constexpr unsigned char LNA_BOOST_HF_ON = 0x03;

// RegModemConfig3: AGC on (bit 2), low-data-rate optimisation off (bit 3).
inline constexpr unsigned char MODEM_CONFIG3_AGC_AUTO_ON = 0x04;

// RegPaConfig bit 7 selects PA_BOOST; RFO output: MaxPower 7 (bits 6..4).
inline constexpr unsigned char PA_SELECT_BOOST = 0x80;
inline constexpr unsigned char PA_RFO_MAX_POWER = 0x70;

// RegPaDac: normal PA_BOOST operation, or the +20 dBm high-power mode.
inline constexpr unsigned char PA_DAC_NORMAL = 0x84;
inline constexpr unsigned char PA_DAC_HIGH_POWER = 0x87;

// RegOcp: bit 5 OcpOn, bits 4..0 OcpTrim.
inline constexpr unsigned char OCP_ON = 0x20;
inline constexpr unsigned char OCP_TRIM_MASK = 0x1F;

inline constexpr unsigned char VERSION_SX1276 = 0x12;

// Carrier word: frf = f x 2^19 / 32 MHz (the chip's crystal).
inline constexpr unsigned long long FXOSC_HZ = 32000000ULL;
inline constexpr unsigned FRF_SHIFT = 19;

inline constexpr unsigned MAX_PAYLOAD = 255;  // RegPayloadLength is 8 bits

// Packets start at FIFO address 0 in both directions (both bases are 0).
inline constexpr unsigned char FIFO_BASE = 0x00;

}  // namespace SX1276
