// linksim: runs firmware images on simulated PIC32MX470 boards that share
// one radio medium.
//
//   linksim [options] NAME=IMAGE [NAME=IMAGE ...]
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/cli/scenario_file.h"
#include "sim/run/simulation.h"

namespace {

// The help text; the GPS sentence orders come from their one description.
const char USAGE_HEAD[] =
    "usage: linksim [options] NAME=IMAGE [NAME=IMAGE ...]\n"
    "       linksim run SCENARIO.toml [options]\n"
    "\n"
    "Runs each IMAGE (Intel HEX or ELF, as a programmer flashes it) on a simulated\n"
    "PIC32MX470F512H board called NAME; all boards share one radio medium. A scenario\n"
    "file describes a run instead: boards, devices, air, consoles, duration, and events\n"
    "on a timeline (see scenarios/*.toml); options given after it apply on top.\n"
    "\n"
    "options:\n"
    "  --for DURATION        simulated time to run (500ms, 12s, 5m, 1h); default: until Ctrl-C\n"
    "  --pace realtime|fast  keep step with the wall clock, or run as fast as possible\n"
    "                        (default: realtime when standard output is a terminal)\n"
    "  --radio NAME=absent   no radio answers on board NAME\n"
    "  --altimeter NAME=METRES,CELSIUS | NAME=absent | NAME=gps\n"
    "                        the altitude and temperature board NAME's MPL3115A2\n"
    "                        measures, no altimeter on its I2C bus, or the altitude of\n"
    "                        its GPS receiver's trajectory\n"
    "  --console NAME[=DEST] where board NAME's console (UART1 transmit line) goes: - for\n"
    "                        standard output (the default), a file, or pty for a\n"
    "                        pseudo-terminal whose path is printed on standard error\n"
    "                        (attach picocom, screen or minicom); bytes go out raw\n"
    "  --console-baud NAME=BAUD  the rate the terminal on NAME's console listens at\n"
    "                        (default 57600, 8N1)\n"
    "  --air-log DEST        one JSON line per packet put on the air: a file, or - for\n"
    "                        standard output\n"
    "  --gps NAME=SOURCE     what board NAME's GPS receiver sends into UART2 (RB9):\n"
    "                        model (built-in receiver at its default position),\n"
    "                        model:LAT,LON,ALT (degrees, degrees, metres),\n"
    "                        flight:LAT,LON,ALT0,CLIMB,FLOAT_ALT,FLOAT_S,DESCENT (a balloon\n"
    "                        flight; m/s, metres, seconds), a file of NMEA text (replayed as\n"
    "                        the receiver sent it, one second's sentences per second, its\n"
    "                        bytes unchanged), pty (a pseudo-terminal whose path is printed)\n"
    "                        or a serial device. model and flight: take a last ,order=ORDER,\n"
    "                        the built-in receiver's sentences each second, in order:\n";
// One line per named order, then the sentence types, go here.
const char USAGE_GPS_EXAMPLE[] =
    "                        e.g. model,order=gga-first or flight:48.1,11.5,order=GGA+RMC\n";
const char USAGE_TAIL[] =
    "  --air SETTINGS        impairments of the radio medium, e.g. loss=0.1,corrupt=0.05,seed=7\n"
    "                        (loss: a copy never reaches a receiver; corrupt: bytes of a\n"
    "                        copy flipped; seed: the same seed gives the same run)\n"
    "  --inject-bad-crc PERIOD  a packet whose CRC fails, from the air, every PERIOD\n"
    "  --trace DEST          one JSON line per event: radio reset and chip-select edges,\n"
    "                        exceptions, chip resets\n"
    "  --clock-ppm NAME=PPM  how far board NAME's oscillator is off nominal (default: a fixed\n"
    "                        value from its name within +-5000 ppm, as real boards differ)\n"
    "  --no-fast-forward     execute every delay-loop pass and status poll instead of\n"
    "                        skipping to the next event (same output, slower; for checking)\n"
    "  --gdb NAME=PORT       a GDB remote-protocol server for board NAME on\n"
    "                        127.0.0.1:PORT (gdb-multiarch: target remote :PORT); the run\n"
    "                        starts once gdb has connected, with the board halted at its\n"
    "                        reset vector, and every board waits while it is halted\n"
    "  --strict              any firmware misuse or model gap reported makes the exit\n"
    "                        status 3 (they are always printed on standard error, as\n"
    "                        are notices, which do not count: a GPS capture ran out)\n"
    "  --summary             at the end, one line on standard error: simulated time,\n"
    "                        packets sent, received and missed (always after Ctrl-C)\n"
    "  -h, --help            this text\n";

std::string usage() {
    const std::string indent(24, ' ');
    std::string orders;
    for (const sim::NamedSentenceOrder& o : sim::named_sentence_orders())
        orders += indent + o.name + ": " + sim::sentence_order_text(o.order) + " (" + o.like + ")\n";
    orders += indent + "(the first is the default), or sentence types joined by +:\n" + indent +
              sim::sentence_order_text(sim::sentence_types()) + ", each at most once;\n";
    return std::string(USAGE_HEAD) + orders + USAGE_GPS_EXAMPLE + USAGE_TAIL;
}

// Where one board's console bytes go.
class ConsoleSink {
public:
    // DEST "-": standard output; "pty": a new pseudo-terminal; else a file.
    ConsoleSink(const std::string& board, const std::string& dest) : board_(board) {
        if (dest == "-") {
            fd_ = STDOUT_FILENO;
        } else if (dest == "pty") {
            fd_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) fail("cannot create a pseudo-terminal");
            const char* path = ptsname(fd_);
            if (!path) fail("cannot name the pseudo-terminal");
            // Hold the terminal side open so output is kept until a terminal
            // program attaches, and make it raw: bytes pass unchanged.
            slave_ = open(path, O_RDWR | O_NOCTTY);
            termios t{};
            if (slave_ < 0 || tcgetattr(slave_, &t) != 0) fail("cannot open the pseudo-terminal");
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
            std::fprintf(stderr, "linksim: console of %s on %s\n", board.c_str(), path);
        } else {
            fd_ = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd_ < 0) fail("cannot write the console to " + dest + ": " + std::strerror(errno));
        }
    }
    ~ConsoleSink() {
        if (dropped_)
            std::fprintf(stderr,
                         "linksim: %s: %llu console bytes dropped: nothing read the pseudo-terminal\n",
                         board_.c_str(), static_cast<unsigned long long>(dropped_));
        if (slave_ >= 0) close(slave_);
        if (fd_ > STDERR_FILENO) close(fd_);
    }
    void put(std::uint8_t byte) {
        if (fd_ == STDOUT_FILENO) {
            std::cout.put(static_cast<char>(byte));
            if (flush_) std::cout.flush();
            return;
        }
        if (write(fd_, &byte, 1) != 1) ++dropped_;
    }
    void set_flush(bool flush) { flush_ = flush; }

