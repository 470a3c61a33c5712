#include "sim/run/vcd_writer.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Edges are kept to the picosecond; the file counts nanoseconds, finer than
// any edge of these buses needs (an SPI half period at the fastest SCK,
// PBCLK / 2, is two PBCLK periods).
constexpr Time VCD_UNIT = NS;
// Edges before the window wait until there are this many (a bound on what
// waits, and a slice's work when there are few).
constexpr std::size_t PRE_WINDOW_BATCH = 4096;

// Identifier codes: printable ASCII '!' .. '~', base 94, as short as they go.
std::string identifier(std::size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    return id;
}

}  // namespace

void VcdWriter::save_edges(StateWriter& out, const std::vector<Edge>& edges) {
    out.u64(edges.size());
    for (const Edge& e : edges) {
        out.u64(e.t);
        out.u32(e.board);
        out.u8(std::uint8_t(e.wire));
        out.boolean(e.level);
    }
}

std::vector<VcdWriter::Edge> VcdWriter::load_edges(StateReader& in, std::size_t boards) {
    std::vector<Edge> edges(static_cast<std::size_t>(in.count(14)));
    for (Edge& e : edges) {
        e.t = in.u64();
        e.board = in.u32();
        const std::uint8_t w = in.u8();
        e.level = in.boolean();
        if (e.board >= boards || w >= WIRES) in.fail("a VCD edge of a board or wire the file does not have");
        e.wire = Wire(w);
    }
    return edges;
}

const std::vector<Wire>& default_vcd_wires() {
    static const std::vector<Wire> wires = {Wire::U1TX, Wire::U2RX,   Wire::SCK, Wire::MOSI, Wire::MISO,
                                            Wire::NSS,  Wire::NRESET, Wire::SCL, Wire::SDA};
    return wires;
}

std::optional<Wire> wire_from_name(const std::string& name) {
    for (int w = 0; w < WIRES; ++w)
        if (name == wire_name(Wire(w))) return Wire(w);
    return std::nullopt;
}

std::string wire_names() {
    std::string names;
    for (int w = 0; w < WIRES; ++w) names += (w ? ", " : "") + std::string(wire_name(Wire(w)));
    return names;
}

