#include "sim/devices/atmosphere.h"

#include <cmath>
#include <cstddef>

namespace sim {
namespace {

constexpr double EARTH_RADIUS_M = 6'356'766.0;  // the standard's, for geopotential height
constexpr double SEA_LEVEL_PA = 101'325.0;
constexpr double SEA_LEVEL_K = 288.15;
constexpr double KELVIN = 273.15;
// g0 M0 / R*: 9.80665 x 0.0289644 / 8.31432 (the 1976 standard's constants), in K/m.
constexpr double G_M_OVER_R = 9.80665 * 0.0289644 / 8.31432;

struct Layer {
    double base_m;  // geopotential
    double lapse;   // K/m
};
// Troposphere, tropopause, stratosphere (two), stratopause, mesosphere (two).
constexpr Layer LAYERS[] = {{0, -0.0065},  {11'000, 0.0},     {20'000, 0.001}, {32'000, 0.0028},
                            {47'000, 0.0}, {51'000, -0.0028}, {71'000, -0.002}};
constexpr std::size_t N = sizeof LAYERS / sizeof LAYERS[0];

struct State {
    double kelvin, pascals;
};

// Along one layer from its base state to geopotential height h.
State climb(const Layer& l, State base, double h) {
    const double dh = h - l.base_m;
    if (l.lapse == 0.0) return {base.kelvin, base.pascals * std::exp(-G_M_OVER_R * dh / base.kelvin)};
    const double t = base.kelvin + l.lapse * dh;
    return {t, base.pascals * std::pow(t / base.kelvin, -G_M_OVER_R / l.lapse)};
}

State at(double geometric_m) {
    const double h = geopotential_m(geometric_m);
    State s{SEA_LEVEL_K, SEA_LEVEL_PA};
    for (std::size_t i = 0; i < N; ++i) {
        if (i + 1 == N || h < LAYERS[i + 1].base_m) return climb(LAYERS[i], s, h);
        s = climb(LAYERS[i], s, LAYERS[i + 1].base_m);
    }
    return s;
}

}  // namespace

double geopotential_m(double geometric_m) {
    return EARTH_RADIUS_M * geometric_m / (EARTH_RADIUS_M + geometric_m);
}

double isa_pressure_pa(double geometric_m) { return at(geometric_m).pascals; }

double isa_temperature_c(double geometric_m) { return at(geometric_m).kelvin - KELVIN; }

}  // namespace sim
