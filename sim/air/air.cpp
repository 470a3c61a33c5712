/*
 * Carries packets from one radio to the others attached, decides by seeded draws which copies are
 * lost or damaged, and gathers one report per packet. transmit() and inject() both lead to send(),
 * which settles every copy's fate, notes in pending_ whom the packet waits for, and only then
 * hands the copies out. The radios answer through the callbacks set in attach(), which lead to
 * record(); the last answer awaited leads to complete(). Radios that have not listened yet are
 * counted in deaf_ and enter listeners_ through join(). Radios must be attached before
 * load_state() is called.
 */
#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/base/format.h"

namespace sim {

namespace {

// A stateless mixer: close inputs, such as packet ids 7 and 8, give outputs that look unrelated.
// The unsigned arithmetic wraps, which is intended. The draws of CopyDraws rest on it, so changing
// a constant changes the outcome of every seeded run.
std::uint64_t splitmix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

// The calls are nested instead of XORing the three values together, because packet 1 at receiver 2
// would then share its key with packet 2 at receiver 1.
CopyDraws::CopyDraws(std::uint64_t seed, std::uint64_t packet_id, std::uint64_t receiver)
    : key_(splitmix(seed ^ splitmix(packet_id ^ splitmix(receiver)))) {}

// Draw number n depends on the key and n alone, so one copy's draws do not shift when another copy
// uses more or fewer of them.
std::uint64_t CopyDraws::next() { return splitmix(key_ + 0x9E3779B97F4A7C15ull * n_++); }

// Gives a number from 0 to n - 1: next() is taken as a fraction of 2^64 and scaled by n. With
// next() = 2^63 and n = 8 the result is 4.
std::uint64_t CopyDraws::below(std::uint64_t n) {
    // The high half of a 64 x 64-bit product: unbiased enough for n this small.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
}

// FNV-1a over the board's name. The draws therefore follow the name and not the order of
// attachment; two radios with the same name would draw alike.
std::uint64_t CopyDraws::receiver(const std::string& board) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : board) h = (h ^ c) * 1099511628211ull;
    return h;
}

Air::Air(AirSettings settings) : settings_(settings) {}

// The radio is not owned here. With an empty `post` the callbacks act at once, inside the radio's
// call; otherwise each is wrapped and handed to `post`. The lambdas keep the raw pointer `r`,
// which stays valid while radios_ grows because each Radio is held by its own unique_ptr.
void Air::attach(Sx1276* radio, Post post) {
    if (!attached_.insert(radio).second) return;  // attached already
    // A radio that is not present is entered as listening, so it goes into listeners_ at once and
    // is not counted in deaf_.
    radios_.push_back(
        std::make_unique<Radio>(Radio{radio, next_order_++, radio->has_listened() || !radio->present(),
                                      CopyDraws::receiver(radio->board_name()), 0}));
    Radio* r = radios_.back().get();
    if (r->listens) {
        listeners_.push_back(r);  // the last attached: last in order
    } else {
        ++deaf_;
    }
    count_symbol_time(*r, radio->symbol_time_now());
    radio->on_symbol_time = [this, r, post](Time ts) {
        if (!post) return count_symbol_time(*r, ts);
        post([this, r, ts] { count_symbol_time(*r, ts); });
    };
    radio->set_isolation(settings_.channel.isolation);
    radio->set_lock_symbols(settings_.channel.lock_symbols);
    radio->on_rx_outcome = [this, r, post](const AirPacket& p, RxOutcome o, const std::string& detail,
                                           const CollisionLoss* loss) {
        if (!post) return record(*r, p, o, detail, loss);
        // The posted call may run after the radio's callback has returned, so packet, detail and
        // loss are captured by value. The loss pointer becomes an optional and is turned back into
        // a pointer, or null, when the call runs.
        post([this, r, p, o, detail, loss = loss ? std::optional<CollisionLoss>(*loss) : std::nullopt] {
            record(*r, p, o, detail, loss ? &*loss : nullptr);
        });
    };
    radio->on_first_listen = [this, r, post] {
        if (!post) return join(*r);
        post([this, r] { join(*r); });
    };
}

