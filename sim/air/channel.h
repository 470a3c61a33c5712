// The physics of the radio channel between two boards: where they are, how
// much of the transmitted power arrives, whether the SX1276 can demodulate
// it, and whether one packet survives another on the air at the same time.
// Numbers from /work/shared/facts/radio-channel.md (SX1276 datasheet tables,
// Friis, Bor et al.'s built-up log-distance fit, Goursaud & Gorce's and
// Croce et al.'s isolation matrices).
//
// Heights: the boards' altitudes are taken as heights above a smooth earth
// (the radio horizon's model); a scenario that puts its ground station at
// 545 m above sea level on a plain gets the horizon of a 545 m mast.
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
// Over a smooth earth with standard refraction (k = 4/3):
// d = 4.12 km x (sqrt(h1 / m) + sqrt(h2 / m)); heights below 0 count as 0.
double radio_horizon_m(double h1_m, double h2_m);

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
};
// Without shadowing; distances below one metre count as one metre.
double log_distance_loss_db(double d_m, const LogDistance& m);

// ---- the channel of a run

struct ChannelSettings {
    enum class Model { Ideal, FreeSpace, LogDistance };
    // Unset: ideal, unless a board is given a position (then log-distance).
    std::optional<Model> model;
    LogDistance log_distance;
    Isolation isolation = Isolation::Goursaud;
};
const char* channel_model_name(ChannelSettings::Model);

// "ideal", "free-space", "log-distance" or
// "log-distance:d0=40,pl0=127.41,n=2.08,sigma=3.57" (any subset of the
// keys, any order): the model and its parameters; std::invalid_argument
// naming what is wrong and what is accepted otherwise.
ChannelSettings parse_channel(const std::string& text);
// What parse_channel accepts, for help texts and messages.
const char* channel_forms();

// What one packet looks like at one receiver.
struct Link {
    double distance_m = 0;
    double path_loss_db = 0;  // shadowing included
    double rssi_dbm = 0;      // received power
    double snr_db = 0;        // over the receiver's noise floor
    bool beyond_horizon = false;
    bool demodulable = true;
};
// tx_dbm + gains - path loss, and the verdicts; `shadow_db` is the
// shadowing draw for this copy (0 for free space and sigma 0).
Link link_between(const ChannelSettings& c, const GeoPosition& from, const GeoPosition& to, double tx_dbm,
                  double gains_dbi, double freq_hz, int sf, double bw_hz, double shadow_db);

}  // namespace sim
