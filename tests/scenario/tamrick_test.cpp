// The real Tamrick image: the receiver command on its console, and the
// comma and first four latitude characters of every GGA sentence it finds.
#include <gtest/gtest.h>

#include "scenario_support.h"
#include "sim/bus/serial.h"
#include "sim/cli/settings.h"
#include "sim/devices/terminal.h"

using namespace scenario;

namespace {

const std::string COMMAND = "$PMTK353,1,0,0,0,0*2A";

struct Echo {
    std::string console;
    std::size_t framing_errors;
};

Echo run_tamrick(const std::function<void(sim::SerialSource&)>& receiver, sim::Time duration) {
    sim::Simulation simulation({{"tamrick", image_path("tamrick.hex")}});
    sim::Board& board = simulation.board(0);
    board.console().set_baud(9600);  // the console runs at the GPS rate here
    receiver(board.gps_line());
    run(simulation, duration);
    return {board.console().text(), board.console().framing_errors()};
}

// The console text without the copies of the command: the echoes alone.
std::string echoes(std::string text) {
    for (std::size_t pos; (pos = text.find(COMMAND)) != std::string::npos;) text.erase(pos, COMMAND.size());
    return text;
}

TEST(Tamrick, EchoesTheCommaAndFourLatitudeCharactersOfEachGga) {
    const Echo e = run_tamrick(
        [](sim::SerialSource& line) {
            // Each second's group starts with the GGA, as older receivers
            // send it; while Tamrick sends its command after a failed byte,
            // the rest of the group overruns the FIFO and is dropped.
            for (int i = 0; i < 4; ++i) {
                const sim::Time t = (300 + 1000 * i) * sim::MS;
                line.send("$GNGGA,12000" + std::to_string(i) +
                              ".00,4807.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*5C\r\n",
                          9600.0, t);
                line.send("$GNRMC,120000.00,A,4807.03812,N,01131.00012,E,0.1,,211226,,,A*70\r\n", 9600.0, t);
                line.send("$GPGGA,120000.00,9999.000,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,*47\r\n", 9600.0,
                          t);
            }
        },
        5 * sim::SEC);
    EXPECT_EQ(e.framing_errors, 0u);
    // Only the GN GGA sentences give an echo, never the RMC or the GP talker.
    EXPECT_EQ(echoes(e.console), ",4807,4807,4807,4807");
    EXPECT_EQ(e.console.rfind(COMMAND, 0), 0u);
    EXPECT_EQ(e.console.find_first_of("\r\n"), std::string::npos);
}

TEST(Tamrick, AnEmptyTimeFieldGivesTheCommaAtOnce) {
    const Echo e = run_tamrick(
        [](sim::SerialSource& line) {
            line.send("$GNGGA,,,,,,0,00,99.99,,,,,,*56\r\n", 9600.0, 300 * sim::MS);
        },
        2 * sim::SEC);
    EXPECT_EQ(echoes(e.console), ",,,,,");
}

TEST(Tamrick, GoesOnAfterAReceiveOverrun) {
    // A long burst with no pause: while Tamrick sends its 21-byte command
    // the receiver's bytes overrun the 8-byte FIFO again and again.
    const Echo e = run_tamrick(
        [](sim::SerialSource& line) {
            std::string burst;
            for (int i = 0; i < 20; ++i)
                burst += "$GNGGA,120000.00,4807.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*5C\r\n";
            line.send(burst, 9600.0, 300 * sim::MS);
            line.send("$GNGGA,130000.00,5107.03812,N,01131.00012,E,1,08,0.9,545.4,M,47.0,M,,*5C\r\n", 9600.0,
                      3500 * sim::MS);
        },
        5 * sim::SEC);
    const std::string found = echoes(e.console);
    ASSERT_GE(found.size(), 10u) << "echoes through the burst";
    EXPECT_EQ(found.substr(found.size() - 5), ",5107") << "and after it";
    for (std::size_t i = 0; i + 5 <= found.size(); i += 5) EXPECT_EQ(found[i], ',') << found;
}

}  // namespace

namespace {

// Tamrick on the built-in receiver at Munich, its sentences in `order`: the
// echoes on its console.
std::string builtin_echoes(const std::string& order, sim::Time duration) {
    sim::BoardSetup spec("tamrick", image_path("tamrick.hex"));
    spec.gps = sim::parse_gps_source("model:48.1173,11.5167,545,order=" + order);
    sim::Simulation simulation({spec});
    sim::Board& board = simulation.board(0);
    board.console().set_baud(9600);
    run(simulation, duration);
    EXPECT_EQ(board.console().framing_errors(), 0u);
    return echoes(board.console().text());
}

TEST(Tamrick, WithTheBuiltInReceiverEchoesLatitudesThroughItsOverruns) {
    // GGA first in each second, as older receivers send it: the line is idle
    // at the end of every second, so the pass then waiting for a byte reads
    // the GGA's '$' first and finds its header. Only the GGA of second 0 is
    // lost, while the first pass sends its command.
    const int seconds = 20;
    const std::string found = builtin_echoes("gga-first", seconds * sim::SEC);
    // Five bytes per GGA found: the comma and four latitude characters
    // (",,,,," while the receiver has no fix, ",4807" once it has).
    ASSERT_GE(found.size(), 5u * 5);
    ASSERT_EQ(found.size() % 5, 0u) << found;
    for (std::size_t i = 0; i < found.size(); i += 5) {
        const std::string e = found.substr(i, 5);
        EXPECT_TRUE(e == ",,,,," || e == ",4807") << e;
    }
    EXPECT_NE(found.find(",4807"), std::string::npos) << found;
    EXPECT_EQ(found.substr(found.size() - 5), ",4807") << "still echoing at the end";
    EXPECT_EQ(found.size() / 5, static_cast<std::size_t>(seconds - 1)) << "one GGA a second from second 1";
}

TEST(Tamrick, WithTheDefaultOrderItsPassesMissTheGga) {
    // RMC and VTG come before GGA, as u-blox and Quectel modules send them.
    // The RMC's header fails at its fourth byte; from then on each pass
    // reads one byte and sends the command again, and while the command
    // goes out (as long as COMMAND.size() of the receiver's characters) the
    // line overruns the FIFO. A GGA is found only when the one byte a pass
    // reads is its '$'. At rest every second's RMC (70 characters) and VTG
    // (35) have the same lengths, so the passes read the same characters of
    // every second: the GGA is found in every second or in none, and here
    // the passes step over its '$' at character 105 in each one. (Moving,
    // the lengths change with the speed and course, and a few of them put
    // the '$' on a character a pass reads: README.)
    const int seconds = 60;
    const std::size_t gga_first = builtin_echoes("gga-first", seconds * sim::SEC).size() / 5;
    const std::string found = builtin_echoes("rmc-first", seconds * sim::SEC);
    EXPECT_EQ(gga_first, static_cast<std::size_t>(seconds - 1));
    EXPECT_EQ(found, "") << "none in any second";
}

}  // namespace