// Undoes attach() and settles the packets that still wait for this radio. A radio that is not
// attached is ignored.
void Air::detach(Sx1276* radio) {
    if (attached_.erase(radio) == 0) return;
    const auto at =
        std::find_if(radios_.begin(), radios_.end(), [radio](const auto& r) { return r->radio == radio; });
    if (at == radios_.end()) return;
    // Kept aside because the loop below needs it after radios_.erase() has destroyed the Radio.
    const std::uint64_t order = (*at)->order;
    if (!(*at)->listens) --deaf_;
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), at->get()), listeners_.end());
    // A symbol time of 0 takes the radio out of the counts; this has to come before the Radio is
    // erased.
    count_symbol_time(**at, 0);
    radio->on_rx_outcome = nullptr;
    radio->on_first_listen = nullptr;
    radio->on_symbol_time = nullptr;
    radios_.erase(at);
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        // The radio leaves no reception in the report. If a packet waits for orders 2 and 5 and 5
        // is detached, it goes on waiting for 2; had it waited for 5 alone, it is completed here,
        // since no further answer would do it.
        if (p.waiting.erase(order) && p.waiting.empty()) {
            complete(p);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Keeps in symbol_times_ how many radios use each symbol time; 0 means none and is not counted. If
// two radios are at 1024 and one changes to 2048, the entry for 1024 drops to 1 and one for 2048
// appears. An entry that reaches zero is removed, so the keys are just the times in use.
void Air::count_symbol_time(Radio& r, Time ts) {
    if (ts == r.symbol_time) return;
    if (r.symbol_time != 0) {
        const auto it = symbol_times_.find(r.symbol_time);
        if (--it->second == 0) symbol_times_.erase(it);
    }
    if (ts != 0) ++symbol_times_[ts];
    r.symbol_time = ts;
}

// Makes the same first draw that send() makes for a copy, so a radio that joins late loses the
// packets it would have lost had it listened from the start.
bool Air::lost(const AirPacket& packet, const Radio& to, double loss) const {
    // Draw 0 of a copy decides its loss, 1 its damage, the rest which bits.
    return CopyDraws(settings_.seed, packet.id, to.key).uniform() < loss;
}

// Called at a radio's first listen; later calls do nothing. It moves the radio from deaf_ to its
// place in listeners_, which stays sorted by attach order because send() works through it in that
// order.
void Air::join(Radio& r) {
    if (r.listens) return;
    r.listens = true;
    --deaf_;
    listeners_.insert(std::upper_bound(listeners_.begin(), listeners_.end(), &r,
                                       [](const Radio* a, const Radio* b) { return a->order < b->order; }),
                      &r);
    // What is still on the air reaches it too late to lock on, but it
    // garbles what overlaps it here, in the order it was sent.
    const Time now = r.radio->now();
    std::vector<const OnAir*> flying;
    // on_air_ is keyed by the time a packet ends. With now = 1000 and ends at 900, 1000 and 1400,
    // only the last is still flying.
    for (auto it = on_air_.upper_bound(now); it != on_air_.end(); ++it) flying.push_back(&it->second);
    // The map gives them by end time, but a long packet can start first and end last. Ids rise
    // with each send, so sorting by id restores the order of sending.
    std::sort(flying.begin(), flying.end(),
              [](const OnAir* a, const OnAir* b) { return a->sent.id < b->sent.id; });
    for (const OnAir* a : flying) {
        if (a->sent.packet.from == r.radio->board_name()) continue;
        if (lost(a->sent, r, a->loss)) continue;  // the air kept it from this radio
        AirPacket copy = a->sent;
        copy.freq_offset_hz = carrier_offset_hz(copy.packet, r.radio->board_name());
        // An injected packet has no position, and link_to() would throw for it; it gets the fixed
        // ideal level instead.
        if (physical() && copy.packet.from != "air") {
            const Link l = link_to(copy, r.radio->board_name());
            if (l.beyond_horizon) continue;
            copy.rx_dbm = l.rssi_dbm;
        } else if (physical()) {
            copy.rx_dbm = Sx1276::IDEAL_RSSI_DBM;
        }
        r.radio->overheard(copy);
    }
}

// Returns the shadowing in dB for a pair of boards and advances its stored state when an end has
// moved. The result therefore depends on the earlier calls for that pair. It is 0 unless the
// log-distance model is in use with a positive sigma.
double Air::shadowing_db(const std::string& a, const GeoPosition& at_a, const std::string& b,
                         const GeoPosition& at_b) {
    const ChannelSettings& ch = settings_.channel;
    const double sigma = ch.log_distance.sigma_db;
    if (ch.model != ChannelSettings::Model::LogDistance || sigma <= 0) return 0.0;
    // The same pair whichever of the two sends.
    const bool swap = b < a;
    // Names and positions are swapped together, so A to B and B to A share one entry and one
    // series of draws, and each position is compared with the same board's earlier one.
    const auto key = swap ? std::pair{b, a} : std::pair{a, b};
    const GeoPosition& first = swap ? at_b : at_a;
    const GeoPosition& second = swap ? at_a : at_b;
    const std::string name = "shadowing " + key.first + " " + key.second;
    const auto [it, fresh] = shadows_.try_emplace(key);
    PathShadow& path = it->second;
    // The first call for a pair uses draw 0 and leaves `draws` at 1, the index of the next one.
    if (fresh) {
        path = PathShadow{sigma * normal_draw(settings_.seed, name, 0), first, second, 1};
        return path.db;
    }
    // Gudmundson: what the ends moved since the last draw decides how much
    // of it is kept; a fixed pair keeps it whole.
    const double moved = distance_m(path.at_first, first) + distance_m(path.at_second, second);
    if (moved > 0) {
        // If the ends moved by decorrelation_m in total, rho is 0.368: 37% of the old value stays
        // and the new draw is weighted by 0.930. The two weights squared add up to 1, which keeps
        // the spread at sigma however often this runs.
        const double rho = std::exp(-moved / ch.log_distance.decorrelation_m);
        path.db = rho * path.db +
                  std::sqrt(1.0 - rho * rho) * sigma * normal_draw(settings_.seed, name, path.draws++);
        path.at_first = first;
        path.at_second = second;
    }
    return path.db;
}

double Air::radio_ppm(const std::string& board) const {
    const auto it = ppm_.find(board);
    return it == ppm_.end() ? default_radio_ppm(board) : it->second;
}

// Positive when the sender's carrier lies above the receiver's. At 868 MHz, with the sender at +2
// ppm and the receiver at -1 ppm, it is 868e6 x 3e-6 = 2604 Hz.
double Air::carrier_offset_hz(const LoraPacket& packet, const std::string& receiver) const {
    const double from_ppm = packet.from == "air" ? 0.0 : radio_ppm(packet.from);  // a nominal carrier
    return double(packet.freq_hz) * (from_ppm - radio_ppm(receiver)) * 1e-6;
}

double Air::height(const std::string& board, Time at) const {
    return height_of ? height_of(board, at) : DEFAULT_HEIGHT_M;
}

double Air::gain(const std::string& board) const {
    const auto it = gains_.find(board);
    return it == gains_.end() ? 0.0 : it->second;
}

// Both ends are placed at the packet's start, also when join() asks later. The fading draw is
// fixed by receiver and packet id, while shadowing_db() may update the pair's state, which is why
// this method is not const.
Link Air::link_to(const AirPacket& a, const std::string& receiver) {
    const LoraPacket& packet = a.packet;
    const GeoPosition from = place(packet.from, packet.start), to = place(receiver, packet.start);
    const double shadowing = shadowing_db(packet.from, from, receiver, to);
    const double fading = fading_db(settings_.channel.fading, settings_.seed, "fading " + receiver, a.id);
    return link_between(settings_.channel, from, to, height(packet.from, packet.start),
                        height(receiver, packet.start), packet.power_dbm, gain(packet.from) + gain(receiver),
                        double(packet.freq_hz), packet.sf, double(packet.bw_hz), shadowing, fading);
}

// Throws when no `locate` is set or it knows no position for the board; a link cannot be computed
// without both ends.
GeoPosition Air::place(const std::string& board, Time at) const {
    const std::optional<GeoPosition> p = locate ? locate(board, at) : std::nullopt;
    if (!p) throw std::logic_error("the air has no position for board " + board);
    return *p;
}

std::uint64_t Air::transmit(const LoraPacket& packet) { return send(packet, true, true); }

// Sends a packet that comes from no attached radio. Loss, damage and link are not applied to it,
// and the caller chooses whether its CRC holds. Values out of range throw before anything is sent;
// a frequency register or airtime left at 0 is worked out from the rest.
std::uint64_t Air::inject(LoraPacket p, bool crc_ok) {
    p.from = "air";
    if (p.sf < 6 || p.sf > 12)
        throw std::invalid_argument("injected packet: SF" + std::to_string(p.sf) + " (6 to 12)");
    if (!Sx1276::is_bandwidth(p.bw_hz)) {
        throw std::invalid_argument("injected packet: bandwidth " + std::to_string(p.bw_hz) +
                                    " Hz is not one of the radio's (7813 .. 500000 Hz)");
    }
    if (p.cr < 1 || p.cr > 4)
        throw std::invalid_argument("injected packet: coding rate 4/" + std::to_string(p.cr + 4));
    if (p.payload.size() > 255) throw std::invalid_argument("injected packet: more than 255 payload bytes");
    if (p.freq_hz == 0 && p.frf == 0) throw std::invalid_argument("injected packet: no frequency");
    // Frf = F x 2^19 / 32 MHz and back.
    if (p.frf == 0)
        p.frf = static_cast<std::uint32_t>((p.freq_hz * (1ull << 19) + 16'000'000ull) / 32'000'000ull);
    if (p.freq_hz == 0) p.freq_hz = Sx1276::frequency_hz(p.frf);
    if (p.airtime == 0) {
        p.airtime = Sx1276::time_on_air(p.sf, p.bw_hz, p.cr, p.preamble_symbols, p.explicit_header, p.crc,
                                        p.low_data_rate_opt, int(p.payload.size()));
    }
    return send(p, crc_ok, false);
}

// Delivers one packet to every listener but its sender and returns its id. `impair` turns on loss,
// damage and, with a physical channel, the link computation. The packet's report may be complete
// before this returns, if the radios answer at once.
std::uint64_t Air::send(const LoraPacket& packet, bool crc_ok, bool impair) {
    const std::uint64_t id = next_id_++;
    AirPacket sent{packet, id, crc_ok, packet.payload};
    while (!on_air_.empty() && on_air_.begin()->first <= packet.start) on_air_.erase(on_air_.begin());
    // Only a radio that has yet to listen will ask through join() what is in flight, so packets
    // are kept just while there is one. An injected packet is stored with loss 0, as its copies
    // are not lost here either.
    if (deaf_ > 0) on_air_.emplace(packet.start + packet.airtime, OnAir{sent, impair ? settings_.loss : 0.0});

    // Every copy's fate is drawn first, in attach order, so that outcomes
    // reported while delivering cannot complete the packet early.
    struct Copy {
        Radio* radio;
        bool lost;
        AirPacket air;
        bool corrupted;
        bool beyond_horizon = false;
    };
    std::vector<Copy> copies;
    copies.reserve(listeners_.size());
    std::vector<LinkTo> links;
    for (Radio* radio : listeners_) {
        Sx1276* r = radio->radio;
        if (r->board_name() == packet.from) continue;
        Copy c{radio, false, sent, false};
        c.air.freq_offset_hz = carrier_offset_hz(packet, r->board_name());
        if (physical()) c.air.rx_dbm = Sx1276::IDEAL_RSSI_DBM;  // injected: from nowhere in particular
        if (physical() && impair) {
            const Link l = link_to(sent, r->board_name());
            links.push_back({r->board_name(), l, place(r->board_name(), packet.start)});
            c.air.rx_dbm = l.rssi_dbm;
            c.beyond_horizon = l.beyond_horizon;
        }
        if (impair) {
            CopyDraws draw(settings_.seed, id, radio->key);
            c.lost = draw.uniform() < settings_.loss;
            // Drawn even for a lost copy and before `lost` is looked at, so that each decision
            // keeps its own draw number.
            const bool damage = draw.uniform() < settings_.corrupt;
            if (!c.lost && damage && !c.air.payload_on_air.empty()) {
                // One to three distinct bytes, one bit each: the copy differs.
                std::vector<std::uint8_t>& bytes = c.air.payload_on_air;
                // The limit is the payload's size: a 2-byte payload gets n = 1 or 2. Without it
                // the loop below could look for a third distinct byte without end.
                const std::size_t n = 1 + draw.below(std::min<std::size_t>(3, bytes.size()));
                std::vector<std::size_t> hit;
                while (hit.size() < n) {
                    const std::size_t i = draw.below(bytes.size());
                    if (std::find(hit.begin(), hit.end(), i) != hit.end()) continue;
                    hit.push_back(i);
                    bytes[i] ^= static_cast<std::uint8_t>(1u << draw.below(8));
                }
                c.air.crc_ok = false;
                c.corrupted = true;
            }
        }
        copies.push_back(std::move(c));
    }

    Pending& pend = pending_[id];
    pend.report.sent = sent;
    pend.report.links = std::move(links);
    // Every receiver is entered before the first copy is handed out. A radio may answer inside
    // incoming() or missed(), and record() would otherwise find the list empty after the first
    // answer and complete the packet too soon.
    for (const Copy& c : copies) pend.waiting[c.radio->order] = c.corrupted;
    // With no receiver no answer will come, so the report goes out now, without receptions.
    if (copies.empty()) {
        complete(pend);
        pending_.erase(id);
        return id;
    }
    // `pend` must not be used from here on: the last answer makes record() erase the entry.
    for (const Copy& c : copies) {
        Sx1276* r = c.radio->radio;
        // The horizon goes before the loss draw when both apply. A radio that is not present gets
        // incoming() whatever the copy's fate.
        if (c.beyond_horizon && r->present()) {
            r->missed(c.air, RxOutcome::BeyondHorizon, "below the radio horizon of the two antennas");
        } else if (c.lost && r->present()) {
            r->missed(c.air, RxOutcome::Lost, strprintf("the air lost this copy (loss %g)", settings_.loss));
        } else {
            r->incoming(c.air);
        }
    }
    return id;
}

// Takes one radio's outcome for one packet. on_outcome hears of each one, also for packets that
// are not in pending_; the report takes a radio's first outcome only, since its entry in `waiting`
// is removed with it.
void Air::record(const Radio& radio, const AirPacket& packet, RxOutcome outcome, const std::string& detail,
                 const CollisionLoss* loss) {
    const std::string& board = radio.radio->board_name();
    if (on_outcome) on_outcome(packet, board, outcome, detail);
    auto it = pending_.find(packet.id);
    if (it == pending_.end()) return;  // not one of ours (handed to the radio directly)
    Pending& p = it->second;
    auto w = p.waiting.find(radio.order);
    if (w == p.waiting.end()) return;
    p.came.push_back(
        {radio.order, Reception{board, outcome, w->second, detail,
                                loss ? std::optional<CollisionLoss>(*loss) : std::nullopt, packet.rx_dbm,
                                w->second ? packet.payload_on_air : std::vector<std::uint8_t>{}}});
    p.waiting.erase(w);
    if (p.waiting.empty()) {
        // The entry is moved out and erased before complete() runs, so an on_complete that sends
        // another packet does not disturb an entry still in use.
        Pending done = std::move(p);
        pending_.erase(it);
        complete(done);
    }
}

// Sorts the receptions, moves them into the report and hands it to on_complete. Removing the
// packet from pending_ is left to the caller.
void Air::complete(Pending& p) {
    // The receivers in the order they were attached, whatever order their
    // outcomes came in (that order is the host's, not the air's).
    std::stable_sort(p.came.begin(), p.came.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, reception] : p.came) p.report.receptions.push_back(std::move(reception));
    p.came.clear();
    if (on_complete) on_complete(p.report);
}

