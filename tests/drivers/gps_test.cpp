// GPS receiver link: UART set-up, the header hunt and the capture of a GGA
// body, against UART2 with NMEA text arriving on RB9 at 9,600 baud.
#include "gps.h"

#include <gtest/gtest.h>

#include <string>

#include "board/pic32mx470_regs.h"
#include "board/reg.h"
#include "board_fixture.h"
#include "sim/bus/serial.h"
#include "sim/pic32/uart.h"

using namespace pic32;
using testing_support::BoardFixture;

namespace {

class GpsTest : public BoardFixture {
protected:
    // The receiver starts sending `text` 1 ms from now, at its 9,600 baud.
    void receiver_sends(const std::string& text) { board.gps_line().send(text, 9600.0, now() + 1 * sim::MS); }
    std::string capture() {
        char* p = read_values_GPS();
        EXPECT_EQ(p, data);  // always the module's buffer
        return std::string(p);
    }
};

TEST_F(GpsTest, ConfigPutsBothUartsAt9615Baud) {
    config_UART();
    EXPECT_EQ(board.chip().sfr_read(PHYS(U1BRG)), 259u);
    EXPECT_EQ(board.chip().sfr_read(PHYS(U2BRG)), 259u);
    for (auto reg : {U1MODE, U2MODE})
        EXPECT_EQ(board.chip().sfr_read(PHYS(reg)), UxMODE_ON_MASK | UxMODE_BRGH_MASK);
    for (auto reg : {U1STA, U2STA})
        EXPECT_EQ(board.chip().sfr_read(PHYS(reg)) & (UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK),
                  UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK);
    EXPECT_EQ(board.chip().sfr_read(PHYS(U2RXR)), U2RXR_RPB9);
    EXPECT_EQ(board.chip().sfr_read(PHYS(RPE5R)), RPE5R_U2TX);
    EXPECT_NEAR(board.chip().uart2().baud(), 9615.4, 0.1);
}

struct HuntCase {
    const char* name;
    std::string stream;
    std::string body;
};

class HuntTest : public GpsTest, public ::testing::WithParamInterface<HuntCase> {};

TEST_P(HuntTest, CapturesTheBodyOfTheNextGnGga) {
    receiver_sends(GetParam().stream);
    EXPECT_EQ(capture(), GetParam().body);
    EXPECT_EQ(GPS_capture(), GPS_BODY_OK);
    EXPECT_EQ(array_count, static_cast<int>(GetParam().body.size()));
    EXPECT_EQ(output_char, '\r');
}

const std::string GGA = "$GNGGA,120000.00,4807.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*71\r\n";
const std::string GGA_BODY = "120000.00,4807.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*71";

INSTANTIATE_TEST_SUITE_P(
    Streams, HuntTest,
    ::testing::Values(
        HuntCase{"plain", GGA, GGA_BODY},
        // A GSA from the same talker matches "$GNG" and fails at its fifth character.
        HuntCase{"gsa_first", "$GNGSA,A,3,01,02,,,,,,,,,,,1.2,0.9,0.8*2B\r\n" + GGA, GGA_BODY},
        // A '$' where 'G' is expected is dropped with the failed header.
        HuntCase{"stray_dollar", "$$GNGGA,1,2*00\r\n" + GGA, GGA_BODY},
        // The GP talker never matches: it fails at its third character.
        HuntCase{"gp_talker",
                 "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,*47\r\n" + GGA, GGA_BODY},
        // A sentence cut short (receiver unplugged mid-sentence) is not joined
        // to the next one: its '$' starts the hunt again.
        HuntCase{"cut_short", "$GNGGA,120000.00,48" + GGA, GGA_BODY},
        HuntCase{"no_fix", "$GNGGA,,,,,,0,00,99.99,,,,,,*56\r\n", ",,,,,0,00,99.99,,,,,,*56"},
        HuntCase{"empty_body", "$GNGGA,\r\n", ""},
        // Bytes 0x80..0xFF never match a header character.
        HuntCase{"high_byte_header", "\xA4GNGGA,x\r\n" + GGA, GGA_BODY}),
    [](const ::testing::TestParamInfo<HuntCase>& c) { return std::string(c.param.name); });

TEST_F(GpsTest, AShortCaptureAfterALongOneHoldsNothingOfIt) {
    receiver_sends("$GNGGA," + std::string(60, 'L') + "\r\n");
    EXPECT_EQ(capture(), std::string(60, 'L'));
    receiver_sends("$GNGGA," + std::string(20, 's') + "\r\n");
    EXPECT_EQ(capture(), std::string(20, 's'));
    EXPECT_EQ(array_count, 20);
}

// What a capture makes of a body: whole and sent, or refused with nothing of
// it kept. Checksums are the XOR of "GNGGA," and the body before '*'.
struct BodyCase {
    const char* name;
    std::string body;  // the bytes between "$GNGGA," and the CR
    int result;
};

class BodyCheckTest : public GpsTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyCheckTest, OnlyABodyAsTheReceiverSentItIsHandedOn) {
    receiver_sends("$GNGGA," + GetParam().body + "\r\n");
    const std::string got = capture();
    EXPECT_EQ(GPS_capture(), GetParam().result);
    if (GetParam().result == GPS_BODY_OK) {
        EXPECT_EQ(got, GetParam().body);
    } else {
        EXPECT_EQ(got, "") << "nothing of a refused body is kept";
        EXPECT_EQ(array_count, 0);
    }
}

