// A run of one or more boards on one virtual clock, sharing the air.
//
// The boards advance in lock-step slices of virtual time: each runs its core
// and peripherals up to the end of the slice before the next slice starts,
// so no board is ever more than one slice ahead of another. What a board puts
// on the air is stamped with the exact time it started, and reaches the
// other radios when the slice ends: a slice lasts at most the shortest
// symbol of any radio's settings (so that every copy arrives before its
// preamble is detectable), at most MAX_SLICE, and ends at every timeline
// event.
//
// Within a slice the boards are independent (each has its own clock, chip
// and devices), so they may run on several threads. Whatever a board emits
// while it runs (packets, the outcomes of its receptions, console bytes,
// trace lines, diagnostics) waits in the board's outbox and is handed on in
// board order when the slice ends: what a run shows is the same for any
// number of threads, byte for byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/air/air.h"
#include "sim/board/board.h"
#include "sim/devices/gps_receiver.h"
#include "sim/pic32/chip.h"
#include "sim/run/air_log.h"
#include "sim/run/gdb_server.h"
#include "sim/run/json.h"
#include "sim/run/run_setup.h"
#include "sim/run/step_pool.h"

namespace sim {

// What became of the copies of packets at one radio, by outcome. Heard: the
// radio raised RxDone (received, or CrcError); of those received, corrupted
// copies had bytes flipped on the way and no payload CRC to show it.
struct ReceptionTally {
    std::array<std::uint64_t, RX_OUTCOMES> outcomes{};
    std::uint64_t corrupted = 0;

    std::uint64_t count(RxOutcome o) const { return outcomes[std::size_t(o)]; }
    std::uint64_t copies() const;
    std::uint64_t heard() const { return count(RxOutcome::Received) + count(RxOutcome::CrcError); }
    std::uint64_t whole() const { return count(RxOutcome::Received) - corrupted; }
    std::uint64_t damaged() const { return count(RxOutcome::CrcError) + corrupted; }
    std::uint64_t missed() const { return copies() - heard(); }
};

// One board's radio over the run: the packets of the other boards, and
// those injected from the air, apart.
struct ReceiverTally {
    std::string board;
    ReceptionTally from_boards, injected;
};

// The offset a board of this name gets when none is given.
double default_clock_ppm(const std::string& board_name);

// A failure the run cannot go on from (bad image, unrunnable configuration,
// a core that cannot continue). The message says which board and why.
struct SimulationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulation {
public:
    static constexpr Time MAX_SLICE = 1 * MS, MIN_SLICE = 100 * US;
    // Paced to the wall clock, a run further behind it than this (stopped,
    // or too slow) takes up its pace from where it is instead of catching up.
    static constexpr std::chrono::milliseconds MAX_LATE{100};
    // The next slice's length, from the radios' settings now.
    Time slice_length() const;
    // A slice ends at `at` too (for a look at the boards at that time).
    void end_slice_at(Time at) {
        if (at > now_) boundaries_.insert(at);
    }

    // The boards are built on `threads` threads (0: the default of
    // set_threads); the run is the same for any number.
    explicit Simulation(const std::vector<BoardSetup>& boards, AirSettings air = {}, unsigned threads = 0);
    // The run's boards and air, its fast-forward setting, and what happens
    // on the way: the events and the packets whose CRC fails.
    explicit Simulation(const RunSetup& run);
    ~Simulation();

    // Runs until the virtual clock reaches `until`, or `stop()` returns true
    // (checked between slices). Returns the time reached.
    Time run(Time until, const std::function<bool()>& stop = {});
    // Asked while the run waits for a debugger (to connect, or to resume a
    // halted board): true ends the wait and run() returns (Ctrl-C).
    std::function<bool()> interrupted;
    Time now() const { return now_; }

    std::size_t board_count() const { return boards_.size(); }
    Board& board(std::size_t i) { return *boards_[i]; }
    Board* find(const std::string& name);
    // The GPS receiver of a board, or null when it has none.
    GpsReceiver* gps(const std::string& name);

