/*
 * Models an SX1276 LoRa radio as firmware sees it over SPI: registers, FIFO, reset timing and
 * packet transmission. Edges on NSS delimit frames; exchange() takes the bytes inside one, reads
 * the first as an address and passes the rest to data_byte(), which works on regs_ and fifo_. A
 * write to RegOpMode can reach start_transmission(), which builds a LoraPacket from the registers,
 * schedules end_transmission() for the end of the time on air and hands the packet to
 * on_transmit_. Firmware errors and behaviour the model does not cover are reported through diag_
 * on separate channels.
 */
#include "sim/sx1276.h"

#include <cmath>
#include <cstdio>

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
// Registers absent from this table start at 0x00, because load_reset_values() zeroes them all
// first. RegOpMode starts with LongRangeMode clear, so firmware has to pass through SLEEP before
// it can reach the LoRa registers.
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
// Some of the quotients are not whole: code 1 gives 500000 / 48 = 10416.67 Hz.
// start_transmission() therefore keeps the bandwidth as a double for timing and rounds only the
// figure in the packet.
constexpr double BW_BASE_HZ = 500000.0;

// Time on air with the bandwidth as a real number of hertz.
Time air_time(int sf, double bw_hz, int cr, int preamble, bool explicit_header, bool crc, bool ldro,
              int payload_len) {
    // The payload goes out in blocks of cr + 4 symbols, each block carrying 4 x (sf - 2 x de)
    // bits, after 8 symbols that are sent in any case. Example: 10 bytes, SF7, 125 kHz, cr 1,
    // preamble 8, explicit header, no CRC, no ldro: num = 80, den = 28, blocks = 3, n_payload =
    // 23, quarters = 32 + 17 + 92 = 141, and 141 x 128 / (4 x 125000) s = 36.096 ms, returned in
    // picoseconds.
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
    // Both callbacks capture this, so the object must stay at one address until the destructor
    // removes them. power_on_reset() then samples the pin levels, which gives the edge handlers
    // their starting state.
    nss_watch_ = ports_.watch(nss_pin_, [this](Pin, bool lvl, Time t) { on_nss(lvl, t); });
    nreset_watch_ = ports_.watch(nreset_pin_, [this](Pin, bool lvl, Time t) { on_nreset(lvl, t); });
    power_on_reset();
}

Sx1276::~Sx1276() {
    ports_.unwatch(nss_watch_);
    ports_.unwatch(nreset_watch_);
    if (tx_event_) clock_.cancel(tx_event_);
}

void Sx1276::misuse(std::string msg) { diag_.report(Channel::Misuse, "SX1276", std::move(msg)); }
void Sx1276::gap(std::string msg) { diag_.report(Channel::ModelGap, "SX1276", std::move(msg)); }
void Sx1276::trace(std::string msg) { diag_.report(Channel::Trace, "SX1276", std::move(msg)); }

// A null result also means that the register is not modelled: access() depends on it. A register
// added here becomes plain read/write unless access() lists it, and needs a RESET_TABLE entry if
// it does not start at 0.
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
    // Special covers writes that are more than a store: data_byte() takes RegFifo before it gets
    // here, and the end of write_reg() handles the other two.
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
    fifo_.fill(0);
}

void Sx1276::power_on_reset() {
    // The null reason drops a running transmission without a trace line. If NSS is already low,
    // the chip counts as being inside a frame and takes the next accepted byte as an address.
    cancel_transmission(nullptr);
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
    if (!p) cancel_transmission(nullptr);
}

bool Sx1276::ready() const { return !in_reset_ && clock_.now() >= ready_at_; }

// Id 0 stands for no transmission, so this relies on the scheduler not handing out 0.
bool Sx1276::transmitting() const { return tx_event_ != 0 && clock_.pending(tx_event_); }

std::uint8_t Sx1276::reg(std::uint8_t addr) const { return regs_[addr & 0x7F]; }

void Sx1276::poke(std::uint8_t addr, std::uint8_t v) { regs_[addr & 0x7F] = v; }

// ------------------------------------------------------------ reset pin --

