/*
 * Runs scenario files as separate child processes and turns what they write to standard error, and
 * how they end, into verdicts, printed lines and a JUnit report. run_tests drives it from a single
 * thread: parse makes the options, start forks a child with a pipe, take_line sorts the lines that
 * arrive, and finish reaps the child and sets the verdict. A Running lives as long as its process,
 * while its TestResult, found by index, outlives it and feeds line_of and junit_xml. The signal
 * handler shares one flag with the loop, which looks at it after poll.
 */
#include "sim/cli/test_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <thread>

#include "sim/base/format.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/settings.h"
#include "sim/host/output.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of a run's standard error: its failed expectations (the
// first MAX_DETAILS), the last few other messages, each line cut at
// MAX_LINE bytes. A run that floods it with reports keeps no more.
constexpr std::size_t MAX_DETAILS = 50, MAX_OTHERS = 3, MAX_LINE = 2000;

// Printed by run_tests for --help. The exit statuses and the default time limit are spelled out
// here by hand, so a change to run_tests or TIMEOUT_BASE needs the same change in this text.
const char USAGE[] =
    "usage: linksim test SCENARIO.toml|FOLDER ... [-j N] [--timeout DURATION] [--junit FILE]\n"
    "\n"
    "Runs each scenario file (a folder: its *.toml files) as a test, each in a linksim\n"
    "process of its own (linksim run FILE --pace fast --summary), up to N at once\n"
    "(-j, default: the number of processors), and prints PASS or FAIL for each, with\n"
    "the failed expectations, then a count. A scenario still running after --timeout\n"
    "(wall-clock time; default: 60 s plus its duration, as if it ran at real time) fails,\n"
    "its linksim and what that started killed. --junit FILE writes JUnit XML, one\n"
    "testcase per scenario. Exit status: 0 when none failed, 4 when one did, 2 for a bad\n"
    "argument, 1 when the JUnit file or standard output cannot be written, 128 + the\n"
    "signal's number when Ctrl-C, SIGTERM or SIGHUP stopped it.\n";

// The wall-clock time a scenario may take unless --timeout says: its
// duration as if it ran at real time, plus a minute for starting up. The
// optimised build runs the example scenarios at more than 100 simulated
// seconds a second, the sanitizer build at more than 10, so only a run that
// is stuck comes near it.
constexpr Time TIMEOUT_BASE = 60 * SEC;

// Ctrl-C, SIGTERM and SIGHUP stop the tests: the scenarios' processes (each
// in a process group of its own, so a terminal's Ctrl-C does not reach them)
// are killed here.
volatile std::sig_atomic_t g_stopped = 0;
// Stores the number and nothing else, since very little may be done inside a signal handler.
// run_tests does the killing and reporting once poll returns.
void on_stop(int signal) { g_stopped = signal; }

// A bad argument: thrown by parse and its helpers, caught in run_tests, which prints the text and
// returns 2 before any scenario has started.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Three decimals at most, without trailing zeros: 4.800 gives "4.8", and 600.000 is cut to "600."
// and then to "600". The point stops the trimming, so the zeros of 600 itself stay.
std::string seconds_text(double s) {
    std::string t = strprintf("%.3f", s);
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t.pop_back();
    return t;
}

// Looks at the folder itself, not at folders inside it. The name must not be empty, because back()
// is read; parse has passed it through stat first, which refuses an empty path.
std::vector<std::string> scenarios_in(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d) throw Usage("'" + shown(folder) + "': cannot read the folder: " + std::strerror(errno));
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // A name needs more than the five characters of the suffix, and names that start with a
        // dot are passed over.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0 && name[0] != '.')
            out.push_back(folder + (folder.back() == '/' ? "" : "/") + name);
    }
    closedir(d);
    // readdir gives names in no particular order; sorting makes the run and its report the same
    // from one time to the next.
    std::sort(out.begin(), out.end());
    if (out.empty()) throw Usage("'" + shown(folder) + "': no *.toml scenario files in the folder");
    return out;
}

