// Intel HEX files as programmers see them: good files land on the right flash
// cells, bad ones are refused with the line and the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "image_builders.h"
#include "sim/loader/image_loader.h"

namespace {

using loader_test::Bytes;
using loader_test::flash_is;
using loader_test::hex_data;
using loader_test::hex_eof;
using loader_test::hex_file;
using loader_test::hex_line;
using loader_test::hex_linear;
using loader_test::hex_record;
using loader_test::hex_segment;
using loader_test::Placed;
using sim::FlashImage;

// The fixed source name "t.hex" is what the expected messages begin with, followed by the line
// number where there is one.
FlashImage load(const std::string& text) {
    std::istringstream in(text);
    return sim::load_intel_hex(in, "t.hex");
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Both branches build a std::string, as the conditional operator needs one common type.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const Bytes kReset = {0x00, 0x00, 0x1A, 0x3C, 0x10, 0x00, 0x5A, 0x27};   // a boot-flash start-up fragment
const Bytes kConfig = {0xFF, 0xFF, 0xFF, 0xFF, 0xD9, 0xFF, 0xF8, 0xFF,   // DEVCFG3, DEVCFG2
                       0xD9, 0x3F, 0x74, 0xFF, 0xFB, 0xFF, 0xFF, 0x7F};  // DEVCFG1, DEVCFG0
// Ten bytes long; the range ends and byte totals expected below depend on that length.
const Bytes kCode = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};

// A typical image with both regions and the configuration words, its
// extended-linear records naming the given view (0x1D00/0x1FC0 physical,
// 0x9D00/0x9FC0 kseg0, 0xBD00/0xBFC0 kseg1).
std::string typical(std::uint16_t program_upper, std::uint16_t boot_upper) {
    // Boot flash comes before program flash, so the records are not in ascending address order.
    // The second linear record replaces the base set by the first.
    return hex_file({hex_linear(boot_upper), hex_data(0x0000, kReset), hex_data(0x2FF0, kConfig),
                     hex_linear(program_upper), hex_data(0x1000, kCode), hex_eof()});
}
// Where the cells of typical() must end up, in physical addresses, whichever view its records
// name.
const std::vector<Placed> kTypical = {{0x1FC00000, kReset}, {0x1FC02FF0, kConfig}, {0x1D001000, kCode}};

// One file that must load, with the cells it fills. Cells not listed must stay erased, and a start
// address left at nullopt must be absent from the image.
struct GoodHex {
    const char* name;
    std::string text;
    std::vector<Placed> cells;
    // Expected value of a type 05 record.
    std::optional<std::uint32_t> entry = std::nullopt;
    // Expected value of a type 03 record, kept apart from entry.
    std::optional<std::uint32_t> start_segment = std::nullopt;
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the whole
// structure.
void PrintTo(const GoodHex& c, std::ostream* os) { *os << c.name; }

class GoodHexTest : public ::testing::TestWithParam<GoodHex> {};

// Loads one case and checks the complete flash, both start addresses and the recorded origin, so a
// stray write or an invented start address fails as well.
TEST_P(GoodHexTest, LandsOnTheRightCells) {
    const GoodHex& c = GetParam();
    const FlashImage image = load(c.text);
    EXPECT_TRUE(flash_is(image, c.cells));
    EXPECT_EQ(image.entry, c.entry);
    EXPECT_EQ(image.start_segment, c.start_segment);
    EXPECT_EQ(image.source, "t.hex");
    EXPECT_EQ(image.format, sim::ImageFormat::IntelHex);
}

// The closing lambda turns each name into part of the test name, so names must be unique and hold
// just letters, digits and underscores. In record_across_64k the base is 0x1D000000 and the offset
// 0xFFFC: four bytes fill up to 0x1D00FFFF, and the fifth must land at 0x1D010000, not wrap back
// to 0x1D000000. In repeat_and_blank_lines the second record starts one cell later, so 8 and 7 are
// repeated and 6 is new. In start_addresses the cell list is empty, so start records alone must
// leave all flash erased.
INSTANTIATE_TEST_SUITE_P(
    Hex, GoodHexTest,
    ::testing::Values(
        GoodHex{"physical", typical(0x1D00, 0x1FC0), kTypical},
        GoodHex{"lower_case_crlf", crlf(lower(typical(0x1D00, 0x1FC0))), kTypical},
        // First and last cell of each region; 0xFF written on purpose still counts as written.
        GoodHex{"region_edges",
                hex_file({hex_linear(0x1FC0), hex_data(0x0000, {0x01}), hex_data(0x2FFF, {0xFF}),
                          hex_linear(0x1D00), hex_data(0x0000, {0x03}), hex_linear(0x1D07),
                          hex_data(0xFFFF, {0x04}), hex_eof()}),
                {{0x1FC00000, {0x01}}, {0x1FC02FFF, {0xFF}}, {0x1D000000, {0x03}}, {0x1D07FFFF, {0x04}}}},
        // Linear addressing: a record running past offset 0xFFFF continues into the next 64 KB.
        GoodHex{"record_across_64k",
                hex_file({hex_linear(0x1D00), hex_data(0xFFFC, {1, 2, 3, 4, 5, 6}), hex_eof()}),
                {{0x1D00FFFC, {1, 2, 3, 4, 5, 6}}}},
        // Tools repeat records; identical bytes twice are fine. Blank lines are skipped.
        GoodHex{"repeat_and_blank_lines",
                hex_file({hex_linear(0x1D00), hex_data(0x0010, {9, 8, 7}), "", hex_data(0x0011, {8, 7, 6}),
                          hex_eof(), ""}),
                {{0x1D000010, {9, 8, 7, 6}}}},
        // A type-04 record after a type-02 one takes over the addressing.
        GoodHex{"segment_then_linear",
                hex_file({hex_segment(0x1234), hex_linear(0x1D00), hex_data(0x0020, {0x5A}), hex_eof()}),
                {{0x1D000020, {0x5A}}}},
        // Only program flash: loadable, the reset vector stays erased.
        GoodHex{"no_reset_vector",
                hex_file({hex_linear(0x9D00), hex_data(0x0000, kCode), hex_eof()}),
                {{0x1D000000, kCode}}},
        GoodHex{"start_addresses",
                hex_file({hex_record(0x03, 0, {0x12, 0x34, 0x56, 0x78}),
                          hex_record(0x05, 0, {0xBF, 0xC0, 0x00, 0x00}), hex_eof()}),
                {},
                0xBFC00000u,
                0x12345678u}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Loads the same content through three address views and expects identical images, then reads one
// image back through each view.
TEST(HexAddressForms, PhysicalKseg0AndKseg1ReachTheSameFlash) {
    const FlashImage phys = load(typical(0x1D00, 0x1FC0));
    const FlashImage k0 = load(typical(0x9D00, 0x9FC0));
    const FlashImage k1 = load(typical(0xBD00, 0xBFC0));
    ASSERT_TRUE(flash_is(phys, kTypical));
    for (const FlashImage* other : {&k0, &k1}) {
        EXPECT_TRUE(loader_test::same_flash(*other, phys));
        // The ranges can be compared directly because they are reported as physical addresses,
        // whatever view the file used.
        EXPECT_EQ(other->written_ranges(), phys.written_ranges());
    }
    // The same cell through all three views.
    for (std::uint32_t view : {0x1FC02FFCu, 0x9FC02FFCu, 0xBFC02FFCu}) {
        EXPECT_TRUE(k1.written(view));
        // The word is the last four bytes of kConfig, FB FF FF 7F, at 0x2FF0 + 12 = 0x2FFC.
        EXPECT_EQ(k1.read32(view), 0x7FFFFFFBu);  // DEVCFG0, little-endian
    }
    // Ranges are half-open and ascending, although the file writes boot flash first. Ten bytes of
    // kCode from 0x1D001000 end at 0x1D00100A.
    const std::vector<sim::AddressRange> ranges = {
        {0x1D001000, 0x1D00100A}, {0x1FC00000, 0x1FC00008}, {0x1FC02FF0, 0x1FC03000}};
    EXPECT_EQ(k0.written_ranges(), ranges);
    EXPECT_EQ(k0.written_bytes(), 10u + 8u + 16u);
}

// A missing reset vector is not a load error; the caller can find out by asking written() for it.
TEST(HexAddressForms, ImageWithoutResetVectorLoadsAndSaysSo) {
    const FlashImage image = load(hex_file({hex_linear(0x1D00), hex_data(0x0000, kCode), hex_eof()}));
    EXPECT_FALSE(image.written(FlashImage::kResetVector));
    // Reading an erased flash cell is allowed and gives 0xFF, so the value alone cannot tell
    // erased from written.
    EXPECT_EQ(image.read8(0xBFC00000), 0xFF);
    // kCode fills offsets 0 to 9, so this is its last byte and the next address is the first
    // unwritten one.
    EXPECT_TRUE(image.written(0x9D000009));
    EXPECT_FALSE(image.written(0x9D00000A));
    EXPECT_FALSE(image.written(0xA0000000));  // RAM is never flash
    // Outside flash the two queries differ: written() answers false, while read8() throws.
    EXPECT_THROW(image.read8(0xA0000000), std::out_of_range);
}

// One file that must be refused, with text that the error message must contain.
struct BadHex {
    const char* name;
    std::string text;
    std::string message;  // expected fragment, file and line included
};

void PrintTo(const BadHex& c, std::ostream* os) { *os << c.name; }

class BadHexTest : public ::testing::TestWithParam<BadHex> {};

// The load must end in a LoadError. A normal return reaches FAIL, and an exception of another type
// is not caught here, so GoogleTest reports it as a failure.
TEST_P(BadHexTest, IsRefusedWithLineAndReason) {
    const BadHex& c = GetParam();
    try {
        load(c.text);
        FAIL() << "loaded without complaint";
    } catch (const sim::LoadError& e) {
        // Searches for a fragment, so a case may give just the part of the message it cares about.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << "message: " << e.what() << "\nexpected to contain: " << c.message;
    }
}

const std::string kEla = hex_linear(0x1D00);

INSTANTIATE_TEST_SUITE_P(
    Hex, BadHexTest,
    ::testing::Values(
        BadHex{"empty", "", "t.hex: empty file: no Intel HEX records"},
        BadHex{"only_blank_lines", "\n\r\n\n", "t.hex: empty file"},
        BadHex{"no_colon", hex_file({kEla, hex_data(0, {1}).substr(1)}),
               "t.hex:2: a record must start with ':', found '0'"},
        BadHex{"non_hex_digit", hex_file({":0000000GFF"}), "t.hex:1: non-hex character 'G' at column 9"},
        BadHex{"trailing_space", hex_file({hex_eof() + " "}), "t.hex:1: non-hex character ' ' at column 12"},
        BadHex{"odd_length", hex_file({kEla, ":00000001F"}), "t.hex:2: odd number of hex digits (9)"},
        BadHex{"too_short", hex_file({":000001"}), "t.hex:1: record too short: 6 hex digits"},
        // Byte count 5 over 4 data bytes, checksum right for what is there.
        BadHex{"count_too_large", hex_file({kEla, hex_line({0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4})}),
               "t.hex:2: byte count 0x05 (5) does not match the record, which holds 4 data bytes"},
        BadHex{"count_too_small", hex_file({hex_line({0x01, 0x00, 0x00, 0x00, 1, 2})}),
               "t.hex:1: byte count 0x01 (1) does not match the record, which holds 2 data bytes"},
        // 04+00+00+00+01+02+03+04 = 0x0E, so the checksum is 0xF2.
        BadHex{"checksum", hex_file({kEla, ":0400000001020304F1", hex_eof()}),
               "t.hex:2: checksum error: expected 0xF2, found 0xF1"},
        BadHex{"unknown_type", hex_file({hex_record(0x06, 0, {}), hex_eof()}),
               "t.hex:1: unknown record type 0x06"},
        BadHex{"eof_with_data", hex_file({hex_record(0x01, 0, {0x00})}),
               "t.hex:1: end-of-file record (type 0x01) must hold 0 data bytes, this one holds 1"},
        BadHex{
            "linear_address_short", hex_file({hex_record(0x04, 0, {0x1D}), hex_eof()}),
            "t.hex:1: extended linear address record (type 0x04) must hold 2 data bytes, this one holds 1"},
        BadHex{"start_linear_short", hex_file({hex_record(0x05, 0, {0x9D, 0, 0}), hex_eof()}),
               "t.hex:1: start linear address record (type 0x05) must hold 4 data bytes, this one holds 3"},
        BadHex{"no_extended_address", hex_file({hex_data(0x0100, {1}), hex_eof()}),
               "t.hex:1: data at 0x00000100 is outside flash"},
        BadHex{"ram", hex_file({hex_linear(0xA000), hex_data(0x0000, {1}), hex_eof()}),
               "t.hex:2: data at 0xA0000000 is outside flash"},
        BadHex{"sfr", hex_file({hex_linear(0xBF88), hex_data(0x4000, {7}), hex_eof()}),
               "t.hex:2: data at 0xBF884000 is outside flash"},
        BadHex{"kuseg_alias", hex_file({hex_linear(0x3D00), hex_data(0x0000, {1}), hex_eof()}),
               "t.hex:2: data at 0x3D000000 is outside flash"},
        BadHex{"past_boot_flash",
               hex_file({hex_linear(0x1FC0), hex_data(0x2FFC, {1, 2, 3, 4, 5}), hex_eof()}),
               "t.hex:2: data at 0x1FC03000 is outside flash"},
        BadHex{"past_program_flash", hex_file({hex_linear(0x9D07), hex_data(0xFFFE, {1, 2, 3}), hex_eof()}),
               "t.hex:2: data at 0x9D080000 is outside flash"},
        // Segment base 0x1000 * 16 = 0x10000: the 8086-style form cannot reach flash.
        BadHex{"segment_address", hex_file({hex_segment(0x1000), hex_data(0x0010, {1}), hex_eof()}),
               "t.hex:2: data at 0x00010010 is outside flash"},
        BadHex{"data_after_eof", hex_file({kEla, hex_eof(), hex_data(0, {1})}),
               "t.hex:3: data after the end-of-file record on line 2"},
        BadHex{"truncated", hex_file({kEla, hex_data(0, {1, 2}), "", ""}),
               "t.hex:2: no end-of-file record (type 01) after the last record: the file is truncated"},
        BadHex{"overlap", hex_file({kEla, hex_data(0x10, {1, 2, 3, 4}), hex_data(0x12, {3, 9}), hex_eof()}),
               "t.hex:3: byte at 0x1D000013 written twice with different values: 0x04 on line 2, now 0x09"},
        BadHex{"overlap_through_kseg1",
               hex_file({kEla, hex_data(0x10, {1}), hex_linear(0xBD00), hex_data(0x10, {2}), hex_eof()}),
               "t.hex:4: byte at 0xBD000010 written twice with different values: 0x01 on line 2, now 0x02"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
