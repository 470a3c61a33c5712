// Scenario files as tests, as CI runs them: `linksim run` with [[expect]]
// entries (its exit status and messages), and `linksim test` over files and
// folders (its lines, its count, its JUnit XML read back by a real parser).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "scenario_support.h"

using namespace scenario;

namespace {

// Tests that write files pass a name of their own, so the scenarios and reports of one never mix
// with those of another.
std::string folder(const std::string& name) { return fresh_folder("linksim_test", name); }

// Halvyn sends, Corvel prints what it hears; the [[expect]] entries follow
// from line 8.
std::string link(const std::string& duration, const std::string& expects) {
    // The text before `expects` is exactly seven lines: the duration, then three lines for each
    // board. The messages checked below quote line numbers of this file, so a line added or
    // removed here shifts every one of them. An empty `expects` gives a valid scenario that checks
    // nothing.
    return "duration = \"" + duration + "\"\n[[board]]\nname = \"halvyn\"\nimage = \"" +
           image_path("halvyn.hex") + "\"\n[[board]]\nname = \"corvel\"\nimage = \"" +
           image_path("corvel.elf") + "\"\n" + expects;
}

const std::string HEARD = "[[expect]]\nboard = \"corvel\"\nconsole_contains = \"$ABCDEFGHI\"\nby = \"2s\"\n";
// Text a JUnit file must escape.
const std::string NEVER = "[[expect]]\nboard = \"corvel\"\nconsole_contains = \"<&>\\\"'\"\nby = \"1s\"\n";

// ---------------------------------------------------------- linksim run --

TEST(LinksimRunExpectations, AFailedOneExitsWithFourAndSaysWhichWhatAndWhen) {
    // HEARD is met and NEVER is not, so the run has to tell the two apart: only the failed entry
    // gets a line, and the count says 1 of 2.
    const std::string dir = folder("run_fail");
    write_file(dir + "/link.toml", link("3s", HEARD + NEVER));
    // The order of the redirections matters: standard error is first pointed at the captured
    // output, then standard output alone is discarded. `r.out` therefore holds only what linksim
    // says on standard error, and can be compared whole.
    const Shell r = shell(std::string(LINKSIM) + " run " + dir + "/link.toml --pace fast 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.out,
              "linksim: " + dir +
                  "/link.toml:12: expectation failed at 1 s: console_contains \"<&>\\\"'\" on corvel by 1s; "
                  "seen: not on the console; its last bytes: \"$ABCDEFGHI\"\n"
                  "linksim: 1 of 2 expectations failed\n");
}

TEST(LinksimRunExpectations, PassedOnesAreShownOnlyWhenAsked) {
    const std::string dir = folder("run_pass");
    write_file(dir + "/link.toml", link("3s", HEARD));
    const std::string run = std::string(LINKSIM) + " run " + dir + "/link.toml --pace fast";
    // The same command is run twice and differs only in --show-expectations, so the extra line in
    // the second result comes from that option alone.
    const Shell quiet = shell(run + " 2>&1 >/dev/null");
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "");
    const Shell shown = shell(run + " --show-expectations 2>&1 >/dev/null");
    EXPECT_EQ(shown.status, 0) << shown.out;
    // The time is simulated, not wall-clock, so it is compared to the nanosecond. A change to
    // either image or to the simulated timing can move it.
    EXPECT_EQ(shown.out,
              "linksim: " + dir +
                  "/link.toml:8: expectation passed at 0.525372543 s: console_contains \"$ABCDEFGHI\" "
                  "on corvel by 2s; seen: on the console at 0.525372543 s\n");
}

