// The page server as a client meets it: the built-in files byte for byte
// as Debian ships them, the state as JSON, and the limits on what a
// request may be.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "page_server.h"
#include "support.h"

namespace groundstation {
namespace {

// Runs a real server on the loopback address for each test, fed by an empty flight state.
class GroundPage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free one, which client() then asks the server for.
        ASSERT_TRUE(server_.bind(ListenAddress{"127.0.0.1", 0}, error)) << error;
        // run() holds its thread until the server is stopped, so it gets one of its own, and no
        // request is sent before the server reports that it runs.
        thread_ = std::thread([this] { server_.run(); });
        server_.wait_until_running();
    }
    void TearDown() override {
        // Stopping comes first: join would otherwise wait for a run() that nothing ends.
        server_.stop();
        thread_.join();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", server_.port()); }

    // The state is declared before the server that is built from it, as members are made in this
    // order and destroyed in reverse.
    LiveState state_;
    PageServer server_{state_, nullptr, PageSettings{"", "standard input"}};
    std::thread thread_;
};

struct Served {
    const char* name;
    const char* path;
    const char* file;  // what it must be, byte for byte
    const char* type;
};

class GroundPageFile : public GroundPage, public ::testing::WithParamInterface<Served> {};

TEST_P(GroundPageFile, ComesFromTheProgramAsDebianShipsIt) {
    const auto& c = GetParam();
    auto res = client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    // The file is read from the installed package or the source folder at test time, so the
    // built-in copy must match what is there now.
    EXPECT_EQ(res->body, test::read_file(c.file));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GroundPageFile,
    ::testing::Values(
        Served{"leaflet", "/lib/leaflet/leaflet.js", "/usr/share/javascript/leaflet/leaflet.min.js",
               "text/javascript; charset=utf-8"},
        Served{"leaflet_css", "/lib/leaflet/leaflet.css", "/usr/share/javascript/leaflet/leaflet.css",
               "text/css; charset=utf-8"},
        Served{"chart_js", "/lib/chart.js/chart.js", "/usr/share/javascript/chart.js/chart.min.js",
               "text/javascript; charset=utf-8"},
        Served{"page", "/", GROUNDSTATION_WEB "/index.html", "text/html; charset=utf-8"},
        Served{"script", "/app.js", GROUNDSTATION_WEB "/app.js", "text/javascript; charset=utf-8"}),
    [](const auto& p) { return std::string(p.param.name); });

// One request and the status it must get; body_bytes counts only for a POST.
struct Refused {
    const char* name;
    const char* method;
    const char* path;
    std::size_t body_bytes;
    int status;
};

class GroundPageRefusal : public GroundPage, public ::testing::WithParamInterface<Refused> {};

TEST_P(GroundPageRefusal, AnswersWithAnErrorAndKeepsServing) {
    const auto& c = GetParam();
    auto cli = client();
    const std::string body(c.body_bytes, 'x');
    auto res = std::string(c.method) == "POST" ? cli.Post(c.path, body, "text/plain") : cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A second client asks after the refusal, which shows that the server still takes connections
    // and answers normally.
    auto state = client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(nlohmann::json::parse(state->body)["source"]["state"], "reading");
}

// The long cursor has more digits than a 64-bit number can hold, and the body is a single byte
// over the limit, the smallest size to be refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, GroundPageRefusal,
    ::testing::Values(Refused{"no_such_page", "GET", "/etc/passwd", 0, 404},
                      Refused{"cursor_not_a_number", "GET", "/api/state?track=abc", 0, 400},
                      Refused{"cursor_too_large", "GET", "/api/state?track=99999999999999999999999", 0, 400},
                      Refused{"body_past_the_limit", "POST", "/api/state", MAX_REQUEST_BODY + 1, 413}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace groundstation
