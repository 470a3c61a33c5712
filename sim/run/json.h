// The one writer of JSON lines (the air log, the trace): an object built
// field by field, every string escaped, no length limit. A line is valid
// JSON whatever bytes its strings hold (board names, payload text, GPS
// sentences), and is never cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/scheduler.h"

namespace sim {

// A JSON string of these bytes, quotes included. Printable ASCII stays as it
// is (with \" and \\); every other byte becomes \u00XX, the byte's value as
// the code point, so a payload's bytes come out one to one and nothing can
// break the line or the JSON.
std::string json_string(std::string_view bytes);

class JsonObject {
public:
    JsonObject& text(std::string_view key, std::string_view value);  // a string
    JsonObject& number(std::string_view key, long long value);
    JsonObject& unsigned_number(std::string_view key, unsigned long long value);
    JsonObject& boolean(std::string_view key, bool value);
    // A finite number with `digits` decimals (12.3, -117.0); null when it is not finite.
    JsonObject& decimal(std::string_view key, double value, int digits);
    JsonObject& null(std::string_view key);
    // Virtual seconds with nanosecond digits, as a number: 12.345678901.
    JsonObject& seconds(std::string_view key, Time t);
    JsonObject& strings(std::string_view key, const std::vector<std::string>& values);  // an array
    JsonObject& object(std::string_view key, const JsonObject& value);
    bool empty() const { return body_.empty(); }
    // The object on one line, without a newline.
    std::string str() const { return "{" + body_ + "}"; }

private:
    JsonObject& raw(std::string_view key, std::string_view json);
    std::string body_;
};

// "12.345678901": virtual seconds with nanosecond digits.
std::string format_seconds(Time t);
// "0x1f" with `digits` hex digits at least.
std::string hex_value(std::uint32_t value, int digits);
// "24414243": two lowercase hex digits a byte.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace sim