// A run cut short of an expectation's window (a shorter --for) leaves it
// unchecked: said on standard error, neither a pass nor a failure. A file
// whose own duration ends before a window is refused when it is read.
TEST(LinksimRunExpectations, AWindowBeyondTheRunIsNotReachedNotFailed) {
    const std::string dir = folder("run_short");
    const std::string LATE =
        "[[expect]]\nboard = \"corvel\"\nreceived_at_least = 1\nfrom = \"2s\"\nuntil = \"3s\"\n";
    write_file(dir + "/link.toml", link("3s", HEARD + LATE));
    // The file itself lasts 3 s, long enough for the window from 2 s to 3 s, so it is accepted
    // when read. Only --for 1s on the command line ends the run before the window opens.
    const Shell cut =
        shell(std::string(LINKSIM) + " run " + dir + "/link.toml --pace fast --for 1s 2>&1 >/dev/null");
    EXPECT_EQ(cut.status, 0) << cut.out;
    // HEARD was met at about 0.5 s and is not mentioned, as --show-expectations is not given; the
    // unreached entry is reported without that option.
    EXPECT_EQ(cut.out,
              "linksim: " + dir +
                  "/link.toml:12: expectation not reached at 1 s: received_at_least 1 on corvel from 2s "
                  "until 3s; seen: the run ended at 1 s, before its window began (0 packets received)\n")
        << cut.out;
    write_file(dir + "/beyond.toml", link("1s", LATE));
    // Here standard output is kept as well, because the FAIL line of `linksim test` is looked for
    // along with the reason.
    const Shell test = shell(std::string(LINKSIM) + " test " + dir + "/beyond.toml 2>&1");
    EXPECT_NE(test.status, 0) << test.out;
    EXPECT_NE(test.out.find("FAIL " + dir + "/beyond.toml"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("beyond.toml:11: from: 2s is after the end of the run (duration 1s)"),
              std::string::npos)
        << test.out;
}

// Once every expectation is decided, a run that writes nothing else stops;
// one with an air log (or a console, a trace) goes on to its end.
TEST(LinksimRunExpectations, ARunThatWritesNothingElseStopsOnceAllAreDecided) {
    const std::string dir = folder("run_early");
    // HEARD is decided at about 0.525 s, so a run that stops early is easy to tell from one that
    // lasts the full 60 s.
    write_file(dir + "/link.toml", link("60s", HEARD));
    const std::string run = std::string(LINKSIM) + " run " + dir + "/link.toml --pace fast --summary";
    const Shell early = shell(run + " 2>&1 >/dev/null");
    EXPECT_EQ(early.status, 0) << early.out;
    // Only the leading digits are checked: the run ends a little after the deciding moment, and
    // exactly where is not this test's concern. One packet sent and one heard show that it stopped
    // before the second transmission.
    EXPECT_NE(early.out.find("linksim: 0.5"), std::string::npos) << early.out;
    EXPECT_NE(early.out.find(" s simulated, 1 packets sent\n  corvel: 1 packets, 1 heard: 1 whole"),
              std::string::npos)
        << early.out;
    // The same command with an air log, which needs the whole duration to be complete: the summary
    // must now show all 60 s although the expectation was decided just as early.
    const Shell full = shell(run + " --air-log " + dir + "/air.jsonl 2>&1 >/dev/null");
    EXPECT_EQ(full.status, 0) << full.out;
    EXPECT_NE(full.out.find("linksim: 60.000000000 s simulated"), std::string::npos) << full.out;
}

// A variable is looked up when the file is read: a scenario-file error (2).
struct BadSymbol {
    const char* name;
    // Starts in the middle of a quoted string: the test writes `board = "` before it, so the text
    // begins with the board's name and the closing quote, then gives the entry's remaining lines.
    std::string expect;
    std::string message;  // after "FILE:11: "
};

// GoogleTest finds this by the type's namespace and prints the case's name in its messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const BadSymbol& b, std::ostream* os) { *os << b.name; }

class SymbolRefused : public testing::TestWithParam<BadSymbol> {};

TEST_P(SymbolRefused, WithItsLine) {
    const std::string dir = folder(std::string("symbol_") + GetParam().name);
    write_file(dir + "/link.toml", link("3s", "[[expect]]\nboard = \"" + std::string(GetParam().expect)));
    const Shell r = shell(std::string(LINKSIM) + " run " + dir + "/link.toml --pace fast 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "linksim: " + dir + "/link.toml:" + GetParam().message + "\n");
}

// One case for each way a symbol can be refused: not in the ELF file, an image with no symbols at
// all, a size that cannot be compared, and a value out of range. The last uses 4294967296, one
// more than the largest unsigned 4-byte value; the accepted range runs from the signed minimum to
// the unsigned maximum.
const BadSymbol BAD_SYMBOLS[] = {
    {"Unknown", "corvel\"\nsymbol = \"packet_count\"\nvalue = 1\nat = \"1s\"\n",
     "10: symbol: " + image_path("corvel.elf") + " has no symbol 'packet_count'"},
    {"InAHexImage", "halvyn\"\nsymbol = \"main\"\nvalue = 1\nat = \"1s\"\n",
     "10: symbol: board 'halvyn' runs " + image_path("halvyn.hex") +
         ", an Intel HEX file without symbols: give the board its ELF image"},
    {"NotAVariableSize", "corvel\"\nsymbol = \"_ebss\"\nvalue = 1\nat = \"1s\"\n",
     "10: symbol: '_ebss' is 0 bytes; a variable of 1, 2 or 4 bytes can be compared"},
    {"ValueTooLarge", "corvel\"\nsymbol = \"SX1276::packetIndex\"\nvalue = 4294967296\nat = \"1s\"\n",
     "11: value: 4294967296 does not fit in 'SX1276::packetIndex' (4 bytes: -2147483648 .. 4294967295)"},
};

INSTANTIATE_TEST_SUITE_P(LinksimRunExpectations, SymbolRefused, testing::ValuesIn(BAD_SYMBOLS),
                         [](const testing::TestParamInfo<BadSymbol>& i) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the table and made of letters and digits. It also names the
                             // case's folder.
                             return std::string(i.param.name);
                         });

// --------------------------------------------------------- linksim test --

// The JUnit file as python3's xml.etree reads it: the suite's counts, then
// per testcase its name, what it holds, and a failure's message and text.
std::string junit_as_parsed(const std::string& dir, const std::string& junit) {
    // A separate parser, not a text search, reads the report: XML that is not well formed makes
    // python3 exit with an error, which fails the status check below and shows the traceback. The
    // failure text is printed with repr, so line breaks and quotes in it stay visible on one line.
    write_file(
        dir + "/read_junit.py",
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "print(root.tag, *(root.get(k) for k in ('tests', 'failures', 'skipped')))\n"
        "for suite in root.iter('testsuite'):\n"
        "    print('suite', suite.get('name'), *(suite.get(k) for k in ('tests', 'failures', 'skipped')),\n"
        "          [c.tag for c in suite if c.tag != 'testcase'])\n"
        "    for case in suite.iter('testcase'):\n"
        "        print('case', case.get('classname') == suite.get('name'), case.get('name'),\n"
        "              [c.tag for c in case])\n"
        "        for f in case.iter('failure'):\n"
        "            print('message', f.get('message'))\n"
        "            print('text', repr(f.text))\n");
    const Shell r = shell("python3 " + dir + "/read_junit.py " + junit + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// A folder with a scenario of each outcome, run two at a time.
TEST(LinksimTest, OneLinePerScenarioInOrderACountAndJunitXml) {
    const std::string dir = folder("runner");
    write_file(dir + "/a_pass.toml", link("3s", HEARD));
    write_file(dir + "/b_fail.toml", link("3s", HEARD + NEVER));
    write_file(dir + "/c_none.toml", link("2s", ""));
    write_file(dir + "/d_refused.toml", link("2s", "[[expect]]\nboard = \"nobody\"\nnever_reset = true\n"));
    // Must leave no trace in the results: only *.toml files in a folder count as scenarios.
    write_file(dir + "/notes.txt", "not a scenario");
    const Shell r = shell(std::string(LINKSIM) + " test " + dir + " -j 2 --junit " + dir + "/junit.xml 2>&1");
    EXPECT_EQ(r.status, 4) << r.out;

    // Wall-clock figures differ from run to run: "(3 s simulated, W s)".
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        // Finds the wall-clock figure, the number just before " s)", and replaces it with W. In
        // "(1 s simulated, 0.12 s)" it starts after the last ", ", giving "(1 s simulated, W s)".
        const auto wall = line.find(" s)");
        const auto open = line.rfind(", ", wall);
        const auto paren = line.rfind('(', wall);
        if (wall != std::string::npos) {
            // A refused scenario has no simulated time, as in "(0.01 s)", so the figure starts
            // right after the parenthesis. Comparing `open` with `paren` keeps a comma earlier in
            // the line, in a path for instance, from being taken for the separator.
            const auto from = open != std::string::npos && open > paren ? open + 2 : paren + 1;
            line.replace(from, wall - from, "W");
        }
        got.push_back(line);
    }
    // The lines come in the order of the file names, whichever of the two parallel processes ends
    // first. The refused file counts as a failure, and the one without expectations is counted
    // apart from passes and failures.
    const std::vector<std::string> expected = {
        // Seen at 0.525372543 s; the run stops at the end of that slice.
        "PASS " + dir + "/a_pass.toml (0.526 s simulated, W s)",
        "FAIL " + dir + "/b_fail.toml (1 s simulated, W s)",  // every one decided at 1 s: it stops
        "    " + dir +
            "/b_fail.toml:12: expectation failed at 1 s: console_contains \"<&>\\\"'\" on corvel by 1s; "
            "seen: not on the console; its last bytes: \"$ABCDEFGHI\"",
        "NO EXPECTATIONS " + dir + "/c_none.toml (2 s simulated, W s): it ran, nothing was checked",
        "FAIL " + dir + "/d_refused.toml (W s)",
        "    " + dir + "/d_refused.toml:9: board: there is no board called 'nobody' (boards: halvyn, corvel)",
        "1 passed, 2 failed, 1 without expectations",
    };
    EXPECT_EQ(got, expected) << r.out;

    // A testsuite per scenario, a testcase per expectation (in the file's
    // order, named by where it is and what it asks), and one for a scenario
    // that had none or was refused.
    const std::string a = dir + "/a_pass.toml", b = dir + "/b_fail.toml", c = dir + "/c_none.toml",
                      d = dir + "/d_refused.toml";
    // What follows the line number for a met expectation; the empty list at its end says that the
    // testcase has no child elements.
    const std::string heard = " console_contains \"$ABCDEFGHI\" on corvel by 2s []\n";
    // The totals add up over the suites: 1 + 2 + 1 + 1 = 5 tests, 2 failures (b and d) and 1
    // skipped (c). Scenarios that ran have a system-out element, the refused one does not. The
    // quoting of the two texts differs because of repr: b's text contains both kinds of quotes, so
    // it is put in single quotes with the inner one escaped and the backslash doubled, while d's
    // contains only single quotes and is put in double quotes.
    EXPECT_EQ(junit_as_parsed(dir, dir + "/junit.xml"),
              "testsuites 5 2 1\n"
              "suite " +
                  a +
                  " 1 0 0 ['system-out']\n"
                  "case True " +
                  a + ":8" + heard + "suite " + b +
                  " 2 1 0 ['system-out']\n"
                  "case True " +
                  b + ":8" + heard + "case True " + b +
                  ":12 console_contains \"<&>\\\"'\" on corvel by 1s ['failure']\n"
                  "message " +
                  b +
                  ":12: expectation failed at 1 s: console_contains \"<&>\\\"'\" on corvel by 1s; "
                  "seen: not on the console; its last bytes: \"$ABCDEFGHI\"\n"
                  "text '" +
                  b +
                  ":12: expectation failed at 1 s: console_contains \"<&>\\\\\"\\'\" on corvel by 1s; "
                  "seen: not on the console; its last bytes: \"$ABCDEFGHI\"'\n"
                  "suite " +
                  c +
                  " 1 0 1 ['system-out']\n"
                  "case True " +
                  c +
                  " ['skipped']\n"
                  "suite " +
                  d +
                  " 1 1 0 []\n"
                  "case True " +
                  d +
                  " ['failure']\n"
                  "message " +
                  d +
                  ":9: board: there is no board called 'nobody' (boards: halvyn, corvel)\n"
                  "text \"" +
                  d + ":9: board: there is no board called 'nobody' (boards: halvyn, corvel)\\n\"\n");
}

TEST(LinksimTest, EveryScenarioPassingExitsZero) {
    const std::string dir = folder("all_pass");
    write_file(dir + "/link.toml", link("3s", HEARD));
    const Shell r = shell(std::string(LINKSIM) + " test " + dir + "/link.toml 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // Takes the last line: the search starts at size - 2 to step over the final newline, and when
    // there is no earlier newline npos + 1 is 0, which selects the whole output. The count has no
    // "without expectations" part when there are no such scenarios.
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "1 passed, 0 failed\n") << r.out;
}

struct BadTestCall {
    const char* name;
    // Pasted into the shell command unquoted, so it can hold several arguments, or none.
    std::string args;
    int status;
    std::string message;  // its first line
};

void PrintTo(const BadTestCall& b, std::ostream* os) { *os << b.name; }

class LinksimTestRefuses : public testing::TestWithParam<BadTestCall> {};

TEST_P(LinksimTestRefuses, WithOneLine) {
    const Shell r = shell(std::string(LINKSIM) + " test " + GetParam().args + " 2>&1");
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    // Only the first line is compared, so further output after the message does not matter.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), GetParam().message) << r.out;
}

// Must stay above the table below, which uses it while being initialised: objects of one file are
// initialised in the order of their definitions.
const std::string SCENARIOS = std::string(LINK_SOURCE_DIR) + "/scenarios";

const BadTestCall BAD_TEST_CALLS[] = {
    {"NoScenario", "", 2, "linksim test: no scenario given (linksim test SCENARIO.toml|FOLDER ...)"},
    {"NoSuchFile", "/nonexistent/x.toml", 2,
     "linksim test: '/nonexistent/x.toml': no such scenario file or folder"},
    {"FolderWithoutScenarios", std::string(LINK_SOURCE_DIR) + "/sim/base", 2,
     "linksim test: '" + std::string(LINK_SOURCE_DIR) + "/sim/base': no *.toml scenario files in the folder"},
    {"JobsZero", "-j 0 " + SCENARIOS, 2, "linksim test: -j: '0' is not a number of processes (1 .. 256)"},
    {"JobsWord", "-jfour " + SCENARIOS, 2,
     "linksim test: -j: 'four' is not a number of processes (1 .. 256)"},
    {"JobsMissing", SCENARIOS + " -j", 2, "linksim test: -j needs a value"},
    {"UnknownOption", "--fast " + SCENARIOS, 2,
     "linksim test: unknown option '--fast' (options: -j N, --timeout DURATION, --junit FILE)"},
};

INSTANTIATE_TEST_SUITE_P(LinksimTest, LinksimTestRefuses, testing::ValuesIn(BAD_TEST_CALLS),
                         [](const testing::TestParamInfo<BadTestCall>& i) {
                             return std::string(i.param.name);
                         });

TEST(LinksimTest, AReportThatCannotBeWrittenIsSaid) {
    const std::string dir = folder("junit_nowhere");
    write_file(dir + "/link.toml", link("1s", HEARD));
    struct Case {
        std::string args, message;
    };
    // The redirections belong to each case because the last one differs: it sends standard error
    // to the captured output before pointing standard output at /dev/full, a device on which every
    // write fails for lack of space. The message about the lost results can then still be read.
    for (const Case& c :
         {Case{"--junit " + dir + "/no/such/folder/j.xml 2>&1",
               "linksim test: --junit: cannot write the JUnit report to " + dir +
                   "/no/such/folder/j.xml: No such file or directory\n"},
          Case{
              "--junit /dev/full 2>&1",
              "linksim test: --junit: cannot write the JUnit report to /dev/full: No space left on device\n"},
          Case{"2>&1 >/dev/full",
               "linksim test: cannot write the results to standard output: No space left on device\n"}}) {
        const Shell r = shell(std::string(LINKSIM) + " test " + dir + "/link.toml " + c.args);
        // A status of its own: 1 says that output could not be written, where 4 stands for failed
        // expectations and 2 for a bad call.
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// ------------------------------------------------------ a broken image --

// scenarios/demo.toml as it is, once with Corvel and once with a Corvel whose
// console loses every other byte: the first passes, the second fails, naming
// the expectations its console no longer meets.
TEST(LinksimTest, TheDemoFailsWithACorvelThatDropsConsoleBytes) {
    const std::string dir = folder("broken");
    const std::string demo = read_file(SCENARIOS + "/demo.toml");
    // Stops the test here if the demo no longer names this image, since the replacement below
    // needs a valid position.
    ASSERT_NE(demo.find("../build/images/corvel.hex"), std::string::npos);
    // Makes a copy of the demo with the given Corvel image. Both replacements stay within a line,
    // so the copy keeps the demo's line numbers, on which the messages checked below depend.
    auto with = [&](const std::string& corvel) {
        std::string text = demo;
        // 26 is the length of the path being replaced, "../build/images/corvel.hex".
        text.replace(text.find("../build/images/corvel.hex"), 26, corvel);
        const std::string veltrane = "../build/images/veltrane-telemetry.hex";
        text.replace(text.find(veltrane), veltrane.size(), image_path("veltrane-telemetry.hex"));
        return text;
    };
    write_file(dir + "/demo.toml", with(image_path("corvel.hex")));
    write_file(dir + "/demo-broken.toml", with(image_path("test/corvel-drops-bytes.hex")));
    const Shell r =
        shell(std::string(LINKSIM) + " test -j 2 " + dir + "/demo.toml " + dir + "/demo-broken.toml 2>&1");
    EXPECT_EQ(r.status, 4) << r.out;
    // rfind with position 0 matches only at the very start of the output, so the demo's line must
    // come first even with two processes at work. The text stops before the wall-clock figure,
    // which varies.
    EXPECT_EQ(r.out.rfind("PASS " + dir + "/demo.toml (600 s simulated, ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nFAIL " + dir + "/demo-broken.toml (600 s simulated, "), std::string::npos)
        << r.out;
    // Its GPS lines and altitudes, garbled, by 15 s.
    for (const char* what :
         {"/demo-broken.toml:47: expectation failed at 15 s: console_matches \"GPS DATA: ",
          "/demo-broken.toml:51: expectation failed at 15 s: console_matches \"The altitude is: "})
        EXPECT_NE(r.out.find("\n    " + dir + what), std::string::npos) << what << "\n" << r.out;
    // The garbled tail shows the dropped bytes: keeping characters 0, 2, 4 and so on of "The
    // altitude is: " leaves "Teattd s ".
    EXPECT_NE(
        r.out.find(
            "; seen: not on the console; its last bytes: \"...87080N011020E11,.1500M4.,,*6\\n$$Teattd s 9"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "1 passed, 1 failed\n") << r.out;
}

}  // namespace
