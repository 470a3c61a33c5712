// What a team chasing a balloon reads off its track: how fast it climbs or
// falls, how high it got and whether it burst, where it is seen from the
// ground station, and, while it comes down, where and when it will land.
//
// Everything here works on trusted fixes only (a GGA whose checksum passed,
// with a position and an altitude), in flight time (seconds, as LiveState's
// FlightClock counts them), and keeps bounded memory: the last
// RECENT_WINDOW_S of fixes, and at most MAX_DESCENT_SAMPLES samples of the
// descent for the drag fit.
//
// The landing prediction (during descent only):
//   - a parachute falls at its terminal velocity, where drag equals weight:
//     m g = 1/2 rho v^2 Cd A, so v = v0 (rho0 / rho(h))^k with k = 1/2 and
//     rho the standard atmosphere's density (ISA, to 84 km). The exponent is
//     fitted to the descent seen so far once it spans some 500 m of air
//     (a payload that falls at a steady rate, as a simulated one may, gives
//     k near 0), clamped to [0, 1]; v0 comes from the rate now.
//     The rate is the last RATE_WINDOW_S's slope, which holds at that
//     window's mean altitude; nothing is predicted until the window holds
//     no climb (RATE_WINDOW_S after the burst).
//   - the time to land is the integral of dh / v(h) from the ground to the
//     altitude now; the ground is the launch altitude (the first fix), or
//     the station's when the track starts in the air.
//   - the wind is the mean horizontal drift of the last WIND_WINDOW_S of the
//     track, taken to hold all the way down (a forecast's wind profile would
//     do better; the ground station has none).
//   - the uncertainty is a radius: the spread of the drift over that window
//     times the time to land, plus the drift over the difference the
//     exponent's uncertainty makes to that time (+-0.15 before the fit,
//     then twice its standard error, at least 0.02), plus 50 m.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace groundstation {

inline constexpr double RATE_WINDOW_S = 20.0;     // the vertical rate's least-squares window
inline constexpr double WIND_WINDOW_S = 180.0;    // the drift the prediction assumes
inline constexpr double RECENT_WINDOW_S = 600.0;  // fixes kept
inline constexpr std::size_t MAX_RECENT_FIXES = 4096;
inline constexpr std::size_t MAX_DESCENT_SAMPLES = 512;
// A burst: the altitude is this far below the highest seen and falling.
inline constexpr double BURST_DROP_M = 60.0;
inline constexpr double BURST_RATE_MPS = -1.5;

struct GeoPoint {
    double lat_deg = 0, lon_deg = 0, alt_m = 0;
};

// The target as the station sees it: distance along the ground (great
// circle at the mean earth radius), initial bearing from true north,
// elevation above the station's horizon and straight-line range.
struct StationView {
    double ground_distance_m;
    double bearing_deg;  // 0 .. 360
    double elevation_deg;
    double range_m;
};
StationView view_from(const GeoPoint& station, const GeoPoint& target);

// The International Standard Atmosphere's density (kg/m^3) at a geopotential
// altitude, layers to 84.852 km (above: the top layer's figures go on).
double isa_density(double alt_m);

struct Burst {
    double t, alt_m;  // the highest fix before the fall
    double lat_deg, lon_deg;
};

struct LandingPrediction {
    double lat_deg, lon_deg;
    double t;  // flight time of landing
    double time_to_land_s;
    double radius_m;  // the uncertainty
    double ground_alt_m;
    double drag_exponent;  // k of v = v0 (rho0 / rho)^k
};

enum class Phase { waiting, ascent, floating, descent, landed };
const char* phase_name(Phase p);

class FlightAnalysis {
public:
    explicit FlightAnalysis(std::optional<GeoPoint> station = {}) : station_(station) {}

    void add(double t, const GeoPoint& fix);
    void set_station(const GeoPoint& station) { station_ = station; }

    std::optional<GeoPoint> last() const;
    // Smoothed vertical rate (m/s, up positive): the least-squares slope of
    // the last RATE_WINDOW_S of fixes (at least two, 2 s apart).
    std::optional<double> vertical_rate() const;
    // The mean altitude of that window: where the rate holds (a fall that
    // slows as the air thickens is slower now than the window's slope).
    std::optional<double> rate_altitude() const;
    std::optional<double> max_altitude() const;
    const std::optional<Burst>& burst() const { return burst_; }
    Phase phase() const;
    std::optional<StationView> view() const;
    const std::optional<GeoPoint>& station() const { return station_; }
    std::optional<LandingPrediction> landing() const;

private:
    struct Fix {
        double t;
        GeoPoint p;
    };
    struct Slope {
        double rate, mean_alt;
    };
    std::optional<Slope> slope() const;
    struct DescentSample {
        double alt_m, rate_mps;  // rate positive down
    };

    std::optional<GeoPoint> station_;
    std::optional<Fix> first_;
    std::deque<Fix> recent_;
    std::optional<Fix> highest_;
    std::optional<Burst> burst_;
    std::deque<DescentSample> descent_;
    double last_sample_t_ = -1e300;
};

}  // namespace groundstation
