#include "sim/run/simulation.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/devices/mpl3115a2.h"
#include "sim/host/gps_source.h"

namespace sim {
namespace {

std::string json_escape(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b >= 0x20 && b < 0x7F) {
            out += char(b);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        }
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string trace_head(Time t, const std::string& board, const char* event) {
    return "{\"t\":" + format_seconds(t) + ",\"board\":\"" + board + "\",\"event\":\"" + event + "\"";
}

}  // namespace

std::string format_seconds(Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(t / SEC),
                  static_cast<unsigned long long>((t % SEC) / NS));
    return buf;
}

bool parse_duration(const std::string& text, Time& out) {
    std::size_t pos = 0;
    bool dot = false;  // one decimal point at most: "1.2.3s" is not a duration
    while (pos < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[pos])) || (text[pos] == '.' && !dot))) {
        dot = dot || text[pos] == '.';
        ++pos;
    }
    if (pos == 0) return false;
    double value = 0;
    try {
        value = std::stod(text.substr(0, pos));
    } catch (...) {
        return false;
    }
    const std::string unit = text.substr(pos);
    double scale = 0;
    if (unit.empty() || unit == "s") {
        scale = double(SEC);
    } else if (unit == "ms") {
        scale = double(MS);
    } else if (unit == "us") {
        scale = double(US);
    } else if (unit == "m" || unit == "min") {
        scale = 60.0 * double(SEC);
    } else if (unit == "h") {
        scale = 3600.0 * double(SEC);
    } else {
        return false;
    }
    // Below 2^64 ps (about 213 days), so the conversion stays defined.
    if (!(value >= 0) || value * scale > 1.8e19) return false;
    out = static_cast<Time>(value * scale + 0.5);
    return true;
}

bool parse_altimeter(const std::string& text, AltimeterSpec& out, std::string& error) {
    out = AltimeterSpec{};
    out.set = true;
    if (text == "absent") {
        out.absent = true;
        return true;
    }
    if (text == "gps") {
        out.follows_gps = true;
        return true;
    }
    const auto comma = text.find(',');
    try {
        if (comma == std::string::npos) throw std::invalid_argument("no comma");
        std::size_t used = 0;
        const std::string m = text.substr(0, comma), c = text.substr(comma + 1);
        out.metres = std::stod(m, &used);
        if (used != m.size()) throw std::invalid_argument("metres");
        out.celsius = std::stod(c, &used);
        if (used != c.size()) throw std::invalid_argument("celsius");
    } catch (const std::exception&) {
        error = "'" + text + "' should be METRES,CELSIUS (for example 300.5,23.5) or absent";
        return false;
    }
    // Let the sensor model check its ranges now, so a bad value is an
    // option error rather than a failure at start-up.
    Scheduler clock;
    Diagnostics diag(clock);
    Mpl3115a2 probe(clock, diag);
    try {
        probe.set_altitude_m(out.metres);
        probe.set_temperature_c(out.celsius);
    } catch (const std::out_of_range& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::string air_log_line(const LoraPacket& p, const Air::Report* report) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "{\"t\":%s,\"from\":\"%s\",\"freq_hz\":%llu,\"sf\":%d,\"bw_hz\":%u,\"cr\":\"4/%d\","
                  "\"explicit_header\":%s,\"crc\":%s,\"power_dbm\":%d,\"airtime_s\":%s,\"length\":%zu,",
                  format_seconds(p.start).c_str(), p.from.c_str(), static_cast<unsigned long long>(p.freq_hz),
                  p.sf, p.bw_hz, p.cr + 4, p.explicit_header ? "true" : "false", p.crc ? "true" : "false",
                  p.power_dbm, format_seconds(p.airtime).c_str(), p.payload.size());
    std::string line = std::string(buf) + "\"payload\":\"" + hex(p.payload) + "\",\"text\":\"" +
                       json_escape(p.payload) + "\"";
    if (report) {
        std::string received, missed;
        for (const Air::Reception& r : report->receptions) {
            if (r.outcome == RxOutcome::Received) {
                received += (received.empty() ? "\"" : ",\"") + r.board + "\"";
            } else {
                missed +=
                    (missed.empty() ? "\"" : ",\"") + r.board + "\":\"" + rx_outcome_name(r.outcome) + "\"";
            }
        }
        std::string damaged;
        for (const Air::Reception& r : report->receptions)
            if (r.corrupted) damaged += (damaged.empty() ? "\"" : ",\"") + r.board + "\"";
        line += ",\"received_by\":[" + received + "],\"missed_by\":{" + missed + "}";
        if (!damaged.empty()) line += ",\"damaged_at\":[" + damaged + "]";
        if (!report->sent.crc_ok) line += ",\"crc_fails\":true";
    }
    return line + "}";
}

