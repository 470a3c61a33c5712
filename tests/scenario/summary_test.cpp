// What a run tells its user besides its streams: the air log's reasons, the
// summary at the end, counted again here from the air log, and the progress
// line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/support/lora_packet.h"
#include "scenario_support.h"
#include "sim/run/simulation.h"

using namespace scenario;

namespace {

// ------------------------------------------------------------ air log --

TEST(AirLog, TheDetailFollowsTheShortReasonBoardForBoard) {
    // The only transmitted packet of the test, built by hand rather than taken from a run, so the
    // expected text depends on nothing but the three receptions below.
    sim::LoraPacket p = simtest::channel_packet(0, {'$', 'A'}, false);
    p.from = "halvyn";
    sim::Air::Report r;
    r.sent.packet = p;
    // The boards are deliberately out of alphabetical order: the expected line lists corvel before
    // alpha, so both miss objects must keep the order of the receptions. The detail given for
    // bravo, which received the packet, must not turn up in missed_detail.
    r.receptions = {{"corvel", sim::RxOutcome::NotListening, false,
                     "RxTimeout at 1281.024 ms came before the preamble was detected"},
                    {"bravo", sim::RxOutcome::Received, false, "2 bytes at FIFO 0x00"},
                    {"alpha", sim::RxOutcome::Lost, false, "the air lost this copy (loss 0.5)"}};
    const std::string line = sim::air_log_line(p, &r);
    // The two closing braces end missed_detail and then the whole object, so this also pins
    // missed_detail as the last key of the line.
    EXPECT_NE(line.find("\"received_by\":[\"bravo\"],\"missed_by\":{\"corvel\":\"not-listening\",\"alpha\":"
                        "\"lost\"},\"missed_detail\":{\"corvel\":\"RxTimeout at 1281.024 ms came before the "
                        "preamble was detected\",\"alpha\":\"the air lost this copy (loss 0.5)\"}}"),
              std::string::npos)
        << line;
}

// ------------------------------------------------------------ summary --

std::string slurp(const std::string& path) {
    // A file that cannot be opened yields an empty string, not an error. A run that left no air
    // log therefore shows up later as zero counts, which the callers have to check for.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Standard output to /dev/null, standard error returned.
std::string run_for_stderr(const std::string& args, int& status) {
    // The process id keeps test processes running side by side from writing to the same file;
    // within one process the file is removed before the next call.
    const std::string err = ::testing::TempDir() + "summary_stderr_" + std::to_string(::getpid());
    const int st = std::system((std::string(LINKSIM) + " " + args + " >/dev/null 2>" + err).c_str());
    // system() returns a wait status, not an exit code. A shell that did not exit normally gives
    // -1, which no caller's check for 0 accepts.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const std::string out = slurp(err);
    std::remove(err.c_str());
    return out;
}

// One line of the summary, or what the air log says it should be.
struct Counts {
    // Two sums hold for a consistent line: packets = heard + missed and heard = whole + damaged. A
    // packet dropped for its CRC counts as heard and damaged, not as missed.
    std::uint64_t packets = 0, heard = 0, whole = 0, damaged = 0, missed = 0;
    std::map<std::string, std::uint64_t> reasons;  // crc-error and corrupted among them
    bool operator==(const Counts& o) const {
        return packets == o.packets && heard == o.heard && whole == o.whole && damaged == o.damaged &&
               missed == o.missed && reasons == o.reasons;
    }
};
// GoogleTest prints both sides of a failed EXPECT_EQ through this operator; without it a mismatch
// would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    os << c.packets << " packets, " << c.heard << " heard, " << c.whole << " whole, " << c.damaged
       << " damaged, " << c.missed << " missed:";
    for (const auto& [k, v] : c.reasons) os << " " << k << "=" << v;
    return os;
}

// "crc-error 4, corrupted 2" into the map.
void add_reasons(const std::string& list, Counts& c) {
    std::stringstream items(list);
    // An empty list runs the loop zero times, so a line without parentheses adds no reason. The
    // space after each comma is skipped by the word extraction, and a reason has to be one word,
    // as the hyphenated ones are.
    for (std::string item; std::getline(items, item, ',');) {
        std::stringstream words(item);
        std::string reason;
        std::uint64_t n = 0;
        if (words >> reason >> n) c.reasons[reason] += n;
    }
}

// What is between "WORD (" and the next ")" in text; "" if none.
std::string list_after(const std::string& text, const std::string& word) {
    const auto open = text.find(word + " (");
    if (open == std::string::npos) return "";
    // Skips the word, the space and the opening parenthesis: for "1 damaged (crc-error 1)" and the
    // word "damaged", the result is "crc-error 1".
    const auto from = open + word.size() + 2;
    return text.substr(from, text.find(')', from) - from);
}

// Filled in two independent ways, by parse_summary from the printed text and by count_air_log from
// the log. Both must build the same keys, with ", injected" appended for packets from the air, or
// the comparison fails on names before it reaches numbers.
struct Summary {
    std::uint64_t sent = 0, injected = 0;
    std::map<std::string, Counts> lines;  // "corvel", "corvel, injected"
    std::set<std::string> never_listened;
};

// The summary's lines, read back into numbers:
//   linksim: T s simulated, S packets sent[, I injected from the air]
//     NAME: N packets, H heard: W whole, D damaged[ (..)]; M missed[ (..)]
//     NAME, NAME: never listened
Summary parse_summary(const std::string& err) {
    Summary s;
    bool first = false;
    std::stringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long sent = 0, injected = 0;
        if (line.rfind("linksim: ", 0) == 0 && line.find(" s simulated, ") != std::string::npos) {
            // 14 is the length of " s simulated, ", so rest starts at the number of packets sent.
            const std::string rest = line.substr(line.find(" s simulated, ") + 14);
            // One converted number is enough, because the injected part is printed only for some
            // runs; without it sscanf returns 1 and injected stays 0.
            first = std::sscanf(rest.c_str(), "%llu packets sent, %llu injected from the air", &sent,
                                &injected) >= 1;
            s.sent = sent;
            s.injected = injected;
            continue;
        }
        // Board lines are indented by two spaces; any other text on standard error is passed over.
        if (line.rfind("  ", 0) != 0 || line.find(": ") == std::string::npos) continue;
        const std::string name = line.substr(2, line.find(": ") - 2);
        const std::string rest = line.substr(line.find(": ") + 2);
        if (rest == "never listened") {
            // Splits "halvyn, veltrane" at the comma and drops the leading space. The shortened
            // form for many boards, "h8 and 3 more", would be kept as a single name, so this
            // parser suits only runs whose transmit-only boards are all listed.
            std::stringstream names(name);
            for (std::string n; std::getline(names, n, ',');)
                s.never_listened.insert(n.substr(n.find_first_not_of(' ')));
            continue;
        }
        unsigned long long packets = 0, heard = 0, whole = 0, damaged = 0, missed = 0;
        const auto semicolon = rest.find("; ");
        EXPECT_EQ(std::sscanf(rest.c_str(), "%llu packets, %llu heard: %llu whole, %llu damaged", &packets,
                              &heard, &whole, &damaged),
                  4)
            << line;
        EXPECT_NE(semicolon, std::string::npos) << line;
        // EXPECT does not stop the function, so the line is left here; going on would use npos as
        // an offset into the text.
        if (semicolon == std::string::npos) continue;
        EXPECT_EQ(std::sscanf(rest.c_str() + semicolon + 2, "%llu missed", &missed), 1) << line;
        Counts c;
        c.packets = packets;
        c.heard = heard;
        c.whole = whole;
        c.damaged = damaged;
        c.missed = missed;
        // Each half of the line has its own list, and both go into one map, as in count_air_log.
        // "5 packets, 3 heard: 2 whole, 1 damaged (crc-error 1); 2 missed (lost 2)" gives the
        // reasons crc-error=1 and lost=2.
        add_reasons(list_after(rest.substr(0, semicolon), "damaged"), c);
        add_reasons(list_after(rest.substr(semicolon), "missed"), c);
        s.lines[name] = c;
    }
    EXPECT_TRUE(first) << "no first line in: " << err;
    return s;
}