    // Every packet put on the air, in time order, as it starts.
    std::function<void(const LoraPacket&)> on_packet;
    // Every packet put on the air, the boards' and those injected from the
    // air alike, as it starts.
    std::function<void(const LoraPacket&)> on_air_packet;
    // Every packet once each receiver has decided about it (received, or
    // why not): what the air log shows.
    std::function<void(const Air::Report&)> on_air_report;

    // A packet from no board, sent at `at` (to exercise the receivers: a CRC
    // that fails, payload bytes no image sends). Missing fields are filled
    // in with the settings the images use.
    void inject(Time at, LoraPacket packet, bool crc_ok);

    // Something that happens to the boards at `t` (a radio or GPS cable
    // pulled, an altitude change): a slice ends at t, and the action runs
    // before the next one starts.
    void at(Time t, std::function<void()> action);
    Air& air() { return air_; }
    // An event of a scenario, at its time.
    void schedule(const Event& event);
    // A packet whose payload CRC fails, at the channel the images use, every
    // `period` from period / 2 until `until` (never ends: ~Time{0}). Each is
    // made as it falls due: one waits at a time, whatever the duration.
    void inject_bad_crc(Time period, Time until);
    // What waits for its time outside the boards' clocks: injections, the
    // repeating one counted once, and timeline actions (a run's memory).
    std::size_t queued() const { return injections_.size() + timeline_.size() + (bad_crc_ ? 1 : 0); }

    // A GDB remote-protocol server for board `name` on 127.0.0.1:port (0:
    // any free port). While the debugger holds the board halted, virtual
    // time stands still for every board. With `wait`, the run does not start
    // until gdb has connected; without, it starts at once and gdb may attach
    // (and detach) at any time, between two slices. Returns the port.
    int attach_gdb(const std::string& name, int port, bool wait = true);
    // Packets on the air the debugger's `monitor air` lists, the latest.
    static constexpr std::size_t RECENT_AIR = 8;
    // Every board has run to the time given (the end of a slice), and what
    // they emitted in it has been handed on.
    std::function<void(Time)> on_slice_end;
    // Trace events (pin edges of the radio lines, resets, exceptions), one
    // JSON object per line without the newline.
    std::function<void(const std::string&)> on_trace;
    // Every byte a board's console (the terminal on UART1) receives, with
    // the time its stop bit ended.
    std::function<void(const std::string& board, std::uint8_t byte, Time t)> on_console;
    // Each board's exceptions and chip resets, as they happen.
    std::function<void(const std::string& board, const ChipEvent&)> on_chip_event;
    // Misuse, model-gap and notice reports with the board and the core's pc
    // (trace reports stay in the boards' diagnostics).
    std::function<void(const Diagnostic&, std::uint32_t pc)> on_diagnostic;

    // Fast-forward of delay loops and status polls (on by default; the same
    // observable result either way).
    void set_fast_forward(bool on) {
        for (auto& b : boards_) b->chip().set_fast_forward(on);
    }
    // Block translation of the firmware's loops (on by default where the host has a
    // translator; the same observable result either way).
    void set_translation(bool on) {
        for (auto& b : boards_) b->chip().core().set_translation(on);
    }

    // Threads that step the boards (0: one per BOARDS_PER_THREAD boards, at
    // most one per hardware thread); never more than there are boards. With
    // a debugger attached the boards run one after another on the calling
    // thread.
    static constexpr std::size_t BOARDS_PER_THREAD = 8;
    void set_threads(unsigned threads);
    unsigned threads() const { return pool_ ? pool_->threads() : 1; }
    // What the boards keep for inspection: their diagnostics, console bytes
    // and I2C events, each in a ring of its stated size (the default, for
    // tests), or nothing (false: linksim, whose logs go to their
    // destinations as they happen). Either way a run's memory is bounded.
    void set_keep_records(bool keep);

