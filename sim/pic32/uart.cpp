/*
 * Models one UART at the level of whole characters, timed by the scheduler. A write to TXREG
 * queues a character in tx_fifo_; start_next_char moves it to the shift register tsr_, hands it
 * complete to the attached device and sets an event for its end, where end_char starts the next.
 * In the other direction on_char passes a character to receiver_, which judges it against this
 * UART's own format and returns it through received() into rx_fifo_ for the firmware to read. The
 * status bits are worked out from these queues on each read. Switching the module off empties both
 * directions.
 */
#include "sim/pic32/uart.h"

#include <stdexcept>
#include <string>

#include "sim/base/field.h"

namespace sim {
namespace {

using namespace pic32;

// The registers of one instance, in the order of Pic32Uart::Reg: offset from
// UxMODE, the name in each instance, and whether it has SET/CLR/INV twins.
constexpr struct {
    Addr offset;
    const char* name[2];
    bool twins;
} REGS[5] = {
    {U1MODE - U1MODE, {"U1MODE", "U2MODE"}, true},     {U1STA - U1MODE, {"U1STA", "U2STA"}, true},
    {U1TXREG - U1MODE, {"U1TXREG", "U2TXREG"}, false}, {U1RXREG - U1MODE, {"U1RXREG", "U2RXREG"}, false},
    {U1BRG - U1MODE, {"U1BRG", "U2BRG"}, true},
};
constexpr Field PDSEL = field_of_mask(UxMODE_PDSEL_MASK), UEN = field_of_mask(UxMODE_UEN_MASK);

// FRZ (bit 14) exists only in debug mode and reads 0; bit 10 is unimplemented.
constexpr std::uint32_t MODE_WRITABLE = UxMODE_ON_MASK | UxMODE_SIDL_MASK | UxMODE_IREN_MASK |
                                        UxMODE_RTSMD_MASK | UxMODE_UEN_MASK | UxMODE_WAKE_MASK |
                                        UxMODE_LPBACK_MASK | UxMODE_ABAUD_MASK | UxMODE_RXINV_MASK |
                                        UxMODE_BRGH_MASK | UxMODE_PDSEL_MASK | UxMODE_STSEL_MASK;
// ADM_EN (24) and ADDR (23:16) have no named constants in the register table.
constexpr std::uint32_t STA_ADM_EN = 0x01000000, STA_ADDR = 0x00FF0000;
// The status bits are left out because sta() computes them. OERR is left out too, since write_sta
// handles its clear-only rule.
constexpr std::uint32_t STA_WRITABLE = STA_ADM_EN | STA_ADDR | UxSTA_UTXISEL_MASK | UxSTA_UTXINV_MASK |
                                       UxSTA_URXEN_MASK | UxSTA_UTXBRK_MASK | UxSTA_UTXEN_MASK |
                                       UxSTA_URXISEL_MASK | UxSTA_ADDEN_MASK;

}  // namespace

// UART1 sends on RF0 while RPF0R holds the U1TX code, and listens on RF1 while U1RXR holds the
// RPF1 code. UART2 does the same with RE5 and RB9.
const UartWiring Pic32Uart::UART1{1, U1MODE, Pin{'F', 0}, RPF0R, RPF0R_U1TX, Pin{'F', 1}, U1RXR, U1RXR_RPF1};
const UartWiring Pic32Uart::UART2{2, U2MODE, Pin{'E', 5}, RPE5R, RPE5R_U2TX, Pin{'B', 9}, U2RXR, U2RXR_RPB9};

// log_ has to be initialised before receiver_, which takes its source name.
Pic32Uart::Pic32Uart(Scheduler& clock, Diagnostics& diag, const Pic32Ports& ports, const Pic32Pps& pps,
                     std::uint32_t pbclk_hz, const UartWiring& wiring)
    : clock_(clock),
      log_(diag, strprintf("UART%d", wiring.number)),
      ports_(ports),
      pps_(pps),
      pbclk_hz_(pbclk_hz),
      wiring_(wiring),
      receiver_(clock, diag, log_.source()) {
    clock_.enroll(*this);
    // The number minus 1 indexes the two names in REGS, so another value would read past the
    // array.
    if (wiring.number != 1 && wiring.number != 2)
        throw std::invalid_argument("only UART1 and UART2 are modelled");
    // The callback captures this, so the object must stay at its address.
    receiver_.on_frame = [this](const Framed& f) { received(f); };
    reset();
}

const char* Pic32Uart::name(Reg r) const { return REGS[r].name[wiring_.number - 1]; }

// Gives nothing for an address outside this instance. sfr_peek and sfr_write dereference the
// result unchecked, so they may only be called with addresses from sfr_registers().
std::optional<Pic32Uart::Reg> Pic32Uart::reg_of(Addr kseg1) const {
    for (int r = 0; r < 5; ++r) {
        if (wiring_.base + REGS[r].offset == kseg1) return static_cast<Reg>(r);
    }
    return std::nullopt;
}

// With a 48 MHz PBCLK, BRGH = 0 and BRG = 25 this is 48000000 / (16 x 26), about 115385 baud.
double Pic32Uart::baud() const {
    const double clocks_per_bit = (mode_ & UxMODE_BRGH_MASK) ? 4.0 : 16.0;
    return double(pbclk_hz_) / (clocks_per_bit * double(brg_ + 1));
}

SerialFormat Pic32Uart::format() const {
    SerialFormat f;
    f.baud = baud();
    // PDSEL: 8N, 8E, 8O, 9N.
    constexpr struct {
        int data_bits;
        char parity;
    } PDSEL_FORMATS[4] = {{8, 'N'}, {8, 'E'}, {8, 'O'}, {9, 'N'}};
    const auto& p = PDSEL_FORMATS[extract(mode_, PDSEL)];
    f.data_bits = p.data_bits;
    f.parity = p.parity;
    f.stop_bits = (mode_ & UxMODE_STSEL_MASK) ? 2 : 1;
    // The receiver looks for the start edge once per baud clock: BRGH = 1
    // gives 4 clocks a bit and one sample at the middle, BRGH = 0 16 clocks
    // a bit and three samples around it. The edge is found up to one clock late.
    f.edge_uncertainty = (mode_ & UxMODE_BRGH_MASK) ? 1.0 / 4.0 : 1.0 / 16.0;
    return f;
}

Time Pic32Uart::character_time() const {
    // Whole frame in PBCLK periods, rounded to the picosecond once.
    const SerialFormat f = format();
    const std::uint64_t clocks_per_bit = (mode_ & UxMODE_BRGH_MASK) ? 4 : 16;
    const std::uint64_t pb_periods =
        std::uint64_t(frame_bits(f.data_bits, f.parity, f.stop_bits)) * clocks_per_bit * (brg_ + 1);
    // Adding half the divisor rounds to nearest. A 10-bit frame at 48 MHz with BRG = 25 takes 10 x
    // 16 x 26 = 4160 periods, or 86666667 ps. The 64-bit product has little room left: 12 bits at
    // 16 clocks with BRG = 65535 give about 1.26e19, against a limit of about 1.84e19.
    return (pb_periods * SEC + pbclk_hz_ / 2) / pbclk_hz_;
}

bool Pic32Uart::tx_routed() const { return pps_.code(wiring_.tx_select) == wiring_.tx_code; }

bool Pic32Uart::rx_routed() const {
    // An analog pin has its digital input buffer off: the receiver hears nothing.
    return pps_.code(wiring_.rx_select) == wiring_.rx_code && !ports_.is_analog(wiring_.rx_pin);
}

void Pic32Uart::reset() {
    turn_off();
    // Cleared here as well because turn_off() does so only when off_clears_errors_ is set.
    oerr_ = false;
    mode_ = 0;
    sta_ = 0;  // with the status bits: 0x110 (TRMT, RIDLE)
    brg_ = 0;
}

// Drops the character being sent and those queued. The device and the probe were given the whole
// character at its start, so they must be told that it ended early, and this has to happen before
// tsr_ and its flags are cleared.
void Pic32Uart::stop_transmitter() {
    if (tx_event_) clock_.cancel(tx_event_);
    tx_event_ = 0;
    if (tsr_ && tsr_on_pin_ && tx_device_) tx_device_->on_abort(clock_.now());
    // tsr_probed_ tells whether this character's edges went to a probe; one set midway has nothing
    // to cut.
    if (tsr_ && tsr_probed_ && probe_) probe_->cut(tx_wire(), true, clock_.now());
    if (tsr_ || !tx_fifo_.empty()) {
        log_.trace("transmitter stopped with %zu character(s) unsent", tx_fifo_.size() + (tsr_ ? 1 : 0));
    }
    tsr_.reset();
    tsr_on_pin_ = false;
    tsr_probed_ = false;
    tx_fifo_.clear();
}

// Leaves mode_, sta_ and brg_ alone, so the settings survive. The two report flags are rearmed, so
// a faulty setup is logged again after the module is switched back on.
void Pic32Uart::turn_off() {
    stop_transmitter();
    receiver_.cancel();
    if (!rx_fifo_.empty()) {
        log_.trace("switched off: %zu received character(s) dropped", rx_fifo_.size());
    }
    rx_fifo_.clear();
    if (off_clears_errors_) oerr_ = false;
    gap_reported_ = false;
    unrouted_reported_ = false;
}

std::vector<SfrRegister> Pic32Uart::sfr_registers() const {
    std::vector<SfrRegister> regs;
    for (int r = 0; r < 5; ++r)
        regs.push_back({wiring_.base + REGS[r].offset, name(static_cast<Reg>(r)), REGS[r].twins});
    return regs;
}

std::uint32_t Pic32Uart::sta() const {
    std::uint32_t s = sta_;
    if (tx_fifo_.size() >= FIFO_DEPTH) s |= UxSTA_UTXBF_MASK;
    // TRMT needs both the queue and the shift register empty; an empty queue alone still means a
    // character is on its way out.
    if (tx_fifo_.empty() && !tsr_) s |= UxSTA_TRMT_MASK;
    if (!receiver_.busy()) s |= UxSTA_RIDLE_MASK;
    if (!rx_fifo_.empty()) {
        s |= UxSTA_URXDA_MASK;
        if (rx_fifo_.front().ferr) s |= UxSTA_FERR_MASK;  // both describe the character at the head
        if (rx_fifo_.front().perr) s |= UxSTA_PERR_MASK;
    }
    if (oerr_) s |= UxSTA_OERR_MASK;
    return s;
}

std::uint32_t Pic32Uart::sfr_peek(Addr kseg1) const {
    switch (*reg_of(kseg1)) {
        case MODE:
            return mode_;
        case STA:
            return sta();
        case TXREG:
            return 0;  // write-only
        case RXREG:
            // Shows the oldest character without taking it, as a debugger read requires.
            return rx_fifo_.empty() ? 0 : rx_fifo_.front().value;
        case BRG:
            return brg_;
    }
    return 0;
}

std::uint32_t Pic32Uart::sfr_read(Addr kseg1) {
    // Taking the character also moves FERR and PERR on to the next one, so firmware has to read
    // STA first. An empty FIFO falls through to sfr_peek and reads 0.
    if (reg_of(kseg1) == RXREG && !rx_fifo_.empty()) {
        const std::uint16_t v = rx_fifo_.front().value;  // reading takes the oldest character
        rx_fifo_.pop_front();
        return v;
    }
    return sfr_peek(kseg1);
}

void Pic32Uart::sfr_write(Addr kseg1, std::uint32_t value) {
    switch (*reg_of(kseg1)) {
        case MODE:
            write_mode(value);
            break;
        case STA:
            write_sta(value);
            break;
        case TXREG:
            write_txreg(value);
            break;
        case RXREG:
            log_.misuse("%s is read-only: write of 0x%08X ignored", name(RXREG), value);
            break;
        case BRG:
            brg_ = value & UxBRG_BRG_MASK;  // a character in flight keeps the rate it started with
            break;
    }
}

void Pic32Uart::write_mode(std::uint32_t value) {
    const bool was_on = on();
    mode_ = value & MODE_WRITABLE;
    // Switching on needs no counterpart: turn_off() emptied the transmit FIFO and write_txreg
    // refuses characters while off, so nothing can be waiting.
    if (was_on && !on()) turn_off();
}

// Acts on the edges of the enable bits, so the old value is kept for comparison. A twin write
// starts from sta() and therefore carries OERR along: setting UTXEN through the SET twin during an
// overrun writes OERR back as 1 and does not clear it.
void Pic32Uart::write_sta(std::uint32_t value) {
    const std::uint32_t old = sta_;
    sta_ = value & STA_WRITABLE;
    // OERR is clear-only: writing 1 leaves it as it is. Clearing it resets the
    // receive FIFO and the receiver.
    if (oerr_ && !(value & UxSTA_OERR_MASK)) {
        oerr_ = false;
        rx_fifo_.clear();
        receiver_.cancel();
    }
    if ((old & UxSTA_URXEN_MASK) && !(sta_ & UxSTA_URXEN_MASK)) receiver_.cancel();
    if ((old & UxSTA_UTXEN_MASK) && !(sta_ & UxSTA_UTXEN_MASK)) stop_transmitter();
    // Characters may be queued while UTXEN is 0; the rising edge sends the first of them.
    if (!(old & UxSTA_UTXEN_MASK) && (sta_ & UxSTA_UTXEN_MASK)) start_next_char();
}

// Checked when a character is written or arrives, so merely selecting such a mode logs nothing. It
// returns true each time but logs once, until turn_off() rearms the report.
bool Pic32Uart::unsupported_setup() {
    std::string what;
    if (const unsigned uen = extract(mode_, UEN))
        what += strprintf(" UEN = %u (flow-control or BCLK pins);", uen);
    if (mode_ & UxMODE_IREN_MASK) what += " IrDA encoder (IREN);";
    if (mode_ & UxMODE_LPBACK_MASK) what += " loopback (LPBACK);";
    if (mode_ & UxMODE_ABAUD_MASK) what += " auto-baud (ABAUD);";
    if (mode_ & UxMODE_RXINV_MASK) what += " inverted receive idle (RXINV);";
    if (sta_ & UxSTA_UTXINV_MASK) what += " inverted transmit idle (UTXINV);";
    if (sta_ & UxSTA_UTXBRK_MASK) what += " break transmission (UTXBRK);";
    if (sta_ & (UxSTA_ADDEN_MASK | STA_ADM_EN)) what += " address detection (ADDEN, ADM_EN);";
    if (what.empty()) return false;
    if (!gap_reported_) {
        gap_reported_ = true;
        // Drops the last semicolon, since the message adds its own.
        what.pop_back();
        log_.gap("not modelled:%s; %s writes and received characters ignored", what.c_str(), name(TXREG));
    }
    return true;
}

void Pic32Uart::write_txreg(std::uint32_t value) {
    if (!on()) {
        log_.misuse("write of 0x%02X to %s while %s is off (%s.ON = 0): ignored", value & UxTXREG_DATA_MASK,
                    name(TXREG), log_.source().c_str(), name(MODE));
        return;
    }
    if (unsupported_setup()) return;
    // With the transmitter enabled and idle, the first character leaves the FIFO at once, so
    // FIFO_DEPTH + 1 characters fit before one is lost.
    if (tx_fifo_.size() >= FIFO_DEPTH) {
        log_.misuse("write of 0x%02X to %s while UTXBF = 1: byte lost", value & UxTXREG_DATA_MASK,
                    name(TXREG));
        return;
    }
    tx_fifo_.push_back(static_cast<std::uint16_t>(value & UxTXREG_DATA_MASK));
    start_next_char();
}

// Does nothing unless the shift register is free, a character waits and the transmitter is
// enabled, so write_txreg, write_sta and end_char can call it without checks of their own.
void Pic32Uart::start_next_char() {
    if (tsr_ || tx_fifo_.empty() || !on() || !(sta_ & UxSTA_UTXEN_MASK)) return;
    tsr_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    const SerialFormat f = format();
    // The FIFO keeps up to 9 bits; the format in force now decides how many go out. With 8 data
    // bits the mask is 0xFF and 0x141 is sent as 0x41.
    const auto data_mask = static_cast<std::uint16_t>((1u << f.data_bits) - 1);
    const SerialChar c{clock_.now(), f.baud,      f.data_bits,
                       f.parity,     f.stop_bits, static_cast<std::uint16_t>(*tsr_ & data_mask)};
    // Scheduled before the routing check: a character that reaches no pin still occupies the shift
    // register for its full time, so TRMT and UTXBF behave as usual.
    tx_event_ = clock_.after(character_time(), *this, 0);
    if (!tx_routed()) {
        tsr_on_pin_ = false;
        if (!unrouted_reported_) {
            unrouted_reported_ = true;
            log_.misuse(
                "transmitting while U%dTX is on no pin (R%c%d's output select holds %u, U%dTX is %u): "
                "characters "
                "go nowhere",
                wiring_.number, wiring_.tx_pin.port, wiring_.tx_pin.bit, pps_.code(wiring_.tx_select),
                wiring_.number, wiring_.tx_code);
        }
        return;
    }
    unrouted_reported_ = false;
    // Remembers whether a device got this character, so that stop_transmitter sends on_abort only
    // for one that was delivered.
    tsr_on_pin_ = tx_device_ != nullptr;
    tsr_probed_ = probe_ != nullptr;
    if (probe_) serial_edges(*probe_, tx_wire(), c, character_time());
    if (tx_device_) tx_device_->on_char(c);
}

void Pic32Uart::end_char() {
    tx_event_ = 0;
    // The shift register must be free before start_next_char runs, or that would return at once.
    // The next character starts at this same instant, without a gap.
    tsr_.reset();
    tsr_on_pin_ = false;
    tsr_probed_ = false;
    start_next_char();
}

void Pic32Uart::on_char(const SerialChar& c) {
    // The probe shows what is on the line, even when the receiver ignores it. The timing is the
    // sender's, taken from c; the receiver below gets this UART's own format, so the two rates may
    // differ.
    if (probe_) serial_edges(*probe_, rx_wire(), c, sim::character_time(c));
    // Routing and enables are looked at when the start bit arrives.
    if (!on() || !(sta_ & UxSTA_URXEN_MASK) || !rx_routed()) return;
    if (oerr_) return;  // the receiver takes nothing until OERR is cleared
    if (unsupported_setup()) return;
    receiver_.begin(c, format());
}

// On overrun the newest character is lost and those already queued stay readable. From then on
// on_char turns characters away until OERR is cleared.
void Pic32Uart::received(const Framed& f) {
    if (rx_fifo_.size() >= FIFO_DEPTH) {
        oerr_ = true;
        log_.trace("receive overrun (OERR): 0x%02X lost with the FIFO full", f.value);
        return;
    }
    rx_fifo_.push_back(RxEntry{f.value, f.framing_error, f.parity_error});
}

void Pic32Uart::save_state(StateWriter& out) const {
    out.begin(wiring_.number == 1 ? "UART1" : "UART2");
    for (std::uint32_t v : {mode_, sta_, brg_}) out.u32(v);
    out.u64(tx_fifo_.size());
    for (std::size_t i = 0; i < tx_fifo_.size(); ++i) out.u32(tx_fifo_[i]);
    out.boolean(tsr_.has_value());
    // Written even when there is no character, so the layout stays fixed; has_value() above tells
    // a real 0 from an empty register.
    out.u32(tsr_.value_or(0));
    for (bool v : {tsr_on_pin_, tsr_probed_, oerr_, gap_reported_, unrouted_reported_}) out.boolean(v);
    out.u64(tx_event_);
    out.u64(rx_fifo_.size());
    for (std::size_t i = 0; i < rx_fifo_.size(); ++i) {
        out.u32(rx_fifo_[i].value);
        out.boolean(rx_fifo_[i].ferr);
        out.boolean(rx_fifo_[i].perr);
    }
    receiver_.save_state(out);
    out.end();
}

// Must mirror save_state field by field. The device, the probe and the wiring are not in the
// stream and stay as this object has them.
void Pic32Uart::load_state(StateReader& in) {
    in.begin(wiring_.number == 1 ? "UART1" : "UART2");
    for (std::uint32_t* v : {&mode_, &sta_, &brg_}) *v = in.u32();
    tx_fifo_.clear();
    for (std::uint64_t i = 0, n = in.count(4); i < n; ++i)
        tx_fifo_.push_back(static_cast<std::uint16_t>(in.u32()));
    const bool has_tsr = in.boolean();
    const auto tsr = static_cast<std::uint16_t>(in.u32());
    tsr_ = has_tsr ? std::optional<std::uint16_t>(tsr) : std::nullopt;
    for (bool* v : {&tsr_on_pin_, &tsr_probed_, &oerr_, &gap_reported_, &unrouted_reported_})
        *v = in.boolean();
    // Only the event's id is restored; nothing is scheduled here.
    tx_event_ = in.u64();
    rx_fifo_.clear();
    for (std::uint64_t i = 0, n = in.count(6); i < n; ++i) {
        RxEntry e;
        e.value = static_cast<std::uint16_t>(in.u32());
        e.ferr = in.boolean();
        e.perr = in.boolean();
        rx_fifo_.push_back(e);
    }
    receiver_.load_state(in);
    in.end();
}

}  // namespace sim
