// The decoder on crafted streams (one packet kind or one fault each), on
// streams the simulator recorded, in chunks of every size, and on streams
// of garbage that must not grow its memory.
#include "decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "support.h"

namespace groundstation {
namespace {

using test::decode;
using test::summaries;
using test::tiling_fault;

// Sentences as the simulator's receiver and a checksum calculator wrote
// them; none is built by the code under test.
const std::string FIX = "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*49";
// Position and heights are empty fields here, and its summary leaves them out instead of showing
// zeros.
const std::string NO_FIX = "120003.00,,,,,0,00,99.99,,,,,,*78";
// Degrees and minutes run together: 3356.12345 is 33 + 56.12345 / 60 = 33.9353908, and S makes it
// negative; 07039.54321 with W becomes -70.6590535 in the same way.
const std::string SOUTH_WEST = "123519.00,3356.12345,S,07039.54321,W,2,08,0.90,-12.5,M,46.9,M,,*5C";
// 90 characters with its "*49"; the node keeps the first 83.
const std::string LONG_CUT_AFTER_COMMA =
    "235959.50,4807.0380000,N,01131.0020000,E,2,19,0.71,21345.678,M,-48.123,M,1234567.5,";
// 85 with its "*7A": the cut takes the checksum's digits.
const std::string LONG_CUT_IN_CHECKSUM =
    "235959.50,4807.0380000,N,01131.0020000,E,2,19,0.71,21345.678,M,-48.123,M,12.5,0123*";
// 95 characters of fields: the cut ends inside (or right at the end of) the
// altitude, which cannot be told from a complete one.
const std::string LONG_CUT_IN_ALTITUDE =
    "235959.500,4807.038000000000000000,N,01131.002000000000000000,E,2,19,0.71,21345.678";
// A damaged latitude whose checksum was computed over the damage.
const std::string BAD_LATITUDE = "120007.00,48x7.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*01";
// 12 fields: age and station id are missing (their empty fields take
// nothing from the checksum, so it still matches).
const std::string SHORT_SENTENCE = "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M*49";

// The marker is 15 bytes, from the "\r" to the space after the colon. The "\n" ends the body; a
// record without it is summed up as "unterminated".
std::string gps(const std::string& body) { return "\r$$$$GPS DATA: " + body + "\n"; }
// No line end follows the number, so "84" may yet become "845". The decoder can close it only on a
// byte that does not belong to it, on finish() or on idle(). Dropping the first character of the
// result gives the packet with its line feed lost.
std::string altitude(const std::string& number) { return "\n\r$$$$The altitude is: " + number; }

// 4807.03800 is 48 + 7.038 / 60 = 48.1173 and 01131.00200 is 11 + 31.002 / 60 = 11.5167.
const std::string FIX_SUMMARY =
    "gps 12:00:07.00 lat=48.1173000 lon=11.5167000 q=1 sats=19 hdop=0.71 alt=580.0 geoid=48.0 checksum=good";

// A stream and the summaries of the records it must give, in order. Bytes that belong to no packet
// are expected as "unknown" records, not dropped.
struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> records;
};

class GroundDecoderStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GroundDecoderStream, DecodesEveryRecordAndAccountsForEveryByte) {
    const auto& c = GetParam();
    const auto records = decode(c.stream, c.stream.size() + 1);
    EXPECT_EQ(summaries(records), c.records);
    // The summaries show text but no positions; this check compares the records with the stream's
    // length, and an empty string means no fault.
    EXPECT_EQ(tiling_fault(records, c.stream.size()), "");
}

