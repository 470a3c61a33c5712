// The gdb server against a fake board, over a real TCP connection: packets framed and
// checked byte by byte by a small client here, and one session with gdb-multiarch itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/run/gdb_server.h"

// Drives the gdb server end to end in one thread: a client socket, the server and a fake board
// take turns inside pump(), so nothing answers a packet unless the test keeps pumping. A request
// leaves through transact() or send_packet(), the server turns it into calls on the board, and
// next_packet() unframes and acknowledges what comes back. The fixture's board, server and client
// are shared state that a test may inspect or alter between rounds. Parameterised suites run
// tables of packets through the same path. The last test replaces the client with a spawned gdb
// process while the same loop serves it.
extern char** environ;

namespace sim {
namespace {

constexpr std::uint32_t kRamBase = 0x80000000u;
constexpr std::uint32_t kRamSize = 0x1000u;
// These are register numbers in gdb's layout, which packets spell in hex: the pc, 37, is "25" on
// the wire and the stack pointer, 29, is "1d".
constexpr int kPc = 37, kSp = 29;

// A register file, 4 KB of RAM at kRamBase, a breakpoint set, and instructions that do
// nothing but move the pc on by 4.
struct FakeBoard : GdbTarget {
    // The index is the register number used in packets, so "p21" concerns regs[33].
    std::array<std::uint32_t, GdbServer::kRegisters> regs{};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
    std::set<std::uint32_t> breakpoints;
    // These count calls, not what is set. A second add of the same address would vanish in the
    // std::set but still shows up here.
    int adds = 0, removes = 0, steps = 0;
    std::uint64_t executed = 0;
    struct Watch {
        std::uint32_t addr, len;
        GdbWatch kind;
        // Orders by address, then length, then kind, as std::set requires. Two watchpoints that
        // differ in just one of the three are separate entries.
        bool operator<(const Watch& o) const {
            return std::tie(addr, len, kind) < std::tie(o.addr, o.len, o.kind);
        }
        // Derived from the ordering: two entries are equal when neither sorts before the other.
        // Comparing whole sets in the tests relies on this.
        bool operator==(const Watch& o) const { return !(*this < o) && !(o < *this); }
    };
    std::set<Watch> watchpoints;
    int watch_adds = 0, watch_removes = 0;
    // Used up by a single step(), which then puts the plain Step result back.
    GdbStopInfo next_step{GdbStopKind::Step, 0};  // what the next step stops with
    std::vector<std::string> commands;            // monitor command lines, as they came
    std::string monitor_text;                     // what each answers

    FakeBoard() {
        // Each byte of a register is its own number, so register 24 holds 0x18181818 and a
        // register in the wrong place is easy to spot. The loop starts at 1 because register 0
        // must read as zero. The pc and sp set below have unequal bytes, so they reveal a wrong
        // byte order as well.
        for (int i = 1; i < GdbServer::kRegisters; ++i) regs[i] = 0x01010101u * static_cast<std::uint32_t>(i);
        regs[kPc] = kRamBase;
        regs[kSp] = kRamBase + kRamSize - 16;
    }
    std::uint32_t reg(int n) override { return regs.at(static_cast<std::size_t>(n)); }
    // Register 0 is hardwired to zero, so writes to it are dropped here just as the processor
    // drops them. A bad number throws from at() instead of touching other memory.
    void set_reg(int n, std::uint32_t v) override {
        if (n != 0) regs.at(static_cast<std::size_t>(n)) = v;
    }
    bool in_ram(std::uint32_t addr, std::size_t len) const {
        // The order of the tests keeps both subtractions from wrapping: the address is known to be
        // at or above the base, and the length no larger than RAM, before either is subtracted.
        // For 0x80000ffe and 4 bytes, offset 0xffe exceeds 0x1000 - 4 = 0xffc, so the range is
        // refused.
        return addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len;
    }
    bool read_memory(std::uint32_t addr, void* dst, std::size_t len) override {
        // All or nothing: a range that is partly outside RAM copies no bytes. A shortened answer
        // at the end of memory therefore has to come from the server asking for less.
        if (!in_ram(addr, len)) return false;
        std::memcpy(dst, &ram[addr - kRamBase], len);
        return true;
    }
    bool write_memory(std::uint32_t addr, const void* src, std::size_t len) override {
        if (!in_ram(addr, len)) return false;
        std::memcpy(&ram[addr - kRamBase], src, len);
        return true;
    }
    void add_breakpoint(std::uint32_t addr) override {
        ++adds;
        breakpoints.insert(addr);
    }
    void remove_breakpoint(std::uint32_t addr) override {
        ++removes;
        breakpoints.erase(addr);
    }
    // Shared by pump() and step(), so executed counts instructions however the board was driven.
    // RAM is not looked at, which lets tests put data anywhere in it.
    void execute() {
        regs[kPc] += 4;
        ++executed;
    }
    void add_watchpoint(std::uint32_t addr, std::uint32_t len, GdbWatch kind) override {
        ++watch_adds;
        // Stricter than breakpoints: a duplicate add fails the running test, so the server has to
        // filter repeated Z packets itself.
        EXPECT_TRUE(watchpoints.insert({addr, len, kind}).second) << "added twice";
    }
    void remove_watchpoint(std::uint32_t addr, std::uint32_t len, GdbWatch kind) override {
        ++watch_removes;
        // erase() returns the number of entries removed. An exact match of address, length and
        // kind is needed, so a removal passed down for something that was not set fails the test.
        EXPECT_EQ(watchpoints.erase({addr, len, kind}), 1u) << "removed but never added";
    }
    GdbStopInfo step() override {
        ++steps;
        execute();
        // Hands out the prepared stop and resets it in one go, so a planned watchpoint hit is
        // reported by one step and the following step is plain again.
        return std::exchange(next_step, GdbStopInfo{GdbStopKind::Step, 0});
    }
    std::string monitor(const std::string& command) override {
        commands.push_back(command);
        // The command "hold" starts the hold, and nothing in the board ends it: the test has to
        // clear the flag before later packets can be answered.
        if (command == "hold") holding = true;
        return monitor_text;
    }
    bool holding = false;  // a command that has the board act before more packets are answered
    bool holding_packets() override { return holding; }
};

std::string hex_text(const std::string& text) {
    std::string out;
    char buf[3];
    // The unsigned type matters: a byte such as 0x80 held in a signed char would widen to
    // ffffff80, and the three-byte buffer would keep "ff" instead of "80".
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The checksum is the sum of the payload bytes modulo 256 in two hex digits: "OK" is 0x4f + 0x4b =
// 0x9a, giving "$OK#9a". Nothing is escaped here, so a caller with binary data has to escape it
// first.
std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

// Little-endian register image, as on the wire.
std::string le32(std::uint32_t v) {
    char buf[9];
    // The lowest byte goes first, so 0x80000040 becomes "40000080". The buffer holds eight digits
    // and the terminator.
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return buf;
}

// A bare TCP endpoint that knows how to frame a packet but does not interpret what it receives.
// Received bytes pile up in rx until the fixture or a test takes them out. The object owns its
// socket and closes it on destruction, which is how tests hang up.
class Client {
public:
    explicit Client(int port) {
        // Close-on-exec keeps a spawned program from inheriting the socket and holding the
        // connection open.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Done while the socket still blocks. The kernel completes a loopback connect against a
        // listening socket before the server accepts it, so this does not deadlock although client
        // and server share one thread.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        int one = 1;  // gdb does the same; without it small packets wait for delayed acks
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const std::string& bytes) {
        // The bytes must go out in one call: on this non-blocking socket a full buffer shows as a
        // short count or an error and fails the test. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that would kill the test program. The
        // assertion leaves just this function, not the calling test.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void send_packet(const std::string& payload) { send_raw(frame(payload)); }
    // Whatever has arrived; sets closed() when the server hung up.
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) rx.append(buf, static_cast<std::size_t>(n));
        // Zero from recv means the peer closed its side. A negative result, such as no data yet on
        // the non-blocking socket, ends the loop and leaves the flag as it was.
        if (n == 0) closed_ = true;
    }
    bool closed() const { return closed_; }
    int fd() const { return fd_; }
    // Public because the framing tests compare and clear the raw bytes, acks included, which
    // next_packet() would strip.
    std::string rx;

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// Owns the fake board, the server on a free port, and one connected client. pump() is one
// round of the simulation loop as the runner does it.
class GdbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<Client>(server_.port());
        ASSERT_TRUE(client_->connected());
        // A successful connect does not mean the server has noticed the client yet, so the loop
        // runs until it has accepted.
        ASSERT_TRUE(pump_until([&] { return server_.connected(); }));
    }

