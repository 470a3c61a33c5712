/*
 * Turns received bytes and decoded records into single lines of printable text. escape_bytes is
 * the base: the other two pass received text through it before it joins a line. gps_flags gathers
 * what is wrong with a GPS record, and describe appends that in brackets after the fields the
 * record does have. The functions share no state, so they may be called in any order.
 */
#include "record_text.h"

#include <cstdio>

namespace groundstation {

std::string escape_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // A plain char may be signed: byte 0xE9 would then turn negative and print as \xFFFFFFE9.
        // As unsigned char it fits the two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    out += ch;
                } else {
                    // Room for four characters and the closing zero: 0x07 becomes \x07.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                }
        }
    }
    return out;
}

std::string gps_flags(const GpsRecord& g) {
    std::string flags;
    auto add = [&](const std::string& f) { flags += (flags.empty() ? "" : ", ") + f; };
    if (g.gga.empty) add("empty");
    if (g.gga.checksum == Checksum::bad) add("bad checksum");
    if (g.gga.cut) add("cut short");
    if (!g.terminated) add("unterminated");
    if (!g.gga.problem.empty()) add("bad " + escape_bytes(g.gga.problem));  // the field as received
    return flags;
}

std::string describe(const Record& r) {
    char buf[160];
    if (const auto* g = r.gps()) {
        const Gga& f = g->gga;
        std::string line = "gps";
        if (f.utc_s) line += " " + format_utc(*f.utc_s);
        // Half a position is not printed. An empty sentence gets no "no fix", since its "empty"
        // flag already says so.
        if (f.lat_deg && f.lon_deg) {
            std::snprintf(buf, sizeof buf, " %.7f %.7f", *f.lat_deg, *f.lon_deg);
            line += buf;
        } else if (!f.empty) {
            line += " no fix";
        }
        if (f.altitude_m) {
            std::snprintf(buf, sizeof buf, " %.1f m", *f.altitude_m);
            line += buf;
        }
        if (f.satellites) line += " " + std::to_string(*f.satellites) + " sats";
        if (f.hdop) {
            std::snprintf(buf, sizeof buf, " hdop %.2f", *f.hdop);
            line += buf;
        }
        const auto flags = gps_flags(*g);
        if (!flags.empty()) line += " [" + flags + "]";
        return line;
    }
    if (const auto* a = r.altimeter()) {
        if (a->metres) return "altimeter " + std::to_string(*a->metres) + " m";
        return "altimeter [no number: \"" + escape_bytes(a->text) + "\"]";
    }
    // What is left must be an unknown record, so the pointer is not tested; a new kind of record
    // needs its own branch above this line.
    const auto& u = *r.unknown();
    return "unknown " + std::to_string(u.bytes.size()) + (u.bytes.size() == 1 ? " byte" : " bytes") + " \"" +
           escape_bytes(u.bytes) + "\"";
}

}  // namespace groundstation