// Values left at their defaults mean "not given": jobs 0 becomes the processor count at the end of
// parse, an empty junit writes no report, and an unset timeout lets run_tests work out a limit per
// scenario.
struct Options {
    std::vector<std::string> scenarios;
    unsigned jobs = 0;
    std::string junit;
    std::optional<Time> timeout;
};

Time timeout_value(const std::string& text) {
    Time t = 0;
    try {
        t = duration_from_text(text);
    } catch (const SettingError& e) {
        // Turned into a Usage so that a malformed duration ends like other bad arguments, with
        // exit status 2.
        throw Usage(std::string("--timeout: ") + e.what());
    }
    if (t == 0) throw Usage("--timeout: 0s leaves no time to run (give more than 0s)");
    return t;
}

// Scenarios keep the order of the arguments, folders expanded in place, and a path given twice
// runs twice. For a repeated option the last value counts. Branches that are complete in
// themselves end with continue; the two -j forms go on to the number check at the bottom of the
// loop.
Options parse(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const std::string& option) {
            if (i + 1 >= args.size()) throw Usage(option + " needs a value");
            // Moves i on as well, so the loop does not take the option's value for a scenario.
            return args[++i];
        };
        std::string jobs;
        if (a == "-j" || a == "--jobs") {
            jobs = value(a);
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2 && a[2] != '-') {
            // "-j4" gives "4" here. "-j-4" does not match the test above and ends as an unknown
            // option.
            jobs = a.substr(2);
        } else if (a == "--junit") {
            o.junit = value(a);
            if (o.junit.empty()) throw Usage("--junit needs a file name");
            continue;
        } else if (a.rfind("--junit=", 0) == 0) {
            o.junit = a.substr(8);
            if (o.junit.empty()) throw Usage("--junit needs a file name");
            continue;
        } else if (a == "--timeout") {
            o.timeout = timeout_value(value(a));
            continue;
        } else if (a.rfind("--timeout=", 0) == 0) {
            o.timeout = timeout_value(a.substr(10));
            continue;
        } else if (!a.empty() && a[0] == '-') {
            throw Usage("unknown option '" + shown(a) +
                        "' (options: -j N, --timeout DURATION, --junit FILE)");
        } else {
            struct stat st {};
            // Checked while parsing, so a mistyped path stops the command before any scenario has
            // run.
            if (stat(a.c_str(), &st) != 0) throw Usage("'" + shown(a) + "': no such scenario file or folder");
            if (S_ISDIR(st.st_mode)) {
                for (const std::string& f : scenarios_in(a)) o.scenarios.push_back(f);
            } else {
                o.scenarios.push_back(a);
            }
            continue;
        }
        char* end = nullptr;
        // strtol reports overflow through errno alone and does not clear it on success, so an old
        // value would refuse a good number. Text left over, as in "4x", shows in end.
        errno = 0;
        const long n = std::strtol(jobs.c_str(), &end, 10);
        if (jobs.empty() || *end != '\0' || errno != 0 || n < 1 || n > 256)
            throw Usage("-j: '" + shown(jobs) + "' is not a number of processes (1 .. 256)");
        o.jobs = unsigned(n);
    }
    if (o.scenarios.empty()) throw Usage("no scenario given (linksim test SCENARIO.toml|FOLDER ...)");
    // hardware_concurrency may return 0 when it cannot tell; with no jobs the loop in run_tests
    // would never start a scenario.
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

// One scenario's linksim process and what it has said so far.
struct Running {
    // The place in run_tests' results and scenarios. Entries of the running list are erased as
    // processes end, so their position there says nothing about the scenario.
    std::size_t index;
    pid_t pid = -1;  // and its process group
    int fd = -1;
    // start sets the first; run_tests fills in the deadline afterwards, from the scenario's limit.
    Clock::time_point start, deadline;
    Time timeout = 0;
    std::string partial;  // the line being read
    // Failed expectations beyond MAX_DETAILS, counted but not kept; finish turns them into one
    // closing line.
    std::size_t dropped = 0;
    std::deque<std::string> others;
    bool has_expectations = false;
};

