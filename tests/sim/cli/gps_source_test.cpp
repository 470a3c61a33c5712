// The GPS source's text, as `--gps NAME=SOURCE` and a board's `gps` key give
// it, read into what the receiver is made from: every form, its values'
// ranges, files and devices as the file system has them, and the messages
// for what is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/cli/settings.h"
#include "sim/devices/gps_order.h"
#include "sim/devices/gps_receiver.h"

namespace {

using namespace sim;

// A file in the test's temporary folder, removed with the object.
struct TempFile {
    // The process id in the name keeps test programs that run at the same time from writing over
    // one another's file; two objects made with the same name in one process would still share a
    // path. The stream is a temporary, flushed and closed when its statement ends, so the content
    // is on disk before a test parses the path. Binary mode leaves the line endings as given.
    explicit TempFile(const std::string& content, const std::string& name = "capture.nmea") {
        path = ::testing::TempDir() + "gps_source_test_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// One accepted text and what it must be read into. The position is compared for the Model kind
// alone, so the other kinds pass {} there.
struct ParseCase {
    const char* name;
    std::string spec;
    GpsSource::Kind kind;
    GeoPosition where;  // Model: the position at t = 0
    bool loop;
    // A case that leaves this out expects nullopt, so the parser has to report that no order was
    // given instead of filling in a default one.
    std::optional<SentenceOrder> order = std::nullopt;
};
// googletest finds this overload by the argument's type and shows the case's name; without it the
// failure would print the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class GpsSourceParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GpsSourceParse, GivesTheSource) {
    const auto& c = GetParam();
    const GpsSource s = parse_gps_source(c.spec);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.text, c.spec) << "the text stays for messages";
    EXPECT_EQ(s.loop, c.loop);
    EXPECT_EQ(s.order, c.order);
    // A trajectory exists to be compared just for the built-in receiver. Its position at time 0 is
    // the place written in the text, for model: and flight: alike.
    if (c.kind == GpsSource::Kind::Model) {
        const auto p = s.trajectory.at(0).position;
        EXPECT_DOUBLE_EQ(p.lat_deg, c.where.lat_deg);
        EXPECT_DOUBLE_EQ(p.lon_deg, c.where.lon_deg);
        EXPECT_DOUBLE_EQ(p.alt_m, c.where.alt_m);
    }
}

// The ends of a range are accepted: latitude 90, longitude -180, altitude 50000. A flight given
// two values starts at altitude 0. The order= suffix follows the position values and is not
// counted as one of them, and its types are read without regard to case: order=gga+rmc gives GGA,
// RMC. CharacterDevice relies on /dev/null being a device node.
INSTANTIATE_TEST_SUITE_P(
    Good, GpsSourceParse,
    ::testing::Values(
        ParseCase{"Model", "model", GpsSource::Kind::Model, {}, false},
        ParseCase{"ModelAt", "model:-33.5,151.25,-12", GpsSource::Kind::Model, {-33.5, 151.25, -12}, false},
        ParseCase{"ModelEdges", "model:90,-180,50000", GpsSource::Kind::Model, {90, -180, 50000}, false},
        ParseCase{"FlightShort", "flight:45,7", GpsSource::Kind::Model, {45, 7, 0}, false},
        ParseCase{
            "FlightFull", "flight:45,7,300,6,28000,600,8,3,-2", GpsSource::Kind::Model, {45, 7, 300}, false},
        ParseCase{"ModelOrder",
                  "model,order=gga-first",
                  GpsSource::Kind::Model,
                  {},
                  false,
                  SentenceOrder{SentenceType::GGA, SentenceType::GSA, SentenceType::GSV, SentenceType::RMC,
                                SentenceType::VTG, SentenceType::GLL}},
        ParseCase{"ModelAtOrder",
                  "model:-33.5,151.25,-12,order=rmc-first",
                  GpsSource::Kind::Model,
                  {-33.5, 151.25, -12},
                  false,
                  SentenceOrder{SentenceType::RMC, SentenceType::VTG, SentenceType::GGA, SentenceType::GSA,
                                SentenceType::GSV, SentenceType::GLL}},
        ParseCase{"FlightOrderList",
                  "flight:45,7,300,order=gga+rmc",
                  GpsSource::Kind::Model,
                  {45, 7, 300},
                  false,
                  SentenceOrder{SentenceType::GGA, SentenceType::RMC}},
        ParseCase{"Pty", "pty", GpsSource::Kind::Pty, {}, false},
        ParseCase{"CharacterDevice", "/dev/null", GpsSource::Kind::Device, {}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A bare path becomes a capture because of what it is on disk, so the file has to exist while it
// is parsed; a path to nothing is refused, as the NoSuchFile case shows.
TEST(GpsSourceParseFile, AFileIsACaptureAndLoopRepeatsIt) {
    TempFile file("$GNGGA,,,,,,0,00,99.99,,,,,,*56\n");
    EXPECT_EQ(parse_gps_source(file.path).kind, GpsSource::Kind::Capture);
    EXPECT_EQ(parse_gps_source(file.path).path, file.path);
    EXPECT_FALSE(parse_gps_source(file.path).loop);
    EXPECT_TRUE(parse_gps_source("loop:" + file.path).loop);
    // A capture sends its sentences in the order they were recorded.
    for (const std::string& spec : {file.path + ",order=gga-first", "loop:" + file.path + ",order=GGA"}) {
        try {
            parse_gps_source(spec);
            // ADD_FAILURE records the failure and lets the loop go on to the second text; FAIL
            // would leave the test here.
            ADD_FAILURE() << spec << " accepted";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared, so the text is quoted back exactly as typed, with its
            // loop: prefix and its order= suffix.
            EXPECT_EQ(std::string(e.what()), "GPS source '" + spec +
                                                 "': order= is for the built-in receiver (model, model:..., "
                                                 "flight:...); a capture, pty or serial device sends its "
                                                 "sentences in its own order");
        }
    }
}

// The nine values are latitude, longitude, launch altitude 300 m, climb 6 m/s, float altitude 2700
// m, float time 600 s, descent 8 m/s, and the east and north wind. At 200 s the flight is still
// climbing: 300 + 200 * 6 = 1500 m. 1100 s lies between the end of the float at 1000 s and the
// landing at 1300 s, hence Descent.
TEST(GpsSourceParseFlight, KeepsEveryValue) {
    const Trajectory t = parse_gps_source("flight:45,7,300,6,2700,600,8,3,-2").trajectory;
    // The phase times below mean something for a flight alone, so the test stops here if the text
    // was read as a fixed position.
    ASSERT_TRUE(t.is_flight());
    EXPECT_DOUBLE_EQ(t.climb_end_s(), 400);   // 2,400 m at 6 m/s
    EXPECT_DOUBLE_EQ(t.float_end_s(), 1000);  // + 600 s
    EXPECT_DOUBLE_EQ(t.landing_s(), 1300);    // 2,400 m at 8 m/s
    EXPECT_DOUBLE_EQ(t.at(200).position.alt_m, 1500);
    EXPECT_DOUBLE_EQ(t.at(200).east_mps, 3);
    EXPECT_DOUBLE_EQ(t.at(200).north_mps, -2);
    EXPECT_EQ(t.at(1100).phase, Trajectory::Phase::Descent);
}

struct BadCase {
    const char* name;
    std::string spec;
    const char* message;  // part of what() after "GPS source 'SPEC': "
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class GpsSourceParseBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(GpsSourceParseBad, IsRefusedWithAClearMessage) {
    const auto& c = GetParam();
    try {
        parse_gps_source(c.spec);
        FAIL() << c.spec << " accepted";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        // rfind with start 0 can match at the very beginning only, which makes this a test for the
        // prefix.
        EXPECT_EQ(what.rfind("GPS source '" + c.spec + "': ", 0), 0u) << what;
        // A fragment is enough here, so a case can name the part that matters and leave out the
        // long list of accepted forms.
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
}

// Limits can depend on earlier values: in FloatBelowLaunch the launch is at 500 m, so a float
// altitude of 400 is outside 500 .. 50000. FlightHalfWind gives eight values, an east wind without
// a north one. OrderAfterBadModel shows that a valid order= does not hide a wrong value count
// before it. Directory and LoopDevice rely on /tmp and /dev/null being there.
INSTANTIATE_TEST_SUITE_P(
    Bad, GpsSourceParseBad,
    ::testing::Values(
        BadCase{"Empty", "", "empty; expected model"},
        BadCase{"LatitudeHigh", "model:90.5,0,0", "latitude 90.5 is outside -90 .. 90 degrees"},
        BadCase{"LongitudeLow", "model:0,-181,0", "longitude -181 is outside -180 .. 180 degrees"},
        BadCase{"AltitudeHigh", "model:0,0,50001", "altitude 50001 is outside -500 .. 50000 m"},
        BadCase{"AltitudeLow", "model:0,0,-501", "altitude -501 is outside -500 .. 50000 m"},
        BadCase{"TwoValues", "model:1,2", "model: takes LAT,LON,ALT"},
        BadCase{"FourValues", "model:1,2,3,4", "more than 3 values"},
        BadCase{"NotANumber", "model:1,2,high", "altitude 'high' is not a number"},
        BadCase{"Nan", "model:nan,2,3", "latitude 'nan' is not a number"},
        BadCase{"MissingValue", "model:1,,3", "missing longitude"},
        BadCase{"FlightOneValue", "flight:45", "flight: takes at least LAT,LON"},
        BadCase{"FlightHalfWind", "flight:45,7,0,5,30000,60,5,3", "the wind takes two values"},
        BadCase{"FloatBelowLaunch", "flight:45,7,500,5,400", "float altitude 400 is outside 500 .. 50000 m"},
        BadCase{"NoClimb", "flight:45,7,0,0", "climb rate 0 m/s must be above 0"},
        BadCase{"StormWind", "flight:45,7,0,5,3000,60,5,150,0", "east wind 150 is outside -100 .. 100 m/s"},
        BadCase{"UnknownKind", "modle:1,2,3", "unknown kind 'modle'"},
        BadCase{"NoSuchFile", "/no/such/capture.nmea", "no such file or device"},
        BadCase{"Directory", "/tmp", "is a directory"},
        BadCase{"LoopNothing", "loop:", "loop: needs a capture file"},
        BadCase{"LoopDevice", "loop:/dev/null", "loop: takes a capture file, not a device"},
        BadCase{"OrderName", "model,order=fast",
                "sentence order 'fast': neither an order name nor a sentence type; accepted: rmc-first (RMC, "
                "VTG, GGA, GSA, GSV, GLL: u-blox M8, Quectel L76), gga-first (GGA, GSA, GSV, RMC, VTG, "
                "GLL: older SiRF-style receivers), or sentence types joined by + (GGA, RMC, VTG, GSA, GSV, "
                "GLL; such as GGA+RMC)"},
        BadCase{"OrderType", "flight:45,7,order=GGA+ZDA",
                "sentence order 'GGA+ZDA': unknown sentence type 'ZDA'; accepted: rmc-first"},
        BadCase{"OrderTypeTwice", "model,order=GGA+RMC+gga", "GGA appears twice; accepted: rmc-first"},
        BadCase{"OrderTypeMissing", "model,order=GGA++RMC",
                "a sentence type is missing; accepted: rmc-first"},
        BadCase{"OrderEmpty", "model,order=", "sentence order '': empty; accepted: rmc-first"},
        BadCase{"OrderTwice", "model,order=gga-first,order=rmc-first", "order= is given twice"},
        BadCase{"OrderOnPty", "pty,order=gga-first",
                "order= is for the built-in receiver (model, model:..., flight:...); a capture, pty or "
                "serial device sends its sentences in its own order"},
        BadCase{"OrderOnDevice", "/dev/null,order=gga-first", "order= is for the built-in receiver"},
        BadCase{"OrderAfterBadModel", "model:1,2,order=gga-first", "model: takes LAT,LON,ALT"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
