// linksim's air log as the ground station reads it: any bytes, cut into lines
// as its reader cuts them (overlong lines counted, not kept). Whatever the
// lines are, the totals add up (every line a packet or a bad line, every
// packet received, missed or not for the receiver, every miss under one
// reason), what is kept stays within its bounds, and the page's reply is
// JSON that pages through the kept packets in order.
#include <cstdlib>
#include <string>
#include <string_view>

#include "air_log.h"
#include "fuzz_target.h"
#include "live_state.h"

namespace {

using groundstation::AirLog;
using nlohmann::json;

std::uint64_t count(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) std::abort();
    return it->get<std::uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AirLog air("corvel");
    std::uint64_t lines = 0;
    std::string line;
    bool overlong = false;
    for (const char c : text) {
        if (c == '\n') {
            if (overlong) {
                air.add_overlong_line();
                ++lines;
            } else if (!line.empty()) {
                air.add_line(line);
                ++lines;
            }
            line.clear();
            overlong = false;
        } else if (!overlong) {
            line += c;
            if (line.size() > groundstation::MAX_AIR_LINE) {
                overlong = true;
                line.clear();
            }
        }
    }

    const json first = air.snapshot(0);
    // The page's reply: a byte that is not UTF-8 is replaced, never thrown on.
    if (!json::accept(first.dump(-1, ' ', false, json::error_handler_t::replace))) std::abort();
    const std::uint64_t packets = count(first, "packets"), missed = count(first, "missed");
    if (count(first, "lines") != lines || count(first, "bad_lines") + packets != lines) std::abort();
    if (count(first, "received") + missed + count(first, "not_for_receiver") != packets) std::abort();
    const json& reasons = first.at("reasons");
    if (reasons.size() > groundstation::MAX_MISS_REASONS + 1) std::abort();  // + "other"
    std::uint64_t misses = 0;
    for (const auto& [reason, n] : reasons.items()) {
        if (reason.size() > groundstation::MAX_REASON_TEXT && reason != "other") std::abort();
        misses += n.get<std::uint64_t>();
    }
    if (misses != missed) std::abort();

    // Paging from the first packet reaches every kept packet once, in order.
    std::uint64_t since = 0, kept = 0;
    for (json page = first;; page = air.snapshot(since)) {
        const json& points = page.at("points");
        if (points.size() > groundstation::MAX_POINTS_PER_REPLY) std::abort();
        for (const json& p : points) {
            const auto seq = p.at(0).get<std::uint64_t>();
            if (seq <= since) std::abort();
            since = seq;
            ++kept;
        }
        if (!page.at("more").get<bool>()) break;
        if (points.empty()) std::abort();  // more, but nothing given: no progress
    }
    if (kept > groundstation::MAX_AIR_PACKETS || kept > packets - count(first, "not_for_receiver"))
        std::abort();
    return 0;
}
