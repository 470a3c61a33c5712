// linksim's air log, read beside Corvel's console: one JSON object per
// packet put on the air. For the receiver the console belongs to (Corvel by
// default) it tells whether each packet arrived, why not when it did not
// ("missed_by": {"corvel": "collision"}), and, when linksim writes the
// "links" field, the packet's RSSI and SNR at that receiver. Kept bounded:
// the last MAX_AIR_PACKETS packets, and at most MAX_MISS_REASONS distinct
// reasons (any further one is counted as "other").
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "live_state.h"

namespace groundstation {

inline constexpr std::size_t MAX_AIR_PACKETS = 10'000;
inline constexpr std::size_t MAX_MISS_REASONS = 32;
inline constexpr std::size_t MAX_REASON_TEXT = 64;
// A packet's time on the air log's clock (seconds; 1e9 is some 31 years)
// and its payload (an SX1276 FIFO holds 255 bytes at most): a line with a
// number outside its range, an RSSI outside -300..100 dBm, an SNR outside
// -300..300 dB (linksim's is over the noise floor: some 80 dB at 13 m) or a
// distance outside 0..1e9 m is counted as bad.
inline constexpr double MAX_AIR_TIME_S = 1e9;
inline constexpr double MAX_AIR_PAYLOAD = 255;
// Longer lines are no air log's: they are counted as bad and skipped.
inline constexpr std::size_t MAX_AIR_LINE = 64 * 1024;

// A packet's RSSI and SNR as the SX1276 reports them: what its
// RegPktRssiValue and RegPktSnrValue can hold (whole dB from -157 dBm,
// quarter dB within -32 .. +31.75 dB), whatever the channel made of the link.
double reported_rssi_dbm(double dbm);
double reported_snr_db(double db);

class AirLog {
public:
    explicit AirLog(std::string receiver) : receiver_(std::move(receiver)) {}

    // One line of the log, without its "\n". Lines that are not a packet
    // object are counted as bad.
    void add_line(std::string_view line);
    void add_overlong_line();

    // Packets after `since` (their seq, 1 for the first line read), at most
    // MAX_POINTS_PER_REPLY of them, with the totals.
    nlohmann::json snapshot(std::uint64_t since) const;

    const std::string& receiver() const { return receiver_; }
    // Called (from the reading thread) with the receiver's position when a
    // line gives it first and whenever it changes: linksim's air log has
    // it in each packet's links.
    std::function<void(double lat, double lon, double alt_m)> on_receiver_at;

private:
    void note_gps_time(const nlohmann::json& line, double t);
    void note_receiver_at(const nlohmann::json& link);
    FlightClock clock_;
    std::optional<double> utc_offset_s_;  // flight time less air-log time
    std::optional<std::array<double, 3>> receiver_at_;

    struct Packet {
        std::uint64_t seq;
        double t;
        std::string from;
        std::uint64_t length;
        bool received;
        std::string reason;  // why the receiver missed it; empty when received
        std::optional<double> rssi_dbm, snr_db, distance_m;
    };

    std::string receiver_;
    mutable std::mutex mutex_;
    std::deque<Packet> packets_;
    std::map<std::string, std::uint64_t> reasons_;
    std::uint64_t lines_ = 0, bad_lines_ = 0, packets_seen_ = 0, received_ = 0, missed_ = 0, not_for_it_ = 0;
    std::uint64_t next_seq_ = 1;
};

}  // namespace groundstation
