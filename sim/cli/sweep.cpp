/*
 * Runs a campaign's points as separate linksim processes and stores one database row for each
 * result. run_sweep reads the options and the campaign, picks the points whose rows are not
 * current, writes a scenario file for each, and hands them to one of three executors: threads
 * here, a Slurm job array, or GNU parallel. The cluster executors call this same program with
 * --task, which leaves a result file beside each point file for the waiting process to collect.
 * The database is written from the waiting process alone, on one thread. Ctrl-C sets a flag that
 * the executors' loops poll.
 */
#include "sim/cli/sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "sim/base/format.h"
#include "sim/cli/campaign.h"
#include "sim/cli/command_line.h"
#include "sim/cli/settings.h"
#include "sim/cli/sweep_results.h"

// Handed to posix_spawnp so that a child gets this process's environment, PATH included.
extern char** environ;

namespace sim {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char USAGE[] =
    "usage: linksim sweep CAMPAIGN.toml [--db FILE] [-j N] [--slurm [--sbatch ARG]... [--per-task K]]\n"
    "                     [--hosts FILE] [--csv FILE] [--force] [--quiet]\n"
    "\n"
    "Runs the campaign's scenario at every point of its grid ([sweep]: the product of its\n"
    "axes), each point one linksim run, and keeps each run's figures in an SQLite database\n"
    "(--db, default: CAMPAIGN.sqlite beside the campaign file), one row per run. Points whose row\n"
    "was made by this linksim from the same images are not run again (--force: all are).\n"
    "  -j N           at most N runs at once (default: the number of processors)\n"
    "  --slurm        submit the points as one Slurm job array (sbatch) and wait for it;\n"
    "                 --sbatch ARG passes ARG to sbatch (--sbatch=--partition=debug),\n"
    "                 --per-task K runs K points in each task (default 1)\n"
    "  --hosts FILE   run the points with GNU parallel on the ssh logins in FILE\n"
    "                 (parallel's --sshloginfile form; \":\" is this machine)\n"
    "  --csv FILE     write the campaign's table as CSV (- for standard output)\n"
    "  --quiet        no progress on standard error\n"
    "Both cluster executors need linksim, the images and the database's folder at the same\n"
    "paths on every node. A [plot] table in the campaign makes NAME.png and NAME.svg beside\n"
    "the database (gnuplot). Exit status: 0 when every point has its figures, 1 when a run\n"
    "failed or a file cannot be written, 2 for a bad option or campaign, 130 after Ctrl-C.\n";

// Thrown while the options are read; run_sweep turns it into a message and exit status 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What is kept of a run's standard error: the lines the figures come from
// (1 MiB: the summary of 1,000 boards is some 120 KB), and the last few
// others (the reason a run failed), each cut at MAX_LINE. With at most
// MAX_JOBS runs at once, the runner holds at most 1 GiB of it.
constexpr std::size_t MAX_KEPT = 1 << 20, MAX_OTHERS = 3, MAX_LINE = 2000;
constexpr unsigned long MAX_JOBS = 1024;
// Results are polled this often when tasks run elsewhere.
constexpr auto POLL = std::chrono::milliseconds(200);

// The command line as given. jobs 0 means that -j was not used: run_sweep then puts in the number
// of processors for local runs, while the cluster executors pass no limit on.
struct Options {
    std::string campaign, db, csv, hosts;
    unsigned jobs = 0;
    bool slurm = false, force = false, quiet = false;
    std::vector<std::string> sbatch;
    unsigned per_task = 1;
    // --task LIST INDEX: run points of a list (what a cluster's task does).
    std::string task_list;
    long task_index = -1;
    // Read in task mode only, where no campaign is loaded: the sweep that started the task passes
    // its campaign's measure in words.
    unsigned measure = MEASURE_SUMMARY | MEASURE_EXPECTATIONS;
};

// Takes the whole text or nothing. strtoul accepts a minus sign and wraps the value round, hence
// the look at the first character, and it reports overflow only through errno, which must be
// cleared first.
unsigned number_option(const std::string& option, const std::string& text, unsigned long hi) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > hi || text[0] == '-')
        throw Usage(option + ": '" + shown(text) + "' is not a number 1 .. " + std::to_string(hi));
    return unsigned(n);
}

