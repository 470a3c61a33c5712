/*
 * Opens the places a run writes to (a pseudo-terminal, standard output or a file) and carries
 * bytes to them. Files and standard output share a buffered stream: bytes enter by put, line or
 * record, gather in buffer_, and leave through flush and write_out. whole_ marks how much of the
 * buffer ends at a line or record boundary, so that an ordinary flush does not split one. A
 * failure to open throws HostError, while a failed write is kept in the stream as its error. The
 * pseudo-terminal bypasses the stream and counts what it drops.
 */
#include "sim/host/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

[[noreturn]] void cannot(const std::string& what, const std::string& dest, const std::string& why) {
    throw HostError("cannot write the " + what + " to " + dest + ": " + why);
}

// A file or standard output, every write checked.
class CheckedBytes : public ByteSink {
public:
    explicit CheckedBytes(std::unique_ptr<OutputStream> out) : out_(std::move(out)) {}
    void put(std::uint8_t byte) override { out_->put(static_cast<char>(byte)); }
    // Goes through record, not put, so each call's bytes count as one whole record and the stream
    // is marked binary.
    void write(const std::uint8_t* bytes, std::size_t n) override { out_->record(bytes, n); }
    OutputStream* stream() override { return out_.get(); }

private:
    std::unique_ptr<OutputStream> out_;
};

// A pseudo-terminal's master side: what nobody reads is dropped and counted,
// so a run never waits for a terminal program.
class PseudoTerminal : public ByteSink {
public:
    PseudoTerminal(int fd, int slave, std::string path) : fd_(fd), slave_(slave), path_(std::move(path)) {}
    ~PseudoTerminal() override {
        close(slave_);
        close(fd_);
    }
    void put(std::uint8_t byte) override {
        if (::write(fd_, &byte, 1) != 1) ++dropped_;
    }
    // A partial write moves on and tries again; only the rest is counted as dropped. Of 100 bytes
    // with room for 60, 60 go out and dropped_ grows by 40.
    void write(const std::uint8_t* bytes, std::size_t n) override {
        while (n > 0) {
            const ssize_t done = ::write(fd_, bytes, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                dropped_ += n;
                return;
            }
            bytes += done;
            n -= std::size_t(done);
        }
    }
    std::string path() const override { return path_; }
    unsigned long long dropped() const override { return dropped_; }

private:
    int fd_, slave_;
    std::string path_;  // of the terminal side
    unsigned long long dropped_ = 0;
};

// Opens both sides of the pair and hands them to the PseudoTerminal, which closes them. On failure
// this function closes what it opened before throwing.
std::unique_ptr<ByteSink> open_pty(const std::string& what) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) cannot(what, "a pseudo-terminal", std::strerror(errno));
    const char* path = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
    // Hold the terminal side open so output is kept until a terminal
    // program attaches, and make it raw: bytes pass unchanged.
    const int slave = path ? open(path, O_RDWR | O_NOCTTY) : -1;
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        // The reason is copied before the close calls, which may change errno.
        const std::string why = std::strerror(errno);
        if (slave >= 0) close(slave);
        close(fd);
        cannot(what, "a pseudo-terminal", why);
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // Non-blocking mode makes a write to a full terminal fail at once; PseudoTerminal relies on
    // this to drop bytes instead of waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<PseudoTerminal>(fd, slave, path);
}