// Also feeds the chunk tests through all_crafted_streams(). In the overlong case 120 of the 127
// letters go into the GPS record, and the other seven and the "\n" come out as unknown. The
// garbage case gives its length, 8, because its first byte is a zero that would otherwise end the
// literal.
std::vector<StreamCase> crafted_cases() {
    return {
        StreamCase{"fix_then_altitude",
                   gps(FIX) + altitude("580") + "\r",
                   {FIX_SUMMARY, "altimeter 580 '580'", "unknown '\\r'"}},
        StreamCase{"no_fix", gps(NO_FIX), {"gps 12:00:03.00 q=0 sats=0 hdop=99.99 checksum=good"}},
        StreamCase{
            "south_and_west_are_negative",
            gps(SOUTH_WEST),
            {"gps 12:35:19.00 lat=-33.9353908 lon=-70.6590535 q=2 sats=8 hdop=0.90 alt=-12.5 geoid=46.9 "
             "checksum=good"}},
        StreamCase{"empty_body", gps("") + gps(FIX), {"gps checksum=missing empty", FIX_SUMMARY}},
        StreamCase{
            "bad_checksum_is_kept_and_flagged",
            gps(FIX.substr(0, FIX.size() - 2) + "48"),
            {"gps 12:00:07.00 lat=48.1173000 lon=11.5167000 q=1 sats=19 hdop=0.71 alt=580.0 geoid=48.0 "
             "checksum=bad"}},
        StreamCase{
            "cut_after_a_comma",
            gps(LONG_CUT_AFTER_COMMA),
            {"gps 23:59:59.50 lat=48.1173000 lon=11.5167000 q=2 sats=19 hdop=0.71 alt=21345.7 geoid=-48.1 "
             "checksum=missing cut"}},
        StreamCase{
            "cut_in_the_checksum",
            gps(LONG_CUT_IN_CHECKSUM),
            {"gps 23:59:59.50 lat=48.1173000 lon=11.5167000 q=2 sats=19 hdop=0.71 alt=21345.7 geoid=-48.1 "
             "checksum=missing cut"}},
        StreamCase{
            "cut_in_the_altitude_drops_it",
            gps(LONG_CUT_IN_ALTITUDE),
            {"gps 23:59:59.50 lat=48.1173000 lon=11.5167000 q=2 sats=19 hdop=0.71 checksum=missing cut"}},
        StreamCase{"malformed_field_with_good_checksum",
                   gps(BAD_LATITUDE),
                   {"gps 12:00:07.00 lon=11.5167000 q=1 sats=19 hdop=0.71 alt=580.0 geoid=48.0 checksum=good "
                    "problem=latitude '48x7.03800'"}},
        StreamCase{
            "missing_field",
            gps(SHORT_SENTENCE),
            {"gps 12:00:07.00 lat=48.1173000 lon=11.5167000 q=1 sats=19 hdop=0.71 alt=580.0 geoid=48.0 "
             "checksum=good problem=12 fields, not 14"}},
        StreamCase{"negative_altitude", altitude("-12") + gps(FIX), {"altimeter -12 '-12'", FIX_SUMMARY}},
        StreamCase{"altitude_without_a_number", altitude("") + gps(FIX), {"altimeter none ''", FIX_SUMMARY}},
        StreamCase{
            "altitude_ends_the_stream", gps(FIX) + altitude("845"), {FIX_SUMMARY, "altimeter 845 '845'"}},
        StreamCase{"altitude_without_its_line_feed",
                   gps(FIX) + altitude("600").substr(1) + gps(FIX),
                   {FIX_SUMMARY, "altimeter 600 '600'", FIX_SUMMARY}},
        StreamCase{"temperature_beacon_text",
                   "The Temperature is: 23.5" + gps(FIX),
                   {"unknown 'The Temperature is: 23.5'", FIX_SUMMARY}},
        StreamCase{
            "link_test_text",
            "$ABCDEFGHI$ABCDEFGHI" + gps(FIX) + altitude("1") + "$ABCDEFGHI",
            {"unknown '$ABCDEFGHI$ABCDEFGHI'", FIX_SUMMARY, "altimeter 1 '1'", "unknown '$ABCDEFGHI'"}},
        StreamCase{"garbage_between_packets",
                   gps(FIX) + std::string("\x00\xff\x1b[2J\n\n", 8) + altitude("7"),
                   {FIX_SUMMARY, "unknown '\\x00\\xFF\\x1B[2J\\n\\n'", "altimeter 7 '7'"}},
        StreamCase{"lost_line_feed",
                   gps(FIX).substr(0, gps(FIX).size() - 1) + gps(FIX),
                   {FIX_SUMMARY + " unterminated", FIX_SUMMARY}},
        StreamCase{"marker_that_turns_out_to_be_none",
                   "\r$$$$GPX DATA: x" + gps(NO_FIX),
                   {"unknown '\\r$$$$GPX DATA: x'", "gps 12:00:03.00 q=0 sats=0 hdop=99.99 checksum=good"}},
        StreamCase{"stream_ends_inside_a_marker",
                   gps(FIX) + "\n\r$$$$The alt",
                   {FIX_SUMMARY, "unknown '\\n\\r$$$$The alt'"}},
        StreamCase{"overlong_body_is_cut_at_120",
                   gps(std::string(127, 'A')),
                   {"gps checksum=missing cut unterminated", "unknown 'AAAAAAA\\n'"}}};
}

