#include "page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include "assets.h"

namespace groundstation {

namespace {

using Clock = std::chrono::steady_clock;

// Replies being written hold at most this much memory together; a request
// that would add to it waits until some is sent.
constexpr std::size_t MAX_OUTPUT_BYTES = 32 * 1024 * 1024;
// After an error answer the connection's input is read and dropped this
// long, so the client sees the answer rather than a reset.
constexpr std::chrono::seconds LINGER{2};
// When every connection is taken, one idle this long may be closed for a
// new one.
constexpr std::chrono::seconds EVICT_AFTER{1};
// Timeouts are looked at this often.
constexpr int POLL_MS = 100;
constexpr std::size_t READ_CHUNK = 16 * 1024;

bool parse_cursor(const HttpRequest& req, const char* name, std::uint64_t& out) {
    out = 0;
    std::string v;
    if (!req.param(name, v)) return true;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host part of a Host header: "[::1]:8080" -> "::1", "Example.org." ->
// "example.org"; "" when it is not host[:port].
std::string host_of(const std::string& header) {
    std::string host = header, port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return "";
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return "";
    } else {
        const auto colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
    }
    if (!port.empty()) {
        port.erase(0, 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "";
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    return lower(host);
}

bool loopback_text(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// This machine's address as text, IPv4 in IPv6 ("::ffff:10.0.0.2") as IPv4.
std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    std::string s = text;
    if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s.erase(0, 7);
    return s;
}

}  // namespace

const char* content_type(std::string_view kind) {
    if (kind == "html") return "text/html; charset=utf-8";
    if (kind == "js") return "text/javascript; charset=utf-8";
    if (kind == "css") return "text/css; charset=utf-8";
    if (kind == "png") return "image/png";
    return "application/octet-stream";
}

bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& error) {
    std::string host = "127.0.0.1";
    std::string port = text;
    const auto colon = text.rfind(':');
    // The last colon splits the text, so "[::1]:8080" gives "[::1]" and "8080", and the brackets
    // then come off. Plain "8080" keeps the default host.
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            error = "--serve " + text + ": no address before the ':'";
            return false;
        }
    }
    // from_chars accepts a minus sign for an int, hence the test for n < 0. `out` is written only
    // once both parts have passed.
    int n = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
        error = "--serve " + text + ": the port must be a number from 0 to 65535 ([ADDR:]PORT)";
        return false;
    }
    out.host = host;
    out.port = n;
    return true;
}

bool loopback_only(const std::string& host, bool& loopback, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        error = "--serve: " + host + ": " + (rc ? gai_strerror(rc) : "no address");
        return false;
    }
    loopback = true;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof s));
        loopback = loopback && loopback_text(address_text(s));
    }
    ::freeaddrinfo(found);
    return true;
}

// ---------------------------------------------------------------- handler

PageHandler::PageHandler(const LiveState& state, const AirLog* air, PageSettings settings)
    : state_(state), air_(air), settings_(std::move(settings)) {
    for (auto& h : settings_.hosts) h = host_of(h);
}

bool PageHandler::host_allowed(const std::string& header, const std::string& local_address) const {
    const std::string host = host_of(header);
    if (host.empty()) return false;
    // An address cannot be rebound to another machine: the one the
    // connection came to is always right. A name is only trusted when the
    // user gave it, and "localhost" where it can only mean this machine.
    if (host == lower(local_address)) return true;
    if (host == "localhost" && loopback_text(local_address)) return true;
    return std::find(settings_.hosts.begin(), settings_.hosts.end(), host) != settings_.hosts.end();
}