Options parse(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string inline_value;
        bool has_inline = false;
        // Splits at the first '=' so the value may hold others: --sbatch=--partition=debug gives
        // the option --sbatch and the value --partition=debug.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        // The text after '=' if there was one, else the next argument, which it consumes by moving
        // i on. It must therefore be called once per option.
        auto value = [&]() -> std::string {
            if (has_inline) return inline_value;
            if (i + 1 >= args.size()) throw Usage(a + " needs a value");
            return args[++i];
        };
        if (a == "-j" || a == "--jobs") {
            o.jobs = number_option("-j", value(), MAX_JOBS);
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2 && a[2] != '-') {
            // The joined form, -j8. A '-' right after the j, as in -j-4, is left to fall through
            // to the unknown options.
            o.jobs = number_option("-j", a.substr(2), MAX_JOBS);
        } else if (a == "--db") {
            o.db = value();
            if (o.db.empty()) throw Usage("--db needs a file name");
        } else if (a == "--csv") {
            o.csv = value();
            if (o.csv.empty()) throw Usage("--csv needs a file name (or -)");
        } else if (a == "--hosts") {
            o.hosts = value();
            if (o.hosts.empty()) throw Usage("--hosts needs a file of ssh logins");
        } else if (a == "--slurm" && !has_inline) {
            // A flag given with a value, as in --slurm=yes, does not match here and ends up among
            // the unknown options.
            o.slurm = true;
        } else if (a == "--sbatch") {
            o.sbatch.push_back(value());
        } else if (a == "--per-task") {
            o.per_task = number_option("--per-task", value(), 100000);
        } else if (a == "--force" && !has_inline) {
            o.force = true;
        } else if (a == "--quiet" && !has_inline) {
            o.quiet = true;
        } else if (a == "--task") {
            o.task_list = value();
            // The one option with two values. The list may be joined with '=', but the index is
            // the argument after it in either case.
            if (i + 1 >= args.size()) throw Usage("--task needs a list and an index");
            const std::string index = args[++i];
            // At most nine digits, so the number is at most 999999999 and stol cannot go out of
            // range.
            if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos ||
                index.size() > 9)
                throw Usage("--task: '" + shown(index) + "' is not a task's index");
            o.task_index = std::stol(index);
        } else if (a == "--measure") {
            try {
                o.measure = measure_from_words(value());
            } catch (const CampaignError& e) {
                throw Usage(e.what());
            }
        } else if (!a.empty() && a[0] == '-') {
            throw Usage(
                "unknown option '" + shown(args[i]) +
                "' (options: --db, -j, --slurm, --sbatch, --per-task, --hosts, --csv, --force, --quiet)");
        } else if (o.campaign.empty()) {
            // Anything that does not start with '-' is the campaign, wherever it stands among the
            // options.
            o.campaign = a;
        } else {
            throw Usage("one campaign at a time: '" + shown(a) + "' is a second one");
        }
    }
    // A task has no campaign and uses --per-task without --slurm, so it must leave before the
    // checks below, which would refuse it.
    if (!o.task_list.empty()) return o;
    if (o.campaign.empty()) throw Usage("no campaign given (linksim sweep CAMPAIGN.toml)");
    if (o.slurm && !o.hosts.empty()) throw Usage("--slurm and --hosts: give one executor");
    if (!o.slurm && (!o.sbatch.empty() || o.per_task != 1))
        throw Usage("--sbatch and --per-task go with --slurm");
    return o;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// On failure errno still tells the reason to the callers that print it. The process id in the
// temporary name keeps two processes on one machine from writing to the same one.
bool write_file(const std::string& path, const std::string& text) {
    // Written beside and renamed: a reader sees the whole file or none.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
        // Closed before the test: text still in the buffer is written here, so a full disk may
        // show only now.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened gives an empty text, not an error; outcome_from_json then refuses
// it as no JSON.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inside single quotes the shell leaves all but the quote itself alone, so a quote closes the
// string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string quoted_for_shell(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Ctrl-C and SIGTERM: runs stop, finished rows stay.
std::atomic<bool> interrupted{false};
// Sets the flag and does nothing else, since little else is allowed in a signal handler. The
// executors look at the flag at each poll.
extern "C" void on_interrupt(int) { interrupted = true; }

// Puts the handlers in place for as long as it lives and restores the former ones on every way out
// of run_sweep. SA_RESTART is not set, so a signal can break off a blocking call with EINTR; this
// is why the read and waitpid loops try again.
struct SignalGuard {
    struct sigaction old_int {
    }, old_term{};
    SignalGuard() {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGTERM, &sa, &old_term);
    }
    ~SignalGuard() {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
    }
};

// A process started in a process group of its own, so the terminal's Ctrl-C
// reaches this program alone, which then ends it.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    // Returns the child's pid, or -1 with errno set. Standard input is /dev/null, so a child
    // cannot wait for the terminal. A negative out_fd sends the output to /dev/null; a negative
    // err_fd leaves standard error shared with this process.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with the child's own pid as its number, which is what lets
    // kill(-pid) reach the child together with the processes it started.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawnp returns its error instead of setting errno; stored there, callers can use
        // strerror as after any other call. It comes after the destroy calls so that they cannot
        // overwrite it.
        errno = rc;
        return -1;
    }
    return pid;
}

// The processes of the local executor, so an interrupt can end them.
std::mutex running_mutex;
// Guarded by running_mutex: the workers add and remove their runs' pids, and the main thread goes
// through them on an interrupt.
std::set<pid_t> running_pids;

// An empty error means that the figures stand. exit_status stays empty when the run never started
// or was killed by a signal.
struct Outcome {
    std::optional<int> exit_status;
    std::string error;
    double wall_s = 0;
    Figures figures;
};

std::string status_text(int status) {
    return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "killed by signal " + std::to_string(WTERMSIG(status));
}