// The same counted from the air log's lines: received_by (whole, or
// corrupted when damaged_at names the board too) and missed_by's reasons.
Summary count_air_log(const std::string& log) {
    Summary s;
    std::set<std::string> boards, listened;
    std::stringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        const bool injected = j.at("from") == "air";
        // The conditional yields one of the two counters itself, not a copy, so the increment
        // lands in the summary.
        ++(injected ? s.injected : s.sent);
        std::set<std::string> damaged;
        if (j.contains("damaged_at"))
            for (const auto& b : j.at("damaged_at")) damaged.insert(b.get<std::string>());
        // Call this once per board and line: each call counts a packet. It creates the entry with
        // zeros on first use and returns it, so that the caller can add the outcome.
        auto tally = [&](const std::string& board) -> Counts& {
            boards.insert(board);
            Counts& c = s.lines[injected ? board + ", injected" : board];
            ++c.packets;
            return c;
        };
        for (const auto& b : j.at("received_by")) {
            Counts& c = tally(b.get<std::string>());
            listened.insert(b.get<std::string>());
            ++c.heard;
            // A board can be in received_by and damaged_at at once: it took the packet as good
            // although the contents had changed. That counts as heard and damaged, under the
            // reason "corrupted", which the log itself does not give as a miss.
            if (damaged.count(b.get<std::string>())) {
                ++c.damaged;
                ++c.reasons["corrupted"];
            } else {
                ++c.whole;
            }
        }
        for (const auto& [board, reason] : j.at("missed_by").items()) {
            Counts& c = tally(board);
            const std::string why = reason.get<std::string>();
            ++c.reasons[why];
            // The log files a CRC failure under missed_by, but the summary counts it as heard,
            // since the radio did take the packet in. Every other reason here is a real miss.
            if (why == "crc-error") {
                ++c.heard;
                ++c.damaged;
            } else {
                ++c.missed;
            }
            // In RX at some time: these outcomes need a listening radio.
            if (why != "not-listening" && why != "absent" && why != "lost") listened.insert(board);
        }
    }
    // A board that never listened has its misses dropped and only its name kept, because the
    // summary prints no counts for it. Both of its possible keys go, or the number of lines would
    // differ from the printed one.
    for (const std::string& b : boards) {
        if (listened.count(b)) continue;
        s.never_listened.insert(b);
        s.lines.erase(b);
        s.lines.erase(b + ", injected");
    }
    return s;
}

