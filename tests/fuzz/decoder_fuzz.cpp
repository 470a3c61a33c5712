// Corvel's console stream as the ground station decodes it: any bytes. The
// records tile the stream (each byte in exactly one record, in order, each
// record's text the stream's own bytes), the decoder never holds more than
// MAX_BUFFERED, how the stream was cut into reads changes nothing, quiet
// spells between reads still tile it, and each record's line for people is
// one line of printable text.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.h"
#include "fuzz_target.h"
#include "record_text.h"

namespace {

using groundstation::Decoder;
using groundstation::Record;

bool printable_line(const std::string& s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The records' offsets and lengths cover the stream from its first byte to
// its last with no gap or overlap, and what each record keeps is its bytes.
void check_tiling(std::string_view stream, const std::vector<Record>& records) {
    std::uint64_t at = 0;
    std::uint64_t seq = 1;
    for (const Record& r : records) {
        if (r.seq != seq++ || r.offset != at || r.length == 0 || r.length > stream.size() - at) std::abort();
        const std::string_view bytes = stream.substr(r.offset, r.length);
        if (const auto* g = r.gps()) {
            if (g->body.size() > groundstation::GPS_BODY_CAPACITY) std::abort();
            if (!ends_with(bytes, g->terminated ? g->body + "\n" : g->body)) std::abort();
        } else if (const auto* a = r.altimeter()) {
            if (a->text.size() > groundstation::MAX_ALTITUDE_TEXT || !ends_with(bytes, a->text)) std::abort();
        } else {
            const auto& u = *r.unknown();
            if (u.bytes != bytes || u.bytes.size() > groundstation::MAX_UNKNOWN_RECORD) std::abort();
        }
        at += r.length;
    }
    if (at != stream.size()) std::abort();
}

bool same(const Record& a, const Record& b) {
    if (a.seq != b.seq || a.offset != b.offset || a.length != b.length ||
        a.content.index() != b.content.index())
        return false;
    if (const auto* g = a.gps()) return g->body == b.gps()->body && g->terminated == b.gps()->terminated;
    if (const auto* t = a.altimeter())
        return t->text == b.altimeter()->text && t->metres == b.altimeter()->metres;
    return a.unknown()->bytes == b.unknown()->bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);

    // In one read.
    Decoder whole;
    std::vector<Record> records;
    whole.feed(stream, records);
    if (whole.buffered() > groundstation::MAX_BUFFERED) std::abort();
    whole.finish(records);
    check_tiling(stream, records);
    const auto& counts = whole.counts();
    if (counts.bytes != size || counts.records != records.size() ||
        counts.gps + counts.altimeter + counts.unknown != counts.records)
        std::abort();
    for (const Record& r : records)
        if (!printable_line(groundstation::describe(r))) std::abort();

    // In reads of 1 to 8 bytes, their sizes taken from the stream itself;
    // then again with a quiet spell after each read.
    Decoder pieces, quiet;
    std::vector<Record> in_pieces, with_quiet;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(1 + data[at] % 8, size - at);
        pieces.feed(stream.substr(at, n), in_pieces);
        quiet.feed(stream.substr(at, n), with_quiet);
        quiet.idle(with_quiet);
        if (pieces.buffered() > groundstation::MAX_BUFFERED || quiet.buffered() > groundstation::MAX_BUFFERED)
            std::abort();
        at += n;
    }
    pieces.finish(in_pieces);
    quiet.finish(with_quiet);
    if (in_pieces.size() != records.size()) std::abort();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!same(records[i], in_pieces[i])) std::abort();
    check_tiling(stream, with_quiet);
    return 0;
}
