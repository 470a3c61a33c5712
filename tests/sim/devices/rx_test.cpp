// SX1276 reception: two boards on one Air, each radio driven over its own
// SPI1 as the firmware drives it; packets from the other board's real
// transmissions or injected on the air at exact times.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/board/board.h"
#include "support/firmware_bus.h"
#include "support/lora_packet.h"

namespace {

using namespace sim;
using simtest::FirmwareBus;
using R = Sx1276;

// At 125 kHz a symbol of 2^7 chips lasts 128 / 125000 s = 1.024 ms. The tests use it twice over:
// as the delay from a packet's start to the detection of its preamble, and as the length of the
// tail in which an overlap no longer spoils a packet.
constexpr Time TS_SF7 = 1024 * US;  // one symbol at SF7 / 125 kHz
// Ten bytes at SF7, 125 kHz, 4/5, explicit header and no CRC make 12.25 preamble symbols and 23
// payload symbols: 35.25 x 1.024 ms = 36.096 ms. That is the 36096 * US written out in the tests
// below, so a change of length here breaks those instants.
const std::vector<std::uint8_t> TEXT = {'$', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};

// One report from the air about one packet at one board. The rows are appended in the order of the
// reports, so a packet reported twice shows up as two rows and only_outcome() fails on it.
struct Seen {
    std::uint64_t id;
    std::string board;
    RxOutcome outcome;
    Time at;  // on the receiver's clock
    // The bytes as they reached this receiver, damage included; RxCrc compares them with what the
    // FIFO holds.
    std::vector<std::uint8_t> payload_on_air;
};

class RxTest : public ::testing::Test {
protected:
    // The names matter: use_air() picks the clock of a report and decides whether to keep its
    // detail by comparing with "bravo", and the collision tests expect "alpha" as the sender's
    // name.
    RxTest() : tx(Clocks{}, "alpha"), rx(Clocks{}, "bravo"), tx_bus(tx), rx_bus(rx) {
        for (auto [board, bus] : {std::pair{&tx, &tx_bus}, std::pair{&rx, &rx_bus}}) {
            // What begin(915 MHz) leaves: LoRa standby, both FIFO bases at 0.
            bus->begin_lora();
            bus->write_reg(R::RegFifoTxBaseAddr, 0x00);
            bus->write_reg(R::RegFifoRxBaseAddr, 0x00);
            bus->write_reg(R::RegOpMode, 0x81);
            // Drops what the set-up itself caused, so that a test's counts of ModelGap and Misuse
            // start from zero.
            board->diagnostics().clear();
        }
        // The callback looks up `air` when it runs, so a test may replace the air with use_air()
        // and later transmissions go to the new one. The packet is stored before it is handed on,
        // which lets transmit() return it.
        tx.radio().on_transmit([this](const LoraPacket& p) {
            sent.push_back(p);
            air->transmit(p);
        });
        use_air(AirSettings{});
    }

    // Replaces the air and wires both radios and the report callback to the new one. Call it
    // before arming or transmitting: RxCrc, for one, relies on the first transmission on the fresh
    // air being packet 1.
    void use_air(AirSettings settings) {
        air = std::make_unique<Air>(settings);
        air->attach(&tx.radio());
        air->attach(&rx.radio());
        air->on_outcome = [this](const AirPacket& p, const std::string& board, RxOutcome o,
                                 const std::string& detail) {
            // The two boards run on separate clocks that the tests advance one at a time, so a
            // report is stamped with the clock of the board it concerns.
            const Time t = board == "bravo" ? rx.scheduler().now() : tx.scheduler().now();
            seen.push_back(Seen{p.id, board, o, t, p.payload_on_air});
            // Only the receiver's wording is kept, and a second report of the same packet would
            // overwrite the first; `seen` is what shows duplicates.
            if (board == "bravo") details[p.id] = detail;
        };
    }
    // What the receiver said it was doing when it decided about packet `id`.
    std::string detail_of(std::uint64_t id) const {
        const auto it = details.find(id);
        // A packet without a report gives a readable text instead of an exception, so a comparison
        // fails with a clear message.
        return it == details.end() ? "(no report)" : it->second;
    }

    // Into an RX mode the way parse_packet arms it, without the driver's
    // pause after the frame; returns the time the chip's trace gives for the
    // entry (the end of the RegOpMode data byte).
    Time arm(std::uint8_t op_mode = 0x86) {
        rx_bus.write_reg(R::RegFifoAddrPtr, 0x00);
        // Empties the log first, so that the first "RX " trace found below belongs to this entry
        // and not to an earlier one.
        rx.diagnostics().clear();
        // The frame is sent by hand, address byte with the write bit 0x80 and then the data byte,
        // because write_reg() would add the pause and leave the clock further past the entry.
        rx_bus.select();
        rx_bus.spi_io(0x80 | R::RegOpMode);
        rx_bus.spi_io(op_mode);
        rx_bus.deselect();
        EXPECT_EQ(rx.radio().reg(R::RegOpMode), op_mode);
        for (const Diagnostic& d : rx.diagnostics().entries()) {
            // rfind with position 0 is a "starts with" test. The trace's own time is returned, not
            // the current clock, because the tests check time-outs to a single tick from the
            // entry.
            if (d.channel == Channel::Trace && d.message.rfind("RX ", 0) == 0) return d.time;
        }
        // A non-void function can't use the ASSERT macros, so the failure is recorded and the
        // current time returned; the test goes on with a usable value.
        ADD_FAILURE() << "no trace of the entry into RX";
        return rx.scheduler().now();
    }

    // A packet from the other board, through its FIFO and RegOpMode = TX.
    const LoraPacket& transmit(const std::vector<std::uint8_t>& payload, bool crc = false) {
        // Both values select SF7; bit 0x04 adds the payload CRC. The register is written on each
        // call, so one test's choice of CRC can't leak into its next packet.
        tx_bus.write_reg(R::RegModemConfig2, crc ? 0x74 : 0x70);
        tx_bus.write_reg(R::RegFifoAddrPtr, 0x00);
        // The FIFO pointer moves on by itself with each access, so the bytes land from address 0,
        // which is the TX base set in the constructor.
        for (std::uint8_t b : payload) tx_bus.write_reg(R::RegFifo, b);
        tx_bus.write_reg(R::RegPayloadLength, static_cast<std::uint8_t>(payload.size()));
        tx_bus.write_reg(R::RegOpMode, 0x83);
        // Checked straight after the write: the radio has to announce the packet during the
        // RegOpMode write, without the clock being advanced to the end of the transmission.
        EXPECT_FALSE(sent.empty());
        return sent.back();
    }

