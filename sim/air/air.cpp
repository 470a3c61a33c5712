#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {
Air::Air(AirSettings settings) : settings_(settings), rng_(settings.seed) {}

void Air::attach(Sx1276* radio, Post post) {
    for (const auto& r : radios_)
        if (r->radio == radio) return;
    radios_.push_back(std::make_unique<Radio>(Radio{radio, next_order_++, std::nullopt}));
    Radio* r = radios_.back().get();
    radio->on_rx_outcome = [this, r, post](const AirPacket& p, RxOutcome o) {
        if (!post) return record(*r, p, o);
        post([this, r, p, o] { record(*r, p, o); });
    };
    radio->on_listening_change = [this, r, post] {
        if (!post) return relist(*r);
        post([this, r] { relist(*r); });
    };
    relist(*r);
}

void Air::detach(Sx1276* radio) {
    auto at =
        std::find_if(radios_.begin(), radios_.end(), [radio](const auto& r) { return r->radio == radio; });
    if (at == radios_.end()) return;
    Radio& gone = **at;
    radio->on_rx_outcome = nullptr;
    radio->on_listening_change = nullptr;
    if (gone.listens) {
        std::vector<Radio*>& list = listeners_[*gone.listens];
        list.erase(std::remove(list.begin(), list.end(), &gone), list.end());
        if (list.empty()) listeners_.erase(*gone.listens);
    }
    const std::uint64_t order = gone.order;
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

void Air::relist(Radio& r) {
    const std::optional<Sx1276::RxChannel> now = r.radio->rx_channel();
    if (now == r.listens) return;
    if (r.listens) {
        std::vector<Radio*>& list = listeners_[*r.listens];
        list.erase(std::remove(list.begin(), list.end(), &r), list.end());
        if (list.empty()) listeners_.erase(*r.listens);
    }
    r.listens = now;
    if (!now) return;
    std::vector<Radio*>& list = listeners_[*now];
    const auto pos = std::lower_bound(list.begin(), list.end(), r.order,
                                      [](const Radio* a, std::uint64_t order) { return a->order < order; });
    list.insert(pos, &r);
    const auto flying = on_air_.find(*now);
    if (flying == on_air_.end()) return;
    for (const OnAir& a : flying->second) {
        if (a.sent.packet.from == r.radio->board_name()) continue;
        if (std::binary_search(a.lost_at.begin(), a.lost_at.end(), r.order)) continue;
        r.radio->overheard(a.sent);
    }
}

double Air::uniform() { return double(rng_() >> 11) * 0x1.0p-53; }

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
    const Sx1276::RxChannel channel{packet.freq_hz, packet.sf, packet.bw_hz};
    const auto heard = listeners_.find(channel);

    // Every copy's fate is drawn first, so that outcomes reported while
    // delivering cannot complete the packet early.
    struct Copy {
        Radio* radio;
        bool lost;
        AirPacket air;
        bool corrupted;
    };
    std::vector<Copy> copies;
    std::vector<OnAir>& flying = on_air_[channel];
    flying.erase(
        std::remove_if(flying.begin(), flying.end(), [&](const OnAir& a) { return a.end <= packet.start; }),
        flying.end());
    flying.push_back(OnAir{sent, packet.start + packet.airtime, {}});
    if (impair && (settings_.loss > 0 || settings_.corrupt > 0)) {
        for (const auto& r : radios_) {
            if (r->radio->board_name() == packet.from) continue;
            const bool lost = uniform() < settings_.loss;
            const bool damage = uniform() < settings_.corrupt;
            const bool listens = r->listens == channel;
            if (listens) copies.push_back(Copy{r.get(), lost, sent, false});
            if (lost) flying.back().lost_at.push_back(r->order);
            if (lost || !damage || sent.payload_on_air.empty()) continue;
            // One to three distinct bytes, one bit each: the copy differs.
            // (Drawn for a radio that does not listen too: the same seed
            // damages the same copies whoever listens.)
            std::vector<std::uint8_t> bytes = sent.payload_on_air;
            const std::size_t n = 1 + rng_() % std::min<std::size_t>(3, bytes.size());
            std::vector<std::size_t> hit;
            while (hit.size() < n) {
                const std::size_t i = rng_() % bytes.size();
                if (std::find(hit.begin(), hit.end(), i) != hit.end()) continue;
                hit.push_back(i);
                bytes[i] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
            }
            if (!listens) continue;
            Copy& c = copies.back();
            c.air.payload_on_air = std::move(bytes);
            c.air.crc_ok = false;
            c.corrupted = true;
        }
    } else if (heard != listeners_.end()) {
        for (Radio* r : heard->second)
            if (r->radio->board_name() != packet.from) copies.push_back(Copy{r, false, sent, false});
    }

    Pending& pend = pending_[id];
    pend.report.sent = sent;
    for (const Copy& c : copies) pend.waiting[c.radio->order] = c.corrupted;
    if (copies.empty()) {
        complete(pend);
        pending_.erase(id);
        return id;
    }
    for (const Copy& c : copies) {
        if (c.lost) {
            c.radio->radio->missed(c.air, RxOutcome::Lost);
        } else {
            c.radio->radio->incoming(c.air);
        }
    }
    return id;
}

void Air::record(const Radio& radio, const AirPacket& packet, RxOutcome outcome) {
    const std::string& board = radio.radio->board_name();
    if (on_outcome) on_outcome(packet, board, outcome);
    auto it = pending_.find(packet.id);
    if (it == pending_.end()) return;  // not one of ours (handed to the radio directly)
    Pending& p = it->second;
    auto w = p.waiting.find(radio.order);
    if (w == p.waiting.end()) return;
    p.came.push_back({radio.order, Reception{board, outcome, w->second}});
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
