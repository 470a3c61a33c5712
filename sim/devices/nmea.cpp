/*
 * Builds and reads NMEA 0183 sentences, and cuts a recorded stream into numbered one-second
 * groups. Field access, time lookup and GGA parsing all start from the text after the first "$"
 * and return views into the caller's line, which must outlive them. Grouping is incremental: each
 * line given to the splitter may hand back the group it closed, so the last group comes out only
 * through finish(). The in-memory and stream paths cut lines by the same rules and share that
 * splitter.
 */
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
    // Bytes ahead of the first "$" are skipped, so a sentence that follows binary data on the same
    // line is still found. An empty result can mean no "$" or nothing after it, which is why
    // address() and field() look for the "$" again.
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

// Works in integers after one rounding: 48.1173 gives 288703800 units, which is 48 whole degrees
// with 703800 left over, written as "4807.03800". The hemisphere comes from the sign of the
// unrounded input.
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

// strtod needs a terminated string, hence the copy. The whole text must be consumed, so "12.5x"
// fails, and the finite check turns away "inf" and "nan", which strtod accepts.
std::optional<double> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Splits at a fixed width, not at the point: "4807.038" with 2 degree digits is 48 + 7.038 / 60 =
// 48.1173.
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
    // "123519" gives 12 * 3600 + 35 * 60 + 19 = 45319.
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
    // Both digits must lie inside the line before they are indexed below.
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

// Skips n commas. Adjacent commas give an empty field, which differs from nullopt: in "$GPGGA,,48"
// field 1 is empty, field 2 is "48" and field 3 does not exist.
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
    // Two talker characters plus a three-letter type make five.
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
    // A sentence cut short before its time field counts as having an empty time, so grouping still
    // treats it as time-carrying.
    auto f = field(line, n);
    return f ? f : std::optional<std::string_view>(std::string_view{});
}

Coordinate format_latitude(double deg) { return format_angle(deg, 2, 'N', 'S'); }
Coordinate format_longitude(double deg) { return format_angle(deg, 3, 'E', 'W'); }

