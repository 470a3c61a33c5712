// Scenario files: a small strict TOML reader, then the run's schema on top.
#include "sim/cli/scenario_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "sim/devices/gps_order.h"
#include "sim/devices/mpl3115a2.h"

namespace sim {

namespace {

// ------------------------------------------------------------------ TOML --

struct Node {
    enum class Type { String, Integer, Float, Boolean, Array, Table };
    // How a table or array came to be: TOML lets a table be opened once, and
    // never lets an inline table or a [ ... ] array be added to later.
    enum class Origin { Value, Implicit, Header, Dotted, Inline, ArrayOfTables, StaticArray };
    Type type = Type::String;
    Origin origin = Origin::Value;
    int line = 0;
    std::string str;
    std::int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<std::unique_ptr<Node>> items;                            // Array
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // Table, in file order

    Node* find(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return m.second.get();
        return nullptr;
    }
    bool is_table() const { return type == Type::Table; }
};

std::unique_ptr<Node> make_node(Node::Type type, Node::Origin origin, int line) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->origin = origin;
    n->line = line;
    return n;
}

const char* type_name(const Node& n) {
    switch (n.type) {
        case Node::Type::String:
            return "a string";
        case Node::Type::Integer:
            return "an integer";
        case Node::Type::Float:
            return "a float";
        case Node::Type::Boolean:
            return "a boolean";
        case Node::Type::Array:
            return n.origin == Node::Origin::ArrayOfTables ? "an array of tables" : "an array";
        case Node::Type::Table:
            return "a table";
    }
    return "a value";
}

std::string quoted_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
        return buf;
    }
    return std::string("'") + c + "'";
}

class TomlReader {
public:
    TomlReader(const std::string& text, const std::string& file) : s_(text), file_(file) {}

    std::unique_ptr<Node> read() {
        auto root = make_node(Node::Type::Table, Node::Origin::Header, 1);
        Node* current = root.get();
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;  // a byte-order mark some editors write
        while (true) {
            skip_ws();
            skip_comment();
            if (eof()) break;
            if (newline()) continue;
            if (peek() == '[') {
                current = header(*root);
            } else {
                key_value(*current);
            }
            end_of_line();
        }
        return root;
    }

private:
    static constexpr int MAX_DEPTH = 64;  // arrays and inline tables within each other

    [[noreturn]] void fail(const std::string& what, int line = 0) const {
        throw ScenarioError(file_ + ":" + std::to_string(line ? line : line_) + ": " + what);
    }

    bool eof() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    bool newline() {
        if (peek() == '\r' && peek(1) == '\n') ++pos_;
        if (peek() != '\n') return false;
        ++pos_;
        ++line_;
        return true;
    }
    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    void skip_comment() {
        if (peek() != '#') return;
        while (!eof() && !at_newline()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                fail("control character (" + quoted_char(char(c)) + ") in a comment");
            ++pos_;
        }
    }
    // Blank lines and comments between the values of an array.
    void skip_blank() {
        while (true) {
            skip_ws();
            skip_comment();
            if (!newline()) return;
        }
    }
    void end_of_line() {
        skip_ws();
        skip_comment();
        if (eof() || newline()) return;
        if (peek() == '\r') fail("a carriage return not followed by a line feed");
        fail("unexpected " + quoted_char(peek()) + " after the value; one key = value per line");
    }

    // ---- keys