HttpResponse PageHandler::respond(const HttpRequest& req, const std::string& local_address) const {
    if (const std::string* host = req.header("host"); host && !host_allowed(*host, local_address))
        return text_response(421,
                             "this page answers to " + local_address +
                                 (loopback_text(local_address) ? " and localhost" : "") + ", not to Host " +
                                 *host + " (groundstation --allow-host NAME adds a name)\n",
                             true);
    if (req.method != "GET" && req.method != "HEAD") {
        auto r = text_response(405, "only GET and HEAD are answered here\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    // Ranges are not served: every answer is whole (a client may ask for
    // many overlapping ranges of one file, each as long as the file).
    HttpResponse res;
    res.headers.emplace_back("Accept-Ranges", "none");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (req.path == "/api/state") {
        Cursor since;
        std::uint64_t air_since = 0;
        if (!parse_cursor(req, "track", since.track) || !parse_cursor(req, "altimeter", since.altimeter) ||
            !parse_cursor(req, "air", air_since))
            return text_response(400, "track, altimeter and air are record numbers\n");
        auto j = state_.snapshot(since, std::chrono::steady_clock::now());
        const bool own_tiles = settings_.files && settings_.files->has_tiles();
        j["config"] = {{"tiles", own_tiles ? std::string("/tiles/{z}/{x}/{y}") : settings_.tiles},
                       {"downloads",
                        {{"csv", settings_.files && !settings_.files->logs().csv.empty()},
                         {"geojson", settings_.files && !settings_.files->logs().geojson.empty()},
                         {"kml", settings_.files && !settings_.files->logs().kml.empty()}}},
                       {"source", settings_.source},
                       {"max_track_points", MAX_TRACK_POINTS},
                       {"max_air_packets", MAX_AIR_PACKETS}};
        j["air"] = air_ ? air_->snapshot(air_since) : nlohmann::json(nullptr);
        res.headers.emplace_back("Cache-Control", "no-store");
        res.content_type = "application/json";
        // Replace, not throw, on a byte that is not UTF-8 (none should be:
        // stray bytes reach the page escaped).
        res.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return res;
    }
    if (settings_.files)
        if (auto r = settings_.files->respond(req.path)) {
            for (auto& h : res.headers) r->headers.insert(r->headers.begin(), h);
            return std::move(*r);
        }
    const Asset* a = find_asset(req.path);
    if (!a) return text_response(404, "no such page\n");
    res.headers.emplace_back("Cache-Control", "no-cache");
    res.content_type = content_type(a->kind);
    res.fixed_body = a->data;
    return res;
}

HttpResponse PageHandler::answer(std::string_view head, const std::string& local_address) const {
    HttpRequest req;
    if (const int status = parse_request_head(head, req))
        return text_response(status, std::string(reason_phrase(status)) + "\n", true);
    return respond(req, local_address);
}

// ---------------------------------------------------------------- server

struct PageServer::Loop {
    enum class Phase {
        head,    // reading a request head
        body,    // dropping a request's body; the answer waits in `reply`
        write,   // writing the answer
        linger,  // answered with an error: input dropped until LINGER ends
    };
    struct Connection {
        int fd = -1;
        std::string local;
        Phase phase = Phase::head;
        std::string in;
        std::size_t body_left = 0;
        HttpResponse reply;
        bool keep_alive = true, head_only = false;
        std::string out;                                   // the answer's head, and its body unless fixed
        std::string_view fixed;                            // a built-in file's bytes, after `out`
        std::shared_ptr<const std::string> keep;           // what `fixed` points into, when not built in
        std::size_t sent = 0;                              // of out + fixed
        bool served = false;                               // an answer has been written on it
        Clock::time_point last_io;                         // a byte in or out
        std::optional<Clock::time_point> request_started;  // the first byte of the request
        Clock::time_point linger_until;
    };

    explicit Loop(const PageHandler& h) : handler(h) {}
    ~Loop() {
        for (auto& c : connections) ::close(c.fd);
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    void run();
    void accept_all(Clock::time_point now);
    void read_from(Connection& c, Clock::time_point now);
    void process(Connection& c, Clock::time_point now);
    void start_reply(Connection& c, HttpResponse r, Clock::time_point now);
    void write_to(Connection& c, Clock::time_point now);
    void refuse(Connection& c, int status, Clock::time_point now);
    void close_later(Connection& c, Clock::time_point now);
    // True when `c` is done with and is to be closed.
    bool timed_out(Connection& c, Clock::time_point now);

    const PageHandler& handler;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::size_t max_connections = MAX_CONNECTIONS;
    std::list<Connection> connections;
    std::size_t output_bytes = 0;  // of `out` across connections
    std::atomic<bool> stopping{false}, running{false};
    Clock::time_point accept_paused_until{};
};

void PageServer::Loop::start_reply(Connection& c, HttpResponse r, Clock::time_point now) {
    c.keep_alive = c.keep_alive && !r.close;
    c.out = response_head(r, c.keep_alive);
    c.fixed = {};
    c.keep.reset();
    if (!c.head_only) {
        if (r.fixed_body.data()) {
            c.fixed = r.fixed_body;
            c.keep = std::move(r.keep);
        } else {
            c.out += r.body;
        }
    }
    output_bytes += c.out.size();
    c.sent = 0;
    c.phase = Phase::write;
    c.last_io = now;
    write_to(c, now);
}

void PageServer::Loop::refuse(Connection& c, int status, Clock::time_point now) {
    c.keep_alive = false;
    c.head_only = false;
    start_reply(c, text_response(status, std::string(reason_phrase(status)) + "\n", true), now);
}

void PageServer::Loop::close_later(Connection& c, Clock::time_point now) {
    // Half-close: the client reads the answer to its end; what it still
    // sends is dropped until it closes or LINGER ends.
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::linger;
    c.linger_until = now + LINGER;
    c.in.clear();
    c.in.shrink_to_fit();
}

// Takes what `c.in` holds as far as it goes: a head, a body to drop.
void PageServer::Loop::process(Connection& c, Clock::time_point now) {
    if (c.phase == Phase::head) {
        if (c.in.empty()) return;
        if (!c.request_started) c.request_started = now;
        const std::size_t length = head_length(c.in);
        if (length == 0) {
            if (const int status = incomplete_head_status(c.in)) refuse(c, status, now);
            return;
        }
        // Replies in flight hold their memory; this one waits its turn.
        if (output_bytes >= MAX_OUTPUT_BYTES) return;
        HttpRequest req;
        const int status = parse_request_head(std::string_view(c.in).substr(0, length), req);
        if (status) {
            refuse(c, status, now);
            return;
        }
        c.in.erase(0, length);
        c.keep_alive = req.keep_alive;
        c.head_only = req.method == "HEAD";
        try {
            c.reply = handler.respond(req, c.local);
        } catch (const std::exception& e) {
            c.reply = text_response(500, std::string("could not answer: ") + e.what() + "\n", true);
        }
        c.body_left = req.content_length;
        c.phase = Phase::body;
    }
    if (c.phase == Phase::body) {
        const std::size_t drop = std::min(c.body_left, c.in.size());
        c.in.erase(0, drop);
        c.body_left -= drop;
        if (c.body_left > 0) return;
        c.request_started.reset();
        start_reply(c, std::move(c.reply), now);
    }
}

void PageServer::Loop::read_from(Connection& c, Clock::time_point now) {
    char buf[READ_CHUNK];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // The client closed (or reset): nothing more to answer.
            c.phase = Phase::linger;
            c.linger_until = now;
            return;
        }
        if (n < 0) return;
        c.last_io = now;
        if (c.phase == Phase::linger) continue;  // dropped
        c.in.append(buf, static_cast<std::size_t>(n));
        process(c, now);
        // One request at a time: the next is read once this one is answered.
        if (c.phase != Phase::head && c.phase != Phase::body) return;
        if (c.phase == Phase::head && c.in.size() > MAX_HEAD) return;
    }
}

void PageServer::Loop::write_to(Connection& c, Clock::time_point now) {
    while (c.phase == Phase::write) {
        iovec parts[2];
        int count = 0;
        if (c.sent < c.out.size()) parts[count++] = {c.out.data() + c.sent, c.out.size() - c.sent};
        const std::size_t fixed_at = c.sent > c.out.size() ? c.sent - c.out.size() : 0;
        if (fixed_at < c.fixed.size())
            parts[count++] = {const_cast<char*>(c.fixed.data() + fixed_at), c.fixed.size() - fixed_at};
        if (count == 0) {
            output_bytes -= c.out.size();
            c.out.clear();
            c.out.shrink_to_fit();
            c.fixed = {};
            c.keep.reset();
            if (!c.keep_alive) {
                close_later(c, now);
                return;
            }
            // A request sent along with this one is taken by run(), not
            // here: no recursion however many a client sends at once.
            c.phase = Phase::head;
            c.last_io = now;
            c.served = true;
            return;
        }
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(c.fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            c.phase = Phase::linger;  // the client went away
            c.linger_until = now;
            return;
        }
        c.sent += static_cast<std::size_t>(n);
        c.last_io = now;
    }
}

bool PageServer::Loop::timed_out(Connection& c, Clock::time_point now) {
    const auto io = std::chrono::seconds(IO_TIMEOUT_S);
    switch (c.phase) {
        case Phase::head:
        case Phase::body:
            if (c.request_started && now - *c.request_started >= std::chrono::seconds(REQUEST_TIMEOUT_S)) {
                refuse(c, 408, now);
                return c.phase == Phase::linger && c.linger_until <= now;
            }
            if (now - c.last_io >= io) {
                if (c.phase == Phase::head && c.in.empty()) return true;  // idle between requests
                if (output_bytes >= MAX_OUTPUT_BYTES && c.phase == Phase::head) {
                    c.last_io = now;  // waiting for room, not for the client
                    return false;
                }
                refuse(c, 408, now);
            }
            return c.phase == Phase::linger && c.linger_until <= now;
        case Phase::write:
            return now - c.last_io >= io;  // the client takes nothing
        case Phase::linger:
            return c.linger_until <= now;
    }
    return true;
}

void PageServer::Loop::accept_all(Clock::time_point now) {
    while (connections.size() < max_connections) {
        sockaddr_storage local{};
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the connection stays queued; try again
            // shortly rather than spin on a listening socket that stays ready.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_paused_until = now + std::chrono::milliseconds(POLL_MS);
            if (errno == ECONNABORTED || errno == EINTR) continue;
            return;
        }
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        const int one = 1;
        // The answer goes in one write; no wait for an ACK before its end.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        c.local = address_text(local);
        c.last_io = now;
        connections.push_back(std::move(c));
    }
}

