/*
 * Judges a running simulation against a list of expectations. The constructor resolves boards and
 * patterns and hooks the check into the simulation's callbacks; the handlers then settle an entry
 * as soon as an event proves or breaks it. poll() is meant to be called as time advances: it tries
 * patterns on consoles that went quiet and closes the windows that have ended. finish() comes last
 * and settles whatever is still open. Passes and failures go through decide(), while finish()
 * books the entries that were not reached itself, so that each entry gets one outcome.
 */
#include "sim/run/expectations.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "sim/base/format.h"

namespace sim {

namespace {

using Kind = Expectation::Kind;

// Seconds as a person writes them: "30", "0.2805388".
std::string seconds(Time t) {
    std::string s = format_seconds(t);
    // Only a text with a point is trimmed; without this test "30" would lose its zero and read
    // "3". "30.000" loses its zeros first and then the bare point.
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// Text in quotes, bytes that would break the line written as \xNN, cut to
// its last `limit` bytes.
std::string quoted(const std::string& text, std::size_t limit = 200) {
    std::string out = "\"";
    // The limit counts bytes of the source, not of the result: an escaped byte takes up to four
    // characters, so 80 bytes can become 320.
    const std::size_t start = text.size() > limit ? text.size() - limit : 0;
    if (start) out += "...";
    for (std::size_t i = start; i < text.size(); ++i) {
        // Where char is signed, 0xFF would otherwise reach the %02X below as a negative int and
        // print as FFFFFFFF.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += strprintf("\\x%02X", c);
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The kinds that fail for want of an event. They are the ones missing() has a text for, which is
// why finish() asks here before calling it.
bool waits_for_something(Kind k) {
    return k == Kind::ConsoleContains || k == Kind::ConsoleMatches || k == Kind::ReceivedAtLeast ||
           k == Kind::OnAirMatches;
}

// Decides which boards get a buffer in consoles_. missing() looks its board up with at(), which
// throws if a console kind was left out here.
bool watches_console(Kind k) {
    return k == Kind::ConsoleContains || k == Kind::ConsoleMatches || k == Kind::ConsoleNeverMatches;
}
// try_patterns() and packet_on_air() dereference entry.pattern without a test, so each kind they
// search for must be listed here.
bool has_pattern(Kind k) {
    return k == Kind::ConsoleMatches || k == Kind::ConsoleNeverMatches || k == Kind::OnAirMatches ||
           k == Kind::OnAirNeverMatches;
}

const char* kind_key(Kind k) {
    switch (k) {
        case Kind::ConsoleContains:
            return "console_contains";
        case Kind::ConsoleMatches:
            return "console_matches";
        case Kind::ConsoleNeverMatches:
            return "console_never_matches";
        case Kind::ReceivedAtLeast:
            return "received_at_least";
        case Kind::ReceivedAtMost:
            return "received_at_most";
        case Kind::OnAirMatches:
            return "on_air_matches";
        case Kind::OnAirNeverMatches:
            return "on_air_never_matches";
        case Kind::NoDiagnostics:
            return "no_diagnostics";
        case Kind::NeverReset:
            return "never_reset";
        case Kind::SymbolValue:
            return "symbol";
    }
    return "?";
}

std::string packets(std::int64_t n) { return std::to_string(n) + (n == 1 ? " packet" : " packets"); }

}  // namespace

// Throws PatternError with RE2's own message when the text does not parse, so a returned pattern
// can be searched with at once.
std::shared_ptr<const Pattern> compile_pattern(const std::string& text) {
    RE2::Options options;
    // Bytes, not UTF-8: "\\xFF" is the byte 0xFF, "." any one byte but a
    // line feed, and a console's stray bytes match as themselves.
    options.set_encoding(RE2::Options::EncodingLatin1);
    // RE2 would otherwise log the parse error as well; the caller already gets it through the
    // exception.
    options.set_log_errors(false);
    // Only where the whole match lies is asked for.
    options.set_never_capture(true);
    auto pattern = std::make_shared<const RE2>(text, options);
    if (!pattern->ok()) throw PatternError(pattern->error());
    return pattern;
}

// Finds the leftmost match. at counts from the start of the text passed in, so a caller that
// passes a slice adds the slice's offset; at and length are left untouched when nothing matches.
bool search_pattern(const Pattern& pattern, std::string_view text, std::size_t& at, std::size_t& length) {
    const re2::StringPiece all(text.data(), text.size());
    re2::StringPiece match;
    if (!pattern.Match(all, 0, all.size(), RE2::UNANCHORED, &match, 1)) return false;
    // An empty text can come with a null data pointer; the match then counts as lying at 0 instead
    // of being computed from that pointer.
    at = match.data() ? std::size_t(match.data() - text.data()) : 0;
    length = match.size();
    return true;
}

std::string expectation_text(const Expectation& e) {
    std::string out = kind_key(e.kind);
    switch (e.kind) {
        case Kind::ConsoleContains:
        case Kind::ConsoleMatches:
        case Kind::ConsoleNeverMatches:
        case Kind::OnAirMatches:
        case Kind::OnAirNeverMatches:
            out += " " + quoted(e.text);
            break;
        case Kind::ReceivedAtLeast:
        case Kind::ReceivedAtMost:
            out += " " + std::to_string(e.count);
            break;
        case Kind::SymbolValue:
            out += " " + e.text + " = " + std::to_string(e.count);
            break;
        case Kind::NoDiagnostics:
        case Kind::NeverReset:
            break;
    }
    // For the on-air kinds the board is the sender, hence "from"; for the others it is the place
    // being watched. An empty board adds nothing.
    if (!e.board.empty())
        out +=
            (e.kind == Kind::OnAirMatches || e.kind == Kind::OnAirNeverMatches ? " from " : " on ") + e.board;
    if (!e.when.empty()) out += " " + e.when;
    return out;
}

// reached is tested first because an outcome that was not reached also carries passed = false and
// would otherwise read as a failure.
std::string outcome_line(const ExpectationCheck::Outcome& o) {
    return o.expectation->where + ": expectation " +
           (!o.reached ? "not reached"
            : o.passed ? "passed"
                       : "failed") +
           " at " + seconds(o.time) + " s: " + expectation_text(*o.expectation) + "; seen: " + o.seen;
}

// Whatever throws here, an unknown board or a bad pattern, does so before the callbacks are
// replaced, so a failed construction leaves the simulation's sinks in place.
ExpectationCheck::ExpectationCheck(Simulation& simulation, std::vector<Expectation> expectations) {
    for (Expectation& e : expectations) {
        Entry entry;
        entry.e = std::move(e);
        if (!entry.e.board.empty()) {
            entry.board = simulation.find(entry.e.board);
            if (!entry.board)
                throw SimulationError(entry.e.where + ": there is no board called '" + entry.e.board + "'");
        }
        if (has_pattern(entry.e.kind)) {
            entry.pattern = entry.e.pattern;
            // A pattern that was already compiled is shared; the text is compiled only when there
            // is none.
            if (!entry.pattern) entry.pattern = compile_pattern(entry.e.text);
        }
        // Indexing creates the empty buffer. console_byte() drops the bytes of boards without one,
        // so unwatched consoles cost no memory.
        if (watches_console(entry.e.kind)) consoles_[entry.e.board];
        // A variable is read at its time: a slice ends there.
        if (entry.e.kind == Kind::SymbolValue && entry.e.until) simulation.end_slice_at(*entry.e.until);
        entries_.push_back(std::move(entry));
    }
    // No entry is added after this point, so the Expectation pointers handed out in Outcome stay
    // good while the check lives.
    undecided_ = entries_.size();

    // Chained after what is already there: the runner's sinks still get everything.
    auto console = std::move(simulation.on_console);
    // The lambdas hold this, so the check must stay at its address for as long as the simulation
    // can call them. The earlier sink runs first, which puts the output that settled an
    // expectation ahead of its verdict.
    simulation.on_console = [this, console](const std::string& board, std::uint8_t byte, Time t) {
        if (console) console(board, byte, t);
        console_byte(board, byte, t);
    };
    auto air_packet = std::move(simulation.on_air_packet);
    simulation.on_air_packet = [this, air_packet](const LoraPacket& p) {
        if (air_packet) air_packet(p);
        packet_on_air(p);
    };
    auto report = std::move(simulation.on_air_report);
    simulation.on_air_report = [this, report](const Air::Report& r) {
        if (report) report(r);
        air_report(r);
    };
    auto diag = std::move(simulation.on_diagnostic);
    simulation.on_diagnostic = [this, diag](const Diagnostic& d, std::uint32_t pc) {
        if (diag) diag(d, pc);
        diagnostic(d);
    };
    auto chip = std::move(simulation.on_chip_event);
    simulation.on_chip_event = [this, chip](const std::string& board, const ChipEvent& e) {
        if (chip) chip(board, e);
        chip_event(board, e);
    };
}

// The first verdict stands and later ones are ignored. The counts are brought up to date before
// on_decided runs, so a callback that looks at them sees this verdict included.
void ExpectationCheck::decide(Entry& entry, bool passed, Time t, std::string seen) {
    if (entry.decided) return;
    entry.decided = true;
    --undecided_;
    if (!passed) ++failed_;
    if (on_decided) on_decided(Outcome{&entry.e, passed, t, std::move(seen)});
}

void ExpectationCheck::console_byte(const std::string& board, std::uint8_t byte, Time t) {
    const auto it = consoles_.find(board);
    if (it == consoles_.end()) return;
    Console& c = it->second;
    // bytes and times grow and shrink together: times[i] is when bytes[i] arrived. The window
    // searches depend on this pairing.
    c.bytes.push_back(char(byte));
    c.times.push_back(t);
    for (Entry& entry : entries_) {
        if (entry.decided || entry.e.kind != Kind::ConsoleContains || entry.e.board != board) continue;
        const std::string& text = entry.e.text;
        if (!in_window(entry, t) || c.bytes.size() < text.size()) continue;
        // Only the tail is compared, as earlier positions were tried when their own last byte
        // came. With 10 bytes held and the text "OK", start is 8. The first byte must also lie in
        // the window, so a text begun before from does not count.
        const std::size_t start = c.bytes.size() - text.size();
        if (c.times[start] >= entry.e.from && c.bytes.compare(start, text.size(), text) == 0)
            decide(entry, true, t, "on the console at " + seconds(t) + " s");
    }
    // Marks bytes that no pattern has seen yet. A line feed triggers the search at once; a prompt
    // without one is picked up by poll() after the console has been quiet.
    c.untried = true;
    if (byte == '\n') try_patterns(board, t);
    // The patterns must run before the oldest bytes go, or a match among them would be lost.
    // Letting the buffer reach twice CONSOLE_WINDOW before cutting it to one means the costly
    // erase runs once per CONSOLE_WINDOW bytes, not at each byte.
    if (c.bytes.size() >= 2 * CONSOLE_WINDOW) {
        try_patterns(board, t);
        c.bytes.erase(0, c.bytes.size() - CONSOLE_WINDOW);
        c.times.erase(c.times.begin(), c.times.end() - CONSOLE_WINDOW);
    }
}

// The regular expressions of a board's console on its window's bytes up to
// `until_time`.
void ExpectationCheck::try_patterns(const std::string& board, Time until_time) {
    // Each call searches an entry's whole window again, not just the new bytes, so a match may
    // span several lines.
    Console& c = consoles_[board];
    c.untried = false;
    for (Entry& entry : entries_) {
        const bool never = entry.e.kind == Kind::ConsoleNeverMatches;
        if (entry.decided || (entry.e.kind != Kind::ConsoleMatches && !never) || entry.e.board != board)
            continue;
        const Time last = entry.e.until ? std::min(*entry.e.until, until_time) : until_time;
        // Binary search works because bytes are appended in time order. Both ends are inclusive: a
        // byte at exactly from or exactly last belongs to the window. If last lies before from,
        // end equals begin and the slice is empty.
        const auto begin = std::lower_bound(c.times.begin(), c.times.end(), entry.e.from);
        const auto end = std::upper_bound(begin, c.times.end(), last);
        const std::size_t b = std::size_t(begin - c.times.begin()), n = std::size_t(end - begin);
        std::size_t start = 0, length = 0;
        if (search_pattern(*entry.pattern, std::string_view(c.bytes).substr(b, n), start, length)) {
            // Dated by the match's last byte: when the console showed it.
            const std::size_t at = b + start + length - (length > 0 ? 1 : 0);
            // With b = 100, start = 5 and length = 3, at is 107, the last matched byte. An empty
            // match at the very end can point one past the buffer, which has no time of its own,
            // so the window's end is used.
            const Time t = at < c.times.size() ? c.times[at] : last;
            // The same match passes ConsoleMatches and fails ConsoleNeverMatches.
            decide(entry, !never, t,
                   quoted(c.bytes.substr(b + start, length), 80) + " on the console at " + seconds(t) + " s");
        }
    }
}

void ExpectationCheck::packet_on_air(const LoraPacket& p) {
    for (Entry& entry : entries_) {
        const bool never = entry.e.kind == Kind::OnAirNeverMatches;
        if (entry.decided || (entry.e.kind != Kind::OnAirMatches && !never)) continue;
        // An empty board accepts a packet from any sender.
        if (!entry.e.board.empty() && p.from != entry.e.board) continue;
        if (!in_window(entry, p.start)) continue;
        const std::string text(p.payload.begin(), p.payload.end());
        // Noted before the search, so that a window closing without a match can still quote the
        // last packet that was considered.
        entry.last = quoted(text, 80) + " from " + p.from;
        std::size_t start = 0, length = 0;
        if (search_pattern(*entry.pattern, text, start, length))
            decide(entry, !never, p.start, entry.last + " at " + seconds(p.start) + " s");
    }
}

void ExpectationCheck::air_report(const Air::Report& r) {
    // A reception is dated by its end, when the receiver has the packet.
    const Time t = r.sent.packet.start + r.sent.packet.airtime;
    for (const Air::Reception& rx : r.receptions) {
        if (rx.outcome != RxOutcome::Received) {
            // Misses do not change a verdict. They are tallied by reason only so that missing()
            // can explain a shortfall.
            for (Entry& entry : entries_)
                if (!entry.decided && entry.e.kind == Kind::ReceivedAtLeast && entry.e.board == rx.board &&
                    in_window(entry, t))
                    ++entry.missed[rx_outcome_name(rx.outcome)];
            continue;
        }
        for (Entry& entry : entries_) {
            if (entry.decided || entry.e.board != rx.board || !in_window(entry, t)) continue;
            if (entry.e.kind != Kind::ReceivedAtLeast && entry.e.kind != Kind::ReceivedAtMost) continue;
            // With count = 2, at-least passes on the second packet and at-most fails on the third.
            // An at-most entry can pass only when its window closes, since another packet may
            // still come.
            ++entry.seen;
            if (entry.e.kind == Kind::ReceivedAtLeast && entry.seen >= entry.e.count)
                decide(entry, true, t, packets(entry.seen) + " received by " + seconds(t) + " s");
            if (entry.e.kind == Kind::ReceivedAtMost && entry.seen > entry.e.count)
                decide(entry, false, t,
                       packets(entry.seen) + " received by " + seconds(t) + " s (the last from " +
                           r.sent.packet.from + ")");
        }
    }
}

void ExpectationCheck::diagnostic(const Diagnostic& d) {
    // Messages on other channels do not break a no_diagnostics expectation.
    if (d.channel != Channel::Misuse && d.channel != Channel::ModelGap) return;
    for (Entry& entry : entries_) {
        if (entry.decided || entry.e.kind != Kind::NoDiagnostics || !in_window(entry, d.time)) continue;
        if (!entry.e.board.empty() && d.board != entry.e.board) continue;
        decide(entry, false, d.time,
               std::string(d.channel == Channel::Misuse ? "misuse" : "model gap") + " on " + d.board + ": " +
                   d.source + ": " + d.message);
    }
}

void ExpectationCheck::chip_event(const std::string& board, const ChipEvent& e) {
    // An exception alone is not a reset; the other chip events count as one.
    if (e.kind == ChipEvent::Kind::Exception) return;
    for (Entry& entry : entries_) {
        if (entry.decided || entry.e.kind != Kind::NeverReset || entry.e.board != board) continue;
        if (!in_window(entry, e.time)) continue;
        decide(
            entry, false, e.time,
            std::string(e.kind == ChipEvent::Kind::SoftwareReset ? "a software reset" : "a power-on reset") +
                strprintf(" from pc 0x%08x", e.pc));
    }
}

// Says what was seen instead, for a kind still waiting at until. The kinds that end in an empty
// text get their wording in close_window().
std::string ExpectationCheck::missing(const Entry& entry, Time until) const {
    switch (entry.e.kind) {
        case Kind::ConsoleContains:
        case Kind::ConsoleMatches: {
            const Console& c = consoles_.at(entry.e.board);
            const auto begin = std::lower_bound(c.times.begin(), c.times.end(), entry.e.from);
            const auto end = std::upper_bound(begin, c.times.end(), until);
            const std::string shown(c.bytes.begin() + (begin - c.times.begin()),
                                    c.bytes.begin() + (end - c.times.begin()));
            if (shown.empty()) return "nothing on the console in its window";
            return "not on the console; its last bytes: " + quoted(shown, 60);
        }
        case Kind::ReceivedAtLeast: {
            // What the summary would say of the misses, so a failure says why.
            std::string text = packets(entry.seen) + " received";
            // The first reason brings the heading and later ones a comma, as in "1 packet
            // received; missed: x 3, y 1". Without misses the heading does not appear.
            const char* sep = "; missed: ";
            for (const auto& [reason, n] : entry.missed) {
                text += sep + reason + " " + std::to_string(n);
                sep = ", ";
            }
            return text;
        }
        case Kind::OnAirMatches:
            return entry.last.empty() ? "no packet on the air" : "no match; the last packet: " + entry.last;
        case Kind::ConsoleNeverMatches:
        case Kind::OnAirNeverMatches:
        case Kind::ReceivedAtMost:
        case Kind::NoDiagnostics:
        case Kind::NeverReset:
        case Kind::SymbolValue:
            break;
    }
    return "";
}

// Needs an undecided entry whose until is set, and leaves it decided. Kinds that break out of the
// switch have run out of time and fail at the bottom.
void ExpectationCheck::close_window(Entry& entry, Time now) {
    const Time until = *entry.e.until;
    switch (entry.e.kind) {
        case Kind::SymbolValue: {
            // The buffer limits size to 4 bytes. The read also goes through entry.board, which the
            // constructor sets only for an expectation that names a board.
            std::uint8_t raw[4] = {};
            if (!entry.board->chip().core().read_memory(entry.e.address, raw, entry.e.size)) {
                decide(entry, false, now, strprintf("0x%08x cannot be read", entry.e.address));
                return;
            }
            std::uint32_t value = 0;
            // Least significant byte first: the bytes 34 12 give 0x1234.
            for (unsigned i = 0; i < entry.e.size; ++i) value |= std::uint32_t(raw[i]) << (8 * i);
            // The 64-bit type is needed because size 4 shifts by 32, which a 32-bit type cannot
            // do. Masking lets a negative count match its two's complement: -1 with size 1 becomes
            // 0xFF.
            const std::uint64_t mask = (std::uint64_t(1) << (8 * entry.e.size)) - 1;
            const bool same = (std::uint64_t(entry.e.count) & mask) == value;
            // The hex width follows the size, so a 2-byte 18 reads "18 (0x0012)".
            decide(entry, same, now, strprintf("%u (0x%0*X)", value, int(2 * entry.e.size), value));
            return;
        }
        // One packet too many would have decided the entry already, so being open here means the
        // limit held. The same reasoning passes the next two kinds.
        case Kind::ReceivedAtMost:
            decide(entry, true, now, packets(entry.seen) + " received");
            return;
        case Kind::NoDiagnostics:
            decide(entry, true, now, "no misuse or model-gap report");
            return;
        case Kind::NeverReset:
            decide(entry, true, now, "no reset");
            return;
        case Kind::ConsoleMatches:
            // Bytes since the last line feed may not have been searched yet, so a final try is
            // made up to the window's end before the verdict.
            try_patterns(entry.e.board, until);
            if (entry.decided) return;
            break;
        case Kind::ConsoleNeverMatches:
            try_patterns(entry.e.board, until);
            if (!entry.decided) decide(entry, true, now, "no match on the console");
            return;
        case Kind::OnAirNeverMatches:
            decide(entry, true, now,
                   entry.last.empty() ? "no packet on the air" : "no match; the last packet: " + entry.last);
            return;
        case Kind::ConsoleContains:
        case Kind::ReceivedAtLeast:
        case Kind::OnAirMatches:
            break;
    }
    decide(entry, false, now, missing(entry, until));
}

// Returns true once nothing is left to decide. console_byte() sets untried only after storing a
// byte, so times.back() has an element to read.
bool ExpectationCheck::poll(Time now) {
    for (auto& [board, c] : consoles_)
        if (c.untried && now - c.times.back() >= QUIET) try_patterns(board, now);
    // The verdict carries the time of this call, which may be later than until, while the console
    // is still judged only up to until.
    for (Entry& entry : entries_)
        if (!entry.decided && entry.e.until && *entry.e.until <= now) close_window(entry, now);
    return undecided_ == 0;
}

void ExpectationCheck::finish(Time now, bool cut_short) {
    // Windows that have already ended get their regular verdict first. An entry that still has an
    // until after this therefore has it later than now.
    poll(now);
    for (Entry& entry : entries_) {
        if (entry.decided) continue;
        if (entry.e.until || entry.e.from > now || cut_short) {
            // --for or a signal stopped the run short of its window (a
            // signal: short of its end, which is a whole-run one's window):
            // what it asks was not tried, neither a pass nor a failure.
            const std::string so_far = waits_for_something(entry.e.kind) ? missing(entry, now) : "";
            // Booked by hand because decide() would count a false as a failure. For example, an
            // until of 60 s in a run that ended at 30 s gives "the run ended at 30 s, before its
            // time".
            entry.decided = true;
            --undecided_;
            ++not_reached_;
            if (on_decided)
                on_decided(Outcome{
                    &entry.e, false, now,
                    (entry.e.until || entry.e.from > now ? "the run ended at " : "the run was stopped at ") +
                        seconds(now) + " s, before " +
                        (entry.e.from > now ? "its window began"
                         : entry.e.until    ? "its time"
                                            : "its end") +
                        (so_far.empty() ? "" : " (" + so_far + ")"),
                    false});
            continue;
        }
        // Without an until the whole run is the window, so its end becomes the deadline and the
        // entry is judged like one that poll() closes.
        entry.e.until = now;
        close_window(entry, now);
    }
}

// Writes only what a run changes. Boards, patterns and windows come from the constructor again,
// and where is stored just to recognise the expectation. load_state() must read the fields in
// exactly this order.
void ExpectationCheck::save_state(StateWriter& w) const {
    w.begin("CHECK");
    w.u64(entries_.size());
    for (const Entry& e : entries_) {
        w.str(e.e.where);
        w.boolean(e.decided);
        w.i64(e.seen);
        w.u64(e.missed.size());
        for (const auto& [why, n] : e.missed) {
            w.str(why);
            w.i64(n);
        }
        w.str(e.last);
    }
    w.u64(consoles_.size());
    for (const auto& [board, c] : consoles_) {
        w.str(board);
        w.str(c.bytes);
        w.pods(c.times);
        w.boolean(c.untried);
    }
    w.u64(failed_);
    w.u64(undecided_);
    w.u64(not_reached_);
    w.end();
}

// The check must have been built with the same expectations in the same order. Restored verdicts
// are not announced through on_decided again.
void ExpectationCheck::load_state(StateReader& r) {
    r.begin("CHECK");
    if (r.count(8) != entries_.size()) r.fail("it holds another number of expectations than this run has");
    for (Entry& e : entries_) {
        if (r.str() != e.e.where) r.fail("its expectations are not this run's");
        e.decided = r.boolean();
        e.seen = r.i64();
        e.missed.clear();
        for (std::uint64_t n = r.count(16); n > 0; --n) {
            // The reason is read in a statement of its own: in an assignment the right side is
            // evaluated first, so reading both in one line would take the number before the text.
            std::string why = r.str();
            e.missed[std::move(why)] = r.i64();
        }
        e.last = r.str();
    }
    if (r.count(8) != consoles_.size()) r.fail("it watches other consoles than this run does");
    for (auto& [board, c] : consoles_) {
        if (r.str() != board) r.fail("it watches other consoles than this run does");
        c.bytes = r.str();
        c.times = r.pods<Time>();
        c.untried = r.boolean();
        // The searches use byte positions as indexes into times, so unequal lengths would read the
        // wrong time or run past the end.
        if (c.times.size() != c.bytes.size() || c.bytes.size() > 2 * CONSOLE_WINDOW)
            r.fail("a console's window is not one this check keeps");
    }
    failed_ = r.u64();
    undecided_ = r.u64();
    not_reached_ = r.u64();
    // Passes have no counter and are what remains: 5 entries with 1 failed and 1 undecided leave 3
    // passed. A larger sum would make that remainder negative.
    if (failed_ + undecided_ + not_reached_ > entries_.size())
        r.fail("its counts are more than its expectations");
    r.end();
}

}  // namespace sim
