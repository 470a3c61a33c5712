/*
 * Folds decoded records into bounded series and renders them as the JSON reply of the live page.
 * add() moves the flight clock on first, then stamps a fix or an altimeter reading with flight
 * time, stores it, and feeds the flight analysis and the packets per minute. snapshot() reads the
 * same state back, sending just the points past the caller's cursors. One mutex guards all of it:
 * the public methods take it, while altimeter_time(), count_minute() and flight_json() do not and
 * must be called with it held. Records have to arrive in rising seq order, because the cursor
 * search depends on it.
 */
#include "live_state.h"

#include <algorithm>
#include <cmath>

#include "record_text.h"

namespace groundstation {

namespace {

using nlohmann::json;

constexpr double DAY_S = 86400.0;

template <typename T>
json optional_json(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

double seconds_between(LiveState::SteadyTime from, LiveState::SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// The points of `series` after `since`, at most MAX_POINTS_PER_REPLY.
template <typename Series, typename ToJson>
json points_after(const Series& series, std::uint64_t since, ToJson to_json) {
    // Starts as an explicit array so that a reply without new points carries [] and not null.
    json points = json::array();
    // seq grows along the series: find the first point after `since`.
    auto it = series.begin();
    // Binary search over the half-open range lo to hi. With seqs 3, 7, 9 and since 7: mid 1 has 7,
    // so lo becomes 2; mid 2 has 9, so hi becomes 2; sending starts at index 2, seq 9. A cursor
    // past the end leaves lo at size() and sends nothing.
    std::size_t lo = 0, hi = series.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (series[mid].seq <= since)
            lo = mid + 1;
        else
            hi = mid;
    }
    it += static_cast<std::ptrdiff_t>(lo);
    std::size_t n = 0;
    for (; it != series.end() && n < MAX_POINTS_PER_REPLY; ++it, ++n) points.push_back(to_json(*it));
    // more is true when the cap stopped the loop before the end of the series. first_seq is the
    // oldest point still held, whatever the cursor, and null for an empty series.
    return {{"points", points},
            {"more", it != series.end()},
            {"first_seq", series.empty() ? json(nullptr) : json(series.front().seq)}};
}

}  // namespace

double FlightClock::update(double utc_s) {
    // Example: after 86390, a time of day of 5 is more than 43200 lower, so day_start_ becomes
    // 86400 and the result is 86405. A smaller step back, say from 500 to 498, is taken as it is,
    // so flight time can go back a little.
    double t = day_start_ + utc_s;
    // A time of day half a day or more before the last one: midnight passed.
    if (now_ && t < *now_ - DAY_S / 2) {
        day_start_ += DAY_S;
        t += DAY_S;
    }
    now_ = t;
    return t;
}

void LiveState::add(const Record& r, SteadyTime arrived) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto* g = r.gps()) {
        const Gga& f = g->gga;
        // The clock moves before the packet is counted or its fix stored, so both get this
        // packet's own time. A trusted GGA without a usable fix still moves it.
        if (f.trusted() && f.utc_s) clock_.update(*f.utc_s);
        last_packet_arrived_ = arrived;
        count_minute(true);
        if (f.usable_fix()) {
            TrackPoint p{r.seq, clock_.now(), *f.lat_deg, *f.lon_deg, f.altitude_m, f.hdop, f.satellites};
            track_.push_back(p);
            if (track_.size() > MAX_TRACK_POINTS) track_.pop_front();
            // Compares this fix with the previous one, so it has to run before last_fix_ and
            // last_fix_arrived_ are replaced below. Fixes 4 s of flight apart that arrive 0.5 s
            // apart give a rate of 8.
            if (last_fix_ && last_fix_->t && p.t) {
                const double wall = seconds_between(last_fix_arrived_, arrived);
                const double flight = *p.t - *last_fix_->t;
                // Arrivals less than 1 ms apart (a file read whole) say nothing.
                if (wall >= 1e-3 && flight > 0) flight_seconds_per_second_ = flight / wall;
                if (flight > 0) {
                    fix_gaps_.push_back(flight);
                    if (fix_gaps_.size() > TURN_HISTORY) fix_gaps_.pop_front();
                }
            }
            // Makes the next altimeter reading number one after this fix, which altimeter_time()
            // takes as belonging to the fix's own turn.
            readings_since_fix_ = 0;
            last_fix_ = p;
            last_fix_arrived_ = arrived;
            if (p.t && p.alt) analysis_.add(*p.t, GeoPoint{p.lat, p.lon, *p.alt});
        }
    } else if (const auto* a = r.altimeter()) {
        last_packet_arrived_ = arrived;
        count_minute(false);
        // A packet without a value still counts in its minute, but gives no point and does not
        // advance readings_since_fix_.
        if (a->metres) {
            AltimeterPoint p{r.seq, altimeter_time(arrived), *a->metres};
            altimeter_.push_back(p);
            if (altimeter_.size() > MAX_ALTIMETER_POINTS) altimeter_.pop_front();
            last_altimeter_ = p;
        }
    }
    recent_.push_back(Line{r.seq, r.kind(), describe(r)});
    if (recent_.size() > MAX_RECENT) recent_.pop_front();
}

