#include "sim/run/simulation.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/devices/mpl3115a2.h"
#include "sim/host/gps_source.h"

namespace sim {
namespace {

// The start of every trace line: when, which board, what.
JsonObject trace_line(Time t, const std::string& board, const char* event) {
    JsonObject line;
    line.seconds("t", t).text("board", board).text("event", event);
    return line;
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A packet from the air at the channel, rate and power the images use.
LoraPacket air_packet(std::vector<std::uint8_t> payload, bool crc) {
    LoraPacket p{};
    p.freq_hz = 915000000;
    p.sf = 7;
    p.bw_hz = 125000;
    p.cr = 1;
    p.explicit_header = true;
    p.crc = crc;
    p.power_dbm = 17;
    p.payload = std::move(payload);
    return p;
}

}  // namespace

std::string air_log_line(const LoraPacket& p, const Air::Report* report) {
    JsonObject line;
    line.seconds("t", p.start)
        .text("from", p.from)
        .unsigned_number("freq_hz", p.freq_hz)
        .number("sf", p.sf)
        .unsigned_number("bw_hz", p.bw_hz)
        .text("cr", "4/" + std::to_string(p.cr + 4))
        .boolean("explicit_header", p.explicit_header)
        .boolean("crc", p.crc)
        .number("power_dbm", p.power_dbm)
        .seconds("airtime_s", p.airtime)
        .unsigned_number("length", p.payload.size())
        .text("payload", hex_bytes(p.payload))
        .text("text", bytes_text(p.payload));
    if (report) {
        std::vector<std::string> received, damaged;
        JsonObject missed;
        for (const Air::Reception& r : report->receptions) {
            if (r.outcome == RxOutcome::Received) {
                received.push_back(r.board);
            } else {
                missed.text(r.board, rx_outcome_name(r.outcome));
            }
            if (r.corrupted) damaged.push_back(r.board);
        }
        line.strings("received_by", received).object("missed_by", missed);
        if (!damaged.empty()) line.strings("damaged_at", damaged);
        if (!report->sent.crc_ok) line.boolean("crc_fails", true);
    }
    return line.str();
}

double default_clock_ppm(const std::string& board_name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : board_name) h = (h ^ c) * 16777619u;
    return static_cast<double>(h % 10001) - 5000.0;
}

Simulation::Simulation(const std::vector<BoardSetup>& boards, AirSettings air) : air_(air) {
    air_.on_complete = [this](const Air::Report& r) {
        for (const Air::Reception& rx : r.receptions)
            ++(rx.outcome == RxOutcome::Received ? receptions_ : misses_);
        if (on_air_report) on_air_report(r);
    };
    for (const BoardSetup& spec : boards) add_board(spec);
}

Simulation::Simulation(const RunSetup& run) : Simulation(run.boards, run.air) {
    set_fast_forward(run.fast_forward);
    for (const Event& e : run.events) schedule(e);
    // Without a duration, a day of them (a run that long is interrupted).
    if (run.inject_bad_crc != 0) inject_bad_crc(run.inject_bad_crc, run.duration.value_or(24 * 3600 * SEC));
}

void Simulation::add_board(const BoardSetup& spec) {
    FlashImage image;
    try {
        image = load_image(spec.image);
    } catch (const std::exception& e) {
        throw SimulationError("board " + spec.name + ": " + e.what());
    }
    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(image, spec.name,
                                        spec.clock_ppm ? *spec.clock_ppm : default_clock_ppm(spec.name));
    } catch (const ChipError& e) {
        throw SimulationError("board " + spec.name + ": " + e.what());
    }
    Board& b = *board;
    Pic32Chip* c = &b.chip();
    const std::string& name = b.name();
    b.radio().set_keep_transactions(false);
    if (spec.radio_absent) b.radio().set_present(false);
    const AltimeterSetup& altimeter = spec.altimeter;
    if (!altimeter.present) b.altimeter().set_present(false);
    if (altimeter.metres) b.altimeter().set_altitude_m(*altimeter.metres);
    if (altimeter.celsius) b.altimeter().set_temperature_c(*altimeter.celsius);
    if (spec.console.baud) b.console().set_baud(*spec.console.baud);
    b.radio().on_transmit([this](const LoraPacket& p) { slice_packets_.push_back({p, true}); });
    air_.attach(&b.radio());
    b.diagnostics().set_sink([this, c](const Diagnostic& d) {
        if (on_diagnostic && d.channel != Channel::Trace) on_diagnostic(d, c->core().pc());
    });
    for (const auto& [pin, signal] :
         {std::pair{Board::RADIO_NSS, "NSS"}, std::pair{Board::RADIO_NRESET, "NRESET"}}) {
        b.chip().ports().watch(pin, [this, &name, signal = signal](Pin p, bool level, Time t) {
            if (!on_trace) return;
            JsonObject line = trace_line(t, name, "pin");
            line.text("pin", std::string{'R', p.port} + std::to_string(p.bit))
                .text("signal", signal)
                .number("level", level ? 1 : 0);
            slice_trace_.push_back({t, line.str()});
        });
    }
    // Bus traffic, decoded, with the pc of the instruction at the time.
    b.radio().on_transaction = [this, c, &name](const SpiTransaction& t) {
        if (!on_trace || t.mosi.empty()) return;
        const bool write = (t.mosi[0] & 0x80) != 0;
        const std::uint8_t addr = t.mosi[0] & 0x7F;
        std::vector<std::uint8_t> data;
        for (std::size_t i = 1; i < t.mosi.size(); ++i) data.push_back(write ? t.mosi[i] : t.miso[i]);
        JsonObject line = trace_line(t.end, name, "sx1276");
        line.text("pc", hex_value(c->core().pc(), 8))
            .text("op", write ? "write" : "read")
            .text("reg", Sx1276::reg_name(addr))
            .text("addr", hex_value(addr, 2));
        if (t.mosi.size() > 2) {
            line.text("bytes", hex_bytes(data));
        } else {
            line.text("value", "0x" + hex_bytes(data));
        }
        slice_trace_.push_back({t.end, line.str()});
    };
    b.chip().i2c1().on_event = [this, c, &name,
                                txn = std::make_shared<std::vector<I2cEvent>>()](const I2cEvent& e) {
        if (!on_trace) return;
        txn->push_back(e);
        if (e.kind != I2cEvent::Kind::Stop) return;
        // One line per transaction: device, register, what was written or read.
        std::vector<std::uint8_t> written;
        int read = -1, address = -1;
        bool acked = true;
        for (const I2cEvent& x : *txn) {
            if (x.kind == I2cEvent::Kind::Write) {
                if (address < 0) {
                    address = x.byte >> 1;
                    acked = x.ack;
                } else if ((x.byte >> 1) != address || written.empty() || (x.byte & 1) == 0) {
                    written.push_back(x.byte);
                }
            }
            if (x.kind == I2cEvent::Kind::Read) read = x.byte;
        }
        JsonObject line = trace_line(e.time, name, "i2c");
        line.text("pc", hex_value(c->core().pc(), 8))
            .text("device", address == Mpl3115a2::I2C_ADDRESS ? "MPL3115A2" : "unknown")
            .text("address", hex_value(std::uint32_t(address), 2));
        const char* reg = written.empty() ? "" : Mpl3115a2::reg_name(written[0]);
        if (read >= 0) {
            line.text("op", "read").text("reg", reg).text("value", hex_value(std::uint32_t(read), 2));
        } else if (written.size() >= 2) {
            line.text("op", "write").text("reg", reg).text("value", hex_value(written[1], 2));
        } else {
            line.text("op", "probe");
        }
        line.boolean("ack", acked);
        slice_trace_.push_back({e.time, line.str()});
        txn->clear();
    };
    b.console().on_byte = [this, &name](std::uint8_t byte, Time t) {
        if (on_console) on_console(name, byte, t);
        if (!on_trace) return;
        JsonObject line = trace_line(t, name, "uart");
        line.text("line", "U1TX").text("byte", hex_value(byte, 2));
        slice_trace_.push_back({t, line.str()});
    };
    c->on_event = [this, &name](const ChipEvent& e) {
        if (on_chip_event) on_chip_event(name, e);
        if (!on_trace) return;
        switch (e.kind) {
            case ChipEvent::Kind::Exception: {
                JsonObject line = trace_line(e.time, name, "exception");
                line.text("pc", hex_value(e.pc, 8))
                    .number("exc_code", int(e.code))
                    .text("exception", exc_code_name(e.code));
                if (e.in_delay_slot) line.boolean("delay_slot", true);
                slice_trace_.push_back({e.time, line.str()});
                break;
            }
            case ChipEvent::Kind::SoftwareReset:
            case ChipEvent::Kind::PowerOnReset: {
                JsonObject line = trace_line(e.time, name, "reset");
                line.text("cause", e.kind == ChipEvent::Kind::SoftwareReset ? "software" : "power-on")
                    .text("pc", hex_value(e.pc, 8));
                slice_trace_.push_back({e.time, line.str()});
                break;
            }
        }
    };
    if (spec.altimeter.follows_gps && spec.gps.empty())
        throw SimulationError("board " + spec.name +
                              ": the altimeter follows the GPS, but the board has no GPS source");
    if (!spec.gps.empty()) add_gps_receiver(b, spec);
    boards_.push_back(std::move(board));
}

