// What a model keeps of its past for whoever inspects it (tests, a person at
// the debugger) is the most recent part only, so a run of any length holds
// the same amount: at least `kept` of the newest records and, between trims,
// at most twice that. The oldest half goes at once, which keeps a push
// amortised O(1) and the records one contiguous vector.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

// A new, smaller bound applies at once: only the newest `kept` stay.
template <class T>
void trim_kept(std::vector<T>& records, std::size_t kept) {
    if (records.size() > kept)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - kept));
}

template <class T>
void push_kept(std::vector<T>& records, T record, std::size_t kept) {
    if (kept == 0) return;
    if (records.size() >= 2 * kept) trim_kept(records, kept);
    records.push_back(std::move(record));
}

}  // namespace sim
