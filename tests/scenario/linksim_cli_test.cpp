// The linksim command as scripts use it: its output, its exit status and
// its messages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "scenario_support.h"
#include "sim/cli/command_line.h"
#include "sim/cli/settings.h"

using namespace scenario;

namespace {

// What one run of linksim leaves for a test to check. Both output streams share one string, so an
// exact comparison of out also fails when an unexpected message turns up on standard error.
struct Result {
    int status;
    std::string out;  // standard output, then standard error
};

// The arguments reach the command line as they stand, without quoting, so the shell splits them at
// spaces and a path put into args must not contain any. The redirection at the end is what brings
// error messages into out.
Result linksim(const std::string& args) {
    const Shell s = shell(std::string(LINKSIM) + " " + args + " 2>&1");
    return Result{s.status, s.out};
}

TEST(Linksim, AirLogOnStandardOutputIsRepeatable) {
    // The dash sends the air log to standard output, and the fast pace spares the test three
    // seconds of real time.
    const std::string args = "--for 3s --pace fast --air-log - halvyn=" + image_path("halvyn.hex");
    const Result a = linksim(args), b = linksim(args);
    ASSERT_EQ(a.status, 0) << a.out;
    // Two runs with the same arguments must agree byte for byte, times included.
    EXPECT_EQ(a.out, b.out);
    // Three packets in the first three seconds (at 0.28, 1.56 and 2.85 s),
    // one JSON object per line.
    std::size_t lines = 0, pos = 0;
    while ((pos = a.out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
    // The loop counts newline characters, so a last line without one would be missed, and a stray
    // message on standard error would push the count above three.
    EXPECT_EQ(lines, 3u) << a.out;
    // Each field must appear somewhere in the log, not necessarily on every line. The payload is
    // the text in hexadecimal, two digits a byte: 24 is $, 41 is A, and so on to 49 for I, twenty
    // digits for the length of 10.
    for (const char* field :
         {"\"from\":\"halvyn\"", "\"freq_hz\":915000000", "\"sf\":7", "\"bw_hz\":125000", "\"cr\":\"4/5\"",
          "\"explicit_header\":true", "\"power_dbm\":17", "\"length\":10",
          "\"payload\":\"24414243444546474849\"", "\"text\":\"$ABCDEFGHI\""})
        EXPECT_NE(a.out.find(field), std::string::npos) << field;
}

TEST(Linksim, ConsoleBytesGoToStandardOutputRaw) {
    // Four seconds leave room for the packets at 0.28, 1.56 and 2.85 s, while the next one, about
    // 1.28 s later, would come after the end.
    const Result r = linksim("--for 4s --pace fast --console corvel halvyn=" + image_path("halvyn.hex") +
                             " corvel=" + image_path("corvel.hex"));
    ASSERT_EQ(r.status, 0) << r.out;
    // The exact match allows no newline, prefix or message around the thirty bytes.
    EXPECT_EQ(r.out, "$ABCDEFGHI$ABCDEFGHI$ABCDEFGHI");
}

// Declared here because the next test calls it ahead of its definition.
std::size_t occurrences(const std::string& text, const std::string& part);

// A board's console and its trace both get its console bytes.
TEST(Linksim, TheTraceHasTheConsoleBytesOfABoardWhoseConsoleIsShown) {
    // The process number keeps test processes that run at the same time from writing to each
    // other's file.
    const std::string console =
        ::testing::TempDir() + "linksim_console_" + std::to_string(::getpid()) + ".txt";
    // The console goes to a file so that standard output carries the trace alone. At 1500 ms only
    // the packet sent at 0.28 s has been received; the second starts at 1.56 s.
    const Result r = linksim("--for 1500ms --pace fast --trace - --console corvel=" + console +
                             " halvyn=" + image_path("halvyn.hex") + " corvel=" + image_path("corvel.hex"));
    std::ifstream in(console);
    const std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before the first ASSERT, which would leave the test early and the file behind.
    std::remove(console.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(shown, "$ABCDEFGHI");
    // The trace has one uart line for each console byte, so the ten characters of $ABCDEFGHI must
    // give ten matching lines.
    EXPECT_EQ(occurrences(r.out, "\"board\":\"corvel\",\"event\":\"uart\",\"line\":\"U1TX\""), shown.size())
        << r.out;
}

// Counts matches that do not overlap, since the search resumes after the whole of the last match:
// "aa" is found twice in "aaaa". The part must not be empty, because the position would then never
// advance and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
    return n;
}

TEST(Linksim, GpsNoticesGoToStandardErrorOnceAndStrictDoesNotCountThem) {
    // Two recorded seconds of a GPS-only receiver: no $GNGGA for Veltrane.
    const std::string path = ::testing::TempDir() + "linksim_gp_" + std::to_string(::getpid()) + ".nmea";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // linksim opens it. Binary mode keeps each \r\n as written. Going from 120000 to 120001 flips
    // the lowest bit of the checksum, hence 48 and then 49.
    std::ofstream(path, std::ios::binary) << "$GPGGA,120000.00,,,,,0,00,99.99,,,,,,*48\r\n"
                                             "$GPGGA,120001.00,,,,,0,00,99.99,,,,,,*49\r\n";
    // With --strict a run can end with status 3, as the strict_line_rate case below does; status 0
    // here shows that GPS notices are not among the things it counts.
    const Result r = linksim("--strict --for 5s --pace fast --console-baud rx=9600 --gps rx=" + path +
                             " rx=" + image_path("tamrick.hex"));
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(occurrences(r.out,
                          "linksim: rx at 0.000000000 s: GPS: capture '" + path + "' has no $GNGGA sentence"),
              1u)
        << r.out;
    EXPECT_NE(r.out.find("its GGA sentences are $GPGGA\n"), std::string::npos) << r.out;
    // The capture holds two sentences one second apart, so it covers two seconds and the notice
    // comes at 2 s, although the run goes on to 5 s.
    EXPECT_EQ(occurrences(r.out, "linksim: rx at 2.000000000 s: GPS: capture '" + path + "' has run out"), 1u)
        << r.out;
    // Counting the bare prefix catches any further GPS notice, whatever its wording: one for the
    // missing sentence and one for the end of the capture make two.
    EXPECT_EQ(occurrences(r.out, "GPS:"), 2u) << "nothing else: " << r.out;
}

// One call that must fail. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores; the message need only be a part of the output.
struct BadCall {
    const char* name;
    std::string args;
    int status;
    const char* message;
};

class LinksimErrors : public ::testing::TestWithParam<BadCall> {};

TEST_P(LinksimErrors, SayWhatIsWrong) {
    const Result r = linksim(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
}

// Status 2 is for a bad option or scenario file, 1 for an image that cannot be loaded, and 3 for a
// strict run that met a problem. The cases with x.hex expect 2, so the options must be refused
// before the image is loaded. In bad_duration the complaint is about 3parsecs alone, so a plain 12
// has to pass as a duration.
INSTANTIATE_TEST_SUITE_P(
    Calls, LinksimErrors,
    ::testing::Values(
        BadCall{"no_board", "--for 1s", 2, "no board given"},
        BadCall{"unknown_option", "--fast h=x.hex", 2, "unknown option '--fast'"},
        BadCall{"bad_duration", "--for 12 h=x.hex --for 3parsecs", 2, "'3parsecs' is not a duration"},
        BadCall{"bad_pace", "--pace slow h=x.hex", 2, "neither realtime nor fast"},
        BadCall{"not_name_image", "halvyn.hex", 2, "is not NAME=IMAGE"},
        BadCall{"radio_unknown_board", "--radio z=absent h=x.hex", 2, "no board called 'z'"},
        BadCall{"air_out_of_range", "--air loss=2 h=x.hex", 2,
                "linksim: --air loss: 2 is out of range (0 .. 1)"},
        BadCall{"console_unknown_board", "--console z h=x.hex", 2, "no board called 'z'"},
        BadCall{"altimeter_out_of_range", "--altimeter h=0,200 h=x.hex", 2, "out of range"},
        BadCall{"strict_line_rate",
                "--strict --for 3s --gps t=model --console t=/dev/null t=" LINK_IMAGE_DIR "/tamrick.hex", 3,
                "a line rate the far end cannot follow"},
        BadCall{"gps_order_unknown", "--gps h=model,order=fastest h=x.hex", 2,
                "linksim: --gps h: GPS source 'model,order=fastest': sentence order 'fastest': neither an "
                "order name nor a sentence type; accepted: rmc-first"},
        BadCall{
            "gps_order_on_a_capture", "--gps h=" LINK_SOURCE_DIR "/README.md,order=gga-first h=x.hex", 2,
            "order= is for the built-in receiver (model, model:..., flight:...); a capture, pty or serial "
            "device sends its sentences in its own order"},
        BadCall{"gps_order_on_a_pty", "--gps h=pty,order=GGA h=x.hex", 2,
                "order= is for the built-in receiver"},
        BadCall{"missing_image", "--for 1s h=/nonexistent/x.hex", 1,
                "/nonexistent/x.hex: cannot open the image file: No such file"},
        BadCall{"not_an_image", "--for 1s h=" LINK_SOURCE_DIR "/README.md", 1,
                "neither Intel HEX (first character ':') nor ELF"},
        // A program of this machine, not of the PIC32 (small enough to be read).
        BadCall{"host_program", "--for 1s h=/bin/true", 1, "not a 32-bit ELF file"},
        // Devices and folders are refused before a byte is read.
        BadCall{"device_as_image", "--for 1s h=/dev/zero", 1,
                "linksim: board h: /dev/zero: is not a regular file (a device, a pipe or a socket): not an "
                "image file\n"},
        BadCall{"device_as_scenario", "run /dev/zero", 2,
                "linksim: /dev/zero: is not a regular file (a device, a pipe or a socket): not a scenario "
                "file\n"},
        BadCall{"folder_as_scenario", "run " LINK_SOURCE_DIR "/scenarios", 2,
                "linksim: " LINK_SOURCE_DIR "/scenarios: is a directory, not a scenario file\n"}),
    [](const ::testing::TestParamInfo<BadCall>& c) { return std::string(c.param.name); });

// Tamrick's echoes from a scenario file, with or without a gps_order.
std::size_t tamrick_echoes(const std::string& gps_order) {
    const std::string path = ::testing::TempDir() + "linksim_tamrick_" + std::to_string(::getpid()) + ".toml";
    // The GPS and console keys follow [[board]] because they belong to that board's table. An
    // empty gps_order leaves the key out altogether, which selects the default order rather than
    // giving an empty one.
    std::ofstream(path) << "duration = \"8s\"\npace = \"fast\"\n[[board]]\nname = \"t\"\nimage = \"" +
                               image_path("tamrick.hex") +
                               "\"\ngps = \"model:48.1173,11.5167,545\"\nconsole = \"-\"\n"
                               "console_baud = 9600\n" +
                               (gps_order.empty() ? "" : "gps_order = \"" + gps_order + "\"\n");
    const Result r = linksim("run " + path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    const std::size_t commands = occurrences(r.out, "$PMTK353,1,0,0,0,0*2A");
    EXPECT_GT(commands, 0u) << r.out;
    // What remains after taking out the 21-character commands is echoes of five characters each:
    // one command and seven echoes make 21 + 35 = 56 bytes, and (56 - 21) / 5 gives 7. The
    // division drops a remainder, so up to four extra bytes go unnoticed.
    return (r.out.size() - commands * std::string("$PMTK353,1,0,0,0,0*2A").size()) / 5;
}

TEST(Linksim, TheScenarioFilesGpsOrderReachesTheReceiver) {
    // GGA first: one echo a second from second 1; the default order's RMC
    // and VTG keep Tamrick's passes off the GGA (tamrick_test.cpp).
    EXPECT_EQ(tamrick_echoes("gga-first"), 7u);
    EXPECT_EQ(tamrick_echoes(""), 0u);
}

TEST(Linksim, HelpListsTheSentenceOrders) {
    const Result r = linksim("--help");
    EXPECT_EQ(r.status, 0);
    // The two orders differ in where RMC and VTG stand, before or after the group GGA, GSA, GSV;
    // GLL comes last in both.
    EXPECT_NE(r.out.find("rmc-first: RMC, VTG, GGA, GSA, GSV, GLL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gga-first: GGA, GSA, GSV, RMC, VTG, GLL"), std::string::npos) << r.out;
}

// A bad sentence order gets the same explanation from the command line and
// from a scenario file: what is wrong and what is accepted.
struct BadOrder {
    // The name labels the test, the order is what both front ends are given, and why is the exact
    // text expected between the quoted order and the list of accepted ones.
    const char* name;
    const char* order;
    const char* why;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct, so it must stay in the namespace of BadOrder.
void PrintTo(const BadOrder& b, std::ostream* os) { *os << b.name; }

class LinksimBadOrder : public ::testing::TestWithParam<BadOrder> {};

// The explanation: from "sentence order '" to the end of its line.
std::string order_message(const std::string& out) {
    // Gives an empty string when there is no such message. Without a newline after it, the count
    // passed to substr is larger than what is left, and the text runs to the end of the output.
    const auto at = out.find("sentence order '");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

TEST_P(LinksimBadOrder, IsRefusedAlikeByBothFrontEnds) {
    const std::string order = GetParam().order;
    // Here the order is part of the GPS source, while the scenario file below gives it in a key of
    // its own.
    const Result command_line = linksim("--for 1s --gps t=flight:45,7,order=" + order + " t=x.hex");
    const std::string path = ::testing::TempDir() + "linksim_order_" + std::to_string(::getpid()) + ".toml";
    std::ofstream(path) << "duration = \"1s\"\n[[board]]\nname = \"t\"\nimage = \"x.hex\"\n"
                           "gps = \"flight:45,7\"\ngps_order = \"" +
                               order + "\"\n";
    const Result scenario = linksim("run " + path);
    std::remove(path.c_str());
    EXPECT_EQ(command_line.status, 2) << command_line.out;
    EXPECT_EQ(scenario.status, 2) << scenario.out;
    EXPECT_NE(command_line.out.find("linksim: --gps t: GPS source 'flight:45,7,order=" + order + "': "),
              std::string::npos)
        << command_line.out;
    // The 6 is the line of gps_order in the file written above, after duration, [[board]], name,
    // image and gps. Adding or removing a line there changes this number.
    EXPECT_NE(scenario.out.find("linksim: " + path + ":6: board 't': gps_order: "), std::string::npos)
        << scenario.out;
    const std::string message = order_message(command_line.out);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // For TypeTwice the message must begin "sentence order 'GGA+RMC+GGA': GGA appears twice;
    // accepted: rmc-first (".
    EXPECT_EQ(
        message.rfind("sentence order '" + order + "': " + GetParam().why + "; accepted: rmc-first (", 0), 0u)
        << command_line.out;
    EXPECT_NE(message.find("gga-first ("), std::string::npos) << message;
    EXPECT_NE(message.find("or sentence types joined by + (GGA, RMC, VTG, GSA, GSV, GLL"), std::string::npos)
        << message;
    // The text in front differs, an option in one and a file and line in the other, so only the
    // explanation is compared.
    EXPECT_EQ(order_message(scenario.out), message);
}

// A single unknown word might have been meant as either kind of name, and its message says so; a
// word in a list joined by + can only be a sentence type and is named as one.
INSTANTIATE_TEST_SUITE_P(
    Orders, LinksimBadOrder,
    ::testing::Values(BadOrder{"UnknownName", "gga-last", "neither an order name nor a sentence type"},
                      BadOrder{"UnknownType", "RMC+GGA+ZDA", "unknown sentence type 'ZDA'"},
                      BadOrder{"TypeTwice", "GGA+RMC+GGA", "GGA appears twice"},
                      BadOrder{"Empty", "", "empty"}),
    [](const ::testing::TestParamInfo<BadOrder>& c) { return std::string(c.param.name); });

// ------------------------------------------------ help and version --

TEST(Linksim, VersionIsTheProjects) {
    const Result r = linksim("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("linksim ") + LINK_VERSION, 0), 0u) << r.out;
    EXPECT_EQ(r.out, sim::version_text());
}

TEST(Linksim, HelpMentionsEverySetting) {
    const Result r = linksim("--help");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("usage: linksim [options] NAME=IMAGE", 0), 0u) << r.out;
    for (const sim::Setting& s : sim::settings()) {
        // A setting may lack an option or a key, which is then null and must not be passed to
        // find.
        if (s.option) {
            EXPECT_NE(r.out.find(s.option), std::string::npos) << s.option;
        }
        if (s.key) {
            EXPECT_NE(r.out.find(s.key), std::string::npos) << s.key;
        }
    }
    EXPECT_NE(r.out.find("--version"), std::string::npos);
}

TEST(Linksim, RunHasItsOwnHelpWithTheFilesKeys) {
    // The last form names a scenario file as well, and must still print the help and end with
    // status 0.
    for (const char* args : {"run --help", "run -h", "run scenarios/none.toml --help"}) {
        const Result r = linksim(args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.out;
        EXPECT_EQ(r.out.rfind("usage: linksim run SCENARIO.toml [options]\n", 0), 0u)
            << args << ": " << r.out;
        for (const sim::Setting& s : sim::settings())
            if (s.key) {
                // The indent and the equals sign make this stricter than looking for the bare
                // name, which could also turn up inside a longer key or in a description.
                EXPECT_NE(r.out.find("    " + std::string(s.key) + " = "), std::string::npos) << s.key;
            }
        EXPECT_NE(r.out.find("[[event]]"), std::string::npos);
        EXPECT_NE(r.out.find("--console-baud NAME=BAUD"), std::string::npos) << "the options too";
    }
}

// README's options table is the one linksim prints from the table of
// settings, between its two markers.
TEST(Linksim, ReadmesOptionsTableIsTheTableOfSettings) {
    const Result r = linksim("--help-markdown");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sim::settings_markdown());
    std::ifstream in(LINK_SOURCE_DIR "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "<!-- options table: linksim --help-markdown -->\n",
                      end = "<!-- end of options table -->";
    const auto a = readme.find(begin), b = readme.find(end);
    ASSERT_NE(a, std::string::npos) << "README.md has no " << begin;
    ASSERT_NE(b, std::string::npos) << "README.md has no " << end;
    // The begin marker includes its newline, so the table starts on the line after it, and the
    // table's own last newline stands before the end marker. Any other blank line or space between
    // the markers makes the comparison fail.
    EXPECT_EQ(readme.substr(a + begin.size(), b - a - begin.size()), r.out)
        << "README.md's options table differs: paste the output of build/bin/linksim --help-markdown";
}

// ------------------------------------- both front-ends, the same run --

struct SameRun {
    // One run described twice. Any setting changed in the options has to be changed in the toml
    // too, or the outputs part.
    const char* name;
    std::string options;  // with the boards
    std::string toml;
};
void PrintTo(const SameRun& c, std::ostream* os) { *os << c.name; }

// IMAGES/ stands for the images' folder.
std::string with_images(std::string text) {
    // Each pass searches from the start again, so the images' folder must not itself contain
    // "IMAGES/", or the loop would never end. The 7 is the length of that mark.
    for (std::size_t at; (at = text.find("IMAGES/")) != std::string::npos;)
        text.replace(at, 7, std::string(LINK_IMAGE_DIR) + "/");
    return text;
}

class LinksimSameRun : public ::testing::TestWithParam<SameRun> {};

TEST_P(LinksimSameRun, FromOptionsAndFromAScenarioFile) {
    const std::string path = ::testing::TempDir() + "linksim_same_" + std::to_string(::getpid()) + ".toml";
    std::ofstream(path) << with_images(GetParam().toml);
    const Result file = linksim("run " + path);
    std::remove(path.c_str());
    const Result options = linksim(with_images(GetParam().options));
    EXPECT_EQ(options.status, 0) << options.out;
    EXPECT_EQ(file.status, 0) << file.out;
    // Two runs that both print nothing would also be equal; the minimum length rules that out.
    EXPECT_GE(options.out.size(), 30u) << options.out;
    EXPECT_EQ(options.out, file.out);
}

// Corvel's table comes last, so keys appended after this text belong to corvel, as console,
// console_baud and clock_ppm do in ConsoleAndBadCrc.
const std::string LINK =
    "[[board]]\nname = \"halvyn\"\nimage = \"IMAGES/halvyn.hex\"\n[[board]]\nname = \"corvel\"\n"
    "image = \"IMAGES/corvel.hex\"\n";

// In TOML a key belongs to the table header before it, so duration, pace and the other settings of
// the whole run must precede [air] and [[board]]. ImpairedAirLog gives both forms the same seed,
// so that the random losses and corruptions fall on the same packets.
INSTANTIATE_TEST_SUITE_P(
    Runs, LinksimSameRun,
    ::testing::Values(
        SameRun{"ImpairedAirLog",
                "--for 6s --pace fast --air loss=0.3,corrupt=0.2,seed=5 --air-log - halvyn=IMAGES/halvyn.hex "
                "corvel=IMAGES/corvel.hex",
                "duration = \"6s\"\npace = \"fast\"\nair_log = \"-\"\n[air]\nloss = 0.3\ncorrupt = 0.2\nseed "
                "= 5\n" +
                    LINK},
        SameRun{"ConsoleAndBadCrc",
                "--for 6s --pace fast --console corvel --console-baud corvel=57600 --inject-bad-crc 500ms "
                "--clock-ppm corvel=120 halvyn=IMAGES/halvyn.hex corvel=IMAGES/corvel.hex",
                "duration = \"6s\"\npace = \"fast\"\ninject_bad_crc = \"500ms\"\n" + LINK +
                    "console = \"-\"\nconsole_baud = 57600\nclock_ppm = 120\n"},
        SameRun{
            "AltimeterOnPelmorasConsole",
            "--for 3s --pace fast --console p --altimeter p=300.5,20 p=IMAGES/pelmora.hex",
            "duration = \"3s\"\npace = \"fast\"\n[[board]]\nname = \"p\"\nimage = \"IMAGES/pelmora.hex\"\n"
            "console = \"-\"\naltimeter = { metres = 300.5, celsius = 20 }\n"},
        SameRun{"TraceWithoutARadio",
                "--for 300ms --pace fast --trace - --radio halvyn=absent halvyn=IMAGES/halvyn.hex",
                "duration = \"300ms\"\npace = \"fast\"\ntrace = \"-\"\n[[board]]\nname = \"halvyn\"\n"
                "image = \"IMAGES/halvyn.hex\"\nradio = \"absent\"\n"},
        SameRun{
            "GpsOrderOnTamrick",
            "--for 4s --pace fast --console t --console-baud t=9600 --gps t=model:48.1173,11.5167,545 "
            "--gps-order t=gga-first t=IMAGES/tamrick.hex",
            "duration = \"4s\"\npace = \"fast\"\n[[board]]\nname = \"t\"\nimage = \"IMAGES/tamrick.hex\"\n"
            "console = \"-\"\nconsole_baud = 9600\ngps = \"model:48.1173,11.5167,545\"\n"
            "gps_order = \"gga-first\"\n"}),
    [](const ::testing::TestParamInfo<SameRun>& c) { return std::string(c.param.name); });

}  // namespace