    static bool bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    }

    std::string simple_key() {
        if (peek() == '"') return basic_string();
        if (peek() == '\'') return literal_string();
        const std::size_t start = pos_;
        while (bare_key_char(peek())) ++pos_;
        if (pos_ == start) {
            if (eof() || at_newline()) fail("a key is missing");
            fail("expected a key, found " + quoted_char(peek()) +
                 " (bare keys are letters, digits, - and _; others go in quotes)");
        }
        return s_.substr(start, pos_ - start);
    }

    std::vector<std::string> dotted_key() {
        std::vector<std::string> parts{simple_key()};
        while (true) {
            skip_ws();
            if (peek() != '.') return parts;
            ++pos_;
            skip_ws();
            parts.push_back(simple_key());
        }
    }

    static std::string join(const std::vector<std::string>& parts, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += (i ? "." : "") + parts[i];
        return out;
    }

    // ---- tables

    // A table on the way to a [header]: created when missing; the last
    // element of an array of tables.
    Node* header_step(Node& table, const std::string& key, const std::string& path) {
        Node* m = table.find(key);
        if (!m) {
            table.members.emplace_back(key, make_node(Node::Type::Table, Node::Origin::Implicit, line_));
            return table.members.back().second.get();
        }
        if (m->is_table()) {
            if (m->origin == Node::Origin::Inline)
                fail("'" + path + "' is an inline table (line " + std::to_string(m->line) +
                     "); it cannot be added to");
            return m;
        }
        if (m->origin == Node::Origin::ArrayOfTables) return m->items.back().get();
        fail("'" + path + "' already has a value (line " + std::to_string(m->line) + ")");
    }

    Node* header(Node& root) {
        const int line = line_;
        ++pos_;
        const bool array = peek() == '[';
        if (array) ++pos_;
        skip_ws();
        const std::vector<std::string> parts = dotted_key();
        skip_ws();
        if (peek() != ']' || (array && peek(1) != ']'))
            fail(array ? "expected ']]' to close the [[array of tables]] header"
                       : "expected ']' to close the [table] header");
        pos_ += array ? 2 : 1;

        Node* t = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) t = header_step(*t, parts[i], join(parts, i + 1));
        const std::string& key = parts.back();
        const std::string path = join(parts, parts.size());
        Node* m = t->find(key);
        if (array) {
            if (!m) {
                t->members.emplace_back(key, make_node(Node::Type::Array, Node::Origin::ArrayOfTables, line));
                m = t->members.back().second.get();
            } else if (m->origin != Node::Origin::ArrayOfTables) {
                fail("[[" + path + "]]: '" + path + "' is already " + type_name(*m) + " (line " +
                     std::to_string(m->line) + ")");
            }
            m->items.push_back(make_node(Node::Type::Table, Node::Origin::Header, line));
            return m->items.back().get();
        }
        if (!m) {
            t->members.emplace_back(key, make_node(Node::Type::Table, Node::Origin::Header, line));
            return t->members.back().second.get();
        }
        if (m->is_table() && m->origin == Node::Origin::Implicit) {
            m->origin = Node::Origin::Header;
            m->line = line;
            return m;
        }
        if (m->is_table() && m->origin == Node::Origin::Inline)
            fail("[" + path + "]: '" + path + "' is an inline table (line " + std::to_string(m->line) +
                 "); it cannot be added to");
        if (m->is_table() && m->origin == Node::Origin::Header)
            fail("[" + path + "] is defined twice (first at line " + std::to_string(m->line) + ")");
        if (m->origin == Node::Origin::ArrayOfTables)
            fail("[" + path + "]: '" + path + "' is an array of tables (line " + std::to_string(m->line) +
                 "); write [[" + path + "]]");
        fail("[" + path + "]: '" + path + "' is already defined (line " + std::to_string(m->line) + ")");
    }

    void key_value(Node& table, int depth = 0) {
        const int line = line_;
        const std::vector<std::string> parts = dotted_key();
        skip_ws();
        if (peek() != '=')
            fail("expected '=' after the key '" + join(parts, parts.size()) + "'" +
                 (eof() || at_newline() ? "" : ", found " + quoted_char(peek())));
        ++pos_;
        skip_ws();
        Node* t = &table;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Node* m = t->find(parts[i]);
            if (!m) {
                t->members.emplace_back(parts[i], make_node(Node::Type::Table, Node::Origin::Dotted, line));
                m = t->members.back().second.get();
            } else if (!m->is_table() || m->origin != Node::Origin::Dotted) {
                fail("'" + join(parts, i + 1) + "' is already " + type_name(*m) + " (line " +
                     std::to_string(m->line) + "); a dotted key cannot add to it");
            }
            t = m;
        }
        const std::string& key = parts.back();
        if (const Node* m = t->find(key))
            fail("duplicate key '" + join(parts, parts.size()) + "' (first at line " +
                 std::to_string(m->line) + ")");
        auto v = value(depth);
        v->line = line;
        t->members.emplace_back(key, std::move(v));
    }

    // ---- values

    std::unique_ptr<Node> value(int depth) {
        if (depth > MAX_DEPTH) fail("arrays and inline tables nested too deeply");
        const char c = peek();
        if (eof() || at_newline()) fail("a value is missing");
        if (c == '"' || c == '\'') {
            if (peek(1) == c && peek(2) == c) fail("multi-line strings are not supported");
            auto n = make_node(Node::Type::String, Node::Origin::Value, line_);
            n->str = c == '"' ? basic_string() : literal_string();
            return n;
        }
        if (c == '[') return array(depth);
        if (c == '{') return inline_table(depth);
        return scalar();
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xc0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += char(0xe0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else {
            out += char(0xf0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3f));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        }
    }

    void string_char(char c) const {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            fail("control character (" + quoted_char(c) + ") in a string; write it as an escape such as \\n");
    }

    std::string basic_string() {
        ++pos_;
        std::string out;
        while (true) {
            if (eof() || at_newline()) fail("unterminated string (a string ends on its line with \")");
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                string_char(c);
                out += c;
                continue;
            }
            const char e = peek();
            ++pos_;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    const std::size_t digits = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (std::size_t i = 0; i < digits; ++i) {
                        const char h = peek();
                        int d = -1;
                        if (h >= '0' && h <= '9') d = h - '0';
                        if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
                        if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
                        if (d < 0)
                            fail(std::string("\\") + e + " takes " + std::to_string(digits) + " hex digits");
                        cp = cp * 16 + std::uint32_t(d);
                        ++pos_;
                    }
                    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
                        fail("\\" + std::string(1, e) + ": not a Unicode scalar value");
                    put_utf8(out, cp);
                    break;
                }
                default: {
                    const bool shown = e > ' ' && e < 0x7f;
                    fail((shown ? "unknown escape \\" + std::string(1, e) : std::string("a lone \\")) +
                         " in a string (escapes: \\b \\t \\n \\f \\r \\\" \\\\ \\uXXXX \\UXXXXXXXX)");
                }
            }
        }
    }

    std::string literal_string() {
        ++pos_;
        std::string out;
        while (true) {
            if (eof() || at_newline()) fail("unterminated string (a string ends on its line with ')");
            const char c = s_[pos_++];
            if (c == '\'') return out;
            string_char(c);
            out += c;
        }
    }

    std::unique_ptr<Node> array(int depth) {
        auto n = make_node(Node::Type::Array, Node::Origin::StaticArray, line_);
        ++pos_;
        while (true) {
            skip_blank();
            if (peek() == ']') break;
            if (eof()) fail("unterminated array (no ']')", n->line);
            n->items.push_back(value(depth + 1));
            skip_blank();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') break;
            if (eof()) fail("unterminated array (no ']')", n->line);
            fail("expected ',' or ']' in the array, found " + quoted_char(peek()));
        }
        ++pos_;
        return n;
    }

    std::unique_ptr<Node> inline_table(int depth) {
        auto n = make_node(Node::Type::Table, Node::Origin::Inline, line_);
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return n;
        }
        while (true) {
            skip_ws();
            if (eof() || at_newline()) fail("an inline table { ... } must close on its line");
            key_value(*n, depth + 1);
            skip_ws();
            if (peek() == '}') break;
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (peek() == '}') fail("no ',' after the last value of an inline table");
                continue;
            }
            if (eof() || at_newline()) fail("an inline table { ... } must close on its line");
            fail("expected ',' or '}' in the inline table, found " + quoted_char(peek()));
        }
        ++pos_;
        // Dotted keys inside it are part of it: closed as well.
        close_inline(*n);
        return n;
    }

    static void close_inline(Node& n) {
        for (auto& m : n.members)
            if (m.second->is_table() && m.second->origin == Node::Origin::Dotted) {
                m.second->origin = Node::Origin::Inline;
                close_inline(*m.second);
            }
    }

    // Digits of base `base` with single underscores between them.
    static bool digits_ok(const std::string& t, int base) {
        if (t.empty() || t.front() == '_' || t.back() == '_') return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            if (c == '_') {
                if (t[i + 1] == '_') return false;
                continue;
            }
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0 || d >= base) return false;
        }
        return true;
    }

    static std::string without_underscores(std::string t) {
        t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
        return t;
    }

    std::unique_ptr<Node> scalar() {
        const int line = line_;
        const std::size_t start = pos_;
        auto token_char = [](char c) { return bare_key_char(c) || c == '.' || c == '+' || c == ':'; };
        while (token_char(peek())) ++pos_;
        const std::string t = s_.substr(start, pos_ - start);
        if (t.empty()) fail("expected a value, found " + quoted_char(peek()));
        auto n = make_node(Node::Type::Boolean, Node::Origin::Value, line);
        if (t == "true" || t == "false") {
            n->boolean = t == "true";
            return n;
        }
        const bool is_date = t.find(':') != std::string::npos ||
                             (t.size() >= 7 && std::isdigit(static_cast<unsigned char>(t[0])) && t[4] == '-');
        if (is_date) fail("dates and times are not supported ('" + t + "')");

        const bool sign = t[0] == '+' || t[0] == '-';
        const std::string body = t.substr(sign ? 1 : 0);
        if (body == "inf" || body == "nan") {
            n->type = Node::Type::Float;
            n->real = body == "inf" ? std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::quiet_NaN();
            if (t[0] == '-') n->real = -n->real;
            return n;
        }
        if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
            if (!sign && std::isalpha(static_cast<unsigned char>(t[0])))
                fail("'" + t + "' is not a value (strings go in quotes: \"" + t + "\")");
            fail("'" + t + "' is not a number");
        }

        // 0x, 0o, 0b: unsigned integers.
        if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
            const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
            if (sign || !digits_ok(body.substr(2), base)) fail("'" + t + "' is not a number");
            errno = 0;
            const std::string d = without_underscores(body.substr(2));
            const unsigned long long v = std::strtoull(d.c_str(), nullptr, base);
            if (errno == ERANGE || v > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                fail("integer '" + t + "' is out of range");
            n->type = Node::Type::Integer;
            n->integer = std::int64_t(v);
            return n;
        }

        // Decimal: INT [. DIGITS] [e|E [+-] DIGITS]
        std::size_t i = 0;
        while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) ++i;
        const std::string int_part = body.substr(0, i);
        std::string frac;
        bool has_frac = false, has_exp = false;
        if (i < body.size() && body[i] == '.') {
            has_frac = true;
            const std::size_t f = ++i;
            while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_'))
                ++i;
            frac = body.substr(f, i - f);
        }
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            has_exp = true;
            if (++i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            const std::size_t d = i;
            while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_'))
                ++i;
            if (!digits_ok(body.substr(d, i - d), 10)) fail("'" + t + "' is not a number");
        }
        if (i != body.size() || !digits_ok(int_part, 10) || (has_frac && !digits_ok(frac, 10)))
            fail("'" + t + "' is not a number");
        if (int_part.size() > 1 && int_part[0] == '0') fail("'" + t + "': no leading zeros in numbers");

        const std::string clean = without_underscores(t);
        if (has_frac || has_exp) {
            n->type = Node::Type::Float;
            errno = 0;
            n->real = std::strtod(clean.c_str(), nullptr);
            if (errno == ERANGE && std::isinf(n->real)) fail("float '" + t + "' is out of range");
            return n;
        }
        errno = 0;
        const long long v = std::strtoll(clean.c_str(), nullptr, 10);
        if (errno == ERANGE) fail("integer '" + t + "' is out of range");
        n->type = Node::Type::Integer;
        n->integer = v;
        return n;
    }

    const std::string& s_;
    std::string file_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// ---------------------------------------------------------------- schema --

