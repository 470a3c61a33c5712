// The ground station's page server: the input is what one client sends on
// its connection (a request, several, or noise), then it stops sending. The
// server runs as the program runs it, on a loopback port, with a decoded
// flight and an air log behind it. Whatever arrives, the connection is
// answered with HTTP responses or closed within a bounded time, and the
// server goes on answering the next client.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "air_log.h"
#include "decoder.h"
#include "fuzz_target.h"
#include "live_state.h"
#include "page_server.h"

namespace {

using namespace groundstation;
using Clock = std::chrono::steady_clock;

// Longer than the server's own timeouts: past this the server has hung.
constexpr auto CLIENT_DEADLINE = std::chrono::seconds(3 * IO_TIMEOUT_S);

struct Station {
    LiveState state;
    AirLog air{"corvel"};
    std::unique_ptr<PageServer> server;
    std::thread thread;

    Station() {
        const std::string stream =
            "\r$$$$GPS DATA: $GPGGA,120007.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4F\n"
            "\n\r$$$$The altitude is: 555\r$$$$GPS DATA: \n$ABCDEFGHI\n\r$$$$The altitude is: -12";
        Decoder d;
        std::vector<Record> records;
        d.feed(stream, records);
        d.finish(records);
        const auto now = Clock::now();
        for (const Record& r : records) state.add(r, now);
        state.set_counts(d.counts());
        state.set_source("reading", "");
        air.add_line(R"({"t":1.5,"from":"veltrane","length":40,"received_by":["corvel"],)"
                     R"("links":{"corvel":{"rssi_dbm":-91.5,"snr_db":7.25,"distance_m":1200}}})");
        air.add_line(R"({"t":2.5,"from":"veltrane","length":22,"missed_by":{"corvel":"collision"}})");
        server = std::make_unique<PageServer>(state, &air, PageSettings{"", "fuzz", {}, {}});
        std::string error;
        if (!server->bind(ListenAddress{"127.0.0.1", 0}, error)) {
            std::fprintf(stderr, "http fuzz: %s\n", error.c_str());
            std::abort();
        }
        thread = std::thread([this] { server->run(); });
        server->wait_until_running();
    }
    ~Station() {
        server->stop();
        thread.join();
    }
};

// A new connection to the server, each from the next address of 127/8: the
// server closes first, so each connection leaves a port in TIME_WAIT for a
// minute, and from one address the fuzzer would use up the ports in seconds.
int connect_to(int port) {
    static std::uint32_t source = 0;
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            break;
        }
        source = source % 0xFFFFFDu + 1;  // 127.0.0.1 .. 127.255.255.254
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | source);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            return fd;
        err = errno;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "http fuzz: cannot connect to the server on port %d: %s\n", port,
                 std::strerror(err));
    std::abort();
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

bool digits(const std::string& s, std::size_t at, std::size_t n) {
    if (s.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Station station;
    const int fd = connect_to(station.server->port());
    const auto deadline = Clock::now() + CLIENT_DEADLINE;

    // Send what the server takes while reading what it answers (a server that
    // answers the first of many requests may not read the rest until its
    // answers are read), then stop sending.
    std::string rx;
    std::size_t sent = 0;
    bool write_open = true;
    char buf[16384];
    for (;;) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "http fuzz: the server neither answered nor closed within %lld s\n",
                         static_cast<long long>(CLIENT_DEADLINE.count()));
            std::abort();
        }
        if (write_open && sent == size) {
            ::shutdown(fd, SHUT_WR);
            write_open = false;
        }
        const short events = POLLIN | (write_open ? POLLOUT : 0);
        if (!wait_for(fd, events, deadline)) continue;
        if (write_open) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += std::size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) write_open = false;  // the server closed
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // reset by the server
        if (n > 0) rx.append(buf, std::size_t(n));
    }
    ::close(fd);

    // Anything the server says starts as an HTTP/1.1 status line.
    if (!rx.empty() &&
        !(rx.rfind("HTTP/1.1 ", 0) == 0 && digits(rx, 9, 3) && rx.size() > 12 && rx[12] == ' ')) {
        std::fprintf(stderr, "http fuzz: the answer does not start with a status line: %.40s\n", rx.c_str());
        std::abort();
    }
    return 0;
}
