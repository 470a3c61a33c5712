// Board names of every kind, on both front-ends: a plain name is taken and
// comes back whole in every line of the air log and the trace, each read by
// a real JSON parser; anything else is refused by both, with a one-line
// message that says what a name may be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/command_line.h"
#include "sim/cli/runner.h"
#include "sim/cli/scenario_file.h"
#include "support/lora_packet.h"

using namespace scenario;

namespace {

// The first five pieces must stay the ones a name may contain, because names() picks from them
// alone with a remainder of 5.
const char* const PIECES[] = {"a",
                              "Z",
                              "7",
                              "-",
                              "_",
                              "\"",
                              "\\",
                              "\x01",
                              "\x1f",
                              "\x7f",
                              " ",
                              "\t",
                              "\n",
                              "'",
                              "{",
                              "}",
                              ":",
                              ",",
                              "#",
                              "[",
                              ".",
                              "\xc3\xa9",
                              "\xf0\x9f\x98\x80",
                              "\xe2\x80\xae"};

// Names with quotes, backslashes, control bytes, UTF-8 (a right-to-left
// override among it), 400 characters and more, air and nothing; no '=',
// which ends a name on the command line.
std::vector<std::string> names() {
    // Fixed edge cases: both reserved and nearly reserved words, a leading hyphen, and long names
    // with and without a character that needs escaping.
    std::vector<std::string> out = {"",
                                    "air",
                                    "a\"b",
                                    "back\\slash",
                                    "new\nline",
                                    "esc\x1b[2J",
                                    "caf\xc3\xa9",
                                    std::string(400, 'n'),
                                    std::string(380, 'x') + "\"" + std::string(40, 'y'),
                                    "a-b_C9",
                                    "AIR",
                                    "-",
                                    "_0"};
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 rng(12);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1), length(1, 8);
    std::uniform_int_distribution<int> plain(0, 4);  // one in five from the name characters only
    for (int i = 0; i < 120; ++i) {
        std::string name;
        const bool only_plain = plain(rng) == 0;
        // The length is in bytes. Rounds 0, 40 and 80 multiply it by 60, for 60 to 480 bytes; a
        // last piece of several bytes may go up to three over.
        const std::size_t n = length(rng) * (i % 40 == 0 ? 60 : 1);
        while (name.size() < n) name += PIECES[only_plain ? piece(rng) % 5 : piece(rng)];
        out.push_back(name);
    }
    return out;
}

// States the rule for names apart from the parsers under test. Only lower-case "air" is reserved,
// so "AIR" passes. The cast is needed because isalnum is undefined for negative char values.
bool plain_name(const std::string& n) {
    return !n.empty() && n != "air" && n[0] != '-' && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// A TOML basic string of the name.
std::string toml_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The setup means something only when `accepted` is true; otherwise the message tells why.
struct Outcome {
    bool accepted = false;
    std::string message;
    sim::RunSetup setup;
};

// Turns a parser's exception into a value, so the two front-ends can be compared side by side.
Outcome command_line(const std::vector<std::string>& args) {
    Outcome o;
    try {
        o.setup = sim::parse_command_line(args).setup;
        o.accepted = true;
    } catch (const std::exception& e) {
        o.message = e.what();
    }
    return o;
}

std::string temp_path(const std::string& what) {
    // The counter separates the files of one process, the process number those of processes
    // running at once.
    static int n = 0;
    return ::testing::TempDir() + "board_names_" + std::to_string(::getpid()) + "_" + std::to_string(n++) +
           what;
}

// A line that does not parse is reported as a failure and left out, and reading goes on, so one
// run shows every broken line.
std::vector<nlohmann::json> json_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "not JSON (" << e.what() << "): " << line;
        }
    }
    return out;
}

