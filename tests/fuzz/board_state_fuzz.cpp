// A board's saved state (what a snapshot file holds per board): any bytes
// either load into a board built the same way or are refused with a
// StateError, never a crash or a read past the input, and never an
// allocation beyond what the input holds. What loads saves to a state that
// loads and saves to itself (a value wider than its field is taken as the
// field holds it: after one load, the bytes are the board's own). The
// board is one without a program (Board(Clocks)): the corpus
// holds states of it with characters on its lines and registers set.
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "sim/base/state.h"
#include "sim/board/board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Board board(sim::Clocks{}, "fuzz");
    sim::StateReader in(data, size);
    try {
        board.load_state(in);
    } catch (const sim::StateError&) {
        return 0;
    }
    if (!in.at_end()) return 0;  // a board's state and more: the rest is not the board's
    sim::StateWriter out;
    board.save_state(out);
    sim::Board again(sim::Clocks{}, "fuzz");
    sim::StateReader back(out.data());
    again.load_state(back);  // a StateError here is a fault too: nothing catches it
    sim::StateWriter out2;
    again.save_state(out2);
    if (out2.data() != out.data()) std::abort();
    return 0;
}
