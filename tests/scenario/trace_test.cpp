// The bus trace of the real images: the radio register traffic of Halvyn's
// start-up and of Corvel's receive path, decoded by register name; and the
// GPS text on U2RX, a capture's bytes as they are in the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "scenario_support.h"
#include "sim/cli/settings.h"

using namespace scenario;

namespace {

// "op reg value" of every SX1276 event of a board, in order.
std::vector<std::string> radio_traffic(const Recording& r, const std::string& board) {
    std::vector<std::string> out;
    for (const std::string& line : r.trace)
        if (json_field(line, "event") == "sx1276" && json_field(line, "board") == board)
            out.push_back(json_field(line, "op") + " " + json_field(line, "reg") + " " +
                          json_field(line, "value"));
    return out;
}

TEST(Trace, HalvynStartUpMakesTheWritesBeginMustMakeInOrder) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}});
    const Recording r = run(simulation, 200 * sim::MS);
    const std::vector<std::string> t = radio_traffic(r, "halvyn");
    const std::vector<std::string> begin = {
        "read RegVersion 0x12",         "write RegOpMode 0x80", "write RegFrfMsb 0xe4",
        "write RegFrfMid 0xc0",         "write RegFrfLsb 0x00", "write RegFifoTxBaseAddr 0x00",
        "write RegFifoRxBaseAddr 0x00", "read RegLna 0x20",     "write RegLna 0x23",
        "write RegModemConfig3 0x04",   "write RegPaDac 0x84",  "write RegOcp 0x2b",
        "write RegPaConfig 0x8f",       "write RegOpMode 0x81"};
    ASSERT_GE(t.size(), begin.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + begin.size()), begin);
    // Every event names the instruction's pc, in program flash.
    for (const std::string& line : r.trace) {
        if (json_field(line, "event") == "sx1276") {
            EXPECT_EQ(json_field(line, "pc").rfind("0x9d", 0), 0u) << line;
        }
    }
    // The reset pulse before them, on RD7.
    ASSERT_FALSE(r.trace.empty());
    bool reset_low = false;
    for (const std::string& line : r.trace) {
        if (json_field(line, "event") == "sx1276") break;
        reset_low = reset_low || (json_field(line, "pin") == "RD7" && json_field(line, "level") == "0");
    }
    EXPECT_TRUE(reset_low);
}

TEST(Trace, CorvelsReceivePathAcceptsThenReadsThePacketOut) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}, {"corvel", image_path("corvel.hex")}});
    const Recording r = run(simulation, 1200 * sim::MS);
    const std::vector<std::string> t = radio_traffic(r, "corvel");
    // Armed for single reception, then the accepted packet: flags, header
    // mode, flags cleared, length, FIFO pointer, standby, ten FIFO reads.
    const auto armed = std::find(t.begin(), t.end(), "write RegOpMode 0x86");
    ASSERT_NE(armed, t.end());
    const auto done = std::find(armed, t.end(), "read RegIrqFlags 0x50");
    ASSERT_NE(done, t.end()) << "RxDone and ValidHeader seen";
    const std::vector<std::string> accept = {"read RegIrqFlags 0x50",      "read RegModemConfig1 0x72",
                                             "write RegModemConfig1 0x72", "write RegIrqFlags 0x50",
                                             "read RegRxNbBytes 0x0a",     "read RegFifoRxCurrentAddr 0x00",
                                             "write RegFifoAddrPtr 0x00",  "write RegOpMode 0x81"};
    ASSERT_GE(std::size_t(t.end() - done), accept.size());
    EXPECT_EQ(std::vector<std::string>(done, done + accept.size()), accept);
    std::string payload;
    for (auto it = done + accept.size(); it != t.end(); ++it)
        if (it->rfind("read RegFifo ", 0) == 0)
            payload += static_cast<char>(std::stoi(it->substr(13), nullptr, 16));
    EXPECT_EQ(payload, "$ABCDEFGHI");
    // What reached the console, byte by byte on U1TX.
    std::string console;
    for (const std::string& line : r.trace)
        if (json_field(line, "event") == "uart" && json_field(line, "board") == "corvel")
            console += static_cast<char>(std::stoi(json_field(line, "byte"), nullptr, 16));
    EXPECT_EQ(console, "$ABCDEFGHI");
}

