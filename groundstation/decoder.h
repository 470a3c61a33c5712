// Corvel's console stream turned into records. Corvel prints each packet's
// payload as it arrived, nothing added, so the stream is Veltrane's two
// packet texts back to back:
//
//   GPS packet       "\r$$$$GPS DATA: " + GGA body (at most 120 characters) + "\n"
//   altitude packet  "\n\r$$$$The altitude is: " + signed integer, no line end
//
// mixed with whatever else reached the receiver (the temperature beacon's
// text, the link test's "$ABCDEFGHI", damaged bytes). Every byte ends up in
// exactly one record: the records' offsets and lengths tile the stream, so
// nothing is dropped silently.
//
// Decoding looks at one byte at a time and keeps only what a record in
// progress needs, so the result does not depend on how the stream was cut
// into reads, and the state stays under MAX_BUFFERED bytes whatever arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gga.h"

namespace groundstation {

inline constexpr std::string_view GPS_MARKER = "\r$$$$GPS DATA: ";
inline constexpr std::string_view ALTITUDE_MARKER = "\n\r$$$$The altitude is: ";
// "%d" of a 32-bit int is at most 11 characters ("-2147483648").
inline constexpr std::size_t MAX_ALTITUDE_TEXT = 11;
// Stray bytes are cut into unknown records of at most this many bytes.
inline constexpr std::size_t MAX_UNKNOWN_RECORD = 256;
// The most the decoder holds between calls: a marker's partial match, a
// record's text, the stray bytes not yet cut into a record.
inline constexpr std::size_t MAX_BUFFERED = ALTITUDE_MARKER.size() + GPS_BODY_CAPACITY + MAX_UNKNOWN_RECORD;

struct GpsRecord {
    std::string body;        // as received, without the marker and the "\n"
    Gga gga;                 // its fields
    bool terminated = true;  // false: the stream broke off before the "\n"
};

struct AltimeterRecord {
    std::string text;            // the digits as received
    std::optional<long> metres;  // none when the packet had no number
};

struct UnknownRecord {
    std::string bytes;  // as received
};

struct Record {
    std::uint64_t seq = 0;     // 1, 2, 3, ... in stream order
    std::uint64_t offset = 0;  // of its first byte in the stream
    std::uint64_t length = 0;  // bytes of the stream it covers, marker included
    std::variant<GpsRecord, AltimeterRecord, UnknownRecord> content;

    const GpsRecord* gps() const { return std::get_if<GpsRecord>(&content); }
    const AltimeterRecord* altimeter() const { return std::get_if<AltimeterRecord>(&content); }
    const UnknownRecord* unknown() const { return std::get_if<UnknownRecord>(&content); }
    const char* kind() const;  // "gps", "altimeter", "unknown"
};

struct DecoderCounts {
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::uint64_t gps = 0;
    std::uint64_t fixes = 0;  // GPS records with a position that passed its checksum
    std::uint64_t bad_checksum = 0;
    std::uint64_t cut = 0;           // GPS bodies that stop before their checksum
    std::uint64_t empty = 0;         // GPS packets with no body
    std::uint64_t unterminated = 0;  // GPS bodies the stream broke off
    std::uint64_t malformed = 0;     // GPS records with a field GGA does not allow
    std::uint64_t altimeter = 0;
    std::uint64_t unknown = 0;
    std::uint64_t unknown_bytes = 0;
};

class Decoder {
public:
    // Decodes `bytes`, appending the records they complete to `out`.
    void feed(std::string_view bytes, std::vector<Record>& out);
    // The source has been quiet for a while (Corvel prints a packet in one
    // burst): an altitude number ends here instead of at the next packet's
    // CR, and stray bytes so far become a record.
    void idle(std::vector<Record>& out);
    // End of stream: whatever is pending becomes a record.
    void finish(std::vector<Record>& out);

    const DecoderCounts& counts() const { return counts_; }
    std::size_t buffered() const { return hold_.size() + text_.size() + stray_.size(); }

private:
    enum class State { between, gps_body, altitude };

    void take(char c, std::vector<Record>& out);
    void scan(std::vector<Record>& out);
    void stray(char c, std::vector<Record>& out);
    void end_stray(std::vector<Record>& out);
    void start(State s, std::vector<Record>& out);
    void end_gps(bool terminated, std::vector<Record>& out);
    void end_altitude(std::vector<Record>& out);
    void emit(Record r, std::vector<Record>& out);

    State state_ = State::between;
    std::uint64_t offset_ = 0;  // stream offset of the next byte fed
    std::string hold_;          // between records: a possible start of a marker
    std::string stray_;         // bytes that belong to no packet, not yet a record
    std::uint64_t stray_offset_ = 0;
    std::string text_;  // the body or number of the record in progress
    std::uint64_t record_offset_ = 0;
    std::uint64_t record_length_ = 0;
    std::uint64_t next_seq_ = 1;
    DecoderCounts counts_;
};

}  // namespace groundstation
