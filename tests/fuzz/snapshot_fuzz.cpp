// Snapshot files: any bytes read as a snapshot's header, and as the state
// of a run of one board (halvyn) loaded into a run built afresh; the only
// way out is a StateError. The state is read as the file would hold it past
// its hash check, so what a damaged or hostile file holds cannot crash the
// load, nor make it allocate more than the input holds.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "sim/cli/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        std::size_t at = 0;
        sim::read_snapshot_header(data, size, at);
        if (at > size) std::abort();
    } catch (const sim::StateError&) {
    }
    sim::RunSetup setup;
    sim::BoardSetup board;
    board.name = "halvyn";
    board.image = std::string(LINK_IMAGE_DIR) + "/halvyn.hex";
    setup.boards.push_back(board);
    setup.threads = 1;
    sim::Simulation simulation(setup);
    try {
        sim::StateReader r(data, size);
        sim::load_run_state(r, simulation, nullptr, nullptr, false);
    } catch (const sim::StateError&) {
    }
    return 0;
}
