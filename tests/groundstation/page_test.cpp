// The page server as a client meets it: the built-in files byte for byte
// as Debian ships them, the state as JSON, and the limits on what a
// request may be.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "page_server.h"
#include "support.h"

namespace groundstation {
namespace {

// Runs a real server on the loopback address in a thread of its own, so requests pass through
// sockets as a browser's would. The order is fixed: bind, start run() on the thread, wait until it
// serves, then test. TearDown goes the other way, and gtest builds a new fixture for each test, so
// no state carries over between cases.
class GroundPage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port, so test processes running side by side do not
        // collide; client() asks the server which one it got.
        ASSERT_TRUE(server_.bind(ListenAddress{"127.0.0.1", 0}, error)) << error;
        thread_ = std::thread([this] { server_.run(); });
        // run() starts on another thread, at no known moment; without this wait a test could send
        // its request before the server is running.
        server_.wait_until_running();
    }
    void TearDown() override {
        // stop() has to come first, since join() waits for run() to return. The join itself is
        // needed too: destroying a std::thread that is still joinable ends the process.
        server_.stop();
        thread_.join();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", server_.port()); }

    // Declared before server_, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the state outlives the server.
    LiveState state_;
    PageServer server_{state_, nullptr, PageSettings{"", "standard input", {}, {}}};
    std::thread thread_;
};

struct Served {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores: "chart_js", not "chart.js".
    const char* name;
    const char* path;
    const char* file;  // what it must be, byte for byte
    const char* type;
};

// Adds only the parameter interface, because GroundPage already derives from Test; TestWithParam
// would bring in a second Test base.
class GroundPageFile : public GroundPage, public ::testing::WithParamInterface<Served> {};

TEST_P(GroundPageFile, ComesFromTheProgramAsDebianShipsIt) {
    const auto& c = GetParam();
    auto res = client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    // read_file gives "" for a file it cannot read, so a missing Debian package shows up here as a
    // body that differs.
    EXPECT_EQ(res->body, test::read_file(c.file));
}

// The library paths name the minified scripts although the URLs do not say so. GROUNDSTATION_WEB
// must be a string literal, as it is joined to the file name by literal concatenation.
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

struct Refused {
    const char* name;
    const char* method;
    const char* path;
    // Counts only for POST rows; a GET is sent without a body.
    std::size_t body_bytes;
    int status;
};

class GroundPageRefusal : public GroundPage, public ::testing::WithParamInterface<Refused> {};

TEST_P(GroundPageRefusal, AnswersWithAnErrorAndKeepsServing) {
    const auto& c = GetParam();
    auto cli = client();
    const std::string body(c.body_bytes, 'x');
    // Any method other than "POST" is sent as a GET, so a row for another method needs a new
    // branch here.
    auto res = std::string(c.method) == "POST" ? cli.Post(c.path, body, "text/plain") : cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Asks through a new client, and so a new connection: the check holds whatever the refusal did
    // to the first one.
    auto state = client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(nlohmann::json::parse(state->body)["source"]["state"], "reading");
}

// The large cursor is all digits but beyond any 64-bit integer, so it tests overflow where "abc"
// tests syntax. The POST is one byte over the limit, and its size decides the status.
INSTANTIATE_TEST_SUITE_P(
    Requests, GroundPageRefusal,
    ::testing::Values(Refused{"no_such_page", "GET", "/etc/passwd", 0, 404},
                      Refused{"cursor_not_a_number", "GET", "/api/state?track=abc", 0, 400},
                      Refused{"cursor_too_large", "GET", "/api/state?track=99999999999999999999999", 0, 400},
                      Refused{"body_past_the_limit", "POST", "/api/state", MAX_REQUEST_BODY + 1, 413}),
    [](const auto& p) { return std::string(p.param.name); });

// Request heads as they come off the wire, answered without a socket: each
// malformed or oversized head gets its status, a good one its page.
struct Head {
    const char* name;
    // A std::string rather than a char pointer, because one case carries a NUL byte in the middle.
    std::string head;
    int status;
    bool close;  // the connection is to end after the answer
};

// Gives n complete header lines with distinct names, so no case depends on how repeats are
// treated: n = 2 gives "X-0: v" and "X-1: v", n = 0 an empty string.
std::string many_headers(std::size_t n) {
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
}

class GroundPageHead : public ::testing::TestWithParam<Head> {};

TEST_P(GroundPageHead, IsAnsweredWithItsStatus) {
    LiveState state;
    // The allowed name is in lower case here, while the case that uses it sends
    // "Station.Local:8080": names must match without regard to case or port.
    PageHandler handler(state, nullptr, PageSettings{"", "standard input", {"station.local"}, {}});
    const auto& c = GetParam();
    // Guards the table itself: a head with its blank line missing or too early would test
    // something else. "GET / HTTP/1.0\r\n\r\n" must give 18, its full size.
    ASSERT_EQ(head_length(c.head), c.head.size()) << "the case is one whole head";
    const HttpResponse r = handler.answer(c.head, "127.0.0.1");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.close, c.close);
}

// Ends its own line only; each case still adds the blank line that closes the head.
const std::string H = "Host: 127.0.0.1:8080\r\n";

