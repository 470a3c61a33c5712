// `linksim sweep CAMPAIGN.toml [--db FILE] [-j N] [--slurm] [--hosts FILE]
// [--csv FILE] [--force] [--quiet]`: a campaign (sim/cli/campaign.h) run
// point by point, each point one `linksim run` of its own, its figures a row
// of the results database (sim/cli/sweep_results.h).
//
// Points whose row is current (made by this linksim from the same images
// and scenario, without an error) are not run again; --force runs them all.
// The runs go to one of three executors:
//   local (default)  up to -j N processes at once (default: the processors)
//   --slurm          one Slurm job array (sbatch), each task --per-task K
//                    points; --sbatch ARG passes ARG to sbatch; -j N caps the
//                    tasks running at once (--array=...%N)
//   --hosts FILE     GNU parallel over the ssh logins of FILE (its
//                    --sshloginfile form; ":" is this machine)
// The cluster executors need linksim, the images and the database's folder
// at the same paths on every node (a shared file system): each task writes
// its result beside the database, and this process puts it in the table.
//
// Progress (done, failed, left, time left) goes to standard error, redrawn
// on a terminal, a line every few seconds otherwise; --quiet drops it.
// Ctrl-C stops the runs under way (their points stay missing) and keeps
// every finished row.
//
// Exit status: 0 when every point has its figures, 1 when some run failed
// (its row holds the error; the next call runs it again) or a file cannot be
// written, 2 for a bad option or campaign file, 130 after Ctrl-C.
#pragma once

#include <string>
#include <vector>

namespace sim {

int run_sweep(const std::string& linksim_path, const std::vector<std::string>& args);

}  // namespace sim
