// Altimeter driver: the set-up sequence, polling with one or six
// transactions, and the record it builds from the sensor's bytes.
#include "sim/mpl3115a2.h"

#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "mpl3115a2alt.h"
#include "sim/pic32_i2c.h"

using testing_support::BoardFixture;
using Kind = sim::I2cEvent::Kind;

namespace {

class AltimeterTest : public BoardFixture {
protected:
    // The register of every transaction: the byte after the first 0xC0, or
    // -1 for a bare address probe.
    struct Transaction {
        int reg;
        bool read;
        int value;  // written value, or the byte read
    };
    std::vector<Transaction> transactions() {
        std::vector<Transaction> out;
        std::vector<int> writes;
        Transaction t{-1, false, -1};
        for (const sim::I2cEvent& e : board.i2c1().events()) {
            if (e.kind == Kind::Write) writes.push_back(e.byte);
            if (e.kind == Kind::Read) {
                t.read = true;
                t.value = e.byte;
            }
            if (e.kind != Kind::Stop) continue;
            if (writes.size() >= 2) t.reg = writes[1];
            if (!t.read && writes.size() >= 3) t.value = writes[2];
            out.push_back(t);
            writes.clear();
            t = Transaction{-1, false, -1};
        }
        return out;
    }
    // A register read exactly as the sensor wants it: S C0 reg Sr C1 byte+NACK P.
    void expect_read_shape(std::size_t first_event, int reg) {
        const auto& ev = board.i2c1().events();
        ASSERT_GE(ev.size(), first_event + 7);
        const Kind shape[] = {Kind::Start, Kind::Write, Kind::Write, Kind::RepeatedStart,
                              Kind::Write, Kind::Read,  Kind::Stop};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(ev[first_event + i].kind, shape[i]) << "event " << i;
        EXPECT_EQ(ev[first_event + 1].byte, 0xC0);
        EXPECT_EQ(ev[first_event + 2].byte, reg);
        EXPECT_EQ(ev[first_event + 4].byte, 0xC1);
        EXPECT_FALSE(ev[first_event + 5].ack) << "answered with NACK";
    }
};

TEST_F(AltimeterTest, SetUpProbesIdentifiesAndStartsContinuousAltimeterMode) {
    config_MPL3115A2();
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].reg, -1);  // S C0 P
    EXPECT_EQ(board.i2c1().events()[1].byte, 0xC0);
    EXPECT_TRUE(t[1].read);
    EXPECT_EQ(t[1].reg, 0x0C);
    expect_read_shape(3, 0x0C);
    EXPECT_EQ((std::vector<int>{t[2].reg, t[2].value, t[3].reg, t[3].value, t[4].reg, t[4].value}),
              (std::vector<int>{0x26, 0xB8, 0x13, 0x07, 0x26, 0xB9}));
    EXPECT_EQ(board.altimeter().reg(0x26), 0xB9);
    EXPECT_TRUE(MPL3115A2_identified());
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(AltimeterTest, SetUpIsTheSameWhateverWhoAmIAnswers) {
    board.altimeter().poke(0x0C, 0x55);
    config_MPL3115A2();
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1].value, 0x55);
    EXPECT_EQ(board.altimeter().reg(0x26), 0xB9);
    EXPECT_FALSE(MPL3115A2_identified());
}

struct PollCase {
    const char* name;
    std::uint8_t status, t_msb, t_lsb;
    std::size_t transactions;
    int int_part, frac_part;
};

class PollTest : public AltimeterTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTest, OneTransactionWithoutDataSixWithIt) {
    const PollCase& c = GetParam();
    config_MPL3115A2();
    board.i2c1().clear_events();
    board.altimeter().poke(0x04, c.t_msb);
    board.altimeter().poke(0x05, c.t_lsb);
    board.altimeter().poke(0x00, c.status);

    const Temperature r = read_values_MPL3115A2();

    EXPECT_EQ(r.int_part, c.int_part);
    EXPECT_EQ(r.frac_part, c.frac_part);
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), c.transactions);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_TRUE(t[i].read);
        EXPECT_EQ(t[i].reg, static_cast<int>(i));  // STATUS, OUT_P_MSB..OUT_T_LSB in order
        expect_read_shape(7 * i, static_cast<int>(i));
    }
    EXPECT_EQ(MPL3115A2_new_reading(), c.transactions == 6 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Status, PollTest,
                         ::testing::Values(PollCase{"nothing_ready", 0x00, 0x17, 0x80, 1, 0, 0},
                                           PollCase{"only_pdr_tdr", 0x06, 0x17, 0x80, 1, 0, 0},
                                           PollCase{"ready_23_5", 0x0E, 0x17, 0x80, 6, 23, 8},
                                           PollCase{"low_nibble_dropped", 0x08, 0xFE, 0x0F, 6, 254, 0},
                                           PollCase{"all_ones", 0x08, 0xFF, 0xF0, 6, 255, 15}),
                         [](const ::testing::TestParamInfo<PollCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(AltimeterTest, ANewConversionIsReportedOnce) {
    board.altimeter().set_temperature_c(23.5);
    config_MPL3115A2();
    // Oversampling 128: the first reading takes about a second.
    EXPECT_EQ(read_values_MPL3115A2().int_part, 0);
    board.scheduler().advance(1500 * sim::MS);
    const Temperature r = read_values_MPL3115A2();
    EXPECT_EQ(r.int_part, 23);
    EXPECT_EQ(r.frac_part, 8);
    const Temperature again = read_values_MPL3115A2();
    EXPECT_EQ(again.int_part, 0);
    EXPECT_EQ(again.frac_part, 0);
    EXPECT_EQ(MPL3115A2_new_reading(), 0);
}

TEST_F(AltimeterTest, WithNoSensorEveryByteIsAllOnes) {
    board.altimeter().set_present(false);
    config_MPL3115A2();
    EXPECT_FALSE(MPL3115A2_identified());
    const Temperature r = read_values_MPL3115A2();
    EXPECT_EQ(r.int_part, 255);
    EXPECT_EQ(r.frac_part, 15);
}

}  // namespace
