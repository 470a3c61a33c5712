// The host's pseudo-terminal for incoming bytes: a writer on its terminal
// side reaches read_available() unchanged, reads never wait, and writers
// can come and go.
#include "sim/host/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using sim::ByteSource;
using sim::Pty;

// What the source gives until `want` bytes have come, or it stays empty for
// a while: the kernel hands a pty's bytes over from a worker, not at once.
std::string read_until(ByteSource& src, std::size_t want) {
    std::string got;
    std::uint8_t buf[64];
    for (int idle = 0; got.size() < want && idle < 2000;) {
        const std::size_t n = src.read_available(buf, sizeof buf);
        if (n == 0) {
            ++idle;
            ::usleep(1000);
            continue;
        }
        got.append(reinterpret_cast<const char*>(buf), n);
    }
    return got;
}

void write_all(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            pty = std::make_unique<Pty>("the test");
        } catch (const std::runtime_error& e) {
            GTEST_SKIP() << "no pseudo-terminal here: " << e.what();
        }
    }
    std::unique_ptr<Pty> pty;
};

TEST_F(PtyTest, IsNamedByItsTerminalSidesPath) {
    EXPECT_EQ(pty->path().rfind("/dev/pts/", 0), 0u) << pty->path();
    EXPECT_EQ(pty->describe(), pty->path());
}

TEST_F(PtyTest, ReadsReturnAtOnceWhenNothingHasArrived) {
    std::uint8_t buf[16];
    EXPECT_EQ(pty->read_available(buf, sizeof buf), 0u);
}

TEST_F(PtyTest, BytesPassRawAndEightBitClean) {
    // No LF to CR LF, no CR to LF, control characters and 0xFF kept.
    const std::string text =
        std::string("$GNGGA\r\nLF alone\nCR alone\r") + '\0' + "\x03\x11\x13\x1A\x7F\xFF";
    write_all(pty->path(), text);
    EXPECT_EQ(read_until(*pty, text.size()), text);
}

TEST_F(PtyTest, ReadsStopAtTheBufferSize) {
    write_all(pty->path(), "0123456789");
    std::uint8_t buf[4];
    std::size_t n = 0;
    for (int tries = 0; tries < 2000 && n == 0; ++tries) {
        n = pty->read_available(buf, sizeof buf);
        if (n == 0) ::usleep(1000);
    }
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), n), "0123");
    EXPECT_EQ(read_until(*pty, 6), "456789");
}

TEST_F(PtyTest, AWriterCanCloseAndAnotherComeLater) {
    write_all(pty->path(), "first ");
    EXPECT_EQ(read_until(*pty, 6), "first ");
    // Nobody on the terminal side now but the pty itself: no hang-up.
    std::uint8_t buf[16];
    EXPECT_EQ(pty->read_available(buf, sizeof buf), 0u);
    write_all(pty->path(), "second");
    EXPECT_EQ(read_until(*pty, 6), "second");
}

}  // namespace
