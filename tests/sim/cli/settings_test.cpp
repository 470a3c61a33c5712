// The table of settings seen from both front-ends: a setting given as an
// option and as a scenario-file key makes the same setup; a bad value is
// refused with the same words; --air's items; the options' help.
#include "sim/cli/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/cli/command_line.h"
#include "sim/cli/scenario_file.h"

namespace {

using sim::CommandLine;
using sim::RunSetup;

// Seventeen significant digits are enough to bring a double back exactly, so two different finite
// values cannot print alike: 0.1 gives 0.10000000000000001. The longest text (sign, 17 digits,
// point, exponent such as e-308) is 24 characters and fits the buffer with its terminator.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// An optional that is not set reads as a lone -, which no number prints as. A setting given as 0
// therefore differs from one not given at all.
template <typename T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "-";
    // Doubles go through num because std::to_string writes six decimals: 1e-7 would come out as
    // 0.000000 and hide a difference between two setups.
    if constexpr (std::is_same_v<T, double>) {
        return num(*v);
    } else {
        return std::to_string(*v);
    }
}

// Every field of a setup, in one line.
// A GPS source as the receiver gets it.
std::string source(const sim::GpsSource& g) {
    // The kind, path and loop flag come first, whatever the kind is. The enum goes in as its
    // number, since the text is meant for comparison and not for reading back.
    std::string out = std::to_string(int(g.kind)) + "," + g.path + "," + std::to_string(g.loop) + ",";
    // The trajectory is read for a Model source alone. Its position at time 0 and whether it is a
    // flight go into the text; the rest of the path is told apart by gps_text, which describe
    // prints as well.
    if (g.kind == sim::GpsSource::Kind::Model) {
        const sim::GeoPosition p = g.trajectory.at(0).position;
        out += num(p.lat_deg) + "," + num(p.lon_deg) + "," + num(p.alt_m) + "," +
               std::to_string(g.trajectory.is_flight()) + ",";
    }
    // The sentence types are written in their sequence, so GGA then RMC reads differently from RMC
    // then GGA. Without an order nothing is added.
    if (g.order)
        for (sim::SentenceType t : *g.order) out += std::to_string(int(t)) + "+";
    return out;
}

// Turns a setup into one string so that two setups can be compared with a plain EXPECT_EQ, and a
// failure shows both in full. What is not printed here cannot make a test fail, so a field added
// to RunSetup needs its place here too. Injected events enter by their number, not their contents.
std::string describe(const RunSetup& r) {
    std::string out =
        "duration=" + opt(r.duration) + " pace=" + r.pace + " ff=" + std::to_string(r.fast_forward) +
        " translation=" + std::to_string(r.translation) + " threads=" + std::to_string(r.threads) +
        " air=" + num(r.air.loss) + "," + num(r.air.corrupt) + "," + std::to_string(r.air.seed) +
        " air_log=" + r.air_log + " trace=" + r.trace + " pcap=" + r.pcap + " vcd=" + r.vcd +
        " vcd_signals=" + r.vcd_signals + " vcd_from=" + std::to_string(r.vcd_from) +
        " vcd_until=" + opt(r.vcd_until) + " vcd_limit=" + std::to_string(r.vcd_limit_bytes) +
        " strict=" + std::to_string(r.strict) + " summary=" + std::to_string(r.summary) +
        " quiet=" + std::to_string(r.quiet) + " show_expectations=" + std::to_string(r.show_expectations) +
        " bad_crc=" + std::to_string(r.inject_bad_crc) + " events=" + std::to_string(r.events.size()) +
        " snapshot_every=" + std::to_string(r.snapshot_every) + " snapshot_to=" + r.snapshot_to +
        " snapshots_keep=" + std::to_string(r.snapshots_keep) + " from=" + r.from +
        " append=" + std::to_string(r.append) + " reverse_every=" + std::to_string(r.reverse_every) +
        " reverse_memory=" + std::to_string(r.reverse_memory_mb);
    // A channel model that was not set reads as "unset", apart from the name of any model chosen
    // explicitly. The log-distance parameters, fading and lock point are printed whichever model
    // is in force, so a value that leaks from one model's settings into another's shows up.
    const sim::ChannelSettings& c = r.air.channel;
    out += std::string(" channel=") + (c.model ? sim::channel_model_name(*c.model) : "unset") + ":" +
           num(c.log_distance.d0_m) + "," + num(c.log_distance.pl0_db) + "," + num(c.log_distance.n) + "," +
           num(c.log_distance.sigma_db) + "," + num(c.log_distance.decorrelation_m) +
           " isolation=" + sim::isolation_name(c.isolation) +
           " fading=" + std::to_string(int(c.fading.kind)) + "," + num(c.fading.k) +
           " lock=" + std::to_string(c.lock_symbols);
    // Boards are written in the order the setup holds them, each led by "; ", so a missing, extra
    // or swapped board changes the text as much as a changed value does.
    for (const sim::BoardSetup& b : r.boards) {
        const sim::AltimeterSetup& a = b.altimeter;
        // The GPS source goes in twice: as the texts the board keeps (gps_text, gps_order) and as
        // the parsed source the receiver works from. Two front-ends that store the same words but
        // parse them differently are still told apart. The gdb part has ",nowait" added when the
        // board does not wait.
        out += "; " + b.name + " image=" + b.image + " radio_absent=" + std::to_string(b.radio_absent) +
               " altimeter=" + std::to_string(a.present) + "," + opt(a.metres) + "," + opt(a.celsius) + "," +
               std::to_string(a.follows_gps) + " gps=" + b.gps_text + " order=" + b.gps_order +
               " source=" + (b.gps ? source(*b.gps) : "none") + " ppm=" + opt(b.clock_ppm) +
               " console=" + b.console.destination + "," + opt(b.console.baud) + " gdb=" + opt(b.gdb_port) +
               (b.gdb_wait ? "" : ",nowait") + " gain=" + num(b.antenna_gain_dbi) +
               " height=" + opt(b.height_m) + " radio_ppm=" + opt(b.radio_ppm);
        // The position is left out when unset, so a board without one does not read like a board
        // placed at 0,0,0.
        if (b.position)
            out += " position=" + num(b.position->lat_deg) + "," + num(b.position->lon_deg) + "," +
                   num(b.position->alt_m);
    }
    return out;
}

// A file that exists as long as the object does: written in the constructor, removed in the
// destructor. Keep the object in scope until the parser has read the path, and do not copy it,
// since the destructor of any copy would remove the same file.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text, const char* suffix = ".toml") {
        // The counter separates files made within one process and the process id separates test
        // processes running at the same time in the same directory. Without either, one test could
        // overwrite or remove the file of another.
        static int n = 0;
        path = ::testing::TempDir() + "settings_test_" + std::to_string(::getpid()) + "_" +
               std::to_string(n++) + suffix;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the text is on disk before the constructor returns. Binary mode keeps the line ends as
        // written.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// Takes the arguments as the parser does, without a program name in front: the first one is
