// Expectations of scenario files on the real images: each kind passing and
// failing, decided when its outcome is known, with the message a person
// reads (where in the file, what was asked, what the run showed, when).
#include "sim/run/expectations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/scenario_file.h"

using namespace scenario;

namespace {

// Halvyn sends "$ABCDEFGHI" every 1.28 s from 0.28 s (five packets in six
// seconds); Corvel prints each on its console. Corvel runs its ELF image, for
// the variables. The expectation under test is at line 8, after what a case
// adds to Corvel's table or as more boards.
std::string run_of(const std::string& more_boards) {
    return "duration = \"6s\"\n[[board]]\nname = \"halvyn\"\nimage = \"" + image_path("halvyn.hex") +
           "\"\n[[board]]\nname = \"corvel\"\nimage = \"" + image_path("corvel.elf") + "\"\n" + more_boards;
}

// A board whose image faults and resets itself at once, again and again.
const std::string PROBE =
    "[[board]]\nname = \"probe\"\nimage = \"" + image_path("test/fault-address-error.hex") + "\"\n";

struct Decided {
    std::vector<std::string> lines;  // each decision, as linksim prints it
    // The check's own count, taken apart from the wording of the lines so that the two can be
    // compared.
    std::size_t failed = 0;
};

// Parses the text as a scenario named expect.toml, runs it to its duration with the check polled
// along the way, then closes the check and hands back what was reported. The name given to the
// parser is the one each decision line begins with.
Decided check(const std::string& text) {
    const sim::ScenarioFile f = sim::parse_scenario(text, "expect.toml");
    sim::Simulation simulation(f.setup);
    sim::ExpectationCheck check(simulation, f.setup.expectations);
    Decided d;
    // Set before the run, since decisions can come from a poll during it as well as from finish;
    // one made earlier would be missing from the lines.
    check.on_decided = [&d](const sim::ExpectationCheck::Outcome& o) {
        d.lines.push_back(sim::outcome_line(o));
    };
    // The duration is dereferenced without a test, so the text must set one; run_of gives 6s.
    simulation.run(*f.setup.duration, [&] {
        check.poll(simulation.now());
        // False even when everything is decided: the callback only polls and asks for nothing
        // else.
        return false;
    });
    // Expectations with no deadline that nothing has settled yet, such as a console_never_matches
    // without a match, get their outcome here, at 6 s. Without this call they would stay undecided
    // and report no line.
    check.finish(simulation.now());
    EXPECT_EQ(check.undecided(), 0u);
    d.failed = check.failed();
    return d;
}

struct Case {
    const char* name;
    // TOML inside a C++ literal, so a regex backslash is written four times: \\\\$ here is \\$ in
    // the file and \$ in the pattern, a literal dollar sign instead of an end anchor.
    std::string expect;  // the [[expect]] table's keys
    bool passes;
    std::string message;  // a fragment of its one line, after "expect.toml:N: expectation "
    // Goes in ahead of the [[expect]] table, either as more keys for Corvel or as whole [[board]]
    // tables. It must end with a newline, or the [[expect]] header would run on from its last
    // line.
    std::string boards = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace;
// otherwise a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EachKind : public testing::TestWithParam<Case> {};

TEST_P(EachKind, IsDecidedWithItsMessage) {
    const Case& c = GetParam();
    const std::string text = run_of(c.boards) + "[[expect]]\n" + c.expect;
    // Each added line moves the [[expect]] header down by one: 8 with nothing added, 9 after
    // console_baud, 11 after the three lines of PROBE.
    const int line = 8 + int(std::count(c.boards.begin(), c.boards.end(), '\n'));
    const Decided d = check(text);
    // Fatal, because the checks below index the first line; it also catches an expectation
    // reported twice.
    ASSERT_EQ(d.lines.size(), 1u);
    EXPECT_EQ(d.failed, c.passes ? 0u : 1u) << d.lines[0];
    const std::string head =
        "expect.toml:" + std::to_string(line) + ": expectation " + (c.passes ? "passed" : "failed") + " at ";
    // rfind from position 0 can only match at the start, so this is a prefix test; the case's own
    // fragment may sit anywhere in the line.
    EXPECT_EQ(d.lines[0].rfind(head, 0), 0u) << d.lines[0];
    EXPECT_NE(d.lines[0].find(c.message), std::string::npos) << d.lines[0];
}

// Times follow from packets starting at 0.28, 1.56, 2.84, 4.12 and 5.40 s. What one event settles
// is decided at that event: a limit of 2 fails on the third packet, near 2.9 s. What depends on
// absence waits for its deadline or the end of the run, so 10 packets by 4s fails at 4 s. The
// 600ms to 1500ms window falls between the first text, complete at 0.525 s, and the second packet.
// The table must stay below PROBE, which it copies during static initialization, in order of
// definition.
const Case CASES[] = {
    {"ConsoleContainsSeenEarly", "board = \"corvel\"\nconsole_contains = \"$ABCDEFGHI\"\nby = \"2s\"\n", true,
     "0.525372543 s: console_contains \"$ABCDEFGHI\" on corvel by 2s; seen: on the console at 0.525372543 s"},
    {"ConsoleContainsNotSeenFailsAtItsTime", "board = \"corvel\"\nconsole_contains = \"$XYZ\"\nby = \"2s\"\n",
     false,
     "2 s: console_contains \"$XYZ\" on corvel by 2s; seen: not on the console; its last bytes: "
     "\"$ABCDEFGHI$ABCDEFGHI\""},
    {"ConsoleContainsInAWindow",
     "board = \"corvel\"\nconsole_contains = \"$ABCDEFGHI\"\nfrom = \"1s\"\nuntil = \"2s\"\n", true,
     "on corvel from 1s until 2s; seen: on the console at 1.8"},
    {"ConsoleContainsOnlyCountsItsWindow",
     "board = \"corvel\"\nconsole_contains = \"$ABCDEFGHI\"\nfrom = \"600ms\"\nuntil = \"1500ms\"\n", false,
     "1.5 s: console_contains \"$ABCDEFGHI\" on corvel from 600ms until 1500ms; seen: nothing on the console "
     "in its window"},
    {"ConsoleMatches", "board = \"corvel\"\nconsole_matches = \"\\\\$A[B-D]{3}E\"\nby = \"1s\"\n", true,
     "seen: \"$ABCDE\" on the console at 0.472159525 s"},
    {"ConsoleMatchesNothing", "board = \"corvel\"\nconsole_matches = \"GPS DATA\"\n", false,
     "6 s: console_matches \"GPS DATA\" on corvel; seen: not on the console; its last bytes: "
     "\"$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI\""},
    {"ConsoleNeverMatches", "board = \"corvel\"\nconsole_never_matches = \"CRC|[a-z]\"\n", true,
     "6 s: console_never_matches \"CRC|[a-z]\" on corvel; seen: no match on the console"},
    {"ConsoleNeverMatchesFailsWhenSeen", "board = \"corvel\"\nconsole_never_matches = \"DEF\"\n", false,
     "0.48546278 s: console_never_matches \"DEF\" on corvel; seen: \"DEF\" on the console at 0.48546278 s"},
    {"ReceivedAtLeast", "board = \"corvel\"\nreceived_at_least = 3\nby = \"4s\"\n", true,
     "received_at_least 3 on corvel by 4s; seen: 3 packets received by 2.9"},
    {"ReceivedTooFew", "board = \"corvel\"\nreceived_at_least = 10\nby = \"4s\"\n", false,
     "4 s: received_at_least 10 on corvel by 4s; seen: 3 packets received"},
    {"ReceivedAtMost", "board = \"corvel\"\nreceived_at_most = 5\n", true,
     "6 s: received_at_most 5 on corvel; seen: 5 packets received"},
    {"ReceivedTooMany", "board = \"corvel\"\nreceived_at_most = 2\n", false,
     "received_at_most 2 on corvel; seen: 3 packets received by 2.9"},
    {"ReceivedNothingWhereNothingIsSent", "board = \"halvyn\"\nreceived_at_most = 0\n", true,
     "received_at_most 0 on halvyn; seen: 0 packets received"},
    {"OnAirMatches", "board = \"halvyn\"\non_air_matches = \"^\\\\$ABC\"\nby = \"1s\"\n", true,
     "on_air_matches \"^\\\\$ABC\" from halvyn by 1s; seen: \"$ABCDEFGHI\" from halvyn at 0.28"},
    {"OnAirMatchesFromNobody", "board = \"corvel\"\non_air_matches = \"^\\\\$ABC\"\n", false,
     "6 s: on_air_matches \"^\\\\$ABC\" from corvel; seen: no packet on the air"},
    {"OnAirMatchesNoPayload", "on_air_matches = \"GPS\"\nby = \"3s\"\n", false,
     "3 s: on_air_matches \"GPS\" by 3s; seen: no match; the last packet: \"$ABCDEFGHI\" from halvyn"},
    {"OnAirNeverMatches", "on_air_never_matches = \"GPS\"\n", true,
     "6 s: on_air_never_matches \"GPS\"; seen:"},
    {"OnAirNeverMatchesFailsWhenSent", "board = \"halvyn\"\non_air_never_matches = \"EFG\"\nfrom = \"1s\"\n",
     false, "on_air_never_matches \"EFG\" from halvyn from 1s; seen: \"$ABCDEFGHI\" from halvyn at 1.5"},
    {"NoDiagnostics", "no_diagnostics = true\n", true,
     "6 s: no_diagnostics; seen: no misuse or model-gap report"},
    // A terminal at 9,600 baud on Corvel's 57,600-baud console: misuse, said by the terminal.
    {"Diagnostics", "no_diagnostics = true\nboard = \"corvel\"\n", false,
     "no_diagnostics on corvel; seen: misuse on corvel: ", "console_baud = 9600\n"},
    {"NeverReset", "board = \"corvel\"\nnever_reset = true\n", true,
     "6 s: never_reset on corvel; seen: no reset"},
    {"Reset", "board = \"probe\"\nnever_reset = true\n", false,
     "never_reset on probe; seen: a software reset from pc 0x", PROBE},
    {"SymbolByItsSourceName",
     "board = \"corvel\"\nsymbol = \"SX1276::impHeaderMode\"\nvalue = 0\nat = \"2s\"\n", true,
     "2 s: symbol SX1276::impHeaderMode = 0 on corvel at 2s; seen: 0 (0x00000000)"},
    // The bytes of the last packet read: "$ABCDEFGHI".
    {"SymbolByItsMangledName",
     "board = \"corvel\"\nsymbol = \"_ZN6SX127611packetIndexE\"\nvalue = 10\nat = \"2s\"\n", true,
     "seen: 10 (0x0000000A)"},
    {"SymbolOtherValue", "board = \"corvel\"\nsymbol = \"SX1276::packetIndex\"\nvalue = -1\nat = \"2s\"\n",
     false, "2 s: symbol SX1276::packetIndex = -1 on corvel at 2s; seen: 10 (0x0000000A)"},
};

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Expectations, EachKind, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
