// I2C1 of the PIC32MX470F512H as the single master of the board's bus, on its
// fixed pins SCL1 = RD10, SDA1 = RD9. Bus events take their time on the
// virtual clock, counted in half periods of SCL as the baud generator counts
// them, H = (I2C1BRG + 2) / PBCLK + 104 ns (the pulse-gobbler delay); one bit
// time T = 2H:
//
//   SEN    2H  SDA falls with SCL high, H later SCL falls; SEN clears
//   RSEN   3H  SDA released, H later SCL released, H later SDA falls, H later
//              SCL falls; RSEN clears
//   PEN    3H  SDA pulled low, H later SCL released, H later SDA rises (the
//              STOP), H later PEN clears
//   TRN   18H  8 data bits (TBF clears after the 8th) and the ACK slot: then
//              TRSTAT clears and ACKSTAT holds the slave's answer
//   RCEN  16H  8 data bits: RCEN clears, the byte is in I2C1RCV, RBF = 1
//   ACKEN  2H  the ACKDT level in the 9th clock; ACKEN clears
//
// Only one event runs at a time. While one runs, a write of I2C1TRN sets
// IWCOL and the byte is lost; a new command bit is not taken (it does not
// stick) and IWCOL is left alone; both are reported as misuse. Writing 0 to a
// running command bit does not abort it. Several command bits set by one write
// are all refused. With ON = 0 nothing reaches the bus.
//
// SDA and SCL are pulled up: a bit nobody drives reads 1, so an address nobody
// acknowledges gives ACKSTAT = 1 and a read nobody answers gives 0xFF.
// The module's slave side (I2C1ADD, I2C1MSK), SMBus levels, slew control and
// bus-collision arbitration (BCL) are not modelled: this board has one master.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/bus/i2c_slave.h"
#include "sim/bus/wire_probe.h"
#include "sim/pic32/ports.h"
#include "sim/pic32/sfr.h"

namespace sim {

// One completed bus event, stamped with the time it ended on the bus.
// Write: `ack` = the slave acknowledged. Read: `ack` = the master answered ACK
// (false = NACK, ACKDT = 1); recorded when the acknowledge has been clocked out
// (ACKEN done). A received byte that is never acknowledged (START, STOP or
// RCEN before ACKEN) is recorded as NACK when that command starts, and
// reported as misuse. Start, RepeatedStart and Stop carry byte 0, ack false.
struct I2cEvent {
    Time time;
    enum class Kind { Start, RepeatedStart, Stop, Write, Read } kind;
    std::uint8_t byte;
    bool ack;
};

const char* i2c_event_name(I2cEvent::Kind);

class Pic32I2c : public SfrModel {
public:
    static constexpr Pin SCL1_PIN{'D', 10};
    static constexpr Pin SDA1_PIN{'D', 9};
    static constexpr std::uint32_t CON_RESET = 0x00001000;  // SCLREL
    static constexpr Time PULSE_GOBBLER_DELAY = 104 * NS;

    Pic32I2c(Scheduler& clock, Diagnostics& diag, std::uint32_t pbclk_hz);

    // Bus wiring. Two slaves with the same address are a wiring error:
    // std::invalid_argument.
    void attach(I2cSlave* slave);
    void detach(I2cSlave* slave);

    bool on() const;
    Time half_bit_time() const;  // H from I2C1BRG and PBCLK
    Time bit_time() const { return 2 * half_bit_time(); }
    double scl_hz() const;  // 1 / T
    bool busy() const { return event_ != Event::None; }
    bool transaction_open() const { return open_; }  // a START with no STOP since

    // The transaction log, for inspection: the last KEPT_EVENTS events at
    // least, at most twice that. A long run keeps none (linksim sets false);
    // on_event sees every event either way.
    static constexpr std::size_t KEPT_EVENTS = 1 << 16;
    const std::vector<I2cEvent>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    void set_keep_events(bool keep) {
        keep_events_ = keep;
        if (!keep) events_.clear();
    }
    std::function<void(const I2cEvent&)> on_event;

    void reset();
    // SCL and SDA at their edges, each bus event given when it is done;
    // null: none. SCL's edges are the baud generator's; SDA changes in the
    // middle of SCL low (a START and a STOP: while SCL is high).
    void set_probe(WireProbe* probe) { probe_ = probe; }
    // The registers, the bus event in progress with its pending events, the
    // bus phase and the slave that answered (by its place among the attached
    // ones). events() is a record for tests, not state: a load empties it.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override;
    std::uint32_t sfr_read(pic32::Addr kseg1) override;
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    enum class Event { None, Start, RepeatedStart, Stop, Transmit, Receive, Acknowledge };
    // What the bus is doing between events, as the slaves see it.
    enum class Phase { Idle, Address, Writing, Reading, Released };

    void write_con(std::uint32_t value);
    void write_stat(std::uint32_t value);
    void write_trn(std::uint32_t value);
    void command(std::uint32_t bit);
    void begin(Event e, std::uint32_t con_bit, Time duration);
    void finish();
    // Its events: the eighth bit of a byte out of I2C1TRN (TBF clears), and
    // the end of the bus event in progress (a target of its own: on_event
    // is the name of the public callback).
    enum Timed : std::uint32_t { TBF_CLEARS, EVENT_ENDS };
    struct Timer : EventTarget {
        explicit Timer(Pic32I2c& i2c) : self(i2c) {}
        void on_event(std::uint32_t kind, std::uint64_t) override { self.on_timed(kind); }
        Pic32I2c& self;
    };
    void on_timed(std::uint32_t kind);
    void end_start(bool repeated_command);
    void end_stop();
    void end_transmit();
    void end_receive();
    void end_acknowledge();
    void unacknowledged_read(const char* before);
    void record(I2cEvent::Kind kind, std::uint8_t byte, bool ack);
    void release_bus(const char* why);
    void turn_off();
    const char* running_name() const;
    void probe_event(Event e, bool ack) const;

    Scheduler& clock_;
    Reporter log_;
    std::uint32_t pbclk_hz_;
    std::vector<I2cSlave*> slaves_;

    // Registers.
    std::uint32_t con_ = CON_RESET;
    std::uint32_t stat_ = 0;  // ACKSTAT TRSTAT IWCOL I2COV P S RBF TBF
    std::uint32_t add_ = 0, msk_ = 0, brg_ = 0;
    std::uint8_t trn_ = 0, rcv_ = 0;

    // The event in progress.
    Event event_ = Event::None;
    std::uint32_t event_bit_ = 0;  // its I2C1CON command bit (0 for TRN)
    EventId event_id_ = 0, tbf_id_ = 0;
    Time event_start_ = 0, event_half_ = 0;  // when it began on the bus, and its H
    WireProbe* probe_ = nullptr;
    std::uint8_t shift_ = 0;  // byte being sent or received
    bool ack_level_ = false;  // ACKDT taken by ACKEN

    // The bus.
    bool open_ = false;
    Phase phase_ = Phase::Idle;
    I2cSlave* selected_ = nullptr;  // the slave that acknowledged its address
    bool byte_unacked_ = false;     // a received byte waits for ACKEN
    std::uint8_t last_read_ = 0;

    std::vector<I2cEvent> events_;
    bool keep_events_ = true;
    bool slave_side_reported_ = false;
    Timer timer_{*this};
};

}  // namespace sim