// One point, one linksim run: its figures, or what went wrong.
Outcome run_point(const std::string& linksim, const std::string& point_file, unsigned measure) {
    Outcome o;
    const std::string air_log = point_file + ".air.jsonl";
    int fds[2];
    // Close-on-exec matters because several workers spawn at once: another run that inherited this
    // write end would hold the pipe open, and the read below would wait for that run as well. The
    // copies that spawn makes with dup2 do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        o.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return o;
    }
    const auto start = Clock::now();
    // The air log is always written: a run that writes nothing stops once
    // its expectations are decided, and the figures are of the whole run.
    const pid_t pid = spawn({linksim, "run", point_file, "--pace", "fast", "--summary", "--quiet",
                             "--show-expectations", "--air-log", air_log},
                            -1, fds[1]);
    // The child has its own copy by now. While this one is open, read would never report the end
    // of the output.
    close(fds[1]);
    if (pid < 0) {
        o.error = "cannot start " + linksim + ": " + std::strerror(errno);
        close(fds[0]);
        return o;
    }
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        running_pids.insert(pid);
    }
    std::string kept, line;
    std::deque<std::string> others;
    char buf[8192];
    // Sorts a line by its look: two leading spaces, the " s simulated, " text or an expectation's
    // verdict go to the figures, the rest to the last few others. A figure line that no longer
    // fits in MAX_KEPT is dropped whole, never cut.
    auto take = [&](const std::string& l) {
        const bool figures = l.rfind("  ", 0) == 0 || l.find(" s simulated, ") != std::string::npos ||
                             l.find(": expectation ") != std::string::npos;
        if (figures && kept.size() + l.size() < MAX_KEPT) {
            kept += l + "\n";
        } else if (!figures) {
            others.push_back(l.size() > MAX_LINE ? l.substr(0, MAX_LINE) + "..." : l);
            if (others.size() > MAX_OTHERS) others.pop_front();
        }
    };
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                take(line);
                line.clear();
            } else if (line.size() <= MAX_LINE) {
                // Stops at 2001 characters, one more than MAX_LINE, so that take can see that the
                // line was too long and mark the cut with dots. The rest of the line is read and
                // dropped.
                line.push_back(buf[i]);
            }
        }
    }
    // The last line may have come without a newline, above all when the run was killed.
    if (!line.empty()) take(line);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        running_pids.erase(pid);
    }
    o.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
    // 0: the run's end; 3 (--strict reports) and 4 (an expectation failed)
    // are runs that ended too: their figures stand.
    const bool ran = WIFEXITED(status) &&
                     (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
    if (ran) {
        try {
            // Reads the air log, so this must stay ahead of its removal at the end of the
            // function.
            o.figures = figures_of(measure, kept, air_log, expectation_wheres(point_file));
        } catch (const std::exception& e) {
            o.error = std::string("the run's figures cannot be read: ") + e.what();
        }
        // An accepted exit status is not enough: without the simulated_s figure there was no
        // summary, and the row would otherwise pass for a complete result.
        if (o.error.empty() && (measure & MEASURE_SUMMARY) &&
            std::none_of(o.figures.begin(), o.figures.end(),
                         [](const auto& f) { return f.first == "simulated_s"; }))
            o.error = "the run ended without its summary";
    } else {
        o.error = "linksim stopped with " + status_text(status);
        // The last lines of standard error follow the status, without the "linksim: " that starts
        // the program's own messages.
        for (const std::string& x : others)
            o.error += ": " + (x.rfind("linksim: ", 0) == 0 ? x.substr(9) : x);
    }
    std::remove(air_log.c_str());
    return o;
}

// The figures go out as an array of pairs rather than an object, which keeps their order. An
// absent exit status becomes null.
json outcome_json(const Outcome& o) {
    json figures = json::array();
    for (const auto& [k, v] : o.figures) figures.push_back(json::array({k, v}));
    json j = {{"error", o.error}, {"wall_s", o.wall_s}, {"figures", figures}};
    j["exit_status"] = o.exit_status ? json(*o.exit_status) : json(nullptr);
    return j;
}

// The inverse of outcome_json. Parsing is told not to throw, so broken text gives a value that is
// no object and the answer is false. A pair of the wrong shape is skipped without failing the
// rest.
bool outcome_from_json(const std::string& text, Outcome& o) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("figures") || !j["figures"].is_array()) return false;
    o.error = j.value("error", "");
    o.wall_s = j.value("wall_s", 0.0);
    if (j.contains("exit_status") && j["exit_status"].is_number_integer())
        o.exit_status = j["exit_status"].get<int>();
    for (const json& f : j["figures"])
        if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_number())
            o.figures.push_back({f[0].get<std::string>(), f[1].get<double>()});
    return true;
}