// already an option, a board or the word run. A refused value leaves here as an exception.
CommandLine command_line(std::vector<std::string> args) { return sim::parse_command_line(args); }

// The scenario file of one board a (image /abs/a.hex) with these lines at
// the top, in [air] and in its [[board]], read as `linksim run FILE` does.
CommandLine scenario(const std::string& top, const std::string& air, const std::string& board) {
    // A default duration of 20s, the one BASE gives, is put in unless the top lines have their
    // own. TOML does not allow a key twice, so a case that sets duration must not get the default
    // as well. The test is a plain search for the words duration and forever anywhere in the top
    // lines.
    const bool timed = top.find("duration") != std::string::npos || top.find("forever") != std::string::npos;
    // The order of the pieces matters: in TOML a key belongs to the last table header above it.
    // Top-level lines therefore come before [air], and the board lines follow the fixed name and
    // image. A board text may also open with its own [[board]] header, which ends board a and
    // starts a second board, as the cases BoardName and BoardCalledAir do.
    const TempFile f((timed ? "" : "duration = \"20s\"\n") + top + "\n[air]\n" + air +
                     "\n[[board]]\nname = \"a\"\nimage = \"/abs/a.hex\"\n" + board + "\n");
    // The result is complete before f goes out of scope and its file is removed, so callers get a
    // setup whose scenario file no longer exists.
    return command_line({"run", f.path});
}

// ------------------------------------------------- the same setup --

struct Same {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores; GoogleTest rejects other names.
    const char* name;
    // Compared with the keys of sim::settings() to prove that no setting lacks a case. A row that
    // gives several settings still counts for this one key alone.
    const char* key;  // the setting it gives
    // Added after BASE, so a row states just what differs from it. An option that BASE has
    // already, such as --for, is given a second time and the later value has to win.
    std::vector<std::string> options;
    // Each text lands in its own section of the file that scenario builds. An empty one leaves
    // that section with its fixed lines.
    std::string top, air, board;  // the scenario file's lines
};
// GoogleTest finds this overload through the argument's type and shows the case by name; otherwise
// it would print the bytes of the struct.
void PrintTo(const Same& s, std::ostream* os) { *os << s.name; }

// The command line that matches the file scenario builds from three empty texts: the same
// duration, the same board name and the same image path. If one side changes, the other has to
// follow, or every comparison in SameSetup fails.
const std::vector<std::string> BASE = {"--for", "20s", "a=/abs/a.hex"};

// The two sides of a row may be spelled differently as long as they mean the same: 1500ms against
// 1.5s, 250ms against a plain 0.25 in seconds, -1.5e2 against -150.0, or log-distance parameters
// in another order. Each row must also move the setup away from BASE. That is why GdbWaitSaidAloud
// gives port 0 along with gdb_wait = true: waiting is what a board does anyway, and the port makes
// the difference. Rows with a physical channel add a position or a GPS model, which such a channel
// needs.
const Same SAME[] = {
    {"Duration", "duration", {"--for", "1.5s"}, "duration = \"1.5s\"", "", ""},
    {"DurationWithoutLeadingDigit", "duration", {"--for=.5s"}, "duration = \".5s\"", "", ""},
    {"DurationInMinutes", "duration", {"--for", "3min"}, "duration = \"3m\"", "", ""},
    {"Pace", "pace", {"--pace", "fast"}, "pace = \"fast\"", "", ""},
    {"NoFastForward", "fast_forward", {"--no-fast-forward"}, "fast_forward = false", "", ""},
    {"NoTranslation", "translation", {"--no-translation"}, "translation = false", "", ""},
    {"Threads", "threads", {"--threads", "6"}, "threads = 6", "", ""},
    {"AirLog", "air_log", {"--air-log", "/tmp/air.jsonl"}, "air_log = \"/tmp/air.jsonl\"", "", ""},
    {"AirLogOnStandardOutput", "air_log", {"--air-log", "-"}, "air_log = \"-\"", "", ""},
    {"Trace", "trace", {"--trace=-"}, "trace = \"-\"", "", ""},
    {"Pcap", "pcap", {"--pcap", "/tmp/air.pcapng"}, "pcap = \"/tmp/air.pcapng\"", "", ""},
    {"Vcd", "vcd", {"--vcd", "-"}, "vcd = \"-\"", "", ""},
    {"VcdSignals", "vcd_signals", {"--vcd-signals", "a.SCK,U1TX"}, "vcd_signals = \"a.SCK,U1TX\"", "", ""},
    {"VcdFrom", "vcd_from", {"--vcd-from", "1500ms"}, "vcd_from = \"1.5s\"", "", ""},
    {"VcdUntil", "vcd_until", {"--vcd-until", "2s"}, "vcd_until = \"2s\"", "", ""},
    {"VcdLimit", "vcd_limit_mb", {"--vcd-limit", "3"}, "vcd_limit_mb = 3", "", ""},
    {"InjectBadCrc", "inject_bad_crc", {"--inject-bad-crc", "250ms"}, "inject_bad_crc = \"0.25\"", "", ""},
    {"Strict", "strict", {"--strict"}, "strict = true", "", ""},
    {"Summary", "summary", {"--summary"}, "summary = true", "", ""},
    {"Quiet", "quiet", {"--quiet"}, "quiet = true", "", ""},
    {"QuietByWord", "quiet", {"--quiet=yes"}, "quiet = true", "", ""},
    {"QuietByCount", "quiet", {"--quiet=2"}, "quiet = true", "", ""},
    {"ShowExpectations", "show_expectations", {"--show-expectations"}, "show_expectations = true", "", ""},
    {"AirLoss", "loss", {"--air", "loss=0.25"}, "", "loss = 0.25", ""},
    {"AirCorrupt", "corrupt", {"--air", "corrupt=1"}, "", "corrupt = 1", ""},
    {"AirSeed", "seed", {"--air", "seed=9223372036854775807"}, "", "seed = 9223372036854775807", ""},
    {"AirAll",
     "loss",
     {"--air", "seed=7, loss=0.1,corrupt=0.05"},
     "",
     "loss = 0.1\ncorrupt = 0.05\nseed = 7",
     ""},
    {"RadioAbsent", "radio", {"--radio", "a=absent"}, "", "", "radio = \"absent\""},
    {"AltimeterAbsent", "altimeter", {"--altimeter", "a=absent"}, "", "", "altimeter = \"absent\""},
    {"AltimeterValues",
     "metres",
     {"--altimeter", "a=545,15"},
     "",
     "",
     "altimeter = { metres = 545, celsius = 15 }"},
    {"AltimeterRangeEnds", "celsius", {"--altimeter", "a=-698,85"}, "", "", "altimeter = \"-698,85\""},
    {"AltimeterFollowsGps",
     "altimeter_follows_gps",
     {"--gps", "a=model", "--altimeter", "a=gps"},
     "",
     "",
     "gps = \"model\"\naltimeter_follows_gps = true"},
    {"GpsModel", "gps", {"--gps", "a=model:48.1,11.5,545"}, "", "", "gps = \"model:48.1,11.5,545\""},
    {"GpsOrder",
     "gps_order",
     {"--gps", "a=flight:45,7", "--gps-order", "a=gga-first"},
     "",
     "",
     "gps = \"flight:45,7\"\ngps_order = \"gga-first\""},
    {"GpsOrderInTheSource",
     "gps",
     {"--gps", "a=model,order=GGA+RMC"},
     "",
     "",
     "gps = \"model,order=GGA+RMC\""},
    {"ConsoleDefault", "console", {"--console", "a"}, "", "", "console = \"-\""},
    {"ConsolePty", "console", {"--console", "a=pty"}, "", "", "console = \"pty\""},
    {"ConsoleBaud", "console_baud", {"--console-baud", "a=9600"}, "", "", "console_baud = 9600"},
    {"ClockPpm", "clock_ppm", {"--clock-ppm", "a=-1.5e2"}, "", "", "clock_ppm = -150.0"},
    {"Gdb", "gdb", {"--gdb", "a=3333"}, "", "", "gdb = 3333"},
    {"GdbNoWait", "gdb_wait", {"--gdb", "a=3333,nowait"}, "", "", "gdb = 3333\ngdb_wait = false"},
    {"GdbWaitSaidAloud", "gdb_wait", {"--gdb", "a=0"}, "", "", "gdb = 0\ngdb_wait = true"},
    {"ChannelFreeSpace",
     "channel",
     {"--channel", "free-space", "--gps", "a=model"},
     "channel = \"free-space\"",
     "",
     "gps = \"model\""},
    {"ChannelLogDistanceParameters",
     "channel",
     {"--channel", "log-distance:sigma=3.57,d0=1,pl0=40,n=3.5", "--position", "a=1,2,3"},
     "channel = \"log-distance:d0=1,pl0=40,n=3.5,sigma=3.57\"",
     "",
     "position = \"1,2,3\""},
    {"Isolation", "isolation", {"--isolation", "croce"}, "isolation = \"croce\"", "", ""},
    {"ChannelDecorrelation",
     "channel",
     {"--channel", "log-distance:dc=12.5,sigma=3.57", "--position", "a=1,2,3"},
     "channel = \"log-distance:sigma=3.57,dc=12.5\"",
     "",
     "position = \"1,2,3\""},
    {"FadingRayleigh", "fading", {"--fading", "rayleigh"}, "fading = \"rayleigh\"", "", ""},
    {"FadingRician", "fading", {"--fading", "rician:K=6.5"}, "fading = \"rician:K=6.5\"", "", ""},
    // The channel's own settings stay whichever comes first.
    {"FadingBeforeChannel",
     "fading",
     {"--fading", "rayleigh", "--lock-symbols", "5", "--channel", "free-space", "--gps", "a=model"},
     "channel = \"free-space\"\nfading = \"rayleigh\"\nlock_symbols = 5",
     "",
     "gps = \"model\""},
    {"LockSymbols", "lock_symbols", {"--lock-symbols", "5"}, "lock_symbols = 5", "", ""},
    {"Height", "height", {"--height", "a=12.5"}, "", "", "height = 12.5"},
    {"RadioPpm", "radio_ppm", {"--radio-ppm", "a=-20"}, "", "", "radio_ppm = -20.0"},
    {"Position",
     "position",
     {"--position", "a=-33.86,151.21,-500"},
     "",
     "",
     "position = \"-33.86,151.21,-500\""},
    {"AntennaGain", "antenna_gain_dbi", {"--antenna-gain", "a=2.15"}, "", "", "antenna_gain_dbi = 2.15"},
    {"SnapshotEvery", "snapshot_every", {"--snapshot-every", "90s"}, "snapshot_every = \"90s\"", "", ""},
    {"SnapshotTo", "snapshot_to", {"--snapshot-to", "/abs/snaps"}, "snapshot_to = \"/abs/snaps\"", "", ""},
    {"SnapshotsKeep", "snapshots_keep", {"--snapshots-keep", "4"}, "snapshots_keep = 4", "", ""},
    {"ReverseEvery", "reverse_every", {"--reverse-every", "250ms"}, "reverse_every = \"250ms\"", "", ""},
    {"ReverseMemory", "reverse_memory", {"--reverse-memory", "64"}, "reverse_memory = 64", "", ""},
};