class Schema {
public:
    explicit Schema(std::string file) : file_(std::move(file)) {
        const auto slash = file_.rfind('/');
        if (slash != std::string::npos) dir_ = file_.substr(0, slash + 1);
    }

    ScenarioFile read(const Node& root) {
        ScenarioFile out;
        out.path = file_;
        known(root, "at the top level",
              {"duration", "forever", "pace", "fast_forward", "air_log", "trace", "air", "board", "event"});
        const Node* duration = root.find("duration");
        if (duration) {
            Time d = 0;
            duration_of(*duration, "duration", d);
            if (d == 0) fail(duration->line, "duration: a run of 0s does nothing");
            out.duration = d;
            duration_text_ = duration->str;
        }
        if (const Node* f = root.find("forever")) {
            out.forever = boolean(*f, "forever");
            if (out.forever && duration)
                fail(f->line, "forever = true and a duration: give one or the other");
        }
        if (!duration && !out.forever)
            fail(0, "the run needs a duration (duration = \"20s\") or forever = true");
        if (const Node* p = root.find("pace")) {
            out.pace = string(*p, "pace");
            if (out.pace != "realtime" && out.pace != "fast")
                fail(p->line, "pace: \"" + out.pace + "\" is neither \"realtime\" nor \"fast\"");
        }
        if (const Node* f = root.find("fast_forward")) out.fast_forward = boolean(*f, "fast_forward");
        if (const Node* a = root.find("air_log")) out.air_log = destination(*a, "air_log");
        if (const Node* t = root.find("trace")) out.trace = destination(*t, "trace");
        if (const Node* a = root.find("air")) {
            if (!a->is_table())
                fail(a->line, std::string("air: expected a table ([air]), not ") + type_name(*a));
            out.air = air(*a, "[air]", true);
        }

        const Node* boards = root.find("board");
        if (!boards) fail(0, "no [[board]]: a run needs at least one board");
        for (const Node* b : tables(*boards, "board")) out.boards.push_back(board(*b, out.boards));

        if (const Node* events = root.find("event")) {
            for (const Node* e : tables(*events, "event")) out.events.push_back(event(*e, out));
            std::stable_sort(out.events.begin(), out.events.end(),
                             [](const Event& a, const Event& b) { return a.time < b.time; });
        }
        return out;
    }

private:
    [[noreturn]] void fail(int line, const std::string& what) const {
        throw ScenarioError(file_ + (line ? ":" + std::to_string(line) : std::string()) + ": " + what);
    }