void PageServer::Loop::run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    bool ready_to_process = false;
    running = true;
    while (!stopping) {
        const auto now = Clock::now();
        fds.clear();
        polled.clear();
        fds.push_back({wake[0], POLLIN, 0});

        // Full: the longest idle connection makes room for a new one (one
        // kept alive after an answer and quiet for a while; one not yet
        // answered may have its request on the way and is never cut off).
        if (connections.size() >= max_connections) {
            Connection* idle = nullptr;
            for (auto& c : connections)
                if (c.served && c.phase == Phase::head && c.in.empty() && now - c.last_io >= EVICT_AFTER &&
                    (!idle || c.last_io < idle->last_io))
                    idle = &c;
            if (idle) {
                pollfd p{listen_fd, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1) {
                    idle->phase = Phase::linger;
                    idle->linger_until = now;
                }
            }
        }
        connections.remove_if([&](Connection& c) {
            if (c.phase == Phase::linger && c.linger_until <= now) {
                ::close(c.fd);
                return true;
            }
            return false;
        });
        const bool accepting = connections.size() < max_connections && now >= accept_paused_until;
        if (accepting) fds.push_back({listen_fd, POLLIN, 0});
        const std::size_t first = fds.size();
        for (auto& c : connections) {
            short events = 0;
            if (c.phase == Phase::write)
                events = POLLOUT;
            else if (!(c.phase == Phase::head && c.in.size() > MAX_HEAD))
                events = POLLIN;
            fds.push_back({c.fd, events, 0});
            polled.push_back(&c);
        }
        const int ready = ::poll(fds.data(), fds.size(), ready_to_process ? 0 : POLL_MS);
        if (ready < 0 && errno != EINTR) break;
        const auto after = Clock::now();
        if (accepting && fds[1].revents) accept_all(after);
        for (std::size_t i = first; i < fds.size(); ++i) {
            Connection& c = *polled[i - first];
            const short r = fds[i].revents;
            if (!r) continue;
            if (c.phase == Phase::write && (r & (POLLOUT | POLLERR | POLLHUP)))
                write_to(c, after);
            else if (r & (POLLIN | POLLERR | POLLHUP))
                read_from(c, after);
        }
        // Requests that waited for room or came along with the last one (a
        // few per connection at a time, then the others' turn), and the
        // clocks of all.
        ready_to_process = false;
        for (auto& c : connections) {
            for (int n = 0;
                 n < 16 && c.phase == Phase::head && head_length(c.in) > 0 && output_bytes < MAX_OUTPUT_BYTES;
                 ++n)
                process(c, after);
            ready_to_process = ready_to_process || (c.phase == Phase::head && head_length(c.in) > 0 &&
                                                    output_bytes < MAX_OUTPUT_BYTES);
            if (timed_out(c, after)) {
                c.phase = Phase::linger;
                c.linger_until = after;
            }
        }
    }
    running = false;
}

