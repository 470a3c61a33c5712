/*
 * Builds the text by chaining typed setters on one JsonObject, the packet's own fields first and
 * the report's findings after them. A reception goes either into the received list or into the two
 * parallel miss objects, while damage is collected separately. Links become nested objects keyed
 * by board, and the loss details of the same board's reception are merged into them. Nothing is
 * kept between calls.
 */
#include "sim/run/air_log.h"

#include "sim/base/format.h"
#include "sim/run/json.h"

namespace sim {
namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// With a null report the line ends after the payload fields. cr holds only what is added to 4, so
// cr = 1 is written as "4/5".
std::string air_log_line(const LoraPacket& p, const Air::Report* report) {
    JsonObject line;
    line.seconds("t", p.start)
        .text("from", p.from)
        .unsigned_number("freq_hz", p.freq_hz)
        .number("sf", p.sf)
        .unsigned_number("bw_hz", p.bw_hz)
        .text("cr", "4/" + std::to_string(p.cr + 4))
        .boolean("explicit_header", p.explicit_header)
        .boolean("crc", p.crc)
        .number("power_dbm", p.power_dbm)
        .seconds("airtime_s", p.airtime)
        .unsigned_number("length", p.payload.size())
        .text("payload", hex_bytes(p.payload))
        .text("text", bytes_text(p.payload));
    if (report) {
        std::vector<std::string> received, damaged;
        JsonObject missed, why;
        for (const Air::Reception& r : report->receptions) {
            if (r.outcome == RxOutcome::Received) {
                received.push_back(r.board);
            } else {
                missed.text(r.board, rx_outcome_name(r.outcome));
                why.text(r.board, r.detail);
            }
            // Tested apart from the outcome, so a board can stand in damaged_at whether it
            // received the packet or missed it.
            if (r.corrupted) damaged.push_back(r.board);
        }
        // The short reason stays a plain word (readers of the log match it);
        // what the radio was doing follows, board for board, in the same order.
        line.strings("received_by", received).object("missed_by", missed).object("missed_detail", why);
        if (!report->links.empty()) {
            JsonObject links;
            for (const Air::LinkTo& to : report->links) {
                JsonObject l;
                l.decimal("distance_m", to.link.distance_m, 1)
                    .decimal("path_loss_db", to.link.path_loss_db, 1)
                    .decimal("rssi_dbm", to.link.rssi_dbm, 1)
                    .decimal("snr_db", to.link.snr_db, 1);
                // Where the receiver is: a ground station reading this log
                // measures the balloon's range and bearing from there.
                JsonObject at;
                at.decimal("lat", to.at.lat_deg, 7)
                    .decimal("lon", to.at.lon_deg, 7)
                    .decimal("alt_m", to.at.alt_m, 1);
                l.object("at", at);
                // A link names only its board, so the reception is looked up by that name; one
                // without loss details adds nothing here.
                for (const Air::Reception& r : report->receptions) {
                    if (r.board != to.board || !r.loss) continue;
                    // The explicit null separates a loss with no named cause from a reception
                    // without loss details, where the key is absent.
                    if (r.loss->lost_to) {
                        l.text("lost_to", *r.loss->lost_to);
                    } else {
                        l.null("lost_to");
                    }
                    l.decimal("sir_db", r.loss->sir_db, 1);
                }
                links.object(to.board, l);
            }
            line.object("links", links);
        }
        if (!damaged.empty()) line.strings("damaged_at", damaged);
        if (!report->sent.crc_ok) line.boolean("crc_fails", true);
    }
    return line.str();
}

}  // namespace sim
