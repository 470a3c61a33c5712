// What the live page shows, kept in bounded memory however long the flight:
// the last MAX_TRACK_POINTS fixes (at one fix per 4 s, about 110 hours),
// the last MAX_ALTIMETER_POINTS altimeter readings, packets per minute for
// the last day, the last MAX_RECENT record lines. Older entries are dropped
// from memory (the logs on disk keep everything).
//
// Times on the page are flight time: seconds since midnight UTC of the GPS
// time seen in the last GGA whose checksum passed, counted on past midnight.
// A replayed recording or a fast simulation then shows the flight's own
// rates, not the speed it was read at. A record that arrives before any such
// time has none, and counts only in the totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "decoder.h"
#include "flight_analysis.h"

namespace groundstation {

inline constexpr std::size_t MAX_TRACK_POINTS = 100'000;
inline constexpr std::size_t MAX_ALTIMETER_POINTS = 100'000;
inline constexpr std::size_t MAX_MINUTES = 24 * 60;
inline constexpr std::size_t MAX_RECENT = 50;
// One reply carries at most this many points of a series; the page asks
// again for the rest.
inline constexpr std::size_t MAX_POINTS_PER_REPLY = 5'000;
// Packets per minute: the last hour of minutes in a reply.
inline constexpr std::size_t MINUTES_PER_REPLY = 60;

// GGA times of day on one axis that goes on past midnight.
class FlightClock {
public:
    // A trusted GGA time of day; returns the flight time it stands for.
    double update(double utc_s);
    std::optional<double> now() const { return now_; }

private:
    std::optional<double> now_;
    double day_start_ = 0;
};

// The points a reply starts after, one per series ("since" on the page).
struct Cursor {
    std::uint64_t track = 0;
    std::uint64_t altimeter = 0;
};

class LiveState {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    void add(const Record& r, SteadyTime arrived);
    // Where the ground station's antenna is (--station): the range, bearing
    // and elevation of the balloon are from there.
    void set_station(const GeoPoint& station);
    // The air log's receiver position (linksim's), taken as the station's
    // unless --station gave one.
    void set_station_from_air_log(const GeoPoint& receiver);
    void set_counts(const DecoderCounts& c);
    // "reading", "ended" or "failed", with a line saying why it stopped.
    void set_source(const std::string& state, const std::string& message);

    // The page's data: totals, the last fix and reading, and the series'
    // points after the cursor.
    nlohmann::json snapshot(const Cursor& since, SteadyTime now) const;

    std::size_t track_points() const;

private:
    struct TrackPoint {
        std::uint64_t seq;
        std::optional<double> t;
        double lat, lon;
        std::optional<double> alt, hdop;
        std::optional<int> sats;
    };
    struct AltimeterPoint {
        std::uint64_t seq;
        std::optional<double> t;
        long metres;
    };
    struct Minute {
        std::int64_t minute;
        std::uint64_t gps = 0, altimeter = 0;
    };
    struct Line {
        std::uint64_t seq;
        std::string kind, text;
    };

    void count_minute(bool gps);
    // An altimeter reading's flight time. The node reads its altimeter right
    // after the GGA of its turn and sends the altitude packet after the GPS
    // packet, so the reading of a fix's turn has that fix's time, and one
    // whose turn's GPS packet was lost is some turns later: the last fix's
    // time plus whole turn periods (the shortest gap between fixes lately,
    // TURN_S until two fixes came). How many turns: from the time since that
    // fix arrived, at the rate flight time has run against arrival time
    // between fixes (1 s a second live; faster for a recording read at
    // speed), a reading arriving within half a turn being the fix's own; or,
    // where arrivals say nothing (a file read whole), from how many readings
    // came since the fix.
    static constexpr double TURN_S = 4.0;
    static constexpr std::size_t TURN_HISTORY = 16;
    std::optional<double> altimeter_time(SteadyTime arrived);
    nlohmann::json flight_json() const;

    mutable std::mutex mutex_;
    FlightClock clock_;
    std::deque<TrackPoint> track_;
    std::deque<AltimeterPoint> altimeter_;
    std::deque<Minute> minutes_;
    std::deque<Line> recent_;
    std::optional<TrackPoint> last_fix_;
    SteadyTime last_fix_arrived_{};
    std::optional<double> flight_seconds_per_second_;  // measured between fixes
    std::deque<double> fix_gaps_;                      // flight seconds between the last fixes
    std::size_t readings_since_fix_ = 0;
    FlightAnalysis analysis_;
    bool station_given_ = false;
    std::optional<AltimeterPoint> last_altimeter_;
    std::optional<SteadyTime> last_packet_arrived_;
    DecoderCounts counts_;
    std::string source_state_ = "reading";
    std::string source_message_;
};

}  // namespace groundstation
