// The fields of one GGA sentence body as the telemetry node forwards it:
// everything after "$GNGGA," up to, not including, the CR. The node keeps
// at most 120 characters and sends no longer one (its older builds kept 83
// and sent a long sentence cut short, which is still decoded); a receiver
// without a fix leaves the position fields empty and reports quality 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace groundstation {

// What the node's GPS driver waits for: the checksum covers it too.
inline constexpr std::string_view GGA_ADDRESS = "GNGGA,";
// The node's copy of a sentence body (drivers/gps.h: GPS_DATA_CAPACITY).
inline constexpr std::size_t GPS_BODY_CAPACITY = 120;
// time, lat, N/S, lon, E/W, quality, satellites, HDOP, altitude, M,
// geoid separation, M, age of differential data, station id.
inline constexpr int GGA_FIELDS = 14;

enum class Checksum {
    good,     // "*hh" present and equal to the XOR of "GNGGA," and the fields
    bad,      // present, and different: the fields are not to be trusted
    missing,  // no "*hh": an empty or cut body
};
const char* checksum_name(Checksum c);

// Exclusive-or of the characters, as NMEA 0183 defines a sentence's checksum
// over the text between "$" and "*".
std::uint8_t xor_checksum(std::string_view text);

struct Gga {
    std::optional<double> utc_s;             // seconds since midnight UTC
    std::optional<double> lat_deg, lon_deg;  // north and east positive
    std::optional<int> quality;              // 0 no fix, 1 GPS, 2 differential, ...
    std::optional<int> satellites;
    std::optional<double> hdop;
    std::optional<double> altitude_m;  // above mean sea level
    std::optional<double> geoid_separation_m;

    bool empty = false;  // the node had nothing to send: "GPS DATA: " alone
    bool cut = false;    // the body stops before its "*hh"
    Checksum checksum = Checksum::missing;
    // The first field that is not what GGA allows there ("latitude '48x7'"),
    // or a wrong field count; empty when every field present parses.
    std::string problem;

    bool has_fix() const { return quality.value_or(0) > 0 && lat_deg && lon_deg; }
    // Fields that passed the checksum and all parse: the only ones a track,
    // a chart or a log uses as a position.
    bool trusted() const { return checksum == Checksum::good && problem.empty(); }
    bool usable_fix() const { return trusted() && has_fix(); }
};

// A cut body's last field may itself be cut ("4807.0" of "4807.03800"), so
// it is left out; fields before it are decoded as far as they go.
Gga parse_gga_body(std::string_view body);

// "hh:mm:ss.ss" for seconds since midnight (two decimals, as GGA has them).
std::string format_utc(double utc_s);

}  // namespace groundstation
