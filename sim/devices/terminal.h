// The far end of the console line (UART1 transmit, pin RF0): a serial
// terminal with its own rate and frame format (default 57,600 baud 8N1). It
// collects what it receives, with the time it had each byte, and reports on
// the Misuse channel a line rate it cannot follow; such bytes are recorded
// as framing errors with the value its sampling gives, not the one sent.
//
// What it received is kept for inspection (tests, a person at the debugger)
// in a ring: the last KEPT bytes at least, at most twice that; set_kept(0)
// keeps none (a long run: linksim writes the console to its destination as
// each byte arrives, through on_byte, and keeps nothing). The count of
// framing errors is exact whatever is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/bus/serial.h"

namespace sim {

class Terminal : public SerialDevice {
public:
    static constexpr double DEFAULT_BAUD = 57'600;
    static constexpr std::size_t KEPT = 1 << 20;  // bytes (and their log entries) kept by default

    Terminal(Scheduler& clock, Diagnostics& diag, std::string source = "TERMINAL");

    struct Byte {
        std::uint8_t value;
        Time time;  // stop-bit sample: when the terminal had it
        bool framing_error;
        bool parity_error;
    };

    const std::vector<std::uint8_t>& received() const { return bytes_; }
    const std::vector<Byte>& log() const { return log_; }
    std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }
    std::size_t framing_errors() const { return framing_errors_; }  // since the start or clear()
    void clear();  // forgets what was received; the settings stay
    // The settings, the character being received and the framing-error
    // count. What was received before is output (the run has written it):
    // a load starts received() and log() empty, from the loaded moment.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);
    void set_kept(std::size_t bytes);  // what is beyond a new bound goes at once

    // Range-checked (std::invalid_argument); a character already being
    // received keeps the settings it started with.
    void set_baud(double baud);
    void set_format(int data_bits, char parity, int stop_bits);
    const SerialFormat& format() const { return format_; }

    // Called for every byte, framing errors included, when the terminal has it.
    std::function<void(std::uint8_t, Time)> on_byte;

    // SerialDevice
    void on_char(const SerialChar& c) override { receiver_.begin(c, format_); }
    void on_abort(Time when) override { receiver_.abort_sender(when); }

private:
    SerialFormat format_{DEFAULT_BAUD, 8, 'N', 1};
    SerialReceiver receiver_;
    std::vector<std::uint8_t> bytes_;
    std::vector<Byte> log_;
    std::size_t kept_ = KEPT;
    std::size_t framing_errors_ = 0;
};

}  // namespace sim