// ---- saved state

namespace {

// A flag comes first, and the number follows only if there is one; load_optional reads the same
// way.
void save_optional(StateWriter& w, const std::optional<double>& v) {
    w.boolean(v.has_value());
    if (v) w.f64(*v);
}
std::optional<double> load_optional(StateReader& r) {
    if (!r.boolean()) return std::nullopt;
    return r.f64();
}

// The order of these fields is the format: load_link must read them in the same one.
void save_link(StateWriter& w, const Link& l) {
    for (const double v : {l.distance_m, l.path_loss_db, l.fading_db, l.rssi_dbm, l.snr_db}) w.f64(v);
    w.boolean(l.beyond_horizon);
    w.boolean(l.demodulable);
}
Link load_link(StateReader& r) {
    Link l;
    l.distance_m = r.f64();
    l.path_loss_db = r.f64();
    l.fading_db = r.f64();
    l.rssi_dbm = r.f64();
    l.snr_db = r.f64();
    l.beyond_horizon = r.boolean();
    l.demodulable = r.boolean();
    return l;
}

void save_reception(StateWriter& w, const Air::Reception& x) {
    w.str(x.board);
    w.u32(std::uint32_t(x.outcome));
    w.boolean(x.corrupted);
    w.str(x.detail);
    w.boolean(x.loss.has_value());
    if (x.loss) {
        w.boolean(x.loss->lost_to.has_value());
        if (x.loss->lost_to) w.str(*x.loss->lost_to);
        w.f64(x.loss->sir_db);
    }
    save_optional(w, x.rx_dbm);
    w.pods(x.payload);
}
Air::Reception load_reception(StateReader& r) {
    Air::Reception x{};
    x.board = r.str();
    const std::uint32_t outcome = r.u32();
    // Checked before the cast, so that a damaged state cannot yield an enumerator that does not
    // exist.
    if (outcome >= std::uint32_t(RX_OUTCOMES)) r.fail("a reception's outcome is not one there is");
    x.outcome = RxOutcome(outcome);
    x.corrupted = r.boolean();
    x.detail = r.str();
    if (r.boolean()) {
        CollisionLoss loss;
        if (r.boolean()) loss.lost_to = r.str();
        loss.sir_db = r.f64();
        x.loss = loss;
    }
    x.rx_dbm = load_optional(r);
    x.payload = r.pods<std::uint8_t>();
    return x;
}

}  // namespace