// ---- The GPS receiver on the board's UART2 receive line: the one place a
// ---- run makes one.
void Simulation::add_gps_receiver(Board& b, const BoardSetup& spec) {
    const std::string& name = b.name();
    try {
        // Its pty or serial device, if it has one, is opened by the host side.
        auto receiver = make_gps_receiver(b.scheduler(), b.gps_line(), parse_gps_source(spec.gps_source()),
                                          GpsOptions{}, &b.diagnostics());
        receiver->keep_sent(false);
        receiver->on_sentence = [this, &name](const GpsReceiver::Sentence& sentence) {
            if (!on_trace) return;
            JsonObject line = trace_line(sentence.start, name, "uart");
            line.text("line", "U2RX").text("text", sentence.text);
            slice_trace_.push_back({sentence.start, line.str()});
        };
        gps_.emplace_back(spec.name, std::move(receiver));
        if (spec.altimeter.follows_gps) altimeter_follows_.push_back({&b, gps_.back().second.get()});
    } catch (const std::exception& e) {
        throw SimulationError("board " + spec.name + ": GPS source '" + spec.gps_source() + "': " + e.what());
    }
}

void Simulation::schedule(const Event& e) {
    using Kind = Event::Kind;
    Board* board = e.board.empty() ? nullptr : find(e.board);
    GpsReceiver* receiver = e.board.empty() ? nullptr : gps(e.board);
    if (!e.board.empty() && !board)
        throw SimulationError("event: there is no board called '" + e.board + "'");
    switch (e.kind) {
        case Kind::RadioAbsent:
        case Kind::RadioPresent: {
            const bool present = e.kind == Kind::RadioPresent;
            at(e.time, [board, present] { board->radio().set_present(present); });
            break;
        }
        case Kind::GpsUnplug:
        case Kind::GpsPlug: {
            if (!receiver) throw SimulationError("event: board " + e.board + " has no GPS receiver");
            const bool plug = e.kind == Kind::GpsPlug;
            at(e.time, [receiver, plug] { plug ? receiver->plug() : receiver->unplug(); });
            break;
        }
        case Kind::AltimeterAbsent:
        case Kind::AltimeterPresent: {
            const bool present = e.kind == Kind::AltimeterPresent;
            at(e.time, [board, present] { board->altimeter().set_present(present); });
            break;
        }
        case Kind::AltimeterPowerCycle:
            at(e.time, [board] { board->altimeter().power_cycle(); });
            break;
        case Kind::AltimeterSet: {
            const auto metres = e.metres, celsius = e.celsius;
            at(e.time, [board, metres, celsius] {
                if (metres) board->altimeter().set_altitude_m(*metres);
                if (celsius) board->altimeter().set_temperature_c(*celsius);
            });
            break;
        }
        case Kind::Inject:
            inject(e.time, air_packet(e.inject.payload, e.inject.crc != InjectSpec::Crc::None),
                   e.inject.crc != InjectSpec::Crc::Bad);
            break;
        case Kind::Air: {
            const auto loss = e.air.loss, corrupt = e.air.corrupt;
            at(e.time, [this, loss, corrupt] {
                air_.set_probabilities(loss.value_or(air_.settings().loss),
                                       corrupt.value_or(air_.settings().corrupt));
            });
            break;
        }
    }
}