    // ---- Snapshots: the run's state at a slice boundary, before the
    // ---- timeline actions due then run.
    //
    // The run's own part (its time, the air, the injections still to come,
    // the tallies, the places boards were moved to, ...) and every board's.
    // The timeline's actions are not saved: a run built from the same setup
    // holds them, and loading drops those whose time has passed. Load into a
    // Simulation built from the same setup (StateError for one that is not:
    // other boards, another air); the run then goes on from the saved time.
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);
    // A snapshot falls due every `every` of virtual time (0: none) and at
    // each time given to snapshot_at; a slice ends at each. At the top of the
    // run's loop when one is due, on_snapshot is called with the time (it
    // saves what it needs: save_state, and what the runner keeps).
    void snapshot_every(Time every);
    void snapshot_at(Time t);
    std::function<void(Time)> on_snapshot;

    // Pace: keep virtual time from running ahead of the wall clock.
    void set_realtime(bool realtime) { realtime_ = realtime; }

    // A board whose core sits in a delay loop with none of its events due, and that nothing
    // can reach from outside (its radio has never listened, it has no GPS receiver), is left
    // unstepped until it would do something (Pic32Chip::quiet_until): 9,999 transmitters
    // waiting out their second between packets cost a look each per slice, not a run. It is
    // brought up to the run's time before anything is done to it from outside (the timeline)
    // and when run() returns; its state then is the one stepping it every slice gives. On by
    // default; off steps every board every slice (to compare, and for measurements).
    void set_idle_skipping(bool on) { idle_skipping_ = on; }
    // Slices in which a board was left unstepped, all boards together.
    std::uint64_t idle_slices() const;

    // Packets the boards put on the air, and packets injected from the air.
    std::uint64_t packets_sent() const { return packets_sent_; }
    std::uint64_t packets_injected() const { return packets_injected_; }
    // Outcomes at each board's radio so far (of the packets every receiver
    // has decided about), in board order.
    const std::vector<ReceiverTally>& tallies() const { return tallies_; }

private:
    void add_boards(const std::vector<BoardSetup>& boards, unsigned threads);
    static unsigned build_threads(unsigned threads, std::size_t boards);
    static constexpr std::size_t BUILD_JOB = 16;  // boards a build job makes
    // A board built from `spec`, wired to the run (the outbox, the air, the
    // callbacks, its GPS receiver): in board order.
    void add_board(std::unique_ptr<Board> board, const BoardSetup& spec);
    void add_gps_receiver(Board& board, const BoardSetup& spec);
    void flush_slice();
    // Runs every board to `end`; a board whose core cannot go on, or whose
    // run threw, is reported by its index (the first in board order).
    // Returns the wall time debuggers held the run meanwhile.
    std::chrono::steady_clock::duration run_boards(Time end);
    void run_one(std::size_t i, Time end);
    void catch_up();  // every board left unstepped, to now_

    // What one board emitted while it ran, in the order it did, replayed in
    // board order when the slice ends (one thread or several: the same
    // order); between slices each thing goes on at once.
    struct Outbox {
        const bool* holding;  // the run's: true while the boards step through a slice
        std::vector<std::function<void()>> held;
        void post(std::function<void()> f) {
            if (*holding) {
                held.push_back(std::move(f));
            } else {
                f();
            }
        }
        void replay() {
            for (auto& f : held) f();
            held.clear();
        }
    };
    // A trace line of the board whose outbox this is, at t.
    void emit_trace(Outbox* out, Time t, std::string line);
    struct Stepped {  // how a board's slice ended
        bool fault = false;
        std::exception_ptr error;
    };

