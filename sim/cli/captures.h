// What a run writes for the tools engineers already use: the air as a
// capture for Wireshark (--pcap) and the boards' wires as a Value Change
// Dump for GTKWave or PulseView (--vcd). Opened and hooked to the
// simulation before it runs; each says in its header what made it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/host/output.h"
#include "sim/run/pcap_writer.h"
#include "sim/run/run_setup.h"
#include "sim/run/simulation.h"
#include "sim/run/vcd_writer.h"

namespace sim {

class Captures {
public:
    // Opens the destinations the setup names (HostError when one cannot
    // be); `live`: each record and line goes out as it is made.
    // `continue_at`: the capture file is continued from that offset (a run
    // from a snapshot, --append): records only, its header is there.
    // `vcd_continue_at`: the VCD likewise (its header is there).
    Captures(const RunSetup& setup, Simulation& simulation, bool live,
             std::optional<std::uint64_t> continue_at = std::nullopt,
             std::optional<std::uint64_t> vcd_continue_at = std::nullopt);
    // What a snapshot keeps of them: the VCD's levels, edges to come and place, and whether
    // the boards are watched. Loaded after the run's state: `continued` as for the constructor,
    // else the VCD is a new file from `now`.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in, bool continued, Time now);
    // The run ended at `t`: the VCD gets the rest and its last time stamp.
    // Returns what the user must hear about (bytes that could not be
    // written), or an empty string.
    std::string finish(Time t);
    // The checked writers of its files, for the runner to flush and watch.
    std::vector<OutputStream*> streams() const;
    // The capture's, when it goes to a file or standard output (not a pty).
    OutputStream* pcap_stream() const { return pcap_out_ ? pcap_out_->stream() : nullptr; }
    OutputStream* vcd_stream() const { return vcd_out_ ? vcd_out_->stream() : nullptr; }
    // A line for standard error while the run goes on (the VCD is full).
    std::function<void(const std::string&)> on_message;

private:
    // The probes on the boards' peripherals and pins, or off.
    void watch(bool on);
    void watch(bool on, bool take_levels);

    Simulation* simulation_ = nullptr;
    std::vector<std::pair<Pic32Ports*, int>> watches_;
    std::unique_ptr<ByteSink> pcap_out_;
    std::unique_ptr<PcapWriter> pcap_;
    std::unique_ptr<LineSink> vcd_out_;
    std::unique_ptr<VcdWriter> vcd_;
    std::uint64_t vcd_limit_ = 0;
    std::string pcap_dest_;
};

}  // namespace sim