// What a cluster's task does: points INDEX*K .. INDEX*K+K-1 of the list,
// each result written beside its point file.
int run_task(const std::string& linksim, const Options& o) {
    std::ifstream in(o.task_list);
    if (!in) {
        std::cerr << "linksim sweep: " << o.task_list
                  << ": cannot read the list of points: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::vector<std::string> points;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) points.push_back(l);
    int status = 0;
    // Index 2 with 3 points per task runs points 6, 7 and 8; if the list has only 8 points, it
    // stops after 7. An index past the end runs nothing.
    for (std::size_t i = std::size_t(o.task_index) * o.per_task;
         i < points.size() && i < (std::size_t(o.task_index) + 1) * o.per_task; ++i) {
        const Outcome out = run_point(linksim, points[i], o.measure);
        // A failed run is still a result and is written with its error. The task's own status is 1
        // only when a result could not be written, and the remaining points run all the same.
        if (!write_file(points[i] + ".result", outcome_json(out).dump() + "\n")) {
            std::cerr << "linksim sweep: " << points[i]
                      << ".result: cannot write the result: " << std::strerror(errno) << "\n";
            status = 1;
        }
    }
    return status;
}

// Rounds to whole seconds first, so the parts agree: 59.6 gives 1:00 and 3725.4 gives 1:02:05.
std::string clock_text(double s) {
    const long t = long(s + 0.5);
    return t >= 3600 ? strprintf("%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60)
                     : strprintf("%ld:%02ld", t / 60, t % 60);
}

// The line on standard error: points done, failed, left, and the time left
// at the pace so far.
class Progress {
public:
    Progress(bool quiet, std::size_t total) : quiet_(quiet), total_(total), tty_(isatty(STDERR_FILENO)) {}
    void result(bool failed) {
        ++(failed ? failed_ : done_);
        draw(false);
    }
    void tick() { draw(false); }
    // Draws past the time limit so the final counts are shown, then ends the line that a terminal
    // has been redrawing in place.
    void end() {
        draw(true);
        if (tty_ && drawn_) std::cerr << "\n";
    }
    std::size_t done() const { return done_; }
    std::size_t failed() const { return failed_; }

private:
    void draw(bool last) {
        if (quiet_) return;
        const auto now = Clock::now();
        // At most four lines a second on a terminal, where they overwrite each other, and one in
        // ten seconds into a log, where each stays.
        if (!last && now - shown_ < (tty_ ? std::chrono::milliseconds(250) : std::chrono::seconds(10)))
            return;
        shown_ = now;
        const std::size_t finished = done_ + failed_;
        std::string line =
            strprintf("linksim sweep: %zu done, %zu failed, %zu left", done_, failed_, total_ - finished);
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // Failed points count as finished for the pace: 10 of 40 points in 60 s leaves 30 at 6 s
        // each, so about 3:00 to go.
        if (finished && finished < total_)
            line +=
                ", about " + clock_text(elapsed / double(finished) * double(total_ - finished)) + " to go";
        if (!finished && total_) line += ", time left not known yet";
        if (tty_) {
            // Back to the start of the line and clear to its end, so a shorter text leaves nothing
            // of the longer one before it.
            std::cerr << "\r\033[K" << line << std::flush;
            drawn_ = true;
        } else {
            std::cerr << line << "\n";
        }
    }
    bool quiet_;
    std::size_t total_, done_ = 0, failed_ = 0;
    bool tty_, drawn_ = false;
    Clock::time_point start_ = Clock::now(), shown_{};
};

// The state one sweep's executors share. run_sweep fills it by position, so the order of the
// members must match the list there. The references must outlive it.
struct Sweep {
    const Options& options;
    Campaign& campaign;
    ResultsDb& db;
    std::string version, work, linksim;
    std::vector<std::size_t> todo;  // indexes into campaign.points
    std::vector<std::string> failures;

    // Turns an outcome into a database row and counts it. It is called from the main thread only,
    // so the database, the failures and the progress need no lock. Failed points get a row too;
    // the first 20 are also kept for the closing messages.
    void record(std::size_t index, const Outcome& o, Progress& progress) {
        const CampaignPoint& p = campaign.points[index];
        RunRow r;
        r.campaign = campaign.name;
        r.parameters = p.parameters;
        r.figures = o.figures;
        r.exit_status = o.exit_status;
        r.error = o.error;
        r.wall_s = o.wall_s;
        r.version = version;
        r.images = p.images;
        r.scenario = p.scenario_hash;
        r.finished = utc_now();
        db.put(r);
        if (!o.error.empty() && failures.size() < 20) failures.push_back(p.parameters + ": " + o.error);
        progress.result(!o.error.empty());
    }

    std::string point_file(std::size_t index) const {
        return work + "/point-" + std::to_string(index) + ".toml";
    }

    void write_points() {
        for (const std::size_t i : todo) {
            if (!write_file(point_file(i), point_scenario(campaign, i)))
                throw ResultsError(point_file(i) +
                                   ": cannot write the point's scenario: " + std::strerror(errno));
            // A result left behind by an earlier, interrupted sweep would otherwise be collected
            // as the result of this one.
            std::remove((point_file(i) + ".result").c_str());
        }
    }

    void local(Progress& progress) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::pair<std::size_t, Outcome>> finished;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        // No more threads than points, and at least one.
        const unsigned jobs = std::min<std::size_t>(options.jobs, std::max<std::size_t>(todo.size(), 1));
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < jobs; ++w)
            workers.emplace_back([&] {
                for (;;) {
                    // The atomic increment gives each worker a place of its own, so no point runs
                    // twice.
                    const std::size_t k = next++;
                    if (k >= todo.size() || stop) return;
                    Outcome o = run_point(linksim, point_file(todo[k]), campaign.measure);
                    if (stop) return;  // ended by the interrupt: not a result
                    std::lock_guard<std::mutex> lock(m);
                    finished.push_back({todo[k], std::move(o)});
                    cv.notify_one();
                }
            });
        std::size_t recorded = 0;
        while (recorded < todo.size()) {
            std::unique_lock<std::mutex> lock(m);
            // Waits with a time limit because the signal handler cannot notify the condition
            // variable: an interrupt is noticed within about one poll even if no run ends.
            cv.wait_for(lock, POLL, [&] { return !finished.empty(); });
            if (interrupted && !stop) {
                // Set before the kill, so a worker whose run is killed finds it true and drops the
                // outcome instead of queueing a failure.
                stop = true;
                std::lock_guard<std::mutex> r(running_mutex);
                for (const pid_t pid : running_pids) kill(-pid, SIGKILL);
            }
            while (!finished.empty()) {
                auto [index, o] = std::move(finished.front());
                finished.pop_front();
                // Recording writes to the database, so the lock is released meanwhile and workers
                // can queue their outcomes. The outcome was moved out of the queue before that.
                lock.unlock();
                record(index, o, progress);
                ++recorded;
                lock.lock();
            }
            if (stop) break;
            lock.unlock();
            progress.tick();
        }
        // Once the threads are joined nobody else touches the queue, so the loop after this reads
        // it without the lock.
        for (std::thread& t : workers) t.join();
        // A run that ended on its own while the others were stopped counts.
        for (auto& [index, o] : finished) record(index, o, progress);
    }

    // The results tasks elsewhere have written, taken into the table.
    void collect(std::vector<bool>& have, Progress& progress) {
        for (std::size_t k = 0; k < todo.size(); ++k) {
            if (have[k]) continue;
            const std::string result = point_file(todo[k]) + ".result";
            struct stat st {};
            if (stat(result.c_str(), &st) != 0) continue;
            Outcome o;
            // An unreadable result still becomes a row, a failed one, so the sweep does not wait
            // for that point for ever.
            if (!outcome_from_json(read_all(result), o))
                o.error = "the task's result file cannot be read: " + result;
            record(todo[k], o, progress);
            // Removed only after the row is in the database.
            std::remove(result.c_str());
            have[k] = true;
        }
    }

    std::string list_file() const { return work + "/points"; }

    void write_list() {
        std::string list;
        for (const std::size_t i : todo) list += point_file(i) + "\n";
        if (!write_file(list_file(), list))
            throw ResultsError(list_file() + ": cannot write: " + std::strerror(errno));
    }

    // Ends with the list on purpose: the callers append the task's index, which --task expects
    // directly after it.
    std::vector<std::string> task_command() const { return {linksim, "sweep", "--task", list_file()}; }

    // The end of a log for an error message, the lines joined by " / ". A file that is missing
    // gives the same empty text as an empty one.
    std::string last_lines(const std::string& path) const {
        std::ifstream in(path);
        std::deque<std::string> tail;
        for (std::string l; std::getline(in, l);) {
            tail.push_back(l.size() > MAX_LINE ? l.substr(0, MAX_LINE) : l);
            if (tail.size() > MAX_OTHERS) tail.pop_front();
        }
        std::string out;
        for (const std::string& l : tail) out += (out.empty() ? "" : " / ") + l;
        return out;
    }

    // Output of a program this process waits for (sbatch, squeue).
    static std::pair<int, std::string> capture(const std::vector<std::string>& argv) {
        // Returns the exit status and the text of both output streams. The status is -1 when the
        // program could not be started, with the reason as the text, and 128 plus the signal's
        // number when a signal killed it.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
        const pid_t pid = spawn(argv, fds[1], fds[1]);
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return {-1, "cannot run " + argv[0] + ": " + std::strerror(errno)};
        }
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Past 64 KiB the output is still read but no longer kept: a program whose pipe is
            // left full would block, and the wait below would never end.
            if (out.size() < 65536) out.append(buf, std::size_t(n));
        }
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
    }

    // Submits the array, polls for result files and the queue, then records a failure for each
    // point without a result. Returns 0 once the job is over, even if points failed, 1 if nothing
    // was submitted and 130 after an interrupt.
    int slurm(Progress& progress) {
        write_list();
        // Rounded up: 10 points at 4 per task need 3 tasks, numbered 0 to 2, and the last one runs
        // points 8 and 9.
        const std::size_t tasks = (todo.size() + options.per_task - 1) / options.per_task;
        std::string command;
        for (const std::string& a : task_command()) command += quoted_for_shell(a) + " ";
        const std::string script =
            "#!/bin/sh\n"
            "# linksim sweep: one task runs --per-task points of the list\n" +
            command + "\"$SLURM_ARRAY_TASK_ID\" --per-task " + std::to_string(options.per_task) +
            " --measure " + measure_words(campaign.measure) + "\n";
        const std::string script_file = work + "/task.sh";
        if (!write_file(script_file, script) || chmod(script_file.c_str(), 0755) != 0)
            throw ResultsError(script_file + ": cannot write the job's script: " + std::strerror(errno));
        // "%a" in the output's name is the task's index in the array. A "%N" after the range is
        // Slurm's limit on tasks at once, so with --per-task above 1 the -j option still counts
        // tasks.
        std::vector<std::string> sbatch = {"sbatch", "--parsable", "--job-name=linksim-sweep",
                                           "--output=" + work + "/task-%a.out",
                                           "--array=0-" + std::to_string(tasks - 1) +
                                               (options.jobs ? "%" + std::to_string(options.jobs) : "")};
        for (const std::string& a : options.sbatch) sbatch.push_back(a);
        // The script comes last: sbatch hands whatever follows it to the script instead of reading
        // it as options.
        sbatch.push_back(script_file);
        const auto [rc, out] = capture(sbatch);
        // With --parsable sbatch prints the job's number, followed by ";" and the cluster's name
        // where there is one. Anything that is not all digits is treated as a failed submission,
        // since scancel and squeue need the number.
        std::string id = out.substr(0, out.find_first_of(";\n"));
        if (rc != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
            std::cerr << "linksim sweep: sbatch could not submit the job array"
                      << (rc < 0 ? "" : " (exit status " + std::to_string(rc) + ")") << ": " << out
                      << (out.empty() || out.back() == '\n' ? "" : "\n");
            return 1;
        }
        if (!options.quiet)
            std::cerr << "linksim sweep: Slurm job " << id << ", " << tasks << " task"
                      << (tasks == 1 ? "" : "s") << " for " << todo.size() << " point"
                      << (todo.size() == 1 ? "" : "s") << "\n";
        std::vector<bool> have(todo.size(), false);
        int quiet_polls = 0;
        for (;;) {
            // Ahead of the interrupt check, so results that are already written are recorded
            // before the job is cancelled.
            collect(have, progress);
            if (std::all_of(have.begin(), have.end(), [](bool b) { return b; })) break;
            if (interrupted) {
                capture({"scancel", id});
                return 130;
            }
            // squeue lists the array's tasks until the last has ended.
            const auto [qrc, listed] = capture({"squeue", "-h", "-j", id, "-o", "%i"});
            // Either squeue succeeds and lists nothing, or Slurm has already forgotten the job and
            // calls its number invalid. Any other failure of squeue counts as still running, so a
            // short outage does not end the wait.
            const bool gone = qrc == 0 ? listed.find_first_not_of(" \n") == std::string::npos
                                       : listed.find("Invalid job id") != std::string::npos;
            quiet_polls = gone ? quiet_polls + 1 : 0;
            if (quiet_polls >= 2) break;  // once more after the queue is empty: results written last
            progress.tick();
            std::this_thread::sleep_for(POLL);
        }
        collect(have, progress);
        for (std::size_t k = 0; k < todo.size(); ++k)
            if (!have[k]) {
                Outcome o;
                const std::size_t task = k / options.per_task;
                const std::string out_file = work + "/task-" + std::to_string(task) + ".out";
                o.error =
                    "Slurm task " + id + "_" + std::to_string(task) + " ended without this point's result";
                const std::string tail = last_lines(out_file);
                o.error += tail.empty() ? " (" + out_file + " is empty)" : "; its output: " + tail;
                record(todo[k], o, progress);
            }
        return 0;
    }

    // Starts one GNU parallel process that spreads single-point tasks over the hosts, and polls
    // for their result files until it ends. The return values are those of slurm.
    int parallel(Progress& progress) {
        write_list();
        std::string indexes;
        // parallel reads one index per line and puts it where {} stands in the command. With one
        // point per task, index k is simply line k of the list.
        for (std::size_t k = 0; k < todo.size(); ++k) indexes += std::to_string(k) + "\n";
        const std::string index_file = work + "/indexes";
        if (!write_file(index_file, indexes))
            throw ResultsError(index_file + ": cannot write: " + std::strerror(errno));
        const std::string log = work + "/parallel.out";
        // Stopped, parallel passes its TERM on to each task and, by default,
        // kills the task 375 ms later: a task still stopping its own run then
        // (a loaded machine) would leave that run going, orphaned. Each task
        // gets 5 s to stop its run before the KILL.
        std::vector<std::string> argv = {"parallel",       "--will-cite", "--termseq", "TERM,5000,KILL,25",
                                         "--sshloginfile", options.hosts, "-a",        index_file};
        if (options.jobs) {
            argv.push_back("-j");
            argv.push_back(std::to_string(options.jobs));
        }
        // Over ssh the command is one line of shell; quoted, paths may hold spaces.
        std::string command;
        for (const std::string& a : task_command()) command += quoted_for_shell(a) + " ";
        argv.push_back(command + "{} --per-task 1 --measure " + measure_words(campaign.measure));
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw ResultsError(log + ": cannot write: " + std::strerror(errno));
        // Both streams go to a file and not to a pipe, so parallel can never block on output that
        // this loop does not read.
        const pid_t pid = spawn(argv, fd, fd);
        close(fd);
        if (pid < 0) {
            std::cerr << "linksim sweep: cannot run GNU parallel: " << std::strerror(errno)
                      << " (Debian package parallel)\n";
            return 1;
        }
        std::vector<bool> have(todo.size(), false);
        int status = 0;
        for (;;) {
            collect(have, progress);
            const pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (interrupted) {
                // TERM to the whole group, then a wait for parallel to end, so that it has the
                // time to stop its tasks as set in --termseq.
                kill(-pid, SIGTERM);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return 130;
            }
            progress.tick();
            std::this_thread::sleep_for(POLL);
        }
        // Results written between the last collect and the end of parallel are taken here; what is
        // still missing after this has failed.
        collect(have, progress);
        const std::string tail = last_lines(log);
        for (std::size_t k = 0; k < todo.size(); ++k)
            if (!have[k]) {
                Outcome o;
                o.error = "GNU parallel ended (" + status_text(status) + ") without this point's result" +
                          (tail.empty() ? "" : "; its output: " + tail);
                record(todo[k], o, progress);
            }
        return 0;
    }
};

