// What happens to the boards at given times, outside their clocks: a
// scenario's events, packets injected from the air, the repeating packet
// whose CRC fails.
#include <algorithm>

#include "sim/run/simulation.h"

namespace sim {
namespace {

// A packet from the air at the channel, rate and power the images use.
LoraPacket air_packet(std::vector<std::uint8_t> payload, bool crc) {
    LoraPacket p{};
    p.freq_hz = 915000000;
    p.sf = 7;
    p.bw_hz = 125000;
    p.cr = 1;
    p.explicit_header = true;
    p.crc = crc;
    p.power_dbm = 17;
    p.payload = std::move(payload);
    return p;
}

}  // namespace

void Simulation::inject(Time at, LoraPacket packet, bool crc_ok) {
    packet.start = at;
    packet.from = "air";
    // Keeps injections_ in time order, which load_state insists on. Among equal times the new one
    // goes last: with 5, 10, 10 waiting, another at 10 lands at index 3, so packets for one moment
    // keep the order of the calls.
    const auto pos = std::upper_bound(injections_.begin(), injections_.end(), at,
                                      [](Time t, const Injection& i) { return t < i.at; });
    injections_.insert(pos, Injection{at, std::move(packet), crc_ok});
}

// An action can run more than once: load_snap puts those that ran after a snapshot back on the
// timeline. So it must leave its captured values as they are, to do the same again.
void Simulation::at(Time t, std::function<void()> action) { timeline_.emplace(t, std::move(action)); }

void Simulation::schedule(const Event& e) {
    using Kind = Event::Kind;
    // Looked up now, so a wrong name fails when the event is scheduled and not in mid-run. Inject,
    // Snapshot and Air act on no board and work with the name empty.
    Board* board = e.board.empty() ? nullptr : find(e.board);
    GpsReceiver* receiver = e.board.empty() ? nullptr : gps(e.board);
    if (!e.board.empty() && !board)
        throw SimulationError("event: there is no board called '" + e.board + "'");
    switch (e.kind) {
        case Kind::RadioAbsent:
        case Kind::RadioPresent: {
            const bool present = e.kind == Kind::RadioPresent;
            // Captures copies of what it needs, not e: the reference may be gone by the time the
            // action runs.
            at(e.time, [board, present] { board->radio().set_present(present); });
            break;
        }
        case Kind::RadioPowerCycle: {
            const Time off = e.power_off;
            at(e.time, [board, off] { board->radio().power_cycle(off); });
            break;
        }
        case Kind::RadioSpiGlitch: {
            const unsigned reads = e.glitch_reads;
            at(e.time, [board, reads] { board->radio().spi_glitch(reads); });
            break;
        }
        case Kind::GpsUnplug:
        case Kind::GpsPlug: {
            if (!receiver) throw SimulationError("event: board " + e.board + " has no GPS receiver");
            const bool plug = e.kind == Kind::GpsPlug;
            at(e.time, [receiver, plug] { plug ? receiver->plug() : receiver->unplug(); });
            break;
        }
        case Kind::AltimeterAbsent:
        case Kind::AltimeterPresent: {
            const bool present = e.kind == Kind::AltimeterPresent;
            at(e.time, [board, present] { board->altimeter().set_present(present); });
            break;
        }
        case Kind::AltimeterPowerCycle:
            at(e.time, [board] { board->altimeter().power_cycle(); });
            break;
        case Kind::AltimeterSet: {
            const auto metres = e.metres, celsius = e.celsius;
            at(e.time, [this, board, metres, celsius] {
                if (metres) board->altimeter().set_altitude_m(*metres);
                if (celsius) board->altimeter().set_temperature_c(*celsius);
                // A temperature given now holds over the standard atmosphere's.
                for (FollowingAltimeter& f : altimeter_follows_)
                    if (f.board == board && celsius) f.own_temperature = true;
            });
            break;
        }
        case Kind::Inject:
            // Goes straight into injections_, which save_state writes whole, not through the
            // timeline. None gives a packet without a CRC and crc_ok true; Bad gives one with a
            // CRC and crc_ok false; any other value gives true for both.
            inject(e.time, air_packet(e.inject.payload, e.inject.crc != InjectSpec::Crc::None),
                   e.inject.crc != InjectSpec::Crc::Bad);
            break;
        case Kind::Move: {
            const std::string name = e.board;
            const GeoPosition where = e.position;
            at(e.time, [this, name, where] { positions_[name] = where; });
            break;
        }
        case Kind::Snapshot:
            snapshot_at(e.time);
            break;
        case Kind::Air: {
            const auto loss = e.air.loss, corrupt = e.air.corrupt;
            at(e.time, [this, loss, corrupt] {
                // The present settings are read when the action runs, so a probability not given
                // keeps what earlier events set: after loss 0.2 at 10 s, an event at 20 s with
                // only corrupt 0.1 leaves loss at 0.2.
                air_.set_probabilities(loss.value_or(air_.settings().loss),
                                       corrupt.value_or(air_.settings().corrupt));
            });
            break;
        }
    }
}

void Simulation::inject_bad_crc(Time period, Time until) {
    // Explicit-header packets with a payload CRC that fails, spread between
    // the images' packets.
    if (period == 0) throw SimulationError("injected packets: the period must be more than 0 s");
    const std::string text = "BAD CRC";
    LoraPacket packet = air_packet(std::vector<std::uint8_t>(text.begin(), text.end()), true);
    packet.from = "air";
    // The first is due half a period in: at 5 s for a period of 10 s. There is one bad_crc_, so a
    // second call replaces the first.
    bad_crc_ = Repeating{period / 2, period, until, std::move(packet)};
}

}  // namespace sim