// transmit_only is the exact set the summary must report as never listened, not just a part of it.
struct SummaryCase {
    const char* name;
    std::string args;  // after `linksim run`
    std::set<std::string> transmit_only;
};
class RunSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(RunSummary, CountsWhatTheAirLogShows) {
    const SummaryCase& c = GetParam();
    const std::string log = ::testing::TempDir() + "summary_air_" + std::to_string(::getpid()) + ".jsonl";
    int status = -1;
    // The summary and the log come from one and the same run, so any difference between them is a
    // counting difference and not a difference between runs.
    const std::string err = run_for_stderr("run " + c.args + " --summary --air-log " + log, status);
    ASSERT_EQ(status, 0) << err;
    const Summary printed = parse_summary(err);
    const Summary counted = count_air_log(slurp(log));
    std::remove(log.c_str());
    // An empty log would make both sides agree on zero; this makes sure there was something to
    // count.
    EXPECT_GT(counted.sent, 0u);
    EXPECT_EQ(printed.sent, counted.sent) << err;
    EXPECT_EQ(printed.injected, counted.injected) << err;
    EXPECT_EQ(printed.never_listened, c.transmit_only) << err;
    // The log names a board only when someone else sent: every one it shows
    // as never in RX is one the summary names so.
    for (const std::string& b : counted.never_listened) EXPECT_TRUE(c.transmit_only.count(b)) << b;
    // Equal sizes, together with finding every counted name among the printed ones below, mean
    // that both sides have the same set of lines.
    ASSERT_EQ(printed.lines.size(), counted.lines.size()) << err;
    for (const auto& [name, counts] : counted.lines) {
        ASSERT_TRUE(printed.lines.count(name)) << name << " in\n" << err;
        EXPECT_EQ(printed.lines.at(name), counts) << name << " in\n" << err;
        // Every packet is heard or missed, each for one reason.
        const Counts& p = printed.lines.at(name);
        EXPECT_EQ(p.heard + p.missed, p.packets) << name;
        EXPECT_EQ(p.whole + p.damaged, p.heard) << name;
    }
}