INSTANTIATE_TEST_SUITE_P(Crafted, GroundDecoderStream, ::testing::ValuesIn(crafted_cases()),
                         test::CaseName());

// ---- the simulator's recordings

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    // The markers searched for here cannot overlap themselves.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A console stream recorded from the simulator, with the summaries of its two end records. The
// number of records is not listed, as the test counts the markers itself.
struct Recording {
    const char* name;
    const char* file;
    std::string first;  // summary of the first record
    std::string last;
};

class GroundDecoderRecording : public ::testing::TestWithParam<Recording> {};

TEST_P(GroundDecoderRecording, EveryPacketDecodesWithItsChecksumAndEveryStrayByteIsCounted) {
    const auto& c = GetParam();
    const std::string stream = test::data_file(c.file);
    ASSERT_FALSE(stream.empty()) << c.file;
    Decoder d;
    std::vector<Record> records;
    d.feed(stream, records);
    // Closes what only the end of the stream can end, such as a last altitude without a line end.
    // The counts and the tiling are checked after it, or that record would be missing.
    d.finish(records);
    EXPECT_EQ(tiling_fault(records, stream.size()), "");

    // Independent counts: the packets' own markers, and the link test's text.
    const auto gps_packets = occurrences(stream, "\r$$$$GPS DATA: ");
    const auto altitude_packets = occurrences(stream, "\n\r$$$$The altitude is: ");
    // The link test's text is 10 bytes long, so three repeats make 30 unknown bytes. A single
    // stray byte beyond whole repeats breaks the equality below.
    const auto link_test_bytes = occurrences(stream, "$ABCDEFGHI") * 10;
    const auto& n = d.counts();
    EXPECT_EQ(n.gps, gps_packets);
    EXPECT_EQ(n.altimeter, altitude_packets);
    EXPECT_EQ(n.unknown_bytes, link_test_bytes);
    EXPECT_EQ(n.records, records.size());
    EXPECT_EQ(n.bytes, stream.size());
    std::size_t good = 0, fixes = 0;
    for (const auto& r : records) {
        if (const auto* g = r.gps()) {
            // Each comparison adds 0 or 1. The fixes are recounted from the records, to be held
            // against the decoder's own count further down.
            good += g->gga.checksum == Checksum::good;
            fixes += g->gga.usable_fix();
            EXPECT_TRUE(g->terminated) << "record " << r.seq;
            EXPECT_EQ(g->gga.problem, "") << "record " << r.seq;
        }
        if (const auto* a = r.altimeter()) {
            EXPECT_TRUE(a->metres.has_value()) << "record " << r.seq;
        }
        if (const auto* u = r.unknown()) {
            // An unknown record must hold whole repeats: 30 bytes with three matches pass, while a
            // record split inside the text would fail.
            EXPECT_EQ(occurrences(u->bytes, "$ABCDEFGHI") * 10, u->bytes.size());
        }
    }
    EXPECT_EQ(good, gps_packets);
    EXPECT_EQ(n.fixes, fixes);
    // Only the first sentence of each run comes before the receiver's fix.
    EXPECT_EQ(fixes, gps_packets - 1);
    // Must stop the test here, as front() and back() are undefined on an empty vector.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(test::summary(records.front()), c.first);
    EXPECT_EQ(test::summary(records.back()), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, GroundDecoderRecording,
    ::testing::Values(
        Recording{"demo_flight", "demo.console", "gps 12:00:03.00 q=0 sats=0 hdop=99.99 checksum=good",
                  "altimeter 545 '545'"},
        Recording{"fault_run_with_link_test", "faults.console", "unknown '$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI'",
                  "gps 12:01:11.00 lat=48.1173000 lon=11.5167000 q=1 sats=19 hdop=0.71 alt=545.0 geoid=48.0 "
                  "checksum=good"}),
    test::CaseName());

// ---- read boundaries

std::string all_crafted_streams() {
    std::string all;
    // Joined like this, one case's loose end meets the next case's start, so the records need not
    // be those listed per case. The result is good only for comparing one way of reading with
    // another.
    for (const auto& c : crafted_cases()) all += c.stream;
    return all;
}

// One stream and one way of cutting it into reads.
struct Split {
    const char* name;
    const char* stream;  // a data file, or "" for every crafted stream back to back
    std::size_t chunk;   // 0: chunks of random sizes
};

class GroundDecoderSplit : public ::testing::TestWithParam<Split> {};

TEST_P(GroundDecoderSplit, ChunkBoundariesChangeNothing) {
    const auto& c = GetParam();
    // Looks at the first character only: an empty name selects the crafted streams.
    const std::string stream = *c.stream ? test::data_file(c.stream) : all_crafted_streams();
    // Keeps an empty or very short stream from passing without having tested a boundary.
    ASSERT_GT(stream.size(), 1000u);
    // The reference is the same stream read whole, so this test shows that the two agree, not that
    // either is right; the tests above do that.
    const auto whole = decode(stream, stream.size());

    std::vector<Record> split;
    Decoder d;
    // A fixed seed, so that a failing run can be repeated with the same cuts.
    std::mt19937 rng(7);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = c.chunk ? c.chunk : std::uniform_int_distribution<std::size_t>(1, 100)(rng);
        // substr shortens the last piece: of 1003 bytes in sevens, the piece at 1001 has 2.
        // Records are appended to `split`, which gathers them over the whole stream.
        d.feed(std::string_view(stream).substr(at, n), split);
        at += n;
    }
    d.finish(split);

    EXPECT_EQ(summaries(split), summaries(whole));
    // The loop below indexes both vectors with one counter, so unequal sizes must end the test
    // first.
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        // Offset and length do not appear in the summaries and need their own comparison.
        EXPECT_EQ(split[i].offset, whole[i].offset) << "record " << i + 1;
        EXPECT_EQ(split[i].length, whole[i].length) << "record " << i + 1;
    }
}

