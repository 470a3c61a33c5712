// The chip model around the core: start-up from reset to main, exceptions
// ending in a software reset, configuration words.
#include <gtest/gtest.h>

#include <cstring>

#include "board/devcfg.h"
#include "board/pic32mx470_regs.h"
#include "scenario_support.h"
#include "sim/pic32/devcfg_decode.h"

using namespace scenario;

namespace {

// Runs probe images on the simulated chip and judges them by its memory, trace and registers, then
// checks the configuration-word decoder by itself. The start-up test loads each image once for its
// symbols and once to run, so it can look up by name the variables the probe wrote. The fault test
// lets an image boot several times and pairs each exception in the trace with the reset that
// follows it. The decoder tests need no simulation: four words go in, and clock rates or a report
// come out.
TEST(StartUp, GlobalsAndFormattedPrintAreReadyWhenMainRuns) {
    // The probe checks .data, .bss, argc/argv and snprintf("%d %f") itself
    // and leaves its verdict in probe_status; main then returns on purpose.
    for (const char* image : {"test/startup-probe.elf", "test/startup-probe-debugger.elf"}) {
        SCOPED_TRACE(image);
        const sim::FlashImage flash = sim::load_image(image_path(image));
        sim::Simulation simulation({{"probe", image_path(image)}});
        run(simulation, 50 * sim::MS);

        sim::Mips32Core& core = simulation.board(0).chip().core();
        const sim::Symbol* status = flash.find_symbol("probe_status");
        const sim::Symbol* text = flash.find_symbol("probe_text");
        const sim::Symbol* parked = flash.find_symbol("_main_returned");
        ASSERT_TRUE(status && text && parked);
        std::uint32_t value = 0;
        ASSERT_TRUE(core.read_memory(status->address, &value, 4));
        // The top bit must be set and the 31 fault bits clear, so a status still at zero fails as
        // well. A value of 0x80000004 would print 4 as its fault bits.
        EXPECT_EQ(value, 0x80000000u) << "fault bits: " << (value & 0x7FFFFFFF);
        char buf[32] = {};
        // Reading 31 of the 32 bytes keeps the last one zero, so buf ends in a terminator whatever
        // the image holds.
        ASSERT_TRUE(core.read_memory(text->address, buf, sizeof buf - 1));
        EXPECT_STREQ(buf, "-42 300.562500");
        // A main that returns leaves the core looping, without a reset.
        EXPECT_GE(core.pc(), parked->address);
        // Eight bytes are two 4-byte instructions, enough for a MIPS jump to itself and its delay
        // slot.
        EXPECT_LT(core.pc(), parked->address + 8);
        EXPECT_EQ(simulation.board(0).chip().system().rcon() & pic32::RCON_SWR_MASK, 0u);
    }
}

struct FaultCase {
    const char* image;
    // The exception code in the MIPS Cause register: 4 is an address error on a load or fetch, 10
    // a reserved instruction, 11 an unusable coprocessor.
    int exc_code;
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsInASoftwareResetAndTheImageBootsAgain) {
    sim::Simulation simulation({{"probe", image_path(GetParam().image)}});
    const Recording r = run(simulation, 2 * sim::SEC);

    // Every boot announces itself on the air, then faults.
    std::size_t boots = 0;
    for (const auto& p : r.packets) boots += payload_text(p) == "BOOT";
    EXPECT_GE(boots, 4u);
    EXPECT_EQ(boots, r.packets.size());

    std::size_t exceptions = 0, resets = 0;
    for (std::size_t i = 0; i < r.trace.size(); ++i) {
        const std::string event = json_field(r.trace[i], "event");
        if (event == "exception") {
            ++exceptions;
            EXPECT_EQ(json_field(r.trace[i], "exc_code"), std::to_string(GetParam().exc_code));
            // The handler's next visible act is the chip's reset.
            std::size_t j = i + 1;
            while (j < r.trace.size() && json_field(r.trace[j], "event") == "pin") ++j;
            // Stops the test before r.trace[j] is read past the end, which happens if the run ends
            // between an exception and its reset.
            ASSERT_LT(j, r.trace.size());
            EXPECT_EQ(json_field(r.trace[j], "event"), "reset");
            EXPECT_EQ(json_field(r.trace[j], "cause"), "software");
            const double delay =
                std::stod(json_field(r.trace[j], "t")) - std::stod(json_field(r.trace[i], "t"));
            EXPECT_LT(delay, 0.001);
        }
        resets += event == "reset";
    }
    // The run may end after a boot has sent its packet but before it faults, so one exception
    // fewer than boots is allowed: 5 boots need at least 4.
    EXPECT_GE(exceptions, boots - 1);
    EXPECT_EQ(resets, exceptions);
    EXPECT_NE(simulation.board(0).chip().system().rcon() & pic32::RCON_SWR_MASK, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, FaultTest,
                         ::testing::Values(FaultCase{"test/fault-address-error.hex", 4},
                                           FaultCase{"test/fault-reserved-instruction.hex", 10},
                                           FaultCase{"test/fault-floating-point.hex", 11}),
                         [](const ::testing::TestParamInfo<FaultCase>& c) {
                             // Test names may hold only letters, digits and underscores.
                             // "test/fault-address-error.hex" loses its first 11 characters, then
                             // everything from the dot, and becomes "address_error". Each image
                             // path must therefore start with that prefix.
                             std::string n = c.param.image + 11;  // after "test/fault-"
                             n = n.substr(0, n.find('.'));
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

TEST(Devcfg, TheImagesWordsGive80And10MHz) {
    const sim::DevcfgDecoded d = sim::decode_devcfg(
        {devcfg::DEVCFG0_VALUE, devcfg::DEVCFG1_VALUE, devcfg::DEVCFG2_VALUE, devcfg::DEVCFG3_VALUE});
    EXPECT_EQ(d.sysclk_hz, 80000000u);
    EXPECT_EQ(d.pbclk_hz, 10000000u);
    EXPECT_TRUE(d.unsupported.empty());
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_FALSE(d.debugger_enabled);
    EXPECT_TRUE(sim::decode_devcfg({devcfg::DEVCFG0_DEBUGGER_VALUE, devcfg::DEVCFG1_VALUE,
                                    devcfg::DEVCFG2_VALUE, devcfg::DEVCFG3_VALUE})
                    .debugger_enabled);
}

struct DevcfgCase {
    const char* name;
    std::uint32_t devcfg1, devcfg2;
    // In hertz, and compared only when no report is expected; the rows that expect one hold 0
    // here.
    std::uint32_t sysclk_hz, pbclk_hz;
    const char* unsupported;  // fragment of the report, or "" when runnable
};

class DevcfgDecodeTest : public ::testing::TestWithParam<DevcfgCase> {};

TEST_P(DevcfgDecodeTest, ClockTreeOrReport) {
    const DevcfgCase& c = GetParam();
    const sim::DevcfgDecoded d =
        sim::decode_devcfg({devcfg::DEVCFG0_VALUE, c.devcfg1, c.devcfg2, 0xFFFFFFFF});
    // True when the string has a first character, so "" selects the branch that checks the rates.
    if (*c.unsupported) {
        ASSERT_FALSE(d.unsupported.empty());
        EXPECT_NE(d.unsupported.front().find(c.unsupported), std::string::npos) << d.unsupported.front();
    } else {
        // The streamed front() is evaluated only when the check fails, that is, when the list has
        // an element.
        EXPECT_TRUE(d.unsupported.empty()) << d.unsupported.front();
        // For pll_x24_div2 the 8 MHz oscillator is halved to 4, multiplied by 24 to 96 and halved
        // again to 48 MHz; the peripheral bus divides that by 8 to get 6 MHz.
        EXPECT_EQ(d.sysclk_hz, c.sysclk_hz);
        EXPECT_EQ(d.pbclk_hz, c.pbclk_hz);
    }
}

// DEVCFG1 0xFF743FD9: FRC+PLL, /8; DEVCFG2 0xFFF8FFD9: /2 x20 /1.
INSTANTIATE_TEST_SUITE_P(
    Words, DevcfgDecodeTest,
    ::testing::Values(DevcfgCase{"images", 0xFF743FD9, 0xFFF8FFD9, 80000000, 10000000, ""},
                      DevcfgCase{"pb_div_1", 0xFF740FD9, 0xFFF8FFD9, 80000000, 80000000, ""},
                      DevcfgCase{"pll_x24_div2", 0xFF743FD9, 0xFFF9FFF9, 48000000, 6000000, ""},
                      DevcfgCase{"frc_no_pll", 0xFF743FD8, 0xFFF8FFD9, 8000000, 1000000, ""},
                      DevcfgCase{"primary_oscillator", 0xFF743FDA, 0xFFF8FFD9, 0, 0, "primary oscillator"},
                      DevcfgCase{"watchdog_on", 0xFFF43FD9, 0xFFF8FFD9, 0, 0, "watchdog"},
                      DevcfgCase{"erased", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, "erased"}),
    [](const ::testing::TestParamInfo<DevcfgCase>& c) { return std::string(c.param.name); });

}  // namespace
