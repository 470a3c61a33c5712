// The radio medium shared by every board of a run. Packets put on the air
// reach every other attached radio, each copy possibly lost or damaged on the
// way (seeded, repeatable); collisions happen in the receivers (Sx1276), which
// keep what is on the air at them until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/devices/sx1276.h"

namespace sim {

struct AirSettings {
    double loss = 0;     // probability that a packet never reaches a given receiver
    double corrupt = 0;  // probability that its copy at a given receiver has bytes flipped
    std::uint64_t seed = 1;
};

class Air {
public:
    struct Reception {
        std::string board;
        RxOutcome outcome;
        bool corrupted;      // the copy that reached this board had bytes flipped
        std::string detail;  // what the radio was doing: "RxTimeout at 1281.024 ms came before ..."
    };
    struct Report {                         // one packet, every receiver's outcome
        AirPacket sent;                     // as sent (payload_on_air undamaged)
        std::vector<Reception> receptions;  // in the order the outcomes came
    };

    explicit Air(AirSettings settings = {});
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // The Air installs the radio's on_rx_outcome (outcomes come out of
    // on_outcome / on_complete instead). A radio must be detached, or
    // destroyed after its last use by the Air; the Air never touches radios
    // in its destructor.
    void attach(Sx1276* radio);
    void detach(Sx1276* radio);

    // A packet a board put on the air: every attached radio but the sender
    // (LoraPacket::from == its board name) gets its copy now. Call in start
    // order, within one symbol time of the packet's start on each receiver's
    // clock. Returns the packet's id (1, 2, ...).
    std::uint64_t transmit(const LoraPacket& packet);
    // A packet from no board (from = "air"), to every attached radio, free of
    // loss and corruption; crc_ok = false makes its payload CRC fail
    // everywhere (matters only when it carries one). Missing frf / freq_hz
    // and airtime are filled in from the others. Throws std::invalid_argument
    // for settings the radio cannot send.
    std::uint64_t inject(LoraPacket packet, bool crc_ok);

    // Each (packet, receiver) outcome as it is reported, with the radio's
    // detail (Reception::detail).
    std::function<void(const AirPacket&, const std::string& board, RxOutcome, const std::string& detail)>
        on_outcome;
    // Once every receiver of a packet has reported (immediately for a packet
    // nobody could hear).
    std::function<void(const Report&)> on_complete;

    const AirSettings& settings() const { return settings_; }
    // New loss and corruption probabilities from now on (the generator and
    // its seed carry on).
    void set_probabilities(double loss, double corrupt) {
        settings_.loss = loss;
        settings_.corrupt = corrupt;
    }
    std::size_t pending() const { return pending_.size(); }  // packets with outcomes still to come

private:
    struct Pending {
        Report report;
        std::map<const Sx1276*, bool> waiting;  // receiver -> its copy was corrupted
    };
    std::uint64_t send(const LoraPacket& packet, bool crc_ok, bool impair);
    void record(const Sx1276* radio, const AirPacket& packet, RxOutcome outcome, const std::string& detail);
    double uniform();  // [0, 1), from the seeded generator, the same on every platform

    AirSettings settings_;
    std::mt19937_64 rng_;
    std::vector<Sx1276*> radios_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_id_ = 1;
};

}  // namespace sim