// Sorts one line of the child's standard error: failed or unreached expectations go to the
// result's details, the summary gives the simulated time, the count of failed expectations is
// dropped because the details already tell it, and other text is held in r.others in case finish
// has to explain a stop. The cut comes before the prefix is removed, so a long line that starts
// with "linksim: " keeps 1991 of its bytes plus the dots.
void take_line(Running& r, TestResult& result, std::string line) {
    if (line.size() > MAX_LINE) line = line.substr(0, MAX_LINE) + "...";
    const std::string prefix = "linksim: ";
    if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    // A scenario run as a test runs its whole duration: an expectation it
    // does not reach lies beyond the file's end, a fault of the file.
    if (line.find(": expectation failed at ") != std::string::npos ||
        line.find(": expectation not reached at ") != std::string::npos) {
        if (result.details.size() < MAX_DETAILS) {
            result.details.push_back(line);
        } else {
            ++r.dropped;
        }
        return;
    }
    const auto simulated = line.find(" s simulated, ");
    if (simulated != std::string::npos) {
        // strtod stops at the first character that is not part of a number: "600 s simulated, 4.8
        // s" gives 600.
        result.simulated_s = std::strtod(line.c_str(), nullptr);
        return;
    }
    if (line.empty() || line.find(" expectations failed") != std::string::npos) return;
    r.others.push_back(line);
    if (r.others.size() > MAX_OTHERS) r.others.pop_front();
}

// Returns with the child running and the pipe's read end in r.fd. Throws runtime_error when the
// pipe or the fork fails, which run_tests records as that scenario's failure. Deadline, timeout
// and has_expectations are left to the caller.
Running start(const std::string& linksim, std::size_t index, const std::string& path) {
    Running r;
    r.index = index;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    r.start = Clock::now();
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    r.pid = fork();
    if (r.pid < 0) throw std::runtime_error(std::string("cannot start linksim: ") + std::strerror(errno));
    if (r.pid == 0) {
        // A group of its own: a timeout kills it and whatever it started.
        // Out of the group of `linksim test`, it goes when that goes, even
        // killed outright.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that dies after prctl. One that died between fork and
        // prctl would go unnoticed, but the child then has a new parent, and it leaves here.
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        const char* argv[] = {linksim.c_str(), "run", path.c_str(), "--pace", "fast", "--summary", nullptr};
        // exec resets handled signals to their default but leaves ignored ones ignored, so these
        // are set back explicitly.
        signal(SIGPIPE, SIG_DFL);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        execv(linksim.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv fails. Standard error is already the pipe, so the message
        // arrives in take_line like other output, and finish reports it below "linksim stopped
        // with exit status 127".
        std::fprintf(stderr, "linksim: cannot run %s: %s\n", linksim.c_str(), std::strerror(errno));
        // _exit, not exit: the child holds a copy of the parent's output buffers and exit
        // handlers, and must neither write nor run them.
        _exit(127);
    }
    setpgid(r.pid, r.pid);  // as the child does: whichever runs first
    // The parent's copy of the write end must go, or read would never see the end of the child's
    // output. Closing it before the next fork also keeps it out of later children.
    close(fds[1]);
    // Linksims started later drop this read end at exec.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    r.fd = fds[0];
    return r;
}

// Its process group killed: the scenario took too long or the tests were stopped.
void kill_group(const Running& r) { kill(-r.pid, SIGKILL); }

// Takes the unended last line, closes the pipe, reaps the process and then judges. With killed_for
// set the group must already have been killed, or waitpid would wait for the scenario to end by
// itself. A pass needs exit status 0 and no details at all; has_expectations then decides between
// Pass and NoExpectations.
void finish(Running& r, TestResult& result, const std::string& killed_for = "") {
    if (!r.partial.empty()) take_line(r, result, r.partial);
    close(r.fd);
    int status = 0;
    // The stop signals are handled without SA_RESTART, so one may interrupt the wait; giving up
    // then would leave the child unreaped and its status unknown.
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.wall_s = std::chrono::duration<double>(Clock::now() - r.start).count();
    // Decided before the exit status is looked at, which would merely say that SIGKILL ended the
    // process.
    if (!killed_for.empty()) {
        result.verdict = TestResult::Verdict::Fail;
        if (r.dropped) result.details.push_back(std::to_string(r.dropped) + " more failed expectations");
        result.details.push_back(killed_for);
        for (const std::string& o : r.others) result.details.push_back(o);
        return;
    }
    // With 60 failed expectations, 50 are listed and this adds "10 more failed expectations".
    if (r.dropped) result.details.push_back(std::to_string(r.dropped) + " more failed expectations");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.details.empty()) {
        result.verdict = r.has_expectations ? TestResult::Verdict::Pass : TestResult::Verdict::NoExpectations;
        return;
    }
    result.verdict = TestResult::Verdict::Fail;
    // The listed expectations explain these two statuses by themselves. Status 4 without a listed
    // expectation goes on below, so a failure is not left without a reason.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 0) &&
        !result.details.empty())
        return;
    // Not an expectation: the run stopped on something else; say what.
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "killed by signal " + std::to_string(WTERMSIG(status));
    result.details.push_back("linksim stopped with " + how);
    for (const std::string& o : r.others) result.details.push_back(o);
}

