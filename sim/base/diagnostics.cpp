#include "sim/base/diagnostics.h"

#include "sim/bus/spi_slave.h"

namespace sim {

const char* channel_name(Channel c) {
    switch (c) {
        case Channel::Misuse:
            return "misuse";
        case Channel::ModelGap:
            return "model-gap";
        case Channel::Trace:
            return "trace";
        case Channel::Notice:
            return "notice";
    }
    return "?";
}

const char* spi_mode_name(SpiMode m) {
    switch (m) {
        case SpiMode::Mode0:
            return "mode 0";
        case SpiMode::Mode1:
            return "mode 1";
        case SpiMode::Mode2:
            return "mode 2";
        case SpiMode::Mode3:
            return "mode 3";
    }
    return "?";
}

Diagnostics::Diagnostics(const Scheduler& clock, std::string board)
    : clock_(clock), board_(std::move(board)) {}

void Diagnostics::report(Channel channel, std::string source, std::string message) {
    entries_.push_back(Diagnostic{clock_.now(), channel, std::move(source), std::move(message), board_});
    if (sink_) sink_(entries_.back());
}

std::size_t Diagnostics::count(Channel channel) const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.channel == channel;
    return n;
}

std::size_t Diagnostics::count(Channel channel, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.channel == channel && e.message.find(text) != std::string::npos;
    return n;
}

}  // namespace sim
