// What a snapshot costs: for runs of N boards (Halvyns and Corvels, half
// each) one simulated second in, the bytes a snapshot takes (per board), the
// time to save the run's state, to hash it and write the file, and to load
// it into a run built afresh. Prints figures; fails only when a step does.
//
//   snapshot_bench IMAGE_DIR N [N ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/cli/snapshots.h"
#include "sim/host/output.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

sim::RunSetup boards(const std::string& images, int n) {
    sim::RunSetup setup;
    for (int i = 0; i < n; ++i) {
        sim::BoardSetup b;
        b.name = (i % 2 ? "corvel" : "halvyn") + std::to_string(i);
        b.image = images + (i % 2 ? "/corvel.hex" : "/halvyn.hex");
        setup.boards.push_back(b);
    }
    return setup;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: snapshot_bench IMAGE_DIR N [N ...]\n");
        return 2;
    }
    const std::string images = argv[1];
    const std::string path = (std::filesystem::temp_directory_path() / "snapshot-bench.lsnap").string();
    try {
        for (int a = 2; a < argc; ++a) {
            const int n = std::atoi(argv[a]);
            const sim::RunSetup setup = boards(images, n);
            sim::Simulation run(setup);
            run.set_keep_records(false);
            run.run(1 * sim::SEC);
            auto t = Clock::now();
            const std::vector<std::uint8_t> state = sim::run_state(run, nullptr, nullptr);
            const double save_ms = ms_since(t);
            t = Clock::now();
            const std::vector<std::uint8_t> file = sim::snapshot_bytes(sim::SnapshotHeader{}, state);
            sim::write_file_atomically(path, file.data(), file.size(), "snapshot");
            const double write_ms = ms_since(t);
            sim::Simulation fresh(setup);
            fresh.set_keep_records(false);
            t = Clock::now();
            const sim::SnapshotFile back = sim::read_snapshot_file(path);
            sim::StateReader r(back.bytes.data() + back.state_at, back.bytes.size() - back.state_at);
            sim::load_run_state(r, fresh, nullptr, nullptr, false);
            const double load_ms = ms_since(t);
            std::printf(
                "snapshot, %5d boards: %9zu bytes (%6zu a board); save %7.2f ms, hash and write %7.2f ms, "
                "read and load %7.2f ms (%.3f ms a board in all)\n",
                n, file.size(), file.size() / std::size_t(n), save_ms, write_ms, load_ms,
                (save_ms + write_ms) / n);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snapshot_bench: %s\n", e.what());
        std::filesystem::remove(path);
        return 1;
    }
    std::filesystem::remove(path);
    return 0;
}
