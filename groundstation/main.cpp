// groundstation: reads Corvel's console stream (the payload of every packet
// the receiving node hears, back to back), decodes Veltrane's GPS and
// altitude packets, prints one line per record, writes the logs asked for
// and serves a live page.
//
//   groundstation [options] SOURCE      (README: "The ground station")
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "air_log.h"
#include "decoder.h"
#include "flight_log.h"
#include "live_state.h"
#include "page_server.h"
#include "record_text.h"
#include "source.h"

using namespace groundstation;

namespace {

constexpr int EXIT_BAD_OPTION = 2;
// Exit status for a log, source, map or server that could not be opened, for a log or source that
// failed on the way, and for an exception. Refused options end with EXIT_BAD_OPTION instead.
constexpr int EXIT_FAILED = 1;
// Corvel prints a packet in one burst (136 bytes take 24 ms at 57,600
// baud) and packets come a second or more apart: a second without a byte
// means the packet in progress is complete.
constexpr std::chrono::milliseconds IDLE_AFTER{1000};
// The wait given to each read and the length of each sleep while polling; the stop flags are
// looked at between them, so this sets how soon a stop is noticed.
constexpr std::chrono::milliseconds READ_WAIT{200};
constexpr std::size_t READ_CHUNK = 64 * 1024;

// The signal handler does nothing but set this flag, since little else is allowed inside a
// handler; the loops in run_groundstation() poll it and do the actual shutdown.
std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

// Messages go to standard error, so that standard output carries the record lines and nothing else
// when it is piped.
void say(const std::string& line) { std::fprintf(stderr, "groundstation: %s\n", line.c_str()); }

// The command line as given. An empty string means the option was not used, which the checks in
// run_groundstation() rely on.
struct Options {
    std::string source;
    bool follow = false;
    int baud = 57'600;
    std::string frame = "8N1";
    std::string csv, geojson, kml;
    bool overwrite = false;
    std::string serve;
    bool allow_remote = false;
    std::vector<std::string> allow_hosts;
    std::string tiles;
    std::string air_log;
    std::string receiver = "corvel";
    std::string station;
    std::string date;
    std::string mbtiles;
    bool quiet = false;
};

// "LAT,LON,ALT" in degrees, degrees and metres above sea level.
std::optional<GeoPoint> parse_station(const std::string& text) {
    GeoPoint p;
    // Catches anything after the third number: "52.1,4.3,10" converts 3 items and passes,
    // "52.1,4.3,10m" converts 4 and "52.1,4.3" converts 2, so both are refused.
    char end = 0;
    if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &p.lat_deg, &p.lon_deg, &p.alt_m, &end) != 3)
        return std::nullopt;
    // sscanf accepts "nan" and "inf" as numbers, and a NaN would pass the range test below because
    // each of its comparisons is false.
    if (!std::isfinite(p.lat_deg) || !std::isfinite(p.lon_deg) || !std::isfinite(p.alt_m))
        return std::nullopt;
    if (p.lat_deg < -90 || p.lat_deg > 90 || p.lon_deg < -180 || p.lon_deg > 180 || p.alt_m < -500 ||
        p.alt_m > 100000)
        return std::nullopt;
    return p;
}

