/*
 * Turns the comma-separated body of a GGA sentence into typed values, and says what was wrong with
 * it. parse_gga_body first settles where the fields end and whether the checksum agrees, then
 * splits them and has a FieldReader convert them by index. Small parsers return nullopt for text
 * they do not accept, and the reader turns that into the one problem text. A body cut short still
 * yields the fields before the cut. format_utc goes the other way, from seconds to clock text.
 */
#include "gga.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace groundstation {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// False for empty text, which is how decimal turns down ".5" and "12.".
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// -?digits[.digits]: what receivers write. from_chars alone would also take
// "inf", "nan" and exponents, none of which a GGA field holds.
std::optional<double> decimal(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    const auto dot = digits.find('.');
    const auto whole = digits.substr(0, dot);
    if (!all_digits(whole)) return std::nullopt;
    if (dot != std::string_view::npos && !all_digits(digits.substr(dot + 1))) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int> integer(std::string_view s, int max) {
    // Three digits at most cannot overflow an int, so the result of from_chars needs no check.
    if (!all_digits(s) || s.size() > 3) return std::nullopt;
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v > max) return std::nullopt;
    return v;
}

// ddmm.mmmmm (latitude, 2 degree digits) or dddmm.mmmmm (longitude, 3).
// Degrees and minutes are read apart: 4807.038 - 4800 in floating point
// is 7.0379999..., and the track would not say 48.1173 where GGA did.
std::optional<double> degrees_minutes(std::string_view s, std::size_t degree_digits, double max_deg) {
    // The dot must follow the two minute digits. For 4807.038 with two degree digits it is at
    // index 4, and 48 + 7.038 / 60 gives 48.1173.
    const auto dot = s.find('.');
    if (dot != degree_digits + 2 || !all_digits(s.substr(0, degree_digits))) return std::nullopt;
    const auto minutes = decimal(s.substr(degree_digits));
    // decimal accepts a minus sign, so "48-7.038" gets this far; the test on s[degree_digits]
    // stops it.
    if (!minutes || s[degree_digits] == '-' || *minutes >= 60.0) return std::nullopt;
    int degrees = 0;
    std::from_chars(s.data(), s.data() + degree_digits, degrees);
    const double result = degrees + *minutes / 60.0;
    if (result > max_deg) return std::nullopt;
    return result;
}

// hhmmss[.ss]
std::optional<double> utc_seconds(std::string_view s) {
    const auto dot = s.find('.');
    if (dot != 6 && !(dot == std::string_view::npos && s.size() == 6)) return std::nullopt;
    if (!all_digits(s.substr(0, 6))) return std::nullopt;
    // 123519 gives 12 * 3600 + 35 * 60 + 19 = 45319 seconds after midnight.
    const int h = (s[0] - '0') * 10 + (s[1] - '0');
    const int m = (s[2] - '0') * 10 + (s[3] - '0');
    const auto sec = decimal(s.substr(4));
    // 60 seconds: a leap second, which receivers do report.
    if (h > 23 || m > 59 || !sec || *sec >= 61.0) return std::nullopt;
    return h * 3600.0 + m * 60.0 + *sec;
}

int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Gives one field more than there are commas: "a,,b" makes three, the middle one empty, and empty
// text makes one empty field. The fields are views, so the characters behind text must outlive
// them.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return fields;
}

// Reads fields by index and notes the first malformed one in out. value and unit pass over an
// absent or empty field in silence. It holds references, so the vector and the Gga must outlive
// it.
class FieldReader {
public:
    FieldReader(const std::vector<std::string_view>& fields, Gga& out) : fields_(fields), out_(out) {}

    // The field's text; nullopt when the body ended before it.
    std::optional<std::string_view> at(int i) const {
        if (i >= static_cast<int>(fields_.size())) return std::nullopt;
        return fields_[static_cast<std::size_t>(i)];
    }

    // parse is a plain function pointer, so the lambdas passed in capture nothing, and callers
    // name T because it cannot be deduced from a lambda.
    template <typename T>
    std::optional<T> value(int i, const char* name, std::optional<T> (*parse)(std::string_view)) {
        const auto text = at(i);
        if (!text || text->empty()) return std::nullopt;
        auto v = parse(*text);
        if (!v) complain(name, *text);
        return v;
    }

    // A coordinate and its hemisphere letter; `negative` is the letter that
    // makes it negative (S, W).
    std::optional<double> coordinate(int i, const char* name, std::size_t degree_digits, double max_deg,
                                     char positive, char negative) {
        const auto text = at(i);
        const auto hemisphere = at(i + 1);
        if (!text || text->empty()) return std::nullopt;
        if (!hemisphere) return std::nullopt;  // cut before its letter: direction unknown
        const auto v = degrees_minutes(*text, degree_digits, max_deg);
        if (!v) {
            complain(name, *text);
            return std::nullopt;
        }
        if (*hemisphere == std::string_view(&positive, 1)) return *v;
        if (*hemisphere == std::string_view(&negative, 1)) return -*v;
        // An empty hemisphere field after a coordinate ends up here too, and is reported.
        complain(negative == 'S' ? "N/S" : "E/W", *hemisphere);
        return std::nullopt;
    }

