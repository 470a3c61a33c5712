// `linksim test FILE|FOLDER ... [-j N] [--timeout DURATION] [--junit FILE]`: scenario files run
// as tests, for CI.
//
// Each scenario runs in a linksim process of its own (`linksim run FILE
// --pace fast --summary`, its standard output dropped), up to N at once
// (default: the number of processors). One line per scenario, in the order
// given (a folder's *.toml files by name):
//
//   PASS scenarios/demo.toml (600 s simulated, 4.8 s)
//   FAIL scenarios/faults.toml (75 s simulated, 0.7 s)
//       scenarios/faults.toml:120: expectation failed at 30 s: ...
//   NO EXPECTATIONS scenarios/other.toml (20 s simulated, 0.2 s): it ran, nothing was checked
//
// then "N passed, N failed" (", N without expectations" when there are
// some). A scenario fails when an expectation fails, when its file or an
// image is refused, when the run stops on a fault, or when it is still
// running after its time limit (`--timeout`, wall clock; by default 60 s
// plus its duration): then its process group is killed. `--junit FILE` writes
// one testcase per scenario (JUnit XML: a failure with the messages, or
// skipped for one without expectations).
//
// Exit status: 0 when none failed, 4 when one did, 2 for a bad argument, 1
// when the JUnit file or standard output cannot be written, 128 + its
// number when a signal (Ctrl-C, SIGTERM, SIGHUP) stopped the tests.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct TestResult {
    std::string path;
    enum class Verdict { Pass, Fail, NoExpectations } verdict = Verdict::Fail;
    double simulated_s = -1;           // from the run's summary; < 0: unknown
    double wall_s = 0;                 // how long its process took
    std::vector<std::string> details;  // failed expectations, or why it failed
};

// `linksim_path` is the linksim that runs each scenario; `args` what
// follows `linksim test`.
int run_tests(const std::string& linksim_path, const std::vector<std::string>& args);

// The JUnit XML of some results: one testsuite, one testcase each.
std::string junit_xml(const std::vector<TestResult>& results);

// Text for XML character data and attributes: & < > " ' escaped, control
// bytes and bytes that are not UTF-8 written as \xNN.
std::string xml_escaped(const std::string& text);

}  // namespace sim
