// The debugger glue: a GDB server per debugged board, the board's registers,
// memory, breakpoints and monitor commands behind it, and the waits while a
// debugger holds the run.
#include <cstdlib>

#include "sim/base/format.h"
#include "sim/run/simulation.h"

namespace sim {

namespace {

// Puts a gdb session on a simulated board. Each Debugger is the target that its GdbServer calls
// back for registers, memory, stepping and monitor commands, while the run loop calls the
// Simulation methods at the end to report stops and to hold the run. Nothing goes back in time
// here: a reverse step or a goto files a rewind request, wait_while_halted throws Rewind once it
// sees one, and run() catches that and does the move. The steps map, filled by step(), is what
// lets a single step be undone.
Pic32Chip::WatchKind chip_watch(GdbWatch kind) {
    switch (kind) {
        case GdbWatch::Read:
            return Pic32Chip::WatchKind::Read;
        case GdbWatch::Access:
            return Pic32Chip::WatchKind::Access;
        case GdbWatch::Write:
            break;
    }
    return Pic32Chip::WatchKind::Write;
}

// Shared by step(), debugger_break and watch_stop_info, so a hit looks the same to gdb whichever
// way the board was running.
GdbStopInfo watch_stop(const Pic32Chip::WatchHit& hit) {
    GdbStopInfo stop{GdbStopKind::Watchpoint, 0};
    stop.watch = hit.kind == Pic32Chip::WatchKind::Read     ? GdbWatch::Read
                 : hit.kind == Pic32Chip::WatchKind::Access ? GdbWatch::Access
                                                            : GdbWatch::Write;
    stop.data_address = hit.vaddr;
    return stop;
}

// A payload as one line of text: bytes that would break the line as \xNN.
std::string line_text(const std::vector<std::uint8_t>& bytes) {
    // A newline (0x0A) becomes the four characters \x0a, and bytes from 0x7F up are escaped too,
    // so the result is printable ASCII whatever a radio payload or a monitor line holds.
    std::string out;
    for (const std::uint8_t b : bytes)
        out += b >= 0x20 && b < 0x7F ? std::string(1, char(b)) : strprintf("\\x%02x", b);
    return out;
}

}  // namespace

// The debugger's view of one board: the chip's registers and memory, its
// breakpoints and watchpoints, one instruction at a time, and the monitor
// commands.
struct Simulation::Debugger : GdbTarget {
    Simulation& sim;
    Board& board;
    Pic32Chip& chip;
    // Built before wait and steps, which are declared after it, so its constructor must not call
    // back into the methods that use steps.
    GdbServer server;
    bool wait;  // the run starts once gdb has connected
    Debugger(Simulation& s, Board& b, int port, bool w)
        : sim(s), board(b), chip(b.chip()), server(*this, port), wait(w) {}

    // The numbers follow gdb's MIPS order: 0 to 31 the general registers, then status, lo, hi,
    // badvaddr, cause and pc. set_reg has to keep the same mapping.
    std::uint32_t reg(int n) override {
        Mips32Core& core = chip.core();
        if (n < 32) return core.reg(n);
        switch (n) {
            case 32:
                return core.cp0(Mips32Core::Status);
            case 33:
                return core.lo();
            case 34:
                return core.hi();
            case 35:
                return core.cp0(Mips32Core::BadVAddr);
            case 36:
                return core.cp0(Mips32Core::Cause);
            case 37:
                return core.pc();
        }
        // Numbers above 37 read as zero, and set_reg ignores a write to them.
        return 0;
    }
    void set_reg(int n, std::uint32_t v) override {
        steps.clear();  // the run goes on otherwise from here
        Mips32Core& core = chip.core();
        if (n < 32) {
            core.set_reg(n, v);
            return;
        }
        switch (n) {
            case 32:
                core.set_cp0(Mips32Core::Status, 0, v);
                break;
            case 33:
                core.set_lo(v);
                break;
            case 34:
                core.set_hi(v);
                break;
            case 35:
                core.set_cp0(Mips32Core::BadVAddr, 0, v);
                break;
            case 36:
                core.set_cp0(Mips32Core::Cause, 0, v);
                break;
            case 37:
                core.set_pc(v);
                break;
        }
    }
    bool read_memory(std::uint32_t a, void* dst, std::size_t len) override {
        return chip.debug_read(a, dst, len);
    }
    bool write_memory(std::uint32_t a, const void* src, std::size_t len) override {
        // Changed code or data can move the cycles at which instructions begin and end, so the
        // recorded steps are dropped, even when the write then fails.
        steps.clear();
        return chip.debug_write(a, src, len);
    }
    void add_breakpoint(std::uint32_t a) override { chip.add_user_breakpoint(a); }
    void remove_breakpoint(std::uint32_t a) override { chip.remove_user_breakpoint(a); }
    void add_watchpoint(std::uint32_t a, std::uint32_t len, GdbWatch kind) override {
        chip.add_watchpoint(a, len, chip_watch(kind));
    }
    void remove_watchpoint(std::uint32_t a, std::uint32_t len, GdbWatch kind) override {
        chip.remove_watchpoint(a, len, chip_watch(kind));
    }
    GdbStopInfo step() override {
        // Must be read before the step: the end count alone does not tell where the instruction
        // began.
        const std::uint64_t from = chip.core().cycles();
        chip.step_instruction();
        // Where each step began, by where it ended: going back a step is going there.
        if (steps.size() >= MAX_STEPS) steps.erase(steps.begin());
        // A step from cycle 1000 to 1002 stores steps[1002] = 1000, and last_step_from(1002) later
        // gives 1000 back.
        steps[chip.core().cycles()] = from;
        // A watchpoint hit by this one instruction is reported in place of the plain step stop.
        if (const auto hit = chip.take_watch_hit()) return watch_stop(*hit);
        return {GdbStopKind::Step};
    }
    // 1,048,576 steps. When the map is full, the entry with the lowest end cycle goes first, so
    // the steps furthest back in virtual time are lost.
    static constexpr std::size_t MAX_STEPS = 1 << 20;
    // The key is the cycle count at which a step ended, the value the one at which it began.
    std::map<std::uint64_t, std::uint64_t> steps;

