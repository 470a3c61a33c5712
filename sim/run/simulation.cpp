#include "sim/run/simulation.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/base/format.h"
#include "sim/devices/atmosphere.h"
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
        JsonObject missed, why;
        for (const Air::Reception& r : report->receptions) {
            if (r.outcome == RxOutcome::Received) {
                received.push_back(r.board);
            } else {
                missed.text(r.board, rx_outcome_name(r.outcome));
                why.text(r.board, r.detail);
            }
            if (r.corrupted) damaged.push_back(r.board);
        }
        // The short reason stays a plain word (readers of the log match it);
        // what the radio was doing follows, board for board, in the same order.
        line.strings("received_by", received).object("missed_by", missed).object("missed_detail", why);
        if (!report->links.empty()) {
            JsonObject links;
            for (const Air::LinkTo& to : report->links) {
                JsonObject l;
                l.decimal("distance_m", to.link.distance_m, 1)
                    .decimal("path_loss_db", to.link.path_loss_db, 1)
                    .decimal("rssi_dbm", to.link.rssi_dbm, 1)
                    .decimal("snr_db", to.link.snr_db, 1);
                // Where the receiver is: a ground station reading this log
                // measures the balloon's range and bearing from there.
                JsonObject at;
                at.decimal("lat", to.at.lat_deg, 7)
                    .decimal("lon", to.at.lon_deg, 7)
                    .decimal("alt_m", to.at.alt_m, 1);
                l.object("at", at);
                for (const Air::Reception& r : report->receptions) {
                    if (r.board != to.board || !r.loss) continue;
                    if (r.loss->lost_to) {
                        l.text("lost_to", *r.loss->lost_to);
                    } else {
                        l.null("lost_to");
                    }
                    l.decimal("sir_db", r.loss->sir_db, 1);
                }
                links.object(to.board, l);
            }
            line.object("links", links);
        }
        if (!damaged.empty()) line.strings("damaged_at", damaged);
        if (!report->sent.crc_ok) line.boolean("crc_fails", true);
    }
    return line.str();
}

std::uint64_t ReceptionTally::copies() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : outcomes) n += c;
    return n;
}

double default_clock_ppm(const std::string& board_name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : board_name) h = (h ^ c) * 16777619u;
    return static_cast<double>(h % 10001) - 5000.0;
}

namespace {
AirSettings resolved(AirSettings air, const std::vector<BoardSetup>& boards) {
    air.channel.model = channel_model(air, boards);
    return air;
}
}  // namespace

Simulation::Simulation(const std::vector<BoardSetup>& boards, AirSettings air) : air_(resolved(air, boards)) {
    air_.on_complete = [this](const Air::Report& r) {
        const bool injected = r.sent.packet.from == "air";
        for (const Air::Reception& rx : r.receptions) {
            for (ReceiverTally& t : tallies_) {
                if (t.board != rx.board) continue;
                ReceptionTally& tally = injected ? t.injected : t.from_boards;
                ++tally.outcomes[std::size_t(rx.outcome)];
                if (rx.outcome == RxOutcome::Received && rx.corrupted) ++tally.corrupted;
            }
        }
        if (on_air_report) on_air_report(r);
    };
    for (const BoardSetup& spec : boards) add_board(spec);
    air_.locate = [this](const std::string& board, Time at) { return position_of(board, at); };
    air_.height_of = [this](const std::string& board, Time at) { return height_of(board, at); };
    if (air_.physical()) {
        for (const BoardSetup& spec : boards) {
            if (!position_of(spec.name, 0))
                throw SimulationError("board " + spec.name + ": the " +
                                      channel_model_name(*air_.settings().channel.model) +
                                      " channel needs its position (a position, or a model or flight GPS "
                                      "source)");
        }
    }
}

std::optional<GeoPosition> Simulation::position_of(const std::string& board, Time at) {
    const auto it = positions_.find(board);
    if (it != positions_.end()) return it->second;
    // The built-in receiver's trajectory at that time.
    const GpsReceiver* g = gps(board);
    if (g && g->kind() == GpsSource::Kind::Model) return g->position_at(at);
    return std::nullopt;
}

