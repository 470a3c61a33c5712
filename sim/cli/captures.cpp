#include "sim/cli/captures.h"

#include "sim/base/format.h"
#include "sim/cli/command_line.h"
#include "sim/run/json.h"

namespace sim {

namespace {

std::string made_by() {
    std::string v = version_text();
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

std::string run_comment(const RunSetup& setup) {
    return "scenario " +
           (setup.scenario.empty() ? std::string("none (boards from the command line)") : setup.scenario) +
           "; air seed " + std::to_string(setup.air.seed);
}

// What the wires are at now, between frames: the UART lines and I2C idle
// high (mark; pulled up), SCK at its idle level, MOSI and MISO at the last
// bit SPI1 shifted, the radio's chip select and reset as the port pins are.
std::array<bool, WIRES> levels_now(Board& board) {
    Pic32Chip& chip = board.chip();
    std::array<bool, WIRES> levels{};
    for (Wire w : {Wire::U1TX, Wire::U1RX, Wire::U2TX, Wire::U2RX, Wire::SCL, Wire::SDA})
        levels[int(w)] = true;
    const SpiMode mode = chip.spi1().mode();
    levels[int(Wire::SCK)] = mode == SpiMode::Mode2 || mode == SpiMode::Mode3;
    levels[int(Wire::MOSI)] = chip.spi1().mosi_level();
    levels[int(Wire::MISO)] = chip.spi1().miso_level();
    levels[int(Wire::NSS)] = chip.ports().level(Board::RADIO_NSS);
    levels[int(Wire::NRESET)] = chip.ports().level(Board::RADIO_NRESET);
    return levels;
}

// The wires are watched from this long before the window (or from the
// start): every frame then has begun and ended by the window's start, so
// the levels it starts with are exact, and a run is as fast as without a
// VCD outside the window.
constexpr Time WATCH_AHEAD = 1 * SEC;

}  // namespace

Captures::Captures(const RunSetup& setup, Simulation& simulation, bool live,
                   std::optional<std::uint64_t> continue_at, std::optional<std::uint64_t> vcd_continue_at)
    : pcap_dest_(setup.pcap) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < simulation.board_count(); ++i) names.push_back(simulation.board(i).name());
    if (!setup.pcap.empty()) {
        // Every record goes out whole at once: a reader on a FIFO follows.
        pcap_out_ = open_byte_sink(setup.pcap, true, "capture", continue_at);
        pcap_ = std::make_unique<PcapWriter>(*pcap_out_, made_by(), run_comment(setup), names,
                                             continue_at && *continue_at > 0);
        auto previous = simulation.on_air_report;
        simulation.on_air_report = [previous, this](const Air::Report& r) {
            if (previous) previous(r);
            pcap_->report(r);
        };
    }
    if (setup.vcd.empty()) return;
    vcd_out_ = open_line_sink(setup.vcd, "VCD", live, vcd_continue_at);
    const std::vector<std::vector<Wire>> chosen = vcd_selection(setup.vcd_signals, names);
    std::vector<VcdWriter::Board> boards;
    for (std::size_t i = 0; i < names.size(); ++i)
        boards.push_back({names[i], chosen[i], levels_now(simulation.board(i))});
    vcd_limit_ = setup.vcd_limit_bytes;
    vcd_ = std::make_unique<VcdWriter>(
        *vcd_out_, std::vector<std::string>{"made by " + made_by(), run_comment(setup)}, std::move(boards),
        setup.vcd_from, setup.vcd_until, setup.vcd_limit_bytes, !vcd_continue_at);
    vcd_->on_full = [this](Time t) {
        if (on_message)
            on_message(
                strprintf("the VCD has reached its size limit, %llu bytes (--vcd-limit), at %s s of virtual "
                          "time: it ends there, and the run goes on",
                          static_cast<unsigned long long>(vcd_limit_), format_seconds(t).c_str()));
    };
    simulation_ = &simulation;
    vcd_->on_closed = [this] { watch(false); };
    const Time ahead = setup.vcd_from > WATCH_AHEAD ? setup.vcd_from - WATCH_AHEAD : 0;
    if (ahead == 0) {
        watch(true);
    } else {
        simulation.at(ahead, [this] { watch(true); });
    }
    auto previous = simulation.on_slice_end;
    simulation.on_slice_end = [previous, this](Time t) {
        if (previous) previous(t);
        vcd_->advance(t);
    };
}

void Captures::save_state(StateWriter& out) const {
    out.begin("CAPTURES");
    out.boolean(vcd_ != nullptr);
    if (vcd_) {
        out.boolean(!watches_.empty());
        vcd_->save_state(out);
    }
    out.end();
}

void Captures::load_state(StateReader& in, bool continued, Time now) {
    in.begin("CAPTURES");
    if (in.boolean() != (vcd_ != nullptr))
        in.mismatch(vcd_ ? "the snapshot's run wrote no VCD: its wires' past is not in it"
                         : "the snapshot's run wrote a VCD: give --vcd as it did, or none");
    if (vcd_) {
        const bool watching = in.boolean();
        vcd_->load_state(in, continued, now);
        // The probes go on the boards as they were (without taking the levels again: the file's
        // are loaded), or come off.
        if (watching && watches_.empty()) watch(true, false);
        if (!watching && !watches_.empty()) watch(false);
    }
    in.end();
}

void Captures::watch(bool on) { watch(on, true); }

void Captures::watch(bool on, bool take_levels) {
    for (std::size_t i = 0; i < simulation_->board_count(); ++i) {
        WireProbe* probe = on ? vcd_->probe(i) : nullptr;
        if (!vcd_->probe(i)) continue;
        Board& board = simulation_->board(i);
        Pic32Chip& chip = board.chip();
        if (on && take_levels) vcd_->set_levels(i, levels_now(board));
        chip.uart1().set_probe(probe);
        chip.uart2().set_probe(probe);
        chip.spi1().set_probe(probe);
        chip.i2c1().set_probe(probe);
        for (const auto& [pin, wire] :
             {std::pair{Board::RADIO_NSS, Wire::NSS}, std::pair{Board::RADIO_NRESET, Wire::NRESET}}) {
            if (on) {
                watches_.emplace_back(&chip.ports(),
                                      chip.ports().watch(pin, [probe, wire = wire](Pin, bool level, Time t) {
                                          probe->edge(wire, level, t);
                                      }));
            }
        }
    }
    if (!on) {
        for (const auto& [ports, id] : watches_) ports->unwatch(id);
        watches_.clear();
    }
}

std::vector<OutputStream*> Captures::streams() const {
    std::vector<OutputStream*> out;
    if (pcap_out_ && pcap_out_->stream()) out.push_back(pcap_out_->stream());
    if (vcd_out_ && vcd_out_->stream()) out.push_back(vcd_out_->stream());
    return out;
}

std::string Captures::finish(Time t) {
    if (vcd_) vcd_->finish(t);
    if (pcap_out_ && pcap_out_->dropped())
        return strprintf("%llu bytes of the capture could not be written to %s: it is incomplete",
                         static_cast<unsigned long long>(pcap_out_->dropped()), pcap_dest_.c_str());
    return {};
}

}  // namespace sim