    // A packet on the receiver's settings (915 MHz, SF7, 125 kHz, 4/5, explicit).
    static LoraPacket packet_at(Time start, std::vector<std::uint8_t> payload = TEXT, bool crc = false) {
        return simtest::channel_packet(start, std::move(payload), crc);
    }

    std::vector<std::uint8_t> read_fifo(std::uint8_t from, std::size_t n) {
        // Sets the read pointer, then lets it step on with each read. It wraps from 0xFF to 0x00,
        // so a packet stored across the end of the FIFO is read back in one go. The pointer is
        // left after the last byte read.
        rx_bus.write_reg(R::RegFifoAddrPtr, from);
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(rx_bus.read_reg(R::RegFifo));
        return out;
    }

    // Collects the reports of packet `id` from both boards in order of arrival; it doesn't filter
    // by board.
    std::vector<Seen> seen_for(std::uint64_t id) const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.id == id) out.push_back(s);
        return out;
    }
    // The one outcome of packet `id` at the receiver; fails if not exactly one.
    Seen only_outcome(std::uint64_t id) const {
        const auto v = seen_for(id);
        EXPECT_EQ(v.size(), 1u) << "packet #" << id;
        // With no report a placeholder is returned, since front() of an empty vector is undefined;
        // the expectation above has already failed the test by then.
        return v.empty() ? Seen{id, "", RxOutcome::Lost, 0, {}} : v.front();
    }
    // Reads the register directly and not over SPI, so looking at it costs no bus transfer between
    // two checks that are one tick apart.
    std::uint8_t flags() { return rx.radio().reg(R::RegIrqFlags); }
    std::uint8_t op_mode() { return rx.radio().reg(R::RegOpMode); }
    void advance_rx(Time t) { rx.scheduler().advance_to(t); }

    // The boards come before the buses because members are initialised in the order of declaration
    // and each bus is built from its board. They also come before `air`, which is therefore
    // destroyed while the radios attached to it still exist.
    Board tx, rx;
    FirmwareBus tx_bus, rx_bus;
    std::unique_ptr<Air> air;
    std::vector<LoraPacket> sent;
    std::vector<Seen> seen;
    std::map<std::uint64_t, std::string> details;  // packet id -> bravo's detail
};

// ----------------------------------------------------------- RX time-out --

struct TimeoutCase {
    const char* name;
    // The time-out is a 10-bit count of symbols: its top two bits are the low bits of
    // modem_config2, the rest is symb_timeout_lsb. 0xC3 with 0xFF gives 0x3FF = 1023, and 0x71
    // with 0x00 gives 0x100 = 256.
    std::uint8_t modem_config1, modem_config2, symb_timeout_lsb;
    Time expected;  // SymbTimeout x 2^SF / BW
};
class RxTimeout : public RxTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(RxTimeout, FiresAfterSymbTimeoutSymbolsAndReturnsToStandby) {
    const auto& c = GetParam();
    // The modem registers are written before arm(), so that the time-out is computed from them at
    // the entry into RX.
    rx_bus.write_reg(R::RegModemConfig1, c.modem_config1);
    rx_bus.write_reg(R::RegModemConfig2, c.modem_config2);
    rx_bus.write_reg(R::RegSymbTimeoutLsb, c.symb_timeout_lsb);
    const Time t0 = arm();
    advance_rx(t0 + c.expected - 1);
    EXPECT_EQ(flags(), 0x00) << "RxTimeout before its time";
    EXPECT_EQ(op_mode(), 0x86);
    advance_rx(t0 + c.expected);
    EXPECT_EQ(flags(), R::IRQ_RX_TIMEOUT);
    EXPECT_EQ(op_mode(), 0x81);
    // The same flag must also be visible to the firmware, so it is read once more over the bus.
    EXPECT_EQ(rx_bus.read_reg(R::RegIrqFlags), R::IRQ_RX_TIMEOUT);
    EXPECT_EQ(rx.diagnostics().count(Channel::ModelGap), 0u);
    EXPECT_EQ(rx.diagnostics().count(Channel::Misuse), 0u);
}

