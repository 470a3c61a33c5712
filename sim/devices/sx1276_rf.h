// The SX1276 receiver's radio figures (band 1, 862 .. 1020 MHz): its noise
// floor, sensitivity and demodulator SNR floor per spreading factor, and how
// well it rejects a packet on the air at the same time (the isolation
// matrices of Goursaud & Gorce 2015 and Croce et al. 2018). The numbers are
// the datasheet's and the papers', as /work/shared/facts/radio-channel.md
// restates them.
#pragma once

namespace sim {

constexpr double NOISE_FIGURE_DB = 6.0;
// -174 dBm/Hz + 10 log10(BW) + NF: -117 dBm at 125 kHz.
double noise_floor_dbm(double bw_hz);
// The datasheet's sensitivity for SF6..12 at 125 kHz (SF7: -123 dBm), 3 dB
// per doubling of the bandwidth.
double sensitivity_dbm(int sf, double bw_hz);
// The demodulator's SNR floor for SF6..12 (SF7: -7.5 dB).
double required_snr_db(int sf);
// A packet arriving with this power can be demodulated: at or above the
// sensitivity, and its SNR over the noise floor at or above the SNR floor.
bool demodulable(int sf, double bw_hz, double rx_dbm);

// The packet SNR the demodulator estimates for a true SNR over the noise
// floor: it follows the true SNR on weak signals and levels off on strong
// ones, as boards report (typical readings end near +10 dB, however strong
// the signal; the register itself would go to +31.75). Modelled as the
// estimator's own noise SNR_CEILING_DB below the signal:
// 1 / (1 / snr + 1 / ceiling), linear. 0 dB true reads -0.4 dB; 40 dB, +10.
constexpr double SNR_CEILING_DB = 10.0;
double reported_snr_db(double true_snr_db);

// The offset between a sender's and a receiver's carrier that the LoRa
// modem still demodulates: a quarter of the bandwidth either way (31.25 kHz
// at 125 kHz).
constexpr double FREQUENCY_TOLERANCE_OF_BW = 0.25;

// The preamble symbols the receiver needs to lock, counted back from the
// preamble's end: a stronger packet arriving earlier captures the receiver,
// one arriving later destroys the locked packet. FLoRa uses 6, LoRaSim 5;
// the earlier lock (6) is the harsher of the two.
constexpr int DEFAULT_LOCK_SYMBOLS = 6;

// Which published matrix decides whether a packet survives another.
enum class Isolation { Goursaud, Croce };
const char* isolation_name(Isolation);
// The signal-to-interference ratio (dB) a packet at `wanted_sf` needs over
// an interferer at `interferer_sf`, over the time they overlap. Both
// matrices cover SF7..12; SF6 is taken as SF7.
double isolation_db(Isolation m, int wanted_sf, int interferer_sf);

}  // namespace sim