const std::string NO_FIX = ",,,,,0,00,99.99,,,,,,";
// A high-precision receiver's GGA: 84 characters of body, a 93-character
// sentence, past NMEA's 82.
const std::string HIGH_PRECISION =
    "123519.000,4807.0380012,N,01131.0020034,E,4,12,0.50,545.4321,M,46.9012,M,1.0,0000*5F";

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyCheckTest,
    ::testing::Values(
        BodyCase{"whole", GGA_BODY, GPS_BODY_OK}, BodyCase{"no_fix", NO_FIX + "*56", GPS_BODY_OK},
        BodyCase{"lower_case_checksum", "x*1c", GPS_BODY_OK}, BodyCase{"no_checksum", NO_FIX, GPS_BODY_OK},
        BodyCase{"high_precision", HIGH_PRECISION, GPS_BODY_OK},
        BodyCase{"longest_kept", std::string(GPS_DATA_CAPACITY, '7'), GPS_BODY_OK},
        BodyCase{"nul", std::string("120000.00,4807.03812,N,011") + '\0' + "31.00012,E,1,08*71",
                 GPS_BODY_CORRUPT},
        BodyCase{"byte_0x80",
                 "120000.00,4807\x80"
                 "03812,N",
                 GPS_BODY_CORRUPT},
        BodyCase{"byte_0xFF", "\xFF", GPS_BODY_CORRUPT},
        BodyCase{"line_feed", "120000.00,4807\n", GPS_BODY_CORRUPT},
        BodyCase{"delete", ",,\x7F,,", GPS_BODY_CORRUPT},
        BodyCase{"wrong_checksum", NO_FIX + "*57", GPS_BODY_BAD_CHECKSUM},
        BodyCase{"checksum_of_another_body", "120001.00" + GGA_BODY.substr(9), GPS_BODY_BAD_CHECKSUM},
        BodyCase{"one_checksum_digit", NO_FIX + "*5", GPS_BODY_BAD_CHECKSUM},
        BodyCase{"three_checksum_digits", NO_FIX + "*560", GPS_BODY_BAD_CHECKSUM},
        BodyCase{"checksum_not_hex", NO_FIX + "*5G", GPS_BODY_BAD_CHECKSUM},
        BodyCase{"one_too_long", std::string(GPS_DATA_CAPACITY + 1, '7'), GPS_BODY_TOO_LONG},
        BodyCase{"long_and_checksummed", HIGH_PRECISION.substr(0, 40) + HIGH_PRECISION, GPS_BODY_TOO_LONG}),
    [](const ::testing::TestParamInfo<BodyCase>& c) { return std::string(c.param.name); });

TEST_F(GpsTest, AfterARefusedBodyTheNextSentenceIsCaptured) {
    // The NUL ends the capture; what follows it in that sentence is dropped
    // with the next call's UART restart, and the next GGA comes whole.
    receiver_sends(std::string("$GNGGA,12") + '\0' + "0000.00,,,,*4A\r\n");
    EXPECT_EQ(capture(), "");
    EXPECT_EQ(GPS_capture(), GPS_BODY_CORRUPT);
    receiver_sends(GGA);
    EXPECT_EQ(capture(), GGA_BODY);
    EXPECT_EQ(GPS_capture(), GPS_BODY_OK);
}

TEST_F(GpsTest, ATooLongBodyIsReadToItsCrThenTheNextIsCaptured) {
    receiver_sends("$GNGGA," + std::string(GPS_DATA_CAPACITY + 30, 'x') + "\r\n" + GGA);
    EXPECT_EQ(capture(), "");
    EXPECT_EQ(GPS_capture(), GPS_BODY_TOO_LONG);
    EXPECT_EQ(output_char, '\r');
    // The rest of the long sentence was read up to its CR, not hunted through.
    EXPECT_EQ(capture(), GGA_BODY);
}

TEST_F(GpsTest, BytesFromBeforeTheCallAreThrownAway) {
    config_UART();
    reg::write(ANSELB, 0);
    board.gps_line().send("$GNGGA,old\r\n", 9600.0, now());
    board.scheduler().advance(50 * sim::MS);  // sits in the receive FIFO
    receiver_sends(GGA);
    EXPECT_EQ(capture(), GGA_BODY);
}

// Between two calls the receiver keeps sending: the 8-byte receive FIFO
// overruns and OERR stops reception. The next call goes on either way, also
// on silicon where switching UART2 off leaves OERR set.
class OverrunTest : public GpsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OverrunTest, ACallAfterAnOverrunCapturesTheNextSentence) {
    board.chip().uart2().set_off_clears_errors(GetParam());
    receiver_sends(GGA);
    ASSERT_EQ(capture(), GGA_BODY);
    board.gps_line().send(GGA + GGA, 9600.0, now());
    board.scheduler().advance(300 * sim::MS);
    ASSERT_NE(board.chip().sfr_read(PHYS(U2STA)) & UxSTA_OERR_MASK, 0u) << "the overrun happened";
    const std::string next = "$GNGGA,120001.00,4807.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*70\r\n";
    receiver_sends(next);
    backend.set_run_limit(now() + 2 * sim::SEC);  // a receiver that stays deaf ends the test
    try {
        EXPECT_EQ(capture(), next.substr(7, next.size() - 9));
    } catch (const testing_support::RunLimitReached&) {
        FAIL() << "no sentence captured: UART2 took nothing after the overrun";
    }
}

INSTANTIATE_TEST_SUITE_P(SwitchOff, OverrunTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "clears_oerr" : "keeps_oerr");
                         });

}  // namespace
