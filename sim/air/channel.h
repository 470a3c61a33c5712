// The physics of the radio channel between two boards: where they are, how
// much of the transmitted power arrives, whether the SX1276 can demodulate
// it, and whether one packet survives another on the air at the same time.
// Numbers from the SX1276 datasheet tables, Friis, Bor et al.'s built-up
// log-distance fit, Goursaud & Gorce's and Croce et al.'s isolation
// matrices, Gudmundson's shadowing correlation.
//
// Two figures of a board's place: its position (altitude above sea level),
// which distances are measured between, and its antenna's height above the
// ground under it, which the radio horizon uses. A board on a hill at 545 m
// with its antenna in a hand has the horizon of a 1.5 m mast, not of a 545 m
// one; two boards on a beach at 0 m or below still see each other.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/devices/gps_receiver.h"
#include "sim/devices/sx1276_rf.h"

namespace sim {

// ---- geometry

struct Ecef {
    double x, y, z;  // metres
};
// WGS-84 ellipsoid; the altitude is taken above it.
Ecef to_ecef(const GeoPosition& p);
// The straight line between two points, altitudes included.
double distance_m(const GeoPosition& a, const GeoPosition& b);
// Over a smooth earth with standard refraction (k = 4/3), the antennas'
// heights above the ground: d = 4.12 km x (sqrt(h1 / m) + sqrt(h2 / m));
// heights below 0 count as 0.
double radio_horizon_m(double h1_m, double h2_m);
// A board's antenna height when none is given: a hand's, on the ground.
constexpr double DEFAULT_HEIGHT_M = 1.5;

// ---- path loss

// FSPL = 20 log10(d / 1 m) + 20 log10(f / 1 Hz) - 147.55; distances below
// one metre count as one metre (the far field starts there at these
// frequencies, and log10(0) is not a loss).
double free_space_loss_db(double d_m, double freq_hz);

struct LogDistance {     // PL(d) = PL(d0) + 10 n log10(d / d0) + X_sigma
    double d0_m = 40.0;  // Bor et al. 2016, Lancaster, 868 MHz
    double pl0_db = 127.41;
    double n = 2.08;
    double sigma_db = 0.0;  // shadowing; 0 as in LoRaSim (the paper measured 3.57)
    // Shadowing is the path's: drawn once for a pair of boards, and
    // correlated as either moves, exp(-moved / decorrelation) (Gudmundson
    // 1991); 50 m is 3GPP TR 38.901's urban-macro NLOS figure.
    double decorrelation_m = 50.0;
};
// Without shadowing; distances below one metre count as one metre.
double log_distance_loss_db(double d_m, const LogDistance& m);

// ---- the channel of a run

// Fast fading, drawn for every copy of every packet on top of the path's
// loss: none, Rayleigh (no direct path: the power gain is exponential with
// mean 1), or Rician with K, the direct path's power over the scattered
// power's (linear; K = 0 is Rayleigh).
struct Fading {
    enum class Kind { None, Rayleigh, Rician };
    Kind kind = Kind::None;
    double k = 0;
};

struct ChannelSettings {
    enum class Model { Ideal, FreeSpace, LogDistance };
    // Unset: ideal, unless a board is given a position (then log-distance).
    std::optional<Model> model;
    LogDistance log_distance;
    Isolation isolation = Isolation::Goursaud;
    Fading fading;
    int lock_symbols = DEFAULT_LOCK_SYMBOLS;
};
const char* channel_model_name(ChannelSettings::Model);

// ---- crystals

// The SX1276's carrier comes from a 32 MHz crystal; common parts are within
// +-10 ppm, so two boards' carriers differ by up to 20 ppm (18.3 kHz at
// 915 MHz), inside the modem's quarter-bandwidth tolerance at 125 kHz.
constexpr double CRYSTAL_TOLERANCE_PPM = 10.0;
// A board's radio crystal error when none is given: a fixed value from its
// name, within the tolerance (same name, same error).
double default_radio_ppm(const std::string& board);

// ---- fading and shadowing draws

// A standard normal draw and a fast-fading gain (dB; 0 for none), each a
// function of the seed and of what it is for (`key`, `n`): the same in every
// run with that seed whatever else the run draws, on every platform.
double normal_draw(std::uint64_t seed, const std::string& key, std::uint64_t n);
double fading_db(const Fading& f, std::uint64_t seed, const std::string& key, std::uint64_t n);

// What one packet looks like at one receiver.
struct Link {
    double distance_m = 0;
    double path_loss_db = 0;  // shadowing included, fast fading not
    double fading_db = 0;     // this copy's fast fading (a gain: below 0 is a fade)
    double rssi_dbm = 0;      // received power
    double snr_db = 0;        // as the receiver estimates it (reported_snr_db)
    bool beyond_horizon = false;
    bool demodulable = true;
};
// tx_dbm + gains - path loss + fading, and the verdicts; `shadow_db` is the
// path's shadowing (0 for free space and sigma 0), the heights are the two
// antennas' above their ground.
Link link_between(const ChannelSettings& c, const GeoPosition& from, const GeoPosition& to,
                  double from_height_m, double to_height_m, double tx_dbm, double gains_dbi, double freq_hz,
                  int sf, double bw_hz, double shadow_db, double fade_db);

}  // namespace sim
