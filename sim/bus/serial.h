// Asynchronous serial lines at the character level: what a sender puts on the
// wire (one SerialChar per character, with its start time, bit rate and frame
// format), the devices at the other end, the sampling a 16x-oversampling
// receiver does when its own rate or format differs from the sender's, and a
// scenario-side source that puts bytes on a line back to back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/fifo.h"
#include "sim/base/scheduler.h"
#include "sim/base/state.h"

namespace sim {

// Frame format and rate of one end of a line. parity: 'N', 'E' or 'O'.
struct SerialFormat {
    double baud = 9600;
    int data_bits = 8;  // 5..9
    char parity = 'N';
    int stop_bits = 1;  // 1 or 2
    // Receiving end only: how late, in bits, the receiver may find a start
    // edge. A 16x-oversampling receiver looks at the line every 1/16 bit; the
    // PIC32 UART with BRGH = 1 samples at 4 clocks a bit, so a quarter bit.
    double edge_uncertainty = 1.0 / 16.0;
};

struct SerialChar {
    Time start;  // falling edge of the start bit
    double baud;
    int data_bits;
    char parity;
    int stop_bits;
    std::uint16_t value;  // data bits, LSB first on the wire
};

// Start bit + data bits + parity bit + stop bits.
int frame_bits(int data_bits, char parity, int stop_bits);
int frame_bits(const SerialChar&);
// The whole frame on the wire, rounded to the picosecond.
Time character_time(const SerialChar&);
// "9615 baud 8N1".
std::string describe(const SerialFormat&);
std::string describe(const SerialChar&);
// Throws std::invalid_argument for a rate that is not a positive finite number,
// data bits outside 5..9, parity other than N/E/O or stop bits other than 1/2.
void check_format(const SerialFormat&);

// A device listening on a line. on_char is called when the start bit of a
// character begins (c.start == the scheduler's now()); the device decides
// when, by its own clock, it has the character.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    virtual void on_char(const SerialChar& c) = 0;
    // The sender stopped in the middle of the character it began last (the
    // UART was switched off); the line has been idle (mark) since `when`.
    virtual void on_abort(Time /*when*/) {}
};

// What a receiver with format `rx` makes of `sent`. Tolerance rule: the
// receiver finds the start edge to within rx.edge_uncertainty (e, in bits:
// one sample clock) and samples each bit at its middle by its own clock, so
// with r = sent rate / receiver rate the stop-bit sample lies at
// (n + 0.5) x r sender bits after the edge (n = start + data + parity bits
// of the receiver's format); it is trusted only while it stays e inside the
// stop bit: |r - 1| x (n + 0.5) <= 1/2 - e. For 8N1 that is +-4.6 % with
// 16x oversampling (e = 1/16; three samples around the middle change
// nothing here: their majority is the middle one's) and +-2.6 % with the
// PIC32's BRGH = 1 (e = 1/4).
// Beyond that, or with a different data-bit count or with parity on one side
// only, the character could not have been framed: `followable` is false and
// framing_error is set (even against odd parity frames, with parity errors).
// The value is always what the nominal sample points give on this one frame,
// with the line idle after its last stop bit (or from `idle_from`): a
// mismatched rate gives the garbled byte a real receiver shows. Receivers
// check the first stop bit only.
struct Framed {
    bool start_ok;       // the start bit still reads as space at its middle
    bool followable;     // rate and format within what a receiver tolerates
    bool framing_error;  // stop bit read as space, or not followable
    bool parity_error;
    std::uint16_t value;
    Time sampled;  // absolute time of the stop-bit sample: when the receiver has the byte
};
Framed frame_character(const SerialChar& sent, const SerialFormat& rx,
                       std::optional<Time> idle_from = std::nullopt);
// Largest |sent rate / receiver rate - 1| a receiver of format `rx` follows.
double rate_tolerance(const SerialFormat& rx);

// The receiving half shared by the UART and the terminal: one frame at a
// time, the byte delivered at its stop-bit sample, and one Misuse report per
// run of characters it cannot follow or whose format differs. A start edge
// that falls inside a frame still being sampled is not seen and that
// character is lost (only at rates far beyond the tolerance; a real receiver
// would resynchronise on some later edge and show other garbage instead).
class SerialReceiver : private EventTarget {
public:
    SerialReceiver(Scheduler& clock, Diagnostics& diag, std::string source);

    std::function<void(const Framed&)> on_frame;  // at f.sampled

    // A start bit seen on the line; `rx` is the receiver's format now.
    void begin(const SerialChar& c, const SerialFormat& rx);
    void abort_sender(Time when);  // the sender cut the character short
    void cancel();                 // the receiver was reset: the frame in progress is lost
    bool busy() const { return event_ != 0; }
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    void report_if_unfollowable(const SerialChar& c, const SerialFormat& rx, const Framed& f);
    void expect(const Framed& f);                          // the frame's byte at its stop-bit sample
    void on_event(std::uint32_t, std::uint64_t) override;  // that sample

    Scheduler& clock_;
    Reporter log_;
    EventId event_ = 0;
    Framed due_{};  // what the pending event delivers
    SerialChar current_{};
    SerialFormat current_rx_{};
    std::string reported_;  // the mismatch last reported; empty after a good character
};

// Scenario side: puts bytes on a line at a given rate, back to back; a
// character never starts before the previous one has ended. The characters
// wait in a queue and the line has one event pending, the next start bit:
// sending a text takes its places in the order of same-time events at once
// (as scheduling every character then would), and nothing is allocated per
// character. The queue holds what was sent and has not started: whoever
// sends bounds it (the GPS receiver sends a second's sentences a second).
class SerialSource : private EventTarget {
public:
    SerialSource(Scheduler& clock, SerialDevice* target);

    void set_target(SerialDevice* target) { target_ = target; }
    // Frame format of the characters sent (rate is given per call). Default 8N1.
    void set_format(int data_bits, char parity, int stop_bits);
    // Schedules every byte, the first at `start` (or when the line is free,
    // whichever is later; `start` before now() means now). Returns the time
    // the last stop bit ends. A rate that is not positive and finite throws
    // std::invalid_argument.
    Time send(const std::vector<std::uint8_t>& bytes, double baud, Time start);
    Time send(const std::string& text, double baud, Time start);
    Time send(const std::uint8_t* bytes, std::size_t n, double baud, Time start);
    Time busy_until() const { return free_at_; }
    std::size_t queued() const { return queue_.size(); }
    void cancel();  // drops every character not yet started
    // The queue, the line's times and format, the pending start bit; the
    // target is wiring.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    struct Queued {
        SerialChar c;
        Scheduler::Ticket place;  // in the order of same-time events
    };
    void arm();  // the event for the character at the head, if none is pending
    void on_event(std::uint32_t, std::uint64_t) override;  // its start bit

    Scheduler& clock_;
    SerialDevice* target_;
    int data_bits_ = 8;
    char parity_ = 'N';
    int stop_bits_ = 1;
    Time free_at_ = 0;
    Time on_wire_until_ = 0;  // end of the last character started
    Fifo<Queued> queue_;
    EventId event_ = 0;
};

}  // namespace sim
