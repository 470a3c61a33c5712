// The radio medium shared by every board of a run. A packet put on the air
// reaches the radios that listen on its channel (in RX on its frequency,
// spreading factor and bandwidth when it goes out; the ideal channel is heard
// by all of them), each copy possibly lost or damaged on the way (seeded,
// repeatable); collisions happen in the receivers (Sx1276), which keep what
// is on the air at them until it ends. A radio that is not listening never
// sees the packet and is not part of its report; the Air keeps a list of
// listeners per channel, so a packet costs in proportion to its listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
        bool corrupted;  // the copy that reached this board had bytes flipped
    };
    struct Report {                         // one packet, every listener's outcome
        AirPacket sent;                     // as sent (payload_on_air undamaged)
        std::vector<Reception> receptions;  // in the order the radios were attached
    };
    // How a radio's reports (its outcomes, its changes of channel) reach the
    // Air: handed the work to do, it runs it now (the default) or later, in
    // the order the radio made them. Boards stepped on several threads queue
    // them with the rest of the board's output and hand them over in board
    // order once every board has finished its slice.
    using Post = std::function<void(std::function<void()>)>;

    explicit Air(AirSettings settings = {});
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // The Air installs the radio's on_rx_outcome and on_listening_change
    // (outcomes come out of on_outcome / on_complete instead). A radio must be
    // detached, or destroyed after its last use by the Air; the Air never
    // touches radios in its destructor.
    void attach(Sx1276* radio, Post post = {});
    void detach(Sx1276* radio);

    // A packet a board put on the air: every radio listening on its channel
    // but the sender (LoraPacket::from == its board name) gets its copy now.
    // Call in start order, within one symbol time of the packet's start on
    // each receiver's clock. Returns the packet's id (1, 2, ...). While any
    // copy may be lost or damaged, every other radio's fate is drawn, in
    // attach order, listening or not, so that a seed damages the same copies
    // whoever listens.
    std::uint64_t transmit(const LoraPacket& packet);
    // A packet from no board (from = "air"), to every listening radio, free of
    // loss and corruption; crc_ok = false makes its payload CRC fail
    // everywhere (matters only when it carries one). Missing frf / freq_hz
    // and airtime are filled in from the others. Throws std::invalid_argument
    // for settings the radio cannot send.
    std::uint64_t inject(LoraPacket packet, bool crc_ok);

    // Each (packet, receiver) outcome as it is reported.
    std::function<void(const AirPacket&, const std::string& board, RxOutcome)> on_outcome;
    // Once every listener of a packet has reported (immediately for a packet
    // nobody listened for).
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
    struct Radio {
        Sx1276* radio;
        std::uint64_t order;                       // attach order: the order of every report
        std::optional<Sx1276::RxChannel> listens;  // where it is on the listener lists
    };
    struct Pending {
        Report report;
        std::map<std::uint64_t, bool> waiting;                  // receiver's order -> its copy was corrupted
        std::vector<std::pair<std::uint64_t, Reception>> came;  // by order once complete
    };
    // A packet until it ends, for radios that come to listen on its channel
    // meanwhile: it garbles what overlaps it there, unless the air kept it
    // from them.
    struct OnAir {
        AirPacket sent;
        Time end;
        std::vector<std::uint64_t> lost_at;  // orders of the radios it never reached, ascending
    };
    std::uint64_t send(const LoraPacket& packet, bool crc_ok, bool impair);
    void record(const Radio& radio, const AirPacket& packet, RxOutcome outcome);
    void complete(Pending& p);
    void relist(Radio& radio);  // on the listener list of its channel, or off them
    double uniform();           // [0, 1), from the seeded generator, the same on every platform

    AirSettings settings_;
    std::mt19937_64 rng_;
    std::vector<std::unique_ptr<Radio>> radios_;  // attach order
    // Per channel, who listens there, in attach order.
    std::map<Sx1276::RxChannel, std::vector<Radio*>> listeners_;
    // Per channel, what is on the air there (by start; ended ones go when
    // the next packet starts, so at most one per transmitter stays).
    std::map<Sx1276::RxChannel, std::vector<OnAir>> on_air_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_id_ = 1, next_order_ = 0;
};

}  // namespace sim