void LiveState::set_station(const GeoPoint& station) {
    std::lock_guard<std::mutex> lock(mutex_);
    analysis_.set_station(station);
    // Remembered so that an explicit station wins over the air log's, whichever of the two calls
    // comes first.
    station_given_ = true;
}

void LiveState::set_station_from_air_log(const GeoPoint& receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!station_given_) analysis_.set_station(receiver);
}

std::optional<double> LiveState::altimeter_time(SteadyTime arrived) {
    // Counted even when the time is then taken straight from the clock; the next usable fix sets
    // it back to zero.
    ++readings_since_fix_;
    if (!last_fix_ || !last_fix_->t) return clock_.now();
    // A lost GPS packet makes a gap of several turns, so the smallest gap is the best estimate of
    // one: gaps of 4, 8 and 4 give 4.
    const double turn = fix_gaps_.empty() ? TURN_S : *std::min_element(fix_gaps_.begin(), fix_gaps_.end());
    const double wall = seconds_between(last_fix_arrived_, arrived);
    // Fallback by count: the third reading after a fix is 2 turns later, 8 s with a 4 s turn. When
    // arrival times are usable, the next step replaces it: at rate 1 and turn 4, a reading 3.9 s
    // after the fix gives round(0.475) = 0 turns, and one 8.3 s after gives round(1.575) = 2.
    double turns = static_cast<double>(readings_since_fix_ - 1);
    if (flight_seconds_per_second_ && wall >= 1e-3)
        turns = std::round(std::max(0.0, *flight_seconds_per_second_ * wall - turn / 2) / turn);
    return *last_fix_->t + turns * turn;
}

// Values the analysis does not have yet are written as null, so the keys are the same in every
// reply. The caller holds the mutex.
json LiveState::flight_json() const {
    json f;
    f["phase"] = phase_name(analysis_.phase());
    f["vertical_rate_mps"] = optional_json(analysis_.vertical_rate());
    f["max_alt_m"] = optional_json(analysis_.max_altitude());
    if (const auto& b = analysis_.burst())
        f["burst"] = {{"t", b->t}, {"alt_m", b->alt_m}, {"lat", b->lat_deg}, {"lon", b->lon_deg}};
    else
        f["burst"] = nullptr;
    if (const auto& s = analysis_.station())
        f["station"] = {{"lat", s->lat_deg}, {"lon", s->lon_deg}, {"alt", s->alt_m}};
    else
        f["station"] = nullptr;
    if (const auto v = analysis_.view())
        f["view"] = {{"ground_distance_m", v->ground_distance_m},
                     {"bearing_deg", v->bearing_deg},
                     {"elevation_deg", v->elevation_deg},
                     {"range_m", v->range_m}};
    else
        f["view"] = nullptr;
    if (const auto l = analysis_.landing())
        f["landing"] = {{"lat", l->lat_deg},
                        {"lon", l->lon_deg},
                        {"t", l->t},
                        {"time_to_land_s", l->time_to_land_s},
                        {"radius_m", l->radius_m},
                        {"ground_alt_m", l->ground_alt_m},
                        {"drag_exponent", l->drag_exponent}};
    else
        f["landing"] = nullptr;
    return f;
}

