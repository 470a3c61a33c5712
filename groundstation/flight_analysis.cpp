/*
 * Turns a stream of timed position fixes into a climb or fall rate, a flight phase, a view from
 * the station and a landing estimate. Fixes enter through add(), which drops unusable or
 * out-of-order ones and updates the shared state: the first and highest fix, a bounded recent
 * track, the burst and the descent samples. The const queries recompute from that state at each
 * call. slope() is their common base: phase() reads its rate, and landing() needs phase() to
 * report a descent before it combines the rate, the density model and the recent drift.
 */
#include "flight_analysis.h"

#include <algorithm>
#include <cmath>

namespace groundstation {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;
constexpr double EARTH_MEAN_RADIUS_M = 6371008.8;  // IUGG mean radius
// WGS-84, for the station's local frame.
constexpr double WGS84_A = 6378137.0;
constexpr double WGS84_E2 = 6.69437999014e-3;

// ISA: g0 and the specific gas constant of dry air, and the layers' bases
// (geopotential metres) with their lapse rates (K/m).
constexpr double G0 = 9.80665;
constexpr double R_AIR = 287.05287;
struct Layer {
    double base_m, lapse;
};
// Bases must rise, starting at sea level: isa_density takes each layer's top from the next entry's
// base and carries temperature and pressure upward in this order.
constexpr Layer LAYERS[] = {{0, -0.0065}, {11000, 0.0},     {20000, 0.001}, {32000, 0.0028},
                            {47000, 0.0}, {51000, -0.0028}, {71000, -0.002}};
constexpr double SEA_LEVEL_T = 288.15;
constexpr double SEA_LEVEL_P = 101325.0;

struct Ecef {
    double x, y, z;
};
// Geodetic position to earth-centred metres. n is the ellipsoid's radius of curvature at this
// latitude, equal to WGS84_A at the equator; the (1 - WGS84_E2) factor on z accounts for the
// flattening.
Ecef to_ecef(const GeoPoint& p) {
    const double lat = p.lat_deg * DEG, lon = p.lon_deg * DEG;
    const double n = WGS84_A / std::sqrt(1 - WGS84_E2 * std::sin(lat) * std::sin(lat));
    return {(n + p.alt_m) * std::cos(lat) * std::cos(lon), (n + p.alt_m) * std::cos(lat) * std::sin(lon),
            (n * (1 - WGS84_E2) + p.alt_m) * std::sin(lat)};
}

// East and north metres from `from` to `to`, on the sphere near `from`.
void local_offset(const GeoPoint& from, const GeoPoint& to, double& east, double& north) {
    double dlon = to.lon_deg - from.lon_deg;
    // Take the short way over the date line: from 179.9 to -179.9 the plain difference is -359.8,
    // which becomes 0.2 degrees east.
    if (dlon > 180) dlon -= 360;
    if (dlon < -180) dlon += 360;
    east = dlon * DEG * EARTH_MEAN_RADIUS_M * std::cos(from.lat_deg * DEG);
    north = (to.lat_deg - from.lat_deg) * DEG * EARTH_MEAN_RADIUS_M;
}

GeoPoint moved(const GeoPoint& from, double east, double north) {
    GeoPoint p = from;
    p.lat_deg += north / EARTH_MEAN_RADIUS_M / DEG;
    // The cosine nears zero at the poles; the floor keeps the division below finite.
    const double c = std::max(std::cos(from.lat_deg * DEG), 1e-9);
    p.lon_deg += east / (EARTH_MEAN_RADIUS_M * c) / DEG;
    if (p.lon_deg > 180) p.lon_deg -= 360;
    if (p.lon_deg < -180) p.lon_deg += 360;
    return p;
}

}  // namespace

