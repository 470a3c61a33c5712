/*
 * Simulates asynchronous serial lines one character at a time. A source queues characters with
 * start times and hands each whole to its target at its start edge. A receiver samples that
 * character at its own rate and format, and reports the result through a callback at the middle of
 * the stop bit. Both keep one pending scheduler event, with an id of zero meaning none. Their
 * saved state holds that id, so it fits only a scheduler restored from the same stream.
 */
#include "sim/bus/serial.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {
namespace {

constexpr double PS_PER_S = 1e12;

// Counts the ones among the low `data_bits` bits only. Even parity makes the total with the parity
// bit even: 0x07 has three ones, so 'E' gives 1 and 'O' gives 0. Whatever is not 'E' counts as
// odd, so callers rule out 'N' first.
bool parity_bit(std::uint16_t value, int data_bits, char parity) {
    int ones = 0;
    for (int i = 0; i < data_bits; ++i) ones += (value >> i) & 1;
    return parity == 'E' ? (ones & 1) : !(ones & 1);
}

// Level of bit `j` of the sender's frame (true = mark).
bool frame_level(const SerialChar& c, int j) {
    if (j == 0) return false;  // start bit
    // Data goes out least significant bit first, so bit 1 of the frame is bit 0 of the value;
    // value bits above `data_bits` never reach the line.
    if (j <= c.data_bits) return (c.value >> (j - 1)) & 1;
    if (c.parity != 'N' && j == c.data_bits + 1) return parity_bit(c.value, c.data_bits, c.parity);
    return true;  // stop bits, then the idle line
}

Time to_ps(double seconds) { return static_cast<Time>(std::llround(seconds * PS_PER_S)); }

std::string rate_text(double baud) { return strprintf("%.0f baud", baud); }

}  // namespace

// The start bit is the leading 1: 8N1 takes 10 bit times, 8E2 takes 12.
int frame_bits(int data_bits, char parity, int stop_bits) {
    return 1 + data_bits + (parity != 'N' ? 1 : 0) + stop_bits;
}

int frame_bits(const SerialChar& c) { return frame_bits(c.data_bits, c.parity, c.stop_bits); }

Time character_time(const SerialChar& c) { return to_ps(frame_bits(c) / c.baud); }

std::string describe(const SerialFormat& f) {
    return rate_text(f.baud) + " " + std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits);
}

std::string describe(const SerialChar& c) {
    return describe(SerialFormat{c.baud, c.data_bits, c.parity, c.stop_bits});
}

void check_format(const SerialFormat& f) {
    // The finiteness test comes first because NaN compares false with everything and would pass
    // `<= 0`.
    if (!std::isfinite(f.baud) || f.baud <= 0) {
        throw std::invalid_argument("serial line rate must be a positive number of baud, not " +
                                    std::to_string(f.baud));
    }
    if (f.data_bits < 5 || f.data_bits > 9) {
        throw std::invalid_argument("serial frame: 5..9 data bits, not " + std::to_string(f.data_bits));
    }
    if (f.parity != 'N' && f.parity != 'E' && f.parity != 'O') {
        throw std::invalid_argument(std::string("serial frame: parity N, E or O, not '") + f.parity + "'");
    }
    if (f.stop_bits != 1 && f.stop_bits != 2) {
        throw std::invalid_argument("serial frame: 1 or 2 stop bits, not " + std::to_string(f.stop_bits));
    }
}

double rate_tolerance(const SerialFormat& rx) {
    const int n = 1 + rx.data_bits + (rx.parity != 'N' ? 1 : 0);  // bits before the stop bit
    // The stop bit is sampled n + 0.5 bit times after the start edge, and by then the drift may
    // use up half a bit, less the uncertainty of the edge. For 8N1, n is 9, so with no uncertainty
    // the limit is 0.5 / 9.5, about 5.26 %.
    return (0.5 - rx.edge_uncertainty) / (n + 0.5);
}

