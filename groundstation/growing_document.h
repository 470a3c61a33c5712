// A text file made of fixed pieces around up to LISTS lists that only grow
// (the GeoJSON and KML logs: one feature per fix, then the track's positions
// and, in KML, its times; a list a document does not use stays empty),
// complete on disk after every commit. Memory holds only what waits for the
// next commit (and, while a list is too short to be shown, its few items).
//
// A commit writes in place: the new items of the first list after its end,
// then each later list moved back by what comes before it, its new items
// and the piece after it. It writes the new text and the later lists (the
// short ones: a track position is some 40 bytes, a fix's feature 300),
// never the first list again. A reader that opens the file during a commit may
// see it half written; after each commit it is whole. The first commit, and
// one where a list first appears (the track, from its second fix), write the
// whole document to a file beside it and rename it over the old one.
//
// The logs commit only when due(): at most once every MIN_COMMIT_INTERVAL,
// and no sooner than COMMIT_DUTY times the last commit's own duration after
// it (so writing takes at most about a tenth of the time however long the
// flight), or at once when MAX_PENDING_BYTES of items wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

    void add(int list, std::string_view item) {
        const auto i = static_cast<std::size_t>(list);
        if (waiting_items_[i] > 0) waiting_[i] += shapes_[i].separator;
        waiting_[i] += item;
        ++waiting_items_[i];
        ++fresh_items_;
        pending_bytes_ += item.size();
    }
    std::size_t count(int list) const;
    // Writes the document as it is now, pending items included. False, with
    // `error` set, when the file cannot be written (the old one stays).
    bool commit(std::string& error);
    // Whether a commit at `now` is due (see above); never without pending items.
    bool due(Clock::time_point now) const;
    const std::string& path() const { return path_; }

private:
    using Pieces = std::array<std::string, LISTS + 1>;
    struct Region;
    // A list's new text: a separator when it has items on disk, the items.
    struct Text {
        std::string_view lead, items;
        std::size_t size() const { return lead.size() + items.size(); }
    };
    bool write(std::string& error);
    bool write_whole(const Pieces& pieces, const std::array<Text, LISTS>& text,
                     const std::array<bool, LISTS>& show, std::array<Region, LISTS>& regions,
                     std::string& error);
    bool write_in_place(const Pieces& pieces, const std::array<Text, LISTS>& text,
                        std::array<Region, LISTS>& regions, std::string& error);

    struct Region {
        std::uint64_t start = 0, end = 0;  // of the list's text in the file on disk
    };

    std::string path_;
    Frame frame_;
    std::array<ListShape, LISTS> shapes_;
    std::array<std::size_t, LISTS> written_{};  // items in the file on disk
    std::array<Region, LISTS> regions_{};
    // Items not on disk yet (a list too short to show keeps its few here),
    // with the separators between them, not before the first.
    std::array<std::string, LISTS> waiting_;
    std::array<std::size_t, LISTS> waiting_items_{};
    std::size_t fresh_items_ = 0;  // added since the last commit
    std::size_t pending_bytes_ = 0;
    bool on_disk_ = false;  // a commit has written the file
    std::array<bool, LISTS> shown_before_{};
    std::string opening_;  // pieces[0] as on disk
    std::optional<Clock::time_point> last_commit_end_;
    Clock::duration last_commit_took_{};
};

}  // namespace groundstation