// Reads linksim's air log as it grows, one JSON object per line, into `air`.
class AirLogReader {
public:
    // Keeps a reference to `air`, which has to outlive the reader and its thread.
    AirLogReader(std::string path, AirLog& air) : path_(std::move(path)), air_(air) {}
    ~AirLogReader() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Can be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. It blocks until run() has come back from its current read or
    // sleep.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        // linksim creates its air log when it starts; a pipeline may start
        // us first.
        bool told = false;
        struct stat st {};
        // "-" is standard input, which has no file to wait for. The stop flag is tested here too,
        // so a log that never appears does not hold up the exit.
        while (!stopping_ && path_ != "-" && ::stat(path_.c_str(), &st) != 0) {
            if (!told) say("waiting for the air log " + path_ + " to appear");
            told = true;
            std::this_thread::sleep_for(READ_WAIT);
        }
        std::string error;
        // Opened in follow mode, so reaching the present end of the file does not end the reading.
        // After a stop during the wait above, the read loop below is not entered.
        auto source = Source::open(path_, true, SerialSettings{}, error);
        if (!source) {
            say("air log: " + error);
            return;
        }
        std::vector<char> buf(READ_CHUNK);
        // Lives across reads, because a read may end in the middle of a line; the rest is appended
        // by the next one.
        std::string line;
        bool overlong = false;
        while (!stopping_) {
            const auto r = source->read(buf.data(), buf.size(), READ_WAIT);
            if (!r.message.empty()) say("air log: " + r.message);
            if (r.status == Source::Status::ended || r.status == Source::Status::failed) return;
            for (std::size_t i = 0; i < r.bytes; ++i) {
                const char c = buf[i];
                if (c == '\n') {
                    // An overlong line is reported once, at its newline, and the next line starts
                    // afresh. Empty lines are skipped, and text after the last newline is held
                    // until its newline comes.
                    if (overlong)
                        air_.add_overlong_line();
                    else if (!line.empty())
                        air_.add_line(line);
                    line.clear();
                    overlong = false;
                } else if (!overlong) {
                    line += c;
                    // Once past the limit, the text is dropped and the bytes up to the next
                    // newline are ignored, so input without newlines cannot grow `line` without
                    // bound.
                    if (line.size() > MAX_AIR_LINE) {
                        overlong = true;
                        line.clear();
                    }
                }
            }
        }
    }

    std::string path_;
    AirLog& air_;
    std::thread thread_;
    // Atomic because stop() sets it on one thread while run() polls it on another.
    std::atomic<bool> stopping_{false};
};

// Passes each decoded record to the logs, the live state and standard output. A log that fails to
// write is given up while the others go on. It keeps references to the options and the live state,
// so both must outlive it.
class Station {
public:
    Station(const Options& o, LiveState& live) : options_(o), live_(live) {}

    void add_log(std::unique_ptr<RecordLog> log) { logs_.push_back(std::move(log)); }
    bool log_failed() const { return log_failed_; }

    // Logs and prints what was decoded, then puts on disk what is due: the
    // CSV every time, the track logs at most once a second (`all`: every
    // log, at the end).
    void handle(std::vector<Record>& records, bool all = false) {
        // The logs get the wall clock, the live state the steady clock, which does not jump when
        // the system time is set. Both are read once per batch, so records decoded together share
        // one arrival time; LiveState then places altimeter readings by their count and not by
        // elapsed time.
        const auto now_wall = std::chrono::system_clock::now();
        const auto now = std::chrono::steady_clock::now();
        for (const auto& r : records) {
            for (auto& log : logs_)
                if (log) log->add(r, now_wall);
            live_.add(r, now);
            if (!options_.quiet) {
                const std::string line = describe(r) + "\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
            }
        }
        // Noted before the batch is cleared, for the flush at the end. The caller's vector comes
        // back empty, ready for the next read.
        const bool any = !records.empty();
        records.clear();
        for (auto& log : logs_) {
            std::string error;
            // This runs for an empty batch too, so a track log that has become due is written
            // during a quiet spell. On failure the slot stays in the vector as null, which is why
            // both loops test `log`, and the failure is reported once.
            if (log && !(all ? log->commit(error) : log->commit_if_due(error, now))) {
                say(error + "; no more is written to it");
                log.reset();
                log_failed_ = true;
            }
        }
        // Gets the lines out at once when standard output is a pipe or a file, where it would
        // otherwise be buffered in blocks.
        if (any) std::fflush(stdout);
    }

private:
    const Options& options_;
    LiveState& live_;
    std::vector<std::unique_ptr<RecordLog>> logs_;
    bool log_failed_ = false;
};