// Writes what load_state() reads, field for field, so a change here needs the same change there.
// Of the settings only loss and corrupt are written; the seed and the channel stay those of the
// Air that loads.
void Air::save_state(StateWriter& w) const {
    w.begin("AIR");
    w.u64(next_id_);
    w.f64(settings_.loss);
    w.f64(settings_.corrupt);
    w.u64(radios_.size());
    for (const auto& radio : radios_) {
        w.str(radio->radio->board_name());
        w.boolean(radio->listens);
        w.u64(radio->symbol_time);
    }
    w.u64(on_air_.size());
    for (const auto& [end, a] : on_air_) {
        w.u64(end);
        save_packet(w, a.sent);
        w.f64(a.loss);
    }
    w.u64(pending_.size());
    for (const auto& [id, p] : pending_) {
        w.u64(id);
        save_packet(w, p.report.sent);
        w.u64(p.report.links.size());
        for (const LinkTo& l : p.report.links) {
            w.str(l.board);
            save_link(w, l.link);
            save_position(w, l.at);
        }
        w.u64(p.waiting.size());
        for (const auto& [order, corrupted] : p.waiting) {
            w.u64(order);
            w.boolean(corrupted);
        }
        w.u64(p.came.size());
        for (const auto& [order, reception] : p.came) {
            w.u64(order);
            save_reception(w, reception);
        }
    }
    w.u64(shadows_.size());
    for (const auto& [pair, path] : shadows_) {
        w.str(pair.first);
        w.str(pair.second);
        w.f64(path.db);
        save_position(w, path.at_first);
        save_position(w, path.at_second);
        w.u64(path.draws);
    }
    w.end();
}

