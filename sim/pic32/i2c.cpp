/*
 * Runs the master side of I2C1 on simulated time. A write to I2C1CON or I2C1TRN starts one bus
 * event through begin, which schedules its end on the clock; on_timed then calls finish, and the
 * matching end_ method advances the phase, talks to the attached slaves and updates the status
 * bits. One event runs at a time, and a request made meanwhile is reported and dropped. open_,
 * phase_, selected_ and byte_unacked_ carry a transaction from one event to the next, so a read
 * has to go START, address byte, receive, acknowledge; steps out of that order are logged as
 * misuse.
 */
#include "sim/pic32/i2c.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/base/ring.h"

namespace sim {
namespace {

using namespace pic32;

// I2C1CON: bits 15..0 are implemented; FRZ (bit 14) exists only in debug mode and reads 0.
constexpr std::uint32_t CON_WRITABLE = 0x0000BFFFu;
// I2C1STAT bits the model drives. BCL, IWCOL, I2COV, P and S are clear-only
// for software; the rest are read-only.
constexpr std::uint32_t STAT_CLEAR_ONLY =
    I2CxSTAT_BCL_MASK | I2CxSTAT_IWCOL_MASK | I2CxSTAT_I2COV_MASK | I2CxSTAT_P_MASK | I2CxSTAT_S_MASK;
constexpr std::uint32_t ADD_MASK = 0x000003FFu;  // I2C1ADD, I2C1MSK: 10 bits

// Each event's length in half periods of SCL (see the header).
constexpr Time HALVES_START = 2, HALVES_REPEATED_START = 3, HALVES_STOP = 3, HALVES_BYTE_DATA = 16,
               HALVES_BYTE_WITH_ACK = 18, HALVES_RECEIVE = 16, HALVES_ACK = 2;

// Takes exactly one command bit: zero or a combination of bits matches no case and gives "?", so
// write_con isolates a single bit before it asks for a name.
const char* command_name(std::uint32_t bit) {
    switch (bit) {
        case I2CxCON_SEN_MASK:
            return "START (SEN)";
        case I2CxCON_RSEN_MASK:
            return "repeated START (RSEN)";
        case I2CxCON_PEN_MASK:
            return "STOP (PEN)";
        case I2CxCON_RCEN_MASK:
            return "receive (RCEN)";
        case I2CxCON_ACKEN_MASK:
            return "acknowledge (ACKEN)";
    }
    return "?";
}

}  // namespace

const char* i2c_event_name(I2cEvent::Kind k) {
    switch (k) {
        case I2cEvent::Kind::Start:
            return "S";
        case I2cEvent::Kind::RepeatedStart:
            return "Sr";
        case I2cEvent::Kind::Stop:
            return "P";
        case I2cEvent::Kind::Write:
            return "W";
        case I2cEvent::Kind::Read:
            return "R";
    }
    return "?";
}

Pic32I2c::Pic32I2c(Scheduler& clock, Diagnostics& diag, std::uint32_t pbclk_hz)
    : clock_(clock), log_(diag, "I2C1"), pbclk_hz_(pbclk_hz) {
    clock_.enroll(timer_);
}

// A transmitted byte has two timers: TBF_CLEARS after 16 half periods, when the data bits are out,
// and EVENT_ENDS after 18, when the ACK slot is over. The other events have only the second.
void Pic32I2c::on_timed(std::uint32_t kind) {
    if (kind == TBF_CLEARS) {
        tbf_id_ = 0;
        stat_ &= ~I2CxSTAT_TBF_MASK;  // 8th bit out
    } else {
        finish();
    }
}

// Null and an already attached slave are ignored; a different slave at a taken address throws,
// which is why end_transmit can stop at the first address match. The bus keeps a plain pointer, so
// the slave must stay alive until it is detached. The order of attachment matters too: save_state
// identifies the selected slave by its place.
void Pic32I2c::attach(I2cSlave* slave) {
    if (!slave || std::find(slaves_.begin(), slaves_.end(), slave) != slaves_.end()) return;
    for (const I2cSlave* s : slaves_) {
        if (s->address() == slave->address()) {
            throw std::invalid_argument(
                strprintf("two I2C slaves at address 0x%02X on I2C1", slave->address()));
        }
    }
    slaves_.push_back(slave);
}

void Pic32I2c::detach(I2cSlave* slave) {
    slaves_.erase(std::remove(slaves_.begin(), slaves_.end(), slave), slaves_.end());
    // Without this, an open transaction would go on calling the removed slave. With it, the rest
    // of the transaction finds nobody: written bytes are NACKed and reads give 0xFF.
    if (selected_ == slave) selected_ = nullptr;
}

bool Pic32I2c::on() const { return con_ & I2CxCON_ON_MASK; }

// Half an SCL period, the unit in which the HALVES_ constants count. With PBCLK at 10 MHz and BRG
// = 47 it is 49 periods of 100 ns, 4.9 us, plus the fixed delay. Adding pbclk_hz_ / 2 before the
// division rounds to nearest instead of down; pbclk_hz_ must not be 0.
Time Pic32I2c::half_bit_time() const {
    // (BRG + 2) PBCLK periods, rounded to the picosecond, plus the gobbler delay.
    const std::uint64_t pb_periods = brg_ + 2ull;
    return (pb_periods * SEC + pbclk_hz_ / 2) / pbclk_hz_ + PULSE_GOBBLER_DELAY;
}

double Pic32I2c::scl_hz() const { return double(SEC) / double(bit_time()); }

void Pic32I2c::reset() {
    if (probe_) probe_->release(Wire::SCL);
    // Both timers are cancelled before the state is cleared; one left pending would later call
    // finish or drop TBF for an event that no longer exists. Attached slaves stay attached through
    // a reset.
    if (event_id_) clock_.cancel(event_id_);
    if (tbf_id_) clock_.cancel(tbf_id_);
    event_id_ = tbf_id_ = 0;
    release_bus("reset");
    con_ = CON_RESET;
    stat_ = 0;
    add_ = msk_ = brg_ = 0;
    trn_ = rcv_ = 0;
    event_ = Event::None;
    event_bit_ = 0;
    shift_ = 0;
    ack_level_ = false;
    last_read_ = 0;
    events_.clear();
    slave_side_reported_ = false;
}

// The pins go back to the ports and float high: whatever a slave was doing,
// it sees the lines released, as after a STOP.
void Pic32I2c::release_bus(const char* why) {
    // Slaves hear on_stop only if a transaction was open. No Stop event is recorded, because the
    // master never sent one, and a received byte still waiting for its acknowledge is dropped
    // without a record.
    if (open_) {
        log_.trace("%s with a transaction open: the lines float high", why);
        for (I2cSlave* s : slaves_) s->on_stop();
    }
    open_ = false;
    phase_ = Phase::Idle;
    selected_ = nullptr;
    byte_unacked_ = false;
}

// Switching off aborts the running event: its end_ method never runs, so a half-sent byte reaches
// no slave. Status goes to 0, while the baud rate, address and data registers keep their values,
// unlike in reset.
void Pic32I2c::turn_off() {
    if (event_id_) clock_.cancel(event_id_);
    if (tbf_id_) clock_.cancel(tbf_id_);
    event_id_ = tbf_id_ = 0;
    // This has to come before event_ is cleared, since running_name and the probe branch below
    // both depend on it.
    if (event_ != Event::None) {
        log_.trace("module switched off: %s cancelled", running_name());
    }
    if (event_ != Event::None && probe_) {
        probe_->cut(Wire::SCL, true, clock_.now());
        probe_->cut(Wire::SDA, true, clock_.now());
        probe_->release(Wire::SCL);
    }
    event_ = Event::None;
    event_bit_ = 0;
    con_ &= ~I2CxCON_EVENTS_MASK;
    stat_ = 0;
    release_bus("module switched off");
}

std::vector<SfrRegister> Pic32I2c::sfr_registers() const {
    return {{I2C1CON, "I2C1CON", true}, {I2C1STAT, "I2C1STAT", true}, {I2C1ADD, "I2C1ADD", true},
            {I2C1MSK, "I2C1MSK", true}, {I2C1BRG, "I2C1BRG", true},   {I2C1TRN, "I2C1TRN", true},
            {I2C1RCV, "I2C1RCV", true}};
}

// Reads a register without side effects; sfr_read adds the one that a firmware read has. An
// address outside the seven registers gives 0.
std::uint32_t Pic32I2c::sfr_peek(Addr kseg1) const {
    switch (kseg1) {
        case I2C1CON:
            return con_;
        case I2C1STAT:
            return stat_;
        case I2C1ADD:
            return add_;
        case I2C1MSK:
            return msk_;
        case I2C1BRG:
            return brg_;
        case I2C1TRN:
            return trn_;
        case I2C1RCV:
            return rcv_;
    }
    return 0;
}

std::uint32_t Pic32I2c::sfr_read(Addr kseg1) {
    // Only the flag falls, rcv_ keeps its value: a second read returns the same byte again. If RBF
    // is still set when the next byte arrives, end_receive discards that byte and sets I2COV.
    if (kseg1 == I2C1RCV) stat_ &= ~I2CxSTAT_RBF_MASK;  // reading the byte empties the buffer
    return sfr_peek(kseg1);
}

void Pic32I2c::sfr_write(Addr kseg1, std::uint32_t value) {
    switch (kseg1) {
        case I2C1CON:
            write_con(value);
            break;
        case I2C1STAT:
            write_stat(value);
            break;
        case I2C1ADD:
        case I2C1MSK:
            (kseg1 == I2C1ADD ? add_ : msk_) = value & ADD_MASK;
            // Reported once until the next reset, and only for a nonzero value, so firmware that
            // merely clears these registers causes no message.
            if ((value & ADD_MASK) && !slave_side_reported_) {
                slave_side_reported_ = true;
                log_.gap("I2C1ADD/I2C1MSK written: the module's slave side is not modelled, value stored");
            }
            break;
        case I2C1BRG:
            brg_ = value & I2CxBRG_BRG_MASK;
            break;
        case I2C1TRN:
            write_trn(value);
            break;
        case I2C1RCV:
            log_.misuse("write of 0x%02X to I2C1RCV, which is read-only: ignored", value & 0xFF);
            break;
    }
}

// Writing 0 clears all five clear-only bits, and writing all ones changes nothing. A 1 can never
// set a bit, and the read-only bits survive whatever is written.
void Pic32I2c::write_stat(std::uint32_t value) {
    // Clear-only bits fall where a 0 is written; everything else is status.
    stat_ &= value | ~STAT_CLEAR_ONLY;
}

// Stores the control bits and starts at most one command. A command bit of the new value is not
// stored here: begin sets it once the command is accepted, so a rejected one reads back as 0.
void Pic32I2c::write_con(std::uint32_t value) {
    const bool was_on = on();
    const std::uint32_t running = con_ & I2CxCON_EVENTS_MASK;  // hardware holds it until done
    // Firmware often reads, modifies and writes this register while an event runs. Bits already
    // running are masked out, so writing them back is not a second request, and writing them as 0
    // does not cancel the event.
    const std::uint32_t requested = value & I2CxCON_EVENTS_MASK & ~running;
    con_ = (value & CON_WRITABLE & ~I2CxCON_EVENTS_MASK) | running;
    if (was_on && !on()) {
        turn_off();
        if (requested) log_.misuse("I2C1CON command bit set in the write that switches I2C1 off: ignored");
        return;
    }
    if (!requested) return;
    if (!on()) {
        // requested & -requested keeps the lowest set bit, for example 0b110 gives 0b010, so
        // command_name gets a single bit even when several were written.
        log_.misuse("%s requested while I2C1 is off (I2C1CON.ON = 0): ignored",
                    command_name(requested & -requested));
        return;
    }
    // Clearing the lowest set bit leaves something only if there were two or more: 0b110 & 0b101 =
    // 0b100 is rejected, 0b100 & 0b011 = 0 goes through.
    if (requested & (requested - 1)) {
        log_.misuse("more than one I2C1CON command bit set in one write (0x%02X): all ignored",
                    requested & 0xFF);
        return;
    }
    command(requested);
}

// Expects one command bit with the module on, both checked by write_con. Only a busy bus refuses a
// command; one that is merely out of sequence is logged and still takes its time on the wires.
void Pic32I2c::command(std::uint32_t bit) {
    if (busy()) {
        log_.misuse("%s requested while the bus is busy (%s in progress): ignored", command_name(bit),
                    running_name());
        return;
    }
    const Time h = half_bit_time();
    switch (bit) {
        case I2CxCON_SEN_MASK:
            // A received byte left without an answer is settled first, so the slave gets its
            // on_ack(false) before it sees the START. The other commands and write_trn keep the
            // same order.
            if (byte_unacked_) unacknowledged_read("a START");
            if (open_) log_.misuse("START (SEN) while a transaction is open (no STOP since the last START)");
            begin(Event::Start, bit, HALVES_START * h);
            break;
        case I2CxCON_RSEN_MASK:
            if (byte_unacked_) unacknowledged_read("a repeated START");
            if (!open_) log_.misuse("repeated START (RSEN) with no transaction open: the slaves see a START");
            begin(Event::RepeatedStart, bit, HALVES_REPEATED_START * h);
            break;
        case I2CxCON_PEN_MASK:
            if (byte_unacked_) unacknowledged_read("a STOP");
            if (!open_) log_.misuse("STOP (PEN) with no transaction open");
            begin(Event::Stop, bit, HALVES_STOP * h);
            break;
        case I2CxCON_RCEN_MASK: {
            bool reported = false;
            // Settling the byte as a NACK moves Phase::Reading to Released, so this receive reads
            // 0xFF. The reported flag keeps the same mistake from being logged a second time
            // below.
            if (byte_unacked_) {
                unacknowledged_read("the next receive (RCEN)");
                reported = true;
            }
            // The slave starts shifting its byte out with the first clock.
            if (phase_ == Phase::Reading) {
                // selected_ is null here when no slave acknowledged the read address, or when it
                // was detached since; the undriven line then reads as all ones.
                shift_ = selected_ ? selected_->on_read() : 0xFF;
            } else {
                shift_ = 0xFF;
                if (!reported) {
                    log_.misuse("%s",
                                phase_ == Phase::Released
                                    ? "receive (RCEN) after a NACK: the slave has released SDA, 0xFF read"
                                    : "receive (RCEN) with no read address acknowledged before it: nobody "
                                      "drives SDA, 0xFF read");
                }
            }
            begin(Event::Receive, bit, HALVES_RECEIVE * h);
            break;
        }
        case I2CxCON_ACKEN_MASK:
            if (!byte_unacked_) log_.misuse("acknowledge (ACKEN) with no received byte to acknowledge");
            // The level is latched now, so a later write to ACKDT cannot change an acknowledge
            // already on the bus. write_con has stored the new value by this point, so ACKDT and
            // ACKEN may be set in the same write.
            ack_level_ = con_ & I2CxCON_ACKDT_MASK;
            begin(Event::Acknowledge, bit, HALVES_ACK * h);
            break;
    }
}

// Starts sending a byte, whether an address or data; end_transmit decides which from the phase. A
// write while off or busy leaves trn_ and the byte being shifted untouched. One with no START, or
// in the read direction, is still clocked out and ends in a NACK.
void Pic32I2c::write_trn(std::uint32_t value) {
    const auto byte = static_cast<std::uint8_t>(value & I2CxTRN_DATA_MASK);
    if (!on()) {
        log_.misuse("write of 0x%02X to I2C1TRN while I2C1 is off (I2C1CON.ON = 0): ignored", byte);
        return;
    }
    if (busy()) {
        stat_ |= I2CxSTAT_IWCOL_MASK;
        log_.misuse(
            "a byte written while the bus is busy (%s in progress): I2C1TRN write of 0x%02X lost, IWCOL set",
            running_name(), byte);
        return;
    }
    if (byte_unacked_) unacknowledged_read("a byte written to I2C1TRN");
    if (!open_) {
        log_.misuse("byte 0x%02X written to I2C1TRN with no START on the bus: nobody listens", byte);
    } else if (phase_ == Phase::Reading || phase_ == Phase::Released) {
        log_.misuse("byte 0x%02X written to I2C1TRN after a read address: the bus is in the read direction",
                    byte);
    }
    trn_ = byte;
    shift_ = byte;
    stat_ |= I2CxSTAT_TBF_MASK | I2CxSTAT_TRSTAT_MASK;
    const Time h = half_bit_time();
    // TBF falls two half periods before the event ends, so firmware that polls TBF alone can write
    // the next byte too early and get IWCOL; TRSTAT stays set until the ACK slot is over. The
    // event bit passed to begin is 0 because no I2C1CON bit stands for a transmission.
    tbf_id_ = clock_.after(HALVES_BYTE_DATA * h, timer_, TBF_CLEARS);
    begin(Event::Transmit, 0, HALVES_BYTE_WITH_ACK * h);
}

// Common start of every bus event. The caller must have made sure the bus is idle, because event_
// and event_id_ hold just one event and would be overwritten.
void Pic32I2c::begin(Event e, std::uint32_t con_bit, Time duration) {
    event_ = e;
    event_bit_ = con_bit;
    con_ |= con_bit;
    event_start_ = clock_.now();
    // Kept for probe_event, which draws the edges only when the event ends: a write to I2C1BRG in
    // between must not stretch or shrink a waveform whose duration is already scheduled.
    event_half_ = half_bit_time();
    if (probe_) probe_->hold(Wire::SCL, event_start_);
    event_id_ = clock_.after(duration, timer_, EVENT_ENDS);
}

// Clears the running event and its I2C1CON bit before calling the end_ method, so slaves and
// on_event callbacks already see the command as completed. The kind is copied to e first because
// it is still needed below.
void Pic32I2c::finish() {
    event_id_ = 0;
    const Event e = event_;
    event_ = Event::None;
    con_ &= ~event_bit_;
    event_bit_ = 0;
    switch (e) {
        case Event::Start:
            end_start(false);
            break;
        case Event::RepeatedStart:
            end_start(true);
            break;
        case Event::Stop:
            end_stop();
            break;
        case Event::Transmit:
            end_transmit();
            break;
        case Event::Receive:
            end_receive();
            break;
        case Event::Acknowledge:
            end_acknowledge();
            break;
        case Event::None:
            break;
    }
    if (probe_) {
        // Must follow the switch: for a transmission, ACKSTAT holds this byte's answer only after
        // end_transmit has run.
        probe_event(e, !(stat_ & I2CxSTAT_ACKSTAT_MASK));
        probe_->release(Wire::SCL);
    }
}

// Draws the whole event after the fact, with times counted from its start in half periods. The
// last edge of each case falls no later than the duration given to begin.
void Pic32I2c::probe_event(Event e, bool ack) const {
    const Time t0 = event_start_, h = event_half_;
    auto sda = [&](bool level, Time halves) { probe_->edge(Wire::SDA, level, t0 + halves * h); };
    auto scl = [&](bool level, Time halves) { probe_->edge(Wire::SCL, level, t0 + halves * h); };
    // SDA's level in the middle of the low half of SCL, then a clock pulse.
    auto bit = [&](bool level, Time at) {
        // A bit takes two half periods: for at = 0, SDA settles at 0.5 h, SCL rises at 1 h and
        // falls at 2 h. Eight data bits therefore fill 0 to 16 h, and the ACK bit of a
        // transmission runs from 16 h to 18 h.
        probe_->edge(Wire::SDA, level, t0 + at * h + h / 2);
        scl(true, at + 1);
        scl(false, at + 2);
    };
    switch (e) {
        case Event::Start:  // from an idle bus, both lines high
            sda(false, 0);
            scl(false, 1);
            break;
        case Event::RepeatedStart:
            probe_->edge(Wire::SDA, true, t0 + h / 2);
            scl(true, 1);
            sda(false, 2);
            scl(false, 3);
            break;
        case Event::Stop:
            probe_->edge(Wire::SDA, false, t0 + h / 2);
            scl(true, 1);
            sda(true, 2);
            break;
        case Event::Transmit:  // 8 bits, then the slave's answer: low = ACK
            // Most significant bit first: i = 0 takes bit 7 and is placed at half period 0, i = 7
            // takes bit 0 and is placed at 14.
            for (int i = 0; i < 8; ++i) bit((shift_ >> (7 - i)) & 1, Time(2 * i));
            bit(!ack, 16);
            break;
        case Event::Receive:
            for (int i = 0; i < 8; ++i) bit((shift_ >> (7 - i)) & 1, Time(2 * i));
            break;
        case Event::Acknowledge:  // the master's ACKDT: 1 = NACK
            bit(ack_level_, 0);
            break;
        case Event::None:
            break;
    }
}

void Pic32I2c::end_start(bool repeated_command) {
    // A slave tells Sr from S only by the bus being in a transaction already.
    const bool repeated = open_;
    for (I2cSlave* s : slaves_) s->on_start(repeated);
    open_ = true;
    phase_ = Phase::Address;
    // Every START drops the previous choice of slave, so the next byte written is taken as an
    // address again.
    selected_ = nullptr;
    stat_ = (stat_ | I2CxSTAT_S_MASK) & ~I2CxSTAT_P_MASK;
    record(repeated_command ? I2cEvent::Kind::RepeatedStart : I2cEvent::Kind::Start, 0, false);
}

void Pic32I2c::end_stop() {
    for (I2cSlave* s : slaves_) s->on_stop();
    open_ = false;
    phase_ = Phase::Idle;
    selected_ = nullptr;
    stat_ = (stat_ | I2CxSTAT_P_MASK) & ~I2CxSTAT_S_MASK;
    record(I2cEvent::Kind::Stop, 0, false);
}

// Delivers the byte to the slaves once its ACK slot is over. ack stays false unless a slave
// answers, so a missing address, an idle bus and a byte sent in the read direction all end as a
// NACK.
void Pic32I2c::end_transmit() {
    const std::uint8_t byte = shift_;
    bool ack = false;
    switch (phase_) {
        case Phase::Address: {
            // The address is the upper seven bits and the direction the lowest: 0xA1 is a read
            // from 0x50, 0xA0 a write to it.
            const std::uint8_t address = byte >> 1;
            const bool read = byte & 1;
            for (I2cSlave* s : slaves_) {
                if (s->address() != address) continue;
                ack = s->on_address(read);
                if (ack) selected_ = s;
                break;
            }
            // The direction is taken over even after a NACK. selected_ is then null, so later
            // bytes are NACKed or read as 0xFF until the next START or STOP.
            phase_ = read ? Phase::Reading : Phase::Writing;
            break;
        }
        case Phase::Writing:
            if (selected_) ack = selected_->on_write(byte);
            break;
        case Phase::Idle:
        case Phase::Reading:
        case Phase::Released:
            break;  // reported when the byte was written
    }
    stat_ &= ~I2CxSTAT_TRSTAT_MASK;
    if (ack) {
        stat_ &= ~I2CxSTAT_ACKSTAT_MASK;
    } else {
        stat_ |= I2CxSTAT_ACKSTAT_MASK;  // SDA stayed high in the ACK slot
    }
    record(I2cEvent::Kind::Write, byte, ack);
}

// The byte itself was fetched from the slave when the receive began; here it only becomes visible.
// With 0x12 unread and 0x34 arriving, I2C1RCV keeps 0x12 and I2COV is set.
void Pic32I2c::end_receive() {
    if (stat_ & I2CxSTAT_RBF_MASK) {
        stat_ |= I2CxSTAT_I2COV_MASK;  // the unread byte stays; the new one is lost
    } else {
        rcv_ = shift_;
        stat_ |= I2CxSTAT_RBF_MASK;
    }
    // Set even on overflow: the byte did cross the bus, so it still needs an acknowledge and is
    // recorded with its own value, not with the one left in rcv_.
    last_read_ = shift_;
    byte_unacked_ = true;
}

// The Read event is recorded here and not in end_receive, because only now is it known whether the
// byte was acknowledged. With no byte pending, the clock pulse has no effect on slaves or phase.
void Pic32I2c::end_acknowledge() {
    if (!byte_unacked_) return;
    const bool acked = !ack_level_;
    byte_unacked_ = false;
    record(I2cEvent::Kind::Read, last_read_, acked);
    if (phase_ == Phase::Reading) {
        if (selected_) selected_->on_ack(acked);
        // After a NACK the slave has let go of SDA, so further receives read 0xFF until a new
        // START and read address.
        if (!acked) phase_ = Phase::Released;
    }
}

// Does what end_acknowledge does for a NACK, but without an ACK clock on the wires and without
// taking any time. Callers check byte_unacked_ first, and clearing it here keeps the byte from
// being recorded twice.
void Pic32I2c::unacknowledged_read(const char* before) {
    log_.misuse("received byte 0x%02X not acknowledged (no ACKEN) before %s: taken as NACK", last_read_,
                before);
    byte_unacked_ = false;
    record(I2cEvent::Kind::Read, last_read_, false);
    if (phase_ == Phase::Reading) {
        if (selected_) selected_->on_ack(false);
        phase_ = Phase::Released;
    }
}

// on_event gets the event whether or not events are kept, and is called synchronously from within
// the end_ methods.
void Pic32I2c::record(I2cEvent::Kind kind, std::uint8_t byte, bool ack) {
    const I2cEvent e{clock_.now(), kind, byte, ack};
    if (on_event) on_event(e);
    if (keep_events_) push_kept(events_, e, KEPT_EVENTS);
}

const char* Pic32I2c::running_name() const {
    switch (event_) {
        case Event::Start:
            return "START";
        case Event::RepeatedStart:
            return "repeated START";
        case Event::Stop:
            return "STOP";
        case Event::Transmit:
            return "byte transmission";
        case Event::Receive:
            return "receive";
        case Event::Acknowledge:
            return "acknowledge";
        case Event::None:
            break;
    }
    return "nothing";
}

// The order and width of the fields are the format: load_state must read exactly the same
// sequence. The slaves' own state and the kept events are not part of it.
void Pic32I2c::save_state(StateWriter& out) const {
    out.begin("I2C1");
    for (std::uint32_t v : {con_, stat_, add_, msk_, brg_, event_bit_}) out.u32(v);
    for (std::uint8_t v : {trn_, rcv_, shift_, last_read_}) out.u8(v);
    out.u8(static_cast<std::uint8_t>(event_));
    out.u64(event_id_);
    out.u64(tbf_id_);
    out.u64(event_start_);
    out.u64(event_half_);
    for (bool v : {ack_level_, open_, byte_unacked_, slave_side_reported_}) out.boolean(v);
    out.u8(static_cast<std::uint8_t>(phase_));
    std::uint32_t selected = 0;  // 0: none, else 1 + its place
    for (std::size_t i = 0; i < slaves_.size(); ++i)
        if (slaves_[i] == selected_) selected = static_cast<std::uint32_t>(i + 1);
    out.u32(selected);
    out.end();
}

// Expects the same slaves attached in the same order as when saving, since the selected one comes
// back by its place. Nothing is scheduled here: the timer ids are taken over as saved, so they
// have to match the events pending in the clock.
void Pic32I2c::load_state(StateReader& in) {
    in.begin("I2C1");
    for (std::uint32_t* v : {&con_, &stat_, &add_, &msk_, &brg_, &event_bit_}) *v = in.u32();
    for (std::uint8_t* v : {&trn_, &rcv_, &shift_, &last_read_}) *v = in.u8();
    const std::uint8_t e = in.u8();
    // The bound relies on Acknowledge being the highest value of Event; one added after it would
    // be refused here. The phase check below depends on Released in the same way.
    if (e > static_cast<std::uint8_t>(Event::Acknowledge)) in.fail("an I2C bus event that does not exist");
    event_ = static_cast<Event>(e);
    event_id_ = in.u64();
    tbf_id_ = in.u64();
    event_start_ = in.u64();
    event_half_ = in.u64();
    for (bool* v : {&ack_level_, &open_, &byte_unacked_, &slave_side_reported_}) *v = in.boolean();
    const std::uint8_t phase = in.u8();
    if (phase > static_cast<std::uint8_t>(Phase::Released)) in.fail("an I2C bus phase that does not exist");
    phase_ = static_cast<Phase>(phase);
    const std::uint32_t selected = in.u32();
    // Place 0 means none, so with two slaves 0 to 2 are valid and 2 is slaves_[1]. The check
    // guards the index on the next line.
    if (selected > slaves_.size()) in.fail("the slave that answered is not on this bus");
    selected_ = selected == 0 ? nullptr : slaves_[selected - 1];
    in.end();
    // The kept events belong to the run before the load, so they are dropped rather than mixed
    // with what follows.
    events_.clear();
}

}  // namespace sim
