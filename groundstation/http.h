// The part of HTTP/1.1 (RFC 9110, 9112) the live page needs, without
// sockets: a request head parsed into a request, a response's head written
// out. The page server (page_server.h) moves the bytes; a test or a fuzz
// target can drive these alone.
//
// Bounds, each answered with its status and the connection closed:
//   request line   MAX_REQUEST_LINE bytes (414)
//   head           MAX_HEAD bytes, request line and headers (431)
//   headers        MAX_HEADERS of them (431)
//   body           MAX_REQUEST_BODY bytes (413); the page sends none, a
//                  body within it is read and dropped; chunked bodies are
//                  not taken (501)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace groundstation {

inline constexpr std::size_t MAX_REQUEST_LINE = 8 * 1024;
inline constexpr std::size_t MAX_HEAD = 16 * 1024;
inline constexpr std::size_t MAX_HEADERS = 64;
inline constexpr std::size_t MAX_REQUEST_BODY = 8 * 1024;

struct HttpRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // percent-decoded: "/api/state"
    std::string query;   // as sent, without the "?": "track=3&air=0"
    int minor_version = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::size_t content_length = 0;
    bool keep_alive = true;

    // The first header of that name (lower case), or null.
    const std::string* header(std::string_view name) const;
    // The query parameter's percent-decoded value; false when absent.
    bool param(std::string_view name, std::string& value) const;
};

// The length of the head at the start of `bytes`, through the empty line
// that ends it (CRLF CRLF, or bare LFs), or 0 when it has not ended yet.
std::size_t head_length(std::string_view bytes);

// Parses a complete head (as head_length() delimits it). 0 when it is a
// request; otherwise the status to answer with (400, 414, 431, 501, 505).
int parse_request_head(std::string_view head, HttpRequest& out);

// Status 0 of parse_request_head() when `bytes` holds no complete head yet
// but may still become one; else the status to refuse it with (414, 431).
int incomplete_head_status(std::string_view bytes);

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                         // an answer made for this request, or
    std::string_view fixed_body;              // bytes that outlive it (a built-in file), or that `keep` owns
    std::shared_ptr<const std::string> keep;  // held while the answer is being sent
    bool close = false;                       // the connection ends after it

    std::string_view content() const { return fixed_body.data() ? fixed_body : std::string_view(body); }
};

// "Not Found" for 404, ...; "Unknown" for a status this server never sends.
const char* reason_phrase(int status);

// A plain-text answer: `status`, `text` as its body.
HttpResponse text_response(int status, std::string text, bool close = false);

// The status line and headers, through the empty line. Content-Length is
// the content's; `keep_alive` says which Connection header it carries.
std::string response_head(const HttpResponse& r, bool keep_alive);

}  // namespace groundstation
