// Semtech SX1276 in LoRa mode, as a slave on SPI1 with its chip select (NSS)
// and reset (NRESET) on port pins. Register-level model of the LoRa page,
// the 256-byte FIFO, RegOpMode rules, transmission with its time on air.
// Reception is not modelled yet (entering an RX mode is a model gap).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/diagnostics.h"
#include "sim/pic32_ports.h"
#include "sim/scheduler.h"
#include "sim/spi_slave.h"

namespace sim {

struct LoraPacket {
    Time start;
    Time airtime;
    std::string from;  // board name
    std::uint32_t frf;
    std::uint64_t freq_hz;
    int sf;
    std::uint32_t bw_hz;  // 7.8 kHz .. 500 kHz, rounded to whole hertz
    int cr;               // 1..4 = 4/5..4/8
    bool explicit_header;
    bool crc;
    int power_dbm;  // rounded to whole dBm
    std::vector<std::uint8_t> payload;
    int preamble_symbols = 8;
    bool low_data_rate_opt = false;
};

struct SpiTransaction {  // one NSS-low frame as the chip saw it
    Time start, end;
    std::vector<std::uint8_t> mosi, miso;  // miso: 0x00 where the chip did not drive
};

class Sx1276 : public SpiSlave {
public:
    // LoRa-page register names (datasheet).
    enum Reg : std::uint8_t {
        RegFifo = 0x00,
        RegOpMode = 0x01,
        RegFrfMsb = 0x06,
        RegFrfMid = 0x07,
        RegFrfLsb = 0x08,
        RegPaConfig = 0x09,
        RegPaRamp = 0x0A,
        RegOcp = 0x0B,
        RegLna = 0x0C,
        RegFifoAddrPtr = 0x0D,
        RegFifoTxBaseAddr = 0x0E,
        RegFifoRxBaseAddr = 0x0F,
        RegFifoRxCurrentAddr = 0x10,
        RegIrqFlagsMask = 0x11,
        RegIrqFlags = 0x12,
        RegRxNbBytes = 0x13,
        RegRxHeaderCntValueMsb = 0x14,
        RegRxHeaderCntValueLsb = 0x15,
        RegRxPacketCntValueMsb = 0x16,
        RegRxPacketCntValueLsb = 0x17,
        RegModemStat = 0x18,
        RegPktSnrValue = 0x19,
        RegPktRssiValue = 0x1A,
        RegRssiValue = 0x1B,
        RegHopChannel = 0x1C,
        RegModemConfig1 = 0x1D,
        RegModemConfig2 = 0x1E,
        RegSymbTimeoutLsb = 0x1F,
        RegPreambleMsb = 0x20,
        RegPreambleLsb = 0x21,
        RegPayloadLength = 0x22,
        RegMaxPayloadLength = 0x23,
        RegHopPeriod = 0x24,
        RegFifoRxByteAddr = 0x25,
        RegModemConfig3 = 0x26,
        RegSyncWord = 0x39,
        RegDioMapping1 = 0x40,
        RegDioMapping2 = 0x41,
        RegVersion = 0x42,
        RegPaDac = 0x4D,
    };
    // RegOpMode Mode field.
    enum Mode : std::uint8_t {
        SLEEP = 0,
        STDBY = 1,
        FSTX = 2,
        TX = 3,
        FSRX = 4,
        RXCONTINUOUS = 5,
        RXSINGLE = 6,
        CAD = 7,
    };
    static constexpr std::uint8_t OPMODE_LONG_RANGE = 0x80;
    static constexpr std::uint8_t OPMODE_ACCESS_SHARED = 0x40;
    static constexpr std::uint8_t OPMODE_MODE_MASK = 0x07;
    static constexpr std::uint8_t IRQ_TX_DONE = 0x08;
    static constexpr std::uint8_t VERSION = 0x12;

