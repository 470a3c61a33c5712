// The temperature beacon's text for the sensor's byte pairs.
#include "temperature_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs format_temperature over a table of readings. Each row holds the two integers passed in and
// the number text they must give; the single test body puts the fixed prefix in front and compares
// both the buffer and the returned length. The high byte arrives unsigned, so rows from 0x80 to
// 0xFF stand for negative temperatures.
struct TextCase {
    const char* name;
    int msb;         // OUT_T_MSB as the driver's int_part
    int sixteenths;  // OUT_T_LSB >> 4 as frac_part
    const char* number;
};

class TemperatureText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TemperatureText, SignedValueWithAnExactDecimalFraction) {
    char buf[60];
    const int n = format_temperature(buf, sizeof buf, {GetParam().msb, GetParam().sixteenths});
    const std::string expected = std::string("The Temperature is: ") + GetParam().number;
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(expected.find_first_of("\r\n"), std::string::npos);
}

// The fraction is added upward to the signed high byte: 0xFA is -6, and 8/16 brings it to -5.5.
INSTANTIATE_TEST_SUITE_P(
    Readings, TemperatureText,
    ::testing::Values(TextCase{"half", 23, 8, "23.5"}, TextCase{"fifteen_sixteenths", 23, 15, "23.9375"},
                      TextCase{"whole", 23, 0, "23.0"}, TextCase{"one_sixteenth", 23, 1, "23.0625"},
                      TextCase{"three_quarters", 0x17, 12, "23.75"}, TextCase{"zero", 0, 0, "0.0"},
                      TextCase{"minus_five_and_a_half", 0xFA, 8, "-5.5"},
                      TextCase{"minus_one_sixteenth", 0xFF, 15, "-0.0625"},
                      TextCase{"minus_one", 0xFF, 0, "-1.0"}, TextCase{"coldest", 0x80, 0, "-128.0"},
                      TextCase{"warmest", 0x7F, 15, "127.9375"}),
    [](const ::testing::TestParamInfo<TextCase>& c) { return std::string(c.param.name); });

}  // namespace