void Sx1276::on_nreset(bool lvl, Time t) {
    // The registers are reloaded when the pin goes low, and the ready delay counts from the
    // release. A byte sent in between garbles its frame, which then stays ignored until NSS falls
    // again, even if the reset ends first.
    if (!lvl) {
        if (!in_reset_) trace("NRESET low: chip held in reset");
        in_reset_ = true;
        cancel_transmission("reset");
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
    // Level and edge time are kept even while the radio is absent, because exchange() judges bytes
    // by them once it is present again.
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

// Returns the MISO byte, or nothing when the chip does not drive the line. Once frame_garbled_ is
// set, later bytes are only recorded, so a bad frame gives one report rather than one per byte.
// The timing checks use the start of the byte: an NSS edge after it means the byte was cut, while
// a byte starting exactly at ready_at_ is accepted.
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
        // Bit 7 selects a write, the other seven are the address: 0x81 starts a write to 0x01,
        // 0x01 a read of it.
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
        // The pointer is the register itself, so firmware can read back how far it has moved, and
        // reads and writes share it. address_ is left alone, which keeps the rest of a burst on
        // the FIFO.
        std::uint8_t& ptr = regs_[RegFifoAddrPtr];
        const std::uint8_t before = fifo_[ptr];
        if (write_) fifo_[ptr] = mosi;
        ++ptr;  // 8-bit pointer: wraps 0xFF -> 0x00
        return before;
    }
    std::uint8_t before = 0x00;
    // The old value is read before the write, so MISO returns what the register held. The address
    // advances even when the access was refused, which keeps the later bytes of a burst on their
    // own registers.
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
    // Only 0x0D to 0x3F are treated as differing between the FSK and LoRa pages. RegOpMode lies
    // outside, so firmware can reach it in either mode and switch.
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
    // Flags 0x48 written with 0x08 become 0x40; writing 0x00 clears nothing.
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
    // Example: from the reset value 0x09, writing 0x81 has its bit 7 refused and stores 0x01,
    // while writing 0x80 enters SLEEP and stores 0x80; a following 0x81 then stores 0x81.
    if (old_mode == SLEEP || new_mode == SLEEP) {
        lrm = v & OPMODE_LONG_RANGE;
    } else if ((v & OPMODE_LONG_RANGE) != lrm) {
        misuse("RegOpMode write of " + hex8(v) + " changes LongRangeMode outside SLEEP: bit 7 ignored");
    }
    // Bits 5..4 are reserved and read 0.
    const auto now_value = static_cast<std::uint8_t>(lrm | (v & 0x4F));
    // Stored before the new mode takes effect, because start_transmission() may put STDBY back
    // into this register and that must not be overwritten.
    regs_[RegOpMode] = now_value;

    // Leaving TX early raises no TxDone. A write of TX during a transmission neither cancels nor
    // restarts it.
    if (transmitting() && new_mode != TX) cancel_transmission("mode change");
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
        case CAD:
            if (new_mode != old_mode) {
                gap("RegOpMode " + hex8(v) + ": reception / CAD is not modelled yet; no RX flag will rise");
            }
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
    // These limits also protect what follows: bw_code indexes the ten entries of BW_DIVISOR, and
    // sf of at least 6 keeps the divisor in air_time() positive. The reset values 0x72 and 0x70
    // decode to bw_code 7, cr 1 and sf 7.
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
    // Frf is 24 bits wide, so its product with 32 MHz needs 64. Adding 2^18, half the divisor,
    // before the shift rounds to nearest. The reset value 0x6C8000 = 7110656 gives 434000000 Hz.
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
    // With OutputPower 15, PA_BOOST gives 17 dBm, or 20 when the low three bits of RegPaDac are 7.
    // On RFO the reset value 0x4F gives 10.8 + 2.4 - 0 = 13.2, rounded to 13 dBm.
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

    // The payload is copied now, so later FIFO writes do not reach a packet already on the air.
    // The index wraps at 256: with base 0x80, payload byte 128 comes from address 0x00.
    const std::uint8_t base = regs_[RegFifoTxBaseAddr];
    p.payload.resize(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) p.payload[i] = fifo_[static_cast<std::uint8_t>(base + i)];
    p.airtime = air_time(sf, bw, cr, p.preamble_symbols, p.explicit_header, p.crc, p.low_data_rate_opt, len);

    char buf[160];
    std::snprintf(buf, sizeof buf, "TX start: %d bytes, %llu Hz, SF%d, %u Hz, 4/%d, %d dBm, %.3f ms on air",
                  len, static_cast<unsigned long long>(p.freq_hz), sf, p.bw_hz, cr + 4, p.power_dbm,
                  double(p.airtime) / double(MS));
    trace(buf);
    // Scheduled before the packet is handed out, so transmitting() already holds inside the
    // callback.
    tx_event_ = clock_.after(p.airtime, [this] { end_transmission(); });
    if (on_transmit_) on_transmit_(p);
}

void Sx1276::end_transmission() {
    // The id is cleared because the event has fired. Only the mode bits of RegOpMode change, so
    // LongRangeMode survives, and the FIFO is kept: writing TX again sends the same bytes.
    tx_event_ = 0;
    regs_[RegIrqFlags] |= IRQ_TX_DONE;
    regs_[RegOpMode] = static_cast<std::uint8_t>((regs_[RegOpMode] & ~OPMODE_MODE_MASK) | STDBY);
    trace("TxDone, back to STANDBY");
}

void Sx1276::cancel_transmission(const char* why) {
    // Does nothing when no transmission is scheduled. The mode bits are left to the caller, and a
    // null reason suppresses the trace.
    if (tx_event_ == 0) return;
    clock_.cancel(tx_event_);
    tx_event_ = 0;
    if (why) trace(std::string("transmission aborted (") + why + ")");
}

Time Sx1276::time_on_air(int sf, std::uint32_t bw_hz, int cr, int preamble_symbols, bool explicit_header,
                         bool crc, bool low_data_rate_opt, int payload_len) {
    return air_time(sf, double(bw_hz), cr, preamble_symbols, explicit_header, crc, low_data_rate_opt,
                    payload_len);
}

}  // namespace sim