// The cases run as Settings/SameSetup. The plain TESTs further down that are also named SameSetup
// form a separate suite without a parameter, so GetParam is not available to them.
class SameSetup : public ::testing::TestWithParam<Same> {};

// Two checks make up a case. The first demands equal descriptions from both front-ends; the second
// demands that the description differs from that of BASE. Without the second, a setting that both
// front-ends silently ignored would pass.
TEST_P(SameSetup, FromTheCommandLineAndFromAScenarioFile) {
    const Same& c = GetParam();
    std::vector<std::string> args = BASE;
    args.insert(args.end(), c.options.begin(), c.options.end());
    try {
        // describe returns its own string, so nothing here points into the temporary CommandLine
        // after the statement ends.
        const std::string from_options = describe(command_line(args).setup);
        const std::string from_file = describe(scenario(c.top, c.air, c.board).setup);
        EXPECT_EQ(from_options, from_file);
        // The setting made a difference to the setup.
        EXPECT_NE(from_options, describe(command_line(BASE).setup));
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
}

// The table is handed over whole, so a new row becomes a new test with no other change here. The
// generator replaces the running number in the test name by the row's name.
INSTANTIATE_TEST_SUITE_P(Settings, SameSetup, ::testing::ValuesIn(SAME),
                         [](const ::testing::TestParamInfo<Same>& p) { return std::string(p.param.name); });

// Every setting both front-ends take is in the table above.
TEST(SameSetup, EverySettingWithAnOptionAndAKeyHasACase) {
    // Walks the program's own list of settings, so a setting added there with both an option and a
    // key fails this test until a row for it exists in SAME.
    for (const sim::Setting& s : sim::settings()) {
        // Leaves out settings that have just one of the two forms, and those whose option does not
        // start with a dash. The null checks have to come first, because option[0] reads through
        // the pointer.
        if (!s.option || !s.key || s.option[0] != '-') continue;
        bool found = false;
        // The keys are C strings; building a std::string makes this compare the characters and not
        // the addresses.
        for (const Same& c : SAME) found = found || std::string(c.key) == s.key;
        // EXPECT lets the loop go on, so one run names all the keys without a case.
        EXPECT_TRUE(found) << s.key;
    }
}

// A scenario file is read first and the options change its result. An option replaces what it
// names and leaves the rest: --air corrupt=0.25 must not reset the file's loss of 0.5 or its seed
// of 3. Two options reach further than their own value: a new --gps drops the file's gps_order,
// and --altimeter with numbers ends altimeter_follows_gps.
TEST(SameSetup, OptionsApplyOnTopOfTheFile) {
    const TempFile f(
        "duration = \"20s\"\npace = \"realtime\"\n[air]\nloss = 0.5\nseed = 3\n[[board]]\nname = \"a\"\n"
        "image = \"/abs/a.hex\"\nconsole_baud = 9600\ngps = \"model\"\ngps_order = \"gga-first\"\n"
        "altimeter = { celsius = 15 }\naltimeter_follows_gps = true\n");
    // Board a is changed through its name, while b=/abs/b.hex adds a board the file does not have.
    const RunSetup r = command_line({"run", f.path, "--pace", "fast", "--air", "corrupt=0.25", "--for", "2s",
                                     "--gps", "a=flight:1,2", "--altimeter", "a=300,20", "b=/abs/b.hex"})
                           .setup;
    EXPECT_EQ(r.pace, "fast");
    EXPECT_EQ(r.duration, 2 * sim::SEC);
    EXPECT_EQ(r.air.loss, 0.5);  // the file's, kept
    EXPECT_EQ(r.air.corrupt, 0.25);
    EXPECT_EQ(r.air.seed, 3u);
    // The lines below index both boards, so the test has to stop here if their number is wrong.
    ASSERT_EQ(r.boards.size(), 2u);
    // No option touches the baud rate, so the file's value must survive the other changes to board
    // a.
    EXPECT_EQ(r.boards[0].console.baud, 9600);
    EXPECT_EQ(r.boards[0].gps_source_text(), "flight:1,2");  // a new source, without the file's order
    // Stops the test before an empty optional is dereferenced in the next lines.
    ASSERT_TRUE(r.boards[0].gps);
    EXPECT_TRUE(r.boards[0].gps->trajectory.is_flight());
    // The file's gga-first belonged to the source model. Had it been carried over, the new flight
    // would send its sentences in an order nobody gave for it.
    EXPECT_EQ(r.boards[0].gps->order, std::nullopt);
    EXPECT_EQ(r.boards[0].gps->text, "flight:1,2");
    EXPECT_FALSE(r.boards[1].gps.has_value()) << "no source: no receiver";
    // The file had the altimeter follow the GPS altitude. The fixed 300 m from the option would
    // have no effect if following stayed on.
    EXPECT_FALSE(r.boards[0].altimeter.follows_gps);
    EXPECT_EQ(r.boards[0].altimeter.metres, 300);
    EXPECT_EQ(r.boards[1].name, "b");
}

// The receiver gets the source with its order, whichever way the order was
// given: on its own (a file's gps_order, --gps-order) or as ,order= there.
TEST(SameSetup, TheSourceReachesTheReceiverWithItsOrder) {
    // The file gives the source and the order under separate keys. The two command lines below
    // give them as separate options and as one text, and all three must end in the same source.
    const TempFile f(
        "duration = \"1s\"\n[[board]]\nname = \"a\"\nimage = \"/abs/a.hex\"\ngps = \"model:1,2,3\"\n"
        "gps_order = \"GGA+RMC\"\n");
    // The setups are kept by value, so the loop can apply one set of checks to the three of them.
    const std::vector<RunSetup> runs = {
        command_line({"run", f.path}).setup,
        command_line({"--gps", "a=model:1,2,3", "--gps-order", "a=GGA+RMC", "a=/abs/a.hex"}).setup,
        command_line({"--gps", "a=model:1,2,3,order=GGA+RMC", "a=/abs/a.hex"}).setup};
    for (const RunSetup& r : runs) {
        // at(0) throws if there is no board and the assertion stops on a missing source, so the
        // reference taken next is valid.
        ASSERT_TRUE(r.boards.at(0).gps);
        const sim::GpsSource& g = *r.boards[0].gps;
        EXPECT_EQ(g.kind, sim::GpsSource::Kind::Model);
        // The third number of model:1,2,3 is the altitude, so 3 shows that the source text was
        // split in the right order.
        EXPECT_EQ(g.trajectory.at(0).position.alt_m, 3);
        // The expected order comes from the parser itself, so this checks that the order arrives
        // and not how GGA+RMC is read. The text added on failure tells which of the runs went
        // wrong.
        EXPECT_EQ(g.order, sim::parse_sentence_order("GGA+RMC")) << r.boards[0].gps_source_text();
        // The text is brought to one form: an order given separately is joined to the source as
        // ,order=. A source without an order keeps its plain text, as flight:1,2 does in the test
        // above.
        EXPECT_EQ(g.text, "model:1,2,3,order=GGA+RMC");
    }
}

// A channel given on the command line over a file's keeps the file's
// settings of their own: the isolation matrix, the fading, the lock point.
TEST(SameSetup, AChannelOnTopKeepsTheFilesFadingLockAndIsolation) {
    // The board has a position because the free-space channel is refused without one. Isolation,
    // fading and lock point are set to values other than their defaults, so a reset would be
    // noticed.
    const TempFile f(
        "duration = \"20s\"\nchannel = \"log-distance\"\nisolation = \"croce\"\nfading = \"rician:K=4\"\n"
        "lock_symbols = 5\n[[board]]\nname = \"a\"\nimage = \"/abs/a.hex\"\nposition = \"1,2,3\"\n");
    // --channel may replace the model and the parameters that belong to it. If it assigned a whole
    // new ChannelSettings instead, the last four checks would find the defaults.
    const RunSetup r = command_line({"run", f.path, "--channel", "free-space"}).setup;
    EXPECT_EQ(r.air.channel.model, sim::ChannelSettings::Model::FreeSpace);
    EXPECT_EQ(r.air.channel.isolation, sim::Isolation::Croce);
    EXPECT_EQ(r.air.channel.fading.kind, sim::Fading::Kind::Rician);
    EXPECT_EQ(r.air.channel.fading.k, 4);
    EXPECT_EQ(r.air.channel.lock_symbols, 5);
}

// ------------------------------------------- the same bad value --

struct Refused {
    // Names the test, under the same rules as in Same: unique, and letters, digits or underscores.
    const char* name;
    // The options and the file lines of a row must hold the same bad value written the same way,
    // because the message that both sides share often quotes it.
    std::vector<std::string> options;
    std::string top, air, board;
    // For an option of a board this includes the board, as in --radio a. For a bare argument it is
    // the argument itself in quotes, and for --air the item, as in --air loss.
    std::string option_at;  // where the command line's message says it was
    // Settings inside a [[board]] have the board in front, as in board 'a': radio. A bad board
    // name is reported under name alone.
    std::string key_at;     // and the file's, after FILE:LINE:
    std::string message;    // what both say after that
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class SameError : public ::testing::TestWithParam<Refused> {};

// Runs f and turns its outcome into a string, so that a refusal can be compared like any other
// value. Input that is accepted gives "(accepted)", which matches no expected message; a missing
// refusal therefore fails with a readable text.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

// Both front-ends get the same bad value. Their errors may differ in where the value stood, which
// each row lists for either side, but the words after that must be identical to the last
// character.
TEST_P(SameError, FromTheCommandLineAndFromAScenarioFile) {
    const Refused& c = GetParam();
    std::vector<std::string> args = BASE;
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string from_options = error_of([&] { command_line(args); });
    const std::string from_file = error_of([&] { scenario(c.top, c.air, c.board); });
    // The whole text is compared, for example --pace: 'slow' is neither realtime nor fast.
    // Anything extra before or after it fails the case.
    EXPECT_EQ(from_options, c.option_at + ": " + c.message);
    // FILE:LINE: WHERE: MESSAGE
    const auto at = from_file.find(".toml:");
    // Also catches a file that was accepted, since "(accepted)" has no such part. The search below
    // needs a valid starting point.
    ASSERT_NE(at, std::string::npos) << from_file;
    // The path changes from run to run, so it is cut off along with the line number. After .toml:
    // comes the number, so the first colon followed by a space ends the prefix: from x.toml:2:
    // pace: 'slow' is ... the part starting at pace remains. The line number itself is not checked
    // here.
    const std::string after_line = from_file.substr(from_file.find(": ", at) + 2);
    EXPECT_EQ(after_line, c.key_at + ": " + c.message) << from_file;
}

// Must stay above REFUSED, which copies it while being initialised; objects at this level of one
// source file are set up in the order they are written. The table of durations below puts the
// limit between 2777h, accepted, and 2778h, refused: 2777 / 24 is about 115.7 days.
const std::string NOT_A_DURATION = "is not a duration (500ms, 12s, 5m, 1h, 250us or seconds; up to 115 days)";

// Numeric rows often sit just outside a limit: 49 baud where 50 is the least, port 65536 after
// 65535, 65 lock symbols after 64. A clock_ppm of 50000 is the limit itself, which is excluded.
// nan has to be refused as well, although it compares as neither below 0 nor above 1. In the last
// row the fault belongs to no single option: the channel is valid and the board lacks a position,
// so both sides name board 'a' as the place.
const Refused REFUSED[] = {
    {"DurationUnit",
     {"--for", "3parsecs"},
     "duration = \"3parsecs\"",
     "",
     "",
     "--for",
     "duration",
     "'3parsecs' " + NOT_A_DURATION},
    {"DurationTwoDots",
     {"--for", "1.2.3s"},
     "duration = \"1.2.3s\"",
     "",
     "",
     "--for",
     "duration",
     "'1.2.3s' " + NOT_A_DURATION},
    {"DurationTooLong",
     {"--for", "4000h"},
     "duration = \"4000h\"",
     "",
     "",
     "--for",
     "duration",
     "'4000h' " + NOT_A_DURATION},
    {"DurationZero",
     {"--for", "0ms"},
     "duration = \"0ms\"",
     "",
     "",
     "--for",
     "duration",
     "'0ms' is out of range (more than 0s)"},
    {"Pace",
     {"--pace", "slow"},
     "pace = \"slow\"",
     "",
     "",
     "--pace",
     "pace",
     "'slow' is neither realtime nor fast"},
    {"InjectBadCrcTooOften",
     {"--inject-bad-crc", "50ms"},
     "inject_bad_crc = \"50ms\"",
     "",
     "",
     "--inject-bad-crc",
     "inject_bad_crc",
     "'50ms' is out of range (at least 100ms)"},
    {"AirLogEmpty",
     {"--air-log", ""},
     "air_log = \"\"",
     "",
     "",
     "--air-log",
     "air_log",
     "empty (- (standard output) or a file)"},
    {"ThreadsNone",
     {"--threads", "0"},
     "threads = 0",
     "",
     "",
     "--threads",
     "threads",
     "0 is out of range (1 .. 1024)"},
    {"AirLoss",
     {"--air", "loss=1.5"},
     "",
     "loss = 1.5",
     "",
     "--air loss",
     "loss",
     "1.5 is out of range (0 .. 1)"},
    {"AirCorruptNan",
     {"--air", "corrupt=nan"},
     "",
     "corrupt = nan",
     "",
     "--air corrupt",
     "corrupt",
     "nan is out of range (0 .. 1)"},
    {"AirSeed",
     {"--air", "seed=-1"},
     "",
     "seed = -1",
     "",
     "--air seed",
     "seed",
     "-1 is out of range (0 .. 9223372036854775807)"},
    {"BoardName",
     {"b c=/abs/b.hex"},
     "",
     "",
     "[[board]]\nname = \"b c\"\nimage = \"b.hex\"",
     "'b c=/abs/b.hex'",
     "name",
     "'b c' is not a board name (letters, digits, - and _, not starting with -)"},
    {"BoardCalledAir",
     {"air=/abs/b.hex"},
     "",
     "",
     "[[board]]\nname = \"air\"\nimage = \"b.hex\"",
     "'air=/abs/b.hex'",
     "name",
     "'air' is taken by packets injected from the air"},
    {"Radio",
     {"--radio", "a=off"},
     "",
     "",
     "radio = \"off\"",
     "--radio a",
     "board 'a': radio",
     "'off' is neither absent nor present"},
    {"AltimeterWord",
     {"--altimeter", "a=none"},
     "",
     "",
     "altimeter = \"none\"",
     "--altimeter a",
     "board 'a': altimeter",
     "'none' is not an altimeter setting; accepted: absent, present, gps, or METRES,CELSIUS (such as "
     "300.5,23.5; in a file also { metres = M, celsius = C }, either or both)"},
    {"AltimeterTooWarm",
     {"--altimeter", "a=0,200"},
     "",
     "",
     "altimeter = { metres = 0, celsius = 200 }",
     "--altimeter a",
     "board 'a': altimeter",
     "celsius: 200 degC is out of range (-40 .. 85 degC)"},
    {"AltimeterTooHigh",
     {"--altimeter", "a=32767.5,20"},
     "",
     "",
     "altimeter = \"32767.5,20\"",
     "--altimeter a",
     "board 'a': altimeter",
     "metres: 32767.5 m is out of range (-698 .. 32767 m)"},
    {"FollowsWithoutGps",
     {"--altimeter", "a=gps"},
     "",
     "",
     "altimeter_follows_gps = true",
     "--altimeter a",
     "board 'a': altimeter_follows_gps",
     "the altitude would follow the trajectory of the built-in receiver (a GPS source model, model:... or "
     "flight:...), and the board has no GPS receiver"},
    {"GpsEmpty",
     {"--gps", "a="},
     "",
     "",
     "gps = \"\"",
     "--gps a",
     "board 'a': gps",
     "empty (model, model:..., flight:..., a capture file, loop:FILE, pty or a serial device)"},
    {"GpsSource",
     {"--gps", "a=model:1,2"},
     "",
     "",
     "gps = \"model:1,2\"",
     "--gps a",
     "board 'a': gps",
     "GPS source 'model:1,2': model: takes LAT,LON,ALT (degrees, degrees, metres)"},
    {"GpsOrderName",
     {"--gps", "a=model", "--gps-order", "a=fastest"},
     "",
     "",
     "gps = \"model\"\ngps_order = \"fastest\"",
     "--gps-order a",
     "board 'a': gps_order",
     "sentence order 'fastest': neither an order name nor a sentence type; accepted: " +
         sim::sentence_order_accepted()},
    {"GpsOrderOnPty",
     {"--gps", "a=pty", "--gps-order", "a=GGA"},
     "",
     "",
     "gps = \"pty\"\ngps_order = \"GGA\"",
     "--gps-order a",
     "board 'a': gps_order",
     "needs the built-in receiver (a GPS source model, model:... or flight:...); a capture, pty or serial "
     "device "
     "sends its sentences in its own order, and the board's GPS source is 'pty'"},
    {"ConsoleEmpty",
     {"--console", "a="},
     "",
     "",
     "console = \"\"",
     "--console a",
     "board 'a': console",
     "empty (- (standard output), pty (a pseudo-terminal whose path is printed on standard error) or a "
     "file)"},
    {"ConsoleBaud",
     {"--console-baud", "a=49"},
     "",
     "",
     "console_baud = 49",
     "--console-baud a",
     "board 'a': console_baud",
     "49 baud is out of range (50 .. 10000000 baud)"},
    {"ClockPpm",
     {"--clock-ppm", "a=50000"},
     "",
     "",
     "clock_ppm = 50000",
     "--clock-ppm a",
     "board 'a': clock_ppm",
     "50000 ppm is out of range (-50000 .. 50000 ppm, both excluded)"},
    {"GdbPort",
     {"--gdb", "a=65536"},
     "",
     "",
     "gdb = 65536",
     "--gdb a",
     "board 'a': gdb",
     "65536 is out of range (0 .. 65535)"},
    {"GdbNoWaitPortRange",
     {"--gdb", "a=70000,nowait"},
     "",
     "",
     "gdb = 70000\ngdb_wait = false",
     "--gdb a",
     "board 'a': gdb",
     "70000 is out of range (0 .. 65535)"},
    {"ChannelModel",
     {"--channel", "rayleigh"},
     "channel = \"rayleigh\"",
     "",
     "",
     "--channel",
     "channel",
     "'rayleigh' is not a channel model (ideal, free-space, or "
     "log-distance[:d0=M,pl0=DB,n=EXP,sigma=DB,dc=M] "
     "(defaults d0=40, pl0=127.41, n=2.08, sigma=0, dc=50))"},
    {"ChannelDecorrelationZero",
     {"--channel", "log-distance:dc=0"},
     "channel = \"log-distance:dc=0\"",
     "",
     "",
     "--channel",
     "channel",
     "log-distance: dc = '0' is not a number in more than 0, at most 1e+06 m"},
    {"FadingModel",
     {"--fading", "nakagami"},
     "fading = \"nakagami\"",
     "",
     "",
     "--fading",
     "fading",
     "'nakagami' is not a fading model (none, rayleigh or rician:K=RATIO (K 0 .. 1000))"},
    {"FadingRicianWithoutK",
     {"--fading", "rician"},
     "fading = \"rician\"",
     "",
     "",
     "--fading",
     "fading",
     "'rician' is not a fading model (none, rayleigh or rician:K=RATIO (K 0 .. 1000))"},
    {"FadingRicianKRange",
     {"--fading", "rician:K=-1"},
     "fading = \"rician:K=-1\"",
     "",
     "",
     "--fading",
     "fading",
     "rician: K = '-1' is not a number in 0 .. 1000"},
    {"FadingRicianOtherKey",
     {"--fading", "rician:k=3"},
     "fading = \"rician:k=3\"",
     "",
     "",
     "--fading",
     "fading",
     "rician: 'k=3' is not KEY=VALUE with a key of K"},
    {"LockSymbols",
     {"--lock-symbols", "65"},
     "lock_symbols = 65",
     "",
     "",
     "--lock-symbols",
     "lock_symbols",
     "65 is out of range (0 .. 64)"},
    {"Height",
     {"--height", "a=-1"},
     "",
     "",
     "height = -1",
     "--height a",
     "board 'a': height",
     "-1 m is out of range (0 .. 10000 m)"},
    {"RadioPpm",
     {"--radio-ppm", "a=201"},
     "",
     "",
     "radio_ppm = 201",
     "--radio-ppm a",
     "board 'a': radio_ppm",
     "201 ppm is out of range (-200 .. 200 ppm)"},
    {"ChannelSigma",
     {"--channel", "log-distance:sigma=31"},
     "channel = \"log-distance:sigma=31\"",
     "",
     "",
     "--channel",
     "channel",
     "log-distance: sigma = '31' is not a number in 0 .. 30 dB"},
    {"PositionLongitude",
     {"--position", "a=0,180.5,0"},
     "",
     "",
     "position = \"0,180.5,0\"",
     "--position a",
     "board 'a': position",
     "'0,180.5,0' is not a position (LAT,LON,ALT_M: degrees north -90 .. 90, degrees east -180 .. 180, "
     "metres -500 .. 50000, such as 48.1173,11.5167,547)"},
    {"AntennaGain",
     {"--antenna-gain", "a=-21"},
     "",
     "",
     "antenna_gain_dbi = -21",
     "--antenna-gain a",
     "board 'a': antenna_gain_dbi",
     "-21 dBi is out of range (-20 .. 30 dBi)"},
    {"PhysicalChannelWithoutPosition",
     {"--channel", "free-space"},
     "channel = \"free-space\"",
     "",
     "",
     "board 'a'",
     "board 'a'",
     "the free-space channel needs the board's position: give position (--position a=LAT,LON,ALT_M) or a "
     "model "
     "or flight GPS source"},
};

// What only one front-end can say wrong: the command line's PORT,WORD and a
// file's gdb_wait without a port.
struct OneSided {
    const char* name;
    // Being empty is what selects the scenario file, so a row meant for the command line needs at
    // least one option here.
    std::vector<std::string> options;  // or, if empty, the file's board lines
    // Read just when there are no options; rows for the command line leave it empty.
    std::string board;
    std::string message;  // the end of the error
};
void PrintTo(const OneSided& c, std::ostream* os) { *os << c.name; }

class OneSidedError : public ::testing::TestWithParam<OneSided> {};

// Here a single front-end is asked, chosen by whether the row has options. The ending of the error
// is compared and not the whole, so a row for the file can leave out the path and line number,
// which are not known in advance.
TEST_P(OneSidedError, SaysWhatIsWrong) {
    const OneSided& c = GetParam();
    std::vector<std::string> args = BASE;
    args.insert(args.end(), c.options.begin(), c.options.end());
    // args is built in either case, but for a row without options it equals BASE and is not used.
    const std::string error = c.options.empty() ? error_of([&] { scenario("", "", c.board); })
                                                : error_of([&] { command_line(args); });
    // Guards the subtraction in the next line: the sizes are unsigned, so a shorter error would
    // wrap around to a huge position and substr would throw. "(accepted)" with its 10 characters
    // is such an error.
    ASSERT_GE(error.size(), c.message.size()) << error;
    EXPECT_EQ(error.substr(error.size() - c.message.size()), c.message) << error;
}

// In the gdb rows the quoted part shows what was being read: 3333, with nothing after the comma is
// quoted whole, while ,nowait fails on the empty port before the comma and quotes ''. Flags do
// take a small count, as --quiet=2 in SAME shows, but a number near or beyond the 64-bit limit is
// refused in the same words as one that is no number. The last row has no options and so goes
// through the file.
INSTANTIATE_TEST_SUITE_P(
    Settings, OneSidedError,
    ::testing::Values(
        OneSided{"GdbOtherWord",
                 {"--gdb", "a=3333,later"},
                 "",
                 "--gdb a: '3333,later' is not PORT or PORT,nowait (PORT 0 .. 65535)"},
        OneSided{"GdbEmptyWord",
                 {"--gdb", "a=3333,"},
                 "",
                 "--gdb a: '3333,' is not PORT or PORT,nowait (PORT 0 .. 65535)"},
        OneSided{"GdbNoPort", {"--gdb", "a=,nowait"}, "", "--gdb a: '' is not a whole number (0 .. 65535)"},
        // CLI11 reads a flag's value with std::stoll: none of these may reach it.
        OneSided{"FlagValueOutOfRange",
                 {"--quiet=6511111111111111111111111"},
                 "",
                 "--quiet is a flag: it takes no value, or true or false (not '6511111111111111111111111')"},
        OneSided{"FlagValueNoWord",
                 {"--summary=maybe"},
                 "",
                 "--summary is a flag: it takes no value, or true or false (not 'maybe')"},
        OneSided{"FlagValueEmpty",
                 {"--strict="},
                 "",
                 "--strict is a flag: it takes no value, or true or false (not '')"},
        OneSided{"FlagCountsThatWouldOverflow",
                 {"--quiet=9223372036854775807", "--quiet=9223372036854775807"},
                 "",
                 "--quiet is a flag: it takes no value, or true or false (not '9223372036854775807')"},
        OneSided{"HelpFlagValue",
                 {"--help=-99999999999999999999"},
                 "",
                 "--help is a flag: it takes no value, or true or false (not '-99999999999999999999')"},
        OneSided{"GdbWaitWithoutPort",
                 {},
                 "gdb_wait = false",
                 "gdb_wait: the board has no gdb server to attach to later (gdb = PORT)"}),
    [](const ::testing::TestParamInfo<OneSided>& p) { return std::string(p.param.name); });

// Shares the prefix Settings with the other suites; the suite name keeps the tests apart, so a
// case here may have the same name as one in SAME, as Pace does.
INSTANTIATE_TEST_SUITE_P(Settings, SameError, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<Refused>& p) {
                             return std::string(p.param.name);
                         });

// ------------------------------------------------- --air's items --

struct AirCase {
    const char* name;
    const char* text;
    // The values expected after a successful parse. In rows with an error these and the seed are
    // not read.
    double loss, corrupt;
    std::uint64_t seed;
    // Doubles as the switch between the two halves of the test. Any part of the message will do,
    // so the row does not need the full wording.
    const char* error;  // expected in the message; nullptr: accepted
};
class AirOptions : public ::testing::TestWithParam<AirCase> {};

// Feeds one --air text to the command line and checks either the three resulting values or the
// refusal, depending on whether the row has an error.
TEST_P(AirOptions, ParseOrExplain) {
    const AirCase& c = GetParam();
    // The text is passed as one argument, so spaces inside it reach the --air parser. There is no
    // --for: a command line without a duration is accepted.
    const std::vector<std::string> args = {"--air", c.text, "a=/abs/a.hex"};
    if (!c.error) {
        const sim::AirSettings s = command_line(args).setup.air;
        // Exact comparison of doubles is intended: 0.1 in the text and 0.1 in the table must
        // become the same double.
        EXPECT_EQ(s.loss, c.loss);
        EXPECT_EQ(s.corrupt, c.corrupt);
        EXPECT_EQ(s.seed, c.seed);
        return;
    }
    const std::string e = error_of([&] { command_line(args); });
    // Searches anywhere in the message, since some rows give its beginning and others a part from
    // further in.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
}

// The first row shows the defaults: no loss, no corruption and seed 1. An entirely empty text is
// accepted, yet an empty item between two commas is refused. Spaces around keys, values and commas
// are ignored, and a key given twice is an error; the later value does not quietly win.
INSTANTIATE_TEST_SUITE_P(
    Text, AirOptions,
    ::testing::Values(
        AirCase{"empty", "", 0, 0, 1, nullptr},
        AirCase{"all", "loss=0.1,corrupt=0.05,seed=7", 0.1, 0.05, 7, nullptr},
        AirCase{"any_order_spaces", " seed = 9 , loss=1", 1, 0, 9, nullptr},
        AirCase{"loss_above_one", "loss=1.5", 0, 0, 0, "--air loss: 1.5 is out of range"},
        AirCase{"corrupt_negative", "corrupt=-0.1", 0, 0, 0, "--air corrupt: -0.1 is out of range"},
        AirCase{"not_a_number", "loss=often", 0, 0, 0, "--air loss: 'often' is not a number"},
        AirCase{"unknown_key", "jitter=2", 0, 0, 0, "unknown key 'jitter' (keys: loss, corrupt, seed)"},
        AirCase{"negative_seed", "seed=-1", 0, 0, 0, "--air seed: -1 is out of range (0 .."},
        AirCase{"fractional_seed", "seed=1.5", 0, 0, 0, "--air seed: '1.5' is not a whole number"},
        AirCase{"no_value", "loss", 0, 0, 0, "'loss' should be KEY=VALUE"},
        AirCase{"empty_item", "loss=0.1,,seed=2", 0, 0, 0, "has an empty item"},
        AirCase{"twice", "loss=0.1,loss=0.2", 0, 0, 0, "loss is given twice"}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------- one parser --

struct DurationCase {
    const char* name;
    const char* text;
    // Since 0 stands for a refusal, a text that means a length of zero cannot be listed as
    // accepted. The row DurationZero in REFUSED covers 0ms for --for.
    sim::Time expected;  // 0: refused
};
class Durations : public ::testing::TestWithParam<DurationCase> {};

// Calls the duration parser directly, without a front-end around it, so the limits that single
// settings add, such as more than 0s for --for, play no part.
TEST_P(Durations, ReadAlike) {
    sim::Time t = 0;
    const bool ok = sim::parse_duration(GetParam().text, t);
    EXPECT_EQ(ok, GetParam().expected != 0);
    // The time is compared after a success alone; the test makes no demand on what t holds after a
    // refusal.
    if (ok) {
        EXPECT_EQ(t, GetParam().expected);
    }
}

// Without a unit the number means seconds, so 0.5 is 500 ms. Digits may be missing on one side of
// the dot but not on both. m and min both mean minutes, and a space before the unit is refused.
// The limit lies between 2777h, which is 9997200 s, and 2778h, which is 10000800 s. The suffix ull
// makes the product for 2777h a 64-bit one from the start.
INSTANTIATE_TEST_SUITE_P(Text, Durations,
                         ::testing::Values(DurationCase{"Milliseconds", "500ms", 500 * sim::MS},
                                           DurationCase{"Microseconds", "250us", 250 * sim::US},
                                           DurationCase{"Seconds", "12s", 12 * sim::SEC},
                                           DurationCase{"PlainSeconds", "0.5", 500 * sim::MS},
                                           DurationCase{"LeadingDot", ".5s", 500 * sim::MS},
                                           DurationCase{"TrailingDot", "5.s", 5 * sim::SEC},
                                           DurationCase{"Minutes", "5m", 300 * sim::SEC},
                                           DurationCase{"Min", "2min", 120 * sim::SEC},
                                           DurationCase{"Hours", "1h", 3600 * sim::SEC},
                                           DurationCase{"AtTheLimit", "2777h", 2777ull * 3600 * sim::SEC},
                                           DurationCase{"PastTheLimit", "2778h", 0},
                                           DurationCase{"Dot", ".", 0}, DurationCase{"TwoDots", "1.2.3s", 0},
                                           DurationCase{"Space", "20 s", 0},
                                           DurationCase{"Negative", "-1s", 0}, DurationCase{"Empty", "", 0},
                                           DurationCase{"Unit", "3parsecs", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------- one stream on standard output --

struct OutputCase {
    const char* name;
    std::vector<std::string> options;  // after the boards a and b (and the file, if any)
    // If either text is set, the case runs with a scenario file that holds both boards; with both
    // empty, the boards come from the command line.
    std::string file_top, file_board;  // a scenario file of board a; empty: none
    // The message is split wherever it contains the path of the temporary file, which differs in
    // each run.
    std::vector<std::string> message;  // the parts of the message, in order; empty: accepted
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// Which stream gets the blame does not follow the order of the options: in ConsoleAndTrace --trace
// - comes first and is still the one refused, with the console named as the holder. The advice is
// worded for the place the refused setting came from, an option (--trace FILE) or a key (air_log =
// "FILE"). Rows with an empty last list must be accepted; two of them start from a file that has
// both streams on standard output and move one away with an option, so the check has to look at
// the merged result.
const OutputCase OUTPUTS[] = {
    {"ConsoleAndAirLog",
     {"--console", "a", "--air-log", "-"},
     "",
     "",
     {"--air-log -: standard output already carries a's console (--console a=-); give the air log a file "
      "(--air-log FILE)"}},
    {"TwoConsoles",
     {"--console", "a", "--console", "b=-"},
     "",
     "",
     {"--console b=-: standard output already carries a's console (--console a=-); give b's console a file "
      "or a "
      "pseudo-terminal (--console b=FILE or --console b=pty)"}},
    {"ConsoleAndTrace",
     {"--trace", "-", "--console", "b"},
     "",
     "",
     {"--trace -: standard output already carries b's console (--console b=-); give the trace a file "
      "(--trace "
      "FILE)"}},
    {"AirLogAndTrace",
     {"--air-log=-", "--trace", "-"},
     "",
     "",
     {"--trace -: standard output already carries the air log (--air-log -); give the trace a file (--trace "
      "FILE)"}},
    {"FileConsoleAndAirLog",
     {},
     "air_log = \"-\"",
     "console = \"-\"",
     {".toml:2: air_log = \"-\": standard output already carries a's console (",
      ".toml:7: board 'a': console = \"-\"); give the air log a file (air_log = \"FILE\")"}},
    {"FileConsoleAndOptionTrace",
     {"--trace", "-"},
     "",
     "console = \"-\"",
     {"--trace -: standard output already carries a's console (",
      ".toml:7: board 'a': console = \"-\"); give the trace a file (--trace FILE)"}},
    {"FileTwoConsolesOneFromTheOption",
     {"--console", "b"},
     "",
     "console = \"-\"",
     {"--console b=-: standard output already carries a's console"}},
    // One stream each is fine, and an option can move one off the file's.
    {"ConsoleAndAirLogFile", {"--console", "a", "--air-log", "/tmp/air.jsonl"}, "", "", {}},
    {"OptionMovesTheFilesConsole", {"--console", "a=pty"}, "air_log = \"-\"", "console = \"-\"", {}},
    {"OptionMovesTheFilesAirLog", {"--air-log", "air.jsonl"}, "air_log = \"-\"", "console = \"-\"", {}},
};

class StandardOutput : public ::testing::TestWithParam<OutputCase> {};

// Builds a command line for boards a and b, with or without a scenario file, and expects either no
// complaint or one message that contains the row's parts in order.
TEST_P(StandardOutput, CarriesOneStream) {
    const OutputCase& c = GetParam();
    std::vector<std::string> args;
    // Declared outside the if so that the file lives until command_line has read it. A TempFile
    // local to that block would be removed at its closing brace.
    std::unique_ptr<TempFile> file;
    if (!c.file_top.empty() || !c.file_board.empty()) {
        // Line 2 the file's top line, line 7 board a's.
        file = std::make_unique<TempFile>(
            "duration = \"20s\"\n" + c.file_top + "\n[[board]]\nname = \"a\"\nimage = \"/abs/a.hex\"\n\n" +
            c.file_board + "\n[[board]]\nname = \"b\"\nimage = \"/abs/b.hex\"\n");
        // The file has its own duration and both boards, so nothing but the row's options follows.
        args = {"run", file->path};
    } else {
        args = {"--for", "1s", "a=/abs/a.hex", "b=/abs/b.hex"};
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string message;
    try {
        (void)command_line(args);
    } catch (const sim::UsageError& e) {
        // Stays empty if nothing is thrown. Catching UsageError alone means that an exception of
        // another type is not taken for the expected refusal and fails the test.
        message = e.what();
    }
    // Comparing with an empty string, and not just checking a flag, makes an unexpected refusal
    // show its words in the failure.
    if (c.message.empty()) {
        EXPECT_EQ(message, "");
        return;
    }
    // Each search starts behind the part found before, so the parts must appear in the row's order
    // and cannot overlap. Text between them, such as the path of the file, is skipped.
    std::size_t at = 0;
    for (const std::string& part : c.message) {
        const std::size_t found = message.find(part, at);
        // Has to stop the test: going on with npos would wrap the next starting position around.
        ASSERT_NE(found, std::string::npos) << "'" << part << "' in: " << message;
        at = found + part.size();
    }
    // The message names two settings, possibly from different places, and must still fit on a
    // single line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
}

INSTANTIATE_TEST_SUITE_P(Streams, StandardOutput, ::testing::ValuesIn(OUTPUTS),
                         [](const ::testing::TestParamInfo<OutputCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
