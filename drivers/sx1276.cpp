#include "sx1276.h"

#include "board/cpu.h"
#include "board/pic32mx470_regs.h"
#include "board/reg.h"

namespace SX1276 {

#if !defined(SX1276_TX_ONLY)
int impHeaderMode = 0;
int packetIndex = 0;
#endif
int configured = 0;

namespace {

constexpr unsigned DELAY_PASSES_PER_US = 13;
constexpr int RESET_PULSE_MS = 10;  // NRESET low, then time for the chip to boot
constexpr int SPI_ADDRESS_SETTLE_US = 15;
constexpr int ACCESS_GAP_MS = 1;
constexpr int ASYNC_TX_WAIT_MS = 150;

// Over-current limit that goes with each PA_BOOST power range.
constexpr uint8_t OCP_NORMAL_MA = 100;
constexpr uint8_t OCP_HIGH_POWER_MA = 140;

constexpr uint32_t TICKS_PER_US = board::CORE_TIMER_HZ / 1000000;

// A chip that answers is in LoRa mode with none of the bits set that this
// driver never sets. A chip back from its power-on reset reads FSK mode
// (0x08 or 0x09: bit 7 clear); a missing one reads whatever MISO floats to,
// 0x00 or 0xFF.
bool lora_mode_clean(BYTE op) { return (op & MODE_LONG_RANGE) && (op & MODE_NEVER_SET_BITS) == 0; }

// What the driver knows the chip holds. Every read that a read-modify-write
// builds on is compared with it first: a read the chip did not answer (it is
// gone, browned out or the bus glitched) is never written back.
long carrier_hz = 0;      // of the last begin that found the chip
bool crc_wanted = false;  // enable_CRC was asked for: part of every bring-up
BYTE modem_config1 = MODEM_CONFIG1_RESET;
BYTE modem_config2 = MODEM_CONFIG2_RESET;
bool packet_open = false;
unsigned payload_length = 0;  // what RegPayloadLength holds while a packet is open

#if !defined(SX1276_TX_ONLY)
// RX single ends by itself: at its symbol time-out (100 symbols, 102 ms) or
// with a packet (at most 400 ms at these settings). One still running after
// this long never will: the chip is not the one this driver set up.
constexpr uint32_t RX_SINGLE_LIMIT_TICKS = 1000 * 1000 * TICKS_PER_US;
bool rx_watched = false;  // RegOpMode read RX single since rx_since
uint32_t rx_since = 0;
int rx_length = 0;  // RegRxNbBytes of the accepted packet (-1: not read yet)
#endif

// The chip no longer holds the set-up: no packet is open, and the next
// packet call runs the bring-up again.
void lost() {
    configured = 0;
    packet_open = false;
#if !defined(SX1276_TX_ONLY)
    rx_watched = false;
#endif
}

// A glitch on the bus spoils a few reads in a row: the bring-up is tried
// this many times in a row before the call gives up (about 100 ms while the
// chip is away: 20 ms of reset pulse and one read each).
constexpr int BRING_UP_TRIES = 4;

// The bring-up again, with what the application asked for at start.
bool ready() {
    if (configured) return true;
    if (carrier_hz == 0) return false;  // begin has never found the chip
    for (int i = 0; i < BRING_UP_TRIES && !configured; ++i) {
        if (begin(carrier_hz) == 0) continue;
        if (crc_wanted) enable_CRC();
    }
    return configured != 0;
}

// How long endPacket waits for TxDone: twice the packet's time on air at the
// settings in force (SF7, 125 kHz, 4/5, explicit header, 8 preamble
// symbols: 1.024 ms a symbol), plus 20 ms. A 10-byte packet with CRC is on
// the air 41.2 ms, a 255-byte one 400 ms.
uint32_t tx_done_limit_ticks(unsigned length) {
    const unsigned bits = 8 * length + (crc_wanted ? 16 : 0);
    const unsigned payload_symbols = 8 + (bits + 27) / 28 * 5;
    const unsigned quarter_symbols = 4 * payload_symbols + 4 * 8 + 17;  // preamble + 4.25
    const uint32_t airtime_us = quarter_symbols * 256;
    return (2 * airtime_us + 20000) * TICKS_PER_US;
}

}  // namespace

void wait_ms(int ms) {
    for (unsigned i = 0; i < static_cast<unsigned>(ms); ++i) {
        board::busy_loop(board::BUSY_LOOP_PASSES_PER_MS);
    }
}

void wait_us(int us) {
    for (unsigned i = 0; i < static_cast<unsigned>(us); ++i) {
        board::busy_loop(DELAY_PASSES_PER_US);
    }
}

BYTE single_transfer(BYTE address, BYTE value) {
    TranEnable();
    (void)SPI_IO(address);
    wait_us(SPI_ADDRESS_SETTLE_US);
    BYTE response = SPI_IO(value);
    TranDisable();
    wait_ms(ACCESS_GAP_MS);
    return response;
}

BYTE read_register(BYTE address) { return single_transfer(address & SPI_ADDRESS_MASK, 0x00); }

void write_register(BYTE address, BYTE value) { (void)single_transfer(address | SPI_WRITE, value); }

void sleep(void) { write_register(RegOpMode, MODE_LONG_RANGE | MODE_SLEEP); }

void idle(void) { write_register(RegOpMode, MODE_LONG_RANGE | MODE_STDBY); }

void set_frequency(long frequency) {
    const uint64_t frf = (static_cast<uint64_t>(frequency) << FRF_SHIFT) / FXOSC_HZ;
    write_register(RegFrfMsb, static_cast<BYTE>(frf >> 16));
    write_register(RegFrfMid, static_cast<BYTE>(frf >> 8));
    write_register(RegFrfLsb, static_cast<BYTE>(frf >> 0));
}

void set_OCP(uint8_t mA) {
    // Imax = 45 + 5 x trim up to 120 mA, -30 + 10 x trim up to 240 mA, and
    // 240 mA for trims of 27 and above. Requests below 45 mA get the lowest
    // limit, trim 0, rather than a wrapped trim.
    int OCPTrim = 27;
    if (mA <= 120) {
        OCPTrim = (mA - 45) / 5;
        if (OCPTrim < 0) OCPTrim = 0;
    } else if (mA <= 240) {
        OCPTrim = (mA + 30) / 10;
    }
    write_register(RegOcp, OCP_ON | (OCPTrim & OCP_TRIM_MASK));
}

void set_TX_power(int level, int outputPin) {
    if (outputPin == 0) {
        // RFO pin: 0..14 dBm.
        if (level < 0) {
            level = 0;
        } else if (level > 14) {
            level = 14;
        }
        write_register(RegPaConfig, PA_RFO_MAX_POWER | level);
        return;
    }
    // PA_BOOST pin: 2..17 dBm, or up to 20 dBm with the high-power DAC
    // setting (which then adds 3 dB to the programmed level).
    if (level > 17) {
        if (level > 20) level = 20;
        level = level - 3;
        write_register(RegPaDac, PA_DAC_HIGH_POWER);
        set_OCP(OCP_HIGH_POWER_MA);
    } else {
        if (level < 2) level = 2;
        write_register(RegPaDac, PA_DAC_NORMAL);
        set_OCP(OCP_NORMAL_MA);
    }
    write_register(RegPaConfig, PA_SELECT_BOOST | ((level - 2) & 0xFF));
}

void enable_CRC(void) {
    crc_wanted = true;
    if (!configured) return;  // the next bring-up does it
    const BYTE mc2 = read_register(RegModemConfig2);
    if (mc2 != modem_config2) return lost();
    modem_config2 = mc2 | MODEM_CONFIG2_RX_PAYLOAD_CRC_ON;
    write_register(RegModemConfig2, modem_config2);
}

int begin(long frequency) {
    using namespace pic32;
    lost();
    reg::write_field(TRISD, TRISD_TRISD7_MASK, TRISD_TRISD7_SHIFT, 0);
    reg::write_field(LATD, LATD_LATD7_MASK, LATD_LATD7_SHIFT, 0);
    wait_ms(RESET_PULSE_MS);
    reg::write_field(LATD, LATD_LATD7_MASK, LATD_LATD7_SHIFT, 1);
    wait_ms(RESET_PULSE_MS);

    // An absent chip reads back whatever the data line gives.
    const BYTE version = read_register(RegVersion);
    if (version != VERSION_SX1276) return 0;

    // LoRa mode can only be selected from sleep.
    sleep();
    set_frequency(frequency);
    write_register(RegFifoTxBaseAddr, 0x00);
    write_register(RegFifoRxBaseAddr, 0x00);
    // The reset pulse left RegLna at its reset value; anything else did not
    // come from the chip, and nothing is built on it.
    const BYTE lna = read_register(RegLna);
    if (lna != LNA_RESET) return 0;
    write_register(RegLna, lna | LNA_BOOST_HF_ON);
    write_register(RegModemConfig3, MODEM_CONFIG3_AGC_AUTO_ON);
    set_TX_power(17, 1);
    idle();

    carrier_hz = frequency;
    modem_config1 = MODEM_CONFIG1_RESET;
    modem_config2 = MODEM_CONFIG2_RESET;
    configured = 1;
    return 1;
}

bool isTransmitting(void) {
    const BYTE op = read_register(RegOpMode);
    if (!lora_mode_clean(op)) {
        lost();  // not transmitting anything of ours
        return false;
    }
    if ((op & MODE_TX_BITS) == MODE_TX_BITS) return true;
    if (read_register(RegIrqFlags) & IRQ_TX_DONE) write_register(RegIrqFlags, IRQ_TX_DONE);
    return false;
}

namespace {

// RegModemConfig1 bit 0 by read-modify-write, written only when the read
// gives what the chip holds.
void set_header_mode(bool implicit) {
    const BYTE mc1 = read_register(RegModemConfig1);
    if (mc1 != modem_config1) return lost();
    modem_config1 = implicit ? (mc1 | MODEM_CONFIG1_IMPLICIT_HEADER) : (mc1 & ~MODEM_CONFIG1_IMPLICIT_HEADER);
    write_register(RegModemConfig1, modem_config1);
}

}  // namespace

void explicitHeaderMode(void) {
#if !defined(SX1276_TX_ONLY)
    impHeaderMode = 0;
#endif
    set_header_mode(false);
}

void implicitHeaderMode(void) {
#if !defined(SX1276_TX_ONLY)
    impHeaderMode = 1;
#endif
    set_header_mode(true);
}

int beginPacket(int implicitHeader) {
    // A chip found without its set-up is brought up again here, at once:
    // back on the air with the next packet.
    if (!ready()) return 0;
    if (isTransmitting()) return 0;
    if (!ready()) return 0;
    idle();
    if (implicitHeader) {
        implicitHeaderMode();
    } else {
        explicitHeaderMode();
    }
    if (!configured) return 0;
    write_register(RegFifoAddrPtr, 0x00);
    write_register(RegPayloadLength, 0x00);
    payload_length = 0;
    packet_open = true;
    return 1;
}

unsigned int write(const uint8_t* buffer, unsigned int size) {
    if (!packet_open) return 0;  // no packet, or the chip went away while it was filled
    const unsigned currentLength = read_register(RegPayloadLength);
    if (currentLength != payload_length) {
        lost();
        return 0;
    }
    // Keep the payload at 255 bytes at most (compared without the sum, which
    // could wrap for a huge size).
    if (size > MAX_PAYLOAD - currentLength) size = MAX_PAYLOAD - currentLength;
    for (unsigned i = 0; i < size; ++i) write_register(RegFifo, buffer[i]);
    payload_length = (currentLength + size) & 0xFF;
    write_register(RegPayloadLength, static_cast<BYTE>(payload_length));
    return size;
}

unsigned int writeByte(uint8_t byte) { return write(&byte, 1); }

void sendString(const char* string) {
    for (const char* p = string; *p != '\0'; ++p) (void)writeByte(static_cast<uint8_t>(*p));
}

int endPacket(bool async) {
    if (!packet_open) return 0;  // nothing to send: the packet was lost with the chip
    packet_open = false;
    write_register(RegOpMode, MODE_LONG_RANGE | MODE_TX);
    if (async) {
        wait_ms(ASYNC_TX_WAIT_MS);
        return 1;
    }
    const uint32_t limit = tx_done_limit_ticks(payload_length);
    const uint32_t start = board::core_timer();
    do {
        if (read_register(RegIrqFlags) & IRQ_TX_DONE) {
            write_register(RegIrqFlags, IRQ_TX_DONE);
            return 1;
        }
    } while (board::core_timer() - start < limit);
    // The radio never reported the end of the packet: it lost power or went
    // away while sending. Stop the transmitter, say the packet was not
    // confirmed, and bring the chip up again before the next packet.
    idle();
    lost();
    return 0;
}

#if !defined(SX1276_TX_ONLY)

int parse_packet(int size) {
    int packetLength = 0;
    // A chip found without its set-up is brought up again here; the call
    // after it arms reception.
    if (!ready()) return 0;
    const BYTE irqFlags = read_register(RegIrqFlags);
    // Flags this driver never gives cause for: not the chip's.
    if (irqFlags & IRQ_NEVER_RAISED) {
        lost();
        return 0;
    }
    if (size > 0) {
        implicitHeaderMode();
        if (configured) write_register(RegPayloadLength, static_cast<BYTE>(size & 0xFF));
    } else {
        explicitHeaderMode();
    }
    // RegModemConfig1 did not read as the chip holds it: the flags read just
    // before are not the chip's either, and are not written back.
    if (!configured) return 0;
    // Clear every flag found set (RxTimeout, ValidHeader, TxDone included).
    write_register(RegIrqFlags, irqFlags);

    if ((irqFlags & IRQ_RX_DONE) && !(irqFlags & IRQ_PAYLOAD_CRC_ERROR)) {
        packetIndex = 0;
        packetLength = impHeaderMode ? read_register(RegPayloadLength) : read_register(RegRxNbBytes);
        // RX single writes its packet from the RX base on.
        const BYTE start = read_register(RegFifoRxCurrentAddr);
        if (start != FIFO_BASE) {
            lost();
            return 0;
        }
        write_register(RegFifoAddrPtr, start);
        idle();
        rx_length = impHeaderMode ? -1 : packetLength;  // implicit: the first count read
        rx_watched = false;
        return packetLength;
    }
    const BYTE op = read_register(RegOpMode);
    if (!lora_mode_clean(op)) {
        lost();
    } else if (op != (MODE_LONG_RANGE | MODE_RX_SINGLE)) {
        // Not listening (after set-up, a transmission, an accepted or damaged
        // packet, or a time-out): listen again, into the same FIFO area.
        write_register(RegFifoAddrPtr, 0x00);
        write_register(RegOpMode, MODE_LONG_RANGE | MODE_RX_SINGLE);
        rx_watched = true;
        rx_since = board::core_timer();
    } else if (!rx_watched) {
        rx_watched = true;
        rx_since = board::core_timer();
    } else if (board::core_timer() - rx_since > RX_SINGLE_LIMIT_TICKS) {
        lost();  // a reception that never ends
    }
    return packetLength;
}

int available(void) {
    if (!configured) return 0;
    const int n = read_register(RegRxNbBytes);
    // The accepted packet's length does not change until the next reception:
    // another value is not the chip's, and nothing more is read.
    if (rx_length < 0) rx_length = n;
    if (n != rx_length) {
        lost();
        return 0;
    }
    return n - packetIndex;
}

int read(void) {
    if (available() <= 0) return -1;
    packetIndex++;
    return read_register(RegFifo);
}

#endif

}  // namespace SX1276
