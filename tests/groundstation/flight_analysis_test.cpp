// The flight figures the page shows: the station's view of the balloon, the
// standard atmosphere, rates, burst, and the landing prediction against
// flights integrated here with a known drag law and wind.
#include "flight_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace groundstation {
namespace {

constexpr double METRES_PER_DEGREE = 6371008.8 * 3.14159265358979323846 / 180.0;

struct ViewCase {
    const char* name;
    GeoPoint station, target;
    double ground_m, bearing_deg, elevation_deg;
    double tolerance_m;
};

class StationViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StationViews, DistanceBearingAndElevation) {
    const ViewCase& c = GetParam();
    const StationView v = view_from(c.station, c.target);
    EXPECT_NEAR(v.ground_distance_m, c.ground_m, c.tolerance_m);
    if (c.ground_m > 0) {
        EXPECT_NEAR(v.bearing_deg, c.bearing_deg, 0.05);
    }
    EXPECT_NEAR(v.elevation_deg, c.elevation_deg, 0.05);
}

// Elevations worked out by hand on a sphere: the drop of the earth over d is
// d^2 / 2R, so a balloon at height H is seen at atan((H - d^2/2R) / d).
INSTANTIATE_TEST_SUITE_P(
    Geometry, StationViews,
    ::testing::Values(
        ViewCase{"north", {48, 11, 500}, {49, 11, 500}, METRES_PER_DEGREE, 0, -0.5, 1},
        ViewCase{"east_on_the_equator", {0, 10, 0}, {0, 11, 0}, METRES_PER_DEGREE, 90, -0.5, 1},
        ViewCase{"south_west", {48, 11, 0}, {47.99, 10.99, 0}, 1337.96, 213.79, -0.006, 2},
        ViewCase{"overhead", {48, 11, 500}, {48, 11, 1500}, 0, 0, 90, 0.01},
        ViewCase{"across_the_date_line", {0, 179.5, 0}, {0, -179.5, 0}, METRES_PER_DEGREE, 90, -0.5, 1},
        ViewCase{"balloon_at_30km_100km_off",
                 {48, 11, 0},
                 {48 + 100000 / METRES_PER_DEGREE, 11, 30000},
                 100000,
                 0,
                 16.21,
                 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(StandardAtmosphere, DensityAtTheLayerBoundaries) {
    // ICAO Doc 7488 / US Standard Atmosphere 1976 tables.
    const struct {
        double alt_m, rho;
    } table[] = {{0, 1.2250},       {5000, 0.73643},    {11000, 0.36392}, {20000, 0.088035},
                 {32000, 0.013225}, {47000, 0.0014275}, {-500, 1.2850}};
    for (const auto& row : table) EXPECT_NEAR(isa_density(row.alt_m) / row.rho, 1.0, 2e-3) << row.alt_m;
}

// A flight integrated in 1-s steps: a climb at a fixed rate to the burst
// height, then a parachute that falls at v0 (rho0 / rho)^k, in a steady wind;
// a fix every 4 s. Returns the fixes and the landing point.
struct Flown {
    std::vector<std::pair<double, GeoPoint>> fixes;
    GeoPoint landing;
    double landing_t = 0;
    std::size_t burst_index = 0;
};

Flown fly(double ground_m, double climb, double burst_m, double v0, double k, double wind_e, double wind_n) {
    Flown f;
    GeoPoint p{48.1173, 11.5167, ground_m};
    const double rho0 = isa_density(0);
    bool up = true;
    for (int s = 0;; ++s) {
        if (s % 4 == 0) f.fixes.emplace_back(double(s), p);
        if (up) {
            p.alt_m += climb;
            if (p.alt_m >= burst_m) {
                up = false;
                f.burst_index = f.fixes.size();
            }
        } else {
            p.alt_m -= v0 * std::pow(rho0 / isa_density(p.alt_m), k);
        }
        p.lat_deg += wind_n / METRES_PER_DEGREE;
        p.lon_deg += wind_e / (METRES_PER_DEGREE * std::cos(p.lat_deg * 3.14159265358979323846 / 180));
        if (!up && p.alt_m <= ground_m) {
            f.landing = p;
            f.landing_t = s + 1;
            return f;
        }
    }
}

double distance_m(const GeoPoint& a, const GeoPoint& b) { return view_from(a, b).ground_distance_m; }

TEST(FlightAnalysis, RatesMaximumAndBurst) {
    const Flown f = fly(545, 5.0, 6000, 6.0, 0.5, 4, 1);
    FlightAnalysis a;
    for (std::size_t i = 0; i < f.fixes.size(); ++i) {
        a.add(f.fixes[i].first, f.fixes[i].second);
        if (i == 100) {
            ASSERT_TRUE(a.vertical_rate());
            EXPECT_NEAR(*a.vertical_rate(), 5.0, 0.01);
            EXPECT_EQ(a.phase(), Phase::ascent);
            EXPECT_FALSE(a.burst());
        }
    }
    ASSERT_TRUE(a.burst());
    EXPECT_NEAR(a.burst()->alt_m, 6000, 20);
    EXPECT_NEAR(*a.max_altitude(), a.burst()->alt_m, 1e-9);
    EXPECT_EQ(a.phase(), Phase::descent);
    // Just above the ground the parachute falls near v0.
    EXPECT_NEAR(-*a.vertical_rate(), 6.0, 0.3);
}

TEST(FlightAnalysis, AFloatThatWobblesIsNoBurst) {
    FlightAnalysis a;
    double t = 0;
    for (; t < 400; t += 4) a.add(t, {48, 11, 545 + 5 * t});
    for (int i = 0; i < 200; ++i, t += 4) a.add(t, {48, 11, 2545 + ((i % 10) < 5 ? 20.0 : -20.0)});
    EXPECT_FALSE(a.burst());
    EXPECT_EQ(a.phase(), Phase::floating);
    EXPECT_FALSE(a.landing());
}

TEST(FlightAnalysis, LateOrRepeatedFixesAddNothing) {
    FlightAnalysis a;
    a.add(10, {48, 11, 600});
    a.add(14, {48, 11, 620});
    a.add(12, {48, 11, 9000});  // late
    a.add(14, {48, 11, 9000});  // repeated
    EXPECT_NEAR(*a.vertical_rate(), 5.0, 1e-9);
    EXPECT_NEAR(*a.max_altitude(), 620, 1e-9);
}

struct LandingCase {
    const char* name;
    double burst_m, v0, k, wind_e, wind_n;
    double within_m;  // the prediction's error at half-way down at the most
};

class Landings : public ::testing::TestWithParam<LandingCase> {};

// Predictions made all the way down: each lands within its own radius of the
// true landing, and from half-way down within the case's bound.
TEST_P(Landings, PredictedWhereTheFlightLands) {
    const LandingCase& c = GetParam();
    const Flown f = fly(545, 5.0, c.burst_m, c.v0, c.k, c.wind_e, c.wind_n);
    FlightAnalysis a(GeoPoint{48.1173, 11.5167, 547});
    const double half = 545 + (c.burst_m - 545) / 2;
    int predictions = 0, inside = 0;
    bool checked_half = false;
    for (std::size_t i = 0; i < f.fixes.size(); ++i) {
        a.add(f.fixes[i].first, f.fixes[i].second);
        if (i < f.burst_index + 10) {
            continue;
        }
        const auto p = a.landing();
        if (!p) continue;
        ++predictions;
        const double error = distance_m({p->lat_deg, p->lon_deg, 0}, f.landing);
        if (error <= p->radius_m) ++inside;
        if (!checked_half && f.fixes[i].second.alt_m <= half) {
            checked_half = true;
            EXPECT_LT(error, c.within_m) << "at " << f.fixes[i].second.alt_m << " m, radius " << p->radius_m;
            EXPECT_NEAR(p->t, f.landing_t, 0.05 * (f.landing_t - f.fixes[i].first) + 8);
        }
    }
    EXPECT_TRUE(checked_half);
    ASSERT_GT(predictions, 20);
    EXPECT_GE(inside, predictions * 9 / 10) << inside << " of " << predictions << " inside their radius";
}

INSTANTIATE_TEST_SUITE_P(
    Flights, Landings,
    ::testing::Values(LandingCase{"drag_from_30km_west_wind", 30000, 5.0, 0.5, 8, 0, 200},
                      LandingCase{"drag_from_12km_strong_wind", 12000, 6.0, 0.5, -15, 20, 200},
                      LandingCase{"steady_fall_calm", 3000, 5.0, 0.0, 0.5, 0.5, 50},
                      LandingCase{"steady_fall_from_20km", 20000, 5.0, 0.0, 5, -3, 50}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FlightAnalysis, NoPredictionBeforeTheDescentOrAfterLanding) {
    const Flown f = fly(545, 5.0, 3000, 5.0, 0.5, 3, 0);
    FlightAnalysis a;
    for (std::size_t i = 0; i < f.burst_index; ++i) {
        a.add(f.fixes[i].first, f.fixes[i].second);
        EXPECT_FALSE(a.landing()) << i;
    }
    for (std::size_t i = f.burst_index; i < f.fixes.size(); ++i) a.add(f.fixes[i].first, f.fixes[i].second);
    const double t = f.fixes.back().first;
    for (int s = 4; s <= 60; s += 4) a.add(t + s, {f.landing.lat_deg, f.landing.lon_deg, 545});
    EXPECT_EQ(a.phase(), Phase::landed);
    EXPECT_FALSE(a.landing());
}

}  // namespace
}  // namespace groundstation
