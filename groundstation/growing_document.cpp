#include "growing_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace groundstation {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The kernel copies between the two files' pages (copy_file_range), no
// byte through this process; read and write where it cannot.
bool copy_range(std::FILE* from, std::uint64_t start, std::uint64_t end, std::FILE* to) {
    if (start == end) return true;
    if (std::fflush(to) != 0) return false;
    loff_t in_at = static_cast<loff_t>(start);
    const int in_fd = ::fileno(from), out_fd = ::fileno(to);
    std::uint64_t left = end - start;
    while (left > 0) {
        const ssize_t n =
            ::copy_file_range(in_fd, &in_at, out_fd, nullptr, static_cast<std::size_t>(left), 0);
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
    }
    if (left == 0) return std::fseek(to, 0, SEEK_END) == 0;
    if (std::fseek(from, static_cast<long>(end - left), SEEK_SET) != 0 || std::fseek(to, 0, SEEK_END) != 0)
        return false;
    char buf[1 << 16];
    while (left > 0) {
        const std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        const std::size_t got = std::fread(buf, 1, want, from);
        if (got != want || std::fwrite(buf, 1, got, to) != got) return false;
        left -= got;
    }
    return true;
}

// The parts one after the other from `at`; false when the disk refuses.
bool write_at(int fd, std::uint64_t at, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) {
        while (!part.empty()) {
            const ssize_t n = ::pwrite(fd, part.data(), part.size(), static_cast<off_t>(at));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n == 0) errno = ENOSPC;
                return false;
            }
            part.remove_prefix(static_cast<std::size_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
    }
    return true;
}

}  // namespace

GrowingDocument::GrowingDocument(std::string path, Frame frame, std::array<ListShape, LISTS> lists)
    : path_(std::move(path)), frame_(std::move(frame)), shapes_(std::move(lists)) {}

bool GrowingDocument::due(Clock::time_point now) const {
    if (fresh_items_ == 0) return false;
    if (!last_commit_end_ || pending_bytes_ >= MAX_PENDING_BYTES) return true;
    const auto wait = std::max<Clock::duration>(MIN_COMMIT_INTERVAL, COMMIT_DUTY * last_commit_took_);
    return now - *last_commit_end_ >= wait;
}

std::size_t GrowingDocument::count(int list) const {
    const auto i = static_cast<std::size_t>(list);
    return written_[i] + waiting_items_[i];
}

bool GrowingDocument::commit(std::string& error) {
    const auto started = Clock::now();
    const bool ok = write(error);
    last_commit_end_ = Clock::now();
    last_commit_took_ = *last_commit_end_ - started;
    return ok;
}

bool GrowingDocument::write(std::string& error) {
    // What each list holds after this commit, and whether it is shown.
    Counts shown{};
    std::array<bool, LISTS> show{};
    for (std::size_t i = 0; i < LISTS; ++i) {
        const std::size_t n = written_[i] + waiting_items_[i];
        show[i] = n > 0 && n >= shapes_[i].min_items;
        shown[i] = show[i] ? n : 0;
    }
    const auto pieces = frame_(shown);
    std::array<Text, LISTS> text{};
    for (std::size_t i = 0; i < LISTS; ++i)
        if (show[i] && waiting_items_[i] > 0)
            text[i] = {written_[i] > 0 ? std::string_view(shapes_[i].separator) : std::string_view(),
                       waiting_[i]};

    // The same lists shown and the same opening: the new items go in place.
    // Otherwise (the first commit, a list that appears) the whole file.
    const bool in_place = on_disk_ && show == shown_before_ && pieces[0] == opening_;
    std::array<Region, LISTS> regions{};
    if (!(in_place ? write_in_place(pieces, text, regions, error)
                   : write_whole(pieces, text, show, regions, error)))
        return false;

    for (std::size_t i = 0; i < LISTS; ++i) {
        if (show[i]) {
            written_[i] += waiting_items_[i];
            waiting_[i].clear();
            waiting_items_[i] = 0;
        }
    }
    fresh_items_ = 0;
    pending_bytes_ = 0;
    regions_ = regions;
    shown_before_ = show;
    opening_ = pieces[0];
    on_disk_ = true;
    return true;
}