// The arguments are one string so that options can follow the scenario path, as the demo does to
// fix its pace and its length.
INSTANTIATE_TEST_SUITE_P(ExampleScenarios, RunSummary,
                         ::testing::Values(SummaryCase{"Faults",
                                                       std::string(LINK_SOURCE_DIR) +
                                                           "/scenarios/faults.toml",
                                                       {"halvyn", "veltrane"}},
                                           SummaryCase{"Demo",
                                                       std::string(LINK_SOURCE_DIR) +
                                                           "/scenarios/demo.toml --pace fast --for 120s",
                                                       {"veltrane"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// A large run names its first transmit-only boards and counts the rest.
TEST(RunSummary, NamesTheFirstEightTransmitOnlyBoards) {
    std::string boards;
    // Eleven senders against a limit of eight leave the "3 more" of the expected line. The one
    // corvel is there to show that a board with counts still gets its own line.
    for (int i = 1; i <= 11; ++i) boards += " h" + std::to_string(i) + "=" + image_path("halvyn.hex");
    int status = -1;
    const std::string err = run_for_stderr(
        "--for 1s --pace fast --summary" + boards + " corvel=" + image_path("corvel.hex"), status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find("\n  h1, h2, h3, h4, h5, h6, h7, h8 and 3 more: never listened\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\n  corvel: "), std::string::npos) << err;
}

TEST(RunSummary, FaultsHearTheInjectedPacketsItsCommentsDescribe) {
    const std::string file = std::string(LINK_SOURCE_DIR) + "/scenarios/faults.toml";
    const std::string log = ::testing::TempDir() + "summary_faults_" + std::to_string(::getpid()) + ".jsonl";
    int status = -1;
    const std::string err = run_for_stderr("run " + file + " --air-log " + log, status);
    ASSERT_EQ(status, 0) << err;
    std::map<std::string, std::string> at_corvel;  // injected text -> corvel's outcome
    std::stringstream lines(slurp(log));
    std::remove(log.c_str());
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.at("from") != "air") continue;
        // The emptiness test has to come first, as element 0 is read only if there is one. A
        // corvel named in neither list ends up as "?", which matches no expectation.
        const bool received = !j.at("received_by").empty() && j.at("received_by")[0] == "corvel";
        at_corvel[j.at("payload").get<std::string>()] =
            received ? "received" : j.at("missed_by").value("corvel", "?");
    }
    // Payloads are logged as hex, two digits a byte. A payload that never went out reads as an
    // empty string here and fails the check too.
    EXPECT_EQ(at_corvel["435243204641494c53"], "crc-error");  // CRC FAILS: heard, and dropped
    EXPECT_EQ(at_corvel["00ff55aa"], "crc-error");
    EXPECT_EQ(at_corvel["48454c4c4f2046524f4d2054484520414952"], "received");  // HELLO FROM THE AIR
}

// ----------------------------------------------------- progress line --

struct Terminal {
    // -1 marks a descriptor that was never opened, so the destructor leaves it alone. An empty
    // slave name is the sign of failure for the caller, whichever of the steps went wrong.
    int master = -1;
    std::string slave;
    Terminal() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) close(master);
    }
};

// Runs `linksim ARGS` with standard error (and standard output, if asked)
// on a pseudo-terminal; returns what the terminal showed.
std::string run_on_terminal(const std::string& args, bool stdout_too, int& status) {
    Terminal t;
    EXPECT_FALSE(t.slave.empty()) << "no pseudo-terminal: " << std::strerror(errno);
    if (t.slave.empty()) return "";
    const std::string cmd =
        std::string(LINKSIM) + " " + args + (stdout_too ? " >" + t.slave : " >/dev/null") + " 2>" + t.slave;
    // The slave stays open on this side until the command is done, so the
    // master never reads end-of-file while it runs; what it wrote is read after.
    const int keep = open(t.slave.c_str(), O_RDWR | O_NOCTTY);
    std::string shown;
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit ends the child without running the test program's
        // exit handlers or flushing its copied output buffers; 127 is the shell's own code for a
        // command it could not run.
        _exit(127);
    }
    // With a blocking read the loop could not get round to asking whether the command has ended.
    fcntl(t.master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    int st = 0;
    for (;;) {
        const ssize_t n = read(t.master, buf, sizeof buf);
        if (n > 0) {
            shown.append(buf, std::size_t(n));
            continue;
        }
        // Asked only when there is nothing to read, so the terminal's buffer keeps being emptied
        // and the command does not stall on a full one.
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        usleep(10000);  // a poll interval only: nothing depends on how long the run takes
    }
    // Picks up what was written between the last empty read and the end of the command; the
    // summary comes at the very end and could otherwise be lost.
    for (ssize_t n; (n = read(t.master, buf, sizeof buf)) > 0;) shown.append(buf, std::size_t(n));
    close(keep);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return shown;
}

// "12.5" with one decimal.
bool tenths(const std::string& number) {
    // For "12.5" the dot is at 2 and 2 + 2 equals the length 4. "12.50" fails on the length, ".5"
    // on the dot at 0 and "12" on the missing dot.
    const auto dot = number.find('.');
    return dot != std::string::npos && dot > 0 && dot + 2 == number.size() &&
           number.find_first_not_of("0123456789.") == std::string::npos;
}

