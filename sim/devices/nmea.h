// NMEA 0183 text: the checksum, the fields of a sentence, the coordinate
// formats receivers write, and the split of a recorded stream into the
// groups a receiver sends once per second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::nmea {

// NMEA 0183 limits a sentence to 82 characters, "$" and CR LF included.
inline constexpr std::size_t MAX_SENTENCE = 82;

// Exclusive-or of the characters between "$" and "*" (pass exactly those).
std::uint8_t checksum(std::string_view between);
// "$" + body + "*" + two uppercase hex digits + CR LF.
std::string sentence(std::string_view body);
// True when `line` is "$...*hh" (CR LF optional) and hh matches.
bool checksum_ok(std::string_view line);

// Address field without the "$" ("GNGGA"); empty if the line has no "$".
std::string_view address(std::string_view line);
// Field n of a sentence (0 = the address), the "*hh" and the line end cut
// off; nullopt when the sentence has fewer fields.
std::optional<std::string_view> field(std::string_view line, int n);
// The UTC time field of sentence types that carry one (GGA, RMC, GNS, GLL,
// ZDA, GBS, GST, GRS; any talker), possibly empty; nullopt for other types.
std::optional<std::string_view> utc_field(std::string_view line);

// ddmm.mmmmm / dddmm.mmmmm with the hemisphere letter, as u-blox receivers
// write them (5 decimals of a minute: 1.9 cm of latitude).
struct Coordinate {
    std::string value;
    char hemisphere;
};
Coordinate format_latitude(double deg);
Coordinate format_longitude(double deg);

// Latitude, longitude (degrees, north and east positive) and altitude above
// mean sea level (metres) from a GGA sentence with a fix (quality > 0).
struct GgaPosition {
    double lat_deg, lon_deg, alt_m;
};
std::optional<GgaPosition> parse_gga(std::string_view line);

// One second of a recorded stream: its lines exactly as in the file, each
// with the line ending it had (LF, CR LF, or none for a last line without
// one), bytes that are no text (a u-blox receiver's UBX frames between its
// sentences) included, and its second counted from the first group. The
// groups' lines put back to back give the file, byte for byte.
struct CaptureGroup {
    std::int64_t second;
    std::vector<std::string> sentences;
    std::uint64_t dropped = 0;  // bytes of the second beyond the bound, left out (CaptureSplitter)
};
// A line ends after an LF (or at the end of the text); the trailing piece
// after the last LF is a line if it is not empty. Grouping reads the line
// without its CR LF or LF. A group starts at a time-carrying sentence whose
// whole-second time (hhmmss) differs from the group's, or, while times are
// empty, at a time-carrying sentence whose address the group already has
// (the receiver's cycle started over). Other lines, bad lines and binary
// bytes included, stay in the group they follow. A group's second is the
// previous one's plus the gap between their times when both have a time and
// the gap is 1..3600 s (a receiver that fell silent), else plus one.
//
// Bounded (max_group_bytes, such as the bytes a line carries in a second): a
// group whose second has a time keeps its lines up to the bound and leaves
// out the rest of that second (counted in `dropped`); lines with no time
// yet (a stream with no time-carrying sentence, or a receiver's first
// seconds with empty times) fill groups up to the bound, and the next line
// starts the following second, as a receiver sending back to back would. A
// line longer than the bound is cut into pieces of the bound.
std::vector<CaptureGroup> split_capture(std::string_view text, std::size_t max_group_bytes = SIZE_MAX);

// split_capture a line at a time, for a stream read as it is played.
class CaptureSplitter {
public:
    explicit CaptureSplitter(std::size_t max_group_bytes = SIZE_MAX);
    // A line as it goes on the wire (at most max_group_bytes, its ending
    // included); returns the group it ends, when it starts a new one.
    std::optional<CaptureGroup> add(std::string_view raw);
    std::optional<CaptureGroup> finish();  // the last group, if any
    std::size_t max_group_bytes() const { return max_; }

private:
    void start_group(std::optional<CaptureGroup>& done);
    std::size_t max_;
    std::optional<CaptureGroup> group_;
    std::size_t group_bytes_ = 0;
    int group_time_ = -1;                 // whole seconds of day of the current group; -1: none yet
    std::vector<std::string> addresses_;  // time-carrying addresses in the current group
    std::optional<int> last_timed_;       // time of the last group that had one
    std::int64_t last_timed_second_ = 0;
    std::int64_t last_second_ = -1;  // of the last group handed out
};

// Reads a capture from a stream a group at a time: it holds one group and
// a read buffer, never the whole file.
class CaptureReader {
public:
    CaptureReader(std::istream& in, std::size_t max_group_bytes);
    std::optional<CaptureGroup> next();  // nullopt at the end of the stream
    bool bad() const { return bad_; }    // a read error ended it

private:
    bool next_line(std::string& raw);
    std::istream& in_;
    CaptureSplitter splitter_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false, bad_ = false, finished_ = false;
};

}  // namespace sim::nmea