StationView view_from(const GeoPoint& station, const GeoPoint& target) {
    const double p1 = station.lat_deg * DEG, p2 = target.lat_deg * DEG;
    const double dl = (target.lon_deg - station.lon_deg) * DEG;
    // Haversine form, which stays accurate for points close together, where an arccosine of nearly
    // 1 would lose digits.
    const double a = std::sin((p2 - p1) / 2) * std::sin((p2 - p1) / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can lift the root just above 1 for opposite points, and asin would then return NaN.
    const double ground = 2 * EARTH_MEAN_RADIUS_M * std::asin(std::min(1.0, std::sqrt(a)));
    double bearing = std::atan2(std::sin(dl) * std::cos(p2),
                                std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl)) /
                     DEG;
    // atan2 gives -180 to 180 degrees; -90 (west) becomes 270.
    if (bearing < 0) bearing += 360;
    // Elevation in the station's local frame: the "up" part of the line of
    // sight (earth curvature included, as an antenna has to point).
    const Ecef s = to_ecef(station), t = to_ecef(target);
    const double dx = t.x - s.x, dy = t.y - s.y, dz = t.z - s.z;
    const double lon = station.lon_deg * DEG;
    // Dot product of the line of sight with the station's unit vertical. Divided by the range it
    // is the sine of the elevation, so a far target at the station's own altitude comes out below
    // the horizon.
    const double up =
        std::cos(p1) * std::cos(lon) * dx + std::cos(p1) * std::sin(lon) * dy + std::sin(p1) * dz;
    const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
    // With both points identical there is no direction, so the elevation is set to 0 instead of
    // dividing by zero.
    const double elevation = range > 0 ? std::asin(std::clamp(up / range, -1.0, 1.0)) / DEG : 0.0;
    return {ground, bearing, elevation, range};
}

// Climbs layer by layer from sea level, carrying t and p to each layer's top, then applies the
// ideal gas law. For 12000 m the first pass covers 11000 m and cools 288.15 K to 216.65 K; the
// second covers the last 1000 m at constant temperature.
double isa_density(double alt_m) {
    double t = SEA_LEVEL_T, p = SEA_LEVEL_P;
    const std::size_t n = sizeof LAYERS / sizeof LAYERS[0];
    for (std::size_t i = 0; i < n; ++i) {
        const Layer& layer = LAYERS[i];
        const double top = i + 1 < n ? LAYERS[i + 1].base_m : 1e300;
        // The first layer also serves below sea level.
        const double h = std::min(alt_m, top) - layer.base_m;
        const double t_end = t + layer.lapse * h;
        // The power law has the lapse rate in a denominator, so constant-temperature layers need
        // the exponential form.
        if (layer.lapse != 0)
            p *= std::pow(t / t_end, G0 / (R_AIR * layer.lapse));
        else
            p *= std::exp(-G0 * h / (R_AIR * t));
        t = t_end;
        if (alt_m <= top) break;
    }
    return p / (R_AIR * t);
}

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::waiting:
            return "waiting";
        case Phase::ascent:
            return "ascent";
        case Phase::floating:
            return "float";
        case Phase::descent:
            return "descent";
        case Phase::landed:
            return "landed";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn about a new phase that lacks a name.
    return "waiting";
}

void FlightAnalysis::add(double t, const GeoPoint& fix) {
    // One NaN kept here would spread through the sums in slope(), and a NaN time would defeat the
    // order check below.
    if (!std::isfinite(t) || !std::isfinite(fix.lat_deg) || !std::isfinite(fix.lon_deg) ||
        !std::isfinite(fix.alt_m))
        return;
    // A fix at or before the last one (a repeated or late packet) adds nothing.
    if (!recent_.empty() && t <= recent_.back().t) return;
    // Held apart from recent_, which drops old fixes, because phase() and landing() need the
    // launch altitude for the whole flight.
    if (!first_) first_ = Fix{t, fix};
    recent_.push_back({t, fix});
    // Trimmed by count and by age, but age alone leaves two fixes: after times 0, 1 and 700 the
    // fixes at 1 and 700 remain.
    while (recent_.size() > MAX_RECENT_FIXES ||
           (recent_.size() > 2 && recent_.front().t < t - RECENT_WINDOW_S))
        recent_.pop_front();
    if (!highest_ || fix.alt_m > highest_->p.alt_m) highest_ = Fix{t, fix};

    // Fitted after the new fix is stored, so the rate includes it. The burst test below also wants
    // the highest fix to be later than the first, so a track that starts in a fall records no
    // burst. Once set, burst_ stays.
    const std::optional<Slope> fitted = slope();
    const std::optional<double> rate = fitted ? std::optional<double>(fitted->rate) : std::nullopt;
    // A burst: it climbed, and is now well below the highest fix and falling.
    if (!burst_ && rate && highest_->t > first_->t && highest_->p.alt_m - fix.alt_m >= BURST_DROP_M &&
        *rate <= BURST_RATE_MPS)
        burst_ = Burst{highest_->t, highest_->p.alt_m, highest_->p.lat_deg, highest_->p.lon_deg};
    // Samples of the fall only once the rate's window holds no climb.
    if (burst_ && rate && *rate < 0 && t - burst_->t >= RATE_WINDOW_S && t - last_sample_t_ >= 5.0) {
        last_sample_t_ = t;
        // The rate is paired with the window's mean altitude, where the slope holds, and its sign
        // is turned so that landing() can take its logarithm.
        descent_.push_back({fitted->mean_alt, -*rate});
        // Full: keep every other sample, so the fit still spans the descent.
        if (descent_.size() > MAX_DESCENT_SAMPLES) {
            // At 513 samples the even indices 0 to 512 stay, 257 in all, including both the oldest
            // and the newest.
            std::deque<DescentSample> kept;
            for (std::size_t i = 0; i < descent_.size(); i += 2) kept.push_back(descent_[i]);
            descent_.swap(kept);
        }
    }
}

