// linksim: runs firmware images on simulated PIC32MX470 boards that share
// one radio medium. `linksim --help` says how; sim/cli/settings.h is where
// every option is described.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "sim/cli/command_line.h"
#include "sim/cli/runner.h"
#include "sim/cli/scenario_file.h"
#include "sim/cli/sweep.h"
#include "sim/cli/test_runner.h"

namespace {

// This program's own file, to run each scenario of `linksim test` with.
std::string own_path(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string(argv0);
}

}  // namespace

namespace {

// Exit statuses (README): 2 a bad option or scenario file, 1 an image, an
// output or a run that cannot go on (3, --strict, comes from the runner).
constexpr int EXIT_BAD_OPTION = 2;
constexpr int EXIT_FAILED = 1;

// Whatever fails unforeseen (memory exhausted, a library's exception) ends
// in one line naming what was being done, never in an abort.
int unforeseen(const char* doing, const std::exception* e, int status) {
    std::cout.flush();
    std::cerr << "linksim: "
              << (e ? std::string("failed while ") + doing + ": " + e->what()
                    : std::string("out of memory while ") + doing)
              << "\n";
    return status;
}

}  // namespace

// The threads that build and step the boards each allocate from a heap of
// their own (64 MB of address space each), which the C library makes
// writable a page at a time as it fills, each time with a system call that
// locks the process's memory map against every other thread: 10,000 boards
// built on 15 threads spent most of their time waiting there. With the
// padding as large as a heap, each heap is made writable once; a page still
// costs memory only once written. What a heap keeps at its top when blocks
// are freed is at most the padding. Setting it also fixes the size from which
// blocks get a mapping of their own, otherwise adaptive: 32 MB, the adaptive
// limit's own maximum.
void tune_heaps() {
#ifdef __GLIBC__
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

int main(int argc, char** argv) {
    tune_heaps();
    // A reader that closed its pipe (EPIPE) and a file over the size limit
    // (EFBIG) are failed writes, reported as any other, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "test")
        return sim::run_tests(own_path(argv[0]), std::vector<std::string>(argv + 2, argv + argc));
    if (argc > 1 && std::string(argv[1]) == "sweep") {
        try {
            return sim::run_sweep(own_path(argv[0]), std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::bad_alloc&) {
            return unforeseen("running the campaign", nullptr, EXIT_FAILED);
        } catch (const std::exception& e) {
            return unforeseen("running the campaign", &e, EXIT_FAILED);
        }
    }
    sim::CommandLine command;
    const char* doing = "reading the command line and the scenario file";
    try {
        command = sim::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::UsageError& e) {
        std::cerr << "linksim: " << e.what() << "\n(linksim --help lists the options)\n";
        return EXIT_BAD_OPTION;
    } catch (const sim::ScenarioError& e) {
        std::cerr << "linksim: " << e.what() << "\n";
        return EXIT_BAD_OPTION;
    } catch (const std::bad_alloc&) {
        return unforeseen(doing, nullptr, EXIT_BAD_OPTION);
    } catch (const std::exception& e) {
        return unforeseen(doing, &e, EXIT_BAD_OPTION);
    }
    if (!command.output.empty()) {
        std::cout << command.output << std::flush;
        if (!std::cout) {
            std::cerr << "linksim: cannot write to standard output: " << std::strerror(errno) << "\n";
            return EXIT_FAILED;
        }
        return 0;
    }
    doing = "running the simulation";
    try {
        return sim::run_linksim(command.setup);
    } catch (const std::bad_alloc&) {
        return unforeseen(doing, nullptr, EXIT_FAILED);
    } catch (const std::exception& e) {
        return unforeseen(doing, &e, EXIT_FAILED);
    }
}
