// The diagnostic channels every model reports on. Models never print: the
// runner installs a live sink that sees every report as it is made; a test
// reads the entries. The entries are a ring (the last KEPT at least, at most
// twice that; linksim keeps none), the counts per channel are exact.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/format.h"
#include "sim/base/scheduler.h"

namespace sim {

enum class Channel {
    Misuse,    // the firmware used the hardware wrongly (wrong SPI mode, write to a read-only register)
    ModelGap,  // the firmware reached something the model does not cover: said, not guessed
    Trace,     // what happened, for a human following a run
    Notice,    // something the person running the simulation should know: a capture ran out;
               // not a fault of the firmware or the model (--strict does not count it)
};

const char* channel_name(Channel);

struct Diagnostic {
    Time time;
    Channel channel;
    std::string source;  // the part that reports ("SPI1", "SX1276", "BUS", ...)
    std::string message;
    std::string board;  // name of the board the part belongs to
};

class Diagnostics {
public:
    static constexpr std::size_t KEPT = 4096;

    explicit Diagnostics(const Scheduler& clock, std::string board = {});

    void report(Channel, std::string source, std::string message);  // stamped with clock.now()
    const std::vector<Diagnostic>& entries() const { return entries_; }
    // Every report of the channel since the start or clear(), kept or not.
    std::size_t count(Channel c) const { return counts_[static_cast<std::size_t>(c)]; }
    // Kept entries of one channel whose message contains `text` (tests).
    std::size_t count(Channel, const std::string& text) const;
    void clear() {
        entries_.clear();
        counts_ = {};
    }
    // How many entries to keep at least (0: none; the sink still sees all);
    // older entries beyond it go at once.
    void set_kept(std::size_t kept);
    // Muted, reports are dropped: not counted, kept or passed on. For what a
    // debugger does to the board (its reads and writes are neither the
    // firmware's misuse nor gaps the firmware reaches).
    void set_muted(bool muted) { muted_ = muted; }
    bool muted() const { return muted_; }
    void set_sink(std::function<void(const Diagnostic&)> sink) { sink_ = std::move(sink); }
    // The counts per channel (what --strict and the summary read). The kept
    // entries are a record of what was reported: a load empties them.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    const Scheduler& clock_;
    std::string board_;
    std::vector<Diagnostic> entries_;
    std::size_t kept_ = KEPT;
    bool muted_ = false;
    std::array<std::size_t, 4> counts_{};  // by Channel
    std::function<void(const Diagnostic&)> sink_;
};

// One part's voice on the channels, printf-style and checked by the compiler
// (QEMU's qemu_log_mask(LOG_GUEST_ERROR, ...)):
//   log_.misuse("write of 0x%02X to read-only %s: ignored", v, name);
class Reporter {
public:
    Reporter(Diagnostics& diag, std::string source) : diag_(diag), source_(std::move(source)) {}

    void misuse(const char* fmt, ...) const SIM_PRINTF(2, 3);
    void gap(const char* fmt, ...) const SIM_PRINTF(2, 3);
    void trace(const char* fmt, ...) const SIM_PRINTF(2, 3);
    const std::string& source() const { return source_; }

private:
    void report(Channel, const char* fmt, std::va_list) const;
    Diagnostics& diag_;
    std::string source_;
};

}  // namespace sim
