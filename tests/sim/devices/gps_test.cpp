// The GPS receiver on UART2's receive pin: NMEA text (checksums, field
// formats, the no-fix start), its timing on the line (one group per second
// from the top of the second, characters back to back at 9,600 baud), a
// balloon flight, capture replay, unplugging, and a pseudo-terminal feeding
// the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// GCC 12 with the sanitizers sees a false maybe-uninitialized inside std::regex's compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/state.h"
#include "sim/board/board.h"
#include "sim/devices/gps_receiver.h"
#include "sim/devices/nmea.h"
#include "sim/devices/terminal.h"
#include "sim/host/gps_source.h"
#include "support/firmware_bus.h"

namespace {

using namespace sim;

// Kept as a double so that bit times such as 10 / BAUD stay fractional. With ten bits to a
// character, BAUD / 10 gives the 960 characters a second that the capacity checks below are built
// on.
constexpr double BAUD = 9600;
// The exact length is 1,041,666,666.67 ps, so the distance between two starts can be this value or
// one less. The timing checks therefore allow a picosecond of difference instead of asking for
// equality.
constexpr Time CHAR_PS = 1'041'666'667;  // 10 bits at 9,600 baud, to the picosecond

// The far end of the simulated line. It keeps the whole SerialChar and not just the byte, so a
// test can check start time, rate and frame length as well as the text.
struct LineRecorder : SerialDevice {
    void on_char(const SerialChar& c) override { chars.push_back(c); }
    std::string text() const {
        std::string s;
        // The cast keeps the bit pattern of bytes above 0x7F, which the capture tests with noise
        // and binary frames compare again later.
        for (const auto& c : chars) s += static_cast<char>(c.value);
        return s;
    }
    std::vector<SerialChar> chars;
};

// Cuts text after each LF and leaves the line ending on the line, so the lengths add up to offsets
// in the original: "a\r\nb" gives "a\r\n" and "b". A last line without LF is kept, and empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        const auto end = lf == std::string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// Skips the seven characters of "$GNGGA," and stops before the CR, so the star and the checksum
// digits are still in the result. The sentence must hold at least seven characters, because substr
// throws on a shorter one, and first_of returns an empty string when it finds nothing.
std::string gga_body(const std::string& sentence) {  // what the firmware captures
    const auto cr = sentence.find('\r');
    return sentence.substr(7, cr - 7);
}

// A file in the test's temporary folder, removed with the object.
struct TempFile {
    // The process id keeps test processes running side by side apart. Within one process the name
    // alone tells files apart, so two that live at the same time need different names.
    explicit TempFile(const std::string& content, const std::string& name = "capture.nmea") {
        path = ::testing::TempDir() + "gps_test_" + std::to_string(::getpid()) + "_" + name;
        // Binary mode leaves CR and LF bytes as they are. The stream is a temporary, so the file
        // is flushed and closed by the end of this statement and a receiver can open it straight
        // away.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Sources as the settings give them to the receiver.
GpsSource built_in(Trajectory trajectory, std::optional<SentenceOrder> order = std::nullopt) {
    // The kind stays at its default, the built-in model. An unset order leaves the choice to the
    // receiver's options, while a set one takes precedence over them.
    GpsSource s;
    s.trajectory = std::move(trajectory);
    s.order = std::move(order);
    return s;
}
// For sources fed from outside the model, so trajectory and order stay at their defaults. The path
// may be left empty for a pseudo-terminal, whose name is known only once it has been opened.
GpsSource of_kind(GpsSource::Kind kind, const std::string& path = {}, bool loop = false) {
    GpsSource s;
    s.kind = kind;
    s.path = path;
    s.loop = loop;
    return s;
}
GpsSource capture(const std::string& path, bool loop = false) {
    return of_kind(GpsSource::Kind::Capture, path, loop);
}
// Sets the launch point alone; climb, float, descent and wind keep the defaults of Flight.
Flight flight_from(const GeoPosition& launch) {
    Flight f;
    f.launch = launch;
    return f;
}

class GpsTest : public ::testing::Test {
protected:
    // The new receiver is built completely before the old one is released. If the constructor
    // throws, gps therefore still holds what it held before, and a second call in a test puts the
    // new receiver on the same clock at its current time, not at zero.
    void make(GpsSource src = {}, GpsReceiver::Options o = {}) {
        gps = std::make_unique<GpsReceiver>(clock, line, std::move(src), o, &diag);
    }
    void run_to(Time t) { clock.advance_to(t); }
    // Sentences of the log whose first character went out in second k.
    std::vector<std::string> second(std::int64_t k) const {
        // The integer division drops the fraction of a second: a sentence whose first character
        // started at 6.2 s is in k = 6, even if its end were to go out later. The whole log is
        // scanned on each call and the texts are copied.
        std::vector<std::string> out;
        for (const auto& s : gps->sent())
            if (s.start / SEC == static_cast<Time>(k)) out.push_back(s.text);
        return out;
    }
    // Gives an empty string when second k has no sentence with that address. A test that goes on
    // to cut the result up has to check for that first, as the GGA length test does.
    std::string first_of(std::int64_t k, const std::string& address) const {
        for (const auto& s : second(k))
            if (nmea::address(s) == address) return s;
        return {};
    }

    // The order of these members matters. The diagnostics and the line are built on the clock, and
    // the line on the recorder, while gps comes last so that it is destroyed first, before
    // anything it was given.
    Scheduler clock;
    Diagnostics diag{clock};
    LineRecorder rec;
    SerialSource line{clock, &rec};
    std::unique_ptr<GpsReceiver> gps;
};

// ----------------------------------------------------------- NMEA helpers --

struct ChecksumCase {
    const char* name;
    const char* line;
    bool ok;
};
// GoogleTest finds this overload by argument lookup and uses it to show the parameter in its
// output. Without it a plain struct like this is printed as raw bytes.
void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.name; }

class NmeaChecksum : public ::testing::TestWithParam<ChecksumCase> {};

// The expected result covers the framing as well as the sum: a line with no dollar, with no star
// or with a single digit after the star counts as bad, while a CR LF after the two digits does no
// harm.
TEST_P(NmeaChecksum, IsTheXorBetweenDollarAndStar) {
    EXPECT_EQ(nmea::checksum_ok(GetParam().line), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NmeaChecksum,
    ::testing::Values(
        ChecksumCase{"ClassicGga", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", true},
        ChecksumCase{"WithCrLf", "$GPGLL,4717.11364,N,00833.91565,E,092321.00,A,A*60\r\n", true},
        ChecksumCase{"PmtkCommand", "$PMTK353,1,0,0,0,0*2A", true},
        ChecksumCase{"WrongDigit", "$PMTK353,1,0,0,0,0*2B", false},
        ChecksumCase{"LowercaseHex", "$GPGLL,4717.11364,N,00833.91565,E,092321.00,A,A*6a", false},
        ChecksumCase{"NoStar", "$PMTK353,1,0,0,0,0", false},
        ChecksumCase{"OneDigit", "$PMTK353,1,0,0,0,0*2", false},
        ChecksumCase{"NoDollar", "PMTK353,1,0,0,0,0*2A", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NmeaSentence, FramesTheBodyWithChecksumAndCrLf) {
    EXPECT_EQ(nmea::sentence("PMTK353,1,0,0,0,0"), "$PMTK353,1,0,0,0,0*2A\r\n");
    // The checksum function takes the body without dollar and star. This body is the GGA of a
    // receiver that knows nothing yet, and the same 56 ends the full sentence expected in the
    // start-up test.
    EXPECT_EQ(nmea::checksum("GNGGA,,,,,,0,00,99.99,,,,,,"), 0x56);
}

struct CoordinateCase {
    const char* name;
    double deg;
    bool latitude;
    const char* value;
    char hemisphere;
};
void PrintTo(const CoordinateCase& c, std::ostream* os) { *os << c.name; }

class NmeaCoordinate : public ::testing::TestWithParam<CoordinateCase> {};

// The value and the hemisphere letter are checked apart, since the sign of the angle must show up
// in the letter alone: -33.8688 gives "3352.12800" and 'S', with no minus in the digits.
TEST_P(NmeaCoordinate, IsDegreesAndMinutesToFiveDecimals) {
    const auto& c = GetParam();
    const auto got = c.latitude ? nmea::format_latitude(c.deg) : nmea::format_longitude(c.deg);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.hemisphere, c.hemisphere);
}

// The fraction of a degree times 60 gives the minutes: 47.3769 is 47 degrees and 0.3769 * 60 =
// 22.614 minutes, so "4722.61400". Longitudes have three degree digits, hence "00832.50200". For
// 10.99999999999 the minutes round to 60.00000 at five decimals and must carry into the degrees,
// giving "1100.00000" and not "1060.00000".
INSTANTIATE_TEST_SUITE_P(Angles, NmeaCoordinate,
                         ::testing::Values(CoordinateCase{"North", 47.3769, true, "4722.61400", 'N'},
                                           CoordinateCase{"South", -33.8688, true, "3352.12800", 'S'},
                                           CoordinateCase{"Equator", 0.0, true, "0000.00000", 'N'},
                                           CoordinateCase{"Pole", 90.0, true, "9000.00000", 'N'},
                                           CoordinateCase{"MinutesCarryIntoDegrees", 10.99999999999, true,
                                                          "1100.00000", 'N'},
                                           CoordinateCase{"East", 8.5417, false, "00832.50200", 'E'},
                                           CoordinateCase{"West", -122.25, false, "12215.00000", 'W'},
                                           CoordinateCase{"DateLine", -180.0, false, "18000.00000", 'W'}),
                         [](const auto& p) { return std::string(p.param.name); });

// The reverse of the formatting above: 3352.12800 with S is -(33 + 52.128 / 60) = -33.8688. The
// altitude must come from the field before the first M, -12.5, and not from the 48.0 of the geoid
// separation that follows it.
TEST(NmeaGga, ParsesTheFixAndRejectsNoFix) {
    const auto p =
        nmea::parse_gga("$GNGGA,120005.00,3352.12800,S,12215.00000,W,1,14,0.81,-12.5,M,48.0,M,,*5C");
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->lat_deg, -33.8688, 1e-9);
    EXPECT_NEAR(p->lon_deg, -122.25, 1e-9);
    EXPECT_DOUBLE_EQ(p->alt_m, -12.5);
    // Fix quality 0 gives no position at all, not one of zeros, so a caller can tell the two
    // apart.
    EXPECT_FALSE(nmea::parse_gga("$GNGGA,120001.00,,,,,0,00,99.99,,,,,,*7A"));
    // An RMC carries latitude and longitude too, but no altitude, so it must not be taken for a
    // GGA.
    EXPECT_FALSE(nmea::parse_gga("$GNRMC,120005.00,A,3352.12800,S,12215.00000,W,0.000,,010624,,,A,V*0C"));
}

struct SplitCase {
    const char* name;
    const char* text;
    // Counted from the first group, not as time of day, and across midnight: 235959 followed by
    // 000002 gives 0 and 3. The silent seconds between them get no group of their own but stay
    // visible as a gap in the numbers.
    std::vector<std::int64_t> seconds;        // of each group
    std::vector<std::size_t> sizes;           // sentences in each group
    // SIZE_MAX stands for no bound. With 40, two 17-byte GSV lines make 34 bytes and a third would
    // make 51, so five untimed lines fall into groups of 2, 2 and 1. A single 36-byte line with a
    // bound of 16 is cut into pieces of 16, 16 and 4.
    std::size_t max = SIZE_MAX;               // the bound on a group's bytes
    // In the timed case the GGA has 20 bytes and each GSV 17. The first two lines make 37 and fit
    // into 40, the third would bring it to 54, so its 17 bytes are counted here and the next
    // second starts clean.
    std::vector<std::uint64_t> dropped = {};  // bytes left out of each group; empty: none anywhere
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class NmeaSplit : public ::testing::TestWithParam<SplitCase> {};

// Checks the grouping three ways: against the expected numbers, by accounting for the bytes of the
// text, and by reading the same text as a stream. The last keeps the two ways of splitting from
// drifting apart.
TEST_P(NmeaSplit, GroupsOneReceiverSecondEach) {
    const auto& c = GetParam();
    const auto groups = nmea::split_capture(c.text, c.max);
    std::vector<std::int64_t> seconds;
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> dropped;
    std::uint64_t dropped_total = 0;
    for (const auto& g : groups) {
        seconds.push_back(g.second);
        sizes.push_back(g.sentences.size());
        dropped.push_back(g.dropped);
        dropped_total += g.dropped;
        std::size_t bytes = 0;
        for (const auto& line : g.sentences) bytes += line.size();
        EXPECT_LE(bytes, c.max) << "group of second " << g.second << " is over the bound";
    }
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(sizes, c.sizes);
    if (!c.dropped.empty()) {
        EXPECT_EQ(dropped, c.dropped);
    }
    std::string joined;
    for (const auto& g : groups)
        for (const auto& line : g.sentences) joined += line;
    // With nothing dropped the groups must rebuild the text exactly, junk lines and odd endings
    // included. With a loss the content can't be compared that simply, so the byte counts have to
    // balance instead.
    if (dropped_total == 0) {
        EXPECT_EQ(joined, c.text) << "the groups' lines back to back are the text, byte for byte";
    } else {
        EXPECT_EQ(joined.size() + dropped_total, std::string(c.text).size()) << "kept and dropped: the text";
    }
    // Read from a stream a group at a time, the same groups.
    std::istringstream in{std::string(c.text)};
    nmea::CaptureReader reader(in, c.max);
    std::size_t n = 0;
    // The reader ends with an empty result. The count is asserted before groups[n] is read, so a
    // reader giving too many groups fails the test instead of running off the vector, and the
    // check after the loop catches one giving too few.
    while (auto g = reader.next()) {
        ASSERT_LT(n, groups.size()) << "more groups from the stream";
        EXPECT_EQ(g->second, groups[n].second);
        EXPECT_EQ(g->sentences, groups[n].sentences);
        EXPECT_EQ(g->dropped, groups[n].dropped);
        ++n;
    }
    EXPECT_EQ(n, groups.size());
}

// A change in the whole second of the time starts a new group, so fixes at .00 and .20 share one.
// When the time fields are empty, the return of the sentence that opened the group does it: the
// second RMC starts second 1. Junk without a time stays with its neighbours, and junk at the very
// start belongs to the first group.
INSTANTIATE_TEST_SUITE_P(
    Captures, NmeaSplit,
    ::testing::Values(
        SplitCase{"TimeChanges",
                  "$GNRMC,120000.00,V*00\n$GNGGA,120000.00*00\n$GPGSV,1,1,00*00\n"
                  "$GNRMC,120001.00,V*00\n$GNGGA,120001.00*00\n",
                  {0, 1},
                  {3, 2}},
        SplitCase{"SilentSecondsKept", "$GNGGA,235959.00*00\n$GNGGA,000002.00*00\n", {0, 3}, {1, 1}},
        SplitCase{"FiveHertzIsOneSecond",
                  "$GNGGA,120000.00*00\n$GNGGA,120000.20*00\n$GNGGA,120001.00*00\n",
                  {0, 1},
                  {2, 1}},
        SplitCase{
            "EmptyTimesSplitOnTheRepeatedSentence",
            "$GNRMC,,V*00\n$GNGGA,,*00\n$GNGSA,A,1*00\n$GNRMC,,V*00\n$GNGGA,,*00\n$GNRMC,120002.00,V*00\n",
            {0, 1, 2},
            {3, 2, 1}},
        SplitCase{"BadLinesStayInTheirGroup",
                  "junk\n$GNGGA,120000.00*00\n\xFF\xFEnoise\n$GNGGA,120001.00*00",
                  {0, 1},
                  {3, 1}},
        // With a bound: text with no time fills one second after another.
        SplitCase{
            "UntimedTextFillsSecondAfterSecond",
            "$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n",
            {0, 1, 2},
            {2, 2, 1},
            40},
        // A timed second keeps what fits and drops the rest of itself only.
        SplitCase{"TimedSecondOverTheBoundLosesItsEnd",
                  "$GNGGA,120000.00*00\n$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n$GNGGA,120001.00*00\n",
                  {0, 1},
                  {2, 1},
                  40,
                  {17, 0}},
        SplitCase{
            "LongLineIsCutToTheBound", "0123456789abcdefghijklmnopqrstuvwxyz", {0, 1, 2}, {1, 1, 1}, 16},
        SplitCase{
            "UnboundedKeepsOneGroup", "$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n$GPGSV,1,1,00*00\n", {0}, {3}}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------- built-in receiver --

TEST_F(GpsTest, EverySentenceOfTwoMinutesHasAValidChecksum) {
    make();
    run_to(119 * SEC + 900 * MS);  // the last group has left the line
    // 120 groups have gone out by now, and even the start-up seconds hold more than six sentences
    // each, which guards against a run so short that the checksum loop proves little.
    ASSERT_GT(gps->sent().size(), 120u * 6);
    for (const auto& s : gps->sent()) EXPECT_TRUE(nmea::checksum_ok(s.text)) << s.text;
    // The two totals can be equal because the run stopped in the silence after a group. In the
    // middle of one, the log and the recorded characters need not agree.
    EXPECT_EQ(rec.text().size(), [&] {
        std::size_t n = 0;
        for (const auto& s : gps->sent()) n += s.text.size();
        return n;
    }()) << "the log holds exactly what went on the line";
}

struct FormatCase {
    const char* name;
    const char* address;
    const char* pattern;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class GpsSentenceFormat : public GpsTest, public ::testing::WithParamInterface<FormatCase> {};

// The position noise makes coordinates and altitude vary from second to second, so the patterns
// are tried on many different numbers and not on the same sentence repeated.
TEST_P(GpsSentenceFormat, MatchesWhatReceiversWrite) {
    make(GpsSource{}, [] {
        GpsReceiver::Options o;
        o.position_noise_m = 3.0;
        return o;
    }());
    run_to(60 * SEC);
    const std::regex re(GetParam().pattern);
    int seen = 0;
    for (const auto& s : gps->sent()) {
        // The first five seconds are the start without a fix, in which most fields are empty and
        // these patterns don't apply. Seconds 5 to 59 remain, which is where the 55 below comes
        // from; GSA and GSV can appear several times in a second, so the count is a minimum.
        if (s.start < 5 * SEC || nmea::address(s.text) != GetParam().address) continue;
        ++seen;
        EXPECT_TRUE(std::regex_match(s.text, re)) << s.text;
    }
    EXPECT_GE(seen, 55);
}

// The patterns are string literals held through a const char*, so the shared tail has to be joined
// to them at compile time, which a macro can do and a std::string could not. It is undefined again
// right after use.
#define HEX2 "\\*[0-9A-F]{2}\\r\\n"
INSTANTIATE_TEST_SUITE_P(
    Fix, GpsSentenceFormat,
    ::testing::Values(
        FormatCase{"Gga", "GNGGA",
                   "\\$GNGGA,\\d{6}\\.\\d{2},\\d{4}\\.\\d{5},[NS],\\d{5}\\.\\d{5},[EW],1,\\d{2},\\d\\.\\d{2},"
                   "-?\\d+\\.\\d,M,-?\\d+\\.\\d,M,," HEX2},
        FormatCase{"Rmc", "GNRMC",
                   "\\$GNRMC,\\d{6}\\.\\d{2},A,\\d{4}\\.\\d{5},[NS],\\d{5}\\.\\d{5},[EW],\\d+\\.\\d{3},"
                   "(\\d+\\.\\d{2})?,\\d{6},,,A,V" HEX2},
        FormatCase{"Gsa", "GNGSA",
                   "\\$GNGSA,A,3,(\\d{2})?(,(\\d{2})?){11},\\d\\.\\d{2},\\d\\.\\d{2},\\d\\.\\d{2},[12]" HEX2},
        FormatCase{"Vtg", "GNVTG", "\\$GNVTG,(\\d+\\.\\d{2})?,T,,M,\\d+\\.\\d{3},N,\\d+\\.\\d{3},K,A" HEX2},
        FormatCase{"Gll", "GNGLL",
                   "\\$GNGLL,\\d{4}\\.\\d{5},[NS],\\d{5}\\.\\d{5},[EW],\\d{6}\\.\\d{2},A,A" HEX2},
        FormatCase{"GpsGsv", "GPGSV",
                   "\\$GPGSV,[1-9],[1-9],\\d{2}(,\\d{2},\\d{2},\\d{3},\\d{2}){1,4},1" HEX2},
        FormatCase{"GlonassGsv", "GLGSV",
                   "\\$GLGSV,[1-9],[1-9],\\d{2}(,(6[5-9]|[78]\\d),\\d{2},\\d{3},\\d{2}){1,4},1" HEX2}),
    [](const auto& p) { return std::string(p.param.name); });
#undef HEX2

// The order of each second's sentences: by default that of u-blox NEO-M8
// and Quectel L76 modules, RMC and VTG before GGA; gga-first as older
// receivers send; or a list of sentence types.
struct OrderCase {
    const char* name;
    GpsSource source;                    // perhaps with its own order
    // Empty leaves the receiver's own default in place, which lets the first case test that
    // default instead of naming it.
    std::optional<SentenceOrder> order;  // GpsOptions::order; unset: its default
    // The whole string must match, with the trailing space. Satellite views appear as "(GPGSV )+"
    // because their number depends on how many satellites are in view, and even with none in view
    // one message is sent.
    const char* addresses;               // a regex over each second's addresses, each followed by a space
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class GpsSentenceOrder : public GpsTest, public ::testing::WithParamInterface<OrderCase> {};

// Fifteen seconds cover the start without time, the start without a fix and the normal running, so
// an order that changed with the receiver's condition would show.
TEST_P(GpsSentenceOrder, IsTheSameEverySecondWithValidChecksums) {
    GpsReceiver::Options o;
    if (GetParam().order) o.order = *GetParam().order;
    make(GetParam().source, o);
    run_to(15 * SEC);
    const std::regex re(GetParam().addresses);
    for (std::int64_t k = 0; k < 15; ++k) {  // without time, without a fix, with one
        std::string addresses;
        for (const auto& s : second(k)) {
            addresses += std::string(nmea::address(s)) + " ";
            EXPECT_TRUE(nmea::checksum_ok(s)) << s;
        }
        EXPECT_TRUE(std::regex_match(addresses, re)) << "second " << k << ": " << addresses;
    }
}

// Named types expand to what a receiver sends for them: GSV becomes the GPS views and then the
// GLONASS views, and types missing from the list aren't sent. The last two cases put an order in
// the source, and the very last shows it winning over a different one in the options.
INSTANTIATE_TEST_SUITE_P(
    Orders, GpsSentenceOrder,
    ::testing::Values(OrderCase{"Default", GpsSource{}, std::nullopt,
                                "GNRMC GNVTG GNGGA GNGSA GNGSA (GPGSV )+(GLGSV )+GNGLL "},
                      OrderCase{"RmcFirst", GpsSource{}, parse_sentence_order("rmc-first"),
                                "GNRMC GNVTG GNGGA GNGSA GNGSA (GPGSV )+(GLGSV )+GNGLL "},
                      OrderCase{"GgaFirst", GpsSource{}, parse_sentence_order("gga-first"),
                                "GNGGA GNGSA GNGSA (GPGSV )+(GLGSV )+GNRMC GNVTG GNGLL "},
                      OrderCase{"GgaThenRmc", GpsSource{}, parse_sentence_order("GGA+RMC"), "GNGGA GNRMC "},
                      OrderCase{"ListInAnyCase", GpsSource{}, parse_sentence_order("gll+Gsv+vtg"),
                                "GNGLL (GPGSV )+(GLGSV )+GNVTG "},
                      OrderCase{
                          "GgaFirstFromTheSource",
                          built_in(Trajectory(flight_from({45, 7, 0})), parse_sentence_order("gga-first")),
                          std::nullopt, "GNGGA GNGSA GNGSA (GPGSV )+(GLGSV )+GNRMC GNVTG GNGLL "},
                      OrderCase{"SourceWinsOverOptions",
                                built_in(Trajectory(GeoPosition{1, 2, 3}), parse_sentence_order("GGA+RMC")),
                                parse_sentence_order("rmc-first"), "GNGGA GNRMC "}),
    [](const auto& p) { return std::string(p.param.name); });

// Three kinds of sentence describe the same sky: GGA counts the satellites used, GSA names them
// and GSV lists those in view. The test collects all three for one second and checks them against
// each other.
TEST_F(GpsTest, SatelliteViewsAreConsistentWithTheSatellitesUsed) {
    make();
    run_to(30 * SEC);
    for (std::int64_t k = 5; k < 30; ++k) {
        std::vector<std::string> in_view;  // from GSV
        std::vector<std::string> used;     // from GSA
        int gga_used = -1;
        for (const auto& s : second(k)) {
            const std::string a(nmea::address(s));
            if (a == "GNGGA") gga_used = std::stoi(std::string(*nmea::field(s, 7)));
            // Fields count from the address as 0, so 3 to 14 are the twelve satellite slots of a
            // GSA. Unused slots are empty and skipped, and both GSA sentences of a second add to
            // the same list, since the GGA count covers both systems.
            if (a == "GNGSA")
                for (int f = 3; f < 15; ++f)
                    if (!nmea::field(s, f)->empty()) used.emplace_back(*nmea::field(s, f));
            if (a == "GPGSV" || a == "GLGSV") {
                const int n = std::stoi(std::string(*nmea::field(s, 3)));
                const int msg = std::stoi(std::string(*nmea::field(s, 2)));
                const int msgs = std::stoi(std::string(*nmea::field(s, 1)));
                // Four satellites fit into a message, so the count is n / 4 rounded up: 11
                // satellites need (11 + 3) / 4 = 3 messages, the last holding 11 - 4 * 2 = 3.
                EXPECT_EQ(msgs, (n + 3) / 4) << s;
                int here = 0;
                // A satellite takes four fields, and one single field follows the last of them.
                // Asking for field f + 3 ends the loop there, so that trailing field isn't taken
                // for the number of another satellite.
                for (int f = 4; nmea::field(s, f + 3); f += 4, ++here)
                    in_view.emplace_back(*nmea::field(s, f));
                EXPECT_EQ(here, msg < msgs ? 4 : n - 4 * (msgs - 1)) << s;
            }
        }
        EXPECT_EQ(gga_used, static_cast<int>(used.size())) << "second " << k;
        EXPECT_GE(used.size(), 8u) << "open sky: enough satellites for a good fix";
        for (const auto& id : used)
            EXPECT_NE(std::find(in_view.begin(), in_view.end(), id), in_view.end())
                << id << " used, not in view";
    }
}

// The two limits divide the run into three parts: seconds 0 and 1 know nothing, 2 to 4 know the
// time and date but no position, and from 5 on there is a fix. Both are counted from the start,
// not one after the other.
TEST_F(GpsTest, StartsWithoutTimeThenWithoutFixThenFixes) {
    make(GpsSource{}, [] {
        GpsReceiver::Options o;
        o.no_time_s = 2;
        o.no_fix_s = 5;
        return o;
    }());
    run_to(8 * SEC);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(first_of(k, "GNGGA"), "$GNGGA,,,,,,0,00,99.99,,,,,,*56\r\n");
        EXPECT_EQ(first_of(k, "GNRMC"), "$GNRMC,,V,,,,,,,,,,N,V*37\r\n");
        EXPECT_EQ(first_of(k, "GPGSV"), "$GPGSV,1,1,00,1*64\r\n");
        EXPECT_EQ(first_of(k, "GNVTG"), "$GNVTG,,T,,M,,N,,K,N*32\r\n");
        EXPECT_EQ(first_of(k, "GNGLL"), "$GNGLL,,,,,,V,N*7A\r\n");
    }
    for (int k = 2; k < 5; ++k) {
        char t[24];
        std::snprintf(t, sizeof t, "1200%02d.00", k);
        // Nine characters of time and the 22 that follow, up to and including the star, make 31.
        // The cut leaves out the two checksum digits, which change with the time.
        EXPECT_EQ(gga_body(first_of(k, "GNGGA")).substr(0, 31), std::string(t) + ",,,,,0,00,99.99,,,,,,*");
        EXPECT_EQ(nmea::field(first_of(k, "GNRMC"), 2), "V");
        EXPECT_EQ(nmea::field(first_of(k, "GNRMC"), 9), "010624");
        EXPECT_EQ(nmea::field(first_of(k, "GNGSA"), 2), "1");
        EXPECT_EQ(nmea::field(first_of(k, "GNVTG"), 5), "") << "no speed without a fix";
        EXPECT_EQ(nmea::field(first_of(k, "GNVTG"), 9), "N");
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 1), "");
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 5), t) << "the time is known";
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 6), "V");
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 7), "N");
    }
    for (int k = 5; k < 8; ++k) {
        EXPECT_EQ(nmea::field(first_of(k, "GNGGA"), 6), "1") << k;
        EXPECT_EQ(nmea::field(first_of(k, "GNGGA"), 2), "4722.61400");
        EXPECT_EQ(nmea::field(first_of(k, "GNGGA"), 4), "00832.50200");
        EXPECT_EQ(nmea::field(first_of(k, "GNGGA"), 9), "408.0");
        EXPECT_EQ(nmea::field(first_of(k, "GNRMC"), 2), "A");
        EXPECT_EQ(nmea::field(first_of(k, "GNGSA"), 2), "3");
        EXPECT_EQ(nmea::field(first_of(k, "GNVTG"), 9), "A");
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 1), "4722.61400");
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 3), "00832.50200");
        // Both sentences describe the same instant, so they must carry the same time even though
        // they go out at different moments within the group.
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 5), nmea::field(first_of(k, "GNGGA"), 1));
        EXPECT_EQ(nmea::field(first_of(k, "GNGLL"), 6), "A");
    }
    EXPECT_TRUE(gps->has_fix());
}

