// The live page over HTTP: the page and its libraries from the program
// itself, and GET /api/state, the JSON the page polls.
//
// PageHandler answers one parsed request (no sockets: a test or a fuzz
// target calls it directly); PageServer is one thread with one poll() loop
// over every connection, so a client that is slow to send or to read holds
// no worker and the page is answered meanwhile.
//
// Bounds: the head of a request as http.h limits it (431, 414, 413 beyond);
// a connection that sends or takes no byte for IO_TIMEOUT_S is closed, and
// one whose request head is not whole REQUEST_TIMEOUT_S after it began gets
// 408, whatever it trickles in between; at most MAX_CONNECTIONS are open at
// once (when full, the longest idle one kept alive after an answer is closed for a new one; with none
// idle, new ones wait in the kernel's listen queue of LISTEN_BACKLOG); one
// request at a time per connection, its answer written before the next is
// read. Range requests are not served: every answer is the whole file
// ("Accept-Ranges: none"). Host must name the address the connection came
// to, "localhost" on loopback, or a name given in PageSettings::hosts: a
// page on this machine read through another name (DNS rebinding) is refused
// with 421. No state is kept per client: each poll says what it has.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "air_log.h"
#include "http.h"
#include "live_state.h"
#include "page_files.h"

namespace groundstation {

inline constexpr int IO_TIMEOUT_S = 5;
inline constexpr int REQUEST_TIMEOUT_S = 10;
inline constexpr std::size_t MAX_CONNECTIONS = 512;
inline constexpr int LISTEN_BACKLOG = 1024;

struct PageSettings {
    std::string tiles;                 // a tile URL template for Leaflet, or "" for the plain grid
    std::string source;                // what the stream is read from, for the page's header
    std::vector<std::string> hosts;    // names the page may be read through besides its address
    std::shared_ptr<PageFiles> files;  // the logs to download and the map tiles, if any
};

// "[ADDR:]PORT" (ADDR may be "[::1]"); ADDR defaults to 127.0.0.1.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& error);
// Whether every address `host` names is a loopback one (127.0.0.0/8, ::1);
// false, with `error` set, when it names none.
bool loopback_only(const std::string& host, bool& loopback, std::string& error);

class PageHandler {
public:
    // `air` may be null: no air log was given.
    PageHandler(const LiveState& state, const AirLog* air, PageSettings settings);

    // The answer to `req`, which arrived on a connection to `local_address`
    // (this machine's address as the socket has it: "127.0.0.1", "::1",
    // "192.168.1.20").
    HttpResponse respond(const HttpRequest& req, const std::string& local_address) const;
    // `head`, a request head as it came (through its empty line), parsed
    // and answered: what the server does with one, without sockets.
    HttpResponse answer(std::string_view head, const std::string& local_address) const;

private:
    bool host_allowed(const std::string& host, const std::string& local_address) const;

    const LiveState& state_;
    const AirLog* air_;
    PageSettings settings_;
};

class PageServer {
public:
    // `air` may be null: no air log was given.
    PageServer(const LiveState& state, const AirLog* air, PageSettings settings);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds the socket; false with a one-line reason when it cannot.
    bool bind(const ListenAddress& where, std::string& error);
    // Answers requests until stop(); call from a thread of its own.
    void run();
    // Returns once run() answers (stop() before that is kept: run() then
    // returns at once).
    void wait_until_running();
    void stop();
    int port() const { return port_; }

private:
    struct Loop;
    PageHandler handler_;
    std::unique_ptr<Loop> loop_;
    int port_ = 0;
};

}  // namespace groundstation