std::vector<std::vector<Wire>> vcd_selection(const std::string& list,
                                             const std::vector<std::string>& boards) {
    std::vector<std::vector<Wire>> chosen(boards.size());
    if (list.empty()) {
        for (auto& c : chosen) c = default_vcd_wires();
        return chosen;
    }
    auto add = [](std::vector<Wire>& to, Wire w) {
        if (std::find(to.begin(), to.end(), w) == to.end()) to.push_back(w);
    };
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = list.find(',', begin);
        const std::string item =
            list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (item.empty()) throw std::invalid_argument("an empty item in '" + list + "'");
        const std::size_t dot = item.find('.');
        const std::string signal = dot == std::string::npos ? item : item.substr(dot + 1);
        const std::optional<Wire> wire = wire_from_name(signal);
        if (signal != "*" && !wire)
            throw std::invalid_argument("'" + item + "': no signal called '" + signal + "' (" + wire_names() +
                                        ", or BOARD.* for a board's " +
                                        std::to_string(default_vcd_wires().size()) + " default ones)");
        if (dot == std::string::npos) {
            if (!wire) throw std::invalid_argument("'*' needs a board: BOARD.*");
            for (auto& c : chosen) add(c, *wire);
        } else {
            const std::string board = item.substr(0, dot);
            const auto at = std::find(boards.begin(), boards.end(), board);
            if (at == boards.end())
                throw std::invalid_argument("'" + item + "': there is no board called '" + board + "'");
            std::vector<Wire>& c = chosen[std::size_t(at - boards.begin())];
            if (wire) {
                add(c, *wire);
            } else {
                for (Wire w : default_vcd_wires()) add(c, w);
            }
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return chosen;
}

// One board's wires while it runs: its edges, in the order its peripherals
// gave them, until the writer takes them.
class VcdWriter::Probe : public WireProbe {
public:
    Probe(std::uint32_t board, const std::vector<Wire>& wires, const std::array<bool, WIRES>& written)
        : board_(board), written_(written) {
        for (Wire w : wires) in_file_[int(w)] = true;
        last_ = written;
    }

    void edge(Wire w, bool level, Time t) override {
        const int i = int(w);
        if (!in_file_[i] || last_[i] == level || closed_) return;
        last_[i] = level;
        edges_.push_back(Edge{t, board_, w, level});
    }
    void cut(Wire w, bool level, Time t) override {
        const int i = int(w);
        if (!in_file_[i]) return;
        edges_.erase(std::remove_if(edges_.begin(), edges_.end(),
                                    [&](const Edge& e) { return e.wire == w && e.t >= t; }),
                     edges_.end());
        last_[i] = written_[i];
        for (const Edge& e : edges_)
            if (e.wire == w) last_[i] = e.level;
        edge(w, level, t);
    }
    void hold(Wire w, Time t) override { held_[int(w)] = t; }
    void release(Wire w) override { held_[int(w)].reset(); }

    // The earliest time a frame in progress may still give an edge at.
    std::optional<Time> held_from() const {
        std::optional<Time> from;
        for (const auto& h : held_)
            if (h && (!from || *h < *from)) from = h;
        return from;
    }
    // Moves the edges up to `limit` to `out`, in the order they came.
    void take(Time limit, std::vector<Edge>& out) {
        if (edges_.empty()) return;
        if (edges_.back().t <= limit &&
            std::all_of(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.t <= limit; })) {
            out.insert(out.end(), edges_.begin(), edges_.end());
            edges_.clear();
            return;
        }
        auto keep =
            std::stable_partition(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.t <= limit; });
        out.insert(out.end(), edges_.begin(), keep);
        edges_.erase(edges_.begin(), keep);
    }
    void save_state(StateWriter& out) const {
        for (int i = 0; i < WIRES; ++i) {
            out.boolean(last_[std::size_t(i)]);
            out.boolean(held_[std::size_t(i)].has_value());
            out.u64(held_[std::size_t(i)].value_or(0));
        }
        out.boolean(closed_);
        save_edges(out, edges_);
    }
    void load_state(StateReader& in, std::size_t boards) {
        for (int i = 0; i < WIRES; ++i) {
            last_[std::size_t(i)] = in.boolean();
            const bool held = in.boolean();
            const Time t = in.u64();
            held_[std::size_t(i)] = held ? std::optional<Time>(t) : std::nullopt;
        }
        closed_ = in.boolean();
        edges_ = load_edges(in, boards);
    }
    void drop_held() { held_ = {}; }
    // The writer's levels changed under the probe (a new file from a snapshot): the edges it
    // keeps stand, the last level of each wire is that of its last edge or the writer's.
    void reset_written() {
        last_ = written_;
        for (const Edge& e : edges_) last_[int(e.wire)] = e.level;
    }
    std::size_t waiting() const { return edges_.size(); }
    void reset_levels() { last_ = written_; }
    // Past the window's end: nothing more is kept.
    void close() {
        closed_ = true;
        edges_.clear();
    }

private:
    std::uint32_t board_;
    const std::array<bool, WIRES>& written_;  // the writer's levels: read only between slices
    std::array<bool, WIRES> in_file_{}, last_{};
    std::array<std::optional<Time>, WIRES> held_{};
    std::vector<Edge> edges_;
    bool closed_ = false;
};