// Reads the sender's waveform at the middle of each of the receiver's bits. With `idle_from` set,
// the line reads as mark from that time on, as when a sender is stopped in mid-character.
Framed frame_character(const SerialChar& sent, const SerialFormat& rx, std::optional<Time> idle_from) {
    const double ts = PS_PER_S / sent.baud;  // sender bit time, ps
    const double tr = PS_PER_S / rx.baud;    // receiver bit time, ps
    const int sender_bits = frame_bits(sent);
    auto sample = [&](int k) {
        const double t = (k + 0.5) * tr;  // after the start edge
        if (idle_from && sent.start + t >= static_cast<double>(*idle_from)) return true;
        // Which sender bit is on the line at that moment. For 8N1 sent at 9600 and received at
        // 10400, the stop sample (k = 9) falls 913.5 us after the edge, or 8.77 sender bits, so it
        // reads the last data bit.
        const int j = static_cast<int>(std::floor(t / ts));
        return j >= sender_bits ? true : frame_level(sent, j);
    };
    // Also the index of the first stop bit, the last one sampled: `rx.stop_bits` has no effect on
    // the result.
    const int n = 1 + rx.data_bits + (rx.parity != 'N' ? 1 : 0);
    Framed f{};
    f.start_ok = !sample(0);
    for (int i = 0; i < rx.data_bits; ++i) {
        if (sample(1 + i)) f.value |= static_cast<std::uint16_t>(1u << i);
    }
    if (rx.parity != 'N')
        f.parity_error = sample(1 + rx.data_bits) != parity_bit(f.value, rx.data_bits, rx.parity);
    const double r = sent.baud / rx.baud;
    // Even against odd parity frames fine and shows as parity errors.
    f.followable = sent.data_bits == rx.data_bits && (sent.parity == 'N') == (rx.parity == 'N') &&
                   std::fabs(r - 1.0) <= rate_tolerance(rx);
    // A character that cannot be followed is a framing error even if the stop sample happens to
    // read mark.
    f.framing_error = !sample(n) || !f.followable;
    f.sampled = sent.start + to_ps((n + 0.5) / rx.baud);
    return f;
}

// ---------------------------------------------------------------- receiver --

SerialReceiver::SerialReceiver(Scheduler& clock, Diagnostics& diag, std::string source)
    : clock_(clock), log_(diag, std::move(source)) {
    clock_.enroll(*this);
}

// A much faster sender can cause a false start: at four times the receiver's rate, the middle of
// the start bit falls on the sender's second data bit. The mismatch is reported before that test,
// so such characters are not dropped silently.
void SerialReceiver::begin(const SerialChar& c, const SerialFormat& rx) {
    if (event_) return;  // still sampling the previous frame: this edge is inside it
    const Framed f = frame_character(c, rx);
    report_if_unfollowable(c, rx, f);
    if (!f.start_ok) return;  // false start: the receiver goes back to hunting
    // Kept so that abort_sender() can sample the same character again.
    current_ = c;
    current_rx_ = rx;
    expect(f);
}

void SerialReceiver::expect(const Framed& f) {
    due_ = f;
    event_ = clock_.at(std::max(f.sampled, clock_.now()), *this, 0);
}

void SerialReceiver::on_event(std::uint32_t, std::uint64_t) {
    // Cleared before the callback, or a begin() made from inside it would be taken as an edge
    // within the old frame and ignored.
    event_ = 0;
    const Framed f = due_;  // on_frame may begin the next frame
    if (on_frame) on_frame(f);
}

// The sampling time does not depend on `when`, so a surviving frame still completes at the same
// moment, with its later bits read as ones. If the line went idle before the middle of the start
// bit, the frame is dropped and on_frame is not called.
void SerialReceiver::abort_sender(Time when) {
    if (!event_) return;
    // Re-sample the frame with the line idle from `when`.
    const Framed f = frame_character(current_, current_rx_, when);
    clock_.cancel(event_);
    event_ = 0;
    if (!f.start_ok) return;
    expect(f);
}

