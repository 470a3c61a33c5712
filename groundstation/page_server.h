// The live page over HTTP (cpp-httplib): the page and its libraries from
// the program itself, and GET /api/state, the JSON the page polls.
//
// Bounds: a request's body at most MAX_REQUEST_BODY bytes (the page sends
// none), headers and URI as cpp-httplib limits them (8 KiB each), a client
// that stalls is dropped after IO_TIMEOUT_S, WORKERS threads answer and at
// most QUEUED accepted connections wait for one (more wait in the kernel's
// listen queue). No state is kept per client: each poll says what it has.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "air_log.h"
#include "live_state.h"

namespace groundstation {

inline constexpr std::size_t MAX_REQUEST_BODY = 8 * 1024;
inline constexpr int IO_TIMEOUT_S = 5;
inline constexpr std::size_t WORKERS = 4;
inline constexpr std::size_t QUEUED = 32;

struct PageSettings {
    std::string tiles;   // a tile URL template for Leaflet, or "" for the plain grid
    std::string source;  // what the stream is read from, for the page's header
};

// "[ADDR:]PORT" (ADDR may be "[::1]"); ADDR defaults to 127.0.0.1.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& error);

class PageServer {
public:
    // `air` may be null: no air log was given.
    PageServer(const LiveState& state, const AirLog* air, PageSettings settings);
    ~PageServer();

    // Binds the socket; false with a one-line reason when it cannot.
    bool bind(const ListenAddress& where, std::string& error);
    // Answers requests until stop(); call from a thread of its own.
    void run();
    // Returns once run() answers (stop() before that would be lost), or
    // after a few seconds if it never does.
    void wait_until_running();
    void stop();
    int port() const { return port_; }

private:
    void routes();

    const LiveState& state_;
    const AirLog* air_;
    PageSettings settings_;
    httplib::Server server_;
    int port_ = 0;
};

}  // namespace groundstation