VcdWriter::VcdWriter(LineSink& out, const std::vector<std::string>& comments, std::vector<Board> boards,
                     Time from, std::optional<Time> until, std::uint64_t max_bytes, bool header)
    : out_(out), boards_(std::move(boards)), from_(from), until_(until), max_bytes_(max_bytes) {
    levels_.resize(boards_.size());
    ids_.resize(boards_.size());
    std::size_t n = 0;
    // Continued, the header is only counted out (the identifiers are made the same way).
    auto head = [&](const std::string& line) {
        if (header) write(line);
    };
    for (const std::string& c : comments) head("$comment " + c + " $end");
    head("$timescale 1ns $end");
    for (std::size_t b = 0; b < boards_.size(); ++b) {
        levels_[b] = boards_[b].initial;
        if (boards_[b].wires.empty()) {
            probes_.push_back(nullptr);
            continue;
        }
        head("$scope module " + boards_[b].name + " $end");
        for (Wire w : boards_[b].wires) {
            ids_[b][int(w)] = identifier(n++);
            head("$var wire 1 " + ids_[b][int(w)] + " " + wire_name(w) + " $end");
        }
        head("$upscope $end");
        probes_.push_back(std::make_unique<Probe>(std::uint32_t(b), boards_[b].wires, levels_[b]));
    }
    head("$enddefinitions $end");
}

VcdWriter::~VcdWriter() = default;

WireProbe* VcdWriter::probe(std::size_t board) { return probes_.at(board).get(); }

void VcdWriter::set_levels(std::size_t board, const std::array<bool, WIRES>& levels) {
    levels_.at(board) = levels;
    if (probes_[board]) probes_[board]->reset_levels();
}

void VcdWriter::save_state(StateWriter& out) const {
    out.begin("VCD");
    out.u64(boards_.size());
    for (std::size_t b = 0; b < boards_.size(); ++b) {
        for (const bool v : levels_[b]) out.boolean(v);
        out.boolean(probes_[b] != nullptr);
        if (probes_[b]) probes_[b]->save_state(out);
    }
    out.u64(bytes_);
    for (const bool v : {started_, full_, closed_, finishing_}) out.boolean(v);
    out.u64(last_stamp_);
    out.boolean(instant_.has_value());
    out.u64(instant_.value_or(0));
    save_edges(out, pending_);
    out.end();
}

void VcdWriter::load_state(StateReader& in, bool continued, Time now) {
    in.begin("VCD");
    if (in.u64() != boards_.size()) in.mismatch("the VCD of the snapshot's run has other boards");
    for (std::size_t b = 0; b < boards_.size(); ++b) {
        for (bool& v : levels_[b]) v = in.boolean();
        if (in.boolean() != (probes_[b] != nullptr))
            in.mismatch("the VCD of the snapshot's run has other wires");
        if (probes_[b]) probes_[b]->load_state(in, boards_.size());
    }
    const std::uint64_t bytes = in.u64();
    bool started = in.boolean(), full = in.boolean();
    closed_ = in.boolean();
    finishing_ = in.boolean();
    const Time last = in.u64();
    const bool instant = in.boolean();
    const Time at = in.u64();
    std::vector<Edge> pending = load_edges(in, boards_.size());
    in.end();
    if (continued) {
        bytes_ = bytes;
        started_ = started;
        full_ = full;
        last_stamp_ = last;
        instant_ = instant ? std::optional<Time>(at) : std::nullopt;
        pending_ = std::move(pending);
        return;
    }
    // A new file: its header is written; its window opens at the snapshot's moment (or at the
    // window's own start, later), with the levels the wires have then.
    (void)bytes;
    (void)last;
    (void)at;
    if (full) full_ = true;
    if (started || instant) from_ = std::max(from_, now);
    for (const Edge& e : pending) levels_[e.board][int(e.wire)] = e.level;  // the instant under way
    for (std::size_t b = 0; b < boards_.size(); ++b)
        if (probes_[b]) probes_[b]->reset_written();
}

void VcdWriter::write(const std::string& line) {
    if (full_) return;
    if (bytes_ + line.size() + 1 > max_bytes_) {
        full_ = true;
        if (on_full) on_full(instant_ ? *instant_ * VCD_UNIT : from_);
        return;
    }
    bytes_ += line.size() + 1;
    out_.write(line);
}

