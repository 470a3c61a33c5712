// Semtech SX1276 in LoRa mode, as a slave on SPI1 with its chip select (NSS)
// and reset (NRESET) on port pins. Register-level model of the LoRa page,
// the 256-byte FIFO, RegOpMode rules, transmission with its time on air, and
// reception (RX single and RX continuous) of packets handed in by the air.
// CAD and FSK/OOK operation are model gaps.
//
// Power. A chip that loses its supply loses everything: while it has none it
// sees no NSS or NRESET edge and drives nothing, and no access is misuse (the
// firmware cannot tell). When the supply comes back it goes through its
// power-on reset: every register at its table value, the FIFO cleared, the
// mode SLEEP (RegOpMode 0x08: FSK, LowFrequencyModeOn; a user reading the
// part right after power-up saw 0x08, after an NRESET pulse 0x09), pending
// events cancelled, and READY_AFTER_POWER_ON during which it answers
// nothing. A frame already under way when power comes back is ignored to its
// end: the chip starts listening at the next NSS falling edge.
//
// MISO. The chip drives MISO only while NSS is low and it is ready; otherwise
// the line carries what the board gives it undriven. The board has no
// resistor on it and the PIC32 powers up with RD3's CNPU/CNPD off, so it
// floats; Pic32Spi reads a floating SDI1 as the pin's level, which the model
// takes as low (0x00 bytes) unless the firmware turns on CNPUD3 (then 0xFF).
// An SPI glitch (a shaken connector: spi_glitch) leaves MISO undriven for
// the next N data bytes the chip would drive, so they read that same level
// while the chip itself goes on as if they had been read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/field.h"
#include "sim/base/registers.h"
#include "sim/base/scheduler.h"
#include "sim/bus/spi_slave.h"
#include "sim/devices/sx1276_rf.h"
#include "sim/pic32/ports.h"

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
    std::uint8_t sync_word = 0x12;  // RegSyncWord of the sender (the receivers' is not compared)
};

// A packet as it reaches one receiver: what was sent, and what the air made of
// it there. Ids are given by the Air, one per packet put on the air.
struct AirPacket {
    LoraPacket packet;
    std::uint64_t id = 0;
    bool crc_ok = true;  // false: a payload CRC over these bytes does not check (at every receiver)
    std::vector<std::uint8_t> payload_on_air;  // after any corruption
    // The copy's power at this receiver on a physical channel; unset on the
    // ideal one, where every copy is strong and clean and two on the same
    // channel destroy each other whatever their power.
    std::optional<double> rx_dbm = std::nullopt;
    // The sender's carrier less this receiver's (their crystals differ), Hz.
    double freq_offset_hz = 0;
};

// Packets in a saved state, field by field (the air's packets in flight and
// the ones a radio is hearing).
void save_packet(StateWriter& out, const LoraPacket& p);
LoraPacket load_lora_packet(StateReader& in);
void save_packet(StateWriter& out, const AirPacket& a);
AirPacket load_air_packet(StateReader& in);

// What became of one packet at one receiver; reported once per (packet, receiver).
enum class RxOutcome {
    Received,          // RxDone without PayloadCrcError
    CrcError,          // RxDone with PayloadCrcError
    NotListening,      // not searching for a preamble on any channel when it began (or left RX mid-packet)
    OtherChannel,      // listening, but not on its frequency / SF / bandwidth / header settings
    Collision,         // another packet on the same channel overlapped it here
    Lost,              // the air never brought it here
    Absent,            // no radio on this board
    Busy,              // receiving another packet when its preamble began
    BelowSensitivity,  // arrived too weak to demodulate (sensitivity or SNR floor)
    BeyondHorizon,     // the two boards cannot see each other over the earth's curve
    OffFrequency,      // its carrier further from the receiver's than the modem tolerates
};
constexpr int RX_OUTCOMES = int(RxOutcome::OffFrequency) + 1;
const char* rx_outcome_name(RxOutcome);

