// Differential tests: each program in tests/core/diff/ runs under qemu-mipsel (the reference)
// and on our core; both must print the same bytes and exit with the same status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "elf_image.h"
#include "linux_harness.h"

namespace {

// Splits the comma-separated list fixed at build time. Empty items are dropped, so a doubled or
// trailing comma doesn't create a nameless test.
std::vector<std::string> program_names() {
    std::vector<std::string> names;
    std::stringstream ss(CORE_DIFF_NAMES);
    std::string n;
    while (std::getline(ss, n, ','))
        if (!n.empty()) names.push_back(n);
    return names;
}

bool file_exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

// The line where the outputs first differ, with a few lines around it from each side.
std::string first_difference(const std::string& ref, const std::string& ours) {
    // If one output is a prefix of the other, pos stops at the shorter length, which is then the
    // reported byte.
    std::size_t pos = 0;
    while (pos < ref.size() && pos < ours.size() && ref[pos] == ours[pos]) ++pos;
    // The search starts before pos, so a difference at a newline still shows the line that it
    // ends. The test for 0 keeps pos - 1 from wrapping.
    const std::size_t line_start = ref.rfind('\n', pos == 0 ? 0 : pos - 1);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    // Takes up to four lines starting at from. One offset serves both strings because they are
    // equal up to pos; a string that has already ended there gets the marker instead.
    auto excerpt = [&](const std::string& s) {
        std::size_t end = from;
        for (int lines = 0; lines < 4 && end < s.size(); ++lines) {
            const std::size_t nl = s.find('\n', end);
            end = nl == std::string::npos ? s.size() : nl + 1;
        }
        return from < s.size() ? s.substr(from, end - from) : std::string("<end of output>\n");
    };
    std::ostringstream os;
    os << "outputs differ at byte " << pos << " (qemu " << ref.size() << " bytes, core " << ours.size()
       << " bytes)\n--- qemu-mipsel:\n"
       << excerpt(ref) << "--- our core:\n"
       << excerpt(ours);
    return os.str();
}

class Differential : public ::testing::TestWithParam<std::string> {};

TEST_P(Differential, SameOutputAsQemu) {
    const std::string name = GetParam();
    if (!CORE_HAVE_CROSS) GTEST_SKIP() << "mipsel-linux-gnu-gcc was not found when the build was configured";
    const std::string qemu = CORE_QEMU;
    if (qemu.empty() || access(qemu.c_str(), X_OK) != 0)
        GTEST_SKIP() << "qemu-mipsel not found (Debian package qemu-user); reconfigure once it is installed";
    const std::string elf = std::string(CORE_DIFF_DIR) + "/" + name + ".elf";
    // Only libc may be missing without a failure, since it depends on a runtime that is built
    // separately.
    if (!file_exists(elf)) {
        if (name == "libc")
            GTEST_SKIP()
                << "the target runtime (newlib, soft-float) is not built: run tools/build-runtime.sh "
                   "and reconfigure";
        FAIL() << "test program " << elf << " was not built";
    }

    // The reference runs first, and the assertion ends the test if it did not exit, as there would
    // be nothing valid to compare with.
    const coretest::ProgramRun ref = coretest::run_qemu(qemu, elf);
    ASSERT_TRUE(ref.exited) << ref.fault;

    coretest::LinuxHarness harness;
    harness.load(coretest::ElfImage::load(elf));
    // The budget stops a program that loops forever on our core from hanging the test.
    const coretest::ProgramRun ours = harness.run(4'000'000'000ull);
    ASSERT_TRUE(ours.fault.empty()) << "on our core: " << ours.fault << "\noutput so far:\n" << ours.out;
    // EXPECT rather than ASSERT, so a wrong status doesn't hide the output comparison below.
    EXPECT_EQ(ours.exit_code, ref.exit_code) << "exit status";
    if (ours.out != ref.out) {
        const std::string base = std::string(CORE_DIFF_DIR) + "/" + name;
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the failure message names them. Binary mode keeps the bytes exact.
        std::ofstream(base + ".qemu.txt", std::ios::binary) << ref.out;
        std::ofstream(base + ".core.txt", std::ios::binary) << ours.out;
        ADD_FAILURE() << first_difference(ref.out, ours.out) << "full outputs: " << base << ".qemu.txt, "
                      << base << ".core.txt";
    }
    // Two empty outputs would compare equal, so a silent program has to fail here.
    EXPECT_FALSE(ref.out.empty()) << "the program printed nothing";
}

// The program name becomes the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Core, Differential, ::testing::ValuesIn(program_names()),
                         [](const auto& p) { return p.param; });

}  // namespace
