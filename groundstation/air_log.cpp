#include "air_log.h"

#include <algorithm>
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
// Wide: the figures are what the channel made of the link (linksim's older
// logs give a free-space link's SNR unbounded); the page shows them as the
// receiver's registers can hold them (reported_rssi_dbm, reported_snr_db).
constexpr Range RSSI{"rssi_dbm", -300, 300, false};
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

std::optional<double> reported(const std::optional<double>& v, double (*as)(double)) {
    return v ? std::optional<double>(as(*v)) : std::nullopt;
}

}  // namespace

double reported_rssi_dbm(double dbm) {
    // RegPktRssiValue: 0 .. 255 above -157 dBm (the 915 MHz port), whole dB.
    return std::clamp(std::round(dbm), -157.0, -157.0 + 255.0);
}

double reported_snr_db(double db) {
    // RegPktSnrValue: a signed byte of quarter dB.
    return std::clamp(std::round(db * 4.0) / 4.0, -32.0, 31.75);
}

void AirLog::note_receiver_at(const nlohmann::json& link) {
    const auto at = link.find("at");
    if (at == link.end() || !at->is_object()) return;
    std::array<double, 3> p{};
    const char* keys[] = {"lat", "lon", "alt_m"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = at->find(keys[i]);
        if (v == at->end() || !v->is_number()) return;
        p[i] = v->get<double>();
    }
    if (!(std::abs(p[0]) <= 90 && std::abs(p[1]) <= 180 && std::abs(p[2]) <= 100000)) return;
    if (receiver_at_ && std::abs((*receiver_at_)[0] - p[0]) < 1e-5 &&
        std::abs((*receiver_at_)[1] - p[1]) < 1e-5 && std::abs((*receiver_at_)[2] - p[2]) < 1)
        return;
    receiver_at_ = p;
    if (on_receiver_at) on_receiver_at(p[0], p[1], p[2]);
}

void AirLog::note_gps_time(const nlohmann::json& j, double t) {
    // A GPS packet's text begins with the GGA's time of day: the offset from
    // air-log seconds to flight time (to within the node's wait for the
    // sentence, under a second), so the radio's chart shares the altitude
    // chart's axis.
    const auto it = j.find("text");
    if (it == j.end() || !it->is_string()) return;
    const std::string& text = it->get_ref<const std::string&>();
    const std::string_view marker = GPS_MARKER;
    if (text.compare(0, marker.size(), marker) != 0 || text.size() < marker.size() + 6) return;
    int hh = 0, mm = 0, ss = 0;
    for (int i = 0; i < 6; ++i)
        if (text[marker.size() + i] < '0' || text[marker.size() + i] > '9') return;
    hh = (text[marker.size()] - '0') * 10 + (text[marker.size() + 1] - '0');
    mm = (text[marker.size() + 2] - '0') * 10 + (text[marker.size() + 3] - '0');
    ss = (text[marker.size() + 4] - '0') * 10 + (text[marker.size() + 5] - '0');
    if (hh > 23 || mm > 59 || ss > 60) return;
    utc_offset_s_ = clock_.update(hh * 3600.0 + mm * 60.0 + ss) - t;
}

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
                note_receiver_at(*l);
            }
        }
    }
    if (bad || !t) {
        ++bad_lines_;
        return;
    }
    ++packets_seen_;
    p.seq = next_seq_++;
    note_gps_time(j, *t);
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
                                       optional_json(reported(it->rssi_dbm, reported_rssi_dbm)),
                                       optional_json(reported(it->snr_db, reported_snr_db)),
                                       optional_json(it->distance_m)}));
    return {{"receiver", receiver_},
            {"lines", lines_},
            {"bad_lines", bad_lines_},
            {"packets", packets_seen_},
            {"received", received_},
            {"missed", missed_},
            {"not_for_receiver", not_for_it_},
            {"reasons", reasons_},
            {"points", packets},
            {"utc_offset_s", optional_json(utc_offset_s_)},
            {"more", it != packets_.end()}};
}

}  // namespace groundstation