PageServer::PageServer(const LiveState& state, const AirLog* air, PageSettings settings)
    : handler_(state, air, std::move(settings)), loop_(std::make_unique<Loop>(handler_)) {
    if (::pipe2(loop_->wake, O_NONBLOCK | O_CLOEXEC) != 0) loop_->wake[0] = loop_->wake[1] = -1;
}

PageServer::~PageServer() { stop(); }

bool PageServer::bind(const ListenAddress& where, std::string& error) {
    const std::string name = where.host + ":" + std::to_string(where.port);
    if (loop_->wake[0] < 0) {
        error = "cannot listen on " + name + ": " + std::strerror(errno);
        return false;
    }
    // Each connection is a descriptor: ask for enough of them, within the
    // hard limit, and serve no more than there are.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t want = MAX_CONNECTIONS + 256;
        if (files.rlim_cur < want) {
            files.rlim_cur = std::min(want, files.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        const rlim_t spare = 64;
        loop_->max_connections =
            files.rlim_cur > spare + 16 ? std::min<std::size_t>(MAX_CONNECTIONS, files.rlim_cur - spare) : 16;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(where.port);
    if (const int rc = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + name + ": " + gai_strerror(rc);
        return false;
    }
    int why = 0;
    for (const addrinfo* a = found; a && loop_->listen_fd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
            why = errno;
            ::close(fd);
            continue;
        }
        loop_->listen_fd = fd;
    }
    ::freeaddrinfo(found);
    if (loop_->listen_fd < 0) {
        error = "cannot listen on " + name + ": " + std::strerror(why ? why : EADDRNOTAVAIL);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(loop_->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return true;
}

void PageServer::run() {
    if (loop_->listen_fd >= 0) loop_->run();
}

void PageServer::wait_until_running() {
    for (int i = 0; i < 500 && !loop_->running && !loop_->stopping; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PageServer::stop() {
    loop_->stopping = true;
    if (loop_->wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(loop_->wake[1], &byte, 1);
    }
}

}  // namespace groundstation