std::optional<GgaPosition> parse_gga(std::string_view line) {
    const std::string_view a = address(line);
    if (a.size() != 5 || a.substr(2) != "GGA") return std::nullopt;
    const auto quality = field(line, 6);
    // Without a fix the coordinate fields may be empty, so quality is tested first.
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

// A bound of at least 1 keeps the cutting loops moving; pieces of zero bytes would never advance.
CaptureSplitter::CaptureSplitter(std::size_t max_group_bytes)
    : max_(std::max<std::size_t>(max_group_bytes, 1)) {}

// The number given here is provisional: add() may raise it once the group's time is known. With
// last_second_ starting at -1, the first group is second 0.
void CaptureSplitter::start_group(std::optional<CaptureGroup>& done) {
    std::int64_t second = last_second_ + 1;
    if (group_) {
        second = group_->second + 1;
        done = std::move(group_);
        last_second_ = done->second;
    }
    group_ = CaptureGroup{second, {}, 0};
    group_bytes_ = 0;
    group_time_ = -1;
    addresses_.clear();
}

std::optional<CaptureGroup> CaptureSplitter::add(std::string_view raw) {
    std::optional<CaptureGroup> done;
    std::string_view line = raw;  // what grouping reads
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto utc = utc_field(line);
    if (!group_) {
        start_group(done);
    } else if (utc) {
        const auto t = seconds_of_day(*utc);
        const std::string a(address(line));
        const bool seen = std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
        const bool have_time = group_time_ >= 0;
        // Only two known, different times count. A first time arriving in a group that has none
        // joins it, unless its address is already there.
        const bool new_second = t && have_time && *t != group_time_;
        if (new_second || (!have_time && seen) || (!t && seen)) start_group(done);
    }
    // Checked after the split above, so a line that opened a group is measured against an empty
    // one. For the same reason a single call never closes two groups: a second start needs a group
    // that already holds lines.
    if (group_bytes_ + raw.size() > max_) {
        // Full: a timed second loses the rest of its lines; untimed text
        // goes on in the next second.
        if (group_time_ >= 0) {
            group_->dropped += raw.size();
            return done;
        }
        // (A line that started a group finds it empty: it always fits.)
        if (!group_->sentences.empty()) start_group(done);
    }
    if (utc) {
        addresses_.emplace_back(address(line));
        if (const auto t = seconds_of_day(*utc); t && group_time_ < 0) {
            group_time_ = *t;
            if (last_timed_) {
                // The gap since the last timed group, across midnight.
                const int gap = ((*t - *last_timed_) % 86400 + 86400) % 86400;
                // A clock stepping back one second gives 86399 and is ignored, leaving the plain
                // plus one. The max keeps numbers rising when untimed groups came between: last
                // timed second 10, this group already 13, gap 2 gives 12, so 13 stays.
                if (gap >= 1 && gap <= 3600)
                    group_->second = std::max(group_->second, last_timed_second_ + gap);
            }
            last_timed_ = t;
            last_timed_second_ = group_->second;
        }
    }
    group_->sentences.emplace_back(raw);
    group_bytes_ += raw.size();
    return done;
}

std::optional<CaptureGroup> CaptureSplitter::finish() {
    std::optional<CaptureGroup> done = std::move(group_);
    // A moved-from optional still holds a value; without the reset the next add() would carry on
    // in an emptied group.
    group_.reset();
    if (done) last_second_ = done->second;
    return done;
}

std::vector<CaptureGroup> split_capture(std::string_view text, std::size_t max_group_bytes) {
    std::vector<CaptureGroup> groups;
    CaptureSplitter splitter(max_group_bytes);
    const std::size_t max = splitter.max_group_bytes();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        // Taking the smaller of the bound and the remaining bytes first keeps the sum from
        // overflowing when max is SIZE_MAX. With a bound of 100, a 250-byte line becomes pieces of
        // 100, 100 and 50.
        end = std::min(end, pos + std::min(max, text.size() - pos));
        if (auto g = splitter.add(text.substr(pos, end - pos))) groups.push_back(std::move(*g));
        pos = end;
    }
    if (auto g = splitter.finish()) groups.push_back(std::move(*g));
    return groups;
}

CaptureReader::CaptureReader(std::istream& in, std::size_t max_group_bytes)
    : in_(in), splitter_(max_group_bytes) {}

bool CaptureReader::next_line(std::string& raw) {
    const std::size_t max = splitter_.max_group_bytes();
    for (;;) {
        const auto lf = buf_.find('\n', pos_);
        const std::size_t have = buf_.size() - pos_;
        // Ready when a line with its LF fits the bound, when a full piece is buffered, or when the
        // stream has ended with bytes left. Otherwise more input is needed to know where the piece
        // ends.
        if ((lf != std::string::npos && lf - pos_ < max) || have >= max || (eof_ && have > 0)) {
            std::size_t n = lf == std::string::npos ? have : lf + 1 - pos_;
            n = std::min(n, max);
            raw.assign(buf_, pos_, n);
            pos_ += n;
            return true;
        }
        if (eof_) return false;
        // Keep what is left, read the next chunk after it.
        buf_.erase(0, pos_);
        pos_ = 0;
        char chunk[65536];
        // A short read sets the fail state yet still delivers bytes, so they are appended before
        // the state is examined.
        in_.read(chunk, sizeof chunk);
        buf_.append(chunk, static_cast<std::size_t>(in_.gcount()));
        if (in_.bad()) bad_ = true;
        if (!in_) eof_ = true;
    }
}

// The line that closes a group is already stored in the splitter when that group is returned, so
// nothing is read twice. finished_ ensures the last group is handed out once and later calls give
// nullopt.
std::optional<CaptureGroup> CaptureReader::next() {
    std::string raw;
    while (!finished_) {
        if (!next_line(raw)) {
            finished_ = true;
            return splitter_.finish();
        }
        if (auto g = splitter_.add(raw)) return g;
    }
    return std::nullopt;
}

}  // namespace sim::nmea