double Simulation::height_of(const std::string& board, Time at) {
    const auto given = heights_.find(board);
    const double own = given != heights_.end() ? given->second : DEFAULT_HEIGHT_M;
    if (positions_.count(board)) return own;
    // Carried on a trajectory: its height over the ground it started from.
    const GpsReceiver* g = gps(board);
    const Trajectory* t = g ? g->trajectory() : nullptr;
    const std::optional<GeoPosition> p = g ? g->position_at(at) : std::nullopt;
    if (!t || !p) return own;
    return own + std::max(0.0, p->alt_m - t->ground_alt_m());
}

Simulation::Simulation(const RunSetup& run) : Simulation(run.boards, run.air) {
    set_fast_forward(run.fast_forward);
    set_translation(run.translation);
    set_threads(run.threads);
    for (const Event& e : run.events) schedule(e);
    // Without a duration, for as long as the run goes.
    if (run.inject_bad_crc != 0) inject_bad_crc(run.inject_bad_crc, run.duration.value_or(~Time{0}));
}

void Simulation::add_board(const BoardSetup& spec) {
    // Boards given the same image file share its flash (read once).
    std::shared_ptr<const FlashImage>& image = images_[spec.image];
    if (!image) {
        try {
            image = std::make_shared<const FlashImage>(load_image(spec.image));
        } catch (const std::exception& e) {
            images_.erase(spec.image);
            throw SimulationError("board " + spec.name + ": " + e.what());
        }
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
    outboxes_.push_back(std::make_unique<Outbox>());
    Outbox* out = outboxes_.back().get();
    b.radio().set_keep_transactions(false);
    if (spec.radio_absent) b.radio().set_present(false);
    const AltimeterSetup& altimeter = spec.altimeter;
    if (!altimeter.present) b.altimeter().set_present(false);
    if (altimeter.metres) b.altimeter().set_altitude_m(*altimeter.metres);
    if (altimeter.celsius) b.altimeter().set_temperature_c(*altimeter.celsius);
    if (spec.console.baud) b.console().set_baud(*spec.console.baud);
    b.radio().on_transmit([this, out](const LoraPacket& p) {
        out->post([this, p] { slice_packets_.push_back({p, true}); });
    });
    air_.attach(&b.radio(), [out](std::function<void()> f) { out->post(std::move(f)); });
    b.diagnostics().set_sink([this, c, out](const Diagnostic& d) {
        if (!on_diagnostic || d.channel == Channel::Trace) return;
        out->post([this, d, pc = c->core().pc()] { on_diagnostic(d, pc); });
    });
    for (const auto& [pin, signal] :
         {std::pair{Board::RADIO_NSS, "NSS"}, std::pair{Board::RADIO_NRESET, "NRESET"}}) {
        b.chip().ports().watch(pin, [this, out, &name, signal = signal](Pin p, bool level, Time t) {
            if (!on_trace) return;
            JsonObject line = trace_line(t, name, "pin");
            line.text("pin", std::string{'R', p.port} + std::to_string(p.bit))
                .text("signal", signal)
                .number("level", level ? 1 : 0);
            emit_trace(out, t, line.str());
        });
    }
    // The radio's supply, as the scenario's events take and give it.
    b.radio().on_supply = [this, out, &name](bool powered, Time t) {
        if (!on_trace) return;
        JsonObject line = trace_line(t, name, "power");
        line.text("device", "SX1276").number("level", powered ? 1 : 0);
        emit_trace(out, t, line.str());
    };
    // Bus traffic, decoded, with the pc of the instruction at the time.
    b.radio().on_transaction = [this, c, out, &name](const SpiTransaction& t) {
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
        emit_trace(out, t.end, line.str());
    };
    b.chip().i2c1().on_event = [this, c, out, &name,
                                txn = std::make_shared<std::vector<I2cEvent>>()](const I2cEvent& e) {
        if (!on_trace) return;
        // A transaction the firmware never ends with a STOP is traced from
        // its last MAX_TXN events.
        constexpr std::size_t MAX_TXN = 256;
        if (txn->size() >= MAX_TXN) txn->erase(txn->begin());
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
        emit_trace(out, e.time, line.str());
        txn->clear();
    };
    b.console().on_byte = [this, out, &name](std::uint8_t byte, Time t) {
        if (on_console) out->post([this, &name, byte, t] { on_console(name, byte, t); });
        if (!on_trace) return;
        JsonObject line = trace_line(t, name, "uart");
        line.text("line", "U1TX").text("byte", hex_value(byte, 2));
        emit_trace(out, t, line.str());
    };
    c->on_event = [this, out, &name](const ChipEvent& e) {
        if (on_chip_event) out->post([this, &name, e] { on_chip_event(name, e); });
        if (!on_trace) return;
        switch (e.kind) {
            case ChipEvent::Kind::Exception: {
                JsonObject line = trace_line(e.time, name, "exception");
                line.text("pc", hex_value(e.pc, 8))
                    .number("exc_code", int(e.code))
                    .text("exception", exc_code_name(e.code));
                if (e.in_delay_slot) line.boolean("delay_slot", true);
                emit_trace(out, e.time, line.str());
                break;
            }
            case ChipEvent::Kind::SoftwareReset:
            case ChipEvent::Kind::PowerOnReset: {
                JsonObject line = trace_line(e.time, name, "reset");
                line.text("cause", e.kind == ChipEvent::Kind::SoftwareReset ? "software" : "power-on")
                    .text("pc", hex_value(e.pc, 8));
                emit_trace(out, e.time, line.str());
                break;
            }
        }
    };
    // A source given as text and never read would leave the board without
    // its receiver, with no word of it.
    if (!spec.gps && !spec.gps_text.empty())
        throw SimulationError("board " + spec.name + ": the GPS source '" + spec.gps_text +
                              "' has not been read into the setup (read_gps_sources)");
    if (spec.altimeter.follows_gps && !spec.gps)
        throw SimulationError("board " + spec.name +
                              ": the altimeter follows the GPS, but the board has no GPS source");
    if (spec.gps) add_gps_receiver(b, spec);
    if (spec.position) positions_[spec.name] = *spec.position;
    if (spec.antenna_gain_dbi != 0) air_.set_antenna_gain(spec.name, spec.antenna_gain_dbi);
    if (spec.height_m) heights_[spec.name] = *spec.height_m;
    if (spec.radio_ppm) air_.set_radio_ppm(spec.name, *spec.radio_ppm);
    boards_.push_back(std::move(board));
    stepped_.emplace_back();
    tallies_.push_back(ReceiverTally{spec.name, {}, {}});
}

// ---- The GPS receiver on the board's UART2 receive line: the one place a
// ---- run makes one.
void Simulation::add_gps_receiver(Board& b, const BoardSetup& spec) {
    const std::string& name = b.name();
    try {
        // Its pty or serial device, if it has one, is opened by the host side.
        auto receiver =
            make_gps_receiver(b.scheduler(), b.gps_line(), *spec.gps, GpsOptions{}, &b.diagnostics());
        receiver->keep_sent(false);
        Outbox* out = outboxes_.back().get();
        receiver->on_sentence = [this, out, &name](const GpsReceiver::Sentence& sentence) {
            if (!on_trace) return;
            JsonObject line = trace_line(sentence.start, name, "uart");
            line.text("line", "U2RX").text("text", sentence.text);
            emit_trace(out, sentence.start, line.str());
        };
        gps_.emplace_back(spec.name, std::move(receiver));
        if (spec.altimeter.follows_gps)
            altimeter_follows_.push_back({&b, gps_.back().second.get(), spec.altimeter.celsius.has_value()});
    } catch (const std::exception& e) {
        const std::string& text = spec.gps->text;
        throw SimulationError("board " + spec.name + ": GPS source" +
                              (text.empty() ? "" : " '" + text + "'") + ": " + e.what());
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
        case Kind::RadioPowerCycle: {
            const Time off = e.power_off;
            at(e.time, [board, off] { board->radio().power_cycle(off); });
            break;
        }
        case Kind::RadioSpiGlitch: {
            const unsigned reads = e.glitch_reads;
            at(e.time, [board, reads] { board->radio().spi_glitch(reads); });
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
            at(e.time, [this, board, metres, celsius] {
                if (metres) board->altimeter().set_altitude_m(*metres);
                if (celsius) board->altimeter().set_temperature_c(*celsius);
                // A temperature given now holds over the standard atmosphere's.
                for (FollowingAltimeter& f : altimeter_follows_)
                    if (f.board == board && celsius) f.own_temperature = true;
            });
            break;
        }
        case Kind::Inject:
            inject(e.time, air_packet(e.inject.payload, e.inject.crc != InjectSpec::Crc::None),
                   e.inject.crc != InjectSpec::Crc::Bad);
            break;
        case Kind::Move: {
            const std::string name = e.board;
            const GeoPosition where = e.position;
            at(e.time, [this, name, where] { positions_[name] = where; });
            break;
        }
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
    if (period == 0) throw SimulationError("injected packets: the period must be more than 0 s");
    const std::string text = "BAD CRC";
    LoraPacket packet = air_packet(std::vector<std::uint8_t>(text.begin(), text.end()), true);
    packet.from = "air";
    bad_crc_ = Repeating{period / 2, period, until, std::move(packet)};
}

void Simulation::set_keep_records(bool keep) {
    for (auto& b : boards_) {
        b->diagnostics().set_kept(keep ? Diagnostics::KEPT : 0);
        b->console().set_kept(keep ? Terminal::KEPT : 0);
        b->chip().i2c1().set_keep_events(keep);
    }
}

GpsReceiver* Simulation::gps(const std::string& name) {
    for (auto& [n, g] : gps_)
        if (n == name) return g.get();
    return nullptr;
}

namespace {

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
    GdbServer server;
    bool wait;  // the run starts once gdb has connected
    Debugger(Simulation& s, Board& b, int port, bool w)
        : sim(s), board(b), chip(b.chip()), server(*this, port), wait(w) {}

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
        return chip.debug_read(a, dst, len);
    }
    bool write_memory(std::uint32_t a, const void* src, std::size_t len) override {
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
        chip.step_instruction();
        if (const auto hit = chip.take_watch_hit()) return watch_stop(*hit);
        return {GdbStopKind::Step};
    }

    struct Command {
        const char* name;
        const char* help;
        std::string (Debugger::*run)();
    };
    static const std::vector<Command>& commands() {
        static const std::vector<Command> table = {
            {"reset", "power-on reset of the board (the chip and its devices), as at the start of the run",
             &Debugger::reset},
            {"time", "the virtual time of the board", &Debugger::time},
            {"air", "the last packets on the air (up to 8): time, sender, length, text", &Debugger::air},
            {"help", "this list", &Debugger::help},
        };
        return table;
    }
    std::string monitor(const std::string& line) override {
        const auto begin = line.find_first_not_of(' ');
        const std::string command =
            begin == std::string::npos ? "" : line.substr(begin, line.find_last_not_of(' ') - begin + 1);
        for (const Command& c : commands())
            if (command == c.name) return (this->*c.run)();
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
    std::string air() {
        if (sim.recent_air_.empty()) return "nothing on the air yet\n";
        std::string out;
        for (const LoraPacket& p : sim.recent_air_)
            out += strprintf("%s s  %s  %zu bytes  %s\n", format_seconds(p.start).c_str(), p.from.c_str(),
                             p.payload.size(), line_text(p.payload).c_str());
        return out;
    }
    std::string help() {
        std::string out = "monitor commands:\n";
        for (const Command& c : commands()) out += strprintf("  %-6s %s\n", c.name, c.help);
        return out;
    }
};

Simulation::~Simulation() = default;

int Simulation::attach_gdb(const std::string& name, int port, bool wait) {
    Board* board = find(name);
    if (!board) throw SimulationError("--gdb: there is no board called '" + name + "'");
    try {
        debuggers_.push_back(std::make_unique<Debugger>(*this, *board, port, wait));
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

Simulation::Debugger* Simulation::debugger_of(Board* board) {
    for (auto& d : debuggers_)
        if (&d->board == board) return d.get();
    return nullptr;
}

std::chrono::steady_clock::duration Simulation::wait_while_halted() {
    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    // Before the first instruction, the boards wait for every debugger that
    // asks for it to connect (a probe holds its board the same way): "break
    // main" works.
    if (now_ == 0) {
        for (auto& d : debuggers_) {
            while (d->wait && !d->server.connected()) {
                if (interrupted && interrupted()) return std::chrono::steady_clock::now() - start;
                d->server.poll(10);
                waited = true;
            }
        }
    }
    // Running: a quick look for packets (Ctrl-C, or a debugger connecting,
    // which halts its board). Halted: wait for the debugger, the clock
    // standing still.
    for (int timeout = 0;; timeout = 10) {
        bool halted = false;
        for (auto& d : debuggers_) {
            d->server.poll(timeout);
            halted = halted || d->server.halted();
        }
        if (!halted || (interrupted && interrupted())) break;
        waited = true;
    }
    return waited ? std::chrono::steady_clock::now() - start : std::chrono::steady_clock::duration{};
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
    // The repeating one: the packets due in the slice, the next one kept.
    while (bad_crc_ && bad_crc_->next < now_) {
        if (bad_crc_->next >= bad_crc_->until) {
            bad_crc_.reset();
            break;
        }
        slice_packets_.push_back({bad_crc_->packet, false, true});
        slice_packets_.back().packet.start = bad_crc_->next;
        bad_crc_->next =
            bad_crc_->next > ~Time{0} - bad_crc_->period ? ~Time{0} : bad_crc_->next + bad_crc_->period;
    }
    std::stable_sort(
        slice_packets_.begin(), slice_packets_.end(),
        [](const SlicePacket& a, const SlicePacket& b) { return a.packet.start < b.packet.start; });
    for (SlicePacket& p : slice_packets_) {
        if (!debuggers_.empty()) {
            if (recent_air_.size() == RECENT_AIR) recent_air_.pop_front();
            recent_air_.push_back(p.packet);
        }
        if (p.injected) {
            ++packets_injected_;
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

void Simulation::emit_trace(Outbox* out, Time t, std::string line) {
    out->post([this, t, line = std::move(line)]() mutable { slice_trace_.push_back({t, std::move(line)}); });
}

void Simulation::set_threads(unsigned threads) {
    // A board's slice is often a microsecond of work (fast-forward skips its
    // idle loops), less than handing it to another thread costs: by default
    // a thread per BOARDS_PER_THREAD boards, as many as the machine has.
    if (threads == 0)
        threads = unsigned(std::min<std::size_t>(hardware_threads(), boards_.size() / BOARDS_PER_THREAD));
    threads = unsigned(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(boards_.size(), 1)));
    pool_.reset();
    if (threads > 1) pool_ = std::make_unique<StepPool>(threads);
}

void Simulation::run_one(std::size_t i, Time end) {
    Board& b = *boards_[i];
    Stepped& result = stepped_[i];
    try {
        for (;;) {
            const Pic32Chip::Outcome o = b.chip().run_until(end);
            if (o == Pic32Chip::Outcome::Reached) return;
            if (o == Pic32Chip::Outcome::Fault) {
                result.fault = true;
                return;
            }
            // A debugger's breakpoint or watchpoint: every board waits while
            // it is halted (debugged runs step the boards on this thread
            // alone).
            Debugger* d = debugger_of(&b);
            const auto hit = b.chip().take_watch_hit();
            if (d && d->server.connected()) {
                d->server.notify_stop(hit ? watch_stop(*hit) : GdbStopInfo{GdbStopKind::Breakpoint});
                held_ += wait_while_halted();
            }
        }
    } catch (...) {
        result.error = std::current_exception();
    }
}

Time Simulation::slice_length() const {
    const Time ts = air_.shortest_symbol_time();  // every board's radio is on the air
    return std::max(ts != 0 ? std::min(ts, MAX_SLICE) : MAX_SLICE, MIN_SLICE);
}

std::chrono::steady_clock::duration Simulation::run_boards(Time end) {
    const std::size_t n = boards_.size();
    held_ = {};
    std::size_t stopped = n;  // the first board that could not finish the slice
    for (auto& o : outboxes_) o->holding = true;
    if (pool_ && debuggers_.empty()) {
        pool_->run(n, [this, end](std::size_t i) { run_one(i, end); });
        for (std::size_t i = 0; i < n && stopped == n; ++i)
            if (stepped_[i].fault || stepped_[i].error) stopped = i;
    } else {
        for (std::size_t i = 0; i < n && stopped == n; ++i) {
            run_one(i, end);
            if (stepped_[i].fault || stepped_[i].error) stopped = i;
        }
    }
    // What each board emitted, in board order, whatever the threads: up to
    // the board that stopped, whose successors one thread would not have run.
    for (std::size_t i = 0; i < n; ++i) {
        outboxes_[i]->holding = false;
        if (i <= stopped) outboxes_[i]->replay();
        outboxes_[i]->held.clear();
    }
    if (stopped == n) return held_;
    Board& b = *boards_[stopped];
    const Stepped result = stepped_[stopped];
    stepped_[stopped] = {};
    if (result.error) std::rethrow_exception(result.error);
    Debugger* d = debugger_of(&b);
    if (d && d->server.connected()) {
        d->server.notify_stop({GdbStopKind::Fault});
        wait_while_halted();
    }
    flush_slice();
    throw SimulationError(b.name() + ": " + b.chip().fault_detail());
}

Time Simulation::run(Time until, const std::function<bool()>& stop) {
    // The pace counts from here, less the time a debugger held the run.
    auto wall_start = std::chrono::steady_clock::now();
    const Time virtual_start = now_;
    while (now_ < until) {
        if (stop && stop()) break;
        // Timeline actions due now run between slices.
        while (!timeline_.empty() && timeline_.begin()->first <= now_) {
            auto action = std::move(timeline_.begin()->second);
            timeline_.erase(timeline_.begin());
            action();
        }
        Time end = std::min(until, now_ + slice_length());
        if (!timeline_.empty() && timeline_.begin()->first > now_)
            end = std::min(end, timeline_.begin()->first);
        while (!boundaries_.empty() && *boundaries_.begin() <= now_) boundaries_.erase(boundaries_.begin());
        if (!boundaries_.empty()) end = std::min(end, *boundaries_.begin());
        if (!debuggers_.empty()) {
            wall_start += wait_while_halted();
            if (interrupted && interrupted()) break;
        }
        wall_start += run_boards(end);
        now_ = end;
        flush_slice();
        if (on_slice_end) on_slice_end(now_);
        // The altitude the altimeter sees, where it follows the GPS.
        for (const FollowingAltimeter& f : altimeter_follows_) {
            const auto position = f.gps->position();
            if (!position) continue;
            Mpl3115a2& sensor = f.board->altimeter();
            // Trajectories stay within -500 .. 50,000 m: 80 Pa .. 107.4 kPa, -56.5 .. +18.3 degC.
            sensor.set_pressure_pa(isa_pressure_pa(position->alt_m));
            if (!f.own_temperature) sensor.set_temperature_c(isa_temperature_c(position->alt_m));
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
            // Far behind the wall clock: the process was stopped (SIGSTOP, a
            // debugger on linksim itself, a suspended machine) or could not
            // keep up. The pace goes on from here rather than catching up,
            // which would send what fell due meanwhile in one burst.
            const auto late = std::chrono::steady_clock::now() - due;
            if (late > MAX_LATE) wall_start += late;
        }
    }
    return now_;
}

}  // namespace sim