    // Serve gdb; then the board runs a few instructions unless it is halted, stopping before
    // a breakpoint except on the first instruction after a halt (the one it is resumed from).
    void pump() {
        // The server goes first and the client reads afterwards, so an answer can be picked up in
        // the round that produced it.
        server_.poll(1);
        if (client_) client_->drain();
        // With no debugger attached the board runs or stands still according to run_detached_.
        // Standing still sets resumed_, which exempts the next instruction from the breakpoint
        // check.
        if (server_.halted() || (!server_.connected() && !run_detached_)) {
            resumed_ = true;
            return;
        }
        // Eight instructions at most between two polls, so a Ctrl-C is noticed soon after it
        // arrives even though the board runs freely.
        for (int i = 0; i < 8; ++i) {
            // Checked before the instruction executes, so the board stops with the pc on the
            // breakpoint. From 0x80000000 to a breakpoint at 0x80000040 it executes 16
            // instructions, two full rounds, and the third round stops at once. Without resumed_ a
            // continue from that address would stop there again without moving. The running() test
            // lets a detached board pass.
            if (!resumed_ && server_.running() && board_.breakpoints.count(board_.regs[kPc])) {
                server_.notify_stop({GdbStopKind::Breakpoint, 0});
                return;
            }
            resumed_ = false;
            board_.execute();
        }
    }
    // Returns true as soon as done() holds, without pumping if it already does, and false once the
    // time is up. The steady clock keeps a change of the system time from shortening or stretching
    // the wait. done() runs before each round, so it may also do work, as the flooding test does.
    bool pump_until(const std::function<bool()>& done, int ms = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump();
        }
        return true;
    }
    // The next packet from the server (acks before it are counted), acknowledged.
    std::string next_packet() {
        std::string payload;
        bool got = pump_until([&] {
            std::string& rx = client_->rx;
            // Acks and naks have no frame of their own and come ahead of the packet, so they are
            // counted and stripped first. Otherwise rx would not start with '$' below.
            while (!rx.empty() && (rx[0] == '+' || rx[0] == '-')) {
                (rx[0] == '+' ? acks_ : naks_)++;
                rx.erase(0, 1);
            }
            std::size_t hash = rx.find('#');
            // TCP may deliver a packet in pieces. Until the '#' and both checksum digits are
            // there, the bytes stay in rx and pumping goes on. For "$OK#9a" the hash is at 3, so 6
            // characters are needed and the payload is the 2 after the '$'.
            if (rx.empty() || hash == std::string::npos || rx.size() < hash + 3) return false;
            EXPECT_EQ(rx[0], '$') << rx;
            std::string framed = rx.substr(0, hash + 3);
            rx.erase(0, hash + 3);
            payload = framed.substr(1, hash - 1);
            // Framing the payload again and comparing the whole text checks the checksum and its
            // lower-case digits in one go.
            EXPECT_EQ(frame(payload), framed) << "bad checksum from the server";
            return true;
        });
        // A timeout comes back as text no server sends, so the caller's comparison fails and
        // prints it, and a loop can recognise it and stop.
        if (!got) return "<no answer>";
        // The server expects this ack until no-ack mode is agreed, after which acking_ must be
        // false.
        if (acking_) client_->send_raw("+");
        return payload;
    }
    // One packet out, its ack and its answer back.
    std::string transact(const std::string& payload) {
        // Taken before sending, because next_packet() adds to acks_ on the way to the answer. The
        // check then demands exactly one '+', so a test that leaves old acks in rx would make it
        // fail.
        int acks = acks_;
        client_->send_packet(payload);
        std::string reply = next_packet();
        if (acking_) {
            EXPECT_EQ(acks_, acks + 1) << "no '+' for " << payload;
        }
        return reply;
    }
    std::uint32_t pc() const { return board_.regs[kPc]; }
    int client_fd() const { return client_->fd(); }

    FakeBoard board_;
    // Port 0 has the system choose a free port, so tests running side by side do not collide. The
    // members are destroyed in reverse order: the client goes first, then the server, and last the
    // board the server works on.
    GdbServer server_{board_, 0};
    std::unique_ptr<Client> client_;
    // True when the next instruction is the first after a halt. It starts out true so the very
    // first instruction is not checked either.
    bool resumed_ = true;
    bool run_detached_ = true;  // the board runs on its own while no debugger is attached
    bool acking_ = true;
    int acks_ = 0, naks_ = 0;
};

// Builds the expected stop reply: 'T', the signal, the pc and sp as registers 25 and 1d, an
// optional reason and the thread. A software breakpoint at 0x80000040 gives
// "T0525:40000080;1d:f00f0080;swbreak:;thread:1;". The reason has to bring its own semicolon.
std::string stop_with_pc(const char* sig, std::uint32_t pc, std::uint32_t sp, const char* reason = "") {
    return std::string("T") + sig + "25:" + le32(pc) + ";1d:" + le32(sp) + ";" + reason + "thread:1;";
}

// ---- attach, registers ---------------------------------------------------------------------

TEST_F(GdbServerTest, ConnectingHaltsTheBoardAndReportsWhereItIs) {
    EXPECT_TRUE(server_.halted());
    std::uint64_t before = board_.executed;
    EXPECT_EQ(transact("?"), stop_with_pc("05", kRamBase, board_.regs[kSp]));
    // Twenty rounds would execute 160 instructions if the halt did not hold.
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(board_.executed, before) << "the board ran while halted";
}

TEST_F(GdbServerTest, GPacketCarriesTheCoreRegistersLittleEndian) {
    std::string expected;
    // The reply ends after kRegisters values: the registers gdb knows beyond those are not sent.
    for (int i = 0; i < GdbServer::kRegisters; ++i) expected += le32(board_.regs[i]);
    EXPECT_EQ(transact("g"), expected);
}

TEST_F(GdbServerTest, GPacketWritesEveryRegisterButZero) {
    std::string image;
    for (int i = 0; i < GdbServer::kRegisters; ++i)
        image += le32(0xA0000000u + static_cast<std::uint32_t>(i));
    EXPECT_EQ(transact("G" + image), "OK");
    // The image carried 0xA0000000 for register 0, and it still reads zero.
    EXPECT_EQ(board_.regs[0], 0u);
    for (int i = 1; i < GdbServer::kRegisters; ++i)
        EXPECT_EQ(board_.regs[i], 0xA0000000u + i) << "register " << i;
    // What gdb sends for a full traditional layout: the FPU part is left alone.
    std::string full = image + std::string(8 * (GdbServer::kKnownRegisters - GdbServer::kRegisters), '0');
    // Eight hex digits make one register, so register 4 begins at offset 32. Its value is changed
    // on the board below to tell "left alone" from "written again with the earlier image", while
    // register 5 shows that its neighbour was still taken.
    full.replace(8 * 4, 8, "xxxxxxxx");  // a register gdb does not know stays as it is
    board_.regs[4] = 0x44;
    EXPECT_EQ(transact("G" + full), "OK");
    EXPECT_EQ(board_.regs[4], 0x44u);
    EXPECT_EQ(board_.regs[5], 0xA0000005u);
}

