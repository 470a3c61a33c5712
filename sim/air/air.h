// The radio medium shared by every board of a run. Packets put on the air
// reach every other attached radio that has ever listened (entered RX), each
// copy possibly lost or damaged on the way (seeded, repeatable); collisions
// happen in the receivers (Sx1276), which keep what is on the air at them
// until it ends. A radio that only transmits never gets a copy and is no
// part of any packet's report: a thousand transmitters and one receiver cost
// a copy per packet, not a thousand. The air keeps its listeners apart from
// the radios that only transmit, so a packet's work is its listeners'.
//
// A copy's fate (lost, which bytes are damaged) comes from draws keyed by
// the seed, the packet's id and the receiver's board name (CopyDraws): the
// same copies are damaged whoever else listens, and nothing is drawn for a
// radio that does not.
//
// On the ideal channel every copy arrives strong and clean. On a physical one
// (free space or log-distance, sim/air/channel.h) each copy arrives with the
// sender's power plus both antennas' gains less the path loss between where
// the two boards are at the packet's start, plus its fast fading when the
// channel has some; a receiver beyond the radio horizon of the two antennas'
// heights gets nothing (beyond-horizon). Log-distance shadowing belongs to
// the path: one draw per pair of boards, kept while neither moves and
// renewed in part as they do (Gudmundson's correlation over the channel's
// decorrelation distance). The air keeps one such entry per pair of boards
// that has exchanged a packet: at most n (n - 1) / 2 for n boards. Packets
// injected from the air come from nowhere in particular: they arrive at the
// ideal channel's -60 dBm. On every channel each copy carries the offset
// between the sender's carrier and the receiver's (their crystals' errors).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sim/air/channel.h"
#include "sim/base/state.h"
#include "sim/devices/sx1276.h"

namespace sim {

// The draws of one copy of one packet: a counter-based generator (splitmix64
// over a key hashed from the seed, the packet's id and the receiver), so a
// copy's n-th draw is the same whatever was drawn for other copies, and on
// every platform.
class CopyDraws {
public:
    CopyDraws(std::uint64_t seed, std::uint64_t packet_id, std::uint64_t receiver);
    std::uint64_t next();
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    std::uint64_t below(std::uint64_t n);                          // [0, n), n > 0
    // A receiver's key: a 64-bit hash of its board name (FNV-1a).
    static std::uint64_t receiver(const std::string& board);

private:
    std::uint64_t key_, n_ = 0;
};

struct AirSettings {
    double loss = 0;         // probability that a packet never reaches a given receiver
    double corrupt = 0;      // probability that its copy at a given receiver has bytes flipped
    std::uint64_t seed = 1;  // also the shadowing's and the fading's (draws of their own)
    // The model here is resolved: set, Ideal when unset.
    ChannelSettings channel = {};
};

class Air {
public:
    struct Reception {
        std::string board;
        RxOutcome outcome;
        bool corrupted;      // the copy that reached this board had bytes flipped
        std::string detail;  // what the radio was doing: "RxTimeout at 1281.024 ms came before ..."
        std::optional<CollisionLoss> loss = std::nullopt;  // a collision lost on a physical channel
        std::optional<double> rx_dbm = std::nullopt;       // the copy's power here (a physical channel)
        std::vector<std::uint8_t> payload = {};            // a corrupted copy's bytes (else those sent)
    };
    struct LinkTo {
        std::string board;
        Link link;
        GeoPosition at;  // the receiver's antenna when the packet began
    };
    struct Report {                         // one packet, every receiver's outcome
        AirPacket sent;                     // as sent (payload_on_air undamaged)
        std::vector<Reception> receptions;  // in the order the radios were attached
        std::vector<LinkTo> links;          // a physical channel: to each receiver, in attach order
    };

    // How a radio's reports (its outcomes, its first entry into RX) reach
    // the Air: handed the work to do, it runs it now (the default) or later,
    // in the order the radio made them. Boards stepped on several threads
    // queue them with the rest of the board's output and hand them over in
    // board order once every board has finished its slice.
    using Post = std::function<void(std::function<void()>)>;

    explicit Air(AirSettings settings = {});
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // The Air installs the radio's on_rx_outcome and on_first_listen
    // (outcomes come out of on_outcome / on_complete instead). A radio that
    // has listened already gets copies from now on; one that has not, from
    // its first entry into RX, when it also overhears what is still on the
    // air. A radio must be detached, or destroyed after its last use by the
    // Air; the Air never touches radios in its destructor.
    void attach(Sx1276* radio, Post post = {});
    void detach(Sx1276* radio);

    // A packet a board put on the air: every listening radio but the sender
    // (LoraPacket::from == its board name) gets its copy now. Call in start
    // order, within one symbol time of the packet's start on each receiver's
    // clock. Returns the packet's id (1, 2, ...). The fate of a copy (lost,
    // damaged) is drawn for the listeners alone, each from its own keyed
    // draws (CopyDraws): a seed damages the same copies whoever listens.
    std::uint64_t transmit(const LoraPacket& packet);
    // A packet from no board (from = "air"), to every listening radio, free of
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
    // no radio was listening for).
    std::function<void(const Report&)> on_complete;