std::optional<GeoPoint> FlightAnalysis::last() const {
    if (recent_.empty()) return std::nullopt;
    return recent_.back().p;
}

std::optional<double> FlightAnalysis::vertical_rate() const {
    const std::optional<Slope> s = slope();
    if (!s) return std::nullopt;
    return s->rate;
}

std::optional<double> FlightAnalysis::rate_altitude() const {
    const std::optional<Slope> s = slope();
    if (!s) return std::nullopt;
    return s->mean_alt;
}

std::optional<FlightAnalysis::Slope> FlightAnalysis::slope() const {
    if (recent_.size() < 2) return std::nullopt;
    const double end = recent_.back().t;
    double n = 0, st = 0, sa = 0;
    auto it = recent_.end();
    while (it != recent_.begin() && std::prev(it)->t >= end - RATE_WINDOW_S) --it;
    // The newest fix passes the window test itself, so this iterator can be dereferenced.
    const auto from = it;
    if (end - from->t < 2.0) return std::nullopt;
    for (auto i = from; i != recent_.end(); ++i) {
        n += 1;
        st += i->t;
        sa += i->p.alt_m;
    }
    // Centring on the means keeps the sums small. Times 0, 2, 4 with altitudes 100, 110, 120 give
    // num 40 and den 8: 5 m/s at a mean of 110 m.
    const double mt = st / n, ma = sa / n;
    double num = 0, den = 0;
    for (auto i = from; i != recent_.end(); ++i) {
        num += (i->t - mt) * (i->p.alt_m - ma);
        den += (i->t - mt) * (i->t - mt);
    }
    if (den <= 0) return std::nullopt;
    return Slope{num / den, ma};
}

std::optional<double> FlightAnalysis::max_altitude() const {
    if (!highest_) return std::nullopt;
    return highest_->p.alt_m;
}

std::optional<StationView> FlightAnalysis::view() const {
    if (!station_ || recent_.empty()) return std::nullopt;
    return view_from(*station_, recent_.back().p);
}

Phase FlightAnalysis::phase() const {
    const std::optional<double> rate = vertical_rate();
    if (!rate || !first_) return Phase::waiting;
    double ground = first_->p.alt_m;
    if (station_) ground = std::min(ground, station_->alt_m);
    const double above = recent_.back().p.alt_m - ground;
    // Tested first, so that after a burst a brief rise still counts as descent. Landed needs both
    // a low altitude and almost no vertical speed.
    if (burst_) return above < 50 && std::abs(*rate) < 0.5 ? Phase::landed : Phase::descent;
    if (*rate > 0.5) return Phase::ascent;
    // No burst on record, yet high up: a track that began in the air. At -3 m/s it is a descent,
    // at -1 m/s a float.
    if (above > 100) return *rate < BURST_RATE_MPS ? Phase::descent : Phase::floating;
    return Phase::waiting;
}

