// A run's state, saved at a slice boundary and loaded into a run built from
// the same setup: what the run itself holds beside its boards.
#include <algorithm>

#include "sim/run/simulation.h"

namespace sim {

void Simulation::snapshot_every(Time every) {
    snapshot_every_ = every;
    next_periodic_ = every == 0 ? ~Time{0} : (now_ / every + 1) * every;
}

void Simulation::snapshot_at(Time t) {
    if (t >= now_) snapshot_times_.insert(t);
}

Time Simulation::next_snapshot() const {
    const Time once = snapshot_times_.empty() ? ~Time{0} : *snapshot_times_.begin();
    return std::min(once, next_periodic_);
}

void Simulation::take_snapshot() {
    while (!snapshot_times_.empty() && *snapshot_times_.begin() <= now_)
        snapshot_times_.erase(snapshot_times_.begin());
    // Every board at now_ first: a board waiting in a delay may have been
    // left behind.
    catch_up();
    if (snapshot_every_ != 0 && next_periodic_ <= now_)
        next_periodic_ = (now_ / snapshot_every_ + 1) * snapshot_every_;
    if (on_snapshot) on_snapshot(now_);
}

namespace {

void save_tally(StateWriter& w, const ReceptionTally& t) {
    for (const std::uint64_t n : t.outcomes) w.u64(n);
    w.u64(t.corrupted);
}

void load_tally(StateReader& r, ReceptionTally& t) {
    for (std::uint64_t& n : t.outcomes) n = r.u64();
    t.corrupted = r.u64();
}

}  // namespace

void Simulation::save_state(StateWriter& w) const {
    w.begin("RUN");
    w.u64(now_);
    w.u64(packets_sent_);
    w.u64(packets_injected_);
    w.u64(tallies_.size());
    for (const ReceiverTally& t : tallies_) {
        w.str(t.board);
        save_tally(w, t.from_boards);
        save_tally(w, t.injected);
    }
    // Injections are data already: those still to come, whole.
    w.u64(injections_.size());
    for (const Injection& i : injections_) {
        w.u64(i.at);
        save_packet(w, i.packet);
        w.boolean(i.crc_ok);
    }
    w.boolean(bad_crc_.has_value());
    if (bad_crc_) {
        w.u64(bad_crc_->next);
        w.u64(bad_crc_->period);
        w.u64(bad_crc_->until);
        save_packet(w, bad_crc_->packet);
    }
    w.u64(boundaries_.size());
    for (const Time t : boundaries_) w.u64(t);
    // Where boards were put, by the setup or by a move since.
    w.u64(positions_.size());
    for (const auto& [name, p] : positions_) {
        w.str(name);
        w.f64(p.lat_deg);
        w.f64(p.lon_deg);
        w.f64(p.alt_m);
    }
    w.u64(altimeter_follows_.size());
    for (const FollowingAltimeter& f : altimeter_follows_) w.boolean(f.own_temperature);
    w.u64(recent_air_.size());
    for (const LoraPacket& p : recent_air_) save_packet(w, p);
    w.end();
    air_.save_state(w);
    for (const auto& b : boards_) b->save_state(w);
    // The GPS receivers are the run's (their events are on their boards'
    // schedulers, saved with the boards).
    w.u64(gps_.size());
    for (const auto& [name, g] : gps_) {
        w.str(name);
        g->save_state(w);
    }
}

void Simulation::load_state(StateReader& r) {
    r.begin("RUN");
    const Time now = r.u64();
    if (now < now_ && !rewinding_) r.fail("it is of an earlier time than this run has reached");
    packets_sent_ = r.u64();
    packets_injected_ = r.u64();
    if (r.count(8) != tallies_.size()) r.fail("it holds another number of boards than this run has");
    for (ReceiverTally& t : tallies_) {
        if (r.str() != t.board) r.fail("its boards are not this run's, in this order");
        load_tally(r, t.from_boards);
        load_tally(r, t.injected);
    }
    injections_.clear();
    for (std::uint64_t n = r.count(8); n > 0; --n) {
        const Time at = r.u64();
        LoraPacket packet = load_lora_packet(r);
        const bool ok = r.boolean();
        if (!injections_.empty() && at < injections_.back().at)
            r.fail("its injections are out of time order");
        injections_.push_back(Injection{at, std::move(packet), ok});
    }
    // The repeating injection ends with this run (its duration may be
    // longer than the saved run's).
    const bool repeats = bad_crc_.has_value();
    const Time until = repeats ? bad_crc_->until : 0;
    bad_crc_.reset();
    if (r.boolean()) {
        Repeating rep;
        rep.next = r.u64();
        rep.period = r.u64();
        rep.until = r.u64();
        rep.packet = load_lora_packet(r);
        if (rep.period == 0) r.fail("the repeating injection has no period");
        if (repeats) rep.until = until;
        bad_crc_ = std::move(rep);
    }
    boundaries_.clear();
    for (std::uint64_t n = r.count(8); n > 0; --n) boundaries_.insert(r.u64());
    positions_.clear();
    for (std::uint64_t n = r.count(32); n > 0; --n) {
        std::string name = r.str();
        GeoPosition p;
        p.lat_deg = r.f64();
        p.lon_deg = r.f64();
        p.alt_m = r.f64();
        positions_[std::move(name)] = p;
    }
    if (r.count(1) != altimeter_follows_.size())
        r.fail("it holds another number of altimeters following a GPS than this run has");
    for (FollowingAltimeter& f : altimeter_follows_) f.own_temperature = r.boolean();
    recent_air_.clear();
    for (std::uint64_t n = r.count(8); n > 0; --n) {
        LoraPacket p = load_lora_packet(r);
        if (recent_air_.size() == RECENT_AIR) recent_air_.pop_front();
        recent_air_.push_back(std::move(p));
    }
    r.end();
    air_.load_state(r);
    for (auto& b : boards_) b->load_state(r);
    if (r.count(8) != gps_.size()) r.fail("it holds another number of GPS receivers than this run has");
    for (auto& [name, g] : gps_) {
        if (r.str() != name) r.fail("its GPS receivers are not this run's");
        g->load_state(r);
    }
    // The timeline as built from the setup, less what ran before this time:
    // what is due now runs next, as it would have.
    timeline_.erase(timeline_.begin(), timeline_.lower_bound(now));
    now_ = now;
    while (!snapshot_times_.empty() && *snapshot_times_.begin() <= now_)
        snapshot_times_.erase(snapshot_times_.begin());
    snapshot_every(snapshot_every_);
}

}  // namespace sim