    const AirSettings& settings() const { return settings_; }
    // New loss and corruption probabilities from now on (the generator and
    // its seed carry on).
    void set_probabilities(double loss, double corrupt) {
        settings_.loss = loss;
        settings_.corrupt = corrupt;
    }
    std::size_t pending() const { return pending_.size(); }  // packets with outcomes still to come
    // The shortest symbol time of the attached radios' settings now (0: no
    // radio has settings a LoRa packet can have). Each radio tells the air
    // when its settings change (through its Post), so this costs nothing per
    // slice.
    Time shortest_symbol_time() const { return symbol_times_.empty() ? 0 : symbol_times_.begin()->first; }

    bool physical() const {
        return settings_.channel.model.value_or(ChannelSettings::Model::Ideal) !=
               ChannelSettings::Model::Ideal;
    }
    // Where a board is at the given time (a physical channel asks at each
    // packet's start, for the sender and every receiver); every board on the
    // air must have a place.
    std::function<std::optional<GeoPosition>(const std::string& board, Time at)> locate;
    // The height of a board's antenna above the ground under it at the given
    // time; unset: DEFAULT_HEIGHT_M for every board.
    std::function<double(const std::string& board, Time at)> height_of;
    // The board's antenna gain (dBi; 0 unless set).
    void set_antenna_gain(const std::string& board, double dbi) { gains_[board] = dbi; }
    // The error of the board's radio crystal (ppm; default_radio_ppm unless set).
    void set_radio_ppm(const std::string& board, double ppm) { ppm_[board] = ppm; }
    double radio_ppm(const std::string& board) const;
    // The shadowing of the path between two boards now (dB; 0 without it),
    // for boards at these places: the pair's draw, carried on from where
    // they were at its last use.
    double shadowing_db(const std::string& a, const GeoPosition& at_a, const std::string& b,
                        const GeoPosition& at_b);

    // What a run changes in the air: the packet id counter, the loss and
    // corruption probabilities, which radios listen and their symbol times,
    // what is on the air for late listeners, the packets whose outcomes are
    // still to come, the paths' shadowing. Loaded into an Air built and
    // attached as the saved one was (the same radios in the same order);
    // StateError otherwise.
    void save_state(StateWriter& w) const;
    void load_state(StateReader& r);

private:
    struct Radio {
        Sx1276* radio;
        std::uint64_t order;  // attach order: the order of every report
        bool listens;         // has been in RX: gets copies
        std::uint64_t key;    // CopyDraws::receiver of its board name
        Time symbol_time;     // as counted in symbol_times_ (0: not counted)
    };
    struct Pending {
        Report report;
        std::map<std::uint64_t, bool> waiting;                  // receiver's order -> its copy was corrupted
        std::vector<std::pair<std::uint64_t, Reception>> came;  // by order once complete
    };
    // A packet until it ends, for radios that first come to listen meanwhile.
    struct OnAir {
        AirPacket sent;
        double loss;  // the loss probability it was sent with (0: injected)
    };
    // A pair of boards' shadowing: the draw, where both were then, and how
    // many draws it has had (the next one's index).
    struct PathShadow {
        double db = 0;
        GeoPosition at_first, at_second;
        std::uint64_t draws = 0;
    };
    std::uint64_t send(const LoraPacket& packet, bool crc_ok, bool impair);
    void record(const Radio& radio, const AirPacket& packet, RxOutcome outcome, const std::string& detail,
                const CollisionLoss* loss);
    void complete(Pending& p);
    void join(Radio& radio);  // its first entry into RX
    Link link_to(const AirPacket& packet, const std::string& receiver);
    double carrier_offset_hz(const LoraPacket& packet, const std::string& receiver) const;
    bool lost(const AirPacket& packet, const Radio& to, double loss) const;
    void count_symbol_time(Radio& radio, Time ts);
    double gain(const std::string& board) const;
    double height(const std::string& board, Time at) const;
    GeoPosition place(const std::string& board, Time at) const;

    AirSettings settings_;
    std::map<std::string, double> gains_, ppm_;
    std::map<std::pair<std::string, std::string>, PathShadow> shadows_;  // by the names, in order
    std::vector<std::unique_ptr<Radio>> radios_;                         // attach order
    std::unordered_set<const Sx1276*> attached_;                         // the radios of radios_
    std::vector<Radio*> listeners_;                                      // those that listen, attach order
    // What is on the air, by end, while a radio has yet to listen (at most
    // the packets whose airtime has not ended: ended ones go when the next
    // one starts).
    std::multimap<Time, OnAir> on_air_;
    // The attached radios by the symbol time of their settings (0 left out).
    std::map<Time, std::size_t> symbol_times_;
    std::map<std::uint64_t, Pending> pending_;
    std::size_t deaf_ = 0;  // attached radios that have not listened yet
    std::uint64_t next_id_ = 1, next_order_ = 0;
};

}  // namespace sim
