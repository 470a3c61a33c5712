#include "air_log.h"

#include <cmath>

#include "live_state.h"

namespace groundstation {

namespace {

using nlohmann::json;

// What a number of the log may be. A line with a number outside its range
// is no packet linksim wrote: it is counted as bad, never converted (a
// length of 1e30 has no integer to become).
struct Range {
    const char* key;
    double low, high;
    bool whole;
};
constexpr Range TIME{"t", 0, MAX_AIR_TIME_S, false};
constexpr Range LENGTH{"length", 0, MAX_AIR_PAYLOAD, true};
constexpr Range RSSI{"rssi_dbm", -300, 100, false};
constexpr Range SNR{"snr_db", -300, 300, false};
constexpr Range DISTANCE{"distance_m", 0, 1e9, false};

// Absent (or not a number): none. Out of range: `bad` is set.
std::optional<double> number_at(const json& obj, const Range& range, bool& bad) {
    const auto it = obj.find(range.key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < range.low || v > range.high || (range.whole && v != std::floor(v))) {
        bad = true;
        return std::nullopt;
    }
    return v;
}

template <typename T>
json optional_json(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

void AirLog::add_overlong_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_;
    ++bad_lines_;
}

void AirLog::add_line(std::string_view line) {
    const json j = json::parse(line.begin(), line.end(), nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_;
    bool bad = !j.is_object();
    const auto t = bad ? std::nullopt : number_at(j, TIME, bad);
    const auto length = bad ? std::nullopt : number_at(j, LENGTH, bad);
    Packet p{0,
             t.value_or(0),
             "",
             static_cast<std::uint64_t>(length.value_or(0)),
             false,
             "",
             std::nullopt,
             std::nullopt,
             std::nullopt};
    if (!bad) {
        if (const auto it = j.find("links"); it != j.end() && it->is_object()) {
            const auto l = it->find(receiver_);
            if (l != it->end() && l->is_object()) {
                p.rssi_dbm = number_at(*l, RSSI, bad);
                p.snr_db = number_at(*l, SNR, bad);
                p.distance_m = number_at(*l, DISTANCE, bad);
            }
        }
    }
    if (bad || !t) {
        ++bad_lines_;
        return;
    }
    ++packets_seen_;
    p.seq = next_seq_++;
    if (const auto it = j.find("from"); it != j.end() && it->is_string())
        p.from = it->get<std::string>().substr(0, MAX_REASON_TEXT);

    bool heard = false;
    if (const auto it = j.find("received_by"); it != j.end() && it->is_array())
        for (const auto& name : *it)
            heard = heard || (name.is_string() && name.get<std::string>() == receiver_);
    std::optional<std::string> reason;
    if (const auto it = j.find("missed_by"); it != j.end() && it->is_object()) {
        const auto r = it->find(receiver_);
        if (r != it->end()) reason = r->is_string() ? r->get<std::string>().substr(0, MAX_REASON_TEXT) : "?";
    }
    if (!heard && !reason) {
        // Sent by the receiver itself, or before it was on the air.
        ++not_for_it_;
        return;
    }
    p.received = heard;
    if (heard) {
        ++received_;
    } else {
        ++missed_;
        p.reason = *reason;
        const bool known = reasons_.count(p.reason) > 0;
        ++reasons_[known || reasons_.size() < MAX_MISS_REASONS ? p.reason : std::string("other")];
    }
    packets_.push_back(std::move(p));
    if (packets_.size() > MAX_AIR_PACKETS) packets_.pop_front();
}

json AirLog::snapshot(std::uint64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    json packets = json::array();
    auto it = packets_.begin();
    while (it != packets_.end() && it->seq <= since) ++it;
    std::size_t n = 0;
    for (; it != packets_.end() && n < MAX_POINTS_PER_REPLY; ++it, ++n)
        packets.push_back(json::array({it->seq, it->t, it->from, it->length, it->received, it->reason,
                                       optional_json(it->rssi_dbm), optional_json(it->snr_db),
                                       optional_json(it->distance_m)}));
    return {{"receiver", receiver_},           {"lines", lines_},       {"bad_lines", bad_lines_},
            {"packets", packets_seen_},        {"received", received_}, {"missed", missed_},
            {"not_for_receiver", not_for_it_}, {"reasons", reasons_},   {"points", packets},
            {"more", it != packets_.end()}};
}

}  // namespace groundstation
