// GDB remote serial protocol server for one simulated board.
//
// The server does not run the board: the simulation loop does, and calls poll() between
// slices (always at an instruction boundary). While halted() is true the loop must not
// advance this board nor any other of the run; it keeps calling poll() (with a timeout, so
// it does not spin) until gdb continues or goes away.
//
//   connect            -> the board halts (gdb expects a stopped target when it attaches)
//   c / vCont;c        -> running: the loop advances the board; when it stops before one of
//                         the server's breakpoints it calls notify_stop({Breakpoint})
//   s / vCont;s        -> one instruction through GdbTarget::step(), answered at once
//   Z2/Z3/Z4, z2..z4   -> data watchpoints (write, read, access) on any range, at most
//                         kMaxWatchpoints; the loop reports a hit with notify_stop({Watchpoint})
//                         with the pc at the load or store, before it executes, and gdb sees
//                         watch:/rwatch:/awatch: with the address. That is what gdb expects of
//                         MIPS: it removes its watchpoints, steps over the instruction, puts
//                         them back, compares the value and shows the pc after the access
//   qRcmd (monitor)    -> GdbTarget::monitor(); its text goes back in O packets, then OK
//   Ctrl-C (0x03)      -> read by poll() while running: the board stops where it is and gdb
//                         gets SIGINT
//   D, disconnect      -> breakpoints removed, the board runs on, the server listens again
//   k, vKill           -> as detach, and take_kill_request() reports it once
//
// Register numbers are gdb's traditional MIPS32 layout (no target description): 0..31 the
// GPRs, 32 sr (CP0 Status), 33 lo, 34 hi, 35 bad (CP0 BadVAddr), 36 cause (CP0 Cause),
// 37 pc. The M4K has no FPU: 38..89 (f0..f31, fsr, fir and gdb's embedded extras) read as
// unavailable and writes to them are ignored. Values travel little-endian, 4 bytes each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

enum class GdbStopKind {
    Breakpoint,    // before an instruction at one of the server's breakpoints (SIGTRAP, swbreak)
    Step,          // one instruction done (SIGTRAP)
    Interrupt,     // stopped on request (SIGINT)
    Fault,         // the board cannot go on (SIGILL unless `signal` says otherwise)
    Watchpoint,    // before a load or store one of the server's watchpoints covers (SIGTRAP)
    HistoryBegin,  // going back, the oldest moment kept was reached (SIGTRAP, replaylog:begin)
};

// What a data watchpoint stops on (gdb's Z2, Z3, Z4).
enum class GdbWatch { Write, Read, Access };

struct GdbStopInfo {
    GdbStopKind kind = GdbStopKind::Step;
    int signal = 0;  // 0: the kind's own signal
    // Watchpoint: which kind stopped, and the data address (inside the watched range).
    GdbWatch watch = GdbWatch::Write;
    std::uint32_t data_address = 0;
};

// The board as the debugger sees it. Called only from poll(), on the simulation's thread.
struct GdbTarget {
    virtual ~GdbTarget() = default;
    // Registers 0..37 of the layout above; the server never asks for others.
    virtual std::uint32_t reg(int gdb_regno) = 0;
    virtual void set_reg(int gdb_regno, std::uint32_t value) = 0;
    // Virtual addresses; false where nothing answers (the server then tries byte by byte
    // and answers with what it could read).
    virtual bool read_memory(std::uint32_t addr, void* dst, std::size_t len) = 0;
    virtual bool write_memory(std::uint32_t addr, const void* src, std::size_t len) = 0;
    // Stop before the instruction at `addr`. The server adds each address once and removes
    // every one it added when gdb goes away.
    virtual void add_breakpoint(std::uint32_t addr) = 0;
    virtual void remove_breakpoint(std::uint32_t addr) = 0;
    // Stop after a load or store of the kind that touches [addr, addr + len) (len >= 1, the
    // range does not wrap). The server adds each (addr, len, kind) once, at most
    // kMaxWatchpoints, and removes every one it added when gdb goes away.
    virtual void add_watchpoint(std::uint32_t addr, std::uint32_t len, GdbWatch kind) = 0;
    virtual void remove_watchpoint(std::uint32_t addr, std::uint32_t len, GdbWatch kind) = 0;
    // Exactly one instruction (breakpoints on it do not stop it; a watchpoint it hits is
    // the stop it returns).
    virtual GdbStopInfo step() = 0;
    // A `monitor` command line from gdb: the text to show (lines ending in newlines). An
    // unknown command answers with a line that says so.
    virtual std::string monitor(const std::string& command) = 0;
    // Going back (gdb's reverse-stepi and reverse-continue: bs, bc): false when the target
    // cannot (the server answers E01). True: the board goes back while the server waits as
    // while it runs, and the stop comes through notify_stop.
    virtual bool reverse_step() { return false; }
    virtual bool reverse_continue() { return false; }
    // True while the target has to act before it answers more packets (a `monitor goto` just
    // asked for): what gdb sends meanwhile waits, unread, for the next poll().
    virtual bool holding_packets() { return false; }
};