// Keeps the slash, so a file name can be put straight after it: "runs/range.toml" gives "runs/",
// and a bare name gives an empty text.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Makes each leading part in turn: for /a/b first /a, then /a/b. Starting at 1 skips the empty
// part before a leading slash. A part that already exists is fine.
bool make_folders(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    return true;
}

// For file names: anything but ASCII-style letters and digits, '-' and '_' becomes '_', slashes
// included, so "a b/c" gives "a_b_c" and stays in its folder.
std::string safe_name(const std::string& name) {
    std::string out;
    for (const char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out;
}

// The point files' paths are read by tasks whose working folder may be another one. If the current
// folder cannot be found, the path is returned as it was.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) + "/" + path : path;
}

// The plot: y against x, a line per value of `lines`, each point the mean
// over the other axes with their smallest and largest value as its bar.
int plot(const Campaign& c, const std::map<std::string, RunRow>& rows, const std::string& base,
         const std::string& work) {
    const PlotSpec& p = c.plot;
    // li equal to the number of axes stands for no axis of lines: the plot then has a single line,
    // and the filter on that axis below is skipped.
    std::size_t xi = 0, li = c.axes.size();
    for (std::size_t a = 0; a < c.axes.size(); ++a) {
        if (c.axes[a].key == p.x) xi = a;
        if (c.axes[a].key == p.lines) li = a;
    }
    const Axis& x = c.axes[xi];
    const std::size_t line_count = li < c.axes.size() ? c.axes[li].json.size() : 1;
    std::string data;
    bool any = false;
    for (std::size_t l = 0; l < line_count; ++l) {
        for (std::size_t v = 0; v < x.json.size(); ++v) {
            double sum = 0, lo = 0, hi = 0;
            std::size_t n = 0;
            for (const CampaignPoint& pt : c.points) {
                const json params = json::parse(pt.parameters);
                // Values are compared as JSON text, the form the axis keeps them in, so numbers,
                // strings and booleans all go through the same test.
                if (params[x.key].dump() != x.json[v]) continue;
                if (li < c.axes.size() && params[c.axes[li].key].dump() != c.axes[li].json[l]) continue;
                const auto r = rows.find(pt.parameters);
                if (r == rows.end() || !r->second.error.empty()) continue;
                for (const auto& [k, f] : r->second.figures)
                    if (k == p.y) {
                        // The first value sets both ends of the bar; the zeros they start with
                        // must not count as values.
                        lo = n ? std::min(lo, f) : f;
                        hi = n ? std::max(hi, f) : f;
                        sum += f;
                        ++n;
                    }
            }
            // No usable row for this x: the point is left out of the line instead of being drawn
            // at zero.
            if (!n) continue;
            any = true;
            // Without numeric x values the points stand at 0, 1, 2 and so on, and the tics made
            // below carry the real values as labels.
            const double at = p.x_values.empty() ? double(v) : p.x_values[v];
            data += strprintf("%.10g %.10g %.10g %.10g\n", at, sum / double(n), lo, hi);
        }
        // Two blank lines end a data set in gnuplot; "index" in the plot command picks the set by
        // its number.
        data += "\n\n";
    }
    if (!any) {
        std::cerr << "linksim sweep: no plot: no row has the figure '" << p.y << "'\n";
        return 1;
    }
    const std::string data_file = work + "/plot.dat";
    if (!write_file(data_file, data)) {
        std::cerr << "linksim sweep: " << data_file << ": cannot write: " << std::strerror(errno) << "\n";
        return 1;
    }
    // In gnuplot's single quotes a quote is written twice, unlike in the shell, so
    // quoted_for_shell will not do here.
    auto q = [](const std::string& s) {
        std::string out = "'";
        for (const char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out + "'";
    };
    std::string tics;
    if (p.x_values.empty()) {
        for (std::size_t v = 0; v < x.toml.size(); ++v) {
            // A string is labelled by its content, without the quotes that its JSON text has;
            // other values are shown as JSON prints them.
            const json value = json::parse(x.json[v]);
            tics += (tics.empty() ? "" : ", ") +
                    q(value.is_string() ? value.get<std::string>() : value.dump()) + " " + std::to_string(v);
        }
    }
    std::string script =
        "set key outside right\nset grid\nset offsets graph 0.02, graph 0.02, graph 0.05, graph 0.05\n";
    // "noenhanced" makes gnuplot take the text literally; otherwise an underscore in a key would
    // turn the next character into a subscript.
    script += "set xlabel " + q(p.x_label.empty() ? p.x : p.x_label) + " noenhanced\n";
    script += "set ylabel " + q(p.y) + " noenhanced\nset title " + q(c.name) + " noenhanced\n";
    if (!tics.empty()) script += "set xtics (" + tics + ") rotate by -30 noenhanced\n";
    std::string plot_line = "plot";
    for (std::size_t l = 0; l < line_count; ++l) {
        std::string title = p.y;
        if (li < c.axes.size()) {
            const json v = json::parse(c.axes[li].json[l]);
            title = p.lines + " = " + (v.is_string() ? v.get<std::string>() : v.dump());
        }
        // Columns 1 to 4 are x, mean, smallest and largest, in the order the data lines were
        // written above.
        plot_line += std::string(l ? "," : "") + " " + q(data_file) + " index " + std::to_string(l) +
                     " using 1:2:3:4 with yerrorlines title " + q(title) + " noenhanced";
    }
    plot_line += "\n";
    // The same plot command is run once per terminal. The bare "set output" closes the file, so
    // the picture is complete before the next one starts.
    for (const char* kind : {"png", "svg"}) {
        script += std::string("set terminal ") +
                  (std::string(kind) == "png" ? "pngcairo size 900,540" : "svg size 900,540 dynamic") + "\n";
        script += "set output " + q(base + "." + kind) + "\n" + plot_line + "set output\n";
    }
    const std::string script_file = work + "/plot.gp";
    if (!write_file(script_file, script)) return 1;
    const auto [rc, out] = Sweep::capture({"gnuplot", script_file});
    if (rc != 0) {
        std::cerr << "linksim sweep: gnuplot could not make the plot"
                  << (rc < 0 ? "" : " (exit status " + std::to_string(rc) + ")") << ": " << out
                  << "\n(gnuplot is the Debian package gnuplot-nox)\n";
        return 1;
    }
    return 0;
}

}  // namespace

