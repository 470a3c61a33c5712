// A board saved at some moment and loaded into a freshly built one goes on
// exactly as the saved one does: the real images, run as twins. Board A runs
// to a moment chosen for what is under way then (a packet on the air, one
// being received, a character on a UART, an I2C transfer, an SPI frame),
// is saved and loaded into board B, built the same way; both then run on with
// the same inputs (the same packets reaching both radios, the same console
// input), and must put out the same console bytes at the same times, the
// same packets, the same reception outcomes, and save the same bytes again.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/base/state.h"
#include "sim/board/board.h"
#include "sim/devices/gps_receiver.h"
#include "sim/loader/image_loader.h"
#include "support/lora_packet.h"

using namespace scenario;

namespace {

using sim::SEC, sim::MS, sim::US, sim::Time;

std::shared_ptr<const sim::FlashImage> image(const std::string& name) {
    return std::make_shared<const sim::FlashImage>(sim::load_image(image_path(name)));
}

// One board, its GPS receiver if it has one, and what it puts out, stamped.
struct Twin {
    struct Out {
        Time t;
        std::string what;
        bool operator==(const Out& o) const { return t == o.t && what == o.what; }
    };

    sim::Board board;
    std::unique_ptr<sim::GpsReceiver> gps;
    std::vector<Out> out;

    Twin(const std::shared_ptr<const sim::FlashImage>& img, bool with_gps, bool fast_forward, bool translate)
        : board(img, "board") {
        board.chip().set_fast_forward(fast_forward);
        board.chip().core().set_translation(translate);
        board.radio().on_transmit([this](const sim::LoraPacket& p) {
            out.push_back({p.start, "tx " + std::string(p.payload.begin(), p.payload.end()) + " airtime " +
                                        std::to_string(p.airtime) + " sf" + std::to_string(p.sf)});
        });
        board.radio().on_rx_outcome = [this](const sim::AirPacket& a, sim::RxOutcome o,
                                             const std::string& detail, const sim::CollisionLoss*) {
            out.push_back({board.radio().now(),
                           "rx #" + std::to_string(a.id) + " " + sim::rx_outcome_name(o) + " " + detail});
        };
        board.console().on_byte = [this](std::uint8_t v, Time t) {
            out.push_back({t, std::string(1, char(v))});
        };
        if (with_gps)
            gps = std::make_unique<sim::GpsReceiver>(board.scheduler(), board.gps_line(), sim::GpsSource{},
                                                     sim::GpsOptions{}, &board.diagnostics());
    }

