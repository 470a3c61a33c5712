#include "air_log.h"

#include "live_state.h"

namespace groundstation {

namespace {

using nlohmann::json;

std::optional<double> number_at(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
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
    const auto t = j.is_object() ? number_at(j, "t") : std::nullopt;
    if (!t) {
        ++bad_lines_;
        return;
    }
    ++packets_seen_;
    Packet p{next_seq_++, *t, "", 0, false, "", std::nullopt, std::nullopt, std::nullopt};
    if (const auto it = j.find("from"); it != j.end() && it->is_string()) p.from = it->get<std::string>();
    // A LoRa payload is 0 to 255 bytes: any other number is no length (and
    // one past 2^64 would not even convert).
    if (const auto n = number_at(j, "length"); n && *n >= 0 && *n <= 255)
        p.length = static_cast<std::uint64_t>(*n);

    bool heard = false;
    if (const auto it = j.find("received_by"); it != j.end() && it->is_array())
        for (const auto& name : *it)
            heard = heard || (name.is_string() && name.get<std::string>() == receiver_);
    std::optional<std::string> reason;
    if (const auto it = j.find("missed_by"); it != j.end() && it->is_object()) {
        const auto r = it->find(receiver_);
        if (r != it->end()) reason = r->is_string() ? r->get<std::string>().substr(0, MAX_REASON_TEXT) : "?";
    }
    if (const auto it = j.find("links"); it != j.end() && it->is_object()) {
        const auto l = it->find(receiver_);
        if (l != it->end() && l->is_object()) {
            p.rssi_dbm = number_at(*l, "rssi_dbm");
            p.snr_db = number_at(*l, "snr_db");
            p.distance_m = number_at(*l, "distance_m");
        }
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