// H counts as a header, so many_headers(MAX_HEADERS - 1) lands exactly on the limit and
// many_headers(MAX_HEADERS) one past it. The NUL case passes the length 12 (six characters, the
// NUL, "b" and two line ends), since a plain literal would stop at the NUL; those 12 already
// include the closing blank line. Of the refusals, only 404 and 405 leave the connection open.
INSTANTIATE_TEST_SUITE_P(
    Heads, GroundPageHead,
    ::testing::Values(
        Head{"page", "GET / HTTP/1.1\r\n" + H + "\r\n", 200, false},
        Head{"bare_line_feeds", "GET /app.js HTTP/1.1\nHost: localhost\n\n", 200, false},
        Head{"state_with_cursors", "GET /api/state?track=3&altimeter=0&air=7 HTTP/1.1\r\n" + H + "\r\n", 200,
             false},
        Head{"percent_encoded_path", "GET /app%2Ejs HTTP/1.1\r\n" + H + "\r\n", 200, false},
        Head{"head_method", "HEAD /lib/chart.js/chart.js HTTP/1.1\r\n" + H + "\r\n", 200, false},
        Head{"http_1_0_without_host", "GET / HTTP/1.0\r\n\r\n", 200, false},
        Head{"headers_at_the_limit", "GET / HTTP/1.1\r\n" + H + many_headers(MAX_HEADERS - 1) + "\r\n", 200,
             false},
        Head{"headers_past_the_limit", "GET / HTTP/1.1\r\n" + H + many_headers(MAX_HEADERS) + "\r\n", 431,
             true},
        Head{"head_past_its_size",
             "GET / HTTP/1.1\r\n" + H + "X-Big: " + std::string(MAX_HEAD, 'a') + "\r\n\r\n", 431, true},
        Head{"uri_past_its_size", "GET /" + std::string(MAX_REQUEST_LINE, 'a') + " HTTP/1.1\r\n" + H + "\r\n",
             414, true},
        Head{"no_host", "GET / HTTP/1.1\r\n\r\n", 400, true},
        Head{"two_hosts", "GET / HTTP/1.1\r\n" + H + H + "\r\n", 400, true},
        Head{"rebound_name", "GET /api/state HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", 421, true},
        Head{"another_address", "GET / HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n\r\n", 421, true},
        Head{"allowed_name", "GET / HTTP/1.1\r\nHost: Station.Local:8080\r\n\r\n", 200, false},
        Head{"host_with_a_bad_port", "GET / HTTP/1.1\r\nHost: localhost:80x\r\n\r\n", 421, true},
        Head{"folded_header", "GET / HTTP/1.1\r\n" + H + "X-A: 1\r\n continued\r\n\r\n", 400, true},
        Head{"space_before_colon", "GET / HTTP/1.1\r\n" + H + "X-A : 1\r\n\r\n", 400, true},
        Head{"nul_in_a_value", "GET / HTTP/1.1\r\n" + H + std::string("X-A: a\0b\r\n\r\n", 12), 400, true},
        Head{"nul_in_the_path", "GET /app%00.js HTTP/1.1\r\n" + H + "\r\n", 400, true},
        Head{"broken_escape", "GET /app%2 HTTP/1.1\r\n" + H + "\r\n", 400, true},
        Head{"chunked_body", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n", 501, true},
        Head{"body_past_the_limit",
             "POST / HTTP/1.1\r\n" + H + "Content-Length: " + std::to_string(MAX_REQUEST_BODY + 1) +
                 "\r\n\r\n",
             413, true},
        Head{"lengths_that_disagree",
             "POST / HTTP/1.1\r\n" + H + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, true},
        Head{"length_not_a_number", "POST / HTTP/1.1\r\n" + H + "Content-Length: -1\r\n\r\n", 400, true},
        Head{"other_method", "DELETE / HTTP/1.1\r\n" + H + "\r\n", 405, false},
        Head{"http_2", "GET / HTTP/2.0\r\n" + H + "\r\n", 505, true},
        Head{"not_http", "GET / FTP/1.1\r\n" + H + "\r\n", 400, true},
        Head{"three_words_missing", "GET /\r\n" + H + "\r\n", 400, true},
        Head{"target_not_a_path", "GET app.js HTTP/1.1\r\n" + H + "\r\n", 400, true},
        Head{"no_such_page", "GET /etc/passwd HTTP/1.1\r\n" + H + "\r\n", 404, false}),
    test::CaseName());

// Ranges are not served: a request for many ranges of a file gets the file
// once, whole.
TEST(GroundPageRanges, AreAnsweredWithTheWholeFileOnce) {
    LiveState state;
    PageHandler handler(state, nullptr, PageSettings{"", "standard input", {}, {}});
    // Builds "bytes=0-,0-,0-..." with 1 + 999 = 1000 ranges, each the whole file, in 8 + 999 * 3 =
    // 3005 characters. Honouring them would multiply the answer a thousandfold.
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 1000; ++i) ranges += ",0-";
    const HttpResponse r = handler.answer(
        "GET /lib/chart.js/chart.js HTTP/1.1\r\n" + H + "Range: " + ranges + "\r\n\r\n", "127.0.0.1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content(), test::read_file("/usr/share/javascript/chart.js/chart.min.js"));
    // Content-Range marks a partial answer, so together with the 200 its absence shows that the
    // Range header was ignored.
    EXPECT_EQ(response_head(r, true).find("Content-Range"), std::string::npos);
}

// Answers as the server writes them: the head says the content's length
// and whether the connection stays.
TEST(GroundPageHeadText, SaysLengthAndConnection) {
    // The text is seven characters and a line feed, hence the length 8 below; the final true is
    // what yields "Connection: close".
    HttpResponse r = text_response(431, "too big\n", true);
    EXPECT_EQ(response_head(r, false),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 8\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace groundstation
