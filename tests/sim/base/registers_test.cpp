// The pieces every device model's registers are made of: fields, the table
// index, and the one formatter and reporter their messages go through.
#include "sim/base/registers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "sim/base/diagnostics.h"
#include "sim/base/field.h"
#include "sim/base/format.h"

namespace {

using namespace sim;

// ------------------------------------------------------------------ fields --

struct FieldCase {
    const char* name;
    Field field;
    std::uint32_t mask;  // the field in place
    // The extracted value is shifted down to bit 0, unlike the mask, which stays in place.
    std::uint32_t value, extracted;
    std::uint32_t x, deposited;  // deposit(value, field, x)
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FieldCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
class FieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldTest, ExtractsAndDepositsOnlyItsBits) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(mask(c.field), c.mask);
    EXPECT_EQ(extract(c.value, c.field), c.extracted);
    EXPECT_EQ(deposit(c.value, c.field, c.x), c.deposited);
}

// Worked through for coding_rate_of_modem_config1: 0x72 & 0x0E is 0x02, shifted right by 1 gives
// 1. Depositing 4 clears the field to leave 0x70, then sets 4 << 1 = 0x08, giving 0x78. Where x is
// too wide, 0x1B is cut to its low three bits, 3, so 0x81 becomes 0x83 and bits 3 and 4 stay
// clear. The 32-bit field is the edge case for building a mask, since shifting a 32-bit one by 32
// is undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    Registers, FieldTest,
    ::testing::Values(
        // RegModemConfig1 0x72: Bw 7, CodingRate 1, explicit header.
        FieldCase{"bw_of_modem_config1", Field{4, 4}, 0xF0, 0x72, 7, 9, 0x92},
        FieldCase{"coding_rate_of_modem_config1", Field{1, 3}, 0x0E, 0x72, 1, 4, 0x78},
        FieldCase{"single_bit", Field{0, 1}, 0x01, 0x73, 1, 0, 0x72},
        FieldCase{"deposit_drops_bits_beyond_the_field", Field{0, 3}, 0x07, 0x81, 1, 0x1B, 0x83},
        FieldCase{"top_bit_of_a_word", Field{31, 1}, 0x80000000u, 0x80000001u, 1, 0, 0x00000001u},
        FieldCase{"whole_word", Field{0, 32}, 0xFFFFFFFFu, 0xDEADBEEFu, 0xDEADBEEFu, 0x12345678u,
                  0x12345678u}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Field, DepositKeepsTheRegisterType) {
    const std::uint8_t op = 0x81;
    const auto stdby = deposit(op, Field{0, 3}, 1);
    // The const comes from the declaration of stdby. The check is on uint8_t: integer promotion
    // would otherwise turn the result into an int.
    static_assert(std::is_same_v<decltype(stdby), const std::uint8_t>);
    // The field already holds 1, so depositing 1 must leave the register unchanged.
    EXPECT_EQ(stdby, 0x81);
    EXPECT_EQ(deposit(op, Field{0, 3}, 3), 0x83);
}

TEST(Field, FromTheMaskARegisterHeaderGives) {
    constexpr Field pdsel = field_of_mask(0x00000006);  // UxMODE PDSEL, bits 2..1
    static_assert(pdsel.shift == 1 && pdsel.width == 2);
    // 0x800A & 0x6 is 2, and shifting right by 1 gives 1; the set bits 3 and 15 must not leak in.
    EXPECT_EQ(extract(0x0000800Au, pdsel), 1u);  // ON, BRGH = 0, PDSEL = 01 (8E1)
    constexpr Field on = field_of_mask(0x00008000);
    EXPECT_EQ(on.shift, 15u);
    EXPECT_EQ(on.width, 1u);
}

// ----------------------------------------------------------- table index --

constexpr RegisterRow ROWS[] = {
    {0x00, "RegFifo", 0x00, Access::ReadWrite},
    {0x12, "RegIrqFlags", 0x00, Access::WriteOneToClear},
    {0x42, "RegVersion", 0x12, Access::ReadOnly},
};
constexpr RegisterIndex<RegisterRow, 128> INDEX{ROWS};

TEST(RegisterIndex, FindsEveryRowByItsAddressAndNothingElse) {
    for (const RegisterRow& r : ROWS) {
        const RegisterRow* found = INDEX.find(r.addr);
        ASSERT_NE(found, nullptr) << r.name;
        // Compares addresses, not contents: the index must point into ROWS itself, which is why
        // the loop takes each row by reference.
        EXPECT_EQ(found, &r) << r.name;
    }
    // With the three known rows already found, a total of 3 proves that no other address below 128
    // answers.
    int rows = 0;
    for (unsigned a = 0; a < 128; ++a) rows += INDEX.find(a) != nullptr;
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(INDEX.find(128), nullptr) << "past the address space";
    static_assert(INDEX.find(0x42)->reset == 0x12, "usable at compile time");
}

// ------------------------------------------------- formatter and reporter --

TEST(Strprintf, FormatsLikePrintfWithoutALengthLimit) {
    EXPECT_EQ(strprintf("write of 0x%02X to read-only %s: ignored", 0x5A, "RegVersion"),
              "write of 0x5A to read-only RegVersion: ignored");
    EXPECT_EQ(strprintf("%s", ""), "");
    const std::string long_text(1000, 'x');
    EXPECT_EQ(strprintf("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(Reporter, PutsEachMessageOnItsChannelUnderThePartsName) {
    Scheduler clock;
    // Moves the clock off zero, so a timestamp left at its default would fail the check below.
    clock.advance_to(7 * US);
    Diagnostics diag(clock, "node1");
    const Reporter log(diag, "SPI1");
    log.misuse("byte 0x%02X ignored", 0x42);
    log.gap("%d-bit words not modelled", 16);
    log.trace("switched off");
    // Must be an ASSERT, because the loop below indexes three entries and would read past the end
    // of a shorter list.
    ASSERT_EQ(diag.entries().size(), 3u);
    const Channel channels[] = {Channel::Misuse, Channel::ModelGap, Channel::Trace};
    const char* messages[] = {"byte 0x42 ignored", "16-bit words not modelled", "switched off"};
    for (int i = 0; i < 3; ++i) {
        const Diagnostic& d = diag.entries()[i];
        EXPECT_EQ(d.channel, channels[i]);
        EXPECT_EQ(d.source, "SPI1");
        EXPECT_EQ(d.message, messages[i]);
        EXPECT_EQ(d.board, "node1");
        EXPECT_EQ(d.time, 7 * US);
    }
}

}  // namespace
