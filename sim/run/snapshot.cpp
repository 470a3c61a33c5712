/*
 * Wraps a run's saved state in a byte image that can be checked before the state is loaded. The
 * writer puts a magic, a format number and a header with the state's SHA-256 before the state; the
 * reader takes them in the same order and gives the offset where the state begins, so the two must
 * change together. Differences between a saved header and this run's come back as text, not as an
 * exception, leaving the decision to the caller. File names are made and recognised here too.
 */
#include "sim/run/snapshot.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "sim/host/file_hash.h"

namespace sim {

namespace {

constexpr char MAGIC[8] = {'L', 'S', 'N', 'A', 'P', '\r', '\n', '\x1a'};

void save_pairs(StateWriter& w, const SnapshotHeader::Pairs& pairs) {
    w.u64(pairs.size());
    for (const auto& [k, v] : pairs) {
        w.str(k);
        w.str(v);
    }
}

SnapshotHeader::Pairs load_pairs(StateReader& r) {
    SnapshotHeader::Pairs pairs;
    for (std::uint64_t n = r.count(16); n > 0; --n) {
        // Read into a local first: the order in which arguments are evaluated is unspecified, so
        // two r.str() in one call could swap key and value.
        std::string k = r.str();
        pairs.emplace_back(std::move(k), r.str());
    }
    return pairs;
}

std::string shortened(const std::string& v) {
    // Hashes are long; their first 16 digits tell two apart.
    if (v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos)
        return v.substr(0, 16) + "...";
    return "'" + v + "'";
}

void compare(const std::string& what, const SnapshotHeader::Pairs& saved, const SnapshotHeader::Pairs& now,
             std::vector<std::string>& out) {
    // As maps, the order of the pairs does not matter. Saved {a:1, b:2} against {b:3, c:4} gives
    // three lines: a only in the snapshot, b differs, c only in this run. Whole values are
    // compared; only the message shortens them.
    std::map<std::string, std::string> a(saved.begin(), saved.end()), b(now.begin(), now.end());
    for (const auto& [k, v] : a) {
        const auto it = b.find(k);
        if (it == b.end()) {
            out.push_back(what + k + ": the snapshot has it (" + shortened(v) + "), this run has not");
        } else if (it->second != v) {
            out.push_back(what + k + " differs: the snapshot's " + shortened(v) + ", this run's " +
                          shortened(it->second));
        }
    }
    for (const auto& [k, v] : b)
        if (!a.count(k))
            out.push_back(what + k + ": this run has it (" + shortened(v) + "), the snapshot has not");
}

}  // namespace

std::vector<std::uint8_t> snapshot_bytes(const SnapshotHeader& h, const std::vector<std::uint8_t>& state) {
    StateWriter w;
    w.bytes(MAGIC, sizeof MAGIC);
    // Outside the HEAD section, so a reader can refuse another format before it parses a header
    // that may be laid out differently.
    w.u32(SNAPSHOT_FORMAT);
    w.begin("HEAD");
    w.str(h.linksim);
    save_pairs(w, h.files);
    save_pairs(w, h.settings);
    w.u64(h.time);
    w.u64(h.outputs.size());
    for (const auto& [name, offset] : h.outputs) {
        w.str(name);
        w.u64(offset);
    }
    w.str(sha256_hex(state.data(), state.size()));
    w.end();
    // No length is written: the reader takes all bytes after the header as state, so nothing may
    // follow it.
    w.bytes(state.data(), state.size());
    return w.take();
}

SnapshotHeader read_snapshot_header(const std::uint8_t* data, std::size_t size, std::size_t& state_at) {
    StateReader r(data, size);
    char magic[sizeof MAGIC];
    if (r.left() < sizeof magic + 4) throw StateError("not a linksim snapshot (too short)");
    r.bytes(magic, sizeof magic);
    if (std::memcmp(magic, MAGIC, sizeof magic) != 0) throw StateError("not a linksim snapshot");
    const std::uint32_t format = r.u32();
    if (format != SNAPSHOT_FORMAT)
        throw StateError("a snapshot of format " + std::to_string(format) + "; this linksim reads format " +
                         std::to_string(SNAPSHOT_FORMAT));
    SnapshotHeader h;
    r.begin("HEAD");
    h.linksim = r.str();
    h.files = load_pairs(r);
    h.settings = load_pairs(r);
    h.time = r.u64();
    for (std::uint64_t n = r.count(16); n > 0; --n) {
        std::string name = r.str();
        h.outputs.emplace_back(std::move(name), r.u64());
    }
    const std::string hash = r.str();
    r.end();
    // What follows the header is the state, to the end of the file.
    state_at = size - r.left();
    // With 1000 bytes in all and 700 left, the state begins at 300 and those 700 are hashed.
    // state_at is already set when this throws.
    if (sha256_hex(data + state_at, r.left()) != hash)
        throw StateError("snapshot damaged: its state is not what was written (its SHA-256 differs)");
    return h;
}

std::vector<std::string> snapshot_mismatches(const SnapshotHeader& saved, const SnapshotHeader& now) {
    std::vector<std::string> out;
    if (saved.linksim != now.linksim)
        out.push_back("made by another linksim: '" + saved.linksim + "', this is '" + now.linksim + "'");
    compare("", saved.files, now.files, out);
    compare("the setting ", saved.settings, now.settings, out);
    return out;
}

std::string snapshot_file_name(Time t) {
    char buf[64];
    // Whole seconds, then the rest in microseconds: 12.5 s gives snap-000012.500000s.lsnap.
    // Anything finer is cut off, so two times within one microsecond share a name.
    std::snprintf(buf, sizeof buf, "snap-%06" PRIu64 ".%06" PRIu64 "s.lsnap", std::uint64_t(t / SEC),
                  std::uint64_t((t % SEC) / US));
    return buf;
}

bool is_snapshot_file_name(const std::string& name) {
    const std::string head = "snap-", tail = "s.lsnap";
    // Keeps head and tail from overlapping, and the length passed to substr below from wrapping
    // under zero.
    if (name.size() < head.size() + tail.size() + 3) return false;
    if (name.compare(0, head.size(), head) != 0) return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const std::size_t dot = middle.find('.');
    // The dot and six digits make 7: in 000012.500000 the size is 13 and the dot is at 6. Before
    // the dot any number of digits from one up will do.
    return dot != std::string::npos && dot > 0 && middle.size() - dot == 7 &&
           middle.find_first_not_of("0123456789.") == std::string::npos &&
           middle.find('.', dot + 1) == std::string::npos;
}

}  // namespace sim
