// The air between boards: ids, who gets a copy, seeded loss and corruption,
// injected packets, and the per-packet report.
#include "sim/air/air.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"
#include "support/lora_packet.h"

namespace {

using namespace sim;

// ------------------------------------------------------------ the medium --

struct Heard {
    std::uint64_t id;
    std::string board;
    RxOutcome outcome;
    AirPacket packet;
};

// The radio of `board` as begin(915 MHz) leaves it (LoRa, 915 MHz, SF7,
// 125 kHz), then through the given RegOpMode values.
void set_up_radio(Board& board, std::initializer_list<std::uint8_t> modes) {
    simtest::FirmwareBus bus(board);
    bus.begin_lora();
    for (std::uint8_t mode : modes) bus.write_reg(Sx1276::RegOpMode, mode);
}

// Three boards whose radios have been in RX once and are back in standby
// (not listening now, but receivers: the air hands them copies): what the
// Air does to each copy shows in the outcome (Lost or not) and the bytes
// that arrive.
constexpr Time START = 100 * MS;  // time 0 of a test's packets: the radios are set up by then

class AirTest : public ::testing::Test {
protected:
    AirTest() {
        for (const char* n : {"alpha", "bravo", "charlie"}) {
            boards.push_back(std::make_unique<Board>(Clocks{}, n));
            set_up_radio(*boards.back(), {0x85, 0x81});  // RX continuous, standby
        }
        use(AirSettings{});
    }
    void use(AirSettings s) {
        air = std::make_unique<Air>(s);
        for (auto& b : boards) air->attach(&b->radio());
        air->on_outcome = [this](const AirPacket& p, const std::string& board, RxOutcome o,
                                 const std::string&) {
            heard.push_back(Heard{p.id, board, o, p});
        };
        air->on_complete = [this](const Air::Report& r) { reports.push_back(r); };
        heard.clear();
        reports.clear();
    }
    static LoraPacket packet(Time start, const std::string& from = "alpha") {
        LoraPacket p =
            simtest::channel_packet(START + start, {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, true);
        p.from = from;
        p.frf = 0xE4C000;
        p.airtime = 41216 * US;
        return p;
    }
    void run_to(Time t) {
        for (auto& b : boards) b->scheduler().advance_to(START + t);
    }
    // One packet every 50 ms; returns, per packet and receiver, whether it was lost.
    std::vector<bool> loss_pattern(int packets) {
        for (int i = 0; i < packets; ++i) {
            air->transmit(packet(Time(i) * 50 * MS));
            run_to(Time(i) * 50 * MS + 45 * MS);
        }
        std::vector<bool> lost;
        for (const Heard& h : heard) lost.push_back(h.outcome == RxOutcome::Lost);
        return lost;
    }

    std::vector<std::unique_ptr<Board>> boards;
    std::unique_ptr<Air> air;
    std::vector<Heard> heard;
    std::vector<Air::Report> reports;
};

TEST_F(AirTest, EveryOtherRadioGetsOneCopyAndTheReportComesWhenAllHaveAnswered) {
    EXPECT_EQ(air->transmit(packet(1 * MS)), 1u);
    EXPECT_EQ(air->transmit(packet(2 * MS, "bravo")), 2u);
    EXPECT_TRUE(heard.empty()) << "nothing is known before the preambles are detectable";
    EXPECT_EQ(air->pending(), 2u);
    run_to(100 * MS);
    ASSERT_EQ(heard.size(), 4u);
    std::vector<std::string> got;
    for (const Heard& h : heard) {
        got.push_back(std::to_string(h.id) + h.board);
        EXPECT_EQ(h.outcome, RxOutcome::NotListening);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"1bravo", "1charlie", "2alpha", "2charlie"}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].sent.id, 1u);
    EXPECT_EQ(reports[0].receptions.size(), 2u);
    EXPECT_EQ(air->pending(), 0u);
}

