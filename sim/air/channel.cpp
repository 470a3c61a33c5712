/*
 * Turns two board positions and a transmitter's settings into the signal one receiver gets, and
 * parses the text that selects the channel model. In link_between the positions become
 * earth-centred points, their straight-line distance feeds the chosen loss formula, and the loss
 * gives received power, signal-to-noise ratio and the verdicts. parse_channel is independent of
 * that path and fills the ChannelSettings it reads. No state is kept between calls; the shadowing
 * draw comes from the caller.
 */
#include "sim/air/channel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double WGS84_A = 6378137.0;
constexpr double WGS84_F = 1.0 / 298.257223563;
constexpr double WGS84_E2 = WGS84_F * (2.0 - WGS84_F);

const char CHANNEL_FORMS[] =
    "ideal, free-space, or log-distance[:d0=M,pl0=DB,n=EXP,sigma=DB] (defaults d0=40, pl0=127.41, n=2.08, "
    "sigma=0)";

}  // namespace

// n is the ellipsoid's radius of curvature across the meridian, smallest at the equator; z scales
// it by 1 - e^2 because the poles are flattened. Latitude, longitude and altitude 0 give x =
// 6378137, y = z = 0.
Ecef to_ecef(const GeoPosition& p) {
    const double lat = p.lat_deg * PI / 180.0, lon = p.lon_deg * PI / 180.0;
    const double s = std::sin(lat);
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
    return Ecef{(n + p.alt_m) * std::cos(lat) * std::cos(lon), (n + p.alt_m) * std::cos(lat) * std::sin(lon),
                (n * (1.0 - WGS84_E2) + p.alt_m) * s};
}

double distance_m(const GeoPosition& a, const GeoPosition& b) {
    const Ecef p = to_ecef(a), q = to_ecef(b);
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

// Clamping at 0 keeps sqrt from yielding NaN, which would make link_between's horizon comparison
// false at every distance. Heights of 100 m and 1 m give 4120 x (10 + 1) = 45320 m.
double radio_horizon_m(double h1_m, double h2_m) {
    return 4120.0 * (std::sqrt(std::max(0.0, h1_m)) + std::sqrt(std::max(0.0, h2_m)));
}

double free_space_loss_db(double d_m, double freq_hz) {
    return 20.0 * std::log10(std::max(1.0, d_m)) + 20.0 * std::log10(freq_hz) - 147.55;
}

double log_distance_loss_db(double d_m, const LogDistance& m) {
    return m.pl0_db + 10.0 * m.n * std::log10(std::max(1.0, d_m) / m.d0_m);
}

const char* channel_model_name(ChannelSettings::Model m) {
    switch (m) {
        case ChannelSettings::Model::Ideal:
            return "ideal";
        case ChannelSettings::Model::FreeSpace:
            return "free-space";
        case ChannelSettings::Model::LogDistance:
            return "log-distance";
    }
    return "?";
}

const char* channel_forms() { return CHANNEL_FORMS; }

ChannelSettings parse_channel(const std::string& text) {
    const auto colon = text.find(':');
    const std::string model = text.substr(0, colon);
    ChannelSettings c;
    if (model == "ideal") {
        c.model = ChannelSettings::Model::Ideal;
    } else if (model == "free-space") {
        c.model = ChannelSettings::Model::FreeSpace;
    } else if (model == "log-distance") {
        c.model = ChannelSettings::Model::LogDistance;
    } else {
        throw std::invalid_argument("'" + model + "' is not a channel model (" + CHANNEL_FORMS + ")");
    }
    if (colon == std::string::npos) return c;
    if (*c.model != ChannelSettings::Model::LogDistance)
        throw std::invalid_argument(model + " takes no parameters (" + CHANNEL_FORMS + ")");
    struct Parameter {
        const char* key;
        double* value;
        double lo, hi;
        bool lo_open;
        const char* unit;
    };
    // The table's pointers lead into c itself, so parsed values land in the result and keys not
    // given keep their defaults.
    LogDistance& m = c.log_distance;
    const Parameter parameters[] = {{"d0", &m.d0_m, 0, 1e6, true, " m"},
                                    {"pl0", &m.pl0_db, 0, 300, false, " dB"},
                                    {"n", &m.n, 0, 10, true, ""},
                                    {"sigma", &m.sigma_db, 0, 30, false, " dB"}};
    const std::string items = text.substr(colon + 1);
    // Keys sit between commas so that the duplicate search matches whole keys only: after d0 this
    // is ",d0,".
    std::string seen = ",";
    std::size_t pos = 0;
    // With <=, an empty list or a trailing comma yields one empty item, refused below as not
    // KEY=VALUE. After the last item pos is size + 1, which ends the loop.
    while (pos <= items.size()) {
        const std::size_t comma = std::min(items.find(',', pos), items.size());
        const std::string item = items.substr(pos, comma - pos);
        pos = comma + 1;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const Parameter* p = nullptr;
        for (const Parameter& q : parameters)
            if (key == q.key) p = &q;
        if (eq == std::string::npos || !p)
            throw std::invalid_argument("log-distance: '" + item +
                                        "' is not KEY=VALUE with a key of d0, pl0, n, sigma");
        if (seen.find("," + key + ",") != std::string::npos)
            throw std::invalid_argument("log-distance: " + key + " is given twice");
        seen += key + ",";
        const std::string number = item.substr(eq + 1);
        char* end = nullptr;
        errno = 0;
        const double x = std::strtod(number.c_str(), &end);
        const bool inside = p->lo_open ? x > p->lo : x >= p->lo;
        // *end catches trailing text such as "40m", and isfinite catches "inf" and "nan", which
        // strtod accepts.
        if (number.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(x) || !inside || x > p->hi) {
            char range[96];
            std::snprintf(range, sizeof range, p->lo_open ? "more than %g, at most %g%s" : "%g .. %g%s",
                          p->lo, p->hi, p->unit);
            throw std::invalid_argument("log-distance: " + key + " = '" + number + "' is not a number in " +
                                        range);
        }
        *p->value = x;
    }
    return c;
}

// Any model but LogDistance, unset included, takes the free-space formula, which ignores
// shadow_db. With default log-distance, 14 dBm, 0 dBi and no shadowing, 400 m gives 14 - 148.21 =
// -134.21 dBm. A link beyond the horizon still gets its power and ratio; only the flag tells.
Link link_between(const ChannelSettings& c, const GeoPosition& from, const GeoPosition& to, double tx_dbm,
                  double gains_dbi, double freq_hz, int sf, double bw_hz, double shadow_db) {
    Link l;
    l.distance_m = distance_m(from, to);
    const bool log_distance = c.model == ChannelSettings::Model::LogDistance;
    l.path_loss_db = log_distance ? log_distance_loss_db(l.distance_m, c.log_distance) + shadow_db
                                  : free_space_loss_db(l.distance_m, freq_hz);
    l.rssi_dbm = tx_dbm + gains_dbi - l.path_loss_db;
    l.snr_db = l.rssi_dbm - noise_floor_dbm(bw_hz);
    l.beyond_horizon = l.distance_m > radio_horizon_m(from.alt_m, to.alt_m);
    l.demodulable = demodulable(sf, bw_hz, l.rssi_dbm);
    return l;
}

}  // namespace sim