void SerialReceiver::cancel() {
    if (event_) clock_.cancel(event_);
    event_ = 0;
}

void SerialReceiver::report_if_unfollowable(const SerialChar& c, const SerialFormat& rx, const Framed& f) {
    const bool rate_ok = std::fabs(c.baud / rx.baud - 1.0) <= rate_tolerance(rx);
    const bool format_ok = c.data_bits == rx.data_bits && c.parity == rx.parity;
    if (f.followable && format_ok) {
        // A good character ends the run, so the same mismatch is reported again if it comes back.
        reported_.clear();
        return;
    }
    const std::string what = describe(c) + " sent, received at " + describe(rx);
    if (what == reported_) return;  // once per run of such characters
    reported_ = what;
    if (!rate_ok) {
        log_.misuse(
            "a line rate the far end cannot follow: %s (rate off by %+.2f %%, a receiver follows +-%.2f %%); "
            "characters taken as framing errors",
            what.c_str(), (c.baud / rx.baud - 1.0) * 100.0, rate_tolerance(rx) * 100.0);
    } else {
        log_.misuse("a frame format the far end does not expect: %s; characters taken %s", what.c_str(),
                    f.followable ? "with parity errors" : "as framing errors");
    }
}

// ------------------------------------------------------------------ source --

SerialSource::SerialSource(Scheduler& clock, SerialDevice* target) : clock_(clock), target_(target) {
    clock_.enroll(*this);
}

void SerialSource::set_format(int data_bits, char parity, int stop_bits) {
    // The rate of 1.0 is only there to pass the rate check. A bad format throws before any field
    // changes, and characters already queued keep the format they were queued with.
    check_format(SerialFormat{1.0, data_bits, parity, stop_bits});
    data_bits_ = data_bits;
    parity_ = parity;
    stop_bits_ = stop_bits;
}

Time SerialSource::send(const std::vector<std::uint8_t>& bytes, double baud, Time start) {
    return send(bytes.data(), bytes.size(), baud, start);
}

Time SerialSource::send(const std::string& text, double baud, Time start) {
    return send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), baud, start);
}

// Queues the bytes back to back, after whatever the line still has to send, and returns when the
// line is free again. With no bytes, that is the earliest time a character could have started.
Time SerialSource::send(const std::uint8_t* bytes, std::size_t n, double baud, Time start) {
    check_format(SerialFormat{baud, data_bits_, parity_, stop_bits_});
    const Time first = std::max({start, clock_.now(), free_at_});
    const double frame_s = frame_bits(data_bits_, parity_, stop_bits_) / baud;
    // Places for all the characters are taken now, though arm() schedules them one at a time; each
    // is later scheduled with its own.
    const Scheduler::Ticket place = clock_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // From the first start edge, so rounding does not add up over a long text.
        const Time t = first + to_ps(static_cast<double>(k) * frame_s);
        queue_.push_back({SerialChar{t, baud, data_bits_, parity_, stop_bits_, bytes[k]}, place + k});
    }
    arm();
    if (n != 0) free_at_ = first + to_ps(static_cast<double>(n) * frame_s);
    return std::max(free_at_, first);
}

// Only the front character has an event. Starts are queued in ascending order, so the front is the
// earliest.
void SerialSource::arm() {
    if (event_ || queue_.empty()) return;
    const Queued& q = queue_.front();
    event_ = clock_.at_reserved(q.c.start, q.place, *this, 0);
}

void SerialSource::on_event(std::uint32_t, std::uint64_t) {
    event_ = 0;
    const SerialChar c = queue_.front().c;
    queue_.pop_front();
    // The next character is armed and the end of this one noted before the target runs, so a
    // cancel() made from on_char drops the rest and still waits for this character to end.
    arm();
    on_wire_until_ = c.start + character_time(c);
    if (target_) target_->on_char(c);
}

