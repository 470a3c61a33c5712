#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/base/format.h"

namespace sim {
Air::Air(AirSettings settings) : settings_(settings), rng_(settings.seed) {}

void Air::attach(Sx1276* radio, Post post) {
    for (const auto& r : radios_)
        if (r->radio == radio) return;
    radios_.push_back(
        std::make_unique<Radio>(Radio{radio, next_order_++, radio->has_listened() || !radio->present()}));
    Radio* r = radios_.back().get();
    if (!r->listens) ++deaf_;
    radio->set_isolation(settings_.channel.isolation);
    radio->set_lock_symbols(settings_.channel.lock_symbols);
    radio->on_rx_outcome = [this, r, post](const AirPacket& p, RxOutcome o, const std::string& detail,
                                           const CollisionLoss* loss) {
        if (!post) return record(*r, p, o, detail, loss);
        post([this, r, p, o, detail, loss = loss ? std::optional<CollisionLoss>(*loss) : std::nullopt] {
            record(*r, p, o, detail, loss ? &*loss : nullptr);
        });
    };
    radio->on_first_listen = [this, r, post] {
        if (!post) return join(*r);
        post([this, r] { join(*r); });
    };
}

void Air::detach(Sx1276* radio) {
    const auto at =
        std::find_if(radios_.begin(), radios_.end(), [radio](const auto& r) { return r->radio == radio; });
    if (at == radios_.end()) return;
    const std::uint64_t order = (*at)->order;
    if (!(*at)->listens) --deaf_;
    radio->on_rx_outcome = nullptr;
    radio->on_first_listen = nullptr;
    radios_.erase(at);
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (p.waiting.erase(order) && p.waiting.empty()) {
            complete(p);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void Air::join(Radio& r) {
    if (r.listens) return;
    r.listens = true;
    --deaf_;
    // What is still on the air reaches it too late to lock on, but it
    // garbles what overlaps it here.
    const Time now = r.radio->now();
    for (const OnAir& a : on_air_) {
        if (a.end <= now || a.sent.packet.from == r.radio->board_name()) continue;
        if (std::binary_search(a.kept_from.begin(), a.kept_from.end(), r.order)) continue;
        AirPacket copy = a.sent;
        copy.freq_offset_hz = carrier_offset_hz(copy.packet, r.radio->board_name());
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

double Air::uniform() { return double(rng_() >> 11) * 0x1.0p-53; }

double Air::shadowing_db(const std::string& a, const GeoPosition& at_a, const std::string& b,
                         const GeoPosition& at_b) {
    const ChannelSettings& ch = settings_.channel;
    const double sigma = ch.log_distance.sigma_db;
    if (ch.model != ChannelSettings::Model::LogDistance || sigma <= 0) return 0.0;
    // The same pair whichever of the two sends.
    const bool swap = b < a;
    const auto key = swap ? std::pair{b, a} : std::pair{a, b};
    const GeoPosition& first = swap ? at_b : at_a;
    const GeoPosition& second = swap ? at_a : at_b;
    const std::string name = "shadowing " + key.first + " " + key.second;
    const auto [it, fresh] = shadows_.try_emplace(key);
    PathShadow& path = it->second;
    if (fresh) {
        path = PathShadow{sigma * normal_draw(settings_.seed, name, 0), first, second, 1};
        return path.db;
    }
    // Gudmundson: what the ends moved since the last draw decides how much
    // of it is kept; a fixed pair keeps it whole.
    const double moved = distance_m(path.at_first, first) + distance_m(path.at_second, second);
    if (moved > 0) {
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

Link Air::link_to(const AirPacket& a, const std::string& receiver) {
    const LoraPacket& packet = a.packet;
    const GeoPosition from = place(packet.from, packet.start), to = place(receiver, packet.start);
    const double shadowing = shadowing_db(packet.from, from, receiver, to);
    const double fading = fading_db(settings_.channel.fading, settings_.seed, "fading " + receiver, a.id);
    return link_between(settings_.channel, from, to, height(packet.from, packet.start),
                        height(receiver, packet.start), packet.power_dbm, gain(packet.from) + gain(receiver),
                        double(packet.freq_hz), packet.sf, double(packet.bw_hz), shadowing, fading);
}

GeoPosition Air::place(const std::string& board, Time at) const {
    const std::optional<GeoPosition> p = locate ? locate(board, at) : std::nullopt;
    if (!p) throw std::logic_error("the air has no position for board " + board);
    return *p;
}

std::uint64_t Air::transmit(const LoraPacket& packet) { return send(packet, true, true); }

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

std::uint64_t Air::send(const LoraPacket& packet, bool crc_ok, bool impair) {
    const std::uint64_t id = next_id_++;
    AirPacket sent{packet, id, crc_ok, packet.payload};
    on_air_.erase(
        std::remove_if(on_air_.begin(), on_air_.end(), [&](const OnAir& a) { return a.end <= packet.start; }),
        on_air_.end());
    OnAir* flying = nullptr;
    if (deaf_ > 0) {
        on_air_.push_back(OnAir{sent, packet.start + packet.airtime, {}});
        flying = &on_air_.back();
    }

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
    std::vector<LinkTo> links;
    for (const auto& radio : radios_) {
        Sx1276* r = radio->radio;
        if (r->board_name() == packet.from) continue;
        Copy c{radio.get(), false, sent, false};
        c.air.freq_offset_hz = carrier_offset_hz(packet, r->board_name());
        if (physical()) c.air.rx_dbm = Sx1276::IDEAL_RSSI_DBM;  // injected: from nowhere in particular
        if (physical() && impair && radio->listens) {
            const Link l = link_to(sent, r->board_name());
            links.push_back({r->board_name(), l});
            c.air.rx_dbm = l.rssi_dbm;
            c.beyond_horizon = l.beyond_horizon;
        }
        if (impair) {
            c.lost = uniform() < settings_.loss;
            const bool damage = uniform() < settings_.corrupt;
            if (!c.lost && damage && !c.air.payload_on_air.empty()) {
                // One to three distinct bytes, one bit each: the copy differs.
                std::vector<std::uint8_t>& bytes = c.air.payload_on_air;
                const std::size_t n = 1 + rng_() % std::min<std::size_t>(3, bytes.size());
                std::vector<std::size_t> hit;
                while (hit.size() < n) {
                    const std::size_t i = rng_() % bytes.size();
                    if (std::find(hit.begin(), hit.end(), i) != hit.end()) continue;
                    hit.push_back(i);
                    bytes[i] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
                }
                c.air.crc_ok = false;
                c.corrupted = true;
            }
        }
        if (!radio->listens) {
            if (c.lost && flying) flying->kept_from.push_back(radio->order);
            continue;
        }
        copies.push_back(std::move(c));
    }

    Pending& pend = pending_[id];
    pend.report.sent = sent;
    pend.report.links = std::move(links);
    for (const Copy& c : copies) pend.waiting[c.radio->order] = c.corrupted;
    if (copies.empty()) {
        complete(pend);
        pending_.erase(id);
        return id;
    }
    for (const Copy& c : copies) {
        Sx1276* r = c.radio->radio;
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
        Pending done = std::move(p);
        pending_.erase(it);
        complete(done);
    }
}

void Air::complete(Pending& p) {
    // The receivers in the order they were attached, whatever order their
    // outcomes came in (that order is the host's, not the air's).
    std::stable_sort(p.came.begin(), p.came.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, reception] : p.came) p.report.receptions.push_back(std::move(reception));
    p.came.clear();
    if (on_complete) on_complete(p.report);
}

}  // namespace sim
