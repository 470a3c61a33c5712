/*
 * Computes what one packet looks like at one receiver: distance, path loss, received power,
 * signal-to-noise ratio and the two reception verdicts. link_between ties the geometry and loss
 * formulas together, while the shadowing and fading reach it as finished dB figures. The random
 * draws are pure functions of seed, key and index, so no state is kept and calls may come in any
 * order.
 */
#include "sim/air/channel.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double WGS84_A = 6378137.0;
constexpr double WGS84_F = 1.0 / 298.257223563;
constexpr double WGS84_E2 = WGS84_F * (2.0 - WGS84_F);

}  // namespace

Ecef to_ecef(const GeoPosition& p) {
    const double lat = p.lat_deg * PI / 180.0, lon = p.lon_deg * PI / 180.0;
    const double s = std::sin(lat);
    // The ellipsoid's east-west radius of curvature: 6378137 m at the equator, where s is 0, and
    // growing towards the poles.
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
    return Ecef{(n + p.alt_m) * std::cos(lat) * std::cos(lon), (n + p.alt_m) * std::cos(lat) * std::sin(lon),
                (n * (1.0 - WGS84_E2) + p.alt_m) * s};
}

double distance_m(const GeoPosition& a, const GeoPosition& b) {
    const Ecef p = to_ecef(a), q = to_ecef(b);
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

double radio_horizon_m(double h1_m, double h2_m) {
    return 4120.0 * (std::sqrt(std::max(0.0, h1_m)) + std::sqrt(std::max(0.0, h2_m)));
}

double free_space_loss_db(double d_m, double freq_hz) {
    // At 1000 m and 868 MHz: 60 + 178.77 - 147.55 = 91.22 dB. Only the distance is clamped, so
    // freq_hz must be above 0.
    return 20.0 * std::log10(std::max(1.0, d_m)) + 20.0 * std::log10(freq_hz) - 147.55;
}

double log_distance_loss_db(double d_m, const LogDistance& m) {
    // Below d0 the logarithm turns negative and the loss drops under pl0: with the defaults,
    // 148.21 dB at 400 m but 94.09 dB at 1 m.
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

namespace {

std::uint64_t mix(std::uint64_t z) {  // splitmix64's finaliser
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Two independent uniforms in (0, 1] and [0, 1) for one (seed, key, n).
std::pair<double, double> uniforms(std::uint64_t seed, const std::string& key, std::uint64_t n) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a of the key
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    const std::uint64_t a = mix(seed ^ mix(h ^ mix(n)));
    const std::uint64_t b = mix(a);
    // The top 53 bits fill a double's mantissa exactly. The + 1 keeps the first value above 0,
    // since normal_draw takes its logarithm.
    return {(double(a >> 11) + 1.0) * 0x1.0p-53, double(b >> 11) * 0x1.0p-53};
}

}  // namespace

double default_radio_ppm(const std::string& board) {
    std::uint32_t h = 2166136261u;  // FNV-1a, over a prefix of its own: not the PIC32 clock's value
    for (unsigned char c : "sx1276 crystal " + board) h = (h ^ c) * 16777619u;
    const double steps = 2.0 * CRYSTAL_TOLERANCE_PPM * 100.0;  // 0.01 ppm apart
    // steps is 2000, so the remainder runs from 0 to 2000 and the result from -10.00 to +10.00
    // ppm; a remainder of 1250 gives 2.5.
    return (double(h % std::uint32_t(steps + 1)) - steps / 2) / 100.0;
}

double normal_draw(std::uint64_t seed, const std::string& key, std::uint64_t n) {
    // Box-Muller over integer bits: the same draws on every platform.
    const auto [u1, u2] = uniforms(seed, key, n);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
}

double fading_db(const Fading& f, std::uint64_t seed, const std::string& key, std::uint64_t n) {
    if (f.kind == Fading::Kind::None) return 0.0;
    // The complex gain: a direct part of power K / (K + 1) plus a circular
    // Gaussian scattered part of power 1 / (K + 1); mean power 1.
    const double k = f.kind == Fading::Kind::Rician ? f.k : 0.0;
    const double direct = std::sqrt(k / (k + 1.0));
    const double spread = std::sqrt(0.5 / (k + 1.0));
    // Each fade uses two normal draws, 2n and 2n + 1 (6 and 7 for n = 3), so neighbouring n share
    // none. A direct normal_draw with the same seed and key would repeat them.
    const double i = direct + spread * normal_draw(seed, key, 2 * n);
    const double q = spread * normal_draw(seed, key, 2 * n + 1);
    // The floor bounds a fade at -300 dB and keeps the logarithm finite.
    return 10.0 * std::log10(std::max(i * i + q * q, 1e-30));
}

Link link_between(const ChannelSettings& c, const GeoPosition& from, const GeoPosition& to,
                  double from_height_m, double to_height_m, double tx_dbm, double gains_dbi, double freq_hz,
                  int sf, double bw_hz, double shadow_db, double fade_db) {
    Link l;
    l.distance_m = distance_m(from, to);
    const bool log_distance = c.model == ChannelSettings::Model::LogDistance;
    // Any model but log-distance takes the free-space branch, where shadow_db is ignored.
    l.path_loss_db = log_distance ? log_distance_loss_db(l.distance_m, c.log_distance) + shadow_db
                                  : free_space_loss_db(l.distance_m, freq_hz);
    l.fading_db = fade_db;
    l.rssi_dbm = tx_dbm + gains_dbi - l.path_loss_db + fade_db;
    l.snr_db = reported_snr_db(l.rssi_dbm - noise_floor_dbm(bw_hz));
    // The horizon changes neither the power nor demodulable, so a caller has to check both
    // verdicts. Two 1.5 m antennas reach about 10.1 km.
    l.beyond_horizon = l.distance_m > radio_horizon_m(from_height_m, to_height_m);
    l.demodulable = demodulable(sf, bw_hz, l.rssi_dbm);
    return l;
}

}  // namespace sim
