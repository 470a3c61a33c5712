// Snapshot files: the header a run is checked against, names that sort by
// time, the folder's rotation, and output files continued from an offset.
#include "sim/run/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/cli/snapshots.h"
#include "sim/host/output.h"

namespace {

using namespace sim;
namespace fs = std::filesystem;

// The tests below share this header and edit copies of it by position: files[0] is the image,
// settings[0] the air seed. Reordering entries or rewording their texts breaks the messages
// expected in the Mismatch cases.
SnapshotHeader sample_header() {
    SnapshotHeader h;
    h.linksim = "linksim 0.1.0 (commit abc1234) build 0123456789abcdef";
    h.files = {{"the image of corvel", std::string(64, 'a')}, {"the scenario", std::string(64, 'b')}};
    h.settings = {{"air seed", "1"}, {"board corvel", "radio present"}};
    h.time = 60 * SEC;
    h.outputs = {{"air log", 1234}, {"console of corvel", 99}};
    return h;
}

TEST(SnapshotHeader, ReadsBackWhatWasWrittenAndLeavesTheReaderAtTheState) {
    const SnapshotHeader h = sample_header();
    const std::vector<std::uint8_t> state = {1, 2, 3, 4};
    const std::vector<std::uint8_t> bytes = snapshot_bytes(h, state);
    std::size_t at = 0;
    const SnapshotHeader back = read_snapshot_header(bytes.data(), bytes.size(), at);
    EXPECT_EQ(back.linksim, h.linksim);
    EXPECT_EQ(back.files, h.files);
    EXPECT_EQ(back.settings, h.settings);
    EXPECT_EQ(back.time, h.time);
    EXPECT_EQ(back.outputs, h.outputs);
    // The reader moves at past the header, so what remains of the buffer must be exactly the four
    // state bytes.
    ASSERT_EQ(bytes.size() - at, state.size());
    EXPECT_TRUE(snapshot_mismatches(back, h).empty());
}

// Each case makes a single edit, because the test demands exactly one line. The name becomes part
// of the gtest test name, so it is limited to letters, digits and underscores.
struct Mismatch {
    const char* name;
    std::function<void(SnapshotHeader&)> change;  // to this run's header
    const char* said;                             // in the one line that says what differs
};

class SnapshotMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(SnapshotMismatch, NamesWhatDiffersWithBothValues) {
    const SnapshotHeader saved = sample_header();
    SnapshotHeader now = saved;
    GetParam().change(now);
    // Argument order matters: the first header is reported as the snapshot's and the second as
    // this run's, so swapping them would turn the expected messages round.
    const std::vector<std::string> lines = snapshot_mismatches(saved, now);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(GetParam().said), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Header, SnapshotMismatch,
    ::testing::Values(
        Mismatch{"linksim", [](SnapshotHeader& h) { h.linksim = "linksim 0.1.1"; },
                 "made by another linksim: 'linksim 0.1.0 (commit abc1234) build 0123456789abcdef', this is "
                 "'linksim 0.1.1'"},
        Mismatch{"image", [](SnapshotHeader& h) { h.files[0].second = std::string(64, 'c'); },
                 "the image of corvel differs: the snapshot's aaaaaaaaaaaaaaaa..., this run's "
                 "cccccccccccccccc..."},
        Mismatch{"scenario_missing", [](SnapshotHeader& h) { h.files.pop_back(); },
                 "the scenario: the snapshot has it"},
        Mismatch{"setting", [](SnapshotHeader& h) { h.settings[0].second = "2"; },
                 "the setting air seed differs: the snapshot's '1', this run's '2'"},
        Mismatch{"new_board", [](SnapshotHeader& h) { h.settings.emplace_back("board halvyn", "x"); },
                 "the setting board halvyn: this run has it"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A snapshot taken at 60 s with output offsets must still match a run whose header has time 0 and
// no outputs, so neither may count as a difference.
TEST(SnapshotHeader, TimeAndOffsetsAreNotCompared) {
    SnapshotHeader now = sample_header();
    now.time = 0;
    now.outputs.clear();
    EXPECT_TRUE(snapshot_mismatches(sample_header(), now).empty());
}

// Whatever the damage, a StateError and nothing else: cut anywhere, a byte
// changed anywhere in the header, another format.
TEST(SnapshotHeader, DamagedOrCutShortIsRefused) {
    const std::vector<std::uint8_t> bytes = snapshot_bytes(sample_header(), {5, 6, 7});
    std::size_t at = 0;
    // The loop covers every proper prefix, from the empty buffer to one byte short. The last three
    // cuts fall inside the state, so the reader has to notice a shortened state as well as a
    // shortened header.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_THROW(read_snapshot_header(bytes.data(), n, at), StateError) << "cut at " << n;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::vector<std::uint8_t> damaged = bytes;
        // XOR with 0xFF flips all eight bits, so the byte is certain to change whatever it held.
        // The loop also reaches the three state bytes; damage there leaves the header equal, so
        // only a StateError can satisfy the check.
        damaged[i] ^= 0xFF;
        try {
            const SnapshotHeader h = read_snapshot_header(damaged.data(), damaged.size(), at);
            // A flipped byte inside a text or a number reads as another header,
            // which the comparison with the run then refuses.
            EXPECT_FALSE(snapshot_mismatches(h, sample_header()).empty() && h.time == sample_header().time &&
                         h.outputs == sample_header().outputs)
                << "byte " << i << " changed and nothing noticed";
        } catch (const StateError&) {
        }
    }
    std::vector<std::uint8_t> other = bytes;
    other[8] = 2;  // the format, after the magic
    try {
        read_snapshot_header(other.data(), other.size(), at);
        FAIL() << "a format-2 snapshot read";
    } catch (const StateError& e) {
        // The exact text is required, so an unknown format must be reported as such and not as
        // general damage.
        EXPECT_STREQ(e.what(), "a snapshot of format 2; this linksim reads format 1");
    }
}

TEST(SnapshotFileName, SortsByTime) {
    // The times are listed in ascending order, which is what lets is_sorted on the names prove
    // that text order equals time order. They include the step from 59.999999 s to 60 s, and
    // 999999 s, which fills all six digits of the seconds.
    const std::vector<Time> times = {0,        500 * MS,   1 * SEC,     59 * SEC + 999999 * US,
                                     60 * SEC, 3600 * SEC, 999999 * SEC};
    std::vector<std::string> names;
    for (Time t : times) names.push_back(snapshot_file_name(t));
    EXPECT_EQ(names[4], "snap-000060.000000s.lsnap");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& n : names) EXPECT_TRUE(is_snapshot_file_name(n)) << n;
    // Near misses: a trailing .tmp, no digits for the seconds, no padding or fraction, an
    // unrelated name, and a letter among the fraction's digits.
    for (const char* n : {"snap-000060.000000s.lsnap.tmp", "snap-.000000s.lsnap", "snap-60s.lsnap",
                          "notes.txt", "snap-000060.00000xs.lsnap"})
        EXPECT_FALSE(is_snapshot_file_name(n)) << n;
}

// The process id in the path keeps test processes running at the same time apart. The folder is
// cleared before and after each test but not created here, so each test has to see to that.
class SnapshotFiles : public ::testing::Test {
protected:
    SnapshotFiles() : dir(fs::temp_directory_path() / ("snapshot-test-" + std::to_string(getpid()))) {
        fs::remove_all(dir);
    }
    ~SnapshotFiles() override { fs::remove_all(dir); }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir;
};

TEST_F(SnapshotFiles, RotationKeepsTheLatestAndLeavesOtherFilesAlone) {
    // Keeps at most two snapshots. It must be constructed before notes.txt is written, since the
    // stream does not create the missing folder.
    SnapshotFolder folder(dir.string(), 2, sample_header());
    std::ofstream(dir / "notes.txt") << "mine";
    // Each state is one byte holding its own second, so the file's content shows which write it
    // came from. Of the five, only 40 and 50 remain, and notes.txt does not count towards the two.
    for (int s : {10, 20, 30, 40, 50}) folder.write(Time(s) * SEC, {}, {std::uint8_t(s)});
    EXPECT_EQ(listed(), (std::vector<std::string>{"notes.txt", "snap-000040.000000s.lsnap",
                                                  "snap-000050.000000s.lsnap"}));
    const SnapshotFile f = read_snapshot_file((dir / "snap-000050.000000s.lsnap").string());
    // The folder was given a header with time 60 s, so reading 50 s shows that write stores its
    // own time.
    EXPECT_EQ(f.header.time, 50 * SEC);
    ASSERT_EQ(f.bytes.size(), f.state_at + 1);
    EXPECT_EQ(f.bytes.back(), 50);
}

TEST_F(SnapshotFiles, OutputContinuedFromAnOffsetOrRefusedWhenShorter) {
    fs::create_directories(dir);
    const std::string path = (dir / "air.jsonl").string();
    std::ofstream(path) << "one\ntwo\nthree\n";
    {
        // Offset 8 is the end of "one" and "two", four bytes each with the line feed. What lies
        // beyond is dropped, so "three" disappears and "four" with its line feed brings the offset
        // to 8 + 5 = 13. The inner scope destroys the sink before the file is read back.
        auto out = open_line_sink(path, "air log", false, std::uint64_t(8));
        EXPECT_EQ(out->offset(), 8u);
        out->line("four");
        out->flush(true);
        EXPECT_EQ(out->offset(), 13u);
    }
    EXPECT_EQ(read(path), "one\ntwo\nfour\n");
    try {
        // The file now holds 13 bytes, so offset 100 lies past its end and opening must throw
        // instead of padding the gap.
        open_line_sink(path, "air log", false, std::uint64_t(100));
        FAIL() << "continued a file shorter than the offset";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("holds 13 bytes, fewer than the 100"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read(path), "one\ntwo\nfour\n") << "a refused file is left as it was";
}

}  // namespace
