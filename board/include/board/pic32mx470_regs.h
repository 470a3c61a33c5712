// PIC32MX470F512H special function registers: addresses and fields.
//
// Code-free tables. Addresses are kseg1 (uncached) virtual addresses, as the
// firmware uses them; the physical address is the kseg1 address minus
// 0xA0000000 (PHYS()). Every SFR is 32 bits wide. Registers marked "(+SCI)"
// have CLR/SET/INV twins at +0x4/+0x8/+0xC; the firmware never uses them.
//
// Field names follow the datasheet; each field has a _SHIFT (bit position)
// and a _MASK (the field in place). Reset values are the chip's POR values.
#pragma once

#include <stdint.h>

namespace pic32 {

using Addr = uint32_t;

inline constexpr Addr KSEG1_BASE = 0xA0000000;
constexpr Addr PHYS(Addr kseg1) { return kseg1 - KSEG1_BASE; }

inline constexpr Addr SCI_CLR = 0x4;  // write-1-to-clear twin
inline constexpr Addr SCI_SET = 0x8;  // write-1-to-set twin
inline constexpr Addr SCI_INV = 0xC;  // write-1-to-invert twin

// ---------------------------------------------------------------- UART1/2 --
inline constexpr Addr U1MODE = 0xBF806000;   // (+SCI) reset 0x00000000
inline constexpr Addr U1STA = 0xBF806010;    // (+SCI) reset 0x00000110
inline constexpr Addr U1TXREG = 0xBF806020;  // write queues one character
inline constexpr Addr U1RXREG = 0xBF806030;  // read takes the oldest character
inline constexpr Addr U1BRG = 0xBF806040;    // (+SCI) reset 0
inline constexpr Addr U2MODE = 0xBF806200;
inline constexpr Addr U2STA = 0xBF806210;
inline constexpr Addr U2TXREG = 0xBF806220;
inline constexpr Addr U2RXREG = 0xBF806230;
inline constexpr Addr U2BRG = 0xBF806240;
inline constexpr Addr UART_INSTANCE_STRIDE = 0x200;

// UxMODE
inline constexpr uint32_t UxMODE_ON_SHIFT = 15;  // module enable
inline constexpr uint32_t UxMODE_ON_MASK = 0x00008000;
inline constexpr uint32_t UxMODE_UARTEN_SHIFT = 15;  // second name of ON
inline constexpr uint32_t UxMODE_UARTEN_MASK = 0x00008000;
inline constexpr uint32_t UxMODE_SIDL_SHIFT = 13;
inline constexpr uint32_t UxMODE_SIDL_MASK = 0x00002000;
inline constexpr uint32_t UxMODE_IREN_SHIFT = 12;
inline constexpr uint32_t UxMODE_IREN_MASK = 0x00001000;
inline constexpr uint32_t UxMODE_RTSMD_SHIFT = 11;
inline constexpr uint32_t UxMODE_RTSMD_MASK = 0x00000800;
inline constexpr uint32_t UxMODE_UEN_SHIFT = 8;  // 0: only UxTX/UxRX pins
inline constexpr uint32_t UxMODE_UEN_MASK = 0x00000300;
inline constexpr uint32_t UxMODE_WAKE_SHIFT = 7;
inline constexpr uint32_t UxMODE_WAKE_MASK = 0x00000080;
inline constexpr uint32_t UxMODE_LPBACK_SHIFT = 6;
inline constexpr uint32_t UxMODE_LPBACK_MASK = 0x00000040;
inline constexpr uint32_t UxMODE_ABAUD_SHIFT = 5;
inline constexpr uint32_t UxMODE_ABAUD_MASK = 0x00000020;
inline constexpr uint32_t UxMODE_RXINV_SHIFT = 4;
inline constexpr uint32_t UxMODE_RXINV_MASK = 0x00000010;
inline constexpr uint32_t UxMODE_BRGH_SHIFT = 3;  // 1: 4 clocks per bit
inline constexpr uint32_t UxMODE_BRGH_MASK = 0x00000008;
inline constexpr uint32_t UxMODE_PDSEL_SHIFT = 1;  // 0: 8 data bits, no parity
inline constexpr uint32_t UxMODE_PDSEL_MASK = 0x00000006;
inline constexpr uint32_t UxMODE_STSEL_SHIFT = 0;  // 0: one stop bit
inline constexpr uint32_t UxMODE_STSEL_MASK = 0x00000001;

// UxSTA
inline constexpr uint32_t UxSTA_UTXISEL_SHIFT = 14;
inline constexpr uint32_t UxSTA_UTXISEL_MASK = 0x0000C000;
inline constexpr uint32_t UxSTA_UTXINV_SHIFT = 13;
inline constexpr uint32_t UxSTA_UTXINV_MASK = 0x00002000;
inline constexpr uint32_t UxSTA_URXEN_SHIFT = 12;  // receiver enable
inline constexpr uint32_t UxSTA_URXEN_MASK = 0x00001000;
inline constexpr uint32_t UxSTA_UTXBRK_SHIFT = 11;
inline constexpr uint32_t UxSTA_UTXBRK_MASK = 0x00000800;
inline constexpr uint32_t UxSTA_UTXEN_SHIFT = 10;  // transmitter enable
inline constexpr uint32_t UxSTA_UTXEN_MASK = 0x00000400;
inline constexpr uint32_t UxSTA_UTXBF_SHIFT = 9;  // transmit FIFO full (read-only)
inline constexpr uint32_t UxSTA_UTXBF_MASK = 0x00000200;
inline constexpr uint32_t UxSTA_TRMT_SHIFT = 8;  // shift register empty (read-only)
inline constexpr uint32_t UxSTA_TRMT_MASK = 0x00000100;
inline constexpr uint32_t UxSTA_URXISEL_SHIFT = 6;
inline constexpr uint32_t UxSTA_URXISEL_MASK = 0x000000C0;
inline constexpr uint32_t UxSTA_ADDEN_SHIFT = 5;
inline constexpr uint32_t UxSTA_ADDEN_MASK = 0x00000020;
inline constexpr uint32_t UxSTA_RIDLE_SHIFT = 4;  // receiver idle (read-only)
inline constexpr uint32_t UxSTA_RIDLE_MASK = 0x00000010;
inline constexpr uint32_t UxSTA_PERR_SHIFT = 3;  // parity error (read-only)
inline constexpr uint32_t UxSTA_PERR_MASK = 0x00000008;
inline constexpr uint32_t UxSTA_FERR_SHIFT = 2;  // framing error (read-only)
inline constexpr uint32_t UxSTA_FERR_MASK = 0x00000004;
inline constexpr uint32_t UxSTA_OERR_SHIFT = 1;  // receive overrun (clear-only)
inline constexpr uint32_t UxSTA_OERR_MASK = 0x00000002;
inline constexpr uint32_t UxSTA_URXDA_SHIFT = 0;  // receive data available (read-only)
inline constexpr uint32_t UxSTA_URXDA_MASK = 0x00000001;

inline constexpr uint32_t UxTXREG_DATA_MASK = 0x000001FF;  // 9-bit data
inline constexpr uint32_t UxRXREG_DATA_MASK = 0x000001FF;
inline constexpr uint32_t UxBRG_BRG_MASK = 0x0000FFFF;

// ------------------------------------------------------------------- SPI1 --
inline constexpr Addr SPI1CON = 0xBF805800;   // (+SCI) reset 0
inline constexpr Addr SPI1STAT = 0xBF805810;  // (+SCI; only SPIROV is writable) reset 0
inline constexpr Addr SPI1BUF = 0xBF805820;   // write starts an exchange, read takes the byte
inline constexpr Addr SPI1BRG = 0xBF805830;   // (+SCI) SCK = PBCLK / (2 * (BRG + 1))
inline constexpr Addr SPI1CON2 = 0xBF805840;  // (+SCI)

// SPI1CON
inline constexpr uint32_t SPIxCON_FRMEN_SHIFT = 31;  // framed mode
inline constexpr uint32_t SPIxCON_FRMEN_MASK = 0x80000000;
inline constexpr uint32_t SPIxCON_FRMSYNC_SHIFT = 30;
inline constexpr uint32_t SPIxCON_FRMSYNC_MASK = 0x40000000;
inline constexpr uint32_t SPIxCON_FRMPOL_SHIFT = 29;
inline constexpr uint32_t SPIxCON_FRMPOL_MASK = 0x20000000;
inline constexpr uint32_t SPIxCON_MSSEN_SHIFT = 28;  // hardware slave select (master)
inline constexpr uint32_t SPIxCON_MSSEN_MASK = 0x10000000;
inline constexpr uint32_t SPIxCON_FRMSYPW_SHIFT = 27;
inline constexpr uint32_t SPIxCON_FRMSYPW_MASK = 0x08000000;
inline constexpr uint32_t SPIxCON_FRMCNT_SHIFT = 24;
inline constexpr uint32_t SPIxCON_FRMCNT_MASK = 0x07000000;
inline constexpr uint32_t SPIxCON_MCLKSEL_SHIFT = 23;  // 0: bit clock from PBCLK
inline constexpr uint32_t SPIxCON_MCLKSEL_MASK = 0x00800000;
inline constexpr uint32_t SPIxCON_SPIFE_SHIFT = 17;
inline constexpr uint32_t SPIxCON_SPIFE_MASK = 0x00020000;
inline constexpr uint32_t SPIxCON_ENHBUF_SHIFT = 16;  // enhanced (FIFO) buffer
inline constexpr uint32_t SPIxCON_ENHBUF_MASK = 0x00010000;
inline constexpr uint32_t SPIxCON_ON_SHIFT = 15;  // module enable
inline constexpr uint32_t SPIxCON_ON_MASK = 0x00008000;
inline constexpr uint32_t SPIxCON_SIDL_SHIFT = 13;
inline constexpr uint32_t SPIxCON_SIDL_MASK = 0x00002000;
inline constexpr uint32_t SPIxCON_DISSDO_SHIFT = 12;
inline constexpr uint32_t SPIxCON_DISSDO_MASK = 0x00001000;
inline constexpr uint32_t SPIxCON_MODE32_SHIFT = 11;
inline constexpr uint32_t SPIxCON_MODE32_MASK = 0x00000800;
inline constexpr uint32_t SPIxCON_MODE16_SHIFT = 10;
inline constexpr uint32_t SPIxCON_MODE16_MASK = 0x00000400;
inline constexpr uint32_t SPIxCON_SMP_SHIFT = 9;  // 0: input sampled mid data time
inline constexpr uint32_t SPIxCON_SMP_MASK = 0x00000200;
inline constexpr uint32_t SPIxCON_CKE_SHIFT = 8;  // 1: output changes active->idle
inline constexpr uint32_t SPIxCON_CKE_MASK = 0x00000100;
inline constexpr uint32_t SPIxCON_SSEN_SHIFT = 7;
inline constexpr uint32_t SPIxCON_SSEN_MASK = 0x00000080;
inline constexpr uint32_t SPIxCON_CKP_SHIFT = 6;  // 0: clock idles low
inline constexpr uint32_t SPIxCON_CKP_MASK = 0x00000040;
inline constexpr uint32_t SPIxCON_MSTEN_SHIFT = 5;  // 1: master
inline constexpr uint32_t SPIxCON_MSTEN_MASK = 0x00000020;
inline constexpr uint32_t SPIxCON_DISSDI_SHIFT = 4;
inline constexpr uint32_t SPIxCON_DISSDI_MASK = 0x00000010;
inline constexpr uint32_t SPIxCON_STXISEL_SHIFT = 2;
inline constexpr uint32_t SPIxCON_STXISEL_MASK = 0x0000000C;
inline constexpr uint32_t SPIxCON_SRXISEL_SHIFT = 0;
inline constexpr uint32_t SPIxCON_SRXISEL_MASK = 0x00000003;

// SPI1STAT
inline constexpr uint32_t SPIxSTAT_RXBUFELM_SHIFT = 24;
inline constexpr uint32_t SPIxSTAT_RXBUFELM_MASK = 0x1F000000;
inline constexpr uint32_t SPIxSTAT_TXBUFELM_SHIFT = 16;
inline constexpr uint32_t SPIxSTAT_TXBUFELM_MASK = 0x001F0000;
inline constexpr uint32_t SPIxSTAT_FRMERR_SHIFT = 12;
inline constexpr uint32_t SPIxSTAT_FRMERR_MASK = 0x00001000;
inline constexpr uint32_t SPIxSTAT_SPIBUSY_SHIFT = 11;  // exchange in progress
inline constexpr uint32_t SPIxSTAT_SPIBUSY_MASK = 0x00000800;
inline constexpr uint32_t SPIxSTAT_SPITUR_SHIFT = 8;
inline constexpr uint32_t SPIxSTAT_SPITUR_MASK = 0x00000100;
inline constexpr uint32_t SPIxSTAT_SRMT_SHIFT = 7;  // shift register empty
inline constexpr uint32_t SPIxSTAT_SRMT_MASK = 0x00000080;
inline constexpr uint32_t SPIxSTAT_SPIROV_SHIFT = 6;  // receive overflow (write 0 clears)
inline constexpr uint32_t SPIxSTAT_SPIROV_MASK = 0x00000040;
inline constexpr uint32_t SPIxSTAT_SPIRBE_SHIFT = 5;
inline constexpr uint32_t SPIxSTAT_SPIRBE_MASK = 0x00000020;
inline constexpr uint32_t SPIxSTAT_SPITBE_SHIFT = 3;  // transmit buffer empty
inline constexpr uint32_t SPIxSTAT_SPITBE_MASK = 0x00000008;
inline constexpr uint32_t SPIxSTAT_SPITBF_SHIFT = 1;  // transmit buffer full
inline constexpr uint32_t SPIxSTAT_SPITBF_MASK = 0x00000002;
inline constexpr uint32_t SPIxSTAT_SPIRBF_SHIFT = 0;  // receive buffer full
inline constexpr uint32_t SPIxSTAT_SPIRBF_MASK = 0x00000001;

inline constexpr uint32_t SPIxBRG_BRG_MASK = 0x00001FFF;  // 13 bits

// ------------------------------------------------------------------- I2C1 --
inline constexpr Addr I2C1CON = 0xBF805000;   // (+SCI) reset 0x00001000
inline constexpr Addr I2C1STAT = 0xBF805010;  // (+SCI) reset 0
inline constexpr Addr I2C1ADD = 0xBF805020;
inline constexpr Addr I2C1MSK = 0xBF805030;
inline constexpr Addr I2C1BRG = 0xBF805040;  // (+SCI) 12 bits
inline constexpr Addr I2C1TRN = 0xBF805050;  // write starts a byte transmission
inline constexpr Addr I2C1RCV = 0xBF805060;  // read-only, reading clears RBF

// I2C1CON
inline constexpr uint32_t I2CxCON_ON_SHIFT = 15;
inline constexpr uint32_t I2CxCON_ON_MASK = 0x00008000;
inline constexpr uint32_t I2CxCON_SIDL_SHIFT = 13;
inline constexpr uint32_t I2CxCON_SIDL_MASK = 0x00002000;
inline constexpr uint32_t I2CxCON_SCLREL_SHIFT = 12;
inline constexpr uint32_t I2CxCON_SCLREL_MASK = 0x00001000;
inline constexpr uint32_t I2CxCON_STRICT_SHIFT = 11;
inline constexpr uint32_t I2CxCON_STRICT_MASK = 0x00000800;
inline constexpr uint32_t I2CxCON_A10M_SHIFT = 10;
inline constexpr uint32_t I2CxCON_A10M_MASK = 0x00000400;
inline constexpr uint32_t I2CxCON_DISSLW_SHIFT = 9;
inline constexpr uint32_t I2CxCON_DISSLW_MASK = 0x00000200;
inline constexpr uint32_t I2CxCON_SMEN_SHIFT = 8;
inline constexpr uint32_t I2CxCON_SMEN_MASK = 0x00000100;
inline constexpr uint32_t I2CxCON_GCEN_SHIFT = 7;
inline constexpr uint32_t I2CxCON_GCEN_MASK = 0x00000080;
inline constexpr uint32_t I2CxCON_STREN_SHIFT = 6;
inline constexpr uint32_t I2CxCON_STREN_MASK = 0x00000040;
inline constexpr uint32_t I2CxCON_ACKDT_SHIFT = 5;  // 0: ACK, 1: NACK
inline constexpr uint32_t I2CxCON_ACKDT_MASK = 0x00000020;
inline constexpr uint32_t I2CxCON_ACKEN_SHIFT = 4;  // send the acknowledge bit
inline constexpr uint32_t I2CxCON_ACKEN_MASK = 0x00000010;
inline constexpr uint32_t I2CxCON_RCEN_SHIFT = 3;  // receive one byte
inline constexpr uint32_t I2CxCON_RCEN_MASK = 0x00000008;
inline constexpr uint32_t I2CxCON_PEN_SHIFT = 2;  // STOP
inline constexpr uint32_t I2CxCON_PEN_MASK = 0x00000004;
inline constexpr uint32_t I2CxCON_RSEN_SHIFT = 1;  // repeated START
inline constexpr uint32_t I2CxCON_RSEN_MASK = 0x00000002;
inline constexpr uint32_t I2CxCON_SEN_SHIFT = 0;  // START
inline constexpr uint32_t I2CxCON_SEN_MASK = 0x00000001;
inline constexpr uint32_t I2CxCON_EVENTS_MASK = 0x0000001F;  // SEN..ACKEN: idle when all 0

// I2C1STAT
inline constexpr uint32_t I2CxSTAT_ACKSTAT_SHIFT = 15;  // 1: slave did not acknowledge
inline constexpr uint32_t I2CxSTAT_ACKSTAT_MASK = 0x00008000;
inline constexpr uint32_t I2CxSTAT_TRSTAT_SHIFT = 14;  // master transmit in progress
inline constexpr uint32_t I2CxSTAT_TRSTAT_MASK = 0x00004000;
inline constexpr uint32_t I2CxSTAT_BCL_SHIFT = 10;
inline constexpr uint32_t I2CxSTAT_BCL_MASK = 0x00000400;
inline constexpr uint32_t I2CxSTAT_GCSTAT_SHIFT = 9;
inline constexpr uint32_t I2CxSTAT_GCSTAT_MASK = 0x00000200;
inline constexpr uint32_t I2CxSTAT_ADD10_SHIFT = 8;
inline constexpr uint32_t I2CxSTAT_ADD10_MASK = 0x00000100;
inline constexpr uint32_t I2CxSTAT_IWCOL_SHIFT = 7;
inline constexpr uint32_t I2CxSTAT_IWCOL_MASK = 0x00000080;
inline constexpr uint32_t I2CxSTAT_I2COV_SHIFT = 6;
inline constexpr uint32_t I2CxSTAT_I2COV_MASK = 0x00000040;
inline constexpr uint32_t I2CxSTAT_D_A_SHIFT = 5;
inline constexpr uint32_t I2CxSTAT_D_A_MASK = 0x00000020;
inline constexpr uint32_t I2CxSTAT_P_SHIFT = 4;
inline constexpr uint32_t I2CxSTAT_P_MASK = 0x00000010;
inline constexpr uint32_t I2CxSTAT_S_SHIFT = 3;
inline constexpr uint32_t I2CxSTAT_S_MASK = 0x00000008;
inline constexpr uint32_t I2CxSTAT_R_W_SHIFT = 2;
inline constexpr uint32_t I2CxSTAT_R_W_MASK = 0x00000004;
inline constexpr uint32_t I2CxSTAT_RBF_SHIFT = 1;  // receive buffer full
inline constexpr uint32_t I2CxSTAT_RBF_MASK = 0x00000002;
inline constexpr uint32_t I2CxSTAT_TBF_SHIFT = 0;
inline constexpr uint32_t I2CxSTAT_TBF_MASK = 0x00000001;

inline constexpr uint32_t I2CxBRG_BRG_MASK = 0x00000FFF;
inline constexpr uint32_t I2CxTRN_DATA_MASK = 0x000000FF;
inline constexpr uint32_t I2CxRCV_DATA_MASK = 0x000000FF;

// -------------------------------------------------------- I/O ports B..F --
// Each port block: ANSEL +0x00, TRIS +0x10, PORT +0x20, LAT +0x30, ODC +0x40,
// CNPU +0x50, CNPD +0x60 (all +SCI). Bit n is pin Rxn. There is no port A
// on the 64-pin part.
inline constexpr Addr PORTB_BASE = 0xBF886100;
inline constexpr Addr PORTC_BASE = 0xBF886200;
inline constexpr Addr PORTD_BASE = 0xBF886300;
inline constexpr Addr PORTE_BASE = 0xBF886400;
inline constexpr Addr PORTF_BASE = 0xBF886500;
inline constexpr Addr PORT_BLOCK_STRIDE = 0x100;
inline constexpr Addr PORT_ANSEL_OFFSET = 0x00;
inline constexpr Addr PORT_TRIS_OFFSET = 0x10;
inline constexpr Addr PORT_PORT_OFFSET = 0x20;
inline constexpr Addr PORT_LAT_OFFSET = 0x30;
inline constexpr Addr PORT_ODC_OFFSET = 0x40;
inline constexpr Addr PORT_CNPU_OFFSET = 0x50;
inline constexpr Addr PORT_CNPD_OFFSET = 0x60;

inline constexpr Addr ANSELB = 0xBF886100;  // reset 0xFFFF: RB0..RB15 analog
inline constexpr Addr TRISB = 0xBF886110;
inline constexpr Addr PORTB = 0xBF886120;
inline constexpr Addr LATB = 0xBF886130;
inline constexpr Addr ODCB = 0xBF886140;
inline constexpr Addr ANSELC = 0xBF886200;  // no ADC channel on port C; clearing is harmless
inline constexpr Addr TRISC = 0xBF886210;
inline constexpr Addr PORTC = 0xBF886220;
inline constexpr Addr LATC = 0xBF886230;
inline constexpr Addr ODCC = 0xBF886240;
inline constexpr Addr ANSELD = 0xBF886300;  // reset 0x000E: RD1..RD3 analog
inline constexpr Addr TRISD = 0xBF886310;
inline constexpr Addr PORTD = 0xBF886320;
inline constexpr Addr LATD = 0xBF886330;
inline constexpr Addr ODCD = 0xBF886340;
inline constexpr Addr ANSELE = 0xBF886400;  // reset 0x00F4
inline constexpr Addr TRISE = 0xBF886410;
inline constexpr Addr PORTE = 0xBF886420;
inline constexpr Addr LATE = 0xBF886430;
inline constexpr Addr ODCE = 0xBF886440;
inline constexpr Addr ANSELF = 0xBF886500;  // port F has no analog pins
inline constexpr Addr TRISF = 0xBF886510;
inline constexpr Addr PORTF = 0xBF886520;
inline constexpr Addr LATF = 0xBF886530;
inline constexpr Addr ODCF = 0xBF886540;

// Pins the firmware names.
inline constexpr uint32_t TRISD_TRISD4_SHIFT = 4;  // RD4: SX1276 chip select (NSS)
inline constexpr uint32_t TRISD_TRISD4_MASK = 0x00000010;
inline constexpr uint32_t TRISD_TRISD7_SHIFT = 7;  // RD7: SX1276 reset (NRESET)
inline constexpr uint32_t TRISD_TRISD7_MASK = 0x00000080;
inline constexpr uint32_t LATD_LATD4_SHIFT = 4;
inline constexpr uint32_t LATD_LATD4_MASK = 0x00000010;
inline constexpr uint32_t LATD_LATD7_SHIFT = 7;
inline constexpr uint32_t LATD_LATD7_MASK = 0x00000080;

// ---------------------------------------------------- peripheral pin select --
// Input function registers pick a pin by code; output registers pick a
// function for their pin by code. 0 in an output register: plain port pin.
inline constexpr Addr U1RXR = 0xBF80FA50;
inline constexpr Addr U2RXR = 0xBF80FA58;
inline constexpr Addr SDI1R = 0xBF80FA84;
inline constexpr Addr RPD5R = 0xBF80FBD4;
inline constexpr Addr RPE5R = 0xBF80FC14;
inline constexpr Addr RPF0R = 0xBF80FC40;
inline constexpr uint32_t PPS_CODE_SHIFT = 0;
inline constexpr uint32_t PPS_CODE_MASK = 0x0000000F;

inline constexpr uint32_t U1RXR_RPF1 = 4;  // U1RX from RF1
inline constexpr uint32_t U2RXR_RPB9 = 5;  // U2RX from RB9
inline constexpr uint32_t SDI1R_RPD3 = 0;  // SDI1 from RD3
inline constexpr uint32_t RPF0R_U1TX = 3;  // RF0 carries U1TX
inline constexpr uint32_t RPE5R_U2TX = 1;  // RE5 carries U2TX
inline constexpr uint32_t RPD5R_SDO1 = 8;  // RD5 carries SDO1

// --------------------------------------------------- interrupt controller --
inline constexpr Addr INTCON = 0xBF881000;  // (+SCI) reset 0
inline constexpr Addr INTSTAT = 0xBF881010;
inline constexpr Addr IFS1 = 0xBF881040;
inline constexpr Addr IEC1 = 0xBF881070;
inline constexpr uint32_t INTCON_SS0_SHIFT = 16;
inline constexpr uint32_t INTCON_SS0_MASK = 0x00010000;
inline constexpr uint32_t INTCON_MVEC_SHIFT = 12;  // 1: multi-vector mode
inline constexpr uint32_t INTCON_MVEC_MASK = 0x00001000;
inline constexpr uint32_t INTCON_TPC_SHIFT = 8;
inline constexpr uint32_t INTCON_TPC_MASK = 0x00000700;
inline constexpr uint32_t INTCON_INTEP_SHIFT = 0;
inline constexpr uint32_t INTCON_INTEP_MASK = 0x0000001F;

// ------------------------------------------- reset, unlock, configuration --
inline constexpr Addr CFGCON = 0xBF80F200;  // reset 0x00000008
inline constexpr Addr DEVID = 0xBF80F220;   // PIC32MX470F512H: 0x0580A053 (bits 31:28 revision)
inline constexpr Addr SYSKEY = 0xBF80F230;
inline constexpr Addr RCON = 0xBF80F600;    // (+SCI) POR value 0x00000003
inline constexpr Addr RSWRST = 0xBF80F610;  // (+SCI)

inline constexpr uint32_t CFGCON_IOLOCK_SHIFT = 13;
inline constexpr uint32_t CFGCON_IOLOCK_MASK = 0x00002000;
inline constexpr uint32_t CFGCON_PMDLOCK_SHIFT = 12;
inline constexpr uint32_t CFGCON_PMDLOCK_MASK = 0x00001000;
inline constexpr uint32_t CFGCON_JTAGEN_SHIFT = 3;
inline constexpr uint32_t CFGCON_JTAGEN_MASK = 0x00000008;

inline constexpr uint32_t DEVID_PIC32MX470F512H = 0x0580A053;
inline constexpr uint32_t DEVID_DEVICE_MASK = 0x0FFFFFFF;

// System unlock: SYSKEY = 0 (lock), then KEY1, then KEY2, back to back.
inline constexpr uint32_t SYSKEY_LOCK = 0x00000000;
inline constexpr uint32_t SYSKEY_KEY1 = 0xAA996655;
inline constexpr uint32_t SYSKEY_KEY2 = 0x556699AA;

inline constexpr uint32_t RCON_HVDR_MASK = 0x20000000;
inline constexpr uint32_t RCON_CMR_MASK = 0x00000200;
inline constexpr uint32_t RCON_VREGS_MASK = 0x00000100;
inline constexpr uint32_t RCON_EXTR_MASK = 0x00000080;
inline constexpr uint32_t RCON_SWR_SHIFT = 6;  // software reset happened
inline constexpr uint32_t RCON_SWR_MASK = 0x00000040;
inline constexpr uint32_t RCON_WDTO_MASK = 0x00000010;
inline constexpr uint32_t RCON_SLEEP_MASK = 0x00000008;
inline constexpr uint32_t RCON_IDLE_MASK = 0x00000004;
inline constexpr uint32_t RCON_BOR_MASK = 0x00000002;
inline constexpr uint32_t RCON_POR_MASK = 0x00000001;

// Setting SWRST arms the reset; the following read of RSWRST fires it.
inline constexpr uint32_t RSWRST_SWRST_SHIFT = 0;
inline constexpr uint32_t RSWRST_SWRST_MASK = 0x00000001;

// --------------------------------------------------- flash / prefetch cache --
inline constexpr Addr CHECON = 0xBF884000;  // reset 0x00000007
inline constexpr uint32_t CHECON_CHECOH_SHIFT = 16;
inline constexpr uint32_t CHECON_CHECOH_MASK = 0x00010000;
inline constexpr uint32_t CHECON_DCSZ_SHIFT = 8;
inline constexpr uint32_t CHECON_DCSZ_MASK = 0x00000300;
inline constexpr uint32_t CHECON_PREFEN_SHIFT = 4;  // 0: predictive prefetch off
inline constexpr uint32_t CHECON_PREFEN_MASK = 0x00000030;
inline constexpr uint32_t CHECON_PFMWS_SHIFT = 0;  // flash wait states (reset 7)
inline constexpr uint32_t CHECON_PFMWS_MASK = 0x00000007;

// ------------------------------------------------------------ memory map --
inline constexpr Addr BOOT_FLASH_PHYS = 0x1FC00000;  // 12 KB incl. configuration words
inline constexpr Addr BOOT_FLASH_SIZE = 0x00003000;
inline constexpr Addr PROGRAM_FLASH_PHYS = 0x1D000000;
inline constexpr Addr PROGRAM_FLASH_SIZE = 0x00080000;  // 512 KB
inline constexpr Addr RAM_PHYS = 0x00000000;
inline constexpr Addr RAM_SIZE = 0x00020000;  // 128 KB
inline constexpr Addr SFR_PHYS = 0x1F800000;
inline constexpr Addr SFR_SIZE = 0x00100000;

inline constexpr Addr RESET_VECTOR = 0xBFC00000;
inline constexpr Addr BEV_EXCEPTION_VECTOR = 0xBFC00380;  // general exception, Status.BEV = 1
inline constexpr Addr BEV_INTERRUPT_VECTOR = 0xBFC00400;  // Cause.IV = 1, Status.BEV = 1
inline constexpr Addr DEBUG_VECTOR = 0xBFC00480;          // EJTAG debug exception

// Configuration words, top of boot flash.
inline constexpr Addr DEVCFG3 = 0xBFC02FF0;
inline constexpr Addr DEVCFG2 = 0xBFC02FF4;
inline constexpr Addr DEVCFG1 = 0xBFC02FF8;
inline constexpr Addr DEVCFG0 = 0xBFC02FFC;

// Reserved for an attached in-circuit debugger (debugger builds only).
inline constexpr Addr DEBUG_EXEC_BEGIN = 0xBFC02000;  // debug executive, up to the config words
inline constexpr Addr DEBUG_EXEC_END = 0xBFC02FF0;
inline constexpr Addr DEBUG_RAM_SIZE = 0x00000200;  // first 512 bytes of RAM

}  // namespace pic32
