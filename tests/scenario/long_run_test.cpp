// Runs that last: what a run holds in memory does not grow with its
// duration. Checked by what is kept and what waits, never by the clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scenario_support.h"
#include "sim/run/simulation.h"

using namespace scenario;

namespace {

// Packets whose CRC fails, every 100 ms, for 100 days or with no end: one
// waits at a time, and they go out at their times.
struct InjectCase {
    const char* name;
    std::optional<sim::Time> duration;
};
void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class BadCrcInjections : public ::testing::TestWithParam<InjectCase> {};

TEST_P(BadCrcInjections, WaitOneAtATimeForAnyDuration) {
    sim::RunSetup run;
    run.boards.push_back({"corvel", image_path("corvel.hex")});
    run.duration = GetParam().duration;
    run.inject_bad_crc = 100 * sim::MS;
    sim::Simulation simulation(run);
    EXPECT_LE(simulation.queued(), 1u) << "queued before the run starts";
    std::size_t injected = 0, crc_errors = 0, received = 0;
    simulation.on_air_report = [&](const sim::Air::Report& r) {
        if (r.sent.packet.from != "air") return;
        ++injected;
        for (const sim::Air::Reception& rx : r.receptions) {
            crc_errors += rx.outcome == sim::RxOutcome::CrcError;
            received += rx.outcome == sim::RxOutcome::Received;
        }
    };
    simulation.run(2 * sim::SEC);
    EXPECT_LE(simulation.queued(), 1u) << "queued after 2 s";
    EXPECT_EQ(injected, 20u) << "one at 0.05 s, then every 0.1 s";
    // The first comes while Corvel is still setting up its radio.
    EXPECT_EQ(crc_errors, 19u) << "Corvel hears each from 0.15 s and drops it for its CRC";
    EXPECT_EQ(received, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, BadCrcInjections,
                         ::testing::Values(InjectCase{"For2400Hours", 2400 * 3600 * sim::SEC},
                                           InjectCase{"UntilInterrupted", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

// What the boards keep for inspection: a test's run keeps its records in
// their rings, linksim's (set_keep_records(false)) keeps none, and both see
// every console byte and I2C event as it happens.
struct KeepCase {
    const char* name;
    bool keep;
};
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class RunRecords : public ::testing::TestWithParam<KeepCase> {};

TEST_P(RunRecords, AreKeptOnlyWhenAsked) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")},
                                {"corvel", image_path("corvel.hex")},
                                {"pelmora", image_path("pelmora.hex")}});
    simulation.set_keep_records(GetParam().keep);
    std::size_t console_bytes = 0, i2c_events = 0;
    simulation.on_console = [&](const std::string& board, std::uint8_t, sim::Time) {
        console_bytes += board == "corvel";
    };
    sim::Board& pelmora = *simulation.find("pelmora");
    auto trace_i2c = pelmora.chip().i2c1().on_event;
    pelmora.chip().i2c1().on_event = [&](const sim::I2cEvent& e) {
        ++i2c_events;
        if (trace_i2c) trace_i2c(e);
    };
    simulation.run(5 * sim::SEC);
    ASSERT_GT(console_bytes, 0u) << "Corvel printed the link test's packets";
    ASSERT_GT(i2c_events, 0u) << "Pelmora polled its altimeter";
    if (GetParam().keep) {
        EXPECT_EQ(simulation.find("corvel")->console().received().size(), console_bytes);
        EXPECT_EQ(pelmora.chip().i2c1().events().size(), i2c_events);
        EXPECT_GT(pelmora.diagnostics().entries().size(), 0u) << "the altimeter's trace reports";
    } else {
        EXPECT_TRUE(simulation.find("corvel")->console().received().empty());
        EXPECT_TRUE(pelmora.chip().i2c1().events().empty());
        EXPECT_TRUE(pelmora.diagnostics().entries().empty());
        EXPECT_GT(pelmora.diagnostics().count(sim::Channel::Trace), 0u) << "counted all the same";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunRecords,
                         ::testing::Values(KeepCase{"ForATest", true}, KeepCase{"ForLinksim", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A gdb client on a real board: thousands of breakpoints set and removed,
// a sweep of the SFR block, then a flood. Every packet is answered before
// the next goes out, the debugger's reads are reported nowhere, the flood
// drops the client with a notice, and the run goes on to its end.
class GdbClient {
public:
    explicit GdbClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        int one = 1;  // as gdb does: an ack and the next packet go out at once
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~GdbClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // One packet out; its answer's payload back ("" when the server hung up).
    std::string transact(const std::string& payload) {
        unsigned sum = 0;
        for (unsigned char ch : payload) sum += ch;
        char check[4];
        std::snprintf(check, sizeof check, "#%02x", sum & 0xFF);
        const std::string framed = "$" + payload + check;
        if (::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
            return "";
        for (;;) {
            const auto start = rx_.find('$');
            const auto hash = start == std::string::npos ? start : rx_.find('#', start);
            if (hash != std::string::npos && rx_.size() >= hash + 3) {
                const std::string answer = rx_.substr(start + 1, hash - start - 1);
                rx_.erase(0, hash + 3);
                ::send(fd_, "+", 1, MSG_NOSIGNAL);
                return answer;
            }
            // A guard against a hang only (a minute): no figure is measured.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return "";
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            rx_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Sends as fast as the socket takes it until the server hangs up; the
    // bytes sent (at most `limit`).
    std::size_t flood(std::size_t limit) {
        const std::string noise(64 * 1024, '+');
        std::size_t sent = 0;
        while (sent < limit) {
            const ssize_t n = ::send(fd_, noise.data(), noise.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

private:
    int fd_;
    bool connected_ = false;
    std::string rx_;
};

TEST(GdbOnARealBoard, ThousandsOfBreakpointsASweepAndAFloodLeaveTheRunGoing) {
    sim::Simulation simulation({{"corvel", image_path("corvel.hex")}});
    const int port = simulation.attach_gdb("corvel", 0);
    std::vector<std::string> notices;
    std::size_t faults = 0;  // misuse and model gaps
    simulation.on_diagnostic = [&](const sim::Diagnostic& d, std::uint32_t) {
        if (d.channel == sim::Channel::Notice) {
            notices.push_back(d.message);
        } else {
            ++faults;
        }
    };
    std::thread run([&] { simulation.run(2 * sim::SEC); });
    {
        GdbClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        EXPECT_EQ(gdb.transact("?").substr(0, 3), "T05");
        // Breakpoints at the far end of program flash, where Corvel has no code.
        constexpr int BREAKPOINTS = 5000;
        int ok = 0;
        for (int i = 0; i < BREAKPOINTS; ++i) {
            char z[40];
            std::snprintf(z, sizeof z, "Z0,%x,4", 0x9D07A000u + 4u * static_cast<unsigned>(i));
            ok += gdb.transact(z) == "OK";
        }
        EXPECT_EQ(ok, BREAKPOINTS);
        // UART1 and UART2 and what lies beyond them, 256 bytes at a time.
        std::size_t swept = 0;
        for (std::uint32_t a = 0xBF806000u; a < 0xBF807000u; a += 256) {
            char m[40];
            std::snprintf(m, sizeof m, "m%x,100", a);
            swept += gdb.transact(m).size() == 512;
        }
        EXPECT_EQ(swept, 16u) << "every read answered in full";
        ok = 0;
        for (int i = 0; i < BREAKPOINTS; ++i) {
            char z[40];
            std::snprintf(z, sizeof z, "z0,%x,4", 0x9D07A000u + 4u * static_cast<unsigned>(i));
            ok += gdb.transact(z) == "OK";
        }
        EXPECT_EQ(ok, BREAKPOINTS);
        EXPECT_EQ(gdb.transact("p25").size(), 8u) << "the session goes on";
        // More than a debugger ever sends in a second: the server hangs up.
        EXPECT_LT(gdb.flood(std::size_t{1} << 30), std::size_t{1} << 30) << "never dropped";
    }
    run.join();
    EXPECT_EQ(simulation.now(), 2 * sim::SEC) << "the run went on to its end";
    EXPECT_EQ(faults, 0u) << "the debugger's accesses are not the firmware's";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("disconnected"), std::string::npos) << notices[0];
}

}  // namespace
