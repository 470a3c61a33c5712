// Field by field: what a GGA body may hold, and how each wrong field is
// named. The checksums here are not the point (most do not match).
#include "gga.h"

#include <gtest/gtest.h>

#include "support.h"

namespace groundstation {
namespace {

// One row is one body with a single thing wrong, so that the problem text can be matched exactly.
struct FieldCase {
    const char* name;
    const char* body;
    const char* problem;  // "" for none
    // Tells whether the position survives the fault. A wrong time, satellite count, HDOP, altitude
    // or number of fields leaves it true; a fault in the position, its hemisphere letter or the
    // fix quality makes it false.
    bool has_fix;
};

class GroundGgaField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GroundGgaField, AWrongFieldIsNamedAndLeftOut) {
    const auto& c = GetParam();
    // The body begins after the address, as it does in the node's packets: "$GNGGA," is not part
    // of it.
    const Gga g = parse_gga_body(c.body);
    EXPECT_EQ(g.problem, c.problem);
    EXPECT_EQ(g.has_fix(), c.has_fix);
    // Holds for the first row too, where each field is sound and there is a fix: its checksum
    // should be 49 and not 00, and that alone must be enough to withhold trust.
    EXPECT_FALSE(g.trusted());
}

// The position rows sit just outside the format: 4860.00000 is 48 degrees and 60 minutes, where
// minutes must stay below 60, and 9100.00000 is 91 degrees. Longitude takes three degree digits,
// so 11 degrees 31 minutes has to be written 01131 and not 1131.
INSTANTIATE_TEST_SUITE_P(
    Fields, GroundGgaField,
    ::testing::Values(
        FieldCase{"sound_fields_wrong_checksum",
                  "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00", "", true},
        FieldCase{"minutes_past_59", "120007.00,4860.00000,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "latitude '4860.00000'", false},
        FieldCase{"latitude_past_the_pole",
                  "120007.00,9100.00000,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "latitude '9100.00000'", false},
        FieldCase{"longitude_past_180", "120007.00,4807.03800,N,18100.00000,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "longitude '18100.00000'", false},
        FieldCase{"longitude_with_two_degree_digits",
                  "120007.00,4807.03800,N,1131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "longitude '1131.00200'", false},
        FieldCase{"hemisphere_letter", "120007.00,4807.03800,X,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "N/S 'X'", false},
        FieldCase{"hour_25", "250007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*00",
                  "UTC time '250007.00'", true},
        FieldCase{"quality_letter", "120007.00,4807.03800,N,01131.00200,E,A,19,0.71,580.0,M,48.0,M,,*00",
                  "fix quality 'A'", false},
        FieldCase{"satellites_past_99", "120007.00,4807.03800,N,01131.00200,E,1,123,0.71,580.0,M,48.0,M,,*00",
                  "satellites '123'", true},
        FieldCase{"negative_hdop", "120007.00,4807.03800,N,01131.00200,E,1,19,-0.71,580.0,M,48.0,M,,*00",
                  "HDOP '-0.71'", true},
        FieldCase{"altitude_as_infinity", "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,inf,M,48.0,M,,*00",
                  "altitude 'inf'", true},
        FieldCase{"altitude_in_feet", "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,F,48.0,M,,*00",
                  "altitude unit 'F'", true},
        FieldCase{"fix_without_position", "120007.00,,,,,1,19,0.71,580.0,M,48.0,M,,*00",
                  "fix quality 1 without a position", false},
        FieldCase{"fifteen_fields", "120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,,*00",
                  "15 fields, not 14", true}),
    test::CaseName());

TEST(GroundGgaChecksum, IsTheXorOfTheAddressAndTheFields) {
    // From the simulator's receiver: "$GNGGA,...*49".
    const Gga good = parse_gga_body("120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*49");
    EXPECT_EQ(good.checksum, Checksum::good);
    EXPECT_TRUE(good.usable_fix());
    // Lower-case hex digits are hex digits too ("*4A" as sent).
    EXPECT_EQ(parse_gga_body("120039.00,4807.03800,N,01131.00200,E,1,19,0.71,740.0,M,48.0,M,,*4a").checksum,
              Checksum::good);
    // The address and its comma count towards the sum although the body lacks them. Equal letters
    // cancel in pairs, so the three Gs act as one: G ^ N ^ A ^ ',' is 0x64, the value the fields
    // are then combined with.
    EXPECT_EQ(xor_checksum("GNGGA,"), 'G' ^ 'N' ^ 'G' ^ 'G' ^ 'A' ^ ',');
}

}  // namespace
}  // namespace groundstation
