// Altimeter driver: the set-up sequence, polling with one or six
// transactions, the record it builds from the sensor's bytes, and what it
// does when the sensor does not answer or comes back.
#include "sim/devices/mpl3115a2.h"

#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "mpl3115a2alt.h"
#include "sim/pic32/i2c.h"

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
        for (const sim::I2cEvent& e : board.chip().i2c1().events()) {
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
        const auto& ev = board.chip().i2c1().events();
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
    EXPECT_EQ(board.chip().i2c1().events()[1].byte, 0xC0);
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
    board.chip().i2c1().clear_events();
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

// ------------------------------------------------------------------------
// A sensor that does not answer. The driver hands out no reading it did not
// get from an answering, identified MPL3115A2, and sets the sensor up again
// before it believes one after a loss.

// Stands in for the sensor on the bus and forwards to it, but leaves one
// chosen byte unacknowledged: byte `byte` (0 = the address byte, 1 = the
// register, 2 = the value or, in a read, the address byte after Sr) of the
// `transaction`-th transaction counted from arm().
class Unanswered : public sim::I2cSlave {
public:
    explicit Unanswered(sim::I2cSlave& real) : real_(real) {}
    void arm(int transaction, int byte) {
        transaction_ = transaction;
        byte_ = byte;
        seen_ = -1;
    }
    std::uint8_t address() const override { return real_.address(); }
    void on_start(bool repeated) override {
        if (!repeated) {
            ++seen_;
            index_ = 0;
        }
        real_.on_start(repeated);
    }
    bool on_address(bool read) override { return answer(real_.on_address(read)); }
    bool on_write(std::uint8_t b) override { return answer(real_.on_write(b)); }
    std::uint8_t on_read() override { return real_.on_read(); }
    void on_ack(bool acked) override { real_.on_ack(acked); }
    void on_stop() override { real_.on_stop(); }

private:
    bool answer(bool ack) {
        const bool silent = seen_ == transaction_ && index_ == byte_;
        ++index_;
        return ack && !silent;
    }
    sim::I2cSlave& real_;
    int transaction_ = -1, byte_ = -1, seen_ = -1, index_ = 0;
};

class SilentSensorTest : public AltimeterTest {
protected:
    SilentSensorTest() {
        board.chip().i2c1().detach(&board.altimeter());
        board.chip().i2c1().attach(&flaky);
        board.altimeter().set_temperature_c(23.5);
        board.altimeter().set_altitude_m(545.0);
    }
    // Set up and wait until the first conversion is there.
    void set_up_with_reading_ready() {
        config_MPL3115A2();
        ASSERT_TRUE(MPL3115A2_answered()) << diagnostics_text();
        board.scheduler().advance(1500 * sim::MS);
        board.chip().i2c1().clear_events();
    }
    // A poll that returned no reading, however the sensor looked.
    void expect_no_reading(const Temperature& r) {
        EXPECT_EQ(r.int_part, 0);
        EXPECT_EQ(r.frac_part, 0);
        EXPECT_FALSE(MPL3115A2_new_reading());
    }
    // The kinds of the bus events since they were last cleared.
    std::vector<Kind> kinds() {
        std::vector<Kind> k;
        for (const sim::I2cEvent& e : board.chip().i2c1().events()) k.push_back(e.kind);
        return k;
    }
    Unanswered flaky{board.altimeter()};
};

struct SilentByte {
    const char* name;
    int transaction;  // of the poll: 0 STATUS, 1..5 OUT_P_MSB..OUT_T_LSB
    int byte;         // 0 address for write, 1 register, 2 address for read
};

class SilentPollTest : public SilentSensorTest, public ::testing::WithParamInterface<SilentByte> {};

TEST_P(SilentPollTest, AByteNotAcknowledgedGivesNoReadingAndASetUpNext) {
    const SilentByte& c = GetParam();
    set_up_with_reading_ready();
    flaky.arm(c.transaction, c.byte);

    expect_no_reading(read_values_MPL3115A2());
    EXPECT_FALSE(MPL3115A2_answered());
    // The transaction ends at the byte nobody acknowledged: STOP right after
    // it, no further byte, no read; and no transaction after that one.
    const auto& ev = board.chip().i2c1().events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, Kind::Stop);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].kind, Kind::Write);
    EXPECT_FALSE(ev[ev.size() - 2].ack);
    EXPECT_EQ(transactions().size(), static_cast<std::size_t>(c.transaction + 1));

    // The next poll sets the sensor up again (probe first) and still hands
    // out nothing: the conversion it had before is not believed.
    board.chip().i2c1().clear_events();
    expect_no_reading(read_values_MPL3115A2());
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].reg, -1);
    EXPECT_EQ(t[1].reg, 0x0C);
    EXPECT_EQ((std::vector<int>{t[2].value, t[3].value, t[4].value}), (std::vector<int>{0xB8, 0x07, 0xB9}));
    EXPECT_TRUE(MPL3115A2_answered());

    // Readings come back with the sensor's next conversion.
    board.scheduler().advance(1500 * sim::MS);
    const Temperature r = read_values_MPL3115A2();
    EXPECT_EQ(r.int_part, 23);
    EXPECT_EQ(r.frac_part, 8);
    EXPECT_TRUE(MPL3115A2_new_reading());
    EXPECT_EQ(MPL3115A2_altitude_m(), 545);
}