// The symbol times behind the products: SF12 at 125 kHz is 4096 / 125000 s = 32.768 ms, SF9 at
// 62.5 kHz is 8.192 ms, SF6 at 500 kHz is 128 us, and SF7 at 10.4 kHz is 128 chips of 96 us =
// 12.288 ms. The SF6 case sets the implicit header bit (0x93), which that spreading factor
// requires.
INSTANTIATE_TEST_SUITE_P(Settings, RxTimeout,
                         ::testing::Values(TimeoutCase{"reset_sf7_125k_100", 0x72, 0x70, 0x64, 102400 * US},
                                           TimeoutCase{"sf12_125k_1023", 0x72, 0xC3, 0xFF, 1023 * 32768 * US},
                                           TimeoutCase{"sf9_62k5_8", 0x62, 0x90, 0x08, 8 * 8192 * US},
                                           TimeoutCase{"sf6_500k_5", 0x93, 0x60, 0x05, 5 * 128 * US},
                                           TimeoutCase{"sf7_10k4_256", 0x12, 0x71, 0x00,
                                                       256 * 128 * 96 * US}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------- reception --

class RxBase : public RxTest, public ::testing::WithParamInterface<std::uint8_t> {};

// Follows one packet from the other board through to the registers a driver reads. The receiver's
// clock stands still while the sender transmits, so the test can then step it to one tick before
// the end and to the end.
TEST_P(RxBase, PacketStartingWhileListeningLandsAtTheRxBase) {
    const std::uint8_t base = GetParam();
    rx_bus.write_reg(R::RegFifoRxBaseAddr, base);
    const Time t0 = arm();
    const LoraPacket& p = transmit(TEXT);
    ASSERT_LT(t0, p.start);
    // The two clocks are independent. If the receiver's had already passed the detection point,
    // the packet would arrive too late to be decided on, and the checks below would test something
    // else.
    ASSERT_LT(rx.scheduler().now(), p.start + TS_SF7) << "the receiver must not be past the preamble yet";
    const Time end = p.start + p.airtime;
    advance_rx(end - 1);
    EXPECT_EQ(flags(), 0x00) << "RxDone / ValidHeader before the end of the packet";
    EXPECT_EQ(op_mode(), 0x86);
    EXPECT_TRUE(seen.empty());
    advance_rx(end);
    EXPECT_EQ(flags(), R::IRQ_RX_DONE | R::IRQ_VALID_HEADER);
    EXPECT_EQ(op_mode(), 0x81) << "RX single ends in standby";
    EXPECT_EQ(only_outcome(1).outcome, RxOutcome::Received);
    EXPECT_EQ(only_outcome(1).at, end);
    EXPECT_EQ(rx_bus.read_reg(R::RegFifoRxCurrentAddr), base);
    EXPECT_EQ(rx_bus.read_reg(R::RegRxNbBytes), TEXT.size());
    // This address is one past the last byte written and is kept to 8 bits: base 0xFA plus 10
    // bytes is 0x104, which becomes 0x04.
    EXPECT_EQ(rx_bus.read_reg(R::RegFifoRxByteAddr), std::uint8_t(base + TEXT.size()));
    EXPECT_EQ(rx_bus.read_reg(R::RegHopChannel) & R::HOP_CRC_ON_PAYLOAD, 0);
    EXPECT_EQ(read_fifo(base, TEXT.size()), TEXT);
    EXPECT_EQ(rx.diagnostics().count(Channel::ModelGap), 0u);
    EXPECT_EQ(rx.diagnostics().count(Channel::Misuse), 0u);
}

// With base 0xFA six bytes go to 0xFA..0xFF and the other four to 0x00..0x03.
INSTANTIATE_TEST_SUITE_P(Fifo, RxBase, ::testing::Values(0x00, 0x40, 0xFA),  // 0xFA: wraps past 0xFF
                         [](const auto& p) { return "base_" + std::to_string(p.param); });

TEST_F(RxTest, ReceptionHasPriorityOverTheTimeOut) {
    rx_bus.write_reg(R::RegSymbTimeoutLsb, 20);  // 20.48 ms, shorter than the packet
    const Time t0 = arm();
    // The packet is detected at t0 + 6.024 ms, before the 20.48 ms time-out, and ends at t0 +
    // 41.096 ms, well after it. The second argument of inject() says whether the packet's CRC
    // checks out.
    const std::uint64_t id = air->inject(packet_at(t0 + 5 * MS), true);
    const Time end = t0 + 5 * MS + 36096 * US;
    // At 30 ms the time-out would have fired 9.52 ms ago had the reception not held it off.
    advance_rx(t0 + 30 * MS);
    EXPECT_EQ(flags(), 0x00);
    EXPECT_EQ(op_mode(), 0x86);
    advance_rx(end);
    EXPECT_EQ(flags(), R::IRQ_RX_DONE | R::IRQ_VALID_HEADER);
    EXPECT_EQ(only_outcome(id).outcome, RxOutcome::Received);
    advance_rx(end + 200 * MS);
    EXPECT_EQ(flags() & R::IRQ_RX_TIMEOUT, 0)
        << "no time-out after the packet either: the chip is in standby";
}

TEST_F(RxTest, ContinuousModeKeepsListeningAndAppendsPackets) {
    arm(0x85);
    // A copy, because the second transmit() adds to `sent` and may move its elements.
    const LoraPacket p1 = transmit(TEXT);
    // Only the sender's clock moves on, so that its second packet starts after the first has
    // ended. The receiver is still behind and gets both later, in order, as its own clock is
    // advanced.
    tx.scheduler().advance_to(p1.start + p1.airtime);
    const std::vector<std::uint8_t> second = {0x00, 0xFF, 0x80, 0x0A};
    const LoraPacket p2 = transmit(second);
    advance_rx(p1.start + p1.airtime);
    EXPECT_EQ(flags(), R::IRQ_RX_DONE | R::IRQ_VALID_HEADER);
    EXPECT_EQ(op_mode(), 0x85);
    EXPECT_EQ(rx.radio().reg(R::RegFifoRxCurrentAddr), 0x00);
    EXPECT_EQ(rx.radio().reg(R::RegRxNbBytes), TEXT.size());
    // Cleared so that the flags checked after the second packet can only come from that packet.
    rx.radio().poke(R::RegIrqFlags, 0x00);
    advance_rx(p2.start + p2.airtime);
    EXPECT_EQ(flags(), R::IRQ_RX_DONE | R::IRQ_VALID_HEADER);
    EXPECT_EQ(op_mode(), 0x85);
    EXPECT_EQ(only_outcome(1).outcome, RxOutcome::Received);
    EXPECT_EQ(only_outcome(2).outcome, RxOutcome::Received);
    // The second packet starts at address 10, right behind the ten bytes of the first, although
    // the RX base is still 0. A driver in this mode must read from RegFifoRxCurrentAddr and not
    // from the base.
    EXPECT_EQ(rx_bus.read_reg(R::RegFifoRxCurrentAddr), TEXT.size()) << "the write pointer is never reset";
    EXPECT_EQ(rx_bus.read_reg(R::RegRxNbBytes), second.size());
    EXPECT_EQ(read_fifo(static_cast<std::uint8_t>(TEXT.size()), second.size()), second);
    EXPECT_EQ(read_fifo(0, TEXT.size()), TEXT);
}

// A packet is decided when its preamble is detectable, one symbol in: the
// chip must have listened from its start, and a time-out that fires first wins.
struct EdgeCase {
    const char* name;
    // Gets the instants of the RX entry and of the time-out and returns the absolute start of the
    // packet.
    std::function<Time(Time entry, Time timeout)> start;
    RxOutcome expected;
    std::uint8_t flags_at_end, op_mode_at_end;
    const char* detail;  // the start of what the air log says beside the outcome
};
class RxListeningEdges : public RxTest, public ::testing::WithParamInterface<EdgeCase> {};

// The outcomes are read at the packet's end, 36.096 ms after its start. For a packet sent around
// the entry the 102.4 ms time-out is then still ahead, which is why the missed one leaves the chip
// in 0x86 with no flags.
TEST_P(RxListeningEdges, DecideAtPreambleDetection) {
    const Time t0 = arm();
    const Time timeout = t0 + 102400 * US;
    const Time start = GetParam().start(t0, timeout);
    const std::uint64_t id = air->inject(packet_at(start), true);
    advance_rx(start + 36096 * US);
    EXPECT_EQ(only_outcome(id).outcome, GetParam().expected) << rx_outcome_name(only_outcome(id).outcome);
    EXPECT_EQ(flags(), GetParam().flags_at_end);
    EXPECT_EQ(op_mode(), GetParam().op_mode_at_end);
    EXPECT_EQ(detail_of(id).rfind(GetParam().detail, 0), 0u) << detail_of(id);
}

// The last two cases sit on either side of the time-out. A start at timeout - 1.024 ms - 1 tick is
// detected one tick before it and is received; a start half a symbol before it would be detected
// 0.512 ms too late, when the chip is already in standby.
INSTANTIATE_TEST_SUITE_P(
    Rule, RxListeningEdges,
    ::testing::Values(
        EdgeCase{"started_just_before_entry", [](Time t0, Time) { return t0 - 1; }, RxOutcome::NotListening,
                 0x00, 0x86, "RX entered 0.000 ms after it began"},
        EdgeCase{"started_at_entry", [](Time t0, Time) { return t0; }, RxOutcome::Received,
                 R::IRQ_RX_DONE | R::IRQ_VALID_HEADER, 0x81, "10 bytes at FIFO 0x00, back to STANDBY"},
        EdgeCase{"detected_just_before_timeout", [](Time, Time to) { return to - TS_SF7 - 1; },
                 RxOutcome::Received, R::IRQ_RX_DONE | R::IRQ_VALID_HEADER, 0x81, "10 bytes at FIFO"},
        EdgeCase{"started_half_a_symbol_before_timeout", [](Time, Time to) { return to - TS_SF7 / 2; },
                 RxOutcome::NotListening, R::IRQ_RX_TIMEOUT, 0x81, "RxTimeout at "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RxTest, PacketStartedBeforeTheReceiverListensIsNotReceived) {
    // The short visit to RX is needed because a radio that has never listened gets no copy of a
    // packet at all, and then there would be no outcome to check.
    rx_bus.write_reg(R::RegOpMode, 0x85);  // RX continuous, then standby: it has listened
    rx_bus.write_reg(R::RegOpMode, 0x81);
    const LoraPacket& p = transmit(TEXT);
    const std::uint64_t id = 1;
    // Half a symbol into the preamble: before the detection point, yet after the start, which is
    // enough to miss the packet.
    rx.scheduler().advance_to(p.start + 500 * US);
    arm();
    advance_rx(p.start + p.airtime);
    EXPECT_EQ(only_outcome(id).outcome, RxOutcome::NotListening);
    EXPECT_EQ(flags(), 0x00);
    EXPECT_EQ(op_mode(), 0x86) << "still searching for the next preamble";
}

TEST_F(RxTest, StandbyReceiverHearsNothing) {
    rx_bus.write_reg(R::RegOpMode, 0x85);
    rx_bus.write_reg(R::RegOpMode, 0x81);
    const LoraPacket& p = transmit(TEXT);
    advance_rx(p.start + TS_SF7);
    EXPECT_EQ(only_outcome(1).outcome, RxOutcome::NotListening);
    EXPECT_EQ(only_outcome(1).at, p.start + TS_SF7) << "known at preamble detection";
    advance_rx(p.start + p.airtime);
    // The end of the packet must not add a second report to the one made at detection.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(flags(), 0x00);
}

// A radio that has never been in RX only transmits: the air hands it no copy
// and it is in no report. Once it first listens, what is still on the air
// reaches it too late to be received, but garbles a packet that overlaps it.
TEST_F(RxTest, ARadioThatNeverListenedGetsNoCopyThenOverhearsWhatIsStillOnTheAir) {
    std::vector<Air::Report> reports;
    // Reports of complete packets are gathered here apart from `seen`, which holds rows only for
    // boards that had a copy.
    air->on_complete = [&](const Air::Report& r) { reports.push_back(r); };
    // Sent while the other radio has not yet been in RX, so the report must be there on return,
    // with an empty list of receptions.
    const LoraPacket& first = transmit(TEXT);
    ASSERT_EQ(reports.size(), 1u) << "nobody listens: reported at once";
    EXPECT_TRUE(reports[0].receptions.empty());
    EXPECT_FALSE(rx.radio().has_listened());

    rx.scheduler().advance_to(first.start + 500 * US);
    arm();
    EXPECT_TRUE(rx.radio().has_listened());
    // A second packet that begins before the first one's last symbol.
    const LoraPacket second = packet_at(first.start + 20 * MS);
    const std::uint64_t id = air->inject(second, true);
    advance_rx(second.start + second.airtime + TS_SF7);
    // The first packet still garbles the second, though it has no outcome of its own here. It ends
    // 36.096 ms after its start and the second begins at 20 ms, so they overlap by about 16 ms.
    EXPECT_TRUE(seen_for(1).empty()) << "no outcome for a packet it never had a copy of";
    EXPECT_EQ(only_outcome(id).outcome, RxOutcome::Collision) << detail_of(id);
    EXPECT_EQ(detail_of(id), "overlapped by packet #1 from alpha");
}

// ----------------------------------------------- channel and header match --

struct MatchCase {
    const char* name;
    // Changes the injected packet, while `receiver` changes the radio's registers; a case normally
    // touches one side to create a mismatch, or both to show that they agree again.
    std::function<void(LoraPacket&)> packet;
    std::function<void(FirmwareBus&)> receiver;
    RxOutcome expected;
};
class RxSettingsMatch : public RxTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(RxSettingsMatch, PacketIsReceivedOnlyOnTheSameSettings) {
    // Runs before arm(), so the radio enters RX with the case's settings.
    GetParam().receiver(rx_bus);
    const Time t0 = arm();
    LoraPacket p = packet_at(t0 + 2 * MS);
    GetParam().packet(p);
    const std::uint64_t id = air->inject(p, true);
    // The end is computed from the changed packet, since SF, bandwidth, header mode and length all
    // alter its airtime.
    advance_rx(
        t0 + 2 * MS +
        Sx1276::time_on_air(p.sf, p.bw_hz, p.cr, 8, p.explicit_header, p.crc, false, int(p.payload.size())));
    EXPECT_EQ(only_outcome(id).outcome, GetParam().expected) << rx_outcome_name(only_outcome(id).outcome);
    if (GetParam().expected == RxOutcome::Received) {
        EXPECT_EQ(flags(), R::IRQ_RX_DONE | R::IRQ_VALID_HEADER);
        EXPECT_EQ(rx.radio().reg(R::RegRxNbBytes), p.payload.size());
    } else {
        EXPECT_EQ(flags(), 0x00);
        // This holds only while the time-out is still ahead. The slowest mismatch, SF8, takes
        // 35.25 x 2.048 ms = 72.192 ms and ends at t0 + 74.192 ms, before the 102.4 ms time-out.
        EXPECT_EQ(op_mode(), 0x86) << "still searching";
    }
}

auto nothing_rx = [](FirmwareBus&) {};
// 0x73 is the usual 0x72 with the implicit header bit set. Without a header on the air the
// receiver takes the length from RegPayloadLength, so it is set to the 10 bytes of TEXT.
auto implicit_rx = [](FirmwareBus& b) {
    b.write_reg(R::RegModemConfig1, 0x73);
    b.write_reg(R::RegPayloadLength, 10);
};

INSTANTIATE_TEST_SUITE_P(
    Channel, RxSettingsMatch,
    ::testing::Values(
        MatchCase{"same", [](LoraPacket&) {}, nothing_rx, RxOutcome::Received},
        MatchCase{"other_frequency", [](LoraPacket& p) { p.freq_hz = 868'000'000; }, nothing_rx,
                  RxOutcome::OtherChannel},
        MatchCase{"other_sf", [](LoraPacket& p) { p.sf = 8; }, nothing_rx, RxOutcome::OtherChannel},
        MatchCase{"other_bandwidth", [](LoraPacket& p) { p.bw_hz = 250'000; }, nothing_rx,
                  RxOutcome::OtherChannel},
        MatchCase{"receiver_sf9", [](LoraPacket&) {},
                  [](FirmwareBus& b) { b.write_reg(R::RegModemConfig2, 0x90); }, RxOutcome::OtherChannel},
        MatchCase{"explicit_packet_implicit_receiver", [](LoraPacket&) {}, implicit_rx,
                  RxOutcome::OtherChannel},
        MatchCase{"implicit_both_same_length", [](LoraPacket& p) { p.explicit_header = false; }, implicit_rx,
                  RxOutcome::Received},
        MatchCase{"implicit_both_other_length",
                  [](LoraPacket& p) {
                      p.explicit_header = false;
                      // Nine bytes against the ten the receiver expects. Without a header nothing
                      // tells it the real length, so the model counts this as a mismatch of
                      // settings.
                      p.payload.pop_back();
                  },
                  implicit_rx, RxOutcome::OtherChannel}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------- CRC --

struct CrcCase {
    const char* name;
    bool injected;  // else sent by the other board
    bool tx_crc, rx_crc_on;
    // Handed to AirSettings: 0 leaves the bytes as sent, 1 damages the packet in every such case.
    double corrupt;
    bool crc_ok;  // injected packets only
    std::uint8_t flags;
    RxOutcome outcome;
    // Whether the FIFO should equal TEXT. It is separate from the CRC result: an injected packet
    // can be marked bad with its bytes unchanged, and a damaged one without a CRC is delivered as
    // good.
    bool payload_intact;
};
class RxCrc : public RxTest, public ::testing::WithParamInterface<CrcCase> {};

// What counts is whether the packet carried a CRC. Damage to one without it ends as Received with
// plain DONE flags, so the firmware gets wrong bytes and no sign of it.
TEST_P(RxCrc, PayloadCrcErrorOnlyWhenTheSenderSentACrc) {
    const auto& c = GetParam();
    use_air(AirSettings{0, c.corrupt, 3});
    rx_bus.write_reg(R::RegModemConfig2, c.rx_crc_on ? 0x74 : 0x70);  // ignored with an explicit header
    const Time t0 = arm();
    LoraPacket p;
    std::uint64_t id;
    if (c.injected) {
        p = packet_at(t0 + 2 * MS, TEXT, c.tx_crc);
        id = air->inject(p, c.crc_ok);
        // Set only on the local copy, after the injection, to find the end below. A CRC adds five
        // symbols here: 40.25 x 1.024 ms = 41.216 ms instead of 36.096 ms.
        p.airtime = Sx1276::time_on_air(7, 125000, 1, 8, true, c.tx_crc, false, int(TEXT.size()));
    } else {
        p = transmit(TEXT, c.tx_crc);
        // use_air() above made a new air, so the one transmission on it is packet 1.
        id = 1;
    }
    advance_rx(p.start + p.airtime);
    EXPECT_EQ(flags(), c.flags);
    EXPECT_EQ(op_mode(), 0x81);
    EXPECT_EQ(only_outcome(id).outcome, c.outcome) << rx_outcome_name(only_outcome(id).outcome);
    // The bit reports what the packet's header announced, not the receiver's own CRC setting; the
    // case no_crc_receiver_crc_on tells the two apart.
    EXPECT_EQ(rx.radio().reg(R::RegHopChannel) & R::HOP_CRC_ON_PAYLOAD, c.tx_crc ? R::HOP_CRC_ON_PAYLOAD : 0);
    EXPECT_EQ(rx.radio().reg(R::RegRxNbBytes), TEXT.size()) << "bytes are written even when the CRC fails";
    const auto bytes = read_fifo(rx.radio().reg(R::RegFifoRxCurrentAddr), TEXT.size());
    EXPECT_EQ(bytes == TEXT, c.payload_intact);
    EXPECT_EQ(bytes, only_outcome(id).payload_on_air) << "the FIFO holds what reached this receiver";
}

constexpr std::uint8_t DONE = Sx1276::IRQ_RX_DONE | Sx1276::IRQ_VALID_HEADER;
// A failed CRC adds its flag to RxDone and ValidHeader and doesn't replace them, so a driver that
// looks at RxDone alone would accept the packet.
constexpr std::uint8_t BAD = DONE | Sx1276::IRQ_PAYLOAD_CRC_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Cases, RxCrc,
    ::testing::Values(
        CrcCase{"no_crc", false, false, false, 0, true, DONE, RxOutcome::Received, true},
        CrcCase{"no_crc_receiver_crc_on", false, false, true, 0, true, DONE, RxOutcome::Received, true},
        CrcCase{"no_crc_damaged_delivered", false, false, false, 1, true, DONE, RxOutcome::Received, false},
        CrcCase{"crc", false, true, false, 0, true, DONE, RxOutcome::Received, true},
        CrcCase{"crc_damaged", false, true, false, 1, true, BAD, RxOutcome::CrcError, false},
        CrcCase{"injected_bad_crc", true, true, false, 0, false, BAD, RxOutcome::CrcError, true},
        CrcCase{"injected_bad_crc_not_sent", true, false, false, 0, false, DONE, RxOutcome::Received, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ collisions --

struct CollisionCase {
    const char* name;
    std::uint8_t rx_mode;
    std::function<Time(const LoraPacket& first)> second_start;
    // Models the air handing a packet over after it has begun. It has to stay below one symbol, or
    // the receiver would be past the detection point before it hears of the packet.
    Time deliver_after;  // how late the air hands the second packet over (up to one runner slice)
    std::uint64_t second_freq_hz;
    RxOutcome first, second;
    std::uint8_t flags_at_end;
    const char *first_detail, *second_detail;  // what the air log says beside the outcomes
};
class RxCollision : public RxTest, public ::testing::WithParamInterface<CollisionCase> {};

// The first packet really comes from the other board and the second is injected, so they are #1
// from alpha and #2 from air in the details.
TEST_P(RxCollision, OverlapOnTheSameChannelLosesBoth) {
    const auto& c = GetParam();
    arm(c.rx_mode);
    const LoraPacket first = transmit(TEXT);
    LoraPacket second = packet_at(c.second_start(first));
    second.freq_hz = c.second_freq_hz;
    // Moves the receiver past the second packet's start before it learns of it. Its decision must
    // depend on when the packet began and not on when it was told.
    advance_rx(second.start + c.deliver_after);
    const std::uint64_t id2 = air->inject(second, true);
    // The second packet usually ends last, so the first one's end alone would be too early to
    // check both outcomes.
    const Time last_end = std::max(first.start + first.airtime, second.start + 36096 * US);
    advance_rx(last_end);
    EXPECT_EQ(only_outcome(1).outcome, c.first) << rx_outcome_name(only_outcome(1).outcome);
    EXPECT_EQ(only_outcome(id2).outcome, c.second) << rx_outcome_name(only_outcome(id2).outcome);
    EXPECT_EQ(flags(), c.flags_at_end);
    EXPECT_EQ(detail_of(1).rfind(c.first_detail, 0), 0u) << detail_of(1);
    EXPECT_EQ(detail_of(id2).rfind(c.second_detail, 0), 0u) << detail_of(id2);
}

const Time SLICE = 100 * US;
// An overlap spoils the first packet only if it begins before that packet's last symbol. One
// starting 1.024 ms + 1 tick before the end still collides; one starting 0.512 ms before the end
// leaves the first intact. That second packet is then lost for a reason of its own: RX single is
// in standby by its detection, and RX continuous was busy when it began.
INSTANTIATE_TEST_SUITE_P(
    Cases, RxCollision,
    ::testing::Values(CollisionCase{"same_start", 0x86, [](const LoraPacket& f) { return f.start; }, 0,
                                    915'000'000, RxOutcome::Collision, RxOutcome::Collision, 0x00,
                                    "overlapped by packet #2 from air", "overlapped by packet #1 from alpha"},
                      CollisionCase{"mid_packet", 0x86, [](const LoraPacket& f) { return f.start + 10 * MS; },
                                    SLICE, 915'000'000, RxOutcome::Collision, RxOutcome::Collision, 0x00,
                                    "overlapped by packet #2 from air", "overlapped by packet #1 from alpha"},
                      CollisionCase{"before_last_symbol_told_a_slice_late", 0x86,
                                    [](const LoraPacket& f) { return f.start + f.airtime - TS_SF7 - 1; },
                                    SLICE, 915'000'000, RxOutcome::Collision, RxOutcome::Collision, 0x00,
                                    "overlapped by packet #2 from air", "overlapped by packet #1 from alpha"},
                      CollisionCase{"in_last_symbol_rx_single", 0x86,
                                    [](const LoraPacket& f) { return f.start + f.airtime - TS_SF7 / 2; },
                                    SLICE, 915'000'000, RxOutcome::Received, RxOutcome::NotListening, DONE,
                                    "10 bytes at FIFO 0x00, back to STANDBY", "in STDBY (RegOpMode 0x81)"},
                      CollisionCase{"in_last_symbol_rx_continuous", 0x85,
                                    [](const LoraPacket& f) { return f.start + f.airtime - TS_SF7 / 2; },
                                    SLICE, 915'000'000, RxOutcome::Received, RxOutcome::Busy, DONE,
                                    "10 bytes at FIFO 0x00", "receiving another packet when it began"},
                      CollisionCase{
                          "other_frequency", 0x86, [](const LoraPacket& f) { return f.start + 10 * MS; },
                          SLICE, 868'000'000, RxOutcome::Received, RxOutcome::OtherChannel, DONE,
                          "10 bytes at FIFO 0x00",
                          "sent on 868000000 Hz SF7 125000 Hz, listening on 915000000 Hz SF7 125000 Hz"}),
    [](const auto& p) { return std::string(p.param.name); });

// Three packets on the receiver's channel, each handed over as it starts:
// a packet is named after the first one (by id) it overlaps, a packet that
// does not overlap the newcomer keeps its chances, and one collided already
// keeps its name.
struct ThreeCase {
    const char* name;
    // b_at must not be greater than c_at, because the test advances the clock to each start in
    // turn.
    Time b_at, c_at;  // after the first one's start (its airtime: 36.096 ms)
    RxOutcome a, b, c;
    const char *a_detail, *b_detail, *c_detail;
};
class RxThreePackets : public RxTest, public ::testing::WithParamInterface<ThreeCase> {};

TEST_P(RxThreePackets, CollideWithWhatTheyOverlap) {
    const auto& c = GetParam();
    // RX continuous, so that a reception or a time-out doesn't end the listening; the extra
    // millisecond puts the first packet's start safely after the entry.
    const Time t0 = arm(0x85) + 1 * MS;
    std::uint64_t ids[3] = {};
    const Time at[3] = {t0, t0 + c.b_at, t0 + c.c_at};
    for (int i = 0; i < 3; ++i) {
        advance_rx(at[i]);
        ids[i] = air->inject(packet_at(at[i]), true);
    }
    // Each packet lasts 36.096 ms, so 40 ms after the start of the last one all three are decided.
    advance_rx(at[2] + 40 * MS);
    const RxOutcome outcomes[3] = {c.a, c.b, c.c};
    const char* wanted[3] = {c.a_detail, c.b_detail, c.c_detail};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(only_outcome(ids[i]).outcome, outcomes[i]) << "packet " << i + 1;
        EXPECT_EQ(detail_of(ids[i]), wanted[i]) << "packet " << i + 1;
    }
}

// The first packet's last symbol runs from 35.072 to 36.096 ms, and 35.584 ms is its middle. In
// the second case the third packet thus misses the first and is named after #2. In the third case
// both later packets spare the first but overlap each other, and the third starts at 35.8 ms,
// before the second would be detected at 36.608 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, RxThreePackets,
    ::testing::Values(
        ThreeCase{"third_overlaps_both", 5 * MS, 10 * MS, RxOutcome::Collision, RxOutcome::Collision,
                  RxOutcome::Collision, "overlapped by packet #2 from air",
                  "overlapped by packet #1 from air", "overlapped by packet #1 from air"},
        ThreeCase{"third_in_the_first_ones_last_symbol", 20 * MS, 35584 * US, RxOutcome::Collision,
                  RxOutcome::Collision, RxOutcome::Collision, "overlapped by packet #2 from air",
                  "overlapped by packet #1 from air", "overlapped by packet #2 from air"},
        ThreeCase{"two_in_the_first_ones_last_symbol", 35584 * US, 35800 * US, RxOutcome::Received,
                  RxOutcome::Collision, RxOutcome::Collision, "10 bytes at FIFO 0x00",
                  "overlapped by packet #3 from air", "overlapped by packet #2 from air"}),
    [](const auto& p) { return std::string(p.param.name); });

// A radio that first listens while a packet is still on the air overhears
// it unless the air lost that copy on the way (drawn for it as for any
// receiver): the lost one garbles nothing.
struct LateCase {
    const char* name;
    // The share of copies the air loses: 0 brings the first packet to the radio, 1 drops it.
    double loss;
    RxOutcome second;
};
class RxLateListener : public RxTest, public ::testing::WithParamInterface<LateCase> {};

// The radio starts listening 0.5 ms into the first packet, and the second begins at 20 ms, inside
// the first one's 36.096 ms. Whether the second survives therefore shows whether the first was
// overheard. The second is injected and is expected to arrive even with a loss of 1.
TEST_P(RxLateListener, OverhearsWhatTheAirBroughtIt) {
    use_air(AirSettings{GetParam().loss, 0, 3});
    const LoraPacket& first = transmit(TEXT);
    rx.scheduler().advance_to(first.start + 500 * US);
    arm();
    const LoraPacket second = packet_at(first.start + 20 * MS);
    const std::uint64_t id = air->inject(second, true);
    advance_rx(second.start + 40 * MS);  // past its end (36.096 ms)
    EXPECT_EQ(only_outcome(id).outcome, GetParam().second) << detail_of(id);
}

INSTANTIATE_TEST_SUITE_P(Loss, RxLateListener,
                         ::testing::Values(LateCase{"none", 0.0, RxOutcome::Collision},
                                           LateCase{"every_copy", 1.0, RxOutcome::Received}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RxTest, AfterACollisionTheReceiverSearchesAgain) {
    const Time t0 = arm();
    const std::uint64_t a = air->inject(packet_at(t0 + 1 * MS), true);
    advance_rx(t0 + 5 * MS);
    // Detected at t0 + 2.024 ms, so at 5 ms the radio is inside the first packet when the second
    // one starts.
    ASSERT_TRUE(rx.radio().receiving());
    const std::uint64_t b = air->inject(packet_at(t0 + 5 * MS), true);
    // Checked without advancing the clock: the injection itself must produce the report.
    EXPECT_EQ(only_outcome(a).outcome, RxOutcome::Collision);
    EXPECT_EQ(only_outcome(a).at, t0 + 5 * MS) << "reported as soon as the overlap is known";
    // The search resumes at the end of the first packet, t0 + 37.096 ms, and not at the end of the
    // second at t0 + 41.096 ms.
    const Time a_end = t0 + 1 * MS + 36096 * US;
    advance_rx(a_end);
    EXPECT_EQ(flags(), 0x00);
    EXPECT_EQ(op_mode(), 0x86);
    EXPECT_EQ(only_outcome(b).outcome, RxOutcome::Collision);
    // A fresh time-out runs from the end of the garbled packet.
    advance_rx(a_end + 102400 * US - 1);
    EXPECT_EQ(flags(), 0x00);
    advance_rx(a_end + 102400 * US);
    EXPECT_EQ(flags(), R::IRQ_RX_TIMEOUT);
    EXPECT_EQ(seen.size(), 2u);
}

// --------------------------------------------- leaving RX mid-packet --

struct LeaveCase {
    const char* name;
    std::function<void(FirmwareBus&)> act;
    // Standby and sleep keep the LoRa bit 0x80. After the reset pulse the register reads 0x09,
    // with that bit clear, so the radio would need its LoRa set-up again.
    std::uint8_t op_mode_after;
    const char* detail;
};
class RxLeave : public RxTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(RxLeave, AbandonsTheReceptionWithoutRxDone) {
    const Time t0 = arm();
    const std::uint64_t id = air->inject(packet_at(t0 + 1 * MS), true);
    advance_rx(t0 + 10 * MS);
    ASSERT_TRUE(rx.radio().receiving());
    GetParam().act(rx_bus);
    // The report has to come with the write or the reset itself, before the clock is moved on.
    EXPECT_EQ(only_outcome(id).outcome, RxOutcome::NotListening);
    // Beyond both the packet's end at t0 + 37.096 ms and the old time-out at t0 + 102.4 ms, so an
    // event left scheduled from the abandoned reception would show up in the flags.
    advance_rx(t0 + 200 * MS);
    EXPECT_EQ(flags(), 0x00) << "no RxDone, no RxTimeout";
    EXPECT_EQ(op_mode(), GetParam().op_mode_after);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(detail_of(id), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, RxLeave,
    ::testing::Values(LeaveCase{"standby", [](FirmwareBus& b) { b.write_reg(R::RegOpMode, 0x81); }, 0x81,
                                "reception abandoned: RegOpMode 0x81 written"},
                      LeaveCase{"sleep", [](FirmwareBus& b) { b.write_reg(R::RegOpMode, 0x80); }, 0x80,
                                "reception abandoned: RegOpMode 0x80 written"},
                      LeaveCase{"reset_pulse", [](FirmwareBus& b) { b.reset_radio(); }, 0x09,
                                "reception abandoned: NRESET low"}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------- a receiver losing its power --

// What the air log says of a packet at a receiver whose supply went (and
// came back) around it: the radio armed at t0, a packet from t0 + `start`
// on its way, then `power` acts on the radio.
struct PowerLossCase {
    const char* name;
    // Gets the board as well as the radio, so that a case can advance the clock to the moment at
    // which the power goes.
    std::function<void(Sx1276&, Board&)> power;
    Time start;
    RxOutcome expected;
    const char* detail;  // how the detail starts
};
class RxPowerLoss : public RxTest, public ::testing::WithParamInterface<PowerLossCase> {};

TEST_P(RxPowerLoss, TheAirLogSaysWhatTheRadioWasDoing) {
    const Time t0 = arm();
    const std::uint64_t id = air->inject(packet_at(t0 + GetParam().start), true);
    // Runs after the packet has been injected but while the clock is still close to t0, so the
    // packet lies ahead unless the case moves the clock itself.
    GetParam().power(rx.radio(), rx);
    advance_rx(t0 + GetParam().start + 200 * MS);
    EXPECT_EQ(only_outcome(id).outcome, GetParam().expected) << rx_outcome_name(only_outcome(id).outcome);
    EXPECT_EQ(detail_of(id).rfind(GetParam().detail, 0), 0u) << detail_of(id);
    EXPECT_EQ(flags(), 0x00) << "nothing received, no RxTimeout from before the outage";
    EXPECT_EQ(rx.diagnostics().count(Channel::Misuse), 0u);
}

// The packet's start selects the phase of the power-up it meets. One from 5 ms is detected at
// 6.024 ms, still within the power-on reset; one from 30 ms is detected at 31.024 ms, when the
// reset is over and the chip sleeps.
INSTANTIATE_TEST_SUITE_P(
    Outage, RxPowerLoss,
    ::testing::Values(PowerLossCase{"without_power", [](Sx1276& r, Board&) { r.set_present(false); }, 5 * MS,
                                    RxOutcome::Absent,
                                    "no SX1276 answers on the board's SPI bus: it has had no power since "},
                      PowerLossCase{"powering_up",
                                    [](Sx1276& r, Board&) {
                                        r.set_present(false);
                                        // Off and on again at the same instant: the power-on reset
                                        // starts afresh even though the outage took no time.
                                        r.set_present(true);
                                    },
                                    5 * MS, RxOutcome::NotListening,
                                    "powering up: in its power-on reset until "},
                      PowerLossCase{"asleep_after_the_power_on_reset",
                                    [](Sx1276& r, Board&) {
                                        r.set_present(false);
                                        r.set_present(true);
                                    },
                                    30 * MS, RxOutcome::NotListening,
                                    "in SLEEP (RegOpMode 0x08), as its power-on reset at "},
                      PowerLossCase{"brown_out_after_it_began",
                                    [](Sx1276& r, Board& board) {
                                        // The packet begins at 2 ms; 0.2 ms without power 0.3 ms into it,
                                        // back before its preamble is detected.
                                        board.scheduler().advance_to(r.now() + 2300 * US);
                                        // Power is back at about 2.5 ms, ahead of the detection at
                                        // 3.024 ms. No reception was under way to be abandoned, so
                                        // the outcome is NotListening and not Absent.
                                        r.power_cycle(200 * US);
                                    },
                                    2 * MS, RxOutcome::NotListening, "the chip's power came back at "},
                      PowerLossCase{"brown_out_in_the_packet",
                                    [](Sx1276& r, Board& board) {
                                        board.scheduler().advance_to(r.now() + 10 * MS);
                                        // The packet from 1 ms was detected at 2.024 ms, so at 10
                                        // ms a reception is in progress and the loss of power ends
                                        // it at once. That gives Absent, though the power returns
                                        // 0.2 ms later.
                                        r.power_cycle(200 * US);
                                    },
                                    1 * MS, RxOutcome::Absent, "reception abandoned: power removed"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RxTest, WritingTheSameRxModeAgainKeepsTheReception) {
    const Time t0 = arm();
    const std::uint64_t id = air->inject(packet_at(t0 + 1 * MS), true);
    advance_rx(t0 + 10 * MS);
    // If this write counted as a new entry into RX, the packet would have begun before it and be
    // lost as NotListening.
    rx_bus.write_reg(R::RegOpMode, 0x86);  // a driver re-arming without looking
    advance_rx(t0 + 1 * MS + 36096 * US);
    EXPECT_EQ(only_outcome(id).outcome, RxOutcome::Received);
    EXPECT_EQ(flags(), DONE);
}

}  // namespace

// The symbol time of the settings in the registers: what bounds the runner's
// slices (every copy of a packet must reach the radios within one symbol).
namespace {
// Reads the symbol time straight after the register writes, with the radio not in RX: it follows
// the registers and not the settings of the last entry. Settings that define no symbol give 0, so
// a caller must handle 0 before using it as a bound or a divisor.
TEST_F(RxTest, SymbolTimeFollowsTheModemRegisters) {
    struct Setting {
        std::uint8_t config1, config2;
        Time ts;
    };
    // Each time is 2^SF / bandwidth: SF12 at 125 kHz is 4096 / 125000 s = 32.768 ms, and SF7 at
    // 7.8125 kHz is 128 / 7812.5 s = 16.384 ms.
    const Setting settings[] = {
        {0x72, 0x70, 1024 * US},   // SF7, 125 kHz: what the images use
        {0x72, 0xC0, 32768 * US},  // SF12, 125 kHz
        {0x92, 0x60, 128 * US},    // SF6, 500 kHz: the shortest symbol there is
        {0x02, 0x70, 16384 * US},  // SF7, 7.8 kHz
        {0xA2, 0x70, 0},           // bandwidth code 10: reserved
        {0x72, 0x50, 0},           // SF5: none
    };
    for (const Setting& s : settings) {
        rx_bus.write_reg(R::RegModemConfig1, s.config1);
        rx_bus.write_reg(R::RegModemConfig2, s.config2);
        // The casts to int make the failure message print hex numbers; an std::uint8_t would be
        // streamed as a character.
        EXPECT_EQ(rx.radio().symbol_time_now(), s.ts) << std::hex << int(s.config1) << " " << int(s.config2);
    }
}
}  // namespace