// How a packet lost a collision at a receiver on a physical channel.
struct CollisionLoss {
    std::optional<std::string> lost_to;  // the board of the packet received instead; unset: both lost
    double sir_db = 0;                   // its signal over the interference of the overlap
};

struct SpiTransaction {  // one NSS-low frame as the chip saw it
    Time start, end;
    std::vector<std::uint8_t> mosi, miso;  // miso: 0x00 where the chip did not drive
};

// The LoRa page, one row per register the model knows: the Reg names, the
// reset values, the names in traces and messages, and the access checks all
// come from it; an address with no row is a model gap. Registers the modem
// writes (the datasheet gives no reset value) reset to 0x00.
//   X(name, address, reset, access)
#define SIM_SX1276_REGISTERS(X)                                                          \
    X(RegFifo, 0x00, 0x00, ReadWrite)   /* the FIFO at RegFifoAddrPtr */                 \
    X(RegOpMode, 0x01, 0x09, ReadWrite) /* FSK/OOK, LowFrequencyModeOn, STANDBY */       \
    X(RegFrfMsb, 0x06, 0x6C, ReadWrite)                                                  \
    X(RegFrfMid, 0x07, 0x80, ReadWrite)                                                  \
    X(RegFrfLsb, 0x08, 0x00, ReadWrite)   /* 434 MHz */                                  \
    X(RegPaConfig, 0x09, 0x4F, ReadWrite) /* RFO, MaxPower 4, OutputPower 15 */          \
    X(RegPaRamp, 0x0A, 0x09, ReadWrite)                                                  \
    X(RegOcp, 0x0B, 0x2B, ReadWrite) /* OCP on, 100 mA */                                \
    X(RegLna, 0x0C, 0x20, ReadWrite)                                                     \
    X(RegFifoAddrPtr, 0x0D, 0x00, ReadWrite)                                             \
    X(RegFifoTxBaseAddr, 0x0E, 0x80, ReadWrite)                                          \
    X(RegFifoRxBaseAddr, 0x0F, 0x00, ReadWrite)                                          \
    X(RegFifoRxCurrentAddr, 0x10, 0x00, ReadOnly)                                        \
    X(RegIrqFlagsMask, 0x11, 0x00, ReadWrite)                                            \
    X(RegIrqFlags, 0x12, 0x00, WriteOneToClear)                                          \
    X(RegRxNbBytes, 0x13, 0x00, ReadOnly)                                                \
    X(RegRxHeaderCntValueMsb, 0x14, 0x00, ReadOnly)                                      \
    X(RegRxHeaderCntValueLsb, 0x15, 0x00, ReadOnly)                                      \
    X(RegRxPacketCntValueMsb, 0x16, 0x00, ReadOnly)                                      \
    X(RegRxPacketCntValueLsb, 0x17, 0x00, ReadOnly)                                      \
    X(RegModemStat, 0x18, 0x10, ReadOnly) /* modem clear */                              \
    X(RegPktSnrValue, 0x19, 0x00, ReadOnly)                                              \
    X(RegPktRssiValue, 0x1A, 0x00, ReadOnly)                                             \
    X(RegRssiValue, 0x1B, 0x00, ReadOnly)                                                \
    X(RegHopChannel, 0x1C, 0x00, ReadOnly)                                               \
    X(RegModemConfig1, 0x1D, 0x72, ReadWrite) /* 125 kHz, 4/5, explicit header */        \
    X(RegModemConfig2, 0x1E, 0x70, ReadWrite) /* SF7, no payload CRC */                  \
    X(RegSymbTimeoutLsb, 0x1F, 0x64, ReadWrite)                                          \
    X(RegPreambleMsb, 0x20, 0x00, ReadWrite)                                             \
    X(RegPreambleLsb, 0x21, 0x08, ReadWrite)                                             \
    X(RegPayloadLength, 0x22, 0x01, ReadWrite)                                           \
    X(RegMaxPayloadLength, 0x23, 0xFF, ReadWrite)                                        \
    X(RegHopPeriod, 0x24, 0x00, ReadWrite)                                               \
    X(RegFifoRxByteAddr, 0x25, 0x00, ReadOnly)                                           \
    X(RegModemConfig3, 0x26, 0x00, ReadWrite)                                            \
    X(RegFeiMsb, 0x28, 0x00, ReadOnly) /* frequency error, bits 19..16 */                \
    X(RegFeiMid, 0x29, 0x00, ReadOnly)                                                   \
    X(RegFeiLsb, 0x2A, 0x00, ReadOnly)                                                   \
    X(RegSyncWord, 0x39, 0x12, ReadWrite)                                                \
    X(RegDioMapping1, 0x40, 0x00, ReadWrite)                                             \
    X(RegDioMapping2, 0x41, 0x00, ReadWrite)                                             \
    X(RegVersion, 0x42, VERSION, ReadOnly) /* fixed in the part: survives every reset */ \
    X(RegPaDac, 0x4D, 0x84, ReadWrite)