INSTANTIATE_TEST_SUITE_P(
    EveryByte, SilentPollTest,
    ::testing::Values(SilentByte{"status_address", 0, 0}, SilentByte{"status_register", 0, 1},
                      SilentByte{"status_read_address", 0, 2}, SilentByte{"p_msb_address", 1, 0},
                      SilentByte{"p_csb_register", 2, 1}, SilentByte{"p_lsb_read_address", 3, 2},
                      SilentByte{"t_msb_register", 4, 1}, SilentByte{"t_lsb_read_address", 5, 2}),
    [](const ::testing::TestParamInfo<SilentByte>& c) { return std::string(c.param.name); });

class SilentSetUpTest : public SilentSensorTest, public ::testing::WithParamInterface<SilentByte> {};

// Set-up: probe (0), identity read (1), CTRL_REG1, PT_DATA_CFG, CTRL_REG1 (2..4).
TEST_P(SilentSetUpTest, ABytenotAcknowledgedLeavesTheSensorToBeSetUpAgain) {
    const SilentByte& c = GetParam();
    flaky.arm(c.transaction, c.byte);
    config_MPL3115A2();
    EXPECT_FALSE(MPL3115A2_answered());
    // Start-up goes through its whole sequence whatever answers.
    EXPECT_EQ(transactions().size(), 5u);

    board.scheduler().advance(1500 * sim::MS);
    board.chip().i2c1().clear_events();
    expect_no_reading(read_values_MPL3115A2());
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 5u) << "the poll is a set-up again";
    EXPECT_EQ(t[0].reg, -1);
    EXPECT_TRUE(MPL3115A2_answered());
    EXPECT_TRUE(MPL3115A2_identified());
}

INSTANTIATE_TEST_SUITE_P(
    EveryByte, SilentSetUpTest,
    ::testing::Values(SilentByte{"probe_address", 0, 0}, SilentByte{"who_am_i_register", 1, 1},
                      SilentByte{"who_am_i_read_address", 1, 2}, SilentByte{"standby_value", 2, 2},
                      SilentByte{"pt_data_cfg_register", 3, 1}, SilentByte{"active_address", 4, 0},
                      SilentByte{"active_value", 4, 2}),
    [](const ::testing::TestParamInfo<SilentByte>& c) { return std::string(c.param.name); });