private:
    [[noreturn]] void fail(const std::string& what) {
        std::cerr << "linksim: " << board_ << ": " << what << "\n";
        std::exit(1);
    }
    std::string board_;
    int fd_ = -1, slave_ = -1;
    bool flush_ = false;
    unsigned long long dropped_ = 0;
};

// The scenario file's timeline, as actions on the boards at their times.
void schedule_events(sim::Simulation& s, const sim::ScenarioFile& f) {
    using Kind = sim::Event::Kind;
    for (const sim::Event& e : f.events) {
        sim::Board* board = e.board.empty() ? nullptr : s.find(e.board);
        sim::GpsReceiver* gps = e.board.empty() ? nullptr : s.gps(e.board);
        switch (e.kind) {
            case Kind::RadioAbsent:
            case Kind::RadioPresent: {
                const bool present = e.kind == Kind::RadioPresent;
                s.at(e.time, [board, present] { board->radio().set_present(present); });
                break;
            }
            case Kind::GpsUnplug:
            case Kind::GpsPlug: {
                const bool plug = e.kind == Kind::GpsPlug;
                s.at(e.time, [gps, plug] { plug ? gps->plug() : gps->unplug(); });
                break;
            }
            case Kind::AltimeterAbsent:
            case Kind::AltimeterPresent: {
                const bool present = e.kind == Kind::AltimeterPresent;
                s.at(e.time, [board, present] { board->altimeter().set_present(present); });
                break;
            }
            case Kind::AltimeterPowerCycle:
                s.at(e.time, [board] { board->altimeter().power_cycle(); });
                break;
            case Kind::AltimeterSet: {
                const auto metres = e.metres, celsius = e.celsius;
                s.at(e.time, [board, metres, celsius] {
                    if (metres) board->altimeter().set_altitude_m(*metres);
                    if (celsius) board->altimeter().set_temperature_c(*celsius);
                });
                break;
            }
            case Kind::Inject: {
                sim::LoraPacket p{};
                p.freq_hz = 915000000;
                p.sf = 7;
                p.bw_hz = 125000;
                p.cr = 1;
                p.explicit_header = true;
                p.crc = e.inject.crc != sim::InjectSpec::Crc::None;
                p.power_dbm = 17;
                p.payload = e.inject.payload;
                s.inject(e.time, p, e.inject.crc != sim::InjectSpec::Crc::Bad);
                break;
            }
            case Kind::Air: {
                const auto loss = e.air.loss, corrupt = e.air.corrupt;
                s.at(e.time, [&s, loss, corrupt] {
                    s.air().set_probabilities(loss.value_or(s.air().settings().loss),
                                              corrupt.value_or(s.air().settings().corrupt));
                });
                break;
            }
        }
    }
}

