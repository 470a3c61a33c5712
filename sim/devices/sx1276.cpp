#include "sim/devices/sx1276.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/base/state.h"

namespace sim {
namespace {

constexpr RegisterIndex<RegisterRow, 128> INDEX{Sx1276::REGISTERS};

std::string ms(Time t);  // "1281.024 ms"

// RegModemConfig1 Bw codes 0..9: 7.8 .. 500 kHz, all 500 kHz / n.
constexpr int BW_DIVISOR[10] = {64, 48, 32, 24, 16, 12, 8, 4, 2, 1};
constexpr double BW_BASE_HZ = 500000.0;

// Time on air with the bandwidth as a real number of hertz.
Time air_time(int sf, double bw_hz, int cr, int preamble, bool explicit_header, bool crc, bool ldro,
              int payload_len) {
    const int ih = explicit_header ? 0 : 1;
    const int de = ldro ? 1 : 0;
    const long num = 8L * payload_len - 4L * sf + 28 + 16L * (crc ? 1 : 0) - 20L * ih;
    const long den = 4L * (sf - 2 * de);
    long blocks = 0;
    if (num > 0) blocks = (num + den - 1) / den;  // ceil; a non-positive numerator gives 0
    const long n_payload = 8 + blocks * (cr + 4);
    // (preamble + 4.25 + n_payload) symbols of 2^SF / BW seconds; counted in quarter symbols.
    const long double quarters = 4.0L * preamble + 17.0L + 4.0L * n_payload;
    const long double ps = quarters * std::ldexp(1.0L, sf) * 1e12L / (4.0L * bw_hz);
    return static_cast<Time>(std::llround(ps));
}

}  // namespace

Sx1276::Sx1276(Scheduler& clock, Diagnostics& diag, Pic32Ports& ports, Pin nss, Pin nreset,
               std::string board_name)
    : clock_(clock),
      log_(diag, "SX1276"),
      ports_(ports),
      nss_pin_(nss),
      nreset_pin_(nreset),
      board_(std::move(board_name)) {
    clock_.enroll(*this);
    nss_watch_ = ports_.watch(nss_pin_, [this](Pin, bool lvl, Time t) { on_nss(lvl, t); });
    nreset_watch_ = ports_.watch(nreset_pin_, [this](Pin, bool lvl, Time t) { on_nreset(lvl, t); });
    power_on_reset();
}

Sx1276::~Sx1276() {
    ports_.unwatch(nss_watch_);
    ports_.unwatch(nreset_watch_);
    if (tx_event_) clock_.cancel(tx_event_);
    if (timeout_event_) clock_.cancel(timeout_event_);
    for (auto& [id, h] : heard_) {
        if (h.detect_event) clock_.cancel(h.detect_event);
        if (h.end_event) clock_.cancel(h.end_event);
    }
}

const char* Sx1276::reg_name(std::uint8_t addr) {
    const RegisterRow* r = INDEX.find(addr);
    return r ? r->name : nullptr;
}

void Sx1276::load_reset_values() {
    regs_.fill(0);
    for (const RegisterRow& r : REGISTERS) regs_[r.addr] = r.reset;
    regs_[RegVersion] = version_;
    fifo_.fill(0);
    modem_config_written();
}

void Sx1276::set_version(std::uint8_t v) {
    version_ = v;
    regs_[RegVersion] = v;
}

void Sx1276::power_on_reset() {
    // A radio whose own supply is gone (a scenario took it) stays without:
    // the board's power does not reach it.
    if (!powered_) return;
    nss_high_ = ports_.level(nss_pin_);
    nss_edge_ = clock_.now();
    transactions_.clear();
    reset_at_power_on(true);
}

void Sx1276::reset_at_power_on(bool board_power) {
    cancel_transmission(nullptr);
    leave_rx("power-on reset", RxOutcome::NotListening);
    last_timeout_.reset();
    load_reset_values();
    // The sequencer comes up asleep; NRESET's reset (below) leaves it in STANDBY.
    set_mode_bits(SLEEP);
    // A frame whose NSS edge came before the supply is not one the chip saw
    // begin: it waits for the next falling edge.
    in_frame_ = false;
    frame_before_power_ = !nss_high_;
    address_phase_ = true;
    frame_garbled_ = false;
    current_ = SpiTransaction{clock_.now(), clock_.now(), {}, {}};
    in_reset_ = !ports_.level(nreset_pin_);
    ready_at_ = clock_.now() + READY_AFTER_POWER_ON;
    quiet_power_up_ = !board_power;
    powered_at_ = clock_.now();
    mode_written_since_power_ = false;
    glitch_reads_ = 0;
    rx_write_ptr_ = 0;
}

void Sx1276::remove_power() {
    powered_ = false;
    ever_powered_off_ = true;
    power_off_at_ = clock_.now();
    cancel_transmission("power removed");
    leave_rx("power removed", RxOutcome::Absent);
    in_frame_ = false;
    frame_garbled_ = false;
    current_ = SpiTransaction{};
    glitch_reads_ = 0;
    log_.trace("power removed: the chip answers nothing");
    if (on_supply) on_supply(false, clock_.now());
    // Every packet it misses from now on is reported absent.
    if (on_first_listen && !has_listened_) on_first_listen();
}

void Sx1276::restore_power() {
    powered_ = true;
    reset_at_power_on(false);
    log_.trace("power back: power-on reset, registers at their reset values, SLEEP; ready at %s",
               ms(ready_at_).c_str());
    if (on_supply) on_supply(true, clock_.now());
}

void Sx1276::set_present(bool p) {
    if (power_event_) clock_.cancel(power_event_);
    power_event_ = 0;
    if (p == powered_) return;  // a chip with power keeps its state; one without stays so
    if (p) {
        restore_power();
    } else {
        remove_power();
    }
}

void Sx1276::power_cycle(Time off) {
    if (!powered_ && !power_event_) {
        log_.trace("power cycle while the chip has no supply: it stays without");
        return;
    }
    Time back = clock_.now() + off;
    if (powered_) {
        remove_power();
    } else {  // already in a brown-out: the later return counts
        back = std::max(back, power_back_at_);
        clock_.cancel(power_event_);
    }
    power_back_at_ = back;
    power_event_ = clock_.at(back, *this, POWER_BACK);
}

void Sx1276::on_event(std::uint32_t kind, std::uint64_t arg) {
    switch (kind) {
        case POWER_BACK:
            power_event_ = 0;
            restore_power();
            break;
        case TX_END:
            end_transmission();
            break;
        case RX_TIMEOUT:
            on_rx_timeout();
            break;
        case DETECT:
            on_detect(arg);
            break;
        case PACKET_END:
            on_packet_end(arg);
            break;
    }
}

void Sx1276::spi_glitch(unsigned reads) {
    glitch_reads_ = reads > ~0u - glitch_reads_ ? ~0u : glitch_reads_ + reads;  // no wrap to a few
}

bool Sx1276::powering_up() const { return powered_ && clock_.now() < powered_at_ + READY_AFTER_POWER_ON; }

std::string Sx1276::absent_detail() const {
    const std::string none = "no SX1276 answers on the board's SPI bus";
    if (!ever_powered_off_ || power_off_at_ == 0) return none;  // absent from the start
    return none + ": it has had no power since " + ms(power_off_at_);
}

bool Sx1276::ready() const { return !in_reset_ && clock_.now() >= ready_at_; }

bool Sx1276::transmitting() const { return tx_event_ != 0 && clock_.pending(tx_event_); }

std::uint8_t Sx1276::reg(std::uint8_t addr) const {
    if ((addr & 0x7F) == RegRssiValue && (rx_armed_ || locked_)) return rssi_value();
    return regs_[addr & 0x7F];
}

void Sx1276::poke(std::uint8_t addr, std::uint8_t v) {
    regs_[addr & 0x7F] = v;
    modem_config_written();
}

// ------------------------------------------------------------ reset pin --

void Sx1276::on_nreset(bool lvl, Time t) {
    if (!powered_) return;  // the pin's level counts again at the power-on reset
    if (!lvl) {
        if (!in_reset_) log_.trace("NRESET low: chip held in reset");
        in_reset_ = true;
        cancel_transmission("reset");
        leave_rx("NRESET low", RxOutcome::NotListening);
        load_reset_values();
        address_phase_ = true;
    } else if (in_reset_) {
        in_reset_ = false;
        ready_at_ = std::max(ready_at_, t + READY_AFTER_RESET);  // within its POR: the later of the two
        log_.trace("NRESET released");
    }
}

// --------------------------------------------------------- SPI framing --

void Sx1276::on_nss(bool lvl, Time t) {
    nss_high_ = lvl;
    nss_edge_ = t;
    if (!powered_) return;
    if (frame_before_power_) {
        if (!lvl) return;
        frame_before_power_ = false;  // that frame is over; the next falling edge starts one
        return;
    }
    if (!lvl) {  // falling edge: a new frame, which starts with an address byte
        in_frame_ = true;
        address_phase_ = true;
        frame_garbled_ = false;
        current_ = SpiTransaction{t, t, {}, {}};
    } else if (in_frame_) {
        in_frame_ = false;
        current_.end = t;
        if (on_transaction) on_transaction(current_);
        if (keep_transactions_) transactions_.push_back(std::move(current_));
        current_ = SpiTransaction{};
    }
}

std::optional<std::uint8_t> Sx1276::exchange(std::uint8_t mosi, Time start, SpiMode mode, double sck_hz) {
    if (!powered_ || frame_before_power_) return std::nullopt;  // nothing a chip without power saw
    if (nss_edge_ > start) {
        log_.misuse("NSS changed in the middle of a frame (byte 0x%02X): byte ignored", mosi);
        return std::nullopt;
    }
    if (nss_high_) {
        log_.misuse("byte 0x%02X exchanged while NSS is high: ignored, MISO not driven", mosi);
        return std::nullopt;
    }
    current_.mosi.push_back(mosi);
    current_.miso.push_back(0x00);
    if (frame_garbled_) return std::nullopt;
    if (in_reset_) {
        frame_garbled_ = true;
        log_.misuse("byte 0x%02X sent while NRESET holds the chip in reset: ignored", mosi);
        return std::nullopt;
    }
    if (start < ready_at_) {
        frame_garbled_ = true;
        if (quiet_power_up_ && start < powered_at_ + READY_AFTER_POWER_ON) {
            // Its supply came back by itself: the firmware had no way to wait.
            log_.trace("byte 0x%02X sent while the chip is in its power-on reset (ready at %s): ignored",
                       mosi, ms(ready_at_).c_str());
        } else {
            log_.misuse("byte 0x%02X sent before the chip is ready after reset/power-on: ignored", mosi);
        }
        return std::nullopt;
    }
    if (mode != SpiMode::Mode0) {
        log_.misuse("SPI %s used (byte 0x%02X); the chip samples in mode 0: rest of the frame ignored",
                    spi_mode_name(mode), mosi);
        frame_garbled_ = true;
        return std::nullopt;
    }
    if (sck_hz > MAX_SCK_HZ) {
        log_.misuse("SCK at %.0f Hz (byte 0x%02X) is above the chip's 10 MHz: rest of the frame ignored",
                    sck_hz, mosi);
        frame_garbled_ = true;
        return std::nullopt;
    }
    std::uint8_t miso = 0x00;  // MISO during the address byte
    if (address_phase_) {
        address_phase_ = false;
        write_ = mosi & 0x80;
        address_ = mosi & 0x7F;
    } else {
        const std::uint8_t addr = address_;
        miso = data_byte(mosi);
        if (!write_ && glitch_reads_ > 0) {
            // The chip drove the byte; the connector did not carry it.
            --glitch_reads_;
            log_.trace("SPI glitch: 0x%02X read from 0x%02X did not reach the PIC32, MISO undriven (%u more)",
                       miso, addr, glitch_reads_);
            return std::nullopt;
        }
    }
    current_.miso.back() = miso;
    return miso;
}

std::uint8_t Sx1276::data_byte(std::uint8_t mosi) {
    const std::uint8_t addr = address_;
    if (addr == RegFifo) {  // every data byte of the frame goes to / comes from the FIFO
        if (!extract(regs_[RegOpMode], OPMODE_LONG_RANGE_MODE)) {
            log_.gap("FIFO access in FSK/OOK mode: the FSK FIFO is not modelled");
            return 0x00;
        }
        if (extract(regs_[RegOpMode], OPMODE_MODE) == SLEEP) {
            const std::string what = write_ ? strprintf("write of 0x%02X", mosi) : "read";
            log_.misuse("RegFifo %s in SLEEP: the FIFO is not accessible in SLEEP, ignored", what.c_str());
            return 0x00;
        }
        std::uint8_t& ptr = regs_[RegFifoAddrPtr];
        const std::uint8_t before = fifo_[ptr];
        if (write_) fifo_[ptr] = mosi;
        ++ptr;  // 8-bit pointer: wraps 0xFF -> 0x00
        return before;
    }
    std::uint8_t before = 0x00;
    if (lora_page_visible(addr)) {
        before = read_reg(addr);
        if (write_) write_reg(addr, mosi);
    }
    // Burst access: the address advances after each data byte.
    if (addr == 0x7F)
        log_.gap("burst access past address 0x7F: wrap-around not documented, continuing at 0x00");
    address_ = (addr + 1) & 0x7F;
    return before;
}

bool Sx1276::lora_page_visible(std::uint8_t addr) {
    if (addr < 0x0D || addr > 0x3F) return true;
    const std::uint8_t op = regs_[RegOpMode];
    if (!extract(op, OPMODE_LONG_RANGE_MODE)) {
        log_.gap("access to 0x%02X in FSK/OOK mode: the FSK register page is not modelled", addr);
        return false;
    }
    if (extract(op, OPMODE_ACCESS_SHARED_REG)) {
        log_.gap("access to 0x%02X with AccessSharedReg = 1: the FSK register page is not modelled", addr);
        return false;
    }
    return true;
}

std::uint8_t Sx1276::read_reg(std::uint8_t addr) {
    if (!INDEX.find(addr)) {
        log_.gap("read of register 0x%02X, which is not modelled: 0x00 returned", addr);
        return 0x00;
    }
    // The chip measures the channel only while it receives; otherwise the
    // register keeps its last reading.
    if (addr == RegRssiValue && (rx_armed_ || locked_)) regs_[addr] = rssi_value();
    return regs_[addr];
}

void Sx1276::write_reg(std::uint8_t addr, std::uint8_t v) {
    const RegisterRow* r = INDEX.find(addr);
    if (!r) {
        log_.gap("write of 0x%02X to register 0x%02X, which is not modelled: ignored", v, addr);
        return;
    }
    switch (r->access) {
        case Access::ReadOnly:
            log_.misuse("write of 0x%02X to read-only %s: ignored", v, r->name);
            return;
        case Access::WriteOneToClear:
            regs_[addr] &= static_cast<std::uint8_t>(~v);
            return;
        case Access::ReadWrite:
            break;
    }
    if (addr == RegOpMode) {
        mode_written_since_power_ = true;
        write_op_mode(v);
    } else {
        regs_[addr] = v;
        if (addr == RegModemConfig1 || addr == RegModemConfig2) modem_config_written();
    }
}

// ------------------------------------------------------------ RegOpMode --

void Sx1276::write_op_mode(std::uint8_t v) {
    const std::uint8_t old = regs_[RegOpMode];
    const unsigned old_mode = extract(old, OPMODE_MODE);
    const unsigned new_mode = extract(v, OPMODE_MODE);
    // LongRangeMode follows a write that finds or puts the chip in SLEEP;
    // any other write keeps it.
    unsigned lrm = extract(old, OPMODE_LONG_RANGE_MODE);
    if (old_mode == SLEEP || new_mode == SLEEP) {
        lrm = extract(v, OPMODE_LONG_RANGE_MODE);
    } else if (extract(v, OPMODE_LONG_RANGE_MODE) != lrm) {
        log_.misuse("RegOpMode write of 0x%02X changes LongRangeMode outside SLEEP: bit 7 ignored", v);
    }
    const std::uint8_t now_value = deposit(deposit(v, OPMODE_RESERVED, 0), OPMODE_LONG_RANGE_MODE, lrm);
    regs_[RegOpMode] = now_value;

    if (transmitting() && new_mode != TX) cancel_transmission("mode change");
    if (rx_armed_ && new_mode != old_mode)
        leave_rx(strprintf("RegOpMode 0x%02X written", now_value), RxOutcome::NotListening);
    if (new_mode == SLEEP && old_mode != SLEEP) {
        fifo_.fill(0);  // entering SLEEP clears the FIFO
        regs_[RegRxHeaderCntValueMsb] = regs_[RegRxHeaderCntValueLsb] = 0;
        regs_[RegRxPacketCntValueMsb] = regs_[RegRxPacketCntValueLsb] = 0;
    }
    if (new_mode != old_mode || extract(now_value ^ old, OPMODE_LONG_RANGE_MODE)) {
        log_.trace("RegOpMode 0x%02X -> 0x%02X", old, now_value);
    }
    switch (new_mode) {
        case TX:
            if (transmitting()) break;
            if (!lrm) {
                log_.gap("FSK/OOK transmission is not modelled (RegOpMode 0x%02X)", v);
                break;
            }
            start_transmission();
            break;
        case RXCONTINUOUS:
        case RXSINGLE:
            if (rx_armed_) break;  // the same RX mode written again: the search goes on
            if (!lrm) {
                log_.gap("FSK/OOK reception is not modelled (RegOpMode 0x%02X)", v);
                break;
            }
            enter_rx(static_cast<std::uint8_t>(new_mode));
            break;
        case CAD:
            if (new_mode != old_mode)
                log_.gap("RegOpMode 0x%02X: CAD is not modelled; no CAD flag will rise", v);
            break;
        default:
            break;
    }
}

void Sx1276::set_mode_bits(std::uint8_t mode) {
    regs_[RegOpMode] = deposit(regs_[RegOpMode], OPMODE_MODE, mode);
}

// ------------------------------------------------------ modem settings --

Sx1276::ModemSettings Sx1276::modem_settings() const {
    const std::uint8_t mc1 = regs_[RegModemConfig1], mc2 = regs_[RegModemConfig2];
    ModemSettings m;
    m.frf =
        (std::uint32_t(regs_[RegFrfMsb]) << 16) | (std::uint32_t(regs_[RegFrfMid]) << 8) | regs_[RegFrfLsb];
    m.freq_hz = frequency_hz(m.frf);
    m.bw_code = extract(mc1, MC1_BW);
    if (m.bw_code <= 9) {
        m.bw_exact_hz = BW_BASE_HZ / BW_DIVISOR[m.bw_code];
        m.bw_hz = static_cast<std::uint32_t>(std::lround(m.bw_exact_hz));
    }
    m.cr = static_cast<int>(extract(mc1, MC1_CODING_RATE));
    m.sf = static_cast<int>(extract(mc2, MC2_SPREADING_FACTOR));
    m.explicit_header = !extract(mc1, MC1_IMPLICIT_HEADER_MODE_ON);
    m.crc = extract(mc2, MC2_RX_PAYLOAD_CRC_ON);
    m.tx_continuous = extract(mc2, MC2_TX_CONTINUOUS_MODE);
    m.low_data_rate_opt = extract(regs_[RegModemConfig3], MC3_LOW_DATA_RATE_OPTIMIZE);
    m.symb_timeout = (extract(mc2, MC2_SYMB_TIMEOUT_MSB) << 8) | regs_[RegSymbTimeoutLsb];
    m.preamble_symbols = (regs_[RegPreambleMsb] << 8) | regs_[RegPreambleLsb];
    m.payload_length = regs_[RegPayloadLength];

    const std::uint8_t pa = regs_[RegPaConfig];
    const int output_power = static_cast<int>(extract(pa, PA_OUTPUT_POWER));
    if (extract(pa, PA_SELECT)) {  // PA_BOOST
        const unsigned dac = extract(regs_[RegPaDac], PA_DAC);
        m.pa_dac_modelled = dac == 0x07 || dac == 0x04;
        m.power_dbm = dac == 0x07 ? 5 + output_power   // +20 dBm mode
                                  : 2 + output_power;  // 0x04, and what the model takes for the others
    } else {  // RFO: Pmax = 10.8 + 0.6 x MaxPower, Pout = Pmax - (15 - OutputPower)
        const int max_power = static_cast<int>(extract(pa, PA_MAX_POWER));
        m.power_dbm = static_cast<int>(std::lround(10.8 + 0.6 * max_power - (15 - output_power)));
    }
    return m;
}

// -------------------------------------------------------- transmission --

void Sx1276::start_transmission() {
    const ModemSettings m = modem_settings();
    if (m.payload_length == 0) {
        log_.misuse(
            "transmission started with RegPayloadLength = 0: nothing sent, back to STANDBY "
            "(what the chip does here is not modelled)");
        set_mode_bits(STDBY);
        return;
    }
    if (m.channel_reserved() || m.coding_rate_reserved()) {
        log_.gap(
            "transmission with reserved modem settings (RegModemConfig1 0x%02X, RegModemConfig2 0x%02X) is "
            "not "
            "modelled: nothing sent, back to STANDBY",
            regs_[RegModemConfig1], regs_[RegModemConfig2]);
        set_mode_bits(STDBY);
        return;
    }
    if (m.tx_continuous) log_.gap("TxContinuousMode is not modelled: one packet is sent");
    if (!m.pa_dac_modelled) log_.gap("RegPaDac 0x%02X is not modelled: power as for 0x84", regs_[RegPaDac]);

    LoraPacket p;
    p.start = clock_.now();
    p.from = board_;
    p.frf = m.frf;
    p.freq_hz = m.freq_hz;
    p.sf = m.sf;
    p.bw_hz = m.bw_hz;
    p.cr = m.cr;
    p.explicit_header = m.explicit_header;
    p.crc = m.crc;
    p.preamble_symbols = m.preamble_symbols;
    p.low_data_rate_opt = m.low_data_rate_opt;
    p.power_dbm = m.power_dbm;
    p.sync_word = regs_[RegSyncWord];
    const int len = m.payload_length;
    const std::uint8_t base = regs_[RegFifoTxBaseAddr];
    p.payload.resize(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) p.payload[i] = fifo_[static_cast<std::uint8_t>(base + i)];
    p.airtime = air_time(m.sf, m.bw_exact_hz, m.cr, m.preamble_symbols, m.explicit_header, m.crc,
                         m.low_data_rate_opt, len);

    log_.trace("TX start: %d bytes, %llu Hz, SF%d, %u Hz, 4/%d, %d dBm, %.3f ms on air", len,
               static_cast<unsigned long long>(p.freq_hz), p.sf, p.bw_hz, p.cr + 4, p.power_dbm,
               double(p.airtime) / double(MS));
    tx_event_ = clock_.after(p.airtime, *this, TX_END);
    if (on_transmit_) on_transmit_(p);
}

void Sx1276::end_transmission() {
    tx_event_ = 0;
    regs_[RegIrqFlags] |= IRQ_TX_DONE;
    set_mode_bits(STDBY);
    log_.trace("TxDone, back to STANDBY");
}

void Sx1276::cancel_transmission(const char* why) {
    if (tx_event_ == 0) return;
    clock_.cancel(tx_event_);
    tx_event_ = 0;
    if (why) log_.trace("transmission aborted (%s)", why);
}

// ----------------------------------------------------------- reception --
//
// A packet is decided at this radio when its preamble becomes detectable, one
// symbol after its start. It is received only if the chip has been searching
// for a preamble, in RX on the packet's frequency, SF, bandwidth and header
// settings, since at or before the packet's start, and is still searching
// then. An RxTimeout that fires before that moment wins: a preamble that began
// less than one symbol before the time-out is lost. Once locked, the time-out
// no longer runs; the payload lands in the FIFO and RxDone + ValidHeader rise
// together at the end of the time on air (ValidHeader is not raised earlier,
// after the header). Two packets on the same channel collide at a receiver
// when the later one begins before the last symbol of the earlier one; both
// are lost there. A receiver locked on a packet that turns out to collide
// stays busy until its end and then searches again (RX single: with a fresh
// time-out), raising no flag. That is the ideal channel, where every copy
// arrives at -60 dBm with +10 dB SNR.
//
// On a physical channel each copy carries its power at this receiver. Too
// weak to demodulate (below the sensitivity for its SF and bandwidth, or its
// SNR over the noise floor below the demodulator's floor) it is reported
// below-sensitivity at once, and stays on the air here as interference.
// Packets within one bandwidth of each other and overlapping in time add
// their energy (power x overlap) to each other's interference, by the
// interferer's SF; at its end, the packet the receiver is locked on is
// received if its energy over each SF's interference clears the isolation
// matrix's threshold for the pair. The receiver locks on a preamble a set
// number of symbols before its end (lock_symbols_: 6 as FLoRa has it, so 6.25
// symbols into the 8 + 4.25 of the default preamble): a stronger packet that
// starts before that captures the receiver, the first one lost; one that starts after it
// destroys the locked packet, and is lost too, since the receiver stays
// locked. A weaker one that starts while the receiver is locked is lost to
// the locked packet (which may still survive it). RegPktRssiValue and
// RegPktSnrValue then give the packet's power and its SNR over the noise
// floor as the demodulator estimates it (levelling off near +10 dB on strong
// signals); RegRssiValue, in RX, the noise floor plus whatever is on the air
// within the receiver's bandwidth.

const char* rx_outcome_name(RxOutcome o) {
    switch (o) {
        case RxOutcome::Received:
            return "received";
        case RxOutcome::CrcError:
            return "crc-error";
        case RxOutcome::NotListening:
            return "not-listening";
        case RxOutcome::OtherChannel:
            return "other-channel";
        case RxOutcome::Collision:
            return "collision";
        case RxOutcome::Lost:
            return "lost";
        case RxOutcome::Absent:
            return "absent";
        case RxOutcome::Busy:
            return "busy";
        case RxOutcome::BelowSensitivity:
            return "below-sensitivity";
        case RxOutcome::BeyondHorizon:
            return "beyond-horizon";
        case RxOutcome::OffFrequency:
            return "off-frequency";
    }
    return "?";
}

std::uint64_t Sx1276::frequency_hz(std::uint32_t frf) {
    return (std::uint64_t(frf) * 32'000'000ull + (1ull << 18)) >> 19;
}

bool Sx1276::is_bandwidth(std::uint32_t bw_hz) {
    for (int div : BW_DIVISOR) {
        if (static_cast<std::uint32_t>(std::lround(BW_BASE_HZ / div)) == bw_hz) return true;
    }
    return false;
}

Time Sx1276::symbol_time(int sf, std::uint32_t bw_hz) {
    // BW = 500 kHz / n, so Ts = 2^SF x n x 2 us exactly.
    for (int div : BW_DIVISOR) {
        if (static_cast<std::uint32_t>(std::lround(BW_BASE_HZ / div)) == bw_hz) {
            return (Time(1) << sf) * Time(div) * 2 * US;
        }
    }
    return static_cast<Time>(std::llround(std::ldexp(1.0L, sf) * 1e12L / bw_hz));
}

void Sx1276::modem_config_written() {
    const Time ts = symbol_time_of_registers();
    if (ts == symbol_time_now_) return;
    symbol_time_now_ = ts;
    if (on_symbol_time) on_symbol_time(ts);
}

Time Sx1276::symbol_time_of_registers() const {
    const unsigned bw_code = extract(regs_[RegModemConfig1], MC1_BW);
    const unsigned sf = extract(regs_[RegModemConfig2], MC2_SPREADING_FACTOR);
    if (bw_code > 9 || sf < 6 || sf > 12) return 0;
    return (Time(1) << sf) * Time(BW_DIVISOR[bw_code]) * 2 * US;
}

namespace {

std::string packet_label(const AirPacket& a) {
    return strprintf("packet #%llu from %s", static_cast<unsigned long long>(a.id), a.packet.from.c_str());
}

std::string ms(Time t) { return strprintf("%.3f ms", double(t) / double(MS)); }

double milliwatts(double dbm) { return std::pow(10.0, dbm / 10.0); }

int sf_index(int sf) { return std::clamp(sf, 6, 12) - 6; }

// The datasheet's names of RegOpMode's Mode values.
const char* mode_name(unsigned mode) {
    static const char* const names[] = {"SLEEP", "STDBY",        "FSTX",     "TX",
                                        "FSRX",  "RXCONTINUOUS", "RXSINGLE", "CAD"};
    return names[mode & 7];
}

}  // namespace

void Sx1276::enter_rx(std::uint8_t mode) {
    const ModemSettings m = modem_settings();
    rx_.mode = mode;
    rx_.modem = m;
    rx_.reserved = m.channel_reserved();
    rx_.mc1 = regs_[RegModemConfig1];
    rx_.mc2 = regs_[RegModemConfig2];
    if (rx_.reserved) {
        // What the demodulator does with them is not documented; the chip is
        // in RX all the same, so it searches (hearing nothing) and an RX
        // single still times out, at the nearest settings it has.
        const int sf = std::clamp(m.sf, 6, 12);
        const std::uint32_t bw = m.bw_code <= 9 ? m.bw_hz : 500000;
        rx_.ts = symbol_time(sf, bw);
        log_.gap(
            "reception with reserved modem settings (RegModemConfig1 0x%02X, RegModemConfig2 0x%02X) is not "
            "modelled: nothing will be received; RX single times out as at SF%d %u Hz",
            regs_[RegModemConfig1], regs_[RegModemConfig2], sf, bw);
    } else {
        rx_.ts = symbol_time(m.sf, m.bw_hz);
    }
    rx_armed_ = true;
    if (!has_listened_) {
        has_listened_ = true;
        if (on_first_listen) on_first_listen();
    }
    rx_write_ptr_ = regs_[RegFifoRxBaseAddr];  // the demodulator starts at the RX base on entry
    log_.trace("RX %s on %llu Hz, SF%d, %u Hz, %s header", mode == RXSINGLE ? "single" : "continuous",
               static_cast<unsigned long long>(m.freq_hz), m.sf, m.bw_hz,
               m.explicit_header ? "explicit" : "implicit");
    if (mode == RXSINGLE && m.symb_timeout == 0) {
        log_.gap("RX single with SymbTimeout = 0 is not modelled: no RxTimeout will rise");
    }
    start_search(false);
}

void Sx1276::start_search(bool after_packet) {
    search_since_ = clock_.now();
    search_after_packet_ = after_packet;
    if (timeout_event_) clock_.cancel(timeout_event_);
    timeout_event_ = 0;
    if (rx_.mode == RXSINGLE && rx_.modem.symb_timeout != 0) {
        timeout_event_ = clock_.after(Time(rx_.modem.symb_timeout) * rx_.ts, *this, RX_TIMEOUT);
    }
}

void Sx1276::on_rx_timeout() {
    timeout_event_ = 0;
    rx_armed_ = false;
    last_timeout_ = clock_.now();
    regs_[RegIrqFlags] |= IRQ_RX_TIMEOUT;
    set_mode_bits(STDBY);
    log_.trace("RxTimeout after %u symbols, back to STANDBY", rx_.modem.symb_timeout);
}

void Sx1276::leave_rx(const std::string& why, RxOutcome abandoned) {
    if (timeout_event_) clock_.cancel(timeout_event_);
    timeout_event_ = 0;
    const bool was_armed = rx_armed_;
    rx_armed_ = false;
    if (locked_) {
        Heard& h = heard_.at(*locked_);
        locked_.reset();
        regs_[RegModemStat] = MODEM_CLEAR;
        if (!h.reported) report(h, abandoned, "reception abandoned: " + why);
    } else if (was_armed) {
        log_.trace("RX left: %s", why.c_str());
    }
}

void Sx1276::report(Heard& h, RxOutcome outcome, const std::string& why, const CollisionLoss* loss) {
    h.reported = true;
    log_.trace("%s: %s%s%s%s", packet_label(h.air).c_str(), rx_outcome_name(outcome), why.empty() ? "" : " (",
               why.c_str(), why.empty() ? "" : ")");
    if (on_rx_outcome) on_rx_outcome(h.air, outcome, why, loss);
}

void Sx1276::missed(const AirPacket& a, RxOutcome why, const std::string& detail) {
    log_.trace("%s: %s (%s)", packet_label(a).c_str(), rx_outcome_name(why), detail.c_str());
    if (on_rx_outcome) on_rx_outcome(a, why, detail, nullptr);
}

// ------------------------------------------------- the physical channel --

void Sx1276::add_interference(Heard& mine) {
    const LoraPacket& p = mine.air.packet;
    const double p_mw = milliwatts(*mine.air.rx_dbm);
    for (auto& [id, h] : heard_) {
        if (!physical(h)) continue;
        const LoraPacket& q = h.air.packet;
        const double spacing = std::fabs(double(p.freq_hz) - double(q.freq_hz));
        if (spacing > double(std::max(p.bw_hz, q.bw_hz))) continue;  // more than a bandwidth apart
        const Time from = std::max(p.start, q.start);
        const Time to = std::min(p.start + p.airtime, q.start + q.airtime);
        if (to <= from) continue;
        const double overlap = double(to - from);
        h.interference[sf_index(p.sf)] += p_mw * overlap;
        mine.interference[sf_index(q.sf)] += milliwatts(*h.air.rx_dbm) * overlap;
    }
}

double Sx1276::sir_margin(const Heard& h, double* sir_db) const {
    const LoraPacket& p = h.air.packet;
    const double signal = milliwatts(*h.air.rx_dbm) * double(p.airtime);
    double margin = std::numeric_limits<double>::infinity();
    *sir_db = margin;
    for (int i = 0; i < 7; ++i) {
        if (h.interference[i] <= 0) continue;
        const double sir = 10.0 * std::log10(signal / h.interference[i]);
        const double m = sir - isolation_db(isolation_, p.sf, i + 6);
        if (m < margin) {
            margin = m;
            *sir_db = sir;
        }
    }
    return margin;
}

bool Sx1276::survives(const Heard& h) const {
    double sir = 0;
    return !h.overrun && sir_margin(h, &sir) >= 0;
}

void Sx1276::lose_collision(Heard& h, const Heard* winner, const std::string& why) {
    CollisionLoss loss;
    double sir = 0;
    sir_margin(h, &sir);
    loss.sir_db = std::isfinite(sir) ? sir : 0.0;
    if (winner && survives(*winner)) loss.lost_to = winner->air.packet.from;
    report(h, RxOutcome::Collision,
           strprintf("%s; SIR %.1f dB, %s", why.c_str(), loss.sir_db,
                     loss.lost_to ? ("lost to " + *loss.lost_to).c_str() : "both lost"),
           &loss);
}

std::uint8_t Sx1276::rssi_value() const {
    const ModemSettings m = rx_armed_ || locked_ ? rx_.modem : modem_settings();
    const double bw = m.bw_exact_hz > 0 ? m.bw_exact_hz : 125000.0;
    const Time now = clock_.now();
    double total = milliwatts(noise_floor_dbm(bw));
    for (const auto& [id, h] : heard_) {
        const LoraPacket& p = h.air.packet;
        if (p.start > now || p.start + p.airtime <= now) continue;
        if (std::fabs(double(p.freq_hz) - double(m.freq_hz)) > bw) continue;
        total += milliwatts(h.air.rx_dbm.value_or(IDEAL_RSSI_DBM));
    }
    const double offset = m.freq_hz < LF_PORT_BELOW_HZ ? RSSI_OFFSET_LF : RSSI_OFFSET_HF;
    return static_cast<std::uint8_t>(std::clamp(std::lround(10.0 * std::log10(total) + offset), 0L, 255L));
}

Time Sx1276::lock_time(const Heard& h) const {
    const LoraPacket& p = h.air.packet;
    // The preamble is its programmed symbols plus 4.25 of sync word and
    // start-of-frame; the lock is never before detection (one symbol in).
    const double symbols = std::max(1.0, p.preamble_symbols + 4.25 - lock_symbols_);
    return p.start + Time(symbols * double(symbol_time(p.sf, p.bw_hz)));
}

// Every board's crystal is a little off, so a sender's carrier is off the
// receiver's by the difference of their errors. The modem follows an offset
// of up to a quarter of its bandwidth and reports it in RegFei*; beyond, it
// never synchronises on the preamble.
bool Sx1276::off_frequency(Heard& h) {
    const LoraPacket& p = h.air.packet;
    const double tolerance = FREQUENCY_TOLERANCE_OF_BW * double(p.bw_hz);
    if (std::fabs(h.air.freq_offset_hz) <= tolerance) return false;
    report(h, RxOutcome::OffFrequency,
           strprintf("carrier %+.0f Hz off the receiver's, beyond the modem's +-%.0f Hz at %u Hz",
                     h.air.freq_offset_hz, tolerance, p.bw_hz));
    return true;
}

std::uint32_t Sx1276::fei_value(double offset_hz, double bw_hz) {
    const double lsb_hz = std::ldexp(1.0, 24) / FXTAL_HZ * (bw_hz / 1000.0) / 500.0;
    const long code = std::clamp(std::lround(offset_hz / lsb_hz), -(1L << 19), (1L << 19) - 1);
    return static_cast<std::uint32_t>(code) & 0xFFFFFu;
}

double Sx1276::fei_hz(std::uint32_t value, double bw_hz) {
    const std::int32_t code = (value & 0x80000u) ? std::int32_t(value | 0xFFF00000u) : std::int32_t(value);
    return code * std::ldexp(1.0, 24) / FXTAL_HZ * (bw_hz / 1000.0) / 500.0;
}

void Sx1276::set_packet_figures(const Heard& h) {
    const LoraPacket& p = h.air.packet;
    if (physical(h)) {
        const double snr = reported_snr_db(*h.air.rx_dbm - noise_floor_dbm(double(p.bw_hz)));
        regs_[RegPktSnrValue] = pkt_snr_value(snr);
        regs_[RegPktRssiValue] = pkt_rssi_value(*h.air.rx_dbm, snr, p.freq_hz);
    } else {
        regs_[RegPktSnrValue] = PKT_SNR_VALUE;
        regs_[RegPktRssiValue] = PKT_RSSI_VALUE;
    }
    const std::uint32_t fei = fei_value(h.air.freq_offset_hz, rx_.modem.bw_exact_hz);
    regs_[RegFeiMsb] = static_cast<std::uint8_t>(fei >> 16);
    regs_[RegFeiMid] = static_cast<std::uint8_t>(fei >> 8);
    regs_[RegFeiLsb] = static_cast<std::uint8_t>(fei);
}

std::uint8_t Sx1276::pkt_snr_value(double snr_db) {
    const long quarters = std::clamp(std::lround(snr_db * 4.0), -128L, 127L);
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(quarters));
}