    static constexpr Time READY_AFTER_RESET = 5 * MS;  // NRESET released -> chip answers
    static constexpr Time READY_AFTER_POWER_ON = 10 * MS;
    static constexpr double MAX_SCK_HZ = 10e6;

    Sx1276(Scheduler& clock, Diagnostics& diag, Pic32Ports& ports, Pin nss, Pin nreset,
           std::string board_name);
    ~Sx1276() override;
    Sx1276(const Sx1276&) = delete;
    Sx1276& operator=(const Sx1276&) = delete;

    // Scenario / test side.
    void set_present(bool);  // absent: never drives MISO, ignores everything
    bool present() const { return present_; }
    std::uint8_t reg(std::uint8_t addr) const;     // LoRa page, no side effects
    void poke(std::uint8_t addr, std::uint8_t v);  // set a register directly (no side effects)
    const std::array<std::uint8_t, 256>& fifo() const { return fifo_; }
    std::uint8_t fifo_addr_ptr() const { return regs_[RegFifoAddrPtr]; }
    const std::vector<SpiTransaction>& transactions() const { return transactions_; }
    void clear_transactions() { transactions_.clear(); }
    // A long run keeps no list (the runner sets false); the callback sees
    // every frame as it ends either way.
    void set_keep_transactions(bool keep) { keep_transactions_ = keep; }
    std::function<void(const SpiTransaction&)> on_transaction;
    void on_transmit(std::function<void(const LoraPacket&)> fn) { on_transmit_ = std::move(fn); }
    bool in_reset() const { return in_reset_; }
    bool ready() const;         // out of reset and past its start-up time
    bool transmitting() const;  // a packet is on the air

    static Time time_on_air(int sf, std::uint32_t bw_hz, int cr, int preamble_symbols, bool explicit_header,
                            bool crc, bool low_data_rate_opt, int payload_len);
    static const char* reg_name(std::uint8_t addr);

    // Power-on: reset values, and READY_AFTER_POWER_ON before the chip answers.
    void power_on_reset();

    // SpiSlave
    std::optional<std::uint8_t> exchange(std::uint8_t mosi, Time start, SpiMode mode, double sck_hz) override;

private:
    enum class Access { Gap, ReadWrite, ReadOnly, Special };
    static Access access(std::uint8_t addr);
    void load_reset_values();
    void on_nss(bool level, Time t);
    void on_nreset(bool level, Time t);
    std::uint8_t data_byte(std::uint8_t mosi);
    bool lora_page_visible(std::uint8_t addr);  // reports the FSK page as a gap
    std::uint8_t read_reg(std::uint8_t addr);
    void write_reg(std::uint8_t addr, std::uint8_t v);
    void write_op_mode(std::uint8_t v);
    void start_transmission();
    void end_transmission();
    void cancel_transmission(const char* why);
    void misuse(std::string msg);
    void gap(std::string msg);
    void trace(std::string msg);

    Scheduler& clock_;
    Diagnostics& diag_;
    Pic32Ports& ports_;
    Pin nss_pin_, nreset_pin_;
    std::string board_;
    int nss_watch_ = 0, nreset_watch_ = 0;

    bool present_ = true;
    std::array<std::uint8_t, 128> regs_{};
    std::array<std::uint8_t, 256> fifo_{};
    bool in_reset_ = false;
    Time ready_at_ = 0;

    // SPI framing.
    bool nss_high_ = true;
    Time nss_edge_ = 0;
    bool in_frame_ = false;  // NSS low
    bool address_phase_ = true;
    bool frame_garbled_ = false;  // reset, not ready, wrong mode or clock: rest of the frame ignored
    std::uint8_t address_ = 0;
    bool write_ = false;
    SpiTransaction current_{};
    std::vector<SpiTransaction> transactions_;
    bool keep_transactions_ = true;

    EventId tx_event_ = 0;
    std::function<void(const LoraPacket&)> on_transmit_;
};

}  // namespace sim