// The start is two seconds before midnight on the last day of a leap year: second 1 is still 31
// December 2024, second 2 is 1 January 2025. With both start-up times at 0 the first sentences
// already carry time and date.
TEST_F(GpsTest, UtcClockCarriesIntoTheNextDayAndYear) {
    GpsReceiver::Options o;
    o.year = 2024, o.month = 12, o.day = 31, o.hour = 23, o.minute = 59, o.second = 58;
    o.no_time_s = 0;
    o.no_fix_s = 0;
    o.millisecond_time = true;
    make(GpsSource{}, o);
    run_to(3 * SEC);
    EXPECT_EQ(nmea::field(first_of(1, "GNRMC"), 1), "235959.000");
    EXPECT_EQ(nmea::field(first_of(1, "GNRMC"), 9), "311224");
    EXPECT_EQ(nmea::field(first_of(2, "GNRMC"), 1), "000000.000");
    EXPECT_EQ(nmea::field(first_of(2, "GNRMC"), 9), "010125");
}

// Walks through the recorded characters once, with i on the first character of group k at the top
// of the loop. A group ends where the next character starts in a later second, so an extra or
// missing second shows up as a wrong start time.
TEST_F(GpsTest, EachSecondIsOneGroupBackToBackFromTheTopOfTheSecond) {
    make();
    run_to(20 * SEC);
    std::size_t i = 0;
    std::size_t fix_chars = 0;
    for (Time k = 0; k < 20; ++k) {
        ASSERT_LT(i, rec.chars.size());
        EXPECT_EQ(rec.chars[i].start, k * SEC) << "group " << k << " starts at the top of its second";
        EXPECT_EQ(rec.chars[i].value, '$');
        const std::size_t first = i;
        while (i + 1 < rec.chars.size() && rec.chars[i + 1].start < (k + 1) * SEC) {
            const Time gap = rec.chars[i + 1].start - rec.chars[i].start;
            // Subtracts the smaller from the larger so that the difference can't drop below zero
            // and wrap. One picosecond is allowed for the rounding of the character time.
            ASSERT_LE(gap > CHAR_PS ? gap - CHAR_PS : CHAR_PS - gap, 1u) << "back to back at 9,600 baud";
            ++i;
        }
        EXPECT_EQ(rec.chars[i].value, '\n');
        // Looks at the end of the last character, not at its start, since one that began just
        // before the boundary would still push the next group late.
        EXPECT_LE(rec.chars[i].start + CHAR_PS, (k + 1) * SEC)
            << "the group leaves the line within its second";
        if (k >= 5) fix_chars = std::max(fix_chars, i + 1 - first);
        ++i;
    }
    for (const auto& c : rec.chars) {
        EXPECT_EQ(c.baud, BAUD);
        EXPECT_EQ(frame_bits(c), 10) << "8N1";
    }
    EXPECT_GT(fix_chars, 500u);
    EXPECT_LT(fix_chars, 900u) << "a typical second stays well inside the 960 characters of a second";
}

