/*
 * Speaks gdb's remote serial protocol over a loopback TCP socket and turns its packets into calls
 * on a GdbTarget. Control comes in through poll(), which accepts a client and passes received
 * bytes to feed(); feed() finds and checks packets, and handle() dispatches them and sends the
 * replies. state_ links this to the board's run: a resume packet sets it to Running and is left
 * unanswered until notify_stop() or a Ctrl-C halts the board and sends the stop reply. Almost any
 * send can end in drop_client(), which removes the debugger's points and sets the board running,
 * so code that continues after a send checks client_ again.
 */
#include "sim/run/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace sim {
namespace {

// Signal numbers as they go into the stop reply's T packet, used when the stop itself carries none
// in 1..255.
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5;
// gdb's register numbers for sp and pc. stop_reply() spells the same two in hex as literals, 1d
// and 25, so a change here needs one there.
constexpr int kRegSp = 29, kRegPc = 37;
constexpr int kThread = 1;  // the one thread the board shows
constexpr int kSendTimeoutMs = 5000;

constexpr char kHex[] = "0123456789abcdef";

// Takes both cases. The -1 for anything else must be tested before the digit is shifted into a
// value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole field of hex digits as a 32-bit number; false when empty, not hex or too big.
bool parse_hex(const std::string& s, std::size_t begin, std::size_t end, std::uint32_t& out) {
    // The end is checked as well as the order, so callers may pass offsets they computed from a
    // search without testing them first.
    if (begin >= end || end > s.size()) return false;
    std::uint64_t v = 0;
    for (std::size_t i = begin; i < end; ++i) {
        int d = hex_digit(s[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<unsigned>(d);
        // Tested after every digit, so v stays below 2^36 and cannot overflow its 64 bits however
        // long the field is. Leading zeros are accepted; "100000000" fails at its ninth digit.
        if (v > 0xFFFFFFFFu) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_hex(const std::string& s, std::uint32_t& out) { return parse_hex(s, 0, s.size(), out); }

// "ADDR,LEN" from `begin` up to `end`.
bool parse_addr_len(const std::string& s, std::size_t begin, std::size_t end, std::uint32_t& addr,
                    std::uint32_t& len) {
    // The comma must lie before `end`: in a memory write, a comma byte in the data after the colon
    // must not be taken for the separator.
    std::size_t comma = s.find(',', begin);
    if (comma == std::string::npos || comma >= end) return false;
    return parse_hex(s, begin, comma, addr) && parse_hex(s, comma + 1, end, len);
}

void append_hex_byte(std::string& out, std::uint8_t b) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Register values go over the wire in target byte order: little-endian.
void append_reg(std::string& out, std::uint32_t v) {
    // Lowest byte first: 0x12345678 becomes "78563412".
    for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<std::uint8_t>(v >> (8 * i)));
}

bool parse_reg(const std::string& s, std::size_t begin, std::uint32_t& out) {
    if (begin + 8 > s.size()) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int hi = hex_digit(s[begin + 2 * i]), lo = hex_digit(s[begin + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Each pair is a byte and pair i lands at bit 8*i, the reverse of append_reg(): "78563412"
        // gives 0x12345678.
        v |= static_cast<std::uint32_t>(hi << 4 | lo) << (8 * i);
    }
    out = v;
    return true;
}

// `begin` must not be past the end of `s`, or compare() throws; write_registers() steps in whole
// groups of 8 within the size it has checked.
bool unavailable_reg(const std::string& s, std::size_t begin) { return s.compare(begin, 8, "xxxxxxxx") == 0; }

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// Port 0 lets the system choose a free port, and port_ then holds the one it chose. A failure
// throws GdbServerError.
GdbServer::GdbServer(GdbTarget& target, int port) : target_(target) {
    if (port < 0 || port > 65535)
        throw GdbServerError("gdb server: port " + std::to_string(port) + " is out of range");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw GdbServerError("gdb server: cannot create a socket: " + errno_text());
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Bound to loopback, so only programs on the same host can connect.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(listen_, 1) < 0) {
        // The reason is saved first because close() may change errno. The socket is closed by hand
        // because the destructor does not run for an object whose constructor throws.
        std::string why = errno_text();
        ::close(listen_);
        throw GdbServerError("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t sl = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &sl);
    // Read back from the socket, not copied from the argument, which may have been 0.
    port_ = ntohs(sa.sin_port);
}

// The target may already be gone: only the sockets are closed here.
GdbServer::~GdbServer() {
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
}

// Reading the request clears it, so one kill from gdb is reported once.
bool GdbServer::take_kill_request() { return std::exchange(kill_requested_, false); }

// One round of work: first the bytes held back earlier, then a new connection, then what the
// client has sent. It waits at most timeout_ms for the sockets, and not at all while the target is
// holding packets that wait.
void GdbServer::poll(int timeout_ms) {
    if (client_ >= 0 && !unfed_.empty()) {  // what waited while the target was holding packets
        if (target_.holding_packets()) return;
        // unfed_ is emptied before feeding because feed() may append to it again; the local copy
        // keeps the bytes valid while that happens.
        const std::string waiting = std::exchange(unfed_, std::string());
        feed(waiting.data(), waiting.size());
        // If some bytes are still held, the socket is not read, since newer bytes must not
        // overtake them.
        if (client_ < 0 || !unfed_.empty()) return;
    }
    pollfd fds[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    // A negative timeout would make ::poll() wait without limit, so it becomes 0. Without a client
    // only the first descriptor is passed.
    int n = ::poll(fds, client_ >= 0 ? 2 : 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (n <= 0) return;
    if (fds[0].revents & POLLIN) accept_client();
    // The client's own revents are not looked at: recv() on the non-blocking socket tells data,
    // nothing yet and a closed connection apart, also for a client accepted just now.
    if (client_ < 0) return;
    char buf[4096];
    // Limits the bytes taken in one call so that a busy client cannot keep the caller here. The
    // last read may pass the limit by less than one buffer.
    for (std::size_t taken = 0; taken < kPollBytes;) {
        ssize_t got = ::recv(client_, buf, sizeof buf, 0);
        if (got > 0) {
            const auto now = std::chrono::steady_clock::now();
            // The rate is counted in windows that begin with a read, not in a sliding second: with
            // a window opened at 10.0 s, bytes at 10.4 s add to it and bytes at 11.2 s open a new
            // one.
            if (now - window_start_ >= std::chrono::seconds(1)) {
                window_start_ = now;
                window_bytes_ = 0;
            }
            window_bytes_ += static_cast<std::size_t>(got);
            if (window_bytes_ > kFloodBytesPerSecond) {
                // Dropped before on_message is called, so the callback finds the client gone and
                // the board set running.
                drop_client();
                if (on_message)
                    on_message(
                        "gdb client on port " + std::to_string(port_) + " sent more than " +
                        std::to_string(kFloodBytesPerSecond / (1024 * 1024)) +
                        " MiB in a second: disconnected (a debugger sends far less); the board runs on");
                return;
            }
            taken += static_cast<std::size_t>(got);
            feed(buf, static_cast<std::size_t>(got));
            // Bytes not yet received stay in the kernel's socket buffer while the target holds
            // packets, which in time slows the sender down.
            if (client_ < 0 || !unfed_.empty() || target_.holding_packets()) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        drop_client();  // closed by gdb, or broken: as a detach
        return;
    }
}

void GdbServer::accept_client() {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The extra connection is accepted and closed at once; left pending, it would keep the
    // listening socket readable and end every wait in poll() immediately.
    if (client_ >= 0) {  // one debugger per board
        ::close(fd);
        return;
    }
    // Replies are small and gdb waits for each, so they should not be delayed to be merged with
    // later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // A new debugger expects a halted target and asks '?' for the reason; the Step stop set here
    // answers with signal 5.
    state_ = State::Halted;
    last_stop_ = {GdbStopKind::Step, 0};
    // No-ack mode belongs to one connection, so each new client starts with acknowledgements on.
    no_ack_ = false;
    rx_ = Rx::Idle;
    rx_packet_.clear();
    last_sent_.clear();
    // drop_client() leaves unfed_ alone, so bytes held for the previous client are discarded here
    // before they could reach this one.
    unfed_.clear();
    window_start_ = std::chrono::steady_clock::now();
    window_bytes_ = 0;
}

// Ends the session however it ended: detach, kill, flood, send failure or closed connection. A
// second call does nothing, so callers need not know whether a failed send has already dropped the
// client.
void GdbServer::drop_client() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    // With no debugger left to resume it, the board must neither stop at the old points nor stay
    // halted.
    remove_all_points();
    state_ = State::Running;
    rx_ = Rx::Idle;
    rx_packet_.clear();
    last_sent_.clear();
}

void GdbServer::feed(const char* data, std::size_t len) {
    // client_ is tested for each byte because a packet handled in this loop may have dropped the
    // client; the rest of its bytes are then ignored.
    for (std::size_t i = 0; i < len && client_ >= 0; ++i) {
        // Held back only between packets: one already begun is read to its end and handled. The
        // current byte is kept too, so the later feed() resumes exactly here.
        if (rx_ == Rx::Idle && target_.holding_packets()) {  // the rest waits for the next poll()
            unfed_.append(data + i, len - i);
            return;
        }
        char c = data[i];
        switch (rx_) {
            case Rx::Idle:
                if (c == '$') {
                    rx_ = Rx::Data;
                    rx_packet_.clear();
                    rx_sum_ = 0;
                    rx_overflow_ = false;
                } else if (c == '\x03') {
                    // Ctrl-C comes as a bare byte outside any packet. On a halted board it is
                    // ignored, because an unasked stop reply would be taken for the answer to
                    // gdb's next command.
                    if (running()) stop({GdbStopKind::Interrupt, 0});
                } else if (c == '-') {
                    // gdb rejected the checksum of the last packet, so the same framed bytes go
                    // out again without running the command a second time.
                    if (!no_ack_ && !last_sent_.empty()) send_raw(last_sent_);
                }
                break;  // '+' and line noise between packets
            case Rx::Data:
                if (c == '#') {
                    rx_ = Rx::Check1;
                } else if (c == '$') {  // the previous packet was cut short: start again
                    rx_packet_.clear();
                    rx_sum_ = 0;
                    rx_overflow_ = false;
                } else {
                    // The sum covers bytes beyond the size limit too, so an oversized packet can
                    // still pass its checksum and get E01. Rejecting it with '-' would make gdb
                    // send it again.
                    rx_sum_ += static_cast<unsigned char>(c);
                    if (rx_packet_.size() < kPacketSize)
                        rx_packet_ += c;
                    else
                        rx_overflow_ = true;
                }
                break;
            case Rx::Check1:
                // A bad digit is kept as -1 and judged after the second one, so both checksum
                // characters are consumed either way.
                rx_check_ = hex_digit(c);
                rx_ = Rx::Check2;
                break;
            case Rx::Check2: {
                rx_ = Rx::Idle;
                int lo = hex_digit(c);
                // For "$g#67" the digits 6 and 7 give 0x67, the code of 'g'. The sum is compared
                // modulo 256.
                bool good = rx_check_ >= 0 && lo >= 0 &&
                            static_cast<unsigned>(rx_check_ << 4 | lo) == (rx_sum_ & 0xFF);
                if (!good) {
                    if (!no_ack_) send_raw("-");
                    break;
                }
                // The acknowledgement must go out before the reply that handle() sends.
                if (!no_ack_) send_raw("+");
                std::string packet = std::move(rx_packet_);
                rx_packet_.clear();
                if (rx_overflow_)
                    send_packet("E01");
                else
                    handle(packet);
                break;
            }
        }
    }
}

// Cases that break send `reply`, and an empty one tells gdb the packet is not supported. Cases
// that return have sent their own answer, or leave it to a later stop.
void GdbServer::handle(const std::string& packet) {
    if (packet.empty()) {
        send_packet("");
        return;
    }
    const std::string args = packet.substr(1);
    std::string reply;
    switch (packet[0]) {
        case '?':
            reply = stop_reply();
            break;
        case 'g':
            reply = read_registers();
            break;
        case 'G':
            reply = write_registers(args);
            break;
        case 'p':
            reply = read_register(args);
            break;
        case 'P':
            reply = write_register(args);
            break;
        case 'm':
            reply = read_memory(args);
            break;
        case 'M':
            reply = write_memory(args, false);
            break;
        case 'X':
            reply = write_memory(args, true);
            break;
        case 'Z':
        case 'z':
            reply = breakpoint(packet);
            break;
        case 'H':
        case 'T':
            reply = "OK";
            break;  // the one thread, always alive
        case 'c':
        case 'C':
        case 's':
        case 'S':
            if (!resume(packet[0], args, reply)) return;  // answered by the stop
            break;
        case 'b':  // bs, bc: one instruction back, back to the last breakpoint or watchpoint hit
            if (packet == "bs" || packet == "bc") {
                // The target may refuse to go back, which is answered at once with E01. Otherwise
                // the board counts as running until notify_stop() reports where it ended.
                if (packet == "bs" ? target_.reverse_step() : target_.reverse_continue()) {
                    state_ = State::Running;
                    return;  // answered by the stop
                }
                reply = "E01";
            }
            break;
        case 'D':
            // Answered first, since drop_client() closes the socket.
            send_packet("OK");
            drop_client();
            return;
        case 'k':  // no answer expected
            // Only noted here; whoever calls take_kill_request() acts on it. Dropping the client
            // meanwhile sets the board running.
            kill_requested_ = true;
            drop_client();
            return;
        case 'q':
        case 'Q':
            if (packet == "QStartNoAckMode") {
                send_packet("OK");
                // Set after the OK, because the mode starts once gdb has that answer. The '+' gdb
                // may still send for it is ignored by feed().
                no_ack_ = true;
                return;
            }
            if (starts_with(packet, "qRcmd,")) {
                monitor(packet);
                return;
            }
            reply = query(packet);
            break;
        case 'v':
            if (starts_with(packet, "vKill")) {
                send_packet("OK");
                kill_requested_ = true;
                drop_client();
                return;
            }
            // The semicolon sets an action apart from the question "vCont?", which v_packet()
            // answers.
            if (starts_with(packet, "vCont;")) {
                if (!v_cont(packet, reply)) return;
                break;
            }
            reply = v_packet(packet);
            break;
        default:
            break;  // not supported: the empty answer
    }
    send_packet(reply);
}

// c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]. The signal is dropped: nothing on the
// board receives signals. False when the answer is the stop reply, sent already (s) or
// later (c).
bool GdbServer::resume(char action, const std::string& args, std::string& reply) {
    // For C and S the address follows the signal: "05;8000" gives signal 5 and address 0x8000.
    // Without a semicolon it is empty and execution goes on from the current pc.
    std::string addr_text = args;
    if (action == 'C' || action == 'S') {
        std::size_t semi = args.find(';');
        std::uint32_t sig = 0;
        // The signal is checked although it is not used, so a malformed packet gets E01 before pc
        // is changed.
        if (!parse_hex(args, 0, semi == std::string::npos ? args.size() : semi, sig) || sig > 0xFF) {
            reply = "E01";
            return true;
        }
        addr_text = semi == std::string::npos ? "" : args.substr(semi + 1);
    }
    if (!addr_text.empty()) {
        std::uint32_t addr = 0;
        if (!parse_hex(addr_text, addr)) {
            reply = "E01";
            return true;
        }
        target_.set_reg(kRegPc, addr);
    }
    if (action == 'c' || action == 'C') {
        state_ = State::Running;
        return false;
    }
    // The step is done within this call, so state_ stays Halted and the stop reply goes out before
    // resume() returns.
    stop(target_.step());
    return false;
}

// A stop is passed on only while gdb waits for one. If Ctrl-C has already answered the resume, a
// later stop is dropped, which keeps it to one reply per resume.
void GdbServer::notify_stop(GdbStopInfo info) {
    if (running()) stop(info);
}

void GdbServer::stop(GdbStopInfo info) {
    // Set before sending: if the send fails, drop_client() sets Running, and setting Halted
    // afterwards would leave the board halted with no debugger.
    state_ = State::Halted;
    last_stop_ = info;
    send_packet(stop_reply());
}

std::string GdbServer::stop_reply() const {
    int sig = last_stop_.signal;
    // A signal given with the stop wins; outside 1..255 it does not fit the two hex digits, and
    // the kind of stop chooses one.
    if (sig <= 0 || sig > 0xFF) {
        switch (last_stop_.kind) {
            case GdbStopKind::Interrupt:
                sig = kSigInt;
                break;
            case GdbStopKind::Fault:
                sig = kSigIll;
                break;
            default:
                sig = kSigTrap;
                break;
        }
    }
    std::string r = "T";
    append_hex_byte(r, static_cast<std::uint8_t>(sig));
    // pc and sp come with the stop, which spares gdb a round trip.
    r += "25:";
    append_reg(r, target_.reg(kRegPc));
    r += ";1d:";
    append_reg(r, target_.reg(kRegSp));
    r += ';';
    if (last_stop_.kind == GdbStopKind::Watchpoint) {
        static const char* const kNames[] = {"watch", "rwatch", "awatch"};
        char buf[32];
        // kNames is indexed by GdbWatch, whose values 0, 1 and 2 are write, read and access, the
        // same order in which watchpoint() derives them from Z2, Z3 and Z4.
        std::snprintf(buf, sizeof buf, "%s:%x;", kNames[static_cast<int>(last_stop_.watch)],
                      last_stop_.data_address);
        r += buf;
    }
    if (last_stop_.kind == GdbStopKind::HistoryBegin) r += "replaylog:begin;";
    if (last_stop_.kind == GdbStopKind::Breakpoint) {
        auto it = breakpoints_.find(target_.reg(kRegPc));
        // Reported as hardware only if gdb set the address with Z1 alone. With both kinds set, or
        // none known at pc, it is a software breakpoint.
        r += it != breakpoints_.end() && it->second == 2u ? "hwbreak:;" : "swbreak:;";
    }
    r += "thread:" + std::to_string(kThread) + ";";
    return r;
}

std::string GdbServer::read_registers() {
    std::string r;
    // Register n takes the 8 digits from 8*n; write_registers() reads the same layout.
    for (int i = 0; i < kRegisters; ++i) append_reg(r, target_.reg(i));
    return r;
}

// Whole registers only, as many as gdb sends (up to the known ones); "xxxxxxxx" leaves one
// alone. Nothing is written unless all of it parses.
std::string GdbServer::write_registers(const std::string& args) {
    if (args.empty() || args.size() % 8 != 0 || args.size() > 8u * kKnownRegisters) return "E01";
    std::vector<std::pair<int, std::uint32_t>> values;
    for (std::size_t i = 0; i < args.size(); i += 8) {
        if (unavailable_reg(args, i)) continue;
        std::uint32_t v = 0;
        if (!parse_reg(args, i, v)) return "E01";
        // The position gives the number: digits 296 to 303 are register 37, pc. Known registers
        // the target does not have are parsed but dropped, so gdb can write back all it knows.
        int n = static_cast<int>(i / 8);
        if (n < kRegisters) values.emplace_back(n, v);
    }
    for (const auto& nv : values) target_.set_reg(nv.first, nv.second);
    return "OK";
}

std::string GdbServer::read_register(const std::string& args) {
    std::uint32_t n = 0;
    if (!parse_hex(args, n) || n >= kKnownRegisters) return "E01";
    if (n >= static_cast<std::uint32_t>(kRegisters)) return "xxxxxxxx";  // no FPU
    std::string r;
    append_reg(r, target_.reg(static_cast<int>(n)));
    return r;
}

std::string GdbServer::write_register(const std::string& args) {
    std::size_t eq = args.find('=');
    std::uint32_t n = 0, v = 0;
    if (eq == std::string::npos || !parse_hex(args, 0, eq, n) || n >= kKnownRegisters) return "E01";
    // Exactly 8 digits must follow the '='. "25=00100080" has 11 characters, the '=' at 2, and
    // sets pc to 0x80001000.
    if (args.size() != eq + 9 || !parse_reg(args, eq + 1, v)) return "E01";
    if (n < static_cast<std::uint32_t>(kRegisters)) target_.set_reg(static_cast<int>(n), v);
    return "OK";
}

std::string GdbServer::read_memory(const std::string& args) {
    std::uint32_t addr = 0, len = 0;
    if (!parse_addr_len(args, 0, args.size(), addr, len)) return "E01";
    // The answer must fit a packet, and the range must not wrap: a shorter answer is fine.
    std::uint64_t n = std::min<std::uint64_t>(len, (kPacketSize - 4) / 2);
    // Computed in 64 bits: from 0xFFFFFFF0 at most 16 bytes remain before the end of the address
    // space.
    n = std::min<std::uint64_t>(n, 0x100000000ull - addr);
    std::vector<std::uint8_t> buf(n);
    if (n != 0 && !target_.read_memory(addr, buf.data(), n)) {
        // Part of the range may answer: give gdb what can be read from the start.
        std::size_t ok = 0;
        while (ok < n && target_.read_memory(addr + static_cast<std::uint32_t>(ok), &buf[ok], 1)) ++ok;
        // The retry goes byte by byte and stops at the first that fails, so the answer has no
        // gaps. It is an error only when not even the first byte can be read.
        if (ok == 0) return "E01";
        n = ok;
    }
    std::string r;
    r.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) append_hex_byte(r, buf[i]);
    return r;
}

// M ADDR,LEN:HEX and X ADDR,LEN:BINARY ('}' escapes the next byte, XORed with 0x20).
std::string GdbServer::write_memory(const std::string& args, bool binary) {
    std::size_t colon = args.find(':');
    std::uint32_t addr = 0, len = 0;
    if (colon == std::string::npos || !parse_addr_len(args, 0, colon, addr, len)) return "E01";
    std::vector<std::uint8_t> data;
    if (binary) {
        for (std::size_t i = colon + 1; i < args.size(); ++i) {
            char c = args[i];
            if (c == '}') {
                // An escape as the last character has nothing to escape. Otherwise '}' followed by
                // 0x03 stands for 0x23, the '#' that would have ended the packet.
                if (++i == args.size()) return "E01";
                c = static_cast<char>(args[i] ^ 0x20);
            }
            data.push_back(static_cast<std::uint8_t>(c));
        }
    } else {
        if ((args.size() - colon - 1) % 2 != 0) return "E01";
        for (std::size_t i = colon + 1; i + 1 < args.size(); i += 2) {
            int hi = hex_digit(args[i]), lo = hex_digit(args[i + 1]);
            if (hi < 0 || lo < 0) return "E01";
            data.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
    }
    // Counted after unescaping. All checks come before the target is touched, so a malformed
    // packet writes nothing.
    if (data.size() != len) return "E01";
    if (len == 0) return "OK";  // gdb probes X support this way
    // A range may end exactly at 2^32, as 0xFFFFFFF0 with 16 bytes does, but not run past it.
    if (static_cast<std::uint64_t>(addr) + len > 0x100000000ull) return "E01";
    return target_.write_memory(addr, data.data(), data.size()) ? "OK" : "E01";
}

// Z0/z0 (software) and Z1/z1 (hardware) both become the target's address breakpoints,
// which leave the code in flash untouched; Z2..Z4 are watchpoints.
std::string GdbServer::breakpoint(const std::string& packet) {
    if (packet.size() >= 2 && packet[1] >= '2' && packet[1] <= '4') return watchpoint(packet);
    if (packet.size() < 2 || (packet[1] != '0' && packet[1] != '1')) return "";
    // One bit per kind, kept by address, and the target holds one breakpoint for both. After Z0
    // and Z1 at one address the value is 3; z0 leaves 2, and z1 leaves 0 and removes it from the
    // target.
    unsigned bit = packet[1] == '0' ? 1u : 2u;
    if (packet.size() < 3 || packet[2] != ',') return "E01";
    std::size_t end = packet.find(';', 3);  // conditions and commands: not supported, ignored
    if (end == std::string::npos) end = packet.size();
    std::uint32_t addr = 0, kind = 0;
    if (!parse_addr_len(packet, 3, end, addr, kind)) return "E01";
    auto it = breakpoints_.find(addr);
    if (packet[0] == 'Z') {
        if (it == breakpoints_.end()) {
            // The limit counts addresses, so adding the second kind to a known address works even
            // when the table is full.
            if (breakpoints_.size() >= kMaxBreakpoints) return "E01";
            target_.add_breakpoint(addr);
            breakpoints_.emplace(addr, bit);
        } else {
            it->second |= bit;
        }
    } else if (it != breakpoints_.end()) {
        it->second &= ~bit;
        if (it->second == 0) {
            target_.remove_breakpoint(addr);
            breakpoints_.erase(it);
        }
    }
    return "OK";
}

// Z2/Z3/Z4,ADDR,LENGTH (write, read, access) and z2..z4: LENGTH is the number of bytes
// gdb watches, any size from one byte to a whole buffer. Setting one again or removing one
// that is not set is fine (gdb does both around a detach).
std::string GdbServer::watchpoint(const std::string& packet) {
    if (packet.size() < 3 || packet[2] != ',') return "E01";
    std::size_t end = packet.find(';', 3);
    if (end == std::string::npos) end = packet.size();
    std::uint32_t addr = 0, len = 0;
    if (!parse_addr_len(packet, 3, end, addr, len)) return "E01";
    if (len == 0 || static_cast<std::uint64_t>(addr) + len > 0x100000000ull) return "E01";
    const Watch w{addr, len, static_cast<GdbWatch>(packet[1] - '2')};
    auto it = std::find(watchpoints_.begin(), watchpoints_.end(), w);
    if (packet[0] == 'Z') {
        // The target is not told again, so a single z packet is enough to remove a watchpoint set
        // twice.
        if (it != watchpoints_.end()) return "OK";
        if (watchpoints_.size() >= kMaxWatchpoints) return "E01";
        target_.add_watchpoint(w.addr, w.len, w.kind);
        watchpoints_.push_back(w);
    } else if (it != watchpoints_.end()) {
        target_.remove_watchpoint(w.addr, w.len, w.kind);
        watchpoints_.erase(it);
    }
    return "OK";
}

// Goes by this server's own lists, so the target is asked to remove just what this debugger added.
void GdbServer::remove_all_points() {
    for (const auto& bp : breakpoints_) target_.remove_breakpoint(bp.first);
    breakpoints_.clear();
    for (const Watch& w : watchpoints_) target_.remove_watchpoint(w.addr, w.len, w.kind);
    watchpoints_.clear();
}

// qRcmd,HEX: `monitor COMMAND` in gdb, the command hex-encoded. What the target says comes
// back as console output (O packets, hex-encoded, in pieces that fit a packet), then OK.
void GdbServer::monitor(const std::string& packet) {
    const std::size_t begin = std::strlen("qRcmd,");
    // Two digits per character, "68656c70" being "help". An odd count is refused, which also keeps
    // the i + 1 below within the packet.
    if ((packet.size() - begin) % 2 != 0) {
        send_packet("E01");
        return;
    }
    std::string command;
    for (std::size_t i = begin; i < packet.size(); i += 2) {
        int hi = hex_digit(packet[i]), lo = hex_digit(packet[i + 1]);
        if (hi < 0 || lo < 0) {
            send_packet("E01");
            return;
        }
        command += static_cast<char>(hi << 4 | lo);
    }
    const std::string text = target_.monitor(command);
    constexpr std::size_t kPiece = 1024;  // bytes of text per O packet: 2 KiB of hex
    // client_ is tested for each piece, since a failed send drops the client and the rest of the
    // text has nowhere to go.
    for (std::size_t at = 0; at < text.size() && client_ >= 0; at += kPiece) {
        std::string out = "O";
        for (std::size_t i = at; i < std::min(text.size(), at + kPiece); ++i)
            append_hex_byte(out, static_cast<std::uint8_t>(text[i]));
        send_packet(out);
    }
    send_packet("OK");
}

std::string GdbServer::query(const std::string& packet) {
    if (starts_with(packet, "qSupported")) {
        char buf[128];
        // PacketSize is given in hex, as gdb reads it, and is the limit feed() enforces. A feature
        // listed here must have its handler, because gdb will use it.
        std::snprintf(
            buf, sizeof buf,
            "PacketSize=%zx;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+;ReverseStep+;ReverseContinue+",
            kPacketSize);
        return buf;
    }
    if (starts_with(packet, "qAttached")) return "1";  // detaching leaves the board running
    if (packet == "qC") return "QC" + std::to_string(kThread);
    // gdb asks for the thread list in parts: this one holds the whole list, and the "l" for the
    // next request ends it.
    if (packet == "qfThreadInfo") return "m" + std::to_string(kThread);
    if (packet == "qsThreadInfo") return "l";
    if (starts_with(packet, "qSymbol")) return "OK";  // no symbols wanted
    return "";
}

// vCont;ACTION[:THREAD][;ACTION...]. One thread: the first action is the one for it.
bool GdbServer::v_cont(const std::string& packet, std::string& reply) {
    // Position 6 is just after "vCont;". In "vCont;s:1;c" the action ends at the colon, giving
    // "s", and the rest is ignored; "vCont;C05:1" gives "C05", which resumes with signal text
    // "05".
    std::size_t end = packet.find_first_of(":;", 6);
    std::string action = packet.substr(6, end == std::string::npos ? std::string::npos : end - 6);
    if (action == "c" || action == "s") return resume(action[0], "", reply);
    if (action.size() > 1 && (action[0] == 'C' || action[0] == 'S'))
        return resume(action[0], action.substr(1), reply);
    reply = "E01";  // t (stop) belongs to non-stop mode, which is not offered
    return true;
}

std::string GdbServer::v_packet(const std::string& packet) {
    if (packet == "vCont?") return "vCont;c;C;s;S";
    return "";
}

void GdbServer::send_packet(const std::string& payload) {
    unsigned sum = 0;
    // Summed as unsigned bytes and cut to the low 8 bits: "OK" is 0x4f + 0x4b = 0x9a, sent as
    // "$OK#9a". The payload is not escaped, so it must not contain '#' or '$'; free text is
    // hex-encoded by monitor().
    for (char c : payload) sum += static_cast<unsigned char>(c);
    std::string framed = "$" + payload + "#";
    append_hex_byte(framed, static_cast<std::uint8_t>(sum));
    // Only the latest packet is kept, for the '-' case in feed().
    last_sent_ = framed;
    send_raw(framed);
}

// Blocking write with a deadline: a debugger that stops reading is dropped, not waited for.
void GdbServer::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection gdb has closed would raise SIGPIPE and by
        // default end the whole simulator.
        ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {client_, POLLOUT, 0};
            // The deadline applies to each wait for buffer space, not to the whole packet, so a
            // slow reader that keeps taking bytes is kept.
            if (::poll(&p, 1, kSendTimeoutMs) > 0) continue;
        }
        // Reached on a timeout or a send error. It sets client_ to -1, which ends the loop;
        // callers learn of the failure from client_.
        drop_client();
    }
}

}  // namespace sim