class Sx1276 : public SpiSlave, private EventTarget {
public:
    // The silicon revision RegVersion reads.
    static constexpr std::uint8_t VERSION = 0x12;

#define SIM_SX1276_ENUM(name, addr, reset, access) name = addr,
    enum Reg : std::uint8_t { SIM_SX1276_REGISTERS(SIM_SX1276_ENUM) };
#undef SIM_SX1276_ENUM
#define SIM_SX1276_ROW(name, addr, reset, access) {name, #name, reset, Access::access},
    static constexpr RegisterRow REGISTERS[] = {SIM_SX1276_REGISTERS(SIM_SX1276_ROW)};
#undef SIM_SX1276_ROW

    // Register fields (datasheet names).
    static constexpr Field OPMODE_LONG_RANGE_MODE{7, 1};  // RegOpMode
    static constexpr Field OPMODE_ACCESS_SHARED_REG{6, 1};
    static constexpr Field OPMODE_RESERVED{4, 2};  // reads 0
    static constexpr Field OPMODE_MODE{0, 3};
    static constexpr Field PA_SELECT{7, 1};  // RegPaConfig
    static constexpr Field PA_MAX_POWER{4, 3};
    static constexpr Field PA_OUTPUT_POWER{0, 4};
    static constexpr Field PA_DAC{0, 3};  // RegPaDac
    static constexpr Field MC1_BW{4, 4};  // RegModemConfig1
    static constexpr Field MC1_CODING_RATE{1, 3};
    static constexpr Field MC1_IMPLICIT_HEADER_MODE_ON{0, 1};
    static constexpr Field MC2_SPREADING_FACTOR{4, 4};  // RegModemConfig2
    static constexpr Field MC2_TX_CONTINUOUS_MODE{3, 1};
    static constexpr Field MC2_RX_PAYLOAD_CRC_ON{2, 1};
    static constexpr Field MC2_SYMB_TIMEOUT_MSB{0, 2};        // SymbTimeout bits 9..8
    static constexpr Field MC3_LOW_DATA_RATE_OPTIMIZE{3, 1};  // RegModemConfig3
    static constexpr Field MODEM_STAT_RX_CODING_RATE{5, 3};   // RegModemStat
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
    // RegIrqFlags bits.
    static constexpr std::uint8_t IRQ_RX_TIMEOUT = 0x80;
    static constexpr std::uint8_t IRQ_RX_DONE = 0x40;
    static constexpr std::uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
    static constexpr std::uint8_t IRQ_VALID_HEADER = 0x10;
    static constexpr std::uint8_t IRQ_TX_DONE = 0x08;
    // RegHopChannel: a payload CRC was announced in the last explicit header.
    static constexpr std::uint8_t HOP_CRC_ON_PAYLOAD = 0x40;
    // RegModemStat: modem clear (idle), and signal detected | synchronised | RX on-going.
    static constexpr std::uint8_t MODEM_CLEAR = 0x10;
    static constexpr std::uint8_t MODEM_RECEIVING = 0x07;
    // On the ideal channel every received packet gets the same link figures:
    // a strong, clean signal (SNR +10 dB in quarter dB; RSSI -157 + 97 = -60
    // dBm).
    static constexpr double IDEAL_RSSI_DBM = -60.0;
    static constexpr std::uint8_t PKT_SNR_VALUE = 40;
    static constexpr std::uint8_t PKT_RSSI_VALUE = 97;
    // RSSI registers read dBm = value - offset: the high-frequency port's
    // offset, and the low-frequency port's (below 779 MHz).
    static constexpr double RSSI_OFFSET_HF = 157.0;
    static constexpr double RSSI_OFFSET_LF = 164.0;
    static constexpr std::uint64_t LF_PORT_BELOW_HZ = 779'000'000;
    // RegPktSnrValue and RegPktRssiValue for a packet received with this
    // power and SNR at this frequency (the datasheet's formulas read back).
    static std::uint8_t pkt_snr_value(double snr_db);
    static std::uint8_t pkt_rssi_value(double rssi_dbm, double snr_db, std::uint64_t freq_hz);
    // RegFeiMsb:Mid:Lsb (20 bits, two's complement) for a carrier this far
    // above the receiver's: FreqError = FError x 2^24 / Fxtal x 500 / BW[kHz].
    static constexpr double FXTAL_HZ = 32e6;
    static std::uint32_t fei_value(double offset_hz, double bw_hz);
    // The offset FError (Hz) those registers give back.
    static double fei_hz(std::uint32_t value, double bw_hz);