    void unit(int i, const char* name) {
        const auto text = at(i);
        if (text && !text->empty() && *text != "M") complain(name, *text);
    }

    void complain(const char* name, std::string_view text) {
        // The first problem stays, so the order of the checks in parse_gga_body decides which one
        // is reported.
        if (out_.problem.empty()) out_.problem = std::string(name) + " '" + std::string(text) + "'";
    }

private:
    const std::vector<std::string_view>& fields_;
    Gga& out_;
};

}  // namespace

const char* checksum_name(Checksum c) {
    switch (c) {
        case Checksum::good:
            return "good";
        case Checksum::bad:
            return "bad";
        case Checksum::missing:
            return "missing";
    }
    return "?";
}

std::uint8_t xor_checksum(std::string_view text) {
    std::uint8_t sum = 0;
    for (char c : text) sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

Gga parse_gga_body(std::string_view body) {
    Gga g;
    if (body.empty()) {
        g.empty = true;
        return g;
    }

    std::string_view fields_text = body;
    const auto star = body.find('*');
    // A checksum is exactly two hex digits after the star and nothing more; testing the size first
    // keeps both indexes inside body.
    if (star != std::string_view::npos && body.size() == star + 3 && hex_digit(body[star + 1]) >= 0 &&
        hex_digit(body[star + 2]) >= 0) {
        fields_text = body.substr(0, star);
        const int sent = hex_digit(body[star + 1]) * 16 + hex_digit(body[star + 2]);
        // XOR over the two parts equals XOR over the joined text, so the address need not be put
        // in front of the fields.
        const int computed = xor_checksum(GGA_ADDRESS) ^ xor_checksum(fields_text);
        g.checksum = sent == computed ? Checksum::good : Checksum::bad;
    } else if (star != std::string_view::npos) {
        // Cut inside "*hh", or something else after the star: the fields
        // are whole, the checksum cannot be checked.
        g.cut = true;
        fields_text = body.substr(0, star);
    } else {
        g.cut = true;
    }

    auto fields = split_fields(fields_text);
    // A number cut short can still parse: 4807.0 left of 4807.038 would give a wrong position.
    // split_fields returns at least one field, so there is one to remove.
    if (g.cut && star == std::string_view::npos) fields.pop_back();  // the field the cut went through
    if (!g.cut && fields.size() != GGA_FIELDS)
        g.problem = std::to_string(fields.size()) + " fields, not " + std::to_string(GGA_FIELDS);
    if (g.cut && fields.size() > GGA_FIELDS)
        g.problem = "more than " + std::to_string(GGA_FIELDS) + " fields";

    FieldReader r(fields, g);
    g.utc_s = r.value<double>(0, "UTC time", utc_seconds);
    g.lat_deg = r.coordinate(1, "latitude", 2, 90.0, 'N', 'S');
    g.lon_deg = r.coordinate(3, "longitude", 3, 180.0, 'E', 'W');
    g.quality = r.value<int>(5, "fix quality", [](std::string_view s) { return integer(s, 9); });
    g.satellites = r.value<int>(6, "satellites", [](std::string_view s) { return integer(s, 99); });
    g.hdop = r.value<double>(7, "HDOP", [](std::string_view s) {
        auto v = decimal(s);
        return v && *v >= 0 ? v : std::nullopt;
    });
    g.altitude_m = r.value<double>(8, "altitude", decimal);
    r.unit(9, "altitude unit");
    g.geoid_separation_m = r.value<double>(10, "geoid separation", decimal);
    r.unit(11, "geoid separation unit");
    // Reported only for a whole body with no earlier problem, as either could account for the
    // missing position.
    if (g.quality.value_or(0) > 0 && (!g.lat_deg || !g.lon_deg) && !g.cut && g.problem.empty())
        g.problem = "fix quality " + std::to_string(*g.quality) + " without a position";
    return g;
}

std::string format_utc(double utc_s) {
    const double day = 86400.0;
    // Adding a day before the second fmod brings negative times into range: -1 becomes 86399,
    // printed as 23:59:59.00.
    utc_s = std::fmod(std::fmod(utc_s, day) + day, day);
    // Round to the hundredth first, so 59.999 s prints as the next minute.
    long long cs = std::llround(utc_s * 100.0);
    // The % 24 is for the rounding above: 86399.999 s becomes 8640000 hundredths, hour 24, printed
    // as 00:00:00.00.
    const int h = static_cast<int>(cs / 360000 % 24);
    const int m = static_cast<int>(cs / 6000 % 60);
    const int s = static_cast<int>(cs / 100 % 60);
    const int hundredths = static_cast<int>(cs % 100);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%02d", h, m, s, hundredths);
    return text;
}

}  // namespace groundstation
