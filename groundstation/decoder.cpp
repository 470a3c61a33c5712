/*
 * Runs a three-state machine over the stream, one byte at a time. Between records, bytes gather in
 * hold_ until they complete a marker or can no longer begin one; after a marker they extend text_
 * until an end condition closes the record. Bytes that fit no marker collect in stray_, which is
 * flushed before a marked record opens, so records come out in stream order.
 */
#include "decoder.h"

#include <charconv>

namespace groundstation {

namespace {

// An altitude packet whose leading "\n" was lost still says what it is.
constexpr std::string_view BARE_ALTITUDE_MARKER = ALTITUDE_MARKER.substr(1);

// True when text is a prefix of marker, the whole marker included, so scan has to test for
// equality first.
bool starts(std::string_view marker, std::string_view text) {
    return text.size() <= marker.size() && marker.substr(0, text.size()) == text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* Record::kind() const {
    if (gps()) return "gps";
    if (altimeter()) return "altimeter";
    return "unknown";
}

void Decoder::feed(std::string_view bytes, std::vector<Record>& out) {
    for (char c : bytes) {
        // Advanced before take, so offset_ already counts c and offset_ - hold_.size() is the
        // position of hold_'s first byte.
        ++offset_;
        ++counts_.bytes;
        take(c, out);
    }
}

void Decoder::idle(std::vector<Record>& out) {
    // With no digit yet the number may still be coming, so the record stays open. A partial marker
    // in hold_ is also kept.
    if (state_ == State::altitude && !text_.empty()) end_altitude(out);
    if (state_ == State::between) end_stray(out);
}

void Decoder::finish(std::vector<Record>& out) {
    if (state_ == State::gps_body) end_gps(false, out);
    if (state_ == State::altitude) end_altitude(out);
    // What is held could only have been the start of a marker.
    while (!hold_.empty()) {
        stray(hold_.front(), out);
        hold_.erase(0, 1);
    }
    end_stray(out);
}

void Decoder::take(char c, std::vector<Record>& out) {
    switch (state_) {
        case State::between:
            hold_ += c;
            scan(out);
            return;
        case State::gps_body:
            if (c == '\n') {
                // The line feed counts towards the length but not the body: a 15-byte marker, 70
                // characters and "\n" make 86.
                ++record_length_;
                end_gps(true, out);
                return;
            }
            // The node's driver never lets a CR or a '$' into a body, and
            // keeps at most 120 characters: any of them means the line feed
            // was lost and this byte starts something else.
            if (c == '\r' || c == '$' || text_.size() == GPS_BODY_CAPACITY) {
                end_gps(false, out);
                // State is between again, so c is rescanned as a possible marker start; feed has
                // already counted it, and this record's length leaves it out.
                take(c, out);
                return;
            }
            text_ += c;
            ++record_length_;
            return;
        case State::altitude: {
            const bool sign = text_.empty() && (c == '-' || c == '+');
            if ((is_digit(c) || sign) && text_.size() < MAX_ALTITUDE_TEXT) {
                text_ += c;
                ++record_length_;
                return;
            }
            end_altitude(out);
            take(c, out);
            return;
        }
    }
}

// Drops one byte at a time from the front, so a marker starting inside a failed match is still
// found. With "\n\r$$$$G" held, "\n" goes to stray and "\r$$$$G" stays as the start of a GPS
// marker.
void Decoder::scan(std::vector<Record>& out) {
    while (!hold_.empty()) {
        if (hold_ == GPS_MARKER) return start(State::gps_body, out);
        if (hold_ == ALTITUDE_MARKER || hold_ == BARE_ALTITUDE_MARKER) return start(State::altitude, out);
        if (starts(GPS_MARKER, hold_) || starts(ALTITUDE_MARKER, hold_) ||
            starts(BARE_ALTITUDE_MARKER, hold_))
            return;  // wait for the next byte
        // Must come before the erase, because stray works out the offset from hold_'s full size.
        stray(hold_.front(), out);
        hold_.erase(0, 1);
    }
}

void Decoder::stray(char c, std::vector<Record>& out) {
    // The byte is hold_'s first, whose offset follows from what is held.
    if (stray_.empty()) stray_offset_ = offset_ - hold_.size();
    stray_ += c;
    if (stray_.size() == MAX_UNKNOWN_RECORD) end_stray(out);
}

void Decoder::end_stray(std::vector<Record>& out) {
    if (stray_.empty()) return;
    Record r;
    r.offset = stray_offset_;
    r.length = stray_.size();
    r.content = UnknownRecord{stray_};
    ++counts_.unknown;
    counts_.unknown_bytes += stray_.size();
    stray_.clear();
    emit(std::move(r), out);
}

void Decoder::start(State s, std::vector<Record>& out) {
    end_stray(out);
    record_offset_ = offset_ - hold_.size();
    record_length_ = hold_.size();
    hold_.clear();
    text_.clear();
    state_ = s;
}

void Decoder::end_gps(bool terminated, std::vector<Record>& out) {
    Record r;
    r.offset = record_offset_;
    r.length = record_length_;
    GpsRecord g{text_, parse_gga_body(text_), terminated};
    ++counts_.gps;
    counts_.fixes += g.gga.usable_fix();
    counts_.bad_checksum += g.gga.checksum == Checksum::bad;
    counts_.cut += g.gga.cut;
    counts_.empty += g.gga.empty;
    counts_.unterminated += !terminated;
    counts_.malformed += !g.gga.problem.empty();
    r.content = std::move(g);
    text_.clear();
    state_ = State::between;
    emit(std::move(r), out);
}

void Decoder::end_altitude(std::vector<Record>& out) {
    Record r;
    r.offset = record_offset_;
    r.length = record_length_;
    AltimeterRecord a{text_, std::nullopt};
    std::string_view digits = text_;
    // std::from_chars accepts a minus sign but not a plus. A lone sign, no text or a value too big
    // for long leaves metres empty.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) a.metres = v;
    ++counts_.altimeter;
    r.content = std::move(a);
    text_.clear();
    state_ = State::between;
    emit(std::move(r), out);
}

void Decoder::emit(Record r, std::vector<Record>& out) {
    r.seq = next_seq_++;
    ++counts_.records;
    out.push_back(std::move(r));
}

}  // namespace groundstation
