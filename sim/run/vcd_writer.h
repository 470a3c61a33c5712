// The boards' bus wires as a Value Change Dump (IEEE 1364), for GTKWave and
// PulseView / sigrok: one scope per board, named by the board, and a one-bit
// wire per pin, named by its function (sigrok drops a whole file that has a
// vector). Times are virtual, in nanoseconds from the start of the run.
//
// Each board has a probe of its own (its peripherals call it from the thread
// that steps the board); the edges wait there until the run says how far all
// boards have got (advance), and are then written in time order, boards in
// their order within one instant: the same bytes for any number of threads.
// What waits is at most a slice's edges, and those of a frame still being
// shifted out. A window (from, until) keeps the file to the part a user
// looks at; at `max_bytes` the file ends, whole lines only, and on_full says
// so once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/state.h"
#include "sim/bus/wire_probe.h"
#include "sim/host/output.h"

namespace sim {

// The wires a VCD shows when none are named: every board's console, GPS
// line, the radio's SPI bus with its chip select and reset, and I2C1.
const std::vector<Wire>& default_vcd_wires();
// "U1TX" -> Wire::U1TX; nullopt for a name that is none.
std::optional<Wire> wire_from_name(const std::string& name);
// Every wire's name, for messages: "U1TX, U1RX, ...".
std::string wire_names();

// Which wires of which boards: a comma-separated list of SIGNAL (on every
// board), BOARD.SIGNAL or BOARD.* (the board's default wires). Empty: every
// board's default wires. Throws std::invalid_argument naming the item at
// fault (an unknown signal or board, an empty item).
std::vector<std::vector<Wire>> vcd_selection(const std::string& list, const std::vector<std::string>& boards);

class VcdWriter {
public:
    struct Board {
        std::string name;
        std::vector<Wire> wires;  // in the file's order; none: the board is not in the file
        // Each wire's level at the start of the run.
        std::array<bool, WIRES> initial{};
    };
    // `comments`: what made the file (one $comment each). Edges before
    // `from` only set the levels the file starts with at `from`; edges at or
    // after `until` are left out.
    // `header`: false for a file continued from a snapshot, whose header is there.
    VcdWriter(LineSink& out, const std::vector<std::string>& comments, std::vector<Board> boards, Time from,
              std::optional<Time> until, std::uint64_t max_bytes, bool header = true);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // The probe of board i (in the order given), null when it has no wire in the file.
    WireProbe* probe(std::size_t board);
    // Board i's wires are at these levels now (before its probe gives any
    // edge: a probe attached while the run goes on).
    void set_levels(std::size_t board, const std::array<bool, WIRES>& levels);
    // Once, when the window has ended: the probes take no more edges.
    std::function<void()> on_closed;
    // Every board has run to `t`: what happened up to then (and is no
    // longer held by a frame in progress) goes into the file.
    void advance(Time t);
    // The run ended at `t`: the rest up to it, and a last time stamp.
    void finish(Time t);

    // What a snapshot of the run keeps of the file: the levels it shows, the edges still to come
    // (a character's later bits, a frame in progress), where it is. Loaded into a writer made for
    // the same boards and wires: `continued` (the file cut back to where it was and written on)
    // takes it whole; otherwise the file is a new one, which starts with the levels at `now`.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in, bool continued, Time now);

    std::uint64_t bytes() const { return bytes_; }
    bool full() const { return full_; }
    // Once, when the size limit stops the file, with the virtual time it
    // has reached.
    std::function<void(Time)> on_full;

private:
    class Probe;
    struct Edge {
        Time t;
        std::uint32_t board;
        Wire wire;
        bool level;
    };
    void write(const std::string& line);
    static void save_edges(StateWriter& out, const std::vector<Edge>& edges);
    static std::vector<Edge> load_edges(StateReader& in, std::size_t boards);
    void start_window();
    void emit(const std::vector<Edge>& edges);
    void flush_instant();

    LineSink& out_;
    std::vector<Board> boards_;
    std::vector<std::unique_ptr<Probe>> probes_;  // per board; null: not in the file
    std::vector<std::array<std::string, WIRES>> ids_;
    std::vector<std::array<bool, WIRES>> levels_;  // as the file last shows them (or will at `from`)
    Time from_;
    std::optional<Time> until_;
    std::uint64_t max_bytes_, bytes_ = 0;
    bool started_ = false, full_ = false;
    bool closed_ = false;          // past the window's end
    bool finishing_ = false;       // the run has ended
    Time last_stamp_ = 0;          // the last time stamp written
    std::optional<Time> instant_;  // the time stamp being gathered
    std::vector<Edge> pending_;    // of that instant
    std::vector<Edge> ready_;      // scratch
};

}  // namespace sim
