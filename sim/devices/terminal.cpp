/*
 * Turns the characters of a serial line into received bytes, a timed log and a count of framing
 * errors. Each character goes to the receiver with the current format, and the receiver's on_frame
 * callback fills the stores, then tells on_byte.
 */
#include "sim/devices/terminal.h"

#include "sim/base/ring.h"

namespace sim {

Terminal::Terminal(Scheduler& clock, Diagnostics& diag, std::string source)
    : receiver_(clock, diag, std::move(source)) {
    // The callback captures this, so the terminal must stay at its address. Both stores get one
    // entry per frame under the same bound, which keeps their entries in step.
    receiver_.on_frame = [this](const Framed& f) {
        const auto v = static_cast<std::uint8_t>(f.value & 0xFF);  // an 8-bit terminal
        push_kept(bytes_, v, kept_);
        push_kept(log_, Byte{v, f.sampled, f.framing_error, f.parity_error}, kept_);
        framing_errors_ += f.framing_error;
        if (on_byte) on_byte(v, f.sampled);
    };
}

void Terminal::clear() {
    bytes_.clear();
    log_.clear();
    framing_errors_ = 0;
}

void Terminal::set_kept(std::size_t bytes) {
    kept_ = bytes;
    trim_kept(bytes_, bytes);
    trim_kept(log_, bytes);
}

void Terminal::set_baud(double baud) {
    // The check runs on a copy, so a rejected rate leaves the old format in force.
    SerialFormat f = format_;
    f.baud = baud;
    check_format(f);
    format_ = f;
}

void Terminal::set_format(int data_bits, char parity, int stop_bits) {
    const SerialFormat f{format_.baud, data_bits, parity, stop_bits};
    check_format(f);
    format_ = f;
}

void Terminal::save_state(StateWriter& out) const {
    out.begin("TERMINAL");
    out.f64(format_.baud);
    out.u32(static_cast<std::uint32_t>(format_.data_bits));
    out.u8(static_cast<std::uint8_t>(format_.parity));
    out.u32(static_cast<std::uint32_t>(format_.stop_bits));
    out.u64(framing_errors_);
    receiver_.save_state(out);
    out.end();
}

void Terminal::load_state(StateReader& in) {
    in.begin("TERMINAL");
    format_.baud = in.f64();
    format_.data_bits = static_cast<int>(in.u32());
    format_.parity = static_cast<char>(in.u8());
    format_.stop_bits = static_cast<int>(in.u32());
    framing_errors_ = static_cast<std::size_t>(in.u64());
    receiver_.load_state(in);
    in.end();
    // kept_ and on_byte are not in the saved state; they stay as this terminal has them.
    bytes_.clear();
    log_.clear();
}

}  // namespace sim
