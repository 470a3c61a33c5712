// The expectations' regular expressions: what the example scenarios' and
// the README's patterns match under RE2, byte by byte, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "sim/run/expectations.h"

namespace {

struct Search {
    const char* name;
    std::string pattern, text;
    bool found;
    std::string match;  // the first match, when found
};

void PrintTo(const Search& s, std::ostream* os) { *os << s.name; }

class PatternSearch : public testing::TestWithParam<Search> {};

TEST_P(PatternSearch, FindsTheFirstMatch) {
    const Search& c = GetParam();
    const auto pattern = sim::compile_pattern(c.pattern);
    std::size_t at = 0, length = 0;
    ASSERT_EQ(sim::search_pattern(*pattern, c.text, at, length), c.found);
    if (c.found) {
        EXPECT_EQ(c.text.substr(at, length), c.match);
    }
}

std::string capitals(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "$ABCDEFGHI";
    return s;
}

const std::string GPS = "\r$$$$GPS DATA: 120007.00,4807.03800,N,01131.00200,E,1,08,0.9,545.4,M*47\n";

INSTANTIATE_TEST_SUITE_P(
    Expectations, PatternSearch,
    testing::Values(
        // scenarios/faults.toml: \xFF is the byte 0xFF, not U+00FF in UTF-8.
        Search{"ByteEscapes", "CRC FAILS|BAD CRC|\\x00\\xFFU", std::string("ok\0\xFFU!", 6), true,
               std::string("\0\xFFU", 3)},
        Search{"ByteEscapesAreNotUtf8", "CRC FAILS|BAD CRC|\\x00\\xFFU", std::string("\0\xC3\xBFU", 4), false,
               ""},
        Search{"Alternatives", "CRC FAILS|BAD CRC|\\x00\\xFFU", "A BAD CRC", true, "BAD CRC"},
        // scenarios/demo.toml, flight.toml, faults.toml
        Search{"GpsFix", "GPS DATA: [0-9.]+,4807\\.[0-9]+,N,01131\\.[0-9]+,E,1,", GPS, true,
               "GPS DATA: 120007.00,4807.03800,N,01131.00200,E,1,"},
        Search{"EscapedDotIsADot", "GPS DATA: [0-9.]+,4807\\.[0-9]+,N,", "GPS DATA: 1,4807x038,N,", false,
               ""},
        Search{"Altitude", "The altitude is: 8[34][0-9]", "\n\r$$$$The altitude is: 845", true,
               "The altitude is: 845"},
        Search{"AltitudeOutOfRange", "The altitude is: 8[34][0-9]", "The altitude is: 855", false, ""},
        // ^ and $ hold at the ends of the text only, as ECMAScript's without multiline.
        Search{"Anchors", "^Alt: [0-9]+$", "Alt: 12", true, "Alt: 12"},
        Search{"CaretIsNotALineStart", "^Alt: [0-9]+$", "x\nAlt: 12", false, ""},
        Search{"EscapedDollar", "^\\$ABC", "$ABCDEFGHI", true, "$ABC"},
        // . is any byte but a line feed (a carriage return too).
        Search{"DotSkipsLineFeed", "A.B", "A\nB", false, ""},
        Search{"DotTakesCarriageReturn", "A.B", "A\rB", true, "A\rB"},
        Search{"DotTakesAnyByte", "A.B",
               "A\xFF"
               "B",
               true,
               "A\xFF"
               "B"},
        // The first match from the left, alternatives in order, as Perl and ECMAScript.
        Search{"LeftmostFirst", "a|ab", "xab", true, "a"},
        Search{"Greedy", "[0-9]+", "at 1234 m", true, "1234"},
        // Nested repetition on a long run that never ends in '#': no match,
        // found in time linear in the text.
        Search{"NestedRepetition", "([A-Z$]+)+#", capitals(8192), false, ""},
        Search{"NestedRepetitionFound", "([A-Z$]+)+#", capitals(8192) + "#", true, capitals(8192) + "#"}),
    [](const testing::TestParamInfo<Search>& i) { return std::string(i.param.name); });

// What only a backtracking engine can do is refused, with RE2's reason.
TEST(PatternCompile, RefusesWhatRe2CannotMatchInLinearTime) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    for (const Case& c :
         {Case{"(A)\\1", "invalid escape sequence: \\1"}, Case{"GPS(?=DATA)", "invalid perl operator: (?="},
          Case{"(?<!x)y", "invalid perl operator: (?<"}, Case{"GPS (", "missing ): GPS ("},
          Case{"x{2000}", "invalid repetition size: {2000}"}}) {
        try {
            sim::compile_pattern(c.pattern);
            ADD_FAILURE() << c.pattern << " was accepted";
        } catch (const sim::PatternError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason) << c.pattern;
        }
    }
}

}  // namespace
