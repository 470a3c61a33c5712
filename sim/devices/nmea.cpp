#include "sim/devices/nmea.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::nmea {
namespace {

// The part of a line between "$" and "*" (or the line end).
std::string_view payload(std::string_view line) {
    const auto dollar = line.find('$');
    if (dollar == std::string_view::npos) return {};
    line.remove_prefix(dollar + 1);
    const auto end = line.find_first_of("*\r\n");
    return end == std::string_view::npos ? line : line.substr(0, end);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // receivers write uppercase digits
}

Coordinate format_angle(double deg, int degree_digits, char positive, char negative) {
    const double a = std::fabs(deg);
    // Round once, in units of 1e-5 minute, so 59.999996' carries into the degrees.
    const auto units = static_cast<long long>(std::llround(a * 60.0 * 100000.0));
    const long long whole_deg = units / (60LL * 100000);
    const long long minute_units = units % (60LL * 100000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld%02lld.%05lld", degree_digits, whole_deg, minute_units / 100000,
                  minute_units % 100000);
    return Coordinate{buf, deg < 0 ? negative : positive};
}

std::optional<double> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> angle(std::string_view value, std::string_view hemisphere, int degree_digits,
                            char negative) {
    if (value.size() < static_cast<std::size_t>(degree_digits) + 2 || hemisphere.size() != 1)
        return std::nullopt;
    const auto d = number(value.substr(0, degree_digits));
    const auto m = number(value.substr(degree_digits));
    if (!d || !m) return std::nullopt;
    const double deg = *d + *m / 60.0;
    return hemisphere[0] == negative ? -deg : deg;
}

// Whole seconds of an hhmmss[.ss] field; nullopt if it is not a time.
std::optional<int> seconds_of_day(std::string_view t) {
    if (t.size() < 6) return std::nullopt;
    for (int i = 0; i < 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    auto two = [&](int i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
    return two(0) * 3600 + two(2) * 60 + two(4);
}

}  // namespace

std::uint8_t checksum(std::string_view between) {
    std::uint8_t x = 0;
    for (char c : between) x ^= static_cast<std::uint8_t>(c);
    return x;
}

std::string sentence(std::string_view body) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum(body));
    std::string s;
    s.reserve(body.size() + 6);
    s += '$';
    s += body;
    s += tail;
    return s;
}

bool checksum_ok(std::string_view line) {
    if (line.empty() || line[0] != '$') return false;
    const auto star = line.find('*');
    if (star == std::string_view::npos || star + 3 > line.size()) return false;
    std::string_view rest = line.substr(star + 3);
    if (!(rest.empty() || rest == "\r\n" || rest == "\n")) return false;
    const int hi = hex_digit(line[star + 1]), lo = hex_digit(line[star + 2]);
    if (hi < 0 || lo < 0) return false;
    return checksum(line.substr(1, star - 1)) == hi * 16 + lo;
}

std::string_view address(std::string_view line) {
    const auto p = payload(line);
    if (line.find('$') == std::string_view::npos) return {};
    return p.substr(0, p.find(','));
}

std::optional<std::string_view> field(std::string_view line, int n) {
    std::string_view p = payload(line);
    if (line.find('$') == std::string_view::npos) return std::nullopt;
    for (int i = 0; i < n; ++i) {
        const auto comma = p.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        p.remove_prefix(comma + 1);
    }
    return p.substr(0, p.find(','));
}

std::optional<std::string_view> utc_field(std::string_view line) {
    const std::string_view a = address(line);
    if (a.size() != 5 || a[0] == 'P') return std::nullopt;  // proprietary sentences: not ours to read
    const std::string_view type = a.substr(2);
    int n = 0;
    if (type == "GGA" || type == "RMC" || type == "GNS" || type == "ZDA" || type == "GBS" || type == "GST" ||
        type == "GRS")
        n = 1;
    else if (type == "GLL")
        n = 5;
    else
        return std::nullopt;
    auto f = field(line, n);
    return f ? f : std::optional<std::string_view>(std::string_view{});
}

Coordinate format_latitude(double deg) { return format_angle(deg, 2, 'N', 'S'); }
Coordinate format_longitude(double deg) { return format_angle(deg, 3, 'E', 'W'); }

std::optional<GgaPosition> parse_gga(std::string_view line) {
    const std::string_view a = address(line);
    if (a.size() != 5 || a.substr(2) != "GGA") return std::nullopt;
    const auto quality = field(line, 6);
    if (!quality || quality->empty() || *quality == "0") return std::nullopt;
    const auto lat_v = field(line, 2), lat_h = field(line, 3), lon_v = field(line, 4), lon_h = field(line, 5);
    const auto alt_v = field(line, 9);
    if (!lat_v || !lat_h || !lon_v || !lon_h || !alt_v) return std::nullopt;
    const auto lat = angle(*lat_v, *lat_h, 2, 'S');
    const auto lon = angle(*lon_v, *lon_h, 3, 'W');
    const auto alt = number(*alt_v);
    if (!lat || !lon || !alt) return std::nullopt;
    return GgaPosition{*lat, *lon, *alt};
}

std::vector<CaptureGroup> split_capture(std::string_view text) {
    std::vector<CaptureGroup> groups;
    int group_time = -1;                 // whole seconds of day of the current group; -1: none yet
    std::vector<std::string> addresses;  // time-carrying addresses in the current group
    std::optional<int> last_timed;       // time of the last group that had one
    std::int64_t last_timed_second = 0;

    auto start_group = [&] {
        std::int64_t second = 0;
        if (!groups.empty()) second = groups.back().second + 1;
        groups.push_back(CaptureGroup{second, {}});
        group_time = -1;
        addresses.clear();
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view raw = text.substr(pos, end - pos);  // what goes on the line
        pos = end;
        std::string_view line = raw;  // what grouping reads
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const auto utc = utc_field(line);
        if (groups.empty()) {
            start_group();
        } else if (utc) {
            const auto t = seconds_of_day(*utc);
            const std::string a(address(line));
            const bool seen = std::find(addresses.begin(), addresses.end(), a) != addresses.end();
            const bool have_time = group_time >= 0;
            const bool new_second = t && have_time && *t != group_time;
            if (new_second || (!have_time && seen) || (!t && seen)) start_group();
        }
        if (utc) {
            addresses.emplace_back(address(line));
            if (const auto t = seconds_of_day(*utc); t && group_time < 0) {
                group_time = *t;
                if (last_timed) {
                    // The gap since the last timed group, across midnight.
                    const int gap = ((*t - *last_timed) % 86400 + 86400) % 86400;
                    if (gap >= 1 && gap <= 3600)
                        groups.back().second = std::max(groups.back().second, last_timed_second + gap);
                }
                last_timed = t;
                last_timed_second = groups.back().second;
            }
        }
        groups.back().sentences.emplace_back(raw);
    }
    return groups;
}

}  // namespace sim::nmea
