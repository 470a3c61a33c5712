#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/base/format.h"

namespace sim {
Air::Air(AirSettings settings)
    : settings_(settings), rng_(settings.seed), shadow_rng_(settings.seed ^ 0x5AD0'5AD0'5AD0'5AD0ull) {}

void Air::attach(Sx1276* radio) {
    if (std::find(radios_.begin(), radios_.end(), radio) != radios_.end()) return;
    radios_.push_back(radio);
    radio->set_isolation(settings_.channel.isolation);
    radio->on_rx_outcome = [this, radio](const AirPacket& p, RxOutcome o, const std::string& detail,
                                         const CollisionLoss* loss) { record(radio, p, o, detail, loss); };
}

void Air::detach(Sx1276* radio) {
    radios_.erase(std::remove(radios_.begin(), radios_.end(), radio), radios_.end());
    radio->on_rx_outcome = nullptr;
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (p.waiting.erase(radio) && p.waiting.empty()) {
            if (on_complete) on_complete(p.report);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

double Air::uniform() { return double(rng_() >> 11) * 0x1.0p-53; }

double Air::shadowing_db() {
    // Box-Muller over the generator's own bits: the same draws on every platform.
    const double u1 = (double(shadow_rng_() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double u2 = double(shadow_rng_() >> 11) * 0x1.0p-53;
    return settings_.channel.log_distance.sigma_db * std::sqrt(-2.0 * std::log(u1)) *
           std::cos(2.0 * 3.14159265358979323846 * u2);
}

double Air::gain(const std::string& board) const {
    const auto it = gains_.find(board);
    return it == gains_.end() ? 0.0 : it->second;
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

    // Every copy's fate is drawn first, in attach order, so that outcomes
    // reported while delivering cannot complete the packet early.
    struct Copy {
        Sx1276* radio;
        bool lost;
        AirPacket air;
        bool corrupted;
        bool beyond_horizon = false;
    };
    std::vector<Copy> copies;
    std::vector<LinkTo> links;
    for (Sx1276* r : radios_) {
        if (r->board_name() == packet.from) continue;
        Copy c{r, false, sent, false};
        if (physical()) c.air.rx_dbm = Sx1276::IDEAL_RSSI_DBM;  // injected: from nowhere in particular
        if (physical() && impair) {
            const ChannelSettings& ch = settings_.channel;
            const bool shadowed =
                ch.model == ChannelSettings::Model::LogDistance && ch.log_distance.sigma_db > 0;
            const Link l = link_between(ch, place(packet.from, packet.start),
                                        place(r->board_name(), packet.start), packet.power_dbm,
                                        gain(packet.from) + gain(r->board_name()), double(packet.freq_hz),
                                        packet.sf, double(packet.bw_hz), shadowed ? shadowing_db() : 0.0);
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
        copies.push_back(std::move(c));
    }

    Pending& pend = pending_[id];
    pend.report.sent = sent;
    pend.report.links = std::move(links);
    for (const Copy& c : copies) pend.waiting[c.radio] = c.corrupted;
    if (copies.empty()) {
        if (on_complete) on_complete(pend.report);
        pending_.erase(id);
        return id;
    }
    for (const Copy& c : copies) {
        if (c.beyond_horizon && c.radio->present()) {
            c.radio->missed(c.air, RxOutcome::BeyondHorizon, "below the radio horizon of the two antennas");
        } else if (c.lost && c.radio->present()) {
            c.radio->missed(c.air, RxOutcome::Lost,
                            strprintf("the air lost this copy (loss %g)", settings_.loss));
        } else {
            c.radio->incoming(c.air);
        }
    }
    return id;
}

void Air::record(const Sx1276* radio, const AirPacket& packet, RxOutcome outcome, const std::string& detail,
                 const CollisionLoss* loss) {
    if (on_outcome) on_outcome(packet, radio->board_name(), outcome, detail);
    auto it = pending_.find(packet.id);
    if (it == pending_.end()) return;  // not one of ours (handed to the radio directly)
    Pending& p = it->second;
    auto w = p.waiting.find(radio);
    if (w == p.waiting.end()) return;
    p.report.receptions.push_back(Reception{radio->board_name(), outcome, w->second, detail,
                                            loss ? std::optional<CollisionLoss>(*loss) : std::nullopt});
    p.waiting.erase(w);
    if (p.waiting.empty()) {
        Report done = std::move(p.report);
        pending_.erase(it);
        if (on_complete) on_complete(done);
    }
}

}  // namespace sim
