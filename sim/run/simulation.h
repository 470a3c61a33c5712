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

namespace sim {

struct AltimeterSpec {
    bool set = false;  // false: the sensor model's own defaults
    bool absent = false;
    double metres = 0;
    double celsius = 0;
    bool follows_gps = false;  // the altitude is the board's GPS trajectory's
};

struct BoardSpec {
    BoardSpec(std::string board_name = {}, std::string image = {}, bool no_radio = false)
        : name(std::move(board_name)), image_path(std::move(image)), radio_absent(no_radio) {}
    std::string name;
    std::string image_path;
    bool radio_absent = false;
    AltimeterSpec altimeter = {};
    std::string gps;  // what the GPS receiver on UART2 sends (a --gps SOURCE); empty: no receiver
    // How far the board's FRC oscillator is off nominal, in ppm. Unset: a
    // fixed value from the board's name, within +-0.5 %, as two real boards
    // never run at quite the same rate (repeatable: same name, same offset).
    std::optional<double> clock_ppm = std::nullopt;
};

// The offset a board of this name gets when none is given.
double default_clock_ppm(const std::string& board_name);

// "METRES,CELSIUS", "absent" or "gps" (the altitude follows the board's GPS
// trajectory); false with a message when it is none of them or out of the
// sensor's range.
bool parse_altimeter(const std::string& text, AltimeterSpec& out, std::string& error);

// A failure the run cannot go on from (bad image, unrunnable configuration,
// a core that cannot continue). The message says which board and why.
struct SimulationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulation {
public:
    static constexpr Time SLICE = 100 * US;

    explicit Simulation(const std::vector<BoardSpec>& boards, AirSettings air = {});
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

    // A GDB remote-protocol server for board `name` on 127.0.0.1:port (0:
    // any free port). While the debugger holds the board halted, virtual
    // time stands still for every board. Returns the port.
    int attach_gdb(const std::string& name, int port);
    // Trace events (pin edges of the radio lines, resets, exceptions), one
    // JSON object per line without the newline.
    std::function<void(const std::string&)> on_trace;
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
// "12.345678901" virtual seconds with nanosecond digits.
std::string format_seconds(Time t);
// "500ms", "12s", "5m", "1h", "250us", or a plain number of seconds.
bool parse_duration(const std::string& text, Time& out);

}  // namespace sim
