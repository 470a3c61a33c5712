/*
 * Judges whether a packet can be received and how it fares against an overlapping one, from
 * constant tables per spreading factor and a noise floor that follows the bandwidth. Nothing is
 * kept between calls. A spreading factor outside a table is clamped to its nearest entry, not
 * rejected.
 */
#include "sim/devices/sx1276_rf.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// SF6..SF12 at 125 kHz.
constexpr double SENSITIVITY_125K_DBM[7] = {-118, -123, -126, -129, -132, -133, -136};
constexpr double REQUIRED_SNR_DB[7] = {-5.0, -7.5, -10.0, -12.5, -15.0, -17.5, -20.0};

// Row: the wanted packet's SF7..12; column: the interferer's.
constexpr double GOURSAUD[6][6] = {
    {6, -16, -18, -19, -19, -20}, {-24, 6, -20, -22, -22, -22}, {-27, -27, 6, -23, -25, -25},
    {-30, -30, -30, 6, -26, -28}, {-33, -33, -33, -33, 6, -29}, {-36, -36, -36, -36, -36, 6},
};
constexpr double CROCE[6][6] = {
    {1, -8, -9, -9, -9, -9},      {-11, 1, -11, -12, -13, -13}, {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18}, {-22, -22, -21, -20, 1, -20}, {-25, -25, -25, -24, -23, 1},
};

int sf_row(int sf) { return std::clamp(sf, 6, 12) - 6; }
int matrix_row(int sf) { return std::clamp(sf, 7, 12) - 7; }

}  // namespace

double noise_floor_dbm(double bw_hz) { return -174.0 + 10.0 * std::log10(bw_hz) + NOISE_FIGURE_DB; }

double sensitivity_dbm(int sf, double bw_hz) {
    return SENSITIVITY_125K_DBM[sf_row(sf)] + 10.0 * std::log10(bw_hz / 125000.0);
}

double required_snr_db(int sf) { return REQUIRED_SNR_DB[sf_row(sf)]; }

bool demodulable(int sf, double bw_hz, double rx_dbm) {
    // At SF7 and 125 kHz the first test asks for -123 dBm and the second for about -124.5 dBm
    // (-117 - 7.5).
    return rx_dbm >= sensitivity_dbm(sf, bw_hz) && rx_dbm - noise_floor_dbm(bw_hz) >= required_snr_db(sf);
}

double reported_snr_db(double true_snr_db) {
    const double snr = std::pow(10.0, true_snr_db / 10.0), ceiling = std::pow(10.0, SNR_CEILING_DB / 10.0);
    // The reciprocals add like noise powers: 20 dB true gives 1 / (0.01 + 0.1) = 9.09, about 9.6
    // dB.
    return 10.0 * std::log10(1.0 / (1.0 / snr + 1.0 / ceiling));
}

const char* isolation_name(Isolation m) { return m == Isolation::Croce ? "croce" : "goursaud"; }

double isolation_db(Isolation m, int wanted_sf, int interferer_sf) {
    const auto& t = m == Isolation::Croce ? CROCE : GOURSAUD;
    // The argument order matters: under Goursaud, SF7 against SF12 gives -20 dB, SF12 against SF7
    // -36 dB.
    return t[matrix_row(wanted_sf)][matrix_row(interferer_sf)];
}

}  // namespace sim