    void known(const Node& t, const std::string& where, std::initializer_list<const char*> keys) const {
        for (const auto& m : t.members) {
            if (std::any_of(keys.begin(), keys.end(), [&](const char* k) { return m.first == k; })) continue;
            std::string list;
            for (const char* k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
            fail(m.second->line, "unknown key '" + m.first + "' " + where + " (keys: " + list + ")");
        }
    }

    void expect(const Node& n, Node::Type type, const char* name, const std::string& what) const {
        if (n.type != type) fail(n.line, what + ": expected " + name + ", not " + type_name(n));
    }
    std::string string(const Node& n, const std::string& what) const {
        expect(n, Node::Type::String, "a string", what);
        return n.str;
    }
    bool boolean(const Node& n, const std::string& what) const {
        expect(n, Node::Type::Boolean, "true or false", what);
        return n.boolean;
    }
    // An integer or a float, within [lo, hi] (or (lo, hi) when open).
    double number(const Node& n, const std::string& what, double lo, double hi, const char* unit = "",
                  bool open = false) const {
        if (n.type != Node::Type::Integer && n.type != Node::Type::Float)
            fail(n.line, what + ": expected a number, not " + type_name(n));
        const double v = n.type == Node::Type::Integer ? double(n.integer) : n.real;
        const bool inside = open ? (v > lo && v < hi) : (v >= lo && v <= hi);
        if (!inside) {
            char buf[200];
            std::snprintf(buf, sizeof buf, ": %g%s is out of range (%g .. %g%s%s)", v, unit, lo, hi, unit,
                          open ? ", both excluded" : "");
            fail(n.line, what + buf);
        }
        return v;
    }
    const Node& table(const Node& n, const std::string& what) const {
        if (!n.is_table()) fail(n.line, what + ": expected a table { ... }, not " + type_name(n));
        return n;
    }
    void duration_of(const Node& n, const std::string& what, Time& out) const {
        if (n.type != Node::Type::String)
            fail(n.line, what + ": expected a duration in quotes such as \"5s\", not " + type_name(n));
        if (!parse_scenario_duration(n.str, out))
            fail(n.line, what + ": '" + n.str + "' is not a duration (500ms, 12s, 5m, 1h, 250us)");
    }

    std::string resolve(const std::string& p) const {
        if (p.empty() || p[0] == '/') return p;
        return dir_ + p;
    }
    // "-" (standard output) or a file.
    std::string destination(const Node& n, const std::string& what) const {
        const std::string d = string(n, what);
        if (d.empty()) fail(n.line, what + ": empty (\"-\" for standard output, or a file)");
        return d == "-" ? d : resolve(d);
    }

    std::vector<const Node*> tables(const Node& n, const std::string& key) const {
        if (n.type != Node::Type::Array)
            fail(n.line, key + ": expected [[" + key + "]] tables, not " + type_name(n));
        std::vector<const Node*> out;
        for (const auto& i : n.items) {
            if (!i->is_table())
                fail(i->line, key + ": expected [[" + key + "]] tables, not " + type_name(*i));
            out.push_back(i.get());
        }
        return out;
    }

    AirSettingsSpec air(const Node& t, const std::string& where, bool start) const {
        if (start)
            known(t, "in " + where, {"loss", "corrupt", "seed"});
        else if (const Node* s = t.find("seed"))
            fail(s->line, "air: the seed holds for the whole run; set it in [air]");
        else
            known(t, "in " + where, {"loss", "corrupt"});
        AirSettingsSpec a;
        if (const Node* n = t.find("loss")) a.loss = number(*n, "loss", 0, 1);
        if (const Node* n = t.find("corrupt")) a.corrupt = number(*n, "corrupt", 0, 1);
        if (const Node* n = t.find("seed")) {
            expect(*n, Node::Type::Integer, "an integer", "seed");
            if (n->integer < 0) fail(n->line, "seed: " + std::to_string(n->integer) + " is negative");
            a.seed = std::uint64_t(n->integer);
        }
        return a;
    }

    // metres and/or celsius, in the sensor's ranges.
    void altimeter_values(const Node& t, const std::string& what, std::optional<double>& metres,
                          std::optional<double>& celsius) const {
        known(t, "in " + what, {"metres", "celsius"});
        if (t.members.empty()) fail(t.line, what + ": give metres, celsius or both");
        if (const Node* n = t.find("metres"))
            metres = number(*n, what + " metres", Mpl3115a2::MIN_ALTITUDE_M, Mpl3115a2::MAX_ALTITUDE_M, " m");
        if (const Node* n = t.find("celsius"))
            celsius = number(*n, what + " celsius", Mpl3115a2::MIN_TEMPERATURE_C,
                             Mpl3115a2::MAX_TEMPERATURE_C, " degC");
    }

    static std::string order_element() { return std::string(",") + GPS_ORDER_ELEMENT + "="; }

    // The built-in receiver (a model or flight: source, with or without its
    // ,order= element).
    static bool trajectory_source(const std::string& gps) {
        const std::string base = gps.substr(0, gps.find(order_element()));
        return base == "model" || base.rfind("model:", 0) == 0 || base.rfind("flight:", 0) == 0;
    }

    // A --gps SOURCE with its capture file or device resolved; keywords win
    // over files of the same name, as on the command line.
    std::string gps_source(const std::string& gps) const {
        if (trajectory_source(gps) || gps == "pty") return gps;
        if (gps.rfind("loop:", 0) == 0) return "loop:" + resolve(gps.substr(5));
        return resolve(gps);
    }

    static bool valid_name(const std::string& name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    }

    BoardEntry board(const Node& t, const std::vector<BoardEntry>& earlier) const {
        known(t, "in [[board]]",
              {"name", "image", "gps", GPS_ORDER_KEY, "altimeter", "altimeter_follows_gps", "radio",
               "console", "console_baud", "clock_ppm", "gdb"});
        BoardEntry b;
        b.line = t.line;
        const Node* name = t.find("name");
        if (!name) fail(t.line, "[[board]] needs a name");
        b.name = string(*name, "name");
        if (!valid_name(b.name))
            fail(name->line, "name: '" + b.name + "' is not a board name (letters, digits, - and _)");
        // Packets injected from the air carry the sender "air".
        if (b.name == "air") fail(name->line, "name: 'air' is taken by packets injected from the air");
        for (const BoardEntry& e : earlier)
            if (e.name == b.name)
                fail(name->line, "two boards are called '" + b.name + "' (the other at line " +
                                     std::to_string(e.line) + ")");
        const std::string who = "board '" + b.name + "': ";

        const Node* image = t.find("image");
        if (!image) fail(t.line, who + "needs an image (an Intel HEX or ELF file)");
        b.image = string(*image, who + "image");
        if (b.image.empty()) fail(image->line, who + "image: empty");
        b.image = resolve(b.image);

        if (const Node* n = t.find("gps")) {
            b.gps = string(*n, who + "gps");
            if (b.gps.empty())
                fail(n->line, who + "gps: empty (leave it out for a board without a receiver)");
            b.gps = gps_source(b.gps);
        }
        // The sentence order goes into the source as its ,order= element,
        // which the runner reads as it reads the command line's.
        if (const Node* n = t.find(GPS_ORDER_KEY)) {
            const std::string key = who + GPS_ORDER_KEY;
            const std::string order = string(*n, key);
            if (!trajectory_source(b.gps))
                fail(n->line, key + " needs gps = \"model...\" or \"flight:...\" (the built-in receiver)" +
                                  (b.gps.empty() ? std::string()
                                                 : "; a capture, pty or serial device sends its sentences in "
                                                   "its own order, and gps is \"" +
                                                       b.gps + "\""));
            if (b.gps.find(order_element()) != std::string::npos)
                fail(n->line, key + ": gps = \"" + b.gps + "\" gives the order already; give it once");
            try {
                (void)parse_sentence_order(order);
            } catch (const std::invalid_argument& e) {
                fail(n->line, key + ": " + e.what());
            }
            b.gps += order_element() + order;
        }
        if (const Node* n = t.find("altimeter")) {
            if (n->type == Node::Type::String) {
                if (n->str != "absent" && n->str != "present")
                    fail(n->line,
                         who + "altimeter: \"" + n->str +
                             "\" should be \"absent\", \"present\" or { metres = .., celsius = .. }");
                b.altimeter.absent = n->str == "absent";
            } else if (n->is_table()) {
                altimeter_values(*n, who + "altimeter", b.altimeter.metres, b.altimeter.celsius);
            } else {
                fail(n->line, who + "altimeter: expected \"absent\" or { metres = .., celsius = .. }, not " +
                                  type_name(*n));
            }
        }
        if (const Node* n = t.find("altimeter_follows_gps")) {
            b.altimeter_follows_gps = boolean(*n, who + "altimeter_follows_gps");
            if (b.altimeter_follows_gps) {
                if (!trajectory_source(b.gps))
                    fail(n->line,
                         who + "altimeter_follows_gps needs gps = \"model...\" or \"flight:...\"" +
                             (b.gps.empty() ? std::string() : " (a trajectory), not \"" + b.gps + "\""));
                if (b.altimeter.absent)
                    fail(n->line, who + "altimeter_follows_gps, but the altimeter is absent");
                if (b.altimeter.metres)
                    fail(n->line,
                         who + "altimeter_follows_gps: the altitude comes from the GPS; drop metres");
            }
        }
        if (const Node* n = t.find("radio")) {
            const std::string r = string(*n, who + "radio");
            if (r != "absent" && r != "present")
                fail(n->line, who + "radio: \"" + r + "\" should be \"absent\" or \"present\"");
            b.radio_absent = r == "absent";
        }
        if (const Node* n = t.find("console")) {
            b.console = string(*n, who + "console");
            if (b.console.empty()) fail(n->line, who + "console: empty (\"-\", \"pty\" or a file)");
            if (b.console != "-" && b.console != "pty") b.console = resolve(b.console);
        }
        if (const Node* n = t.find("console_baud"))
            b.console_baud = number(*n, who + "console_baud", 50, 10e6);
        if (const Node* n = t.find("clock_ppm"))
            b.clock_ppm = number(*n, who + "clock_ppm", -50000, 50000, " ppm", true);
        if (const Node* n = t.find("gdb")) b.gdb_port = static_cast<int>(number(*n, who + "gdb", 0, 65535));
        return b;
    }

    Event event(const Node& t, const ScenarioFile& run) const {
        known(t, "in [[event]]", {"at", "board", "radio", "gps", "altimeter", "inject", "air"});
        Event e;
        e.line = t.line;
        const Node* at = t.find("at");
        if (!at) fail(t.line, "[[event]] needs at = \"TIME\" (from the start, such as \"5s\")");
        duration_of(*at, "at", e.time);
        if (run.duration && e.time >= *run.duration)
            fail(at->line,
                 "at: " + at->str + " is not before the end of the run (duration " + duration_text_ + ")");

        const Node* action = nullptr;
        std::string key;
        for (const char* k : {"radio", "gps", "altimeter", "inject", "air"}) {
            const Node* n = t.find(k);
            if (!n) continue;
            if (action) fail(n->line, "[[event]] with " + key + " and " + k + ": one action per event");
            action = n;
            key = k;
        }
        if (!action) fail(t.line, "[[event]] needs one of radio, gps, altimeter, inject, air");

        const Node* board = t.find("board");
        const BoardEntry* target = nullptr;
        if (key == "inject" || key == "air") {
            if (board) fail(board->line, key + " acts on the air, not on a board: drop board");
        } else {
            if (!board) fail(t.line, "[[event]] with " + key + " needs board = NAME");
            e.board = string(*board, "board");
            for (const BoardEntry& b : run.boards)
                if (b.name == e.board) target = &b;
            if (!target) {
                std::string names;
                for (const BoardEntry& b : run.boards) names += (names.empty() ? "" : ", ") + b.name;
                fail(board->line,
                     "board: there is no board called '" + e.board + "' (boards: " + names + ")");
            }
        }

        auto one_of = [&](const char* a, const char* b) {
            const std::string v = string(*action, key);
            if (v != a && v != b)
                fail(action->line, key + ": \"" + v + "\" should be \"" + a + "\" or \"" + b + "\"");
            return v == a;
        };
        if (key == "radio") {
            e.kind = one_of("absent", "present") ? Event::Kind::RadioAbsent : Event::Kind::RadioPresent;
        } else if (key == "gps") {
            e.kind = one_of("unplug", "plug") ? Event::Kind::GpsUnplug : Event::Kind::GpsPlug;
            if (target->gps.empty())
                fail(action->line, "gps: board '" + e.board + "' has no GPS receiver (no gps = SOURCE)");
        } else if (key == "altimeter") {
            if (action->is_table()) {
                e.kind = Event::Kind::AltimeterSet;
                altimeter_values(*action, "altimeter", e.metres, e.celsius);
                if (e.metres && target->altimeter_follows_gps)
                    fail(action->line, "altimeter: board '" + e.board +
                                           "' has altimeter_follows_gps; its altitude comes from the GPS");
            } else if (action->type == Node::Type::String) {
                const std::string v = string(*action, key);
                if (v == "absent") {
                    e.kind = Event::Kind::AltimeterAbsent;
                } else if (v == "present") {
                    e.kind = Event::Kind::AltimeterPresent;
                } else if (v == "power-cycle") {
                    e.kind = Event::Kind::AltimeterPowerCycle;
                } else {
                    fail(action->line, "altimeter: \"" + v +
                                           "\" should be \"absent\", \"present\", \"power-cycle\" or "
                                           "{ metres = .., celsius = .. }");
                }
            } else {
                fail(action->line,
                     "altimeter: expected \"absent\", \"present\", \"power-cycle\" or { metres = .., celsius "
                     "= .. }, "
                     "not " +
                         std::string(type_name(*action)));
            }
        } else if (key == "inject") {
            e.kind = Event::Kind::Inject;
            e.inject = inject(table(*action, "inject"));
        } else {
            e.kind = Event::Kind::Air;
            e.air = air(table(*action, "air"), "air", false);
            if (!e.air.loss && !e.air.corrupt) fail(action->line, "air: give loss, corrupt or both");
        }
        return e;
    }

    InjectSpec inject(const Node& t) const {
        known(t, "in inject", {"text", "hex", "crc"});
        InjectSpec p;
        const Node* text = t.find("text");
        const Node* hex = t.find("hex");
        if (text && hex) fail(hex->line, "inject: text or hex, not both");
        if (!text && !hex) fail(t.line, "inject: needs text = \"...\" or hex = \"00ff...\" (the payload)");
        if (text) {
            const std::string s = string(*text, "inject text");
            p.payload.assign(s.begin(), s.end());
        } else {
            const std::string s = string(*hex, "inject hex");
            if (s.size() % 2 != 0 || !std::all_of(s.begin(), s.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                }))
                fail(hex->line, "inject hex: '" + s + "' is not pairs of hex digits");
            for (std::size_t i = 0; i < s.size(); i += 2)
                p.payload.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        }
        // The radio's FIFO holds 255 payload bytes; an empty packet is not sent.
        if (p.payload.empty() || p.payload.size() > 255)
            fail((text ? text : hex)->line,
                 "inject: a payload of " + std::to_string(p.payload.size()) + " bytes (1 .. 255)");
        if (const Node* c = t.find("crc")) {
            const std::string v = string(*c, "inject crc");
            if (v == "none") {
                p.crc = InjectSpec::Crc::None;
            } else if (v == "good") {
                p.crc = InjectSpec::Crc::Good;
            } else if (v == "bad") {
                p.crc = InjectSpec::Crc::Bad;
            } else {
                fail(c->line, "inject crc: \"" + v + "\" should be \"none\", \"good\" or \"bad\"");
            }
        }
        return p;
    }