bool GrowingDocument::write_whole(const Pieces& pieces, const std::array<Text, LISTS>& text,
                                  const std::array<bool, LISTS>& show, std::array<Region, LISTS>& regions,
                                  std::string& error) {
    const std::string temp = path_ + ".tmp";
    File old(on_disk_ ? std::fopen(path_.c_str(), "rb") : nullptr);
    if (on_disk_ && !old) {
        error = path_ + ": cannot read it back: " + std::strerror(errno);
        return false;
    }
    File out(std::fopen(temp.c_str(), "wb"));
    if (!out) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(pieces[0].data(), 1, pieces[0].size(), out.get()) == pieces[0].size();
    for (std::size_t i = 0; i < LISTS && ok; ++i) {
        regions[i].start = static_cast<std::uint64_t>(std::ftell(out.get()));
        if (show[i]) {
            ok = copy_range(old.get(), regions_[i].start, regions_[i].end, out.get());
            for (const auto part : {text[i].lead, text[i].items})
                ok = ok &&
                     (part.empty() || std::fwrite(part.data(), 1, part.size(), out.get()) == part.size());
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
    return true;
}

// The file is opening, list 0, piece 1, list 1, ..., piece LISTS. New items
// of list 0 go after its end; every later list (the short ones: the
// track's positions and times) moves back to make room for what grew before
// it, and its new items and the piece after it follow. Only the pieces after
// list 0, the later lists and the new text are written.
bool GrowingDocument::write_in_place(const Pieces& pieces, const std::array<Text, LISTS>& text,
                                     std::array<Region, LISTS>& regions, std::string& error) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = path_ + ": cannot write it: " + std::strerror(errno);
        return false;  // nothing changed: the items wait for the next commit
    }
    regions[0] = {regions_[0].start, regions_[0].end + text[0].size()};
    std::array<std::uint64_t, LISTS> shift{};
    for (std::size_t i = 1; i < LISTS; ++i) {
        const std::uint64_t start = regions[i - 1].end + pieces[i].size();
        if (start < regions_[i].start) {
            ::close(fd);  // a piece that got shorter: no frame here does that
            std::array<bool, LISTS> show = shown_before_;
            return write_whole(pieces, text, show, regions, error);
        }
        shift[i] = start - regions_[i].start;
        regions[i] = {start, regions_[i].end + shift[i] + text[i].size()};
    }

    // The lists move towards the end, each by at least as much as the one
    // before it: copied from the last list's end backwards.
    bool ok = true;
    char buf[1 << 16];
    for (std::size_t i = LISTS - 1; ok && i >= 1; --i) {
        for (std::uint64_t end = regions_[i].end; ok && end > regions_[i].start && shift[i] > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(sizeof buf, end - regions_[i].start);
            end -= n;
            ok = ::pread(fd, buf, n, static_cast<off_t>(end)) == static_cast<ssize_t>(n) &&
                 ::pwrite(fd, buf, n, static_cast<off_t>(end + shift[i])) == static_cast<ssize_t>(n);
        }
    }
    ok = ok && write_at(fd, regions_[0].end, {text[0].lead, text[0].items, pieces[1]});
    for (std::size_t i = 1; i < LISTS && ok; ++i)
        ok = write_at(fd, regions[i].end - text[i].size(), {text[i].lead, text[i].items, pieces[i + 1]});
    const std::uint64_t size = regions[LISTS - 1].end + pieces[LISTS].size();
    ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    const int write_errno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // Part of it may be written: the document is no longer to be trusted.
        error = path_ + ": cannot write it: " + std::strerror(write_errno ? write_errno : EIO) +
                " (it may be left incomplete)";
        return false;
    }
    return true;
}

}  // namespace groundstation
