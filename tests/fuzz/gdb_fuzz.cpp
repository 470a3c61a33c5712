// The GDB remote protocol: the input is what a client sends on its socket,
// bytes as they come (packets, acks, Ctrl-C, noise). The server answers over
// a real loopback connection, as gdb meets it. Whatever arrives, every answer
// is an ack, a nak or a whole packet with a right checksum, and each input
// is done in a bounded number of polls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "sim/run/gdb_server.h"

namespace {

using sim::GdbServer;
using sim::GdbStopInfo;
using sim::GdbStopKind;
using sim::GdbWatch;

constexpr std::uint32_t kRamBase = 0x80000000u, kRamSize = 0x1000u;

// Registers, 4 KB of RAM, and instructions that only move the pc on.
struct Board : sim::GdbTarget {
    std::array<std::uint32_t, GdbServer::kRegisters> regs{};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
    std::uint32_t reg(int n) override { return n >= 0 && n < GdbServer::kRegisters ? regs[n] : 0; }
    void set_reg(int n, std::uint32_t v) override {
        if (n > 0 && n < GdbServer::kRegisters) regs[n] = v;
    }
    bool in_ram(std::uint32_t addr, std::size_t len) const {
        return addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len;
    }
    bool read_memory(std::uint32_t addr, void* dst, std::size_t len) override {
        if (!in_ram(addr, len)) return false;
        std::memcpy(dst, &ram[addr - kRamBase], len);
        return true;
    }
    bool write_memory(std::uint32_t addr, const void* src, std::size_t len) override {
        if (!in_ram(addr, len)) return false;
        std::memcpy(&ram[addr - kRamBase], src, len);
        return true;
    }
    void add_breakpoint(std::uint32_t) override {}
    void remove_breakpoint(std::uint32_t) override {}
    void add_watchpoint(std::uint32_t, std::uint32_t, GdbWatch) override {}
    void remove_watchpoint(std::uint32_t, std::uint32_t, GdbWatch) override {}
    GdbStopInfo step() override {
        regs[37] += 4;
        return GdbStopInfo{GdbStopKind::Step, 0};
    }
    std::string monitor(const std::string& command) override { return "ran " + command + "\n"; }
};

// A connection to the server. A loopback port can be briefly out of reach
// (ports in TIME_WAIT after many connections): retry a while, then say why.
int connect_to(int port) {
    int err = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        }
        err = errno;
        ::close(fd);
        if (err != EADDRNOTAVAIL && err != EAGAIN && err != ECONNREFUSED) break;
        ::usleep(10'000);
    }
    std::fprintf(stderr, "gdb fuzz: cannot connect to the server on port %d: %s\n", port, std::strerror(err));
    std::abort();
}

// What went wrong, said before the abort the fuzzer catches: this target
// keeps one connection from input to input, so the saved input alone may
// not show it again.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gdb fuzz: %s\n", what);
    std::abort();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// What the server sent: acks, naks, console output and packets, each whole and
// with its checksum; what is left is the start of a packet still coming.
void check_answers(std::string& rx) {
    std::size_t i = 0;
    while (i < rx.size()) {
        if (rx[i] == '+' || rx[i] == '-') {
            ++i;
            continue;
        }
        if (rx[i] != '$') fail("the server sent a byte that is no ack, nak or packet start");
        const std::size_t hash = rx.find('#', i);
        if (hash == std::string::npos || hash + 2 >= rx.size()) break;  // the rest comes later
        unsigned sum = 0;
        for (std::size_t k = i + 1; k < hash; ++k) sum += static_cast<unsigned char>(rx[k]);
        const int hi = hex_digit(rx[hash + 1]), lo = hex_digit(rx[hash + 2]);
        if (hi < 0 || lo < 0 || unsigned(hi * 16 + lo) != (sum & 0xFF))
            fail("a packet with a wrong checksum");
        i = hash + 3;
    }
    rx.erase(0, i);
}

// One client, as gdb is: the connection is kept from one input to the next
// (connecting per input runs the machine out of loopback ports) and made
// again when the server closed it (a detach, a kill, a flood) or, every
// RECONNECT_EVERY inputs, after closing it here, which the server must notice.
constexpr unsigned RECONNECT_EVERY = 1024;

struct Client {
    int fd = -1;
    std::string rx;
    std::size_t answered = 0;

    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            rx.append(buf, std::size_t(n));
            answered += std::size_t(n);
        }
        check_answers(rx);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Board board;
    static GdbServer server(board, 0);
    static Client client;
    static unsigned inputs = 0;
    if (client.fd >= 0 && server.connected() && ++inputs % RECONNECT_EVERY == 0) {
        ::close(client.fd);
        client.fd = -1;
        for (int i = 0; i < 100 && server.connected(); ++i) server.poll(1);
        if (server.connected()) fail("the server did not notice its client closed the connection");
    }
    if (client.fd >= 0 && !server.connected()) {
        ::close(client.fd);
        client.fd = -1;
    }
    if (client.fd < 0) {
        client.fd = connect_to(server.port());
        for (int i = 0; i < 100 && !server.connected(); ++i) server.poll(10);
        if (!server.connected()) fail("the server did not take the connection");
    }
    // Each input starts where a new client would: "#00" ends whatever packet
    // the last one left half sent (answered with a nak), the board is
    // stopped, and what is still to come of earlier answers is read first.
    static const char resync[] = "#00";
    ::send(client.fd, resync, sizeof resync - 1, MSG_NOSIGNAL);
    for (int i = 0; (i < 4 || !client.rx.empty()) && i < 100 && server.connected(); ++i) {
        server.poll(1);
        if (server.running()) server.notify_stop({GdbStopKind::Breakpoint, 0});
        client.drain();
    }
    if (!client.rx.empty() && server.connected()) fail("an answer to the last input never finished");
    client.answered = 0;

    // The input in pieces the socket takes, the server serving between them;
    // a running board stops at once (as if at a breakpoint), so every
    // continue is answered too.
    const int fd = client.fd;
    std::size_t sent = 0;
    int polls = 0;
    const int max_polls = 64 + int(size / 256);
    while ((sent < size || polls < 4) && polls < max_polls && server.connected()) {
        if (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += std::size_t(n);
        }
        server.poll(1);
        if (server.running()) server.notify_stop({GdbStopKind::Breakpoint, 0});
        client.drain();
        ++polls;
    }
    // A whole "why are you stopped" packet is always answered.
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.rfind("$?#3f", 0) == 0 && client.answered == 0) fail("'?' was not answered");
    return 0;
}
