// How a linksim run ends when something goes wrong around it, through the
// commands a user types: an output that cannot take what is written (a full
// disk, a closed pipe, a file deleted or over its size limit), a signal
// (Ctrl-C, SIGTERM, SIGHUP), a stopped process, a pattern that would take a
// backtracking engine forever, and `linksim test` on a scenario that never
// ends in time. Every run here is bounded: a child still running after its
// limit is killed and the test fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenario_support.h"

using namespace scenario;
using Clock = std::chrono::steady_clock;

namespace {

std::string folder(const std::string& name) { return fresh_folder("linksim_stops", name); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A command run by bash (`exec` in front: the pid is linksim's own when the
// command is one program), waited for at most `limit_s` seconds.
class Child {
public:
    explicit Child(const std::string& command) : start_(Clock::now()) {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child() {
        if (!ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) const { kill(pid_, sig); }
    // The exit status, -1 for a signal, -2 when it was still running at the
    // limit (then it is killed).
    int wait(double limit_s) {
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (seconds_since(start_) > limit_s) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                ended_ = true;
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    double seconds() const { return seconds_since(start_); }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    Clock::time_point start_;
};

// Waits until `path` has some bytes (the run is going), at most `limit_s`.
bool wait_for_bytes(const std::string& path, double limit_s) {
    const auto start = Clock::now();
    struct stat st {};
    while (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        if (seconds_since(start) > limit_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every line of a JSON-lines output is whole: it ends in a newline and is
// one JSON object. The last "t" (virtual seconds), or -1 for no line.
double check_json_lines(const std::string& what, const std::string& text) {
    if (text.empty()) return -1;
    EXPECT_EQ(text.back(), '\n') << what << " ends in a partial line: ..."
                                 << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    double last = -1;
    for (const std::string& line : lines_of(text)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            ADD_FAILURE() << what << ": not a JSON object: " << line;
            break;
        }
        last = j.value("t", -1.0);
    }
    return last;
}

const std::string LINKSIM_CMD = std::string("exec ") + LINKSIM;

std::string halvyn() { return " halvyn=" + image_path("halvyn.hex"); }
std::string corvel() { return " corvel=" + image_path("corvel.elf"); }

// ---------------------------------------------------------------- outputs --

struct FullOutput {
    const char* name;
    std::string args;  // after linksim; the output goes to /dev/full
    std::string line;  // the one line on standard error
};

void PrintTo(const FullOutput& c, std::ostream* os) { *os << c.name; }

class OutputOnFullDevice : public testing::TestWithParam<FullOutput> {};

// Nothing is lost silently: one line naming the output, exit status 1, and
// nothing else said (no summary, no expectation lines).
TEST_P(OutputOnFullDevice, EndsTheRunWithOneLineAndStatusOne) {
    const std::string dir = folder(GetParam().name);
    Child run(LINKSIM_CMD + " --for 3s --pace fast --summary " + GetParam().args + halvyn() + corvel() +
              " 2>" + dir + "/err");
    EXPECT_EQ(run.wait(120), 1);
    EXPECT_EQ(read_file(dir + "/err"), "linksim: " + GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Linksim, OutputOnFullDevice,
    testing::Values(
        FullOutput{"AirLog", "--air-log /dev/full",
                   "cannot write the air log to /dev/full: No space left on device"},
        FullOutput{"Trace", "--trace /dev/full",
                   "cannot write the trace to /dev/full: No space left on device"},
        FullOutput{"ConsoleFile", "--console corvel=/dev/full",
                   "cannot write the console of corvel to /dev/full: No space left on device"},
        FullOutput{"AirLogOnStandardOutput", "--air-log - >/dev/full",
                   "cannot write the air log to standard output: No space left on device"},
        FullOutput{"ConsoleOnStandardOutput", "--console corvel >/dev/full",
                   "cannot write the console of corvel to standard output: No space left on device"},
        FullOutput{"TraceOnStandardOutput", "--trace - >/dev/full",
                   "cannot write the trace to standard output: No space left on device"},
        FullOutput{"Capture", "--pcap /dev/full",
                   "cannot write the capture to /dev/full: No space left on device"},
        FullOutput{"Vcd", "--vcd /dev/full", "cannot write the VCD to /dev/full: No space left on device"}),
    [](const testing::TestParamInfo<FullOutput>& i) { return std::string(i.param.name); });

// A reader that stops reading: `| head -1` takes the first line and goes.
// With SIGPIPE ignored (as some shells and services leave it) the write
// fails with EPIPE; with it at its default linksim still says so. Either
// way the hour-long run ends at once, and the line head got is whole.
TEST(LinksimOutputs, ClosedPipeEndsTheRunPromptly) {
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
        const std::string dir = folder(std::string("pipe") + (ignored ? "_ignored" : ""));
        Child run(std::string(ignored ? "trap '' PIPE; " : "") + LINKSIM +
                  " --for 1h --pace fast --air-log -" + halvyn() + " 2>" + dir + "/err | head -1 >" + dir +
                  "/out; echo ${PIPESTATUS[0]} >" + dir + "/status");
        ASSERT_EQ(run.wait(60), 0) << "still running: the closed pipe went unnoticed";
        EXPECT_EQ(read_file(dir + "/status"), "1\n");
        EXPECT_EQ(read_file(dir + "/err"),
                  "linksim: cannot write the air log to standard output: Broken pipe\n");
        const std::string out = read_file(dir + "/out");
        EXPECT_EQ(lines_of(out).size(), 1u) << out;
        EXPECT_GT(check_json_lines("head's line", out), 0);
    }
}

// A file that can take only so much (a disk filling up, here the file-size
// limit): the run ends with one line, and the file holds whole lines only,
// the one the limit cut taken back off.
TEST(LinksimOutputs, FileThatFillsUpKeepsWholeLines) {
    struct Case {
        const char* option;
        const char* what;
    };
    for (const Case& c : {Case{"--air-log", "the air log"}, Case{"--trace", "the trace"}}) {
        SCOPED_TRACE(c.option);
        const std::string dir = folder(std::string("fsize") + c.option);
        const std::string file = dir + "/out.jsonl";
        // 20 KiB (ulimit -f counts KiB): a few dozen lines, the last one
        // crossing the limit.
        Child run("ulimit -f 20; " + LINKSIM_CMD + " --for 1h --pace fast " + c.option + " " + file +
                  halvyn() + corvel() + " 2>" + dir + "/err");
        EXPECT_EQ(run.wait(60), 1);
        EXPECT_EQ(read_file(dir + "/err"),
                  "linksim: cannot write " + std::string(c.what) + " to " + file + ": File too large\n");
        const std::string text = read_file(file);
        EXPECT_GT(text.size(), 10000u);
        EXPECT_LE(text.size(), 20u * 1024);
        EXPECT_GT(check_json_lines(c.option, text), 0);
    }
}

// A file deleted under the run: what is written to it goes nowhere, so the
// run stops and says so.
TEST(LinksimOutputs, DeletedFileEndsTheRun) {
    const std::string dir = folder("deleted");
    const std::string file = dir + "/air.jsonl";
    Child run(LINKSIM_CMD + " --for 1h --pace fast --air-log " + file + halvyn() + corvel() + " 2>" + dir +
              "/err");
    ASSERT_TRUE(wait_for_bytes(file, 60));
    std::remove(file.c_str());
    EXPECT_EQ(run.wait(60), 1);
    EXPECT_EQ(read_file(dir + "/err"),
              "linksim: cannot write the air log to " + file + ": the file was deleted\n");
}

// ---------------------------------------------------------------- signals --

struct StopSignal {
    const char* name;
    int signal;
};

void PrintTo(const StopSignal& s, std::ostream* os) { *os << s.name; }

class StopSignals : public testing::TestWithParam<StopSignal> {};

// SIGTERM and SIGHUP end a run as Ctrl-C does: between two slices, every
// file flushed to its last whole line, the summary on standard error, exit
// status 0. The air log is as far on as the trace (none of it left in a
// buffer).
TEST_P(StopSignals, EndWithWholeLinesAndTheSummary) {
    const std::string dir = folder(GetParam().name);
    Child run(LINKSIM_CMD + " --for 1h --pace fast --air-log " + dir + "/air.jsonl --trace " + dir +
              "/trace.jsonl --console corvel=" + dir + "/console" + halvyn() + corvel() + " 2>" + dir +
              "/err");
    ASSERT_TRUE(wait_for_bytes(dir + "/air.jsonl", 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(GetParam().signal);
    EXPECT_EQ(run.wait(30), 0);
    const std::string err = read_file(dir + "/err");
    EXPECT_NE(err.find(" s simulated, "), std::string::npos) << err;
    EXPECT_NE(err.find("  corvel: "), std::string::npos) << err;
    const double air = check_json_lines("air log", read_file(dir + "/air.jsonl"));
    const double trace = check_json_lines("trace", read_file(dir + "/trace.jsonl"));
    EXPECT_GT(air, 0);
    // Halvyn sends every 1.28 s: the last packet is within that of the
    // trace's last line.
    EXPECT_GT(air, trace - 1.5) << "the air log stopped behind the trace";
    const std::string console = read_file(dir + "/console");
    EXPECT_NE(console.find("$ABCDEFGHI"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Linksim, StopSignals,
                         testing::Values(StopSignal{"SIGINT", SIGINT}, StopSignal{"SIGTERM", SIGTERM},
                                         StopSignal{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<StopSignal>& i) {
                             return std::string(i.param.name);
                         });

// Ctrl-C while the air log's reader takes nothing (the pipe full, the run
// waiting to write): the run ends within a couple of seconds, saying that
// what it held was not written.
TEST(LinksimSignals, CtrlCWithAReaderThatDoesNotRead) {
    const std::string dir = folder("stalled");
    // The reader holds the pipe without reading until linksim has ended.
    Child run("(" + std::string(LINKSIM) + " --for 1h --pace fast --air-log -" + halvyn() + " 2>" + dir +
              "/err & echo $! >" + dir + "/pid; wait $!; echo $? >" + dir + "/status) | (until [ -s " + dir +
              "/status ]; do sleep 0.05; done)");
    ASSERT_TRUE(wait_for_bytes(dir + "/pid", 30));
    const pid_t linksim = std::stoi(read_file(dir + "/pid"));
    // However the test ends, linksim does not stay behind (then the reader
    // ends too).
    struct Reap {
        pid_t pid;
        ~Reap() { kill(pid, SIGKILL); }
    } reap{linksim};
    // Long enough for the pipe to fill: a few hundred packets.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(linksim, SIGINT);
    ASSERT_TRUE(wait_for_bytes(dir + "/status", 30)) << "Ctrl-C went unnoticed while the run waited to write";
    EXPECT_EQ(run.wait(30), 0);
    EXPECT_EQ(read_file(dir + "/status"), "1\n");
    EXPECT_EQ(read_file(dir + "/err"),
              "linksim: cannot write the air log to standard output: its reader took nothing "
              "for a second after the run was stopped\n");
}

// A run that waits for gdb to connect is stopped by Ctrl-C as any other.
TEST(LinksimSignals, CtrlCWhileWaitingForTheDebugger) {
    const std::string dir = folder("gdb_wait");
    Child run(LINKSIM_CMD + " --gdb corvel=0" + corvel() + " 2>" + dir + "/err");
    ASSERT_TRUE(wait_for_bytes(dir + "/err", 60));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(30), 0) << "Ctrl-C went unnoticed while the run waited for gdb";
    const std::string err = read_file(dir + "/err");
    EXPECT_NE(err.find("linksim: 0.000000000 s simulated, 0 packets sent"), std::string::npos) << err;
}

// Stopped at 3 s of a 60-s run, an expectation for the whole run was not
// tried: it is "not reached", not failed, and the exit status is 0.
TEST(LinksimSignals, CtrlCLeavesAWholeRunExpectationUnchecked) {
    const std::string dir = folder("unreached");
    write_file(dir + "/link.toml",
               "duration = \"60s\"\n[[board]]\nname = \"halvyn\"\nimage = \"" + image_path("halvyn.hex") +
                   "\"\n[[board]]\nname = \"corvel\"\nimage = \"" + image_path("corvel.elf") +
                   "\"\nconsole = \"-\"\n[[expect]]\nboard = \"corvel\"\nreceived_at_least = 40\n");
    Child run(LINKSIM_CMD + " run " + dir + "/link.toml --pace realtime >" + dir + "/out 2>" + dir + "/err");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(30), 0);
    const std::string err = read_file(dir + "/err");
    EXPECT_NE(err.find(dir + "/link.toml:9: expectation not reached at "), std::string::npos) << err;
    EXPECT_NE(err.find(": received_at_least 40 on corvel; seen: the run was stopped at "), std::string::npos)
        << err;
    EXPECT_EQ(err.find("expectation failed"), std::string::npos) << err;
}

// Paced to the wall clock, a run stopped for 4 s (SIGSTOP, as a debugger or
// Ctrl-Z does) goes on at its pace when continued: the packets that fell
// due meanwhile are not sent in a burst. Halvyn sends every 1.28 s; each
// air-log line is read as it arrives.
TEST(LinksimSignals, StoppedPacedRunResumesItsPace) {
    const std::string dir = folder("sigstop");
    const std::string fifo = dir + "/air";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child run(LINKSIM_CMD + " --for 30s --pace realtime --air-log -" + halvyn() + " >" + fifo + " 2>" + dir +
              "/err");
    FILE* in = std::fopen(fifo.c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::vector<double> arrivals;
    const auto start = Clock::now();
    char line[8192];
    while (arrivals.size() < 8 && std::fgets(line, sizeof line, in)) {
        arrivals.push_back(seconds_since(start));
        if (arrivals.size() == 2) {
            run.signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(4));
            run.signal(SIGCONT);
        }
    }
    std::fclose(in);
    run.signal(SIGINT);
    run.wait(30);
    ASSERT_EQ(arrivals.size(), 8u);
    // After the stop: the lines come one packet period apart, as before it.
    for (std::size_t k = 3; k < arrivals.size(); ++k)
        EXPECT_GT(arrivals[k] - arrivals[k - 1], 0.6) << "line " << k << " came in a burst after the stop";
    EXPECT_GT(arrivals[2] - arrivals[1], 3.5) << "nothing was sent while the run was stopped";
}

// -------------------------------------------------- patterns and timeouts --

// A pattern that takes a backtracking engine exponential time on Corvel's
// console (runs of capitals and '$', no '#') is decided in time linear in the
// console: the 60-s run passes it and ends.
TEST(LinksimPatterns, NestedRepetitionIsDecidedInBoundedTime) {
    const std::string dir = folder("nested");
    write_file(dir + "/nested.toml",
               "duration = \"60s\"\n[[board]]\nname = \"halvyn\"\nimage = \"" + image_path("halvyn.hex") +
                   "\"\n[[board]]\nname = \"corvel\"\nimage = \"" + image_path("corvel.elf") +
                   "\"\n[[expect]]\nboard = \"corvel\"\nconsole_never_matches = "
                   "\"([A-Z$]+)+#\"\n[[expect]]\nboard = \"corvel\"\nconsole_matches = "
                   "\"([A-Z$]+)+I\\\\$ABC\"\n");
    Child run(LINKSIM_CMD + " run " + dir + "/nested.toml --pace fast --show-expectations 2>" + dir + "/err");
    ASSERT_EQ(run.wait(120), 0) << read_file(dir + "/err");
    const std::string err = read_file(dir + "/err");
    EXPECT_NE(err.find("nested.toml:8: expectation passed at 60 s: console_never_matches"), std::string::npos)
        << err;
    EXPECT_NE(err.find("nested.toml:11: expectation passed at "), std::string::npos) << err;
}

// `linksim test --timeout`: a scenario still running at its limit fails with
// the limit named, and its linksim is killed (its air log stops growing).
TEST(LinksimTestTimeout, KillsAScenarioThatRunsTooLong) {
    const std::string dir = folder("timeout");
    const std::string air = dir + "/air.jsonl";
    write_file(dir + "/long.toml",
               "duration = \"24h\"\nair_log = \"" + air + "\"\n[[board]]\nname = \"halvyn\"\nimage = \"" +
                   image_path("halvyn.hex") + "\"\n[[expect]]\nboard = \"halvyn\"\nnever_reset = true\n");
    Child test(LINKSIM_CMD + " test " + dir + "/long.toml --timeout 2s >" + dir + "/out 2>&1");
    EXPECT_EQ(test.wait(60), 4);
    EXPECT_LT(test.seconds(), 30);
    const std::string out = read_file(dir + "/out");
    EXPECT_EQ(out.rfind("FAIL " + dir + "/long.toml (", 0), 0u) << out;
    EXPECT_NE(out.find("\n    timed out: still running after 2 s (--timeout); linksim was killed\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0 passed, 1 failed\n"), std::string::npos) << out;
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(air.c_str(), &before), 0) << "the scenario never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(stat(air.c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size) << "the scenario's linksim is still running";
}

// Ctrl-C on `linksim test` (the scenarios' processes are in groups of their
// own, out of the terminal's reach) kills what runs and says so.
TEST(LinksimTestTimeout, CtrlCStopsTheScenariosItRuns) {
    const std::string dir = folder("test_ctrl_c");
    const std::string air = dir + "/air.jsonl";
    write_file(dir + "/long.toml", "duration = \"24h\"\nair_log = \"" + air +
                                       "\"\n[[board]]\nname = \"halvyn\"\nimage = \"" +
                                       image_path("halvyn.hex") + "\"\n");
    Child test(LINKSIM_CMD + " test " + dir + "/long.toml >" + dir + "/out 2>" + dir + "/err");
    ASSERT_TRUE(wait_for_bytes(air, 60));
    test.signal(SIGINT);
    EXPECT_EQ(test.wait(30), 130);
    EXPECT_EQ(read_file(dir + "/err"), "linksim test: stopped by Interrupt: 1 of 1 scenarios not finished\n");
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(air.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(stat(air.c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size) << "the scenario's linksim is still running";
}

// Killed outright (SIGKILL: a CI job's time limit), `linksim test` takes
// its scenarios' processes with it.
TEST(LinksimTestTimeout, KilledOutrightItsScenariosGoToo) {
    const std::string dir = folder("test_killed");
    const std::string air = dir + "/air.jsonl";
    write_file(dir + "/long.toml", "duration = \"24h\"\nair_log = \"" + air +
                                       "\"\n[[board]]\nname = \"halvyn\"\nimage = \"" +
                                       image_path("halvyn.hex") + "\"\n");
    Child test(LINKSIM_CMD + " test " + dir + "/long.toml >/dev/null 2>&1");
    ASSERT_TRUE(wait_for_bytes(air, 60));
    test.signal(SIGKILL);
    EXPECT_EQ(test.wait(30), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(air.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(stat(air.c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size) << "the scenario's linksim is still running";
}

TEST(LinksimTestTimeout, RefusesATimeoutThatIsNotOne) {
    struct Case {
        const char* args;
        const char* message;
    };
    for (const Case& c : {Case{"--timeout 0s", "linksim test: --timeout: 0s leaves no time to run"},
                          Case{"--timeout soon", "linksim test: --timeout: 'soon' is not a duration"},
                          Case{"--timeout", "linksim test: --timeout needs a value"}}) {
        const Shell r =
            shell(std::string(LINKSIM) + " test " + LINK_SOURCE_DIR + "/scenarios " + c.args + " 2>&1");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
    }
}

}  // namespace
