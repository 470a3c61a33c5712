// Where a run's output goes on the host: standard output, a file, or a
// pseudo-terminal a terminal program attaches to. The simulator's models
// never open anything; the runner opens its outputs here and hands them
// bytes and lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

// A destination that cannot be opened: "cannot write the WHAT to DEST: why".
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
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
    // Bytes that could not be written (a pseudo-terminal nobody read).
    virtual unsigned long long dropped() const { return 0; }
};

// DEST "-": standard output (each byte flushed when `flush_each`, so a live
// console shows it as it comes); "pty": a new pseudo-terminal in raw mode,
// kept open so output waits until a terminal program attaches (then bytes
// that do not fit are dropped and counted, never waited for); else a file,
// created or emptied. `what` names it in the message of a HostError.
std::unique_ptr<ByteSink> open_byte_sink(const std::string& dest, bool flush_each, const std::string& what);

// Lines of text (the air log, the trace), each written with its newline.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write(const std::string& line) = 0;
};

// DEST "-": standard output; else a file, created or emptied. flush_each:
// every line is written out at once (a live run: a reader follows the file).
std::unique_ptr<LineSink> open_line_sink(const std::string& dest, const std::string& what,
                                         bool flush_each = false);

}  // namespace sim