// With continue_at, output carries on at that byte offset of an earlier run; without it, a file
// starts empty.
std::unique_ptr<OutputStream> open_stream(const std::string& dest, const std::string& what, bool flush_each,
                                          std::optional<std::uint64_t> continue_at) {
    if (dest == "-") {
        auto out = std::make_unique<OutputStream>(STDOUT_FILENO, false, "the " + what + " to standard output",
                                                  flush_each, false);
        // Standard output is not cut or repositioned; just the count carries on.
        if (continue_at) out->set_offset(*continue_at);
        return out;
    }
    // O_TRUNC is left out when continuing, because the earlier content is still needed for the
    // length check below.
    const int fd = open(dest.c_str(), O_WRONLY | O_CREAT | (continue_at ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
    if (fd < 0) cannot(what, dest, std::strerror(errno));
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (continue_at && regular) {
        if (std::uint64_t(st.st_size) < *continue_at) {
            close(fd);
            cannot(
                what, dest,
                "it holds " + std::to_string(st.st_size) + " bytes, fewer than the " +
                    std::to_string(*continue_at) +
                    " the snapshot's run had written to it (not that run's file: continue without --append)");
        }
        // Bytes past the offset are cut, since the continued run produces them again: a 500-byte
        // file continued at 300 keeps its first 300. The seek is needed because a newly opened
        // file is positioned at 0.
        if (ftruncate(fd, off_t(*continue_at)) != 0 || lseek(fd, off_t(*continue_at), SEEK_SET) < 0) {
            const std::string why = std::strerror(errno);
            close(fd);
            cannot(what, dest, why);
        }
    }
    auto out = std::make_unique<OutputStream>(fd, true, "the " + what + " to " + dest, flush_each, regular);
    if (continue_at) out->set_offset(*continue_at);
    return out;
}

}  // namespace

OutputStream::OutputStream(int fd, bool owned, std::string name, bool flush_each, bool watch_file)
    : fd_(fd), owned_(owned), flush_each_(flush_each), watch_file_(watch_file), name_(std::move(name)) {
    struct stat st {};
    // Taken from the descriptor itself, so standard output redirected to a file counts as regular
    // too, and write_out can cut it back after a failure.
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_.reserve(BUFFER);
}

// Writes nothing: bytes still in the buffer are lost unless flush(true) came first.
OutputStream::~OutputStream() {
    if (owned_) close(fd_);
}

// offset_ counts a byte when it is accepted, before it reaches the descriptor. When the buffer
// fills, the complete lines go out and an unfinished one stays.
void OutputStream::put(char byte) {
    if (failed()) return;
    ++offset_;
    buffer_.push_back(byte);
    if (byte == '\n') whole_ = buffer_.size();
    if (flush_each_) {
        flush(true);
    } else if (buffer_.size() >= BUFFER) {
        // A line longer than the buffer goes out as it is: memory stays bounded.
        flush(whole_ == 0);
    }
}

void OutputStream::line(const std::string& text) {
    if (failed()) return;
    offset_ += text.size() + 1;
    buffer_ += text;
    buffer_ += '\n';
    whole_ = buffer_.size();
    if (flush_each_ || buffer_.size() >= BUFFER) flush();
}

// binary_ stays set from here on: a newline byte inside a record is no boundary, so write_out must
// not cut back to one.
void OutputStream::record(const std::uint8_t* bytes, std::size_t n) {
    if (failed()) return;
    binary_ = true;
    offset_ += n;
    buffer_.append(reinterpret_cast<const char*>(bytes), n);
    whole_ = buffer_.size();
    if (flush_each_ || buffer_.size() >= BUFFER) flush();
}

// Writes the whole buffer, or without `all` just the part up to whole_. With "ab\ncd" buffered,
// whole_ is 3: a plain flush writes "ab\n" and keeps "cd".
void OutputStream::flush(bool all) {
    if (failed()) return;
    const std::size_t n = all ? buffer_.size() : whole_;
    if (n == 0) return;
    if (!write_out(n)) return;
    buffer_.erase(0, n);
    whole_ = whole_ > n ? whole_ - n : 0;
}

// Records the reason and gives up the buffered bytes; it does not throw, so callers must ask
// failed().
void OutputStream::fail(const std::string& why) {
    error_ = "cannot write " + name_ + ": " + why;
    buffer_.clear();
    buffer_.shrink_to_fit();
    whole_ = 0;
}

// Writes the first n buffered bytes, looping over partial writes. It leaves the buffer for flush
// to erase, except on failure, when fail() empties it.
bool OutputStream::write_out(std::size_t n) {
    if (watch_file_) {
        // Bytes written to a deleted file are lost with it, without an error.
        struct stat st {};
        if (fstat(fd_, &st) == 0 && st.st_nlink == 0) {
            fail("the file was deleted");
            return false;
        }
    }
    std::size_t done = 0;
    std::string why;
    while (done < n) {
        std::size_t chunk = n - done;
        // Looked at before each chunk, so a stop requested during a long write takes effect at the
        // next one.
        if (stop_flag_ && *stop_flag_) {
            // Stopping: a reader that has not read for a second is not
            // waited for any longer. Once poll says there is room, a write
            // of PIPE_BUF bytes does not block.
            pollfd p{fd_, POLLOUT, 0};
            // Zero means the wait timed out. If poll itself fails, the write below is still tried
            // and reports its own error.
            if (poll(&p, 1, STOP_WAIT_MS) == 0) {
                why = "its reader took nothing for a second after the run was stopped";
                break;
            }
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        const ssize_t w = ::write(fd_, buffer_.data() + done, chunk);
        if (w > 0) {
            done += std::size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {  // a descriptor someone made non-blocking
            pollfd p{fd_, POLLOUT, 0};
            // The wait is bounded so that the loop comes back to the stop flag.
            poll(&p, 1, 100);
            continue;
        }
        why = w == 0 ? "nothing could be written" : std::strerror(errno);
        break;
    }
    if (done < n) {
        if (regular_ && done > 0) {
            // Cut the file back to the last whole line that reached it
            // (records: to where this write began).
            const std::size_t last = binary_ ? std::string::npos : buffer_.rfind('\n', done - 1);
            // Only the first `done` bytes reached the file, so the search ends there. If 5 bytes
            // of "ab\ncde\n" were written, last is 2, keep is 3 and the file loses its final 2
            // bytes. With no newline found, all of this write is taken back.
            const std::size_t keep = last == std::string::npos ? 0 : last + 1;
            const off_t end = lseek(fd_, 0, SEEK_CUR);
            if (end >= 0 && ftruncate(fd_, end - off_t(done - keep)) == 0)
                lseek(fd_, end - off_t(done - keep), SEEK_SET);
        }
        fail(why);
        return false;
    }
    return true;
}

// The name "pty" is taken before any path, so a file of that name needs a form such as "./pty".
// flush_each and continue_at have no effect on a pseudo-terminal.
std::unique_ptr<ByteSink> open_byte_sink(const std::string& dest, bool flush_each, const std::string& what,
                                         std::optional<std::uint64_t> continue_at) {
    if (dest == "pty") return open_pty(what);
    return std::make_unique<CheckedBytes>(open_stream(dest, what, flush_each, continue_at));
}

std::unique_ptr<OutputStream> open_line_sink(const std::string& dest, const std::string& what,
                                             bool flush_each, std::optional<std::uint64_t> continue_at) {
    return open_stream(dest, what, flush_each, continue_at);
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new. On failure the temporary is removed and the target keeps its
// old content.
void write_file_atomically(const std::string& path, const std::uint8_t* bytes, std::size_t n,
                           const std::string& what) {
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) cannot(what, tmp, std::strerror(errno));
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const std::string why = w == 0 ? "nothing could be written" : std::strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            cannot(what, tmp, why);
        }
        done += std::size_t(w);
    }
    // close can report a write error that came late, so the rename is tried only after it
    // succeeds.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unlink(tmp.c_str());
        cannot(what, path, why);
    }
}

// Writes in place, so the old content is gone once the file is opened. The stream supplies the
// checks and the cut back to a whole line.
void write_whole_file(const std::string& path, const std::string& text, const std::string& what) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) cannot(what, path, std::strerror(errno));
    // The stream does not own the descriptor, so that the result of close can be checked below.
    OutputStream out(fd, false, "the " + what + " to " + path, false, true);
    for (const char c : text) out.put(c);
    // `true` also sends a last line that has no newline.
    out.flush(true);
    const int closed = close(fd);
    if (out.failed()) throw HostError(out.error());
    if (closed != 0) cannot(what, path, std::strerror(errno));
}

}  // namespace sim
