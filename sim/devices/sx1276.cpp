#include "sim/devices/sx1276.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

std::string hex8(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

// LoRa-page reset values (registers the model knows; see access()).
struct ResetValue {
    std::uint8_t addr, value;
};
constexpr ResetValue RESET_TABLE[] = {
    {Sx1276::RegFifo, 0x00},
    {Sx1276::RegOpMode, 0x09},  // FSK/OOK, LowFrequencyModeOn, STANDBY
    {Sx1276::RegFrfMsb, 0x6C},
    {Sx1276::RegFrfMid, 0x80},
    {Sx1276::RegFrfLsb, 0x00},    // 434 MHz
    {Sx1276::RegPaConfig, 0x4F},  // RFO, MaxPower 4, OutputPower 15
    {Sx1276::RegPaRamp, 0x09},
    {Sx1276::RegOcp, 0x2B},  // OCP on, 100 mA
    {Sx1276::RegLna, 0x20},
    {Sx1276::RegFifoAddrPtr, 0x00},
    {Sx1276::RegFifoTxBaseAddr, 0x80},
    {Sx1276::RegFifoRxBaseAddr, 0x00},
    {Sx1276::RegIrqFlagsMask, 0x00},
    {Sx1276::RegIrqFlags, 0x00},
    {Sx1276::RegModemStat, 0x10},     // modem clear
    {Sx1276::RegModemConfig1, 0x72},  // 125 kHz, 4/5, explicit header
    {Sx1276::RegModemConfig2, 0x70},  // SF7, no payload CRC
    {Sx1276::RegSymbTimeoutLsb, 0x64},
    {Sx1276::RegPreambleMsb, 0x00},
    {Sx1276::RegPreambleLsb, 0x08},
    {Sx1276::RegPayloadLength, 0x01},
    {Sx1276::RegMaxPayloadLength, 0xFF},
    {Sx1276::RegHopPeriod, 0x00},
    {Sx1276::RegModemConfig3, 0x00},
    {Sx1276::RegSyncWord, 0x12},
    {Sx1276::RegDioMapping1, 0x00},
    {Sx1276::RegDioMapping2, 0x00},
    {Sx1276::RegVersion, Sx1276::VERSION},
    {Sx1276::RegPaDac, 0x84},
};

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
      diag_(diag),
      ports_(ports),
      nss_pin_(nss),
      nreset_pin_(nreset),
      board_(std::move(board_name)) {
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

void Sx1276::misuse(std::string msg) { diag_.report(Channel::Misuse, "SX1276", std::move(msg)); }
void Sx1276::gap(std::string msg) { diag_.report(Channel::ModelGap, "SX1276", std::move(msg)); }
void Sx1276::trace(std::string msg) { diag_.report(Channel::Trace, "SX1276", std::move(msg)); }

const char* Sx1276::reg_name(std::uint8_t addr) {
    switch (addr) {
        case RegFifo:
            return "RegFifo";
        case RegOpMode:
            return "RegOpMode";
        case RegFrfMsb:
            return "RegFrfMsb";
        case RegFrfMid:
            return "RegFrfMid";
        case RegFrfLsb:
            return "RegFrfLsb";
        case RegPaConfig:
            return "RegPaConfig";
        case RegPaRamp:
            return "RegPaRamp";
        case RegOcp:
            return "RegOcp";
        case RegLna:
            return "RegLna";
        case RegFifoAddrPtr:
            return "RegFifoAddrPtr";
        case RegFifoTxBaseAddr:
            return "RegFifoTxBaseAddr";
        case RegFifoRxBaseAddr:
            return "RegFifoRxBaseAddr";
        case RegFifoRxCurrentAddr:
            return "RegFifoRxCurrentAddr";
        case RegIrqFlagsMask:
            return "RegIrqFlagsMask";
        case RegIrqFlags:
            return "RegIrqFlags";
        case RegRxNbBytes:
            return "RegRxNbBytes";
        case RegRxHeaderCntValueMsb:
            return "RegRxHeaderCntValueMsb";
        case RegRxHeaderCntValueLsb:
            return "RegRxHeaderCntValueLsb";
        case RegRxPacketCntValueMsb:
            return "RegRxPacketCntValueMsb";
        case RegRxPacketCntValueLsb:
            return "RegRxPacketCntValueLsb";
        case RegModemStat:
            return "RegModemStat";
        case RegPktSnrValue:
            return "RegPktSnrValue";
        case RegPktRssiValue:
            return "RegPktRssiValue";
        case RegRssiValue:
            return "RegRssiValue";
        case RegHopChannel:
            return "RegHopChannel";
        case RegModemConfig1:
            return "RegModemConfig1";
        case RegModemConfig2:
            return "RegModemConfig2";
        case RegSymbTimeoutLsb:
            return "RegSymbTimeoutLsb";
        case RegPreambleMsb:
            return "RegPreambleMsb";
        case RegPreambleLsb:
            return "RegPreambleLsb";
        case RegPayloadLength:
            return "RegPayloadLength";
        case RegMaxPayloadLength:
            return "RegMaxPayloadLength";
        case RegHopPeriod:
            return "RegHopPeriod";
        case RegFifoRxByteAddr:
            return "RegFifoRxByteAddr";
        case RegModemConfig3:
            return "RegModemConfig3";
        case RegSyncWord:
            return "RegSyncWord";
        case RegDioMapping1:
            return "RegDioMapping1";
        case RegDioMapping2:
            return "RegDioMapping2";
        case RegVersion:
            return "RegVersion";
        case RegPaDac:
            return "RegPaDac";
    }
    return nullptr;
}

Sx1276::Access Sx1276::access(std::uint8_t addr) {
    switch (addr) {
        case RegFifo:
        case RegOpMode:
        case RegIrqFlags:
            return Access::Special;
        case RegFifoRxCurrentAddr:
        case RegRxNbBytes:
        case RegRxHeaderCntValueMsb:
        case RegRxHeaderCntValueLsb:
        case RegRxPacketCntValueMsb:
        case RegRxPacketCntValueLsb:
        case RegModemStat:
        case RegPktSnrValue:
        case RegPktRssiValue:
        case RegRssiValue:
        case RegHopChannel:
        case RegFifoRxByteAddr:
        case RegVersion:
            return Access::ReadOnly;
        default:
            return reg_name(addr) ? Access::ReadWrite : Access::Gap;
    }
}

void Sx1276::load_reset_values() {
    regs_.fill(0);
    for (const auto& r : RESET_TABLE) regs_[r.addr] = r.value;
    regs_[RegVersion] = version_;
    fifo_.fill(0);
}

void Sx1276::set_version(std::uint8_t v) {
    version_ = v;
    regs_[RegVersion] = v;
}

void Sx1276::power_on_reset() {
    cancel_transmission(nullptr);
    leave_rx("power-on reset", RxOutcome::NotListening);
    last_timeout_.reset();
    load_reset_values();
    nss_high_ = ports_.level(nss_pin_);
    nss_edge_ = clock_.now();
    in_frame_ = !nss_high_;
    address_phase_ = true;
    frame_garbled_ = false;
    current_ = SpiTransaction{clock_.now(), clock_.now(), {}, {}};
    transactions_.clear();
    in_reset_ = !ports_.level(nreset_pin_);
    ready_at_ = clock_.now() + READY_AFTER_POWER_ON;
}

void Sx1276::set_present(bool p) {
    present_ = p;
    if (!p) {
        cancel_transmission(nullptr);
        leave_rx("radio removed", RxOutcome::Absent);
    }
}

bool Sx1276::ready() const { return !in_reset_ && clock_.now() >= ready_at_; }

bool Sx1276::transmitting() const { return tx_event_ != 0 && clock_.pending(tx_event_); }

std::uint8_t Sx1276::reg(std::uint8_t addr) const { return regs_[addr & 0x7F]; }

void Sx1276::poke(std::uint8_t addr, std::uint8_t v) { regs_[addr & 0x7F] = v; }

// ------------------------------------------------------------ reset pin --

void Sx1276::on_nreset(bool lvl, Time t) {
    if (!lvl) {
        if (!in_reset_) trace("NRESET low: chip held in reset");
        in_reset_ = true;
        cancel_transmission("reset");
        leave_rx("NRESET low", RxOutcome::NotListening);
        load_reset_values();
        address_phase_ = true;
    } else if (in_reset_) {
        in_reset_ = false;
        ready_at_ = t + READY_AFTER_RESET;
        trace("NRESET released");
    }
}

// --------------------------------------------------------- SPI framing --

void Sx1276::on_nss(bool lvl, Time t) {
    nss_high_ = lvl;
    nss_edge_ = t;
    if (!present_) return;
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
    if (!present_) return std::nullopt;
    if (nss_edge_ > start) {
        misuse("NSS changed in the middle of a frame (byte " + hex8(mosi) + "): byte ignored");
        return std::nullopt;
    }
    if (nss_high_) {
        misuse("byte " + hex8(mosi) + " exchanged while NSS is high: ignored, MISO not driven");
        return std::nullopt;
    }
    current_.mosi.push_back(mosi);
    current_.miso.push_back(0x00);
    if (frame_garbled_) return std::nullopt;
    if (in_reset_) {
        frame_garbled_ = true;
        misuse("byte " + hex8(mosi) + " sent while NRESET holds the chip in reset: ignored");
        return std::nullopt;
    }
    if (start < ready_at_) {
        frame_garbled_ = true;
        misuse("byte " + hex8(mosi) + " sent before the chip is ready after reset/power-on: ignored");
        return std::nullopt;
    }
    if (mode != SpiMode::Mode0) {
        misuse(std::string("SPI ") + spi_mode_name(mode) + " used (byte " + hex8(mosi) +
               "); the chip samples in mode 0: rest of the frame ignored");
        frame_garbled_ = true;
        return std::nullopt;
    }
    if (sck_hz > MAX_SCK_HZ) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.0f Hz", sck_hz);
        misuse("SCK at " + std::string(buf) + " (byte " + hex8(mosi) +
               ") is above the chip's 10 MHz: rest of the frame ignored");
        frame_garbled_ = true;
        return std::nullopt;
    }
    std::uint8_t miso = 0x00;  // MISO during the address byte
    if (address_phase_) {
        address_phase_ = false;
        write_ = mosi & 0x80;
        address_ = mosi & 0x7F;
    } else {
        miso = data_byte(mosi);
    }
    current_.miso.back() = miso;
    return miso;
}

std::uint8_t Sx1276::data_byte(std::uint8_t mosi) {
    const std::uint8_t addr = address_;
    if (addr == RegFifo) {  // every data byte of the frame goes to / comes from the FIFO
        if (!(regs_[RegOpMode] & OPMODE_LONG_RANGE)) {
            gap("FIFO access in FSK/OOK mode: the FSK FIFO is not modelled");
            return 0x00;
        }
        if ((regs_[RegOpMode] & OPMODE_MODE_MASK) == SLEEP) {
            misuse(std::string("RegFifo ") + (write_ ? "write of " + hex8(mosi) : "read") +
                   " in SLEEP: the FIFO is not accessible in SLEEP, ignored");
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
    if (addr == 0x7F) gap("burst access past address 0x7F: wrap-around not documented, continuing at 0x00");
    address_ = (addr + 1) & 0x7F;
    return before;
}

bool Sx1276::lora_page_visible(std::uint8_t addr) {
    if (addr < 0x0D || addr > 0x3F) return true;
    const std::uint8_t op = regs_[RegOpMode];
    if (!(op & OPMODE_LONG_RANGE)) {
        gap("access to " + hex8(addr) + " in FSK/OOK mode: the FSK register page is not modelled");
        return false;
    }
    if (op & OPMODE_ACCESS_SHARED) {
        gap("access to " + hex8(addr) + " with AccessSharedReg = 1: the FSK register page is not modelled");
        return false;
    }
    return true;
}

std::uint8_t Sx1276::read_reg(std::uint8_t addr) {
    if (access(addr) == Access::Gap) {
        gap("read of register " + hex8(addr) + ", which is not modelled: 0x00 returned");
        return 0x00;
    }
    return regs_[addr];
}

void Sx1276::write_reg(std::uint8_t addr, std::uint8_t v) {
    switch (access(addr)) {
        case Access::Gap:
            gap("write of " + hex8(v) + " to register " + hex8(addr) + ", which is not modelled: ignored");
            return;
        case Access::ReadOnly:
            misuse("write of " + hex8(v) + " to read-only " + reg_name(addr) + ": ignored");
            return;
        case Access::ReadWrite:
            regs_[addr] = v;
            return;
        case Access::Special:
            break;
    }
    if (addr == RegIrqFlags) {
        regs_[RegIrqFlags] &= static_cast<std::uint8_t>(~v);  // write 1 to clear
    } else if (addr == RegOpMode) {
        write_op_mode(v);
    }
}

// ------------------------------------------------------------ RegOpMode --

void Sx1276::write_op_mode(std::uint8_t v) {
    const std::uint8_t old = regs_[RegOpMode];
    const std::uint8_t old_mode = old & OPMODE_MODE_MASK;
    const std::uint8_t new_mode = v & OPMODE_MODE_MASK;
    // LongRangeMode follows a write that finds or puts the chip in SLEEP;
    // any other write keeps it.
    std::uint8_t lrm = old & OPMODE_LONG_RANGE;
    if (old_mode == SLEEP || new_mode == SLEEP) {
        lrm = v & OPMODE_LONG_RANGE;
    } else if ((v & OPMODE_LONG_RANGE) != lrm) {
        misuse("RegOpMode write of " + hex8(v) + " changes LongRangeMode outside SLEEP: bit 7 ignored");
    }
    // Bits 5..4 are reserved and read 0.
    const auto now_value = static_cast<std::uint8_t>(lrm | (v & 0x4F));
    regs_[RegOpMode] = now_value;

    if (transmitting() && new_mode != TX) cancel_transmission("mode change");
    if (rx_armed_ && new_mode != old_mode)
        leave_rx("RegOpMode " + hex8(now_value) + " written", RxOutcome::NotListening);
    if (new_mode == SLEEP && old_mode != SLEEP) {
        fifo_.fill(0);  // entering SLEEP clears the FIFO
        regs_[RegRxHeaderCntValueMsb] = regs_[RegRxHeaderCntValueLsb] = 0;
        regs_[RegRxPacketCntValueMsb] = regs_[RegRxPacketCntValueLsb] = 0;
    }
    if (new_mode != old_mode || (now_value ^ old) & OPMODE_LONG_RANGE) {
        trace("RegOpMode " + hex8(old) + " -> " + hex8(now_value));
    }
    switch (new_mode) {
        case TX:
            if (transmitting()) break;
            if (!lrm) {
                gap("FSK/OOK transmission is not modelled (RegOpMode " + hex8(v) + ")");
                break;
            }
            start_transmission();
            break;
        case RXCONTINUOUS:
        case RXSINGLE:
            if (rx_armed_) break;  // the same RX mode written again: the search goes on
            if (!lrm) {
                gap("FSK/OOK reception is not modelled (RegOpMode " + hex8(v) + ")");
                break;
            }
            enter_rx(new_mode);
            break;
        case CAD:
            if (new_mode != old_mode)
                gap("RegOpMode " + hex8(v) + ": CAD is not modelled; no CAD flag will rise");
            break;
        default:
            break;
    }
}

// -------------------------------------------------------- transmission --

void Sx1276::start_transmission() {
    const int len = regs_[RegPayloadLength];
    auto back_to_standby = [this] {
        regs_[RegOpMode] = static_cast<std::uint8_t>((regs_[RegOpMode] & ~OPMODE_MODE_MASK) | STDBY);
    };
    if (len == 0) {
        misuse(
            "transmission started with RegPayloadLength = 0: nothing sent, back to STANDBY "
            "(what the chip does here is not modelled)");
        back_to_standby();
        return;
    }
    const std::uint8_t mc1 = regs_[RegModemConfig1], mc2 = regs_[RegModemConfig2];
    const int bw_code = mc1 >> 4;
    const int cr = (mc1 >> 1) & 0x7;
    const int sf = mc2 >> 4;
    if (bw_code > 9 || cr < 1 || cr > 4 || sf < 6 || sf > 12) {
        gap("transmission with reserved modem settings (RegModemConfig1 " + hex8(mc1) + ", RegModemConfig2 " +
            hex8(mc2) + ") is not modelled: nothing sent, back to STANDBY");
        back_to_standby();
        return;
    }
    if (mc2 & 0x08) gap("TxContinuousMode is not modelled: one packet is sent");

    LoraPacket p;
    p.start = clock_.now();
    p.from = board_;
    p.frf =
        (std::uint32_t(regs_[RegFrfMsb]) << 16) | (std::uint32_t(regs_[RegFrfMid]) << 8) | regs_[RegFrfLsb];
    // F = Frf x 32 MHz / 2^19, rounded to the hertz.
    p.freq_hz = (std::uint64_t(p.frf) * 32'000'000ull + (1ull << 18)) >> 19;
    p.sf = sf;
    const double bw = BW_BASE_HZ / BW_DIVISOR[bw_code];
    p.bw_hz = static_cast<std::uint32_t>(std::lround(bw));
    p.cr = cr;
    p.explicit_header = !(mc1 & 0x01);
    p.crc = mc2 & 0x04;
    p.preamble_symbols = (regs_[RegPreambleMsb] << 8) | regs_[RegPreambleLsb];
    p.low_data_rate_opt = regs_[RegModemConfig3] & 0x08;

    // Output power.
    const std::uint8_t pa = regs_[RegPaConfig];
    const int output_power = pa & 0x0F;
    if (pa & 0x80) {  // PA_BOOST
        const int dac = regs_[RegPaDac] & 0x07;
        if (dac == 0x07) {
            p.power_dbm = 5 + output_power;  // +20 dBm mode
        } else {
            if (dac != 0x04) gap("RegPaDac " + hex8(regs_[RegPaDac]) + " is not modelled: power as for 0x84");
            p.power_dbm = 2 + output_power;
        }
    } else {  // RFO: Pmax = 10.8 + 0.6 x MaxPower, Pout = Pmax - (15 - OutputPower)
        const int max_power = (pa >> 4) & 0x07;
        p.power_dbm = static_cast<int>(std::lround(10.8 + 0.6 * max_power - (15 - output_power)));
    }

    const std::uint8_t base = regs_[RegFifoTxBaseAddr];
    p.payload.resize(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) p.payload[i] = fifo_[static_cast<std::uint8_t>(base + i)];
    p.airtime = air_time(sf, bw, cr, p.preamble_symbols, p.explicit_header, p.crc, p.low_data_rate_opt, len);

    char buf[160];
    std::snprintf(buf, sizeof buf, "TX start: %d bytes, %llu Hz, SF%d, %u Hz, 4/%d, %d dBm, %.3f ms on air",
                  len, static_cast<unsigned long long>(p.freq_hz), sf, p.bw_hz, cr + 4, p.power_dbm,
                  double(p.airtime) / double(MS));
    trace(buf);
    tx_event_ = clock_.after(p.airtime, [this] { end_transmission(); });
    if (on_transmit_) on_transmit_(p);
}

void Sx1276::end_transmission() {
    tx_event_ = 0;
    regs_[RegIrqFlags] |= IRQ_TX_DONE;
    regs_[RegOpMode] = static_cast<std::uint8_t>((regs_[RegOpMode] & ~OPMODE_MODE_MASK) | STDBY);
    trace("TxDone, back to STANDBY");
}

void Sx1276::cancel_transmission(const char* why) {
    if (tx_event_ == 0) return;
    clock_.cancel(tx_event_);
    tx_event_ = 0;
    if (why) trace(std::string("transmission aborted (") + why + ")");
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
// time-out), raising no flag.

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
    }
    return "?";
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

namespace {

std::string packet_label(const AirPacket& a) {
    return "packet #" + std::to_string(a.id) + " from " + a.packet.from;
}

bool same_channel(const LoraPacket& a, const LoraPacket& b) {
    return a.freq_hz == b.freq_hz && a.sf == b.sf && a.bw_hz == b.bw_hz;
}

std::string ms(Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(t) / double(MS));
    return buf;
}

}  // namespace

void Sx1276::set_mode_bits(std::uint8_t mode) {
    regs_[RegOpMode] = static_cast<std::uint8_t>((regs_[RegOpMode] & ~OPMODE_MODE_MASK) | mode);
}

void Sx1276::enter_rx(std::uint8_t mode) {
    const std::uint8_t mc1 = regs_[RegModemConfig1], mc2 = regs_[RegModemConfig2];
    const int bw_code = mc1 >> 4;
    const int sf = mc2 >> 4;
    if (bw_code > 9 || sf < 6 || sf > 12) {
        gap("reception with reserved modem settings (RegModemConfig1 " + hex8(mc1) + ", RegModemConfig2 " +
            hex8(mc2) + ") is not modelled: nothing will be received");
        return;
    }
    const std::uint32_t frf =
        (std::uint32_t(regs_[RegFrfMsb]) << 16) | (std::uint32_t(regs_[RegFrfMid]) << 8) | regs_[RegFrfLsb];
    rx_.mode = mode;
    rx_.freq_hz = (std::uint64_t(frf) * 32'000'000ull + (1ull << 18)) >> 19;
    rx_.sf = sf;
    rx_.bw_hz = static_cast<std::uint32_t>(std::lround(BW_BASE_HZ / BW_DIVISOR[bw_code]));
    rx_.ts = symbol_time(sf, rx_.bw_hz);
    rx_.explicit_header = !(mc1 & 0x01);
    rx_.crc_on = mc2 & 0x04;
    rx_.payload_length = regs_[RegPayloadLength];
    rx_.symb_timeout = (unsigned(mc2 & 0x03) << 8) | regs_[RegSymbTimeoutLsb];
    rx_armed_ = true;
    rx_write_ptr_ = regs_[RegFifoRxBaseAddr];  // the demodulator starts at the RX base on entry
    char buf[128];
    std::snprintf(buf, sizeof buf, "RX %s on %llu Hz, SF%d, %u Hz, %s header",
                  mode == RXSINGLE ? "single" : "continuous", static_cast<unsigned long long>(rx_.freq_hz),
                  sf, rx_.bw_hz, rx_.explicit_header ? "explicit" : "implicit");
    trace(buf);
    if (mode == RXSINGLE && rx_.symb_timeout == 0) {
        gap("RX single with SymbTimeout = 0 is not modelled: no RxTimeout will rise");
    }
    start_search(false);
}

void Sx1276::start_search(bool after_packet) {
    search_since_ = clock_.now();
    search_after_packet_ = after_packet;
    if (timeout_event_) clock_.cancel(timeout_event_);
    timeout_event_ = 0;
    if (rx_.mode == RXSINGLE && rx_.symb_timeout != 0) {
        timeout_event_ = clock_.after(Time(rx_.symb_timeout) * rx_.ts, [this] { on_rx_timeout(); });
    }
}

void Sx1276::on_rx_timeout() {
    timeout_event_ = 0;
    rx_armed_ = false;
    last_timeout_ = clock_.now();
    regs_[RegIrqFlags] |= IRQ_RX_TIMEOUT;
    set_mode_bits(STDBY);
    trace("RxTimeout after " + std::to_string(rx_.symb_timeout) + " symbols, back to STANDBY");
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
        trace("RX left: " + why);
    }
}

void Sx1276::report(Heard& h, RxOutcome outcome, const std::string& why) {
    h.reported = true;
    trace(packet_label(h.air) + ": " + rx_outcome_name(outcome) + (why.empty() ? "" : " (" + why + ")"));
    if (on_rx_outcome) on_rx_outcome(h.air, outcome);
}

void Sx1276::missed(const AirPacket& a, RxOutcome why) {
    trace(packet_label(a) + ": " + rx_outcome_name(why));
    if (on_rx_outcome) on_rx_outcome(a, why);
}

void Sx1276::incoming(const AirPacket& a) {
    if (!present_) {  // no chip, no trace of it either
        if (on_rx_outcome) on_rx_outcome(a, RxOutcome::Absent);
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

    // Collisions with what is already on the air here, both ways.
    for (auto& [id, h] : heard_) {
        const LoraPacket& q = h.air.packet;
        if (!same_channel(p, q)) continue;
        const bool p_first = p.start <= q.start;
        const LoraPacket& early = p_first ? p : q;
        const LoraPacket& late = p_first ? q : p;
        if (late.start + ts >= early.start + early.airtime)
            continue;  // not before the early one's last symbol
        mine.collided = true;
        h.collided = true;
        if (locked_ == id && !h.reported) report(h, RxOutcome::Collision, "overlapped by " + packet_label(a));
    }

    const Time now = clock_.now();
    if (mine.detect < now) {
        gap(packet_label(a) + " reached the radio " + ms(now - mine.detect) +
            " after its preamble was detectable: decided now");
        mine.detect = now;
    }
    if (mine.end < mine.detect) mine.end = mine.detect;
    const std::uint64_t id = a.id;
    Heard& h = heard_.emplace(id, std::move(mine)).first->second;
    h.detect_event = clock_.at(h.detect, [this, id] { on_detect(id); });
    h.end_event = clock_.at(h.end, [this, id] { on_packet_end(id); });
}

void Sx1276::on_detect(std::uint64_t id) {
    Heard& h = heard_.at(id);
    h.detect_event = 0;
    if (h.reported) return;
    const LoraPacket& p = h.air.packet;
    if (!present_) return report(h, RxOutcome::Absent, "");
    if (in_reset_) return report(h, RxOutcome::NotListening, "chip held in reset");
    if (!rx_armed_) {
        std::string why;
        if (last_timeout_ && *last_timeout_ > p.start) {
            why = "RxTimeout at " + ms(*last_timeout_) + " came before the preamble was detected";
        } else if (transmitting()) {
            why = "transmitting";
        } else {
            why = "RegOpMode " + hex8(regs_[RegOpMode]);
        }
        return report(h, RxOutcome::NotListening, why);
    }
    if (p.freq_hz != rx_.freq_hz || p.sf != rx_.sf || p.bw_hz != rx_.bw_hz) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "sent on %llu Hz SF%d %u Hz, listening on %llu Hz SF%d %u Hz",
                      static_cast<unsigned long long>(p.freq_hz), p.sf, p.bw_hz,
                      static_cast<unsigned long long>(rx_.freq_hz), rx_.sf, rx_.bw_hz);
        return report(h, RxOutcome::OtherChannel, buf);
    }
    if (p.explicit_header != rx_.explicit_header) {
        return report(h, RxOutcome::OtherChannel,
                      p.explicit_header ? "explicit header, receiver in implicit header mode"
                                        : "implicit header, receiver in explicit header mode");
    }
    if (!p.explicit_header && (int(p.payload.size()) != rx_.payload_length || p.crc != rx_.crc_on)) {
        gap(packet_label(h.air) +
            ": implicit-header packet whose length or CRC setting differs from the receiver's: decoding it "
            "is not modelled, dropped");
        return report(h, RxOutcome::OtherChannel, "implicit header length / CRC setting differs");
    }
    if (h.collided) return report(h, RxOutcome::Collision, "");
    if (locked_) return report(h, RxOutcome::Busy, "receiving packet #" + std::to_string(*locked_));
    if (search_since_ > p.start) {
        return report(h, search_after_packet_ ? RxOutcome::Busy : RxOutcome::NotListening,
                      search_after_packet_ ? "receiving another packet when it began"
                                           : "RX entered " + ms(search_since_ - p.start) + " after it began");
    }
    locked_ = id;
    if (timeout_event_) clock_.cancel(timeout_event_);  // a preamble is in: no time-out now
    timeout_event_ = 0;
    regs_[RegModemStat] = MODEM_RECEIVING;
    trace(packet_label(h.air) + ": preamble detected");
}