volatile std::sig_atomic_t g_interrupted = 0;
void on_sigint(int) { g_interrupted = 1; }

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "linksim: " << message << "\n(linksim --help lists the options)\n";
    std::exit(2);
}

// An output destination: "-" is standard output, anything else a file.
std::ostream* open_dest(const std::string& dest, std::unique_ptr<std::ofstream>& holder, const char* what) {
    if (dest == "-") return &std::cout;
    holder = std::make_unique<std::ofstream>(dest, std::ios::out | std::ios::trunc);
    if (!*holder) {
        std::cerr << "linksim: cannot write the " << what << " to " << dest << ": " << std::strerror(errno)
                  << "\n";
        std::exit(1);
    }
    return holder.get();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<sim::BoardSpec> boards;
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, sim::AltimeterSpec>> altimeters;
    sim::Time duration = 0;
    bool have_duration = false;
    std::string pace;
    bool fast_forward = true;
    bool summary = false;
    bool strict = false;
    std::vector<std::pair<std::string, int>> gdb_ports;
    std::string air_log, trace;
    sim::AirSettings air_settings;
    sim::Time bad_crc_period = 0;
    std::vector<std::pair<std::string, std::string>> consoles;  // board, destination
    std::vector<std::pair<std::string, double>> console_bauds;
    std::vector<std::pair<std::string, std::string>> gps_sources;
    std::vector<std::pair<std::string, double>> clock_offsets;

    auto value_of = [&](int& i, const char* opt) -> std::string {
        const std::string a = argv[i];
        const std::string prefix = std::string(opt) + "=";
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
        if (i + 1 >= argc) usage_error(std::string(opt) + " needs a value");
        return argv[++i];
    };
    auto is_opt = [&](const std::string& a, const char* opt) {
        return a == opt || a.rfind(std::string(opt) + "=", 0) == 0;
    };

    // linksim run FILE: the file's settings first, options after it on top.
    int first_option = 1;
    std::optional<sim::ScenarioFile> scenario;
    if (argc >= 2 && std::string(argv[1]) == "run") {
        if (argc < 3) usage_error("run needs a scenario file");
        try {
            scenario = sim::load_scenario_file(argv[2]);
        } catch (const sim::ScenarioError& e) {
            std::cerr << "linksim: " << e.what() << "\n";
            return 2;
        }
        first_option = 3;
        const sim::ScenarioFile& f = *scenario;
        if (f.duration) {
            duration = *f.duration;
            have_duration = true;
        }
        pace = f.pace;
        fast_forward = f.fast_forward;
        air_log = f.air_log;
        trace = f.trace;
        if (f.air.loss) air_settings.loss = *f.air.loss;
        if (f.air.corrupt) air_settings.corrupt = *f.air.corrupt;
        if (f.air.seed) air_settings.seed = *f.air.seed;
        for (const sim::BoardEntry& e : f.boards) {
            sim::BoardSpec spec(e.name, e.image, e.radio_absent);
            spec.gps = e.gps;
            if (e.altimeter_follows_gps) {
                spec.altimeter.set = true;
                spec.altimeter.follows_gps = true;
                spec.altimeter.celsius = e.altimeter.celsius.value_or(20.0);
            } else if (e.altimeter.absent) {
                spec.altimeter = {true, true, 0, 0};
            } else if (e.altimeter.metres || e.altimeter.celsius) {
                spec.altimeter = {true, false, e.altimeter.metres.value_or(0.0),
                                  e.altimeter.celsius.value_or(20.0)};
            }
            spec.clock_ppm = e.clock_ppm;
            if (!spec.gps.empty()) {
                try {
                    (void)sim::parse_gps_source(spec.gps);
                } catch (const std::invalid_argument& ex) {
                    std::cerr << "linksim: " << f.path << ":" << e.line << ": " << ex.what() << "\n";
                    return 2;
                }
            }
            boards.push_back(spec);
            if (!e.console.empty()) consoles.push_back({e.name, e.console});
            if (e.console_baud) console_bauds.push_back({e.name, *e.console_baud});
            if (e.gdb_port) gdb_ports.push_back({e.name, *e.gdb_port});
        }
    }

    for (int i = first_option; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << usage();
            return 0;
        } else if (is_opt(a, "--gdb")) {
            const std::string v = value_of(i, "--gdb");
            const auto eq = v.find('=');
            char* end = nullptr;
            const long port = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 10);
            if (eq == std::string::npos || eq == 0 || !end || *end || port < 0 || port > 65535)
                usage_error("--gdb: '" + v + "' should be NAME=PORT (0 .. 65535)");
            gdb_ports.push_back({v.substr(0, eq), static_cast<int>(port)});
        } else if (a == "--strict") {
            strict = true;
        } else if (a == "--summary") {
            summary = true;
        } else if (a == "--no-fast-forward") {
            fast_forward = false;
        } else if (is_opt(a, "--for")) {
            const std::string v = value_of(i, "--for");
            if (!sim::parse_duration(v, duration))
                usage_error("--for: '" + v + "' is not a duration (500ms, 12s, 5m, 1h)");
            have_duration = true;
        } else if (is_opt(a, "--pace")) {
            pace = value_of(i, "--pace");
            if (pace != "realtime" && pace != "fast")
                usage_error("--pace: '" + pace + "' is neither realtime nor fast");
        } else if (is_opt(a, "--radio")) {
            const std::string v = value_of(i, "--radio");
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || v.substr(eq + 1) != "absent")
                usage_error("--radio: '" + v + "' should be NAME=absent");
            absent.push_back(v.substr(0, eq));
        } else if (is_opt(a, "--altimeter")) {
            const std::string v = value_of(i, "--altimeter");
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                usage_error("--altimeter: '" + v + "' should be NAME=METRES,CELSIUS or NAME=absent");
            sim::AltimeterSpec spec;
            std::string error;
            if (!sim::parse_altimeter(v.substr(eq + 1), spec, error))
                usage_error("--altimeter " + v.substr(0, eq) + ": " + error);
            altimeters.push_back({v.substr(0, eq), spec});
        } else if (is_opt(a, "--console")) {
            const std::string v = value_of(i, "--console");
            const auto eq = v.find('=');
            if (v.empty() || eq == 0) usage_error("--console: '" + v + "' should be NAME or NAME=DEST");
            consoles.push_back({v.substr(0, eq), eq == std::string::npos ? "-" : v.substr(eq + 1)});
        } else if (is_opt(a, "--console-baud")) {
            const std::string v = value_of(i, "--console-baud");
            const auto eq = v.find('=');
            char* end = nullptr;
            const double baud = eq == std::string::npos ? 0 : std::strtod(v.c_str() + eq + 1, &end);
            if (eq == std::string::npos || eq == 0 || !end || *end || !(baud >= 50 && baud <= 10e6))
                usage_error("--console-baud: '" + v + "' should be NAME=BAUD (50 .. 10000000)");
            console_bauds.push_back({v.substr(0, eq), baud});
        } else if (is_opt(a, "--clock-ppm")) {
            const std::string v = value_of(i, "--clock-ppm");
            const auto eq = v.find('=');
            char* end = nullptr;
            const double ppm = eq == std::string::npos ? 0 : std::strtod(v.c_str() + eq + 1, &end);
            if (eq == std::string::npos || eq == 0 || !end || *end || !(ppm > -50000 && ppm < 50000))
                usage_error("--clock-ppm: '" + v + "' should be NAME=PPM (-50000 .. 50000)");
            clock_offsets.push_back({v.substr(0, eq), ppm});
        } else if (is_opt(a, "--gps")) {
            const std::string v = value_of(i, "--gps");
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                usage_error("--gps: '" + v + "' should be NAME=SOURCE");
            try {
                (void)sim::parse_gps_source(v.substr(eq + 1));
            } catch (const std::invalid_argument& e) {
                usage_error("--gps " + v.substr(0, eq) + ": " + e.what());
            }
            gps_sources.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (is_opt(a, "--air")) {
            try {
                air_settings = sim::parse_air_settings(value_of(i, "--air"));
            } catch (const std::invalid_argument& e) {
                usage_error(std::string("--air: ") + e.what());
            }
        } else if (is_opt(a, "--inject-bad-crc")) {
            const std::string v = value_of(i, "--inject-bad-crc");
            if (!sim::parse_duration(v, bad_crc_period) || bad_crc_period < sim::SEC / 10)
                usage_error("--inject-bad-crc: '" + v + "' should be a period of at least 100ms");
        } else if (is_opt(a, "--air-log")) {
            air_log = value_of(i, "--air-log");
        } else if (is_opt(a, "--trace")) {
            trace = value_of(i, "--trace");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            const auto eq = a.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == a.size())
                usage_error("'" + a + "' is not NAME=IMAGE");
            const std::string name = a.substr(0, eq);
            for (const auto& b : boards)
                if (b.name == name) usage_error("two boards are called '" + name + "'");
            sim::BoardSpec spec;
            spec.name = name;
            spec.image_path = a.substr(eq + 1);
            boards.push_back(spec);
        }
    }
    if (boards.empty()) usage_error("no board given");
    for (const std::string& n : absent) {
        bool found = false;
        for (auto& b : boards)
            if (b.name == n) b.radio_absent = found = true;
        if (!found) usage_error("--radio " + n + "=absent: there is no board called '" + n + "'");
    }

    for (const auto& [n, spec] : altimeters) {
        bool found = false;
        for (auto& b : boards)
            if (b.name == n) {
                b.altimeter = spec;
                found = true;
            }
        if (!found) usage_error("--altimeter " + n + ": there is no board called '" + n + "'");
    }

    auto check_board = [&](const std::string& n, const char* opt) {
        for (const auto& b : boards)
            if (b.name == n) return;
        usage_error(std::string(opt) + " " + n + ": there is no board called '" + n + "'");
    };
    for (const auto& c : consoles) check_board(c.first, "--console");
    for (const auto& c : console_bauds) check_board(c.first, "--console-baud");
    for (const auto& [name, ppm] : clock_offsets) {
        check_board(name, "--clock-ppm");
        for (auto& b : boards)
            if (b.name == name) b.clock_ppm = ppm;
    }
    for (const auto& [name, source] : gps_sources) {
        check_board(name, "--gps");
        for (auto& b : boards)
            if (b.name == name) b.gps = source;
    }

    std::unique_ptr<sim::Simulation> simulation;
    try {
        simulation = std::make_unique<sim::Simulation>(boards, air_settings);
    } catch (const std::exception& e) {
        std::cerr << "linksim: " << e.what() << "\n";
        return 1;
    }

    std::unique_ptr<std::ofstream> air_file, trace_file;
    if (!air_log.empty()) {
        std::ostream* out = open_dest(air_log, air_file, "air log");
        simulation->on_air_report = [out](const sim::Air::Report& r) {
            *out << sim::air_log_line(r.sent.packet, &r) << '\n';
        };
    }
    if (!trace.empty()) {
        std::ostream* out = open_dest(trace, trace_file, "trace");
        simulation->on_trace = [out](const std::string& line) { *out << line << '\n'; };
    }
    static unsigned long long diagnostics = 0;  // misuse and model gaps: what --strict counts
    simulation->on_diagnostic = [](const sim::Diagnostic& d, std::uint32_t pc) {
        if (d.channel == sim::Channel::Notice) {  // for the user, not a fault of the firmware
            std::fprintf(stderr, "linksim: %s at %s s: %s: %s\n", d.board.c_str(),
                         sim::format_seconds(d.time).c_str(), d.source.c_str(), d.message.c_str());
            return;
        }
        ++diagnostics;
        std::fprintf(stderr, "linksim: %s at %s s, pc 0x%08x: %s %s: %s\n", d.board.c_str(),
                     sim::format_seconds(d.time).c_str(), pc,
                     d.channel == sim::Channel::Misuse ? "misuse" : "model gap", d.source.c_str(),
                     d.message.c_str());
    };
    const bool realtime = pace.empty() ? isatty(STDOUT_FILENO) != 0 : pace == "realtime";
    simulation->set_realtime(realtime);
    simulation->set_fast_forward(fast_forward);
    if (scenario) schedule_events(*simulation, *scenario);
    for (const auto& [name, port] : gdb_ports) {
        check_board(name, "--gdb");
        try {
            const int p = simulation->attach_gdb(name, port);
            std::fprintf(stderr, "linksim: gdb server for %s on 127.0.0.1:%d\n", name.c_str(), p);
        } catch (const sim::SimulationError& e) {
            std::cerr << "linksim: " << e.what() << "\n";
            return 1;
        }
    }

    for (const auto& [name, source] : gps_sources) {
        const sim::GpsReceiver* g = simulation->gps(name);
        if (g && !g->pty_path().empty())
            std::fprintf(stderr, "linksim: GPS receiver of %s on %s\n", name.c_str(), g->pty_path().c_str());
    }

    std::vector<std::unique_ptr<ConsoleSink>> sinks;
    for (const auto& [name, dest] : consoles) {
        sinks.push_back(std::make_unique<ConsoleSink>(name, dest));
        ConsoleSink* sink = sinks.back().get();
        sink->set_flush(realtime);  // a live console shows each byte as it arrives
        simulation->find(name)->console().on_byte = [sink](std::uint8_t b, sim::Time) { sink->put(b); };
    }
    for (const auto& [name, baud] : console_bauds) simulation->find(name)->console().set_baud(baud);

    std::signal(SIGINT, on_sigint);
    const sim::Time until = have_duration ? duration : ~sim::Time{0};
    if (bad_crc_period != 0) {
        // Explicit-header packets with a payload CRC that fails, at the
        // channel the images use, spread between their packets.
        const sim::Time last = have_duration ? duration : 24 * 3600 * sim::SEC;
        for (sim::Time t = bad_crc_period / 2; t < last; t += bad_crc_period) {
            sim::LoraPacket p{};
            p.freq_hz = 915000000;
            p.sf = 7;
            p.bw_hz = 125000;
            p.cr = 1;
            p.explicit_header = true;
            p.crc = true;
            p.power_dbm = 17;
            const std::string text = "BAD CRC";
            p.payload.assign(text.begin(), text.end());
            simulation->inject(t, p, false);
        }
    }
    try {
        simulation->run(until, [] { return g_interrupted != 0; });
    } catch (const sim::SimulationError& e) {
        std::cout.flush();
        std::cerr << "linksim: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    if (strict && diagnostics != 0) {
        std::fprintf(stderr, "linksim: --strict: %llu misuse or model-gap reports\n", diagnostics);
        return 3;
    }
    if (summary || g_interrupted) {
        std::fprintf(stderr, "\nlinksim: %s s simulated, %llu packets sent, %llu received, %llu missed\n",
                     sim::format_seconds(simulation->now()).c_str(),
                     static_cast<unsigned long long>(simulation->packets_sent()),
                     static_cast<unsigned long long>(simulation->receptions()),
                     static_cast<unsigned long long>(simulation->misses()));
    }
    return 0;
}