// One register packet and its effect. The replies "PC" and "LO" are placeholders that the test
// replaces with the board's own values before the packet is sent.
struct RegCase {
    const char* name;
    const char* packet;
    const char* reply;
    int reg;              // register expected to change (-1: none)
    std::uint32_t value;  // its value afterwards
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class GdbRegisterTest : public GdbServerTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(GdbRegisterTest, Packet) {
    const RegCase& c = GetParam();
    // A copy of the whole register file, so the loop at the end can show that no register but the
    // expected one changed.
    auto before = board_.regs;
    std::string expected = c.reply;
    if (expected == "PC") expected = le32(before[kPc]);
    if (expected == "LO") expected = le32(before[33]);
    EXPECT_EQ(transact(c.packet), expected);
    for (int i = 0; i < GdbServer::kRegisters; ++i)
        EXPECT_EQ(board_.regs[i], i == c.reg ? c.value : before[i]) << "register " << i;
}

// Register numbers are hex: 25 is the pc, and 26, or 38, is the first register past the core set.
// Registers from there up to 59 read as x's and ignore writes, while 5a, or 90, lies past the
// layout and is an error. Values travel low byte first, so 44332211 stores 0x11223344, and a value
// of four or ten digits is refused.
INSTANTIATE_TEST_SUITE_P(Registers, GdbRegisterTest,
                         ::testing::Values(RegCase{"ReadPc", "p25", "PC", -1, 0},
                                           RegCase{"ReadLo", "p21", "LO", -1, 0},
                                           RegCase{"ReadFprUnavailable", "p26", "xxxxxxxx", -1, 0},
                                           RegCase{"ReadFirUnavailable", "p47", "xxxxxxxx", -1, 0},
                                           RegCase{"ReadPastLayout", "p5a", "E01", -1, 0},
                                           RegCase{"WritePc", "P25=44332211", "OK", kPc, 0x11223344u},
                                           RegCase{"WriteStatus", "P20=01000000", "OK", 32, 1},
                                           RegCase{"WriteZeroIgnored", "P0=ffffffff", "OK", -1, 0},
                                           RegCase{"WriteFprIgnored", "P26=12345678", "OK", -1, 0},
                                           RegCase{"WritePastLayout", "P5a=12345678", "E01", -1, 0},
                                           RegCase{"WriteShortValue", "P25=1234", "E01", -1, 0},
                                           RegCase{"WriteLongValue", "P25=1234567890", "E01", -1, 0}),
                         [](const ::testing::TestParamInfo<RegCase>& i) {
                             // Googletest builds the test's name from this, so the name fields
                             // hold letters and digits and must differ within a suite.
                             return std::string(i.param.name);
                         });

// ---- memory --------------------------------------------------------------------------------

TEST_F(GdbServerTest, MemoryWrittenWithMReadsBackWithm) {
    EXPECT_EQ(transact("M80000100,6:0102030405fe"), "OK");
    EXPECT_EQ(std::vector<std::uint8_t>(board_.ram.begin() + 0x100, board_.ram.begin() + 0x106),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0xFE}));
    // Reads from one byte before the written range to one byte after it. The zeros at both ends
    // show that the write stayed within its six bytes.
    EXPECT_EQ(transact("m800000ff,8"), "000102030405fe00");
}

TEST_F(GdbServerTest, XPacketUnescapesBinaryData) {
    // gdb escapes '#', '$', '}' and '*' as '}' then the byte XOR 0x20; other bytes go raw.
    std::string data = "\x7d\x03\x7d\x04\x7d\x5d\x7d\x0a";  // '#', '$', '}', '*'
    // The explicit length is needed because the literal starts with a NUL, which would otherwise
    // end the string at once. The packet's length 7 counts decoded bytes: four escaped pairs and
    // these three raw ones. The 0x03 among them is data here, not a Ctrl-C.
    data += std::string("\x00\x03\xff", 3);
    EXPECT_EQ(transact("X80000200,7:" + data), "OK");
    EXPECT_EQ(std::vector<std::uint8_t>(board_.ram.begin() + 0x200, board_.ram.begin() + 0x207),
              (std::vector<std::uint8_t>{0x23, 0x24, 0x7d, 0x2a, 0x00, 0x03, 0xff}));
    EXPECT_EQ(transact("X80000200,0:"), "OK");  // gdb's probe for X
}

TEST_F(GdbServerTest, ReadsAtTheEdgeOfMemoryGiveWhatExists) {
    for (std::size_t i = 0; i < 4; ++i) board_.ram[kRamSize - 4 + i] = static_cast<std::uint8_t>(0xA0 + i);
    // Eight bytes are asked for but four exist, so the reply is short. That applies to the end of
    // a range alone: the read from 7ffffffe is refused although its last two bytes are in RAM, and
    // a write is not shortened at all.
    EXPECT_EQ(transact("m80000ffc,8"), "a0a1a2a3");
    EXPECT_EQ(transact("m80001000,4"), "E01");
    EXPECT_EQ(transact("m7ffffffe,4"), "E01");
    EXPECT_EQ(transact("M80000ffe,4:11223344"), "E01");
    EXPECT_EQ(board_.ram[kRamSize - 2], 0xA2) << "a refused write changed memory";
}

TEST_F(GdbServerTest, LongReadsAreCutToFitAPacket) {
    // 0x1000 bytes would need 8192 hex digits. A reply may cover fewer bytes than asked, so the
    // test accepts a length within kPacketSize, but it must be even, since half a byte would be
    // useless.
    std::string reply = transact("m80000000,1000");
    EXPECT_EQ(reply.size() % 2, 0u);
    EXPECT_GT(reply.size(), 0u);
    EXPECT_LE(reply.size(), GdbServer::kPacketSize);
    EXPECT_EQ(reply, std::string(reply.size(), '0'));
}

// ---- running, stopping ---------------------------------------------------------------------

TEST_F(GdbServerTest, ContinueRunsToTheBreakpoint) {
    const std::uint32_t bp = kRamBase + 0x40;
    EXPECT_EQ(transact("Z0,80000040,4"), "OK");
    EXPECT_EQ(board_.breakpoints, std::set<std::uint32_t>{bp});
    EXPECT_TRUE(server_.has_breakpoint(bp));
    // A continue gets its ack right away but no answer until the board stops, so the stop reply is
    // what next_packet() waits for.
    client_->send_packet("c");
    EXPECT_EQ(next_packet(), stop_with_pc("05", bp, board_.regs[kSp], "swbreak:;"));
    EXPECT_TRUE(server_.halted());
    EXPECT_EQ(pc(), bp);
    // 0x40 bytes of four-byte instructions: 16 executed, and the one at the breakpoint is not
    // among them.
    EXPECT_EQ(board_.executed, 0x40u / 4);

    // Resuming from the breakpoint runs on; taking it out leaves the board's set empty.
    EXPECT_EQ(transact("z0,80000040,4"), "OK");
    EXPECT_TRUE(board_.breakpoints.empty());
    EXPECT_EQ(transact("Z0,80000040,4"), "OK");
    client_->send_packet("c");
    // The breakpoint was set again at the current pc. If it fired before the first instruction,
    // the pc would stay put and this wait would time out.
    ASSERT_TRUE(pump_until([&] { return pc() > bp + 16; }));
    EXPECT_TRUE(server_.running());
}

TEST_F(GdbServerTest, ContinueFromAnAddressStartsThere) {
    EXPECT_EQ(transact("Z0,80000110,4"), "OK");
    client_->send_packet("c80000100");
    EXPECT_EQ(next_packet(), stop_with_pc("05", kRamBase + 0x110, board_.regs[kSp], "swbreak:;"));
    // From 0x100 to 0x110 is four instructions. Starting at the old pc would have counted many
    // more.
    EXPECT_EQ(board_.executed, 4u);
}

TEST_F(GdbServerTest, HardwareBreakpointStopsSayHwbreak) {
    EXPECT_EQ(transact("Z1,80000010,4"), "OK");
    // The board reports the same kind of stop for both breakpoint types. The server has to tell
    // swbreak from hwbreak by the packet that set the address.
    EXPECT_EQ(transact("vCont;c:1"), stop_with_pc("05", kRamBase + 0x10, board_.regs[kSp], "hwbreak:;"));
}

TEST_F(GdbServerTest, SameAddressAsSoftwareAndHardwareBreakpointIsAddedOnce) {
    EXPECT_EQ(transact("Z0,80000010,4"), "OK");
    EXPECT_EQ(transact("Z1,80000010,4"), "OK");
    // The third packet repeats the first. One z0 is still enough to undo both, so the server keeps
    // a mark per kind at an address and not a count.
    EXPECT_EQ(transact("Z0,80000010,4"), "OK");
    EXPECT_EQ(board_.adds, 1);
    EXPECT_EQ(transact("z0,80000010,4"), "OK");
    EXPECT_EQ(board_.removes, 0) << "still wanted by Z1";
    EXPECT_EQ(transact("z1,80000010,4"), "OK");
    EXPECT_EQ(board_.removes, 1);
    EXPECT_TRUE(board_.breakpoints.empty());
}