// Chunks of 1 put a boundary between any two neighbouring bytes, also inside a marker; chunks of 7
// do not divide the 15-byte GPS marker, so the cuts fall at shifting places in it.
INSTANTIATE_TEST_SUITE_P(
    Chunks, GroundDecoderSplit,
    ::testing::Values(Split{"demo_by_1", "demo.console", 1}, Split{"demo_by_7", "demo.console", 7},
                      Split{"demo_by_4096", "demo.console", 4096}, Split{"demo_by_random", "demo.console", 0},
                      Split{"faults_by_1", "faults.console", 1}, Split{"faults_by_7", "faults.console", 7},
                      Split{"crafted_by_1", "", 1}, Split{"crafted_by_7", "", 7},
                      Split{"crafted_by_random", "", 0}),
    test::CaseName());

// ---- memory

struct Flood {
    const char* name;
    std::string head;  // what comes before the flood
    char fill;         // 0: random bytes
};

// Streams that never complete a packet, or never end one they began. A decoder that waited for the
// end would keep the whole flood in memory.
class GroundDecoderFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(GroundDecoderFlood, MemoryStaysBoundedAndEveryByteIsAccountedFor) {
    const auto& c = GetParam();
    // 4 << 20 is 4,194,304 bytes.
    constexpr std::size_t FLOOD = 4 << 20;
    std::string stream = c.head;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // Since a fill of 0 selects random bytes, a flood of zero bytes cannot be asked for this way.
    for (std::size_t i = 0; i < FLOOD; ++i) stream += c.fill ? c.fill : static_cast<char>(byte(rng));

