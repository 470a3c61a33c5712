// Carries out a run as linksim does: the boards on their simulated clock,
// their consoles, the air log and the trace on the host (sim/host), reports
// on standard error, and the exit status.
#pragma once

#include "sim/run/run_setup.h"

namespace sim {

// 0 at the end of the run; 1 for an image, an output or a firmware fault the
// run cannot go on from; 3 with `strict` and misuse or model-gap reports; 4
// when an expectation failed (4 wins over 3; both are said).
// Ctrl-C ends the run early, with the summary.
int run_linksim(const RunSetup& setup);

}  // namespace sim