TEST_F(GdbServerTest, CtrlCWhileRunningStopsWithSigint) {
    client_->send_packet("c");
    ASSERT_TRUE(pump_until([&] { return board_.executed > 100; }));
    EXPECT_TRUE(server_.running());
    // Ctrl-C is a single raw byte outside the packet framing.
    client_->send_raw("\x03");
    // The reply is fetched before pc() is read, because the board goes on executing until the
    // server has handled the byte.
    std::string reply = next_packet();
    EXPECT_EQ(reply, stop_with_pc("02", pc(), board_.regs[kSp]));
    EXPECT_TRUE(server_.halted());
    std::uint64_t at_stop = board_.executed;
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(board_.executed, at_stop);
    // Asking again repeats the last stop, signal 02 included.
    EXPECT_EQ(transact("?"), reply);
}

// A command after which the board has to act first (monitor goto): what gdb sent behind it,
// even in the same segment, is answered only once the board is done, and then all of it.
TEST_F(GdbServerTest, PacketsBehindACommandThatHoldsThemWaitUntilTheBoardIsDone) {
    board_.monitor_text = "ok\n";
    // Three packets in one send, so the server may already have the later ones in hand when the
    // first starts the hold.
    client_->send_raw(frame("qRcmd," + hex_text("hold")) + frame("qRcmd," + hex_text("after")) + frame("g"));
    EXPECT_EQ(next_packet(), "O" + hex_text("ok\n"));
    EXPECT_EQ(next_packet(), "OK");
    // Gives the server twenty chances to handle the next packet too early.
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(board_.commands, (std::vector<std::string>{"hold"})) << "nothing behind it was handled";
    board_.holding = false;
    EXPECT_EQ(next_packet(), "O" + hex_text("ok\n"));
    EXPECT_EQ(next_packet(), "OK");
    EXPECT_EQ(board_.commands, (std::vector<std::string>{"hold", "after"}));
    EXPECT_EQ(next_packet().size(), std::size_t(8 * GdbServer::kRegisters)) << "the g packet behind them";
}

TEST_F(GdbServerTest, CtrlCWhileHaltedIsIgnored) {
    client_->send_raw("\x03");
    // The signal is still 05 and the first packet back answers this query, so the stray byte
    // caused neither a stop reply nor a change of the last stop.
    EXPECT_EQ(transact("?"), stop_with_pc("05", kRamBase, board_.regs[kSp]));
}

TEST_F(GdbServerTest, FaultWhileRunningIsReported) {
    client_->send_packet("c");
    ASSERT_TRUE(pump_until([&] { return board_.executed > 10; }));
    // The second field is the signal. A fault with 0 is reported as 04, while 11 below is passed
    // on as 0b.
    server_.notify_stop({GdbStopKind::Fault, 0});
    EXPECT_EQ(next_packet(), stop_with_pc("04", pc(), board_.regs[kSp]));
    client_->send_packet("c");
    // The continue has been sent but not yet handled. A stop notified while the server is still
    // halted is ignored, so the test waits until it runs.
    ASSERT_TRUE(pump_until([&] { return server_.running(); }));
    server_.notify_stop({GdbStopKind::Fault, 11});
    EXPECT_EQ(next_packet(), stop_with_pc("0b", pc(), board_.regs[kSp]));
}

TEST_F(GdbServerTest, StopNotifiedWhileHaltedIsIgnored) {
    server_.notify_stop({GdbStopKind::Breakpoint, 0});
    EXPECT_EQ(transact("?"), stop_with_pc("05", kRamBase, board_.regs[kSp]));
}

