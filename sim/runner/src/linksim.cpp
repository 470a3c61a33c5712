// linksim: runs firmware images on simulated PIC32MX470 boards that share
// one radio medium.
//
//   linksim [options] NAME=IMAGE [NAME=IMAGE ...]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulation.h"

namespace {

// Turns the command line into a list of boards, builds one simulation from them and runs it until
// its time is up or Ctrl-C arrives. Options that name a board are kept aside while parsing and
// matched afterwards, so they may stand before or after the board they mean. The logs and
// diagnostics are hooked in as callbacks between construction and the run. The exit status is 2
// for a bad command line, 1 for an output file or simulation that fails, and 0 otherwise, Ctrl-C
// included.
const char USAGE[] =
    "usage: linksim [options] NAME=IMAGE [NAME=IMAGE ...]\n"
    "\n"
    "Runs each IMAGE (Intel HEX or ELF, as a programmer flashes it) on a simulated\n"
    "PIC32MX470F512H board called NAME; all boards share one radio medium.\n"
    "\n"
    "options:\n"
    "  --for DURATION        simulated time to run (500ms, 12s, 5m, 1h); default: until Ctrl-C\n"
    "  --pace realtime|fast  keep step with the wall clock, or run as fast as possible\n"
    "                        (default: realtime when standard output is a terminal)\n"
    "  --radio NAME=absent   no radio answers on board NAME\n"
    "  --altimeter NAME=METRES,CELSIUS | NAME=absent\n"
    "                        the altitude and temperature board NAME's MPL3115A2\n"
    "                        measures, or no altimeter on its I2C bus\n"
    "  --air-log DEST        one JSON line per packet put on the air: a file, or - for\n"
    "                        standard output\n"
    "  --trace DEST          one JSON line per event: radio reset and chip-select edges,\n"
    "                        exceptions, chip resets\n"
    "  -h, --help            this text\n";

// Written by the signal handler and polled by the stop test given to run(). A volatile
// sig_atomic_t is what the language lets a handler write; printing or freeing memory there would
// not be allowed.
volatile std::sig_atomic_t g_interrupted = 0;
void on_sigint(int) { g_interrupted = 1; }

// Callers rely on this never returning: value_of() goes on to argv[++i], which is in range only
// because a missing value has ended the process here.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "linksim: " << message << "\n(linksim --help lists the options)\n";
    std::exit(2);
}

// An output destination: "-" is standard output, anything else a file.
std::ostream* open_dest(const std::string& dest, std::unique_ptr<std::ofstream>& holder, const char* what) {
    // The stream returned is borrowed: for a file, holder owns it and must stay alive while
    // anything still writes; for "-", holder is left as it was. An existing file is truncated.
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
    std::string air_log, trace;

    // Accepts both --for=12s and --for 12s. In the second form i, taken by reference, moves on to
    // the value so that the loop does not read it as an argument of its own. Only the option's own
    // '=' is cut off, so --radio=corvel=absent yields corvel=absent.
    auto value_of = [&](int& i, const char* opt) -> std::string {
        const std::string a = argv[i];
        const std::string prefix = std::string(opt) + "=";
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
        if (i + 1 >= argc) usage_error(std::string(opt) + " needs a value");
        return argv[++i];
    };
    // Compares the whole name, or the name followed by '=', not a bare prefix, so --forever is not
    // taken for --for.
    auto is_opt = [&](const std::string& a, const char* opt) {
        return a == opt || a.rfind(std::string(opt) + "=", 0) == 0;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << USAGE;
            return 0;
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
        } else if (is_opt(a, "--air-log")) {
            air_log = value_of(i, "--air-log");
        } else if (is_opt(a, "--trace")) {
            trace = value_of(i, "--trace");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            // The first '=' splits the argument, so an image path may contain further ones. Names
            // must be unique because --radio and --altimeter find their board by name.
            const auto eq = a.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == a.size())
                usage_error("'" + a + "' is not NAME=IMAGE");
            const std::string name = a.substr(0, eq);
            for (const auto& b : boards)
                if (b.name == name) usage_error("two boards are called '" + name + "'");
            boards.push_back({name, a.substr(eq + 1), false});
        }
    }
    if (boards.empty()) usage_error("no board given");
    for (const std::string& n : absent) {
        bool found = false;
        for (auto& b : boards)
            if (b.name == n) b.radio_absent = found = true;
        if (!found) usage_error("--radio " + n + "=absent: there is no board called '" + n + "'");
    }

    // Applied in command-line order, so when a board is given two altimeters the last one stands.
    for (const auto& [n, spec] : altimeters) {
        bool found = false;
        for (auto& b : boards)
            if (b.name == n) {
                b.altimeter = spec;
                found = true;
            }
        if (!found) usage_error("--altimeter " + n + ": there is no board called '" + n + "'");
    }

    std::unique_ptr<sim::Simulation> simulation;
    try {
        simulation = std::make_unique<sim::Simulation>(boards);
    } catch (const std::exception& e) {
        std::cerr << "linksim: " << e.what() << "\n";
        return 1;
    }

    // The callbacks below keep a raw pointer to their stream, so the owners live in main's scope,
    // beyond the run.
    std::unique_ptr<std::ofstream> air_file, trace_file;
    if (!air_log.empty()) {
        std::ostream* out = open_dest(air_log, air_file, "air log");
        simulation->on_packet = [out](const sim::LoraPacket& p) { *out << sim::air_log_line(p) << '\n'; };
    }
    if (!trace.empty()) {
        std::ostream* out = open_dest(trace, trace_file, "trace");
        simulation->on_trace = [out](const std::string& line) { *out << line << '\n'; };
    }
    // Diagnostics go to standard error, so a log sent to "-" is not mixed with them on standard
    // output.
    simulation->on_diagnostic = [](const sim::Diagnostic& d, std::uint32_t pc) {
        std::fprintf(stderr, "linksim: %s at %s s, pc 0x%08x: %s %s: %s\n", d.board.c_str(),
                     sim::format_seconds(d.time).c_str(), pc,
                     d.channel == sim::Channel::Misuse ? "misuse" : "model gap", d.source.c_str(),
                     d.message.c_str());
    };
    const bool realtime = pace.empty() ? isatty(STDOUT_FILENO) != 0 : pace == "realtime";
    simulation->set_realtime(realtime);

    // Installed only now: while the simulation is being built, Ctrl-C still ends the process at
    // once. From here on it only sets the flag, so main can leave normally and the ofstream
    // destructors flush the logs.
    std::signal(SIGINT, on_sigint);
    const sim::Time until = have_duration ? duration : ~sim::Time{0};
    try {
        simulation->run(until, [] { return g_interrupted != 0; });
    } catch (const sim::SimulationError& e) {
        // Flushed first so that log lines already written to standard output come out before the
        // error message.
        std::cout.flush();
        std::cerr << "linksim: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}
