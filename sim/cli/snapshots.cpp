/*
 * Gathers what identifies a run, puts the run's state into bytes and back, and keeps the resulting
 * files in a folder. The header lists the program's build, the hashes of the input files and the
 * settings as text, so two runs can be compared entry by entry. Saving and loading the state go
 * through the same parts in the same order: the simulation, then the expectations, then the
 * captures, the last two each behind a flag. The folder class holds a header without time or
 * offsets, completes a copy of it for each snapshot, and deletes old files only after the new one
 * is written.
 */
#include "sim/cli/snapshots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "sim/base/format.h"
#include "sim/cli/captures.h"
#include "sim/cli/command_line.h"
#include "sim/host/file_hash.h"
#include "sim/host/output.h"
#include "sim/run/json.h"

namespace sim {

namespace {

// The version text without its trailing newlines, then the first 16 characters of the binary's
// hash. The hash is a static, so the binary is read once per process; if it cannot be read the
// build says "unknown" and the run goes on.
std::string linksim_build() {
    std::string v = version_text();
    while (!v.empty() && v.back() == '\n') v.pop_back();
    // The commit alone does not tell a rebuilt tree's binary from another:
    // the binary's own hash does.
    static const std::string self = [] {
        try {
            return sha256_file("/proc/self/exe", "the running linksim");
        } catch (const std::exception&) {
            return std::string("unknown");
        }
    }();
    return v + " build " + self.substr(0, 16);
}

// 17 significant digits are enough to tell any two doubles apart, so settings that differ at all
// give different text. An absent value is "-", which no number prints as.
std::string optional_text(const std::optional<double>& v) { return v ? strprintf("%.17g", *v) : "-"; }

std::string position_text(const GeoPosition& p) {
    return strprintf("%.17g,%.17g,%.17g", p.lat_deg, p.lon_deg, p.alt_m);
}

}  // namespace

// Leaves the time and the output offsets unset: SnapshotFolder::write fills them in for each
// snapshot. Unlike the binary's own hash, an input file that cannot be hashed is not tolerated
// here: the exception leaves this function.
SnapshotHeader run_header(const RunSetup& setup) {
    SnapshotHeader h;
    h.linksim = linksim_build();
    // A run without a scenario gets no entry, rather than one with an empty hash.
    if (!setup.scenario.empty())
        h.files.emplace_back("the scenario", sha256_file(setup.scenario, "the scenario"));
    auto& s = h.settings;
    const AirSettings& air = setup.air;
    s.emplace_back("air seed", std::to_string(air.seed));
    s.emplace_back("air loss", strprintf("%.17g", air.loss));
    s.emplace_back("air corrupt", strprintf("%.17g", air.corrupt));
    const ChannelSettings& ch = air.channel;
    s.emplace_back("channel", ch.model ? channel_model_name(*ch.model) : "default");
    s.emplace_back(
        "channel parameters",
        strprintf("d0=%.17g pl0=%.17g n=%.17g sigma=%.17g dc=%.17g isolation=%d fading=%d:%.17g lock=%d",
                  ch.log_distance.d0_m, ch.log_distance.pl0_db, ch.log_distance.n, ch.log_distance.sigma_db,
                  ch.log_distance.decorrelation_m, int(ch.isolation), int(ch.fading.kind), ch.fading.k,
                  ch.lock_symbols));
    s.emplace_back("fast-forward", setup.fast_forward ? "on" : "off");
    s.emplace_back("translation", setup.translation ? "on" : "off");
    s.emplace_back("inject-bad-crc", format_seconds(setup.inject_bad_crc));
    s.emplace_back("events", std::to_string(setup.events.size()));
    s.emplace_back("expectations", std::to_string(setup.expectations.size()));
    s.emplace_back("boards", std::to_string(setup.boards.size()));
    // Boards given the same file: hashed once (a thousand boards of one image).
    std::map<std::string, std::string> hashed;
    // The path alone is the key. `what` only names the file should reading it fail, so for a
    // shared image an error names the first board that uses it.
    auto hash_of = [&hashed](const std::string& path, const std::string& what) {
        auto it = hashed.find(path);
        if (it == hashed.end()) it = hashed.emplace(path, sha256_file(path, what)).first;
        return it->second;
    };
    for (const BoardSetup& b : setup.boards) {
        h.files.emplace_back("the image of " + b.name, hash_of(b.image, "the image of " + b.name));
        const AltimeterSetup& a = b.altimeter;
        s.emplace_back("board " + b.name,
                       strprintf("radio %s; altimeter %s %s %s%s; gps %s; clock %s ppm; console baud %s; "
                                 "position %s; gain %.17g; height %s; radio %s ppm",
                                 b.radio_absent ? "absent" : "present", a.present ? "present" : "absent",
                                 optional_text(a.metres).c_str(), optional_text(a.celsius).c_str(),
                                 a.follows_gps ? " follows-gps" : "", b.gps_source_text().c_str(),
                                 optional_text(b.clock_ppm).c_str(), optional_text(b.console.baud).c_str(),
                                 b.position ? position_text(*b.position).c_str() : "-", b.antenna_gain_dbi,
                                 optional_text(b.height_m).c_str(), optional_text(b.radio_ppm).c_str()));
        // Only a capture has a file behind it whose content must be pinned by a hash; the text of
        // the GPS source is in the board's settings above for the other kinds too.
        if (b.gps && b.gps->kind == GpsSource::Kind::Capture)
            h.files.emplace_back("the GPS capture of " + b.name,
                                 hash_of(b.gps->path, "the GPS capture of " + b.name));
    }
    return h;
}

// The bytes stay whole and read_snapshot_header reports through state_at where the header ends, so
// the state can be read in place without a second copy.
SnapshotFile read_snapshot_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the snapshot " + path + ": " + std::strerror(errno));
    SnapshotFile f;
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read the snapshot " + path + ": " + std::strerror(errno));
    f.header = read_snapshot_header(f.bytes.data(), f.bytes.size(), f.state_at);
    return f;
}

