// NMEA 0183 text: the checksum, the fields of a sentence, the coordinate
// formats receivers write, and the split of a recorded stream into the
// groups a receiver sends once per second.
#pragma once

#include <cstdint>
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
std::vector<CaptureGroup> split_capture(std::string_view text);

}  // namespace sim::nmea