    std::string file_;
    std::string dir_;  // with its trailing '/', or empty
    std::string duration_text_;
};

}  // namespace

bool parse_scenario_duration(const std::string& text, Time& out) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == 0) return false;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t f = ++pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == f) return false;
    }
    const double value = std::strtod(text.substr(0, pos).c_str(), nullptr);
    const std::string unit = text.substr(pos);
    double scale = 0;
    if (unit.empty() || unit == "s") {
        scale = double(SEC);
    } else if (unit == "ms") {
        scale = double(MS);
    } else if (unit == "us") {
        scale = double(US);
    } else if (unit == "m" || unit == "min") {
        scale = 60.0 * double(SEC);
    } else if (unit == "h") {
        scale = 3600.0 * double(SEC);
    } else {
        return false;
    }
    // 1e19 ps (about 115 days) leaves room below 2^64 for time added to it.
    if (!(value * scale <= 1e19)) return false;
    out = static_cast<Time>(value * scale + 0.5);
    return true;
}

ScenarioFile parse_scenario(const std::string& text, const std::string& path) {
    const std::unique_ptr<Node> root = TomlReader(text, path).read();
    return Schema(path).read(*root);
}

ScenarioFile load_scenario_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot read the scenario file: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScenarioError(path + ": cannot read the scenario file");
    return parse_scenario(text.str(), path);
}

}  // namespace sim
