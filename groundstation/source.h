// Where Corvel's console stream comes from: standard input ("-", e.g.
// linksim's --console corvel=- piped in), a file (read to its end, or
// followed as it grows), a pseudo-terminal (linksim's --console corvel=pty)
// or a serial device (a real Corvel board on a USB serial adapter). A
// terminal device is set to raw input at the given rate and frame; anything
// else is read as it is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace groundstation {

struct SerialSettings {
    int baud = 57'600;
    int data_bits = 8;
    char parity = 'N';  // N, E or O
    int stop_bits = 1;
    std::string frame() const;  // "8N1"
};

// The rates a Linux serial driver offers ("1200" ... "4000000").
bool is_serial_rate(int baud);
const char* serial_rates_text();
// "8N1", "7E1", "8N2", ...: data bits 5 to 8, parity N/E/O, stop bits 1 or 2.
std::optional<SerialSettings> parse_frame(std::string_view text, int baud);

class Source {
public:
    enum class Status {
        data,   // `bytes` bytes read
        quiet,  // nothing within the wait
        ended,  // the end of the stream; `message` says how, if not plainly
        failed  // a read error; `message` says which
    };
    struct Result {
        Status status;
        std::size_t bytes = 0;
        std::string message;
    };

    // Null, with a one-line `error`, when the source cannot be opened or set up.
    static std::unique_ptr<Source> open(const std::string& path, bool follow, const SerialSettings& serial,
                                        std::string& error);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Waits up to `wait` for bytes.
    Result read(char* buffer, std::size_t capacity, std::chrono::milliseconds wait);
    // "standard input", "file demo.console", "serial device /dev/ttyUSB0 at 57600 8N1"
    const std::string& description() const { return description_; }

private:
    enum class Kind { stream, file };
    Source(int fd, Kind kind, bool follow, std::string path, std::string description);

    int fd_;
    Kind kind_;
    bool follow_;
    std::string path_;
    std::string description_;
};

}  // namespace groundstation