std::string summary(const DecoderCounts& c, const std::string& from) {
    // A very long source description is cut to fit: snprintf writes at most 319 characters and the
    // terminating zero. The casts match %llu whatever width the counters have.
    char text[320];
    std::snprintf(
        text, sizeof text,
        "%llu records from %s: %llu GPS (%llu fixes, %llu bad checksums, %llu cut short, %llu empty), "
        "%llu altimeter, %llu unknown (%llu bytes)",
        static_cast<unsigned long long>(c.records), from.c_str(), static_cast<unsigned long long>(c.gps),
        static_cast<unsigned long long>(c.fixes), static_cast<unsigned long long>(c.bad_checksum),
        static_cast<unsigned long long>(c.cut), static_cast<unsigned long long>(c.empty),
        static_cast<unsigned long long>(c.altimeter), static_cast<unsigned long long>(c.unknown),
        static_cast<unsigned long long>(c.unknown_bytes));
    return text;
}

bool valid_tiles(const std::string& url) {
    // rfind with position 0 tries a match at the very start and nowhere else, so this is a "starts
    // with" test.
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    return web && url.find("{z}") != std::string::npos && url.find("{x}") != std::string::npos &&
           url.find("{y}") != std::string::npos;
}

// Runs in a fixed order: check the options, open the logs, open the source, start the air log and
// page threads, then read until the input ends or a signal comes. The option checks come before
// any log is opened, so a mistyped command leaves the log files alone.
int run_groundstation(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Ground station of the telemetry link: decodes Corvel's console stream (Veltrane's GPS and altitude "
        "packets), prints a line per record, writes logs and serves a live page.",
        "groundstation"};
    app.add_option("source", o.source,
                   "- (standard input), a file, a pseudo-terminal or a serial device (e.g. /dev/ttyUSB0)")
        ->required();
    app.add_flag("--follow", o.follow, "keep reading a file as it grows, as tail -f does");
    app.add_option("--baud", o.baud, "serial line rate (default 57600: Corvel's console)");
    app.add_option("--frame", o.frame,
                   "data bits, parity (N/E/O) and stop bits of the serial line (default 8N1)");
    app.add_option("--csv", o.csv, "log every record to this CSV file");
    app.add_option("--geojson", o.geojson, "log the track to this GeoJSON file (RFC 7946)");
    app.add_option("--kml", o.kml, "log the track to this KML file (Google Earth)");
    app.add_flag("--overwrite", o.overwrite, "replace log files that already hold a log");
    app.add_option("--serve", o.serve, "serve the live page on [ADDR:]PORT (address 127.0.0.1 unless given)");
    app.add_flag("--allow-remote", o.allow_remote,
                 "let --serve listen on an address other machines reach (0.0.0.0, a LAN address)");
    app.add_option("--allow-host", o.allow_hosts,
                   "a name the page may be read through besides its address (e.g. station.local); repeatable")
        ->allow_extra_args(false);  // one name each time, so SOURCE after it stays the source
    app.add_option("--tiles", o.tiles,
                   "map tile URL template for the page, e.g. http://tiles.lan/{z}/{x}/{y}.png");
    app.add_option("--mbtiles", o.mbtiles,
                   "map tiles for the page from this MBTiles file (served by the ground station itself: no "
                   "network needed)");
    app.add_option("--air-log", o.air_log, "linksim's air log (followed): RSSI, SNR and misses on the page");
    app.add_option("--receiver", o.receiver,
                   "the board whose console this is, as named in the air log (corvel)");
    app.add_option("--station", o.station,
                   "where the ground station's antenna is, LAT,LON,ALT (degrees, metres above sea level): "
                   "the balloon's distance, bearing and elevation on the page are from there");
    app.add_option(
        "--date", o.date,
        "the flight's first day, YYYY-MM-DD (UTC), for the dates in the logs: a GGA has the time of "
        "day only (default: today; with --air-log, the day the air log was last written)");
    app.add_flag("--quiet", o.quiet, "no line per record on standard output");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CLI11 derives CallForHelp from ParseError, so it has to be caught first, or --help would
        // end as a bad option.
        std::printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        say(std::string(e.what()) + " (groundstation --help lists the options)");
        return EXIT_BAD_OPTION;
    }

    if (!is_serial_rate(o.baud)) {
        say("--baud " + std::to_string(o.baud) + ": not a serial rate; one of " + serial_rates_text());
        return EXIT_BAD_OPTION;
    }
    // The rate is checked first because parse_frame() builds the complete serial settings from
    // frame and rate together.
    const auto serial = parse_frame(o.frame, o.baud);
    if (!serial) {
        say("--frame " + o.frame + ": give data bits 5-8, parity N/E/O and stop bits 1-2, as in 8N1");
        return EXIT_BAD_OPTION;
    }
    ListenAddress listen;
    std::string error;
    if (!o.serve.empty() && !parse_listen_address(o.serve, listen, error)) {
        say(error);
        return EXIT_BAD_OPTION;
    }
    // Stays true without --serve, so the --allow-remote check below does not fire when no page is
    // asked for.
    bool loopback = true;
    if (!o.serve.empty() && !loopback_only(listen.host, loopback, error)) {
        say(error);
        return EXIT_BAD_OPTION;
    }
    if (!loopback && !o.allow_remote) {
        say("--serve " + o.serve +
            ": other machines could read the page there; add --allow-remote to mean it");
        return EXIT_BAD_OPTION;
    }
    if ((o.allow_remote || !o.allow_hosts.empty()) && o.serve.empty()) {
        say(std::string(o.allow_remote ? "--allow-remote" : "--allow-host") +
            " is for the live page: add --serve ADDR:PORT");
        return EXIT_BAD_OPTION;
    }
    for (const auto& h : o.allow_hosts) {
        if (h.empty() || h.size() > 253 || h.find_first_of(" /\t\r\n\"") != std::string::npos) {
            say("--allow-host " + h + ": give a host name, as a browser's address bar has it");
            return EXIT_BAD_OPTION;
        }
    }
    if (!o.tiles.empty() && !valid_tiles(o.tiles)) {
        say("--tiles " + o.tiles + ": give an http(s) URL with {z}, {x} and {y} in it");
        return EXIT_BAD_OPTION;
    }
    // The limit is on the sum: a template of 1500 characters and a receiver name of 600 make 2100
    // and are refused.
    if (o.tiles.size() + o.receiver.size() > 2048) {
        say("--tiles or --receiver: longer than 2048 characters");
        return EXIT_BAD_OPTION;
    }
    if (o.receiver.empty()) {
        say("--receiver: give the receiving board's name as the air log has it (corvel)");
        return EXIT_BAD_OPTION;
    }
    // Two readers on one standard input would each take part of the bytes, and neither would see a
    // whole stream.
    if (!o.air_log.empty() && o.air_log == "-" && o.source == "-") {
        say("--air-log -: standard input is already the console stream");
        return EXIT_BAD_OPTION;
    }
    if (!o.tiles.empty() && !o.mbtiles.empty()) {
        say("--tiles and --mbtiles: give one source of map tiles");
        return EXIT_BAD_OPTION;
    }
    if (!o.mbtiles.empty() && o.serve.empty()) {
        say("--mbtiles is for the live page: add --serve PORT");
        return EXIT_BAD_OPTION;
    }
    if ((!o.tiles.empty() || !o.air_log.empty()) && o.serve.empty()) {
        say(std::string(o.tiles.empty() ? "--air-log" : "--tiles") +
            " is for the live page: add --serve PORT");
        return EXIT_BAD_OPTION;
    }

    // Parsed here, so that a bad value ends the program before the logs are touched, and handed to
    // the live state once that exists.
    std::optional<GeoPoint> station_at;
    if (!o.station.empty()) {
        station_at = parse_station(o.station);
        if (!station_at) {
            say("--station " + o.station +
                ": give LAT,LON,ALT: latitude -90..90, longitude -180..180 (degrees), altitude -500..100000 "
                "m");
            return EXIT_BAD_OPTION;
        }
    }

    // The logs' date: given, or the day linksim last wrote its air log (a
    // simulated flight read later keeps its day), or today.
    std::int64_t day0 = today_utc();
    if (!o.date.empty()) {
        const auto d = parse_date(o.date);
        if (!d) {
            say("--date " + o.date + ": give a date YYYY-MM-DD between 1900 and 9999");
            return EXIT_BAD_OPTION;
        }
        day0 = *d;
    } else if (struct stat st{};
               !o.air_log.empty() && o.air_log != "-" && ::stat(o.air_log.c_str(), &st) == 0) {
        // Reached when the air log already exists. One that linksim has yet to create, or "-",
        // leaves today's date in place.
        day0 = day_of(std::chrono::system_clock::from_time_t(st.st_mtime));
    }

    // Declared before the objects that refer to it (the station, the air log's callback, the page
    // server), so it is destroyed after them.
    LiveState live;
    if (station_at) live.set_station(*station_at);
    Station station(o, live);
    const std::pair<const std::string*, decltype(&open_csv_log)> logs[] = {
        {&o.csv, open_csv_log}, {&o.geojson, open_geojson_log}, {&o.kml, open_kml_log}};
    for (const auto& [path, open] : logs) {
        if (path->empty()) continue;
        // One log that cannot be opened ends the program here, before any input has been read,
        // rather than leaving the run without a log that was asked for.
        auto log = open(*path, o.overwrite, error);
        if (!log) {
            say(error);
            return EXIT_FAILED;
        }
        log->set_date(day0);
        station.add_log(std::move(log));
    }

    auto source = Source::open(o.source, o.follow, *serial, error);
    if (!source) {
        say(error);
        return EXIT_FAILED;
    }

    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);

    // Declared before the reader, so that on the way out the reader's destructor joins its thread
    // while the AirLog still exists.
    std::unique_ptr<AirLog> air;
    std::unique_ptr<AirLogReader> air_reader;
    if (!o.air_log.empty()) {
        air = std::make_unique<AirLog>(o.receiver);
        // linksim's air log says where the receiver is: the station, unless
        // --station said otherwise.
        air->on_receiver_at = [&live](double lat, double lon, double alt) {
            live.set_station_from_air_log(GeoPoint{lat, lon, alt});
        };
        // The callback above is set before the reader starts, because from then on the reader's
        // thread uses the AirLog.
        air_reader = std::make_unique<AirLogReader>(o.air_log, *air);
        air_reader->start();
    }

    std::unique_ptr<PageServer> server;
    std::thread server_thread;
    // However this ends (an exception included), the page's thread is stopped
    // and joined before it is destroyed.
    struct JoinServer {
        // A reference to the pointer, because the server is created after this guard. The guard is
        // declared after server and thread, so it is destroyed before both.
        std::unique_ptr<PageServer>& server;
        std::thread& thread;
        ~JoinServer() {
            // Nothing to do when no page was asked for, when bind() failed before the thread
            // began, or when the normal end below has already joined it.
            if (!thread.joinable()) return;
            server->stop();
            thread.join();
        }
    } join_server{server, server_thread};
    if (!o.serve.empty()) {
        std::shared_ptr<MbTiles> tiles;
        if (!o.mbtiles.empty()) {
            tiles = MbTiles::open(o.mbtiles, error);
            if (!tiles) {
                say(error);
                return EXIT_FAILED;
            }
        }
        const auto files = std::make_shared<PageFiles>(LogFiles{o.csv, o.geojson, o.kml}, std::move(tiles));
        // The server is given the live state and the air log without owning them. The air log
        // pointer is null when --air-log was not used.
        server = std::make_unique<PageServer>(
            live, air.get(), PageSettings{o.tiles, source->description(), o.allow_hosts, files});
        // Binding happens on this thread, before the server's thread exists, so a port that cannot
        // be had ends the program with a message.
        if (!server->bind(listen, error)) {
            say(error);
            return EXIT_FAILED;
        }
        server_thread = std::thread([&server] { server->run(); });
        server->wait_until_running();
        say("live page on http://" +
            (listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host) + ":" +
            std::to_string(server->port()) + "/");
        if (!loopback)
            say("warning: the page is served beyond this machine (" + listen.host +
                "): anyone who reaches that port sees the flight");
    }

    Decoder decoder;
    std::vector<Record> records;
    std::vector<char> buf(READ_CHUNK);
    auto last_data = std::chrono::steady_clock::now();
    // Starts true because there is no packet in progress before the first byte.
    bool idled = true;
    int status = 0;
    std::string end_message;
    while (!stop_requested) {
        const auto r = source->read(buf.data(), buf.size(), READ_WAIT);
        if (r.status == Source::Status::data) {
            decoder.feed(std::string_view(buf.data(), r.bytes), records);
            last_data = std::chrono::steady_clock::now();
            idled = false;
        } else if (r.status == Source::Status::quiet) {
            if (!r.message.empty()) say(r.message);
            // Tells the decoder once per pause that the packet in progress is complete. With reads
            // waiting 200 ms each, that happens on the first quiet read at least 1 s after the
            // last data; `idled` then holds it back until new bytes come.
            if (!idled && std::chrono::steady_clock::now() - last_data >= IDLE_AFTER) {
                decoder.idle(records);
                idled = true;
            }
        } else {
            // Leaving the loop here loses no records: `records` was emptied by handle() in the
            // pass before, and what the decoder still holds comes out in finish() below.
            end_message = r.message;
            if (r.status == Source::Status::failed) status = EXIT_FAILED;
            break;
        }
        // Called after quiet reads as well, for records that idle() completed and for logs that
        // have become due.
        station.handle(records);
        live.set_counts(decoder.counts());
    }
    // Has to come before the last handle(), which commits every log: records completed here would
    // otherwise be missing from the files and the totals.
    decoder.finish(records);
    station.handle(records, true);
    live.set_counts(decoder.counts());
    if (!end_message.empty()) say(end_message);
    // A requested stop takes precedence over a failure in what the page shows; the exit status
    // still tells of the failure.
    live.set_source(stop_requested ? "stopped" : status ? "failed" : "ended", end_message);
    say(summary(decoder.counts(), source->description()));

    // After a signal there is no waiting. Otherwise the server, and the air log reader if there is
    // one, keep running on their own threads while this one sleeps.
    if (server && !stop_requested) {
        say("the input has ended; the page stays up until Ctrl-C");
        while (!stop_requested) std::this_thread::sleep_for(READ_WAIT);
    }
    if (server_thread.joinable()) {
        // stop() makes run() return, so it has to come before the join, which would otherwise wait
        // forever.
        server->stop();
        server_thread.join();
    }
    if (air_reader) air_reader->stop();
    // A log that failed midway did not stop the decoding, so the exit status is where a calling
    // script learns of it.
    if (station.log_failed()) status = EXIT_FAILED;
    return status;
}

}  // namespace

// Whatever fails unforeseen (memory exhausted, a library's exception) ends
// in one line and exit status 1, never in an abort.
int main(int argc, char** argv) {
    // Catching here also makes sure the stack is unwound, so that the destructors in
    // run_groundstation() stop and join the threads; without a handler, the program could be
    // terminated without running them.
    try {
        return run_groundstation(argc, argv);
    } catch (const std::bad_alloc&) {
        say("out of memory while decoding the stream");
    } catch (const std::exception& e) {
        say(std::string("failed while decoding the stream: ") + e.what());
    }
    return EXIT_FAILED;
}
