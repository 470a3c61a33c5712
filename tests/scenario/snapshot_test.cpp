// Snapshots of a whole run, through linksim as a user runs it: a run that
// goes on from one gives, from its moment on, what the run without a stop
// gave (new files holding what comes after, or the old ones continued), on
// one thread or several and for a hundred boards; and a snapshot of another
// image, another linksim, or a damaged file is refused, nothing run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/cli/snapshots.h"
#include "sim/host/file_hash.h"

using namespace scenario;

namespace {

Shell linksim(const std::string& args) { return shell(std::string(LINKSIM) + " " + args + " 2>&1"); }

std::string sha256_of(const std::string& bytes) {
    return sim::sha256_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The output file `name` of the snapshot's run had this many bytes at it.
std::uint64_t offset_of(const sim::SnapshotHeader& h, const std::string& name) {
    for (const auto& [n, offset] : h.outputs)
        if (n == name) return offset;
    ADD_FAILURE() << "the snapshot has no offset for the " << name;
    return 0;
}

struct Stream {
    const char* output;  // as the snapshot names it
    const char* option;  // how the run names its file: "--air-log", ...
    const char* file;
    bool header = false;  // a new file starts with the header a whole run's has
};

// The demo's air log, trace, console and capture.
const std::vector<Stream> DEMO_STREAMS = {
    {"air log", "--air-log", "air.jsonl"},
    {"trace", "--trace", "trace.jsonl"},
    {"console of corvel", "--console corvel=", "corvel.txt"},
    {"capture", "--pcap", "air.pcapng", true},
};

std::string outputs_into(const std::string& dir, const std::vector<Stream>& streams) {
    std::string args;
    for (const Stream& s : streams) {
        const std::string opt = s.option;
        args += " " + opt + (opt.back() == '=' ? "" : " ") + dir + "/" + s.file;
    }
    return args;
}

// Every stream of the resumed run is the uninterrupted run's from the
// snapshot's offset on, and not empty (the run went on).
void expect_tails_equal(const std::string& whole_dir, const std::string& resumed_dir,
                        const sim::SnapshotHeader& h, const std::vector<Stream>& streams) {
    for (const Stream& s : streams) {
        const std::string whole = read_file(whole_dir + "/" + s.file);
        const std::string after = read_file(resumed_dir + "/" + s.file);
        const std::uint64_t at = offset_of(h, s.output);
        ASSERT_LE(at, whole.size()) << s.output;
        const std::string tail = whole.substr(at);
        EXPECT_FALSE(tail.empty()) << s.output << ": the run wrote nothing after the snapshot";
        // A new capture: the whole run's header blocks, then what followed the snapshot.
        const std::size_t header = s.header && after.size() > tail.size() ? after.size() - tail.size() : 0;
        if (s.header) {
            EXPECT_EQ(after.substr(0, header), whole.substr(0, header)) << s.output << "'s header";
        }
        EXPECT_EQ(sha256_of(tail), sha256_of(after.substr(header)))
            << s.output << ": " << tail.size() << " bytes after the snapshot, " << after.size()
            << " from the resumed run";
    }
}

struct Threads {
    const char* name;
    int saved, resumed;
};

class DemoSnapshot : public ::testing::TestWithParam<Threads> {};

// The demo snapshotted at 60 s and run to 80 s from there: its air log,
// console and trace after the snapshot's offsets, its summary and its
// expectations' outcomes (counted from the run's start) are the
// uninterrupted run's; with --append the files as a whole are.
TEST_P(DemoSnapshot, GoesOnFromSixtySecondsAsTheRunWithoutAStop) {
    const Threads& t = GetParam();
    const std::string dir = fresh_folder("snapshot", t.name);
    const std::string demo = std::string(LINK_SOURCE_DIR) + "/scenarios/demo.toml";
    const std::string common = "run " + demo + " --for 80s --pace fast --quiet --summary";
    for (const char* sub : {"/whole", "/resumed", "/appended"}) shell("mkdir -p " + dir + sub);

    const Shell whole =
        linksim(common + " --threads " + std::to_string(t.saved) + " --snapshot-every 60s --snapshot-to " +
                dir + "/snaps" + outputs_into(dir + "/whole", DEMO_STREAMS));
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string snap = dir + "/snaps/snap-000060.000000s.lsnap";
    const sim::SnapshotFile file = sim::read_snapshot_file(snap);
    EXPECT_EQ(file.header.time, 60 * sim::SEC);

    // It takes a snapshot of its own on the way.
    const Shell resumed = linksim(common + " --threads " + std::to_string(t.resumed) + " --from " + snap +
                                  " --snapshot-every 70s --snapshot-to " + dir + "/later" +
                                  outputs_into(dir + "/resumed", DEMO_STREAMS));
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    expect_tails_equal(dir + "/whole", dir + "/resumed", file.header, DEMO_STREAMS);
    // Standard error: the expectations decided after 60 s and the summary.
    EXPECT_EQ(resumed.out, whole.out);

    for (const Stream& s : DEMO_STREAMS)
        shell("cp " + dir + "/whole/" + s.file + " " + dir + "/appended/" + s.file);
    const Shell appended = linksim(common + " --threads " + std::to_string(t.resumed) + " --from " + snap +
                                   " --append" + outputs_into(dir + "/appended", DEMO_STREAMS));
    ASSERT_EQ(appended.status, 0) << appended.out;
    for (const Stream& s : DEMO_STREAMS)
        EXPECT_EQ(sha256_of(read_file(dir + "/appended/" + s.file)),
                  sha256_of(read_file(dir + "/whole/" + s.file)))
            << s.output << " continued is not the uninterrupted run's";

    // The resumed run's snapshot at 70 s holds where the whole run's files
    // were then, although it wrote new ones: the whole run's files continue
    // from it as well.
    const std::string later = dir + "/later/snap-000070.000000s.lsnap";
    for (const Stream& s : DEMO_STREAMS)
        shell("cp " + dir + "/whole/" + s.file + " " + dir + "/appended/" + s.file);
    const Shell again =
        linksim(common + " --from " + later + " --append" + outputs_into(dir + "/appended", DEMO_STREAMS));
    ASSERT_EQ(again.status, 0) << again.out;
    for (const Stream& s : DEMO_STREAMS)
        EXPECT_EQ(sha256_of(read_file(dir + "/appended/" + s.file)),
                  sha256_of(read_file(dir + "/whole/" + s.file)))
            << s.output << " continued from the resumed run's snapshot is not the uninterrupted run's";
}

INSTANTIATE_TEST_SUITE_P(Snapshots, DemoSnapshot,
                         ::testing::Values(Threads{"OneThread", 1, 1}, Threads{"EightThreads", 8, 8},
                                           Threads{"SavedOnOneGoesOnOnEight", 1, 8}),
                         [](const ::testing::TestParamInfo<Threads>& p) {
                             return std::string(p.param.name);
                         });

std::string hundred_boards() {
    std::string boards;
    const std::string halvyn = image_path("halvyn.hex"), corvel = image_path("corvel.hex");
    for (int i = 0; i < 50; ++i)
        boards += " h" + std::to_string(i) + "=" + halvyn + " c" + std::to_string(i) + "=" + corvel;
    return boards;
}

TEST(HundredBoardSnapshot, GoesOnAsTheRunWithoutAStop) {
    const std::string dir = fresh_folder("snapshot", "hundred");
    const std::vector<Stream> streams = {{"air log", "--air-log", "air.jsonl"},
                                         {"trace", "--trace", "trace.jsonl"}};
    const std::string common = "--for 3s --pace fast --quiet --summary" + hundred_boards();
    shell("mkdir -p " + dir + "/whole " + dir + "/resumed");
    const Shell whole = linksim(common + " --snapshot-every 2s --snapshot-to " + dir + "/snaps" +
                                outputs_into(dir + "/whole", streams));
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string snap = dir + "/snaps/snap-000002.000000s.lsnap";
    const sim::SnapshotFile file = sim::read_snapshot_file(snap);
    const Shell resumed = linksim(common + " --from " + snap + outputs_into(dir + "/resumed", streams));
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    expect_tails_equal(dir + "/whole", dir + "/resumed", file.header, streams);
    EXPECT_EQ(resumed.out, whole.out) << "the summary counts from the run's start";
}

// The demo's VCD (a window of 55 .. 66 s) from a 60-s snapshot: continued (--append), the file
// is the uninterrupted run's byte for byte; as a new file it starts at 60 s with the wires'
// levels then, and from its first edge on it is the uninterrupted run's.
TEST(VcdSnapshot, GoesOnAsTheRunWithoutAStopContinuedOrInANewFile) {
    const std::string dir = fresh_folder("snapshot", "vcd");
    const std::string common = "run " + std::string(LINK_SOURCE_DIR) + "/scenarios/demo.toml" +
                               " --for 70s --pace fast --quiet --vcd-from 55s --vcd-until 66s";
    auto text = [](const std::string& path) { return read_file(path); };
    linksim(common + " --vcd " + dir + "/whole.vcd");
    linksim(common + " --vcd " + dir + "/run.vcd --snapshot-every 60s --snapshot-to " + dir + "/snaps");
    const std::string whole = text(dir + "/whole.vcd");
    ASSERT_GT(whole.size(), 10000u);
    ASSERT_EQ(text(dir + "/run.vcd"), whole) << "taking snapshots changes the VCD";
    const std::string snap = dir + "/snaps/snap-000060.000000s.lsnap";
    linksim(common + " --vcd " + dir + "/run.vcd --from " + snap + " --append");
    EXPECT_EQ(sha256_of(text(dir + "/run.vcd")), sha256_of(whole)) << "the VCD continued";

    linksim(common + " --vcd " + dir + "/new.vcd --from " + snap);
    const std::string fresh = text(dir + "/new.vcd");
    const auto defs = fresh.find("$enddefinitions $end\n#60000000000\n$dumpvars\n");
    ASSERT_NE(defs, std::string::npos) << "the new file starts at the snapshot's moment";
    ASSERT_EQ(fresh.substr(0, defs), whole.substr(0, whole.find("$enddefinitions"))) << "the same header";
    const auto first = fresh.find("\n#", defs + 30);  // the first time stamp after the levels
    ASSERT_NE(first, std::string::npos);
    const std::string stamp = fresh.substr(first, fresh.find('\n', first + 1) - first + 1);
    const auto in_whole = whole.find(stamp);
    ASSERT_NE(in_whole, std::string::npos) << stamp;
    EXPECT_EQ(sha256_of(fresh.substr(first)), sha256_of(whole.substr(in_whole))) << "what follows " << stamp;
}

// A snapshot of two boards at 1 s, and runs from it that must be refused
// with exit status 2 and a line saying why, before anything is written.
class RefusedSnapshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new std::string(fresh_folder("snapshot", "refused"));
        const Shell made = linksim("--for 2s --pace fast --quiet --snapshot-every 1s --snapshot-to " + *dir +
                                   "/snaps h=" + image_path("halvyn.hex") + " c=" + image_path("corvel.hex"));
        ASSERT_EQ(made.status, 0) << made.out;
        snap = new std::string(read_file(*dir + "/snaps/snap-000001.000000s.lsnap"));
        ASSERT_GT(snap->size(), 1000u);
    }
    static void TearDownTestSuite() {
        delete dir;
        delete snap;
    }
    // Runs from `bytes` as a snapshot file; its output must not be made.
    Shell refused(const std::string& name, const std::string& bytes, const std::string& corvel = "",
                  const std::string& duration = "3s") {
        const std::string path = *dir + "/" + name + ".lsnap", air = *dir + "/" + name + ".jsonl";
        write_file(path, bytes);
        const Shell s = linksim("--for " + duration + " --pace fast --quiet --from " + path + " --air-log " +
                                air + " h=" + image_path("halvyn.hex") +
                                " c=" + (corvel.empty() ? image_path("corvel.hex") : corvel));
        EXPECT_EQ(s.status, 2) << s.out;
        EXPECT_FALSE(std::ifstream(air)) << "a refused run wrote its air log";
        return s;
    }
    static std::string* dir;
    static std::string* snap;
};
std::string* RefusedSnapshot::dir = nullptr;
std::string* RefusedSnapshot::snap = nullptr;

