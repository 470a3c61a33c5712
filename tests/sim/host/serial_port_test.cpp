// The host's serial device: opened raw 8N1 at the line rate, read without
// waiting; what cannot be opened or set up is refused with the path and the
// system's reason. A pseudo-terminal's terminal side stands in for a USB
// serial adapter: it is a terminal character device with line settings.
#include "sim/host/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using sim::SerialPort;

// The far end: a pseudo-terminal whose master the test writes to.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            GTEST_SKIP() << "no pseudo-terminal here";
        path = ptsname(master);
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
    }
    int master = -1;
    std::string path;
};

TEST_F(SerialPortTest, SetsTheTerminalRaw8N1AtTheLineRate) {
    SerialPort port(path, 9600, "GPS device");
    EXPECT_EQ(port.describe(), path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << "no parity, one stop bit, no flow control";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "no line editing, echo or signals";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u) << "CR and LF as they come, no XON/XOFF";
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialPortTest, GivesWhatTheFarEndSendsUnchanged) {
    SerialPort port(path, 4800, "GPS device");
    std::uint8_t buf[64];
    EXPECT_EQ(port.read_available(buf, sizeof buf), 0u) << "nothing sent yet: no waiting";
    const std::string text = std::string("$GNRMC,A\r\n\x11\x13\xB5\x62", 14) + '\0';
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    for (int idle = 0; got.size() < text.size() && idle < 2000;) {
        const std::size_t n = port.read_available(buf, sizeof buf);
        if (n == 0) {
            ++idle;
            ::usleep(1000);
        }
        got.append(reinterpret_cast<const char*>(buf), n);
    }
    EXPECT_EQ(got, text);
}

TEST_F(SerialPortTest, RefusesARateASerialDeviceCannotBeSetTo) {
    try {
        SerialPort port(path, 9000, "GPS device");
        FAIL() << "9,000 baud accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a serial device cannot be set to 9000 baud");
    }
}

TEST(SerialPortOpen, AMissingDeviceNamesThePathAndTheReason) {
    try {
        SerialPort port("/dev/no-such-serial-device", 9600, "GPS device");
        FAIL() << "opened a device that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "cannot open GPS device '/dev/no-such-serial-device': No such file or directory");
    }
}

TEST(SerialPortOpen, ACharacterDeviceThatIsNoTerminalIsReadAsItIs) {
    SerialPort port("/dev/null", 9600, "GPS device");  // no line settings to make
    std::uint8_t buf[8];
    EXPECT_EQ(port.read_available(buf, sizeof buf), 0u);
}

}  // namespace
