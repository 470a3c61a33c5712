/*
 * Builds JSON text by appending to strings, with no document tree in between. The typed members of
 * JsonObject turn their value into JSON text and hand it to raw(), which alone adds to body_, so
 * members appear in call order. The free functions format strings, times and hex and keep no
 * state.
 */
#include "sim/run/json.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {
const char DIGITS[] = "0123456789abcdef";
}

std::string json_string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += ch;
        } else if (b >= 0x20 && b < 0x7F) {
            out += ch;
        } else {
            out += "\\u00";
            out += DIGITS[b >> 4];
            out += DIGITS[b & 15];
        }
    }
    out += '"';
    return out;
}

// The key is escaped but json is inserted unchecked, so it must already be one valid value.
// Repeated keys are not detected.
JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
    if (!body_.empty()) body_ += ',';
    body_ += json_string(key);
    body_ += ':';
    body_ += json;
    return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
}
JsonObject& JsonObject::number(std::string_view key, long long value) {
    return raw(key, std::to_string(value));
}
JsonObject& JsonObject::unsigned_number(std::string_view key, unsigned long long value) {
    return raw(key, std::to_string(value));
}
JsonObject& JsonObject::boolean(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
}
// JSON has no NaN or infinity, so those become null. A negative that rounds to zero loses its
// sign: -0.04 with one digit gives 0.0.
JsonObject& JsonObject::decimal(std::string_view key, double value, int digits) {
    if (!std::isfinite(value)) return null(key);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    // -0.0 reads as 0.0
    const std::string text = std::string(buf).find_first_not_of("-0.") == std::string::npos && buf[0] == '-'
                                 ? std::string(buf + 1)
                                 : std::string(buf);
    return raw(key, text);
}
JsonObject& JsonObject::null(std::string_view key) { return raw(key, "null"); }
JsonObject& JsonObject::seconds(std::string_view key, Time t) { return raw(key, format_seconds(t)); }
JsonObject& JsonObject::object(std::string_view key, const JsonObject& value) {
    return raw(key, value.str());
}

JsonObject& JsonObject::strings(std::string_view key, const std::vector<std::string>& values) {
    std::string array = "[";
    for (const std::string& v : values) {
        if (array.size() > 1) array += ',';
        array += json_string(v);
    }
    return raw(key, array + "]");
}

std::string format_seconds(Time t) {
    // Left-padded to nine digits below: 1 s plus 42 ns gives 1.000000042.
    std::string fraction = std::to_string((t % SEC) / NS);
    return std::to_string(t / SEC) + "." + std::string(9 - fraction.size(), '0') + fraction;
}

// digits is a minimum: 0x1f with 4 gives 0x001f, while 0x12345 with 4 keeps all five.
std::string hex_value(std::uint32_t value, int digits) {
    std::string out;
    for (; value != 0 || digits > 0; value >>= 4, --digits) out.insert(out.begin(), DIGITS[value & 15]);
    return "0x" + out;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

}  // namespace sim
