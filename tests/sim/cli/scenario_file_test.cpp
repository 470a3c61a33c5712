// Scenario files: snippets read into the run's description, snippets refused
// with the line and the reason, and the example scenarios.
#include "sim/cli/scenario_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim/run/expectations.h"

namespace {

using sim::Event;
using sim::InjectSpec;
using sim::ScenarioError;
using sim::ScenarioFile;

// The snippets are handed to the parser as text together with this name, which then shows up in
// two places: at the start of messages (scen/run.toml:5: ...) and, by its folder, in front of
// relative paths, so a.hex becomes scen/a.hex.
const char* const PATH = "scen/run.toml";  // relative paths start in scen/

// %g gives six significant digits and drops trailing zeros, so 1200.0 prints as 1200, -1.5e2 as
// -150 and 48.1173 unchanged. Two values that differ after the sixth digit print alike, so an
// expected text cannot tell them apart.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Two lower-case digits a byte, with the leading zero kept, so that the bytes 00 ff a5 read 00ffa5
// and the text can be split back into bytes without doubt. The buffer holds two digits and the
// terminating zero. An empty vector gives an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (const auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// What an air event changes. Both fields are optional, and a field is printed when it was given,
// even as 0: an event with corrupt = 0 prints corrupt=0, while one that leaves loss out prints
// nothing for it. The overload for the run's settings differs, as it compares with the defaults
// and so hides a 0.
std::string air(const sim::AirChange& a) {
    std::string out;
    if (a.loss) out += " loss=" + num(*a.loss);
    if (a.corrupt) out += " corrupt=" + num(*a.corrupt);
    return out;
}

// The air's settings where they differ from a clean channel's (loss 0,
// corrupt 0, seed 1).
std::string air(const sim::AirSettings& a) {
    std::string out;
    if (a.loss != 0) out += " loss=" + num(a.loss);
    if (a.corrupt != 0) out += " corrupt=" + num(a.corrupt);
    if (a.seed != 1) out += " seed=" + std::to_string(a.seed);
    return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added to Event::Kind. The question mark is reached by a value without a case. The
// words are part of the expected texts in GOOD, so changing one means changing those too.
const char* kind_name(Event::Kind k) {
    switch (k) {
        case Event::Kind::RadioAbsent:
            return "radio-absent";
        case Event::Kind::RadioPresent:
            return "radio-present";
        case Event::Kind::RadioPowerCycle:
            return "radio-power-cycle";
        case Event::Kind::RadioSpiGlitch:
            return "radio-spi-glitch";
        case Event::Kind::GpsUnplug:
            return "gps-unplug";
        case Event::Kind::GpsPlug:
            return "gps-plug";
        case Event::Kind::AltimeterAbsent:
            return "altimeter-absent";
        case Event::Kind::AltimeterPresent:
            return "altimeter-present";
        case Event::Kind::AltimeterPowerCycle:
            return "altimeter-power-cycle";
        case Event::Kind::AltimeterSet:
            return "altimeter-set";
        case Event::Kind::Inject:
            return "inject";
        case Event::Kind::Air:
            return "air";
        case Event::Kind::Move:
            return "move";
        case Event::Kind::Snapshot:
            return "snapshot";
    }
    return "?";
}

// Everything the reader produced, defaults left out, in one line.
std::string describe(const ScenarioFile& file) {
    const sim::RunSetup& f = file.setup;
    // An empty duration stands for a run without end. The fallback of value_or is not used, since
    // this branch is taken with a duration present. Times are counted in picoseconds: 1.5s prints
    // as 1500000000000.
    std::string out = !f.duration ? "forever" : "duration=" + std::to_string(f.duration.value_or(0));
    if (!f.pace.empty()) out += " pace=" + f.pace;
    if (!f.fast_forward) out += " no-fast-forward";
    if (!f.air_log.empty()) out += " air_log=" + f.air_log;
    if (!f.trace.empty()) out += " trace=" + f.trace;
    // A count or period of 0 means that the scenario did not set it, so it is left out like the
    // empty strings around it.
    if (f.snapshot_every) out += " snapshot_every=" + std::to_string(f.snapshot_every);
    if (!f.snapshot_to.empty()) out += " snapshot_to=" + f.snapshot_to;
    if (f.snapshots_keep) out += " snapshots_keep=" + std::to_string(f.snapshots_keep);
    // air() starts its text with a space of its own, which is why the expected texts have one
    // after the colon: air: loss=0.25 corrupt=1 seed=42.
    if (const std::string a = air(f.air); !a.empty()) out += " air:" + a;
    // An unset model is told apart from one named in the scenario, so nothing is printed for a run
    // that leaves channel out. For log-distance the four parameters follow in the order d0, pl0,
    // n, sigma, defaults included: log-distance:n=2.5,sigma=3.57 prints as 40,127.41,2.5,3.57,
    // where the first two come from the defaults.
    if (f.air.channel.model) {
        const auto& c = f.air.channel;
        out += std::string(" channel=") + sim::channel_model_name(*c.model);
        if (c.model == sim::ChannelSettings::Model::LogDistance)
            out += ":" + num(c.log_distance.d0_m) + "," + num(c.log_distance.pl0_db) + "," +
                   num(c.log_distance.n) + "," + num(c.log_distance.sigma_db);
    }
    // Goursaud is what a scenario gets without an isolation key, so it counts as a default and
    // only another choice is printed.
    if (f.air.channel.isolation != sim::Isolation::Goursaud)
        out += std::string(" isolation=") + sim::isolation_name(f.air.channel.isolation);
    // Boards keep the order of the scenario, whether they were written as [[board]] tables or as
    // one array of inline tables.
    for (const auto& b : f.boards) {
        out += "; board " + b.name + " image=" + b.image;
        // The presence test uses the plain source, but the printed text is the source joined with
        // its sentence order: gps = "model" with gps_order = "gga-first" prints as
        // gps=model,order=gga-first. That is the same text as when the order is written into the
        // source itself.
        if (!b.gps_text.empty()) out += " gps=" + b.gps_source_text();
        if (!b.altimeter.present) out += " altimeter=absent";
        // Metres and celsius are set independently, and a value of 0 is still a value: celsius =
        // 0.0 prints as celsius=0, whereas a key that was not given prints nothing.
        if (b.altimeter.metres) out += " metres=" + num(*b.altimeter.metres);
        if (b.altimeter.celsius) out += " celsius=" + num(*b.altimeter.celsius);
        if (b.altimeter.follows_gps) out += " follows-gps";
        if (b.radio_absent) out += " radio=absent";
        if (!b.console.destination.empty()) out += " console=" + b.console.destination;
        if (b.console.baud) out += " baud=" + num(*b.console.baud);
        if (b.clock_ppm) out += " ppm=" + num(*b.clock_ppm);
        if (b.position)
            out += " position=" + num(b.position->lat_deg) + "," + num(b.position->lon_deg) + "," +
                   num(b.position->alt_m);
        // Unlike the optional fields above, the gain is a plain number, so a gain written as 0
        // cannot be told from one left out.
        if (b.antenna_gain_dbi != 0) out += " gain=" + num(b.antenna_gain_dbi);
    }
    // Events are printed in the order in which the reader stored them, not sorted again here. The
    // expected text therefore also checks the reader's sorting, including which of two events at
    // the same time comes first.
    for (const auto& e : f.events) {
        out += "; event " + std::to_string(e.time) + " " + kind_name(e.kind);
        // Air, inject and snapshot events act on the whole run and have no board, so the name is
        // left out for them.
        if (!e.board.empty()) out += " board=" + e.board;
        if (e.metres) out += " metres=" + num(*e.metres);
        if (e.celsius) out += " celsius=" + num(*e.celsius);
        // The payload and crc are printed for this kind alone; on other events the inject member
        // carries nothing that the scenario said.
        if (e.kind == Event::Kind::Inject) {
            // The array is indexed by the enumerator's number, so its words have to stand in the
            // order of InjectSpec::Crc, and a value added to that enum needs a word here as well.
            const char* crc[] = {"none", "good", "bad"};
            out += " payload=" + hex(e.inject.payload) + " crc=" + crc[int(e.inject.crc)];
        }
        // Called for each event without a check of its kind: with neither loss nor corrupt set it
        // returns an empty string.
        out += air(e.air);
        // The off time and the read count are tied to their kinds because they have a value even
        // when the scenario names none. The plain word "power-cycle" gives off=50000000000, which
        // is 50 ms, and "spi-glitch" gives reads=1; the table forms replace these, as { spi_glitch
        // = 3 } gives reads=3.
        if (e.kind == Event::Kind::RadioPowerCycle) out += " off=" + std::to_string(e.power_off);
        if (e.kind == Event::Kind::RadioSpiGlitch) out += " reads=" + std::to_string(e.glitch_reads);
        if (e.kind == Event::Kind::Move)
            out += " at=" + num(e.position.lat_deg) + "," + num(e.position.lon_deg) + "," +
                   num(e.position.alt_m);
    }
    // The expectation is shown twice over: as the wording that sim::expectation_text makes of it,
    // and as the window in picoseconds that it was read into. Having both catches a text that says
    // one time while the window holds another.
    for (const auto& e : f.expectations) {
        out += "; expect " + e.where + " " + sim::expectation_text(e);
        // A missing until prints as end, meaning that the window is open up to the end of the run.
        // A window given with by starts at 0, so by = "15s" prints [0, 15000000000000].
        out += " [" + std::to_string(e.from) + ", " + (e.until ? std::to_string(*e.until) : "end") + "]";
    }
    return out;
}

// One run with board a, to which a snippet adds keys (of the board, or
// later tables).
const std::string RUN = "duration = \"20s\"\n[[board]]\nname = \"a\"\nimage = \"a.hex\"\n";
// How describe prints the 20 s of RUN, in picoseconds: 20 * 10^12. Cases that bring their own
// duration line write the number out instead.
const std::string SEC20 = "duration=20000000000000";
// How describe prints the board of RUN, its image path already joined to the folder of PATH. It
// starts with the semicolon, so run settings can be put between SEC20 and this and board keys can
// be added after it.
const std::string BOARD_A = "; board a image=scen/a.hex";

// One snippet that must be accepted, with the complete line that describe has to make of it.
struct Good {
    const char* name;
    std::string text;
    std::string expected;
};

// googletest prints the parameter of a failing case through this overload, found by
// argument-dependent lookup. Without it the output would be a dump of the struct's bytes.
void PrintTo(const Good& g, std::ostream* os) { *os << g.name; }

class GoodSnippet : public testing::TestWithParam<Good> {};

// The comparison is with the whole line, so a snippet that sets the right key and also changes
// something else describe prints fails too. A refusal is caught to show the reader's message, with
// the line in the snippet, as the reason for the failure.
TEST_P(GoodSnippet, ReadsAs) {
    try {
        EXPECT_EQ(describe(sim::parse_scenario(GetParam().text, PATH)), GetParam().expected);
    } catch (const ScenarioError& e) {
        FAIL() << e.what();
    }
}

// RUN.substr(17) drops the first line of RUN, duration = "20s" with its newline being 17
// characters, so that a case can put its own duration or run settings first; changing that line
// means changing the 17. RUN, SEC20 and BOARD_A have to stay above this table, as objects at
// namespace scope are initialised in the order of their definitions. In InjectEscapesAndHex the
// text decodes to 41 09 42 22 5c, then c3a9 for U+00E9 and f09f9880 for U+1F600, while the
// single-quoted C:\path keeps its backslash, 5c.
const Good GOOD[] = {
    {"Minimal", RUN, SEC20 + BOARD_A},
    {"RunSettings",
     "duration = \"1.5s\"\npace = \"fast\"\nfast_forward = false\nair_log = \"air.jsonl\"\ntrace = \"-\"\n"
     "[[board]]\nname = \"a\"\nimage = \"/abs/a.hex\"\n",
     "duration=1500000000000 pace=fast no-fast-forward air_log=scen/air.jsonl trace=-; board a "
     "image=/abs/a.hex"},
    {"Forever", "forever = true\n[[board]]\nname = \"a\"\nimage = \"a.hex\"\n", "forever" + BOARD_A},
    {"AirSettings", "duration = \"20s\"\n[air]\nloss = 0.25\ncorrupt = 1\nseed = 0x2A\n" + RUN.substr(17),
     SEC20 + " air: loss=0.25 corrupt=1 seed=42" + BOARD_A},
    {"EveryBoardKey",
     RUN + "gps = \"flight:48.1173,11.5167,545,5,3000,60,6\"\naltimeter = { celsius = -12.5 }\n"
           "altimeter_follows_gps = true\nradio = \"absent\"\nconsole = \"pty\"\nconsole_baud = 57_600\n"
           "clock_ppm = -1.5e2\n",
     SEC20 + BOARD_A +
         " gps=flight:48.1173,11.5167,545,5,3000,60,6 celsius=-12.5 follows-gps radio=absent console=pty "
         "baud=57600 "
         "ppm=-150"},
    {"AltimeterRangeEnds", RUN + "altimeter = { metres = -698, celsius = 85 }\n",
     SEC20 + BOARD_A + " metres=-698 celsius=85"},
    {"AltimeterAbsent", RUN + "altimeter = \"absent\"\nradio = \"present\"\n",
     SEC20 + BOARD_A + " altimeter=absent"},
    {"AltimeterByDottedKeys", RUN + "altimeter.metres = 11000\naltimeter . \"celsius\" = 0.0\n",
     SEC20 + BOARD_A + " metres=11000 celsius=0"},
    {"AltimeterAsSubTable", RUN + "[board.altimeter]\nmetres = 300\n", SEC20 + BOARD_A + " metres=300"},
    {"GpsCaptureRelative", RUN + "gps = \"loop:caps/day.nmea\"\nconsole = \"out/a.txt\"\n",
     SEC20 + BOARD_A + " gps=loop:scen/caps/day.nmea console=scen/out/a.txt"},
    {"GpsKeywordsAndDevicesKept",
     RUN + "gps = \"model:1,2,3\"\n[[board]]\nname = \"b\"\nimage = \"b.hex\"\n"
           "gps = \"/dev/ttyUSB0\"\n[[board]]\nname = \"c\"\nimage = \"c.hex\"\ngps = \"pty\"\n",
     SEC20 + BOARD_A +
         " gps=model:1,2,3; board b image=scen/b.hex gps=/dev/ttyUSB0; board c image=scen/c.hex gps=pty"},
    {"GpsOrderNamed", RUN + "gps_order = \"gga-first\"\ngps = \"model\"\naltimeter_follows_gps = true\n",
     SEC20 + BOARD_A + " gps=model,order=gga-first follows-gps"},
    {"GpsOrderList", RUN + "gps = \"flight:45,7\"\ngps_order = \"GGA+rmc\"\n",
     SEC20 + BOARD_A + " gps=flight:45,7,order=GGA+rmc"},
    {"GpsOrderInTheSource", RUN + "gps = \"model:1,2,3,order=gga-first\"\naltimeter_follows_gps = true\n",
     SEC20 + BOARD_A + " gps=model:1,2,3,order=gga-first follows-gps"},
    {"EventsSortedStable",
     RUN + "gps = \"model\"\n"
           "[[event]]\nat = \"12s\"\nboard = \"a\"\naltimeter = { metres = 1200.0 }\n"
           "[[event]]\nat = \"5s\"\nboard = \"a\"\nradio = \"absent\"\n"
           "[[event]]\nat = \"5000ms\"\nboard = \"a\"\nradio = \"present\"\n"
           "[[event]]\nat = \"250us\"\nboard = \"a\"\ngps = \"unplug\"\n"
           "[[event]]\nat = \"0.5\"\nboard = \"a\"\ngps = \"plug\"\n"
           "[[event]]\nat = \"19s\"\nboard = \"a\"\naltimeter = \"absent\"\n"
           "[[event]]\nat = \"19.5s\"\nboard = \"a\"\naltimeter = \"present\"\n"
           "[[event]]\nat = \"19.75s\"\nboard = \"a\"\naltimeter = \"power-cycle\"\n"
           "[[event]]\nat = \"4s\"\nair = { loss = 0.5, corrupt = 0.125 }\n",
     SEC20 + BOARD_A + " gps=model; event 250000000 gps-unplug board=a; event 500000000000 gps-plug board=a" +
         "; event 4000000000000 air loss=0.5 corrupt=0.125; event 5000000000000 radio-absent board=a" +
         "; event 5000000000000 radio-present board=a; event 12000000000000 altimeter-set board=a "
         "metres=1200" +
         "; event 19000000000000 altimeter-absent board=a; event 19500000000000 altimeter-present board=a" +
         "; event 19750000000000 altimeter-power-cycle board=a"},
    {"RadioFaults",
     RUN + "[[event]]\nat = \"1s\"\nboard = \"a\"\nradio = \"power-cycle\"\n"
           "[[event]]\nat = \"2s\"\nboard = \"a\"\nradio = { power_cycle = \"250us\" }\n"
           "[[event]]\nat = \"3s\"\nboard = \"a\"\nradio = \"spi-glitch\"\n"
           "[[event]]\nat = \"4s\"\nboard = \"a\"\nradio = { spi_glitch = 3 }\n",
     SEC20 + BOARD_A + "; event 1000000000000 radio-power-cycle board=a off=50000000000" +
         "; event 2000000000000 radio-power-cycle board=a off=250000000" +
         "; event 3000000000000 radio-spi-glitch board=a reads=1" +
         "; event 4000000000000 radio-spi-glitch board=a reads=3"},
    {"LongDurations",
     "duration = \"1h\"\n" + RUN.substr(17) + "[[event]]\nat = \"2m\"\nboard = \"a\"\nradio = \"absent\"\n" +
         "[[event]]\nat = \"3min\"\nair = { corrupt = 0 }\n",
     "duration=3600000000000000" + BOARD_A + "; event 120000000000000 radio-absent board=a" +
         "; event 180000000000000 air corrupt=0"},
    {"InjectEscapesAndHex",
     RUN + "[[event]]\nat = \"1s\"\ninject = { text = \"A\\tB\\\"\\\\\\u00e9\\U0001F600\", crc = \"bad\" }\n"
           "[[event]]\nat = \"2s\"\ninject = { hex = \"00fFa5\", crc = \"none\" }\n"
           "[[event]]\nat = \"3s\"\ninject = { text = 'C:\\path' }\n",
     SEC20 + BOARD_A + "; event 1000000000000 inject payload=410942225cc3a9f09f9880 crc=bad" +
         "; event 2000000000000 inject payload=00ffa5 crc=none; event 3000000000000 inject "
         "payload=433a5c70617468 crc=good"},
    {"BoardsAsMultiLineArray",
     "duration = \"20s\"\nboard = [  # two boards\n  { name = \"a\", image = \"a.hex\" },\n\n"
     "  # the second\n  { name = \"b\", image = \"b.hex\", radio = \"absent\" },\n]\n",
     SEC20 + BOARD_A + "; board b image=scen/b.hex radio=absent"},
    {"Expectations",
     RUN + "[[board]]\nname = \"b\"\nimage = \"b.hex\"\n"
           "[[expect]]\nboard = \"a\"\nconsole_contains = \"GPS \\\"x\\\"\"\nby = \"15s\"\n"
           "[[expect]]\nconsole_matches = \"^Alt: [0-9]+$\"\nboard = \"b\"\nfrom = \"2s\"\nuntil = \"3s\"\n"
           "[[expect]]\nboard = \"b\"\nconsole_never_matches = \"CRC\"\nfrom = \"10s\"\n"
           "[[expect]]\nreceived_at_least = 3\nboard = \"b\"\nuntil = \"500ms\"\n"
           "[[expect]]\nreceived_at_most = 0\nboard = \"a\"\n"
           "[[expect]]\non_air_matches = \"^\\\\$\"\n"
           "[[expect]]\non_air_never_matches = \"x\"\nboard = \"a\"\nby = \"20s\"\n"
           "[[expect]]\nno_diagnostics = true\nboard = \"b\"\n"
           "[[expect]]\nnever_reset = true\nboard = \"a\"\n",
     SEC20 + BOARD_A + "; board b image=scen/b.hex" +
         "; expect scen/run.toml:8 console_contains \"GPS \\\"x\\\"\" on a by 15s [0, 15000000000000]" +
         "; expect scen/run.toml:12 console_matches \"^Alt: [0-9]+$\" on b from 2s until 3s [2000000000000, "
         "3000000000000]" +
         "; expect scen/run.toml:17 console_never_matches \"CRC\" on b from 10s [10000000000000, end]" +
         "; expect scen/run.toml:21 received_at_least 3 on b until 500ms [0, 500000000000]" +
         "; expect scen/run.toml:25 received_at_most 0 on a [0, end]" +
         "; expect scen/run.toml:28 on_air_matches \"^\\\\$\" [0, end]" +
         "; expect scen/run.toml:30 on_air_never_matches \"x\" from a by 20s [0, 20000000000000]" +
         "; expect scen/run.toml:34 no_diagnostics on b [0, end]" +
         "; expect scen/run.toml:37 never_reset on a [0, end]"},
    {"Snapshots",
     "snapshot_every = \"30s\"\nsnapshot_to = \"snaps\"\nsnapshots_keep = 3\n" + RUN +
         "[[event]]\nat = \"5s\"\nsnapshot = true\n",
     "duration=20000000000000 snapshot_every=30000000000000 snapshot_to=scen/snaps snapshots_keep=3" +
         BOARD_A + "; event 5000000000000 snapshot"},
    {"MultiLineString", RUN + "console = \"\"\"x\"\"\"\n", SEC20 + BOARD_A + " console=scen/x"},
    {"ChannelPositionGainAndMove",
     "channel = \"log-distance:n=2.5,sigma=3.57\"\nisolation = \"croce\"\n" + RUN +
         "position = \"48.1173,11.5167,547\"\nantenna_gain_dbi = -2.5\n"
         "[[event]]\nat = \"3s\"\nboard = \"a\"\nposition = \"-33.9,151.2,-10\"\n",
     SEC20 + " channel=log-distance:40,127.41,2.5,3.57 isolation=croce" + BOARD_A +
         " position=48.1173,11.5167,547 gain=-2.5; event 3000000000000 move board=a at=-33.9,151.2,-10"},
    {"FreeSpaceChannel", "channel = \"free-space\"\n" + RUN + "gps = \"model\"\n",
     SEC20 + " channel=free-space" + BOARD_A + " gps=model"},
    {"QuotedKeysCommentsAndCrLf",
     "# a run\r\n\"duration\" = \"20s\" # twenty seconds\r\n\r\n[[ board ]]  # first\r\n'name' = \"a\"\r\n"
     "\t\"image\"\t=\t\"a.hex\"\r\nconsole = \"-\"",
     SEC20 + BOARD_A + " console=-"},
    // Any UTF-8 in comments and strings, the characters toml++'s whitespace
    // lookup fails on too (U+00E9, U+3001, U+FC7F), a BOM first.
    {"UnicodeInCommentsAndStrings",
     "\xEF\xBB\xBF# Station \xC3\xA9t\xC3\xA9, \xE3\x80\x81 \xEF\xB1\xBF \xF0\x9F\x9B\xB0\n"
     "duration = \"20s\" # \xC3\xBC\n[[board]]\nname = \"a\"\nimage = '\xC3\xA9\xEF\xB1\xBF.hex'\n"
     "console = \"\"\"-\"\"\"\n",
     SEC20 + "; board a image=scen/\xC3\xA9\xEF\xB1\xBF.hex console=-"},
    // Quotes inside a bare word are the word's; a line-ending backslash
    // before a character toml++ reads safely.
    {"MultiLineStringAfterLineEndingBackslash", "duration = \"\"\"2\\\n   0s\"\"\"\n" + RUN.substr(17),
     SEC20 + BOARD_A},
};
// The last argument names the tests after their cases. googletest accepts letters, digits and
// underscores in such a name and needs it to be unique within the suite, which a new entry in the
// table has to respect.
INSTANTIATE_TEST_SUITE_P(ScenarioFile, GoodSnippet, testing::ValuesIn(GOOD),
                         [](const testing::TestParamInfo<Good>& p) { return std::string(p.param.name); });

// One snippet that must be refused. The message is compared as a fragment, which leaves a case
// free to stop before a long list of accepted words, but it should start with the file and line,
// since a wrong line is what a user would notice first.
struct Bad {
    const char* name;
    std::string text;
    std::string message;  // a fragment of it, with the file and line
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class BadSnippet : public testing::TestWithParam<Bad> {};

// The result is kept in a variable so that a snippet accepted by mistake is reported with what it
// was read as. Just ScenarioError counts as a refusal; an exception of another type, such as one
// from the TOML library passed on unchanged, fails the test.
TEST_P(BadSnippet, IsRefused) {
    try {
        const ScenarioFile f = sim::parse_scenario(GetParam().text, PATH);
        FAIL() << "accepted as: " << describe(f);
    } catch (const ScenarioError& e) {
        // find gives npos when the fragment is absent. The full message is printed then, so the
        // difference can be seen without running the case by hand.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

const std::string EV = RUN + "[[event]]\n";   // an event at line 6
const std::string EX = RUN + "[[expect]]\n";  // an expectation at line 5

const Bad BAD[] = {
    // the channel and positions
    {"ChannelUnknown", "channel = \"two-ray\"\n" + RUN,
     "scen/run.toml:1: channel: 'two-ray' is not a channel model (ideal, free-space, or log-distance"},
    {"ChannelParameterOutOfRange", "channel = \"log-distance:n=0\"\n" + RUN,
     "scen/run.toml:1: channel: log-distance: n = '0' is not a number in more than 0, at most 10"},
    {"ChannelParameterUnknown", "channel = \"log-distance:exp=3\"\n" + RUN,
     "scen/run.toml:1: channel: log-distance: 'exp=3' is not KEY=VALUE with a key of d0, pl0, n, sigma"},
    {"ChannelParameterTwice", "channel = \"log-distance:n=3,n=2\"\n" + RUN,
     "scen/run.toml:1: channel: log-distance: n is given twice"},
    {"FreeSpaceParameters", "channel = \"free-space:n=3\"\n" + RUN,
     "scen/run.toml:1: channel: free-space takes no parameters"},
    {"IsolationUnknown", "isolation = \"ns3\"\n" + RUN,
     "scen/run.toml:1: isolation: 'ns3' is neither goursaud nor croce"},
    {"PositionNotThreeNumbers", RUN + "position = \"48.1,11.5\"\n",
     "scen/run.toml:5: board 'a': position: '48.1,11.5' is not a position (LAT,LON,ALT_M"},
    {"PositionLatitudeOutOfRange", RUN + "position = \"91,0,0\"\n",
     "scen/run.toml:5: board 'a': position: '91,0,0' is not a position (LAT,LON,ALT_M: degrees north -90 .. "
     "90"},
    {"PositionAsNumber", RUN + "position = 48.1\n",
     "scen/run.toml:5: board 'a': position: expected a string, not a float"},
    {"AntennaGainOutOfRange", RUN + "antenna_gain_dbi = 40\n",
     "scen/run.toml:5: board 'a': antenna_gain_dbi: 40 dBi is out of range (-20 .. 30 dBi)"},
    {"MoveBadPosition", EV + "at = \"1s\"\nboard = \"a\"\nposition = \"x,1,2\"\n",
     "scen/run.toml:8: position: 'x,1,2' is not a position"},
    {"MoveWithoutBoard", EV + "at = \"1s\"\nposition = \"1,1,2\"\n",
     "scen/run.toml:5: [[event]] with position needs board = NAME"},
    {"SnapshotNotTrue", EV + "at = \"1s\"\nsnapshot = false\n",
     "scen/run.toml:7: snapshot: expected true (a snapshot of the run at that time, into snapshot_to)"},
    {"SnapshotOfABoard", EV + "at = \"1s\"\nboard = \"a\"\nsnapshot = true\n",
     "scen/run.toml:7: snapshot is of the whole run, not of a board: drop board"},
    // TOML
    {"MissingEquals", "duration \"20s\"\n",
     "scen/run.toml:1: Error while parsing key-value pair: expected '='"},
    {"MissingValue", RUN + "gps =\n",
     "scen/run.toml:5: Error while parsing key-value pair: expected value, saw '\\n'"},
    {"UnquotedString", RUN + "console = stdout\n",
     "scen/run.toml:5: Error while parsing value: could not determine value type"},
    {"TwoValuesOnALine", RUN + "radio = \"absent\" console = \"-\"\n",
     "scen/run.toml:5: Error while parsing key-value pair: expected a comment or whitespace, saw 'c'"},
    {"UnterminatedString", RUN + "gps = \"model\n", "scen/run.toml:5: Error while parsing string"},
    {"UnknownEscape", RUN + "console = \"a\\qb\"\n",
     "scen/run.toml:5: Error while parsing string: unknown escape sequence '\\q'"},
    {"ShortUnicodeEscape", RUN + "console = \"\\u00e\"\n",
     "scen/run.toml:5: Error while parsing unicode scalar sequence: expected hex digit"},
    {"SurrogateEscape", RUN + "console = \"\\ud800\"\n",
     "scen/run.toml:5: Error while parsing unicode scalar sequence: unicode surrogates"},
    {"ControlCharacter", RUN + "console = \"a\x01\"\n",
     "scen/run.toml:5: Error while parsing string: unescaped control characters"},
    {"Date", RUN + "console = 1979-05-27\n",
     "scen/run.toml:5: board 'a': console: expected a string, not a date"},
    {"LeadingZero", RUN + "console_baud = 0600\n",
     "scen/run.toml:5: Error while parsing decimal integer: leading zeroes are prohibited"},
    {"DoubleUnderscore", RUN + "console_baud = 9__600\n",
     "scen/run.toml:5: Error while parsing decimal integer: underscores may only follow digits"},
    {"BadFloat", RUN + "clock_ppm = 1.\n", "scen/run.toml:5: Error while parsing floating-point"},
    {"IntegerOverflow", RUN + "clock_ppm = 9223372036854775808\n",
     "scen/run.toml:5: Error while parsing decimal integer: '9223372036854775808' is not representable in 64 "
     "bits"},
    {"InlineTableAcrossLines", RUN + "altimeter = { metres = 1,\n celsius = 2 }\n",
     "scen/run.toml:5: Error while parsing inline table: expected key or closing '}'"},
    {"InlineTableTrailingComma", RUN + "altimeter = { metres = 1, }\n",
     "scen/run.toml:5: Error while parsing inline table: expected key-value pair, saw closing '}' (dangling "
     "comma)"},
    {"UnterminatedArray", "duration = [1,\n2\n",
     "scen/run.toml:2: Error while parsing array: encountered end-of-file"},
    {"ArrayMissingComma", "duration = [1\n 2]\n",
     "scen/run.toml:2: Error while parsing array: expected comma or closing ']', saw '2'"},
    {"UnclosedHeader", "duration = \"1s\"\n[[board]\n", "scen/run.toml:2: Error while parsing table header"},
    {"DuplicateKey", "duration = \"1s\"\nduration = \"2s\"\n",
     "scen/run.toml:2: Error while parsing key-value pair: cannot redefine existing string 'duration'"},
    {"DuplicateKeyInBoard", RUN + "name = \"b\"\n",
     "scen/run.toml:5: Error while parsing key-value pair: cannot redefine existing string 'name'"},
    {"DuplicateTable", "duration = \"1s\"\n[air]\nloss = 0.1\n[air]\n",
     "scen/run.toml:4: Error while parsing table header: cannot redefine existing table 'air'"},
    {"TableThenArrayOfTables", "duration = \"1s\"\n[board]\n[[board]]\n",
     "scen/run.toml:3: Error while parsing table header: cannot redefine existing table 'board' as "
     "array-of-tables"},
    {"InlineTableExtended", RUN + "altimeter = { metres = 1 }\n[board.altimeter]\n",
     "scen/run.toml:6: Error while parsing table header: cannot redefine existing table 'board.altimeter'"},
    {"DottedKeyIntoValue", RUN + "gps = \"model\"\ngps.x = 1\n",
     "scen/run.toml:6: Error while parsing key-value pair: cannot redefine existing string as dotted "
     "key-value pair"},
    {"DottedTableReopened", RUN + "altimeter.metres = 1\n[board.altimeter]\n",
     "scen/run.toml:6: Error while parsing table header: cannot redefine existing table 'board.altimeter'"},
    {"TooDeep", "duration = " + std::string(300, '[') + "\n",
     "scen/run.toml:1: Error while parsing value: exceeded maximum nested value depth"},
    // run settings
    {"NoDuration", "[[board]]\nname = \"a\"\nimage = \"a.hex\"\n",
     "scen/run.toml: the run needs a duration (duration = \"20s\") or forever = true"},
    {"ForeverFalse", "forever = false\n[[board]]\nname = \"a\"\nimage = \"a.hex\"\n",
     "the run needs a duration"},
    {"DurationAndForever", "duration = \"1s\"\nforever = true\n",
     "scen/run.toml:2: forever = true and a duration"},
    {"DurationNotString", "duration = 20\n",
     "scen/run.toml:1: duration: expected a duration in quotes such as \"5s\", not an integer"},
    {"DurationBadUnit", "duration = \"20 s\"\n", "scen/run.toml:1: duration: '20 s' is not a duration"},
    {"DurationTwoDots", "duration = \"1.2.3s\"\n", "scen/run.toml:1: duration: '1.2.3s' is not a duration"},
    {"DurationTooLong", "duration = \"4000h\"\n", "scen/run.toml:1: duration: '4000h' is not a duration"},
    {"DurationZero", "duration = \"0ms\"\n",
     "scen/run.toml:1: duration: '0ms' is out of range (more than 0s)"},
    {"Pace", "duration = \"1s\"\npace = \"slow\"\n",
     "scen/run.toml:2: pace: 'slow' is neither realtime nor fast"},
    {"PaceArray", "duration = \"1s\"\npace = [1, 2.5, \"x\", true,\n]\n",
     "scen/run.toml:2: pace: expected a string, not an array"},
    {"FastForwardString", "duration = \"1s\"\nfast_forward = \"yes\"\n",
     "scen/run.toml:2: fast_forward: expected true or false, not a string"},
    {"AirLogEmpty", "duration = \"1s\"\nair_log = \"\"\n", "scen/run.toml:2: air_log: empty"},
    {"UnknownTopKey", "duration = \"1s\"\nboards = 2\n",
     "scen/run.toml:2: unknown key 'boards' at the top level (keys: duration,"},
    {"AirNotTable", "duration = \"1s\"\nair = 0.5\n",
     "scen/run.toml:2: air: expected a table ([air]), not a float"},
    {"AirUnknownKey", "duration = \"1s\"\n[air]\nlos = 0.5\n",
     "scen/run.toml:3: unknown key 'los' in [air] (keys: loss, corrupt, seed)"},
    {"AirLossRange", "duration = \"1s\"\n[air]\nloss = 1.5\n",
     "scen/run.toml:3: loss: 1.5 is out of range (0 .. 1)"},
    {"AirLossNan", "duration = \"1s\"\n[air]\nloss = nan\n", "scen/run.toml:3: loss: nan is out of range"},
    {"AirSeedNegative", "duration = \"1s\"\n[air]\nseed = -1\n",
     "scen/run.toml:3: seed: -1 is out of range (0 .. 9223372036854775807)"},
    {"AirSeedFloat", "duration = \"1s\"\n[air]\nseed = 1.0\n",
     "scen/run.toml:3: seed: expected an integer, not a float"},
    // boards
    {"NoBoard", "duration = \"1s\"\n", "scen/run.toml: no [[board]]"},
    {"BoardAsTable", "duration = \"1s\"\n[board]\nname = \"a\"\n",
     "scen/run.toml:2: board: expected [[board]] tables, not a table"},
    {"BoardWithoutName", "duration = \"1s\"\n[[board]]\nimage = \"a.hex\"\n",
     "scen/run.toml:2: [[board]] needs a name"},
    {"BoardBadName", "duration = \"1s\"\n[[board]]\nname = \"a b\"\n",
     "scen/run.toml:3: name: 'a b' is not a board name"},
    {"BoardCalledAir", "duration = \"1s\"\n[[board]]\nname = \"air\"\n",
     "scen/run.toml:3: name: 'air' is taken"},
    {"BoardsSameName", RUN + "[[board]]\nname = \"a\"\nimage = \"b.hex\"\n",
     "scen/run.toml:6: two boards are called 'a' (the other at line 2)"},
    {"BoardWithoutImage", "duration = \"1s\"\n[[board]]\nname = \"a\"\n",
     "scen/run.toml:2: board 'a': needs an image"},
    {"BoardUnknownKey", RUN + "colour = \"red\"\n",
     "scen/run.toml:5: unknown key 'colour' in [[board]] (keys: name, image,"},
    {"BoardRadio", RUN + "radio = false\n",
     "scen/run.toml:5: board 'a': radio: expected a string, not a boolean"},
    {"BoardRadioWord", RUN + "radio = \"off\"\n",
     "scen/run.toml:5: board 'a': radio: 'off' is neither absent nor present"},
    {"AltimeterWord", RUN + "altimeter = \"none\"\n",
     "scen/run.toml:5: board 'a': altimeter: 'none' is not an altimeter setting; accepted: absent, present, "
     "gps, "
     "or METRES,CELSIUS"},
    {"AltimeterNumber", RUN + "altimeter = 300\n",
     "scen/run.toml:5: board 'a': altimeter: expected \"absent\", \"present\", \"gps\" or { metres = .., "
     "celsius = .. }, not an integer"},
    {"AltimeterEmpty", RUN + "altimeter = {}\n",
     "scen/run.toml:5: board 'a': altimeter: give metres, celsius or both"},
    {"AltimeterTooHigh", RUN + "altimeter = { metres = 32767.5 }\n",
     "scen/run.toml:5: board 'a': altimeter: metres: 32767.5 m is out of range (-698 .. 32767 m)"},
    {"AltimeterTooCold", RUN + "altimeter = { celsius = -41 }\n",
     "scen/run.toml:5: board 'a': altimeter: celsius: -41 degC is out of range (-40 .. 85 degC)"},
    {"AltimeterUnknownKey", RUN + "altimeter = { feet = 3 }\n",
     "scen/run.toml:5: unknown key 'feet' in board 'a': altimeter"},
    {"FollowsWithoutGps", RUN + "altimeter_follows_gps = true\n",
     "scen/run.toml:5: board 'a': altimeter_follows_gps: the altitude would follow the trajectory of the "
     "built-in "
     "receiver (a GPS source model, model:... or flight:...), and the board has no GPS receiver"},
    {"FollowsCapture", RUN + "gps = \"day.nmea\"\naltimeter_follows_gps = true\n",
     "scen/run.toml:6: board 'a': altimeter_follows_gps: the altitude would follow the trajectory of the "
     "built-in "
     "receiver (a GPS source model, model:... or flight:...), not 'scen/day.nmea'"},
    {"FollowsAbsent", RUN + "gps = \"model\"\naltimeter = \"absent\"\naltimeter_follows_gps = true\n",
     "scen/run.toml:7: board 'a': altimeter_follows_gps: the altimeter follows the GPS, but it is absent"},
    {"FollowsWithMetres", RUN + "gps = \"model\"\naltimeter = { metres = 5 }\naltimeter_follows_gps = true\n",
     "scen/run.toml:7: board 'a': altimeter_follows_gps: the altitude comes from the GPS, and the altimeter "
     "is "
     "given one as well (5 m)"},
    {"GpsEmpty", RUN + "gps = \"\"\n", "scen/run.toml:5: board 'a': gps: empty"},
    {"GpsOrderWithoutGps", RUN + "gps_order = \"gga-first\"\n",
     "scen/run.toml:5: board 'a': gps_order: needs the built-in receiver (a GPS source model, model:... or "
     "flight:...); the board has no GPS receiver"},
    {"GpsOrderOnACapture", RUN + "gps = \"day.nmea\"\ngps_order = \"gga-first\"\n",
     "scen/run.toml:6: board 'a': gps_order: needs the built-in receiver (a GPS source model, model:... or "
     "flight:...); a capture, pty or serial device sends its sentences in its own order, and the board's GPS "
     "source is 'scen/day.nmea'"},
    {"GpsOrderName", RUN + "gps = \"model\"\ngps_order = \"fast\"\n",
     "scen/run.toml:6: board 'a': gps_order: sentence order 'fast': neither an order name nor a sentence "
     "type; accepted: rmc-first (RMC, VTG, GGA, GSA, GSV, GLL: u-blox M8, Quectel L76), gga-first (GGA, GSA, "
     "GSV, RMC, VTG, GLL: older SiRF-style receivers), or sentence types joined by + (GGA, RMC, VTG, GSA, "
     "GSV, GLL; such as GGA+RMC)"},
    {"GpsOrderType", RUN + "gps = \"model\"\ngps_order = \"GGA+ZDA\"\n",
     "scen/run.toml:6: board 'a': gps_order: sentence order 'GGA+ZDA': unknown sentence type 'ZDA'; "
     "accepted: rmc-first"},
    {"GpsOrderTwice", RUN + "gps = \"model,order=GGA\"\ngps_order = \"RMC\"\n",
     "scen/run.toml:6: board 'a': gps_order: the GPS source 'model,order=GGA' gives the order already; give "
     "it "
     "once"},
    {"GpsOrderNotAString", RUN + "gps = \"model\"\ngps_order = 2\n",
     "scen/run.toml:6: board 'a': gps_order: expected a string, not an integer"},
    {"BaudRange", RUN + "console_baud = 49\n",
     "scen/run.toml:5: board 'a': console_baud: 49 baud is out of range (50 .. 10000000 baud)"},
    {"ClockPpmRange", RUN + "clock_ppm = 50000\n",
     "scen/run.toml:5: board 'a': clock_ppm: 50000 ppm is out of range (-50000 .. 50000 ppm, both excluded)"},
    // events
    {"EventWithoutAt", EV + "board = \"a\"\nradio = \"absent\"\n", "scen/run.toml:5: [[event]] needs at"},
    {"EventAtNumber", EV + "at = 5\n", "scen/run.toml:6: at: expected a duration in quotes"},
    {"EventAtEnd", EV + "at = \"20s\"\nboard = \"a\"\nradio = \"absent\"\n",
     "scen/run.toml:6: at: 20s is not before the end of the run (duration 20s)"},
    {"EventNoAction", EV + "at = \"1s\"\nboard = \"a\"\n",
     "scen/run.toml:5: [[event]] needs one of radio, gps, altimeter, inject, air"},
    {"EventTwoActions", EV + "at = \"1s\"\nboard = \"a\"\nradio = \"absent\"\naltimeter = \"absent\"\n",
     "scen/run.toml:9: [[event]] with radio and altimeter: one action per event"},
    {"EventUnknownKey", EV + "at = \"1s\"\nwhen = \"1s\"\n",
     "scen/run.toml:7: unknown key 'when' in [[event]]"},
    {"EventWithoutBoard", EV + "at = \"1s\"\nradio = \"absent\"\n",
     "scen/run.toml:5: [[event]] with radio needs board = NAME"},
    {"EventUnknownBoard", EV + "at = \"1s\"\nboard = \"z\"\nradio = \"absent\"\n",
     "scen/run.toml:7: board: there is no board called 'z' (boards: a)"},
    {"EventBoardOnInject", EV + "at = \"1s\"\nboard = \"a\"\ninject = { text = \"x\" }\n",
     "scen/run.toml:7: inject acts on the air, not on a board: drop board"},
    {"EventAltimeterWord", EV + "at = \"1s\"\nboard = \"a\"\naltimeter = \"reboot\"\n",
     "scen/run.toml:8: altimeter: 'reboot' is none of absent, present or power-cycle (or { metres = .., "
     "celsius "
     "= .. })"},
    {"EventRadioWord", EV + "at = \"1s\"\nboard = \"a\"\nradio = \"gone\"\n",
     "scen/run.toml:8: radio: 'gone' is none of absent, present, power-cycle or spi-glitch (or { power_cycle "
     "= \"DURATION\" }, { spi_glitch = N })"},
    {"EventRadioType", EV + "at = \"1s\"\nboard = \"a\"\nradio = 3\n",
     "scen/run.toml:8: radio: expected \"absent\", \"present\", \"power-cycle\", \"spi-glitch\", { "
     "power_cycle = \"DURATION\" } or { spi_glitch = N }, not an integer"},
    {"EventRadioUnknownKey", EV + "at = \"1s\"\nboard = \"a\"\nradio = { brown_out = \"1s\" }\n",
     "scen/run.toml:8: unknown key 'brown_out' in radio (keys: power_cycle, spi_glitch)"},
    {"EventRadioEmpty", EV + "at = \"1s\"\nboard = \"a\"\nradio = { }\n",
     "scen/run.toml:8: radio: give power_cycle or spi_glitch"},
    {"EventRadioTwoFaults",
     EV + "at = \"1s\"\nboard = \"a\"\nradio = { power_cycle = \"1s\", spi_glitch = 2 }\n",
     "scen/run.toml:8: radio: power_cycle and spi_glitch: one fault per event"},
    {"EventPowerCycleZero", EV + "at = \"1s\"\nboard = \"a\"\nradio = { power_cycle = \"0s\" }\n",
     "scen/run.toml:8: radio: power_cycle: '0s' is out of range (more than 0s)"},
    {"EventPowerCycleNumber", EV + "at = \"1s\"\nboard = \"a\"\nradio = { power_cycle = 5 }\n",
     "scen/run.toml:8: radio: power_cycle: expected a duration in quotes"},
    {"EventGlitchZero", EV + "at = \"1s\"\nboard = \"a\"\nradio = { spi_glitch = 0 }\n",
     "scen/run.toml:8: radio: spi_glitch: 0 is out of range (1 .. 65535)"},
    {"EventGpsWithoutReceiver", EV + "at = \"1s\"\nboard = \"a\"\ngps = \"unplug\"\n",
     "scen/run.toml:8: gps: board 'a' has no GPS receiver"},
    {"EventGpsWord", RUN + "gps = \"model\"\n[[event]]\nat = \"1s\"\nboard = \"a\"\ngps = \"off\"\n",
     "scen/run.toml:9: gps: 'off' is neither unplug nor plug"},
    {"EventAltitudeWhileFollowing",
     RUN + "gps = \"model\"\naltimeter_follows_gps = true\n[[event]]\nat = \"1s\"\nboard = \"a\"\naltimeter "
           "= { metres = 9 }\n",
     "scen/run.toml:10: altimeter: board 'a' has altimeter_follows_gps"},
    {"EventAltimeterRange", EV + "at = \"1s\"\nboard = \"a\"\naltimeter = { celsius = 86 }\n",
     "scen/run.toml:8: altimeter: celsius: 86 degC is out of range"},
    {"InjectNotTable", EV + "at = \"1s\"\ninject = \"CRC\"\n",
     "scen/run.toml:7: inject: expected a table { ... }, not a string"},
    {"InjectNoPayload", EV + "at = \"1s\"\ninject = { crc = \"bad\" }\n",
     "scen/run.toml:7: inject: needs text"},
    {"InjectTextAndHex", EV + "at = \"1s\"\ninject = { text = \"a\", hex = \"61\" }\n",
     "scen/run.toml:7: inject: text or hex, not both"},
    {"InjectOddHex", EV + "at = \"1s\"\ninject = { hex = \"abc\" }\n",
     "scen/run.toml:7: inject hex: 'abc' is not pairs of hex digits"},
    {"InjectEmpty", EV + "at = \"1s\"\ninject = { text = \"\" }\n",
     "scen/run.toml:7: inject: a payload of 0 bytes (1 .. 255)"},
    {"InjectTooLong", EV + "at = \"1s\"\ninject = { text = \"" + std::string(256, 'x') + "\" }\n",
     "scen/run.toml:7: inject: a payload of 256 bytes (1 .. 255)"},
    {"InjectCrcWord", EV + "at = \"1s\"\ninject = { text = \"a\", crc = \"broken\" }\n",
     "scen/run.toml:7: inject crc: 'broken' is none of none, good or bad"},
    {"AirEventSeed", EV + "at = \"1s\"\nair = { seed = 3 }\n",
     "scen/run.toml:7: air: the seed holds for the whole run"},
    {"AirEventEmpty", EV + "at = \"1s\"\nair = {}\n", "scen/run.toml:7: air: give loss, corrupt or both"},
    {"AirEventRange", EV + "at = \"1s\"\nair = { corrupt = -0.1 }\n",
     "scen/run.toml:7: corrupt: -0.1 is out of range (0 .. 1)"},
    // [[expect]] (at line 5; its keys from line 6)
    {"ExpectUnknownKey", EX + "board = \"a\"\nconsole_has = \"x\"\n",
     "scen/run.toml:7: unknown key 'console_has' in [[expect]] (keys: console_contains, console_matches, "
     "console_never_matches, received_at_least, received_at_most, on_air_matches, on_air_never_matches, "
     "no_diagnostics, never_reset, symbol, value, board, by, from, until, at)"},
    {"ExpectNoKind", EX + "board = \"a\"\nby = \"2s\"\n",
     "scen/run.toml:5: [[expect]] needs one of console_contains, console_matches, console_never_matches, "
     "received_at_least, received_at_most, on_air_matches, on_air_never_matches, no_diagnostics, "
     "never_reset, symbol"},
    {"ExpectTwoKinds", EX + "board = \"a\"\nnever_reset = true\nconsole_contains = \"x\"\n",
     "scen/run.toml:8: [[expect]] with never_reset and console_contains: one kind per expectation"},
    {"ExpectUnknownBoard", EX + "board = \"b\"\nnever_reset = true\n",
     "scen/run.toml:6: board: there is no board called 'b' (boards: a)"},
    {"ExpectNeedsBoard", EX + "console_contains = \"x\"\n",
     "scen/run.toml:5: [[expect]] with console_contains needs board = NAME"},
    {"ExpectBadTime", EX + "board = \"a\"\nnever_reset = true\nby = \"soon\"\n",
     "scen/run.toml:8: by: 'soon' is not a duration"},
    {"ExpectTimeNotQuoted", EX + "board = \"a\"\nnever_reset = true\nuntil = 5\n",
     "scen/run.toml:8: until: expected a duration in quotes such as \"30s\", not an integer"},
    {"ExpectByAndWindow", EX + "board = \"a\"\nnever_reset = true\nby = \"2s\"\nfrom = \"1s\"\n",
     "scen/run.toml:9: [[expect]] with by and a window (from, until): give one or the other"},
    {"ExpectAfterTheEnd", EX + "board = \"a\"\nnever_reset = true\nuntil = \"21s\"\n",
     "scen/run.toml:8: until: 21s is after the end of the run (duration 20s)"},
    {"ExpectFromAtTheEnd", EX + "board = \"a\"\nnever_reset = true\nfrom = \"20s\"\n",
     "scen/run.toml:8: from: 20s is not before the end of the run (duration 20s)"},
    {"ExpectEmptyWindow", EX + "board = \"a\"\nnever_reset = true\nfrom = \"5s\"\nuntil = \"5s\"\n",
     "scen/run.toml:9: until: 5s is not after from (5s)"},
    {"ExpectByZero", EX + "board = \"a\"\nnever_reset = true\nby = \"0s\"\n",
     "scen/run.toml:8: by: 0s is the start of the run"},
    {"ExpectAtWithoutSymbol", EX + "board = \"a\"\nnever_reset = true\nat = \"1s\"\n",
     "scen/run.toml:8: at goes with symbol; give by = \"TIME\" or a window (from, until) for never_reset"},
    {"ExpectFalse", EX + "board = \"a\"\nnever_reset = false\n",
     "scen/run.toml:7: never_reset: expected true (false checks nothing: drop the entry)"},
    {"ExpectBadRegex", EX + "board = \"a\"\nconsole_matches = \"GPS (\"\n",
     "scen/run.toml:7: console_matches: 'GPS (' is not a regular expression (RE2): missing ): GPS ("},
    {"ExpectBadRegexOnAir", EX + "on_air_never_matches = \"[a-\"\n",
     "scen/run.toml:6: on_air_never_matches: '[a-' is not a regular expression (RE2): missing ]: [a-"},
    // What backtracking engines have and a linear-time one refuses.
    {"ExpectBackReference", EX + "board = \"a\"\nconsole_never_matches = \"(A)\\\\1\"\n",
     "scen/run.toml:7: console_never_matches: '(A)\\1' is not a regular expression (RE2): invalid escape "
     "sequence: \\1"},
    {"ExpectLookahead", EX + "on_air_matches = \"GPS(?=DATA)\"\n",
     "scen/run.toml:6: on_air_matches: 'GPS(?=DATA)' is not a regular expression (RE2): invalid perl "
     "operator: "
     "(?="},
    {"ExpectEmptyText", EX + "board = \"a\"\nconsole_contains = \"\"\n",
     "scen/run.toml:7: console_contains: a text of 0 bytes (1 .. 4096)"},
    {"ExpectTextLongerThanTheWindow",
     EX + "board = \"a\"\nconsole_contains = \"" + std::string(4097, 'x') + "\"\n",
     "scen/run.toml:7: console_contains: a text of 4097 bytes (1 .. 4096)"},
    {"ExpectAtLeastZero", EX + "board = \"a\"\nreceived_at_least = 0\n",
     "scen/run.toml:7: received_at_least: 0 packets (1 or more)"},
    {"ExpectAtMostNegative", EX + "board = \"a\"\nreceived_at_most = -1\n",
     "scen/run.toml:7: received_at_most: -1 packets (0 or more)"},
    {"ExpectCountNotNumber", EX + "board = \"a\"\nreceived_at_most = \"3\"\n",
     "scen/run.toml:7: received_at_most: expected a number of packets, not a string"},
    {"ExpectValueWithoutSymbol", EX + "board = \"a\"\nnever_reset = true\nvalue = 3\n",
     "scen/run.toml:8: value goes with symbol = NAME, not with never_reset"},
    {"ExpectSymbolWithoutValue", EX + "board = \"a\"\nsymbol = \"count\"\nat = \"1s\"\n",
     "scen/run.toml:5: [[expect]] with symbol needs value = N"},
    {"ExpectSymbolOfAMissingImage", EX + "board = \"a\"\nsymbol = \"count\"\nvalue = 1\nat = \"1s\"\n",
     "scen/run.toml:7: symbol: board 'a': scen/a.hex: cannot open the image file"},
    {"ExpectNotATable", "expect = 3\n" + RUN,
     "scen/run.toml:1: expect: expected [[expect]] tables, not an integer"},
    // The text before toml++ reads it: UTF-8, ASCII outside strings and
    // comments, nothing its whitespace lookup fails on where it looks.
    {"NotUtf8", RUN + "# \xFF\n",
     "scen/run.toml:5: bytes that are not UTF-8 (0xFF): a scenario file is UTF-8 text"},
    {"Utf8Overlong", "# \xC0\xAF\n" + RUN, "scen/run.toml:1: bytes that are not UTF-8 (0xC0 0xAF)"},
    {"Utf8Surrogate", "x = \"\xED\xA0\x80\"\n" + RUN,
     "scen/run.toml:1: bytes that are not UTF-8 (0xED 0xA0 0x80)"},
    {"Utf8BeyondU10FFFF", "# \xF4\x90\x80\x80\n" + RUN,
     "scen/run.toml:1: bytes that are not UTF-8 (0xF4 0x90 0x80 0x80)"},
    {"Utf8CutShort", RUN + "# \xE2\x82", "scen/run.toml:5: bytes that are not UTF-8 (0xE2 0x82)"},
    {"Utf8StrayContinuation", "\x80" + RUN, "scen/run.toml:1: bytes that are not UTF-8 (0x80)"},
    {"CharacterAlone", "\xEF\xB1\xBF\n" + RUN,
     "scen/run.toml:1: character U+FC7F outside a string or a comment (TOML allows only ASCII there)"},
    {"CharacterAfterAValue", RUN + "console = \"-\" \xC3\xA9\n", "scen/run.toml:5: character U+00E9 outside"},
    {"CharacterAsAKey", RUN + "\xE3\x80\x81 = 1\n", "scen/run.toml:5: character U+3001 outside"},
    {"CharacterInABareWordsQuotes", RUN + "threads = 2'\xC3\xA9'\n",
     "scen/run.toml:5: character U+00E9 outside"},
    {"CharacterInAnArraysBareWord", "x = [\n  'a',\n  1'\xD0\x80'\n]\n" + RUN,
     "scen/run.toml:3: character U+0400 outside"},
    {"CharacterAfterAnEscapeInMultiLineString", "x = \"\"\"\\\xEF\xB9\x80\"\"\"\n" + RUN,
     "scen/run.toml:1: character U+FE40 after a '\\' in a string"},
    {"CharacterAfterLineEndingBackslash", "x = \"\"\"a\\  \n\n  \xC3\xA9\"\"\"\n" + RUN,
     "scen/run.toml:3: character U+00E9 after a line-ending '\\' in a string"},
    {"TableNameStartsWrong", RUN + "[ !]\n", "scen/run.toml:5: a table's name starts with a letter"},
    {"ArrayTableNameStartsWrong", RUN + "[[=]]\n", "scen/run.toml:5: a table's name starts with a letter"},
};
INSTANTIATE_TEST_SUITE_P(ScenarioFile, BadSnippet, testing::ValuesIn(BAD),
                         [](const testing::TestParamInfo<Bad>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------- files --

TEST(ScenarioFileLoad, RelativePathsStartInTheFilesFolder) {
    // mkdtemp replaces the six X in place, which is why this is a writable array and not a pointer
    // to a literal. The folder it makes has a name of its own, so runs at the same time do not
    // meet.
    char dir[] = "/tmp/scenario_file_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.toml";
    // The stream is a temporary and is closed at the end of the statement, so the text is complete
    // on disk when the file is loaded. Neither the logs folder nor the image is created: the test
    // looks at how the paths are joined.
    std::ofstream(path) << "duration = \"2s\"\nair_log = \"logs/air.jsonl\"\n[[board]]\nname = \"a\"\n"
                           "image = \"../images/a.hex\"\n";
    const ScenarioFile file = sim::load_scenario_file(path);
    const sim::RunSetup& f = file.setup;
    // The path is kept as it was passed in.
    EXPECT_EQ(file.path, path);
    EXPECT_EQ(f.air_log, std::string(dir) + "/logs/air.jsonl");
    ASSERT_EQ(f.boards.size(), 1u);
    // The folder and the relative path are joined as text: the .. stays in the result and is not
    // resolved. IMAGES below relies on the same.
    EXPECT_EQ(f.boards[0].image, std::string(dir) + "/../images/a.hex");
    // The file goes first because rmdir removes empty folders only.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(ScenarioFileLoad, MissingFileIsNamed) {
    try {
        sim::load_scenario_file("/nonexistent/run.toml");
        FAIL() << "no error";
    } catch (const ScenarioError& e) {
        // The whole message is compared. Its last part is the system's text for a missing file,
        // ENOENT, in the wording used on Linux.
        EXPECT_EQ(std::string(e.what()),
                  "/nonexistent/run.toml: cannot read the scenario file: No such file or directory");
    }
}

// What is not a scenario file is refused before it is read, in one line.
struct NotAFile {
    // Used as the test's name, so letters, digits and underscores.
    const char* name;
    std::string path;  // "": a file of MAX_SCENARIO_BYTES + 1 made by the test
    // The complete message after the path and a colon, not a fragment as in Bad.
    std::string message;
};
void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

class ScenarioFileRefused : public testing::TestWithParam<NotAFile> {};

TEST_P(ScenarioFileRefused, SaysWhatItIs) {
    std::string path = GetParam().path;
    // Remembered before path is filled in, since afterwards an empty path no longer tells a file
    // made here from one that belongs to the system. The clean-up at the end depends on it, so
    // that /tmp and /dev/zero are not passed to std::remove.
    const bool made = path.empty();
    if (made) {
        // The process id keeps two test programs running at once from making and removing the same
        // file.
        path = testing::TempDir() + "scenario_file_test_large_" + std::to_string(getpid()) + ".toml";
        // One byte over the limit, the smallest size that has to be refused. The content is one
        // long TOML comment, so the size is what is wrong with it and not the syntax.
        std::ofstream(path) << std::string(sim::MAX_SCENARIO_BYTES + 1, '#');
    }
    try {
        sim::load_scenario_file(path);
        // ADD_FAILURE and not FAIL: FAIL would return from the test at once and leave the large
        // file behind, while this goes on to the removal below.
        ADD_FAILURE() << "no error";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": " + GetParam().message);
        // An error shown on a terminal or in a log should stay one entry, so a line break in the
        // message counts as a failure even if the text is otherwise right.
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
    }
    if (made) std::remove(path.c_str());
}

// /dev/zero has no end, so a reader that tried to take in the whole input before checking what it
// is would not come back; the case works because the kind of file is checked first. The TooLarge
// message spells out 1048577 and 1048576, so a change of MAX_SCENARIO_BYTES has to be made here
// too.
INSTANTIATE_TEST_SUITE_P(
    Paths, ScenarioFileRefused,
    testing::Values(NotAFile{"Directory", "/tmp", "is a directory, not a scenario file"},
                    NotAFile{"Device", "/dev/zero",
                             "is not a regular file (a device, a pipe or a socket): not a scenario file"},
                    NotAFile{"TooLarge", "",
                             "is 1048577 bytes; a scenario file is at most 1048576 bytes (1 MiB)"}),
    [](const testing::TestParamInfo<NotAFile>& p) { return std::string(p.param.name); });

// SCENARIO_DIR is a macro that the build has to define as a string, the folder with the example
// scenarios.
const std::string DIR = SCENARIO_DIR;
// The loader joins paths without resolving the .., so this has to match the way the scenarios
// write their images, ../build/images/NAME.hex, character for character. Another spelling of the
// same folder would fail the comparisons below.
const std::string IMAGES = DIR + "/../build/images/";

// Pins down what the demo promises: ten minutes at real-time pace, one board flying and a second
// one whose output is shown. Editing demo.toml within these limits, for example the numbers of its
// flight, does not break the test.
TEST(ExampleScenarios, DemoFliesVeltraneWithCorvelListening) {
    const sim::RunSetup f = sim::load_scenario_file(DIR + "/demo.toml").setup;
    // The duration is optional, and comparing it with a number is false when it is empty, so a
    // scenario changed to forever = true fails here without an access to a missing value.
    EXPECT_EQ(f.duration, 10 * 60 * sim::SEC);
    EXPECT_EQ(f.pace, "realtime");
    // Stops the test when the count is wrong, because the boards are indexed below.
    ASSERT_EQ(f.boards.size(), 2u);
    const sim::BoardSetup& v = f.boards[0];
    EXPECT_EQ(v.name, "veltrane");
    EXPECT_EQ(v.image, IMAGES + "veltrane-telemetry.hex");
    // rfind with start 0 tests for the prefix. The kind of source matters, as follows_gps below
    // needs a trajectory from the built-in receiver; the flight's own values are left open.
    EXPECT_EQ(v.gps_text.rfind("flight:", 0), 0u) << v.gps_text;
    EXPECT_TRUE(v.altimeter.follows_gps);
    EXPECT_EQ(f.boards[1].name, "corvel");
    EXPECT_EQ(f.boards[1].image, IMAGES + "corvel.hex");
    // The dash is a keyword and not a path, so it comes through without the scenario's folder in
    // front.
    EXPECT_EQ(f.boards[1].console.destination, "-");
}

// Checks the example in two steps: first that its events are in order and inside the run,
// collecting their kinds on the way, then that the kinds it is meant to demonstrate are among
// them. Further events may be added to faults.toml freely; removing the last one of a listed kind
// fails the test.
TEST(ExampleScenarios, FaultsHaveEveryKindOfTrouble) {
    const sim::RunSetup f = sim::load_scenario_file(DIR + "/faults.toml").setup;
    ASSERT_EQ(f.boards.size(), 3u);
    EXPECT_EQ(f.boards[0].image, IMAGES + "halvyn.hex");
    EXPECT_EQ(f.boards[1].image, IMAGES + "veltrane-telemetry.hex");
    EXPECT_EQ(f.boards[2].image, IMAGES + "corvel.hex");
    std::vector<Event::Kind> kinds;
    for (std::size_t i = 0; i < f.events.size(); ++i) {
        kinds.push_back(f.events[i].kind);
        // The first event has no predecessor, and with an unsigned index i - 1 would wrap around
        // to a huge number.
        if (i) {
            // Less or equal, because two events may share a time; the reader then keeps them in
            // the order of the file.
            EXPECT_LE(f.events[i - 1].time, f.events[i].time);
        }
        // Strictly before the end, the same rule by which the parser refuses an event at 20s in a
        // run of 20s. Reading *f.duration needs a scenario with a duration, so faults.toml cannot
        // become an endless run without a change here.
        EXPECT_LT(f.events[i].time, *f.duration);
    }
    // These kinds have to occur at least once, at whatever position. The name is added to the
    // message because a failed search by itself would not say which kind was looked for.
    for (Event::Kind k : {Event::Kind::RadioAbsent, Event::Kind::RadioPresent, Event::Kind::GpsUnplug,
                          Event::Kind::GpsPlug, Event::Kind::Inject, Event::Kind::Air})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << kind_name(k);
    // An Inject event alone is not enough, as its crc is good unless the scenario says otherwise.
    // The loop collects whether at least one injected packet has a bad crc, so that the example
    // also shows a packet damaged on the air.
    bool bad_crc = false;
    for (const Event& e : f.events)
        bad_crc |= e.kind == Event::Kind::Inject && e.inject.crc == InjectSpec::Crc::Bad;
    EXPECT_TRUE(bad_crc);
}

// ------------------------------------------------------------ schema --

// The schema in scenario_file.h's comment: each key with its comment lines.
struct Documented {
    std::string section;  // "", "[air]", "[[board]]", "[[event]]"
    std::string key;
    std::string text;
};

// Reads the schema out of the comment in scenario_file.h, so that the test below can compare the
// documentation with the tables the parser works from. It depends on the layout of that comment: a
// line with "The schema:" starts it, a line beginning "// Paths" ends it, and lines with // and
// three spaces in between carry table headers, keys or the rest of a key's comment. Changing that
// layout means changing this function.
std::vector<Documented> documented_keys() {
    // LINK_SOURCE_DIR comes from the build. If the header cannot be opened, getline fails at once
    // and the result is empty, which the caller's check on the number of keys turns into a
    // failure.
    std::ifstream in(std::string(LINK_SOURCE_DIR) + "/sim/cli/scenario_file.h");
    std::vector<Documented> out;
    std::string line, section;
    bool schema = false;
    while (std::getline(in, line)) {
        if (line.find("The schema:") != std::string::npos) schema = true;
        // Lines before the schema and lines with another indent are passed over. The end is looked
        // for in here, since "// Paths" has a single space after the slashes and so does not look
        // like a schema line.
        if (!schema || line.rfind("//   ", 0) != 0) {
            if (schema && line.rfind("// Paths", 0) == 0) break;
            continue;
        }
        // Cuts off the two slashes and the three spaces, five characters.
        const std::string body = line.substr(5);
        if (body.rfind("[", 0) == 0) {
            // Keeps the brackets and drops what follows them on the line. For [[board]] the first
            // ] is at index 7, and 7 + 2 gives the nine characters of the header; for [air] it is
            // at 4, and 4 + 1 gives five. Keys that come before a header keep the empty section,
            // the top level.
            section = body.substr(0, body.find(']') + (body[1] == '[' ? 2 : 1));
            continue;
        }
        // Counts the leading characters that can belong to a key, lower-case letters and
        // underscores; a key with a digit or a capital would not be recognised. The cast is needed
        // because std::islower is undefined for negative values, which a plain char can have for
        // bytes above 127.
        std::size_t n = 0;
        while (n < body.size() && (std::islower(static_cast<unsigned char>(body[n])) || body[n] == '_')) ++n;
        // Exactly one space on either side of the equals sign marks a key's line; prose that
        // happens to start with a lower-case word does not match. When n has reached the end of
        // the line, compare sees an empty rest and gives a value other than 0.
        if (n > 0 && body.compare(n, 3, " = ") == 0) {
            // The whole line is stored, key and example value included, so that names inside a
            // value, such as metres in an inline table, can be found in it later.
            out.push_back({section, body.substr(0, n), body});
        } else if (!out.empty() && body.find('#') != std::string::npos) {
            // The continuation is added from its # on, and that sign stays in the text. A range
            // broken over two lines would thus have a # in the middle and not be found by the
            // test, so the header has to keep a range on one line.
            out.back().text += " " + body.substr(body.find('#'));  // its comment goes on
        }
    }
    return out;
}

// Tells under which header of the documentation a setting's place is found. Altimeter values are
// described on a line of [[board]] and the radio faults on a line of [[event]], so they have no
// section of their own. Run leaves the switch and gives the empty string, the same one
// documented_keys uses for the top level.
std::string section_of(sim::Place p) {
    switch (p) {
        case sim::Place::Air:
            return "[air]";
        case sim::Place::Board:
        case sim::Place::Altimeter:
            return "[[board]]";
        case sim::Place::RadioEvent:
            return "[[event]]";
        case sim::Place::Run:
            break;
    }
    return "";
}

// Compares documentation and code in both directions. The first loop takes the settings table and
// asks for a documented line with the right range; the second takes the documented keys and asks
// whether the code knows them. A key added, renamed or removed on one side alone therefore fails,
// as does a range changed in the table and not in the header.
TEST(ScenarioFileSchema, TheHeaderNamesEveryKeyWithTheTablesRange) {
    const std::vector<Documented> keys = documented_keys();
    // Guards against a check that passes because nothing was read: with the header moved or its
    // markers reworded the list would be empty or short, and the second loop would have little or
    // nothing to complain about.
    ASSERT_GT(keys.size(), 20u);
    for (const sim::Setting& s : sim::settings()) {
        // A setting without a key cannot be written in a scenario file, so the schema has no line
        // for it.
        if (!s.key) continue;
        // A board's altimeter = { metres, celsius } is documented on the altimeter's line.
        const std::string key = s.place == sim::Place::Altimeter    ? "altimeter"
                                : s.place == sim::Place::RadioEvent ? "radio"
                                                                    : s.key;
        // The section has to match as well as the key, since names such as radio, gps, altimeter
        // and position occur both in [[board]] and in [[event]] with different meanings.
        const auto it = std::find_if(keys.begin(), keys.end(), [&](const Documented& d) {
            return d.key == key && d.section == section_of(s.place);
        });
        // An ASSERT, because the iterator is dereferenced right below.
        ASSERT_NE(it, keys.end()) << s.key << " in " << section_of(s.place);
        // These are the kinds whose accepted values are a range. The range is taken from the table
        // in the wording that accepted_values makes, and the header has to contain that very text,
        // spaces included.
        if (s.kind == sim::Kind::Number || s.kind == sim::Kind::Integer || s.kind == sim::Kind::Duration) {
            EXPECT_NE(it->text.find(sim::accepted_values(s)), std::string::npos)
                << s.key << ": " << sim::accepted_values(s) << " in " << it->text;
        }
        // Both places were looked up under the name of the table that holds them, altimeter or
        // radio, so finding the line does not yet show that the value itself is described. Its own
        // key, such as celsius or spi_glitch, has to appear in the text too.
        if (s.place == sim::Place::Altimeter || s.place == sim::Place::RadioEvent) {
            EXPECT_NE(it->text.find(s.key), std::string::npos) << it->text;
        }
    }
    // The lists separate their keys with a comma and a space. With the same put in front and a
    // comma behind, each key stands between ", " and ",", the first and the last included, so a
    // search finds whole keys: ", at," is not found inside received_at_least.
    const std::string events = std::string(", ") + sim::event_keys() + ",";
    const std::string expects = ", " + sim::expect_keys() + ",";
    // Collects the documented [[expect]] keys in the same form, a space before and a comma after
    // each, for the reverse check at the end.
    std::string expects_documented = ",";
    for (const Documented& d : keys) {
        if (d.section == "[[event]]") {
            EXPECT_NE(events.find(", " + d.key + ","), std::string::npos) << d.key;
        } else if (d.section == "[[expect]]") {
            EXPECT_NE(expects.find(", " + d.key + ","), std::string::npos) << d.key;
            expects_documented += " " + d.key + ",";
        } else {
            // What is left over is either [air], the top level with its empty section, or a
            // board's table. A header of a new kind in the schema would be looked up among the
            // board's settings, so it needs a branch here.
            const sim::Place p = d.section == "[air]" ? sim::Place::Air
                                 : d.section.empty()  ? sim::Place::Run
                                                      : sim::Place::Board;
            // Null means that the parser's table has no such key in that place, in other words
            // that the header describes something a scenario would be refused for.
            EXPECT_NE(sim::find_setting(p, d.key), nullptr) << d.key << " in " << d.section;
        }
    }
    // Every key of an [[expect]] has its line (by, from and until share one).
    for (std::size_t pos = 2; pos < expects.size();) {
        // Walks through the list key by key, starting behind the ", " put in front. The comma put
        // at the end makes sure that find succeeds for the last key as well. In ", symbol, value,"
        // the first key runs from 2 to the comma at 8, the next starts at 10 and ends at 15, and
        // 17 is past the 16 characters, which ends the loop.
        const std::size_t comma = expects.find(',', pos);
        const std::string key = expects.substr(pos, comma - pos);
        pos = comma + 2;
        // documented_keys stores a line under the one key it starts with, so keys that share the
        // line of by do not turn up in the collected list.
        if (key == "from" || key == "until") continue;
        EXPECT_NE(expects_documented.find(" " + key + ","), std::string::npos) << key << " in [[expect]]";
    }
}

}  // namespace
