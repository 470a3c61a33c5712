// Campaigns (`linksim sweep`): a grid of points run locally, each row of the
// results database checked against the same point run by hand with
// `linksim run` and options; what a second call runs (nothing; the points an
// image change or a failure concerns); bad campaigns refused before anything
// runs; GNU parallel on this machine giving the same table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"

using namespace scenario;
using nlohmann::json;

namespace {

std::string folder(const std::string& name) { return fresh_folder("linksim_sweep", name); }

struct Row {
    json parameters, figures;
    int exit_status = -1;  // -1: NULL
    std::string error, finished;
};

// The campaign's rows, by their parameters' JSON text.
std::map<std::string, Row> rows(const std::string& db_path, const std::string& campaign) {
    std::map<std::string, Row> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return out;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT parameters, figures, exit_status, error, finished FROM runs WHERE campaign = ?", -1, &s,
        nullptr);
    sqlite3_bind_text(s, 1, campaign.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
        Row r;
        auto text = [&](int i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        r.parameters = json::parse(text(0));
        r.figures = json::parse(text(1));
        if (sqlite3_column_type(s, 2) != SQLITE_NULL) r.exit_status = sqlite3_column_int(s, 2);
        r.error = text(3);
        r.finished = text(4);
        out[text(0)] = r;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Halvyn sends from a fixed place, Corvel listens some 75 to 225 m east of it
// in a town; its [[expect]] asks for at least three packets.
const std::vector<std::string> POSITIONS = {"48.1173,11.5177,547", "48.1173,11.5187,547",
                                            "48.1173,11.5197,547"};
const std::vector<std::string> CHANNELS = {"log-distance", "log-distance:sigma=6"};

void write_link(const std::string& dir, const std::string& halvyn_image) {
    write_file(dir + "/link.toml",
               "duration = \"6s\"\n[air]\nseed = 1\ncorrupt = 0.2\n[[board]]\nname = \"halvyn\"\nimage = \"" +
                   halvyn_image +
                   "\"\nposition = \"48.1173,11.5167,547\"\n[[board]]\nname = \"corvel\"\n"
                   "image = \"" +
                   image_path("corvel.hex") +
                   "\"\nposition = \"48.1173,11.5187,547\"\nconsole = \"-\"\n"
                   "[[expect]]\nboard = \"corvel\"\nreceived_at_least = 3\n");
}

std::string campaign_text(const std::string& extra_axes = "") {
    std::string positions, channels;
    for (const std::string& p : POSITIONS) positions += (positions.empty() ? "\"" : ", \"") + p + "\"";
    for (const std::string& c : CHANNELS) channels += (channels.empty() ? "\"" : ", \"") + c + "\"";
    return "scenario = \"link.toml\"\nname = \"range\"\nmeasure = [\"summary\", \"expectations\", "
           "\"air\"]\n[sweep]\n\"board.corvel.position\" = [" +
           positions + "]\n\"air.seed\" = { from = 1, to = 4 }\nchannel = [" + channels + "]\n" + extra_axes;
}

// The point's figures from a run made by hand: the scenario with options on top.
struct HandRun {
    int status;
    long sent, packets, heard, whole, damaged, missed;
    long received = 0;  // copies Corvel received, from the air log
    double rssi_sum = 0, snr_sum = 0;
};

HandRun by_hand(const std::string& dir, const std::string& position, long seed, const std::string& channel) {
    const Shell r = shell(std::string(LINKSIM) + " run " + dir +
                          "/link.toml --pace fast --summary --position corvel=" + position +
                          " --air seed=" + std::to_string(seed) + " --channel " + channel + " --air-log " +
                          dir + "/hand.jsonl 2>&1 >/dev/null");
    HandRun h{r.status, -1, -1, -1, -1, -1, -1};
    std::ifstream air(dir + "/hand.jsonl");
    for (std::string l; std::getline(air, l);) {
        const json j = json::parse(l);
        for (const json& who : j.value("received_by", json::array()))
            if (who == "corvel") {
                ++h.received;
                h.rssi_sum += j["links"]["corvel"]["rssi_dbm"].get<double>();
                h.snr_sum += j["links"]["corvel"]["snr_db"].get<double>();
            }
    }
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        double t = 0;
        std::sscanf(l.c_str(), "linksim: %lf s simulated, %ld packets sent", &t, &h.sent);
        const auto semi = l.find("; ");
        if (l.rfind("  corvel: ", 0) == 0 && semi != std::string::npos) {
            std::sscanf(l.c_str(), "  corvel: %ld packets, %ld heard: %ld whole, %ld damaged", &h.packets,
                        &h.heard, &h.whole, &h.damaged);
            std::sscanf(l.c_str() + semi + 2, "%ld missed", &h.missed);
        }
    }
    return h;
}

std::string sweep(const std::string& args) { return std::string(LINKSIM) + " sweep " + args + " 2>&1"; }

// ------------------------------------------------------------- local --

TEST(SweepLocal, EveryRowIsThePointRunByHandAndASecondCallRunsNothing) {
    const std::string dir = folder("local");
    write_link(dir, image_path("halvyn.hex"));
    write_file(dir + "/range.toml", campaign_text());
    const Shell first = shell(sweep(dir + "/range.toml -j 6"));
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(
        first.out.find("range: 24 points, 24 to run here, 6 at once; results in " + dir + "/range.sqlite"),
        std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("24 done, 0 failed, 0 left"), std::string::npos) << first.out;

    const auto table = rows(dir + "/range.sqlite", "range");
    ASSERT_EQ(table.size(), 24u);
    std::size_t below = 0, passed = 0, damaged = 0;
    for (const auto& [key, row] : table) {
        SCOPED_TRACE(key);
        const std::string position = row.parameters["board.corvel.position"].get<std::string>();
        const long seed = row.parameters["air.seed"].get<long>();
        const std::string channel = row.parameters["channel"].get<std::string>();
        const HandRun h = by_hand(dir, position, seed, channel);
        EXPECT_EQ(row.error, "");
        EXPECT_EQ(row.exit_status, h.status);
        EXPECT_EQ(row.figures["simulated_s"].get<double>(), 6.0);
        EXPECT_EQ(row.figures["packets_sent"].get<long>(), h.sent);
        EXPECT_EQ(row.figures["corvel.packets"].get<long>(), h.packets);
        EXPECT_EQ(row.figures["corvel.heard"].get<long>(), h.heard);
        EXPECT_EQ(row.figures["corvel.whole"].get<long>(), h.whole);
        EXPECT_EQ(row.figures["corvel.damaged"].get<long>(), h.damaged);
        EXPECT_EQ(row.figures["corvel.missed"].get<long>(), h.missed);
        EXPECT_DOUBLE_EQ(row.figures["corvel.pdr"].get<double>(), double(h.whole) / double(h.packets));
        // The air log's figures: the mean RSSI and SNR of the copies received.
        EXPECT_EQ(row.figures["corvel.air_received"].get<long>(), h.received);
        if (h.received) {
            EXPECT_NEAR(row.figures["corvel.rssi_dbm"].get<double>(), h.rssi_sum / double(h.received), 1e-9);
            EXPECT_NEAR(row.figures["corvel.snr_db"].get<double>(), h.snr_sum / double(h.received), 1e-9);
        }
        // The expectation's outcome: passed exactly when linksim run said so.
        EXPECT_EQ(row.figures["expect.1"].get<int>(), h.status == 0 ? 1 : 0);
        EXPECT_EQ(row.figures["expectations_failed"].get<int>(), h.status == 0 ? 0 : 1);
        below += row.figures["corvel.missed.below-sensitivity"].get<long>() > 0;
        damaged += h.damaged > 0;
        passed += h.status == 0;
    }
    // The grid reaches past the link's end: some points lose packets, some pass;
    // the air corrupts some (heard, not whole).
    EXPECT_GT(below, 0u);
    EXPECT_GT(damaged, 0u);
    EXPECT_GT(passed, 0u);
    EXPECT_LT(passed, 24u);

    const Shell second = shell(sweep(dir + "/range.toml -j 6"));
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("24 points, 0 to run"), std::string::npos) << second.out;
    const auto again = rows(dir + "/range.sqlite", "range");
    for (const auto& [key, row] : table) EXPECT_EQ(again.at(key).finished, row.finished) << key;

    // CSV: a header of the axes and figures, a line per point in the grid's order.
    const Shell csv = shell(std::string(LINKSIM) + " sweep " + dir + "/range.toml --quiet --csv -");
    ASSERT_EQ(csv.status, 0) << csv.out;
    std::istringstream lines(csv.out);
    std::string header, line;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("board.corvel.position,air.seed,channel,", 0), 0u) << header;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("\"48.1173,11.5177,547\",1,log-distance,", 0), 0u) << line;
    std::size_t count = 1;
    while (std::getline(lines, line)) ++count;
    EXPECT_EQ(count, 24u);
}