// Fills an Air to which the same boards have been attached in the same order. The radios
// themselves are matched by name and position in the list, not created.
void Air::load_state(StateReader& r) {
    r.begin("AIR");
    next_id_ = r.u64();
    settings_.loss = r.f64();
    settings_.corrupt = r.f64();
    if (r.count(10) != radios_.size()) r.fail("it holds another number of radios than this run has");
    listeners_.clear();
    symbol_times_.clear();
    deaf_ = 0;
    for (auto& radio : radios_) {
        if (r.str() != radio->radio->board_name()) r.fail("its radios are not this run's, in this order");
        radio->listens = r.boolean();
        // symbol_times_ has just been cleared. With the old value left in place,
        // count_symbol_time() would look up an entry that is gone and use the end iterator.
        radio->symbol_time = 0;
        count_symbol_time(*radio, r.u64());
        if (radio->listens) {
            listeners_.push_back(radio.get());  // attach order
        } else {
            ++deaf_;
        }
    }
    on_air_.clear();
    for (std::uint64_t n = r.count(8); n > 0; --n) {
        const Time end = r.u64();
        AirPacket sent = load_air_packet(r);
        on_air_.emplace(end, OnAir{std::move(sent), r.f64()});
    }
    pending_.clear();
    const std::uint64_t orders = next_order_;
    for (std::uint64_t n = r.count(8); n > 0; --n) {
        const std::uint64_t id = r.u64();
        Pending& p = pending_[id];
        p.report.sent = load_air_packet(r);
        for (std::uint64_t k = r.count(8); k > 0; --k) {
            LinkTo l;
            l.board = r.str();
            l.link = load_link(r);
            l.at = load_position(r);
            p.report.links.push_back(std::move(l));
        }
        for (std::uint64_t k = r.count(9); k > 0; --k) {
            const std::uint64_t order = r.u64();
            // Orders are the numbers attach() gave out, so one at or above next_order_ belongs to
            // no radio here and its answer would never come.
            if (order >= orders) r.fail("a packet waits for a radio this run does not have");
            p.waiting[order] = r.boolean();
        }
        for (std::uint64_t k = r.count(8); k > 0; --k) {
            const std::uint64_t order = r.u64();
            p.came.emplace_back(order, load_reception(r));
        }
        // A packet leaves pending_ with its last answer, so a stored one waits for at least one
        // radio. With none it would never be completed.
        if (p.waiting.empty()) r.fail("a packet on the air waits for no radio");
    }
    shadows_.clear();
    for (std::uint64_t n = r.count(16); n > 0; --n) {
        std::string a = r.str();
        std::string b = r.str();
        PathShadow path;
        path.db = r.f64();
        path.at_first = load_position(r);
        path.at_second = load_position(r);
        // The count goes on where it stopped: after draws 0, 1 and 2 it is 3, and the next move of
        // this pair uses draw 3, as it would have without the save.
        path.draws = r.u64();
        shadows_[{std::move(a), std::move(b)}] = path;
    }
    r.end();
}

}  // namespace sim