void Simulation::inject_bad_crc(Time period, Time until) {
    // Explicit-header packets with a payload CRC that fails, spread between
    // the images' packets.
    const std::string text = "BAD CRC";
    for (Time t = period / 2; t < until; t += period)
        inject(t, air_packet(std::vector<std::uint8_t>(text.begin(), text.end()), true), false);
}

GpsReceiver* Simulation::gps(const std::string& name) {
    for (auto& [n, g] : gps_)
        if (n == name) return g.get();
    return nullptr;
}

// The debugger's view of one board: the chip's registers and memory, its
// breakpoints, and one instruction at a time.
struct Simulation::Debugger : GdbTarget {
    Board& board;
    Pic32Chip& chip;
    GdbServer server;
    Debugger(Board& b, int port) : board(b), chip(b.chip()), server(*this, port) {}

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
        return 0;
    }
    void set_reg(int n, std::uint32_t v) override {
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
        return chip.core().read_memory(a, dst, len);
    }
    bool write_memory(std::uint32_t a, const void* src, std::size_t len) override {
        return chip.core().write_memory(a, src, len);
    }
    void add_breakpoint(std::uint32_t a) override { chip.add_user_breakpoint(a); }
    void remove_breakpoint(std::uint32_t a) override { chip.remove_user_breakpoint(a); }
    GdbStopInfo step() override {
        chip.step_instruction();
        return {GdbStopKind::Step};
    }
};

