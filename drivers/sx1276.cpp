#include "sx1276.h"

#include "board/cpu.h"
#include "board/pic32mx470_regs.h"
#include "board/reg.h"

namespace SX1276 {

#if !defined(SX1276_TX_ONLY)
int impHeaderMode = 0;
int packetIndex = 0;
#endif

namespace {

constexpr unsigned DELAY_PASSES_PER_US = 13;
constexpr int RESET_PULSE_MS = 10;  // NRESET low, then time for the chip to boot
constexpr int SPI_ADDRESS_SETTLE_US = 15;
constexpr int ACCESS_GAP_MS = 1;
constexpr int ASYNC_TX_WAIT_MS = 150;

// Over-current limit that goes with each PA_BOOST power range.
constexpr uint8_t OCP_NORMAL_MA = 100;
constexpr uint8_t OCP_HIGH_POWER_MA = 140;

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
    write_register(RegModemConfig2, read_register(RegModemConfig2) | MODEM_CONFIG2_RX_PAYLOAD_CRC_ON);
}

int begin(long frequency) {
    using namespace pic32;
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
    write_register(RegLna, read_register(RegLna) | LNA_BOOST_HF_ON);
    write_register(RegModemConfig3, MODEM_CONFIG3_AGC_AUTO_ON);
    set_TX_power(17, 1);
    idle();
    return 1;
}

bool isTransmitting(void) {
    if ((read_register(RegOpMode) & MODE_TX_BITS) == MODE_TX_BITS) return true;
    if (read_register(RegIrqFlags) & IRQ_TX_DONE) write_register(RegIrqFlags, IRQ_TX_DONE);
    return false;
}

void explicitHeaderMode(void) {
#if !defined(SX1276_TX_ONLY)
    impHeaderMode = 0;
#endif
    write_register(RegModemConfig1, read_register(RegModemConfig1) & ~MODEM_CONFIG1_IMPLICIT_HEADER);
}

void implicitHeaderMode(void) {
#if !defined(SX1276_TX_ONLY)
    impHeaderMode = 1;
#endif
    write_register(RegModemConfig1, read_register(RegModemConfig1) | MODEM_CONFIG1_IMPLICIT_HEADER);
}

int beginPacket(int implicitHeader) {
    if (isTransmitting()) return 0;
    idle();
    if (implicitHeader) {
        implicitHeaderMode();
    } else {
        explicitHeaderMode();
    }
    write_register(RegFifoAddrPtr, 0x00);
    write_register(RegPayloadLength, 0x00);
    return 1;
}

unsigned int write(const uint8_t* buffer, unsigned int size) {
    const unsigned currentLength = read_register(RegPayloadLength);
    // Keep the payload at 255 bytes at most (compared without the sum, which
    // could wrap for a huge size).
    if (size > MAX_PAYLOAD - currentLength) size = MAX_PAYLOAD - currentLength;
    for (unsigned i = 0; i < size; ++i) write_register(RegFifo, buffer[i]);
    write_register(RegPayloadLength, static_cast<BYTE>((currentLength + size) & 0xFF));
    return size;
}

unsigned int writeByte(uint8_t byte) { return write(&byte, 1); }

void sendString(const char* string) {
    for (const char* p = string; *p != '\0'; ++p) (void)writeByte(static_cast<uint8_t>(*p));
}

int endPacket(bool async) {
    write_register(RegOpMode, MODE_LONG_RANGE | MODE_TX);
    if (async) {
        wait_ms(ASYNC_TX_WAIT_MS);
        return 1;
    }
    for (unsigned poll = 0; poll < TX_DONE_POLL_LIMIT; ++poll) {
        if (read_register(RegIrqFlags) & IRQ_TX_DONE) {
            write_register(RegIrqFlags, IRQ_TX_DONE);
            return 1;
        }
    }
    // The radio never reported the end of the packet: stop the transmitter
    // so the node can go on, and say the packet was not confirmed.
    idle();
    return 0;
}

#if !defined(SX1276_TX_ONLY)

int parse_packet(int size) {
    int packetLength = 0;
    const BYTE irqFlags = read_register(RegIrqFlags);
    if (size > 0) {
        implicitHeaderMode();
        write_register(RegPayloadLength, static_cast<BYTE>(size & 0xFF));
    } else {
        explicitHeaderMode();
    }
    // Clear every flag found set (RxTimeout, ValidHeader, TxDone included).
    write_register(RegIrqFlags, irqFlags);

    if ((irqFlags & IRQ_RX_DONE) && !(irqFlags & IRQ_PAYLOAD_CRC_ERROR)) {
        packetIndex = 0;
        packetLength = impHeaderMode ? read_register(RegPayloadLength) : read_register(RegRxNbBytes);
        write_register(RegFifoAddrPtr, read_register(RegFifoRxCurrentAddr));
        idle();
    } else if (read_register(RegOpMode) != (MODE_LONG_RANGE | MODE_RX_SINGLE)) {
        // Not listening (after set-up, a transmission, an accepted or damaged
        // packet, or a time-out): listen again, into the same FIFO area.
        write_register(RegFifoAddrPtr, 0x00);
        write_register(RegOpMode, MODE_LONG_RANGE | MODE_RX_SINGLE);
    }
    return packetLength;
}

int available(void) { return read_register(RegRxNbBytes) - packetIndex; }

int read(void) {
    if (available() <= 0) return -1;
    packetIndex++;
    return read_register(RegFifo);
}

#endif

}  // namespace SX1276