TEST_F(AirTest, PacketNobodyCanHearIsReportedAtOnce) {
    air->detach(&boards[1]->radio());
    air->detach(&boards[2]->radio());
    air->transmit(packet(0));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].receptions.empty());
}

TEST_F(AirTest, AbsentRadioAnswersAbsentRightAway) {
    use(AirSettings{1, 0, 1});  // even with every copy lost
    boards[2]->radio().set_present(false);
    air->transmit(packet(0));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].board, "bravo");
    EXPECT_EQ(heard[0].outcome, RxOutcome::Lost);
    EXPECT_EQ(heard[1].board, "charlie");
    EXPECT_EQ(heard[1].outcome, RxOutcome::Absent);
    ASSERT_EQ(reports.size(), 1u);
    // Beside each short reason, what happened, for the air log.
    ASSERT_EQ(reports[0].receptions.size(), 2u);
    EXPECT_EQ(reports[0].receptions[0].detail, "the air lost this copy (loss 1)");
    EXPECT_EQ(
        reports[0].receptions[1].detail.rfind("no SX1276 answers on the board's SPI bus: it has had no power "
                                              "since ",
                                              0),
        0u)
        << reports[0].receptions[1].detail;
}

// Who gets a copy: a radio that has been in RX, or is absent (each packet
// is then reported absent); one that never listened only transmits, gets no
// copy and is in no report, until it first enters RX.
struct Receiver {
    const char* name;
    void (*make)(Board& fresh);  // a board whose radio has never been in RX
    bool gets_copy;
};
class AirReceivers : public AirTest, public ::testing::WithParamInterface<Receiver> {};

TEST_P(AirReceivers, AreTheRadiosThatHaveListened) {
    boards[2] = std::make_unique<Board>(Clocks{}, "charlie");
    GetParam().make(*boards[2]);
    use(AirSettings{1, 0, 1});  // every copy lost: a lost copy still counts for a receiver
    air->transmit(packet(50 * MS));
    run_to(200 * MS);
    std::vector<std::string> outcome_boards, in_report;
    for (const Heard& h : heard) outcome_boards.push_back(h.board);
    ASSERT_EQ(reports.size(), 1u);
    for (const Air::Reception& r : reports[0].receptions) in_report.push_back(r.board);
    const std::vector<std::string> expected = GetParam().gets_copy
                                                  ? std::vector<std::string>{"bravo", "charlie"}
                                                  : std::vector<std::string>{"bravo"};
    EXPECT_EQ(outcome_boards, expected);
    EXPECT_EQ(in_report, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Charlie, AirReceivers,
    ::testing::Values(Receiver{"never_listened", [](Board&) {}, false},
                      Receiver{"absent", [](Board& b) { b.radio().set_present(false); }, true},
                      Receiver{"in_rx_continuous", [](Board& b) { set_up_radio(b, {0x85}); }, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Outcomes come in the order the receivers decide; the report lists them in
// the order the radios were attached (whatever threads or fast-forward do
// to the order the boards run in).
TEST_F(AirTest, ReceiversAreReportedInTheOrderTheRadiosWereAttached) {
    simtest::FirmwareBus bravo(*boards[1]), charlie(*boards[2]);
    bravo.write_reg(Sx1276::RegOpMode, 0x85);
    charlie.write_reg(Sx1276::RegOpMode, 0x85);
    air->transmit(packet(10 * MS));
    run_to(30 * MS);
    charlie.write_reg(Sx1276::RegOpMode, 0x81);  // charlie gives up first
    run_to(100 * MS);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].board, "charlie");
    EXPECT_EQ(heard[0].outcome, RxOutcome::NotListening);
    EXPECT_EQ(heard[1].board, "bravo");
    EXPECT_EQ(heard[1].outcome, RxOutcome::Received);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].receptions.size(), 2u);
    EXPECT_EQ(reports[0].receptions[0].board, "bravo");
    EXPECT_EQ(reports[0].receptions[1].board, "charlie");
}