std::optional<LandingPrediction> FlightAnalysis::landing() const {
    // A descent phase also implies that first_ is set and recent_ holds fixes, which the
    // dereferences below rely on.
    if (phase() != Phase::descent) return std::nullopt;
    const std::optional<Slope> fitted = slope();
    if (!fitted || fitted->rate > -0.3) return std::nullopt;
    const Fix& latest = recent_.back();
    if (burst_ && latest.t - burst_->t < RATE_WINDOW_S)
        return std::nullopt;  // the rate still holds the climb
    const double fall = -fitted->rate;
    const double h_ref = fitted->mean_alt;
    const Fix& now = recent_.back();
    double ground = first_->p.alt_m;
    if (station_) ground = std::min(ground, station_->alt_m);
    const double h = now.p.alt_m;
    if (h <= ground) return std::nullopt;

    // The drag exponent, fitted to the descent once it spans enough air
    // (ln of the density ratio: 0.05 is some 500 m; noisy rates over so little
    // air give a large standard error, and so a large radius).
    const double rho0 = isa_density(0);
    // Taking logs makes the fall law a straight line, ln v = y_now + k (x - x_now), with x growing
    // with height.
    const double x_now = std::log(rho0 / isa_density(h_ref)), y_now = std::log(fall);
    double k = 0.5;
    double x_min = x_now, x_max = x_now;
    for (const DescentSample& s : descent_) {
        const double x = std::log(rho0 / isa_density(s.alt_m));
        x_min = std::min(x_min, x);
        x_max = std::max(x_max, x);
    }
    // Unfitted, the exponent may be anywhere near 1/2; fitted, twice its
    // standard error (at least 0.02).
    double k_error = 0.15;
    // Few samples, or samples from nearly one density, cannot fix a slope; k then stays at 0.5
    // with its wide error.
    if (descent_.size() >= 6 && x_max - x_min >= 0.05) {
        double num = 0, den = 0;
        for (const DescentSample& s : descent_) {
            // Measured from the current point, so the line is forced through the rate now and only
            // its slope is fitted.
            const double x = std::log(rho0 / isa_density(s.alt_m)) - x_now;
            num += x * (std::log(s.rate_mps) - y_now);
            den += x * x;
        }
        if (den > 0) {
            const double fit = num / den;
            double residuals = 0;
            for (const DescentSample& s : descent_) {
                const double x = std::log(rho0 / isa_density(s.alt_m)) - x_now;
                const double r = std::log(s.rate_mps) - y_now - fit * x;
                residuals += r * r;
            }
            k = std::clamp(fit, 0.0, 1.0);
            // One fitted parameter leaves size - 1 degrees of freedom.
            const double se = std::sqrt(residuals / double(descent_.size() - 1) / den);
            k_error = std::max(2 * se, 0.02);
        }
    }
    // Time to fall from h to the ground at v(z) = fall (rho(h_ref) / rho(z))^k.
    const auto time_to_land = [&](double exponent) {
        // Midpoint rule over equal height steps. With exponent 0 the speed is constant: 3000 m at
        // 5 m/s takes 600 s.
        constexpr int STEPS = 400;
        const double dz = (h - ground) / STEPS;
        const double rho_h = isa_density(h_ref);
        double total = 0;
        for (int i = 0; i < STEPS; ++i) {
            const double z = ground + (i + 0.5) * dz;
            total += dz / (fall * std::pow(rho_h / isa_density(z), exponent));
        }
        return total;
    };
    const double t_land = time_to_land(k);
    // Runs the fall at both ends of the exponent's range and keeps the larger change in time.
    const double t_spread = std::max(std::abs(time_to_land(std::clamp(k + k_error, 0.0, 1.0)) - t_land),
                                     std::abs(time_to_land(std::clamp(k - k_error, 0.0, 1.0)) - t_land));

    // The drift of the last minutes, and how much it varied.
    auto it = recent_.end();
    while (it != recent_.begin() && std::prev(it)->t >= now.t - WIND_WINDOW_S) --it;
    double wind_e = 0, wind_n = 0, spread = 0;
    // With under 2 s of track the drift stays zero, and the landing point is straight below.
    if (now.t - it->t >= 2.0) {
        local_offset(it->p, now.p, wind_e, wind_n);
        wind_e /= now.t - it->t;
        wind_n /= now.t - it->t;
        double ve = 0, vn = 0, count = 0;
        for (auto i = it; std::next(i) != recent_.end(); ++i) {
            const auto j = std::next(i);
            double e, n;
            local_offset(i->p, j->p, e, n);
            // Above zero, since add() admits only increasing times.
            const double dt = j->t - i->t;
            ve += (e / dt - wind_e) * (e / dt - wind_e);
            vn += (n / dt - wind_n) * (n / dt - wind_n);
            count += 1;
        }
        if (count > 1) spread = std::sqrt((ve + vn) / (count - 1));
    }
    const double speed = std::hypot(wind_e, wind_n);
    const GeoPoint at = moved(now.p, wind_e * t_land, wind_n * t_land);
    // For a spread of 1 m/s, 600 s to land, a drift of 10 m/s and a time spread of 20 s, the
    // radius is 600 + 200 + 50 = 850 m.
    return LandingPrediction{
        at.lat_deg, at.lon_deg, now.t + t_land, t_land, spread * t_land + speed * t_spread + 50.0, ground, k};
}

}  // namespace groundstation