    Air air_;  // before the boards: the boards go first
    bool holding_ = false;
    std::deque<Outbox>
        outboxes_;  // one per board, same index (a deque: the boards' callbacks point at theirs)
    // Per board, what its last slice left, a byte each: the one array the
    // end of every slice reads in board order, for thousands of boards
    // (which outboxes to replay, which board stopped).
    enum : std::uint8_t { POSTED = 1, STOPPED = 2 };
    std::vector<std::uint8_t> slice_status_;
    // The time each board is quiet until (0: step it), written by the thread that stepped it;
    // whether it may be left unstepped at all (no GPS receiver).
    std::vector<Time> quiet_;
    std::vector<std::uint8_t> may_idle_;
    std::vector<std::uint64_t> idle_slices_;  // per board, by the thread that steps it
    bool idle_skipping_ = true;
    bool skipping_ = false;  // in this slice: the boards quiet past its end are not stepped
    std::map<std::string, std::shared_ptr<const FlashImage>> images_;  // by file name, as given
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<Stepped> stepped_;
    std::unique_ptr<StepPool> pool_;  // null: one thread
    struct Injection {
        Time at;
        LoraPacket packet;
        bool crc_ok;
    };
    std::vector<Injection> injections_;  // sorted by time
    struct Repeating {
        Time next, period, until;
        LoraPacket packet;
    };
    std::optional<Repeating> bad_crc_;  // inject_bad_crc's next packet
    std::multimap<Time, std::function<void()>> timeline_;
    std::set<Time> boundaries_;  // end_slice_at
    struct Debugger;
    struct DropDebugger {  // where a Debugger is whole (the debugger glue)
        void operator()(Debugger* d) const;
    };
    std::vector<std::unique_ptr<Debugger, DropDebugger>> debuggers_;
    Debugger* debugger_of(Board* board);
    // Serves the debuggers; while one holds its board halted, waits. Returns
    // the wall time it waited (the pace does not count it).
    std::chrono::steady_clock::duration wait_while_halted();