    static constexpr Time READY_AFTER_RESET = 5 * MS;      // NRESET released -> chip answers
    static constexpr Time READY_AFTER_POWER_ON = 10 * MS;  // supply up -> chip answers (its POR)
    static constexpr Time POWER_CYCLE_OFF = 50 * MS;       // a brown-out's length unless given
    static constexpr unsigned GLITCH_READS = 1;            // the bytes an SPI glitch loses unless given
    static constexpr double MAX_SCK_HZ = 10e6;

    Sx1276(Scheduler& clock, Diagnostics& diag, Pic32Ports& ports, Pin nss, Pin nreset,
           std::string board_name);
    ~Sx1276() override;
    Sx1276(const Sx1276&) = delete;
    Sx1276& operator=(const Sx1276&) = delete;

    // Scenario / test side.
    // false: the supply is removed (never drives MISO, sees nothing); true:
    // it comes back, through the power-on reset (a chip with power keeps its
    // state). Either cancels a power cycle's pending return.
    void set_present(bool);
    bool present() const { return powered_; }
    // A brown-out: power removed now, back after `off` through the power-on
    // reset. On a chip without power it only moves a pending return later;
    // a chip removed for good (set_present(false)) stays without.
    void power_cycle(Time off = POWER_CYCLE_OFF);
    // The next `reads` data bytes the chip drives on MISO do not reach the
    // PIC32: they read the line's undriven level (see MISO above). Adds to
    // a glitch still going on.
    void spi_glitch(unsigned reads = GLITCH_READS);
    unsigned glitch_reads_left() const { return glitch_reads_; }
    // The supply went (false) or came back (true), at the radio's time.
    std::function<void(bool powered, Time)> on_supply;
    bool powering_up() const;                      // has power, in its power-on reset
    std::uint8_t reg(std::uint8_t addr) const;     // LoRa page, no side effects
    void poke(std::uint8_t addr, std::uint8_t v);  // set a register directly (no side effects)
    // The silicon revision RegVersion reads: fixed in the part, so it
    // survives every reset (another chip on the bus: set 0x11, 0x22, ...).
    void set_version(std::uint8_t v);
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
    const std::string& board_name() const { return board_; }
    Time now() const { return clock_.now(); }  // on the radio's board