double default_clock_ppm(const std::string& board_name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : board_name) h = (h ^ c) * 16777619u;
    return static_cast<double>(h % 10001) - 5000.0;
}

Simulation::Simulation(const std::vector<BoardSpec>& boards, AirSettings air) : air_(air) {
    air_.on_complete = [this](const Air::Report& r) {
        for (const Air::Reception& rx : r.receptions)
            ++(rx.outcome == RxOutcome::Received ? receptions_ : misses_);
        if (on_air_report) on_air_report(r);
    };
    for (const BoardSpec& spec : boards) {
        FlashImage image;
        try {
            image = load_image(spec.image_path);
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
        if (spec.altimeter.set) {
            if (spec.altimeter.absent) {
                b.altimeter().set_present(false);
            } else if (!spec.altimeter.follows_gps) {
                b.altimeter().set_altitude_m(spec.altimeter.metres);
                b.altimeter().set_temperature_c(spec.altimeter.celsius);
            } else if (spec.altimeter.celsius != 0) {
                b.altimeter().set_temperature_c(spec.altimeter.celsius);
            }
        }
        b.radio().on_transmit([this](const LoraPacket& p) { slice_packets_.push_back({p, true}); });
        air_.attach(&b.radio());
        b.diagnostics().set_sink([this, c](const Diagnostic& d) {
            if (on_diagnostic && d.channel != Channel::Trace) on_diagnostic(d, c->core().pc());
        });
        for (const auto& [pin, signal] :
             {std::pair{Board::RADIO_NSS, "NSS"}, std::pair{Board::RADIO_NRESET, "NRESET"}}) {
            b.chip().ports().watch(pin, [this, &name, signal = signal](Pin p, bool level, Time t) {
                if (!on_trace) return;
                char buf[64];
                std::snprintf(buf, sizeof buf, ",\"pin\":\"R%c%d\",\"signal\":\"%s\",\"level\":%d}", p.port,
                              p.bit, signal, level ? 1 : 0);
                slice_trace_.push_back({t, trace_head(t, name, "pin") + buf});
            });
        }
        // Bus traffic, decoded, with the pc of the instruction at the time.
        b.radio().on_transaction = [this, c, &name](const SpiTransaction& t) {
            if (!on_trace || t.mosi.empty()) return;
            const bool write = (t.mosi[0] & 0x80) != 0;
            const std::uint8_t addr = t.mosi[0] & 0x7F;
            std::string data;
            for (std::size_t i = 1; i < t.mosi.size(); ++i) {
                char hx[4];
                std::snprintf(hx, sizeof hx, "%02x", write ? t.mosi[i] : t.miso[i]);
                data += hx;
            }
            char buf[200];
            std::snprintf(
                buf, sizeof buf,
                ",\"pc\":\"0x%08x\",\"op\":\"%s\",\"reg\":\"%s\",\"addr\":\"0x%02x\",\"%s\":\"%s\"}",
                c->core().pc(), write ? "write" : "read", Sx1276::reg_name(addr), addr,
                t.mosi.size() > 2 ? "bytes" : "value", (t.mosi.size() > 2 ? data : "0x" + data).c_str());
            slice_trace_.push_back({t.end, trace_head(t.end, name, "sx1276") + buf});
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
            const char* device = address == Mpl3115a2::I2C_ADDRESS ? "MPL3115A2" : "unknown";
            char buf[220];
            const char* reg = written.empty() ? "" : Mpl3115a2::reg_name(written[0]);
            if (read >= 0) {
                std::snprintf(buf, sizeof buf,
                              ",\"pc\":\"0x%08x\",\"device\":\"%s\",\"address\":\"0x%02x\",\"op\":\"read\","
                              "\"reg\":\"%s\",\"value\":\"0x%02x\",\"ack\":%s}",
                              c->core().pc(), device, address, reg, read, acked ? "true" : "false");
            } else if (written.size() >= 2) {
                std::snprintf(buf, sizeof buf,
                              ",\"pc\":\"0x%08x\",\"device\":\"%s\",\"address\":\"0x%02x\",\"op\":\"write\","
                              "\"reg\":\"%s\",\"value\":\"0x%02x\",\"ack\":%s}",
                              c->core().pc(), device, address, reg, written[1], acked ? "true" : "false");
            } else {
                std::snprintf(buf, sizeof buf,
                              ",\"pc\":\"0x%08x\",\"device\":\"%s\",\"address\":\"0x%02x\",\"op\":\"probe\","
                              "\"ack\":%s}",
                              c->core().pc(), device, address, acked ? "true" : "false");
            }
            slice_trace_.push_back({e.time, trace_head(e.time, name, "i2c") + buf});
            txn->clear();
        };
        b.console().on_byte = [this, &name](std::uint8_t byte, Time t) {
            if (!on_trace) return;
            char buf[80];
            std::snprintf(buf, sizeof buf, ",\"line\":\"U1TX\",\"byte\":\"0x%02x\"}", byte);
            slice_trace_.push_back({t, trace_head(t, name, "uart") + buf});
        };
        c->on_event = [this, &name](const ChipEvent& e) {
            if (!on_trace) return;
            char buf[160];
            switch (e.kind) {
                case ChipEvent::Kind::Exception:
                    std::snprintf(
                        buf, sizeof buf, ",\"pc\":\"0x%08x\",\"exc_code\":%d,\"exception\":\"%s\"%s}", e.pc,
                        int(e.code), exc_code_name(e.code), e.in_delay_slot ? ",\"delay_slot\":true" : "");
                    slice_trace_.push_back({e.time, trace_head(e.time, name, "exception") + buf});
                    break;
                case ChipEvent::Kind::SoftwareReset:
                case ChipEvent::Kind::PowerOnReset:
                    std::snprintf(buf, sizeof buf, ",\"cause\":\"%s\",\"pc\":\"0x%08x\"}",
                                  e.kind == ChipEvent::Kind::SoftwareReset ? "software" : "power-on", e.pc);
                    slice_trace_.push_back({e.time, trace_head(e.time, name, "reset") + buf});
                    break;
            }
        };
        if (spec.altimeter.follows_gps && spec.gps.empty())
            throw SimulationError("board " + spec.name +
                                  ": the altimeter follows the GPS, but the board has no GPS source");
        if (!spec.gps.empty()) {
            try {
                // A pty or serial device is opened by the host code, not by the receiver.
                auto receiver = make_gps_receiver(b.scheduler(), b.gps_line(), parse_gps_source(spec.gps),
                                                  GpsOptions{}, &b.diagnostics());
                receiver->keep_sent(false);
                receiver->on_sentence = [this, &name](const GpsReceiver::Sentence& sentence) {
                    if (!on_trace) return;
                    const std::vector<std::uint8_t> bytes(sentence.text.begin(), sentence.text.end());
                    slice_trace_.push_back({sentence.start, trace_head(sentence.start, name, "uart") +
                                                                ",\"line\":\"U2RX\",\"text\":\"" +
                                                                json_escape(bytes) + "\"}"});
                };
                gps_.emplace_back(spec.name, std::move(receiver));
                if (spec.altimeter.follows_gps) altimeter_follows_.push_back({&b, gps_.back().second.get()});
            } catch (const std::exception& e) {
                throw SimulationError("board " + spec.name + ": GPS source '" + spec.gps + "': " + e.what());
            }
        }
        boards_.push_back(std::move(board));
    }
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
            try {
                air_.inject(p.packet, p.crc_ok);
            } catch (const std::invalid_argument& e) {
                throw SimulationError(std::string("injected packet: ") + e.what());
            }
            continue;
        }
        ++packets_sent_;
        if (on_packet) on_packet(p.packet);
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
