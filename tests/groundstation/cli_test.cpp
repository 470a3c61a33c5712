// The program as a user runs it: every bad option or source gives one line
// on standard error and the documented exit status, and the stream is read
// alike from a file, standard input, a pseudo-terminal and a followed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.h"

namespace groundstation {
namespace {

namespace fs = std::filesystem;

// Counts line ends, not lines of text: "a\nb" gives 1. Output whose last line is still being
// written is therefore one short until its "\n" arrives, which the polling tests below rely on.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One run of the program as a child process. Output goes to fixed file names in `dir`, so a second
// Program in the same folder overwrites the first one's text: read out() and err() before starting
// the next. The destructor does not wait for the child; a test calls wait() once itself.
class Program {
public:
    // Starts the program with `args`; standard input from `input` ("" for
    // /dev/null), output and errors into files in `dir`.
    Program(const std::vector<std::string>& args, const fs::path& dir, const std::string& input = "")
        : out_(dir / "stdout"), err_(dir / "stderr") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
            // The child creates and truncates these files, not the parent. Just after construction
            // out() can therefore meet no file yet, or the text of an earlier run in the same
            // folder.
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // No copy of the test's descriptors (a pty's master) in the child.
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            // argv[0] is the program's own path. The pointers lead into the child's copy of
            // `args`, which lasts until execv replaces the process; execv returns only on failure,
            // and then the child leaves with 127.
            std::vector<char*> argv{const_cast<char*>(GROUNDSTATION)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(GROUNDSTATION, argv.data());
            ::_exit(127);
        }
    }

    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child killed by a signal gives 128 plus its number, so an abort (6) reads as 134 and
        // cannot pass for the statuses 0, 1 or 2 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Call it before wait(): once the child is reaped, its pid may belong to another process.
    void interrupt() { ::kill(pid_, SIGINT); }
    // Reads the file afresh on each call, so a test can poll it while the program is still
    // writing.
    std::string out() const { return test::read_file(out_); }
    std::string err() const { return test::read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_;
};

class GroundCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder;
        // the removal below clears what an earlier process with the same id may have left.
        dir_ = fs::path(::testing::TempDir()) / ("groundstation_cli_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        console_ = (dir_ / "demo.console").string();
        // The temporary stream closes at the end of the statement, so the whole copy is on disk
        // before a test starts the program.
        std::ofstream(console_, std::ios::binary) << test::data_file("demo.console");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Waits (generously: a slow machine is no failure) until `done` holds.
    template <typename Done>
    static bool eventually(Done done) {
        // 600 waits of 100 ms make about a minute at most. `done` is asked once more after the
        // loop, so it must bear being called again after it has held.
        for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    }

    fs::path dir_;
    std::string console_;
};

// ---- refusals

struct Refusal {
    const char* name;
    // "EARLIER" likewise stands for a CSV log that already holds a record. Both words are replaced
    // only where they are the whole argument.
    std::vector<std::string> args;  // "DEMO" stands for a recorded console file
    int status;
    // A part of the message, found anywhere in it.
    const char* says;
};

// Takes the folder and demo copy from GroundCli and adds the parameter, which leaves GroundCli
// itself free for the plain TEST_F tests.
class GroundCliRefusal : public GroundCli, public ::testing::WithParamInterface<Refusal> {};

TEST_P(GroundCliRefusal, SaysWhatIsWrongInOneLine) {
    const auto& c = GetParam();
    std::ofstream(dir_ / "earlier.csv") << "seq\n1\n";
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        std::string arg = a;
        // The real paths depend on the folder made in SetUp, which the table of cases cannot know.
        if (arg == "DEMO") arg = console_;
        if (arg == "EARLIER") arg = (dir_ / "earlier.csv").string();
        args.push_back(arg);
    }
    Program run(args, dir_);
    // Waiting comes first: the error text is complete only once the program has ended.
    EXPECT_EQ(run.wait(), c.status);
    const std::string err = run.err();
    EXPECT_EQ(lines(err), 1u) << err;
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(err.rfind("groundstation: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(run.out(), "");
}

// Here status 2 goes with options that are malformed, clash or lack a partner, and with a host
// that does not resolve; status 1 goes with a source that cannot be read or a log that cannot be
// written.
INSTANTIATE_TEST_SUITE_P(
    Options, GroundCliRefusal,
    ::testing::Values(
        Refusal{"unknown_option", {"--bogus", "DEMO"}, 2, "--bogus"},
        Refusal{"no_source", {}, 2, "source is required"},
        Refusal{"baud_not_offered", {"--baud", "12345", "DEMO"}, 2, "--baud 12345: not a serial rate"},
        Refusal{"baud_not_a_number", {"--baud", "fast", "DEMO"}, 2, "fast"},
        Refusal{"frame", {"--frame", "9X3", "DEMO"}, 2, "--frame 9X3"},
        Refusal{"port", {"--serve", "99999", "DEMO"}, 2, "--serve 99999"},
        Refusal{"address_without_host", {"--serve", ":8080", "DEMO"}, 2, "no address"},
        Refusal{"tiles_without_placeholders",
                {"--serve", "0", "--tiles", "http://tiles.lan/a.png", "DEMO"},
                2,
                "{z}, {x} and {y}"},
        Refusal{"tiles_without_page", {"--tiles", "http://tiles.lan/{z}/{x}/{y}.png", "DEMO"}, 2, "--serve"},
        Refusal{"air_log_and_console_both_stdin", {"--serve", "0", "--air-log", "-", "-"}, 2, "--air-log -"},
        Refusal{"missing_file",
                {"/nonexistent/corvel.console"},
                1,
                "/nonexistent/corvel.console: No such file or directory"},
        Refusal{"folder", {"/"}, 1, "/: is a folder"},
        Refusal{"log_holds_an_earlier_flight", {"--csv", "EARLIER", "DEMO"}, 1, "--overwrite"},
        Refusal{
            "log_folder_missing", {"--kml", "/nonexistent/flight.kml", "DEMO"}, 1, "/nonexistent/flight.kml"},
        Refusal{"unresolvable_address",
                {"--serve", "no.such.host.invalid:8080", "DEMO"},
                2,
                "no.such.host.invalid"},
        Refusal{
            "every_address_without_allow_remote", {"--serve", "0.0.0.0:0", "DEMO"}, 2, "add --allow-remote"},
        Refusal{"every_ipv6_address_without_allow_remote",
                {"--serve", "[::]:0", "DEMO"},
                2,
                "add --allow-remote"},
        Refusal{"allow_remote_without_serve", {"--allow-remote", "DEMO"}, 2, "add --serve"},
        Refusal{
            "allow_host_not_a_name", {"--serve", "0", "--allow-host", "a b", "DEMO"}, 2, "give a host name"}),
    test::CaseName());

TEST_F(GroundCli, APortInUseIsRefusedInOneLine) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system choose a free one, so the test depends on no fixed number;
    // getsockname below then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order and needs ntohs before it is printed.
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Program run({"--serve", where, console_}, dir_);
    // The option is well formed and fails only when the port is taken, hence 1 and not 2.
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(lines(run.err()), 1u) << run.err();
    EXPECT_NE(run.err().find("cannot listen on " + where + ": Address already in use"), std::string::npos)
        << run.err();
    ::close(s);
}

// ---- sources

constexpr std::size_t DEMO_RECORDS = 278;

TEST_F(GroundCli, ReadsAFileToItsEnd) {
    Program run({console_}, dir_);
    EXPECT_EQ(run.wait(), 0);
    const std::string out = run.out();
    EXPECT_EQ(lines(out), DEMO_RECORDS);
    EXPECT_EQ(out.substr(0, out.find('\n')), "gps 12:00:03.00 no fix 0 sats hdop 99.99");
    // The leading "\n" ties the match to the start of a line, and the two lines must follow each
    // other directly.
    EXPECT_NE(
        out.find("\ngps 12:00:07.00 48.1173000 11.5167000 580.0 m 19 sats hdop 0.71\naltimeter 575 m\n"),
        std::string::npos);
    EXPECT_NE(run.err().find("278 records"), std::string::npos) << run.err();
}

TEST_F(GroundCli, ReadsStandardInputAndQuietSilencesTheLines) {
    Program loud({"-"}, dir_, console_);
    EXPECT_EQ(loud.wait(), 0);
    EXPECT_EQ(lines(loud.out()), DEMO_RECORDS);
    // Writes to the same stdout file as `loud`, whose output has been checked by now. The closing
    // count goes to standard error and is still given with --quiet.
    Program quiet({"--quiet", "-"}, dir_, console_);
    EXPECT_EQ(quiet.wait(), 0);
    EXPECT_EQ(quiet.out(), "");
    EXPECT_NE(quiet.err().find("278 records from standard input"), std::string::npos) << quiet.err();
}

TEST_F(GroundCli, ReadsAPseudoTerminalUntilItsOtherSideCloses) {
    int master = -1, slave = -1;
    char name[64];
    // openpty fills `name` with the path of the slave side, which the program then opens like a
    // serial device.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Raw on our side too: the line discipline must pass CR and LF unchanged.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    Program run({"--baud", "57600", "--frame", "8N1", name}, dir_);
    // The program has the terminal open once its settings show; then ours
    // can close, and the program's is the last.
    ASSERT_TRUE(eventually([&] {
        // The master side reports the settings of the slave. cfmakeraw does not set CLOCAL, so
        // seeing it means that the program has applied its own.
        termios now{};
        return ::tcgetattr(master, &now) == 0 && (now.c_cflag & CLOCAL);
    }));
    ::close(slave);
    const std::string stream = test::data_file("demo.console");
    ASSERT_EQ(::write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // One record fewer will do here: the last altitude has no line end and may stay pending until
    // the master closes. Waiting first also keeps the hang-up from overtaking bytes not yet read.
    ASSERT_TRUE(eventually([&] { return lines(run.out()) >= DEMO_RECORDS - 1; })) << run.out().size();
    ::close(master);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(lines(run.out()), DEMO_RECORDS);
    EXPECT_NE(run.err().find("278 records from serial line " + std::string(name) + " at 57600 8N1"),
              std::string::npos)
        << run.err();
}

TEST_F(GroundCli, FollowsAFileAsItGrows) {
    const std::string stream = test::data_file("demo.console");
    const auto path = dir_ / "growing.console";
    // Cuts just before a GPS packet's marker, so the first part ends between packets.
    const std::size_t half = stream.find("\r$$$$GPS DATA: 1205");
    std::ofstream(path, std::ios::binary) << stream.substr(0, half);
    Program run({"--follow", path.string()}, dir_);
    // Proves that the program has read from the first part before the file grows.
    ASSERT_TRUE(eventually([&] { return lines(run.out()) > 100; }));
    const std::size_t first = lines(run.out());
    // Appending keeps the file the program has open; opening it without `app` would truncate it.
    std::ofstream(path, std::ios::binary | std::ios::app) << stream.substr(half);
    // The last altitude has no line end: a quiet second ends it.
    ASSERT_TRUE(eventually([&] { return lines(run.out()) == DEMO_RECORDS; })) << lines(run.out());
    EXPECT_LT(first, DEMO_RECORDS);
    // The end of the file does not end a followed run, so the test stops it with SIGINT, which
    // must still give status 0 and the closing count.
    run.interrupt();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.err().find("278 records"), std::string::npos) << run.err();
}

}  // namespace
}  // namespace groundstation
