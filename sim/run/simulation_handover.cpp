// The hand-over at the end of a slice: the packets the boards and the air
// put on it, in time order, to the air; the slice's trace lines in time order.
#include <algorithm>

#include "sim/run/simulation.h"

namespace sim {

void Simulation::flush_slice() {
    // Injections that start in the slice just run join the boards' packets.
    while (!injections_.empty() && injections_.front().at < now_) {
        slice_packets_.push_back({injections_.front().packet, injections_.front().crc_ok, true});
        injections_.erase(injections_.begin());
    }
    // The repeating one: the packets due in the slice, the next one kept.
    while (bad_crc_ && bad_crc_->next < now_) {
        if (bad_crc_->next >= bad_crc_->until) {
            bad_crc_.reset();
            break;
        }
        slice_packets_.push_back({bad_crc_->packet, false, true});
        slice_packets_.back().packet.start = bad_crc_->next;
        bad_crc_->next =
            bad_crc_->next > ~Time{0} - bad_crc_->period ? ~Time{0} : bad_crc_->next + bad_crc_->period;
    }
    std::stable_sort(
        slice_packets_.begin(), slice_packets_.end(),
        [](const SlicePacket& a, const SlicePacket& b) { return a.packet.start < b.packet.start; });
    for (SlicePacket& p : slice_packets_) {
        if (!debuggers_.empty()) {
            if (recent_air_.size() == RECENT_AIR) recent_air_.pop_front();
            recent_air_.push_back(p.packet);
        }
        if (p.injected) {
            ++packets_injected_;
            if (on_air_packet) on_air_packet(p.packet);
            try {
                air_.inject(p.packet, p.crc_ok);
            } catch (const std::invalid_argument& e) {
                throw SimulationError(std::string("injected packet: ") + e.what());
            }
            continue;
        }
        ++packets_sent_;
        if (on_packet) on_packet(p.packet);
        if (on_air_packet) on_air_packet(p.packet);
        air_.transmit(p.packet);
    }
    slice_packets_.clear();
    std::stable_sort(slice_trace_.begin(), slice_trace_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, line] : slice_trace_) on_trace(line);
    slice_trace_.clear();
}

void Simulation::emit_trace(Outbox* out, Time t, std::string line) {
    out->post([this, t, line = std::move(line)]() mutable { slice_trace_.push_back({t, std::move(line)}); });
}

}  // namespace sim