// At 4,800 baud a second holds 480 characters, less than a group with a fix needs. A second
// receiver with the same settings on a faster line supplies the complete group, so the test can
// tell exactly which sentences went missing.
TEST_F(GpsTest, ASlowLineDropsSatelliteViewsToKeepTheSecond) {
    GpsReceiver::Options o;
    o.baud = 4800;
    make(GpsSource{}, o);
    run_to(10 * SEC);
    // The same receiver on a 9,600-baud line sends the whole second.
    Scheduler fast_clock;
    // It has its own clock, recorder and line, so running it for ten seconds leaves the receiver
    // under test untouched.
    LineRecorder fast_rec;
    SerialSource full_line{fast_clock, &fast_rec};
    GpsReceiver full(fast_clock, full_line, GpsSource{});
    fast_clock.advance_to(10 * SEC);
    std::vector<std::string> full_views, full_rest;
    for (const auto& s : full.sent())
        if (s.start / SEC == 8)
            (nmea::address(s.text).substr(2) == "GSV" ? full_views : full_rest).push_back(s.text);

    const auto group = second(8);
    std::size_t chars = 0;
    std::vector<std::string> views, rest;
    for (const auto& s : group) {
        chars += s.size();
        (nmea::address(s).substr(2) == "GSV" ? views : rest).push_back(s);
    }
    EXPECT_LE(chars, 480u);
    EXPECT_EQ(rest, full_rest) << "every sentence but the satellite views is kept, in its order";
    // An assertion and not an expectation, because the next check builds an iterator views.size()
    // places into full_views and must not go past its end.
    ASSERT_LT(views.size(), full_views.size());
    EXPECT_EQ(views, std::vector<std::string>(full_views.begin(), full_views.begin() + views.size()))
        << "the views lose their end: the GLONASS view first";
    // The next second's group starts on time: nothing of second 8 spilled over.
    bool on_time = false;
    for (const auto& c : rec.chars) on_time |= c.start == 9 * SEC && c.value == '$';
    EXPECT_TRUE(on_time);
}