TEST_F(AirTest, LossFollowsTheSeed) {
    use(AirSettings{0.5, 0, 7});
    const std::vector<bool> first = loss_pattern(40);
    ASSERT_EQ(first.size(), 80u);
    const auto lost = std::count(first.begin(), first.end(), true);
    EXPECT_GT(lost, 20);
    EXPECT_LT(lost, 60);
    use(AirSettings{0.5, 0, 7});
    for (auto& b : boards) b->scheduler().reset_time();
    EXPECT_EQ(loss_pattern(40), first) << "same seed, same losses";
    use(AirSettings{0.5, 0, 8});
    for (auto& b : boards) b->scheduler().reset_time();
    EXPECT_NE(loss_pattern(40), first) << "another seed, other losses";
}

TEST_F(AirTest, LossZeroAndOneAreExact) {
    use(AirSettings{0, 0, 5});
    auto none = loss_pattern(20);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
    use(AirSettings{1, 0, 5});
    for (auto& b : boards) b->scheduler().reset_time();
    auto all = loss_pattern(20);
    EXPECT_EQ(std::count(all.begin(), all.end(), false), 0);
}

TEST_F(AirTest, CorruptionFlipsBitsInEachCopyAndMarksTheCrc) {
    use(AirSettings{0, 1, 11});
    const LoraPacket p = packet(0);
    air->transmit(p);
    run_to(50 * MS);
    ASSERT_EQ(heard.size(), 2u);
    for (const Heard& h : heard) {
        const auto& bytes = h.packet.payload_on_air;
        ASSERT_EQ(bytes.size(), p.payload.size());
        int differ = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) differ += bytes[i] != p.payload[i];
        EXPECT_GE(differ, 1);
        EXPECT_LE(differ, 3);
        EXPECT_FALSE(h.packet.crc_ok);
        EXPECT_EQ(h.packet.packet.payload, p.payload) << "what was sent stays as sent";
    }
    ASSERT_EQ(reports.size(), 1u);
    for (const auto& r : reports[0].receptions) EXPECT_TRUE(r.corrupted) << r.board;
    EXPECT_EQ(reports[0].sent.payload_on_air, p.payload);
}

TEST_F(AirTest, InjectedPacketsReachEveryRadioUnimpairedAndComplete) {
    use(AirSettings{1, 1, 3});
    const LoraPacket p =
        simtest::channel_packet(START + 5 * MS, {1, 2, 3}, true);  // no Frf, no airtime, no sender
    const std::uint64_t id = air->inject(p, false);
    run_to(100 * MS);
    ASSERT_EQ(heard.size(), 3u);
    for (const Heard& h : heard) {
        EXPECT_EQ(h.id, id);
        EXPECT_EQ(h.outcome, RxOutcome::NotListening) << h.board << ": not Lost";
        EXPECT_EQ(h.packet.packet.from, "air");
        EXPECT_EQ(h.packet.packet.frf, 0xE4C000u);
        EXPECT_EQ(h.packet.packet.airtime, Sx1276::time_on_air(7, 125000, 1, 8, true, true, false, 3));
        EXPECT_EQ(h.packet.payload_on_air, p.payload);
        EXPECT_FALSE(h.packet.crc_ok);
    }
}

struct BadInject {
    const char* name;
    void (*spoil)(LoraPacket&);
    const char* error;
};
class AirInjectErrors : public AirTest, public ::testing::WithParamInterface<BadInject> {};