Simulation::~Simulation() = default;

int Simulation::attach_gdb(const std::string& name, int port) {
    Board* board = find(name);
    if (!board) throw SimulationError("--gdb: there is no board called '" + name + "'");
    try {
        debuggers_.push_back(std::make_unique<Debugger>(*board, port));
    } catch (const std::exception& e) {
        throw SimulationError(std::string(e.what()));
    }
    return debuggers_.back()->server.port();
}

Simulation::Debugger* Simulation::debugger_of(Board* board) {
    for (auto& d : debuggers_)
        if (&d->board == board) return d.get();
    return nullptr;
}

void Simulation::wait_while_halted() {
    // Before the first instruction, the boards wait for every debugger to
    // connect (a probe holds its board the same way): "break main" works.
    if (now_ == 0) {
        for (auto& d : debuggers_)
            while (!d->server.connected()) d->server.poll(10);
    }
    // Running: a quick look for packets (Ctrl-C among them). Halted: wait
    // for the debugger, the clock standing still.
    for (int timeout = 0;; timeout = 10) {
        bool halted = false;
        for (auto& d : debuggers_) {
            d->server.poll(timeout);
            halted = halted || d->server.halted();
        }
        if (!halted) return;
    }
}

Board* Simulation::find(const std::string& name) {
    for (auto& b : boards_)
        if (b->name() == name) return b.get();
    return nullptr;
}