    Decoder d;
    std::vector<Record> out;
    std::uint64_t covered = 0, records = 0;
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
        d.feed(std::string_view(stream).substr(at, 4096), out);
        // Checked after every read, not just at the end, so a buffer that swells and empties again
        // is caught too.
        ASSERT_LE(d.buffered(), MAX_BUFFERED) << "after " << at + 4096 << " bytes";
        for (const auto& r : out) {
            // Length of the text a record carries: the bytes of an unknown one, the body of a GPS
            // one, 0 for an altimeter record. The first two have different limits, hence the
            // choice in the check below.
            const std::size_t text = r.unknown() ? r.unknown()->bytes.size()
                                     : r.gps()   ? r.gps()->body.size()
                                                 : 0;
            ASSERT_LE(text, r.unknown() ? MAX_UNKNOWN_RECORD : GPS_BODY_CAPACITY) << "record " << r.seq;
            // Adds the bytes the record takes up in the stream, marker included, and not just the
            // text measured above.
            covered += r.length;
        }
        records += out.size();
        // Without this the next round would count the same records again, and the test itself
        // would hold the whole flood.
        out.clear();
    }
    d.finish(out);
    // finish() may give up bytes still buffered; left out, `covered` would fall short of the
    // stream.
    for (const auto& r : out) covered += r.length;
    records += out.size();
    EXPECT_EQ(covered, stream.size());
    EXPECT_EQ(d.counts().records, records);
    // A lower bound, because a packet begun by the head may take the first part of the flood: up
    // to a full GPS body or the longest altitude text. What follows must come out as unknown.
    EXPECT_GE(d.counts().unknown_bytes, FLOOD - GPS_BODY_CAPACITY - MAX_ALTITUDE_TEXT);
}

// '$' and "\r" both occur in the packet markers, so nearly every byte of those floods could belong
// to a marker that never comes. The last two start with a real marker and then never end the body
// or the number.
INSTANTIATE_TEST_SUITE_P(Garbage, GroundDecoderFlood,
                         ::testing::Values(Flood{"random_bytes", "", 0}, Flood{"dollar_signs", "", '$'},
                                           Flood{"carriage_returns", "", '\r'},
                                           Flood{"endless_gps_body", "\r$$$$GPS DATA: ", 'A'},
                                           Flood{"endless_altitude", "\n\r$$$$The altitude is: ", '9'}),
                         test::CaseName());

// ---- a quiet line

TEST(GroundDecoderIdle, AQuietLineEndsTheAltitudeNumberThatHasNoLineEnd) {
    Decoder d;
    std::vector<Record> out;
    // The GPS record is complete with its "\n", while the number 84 stays open.
    d.feed(gps(FIX) + altitude("84"), out);
    ASSERT_EQ(out.size(), 1u);  // the number may go on: nothing yet
    d.idle(out);
    ASSERT_EQ(summaries(out), (std::vector<std::string>{FIX_SUMMARY, "altimeter 84 '84'"}));
    // The first 8 of the marker's 15 bytes. Unlike a number, a partial marker is not ended by
    // idle(): cut here, it would turn a good packet into unknown bytes.
    d.feed("\r$$$$GPS", out);
    d.idle(out);  // the start of a marker waits for the rest of it
    EXPECT_EQ(out.size(), 2u);
    d.feed(" DATA: " + FIX + "\n", out);
    EXPECT_EQ(out.size(), 3u);
    // The two pieces fed around the second idle() make one gps(FIX), so the total is two of those
    // and one altitude; a pause must neither lose a byte nor count one twice.
    EXPECT_EQ(tiling_fault(out, gps(FIX).size() * 2 + altitude("84").size()), "");
}

}  // namespace
}  // namespace groundstation
