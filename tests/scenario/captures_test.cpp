// The air and the wires read back by the tools users open them with: the
// capture by tshark, the waveforms by sigrok-cli's decoders and GTKWave's
// vcd2fst, each compared with what linksim's own air log, trace and console
// say about the same run. tools/setup.sh installs the tools; a test skips,
// saying which is missing, only where one is not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/mpl3115a2.h"

using namespace scenario;
using nlohmann::json;

namespace {

// The shell's own lookup decides: command -v exits with 0 only when the name resolves on PATH, so
// the tool itself is not run.
bool installed(const std::string& tool) {
    return shell("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would run on. It belongs at the top of a test
// body, before anything uses the tool.
#define NEEDS(tool)       \
    if (!installed(tool)) \
    GTEST_SKIP() << tool << " is not installed (tools/setup.sh installs it): not checked"

// A scratch directory that lives as long as the object. A skip or a failed ASSERT returns from the
// test body, so the destructor still runs and removes the directory with all that linksim and the
// tools wrote there.
class Folder {
public:
    Folder() {
        // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char t[] = "/tmp/linksim-captures-XXXXXX";
        path_ = mkdtemp(t);
    }
    ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Division binds tighter than +, so "--pcap " + dir / "air.pcapng" + " ..." builds the path
    // first and then joins it into the command without parentheses.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Binary mode keeps console and capture bytes as they are. A file that can't be opened gives an
// empty string and no error, so callers need their own check that something was read.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline at the end of the text adds no empty last line: "a\nb\n" gives two lines, and empty
// text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline reports no field after a final separator, so it is added here: "a\t" gives "a" and
    // "". Without it a tshark row whose last column is empty would come out one field short and
    // frames() would refuse it.
    if (!line.empty() && line.back() == sep) parts.push_back("");
    return parts;
}

// One JSON object per line, in file order; trace_of() reads the trace the same way. A line that is
// not JSON, a blank one included, throws out of json::parse and fails the test.
std::vector<json> air_log(const std::string& path) {
    std::vector<json> log;
    for (const std::string& l : lines_of(slurp(path))) log.push_back(json::parse(l));
    return log;
}

std::string linksim(const std::string& args) { return std::string(LINKSIM) + " --pace fast --quiet " + args; }

// Each entry starts with a space, " halvyn=<path>", so the result can be appended straight after
// other options.
std::string boards(const std::vector<std::string>& names) {
    std::string b;
    for (const std::string& n : names) b += " " + n + "=" + image_path(n + ".hex");
    return b;
}

// ---------------------------------------------------------------- pcap --

// What the air log says one receiver's copy became, and how the README's
// filters name it.
struct Copy {
    std::string outcome;  // received, damaged, missed
    std::string reason;   // missed_by's reason
};
// The order of the checks decides the outcome. A board in received_by is received, or damaged if
// damaged_at names it too, with no reason. Otherwise missed_by is asked: "crc-error" counts as
// damaged and keeps its reason, and anything else is missed. A board in neither list is missed
// with an empty reason.
Copy copy_at(const json& line, const std::string& board) {
    const bool damaged =
        line.contains("damaged_at") &&
        std::find(line["damaged_at"].begin(), line["damaged_at"].end(), board) != line["damaged_at"].end();
    for (const auto& b : line["received_by"])
        if (b == board) return {damaged ? "damaged" : "received", ""};
    const std::string reason = line["missed_by"].value(board, "");
    if (reason == "crc-error") return {"damaged", reason};
    return {"missed", reason};
}

// The members stand in the order of the -e options in frames(), which fills them by position: a
// change in one needs the same change in the other. rssi is the raw field, 139 above the dBm
// figure, so 79 means -60 dBm.
struct Frame {
    std::string time, interface, comment;
    long frequency, bandwidth, sf, rssi;
    std::string sync, payload;
};

// Runs tshark once and turns each tab-separated row into a Frame, in capture order. The filter
// goes inside single quotes in the shell command, so it may hold double quotes but no single ones.
// An empty filter reads the whole capture, and one that matches nothing gives an empty vector.
std::vector<Frame> frames(const std::string& capture, const std::string& filter = "") {
    const Shell r = shell("tshark -r '" + capture + "'" + (filter.empty() ? "" : " -Y '" + filter + "'") +
                          " -T fields -e frame.time_epoch -e frame.interface_name -e frame.comment"
                          " -e loratap.channel.frequency -e loratap.channel.bandwidth -e loratap.channel.sf"
                          " -e loratap.rssi.packet -e loratap.syncword -e data 2>/dev/null");
    // ASSERT_EQ can't be used in a function that returns a value, so a failure here is recorded
    // and the caller goes on with whatever rows came out.
    EXPECT_EQ(r.status, 0) << "tshark could not read " << capture;
    std::vector<Frame> out;
    for (const std::string& l : lines_of(r.out)) {
        const std::vector<std::string> f = split(l, '\t');
        if (f.size() < 9) {
            ADD_FAILURE() << "tshark gave: " << l;
            continue;
        }
        // std::stol throws on an empty column, so each frame has to carry all four numeric fields.
        out.push_back({f[0], f[1], f[2], std::stol(f[3]), std::stol(f[4]), std::stol(f[5]), std::stol(f[6]),
                       f[7], f[8]});
    }
    return out;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Two boards 44 m apart in a town, the pair's shadowing with fast fading on
// top, and an air that loses and damages copies: received, damaged (CRC
// errors) and missed copies (lost, below the sensitivity) in one 30-s run,
// the same every time (the seed).
const std::string MIXED_RUN =
    " --for 30s --channel log-distance:sigma=4 --fading rayleigh --position halvyn=48.1000,11.5000,520"
    " --position corvel=48.1004,11.5000,520 --air loss=0.2,corrupt=0.3,seed=7";

// Runs linksim once, writing the air log and the capture together, then pairs log line i with
// frame i. The pairing rests on both being in the same order, and the size check before the loop
// keeps the index within both.
TEST(PcapCapture, EveryCopyAsTheAirLogHasItWithTheBytesTheReceiverGot) {
    NEEDS("tshark");
    Folder dir;
    ASSERT_EQ(shell(linksim("--air-log " + dir / "air.jsonl" + " --pcap " + dir / "air.pcapng" + MIXED_RUN +
                            boards({"halvyn", "corvel"})))
                  .status,
              0);
    const std::vector<json> log = air_log(dir / "air.jsonl");
    const std::vector<Frame> got = frames(dir / "air.pcapng");
    ASSERT_EQ(got.size(), log.size());  // corvel is the one receiver: a copy per packet
    std::map<std::string, int> outcomes;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const json& line = log[i];
        const Frame& f = got[i];
        SCOPED_TRACE("packet at " + line["t"].dump() + ": " + f.comment);
        char t[32];
        // Nine decimals, as tshark prints the epoch time, so the two compare as text: 1.5 becomes
        // "1.500000000".
        std::snprintf(t, sizeof t, "%.9f", line["t"].get<double>());
        EXPECT_EQ(f.time, t);
        EXPECT_EQ(f.interface, "corvel");
        EXPECT_EQ(f.frequency, line["freq_hz"].get<long>());
        // The capture holds the bandwidth in steps of 125 kHz: 125000 Hz is 1 and 250000 Hz is 2.
        EXPECT_EQ(f.bandwidth, line["bw_hz"].get<long>() / 125000);
        EXPECT_EQ(f.sf, line["sf"].get<long>());
        EXPECT_EQ(f.sync, "0x12");
        // The packet RSSI the register gives is whole dB, and negative SNRs
        // are in it to a quarter dB: within 1 dB of the air's figure.
        const double rssi = line["links"]["corvel"]["rssi_dbm"].get<double>();
        EXPECT_NEAR(-139 + f.rssi, rssi, 1.0);
        const Copy c = copy_at(line, "corvel");
        ++outcomes[c.outcome];
        // rfind with position 0 can match only at the start, so this asks whether the comment
        // begins with the outcome, which is what the ^ filters further down rely on.
        EXPECT_EQ(f.comment.rfind(c.outcome, 0), 0u);
        if (!c.reason.empty()) {
            EXPECT_NE(f.comment.find(c.reason), std::string::npos);
        }
        const std::string sent = lower(line["payload"].get<std::string>());
        if (c.outcome == "damaged") {
            // The copy the air damaged: one to three bytes with a bit flipped.
            ASSERT_EQ(f.payload.size(), sent.size());
            int differ = 0;
            // Two hex digits make a byte, so the step is 2 and several flipped bits in one byte
            // count once: "0a1b" against "0a1f" differs in 1.
            for (std::size_t b = 0; b < sent.size(); b += 2)
                differ += f.payload.substr(b, 2) != sent.substr(b, 2);
            EXPECT_GE(differ, 1);
            EXPECT_LE(differ, 3);
        } else {
            // Missed copies come here as well as received ones: their frames carry the bytes that
            // were sent, undamaged.
            EXPECT_EQ(f.payload, sent);
        }
    }
    // The run shows each kind, so the filters below are told apart.
    EXPECT_GE(outcomes["received"], 1);
    EXPECT_GE(outcomes["damaged"], 1);
    EXPECT_GE(outcomes["missed"], 1);
    struct Filter {
        const char* text;
        int expected;
    };
    // The expected counts come from the air log's outcomes, not from the capture. The last filter
    // has to match nothing, as halvyn has no copy in this run.
    for (const Filter& filter : {Filter{"frame.comment matches \"^received\"", outcomes["received"]},
                                 Filter{"frame.comment matches \"^damaged\"", outcomes["damaged"]},
                                 Filter{"frame.comment matches \"^missed\"", outcomes["missed"]},
                                 Filter{"frame.interface_name == \"corvel\"", int(log.size())},
                                 Filter{"frame.interface_name == \"halvyn\"", 0}})
        EXPECT_EQ(int(frames(dir / "air.pcapng", filter.text).size()), filter.expected) << filter.text;
}

// With halvyn alone there is no receiver to name, so each packet appears once, under the interface
// "air".
TEST(PcapCapture, ATransmitOnlyRunShowsEveryPacketOnTheAir) {
    NEEDS("tshark");
    Folder dir;
    ASSERT_EQ(shell(linksim("--for 10s --air-log " + dir / "air.jsonl" + " --pcap " + dir / "air.pcapng" +
                            boards({"halvyn"})))
                  .status,
              0);
    const std::vector<json> log = air_log(dir / "air.jsonl");
    const std::vector<Frame> got = frames(dir / "air.pcapng");
    ASSERT_GE(log.size(), 5u);
    ASSERT_EQ(got.size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(got[i].interface, "air");
        EXPECT_EQ(got[i].comment, "on the air from halvyn: no radio listening");
        EXPECT_EQ(got[i].payload, lower(log[i]["payload"].get<std::string>()));
        // The raw field is 79 here: -139 + 79 = -60 dBm.
        EXPECT_EQ(-139 + got[i].rssi, -60);  // the ideal channel's strong copy
    }
}

TEST(PcapCapture, TheHeaderSaysWhatMadeItAndAStreamOnStandardOutputReadsTheSame) {
    NEEDS("tshark");
    NEEDS("capinfos");
    Folder dir;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before linksim reads it.
    std::ofstream(dir / "link.toml")
        << "duration = \"8s\"\n[air]\nseed = 42\n[[board]]\nname = \"halvyn\"\nimage = \""
        << image_path("halvyn.hex") << "\"\n[[board]]\nname = \"corvel\"\nimage = \""
        << image_path("corvel.hex") << "\"\n";
    ASSERT_EQ(shell(linksim("run " + dir / "link.toml" + " --pcap " + dir / "file.pcapng")).status, 0);
    const Shell info = shell("capinfos '" + dir / "file.pcapng" + "'");
    EXPECT_NE(info.out.find(std::string("Capture application: linksim ") + LINK_VERSION), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Capture comment:     scenario " + dir / "link.toml" + "; air seed 42"),
              std::string::npos)
        << info.out;
    ASSERT_EQ(shell(std::string(LINKSIM) + " --pace fast --quiet run " + dir / "link.toml" + " --pcap - > " +
                    dir / "stdout.pcapng")
                  .status,
              0);
    // Byte for byte: the seed is fixed in link.toml, and nothing in the capture may depend on when
    // or where it is written.
    EXPECT_EQ(slurp(dir / "stdout.pcapng"), slurp(dir / "file.pcapng"));
    // A FIFO: the reader gets each record as it is written.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so linksim goes to the background
    // and tshark reads in the foreground. tshark prints a line per packet, which wc counts.
    const Shell live =
        shell("(" + std::string(LINKSIM) + " --pace fast --quiet run " + dir / "link.toml" + " --pcap " +
              dir / "fifo" + " &) ; tshark -r " + dir / "fifo" + " 2>/dev/null | wc -l");
    EXPECT_EQ(std::stoi(live.out), int(frames(dir / "file.pcapng").size()));
    // Keeps the comparison above from passing with two empty captures.
    EXPECT_GE(frames(dir / "file.pcapng").size(), 5u);
}

// ----------------------------------------------------------------- vcd --

// sigrok-cli's annotations of one decoder row: "uart-1: 24" -> "24".
std::vector<std::string> decoded(const std::string& vcd, const std::string& decoder,
                                 const std::string& rows) {
    // The VCD's stamps are nanoseconds, so downsample=100 gives the decoder one sample per 100 ns.
    // Standard error is joined to the output so that a complaint from sigrok-cli shows up as a
    // failure below.
    const Shell r =
        shell("sigrok-cli -i '" + vcd + "' -I vcd:downsample=100 -P " + decoder + " -A " + rows + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out;
    for (const std::string& l : lines_of(r.out)) {
        // Only the first ": " is cut at, since annotations may hold another: "i2c-1: Address
        // write: 60" gives "Address write: 60".
        const auto colon = l.find(": ");
        if (colon == std::string::npos) {
            ADD_FAILURE() << "sigrok-cli said: " << l;
            continue;
        }
        out.push_back(l.substr(colon + 2));
    }
    return out;
}

// Keeps the file's order, as the tests compare entry i with the decoder's transfer or transaction
// i.
std::vector<json> trace_of(const std::string& path, const std::string& board, const std::string& event) {
    std::vector<json> out;
    for (const json& j : air_log(path))
        if (j["board"] == board && j["event"] == event) out.push_back(j);
    return out;
}

// Two upper-case digits of the low byte, the form the decoders' bytes are compared in. Traced
// values go through from_hex() and then this, so a "0x" prefix or lower case doesn't matter:
// "0x0d" becomes 13 and then "0D".
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}
unsigned from_hex(const std::string& s) { return unsigned(std::stoul(s, nullptr, 16)); }

// Halvyn and Corvel for 6 s: Corvel's console, trace and its wires alone
// (sigrok names a wire by its pin: one board to a file).
struct LinkRun {
    // Has to stay declared before status: members are initialised in this order, and status's
    // initialiser already uses the directory's paths.
    Folder dir;
    int status;
    LinkRun()
        : status(shell(linksim("--for 6s --vcd " + dir / "corvel.vcd" + " --vcd-signals corvel.* --trace " +
                               dir / "trace.jsonl" + " --console corvel=" + dir / "console.bin" +
                               boards({"halvyn", "corvel"})))
                     .status) {}
};

TEST(VcdWaveforms, TheUartDecoderOnU1txGivesTheConsoleBytes) {
    NEEDS("sigrok-cli");
    LinkRun run;
    ASSERT_EQ(run.status, 0);
    const std::string console = slurp(run.dir / "console.bin");
    // An empty console would equal an empty decode, so the run has to have printed something
    // first.
    ASSERT_GE(console.size(), 20u);
    std::string bytes;
    for (const std::string& b :
         decoded(run.dir / "corvel.vcd", "uart:rx=U1TX:baudrate=57600", "uart=rx-data"))
        bytes += char(from_hex(b));
    EXPECT_EQ(bytes, console);
}

// Checks the wires in two ways: the decoder's transfers, one per traced access, give the bytes,
// and a direct read of the VCD gives the timing of MOSI against SCK.
TEST(VcdWaveforms, TheSpiDecoderOnTheRadioPinsGivesTheTracesRegisterAccesses) {
    NEEDS("sigrok-cli");
    LinkRun run;
    ASSERT_EQ(run.status, 0);
    const std::string spi = "spi:clk=SCK:mosi=MOSI:miso=MISO:cs=NSS";
    const std::vector<std::string> mosi = decoded(run.dir / "corvel.vcd", spi, "spi=mosi-transfer");
    const std::vector<std::string> miso = decoded(run.dir / "corvel.vcd", spi, "spi=miso-transfer");
    const std::vector<json> accesses = trace_of(run.dir / "trace.jsonl", "corvel", "sx1276");
    ASSERT_GE(accesses.size(), 20u);
    ASSERT_EQ(mosi.size(), accesses.size());
    ASSERT_EQ(miso.size(), accesses.size());
    // SX1276 mode 0: MOSI is set up half a period before the rising SCK edge
    // that samples it (a decoder forgives a change at the same instant; the
    // chip's setup time does not).
    std::string sck, mosi_id;
    std::map<std::string, char> level;
    int rising = 0, at_a_rising_edge = 0;
    for (const std::string& l : lines_of(slurp(run.dir / "corvel.vcd"))) {
        const std::vector<std::string> w = split(l, ' ');
        // A declaration such as "$var wire 1 ! SCK $end" splits into six words: the fourth is the
        // identifier that the changes use, the fifth the name.
        if (w.size() == 6 && w[0] == "$var" && w[4] == "SCK") sck = w[3];
        if (w.size() == 6 && w[0] == "$var" && w[4] == "MOSI") mosi_id = w[3];
        if (l.empty() || l[0] == '$') continue;
        if (l[0] == '#') {
            // level holds only what changed under the current time stamp, so it is emptied at each
            // new one. If it kept older levels, a MOSI change long before the edge would count as
            // one at the edge.
            level.clear();
            continue;
        }
        level[l.substr(1)] = l[0];
        if (l.substr(1) == sck && l[0] == '1') ++rising;
        // Looked at after every change, so it catches SCK and MOSI in either order within a stamp.
        // One instant may be counted more than once, which is harmless as the count has to be
        // zero.
        if (level.count(sck) && level[sck] == '1' && level.count(mosi_id)) ++at_a_rising_edge;
    }
    // Eight clock edges to a byte and at least one byte to an access: a lower bound which also
    // shows that SCK was found, without which the zero below would mean nothing.
    EXPECT_GE(rising, 8 * int(accesses.size()));
    EXPECT_EQ(at_a_rising_edge, 0);
    for (std::size_t i = 0; i < accesses.size(); ++i) {
        const json& a = accesses[i];
        SCOPED_TRACE(a.dump());
        const bool write = a["op"] == "write";
        const unsigned addr = from_hex(a["addr"].get<std::string>());
        std::vector<std::string> data;
        // A single access is traced as "value", a burst as "bytes", a run of hex digits. Both
        // become a list of two-digit bytes: "0A1B" gives "0A" and "1B".
        if (a.contains("value")) {
            data.push_back(hex2(from_hex(a["value"].get<std::string>())));
        } else {
            const std::string b = a["bytes"];
            for (std::size_t k = 0; k < b.size(); k += 2) data.push_back(hex2(from_hex(b.substr(k, 2))));
        }
        const std::vector<std::string> out = split(mosi[i], ' '), in = split(miso[i], ' ');
        // The address byte leads each transfer and MISO is clocked along with it, so both wires
        // carry one byte more than the data.
        ASSERT_EQ(out.size(), data.size() + 1);
        ASSERT_EQ(in.size(), data.size() + 1);
        // The SX1276 takes the top bit of the address byte as the write flag: a write to 0x01 goes
        // out as 81, a read of it as 01.
        EXPECT_EQ(out[0], hex2(addr | (write ? 0x80 : 0)));
        // The data is on MOSI in a write and on MISO in a read. What the other wire carries
        // meanwhile is not compared.
        const std::vector<std::string>& carried = write ? out : in;
        EXPECT_EQ(std::vector<std::string>(carried.begin() + 1, carried.end()), data);
    }
}

// Folds the decoder's flat list of annotations into transactions and compares them one to one with
// the trace's i2c entries, which are probes, register writes or register reads.
TEST(VcdWaveforms, TheI2cDecoderGivesTheAltimetersTransactions) {
    NEEDS("sigrok-cli");
    Folder dir;
    ASSERT_EQ(shell(linksim("--for 3s --vcd " + dir / "p.vcd" + " --trace " + dir / "trace.jsonl" +
                            " --altimeter pelmora=300.5,20" + boards({"pelmora"})))
                  .status,
              0);
    // The decoder's transactions, Start to Stop: the address and its answer,
    // the bytes written, the bytes read.
    struct Transaction {
        std::string address, ack;
        std::vector<unsigned> written, read;
        bool repeated = false;
    };
    std::vector<Transaction> decoded_transactions;
    Transaction t;
    std::string last;
    for (const std::string& a : decoded(dir / "p.vcd", "i2c:scl=SCL:sda=SDA", "i2c=addr-data")) {
        // Only a plain Start empties the transaction. A repeated one leaves it as it is, so that
        // the register address written before it and the bytes read after it stay together.
        if (a == "Start") t = Transaction{};
        if (a == "Start repeat") t.repeated = true;
        if (a.rfind("Address write: ", 0) == 0 && t.address.empty()) t.address = a.substr(15);
        if (a.rfind("Data write: ", 0) == 0) t.written.push_back(from_hex(a.substr(12)));
        if (a.rfind("Data read: ", 0) == 0) t.read.push_back(from_hex(a.substr(11)));
        // Only the answer straight after the write address counts, which is why last is kept; the
        // ACKs of data bytes and of the read address are passed over.
        if ((a == "ACK" || a == "NACK") && last.rfind("Address write: ", 0) == 0 && t.ack.empty()) t.ack = a;
        if (a == "Stop") decoded_transactions.push_back(t);
        last = a;
    }
    const std::vector<json> traced = trace_of(dir / "trace.jsonl", "pelmora", "i2c");
    ASSERT_GE(traced.size(), 10u);
    ASSERT_EQ(decoded_transactions.size(), traced.size());
    for (std::size_t i = 0; i < traced.size(); ++i) {
        const json& e = traced[i];
        const Transaction& d = decoded_transactions[i];
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(d.address, hex2(from_hex(e["address"].get<std::string>())));
        EXPECT_EQ(d.ack, e["ack"] ? "ACK" : "NACK");
        const std::string op = e["op"];
        // A probe is the address and its answer alone, so no register or value follows to be
        // compared.
        if (op == "probe") {
            EXPECT_TRUE(d.written.empty() && d.read.empty());
            continue;
        }
        ASSERT_FALSE(d.written.empty());
        // The first byte written picks the register, in a read as in a write; the trace gives its
        // name, so the device model's own table translates it.
        EXPECT_EQ(sim::Mpl3115a2::reg_name(std::uint8_t(d.written[0])), e["reg"].get<std::string>());
        const unsigned value = from_hex(e["value"].get<std::string>());
        if (op == "write") {
            // The register address and one value.
            ASSERT_EQ(d.written.size(), 2u);
            EXPECT_EQ(d.written[1], value);
            EXPECT_TRUE(d.read.empty());
        } else {
            EXPECT_TRUE(d.repeated);  // a register read: address, repeated START, read address
            ASSERT_FALSE(d.read.empty());
            // Only the last byte read is held against the traced value, so a longer read is
            // accepted.
            EXPECT_EQ(d.read.back(), value);
        }
    }
}

TEST(VcdWaveforms, GtkwaveReadsTheFileOfEveryBoardsDefaultWires) {
    NEEDS("vcd2fst");
    Folder dir;
    ASSERT_EQ(shell(linksim("--for 2s --vcd " + dir / "all.vcd" + boards({"halvyn", "corvel"}))).status, 0);
    const std::string vcd = slurp(dir / "all.vcd");
    for (const char* scope : {"$scope module halvyn $end", "$scope module corvel $end"})
        EXPECT_NE(vcd.find(scope), std::string::npos) << scope;
    for (const char* wire : {"U1TX", "U2RX", "SCK", "MOSI", "MISO", "NSS", "NRESET", "SCL", "SDA"}) {
        std::size_t n = 0;
        // The space before the name and the " $end" after it keep a longer name that ends or
        // begins alike from counting. Two are expected, one for each board.
        for (std::size_t at = vcd.find(std::string(" ") + wire + " $end"); at != std::string::npos;
             at = vcd.find(std::string(" ") + wire + " $end", at + 1))
            ++n;
        EXPECT_EQ(n, 2u) << wire;
    }
    EXPECT_EQ(vcd.find("$var wire 2"), std::string::npos);  // one-bit wires only
    const Shell r = shell("vcd2fst '" + dir / "all.vcd" + "' '" + dir / "all.fst" + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((dir / "all.fst").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
}

TEST(VcdWaveforms, AWindowAndASizeLimitBoundTheFile) {
    Folder dir;
    ASSERT_EQ(shell(linksim("--for 4s --vcd " + dir / "w.vcd" + " --vcd-from 1s --vcd-until 2500ms" +
                            boards({"halvyn", "corvel"})))
                  .status,
              0);
    std::vector<unsigned long long> stamps;
    for (const std::string& l : lines_of(slurp(dir / "w.vcd")))
        if (!l.empty() && l[0] == '#') stamps.push_back(std::stoull(l.substr(1)));
    ASSERT_GE(stamps.size(), 3u);
    // In nanoseconds: 1 s and 2500 ms. The file has a stamp at both ends of the window exactly.
    EXPECT_EQ(stamps.front(), 1000000000ull);
    EXPECT_EQ(stamps.back(), 2500000000ull);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    // Sorted with no equal neighbours means strictly rising: a time is stamped once, with all its
    // changes under it.
    EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());

    const Shell full = shell(linksim("--for 60s --vcd " + dir / "big.vcd" + " --vcd-limit 1" +
                                     boards({"halvyn", "corvel"}) + " 2>&1"));
    // Reaching the limit is reported but is no error: the run still exits with 0.
    EXPECT_EQ(full.status, 0);
    EXPECT_NE(full.out.find("linksim: the VCD has reached its size limit, 1000000 bytes (--vcd-limit), at "),
              std::string::npos)
        << full.out;
    const std::string big = slurp(dir / "big.vcd");
    EXPECT_LE(big.size(), 1000000u);
    // The file has to come close to the limit, so stopping far too early fails as well; the
    // newline at the end shows that the last line was not cut.
    EXPECT_GT(big.size(), 900000u);
    EXPECT_EQ(big.back(), '\n');
}

// A VCD as (time, identifier, level) changes, the $dumpvars at its time.
struct Change {
    unsigned long long t;
    std::string id;
    char level;
    // Needed for EXPECT_EQ on whole vectors of changes.
    bool operator==(const Change& o) const { return t == o.t && id == o.id && level == o.level; }
};
// Reads one-character levels only, as in "1!" for wire "!" going high. Lines that start with $ are
// skipped, but the levels between $dumpvars and its $end are kept, at the stamp before them.
std::vector<Change> changes_of(const std::string& vcd) {
    std::vector<Change> out;
    unsigned long long t = 0;
    for (const std::string& l : lines_of(vcd)) {
        if (l.empty() || l[0] == '$') continue;
        if (l[0] == '#') {
            t = std::stoull(l.substr(1));
            continue;
        }
        out.push_back({t, l.substr(1), l[0]});
    }
    return out;
}

TEST(VcdWaveforms, AWindowLaterInTheRunShowsWhatTheWholeRunShowsThere) {
    Folder dir;
    const std::string run = " --for 4s" + boards({"halvyn", "corvel"});
    ASSERT_EQ(shell(linksim("--vcd " + dir / "all.vcd" + run)).status, 0);
    ASSERT_EQ(shell(linksim("--vcd " + dir / "w.vcd" + " --vcd-from 2500ms --vcd-until 3500ms" + run)).status,
              0);
    const unsigned long long from = 2500000000ull, until = 3500000000ull;
    // The whole run's levels at 2.5 s, then its changes up to 3.5 s.
    std::map<std::string, char> at_from;
    std::vector<Change> expected;
    for (const Change& c : changes_of(slurp(dir / "all.vcd"))) {
        // A change at 2.5 s exactly belongs to the opening levels, and a later change overwrites
        // an earlier one, leaving each wire's level at that moment. A change at 3.5 s exactly is
        // expected nowhere: the window's end is exclusive.
        if (c.t <= from) {
            at_from[c.id] = c.level;
        } else if (c.t < until) {
            expected.push_back(c);
        }
    }
    std::vector<Change> window = changes_of(slurp(dir / "w.vcd"));
    std::map<std::string, char> dumped;
    std::size_t i = 0;
    // The window's entries stamped 2.5 s are its opening levels; i stops at the first later one,
    // and the rest has to equal the whole run's changes in order.
    for (; i < window.size() && window[i].t == from; ++i) dumped[window[i].id] = window[i].level;
    EXPECT_EQ(dumped, at_from);
    EXPECT_EQ(std::vector<Change>(window.begin() + std::ptrdiff_t(i), window.end()), expected);
    // Makes sure that the stretch compared was a busy one and not two empty lists.
    EXPECT_GE(expected.size(), 100u);
}

// name becomes part of the test's name, where GoogleTest allows no spaces or punctuation; options
// go on the command line as they are, and message has to appear somewhere in the output.
struct RefusedCase {
    const char* name;
    const char* options;
    const char* message;
};
class VcdOptions : public testing::TestWithParam<RefusedCase> {};

TEST_P(VcdOptions, AreRefusedWithWhatIsWrong) {
    const RefusedCase& c = GetParam();
    // Standard error is joined in, so the message is found on either stream. The status has to be
    // exactly 2, so a failure with another status doesn't pass as a refusal.
    const Shell r =
        shell(linksim(std::string("--for 1s --vcd /dev/null ") + c.options + boards({"halvyn"}) + " 2>&1"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, VcdOptions,
    testing::Values(
        RefusedCase{"UnknownSignal", "--vcd-signals halvyn.TXD", "--vcd-signals: 'halvyn.TXD': no signal"},
        RefusedCase{"UnknownBoard", "--vcd-signals corvel.*",
                    "--vcd-signals: 'corvel.*': there is no board called 'corvel'"},
        RefusedCase{"EmptyWindow", "--vcd-from 2s --vcd-until 1s",
                    "--vcd-until: the VCD would end before it starts"},
        RefusedCase{
            "TwoStreamsOnStandardOutput", "--pcap - --air-log -",
            "--pcap -: standard output already carries the air log (--air-log -); give the capture a file"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