// A scenario refused before its process started has no simulated time and a wall time of 0, so it
// reads "FAIL path (0 s)".
std::string line_of(const TestResult& r) {
    std::string times = "(";
    if (r.simulated_s >= 0) times += seconds_text(r.simulated_s) + " s simulated, ";
    times += seconds_text(r.wall_s) + " s)";
    switch (r.verdict) {
        case TestResult::Verdict::Pass:
            return "PASS " + r.path + " " + times;
        case TestResult::Verdict::NoExpectations:
            return "NO EXPECTATIONS " + r.path + " " + times + ": it ran, nothing was checked";
        case TestResult::Verdict::Fail:
            break;
    }
    return "FAIL " + r.path + " " + times;
}

// Length comes from the lead byte, then the continuation bytes are checked: 0xC3 0xA9 gives 2.
// Bytes 0x80 to 0xC1 cannot lead and give 0. The length is meant to be used only when the result
// is true.
bool utf8_at(const std::string& s, std::size_t i, std::size_t& length) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (length == 0 || i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        // Inside this switch, continue goes to the loop's next byte, while break goes on to the
        // tests below.
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '"':
                out += "&quot;";
                continue;
            case '\'':
                out += "&apos;";
                continue;
            default:
                break;
        }
        if (c >= 0x80 && utf8_at(text, i, n)) {
            out.append(text, i, n);
            // The loop's own ++i supplies the last step of the sequence.
            i += n - 1;
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) {
            // XML 1.0 cannot hold most control characters, not even as references, so the byte is
            // spelled out as plain text: an escape byte becomes the four characters \x1B.
            out += strprintf("\\x%02X", c);
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string junit_xml(const std::vector<TestResult>& results) {
    std::size_t failures = 0, skipped = 0;
    double total = 0;
    for (const TestResult& r : results) {
        failures += r.verdict == TestResult::Verdict::Fail;
        skipped += r.verdict == TestResult::Verdict::NoExpectations;
        // The sum of the processes' wall times, not the time the whole command took: two runs of 3
        // s and 4 s side by side count as 7.
        total += r.wall_s;
    }
    // Used for both the outer and the inner element, which agree because there is a single suite.
    // A run that could not start counts as a failure, so errors stays 0.
    const std::string counts =
        strprintf("tests=\"%zu\" failures=\"%zu\" errors=\"0\" skipped=\"%zu\" time=\"%.3f\"", results.size(),
                  failures, skipped, total);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + counts +
                      ">\n  <testsuite name=\"linksim test\" " + counts + ">\n";
    for (const TestResult& r : results) {
        out += "    <testcase classname=\"linksim\" name=\"" + xml_escaped(r.path) +
               strprintf("\" time=\"%.3f\"", r.wall_s);
        std::string body;
        if (r.verdict == TestResult::Verdict::Fail) {
            std::string all;
            for (const std::string& d : r.details) all += d + "\n";
            // The first detail serves as the short message; the element's text repeats it with the
            // rest.
            const std::string first = r.details.empty() ? "failed" : r.details.front();
            body =
                "      <failure message=\"" + xml_escaped(first) + "\">" + xml_escaped(all) + "</failure>\n";
        } else if (r.verdict == TestResult::Verdict::NoExpectations) {
            body = "      <skipped message=\"no expectations: it ran, nothing was checked\"/>\n";
        }
        if (r.simulated_s >= 0)
            body += "      <system-out>" + seconds_text(r.simulated_s) + " s simulated</system-out>\n";
        out += ">\n" + body + "    </testcase>\n";
    }
    return out + "  </testsuite>\n</testsuites>\n";
}

// Keeps up to options.jobs children going, and in each round starts new ones, waits in poll, ends
// those past their deadline and reads from the others. Returns 0 or 4 by the verdicts once all
// have ended; a stop signal returns earlier, without the counts or the JUnit file.
int run_tests(const std::string& linksim_path, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        std::cout << USAGE;
        return 0;
    }
    struct sigaction action {};
    // Installed before the first child starts, so a stop signal cannot end this process by default
    // and skip the clean-up below.
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    Options options;
    try {
        options = parse(args);
    } catch (const Usage& e) {
        std::cerr << "linksim test: " << e.what() << "\n(linksim test --help says how)\n";
        return 2;
    }

    // Sized once and never grown, so references into it stay good while children come and go.
    std::vector<TestResult> results(options.scenarios.size());
    std::vector<bool> done(results.size(), false);
    std::vector<Running> running;
    // Results before shown_up_to are printed. With scenarios 1 and 2 done while 0 still runs
    // nothing appears; when 0 ends, all three do.
    std::size_t next = 0, shown_up_to = 0;
    auto show_ready = [&] {
        // In the order given, each as soon as those before it are shown.
        for (; shown_up_to < results.size() && done[shown_up_to]; ++shown_up_to) {
            const TestResult& r = results[shown_up_to];
            std::cout << line_of(r) << "\n";
            if (r.verdict == TestResult::Verdict::Fail)
                for (const std::string& d : r.details) std::cout << "    " << d << "\n";
            std::cout.flush();
        }
    };
    while (next < results.size() || !running.empty()) {
        while (next < results.size() && running.size() < options.jobs) {
            const std::size_t i = next++;
            TestResult& result = results[i];
            result.path = options.scenarios[i];
            // The file is read here first: a refused one needs no process,
            // and one without expectations is said as such.
            bool has_expectations = false;
            Time timeout = 0;
            try {
                const ScenarioFile f = load_scenario_file(result.path);
                if (!f.setup.duration)
                    throw ScenarioError(result.path + ": forever = true: a test needs a duration");
                has_expectations = !f.setup.expectations.empty();
                // A scenario of 600 s gets 660 s of wall time unless --timeout was given.
                timeout = options.timeout.value_or(TIMEOUT_BASE + *f.setup.duration);
            } catch (const ScenarioError& e) {
                // The verdict needs no setting, since a TestResult starts as Fail. The slot stays
                // free, and the inner loop goes on to the next scenario.
                result.details.push_back(e.what());
                done[i] = true;
                continue;
            }
            try {
                running.push_back(start(linksim_path, i, result.path));
                Running& r = running.back();
                r.has_expectations = has_expectations;
                r.timeout = timeout;
                // Time values beyond a few centuries would overflow the clock.
                const double limit_s = std::min(double(timeout) / double(SEC), 1e9);
                // The cap of 1e9 s is 1e18 in a clock that counts nanoseconds, below the 9.2e18
                // that a signed 64-bit count can hold.
                r.deadline = r.start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limit_s));
            } catch (const std::runtime_error& e) {
                result.details.push_back(e.what());
                done[i] = true;
            }
        }
        show_ready();
        // With at least one job allowed, nothing running here means no scenario is left to start,
        // so the loop's condition ends it.
        if (running.empty()) continue;
        std::vector<pollfd> fds;
        // Built anew each round so that fds[k] belongs to running[k]; the loops below rely on that
        // pairing. revents starts at 0, so after an interrupted poll nothing looks ready.
        for (const Running& r : running) fds.push_back({r.fd, POLLIN, 0});
        // Woken at least every 50 ms: a signal or a deadline acts at once.
        if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
        if (g_stopped) break;
        const Clock::time_point now = Clock::now();
        // Backwards, because erasing entry k moves only the entries after it, which have been
        // dealt with. Both lists are erased together to keep their indexes paired for the read
        // loop.
        for (std::size_t k = running.size(); k-- > 0;) {
            Running& r = running[k];
            if (now < r.deadline) continue;
            kill_group(r);
            finish(
                r, results[r.index],
                "timed out: still running after " + seconds_text(double(r.timeout) / double(SEC)) + " s" +
                    (options.timeout ? " (--timeout)" : " (the default --timeout: 60 s plus its duration)") +
                    "; linksim was killed");
            done[r.index] = true;
            running.erase(running.begin() + std::ptrdiff_t(k));
            fds.erase(fds.begin() + std::ptrdiff_t(k));
        }
        for (std::size_t k = fds.size(); k-- > 0;) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Running& r = running[k];
            TestResult& result = results[r.index];
            char buf[4096];
            // One read per round, and only after poll reported something, so a talkative child
            // does not hold up the others. What remains in the pipe is reported again next round.
            const ssize_t n = read(r.fd, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t j = 0; j < n; ++j) {
                    if (buf[j] == '\n') {
                        take_line(r, result, r.partial);
                        r.partial.clear();
                    } else if (r.partial.size() <= MAX_LINE) {
                        // Keeps one byte more than MAX_LINE, so take_line can tell that the line
                        // was longer and add the dots; the rest up to the newline is dropped.
                        r.partial.push_back(buf[j]);
                    }
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 means the last write end is closed: the process, and anything that
            // inherited its standard error, has let go of the pipe.
            finish(r, result);
            done[r.index] = true;
            // fds is left as it is: going downwards, the indexes still to come match in both
            // lists.
            running.erase(running.begin() + std::ptrdiff_t(k));
        }
        show_ready();
    }
    show_ready();
    if (g_stopped) {
        // What ran to its end is shown; the rest is not a result.
        for (Running& r : running) {
            // The whole group, so that processes the scenario's linksim started go too; then the
            // child is reaped.
            kill_group(r);
            close(r.fd);
            while (waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        std::cout.flush();
        std::cerr << "linksim test: stopped by " << strsignal(g_stopped) << ": "
                  << results.size() - shown_up_to << " of " << results.size() << " scenarios not finished\n";
        // SIGTERM, number 15 on Linux, gives 143.
        return 128 + g_stopped;
    }

    std::size_t passed = 0, failed = 0, unchecked = 0;
    for (const TestResult& r : results) {
        passed += r.verdict == TestResult::Verdict::Pass;
        failed += r.verdict == TestResult::Verdict::Fail;
        unchecked += r.verdict == TestResult::Verdict::NoExpectations;
    }
    std::cout << passed << " passed, " << failed << " failed";
    if (unchecked) std::cout << ", " << unchecked << " without expectations";
    // endl flushes, so a failed write, to a full disk for example, shows in the stream's state for
    // the check that follows.
    std::cout << std::endl;
    if (!std::cout) {
        std::cerr << "linksim test: cannot write the results to standard output: " << std::strerror(errno)
                  << "\n";
        return 1;
    }

    if (!options.junit.empty()) {
        try {
            write_whole_file(options.junit, junit_xml(results), "JUnit report");
        } catch (const HostError& e) {
            std::cerr << "linksim test: --junit: " << e.what() << "\n";
            return 1;
        }
    }
    // Scenarios without expectations do not make the command fail.
    return failed ? 4 : 0;
}

}  // namespace sim