// "\rlinksim: 12.5 s simulated, 51.2 s/s, 15 packets\x1b[K" somewhere in text.
bool has_progress_line(const std::string& text) {
    // Tries each occurrence in turn, since a single well-formed line is enough.
    for (auto at = text.find("\rlinksim: "); at != std::string::npos; at = text.find("\rlinksim: ", at + 1)) {
        const auto end = text.find("\x1b[K", at);
        // With no erase sequence after this start there is none after a later one either, so the
        // search can end.
        if (end == std::string::npos) return false;
        // 10 is the length of the start marker, carriage return included.
        const std::string body = text.substr(at + 10, end - at - 10);
        char simulated[32] = "", rate[32] = "";
        unsigned long long packets = 0;
        int used = 0;
        // The width 31 leaves room for the terminating zero in the 32-byte buffers. %n is not
        // counted in the result, hence 3, and is stored only once " packets" has matched;
        // comparing it with the body's length rejects text left over at the end.
        if (std::sscanf(body.c_str(), "%31[0-9.] s simulated, %31[0-9.] s/s, %llu packets%n", simulated, rate,
                        &packets, &used) == 3 &&
            std::size_t(used) == body.size() && tenths(simulated) && tenths(rate))
            return true;
    }
    return false;
}

// Each case varies what may silence the line: an option, a key in the scenario file, or where
// standard output goes. shown is the expected result.
struct ProgressCase {
    const char* name;
    std::string options;  // before the board halvyn
    bool quiet_key;       // instead: a scenario file with quiet = true
    bool stdout_on_terminal;
    bool shown;
};
class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, IsDrawnOnATerminalUnlessQuiet) {
    const ProgressCase& c = GetParam();
    const std::string file = ::testing::TempDir() + "summary_quiet_" + std::to_string(::getpid()) + ".toml";
    std::string args = c.options + " halvyn=" + image_path("halvyn.hex");
    if (c.quiet_key) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the command reads it.
        std::ofstream(file)
            << "duration = \"20s\"\npace = \"fast\"\nquiet = true\nsummary = true\n[[board]]\n"
               "name = \"halvyn\"\nimage = \"" +
                   image_path("halvyn.hex") + "\"\n";
        args = "run " + file;
    }
    int status = -1;
    const std::string shown = run_on_terminal(args, c.stdout_on_terminal, status);
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << shown;
    EXPECT_EQ(has_progress_line(shown), c.shown) << shown;
    // Where no line is expected, its absence is all there is to check.
    if (!c.shown) return;
    // Erased before the summary, which starts on a line of its own.
    const auto summary = shown.find("linksim: 20.000000000 s simulated, ");
    ASSERT_NE(summary, std::string::npos) << shown;
    // Searches backwards from the summary for the return and erase that clear the progress line.
    EXPECT_NE(shown.rfind("\r\x1b[K", summary), std::string::npos) << shown;
    EXPECT_EQ(shown.find(" s/s, ", summary), std::string::npos) << "no progress after the summary: " << shown;
}

// The counterpart to the terminal cases: standard error goes to a file here, so neither a carriage
// return nor a rate may appear in it.
TEST(Progress, NeverWrittenWhenStandardErrorIsNotATerminal) {
    int status = -1;
    const std::string err =
        run_for_stderr("--for 5s --pace fast --summary halvyn=" + image_path("halvyn.hex"), status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find(" s/s"), std::string::npos) << err;
    // The line break right after "sent" also shows that the injected part is left out when nothing
    // was injected.
    EXPECT_NE(err.find("linksim: 5.000000000 s simulated, 4 packets sent\n"), std::string::npos) << err;
}

// The last two cases both have standard output on the terminal and differ only in the air log
// written there: it is the stream that suppresses the line, not the terminal alone.
INSTANTIATE_TEST_SUITE_P(
    Runs, Progress,
    ::testing::Values(
        ProgressCase{"OnATerminal", "--for 20s --pace fast --summary", false, false, true},
        ProgressCase{"QuietOption", "--for 20s --pace fast --summary --quiet", false, false, false},
        ProgressCase{"QuietKey", "", true, false, false},
        // The air log on the same terminal: the line would cut into it.
        ProgressCase{"StreamOnTheSameTerminal", "--for 20s --pace fast --summary --air-log -", false, true,
                     false},
        ProgressCase{"NothingOnStandardOutput", "--for 20s --pace fast --summary", false, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