// Each optional part has a boolean before it, written even when the part is missing, so that
// load_run_state knows what follows. A change to the order here needs the same change there.
std::vector<std::uint8_t> run_state(const Simulation& simulation, const ExpectationCheck* check,
                                    const Captures* captures) {
    StateWriter w;
    simulation.save_state(w);
    w.boolean(check != nullptr);
    if (check) check->save_state(w);
    w.boolean(captures != nullptr);
    if (captures) captures->save_state(w);
    return w.take();
}

void load_run_state(StateReader& r, Simulation& simulation, ExpectationCheck* check, Captures* captures,
                    bool continued) {
    simulation.load_state(r);
    // The snapshot and this run must agree on having expectations: state for a check that does not
    // exist could not be placed, and a check without state could not go on from the snapshot's
    // time.
    if (r.boolean() != (check != nullptr))
        r.fail("it has expectations where this run has none, or none where it has");
    if (check) check->load_state(r);
    // Captures are less strict than expectations: a run may have them where the snapshot has none,
    // and the other way round their section is skipped.
    if (r.boolean()) {
        if (captures) {
            captures->load_state(r, continued, simulation.now());
        } else {
            r.begin("CAPTURES");  // a run with no captures at all (a fuzzer, a test) reads past them
            while (r.left() > 0) (void)r.u8();
            r.end();
        }
    }
    // Bytes left over mean that writer and reader disagree on the layout, so the load fails
    // instead of going on with a state half understood.
    if (!r.at_end()) r.fail("it holds more than a run's state");
}

// A folder that already exists is no error for create_directories, so a run can add to the
// snapshots of an earlier one.
SnapshotFolder::SnapshotFolder(std::string dir, std::uint64_t keep, SnapshotHeader header)
    : dir_(std::move(dir)), keep_(keep), header_(std::move(header)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw HostError("cannot make the snapshot folder " + dir_ + ": " + ec.message());
}

std::string SnapshotFolder::write(Time t, const std::vector<std::pair<std::string, std::uint64_t>>& offsets,
                                  const std::vector<std::uint8_t>& state) {
    // A copy, so header_ stays without time and offsets for the next snapshot.
    SnapshotHeader h = header_;
    h.time = t;
    h.outputs = offsets;
    const std::vector<std::uint8_t> bytes = snapshot_bytes(h, state);
    const std::string path = (std::filesystem::path(dir_) / snapshot_file_name(t)).string();
    write_file_atomically(path, bytes.data(), bytes.size(), "snapshot");
    // After the write, so the new file counts among those kept and a failed write, which throws,
    // costs no old snapshot.
    rotate();
    return path;
}

void SnapshotFolder::rotate() {
    if (keep_ == 0) return;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        // Other files in the folder are neither counted nor deleted.
        if (is_snapshot_file_name(name)) names.push_back(name);
    }
    if (ec) throw HostError("cannot list the snapshot folder " + dir_ + ": " + ec.message());
    if (names.size() <= keep_) return;
    // Same length (under a million seconds): the names sort by time.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // With 5 names and keep_ 3, i is 0 and 1: the two oldest go. Adding keep_ to i, rather than
    // subtracting it from the size, cannot wrap below zero.
    for (std::size_t i = 0; i + keep_ < names.size(); ++i) {
        std::filesystem::remove(std::filesystem::path(dir_) / names[i], ec);
        if (ec) throw HostError("cannot delete the old snapshot " + names[i] + ": " + ec.message());
    }
}

}  // namespace sim