TEST(SweepLocal, ChangingAnImageRerunsEveryPointAndAFailedPointIsRerunAlone) {
    const std::string dir = folder("rerun");
    shell("cp " + image_path("halvyn.hex") + " " + dir + "/halvyn.hex && echo garbage > " + dir +
          "/broken.hex");
    write_link(dir, dir + "/halvyn.hex");
    write_file(dir + "/c.toml",
               "scenario = \"link.toml\"\nname = \"images\"\n[sweep]\n\"air.seed\" = [1, 2, 3]\n"
               "\"board.corvel.image\" = [\"" +
                   image_path("corvel.hex") + "\", \"broken.hex\"]\n");
    const Shell first = shell(sweep(dir + "/c.toml -j 6"));
    // The broken image's points fail, and say so; the others stand.
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_NE(first.out.find("3 done, 3 failed, 0 left"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("linksim sweep: failed: {\"air.seed\":1,\"board.corvel.image\":\"" + dir +
                             "/broken.hex\"}: linksim stopped with exit status 1: board corvel: " + dir +
                             "/broken.hex:offset 0x0: neither Intel HEX"),
              std::string::npos)
        << first.out;
    auto table = rows(dir + "/c.sqlite", "images");
    ASSERT_EQ(table.size(), 6u);
    std::size_t failed = 0;
    for (const auto& [key, row] : table) {
        const bool broken = row.parameters["board.corvel.image"].get<std::string>() == dir + "/broken.hex";
        EXPECT_EQ(row.error.empty(), !broken) << key;
        // A run whose expectation failed (4) is a result too; a refused image (1) is not.
        if (broken) {
            EXPECT_EQ(row.exit_status, 1) << key;
        } else {
            EXPECT_TRUE(row.exit_status == 0 || row.exit_status == 4) << key << ": " << row.exit_status;
        }
        failed += broken;
    }
    EXPECT_EQ(failed, 3u);

    // The next call runs the failed points again, and only those.
    const Shell second = shell(sweep(dir + "/c.toml -j 6"));
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.out.find("6 points, 3 to run"), std::string::npos) << second.out;

    // Another image (the same firmware, one byte more): every point runs again.
    shell("echo >> " + dir + "/halvyn.hex");
    const Shell third = shell(sweep(dir + "/c.toml -j 6"));
    EXPECT_NE(third.out.find("6 points, 6 to run"), std::string::npos) << third.out;
    // --force: all of them, whatever the table holds.
    shell("cp " + image_path("corvel.hex") + " " + dir + "/broken.hex");
    const Shell fixed = shell(sweep(dir + "/c.toml -j 6"));
    EXPECT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_NE(fixed.out.find("6 points, 3 to run"), std::string::npos) << fixed.out;
    const Shell forced = shell(sweep(dir + "/c.toml -j 6 --force"));
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(forced.out.find("6 points, 6 to run"), std::string::npos) << forced.out;
}