void Sx1276::on_packet_end(std::uint64_t id) {
    auto it = heard_.find(id);
    Heard& h = it->second;
    h.end_event = 0;
    if (locked_ == id) {
        finish_reception(h);
    } else if (!h.reported) {
        report(h, RxOutcome::NotListening, "");
    }
    heard_.erase(it);
}

void Sx1276::finish_reception(Heard& h) {
    locked_.reset();
    regs_[RegModemStat] = MODEM_CLEAR;
    if (h.collided) {  // reported when the overlap became known
        trace(packet_label(h.air) + " ended garbled: searching again");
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
    regs_[RegPktSnrValue] = PKT_SNR_VALUE;
    regs_[RegPktRssiValue] = PKT_RSSI_VALUE;
    regs_[RegModemStat] = static_cast<std::uint8_t>(MODEM_CLEAR | (p.cr << 5));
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
           std::to_string(h.air.payload_on_air.size()) + " bytes at FIFO " + hex8(first) +
               (rx_.mode == RXSINGLE ? ", back to STANDBY" : ""));
}

Time Sx1276::time_on_air(int sf, std::uint32_t bw_hz, int cr, int preamble_symbols, bool explicit_header,
                         bool crc, bool low_data_rate_opt, int payload_len) {
    return air_time(sf, double(bw_hz), cr, preamble_symbols, explicit_header, crc, low_data_rate_opt,
                    payload_len);
}

}  // namespace sim
