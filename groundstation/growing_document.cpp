#include "growing_document.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace groundstation {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool copy_range(std::FILE* from, std::uint64_t start, std::uint64_t end, std::FILE* to) {
    if (start == end) return true;
    if (std::fseek(from, static_cast<long>(start), SEEK_SET) != 0) return false;
    char buf[1 << 16];
    for (std::uint64_t left = end - start; left > 0;) {
        const std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        const std::size_t got = std::fread(buf, 1, want, from);
        if (got != want || std::fwrite(buf, 1, got, to) != got) return false;
        left -= got;
    }
    return true;
}

// The items of `first` then `second`, a separator between two, and one
// before the first when the list already has items on disk.
std::string join(const std::vector<std::string>& first, const std::vector<std::string>& second,
                 const std::string& separator, bool leading) {
    std::string text;
    bool need = leading;
    for (const auto* items : {&first, &second}) {
        for (const auto& item : *items) {
            if (need) text += separator;
            text += item;
            need = true;
        }
    }
    return text;
}

}  // namespace

GrowingDocument::GrowingDocument(std::string path, Frame frame, std::array<ListShape, LISTS> lists)
    : path_(std::move(path)), frame_(std::move(frame)), shapes_(std::move(lists)) {}

bool GrowingDocument::due(Clock::time_point now) const {
    if (std::all_of(pending_.begin(), pending_.end(), [](const auto& p) { return p.empty(); })) return false;
    if (!last_commit_end_ || pending_bytes_ >= MAX_PENDING_BYTES) return true;
    const auto wait = std::max<Clock::duration>(MIN_COMMIT_INTERVAL, COMMIT_DUTY * last_commit_took_);
    return now - *last_commit_end_ >= wait;
}

std::size_t GrowingDocument::count(int list) const {
    const auto i = static_cast<std::size_t>(list);
    return written_[i] + held_[i].size() + pending_[i].size();
}

bool GrowingDocument::commit(std::string& error) {
    const auto started = Clock::now();
    const bool ok = write(error);
    last_commit_end_ = Clock::now();
    last_commit_took_ = *last_commit_end_ - started;
    return ok;
}

bool GrowingDocument::write(std::string& error) {
    const std::string temp = path_ + ".tmp";
    const bool on_disk = std::any_of(written_.begin(), written_.end(), [](std::size_t n) { return n > 0; });
    File old(on_disk ? std::fopen(path_.c_str(), "rb") : nullptr);
    if (on_disk && !old) {
        error = path_ + ": cannot read it back: " + std::strerror(errno);
        return false;
    }
    File out(std::fopen(temp.c_str(), "wb"));
    if (!out) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }

    // What each list holds after this commit, and whether it is shown.
    Counts shown{};
    std::array<bool, LISTS> show{};
    for (std::size_t i = 0; i < LISTS; ++i) {
        const std::size_t n = written_[i] + held_[i].size() + pending_[i].size();
        show[i] = n > 0 && n >= shapes_[i].min_items;
        shown[i] = show[i] ? n : 0;
    }
    const auto pieces = frame_(shown);

    std::array<Region, LISTS> regions{};
    bool ok = std::fwrite(pieces[0].data(), 1, pieces[0].size(), out.get()) == pieces[0].size();
    for (std::size_t i = 0; i < LISTS && ok; ++i) {
        regions[i].start = static_cast<std::uint64_t>(std::ftell(out.get()));
        if (show[i]) {
            ok = copy_range(old.get(), regions_[i].start, regions_[i].end, out.get());
            const std::string text = join(held_[i], pending_[i], shapes_[i].separator, written_[i] > 0);
            ok = ok && std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
        }
        regions[i].end = static_cast<std::uint64_t>(std::ftell(out.get()));
        const auto& piece = pieces[i + 1];
        ok = ok && std::fwrite(piece.data(), 1, piece.size(), out.get()) == piece.size();
    }
    ok = ok && std::fflush(out.get()) == 0;
    const int write_errno = errno;
    ok = (std::fclose(out.release()) == 0) && ok;
    // On failure nothing changes here: the items wait for the next commit.
    if (!ok) {
        error = temp + ": cannot write it: " + std::strerror(write_errno ? write_errno : EIO);
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path_.c_str()) != 0) {
        error = path_ + ": cannot replace it: " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    for (std::size_t i = 0; i < LISTS; ++i) {
        if (show[i]) {
            written_[i] += held_[i].size() + pending_[i].size();
            held_[i].clear();
        } else {
            held_[i].insert(held_[i].end(), pending_[i].begin(), pending_[i].end());
        }
        pending_[i].clear();
    }
    pending_bytes_ = 0;
    regions_ = regions;
    return true;
}

}  // namespace groundstation