struct GdbServerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class GdbServer {
public:
    static constexpr int kRegisters = 38;       // in a 'g' packet
    static constexpr int kKnownRegisters = 90;  // 'p'/'P' accept 0..89
    static constexpr std::size_t kPacketSize = 0x4000;
    // Work per poll() is bounded: at most this many bytes from gdb are taken
    // in one call (the rest waits in the socket for the next), so a client
    // never holds the run for long between two slices.
    static constexpr std::size_t kPollBytes = 64 * 1024;
    // gdb sends far less than this in a second even while it loads a whole
    // image (packets of kPacketSize, each acknowledged); a client that sends
    // more is not a debugger and is disconnected.
    static constexpr std::size_t kFloodBytesPerSecond = 8 * 1024 * 1024;
    // Watchpoints at once; one more is refused with an error, which gdb shows as "Could not
    // insert hardware watchpoint".
    static constexpr std::size_t kMaxWatchpoints = 64;
    // Address breakpoints a client may set at once (gdb's `next` plants a
    // few per step; a program rarely needs hundreds): one more is refused.
    static constexpr std::size_t kMaxBreakpoints = 16384;

    // Listens on 127.0.0.1:port (0: any free port, see port()). GdbServerError with the
    // reason when the port cannot be had.
    GdbServer(GdbTarget& target, int port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Accepts a connection, reads what gdb sent and answers it. Waits up to timeout_ms for
    // something to arrive (0: not at all).
    void poll(int timeout_ms = 0);

    // The board reached a stop while running: a breakpoint of the server's, or a fault.
    // Ignored unless running under gdb.
    void notify_stop(GdbStopInfo stop);

    int port() const { return port_; }
    bool connected() const { return client_ >= 0; }
    bool halted() const { return connected() && state_ == State::Halted; }
    bool running() const { return connected() && state_ == State::Running; }
    bool has_breakpoint(std::uint32_t addr) const { return breakpoints_.count(addr) != 0; }
    std::size_t watchpoint_count() const { return watchpoints_.size(); }
    // True once after gdb sent k / vKill (the connection is closed by then).
    bool take_kill_request();
    // Why the server dropped a client on its own (a flood), for the runner to say.
    std::function<void(const std::string&)> on_message;

private:
    enum class State { Halted, Running };
    enum class Rx { Idle, Data, Check1, Check2 };

    void accept_client();
    void drop_client();
    void feed(const char* data, std::size_t len);
    void handle(const std::string& packet);
    void send_packet(const std::string& payload);
    void send_raw(const std::string& bytes);
    std::string stop_reply() const;
    void stop(GdbStopInfo info);

    // packet handlers: the reply, or empty for "not supported"
    std::string read_registers();
    std::string write_registers(const std::string& args);
    std::string read_register(const std::string& args);
    std::string write_register(const std::string& args);
    std::string read_memory(const std::string& args);
    std::string write_memory(const std::string& args, bool binary);
    std::string breakpoint(const std::string& packet);
    std::string watchpoint(const std::string& packet);
    void monitor(const std::string& packet);
    void remove_all_points();
    std::string query(const std::string& packet);
    std::string v_packet(const std::string& packet);
    bool v_cont(const std::string& packet, std::string& reply);
    bool resume(char action, const std::string& args, std::string& reply);

    GdbTarget& target_;
    std::string unfed_;  // received, not yet handled: the target was holding packets
    int listen_ = -1;
    int client_ = -1;
    int port_ = 0;
    State state_ = State::Halted;
    GdbStopInfo last_stop_{GdbStopKind::Step, 0};
    bool no_ack_ = false;
    bool kill_requested_ = false;

    Rx rx_ = Rx::Idle;
    std::string rx_packet_;
    bool rx_overflow_ = false;
    unsigned rx_sum_ = 0;
    int rx_check_ = 0;
    std::string last_sent_;  // for a '-' from gdb
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t window_bytes_ = 0;  // received since window_start_

    // address -> bit 0: Z0, bit 1: Z1; at most kMaxBreakpoints
    std::map<std::uint32_t, unsigned> breakpoints_;
    struct Watch {
        std::uint32_t addr, len;
        GdbWatch kind;
        bool operator==(const Watch& o) const { return addr == o.addr && len == o.len && kind == o.kind; }
    };
    std::vector<Watch> watchpoints_;  // at most kMaxWatchpoints
};

}  // namespace sim