// Two campaigns in one database keep their rows apart.
TEST(SweepLocal, CampaignsShareADatabase) {
    const std::string dir = folder("shared");
    write_link(dir, image_path("halvyn.hex"));
    write_file(dir + "/a.toml", "scenario = \"link.toml\"\n[sweep]\n\"air.seed\" = [1, 2]\n");
    write_file(dir + "/b.toml", "scenario = \"link.toml\"\n[sweep]\n\"boards.halvyn\" = [1, 3]\n");
    EXPECT_EQ(shell(sweep(dir + "/a.toml --db " + dir + "/all.sqlite")).status, 0);
    const Shell b = shell(sweep(dir + "/b.toml --db " + dir + "/all.sqlite"));
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(rows(dir + "/all.sqlite", "a").size(), 2u);
    const auto counts = rows(dir + "/all.sqlite", "b");
    ASSERT_EQ(counts.size(), 2u);
    // Three Halvyns send three times the packets of one.
    const double one = counts.at("{\"boards.halvyn\":1}").figures["packets_sent"].get<double>();
    const double three = counts.at("{\"boards.halvyn\":3}").figures["packets_sent"].get<double>();
    EXPECT_GT(one, 0);
    EXPECT_EQ(three, 3 * one);
}

// A bad axis is refused before anything runs, naming the axis and what is wrong.
struct BadCampaign {
    const char* name;
    std::string sweep;
    std::string message;
};