    // ---- Going back, for a debugger: the run kept in memory every history_every_ of
    // ---- virtual time while a debugger is attached (at most history_max_bytes_, the oldest
    // ---- dropped first), and a moment of the debugged board reached again by loading the
    // ---- snapshot before it and running every board on to it, outputs muted.
public:
    static constexpr Time HISTORY_EVERY = 10 * MS;
    static constexpr std::size_t HISTORY_MAX_BYTES = std::size_t(256) << 20;
    void set_history(Time every, std::size_t max_bytes) {
        history_every_ = every;
        history_max_bytes_ = max_bytes;
    }
    std::size_t history_snapshots() const { return history_.size(); }
    // Off (a VCD is written: its wire probes record edges as they happen, which going back
    // would record twice): a debugger's bs and bc are refused.
    void set_reversible(bool on) { reversible_ = on; }

private:
    struct Rewind {};  // thrown from a debugger's wait to run(), which goes back
    struct RewindRequest {
        enum class Kind { StepBack, ContinueBack, Goto } kind;
        Debugger* debugger;
        Time time;  // Goto
    };
    struct Target {  // where the debugged board is to stop, in the slice that starts at `slice`
        std::size_t board;
        std::uint64_t cycle;  // its first instruction boundary at or after this cycle
        GdbStopInfo stop;
        bool tell;  // gdb waits for a stop reply (bs, bc), or not (monitor goto)
    };
    struct Snap {
        Time at;
        std::vector<std::uint8_t> state;
        Time next_periodic;
        std::set<Time> snapshot_times;
        std::size_t ran;  // timeline actions run before it
    };
    struct Hit {
        std::uint64_t cycle;
        GdbStopInfo stop;
    };
    void request_rewind(RewindRequest r) { rewind_request_ = r; }
    void keep_history();
    void go_back();
    void load_snap(const Snap& s);
    std::size_t board_index(const Board& b) const;
    // From snapshot `s`, every slice before the one in which board `i` reaches `cycle`, run
    // as the run ran them; the start of that slice.
    Time replay_to(const Snap& s, std::size_t i, std::uint64_t cycle);
    Time slice_end(Time until);
    void run_timeline();
    void after_slice();
    void drop_slice();
    void scan_hits(Pic32Chip& chip, std::uint64_t end);
    void note_hit(Pic32Chip& chip, Pic32Chip::Outcome o);
    static GdbStopInfo watch_stop_info(const Pic32Chip::WatchHit& hit);
    Board& debugger_board(Debugger* d);
    bool debugger_connected() const;
    std::uint64_t last_step_from(Debugger* d, std::uint64_t to);  // ~0: not a step's end
    static constexpr std::size_t NO_BOARD = ~std::size_t(0), MAX_HITS = 16;
    std::size_t scan_board_ = NO_BOARD;  // noting its hits while the boards run on
    std::uint64_t scan_end_ = 0;
    std::vector<Hit> hits_;
    bool replaying_ = false;  // the boards run again to a moment: a debugger's stops pass
    bool rewinding_ = false;  // a state of an earlier time is being loaded
    std::optional<RewindRequest> rewind_request_;
    std::optional<Target> target_;
    std::deque<Snap> history_;
    std::size_t history_bytes_ = 0;
    Time history_every_ = HISTORY_EVERY;
    std::size_t history_max_bytes_ = HISTORY_MAX_BYTES;
    std::chrono::steady_clock::time_point history_due_{};  // not before: a tenth of the time at most
    Time until_ = ~Time{0};                                // the run's end, for the slices a replay runs
    Time muted_until_ = 0;  // slices that end by then were handed on already: their outputs muted
    Time slice_end_ = 0;    // the end of the slice being run and handed on
    bool muted() const { return muted_until_ != 0 && slice_end_ <= muted_until_; }
    bool reversible_ = true;
    bool callbacks_muted_ = false;  // the callbacks wrapped to keep quiet while muted()
    void mute_callbacks();
    // The timeline's actions that ran, while a debugger may go back past them.
    std::vector<std::pair<Time, std::function<void()>>> timeline_ran_;
    std::size_t timeline_ran_base_ = 0;  // actions run before timeline_ran_[0]
    // A board stopped at a breakpoint or watchpoint: its debugger, when one
    // is connected, is told, and every board waits while it holds the board
    // halted. Returns the wall time it waited.
    std::chrono::steady_clock::duration debugger_break(Board& board);
    // The board stopped where the debugger sent it (going back, or to a moment).
    std::chrono::steady_clock::duration debugger_arrived(Board& board, GdbStopInfo stop, bool tell);
    // A board whose core cannot go on: its debugger, when one is connected,
    // is told and may look at it before the run ends.
    void debugger_fault(Board& board);
    std::chrono::steady_clock::duration held_{};  // by debuggers, in this slice
    std::deque<LoraPacket> recent_air_;           // at most RECENT_AIR, while a debugger is attached
    std::vector<std::pair<std::string, std::unique_ptr<GpsReceiver>>> gps_;  // after the boards: go first
    // Altimeters that follow their board's GPS trajectory: the pressure of its
    // altitude through the standard atmosphere, and its temperature unless
    // one was given.
    struct FollowingAltimeter {
        Board* board;
        GpsReceiver* gps;
        bool own_temperature;
    };
    std::vector<FollowingAltimeter> altimeter_follows_;
    std::map<std::string, GeoPosition> positions_;  // boards given a place (or moved there)
    std::map<std::string, double> heights_;         // antenna heights given
    std::optional<GeoPosition> position_of(const std::string& board, Time at);
    double height_of(const std::string& board, Time at);
    struct SlicePacket {
        LoraPacket packet;
        bool crc_ok;
        bool injected = false;
    };
    std::vector<SlicePacket> slice_packets_;
    std::vector<std::pair<Time, std::string>> slice_trace_;
    // The next snapshot's time (~0: none), and the one-off times still to come.
    Time next_snapshot() const;
    void take_snapshot();
    Time snapshot_every_ = 0, next_periodic_ = ~Time{0};
    std::set<Time> snapshot_times_;
    Time now_ = 0;
    bool realtime_ = false;
    std::uint64_t packets_sent_ = 0, packets_injected_ = 0;
    std::vector<ReceiverTally> tallies_;                     // one per board
    std::unordered_map<std::string, std::size_t> tally_of_;  // a board's index in tallies_
};

}  // namespace sim