    // Air side. A packet on the air reaches this radio through incoming(),
    // at any time before its preamble is detectable (start + one symbol),
    // normally within one runner slice of its start. The outcome comes
    // through on_rx_outcome: Received / CrcError at the packet's end, the
    // others as soon as they are known, exactly once per packet, with what
    // the radio was doing then ("RxTimeout at 1281.024 ms came before the
    // preamble was detected", "overlapped by packet #12 from halvyn").
    void incoming(const AirPacket& packet);
    // A packet already on the air when the radio first came to listen (the
    // air hands a radio packets only once it has): too late to lock on, no
    // outcome is reported, but until it ends it garbles (or, on a physical
    // channel, interferes with) whatever overlaps it here.
    void overheard(const AirPacket& packet);
    // The air kept a packet from this radio (Lost): reported at once.
    void missed(const AirPacket& packet, RxOutcome why, const std::string& detail);
    // `loss` is set for a collision lost on a physical channel.
    std::function<void(const AirPacket&, RxOutcome, const std::string& detail, const CollisionLoss* loss)>
        on_rx_outcome;
    // The matrix that decides collisions on a physical channel.
    void set_isolation(Isolation m) { isolation_ = m; }
    // The preamble symbols, counted back from its end, the receiver needs to
    // lock (a physical channel: a stronger packet before the lock captures it).
    void set_lock_symbols(int n) { lock_symbols_ = n; }
    bool listening() const { return rx_armed_ && !locked_; }  // RX, searching for a preamble
    // Has been in RX (single or continuous) at any time of the run, resets
    // included: a radio that never was only transmits, and misses nothing
    // it was not waiting for.
    bool has_listened() const { return has_listened_; }
    // The moment it first enters RX, or is taken off the board before it
    // did (the Air hands it packets from then on: an absent radio reports
    // each one absent).
    std::function<void()> on_first_listen;
    bool receiving() const { return locked_.has_value(); }  // locked on a packet

    // Ts = 2^SF / BW.
    static Time symbol_time(int sf, std::uint32_t bw_hz);
    // Ts of the modem settings in the registers now (0 when they are not
    // settings a LoRa packet can have).
    Time symbol_time_now() const { return symbol_time_now_; }
    // That symbol time changed (a write to RegModemConfig1 / 2, a reset, a
    // poke), with the new one: the runner's slices follow it.
    std::function<void(Time)> on_symbol_time;
    // F = Frf x 32 MHz / 2^19, rounded to the hertz.
    static std::uint64_t frequency_hz(std::uint32_t frf);
    // One of the modem's bandwidths (the Bw codes' 500 kHz / n, rounded to the hertz).
    static bool is_bandwidth(std::uint32_t bw_hz);

    static Time time_on_air(int sf, std::uint32_t bw_hz, int cr, int preamble_symbols, bool explicit_header,
                            bool crc, bool low_data_rate_opt, int payload_len);
    // The register's datasheet name; nullptr for an address the model does not know.
    static const char* reg_name(std::uint8_t addr);

    // The board is powered up (the chip with it): reset values, SLEEP, and
    // READY_AFTER_POWER_ON before the chip answers; an access before that is
    // the firmware's misuse (it powered up at the same moment). A chip whose
    // own supply is off (set_present, power_cycle) is left as it is.
    void power_on_reset();