void Simulation::inject(Time at, LoraPacket packet, bool crc_ok) {
    packet.start = at;
    packet.from = "air";
    const auto pos = std::upper_bound(injections_.begin(), injections_.end(), at,
                                      [](Time t, const Injection& i) { return t < i.at; });
    injections_.insert(pos, Injection{at, std::move(packet), crc_ok});
}

void Simulation::at(Time t, std::function<void()> action) { timeline_.emplace(t, std::move(action)); }

void Simulation::flush_slice() {
    // Injections that start in the slice just run join the boards' packets.
    while (!injections_.empty() && injections_.front().at < now_) {
        slice_packets_.push_back({injections_.front().packet, injections_.front().crc_ok, true});
        injections_.erase(injections_.begin());
    }
    std::stable_sort(
        slice_packets_.begin(), slice_packets_.end(),
        [](const SlicePacket& a, const SlicePacket& b) { return a.packet.start < b.packet.start; });
    for (SlicePacket& p : slice_packets_) {
        if (p.injected) {
            if (on_air_packet) on_air_packet(p.packet);
            try {
                air_.inject(p.packet, p.crc_ok);
            } catch (const std::invalid_argument& e) {
                throw SimulationError(std::string("injected packet: ") + e.what());
            }
            continue;
        }
        ++packets_sent_;
        if (on_packet) on_packet(p.packet);
        if (on_air_packet) on_air_packet(p.packet);
        air_.transmit(p.packet);
    }
    slice_packets_.clear();
    std::stable_sort(slice_trace_.begin(), slice_trace_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, line] : slice_trace_) on_trace(line);
    slice_trace_.clear();
}

Time Simulation::run(Time until, const std::function<bool()>& stop) {
    const auto wall_start = std::chrono::steady_clock::now();
    const Time virtual_start = now_;
    while (now_ < until) {
        if (stop && stop()) break;
        // Timeline actions due now run between slices.
        while (!timeline_.empty() && timeline_.begin()->first <= now_) {
            auto action = std::move(timeline_.begin()->second);
            timeline_.erase(timeline_.begin());
            action();
        }
        Time end = std::min(until, now_ + SLICE);
        if (!timeline_.empty() && timeline_.begin()->first > now_)
            end = std::min(end, timeline_.begin()->first);
        if (!debuggers_.empty()) wait_while_halted();
        for (auto& b : boards_) {
            for (;;) {
                const Pic32Chip::Outcome o = b->chip().run_until(end);
                if (o == Pic32Chip::Outcome::Reached) break;
                Debugger* d = debugger_of(b.get());
                if (o == Pic32Chip::Outcome::Fault) {
                    if (d && d->server.connected()) {
                        d->server.notify_stop({GdbStopKind::Fault});
                        wait_while_halted();
                    }
                    flush_slice();
                    throw SimulationError(b->name() + ": " + b->chip().fault_detail());
                }
                // A debugger's breakpoint: every board waits while it is halted.
                if (d && d->server.connected()) {
                    d->server.notify_stop({GdbStopKind::Breakpoint});
                    wait_while_halted();
                }
            }
        }
        now_ = end;
        flush_slice();
        // The altitude the altimeter sees, where it follows the GPS.
        for (const auto& [board, gps] : altimeter_follows_) {
            const auto position = gps->position();
            if (position) {
                const double alt =
                    std::clamp(position->alt_m, Mpl3115a2::MIN_ALTITUDE_M, Mpl3115a2::MAX_ALTITUDE_M);
                board->altimeter().set_altitude_m(alt);
            }
        }
        // Bytes a real receiver wrote to a pty or serial device since.
        try {
            for (auto& [name, g] : gps_) g->poll(now_);
        } catch (const std::runtime_error& e) {
            throw SimulationError(std::string("GPS source: ") + e.what());
        }
        if (realtime_) {
            const auto due = wall_start + std::chrono::nanoseconds((now_ - virtual_start) / NS);
            std::this_thread::sleep_until(due);
        }
    }
    return now_;
}

}  // namespace sim
