// A text file made of fixed pieces around up to LISTS lists that only grow
// (the GeoJSON and KML logs: the track's coordinates, its times, one feature
// per fix; a list a document does not use stays empty),
// complete on disk after every commit. A commit writes the new document to
// a file beside it, copying the lists' text already on disk from the old
// file, and renames it over the old one: a reader, or a crash, sees the old
// document or the new one, never half of one. Memory holds only what waits
// for the next commit (and, while a list is too short to be shown, its few
// items); the copy is bounded by the flight's size on disk.
//
// Since every commit copies the whole document, the logs commit only when
// due(): at most once every MIN_COMMIT_INTERVAL, and no sooner than
// COMMIT_DUTY times the last commit's own duration after it (so writing
// takes at most about a tenth of the time however long the flight), or at
// once when MAX_PENDING_BYTES of items wait. What waits is in memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace groundstation {

inline constexpr std::chrono::milliseconds MIN_COMMIT_INTERVAL{1000};
inline constexpr int COMMIT_DUTY = 10;
inline constexpr std::size_t MAX_PENDING_BYTES = 8 * 1024 * 1024;

class GrowingDocument {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int LISTS = 4;
    using Counts = std::array<std::size_t, LISTS>;
    // The document is pieces[0] list0 pieces[1] list1 ... pieces[LISTS]; `frame`
    // gives the pieces for the lists' lengths (0 for a list not yet shown).
    using Frame = std::function<std::array<std::string, LISTS + 1>(const Counts& shown)>;

    struct ListShape {
        std::string separator;      // between two items
        std::size_t min_items = 0;  // shown only from this many items on
    };

    GrowingDocument(std::string path, Frame frame, std::array<ListShape, LISTS> lists);

    void add(int list, std::string item) {
        pending_bytes_ += item.size();
        pending_[static_cast<std::size_t>(list)].push_back(std::move(item));
    }
    std::size_t count(int list) const;
    // Writes the document as it is now, pending items included. False, with
    // `error` set, when the file cannot be written (the old one stays).
    bool commit(std::string& error);
    // Whether a commit at `now` is due (see above); never without pending items.
    bool due(Clock::time_point now) const;
    const std::string& path() const { return path_; }

private:
    bool write(std::string& error);

    struct Region {
        std::uint64_t start = 0, end = 0;  // of the list's text in the file on disk
    };

    std::string path_;
    Frame frame_;
    std::array<ListShape, LISTS> shapes_;
    std::array<std::size_t, LISTS> written_{};  // items in the file on disk
    std::array<Region, LISTS> regions_{};
    std::array<std::vector<std::string>, LISTS> held_;     // a list too short to show
    std::array<std::vector<std::string>, LISTS> pending_;  // since the last commit
    std::size_t pending_bytes_ = 0;
    std::optional<Clock::time_point> last_commit_end_;
    Clock::duration last_commit_took_{};
};

}  // namespace groundstation