    // The registers, the FIFO, power and reset, the SPI frame under way, the
    // transmission and reception in progress with the packets it is hearing
    // and their pending events. Callbacks, the isolation matrix and the lock
    // symbols are the run's settings; transactions() is a record for tests
    // (a load empties it).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    // SpiSlave
    std::optional<std::uint8_t> exchange(std::uint8_t mosi, Time start, SpiMode mode, double sck_hz) override;

private:
    // The modem settings as the registers hold them (RegFrf, RegModemConfig1..3,
    // RegPreamble, RegPayloadLength, RegPaConfig / RegPaDac), decoded in this
    // one place for transmission and reception alike.
    struct ModemSettings {
        std::uint32_t frf = 0;
        std::uint64_t freq_hz = 0;  // Frf x 32 MHz / 2^19, rounded to the hertz
        unsigned bw_code = 0;       // RegModemConfig1 Bw: 0..9 = 7.8 .. 500 kHz, 10..15 reserved
        double bw_exact_hz = 0;     // 500 kHz / n (0 for a reserved code)
        std::uint32_t bw_hz = 0;    // rounded to the hertz
        int cr = 0;                 // 1..4 = 4/5 .. 4/8
        int sf = 0;
        bool explicit_header = true;
        bool crc = false;
        bool tx_continuous = false;
        bool low_data_rate_opt = false;
        unsigned symb_timeout = 0;
        int preamble_symbols = 0;
        int payload_length = 0;
        int power_dbm = 0;            // rounded to whole dBm
        bool pa_dac_modelled = true;  // false: PA_BOOST with a PaDac other than 0x04 / 0x07
        bool channel_reserved() const { return bw_code > 9 || sf < 6 || sf > 12; }
        bool coding_rate_reserved() const { return cr < 1 || cr > 4; }
    };
    ModemSettings modem_settings() const;
    void load_reset_values();
    Time symbol_time_of_registers() const;
    void modem_config_written();  // RegModemConfig1 / 2 may have changed: tell on_symbol_time
    // The chip's power-on reset; `board_power`: with the whole board (the
    // firmware waits for it), else the radio's supply alone came back.
    void reset_at_power_on(bool board_power);
    void remove_power();
    void restore_power();
    std::string absent_detail() const;  // why nothing answers, for the air log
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

    // Reception.
    struct RxSettings {  // latched on entry into RX
        std::uint8_t mode = 0;
        ModemSettings modem;
        Time ts = 0;                    // symbol time
        bool reserved = false;          // settings no LoRa packet has: hears nothing
        std::uint8_t mc1 = 0, mc2 = 0;  // RegModemConfig1 / 2 then
    };
    struct Heard {  // a packet on the air at this radio, kept until its end
        AirPacket air;
        Time detect = 0, end = 0;
        EventId detect_event = 0, end_event = 0;
        bool collided = false;
        std::string overlap;  // "overlapped by packet #N from BOARD", once collided
        bool reported = false;
        // A physical channel: the energy of what overlapped it here, per
        // interferer SF6..12 (mW x ps), and whether a stronger packet on its
        // channel began after the preamble lock (the receiver stays on this
        // one and loses both).
        std::array<double, 7> interference{};
        bool overrun = false;
    };
    static bool physical(const Heard& h) { return h.air.rx_dbm.has_value(); }
    // The ideal channel's packets on the air here, by channel (frequency,
    // SF, bandwidth): only those on its channel can collide with a packet,
    // and only those not yet collided change when one does.
    using ChannelKey = std::tuple<std::uint64_t, int, std::uint32_t>;
    struct OnChannel {
        std::map<std::uint64_t, Heard*> all, clean;  // by id; clean: not collided yet
    };
    static ChannelKey channel_of(const LoraPacket& p) { return {p.freq_hz, p.sf, p.bw_hz}; }
    void mark_collisions(Heard& mine);      // with what is on the air here, both ways
    void keep(std::uint64_t id, Heard& h);  // h is in heard_ now
    void forget(const Heard& h);            // ... and about to leave it
    void add_interference(Heard& mine);
    // The smallest margin of its SIR over the matrix's thresholds (+inf with
    // nothing overlapping), with that SIR in `sir_db`.
    double sir_margin(const Heard& h, double* sir_db) const;
    bool survives(const Heard& h) const;
    void lose_collision(Heard& h, const Heard* winner, const std::string& why);
    Time lock_time(const Heard& h) const;  // when the receiver is locked on h's preamble
    // A carrier beyond the modem's tolerance: reported OffFrequency, true.
    bool off_frequency(Heard& h);
    // RegPktSnrValue, RegPktRssiValue and RegFei* for a packet received.
    void set_packet_figures(const Heard& h);
    std::uint8_t rssi_value() const;  // RegRssiValue in RX: what is on the air here, and the noise
    void enter_rx(std::uint8_t mode);
    void leave_rx(const std::string& why, RxOutcome abandoned);
    void start_search(bool after_packet);
    void on_rx_timeout();
    void on_detect(std::uint64_t id);
    void on_packet_end(std::uint64_t id);
    void finish_reception(Heard& h);
    void report(Heard& h, RxOutcome outcome, const std::string& why, const CollisionLoss* loss = nullptr);
    void set_mode_bits(std::uint8_t mode);
    // Its events: the supply back after a power cycle, the end of a
    // transmission, RxTimeout, and a heard packet's preamble detectable and
    // its end (arg: the packet's id).
    enum Timed : std::uint32_t { POWER_BACK, TX_END, RX_TIMEOUT, DETECT, PACKET_END };
    void on_event(std::uint32_t kind, std::uint64_t arg) override;