void SerialSource::cancel() {
    if (event_) clock_.cancel(event_);
    event_ = 0;
    queue_.clear();
    // The character already on the wire (if any) still ends at its time.
    free_at_ = std::max(clock_.now(), on_wire_until_);
}

namespace {

// Writes 29 bytes. load_char() must read the same fields in the same order and widths.
void save_char(StateWriter& out, const SerialChar& c) {
    out.u64(c.start);
    out.f64(c.baud);
    out.u32(static_cast<std::uint32_t>(c.data_bits));
    out.u8(static_cast<std::uint8_t>(c.parity));
    out.u32(static_cast<std::uint32_t>(c.stop_bits));
    out.u32(c.value);
}

SerialChar load_char(StateReader& in) {
    SerialChar c{};
    c.start = in.u64();
    c.baud = in.f64();
    c.data_bits = static_cast<int>(in.u32());
    c.parity = static_cast<char>(in.u8());
    c.stop_bits = static_cast<int>(in.u32());
    c.value = static_cast<std::uint16_t>(in.u32());
    return c;
}

void save_format(StateWriter& out, const SerialFormat& f) {
    out.f64(f.baud);
    out.u32(static_cast<std::uint32_t>(f.data_bits));
    out.u8(static_cast<std::uint8_t>(f.parity));
    out.u32(static_cast<std::uint32_t>(f.stop_bits));
    out.f64(f.edge_uncertainty);
}

SerialFormat load_format(StateReader& in) {
    SerialFormat f;
    f.baud = in.f64();
    f.data_bits = static_cast<int>(in.u32());
    f.parity = static_cast<char>(in.u8());
    f.stop_bits = static_cast<int>(in.u32());
    f.edge_uncertainty = in.f64();
    return f;
}

}  // namespace

void SerialReceiver::save_state(StateWriter& out) const {
    out.begin("RECEIVER");
    out.u64(event_);
    for (bool v : {due_.start_ok, due_.followable, due_.framing_error, due_.parity_error}) out.boolean(v);
    out.u32(due_.value);
    out.u64(due_.sampled);
    save_char(out, current_);
    save_format(out, current_rx_);
    out.str(reported_);
    out.end();
}

void SerialReceiver::load_state(StateReader& in) {
    in.begin("RECEIVER");
    event_ = in.u64();
    // The flags carry no names in the stream, so this list must keep the order used in
    // save_state().
    for (bool* v : {&due_.start_ok, &due_.followable, &due_.framing_error, &due_.parity_error})
        *v = in.boolean();
    due_.value = static_cast<std::uint16_t>(in.u32());
    due_.sampled = in.u64();
    current_ = load_char(in);
    current_rx_ = load_format(in);
    reported_ = in.str();
    in.end();
}

void SerialSource::save_state(StateWriter& out) const {
    out.begin("LINE");
    out.u32(static_cast<std::uint32_t>(data_bits_));
    out.u8(static_cast<std::uint8_t>(parity_));
    out.u32(static_cast<std::uint32_t>(stop_bits_));
    out.u64(free_at_);
    out.u64(on_wire_until_);
    out.u64(queue_.size());
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        save_char(out, queue_[i].c);
        out.u64(queue_[i].place);
    }
    out.u64(event_);
    out.end();
}

void SerialSource::load_state(StateReader& in) {
    in.begin("LINE");
    data_bits_ = static_cast<int>(in.u32());
    parity_ = static_cast<char>(in.u8());
    stop_bits_ = static_cast<int>(in.u32());
    free_at_ = in.u64();
    on_wire_until_ = in.u64();
    queue_.clear();
    // 29 bytes of character plus 8 of place make 37. Changing what is saved for a queued character
    // means changing this number, or the check of the count against the remaining input no longer
    // fits.
    const std::uint64_t n = in.count(37);  // a character and its place
    for (std::uint64_t i = 0; i < n; ++i) {
        Queued q;
        q.c = load_char(in);
        q.place = in.u64();
        queue_.push_back(q);
    }
    event_ = in.u64();
    in.end();
}

}  // namespace sim