TEST_F(RefusedSnapshot, AgainstAnImageWithAByteChanged) {
    std::string image = read_file(image_path("corvel.hex"));
    const std::size_t at = image.find('\n') + 12;  // a data digit of the second record
    image[at] = image[at] == '0' ? '1' : '0';
    const std::string changed = *dir + "/corvel-changed.hex";
    write_file(changed, image);
    const Shell s = refused("image", *snap, changed);
    EXPECT_NE(s.out.find("is not of this run, refused:\n  the image of c differs: the snapshot's "),
              std::string::npos)
        << s.out;
}

TEST_F(RefusedSnapshot, MadeByAnotherLinksim) {
    // The version field rewritten in place, one character of it changed.
    std::string bytes = *snap;
    const std::size_t at = bytes.find("linksim ");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 8] = bytes[at + 8] == '9' ? '8' : '9';
    const Shell s = refused("version", bytes);
    EXPECT_NE(s.out.find("made by another linksim: '"), std::string::npos) << s.out;
}

TEST_F(RefusedSnapshot, DamagedOrCutShortOrNotASnapshot) {
    struct Damage {
        const char* name;
        std::string bytes;
        const char* said;
    };
    std::string flipped = *snap;
    flipped[flipped.size() / 2] ^= 0x01;  // in a board's state
    const std::vector<Damage> cases = {
        {"empty", "", "not a linksim snapshot (too short)"},
        {"text", "duration = \"20s\"\n[[board]]\n", "not a linksim snapshot"},
        {"in_magic", snap->substr(0, 5), "not a linksim snapshot (too short)"},
        {"in_header", snap->substr(0, 40), "snapshot damaged"},
        {"in_state", snap->substr(0, snap->size() / 2), "its SHA-256 differs"},
        {"last_byte", snap->substr(0, snap->size() - 1), "its SHA-256 differs"},
        {"flipped", flipped, "its SHA-256 differs"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const Shell s = refused(d.name, d.bytes);
        EXPECT_NE(s.out.find(d.said), std::string::npos) << s.out;
    }
}

TEST_F(RefusedSnapshot, ARunThatEndsBeforeTheSnapshot) {
    const Shell s = refused("short", *snap, "", "1s");
    EXPECT_NE(s.out.find("is at 1.000000000 s: a run from it needs a duration past that"), std::string::npos)
        << s.out;
}

// Snapshots that cannot be written stop the run with a line that says
// where and why, never a run that goes on without them.
TEST(SnapshotFolderTrouble, AFolderThatCannotBeMadeOrIsNotThereStopsTheRun) {
    const std::string dir = fresh_folder("snapshot", "trouble");
    const std::string boards = " h=" + image_path("halvyn.hex") + " c=" + image_path("corvel.hex");
    write_file(dir + "/plain", "a file, not a folder");
    const Shell not_made = linksim("--for 2s --pace fast --quiet --snapshot-every 1s --snapshot-to " + dir +
                                   "/plain/snaps" + boards);
    EXPECT_EQ(not_made.status, 2) << not_made.out;
    EXPECT_NE(not_made.out.find("cannot make the snapshot folder " + dir + "/plain/snaps: "),
              std::string::npos)
        << not_made.out;

    const Shell no_folder = linksim("--for 2s --pace fast --quiet --snapshot-every 1s" + boards);
    EXPECT_EQ(no_folder.status, 2) << no_folder.out;
    EXPECT_NE(no_folder.out.find("snapshots need a folder to go to: --snapshot-to DIR"), std::string::npos)
        << no_folder.out;

    // The folder is there at the start and gone by the first snapshot: taken
    // away once linksim has made it, a paced run a second from its first one.
    const std::string gone = dir + "/gone";
    const Shell vanished =
        shell("(while [ ! -d '" + gone + "' ]; do sleep 0.02; done; rm -rf '" + gone + "') & " +
              std::string(LINKSIM) + " --for 3s --pace realtime --quiet --snapshot-every 1s --snapshot-to " +
              gone + boards + " 2>&1");
    EXPECT_EQ(vanished.status, 1) << vanished.out;
    EXPECT_NE(vanished.out.find("cannot write the snapshot to " + gone + "/snap-000001.000000s.lsnap.tmp: "),
              std::string::npos)
        << vanished.out;
}

}  // namespace