void LiveState::count_minute(bool gps) {
    const auto t = clock_.now();
    if (!t) return;
    const auto minute = static_cast<std::int64_t>(std::floor(*t / 60.0));
    // A minute without packets gets no entry, so minutes_ rises but may have holes, and
    // MAX_MINUTES bounds entries rather than elapsed time.
    if (minutes_.empty() || minute > minutes_.back().minute) {
        minutes_.push_back(Minute{minute});
        if (minutes_.size() > MAX_MINUTES) minutes_.pop_front();
    }
    // Flight time only goes back when the receiver's clock does: count it in
    // the minute it names, if that is still kept.
    for (auto it = minutes_.rbegin(); it != minutes_.rend(); ++it) {
        if (it->minute == minute) {
            ++(gps ? it->gps : it->altimeter);
            return;
        }
        // The minutes fall from here on, so the one sought is not kept and the packet is left out
        // of the per-minute counts.
        if (it->minute < minute) return;
    }
}

void LiveState::set_counts(const DecoderCounts& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = c;
}

void LiveState::set_source(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_state_ = state;
    source_message_ = message;
}

std::size_t LiveState::track_points() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return track_.size();
}

json LiveState::snapshot(const Cursor& since, SteadyTime now) const {
    // Held for the whole reply, so that totals, series and flight data all describe the same
    // moment.
    std::lock_guard<std::mutex> lock(mutex_);
    json j;
    j["source"] = {{"state", source_state_}, {"message", source_message_}};
    j["counts"] = {{"bytes", counts_.bytes},
                   {"records", counts_.records},
                   {"gps", counts_.gps},
                   {"fixes", counts_.fixes},
                   {"bad_checksum", counts_.bad_checksum},
                   {"cut", counts_.cut},
                   {"empty", counts_.empty},
                   {"unterminated", counts_.unterminated},
                   {"malformed", counts_.malformed},
                   {"altimeter", counts_.altimeter},
                   {"unknown", counts_.unknown},
                   {"unknown_bytes", counts_.unknown_bytes}};
    if (last_fix_) {
        const auto& p = *last_fix_;
        j["last_fix"] = {{"seq", p.seq},
                         {"t", optional_json(p.t)},
                         {"lat", p.lat},
                         {"lon", p.lon},
                         {"alt", optional_json(p.alt)},
                         {"sats", optional_json(p.sats)},
                         {"hdop", optional_json(p.hdop)},
                         {"age_s", seconds_between(last_fix_arrived_, now)}};
    } else {
        j["last_fix"] = nullptr;
    }
    j["last_altimeter"] = last_altimeter_ ? json{{"seq", last_altimeter_->seq},
                                                 {"t", optional_json(last_altimeter_->t)},
                                                 {"metres", last_altimeter_->metres}}
                                          : json(nullptr);
    j["last_packet_age_s"] =
        last_packet_arrived_ ? json(seconds_between(*last_packet_arrived_, now)) : json(nullptr);
    // Each point is an array read by position, so the order of the values is part of the reply's
    // format.
    j["track"] = points_after(track_, since.track, [](const TrackPoint& p) {
        return json::array({p.seq, optional_json(p.t), p.lat, p.lon, optional_json(p.alt),
                            optional_json(p.sats), optional_json(p.hdop)});
    });
    j["altimeter"] = points_after(altimeter_, since.altimeter, [](const AltimeterPoint& p) {
        return json::array({p.seq, optional_json(p.t), p.metres});
    });
    j["flight"] = flight_json();
    json minutes = json::array();
    // With 200 minutes kept, sending starts at index 140. The size test keeps the unsigned
    // subtraction from wrapping when fewer than 60 are kept.
    const std::size_t first = minutes_.size() > MINUTES_PER_REPLY ? minutes_.size() - MINUTES_PER_REPLY : 0;
    for (std::size_t i = first; i < minutes_.size(); ++i)
        minutes.push_back(json::array({minutes_[i].minute * 60, minutes_[i].gps, minutes_[i].altimeter}));
    j["per_minute"] = minutes;
    json recent = json::array();
    for (const auto& l : recent_) recent.push_back({{"seq", l.seq}, {"kind", l.kind}, {"line", l.text}});
    j["recent"] = recent;
    return j;
}

}  // namespace groundstation