std::uint8_t Sx1276::pkt_rssi_value(double rssi_dbm, double snr_db, std::uint64_t freq_hz) {
    // RSSI = -157 + value with SNR >= 0, -157 + value + SNR below: the
    // register holds the packet's power plus the offset, less the SNR the
    // chip reports when that is negative.
    const double offset = freq_hz < LF_PORT_BELOW_HZ ? RSSI_OFFSET_LF : RSSI_OFFSET_HF;
    const double snr = static_cast<std::int8_t>(pkt_snr_value(snr_db)) / 4.0;
    const double value = rssi_dbm + offset - (snr < 0 ? snr : 0.0);
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

void Sx1276::incoming(const AirPacket& a) {
    if (!powered_) {  // no chip, no trace of it either
        if (on_rx_outcome) on_rx_outcome(a, RxOutcome::Absent, absent_detail(), nullptr);
        return;
    }
    if (heard_.count(a.id))
        throw std::invalid_argument("packet #" + std::to_string(a.id) + " handed to " + board_ +
                                    "'s radio twice");
    const LoraPacket& p = a.packet;
    const Time ts = symbol_time(p.sf, p.bw_hz);
    Heard mine;
    mine.air = a;
    mine.detect = p.start + ts;
    mine.end = p.start + p.airtime;

    mark_collisions(mine);

    const Time now = clock_.now();
    if (mine.detect < now) {
        log_.gap("%s reached the radio %s after its preamble was detectable: decided now",
                 packet_label(a).c_str(), ms(now - mine.detect).c_str());
        mine.detect = now;
    }
    if (mine.end < mine.detect) mine.end = mine.detect;
    const std::uint64_t id = a.id;
    Heard& h = heard_.emplace(id, std::move(mine)).first->second;
    keep(id, h);
    h.detect_event = clock_.at(h.detect, *this, DETECT, id);
    h.end_event = clock_.at(h.end, *this, PACKET_END, id);
    if (a.rx_dbm && !demodulable(p.sf, double(p.bw_hz), *a.rx_dbm)) {
        report(h, RxOutcome::BelowSensitivity,
               strprintf("%.1f dBm, SNR %.1f dB: needs %.1f dBm and %.1f dB at SF%d %u Hz", *a.rx_dbm,
                         *a.rx_dbm - noise_floor_dbm(double(p.bw_hz)), sensitivity_dbm(p.sf, double(p.bw_hz)),
                         required_snr_db(p.sf), p.sf, p.bw_hz));
    }
}

void Sx1276::mark_collisions(Heard& mine) {
    // Collisions with what is already on the air here, both ways (a
    // physical channel: interference, weighed at the end).
    const AirPacket& a = mine.air;
    if (a.rx_dbm) return add_interference(mine);
    const LoraPacket& p = a.packet;
    const auto ch = channels_.find(channel_of(p));
    if (ch == channels_.end()) return;
    // The same channel, so the same symbol time: two packets collide unless
    // the later one starts in the earlier one's last symbol or after.
    const Time ts = symbol_time(p.sf, p.bw_hz);
    const auto overlaps = [&](const LoraPacket& q) {
        const bool p_first = p.start <= q.start;
        const LoraPacket& early = p_first ? p : q;
        const LoraPacket& late = p_first ? q : p;
        return late.start + ts < early.start + early.airtime;
    };
    // Named after the first one it overlaps (by id); of the others only
    // those not collided yet change.
    for (const auto& [id, h] : ch->second.all) {
        if (!overlaps(h->air.packet)) continue;
        mine.overlap = "overlapped by " + packet_label(h->air);
        mine.collided = true;
        break;
    }
    if (!mine.collided) return;
    auto& clean = ch->second.clean;
    for (auto it = clean.begin(); it != clean.end();) {
        const std::uint64_t id = it->first;
        Heard& h = *it->second;
        if (!overlaps(h.air.packet)) {
            ++it;
            continue;
        }
        h.overlap = "overlapped by " + packet_label(a);
        h.collided = true;
        it = clean.erase(it);
        if (locked_ == id && !h.reported) report(h, RxOutcome::Collision, h.overlap);
    }
}

void Sx1276::keep(std::uint64_t id, Heard& h) {
    if (physical(h)) return;
    OnChannel& ch = channels_[channel_of(h.air.packet)];
    ch.all.emplace(id, &h);
    if (!h.collided) ch.clean.emplace(id, &h);
}

void Sx1276::forget(const Heard& h) {
    if (physical(h)) return;
    const auto ch = channels_.find(channel_of(h.air.packet));
    if (ch == channels_.end()) return;
    ch->second.all.erase(h.air.id);
    ch->second.clean.erase(h.air.id);
    if (ch->second.all.empty()) channels_.erase(ch);
}

void Sx1276::overheard(const AirPacket& a) {
    if (!powered_ || heard_.count(a.id)) return;
    const LoraPacket& p = a.packet;
    Heard mine;
    mine.air = a;
    mine.detect = p.start + symbol_time(p.sf, p.bw_hz);
    mine.end = p.start + p.airtime;
    mine.reported = true;  // it was never this radio's to receive
    if (mine.end <= clock_.now()) return;
    mark_collisions(mine);
    const std::uint64_t id = a.id;
    Heard& h = heard_.emplace(id, std::move(mine)).first->second;
    keep(id, h);
    h.end_event = clock_.at(h.end, *this, PACKET_END, id);
}

void Sx1276::on_detect(std::uint64_t id) {
    Heard& h = heard_.at(id);
    h.detect_event = 0;
    if (h.reported) return;
    const LoraPacket& p = h.air.packet;
    if (!powered_) return report(h, RxOutcome::Absent, absent_detail());
    if (powered_at_ > p.start)
        return report(h, RxOutcome::NotListening,
                      "the chip's power came back at " + ms(powered_at_) + ", after the packet began");
    if (powering_up())
        return report(h, RxOutcome::NotListening,
                      "powering up: in its power-on reset until " + ms(powered_at_ + READY_AFTER_POWER_ON));
    if (in_reset_) return report(h, RxOutcome::NotListening, "chip held in reset");
    if (!rx_armed_) {
        std::string why;
        if (last_timeout_ && *last_timeout_ > p.start) {
            why = "RxTimeout at " + ms(*last_timeout_) + " came before the preamble was detected";
        } else if (transmitting()) {
            why = "transmitting";
        } else {
            why = strprintf("in %s (RegOpMode 0x%02X)", mode_name(extract(regs_[RegOpMode], OPMODE_MODE)),
                            regs_[RegOpMode]);
            if (!mode_written_since_power_ && powered_at_ > 0)
                why += ", as its power-on reset at " + ms(powered_at_) + " left it";
        }
        return report(h, RxOutcome::NotListening, why);
    }
    const ModemSettings& rx = rx_.modem;
    if (rx_.reserved) {
        return report(h, RxOutcome::OtherChannel,
                      strprintf("listening with reserved modem settings (RegModemConfig1 0x%02X, "
                                "RegModemConfig2 0x%02X)",
                                rx_.mc1, rx_.mc2));
    }
    if (p.freq_hz != rx.freq_hz || p.sf != rx.sf || p.bw_hz != rx.bw_hz) {
        return report(h, RxOutcome::OtherChannel,
                      strprintf("sent on %llu Hz SF%d %u Hz, listening on %llu Hz SF%d %u Hz",
                                static_cast<unsigned long long>(p.freq_hz), p.sf, p.bw_hz,
                                static_cast<unsigned long long>(rx.freq_hz), rx.sf, rx.bw_hz));
    }
    if (p.explicit_header != rx.explicit_header) {
        return report(h, RxOutcome::OtherChannel,
                      p.explicit_header ? "explicit header, receiver in implicit header mode"
                                        : "implicit header, receiver in explicit header mode");
    }
    if (!p.explicit_header && (int(p.payload.size()) != rx.payload_length || p.crc != rx.crc)) {
        log_.gap(
            "%s: implicit-header packet whose length or CRC setting differs from the receiver's: decoding it "
            "is not "
            "modelled, dropped",
            packet_label(h.air).c_str());
        return report(h, RxOutcome::OtherChannel, "implicit header length / CRC setting differs");
    }
    if (off_frequency(h)) return;
    if (physical(h)) {
        if (locked_) {
            Heard& q = heard_.at(*locked_);
            const bool stronger = *h.air.rx_dbm > *q.air.rx_dbm;
            if (p.start >= lock_time(q) || !stronger) {
                // Stronger, after the lock: the receiver stays on q, which it
                // cannot demodulate under this one any more.
                if (stronger) q.overrun = true;
                return lose_collision(h, &q, "the receiver is locked on " + packet_label(q.air));
            }
            // Stronger, and begun during q's preamble: it captures the receiver.
            locked_.reset();
            lose_collision(q, &h, "captured by " + packet_label(h.air));
        }
    } else {
        if (h.collided) return report(h, RxOutcome::Collision, h.overlap);
        if (locked_) return report(h, RxOutcome::Busy, "receiving packet #" + std::to_string(*locked_));
    }
    if (search_since_ > p.start) {
        return report(h, search_after_packet_ ? RxOutcome::Busy : RxOutcome::NotListening,
                      search_after_packet_ ? "receiving another packet when it began"
                                           : "RX entered " + ms(search_since_ - p.start) + " after it began");
    }
    locked_ = id;
    if (timeout_event_) clock_.cancel(timeout_event_);  // a preamble is in: no time-out now
    timeout_event_ = 0;
    regs_[RegModemStat] = MODEM_RECEIVING;
    log_.trace("%s: preamble detected", packet_label(h.air).c_str());
}

void Sx1276::on_packet_end(std::uint64_t id) {
    auto it = heard_.find(id);
    Heard& h = it->second;
    h.end_event = 0;
    if (locked_ == id) {
        finish_reception(h);
    } else if (!h.reported) {
        report(h, RxOutcome::NotListening, "its preamble was never detected");
    }
    forget(h);
    heard_.erase(it);
}

void Sx1276::finish_reception(Heard& h) {
    locked_.reset();
    regs_[RegModemStat] = MODEM_CLEAR;
    if (h.collided || (physical(h) && !survives(h))) {  // ideal: reported when the overlap became known
        if (physical(h))
            lose_collision(h, nullptr,
                           h.overrun ? "a stronger packet began after the preamble lock" : "interference");
        log_.trace("%s ended garbled: searching again", packet_label(h.air).c_str());
        start_search(true);
        return;
    }
    const LoraPacket& p = h.air.packet;
    const std::uint8_t first = rx_write_ptr_;
    for (std::uint8_t b : h.air.payload_on_air) fifo_[rx_write_ptr_++] = b;  // 8-bit pointer wraps
    regs_[RegFifoRxCurrentAddr] = first;
    regs_[RegRxNbBytes] = static_cast<std::uint8_t>(h.air.payload_on_air.size());
    regs_[RegFifoRxByteAddr] = rx_write_ptr_;  // where the next byte would go
    // Explicit header: the header's CRC flag says whether a CRC follows, and
    // only then is it checked. Implicit: both sides were set alike (above).
    const bool crc_error = p.crc && !h.air.crc_ok;
    if (p.explicit_header) {
        regs_[RegHopChannel] = static_cast<std::uint8_t>((regs_[RegHopChannel] & ~HOP_CRC_ON_PAYLOAD) |
                                                         (p.crc ? HOP_CRC_ON_PAYLOAD : 0));
    }
    set_packet_figures(h);
    regs_[RegModemStat] = deposit(MODEM_CLEAR, MODEM_STAT_RX_CODING_RATE, static_cast<unsigned>(p.cr));
    auto bump = [this](std::uint8_t msb) {
        const unsigned n = ((unsigned(regs_[msb]) << 8) | regs_[msb + 1]) + 1;
        regs_[msb] = static_cast<std::uint8_t>(n >> 8);
        regs_[msb + 1] = static_cast<std::uint8_t>(n);
    };
    bump(RegRxHeaderCntValueMsb);
    if (!crc_error) bump(RegRxPacketCntValueMsb);
    regs_[RegIrqFlags] |= IRQ_RX_DONE | IRQ_VALID_HEADER | (crc_error ? IRQ_PAYLOAD_CRC_ERROR : 0);
    if (rx_.mode == RXSINGLE) {
        rx_armed_ = false;
        set_mode_bits(STDBY);
    } else {
        start_search(true);
    }
    report(h, crc_error ? RxOutcome::CrcError : RxOutcome::Received,
           strprintf("%s%zu bytes at FIFO 0x%02X%s", crc_error ? "PayloadCrcError, " : "",
                     h.air.payload_on_air.size(), first, rx_.mode == RXSINGLE ? ", back to STANDBY" : ""));
}

Time Sx1276::time_on_air(int sf, std::uint32_t bw_hz, int cr, int preamble_symbols, bool explicit_header,
                         bool crc, bool low_data_rate_opt, int payload_len) {
    return air_time(sf, double(bw_hz), cr, preamble_symbols, explicit_header, crc, low_data_rate_opt,
                    payload_len);
}

// ------------------------------------------------------------- state --

void save_packet(StateWriter& out, const LoraPacket& p) {
    out.u64(p.start);
    out.u64(p.airtime);
    out.str(p.from);
    out.u32(p.frf);
    out.u64(p.freq_hz);
    out.u32(static_cast<std::uint32_t>(p.sf));
    out.u32(p.bw_hz);
    out.u32(static_cast<std::uint32_t>(p.cr));
    out.boolean(p.explicit_header);
    out.boolean(p.crc);
    out.u32(static_cast<std::uint32_t>(p.power_dbm));
    out.pods(p.payload);
    out.u32(static_cast<std::uint32_t>(p.preamble_symbols));
    out.boolean(p.low_data_rate_opt);
    out.u8(p.sync_word);
}

LoraPacket load_lora_packet(StateReader& in) {
    LoraPacket p{};
    p.start = in.u64();
    p.airtime = in.u64();
    p.from = in.str();
    p.frf = in.u32();
    p.freq_hz = in.u64();
    p.sf = static_cast<int>(in.u32());
    p.bw_hz = in.u32();
    p.cr = static_cast<int>(in.u32());
    p.explicit_header = in.boolean();
    p.crc = in.boolean();
    p.power_dbm = static_cast<int>(in.u32());
    p.payload = in.pods<std::uint8_t>();
    p.preamble_symbols = static_cast<int>(in.u32());
    p.low_data_rate_opt = in.boolean();
    p.sync_word = in.u8();
    return p;
}

void save_packet(StateWriter& out, const AirPacket& a) {
    save_packet(out, a.packet);
    out.u64(a.id);
    out.boolean(a.crc_ok);
    out.pods(a.payload_on_air);
    out.boolean(a.rx_dbm.has_value());
    out.f64(a.rx_dbm.value_or(0));
    out.f64(a.freq_offset_hz);
}

AirPacket load_air_packet(StateReader& in) {
    AirPacket a;
    a.packet = load_lora_packet(in);
    a.id = in.u64();
    a.crc_ok = in.boolean();
    a.payload_on_air = in.pods<std::uint8_t>();
    const bool physical = in.boolean();
    const double dbm = in.f64();
    a.rx_dbm = physical ? std::optional<double>(dbm) : std::nullopt;
    a.freq_offset_hz = in.f64();
    return a;
}

namespace {

void save_modem(StateWriter& out, std::uint32_t frf, std::uint64_t freq_hz, unsigned bw_code,
                double bw_exact_hz, std::uint32_t bw_hz, int cr, int sf, std::initializer_list<bool> flags,
                unsigned symb_timeout, int preamble_symbols, int payload_length, int power_dbm) {
    out.u32(frf);
    out.u64(freq_hz);
    out.u32(bw_code);
    out.f64(bw_exact_hz);
    out.u32(bw_hz);
    out.u32(static_cast<std::uint32_t>(cr));
    out.u32(static_cast<std::uint32_t>(sf));
    for (bool f : flags) out.boolean(f);
    out.u32(symb_timeout);
    out.u32(static_cast<std::uint32_t>(preamble_symbols));
    out.u32(static_cast<std::uint32_t>(payload_length));
    out.u32(static_cast<std::uint32_t>(power_dbm));
}

void save_optional(StateWriter& out, const std::optional<std::uint64_t>& v) {
    out.boolean(v.has_value());
    out.u64(v.value_or(0));
}

std::optional<std::uint64_t> load_optional(StateReader& in) {
    const bool has = in.boolean();
    const std::uint64_t v = in.u64();
    return has ? std::optional<std::uint64_t>(v) : std::nullopt;
}

}  // namespace

void Sx1276::save_state(StateWriter& out) const {
    out.begin("SX1276");
    for (bool v : {powered_, ever_powered_off_, quiet_power_up_, mode_written_since_power_, in_reset_,
                   nss_high_, in_frame_, address_phase_, frame_garbled_, frame_before_power_, write_,
                   rx_armed_, has_listened_, search_after_packet_})
        out.boolean(v);
    for (std::uint64_t v : {power_off_at_, power_event_, power_back_at_, powered_at_, symbol_time_now_,
                            ready_at_, nss_edge_, tx_event_, search_since_, timeout_event_})
        out.u64(v);
    out.u32(glitch_reads_);
    out.u8(version_);
    out.bytes(regs_.data(), regs_.size());
    out.bytes(fifo_.data(), fifo_.size());
    out.u8(address_);
    out.u8(rx_write_ptr_);
    out.u64(current_.start);
    out.u64(current_.end);
    out.pods(current_.mosi);
    out.pods(current_.miso);

    const ModemSettings& m = rx_.modem;
    out.u8(rx_.mode);
    save_modem(out, m.frf, m.freq_hz, m.bw_code, m.bw_exact_hz, m.bw_hz, m.cr, m.sf,
               {m.explicit_header, m.crc, m.tx_continuous, m.low_data_rate_opt, m.pa_dac_modelled},
               m.symb_timeout, m.preamble_symbols, m.payload_length, m.power_dbm);
    out.u64(rx_.ts);
    out.boolean(rx_.reserved);
    out.u8(rx_.mc1);
    out.u8(rx_.mc2);
    save_optional(out, last_timeout_);
    save_optional(out, locked_);

    out.u64(heard_.size());
    for (const auto& [id, h] : heard_) {
        out.u64(id);
        save_packet(out, h.air);
        out.u64(h.detect);
        out.u64(h.end);
        out.u64(h.detect_event);
        out.u64(h.end_event);
        out.boolean(h.collided);
        out.str(h.overlap);
        out.boolean(h.reported);
        for (double e : h.interference) out.f64(e);
        out.boolean(h.overrun);
    }
    out.end();
}

void Sx1276::load_state(StateReader& in) {
    in.begin("SX1276");
    for (bool* v : {&powered_, &ever_powered_off_, &quiet_power_up_, &mode_written_since_power_, &in_reset_,
                    &nss_high_, &in_frame_, &address_phase_, &frame_garbled_, &frame_before_power_, &write_,
                    &rx_armed_, &has_listened_, &search_after_packet_})
        *v = in.boolean();
    for (std::uint64_t* v : {&power_off_at_, &power_event_, &power_back_at_, &powered_at_, &symbol_time_now_,
                             &ready_at_, &nss_edge_, &tx_event_, &search_since_, &timeout_event_})
        *v = in.u64();
    glitch_reads_ = in.u32();
    version_ = in.u8();
    in.bytes(regs_.data(), regs_.size());
    in.bytes(fifo_.data(), fifo_.size());
    address_ = in.u8();
    rx_write_ptr_ = in.u8();
    current_.start = in.u64();
    current_.end = in.u64();
    current_.mosi = in.pods<std::uint8_t>();
    current_.miso = in.pods<std::uint8_t>();

    ModemSettings& m = rx_.modem;
    rx_.mode = in.u8();
    m.frf = in.u32();
    m.freq_hz = in.u64();
    m.bw_code = in.u32();
    m.bw_exact_hz = in.f64();
    m.bw_hz = in.u32();
    m.cr = static_cast<int>(in.u32());
    m.sf = static_cast<int>(in.u32());
    for (bool* f : {&m.explicit_header, &m.crc, &m.tx_continuous, &m.low_data_rate_opt, &m.pa_dac_modelled})
        *f = in.boolean();
    m.symb_timeout = in.u32();
    m.preamble_symbols = static_cast<int>(in.u32());
    m.payload_length = static_cast<int>(in.u32());
    m.power_dbm = static_cast<int>(in.u32());
    rx_.ts = in.u64();
    rx_.reserved = in.boolean();
    rx_.mc1 = in.u8();
    rx_.mc2 = in.u8();
    last_timeout_ = load_optional(in);
    locked_ = load_optional(in);

    heard_.clear();
    channels_.clear();
    const std::uint64_t n = in.count(8);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t id = in.u64();
        Heard h;
        h.air = load_air_packet(in);
        h.detect = in.u64();
        h.end = in.u64();
        h.detect_event = in.u64();
        h.end_event = in.u64();
        h.collided = in.boolean();
        h.overlap = in.str();
        h.reported = in.boolean();
        for (double& e : h.interference) e = in.f64();
        h.overrun = in.boolean();
        if (h.air.id != id || heard_.count(id)) in.fail("a heard packet listed under another id, or twice");
        // The ideal channel's index of what is on the air here: every packet
        // by its channel, the ones not collided yet apart.
        keep(id, heard_.emplace(id, std::move(h)).first->second);
    }
    in.end();
    transactions_.clear();
}

}  // namespace sim