    bool reverse_step() override { return go_back(RewindRequest::Kind::StepBack); }
    // True from the moment a rewind is asked for while the request is pending.
    bool holding_packets() override { return sim.rewind_request_.has_value(); }
    bool reverse_continue() override { return go_back(RewindRequest::Kind::ContinueBack); }
    bool go_back(RewindRequest::Kind kind, Time t = 0) {
        // False tells the server that there is nowhere to go back to; no request is filed then.
        if (!sim.reversible_ || sim.history_.empty()) return false;
        // This only files the request. The board is still where it was when this returns, and
        // moves after wait_while_halted has thrown Rewind.
        sim.request_rewind({kind, this, t});
        return true;
    }

    struct Command {
        const char* name;
        const char* help;
        // Null for a command that takes an argument. monitor() handles that one before it searches
        // the table; its entry is there for the help and the list of names.
        std::string (Debugger::*run)();
    };
    static const std::vector<Command>& commands() {
        static const std::vector<Command> table = {
            {"reset", "power-on reset of the board (the chip and its devices), as at the start of the run",
             &Debugger::reset},
            {"time", "the virtual time of the board", &Debugger::time},
            {"air", "the last packets on the air (up to 8): time, sender, length, text", &Debugger::air},
            {"goto", "goto SECONDS: the board (and with it the whole run) at that virtual time, back or on",
             nullptr},
            {"boards", "every board of the run: its virtual time, pc and a digest of its whole state",
             &Debugger::boards},
            {"snapshot", "a snapshot of the whole run, at the end of the slice under way, into --snapshot-to",
             &Debugger::snapshot},
            {"help", "this list", &Debugger::help},
        };
        return table;
    }
    std::string monitor(const std::string& line) override {
        // Only spaces are trimmed: "  time " begins at 2 and ends at 5, which leaves the four
        // characters "time". A blank line becomes an empty command and gets the list of names.
        const auto begin = line.find_first_not_of(' ');
        const std::string command =
            begin == std::string::npos ? "" : line.substr(begin, line.find_last_not_of(' ') - begin + 1);
        // The character after the word is checked so that "gotox" counts as unknown. For "goto
        // 12.5" the argument passed on is " 12.5", and for a bare "goto" it is empty.
        if (command.rfind("goto", 0) == 0 && (command.size() == 4 || command[4] == ' '))
            return go_to(command.substr(4));
        // The match is exact: "time now" is an unknown command.
        for (const Command& c : commands())
            if (c.run && command == c.name) return (this->*c.run)();
        std::string names;
        for (const Command& c : commands()) names += (names.empty() ? "" : ", ") + std::string(c.name);
        return "unknown monitor command '" + line_text({command.begin(), command.end()}) +
               "' (commands: " + names + "; 'monitor help' says what they do)\n";
    }
    std::string reset() {
        board.power_on_reset();
        return strprintf(
            "%s: power-on reset, pc 0x%08x (gdb still shows the old registers until "
            "'maintenance flush register-cache')\n",
            board.name().c_str(), chip.core().pc());
    }
    std::string time() { return format_seconds(chip.now()) + " s\n"; }
    std::string go_to(const std::string& arg) {
        const auto begin = arg.find_first_not_of(' ');
        const std::string text = begin == std::string::npos ? "" : arg.substr(begin);
        char* end = nullptr;
        // The -1 for an empty text is never converted to a time, as the next check turns it away.
        const double seconds = text.empty() ? -1 : std::strtod(text.c_str(), &end);
        // Text left after the number is refused. Writing !(seconds >= 0) also catches NaN, which a
        // plain seconds < 0 would let through, and the upper limit catches infinity.
        if (text.empty() || !end || *end != '\0' || !(seconds >= 0) || seconds > 1e9)
            return "goto: a virtual time in seconds, e.g. 'monitor goto 12.5'\n";
        // The cast cuts off the fraction, so half a unit is added to round to the nearest: 1999.7
        // becomes 2000.2 and then 2000.
        const Time t = static_cast<Time>(seconds * double(SEC) + 0.5);
        if (!sim.reversible_)
            return "goto: not while a VCD is written (going back would write its edges twice)\n";
        // Only going back needs history. With the board at 20 s and the oldest moment kept at 12
        // s, 10 is refused while 12 and 30 are accepted.
        if (t < chip.now() && (sim.history_.empty() || t < sim.history_.front().at))
            return strprintf(
                "goto: the oldest moment kept is %s s\n",
                format_seconds(sim.history_.empty() ? chip.now() : sim.history_.front().at).c_str());
        sim.request_rewind({RewindRequest::Kind::Goto, this, t});
        return strprintf("%s: to %s s (then 'maintenance flush register-cache' to see its registers)\n",
                         board.name().c_str(), format_seconds(t).c_str());
    }
    std::string air() {
        // flush_slice fills this list at the end of a slice, and only while a debugger is
        // attached, so packets of the slice under way are not in it yet.
        if (sim.recent_air_.empty()) return "nothing on the air yet\n";
        std::string out;
        for (const LoraPacket& p : sim.recent_air_)
            out += strprintf("%s s  %s  %zu bytes  %s\n", format_seconds(p.start).c_str(), p.from.c_str(),
                             p.payload.size(), line_text(p.payload).c_str());
        return out;
    }
    std::string snapshot() {
        if (!sim.on_snapshot) return "snapshot: nowhere to write it: start linksim with --snapshot-to DIR\n";
        // While a slice runs, now_ is still its start: in a slice from 100 to 180 the snapshot is
        // set for 180. It cannot be taken at once, because some boards have run further into the
        // slice than others.
        const Time at = std::max(sim.slice_end_, sim.now_);
        sim.snapshot_at(at);
        return strprintf(
            "a snapshot of the run at %s s, when the slice under way ends, into the --snapshot-to folder\n",
            format_seconds(at).c_str());
    }
    std::string boards() {
        std::string out;
        // With a debugger attached the boards are stepped one after another, so at a stop those
        // before the halted one may already be at the slice's end and those after it still at its
        // start. Their times can differ.
        for (const auto& b : sim.boards_) {
            StateWriter w;
            w.digest = true;
            b->save_state(w);
            // Equal states give equal digests, so the value printed before going back can be
            // compared with the one after returning to the same moment.
            std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
            for (const std::uint8_t byte : w.data()) h = (h ^ byte) * 0x100000001b3ull;
            out += strprintf("%-12s %s s  pc 0x%08x  state %016llx\n", b->name().c_str(),
                             format_seconds(b->chip().now()).c_str(), b->chip().core().pc(),
                             static_cast<unsigned long long>(h));
        }
        return out;
    }
    std::string help() {
        std::string out = "monitor commands:\n";
        for (const Command& c : commands()) out += strprintf("  %-6s %s\n", c.name, c.help);
        return out;
    }
};

Simulation::~Simulation() = default;

// The deletion is defined here, where Debugger is a complete type; elsewhere it is only declared,
// and a plain delete would not run its destructor.
void Simulation::DropDebugger::operator()(Debugger* d) const { delete d; }

int Simulation::attach_gdb(const std::string& name, int port, bool wait) {
    Board* board = find(name);
    if (!board) throw SimulationError("--gdb: there is no board called '" + name + "'");
    // Whatever the server's constructor throws reaches the caller as a SimulationError, the same
    // type as for an unknown board.
    try {
        debuggers_.push_back(
            std::unique_ptr<Debugger, DropDebugger>(new Debugger(*this, *board, port, wait)));
    } catch (const std::exception& e) {
        throw SimulationError(std::string(e.what()));
    }
    // What the server does on its own (a flooding client dropped) is for the
    // person running the simulation: a notice.
    debuggers_.back()->server.on_message = [board](const std::string& message) {
        board->diagnostics().report(Channel::Notice, "GDB", message);
    };
    return debuggers_.back()->server.port();
}

// Gives the first debugger attached to the board, or null when it has none, which callers have to
// check.
Simulation::Debugger* Simulation::debugger_of(Board* board) {
    for (auto& d : debuggers_)
        if (&d->board == board) return d.get();
    return nullptr;
}

// Returns the wall time spent holding, which run() adds to its start time so that a real-time run
// does not hurry to make up for it.
std::chrono::steady_clock::duration Simulation::wait_while_halted() {
    const auto start = std::chrono::steady_clock::now();
    // Stays false when nothing held the run, so the quick polls of a running simulation count as
    // zero.
    bool waited = false;
    // Before the first instruction, the boards wait for every debugger that
    // asks for it to connect (a probe holds its board the same way): "break
    // main" works.
    if (now_ == 0) {
        for (auto& d : debuggers_) {
            while (d->wait && !d->server.connected()) {
                // An interrupt ends the wait even though the debugger never connected; run() asks
                // again afterwards and stops.
                if (interrupted && interrupted()) return std::chrono::steady_clock::now() - start;
                d->server.poll(10);
                waited = true;
            }
        }
    }
    // Running: a quick look for packets (Ctrl-C, or a debugger connecting,
    // which halts its board). Halted: wait for the debugger, the clock
    // standing still. A debugger that asks to go back ends the wait there.
    for (int timeout = 0;; timeout = 10) {
        bool halted = false;
        for (auto& d : debuggers_) {
            d->server.poll(timeout);
            // Checked after each poll, since that is where a request arrives. When a board is in
            // the middle of its slice, run_one passes Rewind on instead of storing it as the
            // board's error.
            if (rewind_request_) throw Rewind{};
            // One halted debugger is enough to hold every board, but all are still polled in each
            // round.
            halted = halted || d->server.halted();
        }
        // gdb just attached to a run under way, halted between slices: the history starts here.
        if (halted && history_.empty() && !holding_) keep_history();
        // An interrupt gets out of here with a board still halted.
        if (!halted || (interrupted && interrupted())) break;
        waited = true;
    }
    return waited ? std::chrono::steady_clock::now() - start : std::chrono::steady_clock::duration{};
}

std::chrono::steady_clock::duration Simulation::debugger_break(Board& b) {
    Debugger* d = debugger_of(&b);
    // Taken before the connection check, so that a hit nobody was there to see is not reported as
    // the cause of a later stop.
    const auto hit = b.chip().take_watch_hit();
    // With no gdb connected the hit is passed over and run_one simply carries on with the board.
    if (!d || !d->server.connected()) return {};
    d->server.notify_stop(hit ? watch_stop(*hit) : GdbStopInfo{GdbStopKind::Breakpoint});
    return wait_while_halted();
}

std::chrono::steady_clock::duration Simulation::debugger_arrived(Board& b, GdbStopInfo stop, bool tell) {
    Debugger* d = debugger_of(&b);
    if (!d || !d->server.connected()) return {};
    // Without tell the run is held just the same, but gdb gets no stop report from here.
    if (tell) d->server.notify_stop(stop);
    return wait_while_halted();
}

Board& Simulation::debugger_board(Debugger* d) { return d->board; }

// The history is kept while gdb is there to go back in it (a run attached to later, or never,
// costs nothing until then).
bool Simulation::debugger_connected() const {
    for (const auto& d : debuggers_)
        if (d->server.connected() || (now_ == 0 && d->wait)) return true;  // or about to be, at the start
    return false;
}

std::uint64_t Simulation::last_step_from(Debugger* d, std::uint64_t to) {
    const auto it = d->steps.find(to);
    // All ones means that no step ended at this cycle. Zero could not say so, because a step can
    // begin at cycle 0.
    return it == d->steps.end() ? ~std::uint64_t(0) : it->second;
}

GdbStopInfo Simulation::watch_stop_info(const Pic32Chip::WatchHit& hit) { return watch_stop(hit); }

void Simulation::debugger_fault(Board& b) {
    Debugger* d = debugger_of(&b);
    if (!d || !d->server.connected()) return;
    d->server.notify_stop({GdbStopKind::Fault});
    // Holds the run so that the faulted board can be looked at before run_boards throws its
    // SimulationError. If gdb asks to go back meanwhile, Rewind leaves from here and the run goes
    // on instead of ending. The time held is of no use, as the slice does not complete.
    wait_while_halted();
}

}  // namespace sim
