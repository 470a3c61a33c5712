// Where a run's output goes on the host: standard output, a file, or a
// pseudo-terminal a terminal program attaches to. The simulator's models
// never open anything; the runner opens its outputs here and hands them
// bytes and lines.
//
// Every write to a file or to standard output is checked. The first one
// that fails (a full disk, a reader that closed its pipe, a file deleted
// under the run, an I/O error) makes the output failed: error() says so in
// one line, nothing more is written to it, and the runner ends the run.
// Output is kept in whole lines until it goes out, so what reached the
// destination ends at a line end: a line cut short by a full disk is cut
// back off a regular file.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

// A destination that cannot be opened or written: "cannot write the WHAT to
// DEST: why".
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OutputStream;

// Lines of text (the air log, the trace, a VCD), each written with its newline.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write(const std::string& line) = 0;
    // Its checked writer, when it has one.
    virtual OutputStream* stream() { return nullptr; }
};

// A checked writer on a file descriptor: bytes are collected in whole lines
// or records (at most BUFFER bytes, past which a console line with no end
// goes out as it is) and written when asked, when the buffer is full, or
// after each line or record with `flush_each`.
class OutputStream : public LineSink {
public:
    static constexpr std::size_t BUFFER = 64 * 1024;

    // `name` is how the error names it: "the air log to air.jsonl".
    // `owned`: the descriptor is closed with the stream; `watch_file`: the
    // file is checked at each write for having been deleted (its data would
    // go nowhere).
    OutputStream(int fd, bool owned, std::string name, bool flush_each, bool watch_file);
    ~OutputStream() override;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void put(char byte);
    // A whole line; its newline is added.
    void line(const std::string& text);
    void write(const std::string& text) override { line(text); }
    OutputStream* stream() override { return this; }
    // A whole binary record (a capture's): it reaches the destination whole
    // or, cut by a full disk, not at all.
    void record(const std::uint8_t* bytes, std::size_t n);
    // The whole lines held so far go out; `all`: the bytes after the last
    // line end too (at the end of a run: a console's last, unfinished line).
    void flush(bool all = false);

    // A signal handler's flag: once it is set (Ctrl-C), a write waits at
    // most STOP_WAIT for a reader that takes nothing (a pipe nobody drains)
    // and then fails, so the run can end.
    static void stop_waiting_when(const volatile std::sig_atomic_t* flag) { stop_flag_ = flag; }
    static constexpr int STOP_WAIT_MS = 1000;

    // Where the stream is in its destination: the bytes given to it so far
    // (held ones too), from where it started (set_offset).
    std::uint64_t offset() const { return offset_; }
    void set_offset(std::uint64_t at) { offset_ = at; }

    bool failed() const { return !error_.empty(); }
    // "cannot write the air log to /dev/full: No space left on device".
    const std::string& error() const { return error_; }

private:
    void fail(const std::string& why);
    bool write_out(std::size_t n);

    static inline const volatile std::sig_atomic_t* stop_flag_ = nullptr;
    int fd_;
    bool owned_, flush_each_, watch_file_;
    bool regular_ = false;  // a regular file: a partial line can be cut back off it
    bool binary_ = false;   // records, not lines: a partial write is cut back to its start
    std::string name_, error_;
    std::string buffer_;
    std::size_t whole_ = 0;  // bytes of buffer_ up to its last line end
    std::uint64_t offset_ = 0;
};

// Raw bytes, as a board's console sends them.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void put(std::uint8_t byte) = 0;
    // A block of bytes at once (a capture's record: a reader of a FIFO sees
    // it whole).
    virtual void write(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(bytes[i]);
    }
    // The pseudo-terminal's path ("/dev/pts/3") for the user to attach to;
    // empty for the others.
    virtual std::string path() const { return {}; }
    // Bytes a pseudo-terminal could not take (nobody read it).
    virtual unsigned long long dropped() const { return 0; }
    // A file's or standard output's writer; null for a pseudo-terminal,
    // which drops what it cannot take instead of failing.
    virtual OutputStream* stream() { return nullptr; }
};

// DEST "-": standard output (each byte flushed when `flush_each`, so a live
// console shows it as it comes); "pty": a new pseudo-terminal in raw mode,
// kept open so output waits until a terminal program attaches (then bytes
// that do not fit are dropped and counted, never waited for); else a file,
// created or emptied. `what` names it in the message of a HostError.
//
// `continue_at`: a file is continued from that offset instead (a run going
// on from a snapshot): cut back to it, and refused with a HostError when it
// is shorter (it is not the file the snapshot's run wrote). Standard output
// and other streams go on where they are.
std::unique_ptr<ByteSink> open_byte_sink(const std::string& dest, bool flush_each, const std::string& what,
                                         std::optional<std::uint64_t> continue_at = std::nullopt);

// Lines of text: DEST "-" standard output, else a file, created or emptied
// (or continued: continue_at, as above). flush_each: every line is written
// out at once (a live run: a reader follows the file).
std::unique_ptr<OutputStream> open_line_sink(const std::string& dest, const std::string& what,
                                             bool flush_each = false,
                                             std::optional<std::uint64_t> continue_at = std::nullopt);

// A whole file put in place at once: written beside it (PATH.tmp) and
// renamed over it, so a reader never sees part of one. HostError naming
// `what` when it cannot be.
void write_file_atomically(const std::string& path, const std::uint8_t* bytes, std::size_t n,
                           const std::string& what);

// A whole file written at once (a report): HostError naming `what` when any
// of it cannot be written.
void write_whole_file(const std::string& path, const std::string& text, const std::string& what);

}  // namespace sim
