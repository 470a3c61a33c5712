/*
 * Stamps each report with the clock's time and the board name, counts it by channel, hands it to
 * the sink and then keeps it in a bounded list. A Reporter formats printf-style arguments and
 * passes the text on under its own source name. Saved state carries only the counts, so text
 * searches after a load see only newer reports.
 */
#include "sim/base/diagnostics.h"

#include "sim/base/ring.h"
#include "sim/base/state.h"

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

Diagnostics::Diagnostics(const Scheduler& clock, std::string board)
    : clock_(clock), board_(std::move(board)) {}

void Diagnostics::report(Channel channel, std::string source, std::string message) {
    if (muted_) return;
    ++counts_[static_cast<std::size_t>(channel)];
    Diagnostic d{clock_.now(), channel, std::move(source), std::move(message), board_};
    // The sink has to run before the next line, which moves the strings out of d.
    if (sink_) sink_(d);
    push_kept(entries_, std::move(d), kept_);
}

void Diagnostics::set_kept(std::size_t kept) {
    kept_ = kept;
    trim_kept(entries_, kept);
}

std::size_t Diagnostics::count(Channel channel, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.channel == channel && e.message.find(text) != std::string::npos;
    return n;
}

void Reporter::report(Channel channel, const char* fmt, std::va_list args) const {
    diag_.report(channel, source_, vstrprintf(fmt, args));
}

// Each variadic method needs its own va_start and va_end, so the macro writes that frame and the
// shared report takes the va_list.
#define SIM_REPORTER_CHANNEL(method, channel)           \
    void Reporter::method(const char* fmt, ...) const { \
        std::va_list args;                              \
        va_start(args, fmt);                            \
        report(channel, fmt, args);                     \
        va_end(args);                                   \
    }
SIM_REPORTER_CHANNEL(misuse, Channel::Misuse)
SIM_REPORTER_CHANNEL(gap, Channel::ModelGap)
SIM_REPORTER_CHANNEL(trace, Channel::Trace)
#undef SIM_REPORTER_CHANNEL

void Diagnostics::save_state(StateWriter& out) const {
    out.begin("DIAGNOSTICS");
    for (std::size_t c : counts_) out.u64(c);
    out.end();
}

void Diagnostics::load_state(StateReader& in) {
    in.begin("DIAGNOSTICS");
    // Counts are read back in the order save_state wrote them, which is the numeric order of
    // Channel.
    for (std::size_t& c : counts_) c = static_cast<std::size_t>(in.u64());
    in.end();
    entries_.clear();
}

}  // namespace sim