// The whole command, from arguments to exit status. An error found before the database is opened
// gives 2, a ResultsError from any later step gives 1.
int run_sweep(const std::string& linksim, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        std::cout << USAGE;
        return 0;
    }
    Options options;
    try {
        options = parse(args);
    } catch (const Usage& e) {
        std::cerr << "linksim sweep: " << e.what() << "\n(linksim sweep --help says how)\n";
        return 2;
    }
    // A task needs neither campaign nor database: everything it uses is in the list, the point
    // files and its options.
    if (!options.task_list.empty()) return run_task(linksim, options);

    Campaign campaign;
    try {
        campaign = load_campaign(options.campaign);
    } catch (const CampaignError& e) {
        std::cerr << "linksim sweep: " << e.what() << "\n";
        return 2;
    }
    // Beside the campaign, by the file's name: range.toml, range.sqlite.
    std::string stem = options.campaign.substr(folder_of(options.campaign).size());
    // Only a name longer than the ending itself is cut, so the stem never becomes empty this way.
    if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".toml") == 0) stem.resize(stem.size() - 5);
    if (options.db.empty()) options.db = folder_of(options.campaign) + stem + ".sqlite";
    // hardware_concurrency may return 0 when the number is not known, hence at least 1.
    if (options.jobs == 0 && !options.slurm && options.hosts.empty())
        options.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (!options.hosts.empty() && access(options.hosts.c_str(), R_OK) != 0) {
        std::cerr << "linksim sweep: --hosts " << shown(options.hosts)
                  << ": cannot read the file: " << std::strerror(errno) << "\n";
        return 2;
    }

    // Declared outside the try block, so the handlers stay in place until the function returns,
    // also while the database closes. The flag is cleared in case an earlier call in this process
    // was interrupted.
    SignalGuard signals;
    interrupted = false;
    try {
        ResultsDb db(options.db);
        // The work folder is empty here and set further down, once the points to run are known.
        Sweep s{options, campaign, db, version_text(), "", linksim, {}, {}};
        while (!s.version.empty() && s.version.back() == '\n') s.version.pop_back();
        const auto rows = db.rows(campaign.name);
        for (std::size_t i = 0; i < campaign.points.size(); ++i) {
            const auto r = rows.find(campaign.points[i].parameters);
            // A point runs when forced, when it has no row, or when its row is not current for
            // this version and the point's images and scenario.
            if (options.force ||
                !ResultsDb::current(r == rows.end() ? nullptr : &r->second, s.version, campaign.points[i]))
                s.todo.push_back(i);
        }
        // The folder belongs to one database and one campaign: range.sqlite and the campaign
        // "range" give range.sqlite.work/range.
        s.work = absolute(options.db) + ".work/" + safe_name(campaign.name);
        if (!make_folders(s.work)) {
            std::cerr << "linksim sweep: " << s.work << ": cannot make the folder: " << std::strerror(errno)
                      << "\n";
            return 1;
        }
        if (!options.quiet)
            std::cerr << "linksim sweep: " << campaign.name << ": " << campaign.points.size() << " points, "
                      << s.todo.size() << " to run"
                      << (options.slurm            ? " on Slurm"
                          : !options.hosts.empty() ? " with GNU parallel on the hosts of " + options.hosts
                                                   : " here, " + std::to_string(options.jobs) + " at once")
                      << "; results in " << options.db << "\n";
        Progress progress(options.quiet, s.todo.size());
        int status = 0;
        if (!s.todo.empty()) {
            // Before any executor starts, since all three read the point files.
            s.write_points();
            if (options.slurm) {
                status = s.slurm(progress);
            } else if (!options.hosts.empty()) {
                status = s.parallel(progress);
            } else {
                s.local(progress);
            }
            // Only the scenarios go. The list, the job's script and the logs stay in the work
            // folder, where an error message may point to them.
            for (const std::size_t i : s.todo) std::remove(s.point_file(i).c_str());
        }
        progress.end();
        // No table and no plot after an interrupt. The rows recorded so far are in the database,
        // so the next call runs only what is left.
        if (interrupted) {
            std::cerr << "linksim sweep: interrupted: " << progress.done() + progress.failed()
                      << " results kept in " << options.db << ", "
                      << s.todo.size() - progress.done() - progress.failed()
                      << " points left for the next call\n";
            return 130;
        }
        for (const std::string& f : s.failures) std::cerr << "linksim sweep: failed: " << f << "\n";
        // failures stops at 20 entries while the progress counts them all: with 23 failed points,
        // 20 are listed and "3 more" are reported.
        if (progress.failed() > s.failures.size())
            std::cerr << "linksim sweep: and " << progress.failed() - s.failures.size() << " more failed\n";
        // Read again after the runs, so that the table and the plot hold the new rows together
        // with those that were current already.
        const auto now = db.rows(campaign.name);
        if (!options.csv.empty()) {
            const std::string csv = results_csv(campaign, now);
            if (options.csv == "-") {
                std::cout << csv << std::flush;
            } else if (!write_file(options.csv, csv)) {
                std::cerr << "linksim sweep: --csv " << shown(options.csv)
                          << ": cannot write the file: " << std::strerror(errno) << "\n";
                return 1;
            }
        }
        if (campaign.plot.wanted) {
            // The plot goes beside the database, under the campaign's name rather than the file's.
            const std::string base = folder_of(options.db) + safe_name(campaign.name);
            if (plot(campaign, now, base, s.work) != 0) return 1;
            if (!options.quiet)
                std::cerr << "linksim sweep: plot in " << base << ".png and " << base << ".svg\n";
        }
        // The executor's own failure comes first. It is looked at only here, so a job that could
        // not be submitted still leaves a table and a plot of the rows there are.
        if (status != 0) return status;
        return progress.failed() ? 1 : 0;
    } catch (const ResultsError& e) {
        std::cerr << "linksim sweep: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace sim
