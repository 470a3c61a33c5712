#include "sim/cli/runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "sim/base/format.h"
#include "sim/cli/captures.h"
#include "sim/cli/snapshots.h"
#include "sim/host/output.h"
#include "sim/run/expectations.h"
#include "sim/run/simulation.h"
#include "sim/run/summary.h"

namespace sim {

namespace {

// Ctrl-C, SIGTERM (kill, a service manager) and SIGHUP (the terminal went
// away) all stop a run the same way: between two slices, the outputs
// flushed to whole lines, the summary printed.
volatile std::sig_atomic_t g_interrupted = 0;
void on_stop_signal(int signal) { g_interrupted = signal; }

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Whole lines held by the outputs go out at least this often on the wall
// clock, so a reader sees them and a closed pipe is found soon.
constexpr std::chrono::milliseconds FLUSH_EVERY{250};

// A line on a terminal's standard error, redrawn in place at most four times
// a wall-clock second: simulated time, simulated seconds per wall second,
// packets so far. Anything else written to standard error clears it first;
// the next redraw puts it back.
class ProgressLine {
public:
    explicit ProgressLine(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() { clear(); }

    void update(Time simulated, std::uint64_t packets) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        // drawn_ is false before the first draw and after clear, so in both cases the next update
        // draws without waiting for the interval.
        if (drawn_ && now - last_ < REDRAW) return;
        last_ = now;
        drawn_ = true;
        const double wall = std::chrono::duration<double>(now - start_).count();
        const double seconds = double(simulated) / double(SEC);
        std::string rate = "-";
        // On the first draw no wall time may have passed yet; a dash then stands in for the
        // division by zero.
        if (wall > 0) rate = strprintf("%.1f", seconds / wall);
        // The carriage return goes back to the start of the line, and the escape sequence erases
        // what is left of a longer earlier text.
        std::fprintf(stderr, "\rlinksim: %.1f s simulated, %s s/s, %llu packets\033[K", seconds, rate.c_str(),
                     static_cast<unsigned long long>(packets));
        std::fflush(stderr);
    }
    void clear() {
        // Nothing is written when no line is on screen. Callers can therefore clear before every
        // message, and a progress line that is not shown never puts escape codes into the output.
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    static constexpr std::chrono::milliseconds REDRAW{250};
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// The progress line shows on a terminal, and not across a stream that goes
// to the same terminal on standard output (it would cut into its lines).
bool progress_shown(const RunSetup& setup) {
    if (setup.quiet || isatty(STDERR_FILENO) == 0) return false;
    bool stream_on_stdout =
        setup.air_log == "-" || setup.trace == "-" || setup.pcap == "-" || setup.vcd == "-";
    for (const BoardSetup& b : setup.boards)
        stream_on_stdout = stream_on_stdout || b.console.destination == "-";
    return !(stream_on_stdout && isatty(STDOUT_FILENO) != 0);
}

int fail(const std::string& what, int status = 1) {
    std::cout.flush();
    std::cerr << "linksim: " << what << "\n";
    return status;
}

// Every checked writer of a run: the air log, the trace, the consoles on
// files or standard output.
class Outputs {
public:
    void add(OutputStream* s) {
        if (s) streams_.push_back(s);
    }
    // What is held goes out, no more than every FLUSH_EVERY: the air log's
    // and the trace's whole lines, and a console's bytes (which need not
    // end lines: Corvel's packets do not).
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < FLUSH_EVERY) return;
        last_ = now;
        flush(true);
    }
    void flush(bool all) {
        for (OutputStream* s : streams_) s->flush(all);
    }
    // The first output that failed, or null.
    const OutputStream* failed() const {
        for (const OutputStream* s : streams_)
            if (s->failed()) return s;
        return nullptr;
    }

private:
    std::vector<OutputStream*> streams_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

int run_linksim(const RunSetup& setup) {
    // A run that goes on from a snapshot: refused, before anything is
    // opened or run, unless it is a snapshot of this same run.
    std::optional<SnapshotFile> from;
    SnapshotHeader header;
    // A folder alone is for gdb's `monitor snapshot`.
    const bool snapshots = setup.snapshot_every != 0 || !setup.snapshot_to.empty() ||
                           std::any_of(setup.events.begin(), setup.events.end(),
                                       [](const Event& e) { return e.kind == Event::Kind::Snapshot; });
    if (snapshots && setup.snapshot_to.empty())
        return fail("snapshots need a folder to go to: --snapshot-to DIR (snapshot_to in a scenario file)",
                    2);
    if (setup.append && setup.from.empty())
        return fail("--append continues the outputs of a snapshot's run: give --from SNAPSHOT", 2);
    if (snapshots || !setup.from.empty()) {
        try {
            header = run_header(setup);
        } catch (const std::exception& e) {
            return fail(e.what(), 2);
        }
    }
    if (!setup.from.empty()) {
        try {
            from = read_snapshot_file(setup.from);
        } catch (const StateError& e) {
            return fail("--from " + setup.from + ": " + e.what(), 2);
        } catch (const std::exception& e) {  // it cannot be read: the message names it
            return fail(e.what(), 2);
        }
        const std::vector<std::string> differ = snapshot_mismatches(from->header, header);
        if (!differ.empty()) {
            std::string text = "snapshot " + setup.from + " is not of this run, refused:";
            for (const std::string& d : differ) text += "\n  " + d;
            return fail(text, 2);
        }
        if (setup.duration && *setup.duration <= from->header.time)
            return fail(
                "snapshot " + setup.from + " is at " + format_seconds(from->header.time) +
                    " s: a run from it needs a duration past that (--for counts from the run's start; "
                    "it is " +
                    format_seconds(*setup.duration) + " s)",
                2);
    }
    // Where an output the snapshot's run wrote was then, to continue it from.
    auto continue_at_anyway = [&](const std::string& name) -> std::uint64_t {
        if (from)
            for (const auto& [n, offset] : from->header.outputs)
                if (n == name) return offset;
        return 0;
    };
    auto continue_at = [&](const std::string& name) -> std::optional<std::uint64_t> {
        if (!from || !setup.append) return std::nullopt;
        return continue_at_anyway(name);
    };

    std::unique_ptr<Simulation> simulation;
    try {
        simulation = std::make_unique<Simulation>(setup);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const bool realtime = setup.pace.empty() ? isatty(STDOUT_FILENO) != 0 : setup.pace == "realtime";
    simulation->set_realtime(realtime);
    // Paced to the wall clock or debugged, someone watches: each line (each
    // console byte) goes out as it is made, and a board halted by gdb has
    // shown all it wrote.
    bool live = realtime;
    for (const BoardSetup& b : setup.boards) live = live || b.gdb_port;
    // Every record goes to its destination as it happens; nothing is kept.
    simulation->set_keep_records(false);

    std::unique_ptr<OutputStream> air_log, trace;
    Outputs outputs;
    std::vector<std::pair<std::string, std::unique_ptr<ByteSink>>> consoles;
    try {
        if (!setup.air_log.empty())
            air_log = open_line_sink(setup.air_log, "air log", live, continue_at("air log"));
        if (!setup.trace.empty()) trace = open_line_sink(setup.trace, "trace", live, continue_at("trace"));
    } catch (const HostError& e) {
        return fail(e.what());
    }
    if (air_log)
        simulation->on_air_report = [&air_log](const Air::Report& r) {
            air_log->line(air_log_line(r.sent.packet, &r));
        };
    if (trace) simulation->on_trace = [&trace](const std::string& line) { trace->line(line); };
    outputs.add(air_log.get());
    outputs.add(trace.get());
    ProgressLine progress(progress_shown(setup));
    std::unique_ptr<Captures> captures;
    try {
        captures =
            std::make_unique<Captures>(setup, *simulation, live, continue_at("capture"), continue_at("vcd"));
    } catch (const HostError& e) {
        return fail(e.what());
    }
    for (OutputStream* o : captures->streams()) outputs.add(o);
    captures->on_message = [&progress](const std::string& line) {
        progress.clear();
        std::cout.flush();
        std::fprintf(stderr, "linksim: %s\n", line.c_str());
    };
    static unsigned long long diagnostics = 0;  // misuse and model gaps: what --strict counts
    simulation->on_diagnostic = [&progress](const Diagnostic& d, std::uint32_t pc) {
        progress.clear();
        if (d.channel == Channel::Notice) {  // for the user, not a fault of the firmware
            std::fprintf(stderr, "linksim: %s at %s s: %s: %s\n", d.board.c_str(),
                         format_seconds(d.time).c_str(), d.source.c_str(), d.message.c_str());
            return;
        }
        ++diagnostics;
        std::fprintf(stderr, "linksim: %s at %s s, pc 0x%08x: %s %s: %s\n", d.board.c_str(),
                     format_seconds(d.time).c_str(), pc,
                     d.channel == Channel::Misuse ? "misuse" : "model gap", d.source.c_str(),
                     d.message.c_str());
    };
    simulation->set_history(setup.reverse_every, std::size_t(setup.reverse_memory_mb) << 20);
    simulation->set_reversible(setup.vcd.empty());
    for (const BoardSetup& b : setup.boards) {
        if (!b.gdb_port) continue;
        try {
            const int port = simulation->attach_gdb(b.name, *b.gdb_port, b.gdb_wait);
            std::fprintf(stderr, "linksim: gdb server for %s on 127.0.0.1:%d%s\n", b.name.c_str(), port,
                         b.gdb_wait ? "" : " (the run goes on; attach at any time)");
        } catch (const SimulationError& e) {
            return fail(e.what());
        }
    }
    for (const BoardSetup& b : setup.boards) {
        const GpsReceiver* g = simulation->gps(b.name);
        if (g && !g->pty_path().empty())
            std::fprintf(stderr, "linksim: GPS receiver of %s on %s\n", b.name.c_str(),
                         g->pty_path().c_str());
    }
    try {
        for (const BoardSetup& b : setup.boards) {
            if (b.console.destination.empty()) continue;
            // A live console shows each byte as it arrives.
            consoles.emplace_back(b.name, open_byte_sink(b.console.destination, live, "console of " + b.name,
                                                         continue_at("console of " + b.name)));
            outputs.add(consoles.back().second->stream());
            if (!consoles.back().second->path().empty())
                std::fprintf(stderr, "linksim: console of %s on %s\n", b.name.c_str(),
                             consoles.back().second->path().c_str());
        }
    } catch (const HostError& e) {
        return fail(e.what());
    }
    if (!consoles.empty())
        simulation->on_console = [&consoles](const std::string& board, std::uint8_t byte, Time) {
            for (auto& [name, sink] : consoles)
                if (name == board) sink->put(byte);
        };

    std::unique_ptr<ExpectationCheck> check;
    try {
        if (!setup.expectations.empty())
            check = std::make_unique<ExpectationCheck>(*simulation, setup.expectations);
    } catch (const SimulationError& e) {
        progress.clear();
        return fail(e.what());
    }
    if (check)
        check->on_decided = [&setup, &progress, &outputs](const ExpectationCheck::Outcome& o) {
            if (o.passed && o.reached && !setup.show_expectations) return;
            progress.clear();
            outputs.flush(false);
            std::fprintf(stderr, "linksim: %s\n", outcome_line(o).c_str());
        };
    // Once every expectation is decided, a run that writes nothing else (no
    // console, air log, trace or debugger) has nothing left to show: it stops.
    bool writes = !setup.air_log.empty() || !setup.trace.empty() || !setup.pcap.empty() ||
                  !setup.vcd.empty() || !setup.duration;
    for (const BoardSetup& b : setup.boards) writes = writes || !b.console.destination.empty() || b.gdb_port;

    // Snapshots record where each output file is; a run from one starts
    // where it was taken.
    std::vector<std::pair<std::string, OutputStream*>> offsets;
    if (air_log) offsets.emplace_back("air log", air_log.get());
    if (trace) offsets.emplace_back("trace", trace.get());
    for (auto& [name, sink] : consoles)
        if (sink->stream()) offsets.emplace_back("console of " + name, sink->stream());
    if (OutputStream* pcap = captures->pcap_stream()) offsets.emplace_back("capture", pcap);
    if (OutputStream* vcd = captures->vcd_stream()) offsets.emplace_back("vcd", vcd);
    // An offset is where a stream is in the whole run's output: new files of
    // a run from a snapshot start where the snapshot's run was, so that a
    // later snapshot of this run continues the whole run's files too (and a
    // file that holds less is refused rather than cut).
    // A VCD is a file of its own then, with its own header: its offset is its own.
    if (from && !setup.append)
        for (const auto& [name, stream] : offsets)
            if (name != "vcd") stream->set_offset(continue_at_anyway(name));
    std::unique_ptr<SnapshotFolder> folder;
    std::string snapshot_failed;
    if (snapshots) {
        try {
            folder = std::make_unique<SnapshotFolder>(setup.snapshot_to, setup.snapshots_keep, header);
        } catch (const HostError& e) {
            return fail(e.what(), 2);
        }
        simulation->snapshot_every(setup.snapshot_every);
        simulation->on_snapshot = [&](Time t) {
            if (!snapshot_failed.empty()) return;
            std::vector<std::pair<std::string, std::uint64_t>> at;
            for (const auto& [name, stream] : offsets) at.emplace_back(name, stream->offset());
            try {
                folder->write(t, at, run_state(*simulation, check.get(), captures.get()));
            } catch (const HostError& e) {
                snapshot_failed = e.what();      // the run stops at once: see below
            } catch (const std::exception& e) {  // a part that cannot be saved, no memory for it
                snapshot_failed =
                    std::string("cannot take a snapshot at ") + format_seconds(t) + " s: " + e.what();
            }
        };
    }
    if (from) {
        try {
            StateReader r(from->bytes.data() + from->state_at, from->bytes.size() - from->state_at);
            load_run_state(r, *simulation, check.get(), captures.get(), setup.append);
        } catch (const StateError& e) {
            return fail("--from " + setup.from + ": " + e.what(), 2);
        }
    }

    catch_stop_signals();
    OutputStream::stop_waiting_when(&g_interrupted);
    // Waiting for gdb to connect or to resume a halted board, too.
    simulation->interrupted = [] { return g_interrupted != 0; };
    try {
        Simulation& run = *simulation;
        run.run(setup.duration.value_or(~Time{0}), [&] {
            progress.update(run.now(), run.packets_sent() + run.packets_injected());
            outputs.tick();
            if (outputs.failed() || !snapshot_failed.empty()) return true;
            const bool decided = check && check->poll(run.now());
            return g_interrupted != 0 || (decided && !writes);
        });
    } catch (const SimulationError& e) {
        progress.clear();
        captures->finish(simulation->now());
        outputs.flush(true);
        return fail(e.what());
    }
    progress.clear();
    // The VCD gets its last lines; then what is held goes out before
    // anything is judged: an output that cannot take it ends the run with
    // one line, what it has still whole.
    const std::string lost = captures->finish(simulation->now());
    outputs.flush(true);
    if (const OutputStream* o = outputs.failed()) return fail(o->error());
    if (!snapshot_failed.empty()) return fail(snapshot_failed);
    if (!lost.empty()) std::fprintf(stderr, "linksim: %s\n", lost.c_str());
    // Stopped by a signal before its end, the run leaves what the rest of
    // it would have decided unchecked.
    const bool cut_short = g_interrupted != 0 && (!setup.duration || simulation->now() < *setup.duration);
    if (check) check->finish(simulation->now(), cut_short);
    std::cout.flush();
    for (const auto& [name, sink] : consoles)
        if (sink->dropped())
            std::fprintf(stderr,
                         "linksim: %s: %llu console bytes dropped: nothing read the pseudo-terminal\n",
                         name.c_str(), sink->dropped());
    const bool failed = check && check->failed() != 0;
    if (setup.strict && diagnostics != 0) {
        std::fprintf(stderr, "linksim: --strict: %llu misuse or model-gap reports\n", diagnostics);
        if (!failed) return 3;
    }
    if (failed)
        std::fprintf(stderr, "linksim: %zu of %zu expectations failed\n", check->failed(), check->count());
    if (setup.summary || g_interrupted) std::fprintf(stderr, "\n%s", run_summary(*simulation).c_str());
    // Standard error is an output too: a summary that could not be written
    // is a failed run (there is nowhere left to say so).
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return 1;
    return failed ? 4 : 0;
}

}  // namespace sim
