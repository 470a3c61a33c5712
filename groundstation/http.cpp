/*
 * Turns the bytes of an HTTP/1.x request head into an HttpRequest and formats the head of the
 * response. A caller finds where the head ends with head_length, gives up early on an oversized
 * one with incomplete_head_status, and passes the complete head to parse_request_head, which
 * returns 0 or the status to refuse with. Header names are stored in lower case and the query is
 * stored still encoded; HttpRequest's header and param rely on that. The functions share no state:
 * all they know comes in through their arguments.
 */
#include "http.h"

#include <algorithm>
#include <cctype>

namespace groundstation {

namespace {

// RFC 9110's tchar: what a method and a header's name are made of.
bool token_char(char c) {
    // The ctype functions are undefined for negative values, which a plain char from 0x80 up may
    // be.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns -1 for a character that is no hex digit, so a caller must test before combining digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded (and '+' as a space in a query); false on a broken escape or
// a NUL, which no path or parameter of this server holds.
bool percent_decode(std::string_view in, bool plus_is_space, std::string& out) {
    // On failure `out` holds what was decoded up to the bad character, so it is only meaningful
    // after true.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must be inside the input: "%41" passes with i = 0 and size 3, while "%4"
            // is refused.
            if (i + 2 >= in.size()) return false;
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            // Only a literal '+' gets here; "%2B" was decoded in the branch above and stays a
            // plus.
            c = ' ';
        }
        // Tested after decoding, so "%00" is refused as well as a raw NUL.
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at line ends (LF, with the CR before it dropped).
std::vector<std::string_view> lines_of(std::string_view head) {
    // The lines are views into `head` and live no longer than its bytes. A final LF adds no extra
    // line: "a\r\n\r\n" gives "a" and "".
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    return lines;
}

// A list header's tokens ("keep-alive, Upgrade"), in lower case.
bool has_token(const std::string& list, std::string_view wanted) {
    // Only the list is lowered, so `wanted` must already be in lower case.
    std::string_view rest = list;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (lower(trim(rest.substr(0, comma))) == wanted) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

bool HttpRequest::param(std::string_view name, std::string& value) const {
    // Pairs are split before they are decoded, so an encoded '&' or '=' stays part of its name or
    // value.
    std::string_view rest = query;
    std::string key;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // The first pair with this name decides: false means either no such parameter or a value
        // that does not decode. A name without '=' yields an empty value, and a pair whose name
        // does not decode is passed over.
        if (percent_decode(pair.substr(0, eq), true, key) && key == name)
            return percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                  true, value);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return false;
}

std::size_t head_length(std::string_view bytes) {
    // Looks for an LF followed by an empty line, ended by LF or CRLF. "GET / HTTP/1.0\n\n" has its
    // first LF at 14 and gives 16; with CRLF ends it is at 15 and gives 18. The result counts the
    // empty line, and 0 means the head is not complete yet.
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    }
    return 0;
}

int incomplete_head_status(std::string_view bytes) {
    const auto first_lf = bytes.find('\n');
    // Without an LF so far, everything received counts as the request line, so an endless one is
    // refused before it ends.
    if ((first_lf == std::string_view::npos ? bytes.size() : first_lf) > MAX_REQUEST_LINE) return 414;
    if (bytes.size() > MAX_HEAD) return 431;
    // The request line, the headers and the empty line that ends them.
    if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) > MAX_HEADERS + 2) return 431;
    return 0;
}

int parse_request_head(std::string_view head, HttpRequest& out) {
    // Starts from a blank request, so nothing of an earlier one remains; after a nonzero return
    // `out` may be partly filled.
    out = HttpRequest{};
    if (const int refused = incomplete_head_status(head)) return refused;
    auto lines = lines_of(head);
    // A client may send an empty line or two between requests.
    std::size_t at = 0;
    while (at < lines.size() && lines[at].empty()) ++at;
    if (at == lines.size()) return 400;

    // METHOD SP request-target SP HTTP-version
    const std::string_view line = lines[at++];
    const auto sp1 = line.find(' ');
    // A missing first space carries over into sp2, so the one test below covers both; it also
    // refuses a third space.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    const auto method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = line.substr(sp2 + 1);
    if (!token(method)) return 400;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7])))
        return 400;
    // A well-formed version with another major number gets 505, a malformed one 400 above.
    if (version[5] != '1') return 505;
    out.method = std::string(method);
    out.minor_version = version[7] - '0';

    // origin-form ("/path?query"), or absolute-form, whose path is the same.
    if (target.substr(0, 7) == "http://") {
        const auto slash = target.find('/', 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || (target.front() != '/' && target != "*")) return 400;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 400;
    // Split before decoding: "%3F" in the path becomes a '?' there and starts no query.
    const auto question = target.find('?');
    if (!percent_decode(target.substr(0, question), false, out.path)) return 400;
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));

    for (; at < lines.size(); ++at) {
        const std::string_view h = lines[at];
        if (h.empty()) break;  // the end of the head
        // Folded lines (obsolete) and a name with space before its colon
        // are refused, as RFC 9112 asks: they let two readers disagree.
        if (h.front() == ' ' || h.front() == '\t') return 400;
        const auto colon = h.find(':');
        if (colon == std::string_view::npos || !token(h.substr(0, colon))) return 400;
        const auto value = trim(h.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return 400;
        // Tested before adding, so exactly MAX_HEADERS headers are accepted and the next one is
        // refused.
        if (out.headers.size() == MAX_HEADERS) return 431;
        out.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
    }

    std::size_t hosts = 0;
    bool have_length = false;
    for (const auto& [name, value] : out.headers) {
        if (name == "host") ++hosts;
        // Whatever coding it names, so Content-Length alone tells how long a body is.
        if (name == "transfer-encoding") return 501;
        if (name == "content-length") {
            // Digits only and at most 18 of them: the largest such number is below 2^64, so stoull
            // cannot throw.
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return 400;
            const std::size_t n = std::stoull(value);
            // Repeated lengths are accepted when they are equal as numbers, such as "5" and "05".
            if (have_length && n != out.content_length) return 400;
            out.content_length = n;
            have_length = true;
        }
    }
    // HTTP/1.1 asks for exactly one Host (RFC 9112, 3.2).
    if (hosts > 1 || (hosts == 0 && out.minor_version >= 1)) return 400;
    if (out.content_length > MAX_REQUEST_BODY) return 413;

    const std::string* connection = out.header("connection");
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive".
    out.keep_alive = out.minor_version >= 1 ? !(connection && has_token(*connection, "close"))
                                            : (connection && has_token(*connection, "keep-alive"));
    return 0;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

HttpResponse text_response(int status, std::string text, bool close) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    r.close = close;
    return r;
}

std::string response_head(const HttpResponse& r, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    // The length is that of content(), so those are the bytes that must follow this head.
    head += "Content-Length: " + std::to_string(r.content().size()) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // Follows the argument alone; r.close is not looked at here, so a caller has to account for it
    // in `keep_alive`.
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

}  // namespace groundstation