    std::vector<std::uint8_t> save() const {
        sim::StateWriter w;
        board.save_state(w);
        if (gps) gps->save_state(w);
        return w.take();
    }
    void load(const std::vector<std::uint8_t>& state) {
        sim::StateReader r(state);
        board.load_state(r);
        if (gps) gps->load_state(r);
        EXPECT_TRUE(r.at_end());
    }
    // What the program can see: its registers, RAM, and every SFR as a
    // debugger reads it (without a read's side effects).
    std::vector<std::uint32_t> visible() {
        std::vector<std::uint32_t> v;
        sim::Mips32Core& core = board.chip().core();
        for (int r = 0; r < 32; ++r) v.push_back(core.reg(r));
        v.insert(v.end(), {core.hi(), core.lo(), core.pc(), core.next_pc(), core.in_delay_slot()});
        for (const auto& [base, size] :
             {std::pair<std::uint32_t, std::uint32_t>{0xA0000000u, 128 * 1024}, {0xBF800000u, 1024 * 1024}}) {
            std::vector<std::uint32_t> words(size / 4);
            EXPECT_TRUE(board.chip().debug_read(base, words.data(), size));
            v.insert(v.end(), words.begin(), words.end());
        }
        return v;
    }
    void run_until(Time t) {
        ASSERT_EQ(board.chip().run_until(t), sim::Pic32Chip::Outcome::Reached) << board.chip().fault_detail();
    }
};

// Packets on the firmware's channel every 170 ms from 100 ms on (Corvel
// hears some, misses others while it re-arms: both kinds happen).
std::vector<sim::AirPacket> traffic(Time until) {
    std::vector<sim::AirPacket> packets;
    std::uint64_t id = 1;
    for (Time t = 100 * MS; t < until; t += 170 * MS, ++id) {
        const std::string text = "$PKT" + std::to_string(id);
        sim::AirPacket a;
        a.packet = simtest::channel_packet(t, {text.begin(), text.end()}, true);
        a.packet.frf = 14'991'360;  // 915 MHz
        a.packet.from = "sender";
        a.packet.power_dbm = 14;
        a.packet.airtime = sim::Sx1276::time_on_air(7, 125'000, 1, 8, true, true, false, int(text.size()));
        a.id = id;
        a.payload_on_air = a.packet.payload;
        packets.push_back(std::move(a));
    }
    return packets;
}

// Runs the twins to `until` in slices of `step`, handing each packet to
// their radios at its start and the console input at its time; stops early
// (returning true) once `stop` holds for the first twin.
bool drive(std::vector<Twin*> twins, Time until, Time step, const std::vector<sim::AirPacket>& packets,
           const std::function<bool(Twin&)>& stop = {}) {
    const Time typed[] = {500 * MS, 2500 * MS, 4500 * MS, 6500 * MS};
    Time now = twins[0]->board.chip().now();
    while (now < until) {
        Time next = std::min(until, now + step);
        for (const sim::AirPacket& p : packets) {
            if (p.packet.start > now && p.packet.start < next) next = p.packet.start;
        }
        for (Time k : typed) {
            if (k > now && k < next) next = k;
        }
        for (Twin* t : twins) t->run_until(next);
        for (const sim::AirPacket& p : packets) {
            if (p.packet.start != next) continue;
            for (Twin* t : twins) t->board.radio().incoming(p);
        }
        for (Time k : typed) {
            if (k != next) continue;
            for (Twin* t : twins) t->board.console_input().send("hello\r\n", 57'600, next);
        }
        now = next;
        if (stop && stop(*twins[0])) return true;
    }
    return false;
}

struct TwinCase {
    const char* name;
    const char* image;
    bool gps;
    std::function<bool(Twin&)> moment;  // what is under way at the moment A is saved
    Time search_from;                   // the moment is looked for from here on
    bool fast_forward = true;
    bool translate = true;
};

class BoardTwin : public ::testing::TestWithParam<TwinCase> {};

TEST_P(BoardTwin, GoesOnFromItsSavedStateExactlyAsTheOriginal) {
    const TwinCase& c = GetParam();
    const auto img = image(c.image);
    const Time end = c.search_from + 4 * SEC;
    const auto packets = traffic(end);
    Twin a(img, c.gps, c.fast_forward, c.translate);
    drive({&a}, c.search_from, 1 * MS, packets);
    ASSERT_TRUE(drive({&a}, c.search_from + 3 * SEC, 20 * US, packets, c.moment))
        << "the moment never came: nothing to test";
    const Time t = a.board.chip().now();
    const std::size_t before = a.out.size();

    const std::vector<std::uint8_t> saved = a.save();
    Twin b(img, c.gps, c.fast_forward, c.translate);
    b.load(saved);
    EXPECT_EQ(b.board.chip().now(), t);
    EXPECT_EQ(b.save(), saved) << "save, load, save gave other bytes";
    {
        const std::vector<std::uint32_t> va = a.visible(), vb = b.visible();
        ASSERT_EQ(va.size(), vb.size());
        std::size_t differ = 0;
        while (differ < va.size() && va[differ] == vb[differ]) ++differ;
        EXPECT_EQ(differ, va.size()) << "the program would see another board after the load: word " << differ
                                     << " (registers first, then RAM and the SFR block): A " << std::hex
                                     << va[differ] << ", B " << vb[differ];
    }

    drive({&a, &b}, end, 1 * MS, packets);
    const std::vector<Twin::Out> after_a(a.out.begin() + long(before), a.out.end());
    ASSERT_FALSE(after_a.empty()) << "nothing happened after the moment: nothing compared";
    ASSERT_EQ(b.out.size(), after_a.size());
    for (std::size_t i = 0; i < after_a.size(); ++i) {
        ASSERT_EQ(b.out[i], after_a[i])
            << "output " << i << " after the load: A gave \"" << after_a[i].what << "\" at " << after_a[i].t
            << " ps, B \"" << b.out[i].what << "\" at " << b.out[i].t << " ps";
    }
    EXPECT_EQ(b.save(), a.save()) << "the twins' states differ at the end";
    EXPECT_EQ(b.board.diagnostics().count(sim::Channel::Misuse),
              a.board.diagnostics().count(sim::Channel::Misuse));

    // Back in time: A itself, loaded with its earlier state (as a debugger
    // going back does), runs the same stretch again to the same end.
    const std::vector<std::uint8_t> at_end = a.save();
    a.out.clear();
    a.load(saved);
    EXPECT_EQ(a.save(), saved) << "a board that ran on, loaded, saves other bytes";
    drive({&a}, end, 1 * MS, packets);
    EXPECT_TRUE(a.out == b.out) << "the second time over the stretch gave other outputs";
    EXPECT_EQ(a.save(), at_end);
}

const auto transmitting = [](Twin& t) { return t.board.radio().transmitting(); };
const auto receiving = [](Twin& t) { return t.board.radio().receiving(); };
const auto console_char = [](Twin& t) { return t.board.chip().uart1().transmitting(); };
const auto i2c_transfer = [](Twin& t) { return t.board.chip().i2c1().transaction_open(); };
const auto spi_frame = [](Twin& t) { return t.board.chip().spi1().shifting(); };
const auto gps_char = [](Twin& t) { return t.board.gps_line().queued() > 0 && t.board.chip().uart2().on(); };

INSTANTIATE_TEST_SUITE_P(
    Moments, BoardTwin,
    ::testing::Values(
        TwinCase{"HalvynTransmitting", "halvyn.hex", false, transmitting, 1 * SEC},
        TwinCase{"HalvynTransmittingInterpreted", "halvyn.hex", false, transmitting, 1 * SEC, true, false},
        TwinCase{"HalvynSpiFrameNoFastForward", "halvyn.hex", false, spi_frame, 300 * MS, false},
        TwinCase{"CorvelReceiving", "corvel.hex", false, receiving, 1 * SEC},
        TwinCase{"CorvelReceivingNoFastForward", "corvel.hex", false, receiving, 1 * SEC, false},
        TwinCase{"CorvelConsoleCharacter", "corvel.hex", false, console_char, 1 * SEC},
        TwinCase{"TelemetryI2cTransfer", "veltrane-telemetry.hex", true, i2c_transfer, 1 * SEC},
        TwinCase{"TelemetryI2cTransferInterpreted", "veltrane-telemetry.hex", true, i2c_transfer, 1 * SEC,
                 true, false},
        TwinCase{"TelemetryGpsCharacter", "veltrane-telemetry.hex", true, gps_char, 6 * SEC},
        TwinCase{"TelemetryTransmitting", "veltrane-telemetry.hex", true, transmitting, 6 * SEC}),
    [](const ::testing::TestParamInfo<TwinCase>& p) { return std::string(p.param.name); });

// What a load refuses, with the reason; the board it was refused by is left
// for the bin (a half-loaded board is not run on).
TEST(BoardState, AStreamOfAnotherImageOrAnotherKindOfBoardIsRefused) {
    const auto halvyn = image("halvyn.hex"), corvel = image("corvel.hex");
    sim::Board a(halvyn, "a");
    ASSERT_EQ(a.chip().run_until(300 * MS), sim::Pic32Chip::Outcome::Reached);
    sim::StateWriter w;
    a.save_state(w);
    const std::vector<std::uint8_t> saved = w.take();

    struct Refusal {
        const char* name;
        std::function<std::unique_ptr<sim::Board>()> make;
        std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> alter;
        const char* message;
    };
    const auto same = [](std::vector<std::uint8_t> s) { return s; };
    const std::vector<Refusal> cases{
        {"another image", [&] { return std::make_unique<sim::Board>(corvel, "b"); }, same, "another image"},
        {"a chip without a program", [] { return std::make_unique<sim::Board>(sim::Clocks{}, "b"); }, same,
         "another image"},
        {"cut short", [&] { return std::make_unique<sim::Board>(halvyn, "b"); },
         [](std::vector<std::uint8_t> s) {
             s.resize(s.size() / 2);
             return s;
         },
         "ends early"},
        {"another section's tag", [&] { return std::make_unique<sim::Board>(halvyn, "b"); },
         [](std::vector<std::uint8_t> s) {
             s[8] = 'X';  // "BOARD" -> "XOARD"
             return s;
         },
         "expected the section \"BOARD\""},
        {"a longer section", [&] { return std::make_unique<sim::Board>(halvyn, "b"); },
         [](std::vector<std::uint8_t> s) {
             s.push_back(0);
             s[13] += 1;  // BOARD's length, one byte more than it holds
             return s;
         },
         "BOARD\" holds more than was read"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        const auto b = r.make();
        const std::vector<std::uint8_t> s = r.alter(saved);
        sim::StateReader in(s);
        try {
            b->load_state(in);
            ADD_FAILURE() << "loaded";
        } catch (const sim::StateError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// Memory a debugger writes: RAM and flash written before the save come
// back with the load into a new board; written after it, a load undoes them
// (a page of RAM back to the power-up fill, flash back to the image).
TEST(BoardState, WhatADebuggerWroteBeforeTheSaveComesBackAndAfterItIsUndone) {
    const auto img = image("halvyn.hex");
    sim::Board a(img, "a");
    ASSERT_EQ(a.chip().run_until(200 * MS), sim::Pic32Chip::Outcome::Reached);
    constexpr std::uint32_t ram_page = 0xA0010000u;    // the middle of RAM: the firmware leaves it alone
    constexpr std::uint32_t flash_word = 0x9D07FFF0u;  // erased program flash
    constexpr std::uint32_t later_flash = 0x9D07FFF8u;
    const std::uint32_t before = 0x11223344, after = 0x55667788;
    auto word = [](sim::Board& b, std::uint32_t at) {
        std::uint32_t v = 0;
        EXPECT_TRUE(b.chip().debug_read(at, &v, 4));
        return v;
    };
    const std::uint32_t fill = word(a, ram_page + 4), fill0 = word(a, ram_page);
    sim::StateWriter w0;
    a.save_state(w0);
    const std::vector<std::uint8_t> clean = w0.take();  // nothing written yet
    ASSERT_TRUE(a.chip().debug_write(ram_page, &before, 4));
    ASSERT_TRUE(a.chip().debug_write(flash_word, &before, 4));
    sim::StateWriter w;
    a.save_state(w);
    const std::vector<std::uint8_t> saved = w.take();

    ASSERT_TRUE(a.chip().debug_write(ram_page + 4, &after, 4));
    ASSERT_TRUE(a.chip().debug_write(ram_page + 8192, &after, 4));
    ASSERT_TRUE(a.chip().debug_write(later_flash, &after, 4));
    {
        sim::StateReader r(saved);
        a.load_state(r);
    }
    EXPECT_EQ(word(a, ram_page), before);
    EXPECT_EQ(word(a, ram_page + 4), fill) << "RAM written after the save";
    EXPECT_EQ(word(a, ram_page + 8192), sim::Pic32Ram::fill_at(0x10000 + 8192) |
                                            sim::Pic32Ram::fill_at(0x10000 + 8193) << 8 |
                                            sim::Pic32Ram::fill_at(0x10000 + 8194) << 16 |
                                            std::uint32_t(sim::Pic32Ram::fill_at(0x10000 + 8195)) << 24)
        << "a page written after the save is back at the power-up fill";
    EXPECT_EQ(word(a, flash_word), before);
    EXPECT_EQ(word(a, later_flash), 0xFFFFFFFFu) << "flash written after the save";

    sim::Board b(img, "b");
    sim::StateReader r(saved);
    b.load_state(r);
    EXPECT_EQ(word(b, ram_page), before);
    EXPECT_EQ(word(b, flash_word), before);
    EXPECT_EQ(word(b, later_flash), 0xFFFFFFFFu);
    sim::StateWriter again;
    b.save_state(again);
    EXPECT_EQ(again.data(), saved);

    sim::StateReader r0(clean);
    b.load_state(r0);
    EXPECT_EQ(word(b, ram_page), fill0);
    EXPECT_EQ(word(b, flash_word), 0xFFFFFFFFu) << "flash a debugger wrote after the save";
}

TEST(BoardState, APendingClosureIsRefusedByName) {
    sim::Board a(image("halvyn.hex"), "a");
    ASSERT_EQ(a.chip().run_until(10 * MS), sim::Pic32Chip::Outcome::Reached);
    a.scheduler().at(12 * MS, [] {});
    sim::StateWriter w;
    try {
        a.save_state(w);
        ADD_FAILURE() << "saved";
    } catch (const sim::StateError& e) {
        EXPECT_NE(std::string(e.what()).find("at 12.000 ms is code (a closure)"), std::string::npos)
            << e.what();
    }
}

// What a board's state takes, for the three kinds of board a run has; the
// figures are printed (the benchmark quotes them), the test only checks
// that RAM and flash go as the pages that differ, not whole.
TEST(BoardState, SizePerBoard) {
    for (const auto& [name, with_gps] : std::vector<std::pair<std::string, bool>>{
             {"halvyn.hex", false}, {"corvel.hex", false}, {"veltrane-telemetry.hex", true}}) {
        Twin t(image(name), with_gps, true, true);
        t.run_until(10 * SEC);
        const std::size_t bytes = t.save().size();
        std::printf("state of a %s board after 10 s: %zu bytes\n", name.c_str(), bytes);
        EXPECT_LT(bytes, 64u * 1024) << name << ": RAM or flash saved whole";
    }
}

}  // namespace