TEST_F(SilentSensorTest, AnEmptyBusGivesNoReadingOnlyProbes) {
    board.altimeter().set_present(false);
    config_MPL3115A2();
    EXPECT_FALSE(MPL3115A2_identified());
    board.scheduler().advance(1500 * sim::MS);
    for (int i = 0; i < 3; ++i) {
        board.chip().i2c1().clear_events();
        expect_no_reading(read_values_MPL3115A2());
        // The all-ones bus is never read: one probe, nothing acknowledged.
        EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Start, Kind::Write, Kind::Stop}));
        board.scheduler().advance(1 * sim::SEC);
    }
}

TEST_F(SilentSensorTest, AnotherDeviceAtTheAddressGivesNoReading) {
    board.altimeter().poke(0x0C, 0x55);
    config_MPL3115A2();
    EXPECT_FALSE(MPL3115A2_identified());
    board.scheduler().advance(1500 * sim::MS);
    ASSERT_NE(board.altimeter().reg(0x00) & 0x08, 0) << "data ready on the bus";
    board.chip().i2c1().clear_events();
    expect_no_reading(read_values_MPL3115A2());
    // Probe and identity only: nothing is written to a part that is not ours.
    const std::vector<Transaction> t = transactions();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].reg, 0x0C);
    EXPECT_EQ(t[1].value, 0x55);
}

TEST_F(SilentSensorTest, BackAfterAnAbsenceOnlyConversionsMadeAfterItAreSent) {
    set_up_with_reading_ready();
    const Temperature before = read_values_MPL3115A2();
    ASSERT_EQ(before.int_part, 23);

    // Off the bus while it keeps converting, with a new temperature.
    board.altimeter().set_present(false);
    expect_no_reading(read_values_MPL3115A2());
    board.altimeter().set_temperature_c(30.0);
    board.scheduler().advance(3 * sim::SEC);
    board.altimeter().set_present(true);
    ASSERT_NE(board.altimeter().reg(0x00) & 0x08, 0) << "a conversion from the absence waits";

    // Back: set up first (which clears what it held), then only readings of
    // conversions made since.
    board.chip().i2c1().clear_events();
    expect_no_reading(read_values_MPL3115A2());
    EXPECT_EQ(transactions().size(), 5u);
    expect_no_reading(read_values_MPL3115A2());
    board.scheduler().advance(1500 * sim::MS);
    const Temperature after = read_values_MPL3115A2();
    EXPECT_EQ(after.int_part, 30);
    EXPECT_TRUE(MPL3115A2_new_reading());
}

TEST_F(SilentSensorTest, BackInStandbyAfterAPowerCycleIsSetUpAgain) {
    set_up_with_reading_ready();
    ASSERT_EQ(read_values_MPL3115A2().int_part, 23);

    // Power lost and back between two polls: the driver never saw a NACK,
    // the sensor is in STANDBY with its configuration gone.
    board.altimeter().power_cycle();
    board.scheduler().advance(20 * sim::MS);
    ASSERT_FALSE(board.altimeter().active());

    // Polls find nothing new; after MPL3115A2_STALE_MS the driver sets the
    // sensor up again, and readings resume with its next conversion.
    sim::Time set_up_at = 0;
    const sim::Time lost_at = now();
    while (now() < lost_at + 10 * sim::SEC && set_up_at == 0) {
        board.chip().i2c1().clear_events();
        expect_no_reading(read_values_MPL3115A2());
        if (transactions().size() == 6) set_up_at = now();
        board.scheduler().advance(250 * sim::MS);
    }
    ASSERT_NE(set_up_at, 0u) << "never set up again";
    EXPECT_GE(set_up_at - lost_at, MPL3115A2_STALE_MS * sim::MS - 1 * sim::SEC);
    EXPECT_LE(set_up_at - lost_at, MPL3115A2_STALE_MS * sim::MS + 500 * sim::MS);
    EXPECT_TRUE(board.altimeter().active());
    board.scheduler().advance(1500 * sim::MS);
    EXPECT_EQ(read_values_MPL3115A2().int_part, 23);
    EXPECT_TRUE(MPL3115A2_new_reading());
}

}  // namespace