TEST_P(AirInjectErrors, AreExplained) {
    LoraPacket p = packet(0);
    GetParam().spoil(p);
    try {
        air->inject(p, true);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(heard.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AirInjectErrors,
    ::testing::Values(BadInject{"sf13", [](LoraPacket& p) { p.sf = 13; }, "SF13"},
                      BadInject{"bw_100k", [](LoraPacket& p) { p.bw_hz = 100000; }, "bandwidth 100000 Hz"},
                      BadInject{"cr_4_9", [](LoraPacket& p) { p.cr = 5; }, "coding rate 4/9"},
                      BadInject{"no_frequency",
                                [](LoraPacket& p) {
                                    p.frf = 0;
                                    p.freq_hz = 0;
                                },
                                "no frequency"}),
    [](const auto& p) { return std::string(p.param.name); });

// --------------------------------------------- the copies' keyed draws --

// A seed damages the same copies of a receiver whoever else is on the air:
// bravo's outcomes and bytes are the same alone and beside radios that only
// transmit, and beside other listeners attached before or after it.
struct Company {
    const char* name;
    int deaf_before, listening_before, deaf_after, listening_after;
};
class AirCopies : public ::testing::TestWithParam<Company> {
protected:
    struct Fate {
        std::uint64_t id;
        RxOutcome outcome;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Fate& o) const {
            return id == o.id && outcome == o.outcome && bytes == o.bytes;
        }
    };
    // bravo's fate for each of `packets` packets from alpha, with the company.
    static std::vector<Fate> bravo_fates(const Company& c, int packets) {
        std::vector<std::unique_ptr<Board>> boards;
        auto add = [&](const std::string& name, bool listens) {
            boards.push_back(std::make_unique<Board>(Clocks{}, name));
            if (listens) set_up_radio(*boards.back(), {0x85, 0x81});
        };
        for (int i = 0; i < c.deaf_before; ++i) add("deaf" + std::to_string(i), false);
        for (int i = 0; i < c.listening_before; ++i) add("ear" + std::to_string(i), true);
        add("bravo", true);
        for (int i = 0; i < c.deaf_after; ++i) add("mute" + std::to_string(i), false);
        for (int i = 0; i < c.listening_after; ++i) add("hark" + std::to_string(i), true);
        Air air(AirSettings{0.3, 0.3, 42});
        for (auto& b : boards) air.attach(&b->radio());
        std::vector<Fate> fates;
        air.on_outcome = [&](const AirPacket& p, const std::string& board, RxOutcome o, const std::string&) {
            if (board == "bravo") fates.push_back(Fate{p.id, o, p.payload_on_air});
        };
        for (int i = 0; i < packets; ++i) {
            LoraPacket p = simtest::channel_packet(START + Time(i) * 50 * MS,
                                                   {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, true);
            p.from = "alpha";
            p.frf = 0xE4C000;
            p.airtime = 41216 * US;
            air.transmit(p);
            for (auto& b : boards) b->scheduler().advance_to(START + Time(i) * 50 * MS + 45 * MS);
        }
        for (auto& b : boards) air.detach(&b->radio());
        return fates;
    }
};

TEST_P(AirCopies, ThatASeedDamagesAreTheSameWhoeverElseListens) {
    constexpr int PACKETS = 60;
    const std::vector<Fate> alone = bravo_fates(Company{"alone", 0, 0, 0, 0}, PACKETS);
    ASSERT_EQ(alone.size(), std::size_t(PACKETS));
    // The run has each kind of copy, or the comparison would prove little.
    const std::vector<std::uint8_t> sent = {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};
    int lost = 0, damaged = 0, whole = 0;
    for (const Fate& f : alone) {
        if (f.outcome == RxOutcome::Lost) {
            ++lost;
        } else {
            (f.bytes == sent ? whole : damaged)++;
        }
    }
    EXPECT_GT(lost, 5);
    EXPECT_GT(damaged, 5);
    EXPECT_GT(whole, 5);
    EXPECT_TRUE(bravo_fates(GetParam(), PACKETS) == alone);
}

INSTANTIATE_TEST_SUITE_P(Company, AirCopies,
                         ::testing::Values(Company{"deaf_radios_around", 3, 0, 4, 0},
                                           Company{"listeners_attached_first", 0, 3, 0, 0},
                                           Company{"listeners_attached_after", 0, 0, 0, 3},
                                           Company{"both_kinds_everywhere", 2, 2, 2, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// The keyed draws are uniform whichever part of the key varies (the packet,
// the receiver, the seed), at each draw of a copy, and two draws of one copy
// are independent: coarse chi-square bounds over 16 bins (15 degrees of
// freedom: 40 is exceeded by chance once in 3,000) and over a 4 x 4 grid.
struct KeyedSweep {
    const char* name;
    CopyDraws (*make)(std::uint64_t i);
};
class CopyDrawsUniform : public ::testing::TestWithParam<KeyedSweep> {};

TEST_P(CopyDrawsUniform, OverManyKeys) {
    constexpr int KEYS = 64000, BINS = 16;
    constexpr double EXPECTED = double(KEYS) / BINS;
    for (int draw : {0, 1, 5}) {
        std::vector<int> bins(BINS, 0), small(3, 0);
        std::vector<int> grid(16, 0);
        double sum = 0;
        for (int i = 0; i < KEYS; ++i) {
            CopyDraws d = GetParam().make(std::uint64_t(i));
            for (int k = 0; k < draw; ++k) d.next();
            const double u = d.uniform();
            const double v = d.uniform();
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
            sum += u;
            ++bins[int(u * BINS)];
            ++grid[int(u * 4) * 4 + int(v * 4)];
            ++small[d.below(3)];
        }
        double chi = 0, chi_grid = 0, chi_small = 0;
        for (int b : bins) chi += (b - EXPECTED) * (b - EXPECTED) / EXPECTED;
        for (int g : grid) chi_grid += (g - EXPECTED) * (g - EXPECTED) / EXPECTED;
        for (int s : small) chi_small += (s - KEYS / 3.0) * (s - KEYS / 3.0) / (KEYS / 3.0);
        EXPECT_LT(chi, 40.0) << "draw " << draw;
        EXPECT_LT(chi_grid, 40.0) << "draws " << draw << " and " << draw + 1;
        EXPECT_LT(chi_small, 16.0) << "below(3) at draw " << draw + 2;  // 2 degrees of freedom
        EXPECT_NEAR(sum / KEYS, 0.5, 0.005) << "draw " << draw;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CopyDrawsUniform,
    ::testing::Values(
        KeyedSweep{"packets",
                   [](std::uint64_t i) { return CopyDraws(1, i + 1, CopyDraws::receiver("corvel")); }},
        KeyedSweep{"receivers",
                   [](std::uint64_t i) {
                       return CopyDraws(1, 7, CopyDraws::receiver("halvyn" + std::to_string(i)));
                   }},
        KeyedSweep{"seeds", [](std::uint64_t i) { return CopyDraws(i, 7, CopyDraws::receiver("corvel")); }}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------ the shortest symbol --

// The air keeps the shortest symbol time of its radios' settings as they
// change (the runner's slices are no longer than it), without reading every
// radio: register writes, a power-on reset, detaching all count.
struct SymbolStep {
    const char* what;
    std::function<void(std::vector<std::unique_ptr<Board>>&, Air&)> act;
    Time expected;
};

TEST_F(AirTest, ShortestSymbolTimeFollowsTheRadiosSettings) {
    auto mc = [](std::size_t board, std::uint8_t reg, std::uint8_t v) {
        return [=](std::vector<std::unique_ptr<Board>>& b, Air&) {
            simtest::FirmwareBus(*b[board]).write_reg(reg, v);
        };
    };
    const std::vector<SymbolStep> steps = {
        {"all at SF7 125 kHz", [](auto&, Air&) {}, 1024 * US},
        {"bravo to SF12", mc(1, Sx1276::RegModemConfig2, 0xC0), 1024 * US},
        {"alpha to SF9", mc(0, Sx1276::RegModemConfig2, 0x90), 1024 * US},
        {"charlie to SF9", mc(2, Sx1276::RegModemConfig2, 0x90), 4096 * US},
        {"charlie to 500 kHz", mc(2, Sx1276::RegModemConfig1, 0x92), 1024 * US},
        {"charlie's payload length (no change)", mc(2, Sx1276::RegPayloadLength, 0x20), 1024 * US},
        {"charlie detached", [](auto& b, Air& a) { a.detach(&b[2]->radio()); }, 4096 * US},
        {"alpha to a reserved bandwidth", mc(0, Sx1276::RegModemConfig1, 0xA2), 32768 * US},
        {"bravo's power cycled: its reset values",
         [](auto& b, Air&) {
             b[1]->radio().set_present(false);
             b[1]->radio().set_present(true);
         },
         1024 * US},
        {"bravo detached", [](auto& b, Air& a) { a.detach(&b[1]->radio()); }, 0},
        {"charlie back, at its settings", [](auto& b, Air& a) { a.attach(&b[2]->radio()); }, 1024 * US},
    };
    for (const SymbolStep& s : steps) {
        s.act(boards, *air);
        EXPECT_EQ(air->shortest_symbol_time(), s.expected) << s.what;
        Time slowest_read = 0;  // what reading every attached radio would give
        for (std::size_t i = 0; i < boards.size(); ++i) {
            const Time ts = boards[i]->radio().symbol_time_now();
            if (!boards[i]->radio().on_symbol_time || ts == 0) continue;  // not attached, or no LoRa settings
            if (slowest_read == 0 || ts < slowest_read) slowest_read = ts;
        }
        EXPECT_EQ(air->shortest_symbol_time(), slowest_read) << s.what;
    }
}

// Boards on several threads hand their news over when the slice ends: the
// shortest symbol changes then, not before.
TEST_F(AirTest, ShortestSymbolTimeChangesWhenThePostedNewsIsHandedOver) {
    std::vector<std::function<void()>> held;
    Air posted;
    for (auto& b : boards)
        posted.attach(&b->radio(), [&held](std::function<void()> f) { held.push_back(std::move(f)); });
    for (auto& b : boards) simtest::FirmwareBus(*b).write_reg(Sx1276::RegModemConfig2, 0xA0);  // SF10
    EXPECT_EQ(posted.shortest_symbol_time(), 1024 * US);
    ASSERT_EQ(held.size(), 3u);
    for (auto& f : held) f();
    EXPECT_EQ(posted.shortest_symbol_time(), 8192 * US);
    for (auto& b : boards) posted.detach(&b->radio());
}

TEST(RxOutcomeName, EveryOutcomeHasItsOwnName) {
    const RxOutcome all[] = {RxOutcome::Received,     RxOutcome::CrcError,  RxOutcome::NotListening,
                             RxOutcome::OtherChannel, RxOutcome::Collision, RxOutcome::Lost,
                             RxOutcome::Absent,       RxOutcome::Busy};
    std::vector<std::string> names;
    for (RxOutcome o : all) names.push_back(rx_outcome_name(o));
    EXPECT_EQ(names, (std::vector<std::string>{"received", "crc-error", "not-listening", "other-channel",
                                               "collision", "lost", "absent", "busy"}));
}

// ------------------------------------------------------------ saved state --

// Boards and their air as AirTest sets them up, on their own: a run, and the
// same run built again to load a saved air into.
struct AirWorld {
    std::vector<std::unique_ptr<Board>> boards;
    std::unique_ptr<Air> air;
    std::vector<std::string> reports;  // "id board:outcome[:corrupted] ..." per packet

    explicit AirWorld(AirSettings s) {
        for (const char* n : {"alpha", "bravo", "charlie"}) {
            boards.push_back(std::make_unique<Board>(Clocks{}, n));
            set_up_radio(*boards.back(), {0x85});  // listening, RX continuous
        }
        attach(std::make_unique<Air>(s));
    }
    void attach(std::unique_ptr<Air> a) {
        air = std::move(a);
        for (auto& b : boards) air->attach(&b->radio());
        air->on_complete = [this](const Air::Report& r) {
            std::string line = std::to_string(r.sent.id);
            for (const Air::Reception& x : r.receptions)
                line += " " + x.board + ":" + rx_outcome_name(x.outcome) + (x.corrupted ? ":corrupted" : "");
            reports.push_back(line);
        };
    }
    void run_to(Time t) {
        for (auto& b : boards) b->scheduler().advance_to(t);
    }
    std::vector<std::uint8_t> saved() const {
        StateWriter w;
        air->save_state(w);
        return w.take();
    }
};

LoraPacket saved_air_packet(Time start, const std::string& from, std::uint8_t tag) {
    LoraPacket p = simtest::channel_packet(start, {'$', tag, 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, true);
    p.from = from;
    p.frf = 0xE4C000;
    p.airtime = 41216 * US;
    return p;
}

// Saved with two packets on the air (their outcomes still to come) and
// loaded into a new Air over radios in the same state: the same reports,
// the ids going on, the same copies lost and damaged, as the air that went
// on without a stop.
TEST(AirState, LoadedAirGoesOnAsTheSavedOneDid) {
    const AirSettings settings{0.3, 0.4, 7, {}};
    auto first_packets = [](AirWorld& w) {
        w.air->transmit(saved_air_packet(START + 1 * MS, "alpha", 'A'));
        w.air->transmit(saved_air_packet(START + 2 * MS, "bravo", 'B'));
        w.run_to(START + 10 * MS);
    };
    auto rest = [](AirWorld& w) {
        w.run_to(START + 100 * MS);
        for (int i = 0; i < 6; ++i) {
            w.air->transmit(saved_air_packet(START + Time(200 + 100 * i) * MS, i % 2 ? "charlie" : "alpha",
                                             std::uint8_t('0' + i)));
            w.run_to(START + Time(290 + 100 * i) * MS);
        }
    };
    AirWorld straight(settings);
    first_packets(straight);
    const std::vector<std::uint8_t> state = straight.saved();
    const std::size_t pending = straight.air->pending();
    ASSERT_GT(pending, 0u) << "a packet's outcomes still to come when it is saved";
    rest(straight);
    ASSERT_EQ(straight.reports.size(), 8u);

    AirWorld resumed(settings);
    first_packets(resumed);
    // Its own air replaced by one built afresh (an Air in its start state)
    // and given the saved state: the probabilities changed since included.
    resumed.attach(std::make_unique<Air>(AirSettings{0, 0, 7, {}}));
    StateReader r(state);
    resumed.air->load_state(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(resumed.saved(), state) << "saved again at once, the same bytes";
    EXPECT_EQ(resumed.air->pending(), pending);
    rest(resumed);
    EXPECT_EQ(resumed.reports, straight.reports);
}

// The state of one air does not load into another: other radios, or a
// stream cut short anywhere.
TEST(AirState, StateOfAnotherAirOrCutShortIsRefused) {
    AirWorld w(AirSettings{});
    w.air->transmit(saved_air_packet(START + 1 * MS, "alpha", 'A'));
    const std::vector<std::uint8_t> state = w.saved();

    Board lone(Clocks{}, "alpha");
    Air other;
    other.attach(&lone.radio());
    StateReader r(state);
    try {
        other.load_state(r);
        FAIL() << "loaded the state of three radios into an air of one";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("another number of radios"), std::string::npos) << e.what();
    }
    other.detach(&lone.radio());

    AirWorld fresh(AirSettings{});
    for (std::size_t n = 0; n < state.size(); ++n) {
        StateReader cut(state.data(), n);
        EXPECT_THROW(fresh.air->load_state(cut), StateError) << "cut at " << n << " of " << state.size();
    }
}

}  // namespace