TEST(BoardNames, ArePlainOnBothFrontEndsAndWholeInEveryJsonLine) {
    const std::string image = image_path("halvyn.hex");
    int runs = 0;
    for (const std::string& name : names()) {
        SCOPED_TRACE("name '" + sim::shown(name) + "' (" + std::to_string(name.size()) + " bytes)");
        const Outcome cli = command_line({"--for", "300ms", "--pace", "fast", name + "=" + image});
        const std::string path = temp_path(".toml");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is parsed.
        std::ofstream(path, std::ios::binary)
            << "duration = \"300ms\"\npace = \"fast\"\n[[board]]\nname = " << toml_string(name)
            << "\nimage = \"" << image << "\"\n";
        const Outcome file = command_line({"run", path});
        // Removed before the first ASSERT, which would leave the test and the file behind.
        std::remove(path.c_str());
        if (!plain_name(name)) {
            ASSERT_FALSE(cli.accepted);
            ASSERT_FALSE(file.accepted);
            const std::string why =
                name == "air" ? "'air' is taken by packets injected from the air"
                              : "'" + sim::shown(name) +
                                    "' is not a board name (letters, digits, - and _, not starting with -)";
            for (const std::string& m : {cli.message, file.message}) {
                // Checks that the message ends with the expected text: with 45 characters found at
                // position 15 of 60, 60 - 15 is 45. When it is not found, min turns npos into the
                // full size and the difference is 0.
                EXPECT_EQ(m.size() - std::min(m.size(), m.rfind(why)), why.size()) << m;
                // The refused name may hold line breaks or escape sequences, and none of them may
                // reach the message raw.
                EXPECT_TRUE(
                    std::none_of(m.begin(), m.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
                    << "one line, no control bytes: " << sim::shown(m);
            }
            continue;
        }
        ASSERT_TRUE(cli.accepted) << cli.message;
        ASSERT_TRUE(file.accepted) << file.message;
        ASSERT_EQ(cli.setup.boards.size(), 1u);
        EXPECT_EQ(cli.setup.boards[0].name, name);
        EXPECT_EQ(file.setup.boards[0].name, name);
        // The counter goes up for every plain name, also for those skipped here. The first six are
        // simulated, and after them only names of 300 bytes or more.
        if (runs++ >= 6 && name.size() < 300) continue;  // a few runs, the long names among them
        sim::RunSetup setup = cli.setup;
        setup.air_log = temp_path(".air");
        setup.trace = temp_path(".trace");
        ASSERT_EQ(sim::run_linksim(setup), 0);
        // Both files are read into memory and removed before the checks, so a failed ASSERT leaves
        // none behind.
        const std::vector<nlohmann::json> air = json_lines(setup.air_log), trace = json_lines(setup.trace);
        std::remove(setup.air_log.c_str());
        std::remove(setup.trace.c_str());
        // Without lines the loops below would pass without checking anything.
        ASSERT_FALSE(air.empty());
        ASSERT_GT(trace.size(), 10u);
        for (const nlohmann::json& j : air) EXPECT_EQ(j.at("from").get<std::string>(), name);
        for (const nlohmann::json& j : trace) EXPECT_EQ(j.at("board").get<std::string>(), name);
    }
    // `runs` has counted the plain names, not the simulations, so this guards against a generator
    // that hardly makes any.
    EXPECT_GE(runs, 4) << "plain names among the generated ones";
}

// The air log's text field carries a payload's bytes one to one, whatever
// they are.
TEST(BoardNames, InjectedPayloadBytesComeBackFromTheAirLog) {
    std::string text;
    // Byte 0 is left out, which makes 255 bytes, the length expected at the end.
    for (int b = 1; b < 256; ++b) text += static_cast<char>(b);
    sim::LoraPacket p = simtest::channel_packet(0, {text.begin(), text.end()}, false);
    p.from = "air";
    const nlohmann::json j = nlohmann::json::parse(sim::air_log_line(p));
    const std::string back = j.at("text").get<std::string>();
    // Each byte is written as the code point of its value: back comes the
    // UTF-8 of U+0001 .. U+00FF.
    std::string decoded;
    for (std::size_t i = 0; i < back.size(); ++i) {
        const auto c = static_cast<unsigned char>(back[i]);
        if (c < 0x80) {
            decoded += static_cast<char>(c);
        } else if (i + 1 < back.size()) {
            // Joins the low five bits of the first byte and the low six of the second, enough for
            // code points up to U+00FF: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9.
            decoded += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(back[++i]) & 0x3f));
        }
    }
    EXPECT_EQ(decoded, text);
    EXPECT_EQ(j.at("length").get<int>(), 255);
}

}  // namespace