struct LimitCase {
    const char* name;
    GeoPosition where;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GpsGgaLimit : public GpsTest, public ::testing::WithParamInterface<LimitCase> {};

// The options and positions are picked to make the fields as wide as they get here: three decimals
// in the time, a negative three-digit geoid separation, and a high or negative altitude. The run
// goes past the start-up so that second 7 has a full GGA.
TEST_P(GpsGgaLimit, BodyFitsTheSentenceLimit) {
    GpsReceiver::Options o;
    o.geoid_separation_m = -105.5;
    o.millisecond_time = true;
    make(GpsSource{GpsSource::Kind::Model, Trajectory(GetParam().where), "", false}, o);
    run_to(8 * SEC);
    const std::string gga = first_of(7, "GNGGA");
    ASSERT_FALSE(gga.empty());
    EXPECT_LE(gga.size(), nmea::MAX_SENTENCE) << gga;
    // gga_body takes seven characters off the front and the CR LF off the end, so the limit for
    // the body is 82 - 7 - 2 = 73.
    EXPECT_LE(gga_body(gga).size(), nmea::MAX_SENTENCE - 7 - 2) << "73 characters keep a GGA body whole";
    for (const auto& s : gps->sent()) EXPECT_LE(s.text.size(), nmea::MAX_SENTENCE) << s.text;
}

INSTANTIATE_TEST_SUITE_P(Extremes, GpsGgaLimit,
                         ::testing::Values(LimitCase{"HighSouthWest", {-89.999, -179.999, 50'000}},
                                           LimitCase{"BelowSeaLevel", {-33.9, 151.2, -500}},
                                           LimitCase{"Default", {}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GpsTest, AFlightClimbsFloatsDescendsAndDrifts) {
    Flight f;
    f.launch = GeoPosition{45.0, 7.0, 100.0};
    f.climb_mps = 10;
    f.float_alt_m = 1100;
    f.float_s = 50;
    f.descent_mps = 20;
    f.wind_north_mps = 10;
    GpsReceiver::Options o;
    o.no_time_s = 0;
    o.no_fix_s = 0;
    make(GpsSource{GpsSource::Kind::Model, Trajectory(f), "", false}, o);
    // Climb 0..100 s, float 100..150 s, descent 150..200 s, landed after.
    struct Expect {
        int k;
        const char* alt;
    };
    // The points sit around the changes of phase. Climbing gives 100 + 10 * 99 = 1090 at 99 s, and
    // the descent gives 1100 - 20 * (160 - 150) = 900 at 160 s and 120 at 199 s. One second later
    // it has landed, and the altitude must stop at the launch height instead of going on down.
    const Expect table[] = {{0, "100.0"},   {30, "400.0"},  {99, "1090.0"}, {100, "1100.0"}, {149, "1100.0"},
                            {160, "900.0"}, {199, "120.0"}, {200, "100.0"}, {230, "100.0"}};
    run_to(231 * SEC);
    for (const auto& e : table) EXPECT_EQ(nmea::field(first_of(e.k, "GNGGA"), 9), e.alt) << "second " << e.k;
    // 10 m/s northwards for the 200 s airborne: 2,000 m = 1.07918' of latitude.
    EXPECT_EQ(nmea::field(first_of(230, "GNGGA"), 2), "4501.07918");
    EXPECT_EQ(nmea::field(first_of(230, "GNGGA"), 4), "00700.00000");
    // 10 m/s is 10 * 3600 / 1852 = 19.438 knots. Once landed the speed is written as zero, but the
    // course field is left empty, since a standing receiver has no direction.
    EXPECT_EQ(nmea::field(first_of(50, "GNRMC"), 7), "19.438") << "knots";
    EXPECT_EQ(nmea::field(first_of(50, "GNRMC"), 8), "0.00") << "course true north";
    EXPECT_EQ(nmea::field(first_of(230, "GNRMC"), 7), "0.000");
    EXPECT_EQ(nmea::field(first_of(230, "GNRMC"), 8), "");
    // VTG: the same course and speed, also in km/h (10 m/s = 36 km/h).
    EXPECT_EQ(nmea::field(first_of(50, "GNVTG"), 1), "0.00");
    EXPECT_EQ(nmea::field(first_of(50, "GNVTG"), 5), "19.438");
    EXPECT_EQ(nmea::field(first_of(50, "GNVTG"), 7), "36.000");
    EXPECT_EQ(nmea::field(first_of(230, "GNVTG"), 1), "") << "no course once landed";
    EXPECT_EQ(nmea::field(first_of(230, "GNVTG"), 5), "0.000");
    EXPECT_EQ(nmea::field(first_of(230, "GNGLL"), 1), "4501.07918");
    // The scenario side sees the same altitude (to drive the altimeter).
    run_to(231 * SEC + SEC / 2);
    ASSERT_TRUE(gps->position());
    EXPECT_DOUBLE_EQ(gps->position()->alt_m, 100.0);
    // Drift is turned into latitude along the Earth's mean radius: 2,000 m divided by 6,371,008.8
    // m is an angle in radians, or about 0.017986 degrees. Times 60 that is the 1.07918 minutes
    // found in the sentences.
    EXPECT_NEAR(gps->position()->lat_deg, 45.0 + 2000.0 / 6'371'008.8 * 180 / 3.14159265358979, 1e-9);
}

// The cut falls at 6.2 s, while group 6 is still going out, so it tests a sentence being broken
// off and not just a silent line staying silent.
TEST_F(GpsTest, UnplugSilencesTheLineAndPlugResumesAtTheNextSecond) {
    make();
    run_to(6 * SEC + 200 * MS);
    const std::size_t before = rec.chars.size();
    const Time cut = clock.now();
    gps->unplug();
    run_to(9 * SEC + 500 * MS);
    // This and the next check together ask for equality: nothing is lost from what was recorded,
    // and nothing is added.
    ASSERT_GE(rec.chars.size(), before);
    EXPECT_LE(rec.chars.size(), before) << "nothing after the unplug";
    EXPECT_LE(rec.chars.back().start, cut) << "only the character on the wire finishes";
    gps->plug();
    run_to(9 * SEC + 999 * MS);
    EXPECT_EQ(rec.chars.size(), before) << "nothing before the next top of a second";
    run_to(11 * SEC);
    ASSERT_GT(rec.chars.size(), before);
    // before was the count at the cut, so this index is the first character after plugging in
    // again. The receiver's time went on in the meantime: second 10 reports 12:00:10.
    EXPECT_EQ(rec.chars[before].start, 10 * SEC);
    EXPECT_EQ(nmea::field(first_of(10, "GNGGA"), 1), "120010.00");
    EXPECT_EQ(nmea::field(first_of(10, "GNGGA"), 6), "1") << "the fix is kept";
    // The log covers what went on the line, so the unplugged seconds have no entries at all,
    // second 9 included, although the receiver was plugged in again halfway through it.
    EXPECT_TRUE(second(7).empty() && second(8).empty() && second(9).empty());
    EXPECT_EQ(diag.count(Channel::Trace, "unplugged"), 1u);
}

TEST_F(GpsTest, SetPositionTakesEffectAtTheNextSecond) {
    make();
    run_to(6 * SEC + 10 * MS);
    gps->set_position(GeoPosition{-10.5, -20.25, 12.0});
    run_to(8 * SEC);
    EXPECT_EQ(nmea::field(first_of(6, "GNGGA"), 2), "4722.61400");
    EXPECT_EQ(nmea::field(first_of(7, "GNGGA"), 2), "1030.00000");
    EXPECT_EQ(nmea::field(first_of(7, "GNGGA"), 3), "S");
    EXPECT_EQ(nmea::field(first_of(7, "GNGGA"), 4), "02015.00000");
    EXPECT_EQ(nmea::field(first_of(7, "GNGGA"), 5), "W");
    EXPECT_EQ(nmea::field(first_of(7, "GNGGA"), 9), "12.0");
    EXPECT_THROW(gps->set_position(GeoPosition{0, 0, 60'000}), std::invalid_argument);
}

TEST_F(GpsTest, OptionsOutOfRangeAreRefused) {
    GpsReceiver::Options o;
    o.day = 31;
    o.month = 6;
    EXPECT_THROW(make(GpsSource{}, o), std::invalid_argument);
    // Going back to the defaults between cases leaves one bad setting at a time, so each refusal
    // has a single cause. Here a fix would come before the time is known.
    o = {};
    o.no_fix_s = 0;
    o.no_time_s = 2;
    EXPECT_THROW(make(GpsSource{}, o), std::invalid_argument);
    o = {};
    o.baud = 0;
    EXPECT_THROW(make(GpsSource{}, o), std::invalid_argument);
    o = {};
    o.order = {};
    EXPECT_THROW(make(GpsSource{}, o), std::invalid_argument) << "no sentences at all";
    o.order = {SentenceType::GGA, SentenceType::RMC, SentenceType::GGA};
    EXPECT_THROW(make(GpsSource{}, o), std::invalid_argument) << "GGA twice";
}

// ---------------------------------------------------------- capture replay --

constexpr const char* CAPTURE =
    "$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A,V*57\r\n"
    "$GNGGA,083559.00,4717.11437,N,00833.91522,E,1,08,1.01,499.6,M,48.0,M,,*4F\r\n"
    "$GPGSV,1,1,02,23,38,230,44,29,71,156,47,1*6B\n"
    "garbage \xB0 line\n"
    "$GNRMC,083600.00,A,4717.11440,N,00833.91520,E,0.004,77.52,091202,,,A,V*5F\n"
    "$GNGGA,083600.00,4717.11440,N,00833.91520,E,1,08,1.01,499.7,M,48.0,M,,*49";

TEST_F(GpsTest, CaptureIsReplayedOneRecordedSecondPerSecondBytesUnchanged) {
    TempFile file(CAPTURE);
    make(capture(file.path));
    EXPECT_EQ(gps->kind(), GpsSource::Kind::Capture);
    run_to(5 * SEC);
    // The first four lines are second 083559 (the garbage line stays in the
    // group it follows); their line endings go out as recorded.
    const std::vector<std::string> lines = split_lines(CAPTURE);
    // The length of the first recorded second in bytes, and so the index of the first character of
    // the next one. The lines keep their endings, which makes the sum exact even though the
    // capture mixes CR LF with LF alone.
    const std::size_t g0 = lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size();
    EXPECT_EQ(rec.text(), CAPTURE);
    ASSERT_EQ(rec.chars.size(), std::string(CAPTURE).size());
    EXPECT_EQ(rec.chars[0].start, 0u);
    for (std::size_t i = 1; i < g0; ++i)
        ASSERT_NEAR(static_cast<double>(rec.chars[i].start - rec.chars[i - 1].start), 10 / BAUD * 1e12, 1.0)
            << "back to back at 9,600 baud";
    EXPECT_EQ(rec.chars[g0].start, 1 * SEC) << "silence until the next second";
    // After its second recorded second the capture has nothing left. The position remains
    // available and is that of the last GGA played, hence 499.7 and not 499.6.
    EXPECT_TRUE(gps->finished());
    ASSERT_TRUE(gps->position());
    EXPECT_DOUBLE_EQ(gps->position()->alt_m, 499.7);
}

// A capture with no time-carrying sentence (a binary log, a talker that
// sends only satellite views) is played a second's worth at a time: what
// waits for the line is at most one second of it, whatever the file's size.
TEST_F(GpsTest, CaptureWithNoTimeGoesOutASecondsWorthEachSecond) {
    const std::string gsv = "$GPGSV,3,1,11,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n";
    std::string content;
    while (content.size() < 200'000) content += gsv;
    TempFile file(content, "no_time.nmea");
    make(capture(file.path));
    const std::size_t per_second = static_cast<std::size_t>(BAUD / 10);
    // Looks at the queue in the middle of each second. If the whole file of 200,000 bytes had been
    // put on the line at once, the count would be far above 960 from the first look on.
    for (Time t = 500 * MS; t < 10 * SEC; t += SEC) {
        run_to(t);
        EXPECT_LE(line.queued(), per_second) << "characters waiting at " << t / MS << " ms";
    }
    // Stops one picosecond short of the boundary, so that ten whole seconds are counted and
    // nothing of the eleventh.
    run_to(10 * SEC - 1);  // the next second's first character starts at 10 s
    const std::string sent = rec.text();
    EXPECT_EQ(sent, content.substr(0, sent.size())) << "the file's bytes, in order";
    // Integer division first, then multiplication: a 70-byte line fits 13 times into 960, which
    // gives 910 bytes a second. The rest of the second stays silent instead of carrying part of a
    // line.
    const std::size_t whole_lines = per_second / gsv.size() * gsv.size();
    EXPECT_EQ(sent.size(), 10 * whole_lines) << "each second as many whole lines as the line carries";
    EXPECT_FALSE(gps->finished());
    EXPECT_EQ(diag.count(Channel::Notice, "dropped"), 0u) << "nothing of an untimed capture is lost";
}

// A recorded second with more text than the line carries in a second loses
// the rest of it, said once; every second still starts at its top.
TEST_F(GpsTest, ASecondWithMoreThanTheLineCarriesLosesTheRestWithOneNotice) {
    const std::string gsv = "$GPGSV,3,1,11,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n";
    std::string content;
    for (int k = 0; k < 3; ++k) {
        content += "$GNGGA,12000" + std::to_string(k) +
                   ".00,4717.11437,N,00833.91522,E,1,08,1.01,499.6,M,48.0,M,,*4F\r\n";
        for (int i = 0; i < 20; ++i) content += gsv;  // 1,420 bytes: over the 960 of a second
    }
    TempFile file(content, "too_much.nmea");
    make(capture(file.path));
    run_to(4 * SEC);
    const Time char_time = static_cast<Time>(10 / BAUD * 1e12 + 0.5);
    std::size_t in_second[3] = {};
    for (const SerialChar& c : rec.chars) {
        const Time k = c.start / SEC;
        // Asserted before k is used as an index, since in_second has room for the three recorded
        // seconds.
        ASSERT_LT(k, 3u);
        // char_time is rounded up to a whole picosecond, so a character ending exactly on the
        // boundary can seem to end just after it; the added 1 absorbs that.
        EXPECT_LE(c.start + char_time, (k + 1) * SEC + 1)
            << "a character of second " << k << " ends after it";
        ++in_second[k];
    }
    for (std::size_t k = 0; k < 3; ++k) {
        // The kept text must fit into 960 characters, yet leave less than one more GSV line
        // unused. A 75-byte GGA and 12 lines of 70 make 915, and a 13th would bring it to 985. The
        // single notice checked below covers all three seconds.
        EXPECT_LE(in_second[k], static_cast<std::size_t>(BAUD / 10)) << "second " << k;
        EXPECT_GT(in_second[k], static_cast<std::size_t>(BAUD / 10) - gsv.size()) << "second " << k;
    }
    EXPECT_EQ(diag.count(Channel::Notice, "bytes dropped"), 1u);
}

// Captures as receivers and logging tools leave them: the bytes that reach
// the line are the file's, and each recorded second still goes out at the
// top of its own second.
struct CaptureBytesCase {
    const char* name;
    std::string content;
    std::int64_t seconds;  // recorded seconds in it
};
void PrintTo(const CaptureBytesCase& c, std::ostream* os) { *os << c.name; }

class GpsCaptureBytes : public GpsTest, public ::testing::WithParamInterface<CaptureBytesCase> {};

TEST_P(GpsCaptureBytes, ReachTheLineExactlyAsInTheFile) {
    // The size is asserted first so that both strings can be indexed together. Comparing byte by
    // byte then names the position of the first difference, and the unsigned casts make it print
    // as a value from 0 to 255.
    const auto& c = GetParam();
    TempFile file(c.content, std::string(c.name) + ".nmea");
    make(capture(file.path));
    run_to(static_cast<Time>(c.seconds + 2) * SEC);
    const std::string got = rec.text();
    ASSERT_EQ(got.size(), c.content.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(c.content[i]))
            << "byte " << i << " of the file";
    std::string logged;
    for (const auto& s : gps->sent()) logged += s.text;
    EXPECT_EQ(logged, c.content) << "the log holds the same bytes";
    // One recorded second per second: the seconds in which characters start
    // are 0 .. seconds-1, each group beginning at the top of its second.
    std::vector<std::int64_t> starts;
    // Reduces the characters to the list of seconds they start in. A gap, a second too many or a
    // group starting late all show up when it is compared with 0, 1, 2 and so on.
    for (std::size_t i = 0; i < rec.chars.size(); ++i) {
        const auto k = static_cast<std::int64_t>(rec.chars[i].start / SEC);
        if (starts.empty() || starts.back() != k) {
            starts.push_back(k);
            EXPECT_EQ(rec.chars[i].start, static_cast<Time>(k) * SEC) << "second " << k;
        }
    }
    std::vector<std::int64_t> expected(static_cast<std::size_t>(c.seconds));
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<std::int64_t>(k);
    EXPECT_EQ(starts, expected);
}

// A UBX frame (sync 0xB5 0x62, class, id, length, payload, checksum) whose
// payload holds LF and CR bytes, as a u-blox receiver interleaves them with
// its NMEA output.
const std::string UBX_FRAME("\xB5\x62\x01\x03\x06\x00\x0A\x0D\x00\x0A\xFF\x0D\x37\x8C", 14);

// The binary frame contains two LF bytes and no time, so cutting at LF breaks it into pieces. They
// must still leave in order, stay in the recorded second they appear in, and not count as a second
// of their own.
INSTANTIATE_TEST_SUITE_P(
    Endings, GpsCaptureBytes,
    ::testing::Values(
        CaptureBytesCase{
            "LfOnly",
            "$GNRMC,083559.00,V,,,,,,,091202,,,N,V*00\n$GNGGA,083559.00,,,,,0,00,99.99,,,,,,*00\n"
            "$GNRMC,083600.00,V,,,,,,,091202,,,N,V*00\n$GNGGA,083600.00,,,,,0,00,99.99,,,,,,*00\n"
            "$GNRMC,083601.00,V,,,,,,,091202,,,N,V*00\n$GNGGA,083601.00,,,,,0,00,99.99,,,,,,*00",
            3},
        CaptureBytesCase{
            "CrLf",
            "$GNRMC,083559.00,V,,,,,,,091202,,,N,V*00\r\n$GNGGA,083559.00,,,,,0,00,99.99,,,,,,*00\r\n"
            "$GNRMC,083600.00,V,,,,,,,091202,,,N,V*00\r\n$GNGGA,083600.00,,,,,0,00,99.99,,,,,,*00\r\n",
            2},
        CaptureBytesCase{
            "UbxBetweenSentences",
            "$GNRMC,083559.00,V,,,,,,,091202,,,N,V*00\r\n" + UBX_FRAME +
                "$GNGGA,083559.00,,,,,0,00,99.99,,,,,,*00\r\n" + UBX_FRAME + UBX_FRAME +
                "$GNRMC,083600.00,V,,,,,,,091202,,,N,V*00\r\n$GNGGA,083600.00,,,,,0,00,99.99,,,,,,*00\r\n" +
                UBX_FRAME,
            2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(GpsTest, LoopedCaptureStartsOverAtTheNextSecond) {
    TempFile file(CAPTURE);
    make(capture(file.path, true));
    run_to(4 * SEC + 500 * MS);
    // The capture has two recorded seconds, so second 2 plays the first again and second 3 the
    // other. The four entries include the garbage line, which is logged like the sentences.
    ASSERT_EQ(second(2).size(), 4u);
    EXPECT_EQ(second(2), second(0));
    EXPECT_EQ(second(3), second(1));
    EXPECT_FALSE(gps->finished());
}

// A capture played once tells the person running it, once, when it has run
// out: at the top of the second after its last recorded one. A looped one
// never runs out.
TEST_F(GpsTest, ACaptureThatRunsOutGivesOneNotice) {
    TempFile file(CAPTURE);
    make(capture(file.path));
    run_to(30 * SEC);
    // Other channels may have entries of their own, so the notices are picked out before they are
    // counted.
    std::vector<Diagnostic> notices;
    for (const auto& d : diag.entries())
        if (d.channel == Channel::Notice) notices.push_back(d);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].time, 2 * SEC) << "its recorded seconds play at 0 and 1 s";
    EXPECT_EQ(notices[0].source, "GPS");
    EXPECT_NE(notices[0].message.find("capture '" + file.path + "' has run out"), std::string::npos)
        << notices[0].message;

    // The first file still exists here, so this one needs its own name.
    TempFile looped(CAPTURE, "looped.nmea");
    // Removes the notice of the first capture, so that the count at the end belongs to the looping
    // one alone. The clock isn't reset: the new receiver runs from 30 s to 60 s, many times the
    // length of its capture.
    diag.clear();
    make(capture(looped.path, true));
    run_to(60 * SEC);
    EXPECT_EQ(diag.count(Channel::Notice), 0u);
}

// At the start, a capture the telemetry node would find nothing in (it
// waits for "$GNGGA," and ends the body at CR) is named, with what GGA
// talkers it has instead.
struct GgaNoticeCase {
    const char* name;
    std::string content;
    const char* notice;  // part of the one start notice; empty: none
};
void PrintTo(const GgaNoticeCase& c, std::ostream* os) { *os << c.name; }

class GpsCaptureGgaNotice : public GpsTest, public ::testing::WithParamInterface<GgaNoticeCase> {};

TEST_P(GpsCaptureGgaNotice, IsGivenAtTheStartWhenVeltraneWouldSendNothing) {
    const auto& c = GetParam();
    TempFile file(c.content, std::string(c.name) + ".nmea");
    make(capture(file.path));
    // These captures hold a single recorded second, so a longer run would add the notice that the
    // capture has run out and spoil the count.
    run_to(500 * MS);  // before the capture runs out
    std::vector<Diagnostic> notices;
    for (const auto& d : diag.entries())
        if (d.channel == Channel::Notice) notices.push_back(d);
    if (std::string(c.notice).empty()) {
        // The streamed message is evaluated only if the check fails, so front() isn't called on an
        // empty list.
        EXPECT_TRUE(notices.empty()) << notices.front().message;
        return;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].time, 0u) << "when the run begins";
    EXPECT_NE(notices[0].message.find("capture '" + file.path + "' "), std::string::npos)
        << notices[0].message;
    EXPECT_NE(notices[0].message.find(c.notice), std::string::npos) << notices[0].message;
}

// The talkers are listed in the order they appear in the file. In GnGgaAmongOthers the GPGGA line
// ends with LF alone and still gives no notice, since the line ending matters just for the $GNGGA
// sentences.
INSTANTIATE_TEST_SUITE_P(
    Talkers, GpsCaptureGgaNotice,
    ::testing::Values(
        GgaNoticeCase{"GnGga", "$GNRMC,120000.00,V*00\r\n$GNGGA,120000.00,,,,,0,00,99.99,,,,,,*00\r\n", ""},
        GgaNoticeCase{
            "GnGgaAmongOthers",
            "$GPGGA,120000.00,,,,,0,00,99.99,,,,,,*00\n$GNGGA,120000.00,,,,,0,00,99.99,,,,,,*00\r\n", ""},
        GgaNoticeCase{
            "GpGgaOnly",
            "$GPRMC,120000.00,V*00\r\n$GPGGA,120000.00,,,,,0,00,99.99,,,,,,*00\r\n"
            "$GLGGA,120000.00,,,,,0,00,99.99,,,,,,*00\r\n",
            "has no $GNGGA sentence: the telemetry node (Veltrane, which waits for \"$GNGGA,\") will "
            "send nothing from it; its GGA sentences are $GPGGA, $GLGGA"},
        GgaNoticeCase{
            "NoGgaAtAll", "$GNRMC,120000.00,V*00\r\n$GNGSA,A,1*00\r\n",
            "has no $GNGGA sentence: the telemetry node (Veltrane, which waits for \"$GNGGA,\") will "
            "send nothing from it; it has no GGA sentence at all"},
        GgaNoticeCase{"GnGgaEndedByLfAlone",
                      "$GNRMC,120000.00,V*00\n$GNGGA,120000.00,,,,,0,00,99.99,,,,,,*00\n",
                      "ends its $GNGGA lines with LF alone"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(GpsTest, CaptureProblemsAreClearErrors) {
    // Each error is tested with a try block and not with EXPECT_THROW, because the text is part of
    // what is promised: it has to name the file and say what is wrong with it.
    TempFile empty("", "empty.nmea");
    try {
        make(GpsSource{GpsSource::Kind::Capture, Trajectory(), empty.path, false});
        // Reached if nothing was thrown. FAIL records the failure and returns from the test
        // without throwing, so the handler below doesn't see it.
        FAIL() << "an empty capture";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(empty.path + "' is empty"), std::string::npos) << e.what();
    }
    const std::string missing = ::testing::TempDir() + "gps_test_no_such_capture.nmea";
    try {
        make(GpsSource{GpsSource::Kind::Capture, Trajectory(), missing, false});
        FAIL() << "a missing capture";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open GPS capture '" + missing + "': No such file"),
                  std::string::npos)
            << e.what();
    }
}

// --------------------------------------------------------------------- pty --

// A receiver on a new pseudo-terminal, made as the runner makes it, its line
// into a terminal at 9,600 baud.
class GpsPty : public ::testing::Test {
protected:
    void SetUp() override {
        // The terminal decodes the line with its own timing, so it needs the rate before the first
        // character arrives.
        uart_side.set_baud(BAUD);
        try {
            gps = make_gps_receiver(clock, line, of_kind(GpsSource::Kind::Pty), {}, &diag);
        } catch (const std::runtime_error& e) {
            // Some machines and containers offer no pseudo-terminals. Skipping in SetUp keeps the
            // test body from running with an empty gps.
            GTEST_SKIP() << "no pseudo-terminal here: " << e.what();
        }
    }
    Scheduler clock;
    Diagnostics diag{clock};
    Terminal uart_side{clock, diag, "GPS-RX"};
    SerialSource line{clock, &uart_side};
    std::unique_ptr<GpsReceiver> gps;
};

TEST_F(GpsPty, BytesWrittenToThePtyReachTheLineAtTheLineRate) {
    ASSERT_FALSE(gps->pty_path().empty());
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int far = ::open(gps->pty_path().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(far, 0) << gps->pty_path();
    const std::string text = "$GNGGA,120000.00,,,,,0,00,99.99,,,,,,*7A\r\n\x01\xFF";
    ASSERT_EQ(::write(far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(far);

    clock.advance_to(7 * MS);
    // The bytes are in the pty's buffer at once, but give the kernel a moment.
    for (int tries = 0; tries < 200 && line.queued() == 0; ++tries) {
        // Two clocks are at work here: the sleeps give the kernel real time, while simulated time
        // stands still at 7 ms. Bytes found in a later poll are therefore queued behind the
        // earlier ones with no gap between them.
        gps->poll(clock.now());
        if (line.queued() == 0) ::usleep(1000);
    }
    ASSERT_GT(line.queued(), 0u);
    std::size_t queued = line.queued();
    for (int tries = 0; tries < 50 && queued < text.size();
         ++tries) {  // a second chunk, if the kernel split it
        ::usleep(1000);
        gps->poll(clock.now());
        queued = line.queued();
    }
    // 44 characters of about 1.04 ms need some 46 ms, so 100 ms are enough for the whole text to
    // arrive.
    clock.advance_to(7 * MS + 100 * MS);
    EXPECT_EQ(uart_side.text(), text) << "raw: no CR/LF translation, 8-bit clean";
    EXPECT_EQ(uart_side.framing_errors(), 0u);
    ASSERT_EQ(uart_side.log().size(), text.size());
    // Each byte had at its stop-bit sample, 9.5 bits after a start edge; the edges back to back from now.
    for (std::size_t i = 0; i < text.size(); ++i)
        EXPECT_NEAR(static_cast<double>(uart_side.log()[i].time), 7e9 + (i * 10 + 9.5) * 1e12 / BAUD, 2.0);
    // The two bytes after the LF have reached the terminal but don't form a finished line yet, so
    // the log holds just the sentence.
    ASSERT_EQ(gps->sent().size(), 1u) << "one line so far";
    EXPECT_EQ(gps->sent()[0].start, 7 * MS);
}

TEST_F(GpsPty, SwitchingToTheBuiltInReceiverClosesIt) {
    const int far = ::open(gps->pty_path().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(far, 0) << gps->pty_path();
    // Giving the receiver a position turns it into the built-in one, whatever fed it before, and
    // that must also release the pseudo-terminal.
    gps->set_position(GeoPosition{});
    EXPECT_EQ(gps->kind(), GpsSource::Kind::Model);
    EXPECT_EQ(gps->pty_path(), "");
    // The writer sees the hang-up a closed pseudo-terminal gives.
    errno = 0;
    // The terminal side is still open here, so the error can come only from the other end having
    // been closed. errno is cleared beforehand so that an old value can't pass for it.
    EXPECT_EQ(::write(far, "$", 1), -1);
    EXPECT_EQ(errno, EIO);
    ::close(far);
    clock.advance_to(2 * SEC);
    EXPECT_EQ(nmea::address(uart_side.text()), "GNRMC")
        << "the built-in receiver's seconds from the next top";
}

// A serial device: a pseudo-terminal's terminal side stands in for the USB
// adapter, the test writes what the receiver on it would send.
TEST(GpsDevice, WhatTheDeviceGivesReachesTheLine) {
    // The roles are the reverse of the pseudo-terminal test above: the test holds the controlling
    // side and the receiver opens the terminal side by its path, as it would a real serial port.
    const int far = posix_openpt(O_RDWR | O_NOCTTY);
    if (far < 0 || grantpt(far) != 0 || unlockpt(far) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    const std::string device = ptsname(far);
    Scheduler clock;
    Diagnostics diag{clock};
    LineRecorder rec;
    SerialSource line{clock, &rec};
    const GpsSource src = of_kind(GpsSource::Kind::Device, device);
    // The receiver has to open the device before anything is written. A new terminal works in line
    // mode and turns CR into LF, so bytes written earlier could be altered on their way in.
    auto gps = make_gps_receiver(clock, line, src, {}, &diag);
    EXPECT_EQ(gps->pty_path(), "") << "a device is no pty of the simulator's";
    const std::string text = "$GNGGA,120000.00,,,,,0,00,99.99,,,,,,*7A\r\n";
    ASSERT_EQ(::write(far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    clock.advance_to(3 * MS);
    for (int tries = 0; tries < 2000 && line.queued() < text.size(); ++tries) {
        gps->poll(clock.now());
        if (line.queued() < text.size()) ::usleep(1000);
    }
    clock.advance_to(3 * MS + 100 * MS);
    EXPECT_EQ(rec.text(), text);
    ASSERT_EQ(rec.chars.size(), text.size());
    EXPECT_EQ(rec.chars.front().start, 3 * MS);
    // Back to back at 9,600 baud, to the picosecond.
    EXPECT_NEAR(static_cast<double>(rec.chars.back().start), 3e9 + (text.size() - 1) * 10 * 1e12 / BAUD, 1.0);
    ASSERT_EQ(gps->sent().size(), 1u);
    EXPECT_EQ(gps->sent()[0].text, text);
    // Lets go of the receiver, and with it the device, before the other end is closed.
    gps.reset();
    ::close(far);
}

TEST(GpsDevice, AMissingDeviceIsRefusedWithItsPathAndTheReason) {
    Scheduler clock;
    LineRecorder rec;
    SerialSource line{clock, &rec};
    GpsSource src;
    src.kind = GpsSource::Kind::Device;
    src.path = "/dev/no-such-gps";
    try {
        make_gps_receiver(clock, line, src);
        FAIL() << "a receiver on a device that does not exist";
    } catch (const std::runtime_error& e) {
        // Compares the whole message, including the system's own text for the error, so the person
        // running it learns both which path failed and why.
        EXPECT_STREQ(e.what(), "cannot open GPS device '/dev/no-such-gps': No such file or directory");
    }
}

// The receiver itself opens nothing: a pty or device source must come with
// its host input, and the others take none.
TEST(GpsHostInput, ComesWithPtyAndDeviceSourcesOnly) {
    Scheduler clock;
    LineRecorder rec;
    SerialSource line{clock, &rec};
    EXPECT_THROW(GpsReceiver(clock, line, of_kind(GpsSource::Kind::Pty)), std::invalid_argument);
    GpsSource device;
    device.kind = GpsSource::Kind::Device;
    // A path that exists and can be opened, so the refusals below come from the mismatch between
    // source and input and not from a failure to open.
    device.path = "/dev/null";
    EXPECT_THROW(GpsReceiver(clock, line, device), std::invalid_argument);
    // The other way round: the source is the built-in receiver, which needs no input, but one is
    // handed over. The host input is the last constructor argument, after the diagnostics.
    EXPECT_THROW(GpsReceiver(clock, line, GpsSource{}, {}, nullptr, open_gps_input(device, BAUD)),
                 std::invalid_argument);
    // A null result is how the opener says that a source needs no input, and it is what the
    // receiver expects for such a source.
    EXPECT_EQ(open_gps_input(GpsSource{}, BAUD), nullptr);
}

// ------------------------------------------------------- on the real UART --

TEST(GpsOnUart2, TheFirmwaresUartTakesTheReceiversTextWithoutErrors) {
    using namespace pic32;
    Board board;
    simtest::FirmwareBus bus{board};
    // Connects the UART's receive input to pin RB9. The pin must also be made digital, as the next
    // line does, since an analog pin reads as 0 whatever is on it.
    bus.wr(U2RXR, U2RXR_RPB9);
    bus.wr(ANSELB, 0);
    bus.field(U2MODE, UxMODE_BRGH_MASK, UxMODE_BRGH_MASK);
    // With BRGH set a bit lasts four steps of the divider: 10,000,000 / (4 * (259 + 1)) = 9,615.
    // That is 0.16 percent fast, or about 0.016 of a bit by the end of a character, well within
    // what the receiver tolerates.
    bus.wr(U2BRG, 259);  // 9,615 baud from the 10 MHz PBCLK
    bus.field(U2MODE, UxMODE_ON_MASK, UxMODE_ON_MASK);
    bus.field(U2STA, UxSTA_URXEN_MASK, UxSTA_URXEN_MASK);
    GpsReceiver gps(board.scheduler(), board.gps_line(), GpsSource{}, &board.diagnostics());
    std::string got;
    while (board.scheduler().now() < 7 * SEC) {
        // Half a millisecond is less than one character on the line, so the receive buffer is
        // emptied long before it could overflow.
        bus.wait(500 * US);
        while (bus.rd(U2STA) & UxSTA_URXDA_MASK) got += static_cast<char>(bus.rd(U2RXREG));
        ASSERT_EQ(bus.rd(U2STA) & (UxSTA_OERR_MASK | UxSTA_FERR_MASK), 0u);
    }
    std::string sent;
    for (const auto& s : gps.sent()) sent += s.text;
    // Compared by adding, not subtracting, so the unsigned sizes can't wrap. What did arrive must
    // then be an exact beginning of what was sent.
    ASSERT_GT(got.size() + nmea::MAX_SENTENCE, sent.size()) << "at most the sentence on the wire is missing";
    EXPECT_EQ(got, sent.substr(0, got.size()));
    EXPECT_NE(got.find("$GNGGA,120006.00,4722.61400,N,00832.50200,E,1,"), std::string::npos);
    EXPECT_EQ(board.diagnostics().count(Channel::Misuse), 0u);
}

// ------------------------------------------------------------ state --
//
// A receiver saved mid-sentence and loaded into one built the same way (its
// line and clock loaded alongside) puts out the same characters at the same
// times: a built-in receiver whose trajectory the run changed, a capture
// played once (read again to where it was) and one looping.

struct GpsWorld {
    // Everything one receiver needs, with a clock of its own, so that two of these can be run side
    // by side from the same source. As in the fixture above, gps is declared last and destroyed
    // first.
    GpsWorld(const GpsSource& src) {
        gps = std::make_unique<GpsReceiver>(clock, line, src, GpsOptions{}, &diag);
    }
    std::vector<std::uint8_t> save() const {
        StateWriter w;
        clock.save_state(w);
        line.save_state(w);
        gps->save_state(w);
        return w.take();
    }
    // Reads the parts back in the order save wrote them, because they follow one another in a
    // single stream. Reaching the end exactly shows that none of them read more or less than it
    // had written.
    void load(const std::vector<std::uint8_t>& state) {
        StateReader r(state);
        clock.load_state(r);
        line.load_state(r);
        gps->load_state(r);
        EXPECT_TRUE(r.at_end());
    }
    Scheduler clock;
    Diagnostics diag{clock};
    LineRecorder rec;
    SerialSource line{clock, &rec};
    std::unique_ptr<GpsReceiver> gps;
};

struct GpsStateCase {
    const char* name;
    // A function and not a finished source, because the capture's path is known only inside the
    // test. It is called twice, so the saved receiver and the loaded one are built alike.
    std::function<GpsSource(const std::string& capture_path)> source;
    std::function<void(GpsReceiver&)> during;  // what the run does to it before the save
};
void PrintTo(const GpsStateCase& c, std::ostream* os) { *os << c.name; }

class GpsState : public ::testing::TestWithParam<GpsStateCase> {};

// Ten recorded seconds, two sentences each.
std::string long_capture() {
    std::string text;
    for (int k = 0; k < 10; ++k) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "$GNRMC,0836%02d.00,A,4717.11440,N,00833.91520,E,0.004,77.52,091202,,,A,V*5F\r\n"
                      "$GNGGA,0836%02d.00,4717.11440,N,00833.91520,E,1,08,1.01,499.7,M,48.0,M,,*49\r\n",
                      k, k);
        text += line;
    }
    return text;
}

TEST_P(GpsState, ALoadedReceiverGoesOnWithTheSameCharactersAtTheSameTimes) {
    const GpsStateCase& c = GetParam();
    TempFile file(long_capture(), std::string("state_") + c.name + ".nmea");
    GpsWorld a(c.source(file.path));
    a.clock.advance_to(1 * SEC + 300 * MS);
    if (c.during) c.during(*a.gps);
    // At 30 ms into the second about 29 characters have started, so the save falls in the middle
    // of the first sentence and has to carry both the rest of it and the sentences still waiting.
    a.clock.advance_to(2 * SEC + 30 * MS);  // inside the second's group of sentences
    ASSERT_GT(a.line.queued(), 0u) << "not mid-sentence: a poor moment to test";
    const std::size_t before = a.rec.chars.size();
    const auto saved = a.save();

    GpsWorld b(c.source(file.path));
    b.load(saved);
    // Saving again at once must give the same bytes. This catches a value that was read but not
    // put in place, even if it would have no effect on the characters within the time tested.
    EXPECT_EQ(b.save(), saved);
    a.clock.advance_to(9 * SEC);
    b.clock.advance_to(9 * SEC);
    ASSERT_GT(a.rec.chars.size(), before + 100) << "too little went out after the save";
    // The loaded world's recorder starts empty, so its characters line up with those of the first
    // world from index before onwards.
    ASSERT_EQ(b.rec.chars.size(), a.rec.chars.size() - before);
    for (std::size_t i = 0; i < b.rec.chars.size(); ++i) {
        ASSERT_EQ(b.rec.chars[i].start, a.rec.chars[before + i].start) << i;
        ASSERT_EQ(b.rec.chars[i].value, a.rec.chars[before + i].value) << i;
    }
    EXPECT_EQ(b.gps->finished(), a.gps->finished());
    EXPECT_EQ(b.save(), a.save());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, GpsState,
    ::testing::Values(
        GpsStateCase{"BuiltIn", [](const std::string&) { return GpsSource{}; }, {}},
        GpsStateCase{"BuiltInFlightSetDuringTheRun", [](const std::string&) { return GpsSource{}; },
                     [](GpsReceiver& g) {
                         // Done at 1.3 s to the first receiver alone. The second is built from the
                         // plain source and never gets this call, so it can follow the same flight
                         // only if the saved state carries the trajectory.
                         g.set_flight(flight_from(GeoPosition{46.5, 7.2, 900}));
                     }},
        GpsStateCase{"Capture", [](const std::string& p) { return capture(p); }, {}},
        GpsStateCase{"CaptureLooping", [](const std::string& p) { return capture(p, true); }, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GpsStateRefused, AnotherKindOfSourceOrAnotherCapture) {
    // Both files have the same content and differ in name alone, so the refusal in the second case
    // rests on which capture it is, not on what is in it.
    TempFile one(CAPTURE, "state_one.nmea"), other(CAPTURE, "state_other.nmea");
    GpsWorld a(capture(one.path));
    a.clock.advance_to(1500 * MS);
    const auto saved = a.save();
    for (const auto& [source, message] : std::vector<std::pair<GpsSource, std::string>>{
             {GpsSource{}, "with another kind of source"}, {capture(other.path), "playing the capture"}}) {
        GpsWorld b(source);
        // The clock and the line are loaded first because the receiver's part comes after theirs
        // in the stream.
        StateReader r(saved);
        b.clock.load_state(r);
        b.line.load_state(r);
        try {
            b.gps->load_state(r);
            // Records the failure without leaving the test, so the other case is still tried.
            ADD_FAILURE() << "loaded into " << message;
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("in GPS: saved from a GPS receiver " + message),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
