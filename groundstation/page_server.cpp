/*
 * Serves a web page and its JSON state from a small fixed pool of threads. The constructor sets
 * the limits and registers the routes; the caller then calls bind(), gives run() a thread of its
 * own and waits in wait_until_running() before relying on stop(). Connections pass through a
 * BoundedTaskQueue, whose workers run the route handlers. Those handlers read the LiveState and,
 * if given, the AirLog passed to the constructor, so both must outlive the server.
 */
#include "page_server.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "assets.h"

namespace groundstation {

namespace {

// cpp-httplib 0.11's own pool queues accepted connections without limit;
// this one makes the accepting thread wait instead, so a flood of
// connections waits in the kernel's listen queue, not in our memory.
class BoundedTaskQueue : public httplib::TaskQueue {
public:
    // The threads start in the body, when every member is already built, because work() uses the
    // mutex, the queue and stopping_ at once. With 4 workers and 32 places, 4 jobs can run and 32
    // wait; the next enqueue() blocks.
    BoundedTaskQueue(std::size_t workers, std::size_t max_queued) : max_queued_(max_queued) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < max_queued_ || stopping_; });
        if (stopping_) {
            // Run it here: the job is what closes the connection's socket.
            lock.unlock();
            fn();
            return;
        }
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    // The flag is set under the mutex so that a thread between testing its condition and going to
    // sleep cannot miss the wake-up. This must run before the queue is destroyed, since destroying
    // a std::thread that was not joined ends the program.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                // Stopping alone does not end a worker: jobs still queued are run first, so their
                // connections are finished too.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // One job left the queue, so one waiting enqueue() can go on. The mutex is already
            // released, and a slow job holds up nobody else.
            room_.notify_one();
            job();
        }
    }

    std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// An absent parameter counts as 0 and succeeds. The whole value must be digits that fit 64 bits:
// "12" gives 12, while "", "-1", "12x" and an overflowing number return false.
bool parse_cursor(const httplib::Request& req, const char* name, std::uint64_t& out) {
    out = 0;
    if (!req.has_param(name)) return true;
    const std::string v = req.get_param_value(name);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && end == v.data() + v.size();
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

PageServer::PageServer(const LiveState& state, const AirLog* air, PageSettings settings)
    : state_(state), air_(air), settings_(std::move(settings)) {
    // cpp-httplib owns the queue this returns and deletes it when listening ends.
    server_.new_task_queue = [] { return new BoundedTaskQueue(WORKERS, QUEUED); };
    server_.set_payload_max_length(MAX_REQUEST_BODY);
    server_.set_read_timeout(IO_TIMEOUT_S, 0);
    server_.set_write_timeout(IO_TIMEOUT_S, 0);
    server_.set_keep_alive_timeout(IO_TIMEOUT_S);
    routes();
}

PageServer::~PageServer() { stop(); }

void PageServer::routes() {
    // Registered before the catch-all pattern below, which also matches this path: cpp-httplib
    // takes the first handler that fits.
    server_.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
        Cursor since;
        std::uint64_t air_since = 0;
        if (!parse_cursor(req, "track", since.track) || !parse_cursor(req, "altimeter", since.altimeter) ||
            !parse_cursor(req, "air", air_since)) {
            res.status = 400;
            res.set_content("track, altimeter and air are record numbers\n", "text/plain");
            return;
        }
        auto j = state_.snapshot(since, std::chrono::steady_clock::now());
        j["config"] = {{"tiles", settings_.tiles},
                       {"source", settings_.source},
                       {"max_track_points", MAX_TRACK_POINTS},
                       {"max_air_packets", MAX_AIR_PACKETS}};
        j["air"] = air_ ? air_->snapshot(air_since) : nlohmann::json(nullptr);
        res.set_header("Cache-Control", "no-store");
        // Replace, not throw, on a byte that is not UTF-8 (none should be:
        // stray bytes reach the page escaped).
        res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
    server_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        const Asset* a = find_asset(req.path);
        if (!a) {
            res.status = 404;
            res.set_content("no such page: " + req.path + "\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(a->data.data(), a->data.size(), content_type(a->kind));
    });
}

bool PageServer::bind(const ListenAddress& where, std::string& error) {
    // Cleared so that the message below cannot quote an older error. If it is still 0 after a
    // failure, no system call gave a reason, and the text blames the address.
    errno = 0;
    if (where.port == 0) {
        port_ = server_.bind_to_any_port(where.host);
        if (port_ > 0) return true;
    } else if (server_.bind_to_port(where.host, where.port)) {
        port_ = where.port;
        return true;
    }
    error = "cannot listen on " + where.host + ":" + std::to_string(where.port) + ": " +
            (errno ? std::strerror(errno) : "not an address of this machine");
    return false;
}

void PageServer::run() { server_.listen_after_bind(); }

void PageServer::wait_until_running() {
    // 500 rounds of 10 ms make about 5 seconds. The caller is not told which way the wait ended.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PageServer::stop() {
    if (server_.is_running()) server_.stop();
}

}  // namespace groundstation