struct StepCase {
    const char* name;
    const char* packet;
    std::uint32_t pc_after;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class GdbStepTest : public GdbServerTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(GdbStepTest, OneInstructionThenStop) {
    EXPECT_EQ(transact(GetParam().packet), stop_with_pc("05", GetParam().pc_after, board_.regs[kSp]));
    // The step goes through the board's step() and the halted loop adds nothing, so both counters
    // must be exactly one.
    EXPECT_EQ(board_.steps, 1);
    EXPECT_EQ(board_.executed, 1u);
    EXPECT_TRUE(server_.halted());
}

// An address in the packet moves the pc before the step, so "s80000200" ends at 0x80000204.
// Signals are accepted but not reflected: the stop is still 05. In "vCont;S05:1;c" the step is for
// thread 1, the only one, so the trailing continue has nobody left to apply to.
INSTANTIATE_TEST_SUITE_P(
    Steps, GdbStepTest,
    ::testing::Values(StepCase{"Plain", "s", kRamBase + 4},
                      StepCase{"FromAddress", "s80000200", kRamBase + 0x204},
                      StepCase{"WithSignal", "S05", kRamBase + 4},
                      StepCase{"WithSignalFromAddress", "S02;80000300", kRamBase + 0x304},
                      StepCase{"VCont", "vCont;s:1", kRamBase + 4},
                      StepCase{"VContWithSignal", "vCont;S05:1;c", kRamBase + 4}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

// ---- watchpoints ---------------------------------------------------------------------------

using Watch = FakeBoard::Watch;

// A sequence of watchpoint packets with one reply each, and the set the board must hold at the
// end. The order counts, since later packets repeat or remove earlier ones.
struct WatchCase {
    const char* name;
    std::vector<std::string> packets;  // sent in order
    std::vector<std::string> replies;  // one per packet
    std::set<Watch> after;             // the board's watchpoints afterwards
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class GdbWatchTest : public GdbServerTest, public ::testing::WithParamInterface<WatchCase> {};

// Z2/Z3/Z4 and z2..z4 as gdb sends them: the range and kind reach the board once; malformed
// ones are refused and reach nothing.
TEST_P(GdbWatchTest, Packets) {
    const WatchCase& c = GetParam();
    // A fatal check, because the loop uses the same index for both lists.
    ASSERT_EQ(c.packets.size(), c.replies.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i)
        EXPECT_EQ(transact(c.packets[i]), c.replies[i]) << c.packets[i];
    EXPECT_EQ(board_.watchpoints, c.after);
    // The server keeps its own list besides the board's, and the two must agree after refused
    // packets as well.
    EXPECT_EQ(server_.watchpoint_count(), c.after.size());
    EXPECT_TRUE(board_.breakpoints.empty());
    EXPECT_TRUE(server_.halted());
}

constexpr std::uint32_t kVar = kRamBase + 0x10;
// A watchpoint is identified by address, length and kind together, so removing another kind or
// length leaves it in place. Removing one that is not set answers OK but must not reach the board,
// which would fail the test. Lengths are hex: 400 is 1024 bytes. fffffffc with 4 bytes ends
// exactly at the top of the address space and is accepted, while 8 bytes would wrap and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Watchpoints, GdbWatchTest,
    ::testing::Values(
        WatchCase{"Write4", {"Z2,80000010,4"}, {"OK"}, {{kVar, 4, GdbWatch::Write}}},
        WatchCase{"Read1", {"Z3,80000010,1"}, {"OK"}, {{kVar, 1, GdbWatch::Read}}},
        WatchCase{"Access2", {"Z4,80000010,2"}, {"OK"}, {{kVar, 2, GdbWatch::Access}}},
        WatchCase{"Write8", {"Z2,80000010,8"}, {"OK"}, {{kVar, 8, GdbWatch::Write}}},
        WatchCase{"WholeBuffer", {"Z2,80000100,400"}, {"OK"}, {{kRamBase + 0x100, 0x400, GdbWatch::Write}}},
        WatchCase{"SfrAddress", {"Z4,bf806020,4"}, {"OK"}, {{0xBF806020u, 4, GdbWatch::Access}}},
        WatchCase{"UpToTheTop", {"Z3,fffffffc,4"}, {"OK"}, {{0xFFFFFFFCu, 4, GdbWatch::Read}}},
        WatchCase{"ThreeKindsOneAddress",
                  {"Z2,80000010,4", "Z3,80000010,4", "Z4,80000010,4"},
                  {"OK", "OK", "OK"},
                  {{kVar, 4, GdbWatch::Write}, {kVar, 4, GdbWatch::Read}, {kVar, 4, GdbWatch::Access}}},
        WatchCase{"SetTwiceAddsOnce",
                  {"Z2,80000010,4", "Z2,80000010,4"},
                  {"OK", "OK"},
                  {{kVar, 4, GdbWatch::Write}}},
        WatchCase{"Removed", {"Z2,80000010,4", "z2,80000010,4"}, {"OK", "OK"}, {}},
        WatchCase{"RemoveTheOtherKindKeepsIt",
                  {"Z2,80000010,4", "z3,80000010,4", "z4,80000010,4"},
                  {"OK", "OK", "OK"},
                  {{kVar, 4, GdbWatch::Write}}},
        WatchCase{"RemoveOtherLengthKeepsIt",
                  {"Z3,80000010,4", "z3,80000010,2"},
                  {"OK", "OK"},
                  {{kVar, 4, GdbWatch::Read}}},
        WatchCase{"RemoveUnset", {"z4,80000010,4"}, {"OK"}, {}},
        WatchCase{"ZeroLength", {"Z2,80000010,0"}, {"E01"}, {}},
        WatchCase{"Wraps", {"Z2,fffffffc,8"}, {"E01"}, {}},
        WatchCase{"NoLength", {"Z2,80000010"}, {"E01"}, {}},
        WatchCase{"NoComma", {"Z280000010,4"}, {"E01"}, {}},
        WatchCase{"BadAddress", {"Z3,8000z010,4"}, {"E01"}, {}},
        WatchCase{"BadLength", {"Z4,80000010,q"}, {"E01"}, {}}, WatchCase{"NoArgs", {"Z2"}, {"E01"}, {}},
        WatchCase{"RemoveMalformed",
                  {"Z2,80000010,4", "z2,80000010"},
                  {"OK", "E01"},
                  {{kVar, 4, GdbWatch::Write}}}),
    [](const ::testing::TestParamInfo<WatchCase>& i) { return std::string(i.param.name); });

TEST_F(GdbServerTest, WatchpointsAreBounded) {
    char packet[32];
    for (std::size_t i = 0; i < GdbServer::kMaxWatchpoints; ++i) {
        std::snprintf(packet, sizeof packet, "Z2,%x,4", kRamBase + 4 * static_cast<unsigned>(i));
        ASSERT_EQ(transact(packet), "OK") << packet;
    }
    // The different kind makes this a new watchpoint whatever its address, so it has to be refused
    // when the table is full.
    EXPECT_EQ(transact("Z3,80000800,4"), "E01") << "one more than the limit";
    EXPECT_EQ(board_.watchpoints.size(), GdbServer::kMaxWatchpoints);
    EXPECT_EQ(transact("Z2,80000000,4"), "OK") << "one already set is no new one";
    // Neither the refused packet nor the repeated one may have reached the board.
    EXPECT_EQ(board_.watch_adds, static_cast<int>(GdbServer::kMaxWatchpoints));
    EXPECT_EQ(transact("z2,80000000,4"), "OK");
    EXPECT_EQ(transact("Z3,80000800,4"), "OK") << "room again after a removal";
    EXPECT_EQ(board_.watchpoints.size(), GdbServer::kMaxWatchpoints);
}

TEST_F(GdbServerTest, BreakpointsAreBounded) {
    char packet[32];
    for (std::size_t i = 0; i < GdbServer::kMaxBreakpoints; ++i) {
        // Alternating the kinds shows that the limit covers software and hardware breakpoints
        // together. Address 0x80000000 is set with Z0, which the packets below build on.
        std::snprintf(packet, sizeof packet, "Z%c,%x,4", i % 2 ? '1' : '0',
                      kRamBase + 4 * static_cast<unsigned>(i));
        ASSERT_EQ(transact(packet), "OK") << packet;
    }
    std::snprintf(packet, sizeof packet, "Z0,%x,4",
                  kRamBase + 4 * static_cast<unsigned>(GdbServer::kMaxBreakpoints));
    EXPECT_EQ(transact(packet), "E01") << "one more than the limit";
    EXPECT_EQ(transact("Z1,80000000,4"), "OK") << "a second kind at an address already set is no new one";
    EXPECT_EQ(transact("z0,80000000,4"), "OK");
    // Removing the software kind frees no room while the Z1 set above still holds the address. Its
    // slot comes free with the second removal.
    EXPECT_EQ(transact(packet), "E01") << "the address still holds its hardware breakpoint";
    EXPECT_EQ(transact("z1,80000000,4"), "OK");
    EXPECT_EQ(transact(packet), "OK") << "room again after a removal";
}

// One kind of hit and the reason text expected for it, with its closing semicolon, ready to be put
// into the stop reply.
struct WatchStopCase {
    const char* name;
    GdbWatch kind;
    std::uint32_t address;
    const char* reason;  // in the stop reply
};

void PrintTo(const WatchStopCase& c, std::ostream* os) { *os << c.name; }

class GdbWatchStopTest : public GdbServerTest, public ::testing::WithParamInterface<WatchStopCase> {};

// A hit while running and a hit by a single step both say which kind of watchpoint and the
// data address, with the pc where the board stopped (after the access).
TEST_P(GdbWatchStopTest, StopReplyNamesTheKindAndAddress) {
    const WatchStopCase& c = GetParam();
    // The fake board does not detect accesses, so the hit is made up here and then used both ways:
    // notified while running and returned by a step.
    GdbStopInfo hit{GdbStopKind::Watchpoint, 0};
    hit.watch = c.kind;
    hit.data_address = c.address;
    client_->send_packet("c");
    ASSERT_TRUE(pump_until([&] { return board_.executed >= 4; }));
    server_.notify_stop(hit);
    EXPECT_EQ(next_packet(), stop_with_pc("05", pc(), board_.regs[kSp], c.reason));
    EXPECT_TRUE(server_.halted());
    EXPECT_EQ(transact("?"), stop_with_pc("05", pc(), board_.regs[kSp], c.reason)) << "asked again";

    // The board gives this out once, so the first step reports the hit. The second must not carry
    // the old reason along.
    board_.next_step = hit;
    const std::uint32_t before = pc();
    EXPECT_EQ(transact("s"), stop_with_pc("05", before + 4, board_.regs[kSp], c.reason));
    EXPECT_EQ(transact("s"), stop_with_pc("05", before + 8, board_.regs[kSp])) << "a plain step after it";
}

// The reason says watch, rwatch or awatch for write, read and access. The address is written as a
// plain number, highest digit first, unlike the register values in the same reply, which go low
// byte first.
INSTANTIATE_TEST_SUITE_P(
    WatchStops, GdbWatchStopTest,
    ::testing::Values(WatchStopCase{"Write", GdbWatch::Write, 0x80000010u, "watch:80000010;"},
                      WatchStopCase{"Read", GdbWatch::Read, 0xA0000123u, "rwatch:a0000123;"},
                      WatchStopCase{"Access", GdbWatch::Access, 0xBF806020u, "awatch:bf806020;"}),
    [](const ::testing::TestParamInfo<WatchStopCase>& i) { return std::string(i.param.name); });

TEST_F(GdbServerTest, DetachRemovesWatchpoints) {
    EXPECT_EQ(transact("Z2,80000010,4"), "OK");
    EXPECT_EQ(transact("Z4,bf806020,4"), "OK");
    EXPECT_EQ(transact("D"), "OK");
    ASSERT_TRUE(pump_until([&] { return client_->closed(); }));
    EXPECT_TRUE(board_.watchpoints.empty());
    // One removal per watchpoint, each with the range and kind it was added with, or the board's
    // own check would have failed.
    EXPECT_EQ(board_.watch_removes, 2);
    EXPECT_EQ(server_.watchpoint_count(), 0u);
}

// ---- monitor commands ----------------------------------------------------------------------

struct MonitorCase {
    const char* name;
    std::string packet;
    std::string text;                   // what the board answers
    std::vector<std::string> commands;  // what reached the board
    std::vector<std::string> replies;   // the packets back, the last one the answer
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class GdbMonitorTest : public GdbServerTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(GdbMonitorTest, OutputInOPacketsThenOk) {
    const MonitorCase& c = GetParam();
    board_.monitor_text = c.text;
    client_->send_packet(c.packet);
    for (const std::string& r : c.replies) EXPECT_EQ(next_packet(), r);
    EXPECT_EQ(board_.commands, c.commands);
    // Also shows that nothing was left over: an extra output packet would be read here in place of
    // the register.
    EXPECT_EQ(transact("p25"), le32(kRamBase)) << "still answering";
    EXPECT_TRUE(server_.halted());
}

// Cut at 1024 characters, this gives pieces of 1024, 1024 and 452, each sent as twice as many hex
// digits after the 'O'.
const std::string kLong(2500, 'x');  // three pieces of console output
// An empty command is still a command and reaches the board as an empty string, while an odd
// number of digits or a non-hex digit is refused with nothing handed on. No output means no 'O'
// packet, just the OK.
INSTANTIATE_TEST_SUITE_P(
    Monitor, GdbMonitorTest,
    ::testing::Values(
        MonitorCase{"Time",
                    "qRcmd," + hex_text("time"),
                    "12.345678901 s\n",
                    {"time"},
                    {"O" + hex_text("12.345678901 s\n"), "OK"}},
        MonitorCase{"WithSpaces",
                    "qRcmd," + hex_text("air extra"),
                    "a\n",
                    {"air extra"},
                    {"O" + hex_text("a\n"), "OK"}},
        MonitorCase{"NoOutput", "qRcmd," + hex_text("reset"), "", {"reset"}, {"OK"}},
        MonitorCase{"Empty", "qRcmd,", "help\n", {""}, {"O" + hex_text("help\n"), "OK"}},
        MonitorCase{"LongOutputInPieces",
                    "qRcmd," + hex_text("help"),
                    kLong,
                    {"help"},
                    {"O" + hex_text(kLong.substr(0, 1024)), "O" + hex_text(kLong.substr(1024, 1024)),
                     "O" + hex_text(kLong.substr(2048)), "OK"}},
        MonitorCase{"UpperCaseHex", "qRcmd,54494D45", "t\n", {"TIME"}, {"O" + hex_text("t\n"), "OK"}},
        MonitorCase{"OddHex", "qRcmd,74696", "t\n", {}, {"E01"}},
        MonitorCase{"NotHex", "qRcmd,74zz", "t\n", {}, {"E01"}}),
    [](const ::testing::TestParamInfo<MonitorCase>& i) { return std::string(i.param.name); });

// ---- leaving -------------------------------------------------------------------------------

TEST_F(GdbServerTest, DetachRemovesBreakpointsAndLetsTheBoardRun) {
    EXPECT_EQ(transact("Z0,80000040,4"), "OK");
    EXPECT_EQ(transact("Z0,80000080,4"), "OK");
    EXPECT_EQ(transact("D"), "OK");
    ASSERT_TRUE(pump_until([&] { return client_->closed(); }));
    EXPECT_FALSE(server_.connected());
    EXPECT_FALSE(server_.halted());
    EXPECT_TRUE(board_.breakpoints.empty());
    // A detach must not look like a kill, which the server reports separately.
    EXPECT_FALSE(server_.take_kill_request());
    // Both old breakpoint addresses lie well below this, so the board has run past them.
    ASSERT_TRUE(pump_until([&] { return pc() > kRamBase + 0x100; }));

    // The next debugger finds the board halted again.
    client_ = std::make_unique<Client>(server_.port());
    // A connection counts once the server has halted the board for it. Until then the pc still
    // moves.
    ASSERT_TRUE(pump_until([&] { return server_.halted(); }));
    EXPECT_EQ(transact("?"), stop_with_pc("05", pc(), board_.regs[kSp]));
}

TEST_F(GdbServerTest, HangingUpActsAsDetach) {
    EXPECT_EQ(transact("Z0,80000040,4"), "OK");
    // Destroying the client closes its socket without a detach packet. pump() copes with the
    // missing client and just goes on polling.
    client_.reset();
    ASSERT_TRUE(pump_until([&] { return !server_.connected(); }));
    EXPECT_TRUE(board_.breakpoints.empty());
    EXPECT_FALSE(server_.take_kill_request());
}

TEST_F(GdbServerTest, KillDetachesAndIsReportedOnce) {
    // This packet has no answer, so the test waits for the hang-up and not for a reply. vKill
    // below is answered before the connection closes.
    client_->send_packet("k");
    ASSERT_TRUE(pump_until([&] { return client_->closed(); }));
    EXPECT_FALSE(server_.connected());
    EXPECT_TRUE(server_.take_kill_request());
    // Taking the request clears it, so the caller acts on it once.
    EXPECT_FALSE(server_.take_kill_request());
}

TEST_F(GdbServerTest, VKillAnswersThenDetaches) {
    EXPECT_EQ(transact("vKill;1"), "OK");
    ASSERT_TRUE(pump_until([&] { return client_->closed(); }));
    EXPECT_TRUE(server_.take_kill_request());
}

TEST_F(GdbServerTest, SecondDebuggerIsTurnedAway) {
    // This connect succeeds at the TCP level. Being turned away shows as the server closing the
    // connection, and since pump() drains just the fixture's client, the condition has to drain
    // this one itself.
    Client second(server_.port());
    ASSERT_TRUE(pump_until([&] {
        second.drain();
        return second.closed();
    }));
    EXPECT_EQ(transact("m80000000,4"), "00000000");
}

TEST(GdbServerSetup, PortInUseSaysWhich) {
    FakeBoard board;
    GdbServer first(board, 0);
    try {
        GdbServer second(board, first.port());
        // Reached if the constructor did not throw.
        FAIL() << "second server on the same port";
    } catch (const GdbServerError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
            << e.what();
    }
    // A port number has 16 bits, so 70000 cannot be one and must be refused, not cut down to 4464.
    EXPECT_THROW(GdbServer(board, 70000), GdbServerError);
}

// ---- queries and answers -------------------------------------------------------------------

struct PacketCase {
    const char* name;
    std::string packet;
    std::string reply;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class GdbPacketTest : public GdbServerTest, public ::testing::WithParamInterface<PacketCase> {};

// Known queries get their answer, everything else the empty one; malformed packets get E01
// (or empty), change nothing, and leave the server answering.
TEST_P(GdbPacketTest, Answer) {
    // Copies of registers and RAM, so a packet that was refused but half applied is caught.
    auto regs = board_.regs;
    auto ram = board_.ram;
    EXPECT_EQ(transact(GetParam().packet), GetParam().reply);
    EXPECT_EQ(board_.regs, regs);
    EXPECT_EQ(board_.ram, ram);
    EXPECT_TRUE(board_.breakpoints.empty());
    EXPECT_TRUE(server_.halted());
    EXPECT_EQ(transact("p25"), le32(kRamBase));
}

// An empty reply is how the protocol says "not supported", so gdb falls back by itself. PacketSize
// is in hex, 4000 meaning 16384. The multiprocess feature gdb offers is left out of the answer, so
// thread ids stay plain numbers such as "m1".
INSTANTIATE_TEST_SUITE_P(
    Queries, GdbPacketTest,
    ::testing::Values(
        PacketCase{"Supported", "qSupported:multiprocess+;swbreak+;hwbreak+;vContSupported+",
                   "PacketSize=4000;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+;ReverseStep+;"
                   "ReverseContinue+"},
        PacketCase{"Attached", "qAttached", "1"}, PacketCase{"AttachedPid", "qAttached:1", "1"},
        PacketCase{"CurrentThread", "qC", "QC1"}, PacketCase{"FirstThread", "qfThreadInfo", "m1"},
        PacketCase{"NextThread", "qsThreadInfo", "l"}, PacketCase{"Symbol", "qSymbol::", "OK"},
        PacketCase{"SetThreadG", "Hg0", "OK"}, PacketCase{"SetThreadC", "Hc-1", "OK"},
        PacketCase{"ThreadAlive", "T1", "OK"}, PacketCase{"VContQuery", "vCont?", "vCont;c;C;s;S"},
        PacketCase{"UnknownQuery", "qFooBar", ""}, PacketCase{"UnknownV", "vMustReplyEmpty", ""},
        PacketCase{"TraceStatus", "qTStatus", ""}, PacketCase{"Extended", "!", ""},
        PacketCase{"UnknownPointType", "Z5,80000000,4", ""}, PacketCase{"UnknownLetter", "jfoo", ""},
        PacketCase{"Empty", "", ""}, PacketCase{"Features", "qXfer:features:read:target.xml:0,fff", ""}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

// Numbers must fit their field, not just parse: the long address ends in 80000000, so a parser
// that let it overflow would wrongly accept it. Data must match the stated length exactly, in hex
// digits for M and in decoded bytes for X. The G image of 91 registers is one longer than the
// known layout. A lone "Z" names no type and gets the empty answer of an unknown packet.
INSTANTIATE_TEST_SUITE_P(
    Malformed, GdbPacketTest,
    ::testing::Values(
        PacketCase{"MNoArgs", "m", "E01"}, PacketCase{"MComma", "m,", "E01"},
        PacketCase{"MNoLength", "m80000000", "E01"}, PacketCase{"MEmptyLength", "m80000000,", "E01"},
        PacketCase{"MBadAddress", "mzz,4", "E01"}, PacketCase{"MBadLength", "m80000000,4z", "E01"},
        PacketCase{"MAddressTooBig", "m180000000,4", "E01"},
        PacketCase{"MAddressOverflow", "mffffffffffffffffffff80000000,4", "E01"},
        PacketCase{"MNegative", "m-1,4", "E01"}, PacketCase{"WriteNoColon", "M80000000,4", "E01"},
        PacketCase{"WriteShortData", "M80000000,4:1122", "E01"},
        PacketCase{"WriteLongData", "M80000000,1:1122", "E01"},
        PacketCase{"WriteOddData", "M80000000,1:112", "E01"},
        PacketCase{"WriteNotHex", "M80000000,2:11zz", "E01"},
        PacketCase{"WriteHugeLength", "M80000000,ffffffff:00", "E01"},
        PacketCase{"BinaryShort", "X80000000,4:ab", "E01"}, PacketCase{"BinaryLong", "X80000000,1:ab", "E01"},
        PacketCase{"BinaryDanglingEscape", "X80000000,1:}", "E01"},
        PacketCase{"BinaryNoColon", "X80000000,1", "E01"}, PacketCase{"PNoNumber", "p", "E01"},
        PacketCase{"PNotHex", "pzz", "E01"}, PacketCase{"PHuge", "p100000000", "E01"},
        PacketCase{"SetNoEquals", "P25", "E01"}, PacketCase{"SetNoValue", "P25=", "E01"},
        PacketCase{"SetNotHex", "P25=zzzzzzzz", "E01"}, PacketCase{"SetNoNumber", "P=00000000", "E01"},
        PacketCase{"GEmpty", "G", "E01"}, PacketCase{"GPartial", "G1234", "E01"},
        PacketCase{"GNotHex", "G" + std::string(8 * 38, 'g'), "E01"},
        PacketCase{"GTooLong", "G" + std::string(8 * 91, '0'), "E01"}, PacketCase{"BreakNoArgs", "Z0", "E01"},
        PacketCase{"BreakNoComma", "Z080000000,4", "E01"}, PacketCase{"BreakNoKind", "Z0,80000000", "E01"},
        PacketCase{"BreakBadAddress", "Z0,zz,4", "E01"}, PacketCase{"BreakEmptyAddress", "Z0,,4", "E01"},
        PacketCase{"UnbreakNoArgs", "z0", "E01"}, PacketCase{"BreakNoType", "Z", ""},
        PacketCase{"ContinueBadAddress", "czz", "E01"}, PacketCase{"StepBadAddress", "s8000000g", "E01"},
        PacketCase{"ContinueBadSignal", "Czz", "E01"}, PacketCase{"ContinueNoSignal", "C", "E01"},
        PacketCase{"SignalTooBig", "S100", "E01"}, PacketCase{"ContinueSignalBadAddress", "C05;zz", "E01"},
        PacketCase{"VContEmpty", "vCont;", "E01"}, PacketCase{"VContUnknown", "vCont;x", "E01"},
        PacketCase{"VContStop", "vCont;t", "E01"}, PacketCase{"VContNoSignal", "vCont;C", "E01"},
        PacketCase{"VContLongAction", "vCont;cc", "E01"}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

// ---- framing -------------------------------------------------------------------------------

TEST_F(GdbServerTest, BadChecksumIsRefusedThenTheResendAnswered) {
    // The right checksum for "p25" is 0x70 + 0x32 + 0x35 = 0xd7. With a wrong one the server must
    // send the nak alone, without an answer, and the same goes for digits that are not hex.
    client_->send_raw("$p25#00");
    ASSERT_TRUE(pump_until([&] { return !client_->rx.empty(); }));
    EXPECT_EQ(client_->rx, "-");
    client_->rx.clear();
    client_->send_raw("$p25#zz");
    ASSERT_TRUE(pump_until([&] { return !client_->rx.empty(); }));
    EXPECT_EQ(client_->rx, "-");
    client_->rx.clear();
    EXPECT_EQ(transact("p25"), le32(kRamBase));
}

TEST_F(GdbServerTest, NakMakesTheServerSendTheAnswerAgain) {
    client_->send_packet("p25");
    // The ack, then '$', eight hex digits, and '#' with two checksum digits: 13 bytes in all.
    ASSERT_TRUE(pump_until([&] { return client_->rx.size() >= 1 + 1 + 8 + 3; }));
    std::string first = client_->rx;
    EXPECT_EQ(first, "+" + frame(le32(kRamBase)));
    client_->rx.clear();
    client_->send_raw("-");
    ASSERT_TRUE(pump_until([&] { return client_->rx.size() >= first.size() - 1; }));
    // The resend is the packet without a new '+', since a nak is not itself acknowledged.
    EXPECT_EQ(client_->rx, first.substr(1));
}

TEST_F(GdbServerTest, PacketCutShortByANewOneIsDropped) {
    client_->send_raw("$m80000000,4");
    // The '$' of this packet ends the unfinished one before it. transact() demands exactly one
    // '+', so the dropped piece must not have been acknowledged.
    EXPECT_EQ(transact("p25"), le32(kRamBase));
}

TEST_F(GdbServerTest, OversizedPacketGetsAnError) {
    // The header is well formed and the digits match the stated length, so the size is what is at
    // fault. The following request shows that the rest of the packet was not taken for new input.
    std::string huge = "M80000000,10000:" + std::string(2 * 0x10000, '0');
    EXPECT_EQ(transact(huge), "E01");
    EXPECT_EQ(transact("p25"), le32(kRamBase));
}

// A poll takes at most kPollBytes from the client: a burst of packets is
// answered over several rounds of the run, never in one long one.
TEST_F(GdbServerTest, OnePollTakesABoundedShareOfABurst) {
    std::string burst;
    const std::string read = frame("m80000000,4");
    while (burst.size() < 3 * GdbServer::kPollBytes) burst += read;
    client_->send_raw(burst);
    const std::size_t packets = burst.size() / read.size();
    // Polled directly, not through pump(), so that exactly one poll lies between sending and
    // counting.
    server_.poll(100);
    client_->drain();
    // Each answer contains one '#' and the acks contain none, so this counts the answers.
    const std::size_t answered = std::count(client_->rx.begin(), client_->rx.end(), '#');
    EXPECT_GT(answered, 0u);
    EXPECT_LE(answered * read.size(), GdbServer::kPollBytes + 4096) << "one poll took more than its share";
    // Every packet is answered in the end, and the session goes on.
    ASSERT_TRUE(pump_until([&] {
        return static_cast<std::size_t>(std::count(client_->rx.begin(), client_->rx.end(), '#')) >= packets;
    }));
    // Drops the acks of the burst, which transact() would otherwise count towards its own packet.
    client_->rx.clear();
    EXPECT_EQ(transact("p25"), le32(kRamBase));
}

// A client that sends more in a second than a debugger ever does is dropped
// with a message; the board runs on and the next debugger is served.
TEST_F(GdbServerTest, AFloodingClientIsDisconnectedWithAMessage) {
    std::string message;
    server_.on_message = [&](const std::string& m) { message = m; };
    // Acks are valid input that asks for no reply, so the sheer volume is what the server has to
    // react to.
    const std::string noise(64 * 1024, '+');
    ASSERT_TRUE(pump_until(
        [&] {
            if (client_->closed()) return true;
            // Sent directly, because a short or failed send is normal here once the buffer is full
            // or the server has hung up, and send_raw() would count it as a failure. The condition
            // doubles as the sender, with one chunk per round until the close is seen.
            const ssize_t n = ::send(client_fd(), noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            return false;
        },
        10000));
    EXPECT_FALSE(server_.connected());
    EXPECT_NE(message.find("disconnected"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(server_.port())), std::string::npos) << message;
    client_ = std::make_unique<Client>(server_.port());
    ASSERT_TRUE(pump_until([&] { return server_.connected(); }));
    // The board ran while nobody was connected, so the pc is not known here and only the size of
    // the reply is checked.
    EXPECT_EQ(transact("p25").size(), 8u);
}

TEST_F(GdbServerTest, NoAckModeStopsTheAcks) {
    EXPECT_EQ(transact("QStartNoAckMode"), "OK");
    // Switched off after the exchange, since the OK that agrees to the mode is itself still
    // acknowledged.
    acking_ = false;
    int acks = acks_;
    EXPECT_EQ(transact("p25"), le32(kRamBase));
    EXPECT_EQ(transact("m80000000,2"), "0000");
    client_->send_raw("$p25#00");  // nobody resends in this mode: dropped silently
    EXPECT_EQ(transact("?"), stop_with_pc("05", kRamBase, board_.regs[kSp]));
    // The request for the mode was acknowledged before this count was taken. Nothing after it may
    // be, and the broken packet may not have caused a nak either.
    EXPECT_EQ(acks_, acks);
    EXPECT_EQ(naks_, 0);
}

// Random bytes, and random well-framed packets built from the protocol's own characters:
// the server must survive them all and still answer.
TEST_F(GdbServerTest, SurvivesGarbage) {
    // The fixed seed makes each run send the same bytes, so a failure can be repeated.
    std::mt19937 rng(12345);
    const std::string alphabet = "gGpPmMXcCsSzZqQvHDT?0123456789abcdefxz,:;=}*-+\x03";
    for (int round = 0; round < 200; ++round) {
        std::string noise;
        int len = static_cast<int>(rng() % 64);
        for (int i = 0; i < len; ++i) noise += static_cast<char>(rng() & 0xFF);
        // The noise may contain '$', '#' or 0x03 and so leave the server in the middle of a
        // packet. The framed packet that follows can then be swallowed or cut, which is part of
        // the test.
        client_->send_raw(noise);
        std::string packet;
        len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) packet += alphabet[rng() % alphabet.size()];
        // Packets that would end the session or let the board run are not what this is about.
        if (!packet.empty() && std::string("DkcCsSv").find(packet[0]) != std::string::npos) packet[0] = 'q';
        client_->send_packet(packet);
        for (int i = 0; i < 4; ++i) pump();
        // Ends the rounds early if the server dropped the connection, and the assertion after the
        // loop then reports it.
        if (!server_.connected()) break;
    }
    ASSERT_TRUE(server_.connected());
    client_->send_raw("#00+");  // finish whatever packet the noise left open
    // Answers to the garbage are still on their way: read up to the marker's.
    client_->send_packet("qC");
    std::string reply;
    // Skips the answers to the garbage until the marker's arrives. The loop ends on a timeout as
    // well, and the comparison below then shows what was read last.
    for (int i = 0; i < 1000 && reply != "QC1" && reply != "<no answer>"; ++i) reply = next_packet();
    EXPECT_EQ(reply, "QC1");
    EXPECT_TRUE(server_.halted());
    EXPECT_EQ(transact("m80000000,2"), "0000");
}

// ---- gdb itself ----------------------------------------------------------------------------

bool have_program(const char* name) {
    // The shell's "command -v" exits with 0 when it finds the program. Its output is discarded, as
    // the exit status is all that counts.
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST_F(GdbServerTest, GdbMultiarchSession) {
    if (!have_program("gdb-multiarch"))
        GTEST_SKIP() << "gdb-multiarch not installed (Debian package gdb-multiarch)";
    // Must come before the client is dropped: the pumping until the disconnect would otherwise
    // move the pc, and gdb would not find 0x80000000.
    run_detached_ = false;  // gdb finds the board where it is now
    client_.reset();        // the fixture's client makes room for gdb
    ASSERT_TRUE(pump_until([&] { return !server_.connected(); }));
    // Stored low byte first, so gdb reads the first word as 0x11223344.
    const std::uint8_t words[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                  0xef, 0xbe, 0xad, 0xde, 0x0d, 0xf0, 0xfe, 0xca};
    std::memcpy(&board_.ram[0x800], words, sizeof words);  // the code at kRamBase is all nops

    char out_path[] = "/tmp/gdb_test_XXXXXX";
    int out_fd = ::mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    std::string target = "target remote 127.0.0.1:" + std::to_string(server_.port());
    // With -nx gdb reads no init files, so personal settings cannot change the output, and -batch
    // makes it exit after the last command. The commands depend on their order: the pc is read
    // before and after the step, and the writes happen while stopped at the breakpoint.
    std::vector<std::string> args = {"gdb-multiarch",
                                     "-nx",
                                     "-batch",
                                     "-ex",
                                     "set architecture mips:isa32r2",
                                     "-ex",
                                     "set endian little",
                                     "-ex",
                                     target,
                                     "-ex",
                                     "info registers pc",
                                     "-ex",
                                     "x/4wx 0x80000800",
                                     "-ex",
                                     "stepi",
                                     "-ex",
                                     "info registers pc",
                                     "-ex",
                                     "break *0x80000040",
                                     "-ex",
                                     "continue",
                                     "-ex",
                                     "set var $v0 = 0x1234",
                                     "-ex",
                                     "set {int}0x80000900 = 0x5a5aa5a5",
                                     "-ex",
                                     "info registers v0",
                                     "-ex",
                                     "info registers",
                                     "-ex",
                                     "detach"};
    std::vector<char*> argv;
    // The pointers lead into the strings in args, so args must stay alive and unchanged until the
    // spawn. posix_spawnp needs the null pointer at the end.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    // Errors go to the same file as normal output, so a failure message shows both. With a file
    // there is no pipe that could fill up while the test is busy serving gdb.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    pid_t pid = 0;
    // Spawned rather than run with system(), which would block this thread, the one that has to
    // answer gdb.
    ASSERT_EQ(posix_spawnp(&pid, "gdb-multiarch", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_fd);

    int status = 0;
    // WNOHANG returns at once while gdb still runs, so each check is followed by another round of
    // serving it.
    bool exited = pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    // Kills a stuck gdb and reaps it, so no process outlives the test.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    // The output is read and the file removed before the assertions, which could otherwise leave
    // the file behind.
    std::string out = ss.str();
    ::unlink(out_path);
    ASSERT_TRUE(exited) << "gdb did not finish:\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    // gdb's columns vary in width: compare with runs of blanks squeezed to one space.
    std::string flat;
    for (char c : out) {
        // Newlines count as blanks, so a table spread over several lines becomes one searchable
        // line. A run at the end still leaves one space, which the expected texts below end with
        // so that a number cannot match the start of a longer one.
        bool blank = c == ' ' || c == '\t' || c == '\n';
        if (!blank)
            flat += c;
        else if (!flat.empty() && flat.back() != ' ')
            flat += ' ';
    }
    auto has = [&](const char* text) { return flat.find(text) != std::string::npos; };
    EXPECT_TRUE(has("pc: 0x80000000 ")) << out;
    EXPECT_TRUE(has("0x80000800: 0x11223344 0x55667788 0xdeadbeef 0xcafef00d ")) << out;
    EXPECT_TRUE(has("pc: 0x80000004 ")) << out;
    EXPECT_TRUE(has("Breakpoint 1, 0x80000040 ")) << out;
    EXPECT_TRUE(has("v0: 0x1234 ")) << out;
    // gdb's own layout of the 'g' packet: the GPRs, then sr lo hi bad cause pc.
    EXPECT_TRUE(has("sp s8 ra R24 18181818 19191919 1a1a1a1a 1b1b1b1b 1c1c1c1c 80000ff0 1e1e1e1e 1f1f1f1f "))
        << out;
    // The values are the board's initial pattern, where register 32 holds 20202020, except for the
    // pc, which is at the breakpoint.
    EXPECT_TRUE(has("sr lo hi bad cause pc 20202020 21212121 22222222 23232323 24242424 80000040 ")) << out;
    // v0 is register 2, so this shows that gdb's assignment reached the board and not just its own
    // cache.
    EXPECT_EQ(board_.regs[2], 0x1234u);
    EXPECT_GE(board_.regs[kPc], kRamBase + 0x40);
    // gdb wrote 0x5a5aa5a5 as a little-endian word, so the low half, a5 a5, comes first in memory.
    EXPECT_EQ(std::vector<std::uint8_t>(board_.ram.begin() + 0x900, board_.ram.begin() + 0x904),
              (std::vector<std::uint8_t>{0xa5, 0xa5, 0x5a, 0x5a}));
    EXPECT_FALSE(server_.connected());
    EXPECT_TRUE(board_.breakpoints.empty());
}

}  // namespace
}  // namespace sim
