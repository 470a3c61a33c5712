// The physical channel: distances between positions, path loss against the
// formulas, where a link ends (sensitivity, radio horizon), and what two
// packets on the air at once leave at a receiver (capture, the preamble-lock
// timing rule, SF isolation), through the Air and the radios' registers.
#include "sim/air/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/base/format.h"
#include "sim/board/board.h"
#include "support/firmware_bus.h"
#include "support/lora_packet.h"

namespace {

using namespace sim;
using R = Sx1276;

constexpr double F_HZ = 915e6;

// --------------------------------------------------------- geometry --

struct DistanceCase {
    const char* name;
    GeoPosition a, b;
    double metres, tolerance;
};
class Distances : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(Distances, AreStraightLinesThroughTheEllipsoid) {
    const DistanceCase& c = GetParam();
    EXPECT_NEAR(distance_m(c.a, c.b), c.metres, c.tolerance);
    EXPECT_NEAR(distance_m(c.b, c.a), c.metres, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Wgs84, Distances,
    ::testing::Values(
        // Straight up: the altitude difference.
        DistanceCase{"vertical", {48.1, 11.5, 500}, {48.1, 11.5, 2000}, 1500, 1e-6},
        // On the equator the ellipsoid's radius is a: chord 2 a sin(0.5 deg).
        DistanceCase{
            "equator_one_degree", {0, 0, 0}, {0, 1, 0}, 2 * 6378137.0 * std::sin(0.5 * M_PI / 180), 1e-3},
        // Pole to pole: twice the semi-minor axis b = a (1 - f).
        DistanceCase{"pole_to_pole", {90, 0, 0}, {-90, 0, 0}, 2 * 6378137.0 * (1 - 1 / 298.257223563), 1e-3},
        DistanceCase{"same_place", {-33.86, 151.21, 40}, {-33.86, 151.21, 40}, 0, 1e-6}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------- path loss --

struct LossCase {
    const char* name;
    ChannelSettings::Model model;
    double metres;
};
class ReceivedPower : public ::testing::TestWithParam<LossCase> {};

// 17 dBm from a point straight below the receiver: the received power is 17
// dBm less the loss the formula gives at that distance.
TEST_P(ReceivedPower, FollowsTheFormula) {
    const LossCase& c = GetParam();
    ChannelSettings ch;
    ch.model = c.model;
    const GeoPosition ground{48.1, 11.5, 2}, up{48.1, 11.5, 2 + c.metres};
    const double formula = c.model == ChannelSettings::Model::FreeSpace
                               ? 20 * std::log10(c.metres) + 20 * std::log10(F_HZ) - 147.55
                               : 127.41 + 10 * 2.08 * std::log10(c.metres / 40);
    const Link l = link_between(ch, ground, up, 1.5, 1.5 + c.metres, 17, 0, F_HZ, 7, 125000, 0, 0);
    EXPECT_NEAR(l.distance_m, c.metres, 1e-6);
    EXPECT_NEAR(l.rssi_dbm, 17 - formula, 0.5);
    EXPECT_NEAR(l.snr_db, reported_snr_db(l.rssi_dbm - (-174 + 10 * std::log10(125000.0) + 6)), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ReceivedPower,
    ::testing::Values(LossCase{"free_space_10m", ChannelSettings::Model::FreeSpace, 10},
                      LossCase{"free_space_1km", ChannelSettings::Model::FreeSpace, 1000},
                      LossCase{"free_space_50km", ChannelSettings::Model::FreeSpace, 50000},
                      LossCase{"log_distance_d0", ChannelSettings::Model::LogDistance, 40},
                      LossCase{"log_distance_100m", ChannelSettings::Model::LogDistance, 100},
                      LossCase{"log_distance_1km", ChannelSettings::Model::LogDistance, 1000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PathLoss, FreeSpaceAtOneKilometreIsTheFactSheetsFigure) {
    EXPECT_NEAR(free_space_loss_db(1000, 915e6), 91.7, 0.05);
}

TEST(RadioHorizon, FollowsTheAntennasHeightsAboveTheGround) {
    EXPECT_NEAR(radio_horizon_m(1500, 2), 165e3, 0.01 * 165e3);  // a balloon seen from a 2 m mast
    EXPECT_NEAR(radio_horizon_m(1.5, 1.5), 10.09e3, 10);         // two hand-held boards
    EXPECT_NEAR(radio_horizon_m(2, 2), 11.65e3, 10);
    EXPECT_EQ(radio_horizon_m(-5, 0), 0.0);
}

// ---------------------------------------------- the air and radios --

// Receivers on the firmware's channel (915 MHz, 125 kHz), each in RX
// continuous at its own SF; senders are names at positions (no board needed
// to put a packet on the air).
class PhysicalChannel : public ::testing::Test {
protected:
    void SetUp() override {}

    void make(ChannelSettings::Model model, Isolation isolation = Isolation::Goursaud,
              const std::vector<std::pair<std::string, int>>& receivers = {{"rx", 7}}) {
        AirSettings s;
        s.seed = seed;
        s.channel = channel;
        s.channel.model = model;
        s.channel.isolation = isolation;
        air = std::make_unique<Air>(s);
        air->locate = [this](const std::string& board, Time) -> std::optional<GeoPosition> {
            const auto it = places.find(board);
            if (it == places.end()) return std::nullopt;
            return it->second;
        };
        air->height_of = [this](const std::string& board, Time) {
            const auto it = heights.find(board);
            return it == heights.end() ? DEFAULT_HEIGHT_M : it->second;
        };
        for (const auto& [name, sf] : receivers) {
            boards.push_back(std::make_unique<Board>(Clocks{}, name));
            Board& b = *boards.back();
            simtest::FirmwareBus bus(b);
            bus.begin_lora();
            bus.write_reg(R::RegModemConfig2, static_cast<std::uint8_t>(sf << 4));
            bus.write_reg(R::RegFifoRxBaseAddr, 0x00);
            bus.write_reg(R::RegOpMode, 0x85);  // RX continuous
            air->attach(&b.radio());
            places[name] = GROUND;
            ASSERT_LT(b.scheduler().now(), BASE) << "the receivers listen before the first packet";
        }
        air->on_complete = [this](const Air::Report& r) { reports[r.sent.id] = r; };
    }

    // A 10-byte packet from `from` at BASE + `start` (on the receivers' clocks).
    std::uint64_t send(const std::string& from, Time start, int sf = 7, int power = 17) {
        LoraPacket p =
            simtest::channel_packet(BASE + start, {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, false);
        p.from = from;
        p.frf = 0xE4C000;
        p.sf = sf;
        p.power_dbm = power;
        p.airtime = Sx1276::time_on_air(sf, 125000, 1, 8, true, false, false, 10);
        return air->transmit(p);
    }
    void run_to(Time t) {
        for (auto& b : boards) b->scheduler().advance_to(BASE + t);
    }
    // What became of packet `id` at `board`.
    const Air::Reception& at(std::uint64_t id, const std::string& board) {
        static const Air::Reception none{"", RxOutcome::Absent, false, "", std::nullopt};
        const auto it = reports.find(id);
        if (it == reports.end()) {
            ADD_FAILURE() << "packet " << id << " has no report";
            return none;
        }
        for (const Air::Reception& r : it->second.receptions)
            if (r.board == board) return r;
        ADD_FAILURE() << "packet " << id << " has no outcome at " << board;
        return none;
    }
    const Link& link(std::uint64_t id, const std::string& board) {
        for (const Air::LinkTo& l : reports.at(id).links)
            if (l.board == board) return l.link;
        throw std::logic_error("no link to " + board);
    }
    Board& board(const std::string& name) {
        for (auto& b : boards)
            if (b->name() == name) return *b;
        throw std::logic_error("no board " + name);
    }

    static constexpr Time BASE = 100 * MS;  // the receivers are in RX by then
    static constexpr GeoPosition GROUND{48.1, 11.5, 2};
    static GeoPosition above(double metres) {
        return {GROUND.lat_deg, GROUND.lon_deg, GROUND.alt_m + metres};
    }
    static GeoPosition east_of(const GeoPosition& p, double metres) {
        return {p.lat_deg, p.lon_deg + metres / (111320.0 * std::cos(p.lat_deg * M_PI / 180)), p.alt_m};
    }

    std::unique_ptr<Air> air;
    std::vector<std::unique_ptr<Board>> boards;
    std::map<std::string, GeoPosition> places;
    std::map<std::string, double> heights;  // unset: the air's default
    ChannelSettings channel;                // what make() does not set: shadowing, fading, the lock
    std::uint64_t seed = 1;
    std::map<std::uint64_t, Air::Report> reports;
};

// -------------------------------------------------- where links end --

struct RangeCase {
    const char* name;
    ChannelSettings::Model model;
    double predicted_m;  // where 17 dBm less the loss reaches SF7's -123 dBm
};
class LinkRange : public PhysicalChannel, public ::testing::WithParamInterface<RangeCase> {};

// One packet a second from ever further away, in steps of 0.5 % of the
// prediction: the last one received and the first one missed bracket it.
TEST_P(LinkRange, EndsWhereTheLinkBudgetSays) {
    const RangeCase& c = GetParam();
    make(c.model);
    double last_received = 0, first_missed = 0;
    for (int i = 0; i < 40; ++i) {
        const double d = c.predicted_m * (0.9 + 0.005 * i);
        places["far"] = above(d);
        heights["far"] = d;  // straight up: well inside the horizon
        const std::uint64_t id = send("far", Time(i) * SEC);
        run_to(Time(i) * SEC + 500 * MS);
        const RxOutcome o = at(id, "rx").outcome;
        if (o == RxOutcome::Received) {
            EXPECT_EQ(first_missed, 0)
                << "received at " << d << " m after a miss at " << first_missed << " m";
            last_received = d;
        } else {
            EXPECT_EQ(o, RxOutcome::BelowSensitivity) << d << " m";
            if (first_missed == 0) first_missed = d;
        }
    }
    EXPECT_NEAR(last_received, c.predicted_m, 0.02 * c.predicted_m);
    EXPECT_NEAR(first_missed, c.predicted_m, 0.02 * c.predicted_m);
}

INSTANTIATE_TEST_SUITE_P(Sf7At17dBm, LinkRange,
                         ::testing::Values(
                             // 140 dB of budget: free space 10^((140 + 147.55 - 20 log10(915e6)) / 20).
                             RangeCase{"free_space", ChannelSettings::Model::FreeSpace,
                                       std::pow(10.0, (140 + 147.55 - 20 * std::log10(F_HZ)) / 20)},
                             // Bor et al.: 40 m x 10^((140 - 127.41) / 20.8), about 161 m.
                             RangeCase{"log_distance", ChannelSettings::Model::LogDistance,
                                       40 * std::pow(10.0, (140 - 127.41) / 20.8)}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PhysicalChannel, BalloonAt1500mDropsBeyondTheHorizonOfAStationAt2m) {
    make(ChannelSettings::Model::FreeSpace);
    const double horizon = 4120 * (std::sqrt(1500.0) + std::sqrt(2.0));
    struct Step {
        double km;
        RxOutcome outcome;
    };
    const Step steps[] = {{150, RxOutcome::Received},
                          {horizon / 1000 - 0.5, RxOutcome::Received},
                          {horizon / 1000 + 0.5, RxOutcome::BeyondHorizon},
                          {200, RxOutcome::BeyondHorizon}};
    int i = 0;
    for (const Step& s : steps) {
        // Along the equator's latitude band: degrees of longitude for the
        // ground distance, at 1,500 m.
        places["rx"] = GeoPosition{0, 0, 2};
        places["balloon"] = GeoPosition{0, s.km * 1000 / (6378137.0 * M_PI / 180), 1500};
        heights["rx"] = 2;
        heights["balloon"] = 1500;
        const std::uint64_t id = send("balloon", Time(i) * SEC);
        run_to(Time(i) * SEC + 500 * MS);
        EXPECT_EQ(at(id, "rx").outcome, s.outcome) << s.km << " km, " << link(id, "rx").distance_m << " m";
        EXPECT_EQ(link(id, "rx").beyond_horizon, s.outcome == RxOutcome::BeyondHorizon);
        ++i;
    }
}

TEST_F(PhysicalChannel, AntennaGainsAddToTheBudget) {
    make(ChannelSettings::Model::FreeSpace);
    places["far"] = above(1000);
    const std::uint64_t plain = send("far", 0);
    run_to(500 * MS);
    air->set_antenna_gain("far", 2.5);
    air->set_antenna_gain("rx", 3);
    const std::uint64_t gained = send("far", SEC);
    run_to(SEC + 500 * MS);
    EXPECT_NEAR(link(gained, "rx").rssi_dbm - link(plain, "rx").rssi_dbm, 5.5, 1e-9);
}

// Boards on the ground or at sea level: the horizon is that of their
// antennas' heights above the ground, whatever the altitude of the ground.
struct HorizonCase {
    const char* name;
    double ground_m;  // both boards' ground, above sea level
    double height_m;  // both antennas, above it
    double apart_m;   // along the ground
    RxOutcome outcome;
};
class HorizonOfHeights : public PhysicalChannel, public ::testing::WithParamInterface<HorizonCase> {};

TEST_P(HorizonOfHeights, DecidesWhoSeesWhom) {
    const HorizonCase& c = GetParam();
    make(ChannelSettings::Model::FreeSpace);
    places["rx"] = GeoPosition{0, 0, c.ground_m + c.height_m};
    places["tx"] = east_of(places["rx"], c.apart_m);
    heights["rx"] = heights["tx"] = c.height_m;
    const std::uint64_t id = send("tx", 0);
    run_to(500 * MS);
    EXPECT_EQ(at(id, "rx").outcome, c.outcome) << rx_outcome_name(at(id, "rx").outcome);
    EXPECT_EQ(link(id, "rx").beyond_horizon, c.outcome == RxOutcome::BeyondHorizon);
}

INSTANTIATE_TEST_SUITE_P(
    Grounds, HorizonOfHeights,
    ::testing::Values(HorizonCase{"sea_level_11m", 0, 1.5, 11, RxOutcome::Received},
                      HorizonCase{"below_sea_level_11m", -2, 1.5, 11, RxOutcome::Received},
                      // 4.12 km x (sqrt(1.5) + sqrt(1.5)) = 10.09 km, on 545 m ground as anywhere.
                      HorizonCase{"hands_on_a_545m_plain_10km", 545, 1.5, 10000, RxOutcome::Received},
                      HorizonCase{"hands_on_a_545m_plain_10_2km", 545, 1.5, 10200, RxOutcome::BeyondHorizon},
                      HorizonCase{"masts_of_2m_11_6km", 545, 2, 11600, RxOutcome::Received},
                      HorizonCase{"masts_of_2m_11_7km", 545, 2, 11700, RxOutcome::BeyondHorizon}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------- shadowing --

// Bor et al.'s built-up fit with its measured sigma; the shadowing of a path
// is the path loss less the fit's.
constexpr double BOR_SIGMA_DB = 3.57;
double shadowing_of(const Link& l) {
    return l.path_loss_db - log_distance_loss_db(l.distance_m, LogDistance{});
}

TEST_F(PhysicalChannel, ShadowingOfAFixedPairIsTheSameForEveryPacket) {
    channel.log_distance.sigma_db = BOR_SIGMA_DB;
    make(ChannelSettings::Model::LogDistance);
    places["tx"] = above(160);
    std::vector<double> loss;
    std::vector<RxOutcome> outcomes;
    for (int i = 0; i < 100; ++i) {  // ten minutes, a packet every 6 s
        const std::uint64_t id = send("tx", Time(i) * 6 * SEC);
        run_to(Time(i) * 6 * SEC + 500 * MS);
        loss.push_back(link(id, "rx").path_loss_db);
        outcomes.push_back(at(id, "rx").outcome);
    }
    EXPECT_NE(shadowing_of(link(1, "rx")), 0.0) << "the pair has a draw of its own";
    for (std::size_t i = 1; i < loss.size(); ++i) {
        EXPECT_EQ(loss[i], loss[0]) << "packet " << i;
        EXPECT_EQ(outcomes[i], outcomes[0]) << "packet " << i << ": a fixed pair holds or fails steadily";
    }
}

// Many pairs at the same distance: their draws spread as the model's normal
// distribution; a seed gives the same ones again, another seed others.
TEST_F(PhysicalChannel, ShadowingOfManyPairsSpreadsWithSigmaAndFollowsTheSeed) {
    auto draws = [this](std::uint64_t s) {
        seed = s;
        channel.log_distance.sigma_db = BOR_SIGMA_DB;
        boards.clear();
        reports.clear();
        make(ChannelSettings::Model::LogDistance);
        std::vector<double> out;
        for (int i = 0; i < 300; ++i) {
            const std::string tx = "tx" + std::to_string(i);
            places[tx] = above(100);
            const std::uint64_t id = send(tx, Time(i) * 100 * MS);
            run_to(Time(i) * 100 * MS + 60 * MS);
            out.push_back(shadowing_of(link(id, "rx")));
        }
        return out;
    };
    const std::vector<double> a = draws(7);
    double sum = 0, squares = 0;
    for (double x : a) {
        sum += x;
        squares += x * x;
    }
    const double mean = sum / a.size(), sd = std::sqrt(squares / a.size() - mean * mean);
    // Three standard errors: sigma / sqrt(300) for the mean, sigma / sqrt(600) for the spread.
    EXPECT_NEAR(mean, 0, 0.62);
    EXPECT_NEAR(sd, BOR_SIGMA_DB, 0.44);
    EXPECT_EQ(draws(7), a) << "same seed, same shadowing";
    EXPECT_NE(draws(8), a) << "another seed, other shadowing";
}

// A board that moves keeps exp(-moved / 50 m) of its path's draw
// (Gudmundson): the correlation over many pairs before and after the move.
struct MoveCase {
    const char* name;
    double moved_m, correlation, tolerance;
};
class ShadowingWhenMoving : public PhysicalChannel, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ShadowingWhenMoving, IsCorrelatedOverTheDecorrelationDistance) {
    const MoveCase& c = GetParam();
    channel.log_distance.sigma_db = BOR_SIGMA_DB;
    make(ChannelSettings::Model::LogDistance);
    const int pairs = 400;
    std::vector<double> before, after;
    for (int i = 0; i < pairs; ++i) {
        const std::string tx = "tx" + std::to_string(i);
        places[tx] = east_of(GROUND, 100);
        const std::uint64_t first = send(tx, Time(2 * i) * 100 * MS);
        run_to(Time(2 * i) * 100 * MS + 60 * MS);
        places[tx] = east_of(places[tx], c.moved_m);
        const std::uint64_t second = send(tx, Time(2 * i + 1) * 100 * MS);
        run_to(Time(2 * i + 1) * 100 * MS + 60 * MS);
        before.push_back(shadowing_of(link(first, "rx")));
        after.push_back(shadowing_of(link(second, "rx")));
    }
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int i = 0; i < pairs; ++i) {
        sa += before[i];
        sb += after[i];
        saa += before[i] * before[i];
        sbb += after[i] * after[i];
        sab += before[i] * after[i];
    }
    const double n = pairs;
    const double r =
        (sab / n - sa / n * sb / n) / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
    EXPECT_NEAR(r, c.correlation, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Gudmundson, ShadowingWhenMoving,
                         ::testing::Values(MoveCase{"half_a_metre", 0.5, std::exp(-0.5 / 50), 0.02},
                                           MoveCase{"one_decorrelation_distance", 50, std::exp(-1.0), 0.12},
                                           MoveCase{"ten_of_them", 500, 0, 0.15}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------- fast fading --

// Rayleigh fading on a fixed pair: the path loss stays, the received power
// of each packet is the path's times an exponentially distributed gain of
// mean 1. Kolmogorov-Smirnov against that distribution, at the 1 % level.
TEST_F(PhysicalChannel, RayleighFadingSpreadsEachPacketsPowerAsTheDistribution) {
    channel.fading.kind = Fading::Kind::Rayleigh;
    make(ChannelSettings::Model::FreeSpace);
    places["tx"] = above(100);
    const int n = 1000;
    std::vector<double> gains;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = send("tx", Time(i) * 100 * MS);
        run_to(Time(i) * 100 * MS + 60 * MS);
        const Link& l = link(id, "rx");
        EXPECT_NEAR(l.path_loss_db, free_space_loss_db(100, F_HZ), 1e-9) << "the path loss stays";
        EXPECT_NEAR(l.rssi_dbm, 17 - l.path_loss_db + l.fading_db, 1e-9);
        gains.push_back(std::pow(10.0, l.fading_db / 10));
    }
    std::sort(gains.begin(), gains.end());
    double d = 0;
    for (int i = 0; i < n; ++i) {
        const double cdf = 1 - std::exp(-gains[i]);
        d = std::max({d, std::fabs(cdf - double(i) / n), std::fabs(cdf - double(i + 1) / n)});
    }
    EXPECT_LT(d, 1.63 / std::sqrt(double(n))) << "KS distance from the exponential distribution";
}

// Rician: the gain's mean is 1 and its variance (2K + 1) / (K + 1)^2 (K = 0
// is Rayleigh's 1); the draws are the seed's and the key's.
struct RicianCase {
    const char* name;
    double k;
};
class RicianFading : public ::testing::TestWithParam<RicianCase> {};

TEST_P(RicianFading, HasTheDistributionsMoments) {
    const double k = GetParam().k;
    const Fading f{k == 0 ? Fading::Kind::Rayleigh : Fading::Kind::Rician, k};
    const int n = 20000;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; ++i) {
        const double g = std::pow(10.0, fading_db(f, 3, "fading rx", std::uint64_t(i)) / 10);
        sum += g;
        squares += g * g;
    }
    const double mean = sum / n, variance = squares / n - mean * mean;
    const double expected = (2 * k + 1) / ((k + 1) * (k + 1));
    EXPECT_NEAR(mean, 1, 4 * std::sqrt(expected / n));
    EXPECT_NEAR(variance, expected, 0.1 * expected);
    EXPECT_EQ(fading_db(f, 3, "fading rx", 5), fading_db(f, 3, "fading rx", 5));
    EXPECT_NE(fading_db(f, 3, "fading rx", 5), fading_db(f, 4, "fading rx", 5));
}

INSTANTIATE_TEST_SUITE_P(K, RicianFading,
                         ::testing::Values(RicianCase{"rayleigh", 0}, RicianCase{"k3", 3},
                                           RicianCase{"k10", 10}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Fading, NoneLeavesThePowerAlone) { EXPECT_EQ(fading_db(Fading{}, 3, "fading rx", 1), 0.0); }

// ------------------------------------------------------ two at once --

struct CaptureCase {
    const char* name;
    Isolation isolation;
    double weak_gain_dbi;  // the weak sender's antenna: its power below the strong one's
    int weak_sf, strong_sf;
    double
        strong_after_symbols;  // the strong one starts this many SF7 symbols after the weak one (< 0: before)
    RxOutcome weak_at_rx7, strong_at_rx7;  // at the SF7 receiver
    const char* weak_lost_to;              // its "lost_to" there: a board, "" for null, nullptr: no collision
};
class Capture : public PhysicalChannel, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, DecidesByPowerTimingAndSf) {
    const CaptureCase& c = GetParam();
    make(ChannelSettings::Model::FreeSpace, c.isolation, {{"rx7", 7}, {"rx8", 8}});
    places["weak"] = above(100);
    places["strong"] = above(100);
    air->set_antenna_gain("weak", -c.weak_gain_dbi);
    const Time t0 = 10 * MS;
    const Time ts = 1024 * US;
    const Time strong_start = Time(double(t0) + c.strong_after_symbols * double(ts));
    std::uint64_t weak = 0, strong = 0;
    if (strong_start < t0) {
        strong = send("strong", strong_start, c.strong_sf);
        weak = send("weak", t0, c.weak_sf);
    } else {
        weak = send("weak", t0, c.weak_sf);
        strong = send("strong", strong_start, c.strong_sf);
    }
    run_to(SEC);
    EXPECT_EQ(at(weak, "rx7").outcome, c.weak_at_rx7) << rx_outcome_name(at(weak, "rx7").outcome);
    EXPECT_EQ(at(strong, "rx7").outcome, c.strong_at_rx7) << rx_outcome_name(at(strong, "rx7").outcome);
    const Air::Reception& w = at(weak, "rx7");
    if (c.weak_lost_to) {
        ASSERT_TRUE(w.loss.has_value());
        EXPECT_EQ(w.loss->lost_to.value_or(""), c.weak_lost_to);
        if (c.strong_after_symbols == 0 && c.weak_sf == c.strong_sf) {  // the whole packet overlapped
            EXPECT_NEAR(w.loss->sir_db, -c.weak_gain_dbi, 0.05);
        }
        EXPECT_LT(w.loss->sir_db, 0) << "the weak one is below the strong one";
    } else {
        EXPECT_FALSE(w.loss.has_value());
    }
    if (c.weak_sf == 7 && c.weak_at_rx7 == RxOutcome::Received) {
        // What the firmware reads back for it.
        const double rssi = link(weak, "rx7").rssi_dbm;
        EXPECT_NEAR(board("rx7").radio().reg(R::RegPktRssiValue) - 157.0, rssi, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoSenders, Capture,
    ::testing::Values(
        // Same SF, 10 dB apart, starting together: the stronger clears 6 dB.
        CaptureCase{"ten_db_together", Isolation::Goursaud, 10, 7, 7, 0, RxOutcome::Collision,
                    RxOutcome::Received, "strong"},
        // The stronger first, the weaker after the lock: the stronger stays.
        CaptureCase{"ten_db_stronger_first", Isolation::Goursaud, 10, 7, 7, -3, RxOutcome::Collision,
                    RxOutcome::Received, "strong"},
        // The stronger during the weaker's preamble (before the lock): it captures.
        CaptureCase{"ten_db_stronger_in_the_preamble", Isolation::Goursaud, 10, 7, 7, 0.5,
                    RxOutcome::Collision, RxOutcome::Received, "strong"},
        // The stronger after the weaker's preamble lock: both lost.
        CaptureCase{"ten_db_stronger_after_the_lock", Isolation::Goursaud, 10, 7, 7, 8, RxOutcome::Collision,
                    RxOutcome::Collision, ""},
        // 3 dB apart: below Goursaud's 6 dB both are lost, above Croce's 1 dB the stronger stays.
        CaptureCase{"three_db_goursaud", Isolation::Goursaud, 3, 7, 7, 0, RxOutcome::Collision,
                    RxOutcome::Collision, ""},
        CaptureCase{"three_db_croce", Isolation::Croce, 3, 7, 7, 0, RxOutcome::Collision, RxOutcome::Received,
                    "strong"},
        // Different SFs, 10 dB apart: SF7 wanted over an SF8 interferer needs
        // -16 dB (Goursaud), so the weak SF7 one survives at the SF7
        // receiver; the SF8 one is on another SF there.
        CaptureCase{"sf7_under_sf8_ten_db", Isolation::Goursaud, 10, 7, 8, 0, RxOutcome::Received,
                    RxOutcome::OtherChannel, nullptr},
        // 20 dB apart: past -16 dB, the SF7 one is lost (nothing else received at that receiver).
        CaptureCase{"sf7_under_sf8_twenty_db", Isolation::Goursaud, 20, 7, 8, 0, RxOutcome::Collision,
                    RxOutcome::OtherChannel, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A stronger packet 2, 6 or 11 ms into a weaker one's 12.5 ms preamble (8 +
// 4.25 symbols of 1.024 ms at SF7): before the lock, 6 symbols before the
// preamble's end by default (6.4 ms in), it captures the receiver; after
// it, both are lost.
struct LockCase {
    const char* name;
    int lock_symbols;
    double stronger_db, after_ms;
    bool captured;
};
class CaptureByTiming : public PhysicalChannel, public ::testing::WithParamInterface<LockCase> {};

TEST_P(CaptureByTiming, FollowsTheLockPoint) {
    const LockCase& c = GetParam();
    channel.lock_symbols = c.lock_symbols;
    make(ChannelSettings::Model::FreeSpace);
    places["weak"] = above(100);
    places["strong"] = above(100);
    air->set_antenna_gain("weak", -c.stronger_db);
    const std::uint64_t weak = send("weak", 10 * MS);
    const std::uint64_t strong = send("strong", 10 * MS + Time(c.after_ms * double(MS)));
    run_to(SEC);
    const Air::Reception& w = at(weak, "rx");
    EXPECT_EQ(w.outcome, RxOutcome::Collision) << rx_outcome_name(w.outcome);
    ASSERT_TRUE(w.loss.has_value());
    EXPECT_EQ(w.loss->lost_to.value_or(""), c.captured ? "strong" : "");
    EXPECT_EQ(at(strong, "rx").outcome, c.captured ? RxOutcome::Received : RxOutcome::Collision)
        << rx_outcome_name(at(strong, "rx").outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Preamble, CaptureByTiming,
    ::testing::Values(LockCase{"six_db_at_2ms", DEFAULT_LOCK_SYMBOLS, 6, 2, true},
                      LockCase{"six_db_at_6ms", DEFAULT_LOCK_SYMBOLS, 6, 6, true},
                      LockCase{"six_db_at_11ms", DEFAULT_LOCK_SYMBOLS, 6, 11, false},
                      LockCase{"ten_db_at_2ms", DEFAULT_LOCK_SYMBOLS, 10, 2, true},
                      LockCase{"ten_db_at_6ms", DEFAULT_LOCK_SYMBOLS, 10, 6, true},
                      LockCase{"ten_db_at_11ms", DEFAULT_LOCK_SYMBOLS, 10, 11, false},
                      // 7 ms: past FLoRa's lock (6.4 ms), before LoRaSim's (5 symbols: 7.4 ms).
                      LockCase{"ten_db_at_7ms_locked_at_6", 6, 10, 7, false},
                      LockCase{"ten_db_at_7ms_locked_at_5", 5, 10, 7, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PhysicalChannel, DifferentSfsBothArriveWhereTheMatrixSays) {
    // Equal power, SF7 and SF8 at the same time: each receiver gets its own.
    make(ChannelSettings::Model::FreeSpace, Isolation::Goursaud, {{"rx7", 7}, {"rx8", 8}});
    places["a"] = above(100);
    places["b"] = above(100);
    const std::uint64_t a = send("a", 10 * MS, 7), b = send("b", 10 * MS, 8);
    run_to(SEC);
    EXPECT_EQ(at(a, "rx7").outcome, RxOutcome::Received);
    EXPECT_EQ(at(b, "rx8").outcome, RxOutcome::Received);
    EXPECT_EQ(at(a, "rx8").outcome, RxOutcome::OtherChannel);
    EXPECT_EQ(at(b, "rx7").outcome, RxOutcome::OtherChannel);
    // SF8 over a 20 dB stronger SF7 packet: -20 dB against Goursaud's -24: it survives.
    air->set_antenna_gain("b", -20);
    const std::uint64_t c = send("a", 2 * SEC, 7), d = send("b", 2 * SEC, 8);
    run_to(3 * SEC);
    EXPECT_EQ(at(c, "rx7").outcome, RxOutcome::Received);
    EXPECT_EQ(at(d, "rx8").outcome, RxOutcome::Received);
}

TEST_F(PhysicalChannel, FrequenciesMoreThanABandwidthApartDoNotInterfere) {
    make(ChannelSettings::Model::FreeSpace);
    places["a"] = above(100);
    places["b"] = above(100);
    air->set_antenna_gain("b", 10);  // 10 dB stronger, on a channel 200 kHz up
    LoraPacket p = simtest::channel_packet(10 * MS, {1, 2, 3}, false);
    p.from = "b";
    p.freq_hz = 915'200'000;
    p.frf = 0xE4CCCD;
    p.power_dbm = 17;
    p.airtime = Sx1276::time_on_air(7, 125000, 1, 8, true, false, false, 3);
    const std::uint64_t other = air->transmit(p);
    const std::uint64_t wanted = send("a", 10 * MS);
    run_to(SEC);
    EXPECT_EQ(at(wanted, "rx").outcome, RxOutcome::Received);
    EXPECT_EQ(at(other, "rx").outcome, RxOutcome::OtherChannel);
}

// ----------------------------------------------- the RSSI registers --

struct RssiCase {
    const char* name;
    double metres;  // straight up, free space
};
class RssiRegisters : public PhysicalChannel, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(RssiRegisters, ReadBackAsTheDatasheetsFormulas) {
    make(ChannelSettings::Model::LogDistance);
    places["far"] = above(GetParam().metres);
    simtest::FirmwareBus bus(board("rx"));
    const double noise = -174 + 10 * std::log10(125000.0) + 6;
    EXPECT_NEAR(bus.read_reg(R::RegRssiValue) - 157.0, noise, 0.5) << "nothing on the air: the noise floor";
    const std::uint64_t id = send("far", 10 * MS);
    bus.wait(BASE + 30 * MS - board("rx").scheduler().now());
    const double rssi = 17 - log_distance_loss_db(GetParam().metres, LogDistance{});
    const double with_noise = 10 * std::log10(std::pow(10, rssi / 10) + std::pow(10, noise / 10));
    EXPECT_NEAR(bus.read_reg(R::RegRssiValue) - 157.0, with_noise, 0.5) << "the packet on the air";
    run_to(SEC);
    ASSERT_EQ(at(id, "rx").outcome, RxOutcome::Received);
    EXPECT_NEAR(link(id, "rx").rssi_dbm, rssi, 1e-9);
    const auto snr_reg = static_cast<std::int8_t>(bus.read_reg(R::RegPktSnrValue));
    const double snr = snr_reg / 4.0;
    const double packet_rssi = -157.0 + bus.read_reg(R::RegPktRssiValue) + (snr < 0 ? snr : 0);
    EXPECT_NEAR(snr, reported_snr_db(rssi - noise), 0.125) << "the demodulator's estimate";
    EXPECT_NEAR(link(id, "rx").snr_db, snr, 0.125) << "the air log says what the receiver reported";
    EXPECT_NEAR(packet_rssi, rssi, 1.0);
    EXPECT_NEAR(bus.read_reg(R::RegRssiValue) - 157.0, noise, 0.5) << "the air clear again";
}

INSTANTIATE_TEST_SUITE_P(LogDistance, RssiRegisters,
                         ::testing::Values(RssiCase{"strong_10m", 10}, RssiCase{"positive_snr_60m", 60},
                                           RssiCase{"negative_snr_150m", 150}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------- SNR --

// The estimate follows a weak signal's SNR and levels off below +10 dB on a
// strong one: a copy at -77 dBm (40 dB over the noise) reads +10, not the
// register's +31.75.
struct SnrCase {
    const char* name;
    double true_db, lo, hi;  // what the chip reports, in [lo, hi]
};
class ReportedSnr : public ::testing::TestWithParam<SnrCase> {};

TEST_P(ReportedSnr, IsTheDemodulatorsEstimate) {
    const SnrCase& c = GetParam();
    const double r = reported_snr_db(c.true_db);
    EXPECT_GE(r, c.lo);
    EXPECT_LE(r, c.hi);
    EXPECT_LE(r, c.true_db) << "never above the signal's own";
    EXPECT_LE(r, SNR_CEILING_DB);
}

INSTANTIATE_TEST_SUITE_P(
    Estimates, ReportedSnr,
    ::testing::Values(SnrCase{"sf12_floor", -20, -20.1, -20.0}, SnrCase{"sf7_floor", -7.5, -7.65, -7.5},
                      SnrCase{"zero", 0, -0.45, -0.35}, SnrCase{"ten", 10, 6.9, 7.1},
                      SnrCase{"at_minus_77_dbm", -77 - (-174 + 10 * std::log10(125000.0) + 6), 9.95, 10.0},
                      SnrCase{"overloaded", 120, 9.99, 10.0}),
    [](const auto& p) { return std::string(p.param.name); });

// --------------------------------------------------------- crystals --

// Two radios whose crystals differ: within a quarter of the 125 kHz
// bandwidth (31.25 kHz, 34 ppm at 915 MHz) the packet is received and
// RegFei reads the offset; beyond, it is missed as off-frequency. On the
// ideal channel too.
struct CrystalCase {
    const char* name;
    ChannelSettings::Model model;
    double tx_ppm, rx_ppm;
    RxOutcome outcome;
};
class Crystals : public PhysicalChannel, public ::testing::WithParamInterface<CrystalCase> {};

TEST_P(Crystals, DecideAndShowTheCarrierOffset) {
    const CrystalCase& c = GetParam();
    make(c.model);
    places["tx"] = above(100);
    air->set_radio_ppm("tx", c.tx_ppm);
    air->set_radio_ppm("rx", c.rx_ppm);
    const std::uint64_t id = send("tx", 10 * MS);
    run_to(SEC);
    const Air::Reception& r = at(id, "rx");
    ASSERT_EQ(r.outcome, c.outcome) << rx_outcome_name(r.outcome) << ": " << r.detail;
    const double offset_hz = 915e6 * (c.tx_ppm - c.rx_ppm) * 1e-6;
    if (c.outcome == RxOutcome::Received) {
        simtest::FirmwareBus bus(board("rx"));
        const std::uint32_t fei = (std::uint32_t(bus.read_reg(R::RegFeiMsb) & 0x0F) << 16) |
                                  (std::uint32_t(bus.read_reg(R::RegFeiMid)) << 8) |
                                  bus.read_reg(R::RegFeiLsb);
        const std::int32_t code = (fei & 0x80000) ? std::int32_t(fei) - (1 << 20) : std::int32_t(fei);
        // FError = FreqError x 2^24 / 32 MHz x 125 / 500: 0.131 Hz per LSB.
        const double lsb_hz = std::ldexp(1.0, 24) / 32e6 * 125.0 / 500.0;
        EXPECT_NEAR(code * lsb_hz, offset_hz, lsb_hz) << "RegFei " << fei;
    } else {
        EXPECT_NE(r.detail.find(strprintf("%+.0f Hz off", offset_hz)), std::string::npos) << r.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, Crystals,
    ::testing::Values(
        CrystalCase{"twenty_ppm_above", ChannelSettings::Model::FreeSpace, 10, -10, RxOutcome::Received},
        CrystalCase{"twenty_ppm_below", ChannelSettings::Model::FreeSpace, -10, 10, RxOutcome::Received},
        CrystalCase{"thirty_four_ppm", ChannelSettings::Model::FreeSpace, 17, -17, RxOutcome::Received},
        CrystalCase{"thirty_five_ppm", ChannelSettings::Model::FreeSpace, 17.5, -17.5,
                    RxOutcome::OffFrequency},
        CrystalCase{"fifty_ppm", ChannelSettings::Model::FreeSpace, 25, -25, RxOutcome::OffFrequency},
        CrystalCase{"fifty_ppm_below", ChannelSettings::Model::FreeSpace, -25, 25, RxOutcome::OffFrequency},
        CrystalCase{"ideal_twenty_ppm", ChannelSettings::Model::Ideal, 10, -10, RxOutcome::Received},
        CrystalCase{"ideal_fifty_ppm", ChannelSettings::Model::Ideal, 25, -25, RxOutcome::OffFrequency}),
    [](const auto& p) { return std::string(p.param.name); });

// Without a setting each board's crystal is off by a value of its own name,
// within a common part's +-10 ppm, so any two stay inside the modem's
// tolerance at 125 kHz.
TEST(CrystalDefaults, ComeFromTheNameWithinTenPpm) {
    std::vector<double> seen;
    for (const char* name :
         {"halvyn", "corvel", "veltrane", "pelmora", "tamrick", "a", "b", "node-1", "node-2"}) {
        const double ppm = default_radio_ppm(name);
        EXPECT_LE(std::fabs(ppm), CRYSTAL_TOLERANCE_PPM) << name;
        EXPECT_EQ(default_radio_ppm(name), ppm) << "the same name, the same crystal";
        seen.push_back(ppm);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_GT(seen.back() - seen.front(), 2.0) << "boards differ";
}

}  // namespace
