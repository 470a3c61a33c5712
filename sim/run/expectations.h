// What a run must show, checked while it runs: a scenario file's [[expect]]
// entries (sim/run/run_setup.h's Expectation) against the boards' consoles,
// the packets on the air and at each receiver, the diagnostics, the chips'
// resets and the images' variables.
//
// Each expectation holds in a window of virtual time and is decided as soon
// as its outcome is known: one that waits for something (a console text, a
// packet, N receptions) passes the moment it is seen and fails at the end of
// its window; one that forbids something (a console text, a packet, a
// reset, a diagnostic, more than N receptions) fails the moment it happens
// and passes at the end of its window; a variable is read at its time. The boards run in slices
// (at most Simulation::MAX_SLICE), and the check runs between them: what
// happened is judged by its own time stamp (a console byte's, a packet's
// start, a reception's end), so a `by` is exact; a slice ends at each
// variable's time, where it is read.
//
// Each board's console is kept for matching in a bounded window: the last
// CONSOLE_WINDOW bytes (the buffer holds up to twice that between trims).
// A console_contains text is looked for at every byte; a regular expression
// is tried at every line end, once the console has been quiet for QUIET
// after bytes that end no line, before each trim, and when its time comes,
// on the bytes of its window at hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/run/run_setup.h"
#include "sim/run/simulation.h"

namespace sim {

class ExpectationCheck {
public:
    static constexpr std::size_t CONSOLE_WINDOW = 4096;
    static constexpr Time QUIET = MS;

    struct Outcome {
        const Expectation* expectation;
        bool passed;
        Time time;         // virtual time it was decided at
        std::string seen;  // what the run showed
        bool reached =
            true;  // false: the run ended (--for, Ctrl-C) before its time: neither passed nor failed
    };

    // Hooks into the simulation's callbacks (after those already set, which
    // keep working). SimulationError for a board that is not in the run.
    ExpectationCheck(Simulation& simulation, std::vector<Expectation> expectations);
    ExpectationCheck(const ExpectationCheck&) = delete;
    ExpectationCheck& operator=(const ExpectationCheck&) = delete;

    // Between slices, at the time reached: decides what that time decides.
    // True once every expectation is decided.
    bool poll(Time now);
    // The run ended at `now`: decides the rest. One whose window is not over
    // is left unchecked (not reached): the run did not get there; so is one
    // for the whole run when it was `cut_short` (a signal stopped it).
    void finish(Time now, bool cut_short = false);

    // Each decision, as it is made.
    std::function<void(const Outcome&)> on_decided;

    // Its progress in a snapshot of the run: what each expectation has
    // seen and whether it is decided, the consoles' windows. Loaded into a
    // check built from the same expectations (StateError otherwise).
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);

    std::size_t count() const { return entries_.size(); }
    std::size_t failed() const { return failed_; }
    // Left open because the run stopped before their time (a shorter --for, Ctrl-C).
    std::size_t not_reached() const { return not_reached_; }
    std::size_t undecided() const { return undecided_; }

private:
    struct Console {
        std::string bytes;  // the window: the latest bytes
        std::vector<Time> times;
        bool untried = false;  // bytes since the patterns were last tried
    };
    struct Entry {
        Expectation e;
        std::shared_ptr<const Pattern> pattern;  // ConsoleMatches, OnAirMatches, ...
        Board* board = nullptr;
        bool decided = false;
        std::int64_t seen = 0;  // packets counted so far
        // received_at_least: the copies its board missed in its window, by
        // short reason (a handful of reasons: the air's outcomes).
        std::map<std::string, std::int64_t> missed;
        std::string last;  // the latest thing seen of its kind, for the message
    };
    void decide(Entry& entry, bool passed, Time t, std::string seen);
    void console_byte(const std::string& board, std::uint8_t byte, Time t);
    void try_patterns(const std::string& board, Time until_time);
    void packet_on_air(const LoraPacket& p);
    void air_report(const Air::Report& r);
    void diagnostic(const Diagnostic& d);
    void chip_event(const std::string& board, const ChipEvent& e);
    void close_window(Entry& entry, Time now);
    // What a waiting expectation saw when its window closed without it.
    std::string missing(const Entry& entry, Time until) const;
    bool in_window(const Entry& entry, Time t) const {
        return t >= entry.e.from && (!entry.e.until || t <= *entry.e.until);
    }

    std::vector<Entry> entries_;
    std::map<std::string, Console> consoles_;  // boards that console expectations watch
    std::size_t failed_ = 0, undecided_ = 0, not_reached_ = 0;
};

// A regular expression in RE2's syntax, matched byte by byte (each byte one
// character, as Latin-1: a console's bytes need not be UTF-8), in time
// linear in the text whatever the pattern: a scenario's pattern cannot stall
// a run. PatternError with RE2's reason for one it refuses.
struct PatternError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
std::shared_ptr<const Pattern> compile_pattern(const std::string& text);

// The first match of `pattern` in `text`: true, with where it starts and its
// length.
bool search_pattern(const Pattern& pattern, std::string_view text, std::size_t& at, std::size_t& length);

// What an expectation asks for, as its messages say it:
// "console_contains \"GPS\" on corvel by 30s".
std::string expectation_text(const Expectation& e);

// One line for a decided expectation, without a newline:
// "FILE:LINE: expectation failed at 30 s: console_contains ... ; seen: ...".
std::string outcome_line(const ExpectationCheck::Outcome& o);

}  // namespace sim
