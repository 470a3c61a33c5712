// The boards of a run and their wiring: each board's radio, pins, buses,
// console and chip events to the run's outputs (through its outbox), its GPS
// receiver, and where it is on the air.
#include "sim/run/simulation.h"

#include <algorithm>
#include <new>
#include <string>

#include "sim/base/format.h"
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

}  // namespace

// The corrupted count stays out of the sum: those copies are already counted under Received and
// would be added twice.
std::uint64_t ReceptionTally::copies() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : outcomes) n += c;
    return n;
}

// Derives a clock error from the name alone, so a board keeps the same one from run to run. The
// remainder is 0 to 10000, which gives -5000 to +5000 ppm: a remainder of 7500 becomes +2500. The
// product is meant to wrap at 32 bits, and reading the name as unsigned char keeps bytes above 127
// from being sign-extended into the hash.
double default_clock_ppm(const std::string& board_name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : board_name) h = (h ^ c) * 16777619u;
    return static_cast<double>(h % 10001) - 5000.0;
}

namespace {
// Settles the channel model before the air is constructed, since the choice depends on the boards'
// positions. Later code dereferences the model without a check and relies on this. The settings
// are a copy, so the caller's stay as they were.
AirSettings resolved(AirSettings air, const std::vector<BoardSetup>& boards) {
    air.channel.model = channel_model(air, boards);
    return air;
}
}  // namespace

Simulation::Simulation(const std::vector<BoardSetup>& boards, AirSettings air, unsigned threads)
    : air_(resolved(air, boards)) {
    air_.on_complete = [this](const Air::Report& r) {
        const bool injected = r.sent.packet.from == "air";
        // A reception's board by its name: one lookup, not a walk along
        // every board of the run.
        for (const Air::Reception& rx : r.receptions) {
            const auto at = tally_of_.find(rx.board);
            if (at == tally_of_.end()) continue;
            ReceiverTally& t = tallies_[at->second];
            ReceptionTally& tally = injected ? t.injected : t.from_boards;
            ++tally.outcomes[std::size_t(rx.outcome)];
            if (rx.outcome == RxOutcome::Received && rx.corrupted) ++tally.corrupted;
        }
        if (on_air_report) on_air_report(r);
    };
    add_boards(boards, threads);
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

// A fixed position wins over a GPS trajectory. Both the setup and a Move event write to
// positions_, which is why a moved board stops following its trajectory. Only a receiver of the
// Model kind is asked for a position; otherwise the result is empty.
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

Simulation::Simulation(const RunSetup& run) : Simulation(run.boards, run.air, run.threads) {
    set_fast_forward(run.fast_forward);
    set_translation(run.translation);
    set_threads(run.threads);
    for (const Event& e : run.events) schedule(e);
    // Without a duration, for as long as the run goes.
    if (run.inject_bad_crc != 0) inject_bad_crc(run.inject_bad_crc, run.duration.value_or(~Time{0}));
}

// The boards are built on several threads (10,000 boards: each one's chip,
// its memory maps and devices, some 100 us of work a board), then wired in
// board order on this one: what depends on the order (the outboxes, the
// air's attachments, the tallies, the GPS receivers) is made as a build on
// one thread makes it, and a failure is the first board's in board order,
// with the message that board alone gives.
void Simulation::add_boards(const std::vector<BoardSetup>& boards, unsigned threads) {
    const std::size_t n = boards.size();
    // The images first, in board order: those given the same file share its
    // flash (read once). A board whose image cannot be read ends the list of
    // those built (the run stops there, unless an earlier board fails).
    std::vector<std::shared_ptr<const FlashImage>> image_of(n);
    std::size_t buildable = n;
    std::string image_error;
    for (std::size_t i = 0; i < n && buildable == n; ++i) {
        std::shared_ptr<const FlashImage>& image = images_[boards[i].image];
        if (!image) {
            try {
                image = std::make_shared<const FlashImage>(load_image(boards[i].image));
            } catch (const std::exception& e) {
                images_.erase(boards[i].image);
                buildable = i;
                image_error = "board " + boards[i].name + ": " + e.what();
                break;
            }
        }
        image_of[i] = image;
    }
    // Each board's chip and devices, apart from every other board: a slot
    // each, written by the one thread that builds that board.
    struct Built {
        std::unique_ptr<Board> board;
        std::exception_ptr error;  // what its construction threw
    };
    std::vector<Built> built(buildable);
    auto build = [&](std::size_t i) {
        const BoardSetup& spec = boards[i];
        try {
            built[i].board = std::make_unique<Board>(
                image_of[i], spec.name, spec.clock_ppm ? *spec.clock_ppm : default_clock_ppm(spec.name));
        } catch (...) {
            built[i].error = std::current_exception();
        }
    };
    // The first board on this thread alone: the first chip sets up what
    // every core shares (its table of handlers) before another one starts.
    if (buildable > 0) build(0);
    const std::size_t rest = buildable > 0 ? buildable - 1 : 0;
    const unsigned workers = build_threads(threads, n);
    if (workers > 1 && rest > BUILD_JOB) {
        // Jobs of BUILD_JOB boards: a job costs more than handing it over.
        StepPool pool(workers);
        pool.run((rest + BUILD_JOB - 1) / BUILD_JOB, [&](std::size_t job) {
            const std::size_t first = 1 + job * BUILD_JOB;
            for (std::size_t i = first; i < std::min(first + BUILD_JOB, buildable); ++i) build(i);
        });
    } else {
        for (std::size_t i = 1; i < buildable; ++i) build(i);
    }
    for (std::size_t i = 0; i < buildable; ++i) {
        if (built[i].error) {
            try {
                std::rethrow_exception(built[i].error);
            } catch (const std::bad_alloc&) {
                throw SimulationError("board " + boards[i].name +
                                      ": out of memory for another board, after " +
                                      std::to_string(boards_.size()));
            } catch (const std::exception& e) {  // an image the model cannot run, no memory for its RAM
                throw SimulationError("board " + boards[i].name + ": " + e.what());
            }
        }
        add_board(std::move(built[i].board), boards[i]);
    }
    if (buildable < n) throw SimulationError(image_error);
}

unsigned Simulation::build_threads(unsigned threads, std::size_t boards) {
    // The rule of set_threads: by default one per BOARDS_PER_THREAD boards,
    // at most one per hardware thread; never more than there are boards.
    if (threads == 0)
        threads = unsigned(std::min<std::size_t>(hardware_threads(), boards / BOARDS_PER_THREAD));
    return unsigned(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(boards, 1)));
}

void Simulation::add_board(std::unique_ptr<Board> board, const BoardSetup& spec) {
    Board& b = *board;
    Pic32Chip* c = &b.chip();
    const std::string& name = b.name();
    outboxes_.push_back(Outbox{&holding_, {}});
    Outbox* out = &outboxes_.back();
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
    slice_status_.push_back(0);
    quiet_.push_back(0);
    idle_slices_.push_back(0);
    may_idle_.push_back(spec.gps ? 0 : 1);  // a host's receiver may write to it at any slice
    tally_of_.emplace(spec.name, tallies_.size());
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
        Outbox* out = &outboxes_.back();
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

Board* Simulation::find(const std::string& name) {
    for (auto& b : boards_)
        if (b->name() == name) return b.get();
    return nullptr;
}

}  // namespace sim
