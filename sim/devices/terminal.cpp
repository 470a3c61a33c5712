#include "sim/devices/terminal.h"

namespace sim {

Terminal::Terminal(Scheduler& clock, Diagnostics& diag, std::string source)
    : receiver_(clock, diag, std::move(source)) {
    receiver_.on_frame = [this](const Framed& f) {
        const auto v = static_cast<std::uint8_t>(f.value & 0xFF);  // an 8-bit terminal
        bytes_.push_back(v);
        log_.push_back(Byte{v, f.sampled, f.framing_error, f.parity_error});
        if (on_byte) on_byte(v, f.sampled);
    };
}

std::size_t Terminal::framing_errors() const {
    std::size_t n = 0;
    for (const Byte& b : log_) n += b.framing_error;
    return n;
}

void Terminal::clear() {
    bytes_.clear();
    log_.clear();
}

void Terminal::set_baud(double baud) {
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

}  // namespace sim