void VcdWriter::start_window() {
    started_ = true;
    write("#" + std::to_string(from_ / VCD_UNIT));
    write("$dumpvars");
    for (std::size_t b = 0; b < boards_.size(); ++b)
        for (Wire w : boards_[b].wires) write(std::string(levels_[b][int(w)] ? "1" : "0") + ids_[b][int(w)]);
    write("$end");
    last_stamp_ = from_ / VCD_UNIT;
}

void VcdWriter::flush_instant() {
    if (!instant_) return;
    bool stamped = false;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Edge& e = pending_[i];
        // A wire that changes twice within one nanosecond shows its last level.
        bool later = false;
        for (std::size_t j = i + 1; j < pending_.size() && !later; ++j)
            later = pending_[j].board == e.board && pending_[j].wire == e.wire;
        bool& shown = levels_[e.board][int(e.wire)];
        if (later || shown == e.level) continue;
        if (!stamped && *instant_ != last_stamp_) write("#" + std::to_string(*instant_));
        stamped = true;
        last_stamp_ = *instant_;
        shown = e.level;
        write(std::string(e.level ? "1" : "0") + ids_[e.board][int(e.wire)]);
    }
    pending_.clear();
    instant_.reset();
}

void VcdWriter::emit(const std::vector<Edge>& edges) {
    for (const Edge& e : edges) {
        // Edges up to the window's first nanosecond set the levels it starts with.
        if (!started_ && e.t / VCD_UNIT <= from_ / VCD_UNIT) {
            levels_[e.board][int(e.wire)] = e.level;  // the level the window starts with
            continue;
        }
        if (until_ && e.t >= *until_) continue;
        if (!started_) start_window();
        const Time stamp = e.t / VCD_UNIT;
        if (instant_ && *instant_ != stamp) flush_instant();
        instant_ = stamp;
        pending_.push_back(e);
    }
}

void VcdWriter::advance(Time t) {
    if (closed_) return;
    // Before the window the edges only set the levels it starts with: they
    // are gathered a batch at a time (a slice is often a few edges).
    if (t < from_ && !finishing_) {
        std::size_t waiting = 0;
        for (const auto& p : probes_)
            if (p) waiting += p->waiting();
        if (waiting < PRE_WINDOW_BATCH) return;
    }
    Time limit = t;
    for (const auto& p : probes_) {
        if (!p) continue;
        if (const auto held = p->held_from()) limit = std::min(limit, *held == 0 ? 0 : *held - 1);
    }
    ready_.clear();
    for (const auto& p : probes_)
        if (p) p->take(limit, ready_);
    const auto earlier = [](const Edge& a, const Edge& b) { return a.t < b.t; };
    if (!std::is_sorted(ready_.begin(), ready_.end(), earlier))
        std::stable_sort(ready_.begin(), ready_.end(), earlier);
    emit(ready_);
    if (until_ && limit >= *until_) {
        for (const auto& p : probes_)
            if (p) p->close();
        flush_instant();
        closed_ = true;
        if (on_closed) on_closed();
    }
    if (!started_ && limit >= from_ && !(until_ && from_ >= *until_)) start_window();
    // An instant is complete once nothing can come within its nanosecond.
    if (instant_ && limit / VCD_UNIT > *instant_) flush_instant();
}

void VcdWriter::finish(Time t) {
    // Frames cut short by the end of the run never finish: what they gave
    // up to now is all there is.
    for (const auto& p : probes_)
        if (p) p->drop_held();
    finishing_ = true;
    advance(t);
    flush_instant();
    const Time end = (until_ ? std::min(t, *until_) : t) / VCD_UNIT;
    if (started_ && end > last_stamp_) write("#" + std::to_string(end));
}

}  // namespace sim
