/*
 * Turns the state of a run into the text report shown for it: a heading with the time simulated
 * and the packet counts, then lines for the boards in board order. Boards whose radio has listened
 * get their reception tallies spelled out, while the others are gathered into one closing line. It
 * reads the simulation as it stands, so the figures are those reached at the moment of the call.
 */
#include "sim/run/summary.h"

namespace sim {

namespace {

// "41 whole, 6 damaged (crc-error 4, corrupted 2); 19 missed (not-listening 15, lost 4)"
std::string tally_text(const ReceptionTally& t) {
    // Corrupted copies count as Received, so they move from whole to damaged: Received 43,
    // CrcError 4 and corrupted 2 give 47 heard, 41 whole, 6 damaged.
    std::string out = std::to_string(t.copies()) + " packets, " + std::to_string(t.heard()) +
                      " heard: " + std::to_string(t.whole()) + " whole, " + std::to_string(t.damaged()) +
                      " damaged";
    if (t.damaged() != 0) {
        std::string parts;
        if (t.count(RxOutcome::CrcError) != 0)
            parts += std::string(rx_outcome_name(RxOutcome::CrcError)) + " " +
                     std::to_string(t.count(RxOutcome::CrcError));
        if (t.corrupted != 0)
            parts += (parts.empty() ? "" : ", ") + std::string("corrupted ") + std::to_string(t.corrupted);
        out += " (" + parts + ")";
    }
    out += "; " + std::to_string(t.missed()) + " missed";
    std::string reasons;
    for (int o = 0; o < RX_OUTCOMES; ++o) {
        const auto outcome = RxOutcome(o);
        // Both heard outcomes are covered above; what remains are the reasons for a miss.
        if (outcome == RxOutcome::Received || outcome == RxOutcome::CrcError || t.count(outcome) == 0)
            continue;
        reasons += (reasons.empty() ? "" : ", ") + std::string(rx_outcome_name(outcome)) + " " +
                   std::to_string(t.count(outcome));
    }
    if (!reasons.empty()) out += " (" + reasons + ")";
    return out;
}

}  // namespace

std::string run_summary(Simulation& simulation) {
    std::string out = "linksim: " + format_seconds(simulation.now()) + " s simulated, " +
                      std::to_string(simulation.packets_sent()) + " packets sent";
    if (simulation.packets_injected() != 0)
        out += ", " + std::to_string(simulation.packets_injected()) + " injected from the air";
    // The tallies cover only packets every receiver has decided about.
    if (simulation.air().pending() != 0)
        out += " (" + std::to_string(simulation.air().pending()) + " still on the air, not counted)";
    out += "\n";
    // Transmit-only boards by name, the first few of them in a large run.
    constexpr std::size_t NAMED = 8;
    std::string silent;
    std::size_t silent_count = 0;
    for (std::size_t i = 0; i < simulation.board_count(); ++i) {
        // Tallies and boards share one index.
        const ReceiverTally& t = simulation.tallies()[i];
        if (!simulation.board(i).radio().has_listened()) {
            // Counting goes on past the named boards: 11 silent ones give eight names and "and 3
            // more".
            if (++silent_count <= NAMED) silent += (silent.empty() ? "" : ", ") + t.board;
            continue;
        }
        out += "  " + t.board + ": " + tally_text(t.from_boards) + "\n";
        if (t.injected.copies() != 0) out += "  " + t.board + ", injected: " + tally_text(t.injected) + "\n";
    }
    if (silent_count > NAMED) silent += " and " + std::to_string(silent_count - NAMED) + " more";
    if (!silent.empty()) out += "  " + silent + ": never listened\n";
    return out;
}

}  // namespace sim