// The string value of "key" in one JSON trace line, its escapes undone
// (\uXXXX for bytes that are not printable ASCII, \" and \\).
std::string json_text(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    auto pos = line.find(k);
    if (pos == std::string::npos) return "";
    std::string out;
    for (pos += k.size(); pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] != '\\') {
            out += line[pos];
        } else if (line[pos + 1] == 'u') {
            out += static_cast<char>(std::stoi(line.substr(pos + 2, 4), nullptr, 16));
            pos += 5;
        } else {
            out += line[++pos];
        }
    }
    return out;
}

// What reaches the board's U2RX pin, on its way to UART2.
struct PinRecorder : sim::SerialDevice {
    explicit PinRecorder(sim::SerialDevice& uart) : next(uart) {}
    void on_char(const sim::SerialChar& c) override {
        bytes += static_cast<char>(c.value);
        next.on_char(c);
    }
    void on_abort(sim::Time when) override { next.on_abort(when); }
    sim::SerialDevice& next;
    std::string bytes;
};

TEST(Trace, ACapturesBytesReachU2rxAndTheTraceAsInTheFile) {
    // LF-only lines, CR LF lines, a last line without an ending, and a UBX
    // frame with LF and CR bytes in its payload between the sentences.
    const std::string ubx("\xB5\x62\x01\x03\x06\x00\x0A\x0D\x00\x0A\xFF\x0D\x37\x8C", 14);
    const std::string capture = "$GNRMC,083559.00,V,,,,,,,091202,,,N,V*00\n" + ubx +
                                "$GNGGA,083559.00,,,,,0,00,99.99,,,,,,*00\r\n" + ubx +
                                "$GNRMC,083600.00,V,,,,,,,091202,,,N,V*00\r\n"
                                "$GNGGA,083600.00,,,,,0,00,99.99,,,,,,*00";
    const std::string path = ::testing::TempDir() + "trace_capture_" + std::to_string(::getpid()) + ".nmea";
    std::ofstream(path, std::ios::binary) << capture;
    sim::BoardSetup spec("tamrick", image_path("tamrick.hex"));
    spec.gps = sim::parse_gps_source(path);
    sim::Simulation simulation({spec});
    sim::Board& board = simulation.board(0);
    PinRecorder pin(board.chip().uart2());
    board.gps_line().set_target(&pin);
    const Recording r = run(simulation, 3 * sim::SEC);
    std::remove(path.c_str());
    EXPECT_EQ(pin.bytes, capture) << "U2RX";
    std::string traced;
    std::vector<std::string> seconds;  // whole seconds of each U2RX entry's time
    for (const std::string& line : r.trace) {
        if (json_field(line, "line") != "U2RX") continue;
        traced += json_text(line, "text");
        seconds.push_back(json_field(line, "t").substr(0, 1));
    }
    EXPECT_EQ(traced, capture) << "the trace's GPS text";
    ASSERT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.front(), "0");
    EXPECT_EQ(seconds.back(), "1") << "two recorded seconds, two seconds on the line";
}

TEST(Trace, TheRadiosSupplyGoingAndComingBack) {
    sim::Simulation simulation({{"halvyn", image_path("halvyn.hex")}});
    sim::Sx1276& radio = simulation.find("halvyn")->radio();
    simulation.at(1 * sim::SEC, [&radio] { radio.power_cycle(5 * sim::MS); });
    simulation.at(2 * sim::SEC, [&radio] { radio.set_present(false); });
    simulation.at(2500 * sim::MS, [&radio] { radio.set_present(true); });
    const Recording r = run(simulation, 3 * sim::SEC);
    std::vector<std::string> power;
    for (const std::string& line : r.trace)
        if (json_field(line, "event") == "power")
            power.push_back(json_field(line, "t") + " " + json_field(line, "device") + " " +
                            json_field(line, "level"));
    EXPECT_EQ(power, (std::vector<std::string>{"1.000000000 SX1276 0", "1.005000000 SX1276 1",
                                               "2.000000000 SX1276 0", "2.500000000 SX1276 1"}));
}

}  // namespace