    Scheduler& clock_;
    Reporter log_;
    Pic32Ports& ports_;
    Pin nss_pin_, nreset_pin_;
    std::string board_;
    int nss_watch_ = 0, nreset_watch_ = 0;

    bool powered_ = true;
    bool ever_powered_off_ = false;  // the supply was removed during the run
    Time power_off_at_ = 0;          // the last time it was
    EventId power_event_ = 0;        // a power cycle's return ...
    Time power_back_at_ = 0;         // ... and its time
    bool quiet_power_up_ = false;    // this POR came with the radio's supply alone: no misuse in it
    Time powered_at_ = 0;            // the last power-on reset
    bool mode_written_since_power_ = false;
    unsigned glitch_reads_ = 0;
    std::uint8_t version_ = VERSION;
    std::array<std::uint8_t, 128> regs_{};
    Time symbol_time_now_ = 0;  // symbol_time_of_registers(), kept as they are written
    std::array<std::uint8_t, 256> fifo_{};
    bool in_reset_ = false;
    Time ready_at_ = 0;

    // SPI framing.
    bool nss_high_ = true;
    Time nss_edge_ = 0;
    bool in_frame_ = false;  // NSS low
    bool address_phase_ = true;
    bool frame_garbled_ = false;       // reset, not ready, wrong mode or clock: rest of the frame ignored
    bool frame_before_power_ = false;  // NSS fell before the chip had power: ignored until NSS rises
    std::uint8_t address_ = 0;
    bool write_ = false;
    SpiTransaction current_{};
    std::vector<SpiTransaction> transactions_;
    bool keep_transactions_ = true;

    EventId tx_event_ = 0;
    std::function<void(const LoraPacket&)> on_transmit_;

    bool rx_armed_ = false;  // in RX single / continuous with settings the model covers
    bool has_listened_ = false;
    RxSettings rx_{};
    Time search_since_ = 0;             // this preamble search began (entry, or end of a packet)
    bool search_after_packet_ = false;  // ... because a packet ended
    std::optional<Time> last_timeout_;  // when RxTimeout last fired
    std::optional<std::uint64_t> locked_;
    EventId timeout_event_ = 0;
    std::uint8_t rx_write_ptr_ = 0;  // demodulator's FIFO write pointer
    std::map<std::uint64_t, Heard> heard_;
    std::map<ChannelKey, OnChannel> channels_;  // the ideal ones of heard_; empty channels dropped
    Isolation isolation_ = Isolation::Goursaud;
    int lock_symbols_ = DEFAULT_LOCK_SYMBOLS;
};

}  // namespace sim
