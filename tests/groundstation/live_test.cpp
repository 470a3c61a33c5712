// What the page is fed: the flight state's bounds, its cursor and flight
// clock, and the air log read for one receiver, with and without the links
// field.
#include <gtest/gtest.h>

#include <sstream>

#include "air_log.h"
#include "live_state.h"
#include "support.h"

namespace groundstation {
namespace {

using nlohmann::json;

// Only the first six characters of the time are read, cut as hh, mm and ss: "235958" gives 23 *
// 3600 + 59 * 60 + 58 = 86398 s. Fields not set here keep their defaults.
Record fix(std::uint64_t seq, const std::string& hhmmss, double alt) {
    Record r;
    r.seq = seq;
    GpsRecord g;
    g.gga.utc_s = std::stoi(hhmmss.substr(0, 2)) * 3600.0 + std::stoi(hhmmss.substr(2, 2)) * 60.0 +
                  std::stoi(hhmmss.substr(4, 2));
    // The latitude moves 0.00001 degrees per record and starts over every 1000, so neighbouring
    // fixes differ while the place stays close to 48 degrees.
    g.gga.lat_deg = 48.0 + static_cast<double>(seq % 1000) / 1e5;
    g.gga.lon_deg = 11.5;
    g.gga.quality = 1;
    g.gga.altitude_m = alt;
    g.gga.checksum = Checksum::good;
    r.content = g;
    return r;
}

TEST(GroundLiveState, KeepsTheLastTrackPointsAndHandsThemOutAfterTheCursor) {
    LiveState live;
    const auto now = std::chrono::steady_clock::now();
    // Fifty more than the track may hold, so records 1 to 50 must have been dropped and 51 is the
    // oldest one left.
    const std::uint64_t total = MAX_TRACK_POINTS + 50;
    // The altitude encodes the number of the record, which lets a point be matched to its fix
    // further down.
    for (std::uint64_t seq = 1; seq <= total; ++seq) live.add(fix(seq, "120000", 500.0 + seq), now);
    EXPECT_EQ(live.track_points(), MAX_TRACK_POINTS);

    // A default cursor starts at the oldest point still held. The reply has its own, lower bound,
    // so the page must be told through "more" to ask again.
    const json first = live.snapshot(Cursor{}, now);
    EXPECT_EQ(first["track"]["first_seq"], 51u);
    EXPECT_EQ(first["track"]["points"].size(), MAX_POINTS_PER_REPLY);
    EXPECT_TRUE(first["track"]["more"].get<bool>());
    EXPECT_EQ(first["track"]["points"][0][0], 51u);

    // The cursor names the last record the page already has: total - 3 leaves total - 2, total - 1
    // and total, too few to fill a reply.
    const json last = live.snapshot(Cursor{total - 3, 0}, now);
    ASSERT_EQ(last["track"]["points"].size(), 3u);
    EXPECT_FALSE(last["track"]["more"].get<bool>());
    EXPECT_EQ(last["track"]["points"][2][0], total);
    EXPECT_EQ(last["track"]["points"][2][4], 500.0 + total);
    EXPECT_EQ(last["last_fix"]["seq"], total);
    EXPECT_EQ(last["recent"].size(), MAX_RECENT);
}

TEST(GroundLiveState, FlightTimeGoesOnPastMidnightAndCountsPacketsPerMinute) {
    LiveState live;
    const auto now = std::chrono::steady_clock::now();
    live.add(fix(1, "235958", 100), now);
    live.add(fix(2, "235959", 100), now);
    // An altimeter record carries no time of its own, so its place between the fixes decides which
    // time it gets.
    Record alt;
    alt.seq = 3;
    alt.content = AltimeterRecord{"101", 101};
    live.add(alt, now);
    live.add(fix(4, "000003", 100), now);
    const json j = live.snapshot(Cursor{}, now);
    EXPECT_EQ(j["track"]["points"][2][1], 86403.0);
    EXPECT_EQ(j["altimeter"]["points"][0][1], 86399.0);  // stamped with the last GGA time
    // Each row is the start of a minute, its GPS packets and its altimeter packets. 86398 and
    // 86399 fall into minute 86340 with the altimeter record; 00:00:03 counts on as 86400 + 3 and
    // opens minute 86400.
    EXPECT_EQ(j["per_minute"], json::parse("[[86340, 2, 1], [86400, 1, 0]]"));
}

// A reading whose turn lost its GPS packet is not stamped with the older
// fix's time: it is whole turns later (the turn from the gap between
// fixes), counted from its arrival (here a recording read at 4 flight
// seconds a second) or, when everything arrives at once, from the readings
// since the fix.
TEST(GroundLiveState, AltimeterReadingsAreAtTheirOwnTime) {
    const auto reading = [](std::uint64_t seq, long metres) {
        Record r;
        r.seq = seq;
        r.content = AltimeterRecord{std::to_string(metres), metres};
        return r;
    };
    for (const bool paced : {true, false}) {
        LiveState live;
        const auto t0 = std::chrono::steady_clock::now();
        const auto at = [&](double s) {
            return paced ? t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(s))
                         : t0;
        };
        live.add(fix(1, "120000", 600), at(0));
        live.add(fix(2, "120004", 620), at(1));
        live.add(reading(3, 620), at(1.3));  // its turn's fix came just before
        live.add(reading(4, 640), at(2.3));  // the next turn's GPS packet was lost
        live.add(reading(5, 660), at(3.3));  // and the one after's
        const json points = live.snapshot(Cursor{}, at(4))["altimeter"]["points"];
        ASSERT_EQ(points.size(), 3u);
        EXPECT_DOUBLE_EQ(points[0][1].get<double>(), 43204.0) << paced;
        EXPECT_DOUBLE_EQ(points[1][1].get<double>(), 43208.0) << paced;
        EXPECT_DOUBLE_EQ(points[2][1].get<double>(), 43212.0) << paced;
    }
}

// Reopens the JSON object by cutting it at its last brace; the three braces written at the end
// close the receiver, the links and the object itself.
std::string with_links(const std::string& line, double rssi, double snr) {
    const auto at = line.rfind('}');
    std::ostringstream s;
    s << line.substr(0, at)
      << ",\"links\":{\"corvel\":{\"distance_m\":1200.5,\"path_loss_db\":90.1,\"rssi_dbm\":" << rssi
      << ",\"snr_db\":" << snr << "}}}";
    return s.str();
}

struct AirCase {
    const char* name;
    bool links;
};

class GroundAirLog : public ::testing::TestWithParam<AirCase> {};

TEST_P(GroundAirLog, CountsReceivedAndMissedPacketsOfTheReceiver) {
    std::istringstream in(test::data_file("demo.air"));
    AirLog air("corvel");
    std::string line;
    std::size_t lines = 0, heard = 0, not_listening = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Counted by searching the raw text, apart from the log's own parsing. It matches only
        // lines where corvel is the sole receiver; the bool adds 0 or 1.
        heard += line.find("\"received_by\":[\"corvel\"]") != std::string::npos;
        not_listening += line.find("\"corvel\":\"not-listening\"") != std::string::npos;
        air.add_line(GetParam().links ? with_links(line, -70.0 - static_cast<double>(lines % 10), 9.5)
                                      : line);
    }
    // Text that is no JSON, JSON that is no object, and an object without the other fields: each
    // counts as a line and as a bad one, but adds no point.
    air.add_line("not json");
    air.add_line("[1, 2]");
    air.add_line("{\"from\": \"veltrane\"}");
    const json j = air.snapshot(0);
    EXPECT_EQ(j["lines"], lines + 3);
    EXPECT_EQ(j["bad_lines"], 3u);
    EXPECT_EQ(j["received"], heard);
    EXPECT_EQ(j["missed"], not_listening);
    EXPECT_EQ(j["reasons"], json({{"not-listening", not_listening}}));
    ASSERT_EQ(j["points"].size(), heard + not_listening);
    // `lines` still holds the number of the last recorded line, from which its signal strength is
    // worked out again.
    const json& last = j["points"].back();
    EXPECT_TRUE(last[4].get<bool>());
    if (GetParam().links) {
        EXPECT_EQ(last[6], -70.0 - static_cast<double>(lines % 10));
        EXPECT_EQ(last[7], 9.5);
        EXPECT_EQ(last[8], 1200.5);
    } else {
        EXPECT_TRUE(last[6].is_null() && last[7].is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(DemoFlight, GroundAirLog,
                         ::testing::Values(AirCase{"without_links", false}, AirCase{"with_links", true}),
                         test::CaseName());

TEST(GroundAirLogBounds, KeepsTheLastPacketsAndALimitedNumberOfReasons) {
    AirLog air("corvel");
    std::size_t past_the_limit = 0;
    for (std::size_t i = 0; i < MAX_AIR_PACKETS + 100; ++i) {
        // The reasons cycle through twice as many names as are kept. In each cycle the first half
        // has names of its own and the second half goes to "other", which is the extra entry
        // allowed for below.
        past_the_limit += i % (MAX_MISS_REASONS * 2) >= MAX_MISS_REASONS;
        air.add_line("{\"t\":" + std::to_string(i) +
                     ",\"from\":\"veltrane\",\"received_by\":[],\"missed_by\":" + "{\"corvel\":\"reason-" +
                     std::to_string(i % (MAX_MISS_REASONS * 2)) + "\"}}");
    }
    // The cursor is a packet number here too: with MAX_AIR_PACKETS already seen, the 100 after it
    // are left. The missed total still counts the packets that were dropped.
    const json j = air.snapshot(MAX_AIR_PACKETS);
    EXPECT_EQ(j["missed"], MAX_AIR_PACKETS + 100);
    EXPECT_LE(j["reasons"].size(), MAX_MISS_REASONS + 1);
    EXPECT_EQ(j["reasons"]["other"], past_the_limit);
    EXPECT_EQ(j["points"].size(), 100u);
    EXPECT_EQ(air.snapshot(0)["points"][0][0], 101u);  // the first 100 are gone
}

// Every number of an air-log line is checked before it is used: a line with
// one outside its range counts as bad and adds no packet; the edges of each
// range are a packet.
struct AirNumber {
    const char* name;
    const char* fields;  // put in a received packet's object
    bool packet;
};

class GroundAirLogNumbers : public ::testing::TestWithParam<AirNumber> {};

TEST_P(GroundAirLogNumbers, OutOfRangeMakesTheLineBad) {
    AirLog air("corvel");
    air.add_line(std::string("{\"from\":\"veltrane\",\"received_by\":[\"corvel\"],") + GetParam().fields +
                 "}");
    const json j = air.snapshot(0);
    EXPECT_EQ(j["lines"], 1u);
    EXPECT_EQ(j["bad_lines"], GetParam().packet ? 0u : 1u);
    EXPECT_EQ(j["points"].size(), GetParam().packet ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, GroundAirLogNumbers,
    ::testing::Values(
        AirNumber{"length_huge", "\"t\":1,\"length\":1e30", false},
        AirNumber{"length_negative", "\"t\":1,\"length\":-1", false},
        AirNumber{"length_fraction", "\"t\":1,\"length\":3.5", false},
        AirNumber{"length_past_a_fifo", "\"t\":1,\"length\":256", false},
        AirNumber{"length_full_fifo", "\"t\":1,\"length\":255", true},
        AirNumber{"time_negative", "\"t\":-1", false}, AirNumber{"time_overflowing", "\"t\":1e400", false},
        AirNumber{"time_zero", "\"t\":0", true},
        AirNumber{"rssi_huge", "\"t\":1,\"links\":{\"corvel\":{\"rssi_dbm\":1e300}}", false},
        AirNumber{"snr_huge", "\"t\":1,\"links\":{\"corvel\":{\"snr_db\":-1e300}}", false},
        AirNumber{"distance_negative", "\"t\":1,\"links\":{\"corvel\":{\"distance_m\":-5}}", false},
        AirNumber{"link_of_another_board", "\"t\":1,\"links\":{\"halvyn\":{\"rssi_dbm\":1e300}}", true},
        // linksim's SNR is over the noise floor: some 80 dB at 13 m.
        AirNumber{"link_close_by", "\"t\":1,\"links\":{\"corvel\":{\"rssi_dbm\":-37.2,\"snr_db\":79.8}}",
                  true},
        AirNumber{"link_in_range", "\"t\":1,\"links\":{\"corvel\":{\"rssi_dbm\":-120,\"snr_db\":-20}}",
                  true}),
    test::CaseName());

}  // namespace
}  // namespace groundstation

namespace groundstation {
namespace {

// The radio panel shows what the receiver's registers can hold, not the
// channel's link margin (a free-space link 100 m long has some 90 dB of SNR).
TEST(GroundAirLogReported, RssiAndSnrAsTheRegistersHoldThem) {
    const struct {
        double channel_rssi, channel_snr, rssi, snr;
    } cases[] = {{-60.0, 10.0, -60, 10},     {-122.6, -5.8, -123, -5.75}, {-77.0, 96.3, -77, 31.75},
                 {-170.0, -40.0, -157, -32}, {40.0, 0.1, 40, 0.0},        {-99.4, 7.13, -99, 7.25}};
    for (const auto& c : cases) {
        AirLog air("corvel");
        std::ostringstream line;
        line << "{\"t\":1,\"from\":\"veltrane\",\"length\":10,\"received_by\":[\"corvel\"],\"links\":{"
                "\"corvel\":"
             << "{\"distance_m\":100,\"rssi_dbm\":" << c.channel_rssi << ",\"snr_db\":" << c.channel_snr
             << "}}}";
        air.add_line(line.str());
        const json p = air.snapshot(0)["points"][0];
        EXPECT_EQ(p[6].get<double>(), c.rssi) << line.str();
        EXPECT_EQ(p[7].get<double>(), c.snr) << line.str();
    }
}

}  // namespace
}  // namespace groundstation