class SweepRefuses : public ::testing::TestWithParam<BadCampaign> {};

TEST_P(SweepRefuses, BeforeAnythingRuns) {
    const std::string dir = folder(std::string("bad_") + GetParam().name);
    write_link(dir, image_path("halvyn.hex"));
    write_file(dir + "/c.toml", "scenario = \"link.toml\"\n[sweep]\n" + GetParam().sweep + "\n");
    const Shell r = shell(sweep(dir + "/c.toml"));
    EXPECT_EQ(r.status, 2) << r.out;
    // One line, starting with the campaign's place and the axis (the scenario
    // reader's own words for what is accepted follow).
    EXPECT_EQ(r.out.rfind("linksim sweep: " + dir + "/c.toml" + GetParam().message, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(access((dir + "/c.sqlite").c_str(), F_OK), 0) << "a database was made";
}

INSTANTIATE_TEST_SUITE_P(
    Axes, SweepRefuses,
    ::testing::Values(
        BadCampaign{"seed", "\"air.seed\" = [1, -2]",
                    ":3: \"air.seed\" = -2: seed: -2 is out of range (0 .. 9223372036854775807)"},
        BadCampaign{"unknown_key", "colour = [\"red\"]",
                    ":3: \"colour\" = \"red\": unknown key 'colour' at the top level"},
        BadCampaign{
            "no_board", "\"board.nemo.position\" = [\"1,2,3\"]",
            ":3: \"board.nemo.position\": the scenario has no board called 'nemo' (boards: halvyn, corvel)"},
        BadCampaign{"position", "\"board.corvel.position\" = [\"48.1,11.5,547\", \"91,0,0\"]",
                    ":3: \"board.corvel.position\" = \"91,0,0\": board 'corvel': position: "},
        BadCampaign{"channel", "channel = [\"free-space\", \"ether\"]",
                    ":3: \"channel\" = \"ether\": channel: "},
        BadCampaign{"count", "\"boards.halvyn\" = [0]",
                    ":3: \"boards.halvyn\": a count of boards is a whole number, 1 .. 1000"},
        BadCampaign{"range", "\"air.loss\" = { from = 0.5, to = 0.1 }",
                    ":3: \"air.loss\": a range runs from a number to a larger one by a step above 0"},
        BadCampaign{"empty", "\"air.seed\" = []", ":3: \"air.seed\": the axis has no values"}),
    [](const ::testing::TestParamInfo<BadCampaign>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------- Ctrl-C --

// Interrupted (Ctrl-C) once some rows are in, two runs at a time through
// `executor`: every row kept is a whole run, and the next call runs the rest.
void interrupt_keeps_rows(const std::string& name, const std::string& executor) {
    const std::string dir = folder(name);
    write_link(dir, image_path("halvyn.hex"));
    write_file(dir + "/hosts", ":\n");
    write_file(dir + "/c.toml",
               "scenario = \"link.toml\"\nname = \"cut\"\n[sweep]\n\"air.seed\" = { from = 1, to = 40 }\n"
               "duration = [\"20s\"]\n");
    const std::string db = dir + "/c.sqlite";
    const Shell r =
        shell("(" + std::string(LINKSIM) + " sweep " + dir + "/c.toml -j 2 " + executor +
              " --quiet & p=$!; for i in $(seq 600); do n=$(sqlite3 " + db +
              " 'select count(*) from runs' 2>/dev/null); [ \"${n:-0}\" -ge 3 ] && break; sleep 0.1; "
              "done; kill -INT $p; wait $p; echo status $?) 2>&1");
    EXPECT_NE(r.out.find("linksim sweep: interrupted: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 130"), std::string::npos) << r.out;
    // No run of the campaign is left going ("[c]": not this pattern's own shell).
    EXPECT_NE(shell("pgrep -f '" + dir + "/[c].sqlite.work/cut/point-'").status, 0);
    // The runs under way were stopped, not waited for: at most the two running
    // then (and a few about to start) left a result nobody took in.
    const Shell left = shell("ls " + dir + "/c.sqlite.work/cut/ | grep -c '[.]result$'");
    EXPECT_LE(std::atoi(left.out.c_str()), 6) << left.out;
    const auto kept = rows(db, "cut");
    EXPECT_GE(kept.size(), 3u);
    EXPECT_LT(kept.size(), 40u);
    for (const auto& [key, row] : kept) {
        EXPECT_EQ(row.error, "") << key;
        EXPECT_EQ(row.figures["simulated_s"].get<double>(), 20.0) << key;  // whole runs only
    }
    const Shell rest = shell(sweep(dir + "/c.toml -j 6"));
    EXPECT_EQ(rest.status, 0) << rest.out;
    EXPECT_NE(rest.out.find("40 points, " + std::to_string(40 - kept.size()) + " to run"), std::string::npos)
        << rest.out;
    EXPECT_EQ(rows(db, "cut").size(), 40u);
}

TEST(SweepLocal, AnInterruptKeepsEveryFinishedRowAndTheRestRunNext) { interrupt_keeps_rows("interrupt", ""); }

// ------------------------------------------------------ GNU parallel --

TEST(SweepParallel, AnInterruptKeepsEveryFinishedRow) {
    if (shell("command -v parallel >/dev/null").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
    interrupt_keeps_rows("parallel_interrupt", "--hosts " + ::testing::TempDir() + "linksim_sweep_" +
                                                   std::to_string(::getpid()) + "_parallel_interrupt/hosts");
}

TEST(SweepParallel, TheLocalLoginGivesTheLocalTable) {
    if (shell("command -v parallel >/dev/null").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
    const std::string dir = folder("parallel");
    write_link(dir, image_path("halvyn.hex"));
    write_file(dir + "/range.toml", campaign_text());
    write_file(dir + "/hosts", ":\n");
    ASSERT_EQ(shell(sweep(dir + "/range.toml -j 6 --db " + dir + "/local.sqlite")).status, 0);
    const Shell p =
        shell(sweep(dir + "/range.toml -j 6 --hosts " + dir + "/hosts --db " + dir + "/parallel.sqlite"));
    ASSERT_EQ(p.status, 0) << p.out;
    EXPECT_NE(p.out.find("24 to run with GNU parallel on the hosts of " + dir + "/hosts"), std::string::npos)
        << p.out;
    const auto local = rows(dir + "/local.sqlite", "range");
    const auto remote = rows(dir + "/parallel.sqlite", "range");
    ASSERT_EQ(remote.size(), local.size());
    for (const auto& [key, row] : local) {
        ASSERT_TRUE(remote.count(key)) << key;
        EXPECT_EQ(remote.at(key).figures, row.figures) << key;
        EXPECT_EQ(remote.at(key).exit_status, row.exit_status) << key;
    }
}

}  // namespace
