// A run of one or more boards on one virtual clock, sharing the air.
//
// The boards advance in lock-step slices of SLICE of virtual time: each runs
// its core and peripherals up to the end of the slice before the next slice
// starts, so no board is ever more than one slice ahead of another. What a
// board puts on the air is stamped with the exact time it started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/board/board.h"
#include "sim/devices/gps_receiver.h"
#include "sim/pic32/chip.h"
#include "sim/run/gdb_server.h"
#include "sim/run/json.h"
#include "sim/run/run_setup.h"

namespace sim {

// The offset a board of this name gets when none is given.
double default_clock_ppm(const std::string& board_name);

// A failure the run cannot go on from (bad image, unrunnable configuration,
// a core that cannot continue). The message says which board and why.
struct SimulationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulation {
public:
    static constexpr Time SLICE = 100 * US;

    explicit Simulation(const std::vector<BoardSetup>& boards, AirSettings air = {});
    // The run's boards and air, its fast-forward setting, and what happens
    // on the way: the events and the packets whose CRC fails.
    explicit Simulation(const RunSetup& run);
    ~Simulation();

    // Runs until the virtual clock reaches `until`, or `stop()` returns true
    // (checked between slices). Returns the time reached.
    Time run(Time until, const std::function<bool()>& stop = {});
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
    // `period` from period / 2 until `until`.
    void inject_bad_crc(Time period, Time until);

    // A GDB remote-protocol server for board `name` on 127.0.0.1:port (0:
    // any free port). While the debugger holds the board halted, virtual
    // time stands still for every board. Returns the port.
    int attach_gdb(const std::string& name, int port);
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

    // Pace: keep virtual time from running ahead of the wall clock.
    void set_realtime(bool realtime) { realtime_ = realtime; }

    std::uint64_t packets_sent() const { return packets_sent_; }
    // Outcomes at the receivers so far: packets received whole, and copies
    // that did not make it (not listening, CRC error, collision, ...).
    std::uint64_t receptions() const { return receptions_; }
    std::uint64_t misses() const { return misses_; }

private:
    void add_board(const BoardSetup& spec);
    void add_gps_receiver(Board& board, const BoardSetup& spec);
    void flush_slice();

    Air air_;  // before the boards: the boards go first
    std::vector<std::unique_ptr<Board>> boards_;
    struct Injection {
        Time at;
        LoraPacket packet;
        bool crc_ok;
    };
    std::vector<Injection> injections_;  // sorted by time
    std::multimap<Time, std::function<void()>> timeline_;
    struct Debugger;
    std::vector<std::unique_ptr<Debugger>> debuggers_;
    Debugger* debugger_of(Board* board);
    void wait_while_halted();
    std::vector<std::pair<std::string, std::unique_ptr<GpsReceiver>>> gps_;  // after the boards: go first
    std::vector<std::pair<Board*, GpsReceiver*>> altimeter_follows_;
    struct SlicePacket {
        LoraPacket packet;
        bool crc_ok;
        bool injected = false;
    };
    std::vector<SlicePacket> slice_packets_;
    std::vector<std::pair<Time, std::string>> slice_trace_;
    Time now_ = 0;
    bool realtime_ = false;
    std::uint64_t packets_sent_ = 0, receptions_ = 0, misses_ = 0;
};

// One air-log line (JSON, no newline) for a packet, with who received it
// and why the others did not when the report is given.
std::string air_log_line(const LoraPacket& packet, const Air::Report* report = nullptr);

}  // namespace sim
