// The GPS receiver on UART2's receive pin (RB9): a multi-constellation
// receiver that sends NMEA 0183 text at 9,600 baud 8N1. What it sends comes
// from one of three sources:
//
//  - the built-in receiver: a trajectory (a fixed position or a balloon
//    flight) turned into the second-by-second output of a GPS + GLONASS
//    receiver in NMEA 4.10 form, u-blox style. At the top of every second of
//    its UTC clock it sends, back to back and by default in the order of the
//    common multi-constellation modules (u-blox NEO-M8, Quectel L76),
//        $GNRMC, $GNVTG, $GNGGA, $GNGSA (GPS), $GNGSA (GLONASS),
//        $GPGSV..., $GLGSV..., $GNGLL
//    (GpsOptions::order selects another order or a subset: see gps_order.h).
//    After power-up it has no fix for a few seconds (no time at all for the
//    first one): empty GGA fields, fix 0, "00" satellites, RMC and GLL status
//    V, VTG and GLL mode N. A second with a fix is about 740 characters, 760
//    at most with a course and speed: 79 % of the 960 a 9,600-baud line
//    carries, so the line is idle for the last fifth of every second. A group
//    that would not fit (a slower line) loses GSV sentences from the end of
//    its satellite views, as a receiver whose transmit buffer is full drops
//    messages.
//  - a capture file of NMEA text, replayed one recorded second per second
//    (see nmea::split_capture): the file's bytes go onto the line exactly as
//    they are, line endings as recorded (LF alone stays LF alone, a last line
//    without one stays so) and binary messages between the sentences (UBX
//    frames of a u-blox receiver) included. The file is read as it plays, a
//    second at a time, and a second holds at most what the line carries in
//    one (960 bytes at 9,600 baud): a recorded second with more loses the
//    rest, with one notice; text with no time goes out back to back, a
//    second's worth each second. A run holds one second of a capture of any
//    size.
//  - a pseudo-terminal or a serial device: whatever a real receiver or a
//    replay tool writes to it goes onto the line as it arrives, each time
//    the runner calls poll(). With --pace realtime the virtual clock keeps
//    step with the wall clock, so the bytes reach the UART about when they
//    arrived; with --pace fast they arrive sparse in virtual time. The
//    receiver reads them through a ByteSource; the host code opens the
//    terminal or device (sim/host/gps_source.h: make_gps_receiver).
//
// The receiver powers up when it is made: the top of its first second (UTC
// start time) is the scheduler's now() then. The scheduler and the line
// must outlive it.
//
// Notices (Channel::Notice, for the person running the simulation): at the
// top of the first second, a capture with no $GNGGA sentence (or with its
// $GNGGA lines ended by LF alone), as the telemetry node then sends nothing;
// once, when a second holds more than the line carries in a second (the
// rest is dropped); and once, when a capture played once has run out.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/fifo.h"
#include "sim/base/scheduler.h"
#include "sim/bus/byte_source.h"
#include "sim/bus/serial.h"
#include "sim/devices/gps_order.h"
#include "sim/devices/nmea.h"

namespace sim {

// Degrees (north and east positive) and metres above mean sea level.
struct GeoPosition {
    double lat_deg = 47.37690;
    double lon_deg = 8.54170;
    double alt_m = 408.0;
};
// |lat| <= 90, |lon| <= 180, altitude -500 .. 50,000 m; std::invalid_argument otherwise.
void check_position(const GeoPosition&);
// A position in a saved state (the GPS receivers', the air's).
void save_position(StateWriter&, const GeoPosition&);
GeoPosition load_position(StateReader&);

// A balloon flight from `launch`: climb at a constant rate to the float
// altitude, float there for float_s, descend at a constant rate to the
// launch altitude and stay there. While airborne it drifts with the wind
// (m/s towards east and north).
struct Flight {
    GeoPosition launch;
    double climb_mps = 5.0;
    double float_alt_m = 30'000.0;
    double float_s = 1'800.0;
    double descent_mps = 5.0;
    double wind_east_mps = 0.0;
    double wind_north_mps = 0.0;
};
// Launch position as above; climb and descent rates 0 < r <= 100 m/s; float
// altitude from the launch altitude to 50,000 m; float time 0 .. 10 days;
// wind components within +-100 m/s.
void check_flight(const Flight&);

class Trajectory {
public:
    Trajectory() = default;  // fixed at the default position
    explicit Trajectory(const GeoPosition& fixed);
    explicit Trajectory(const Flight& flight);

    enum class Phase { Fixed, Climb, Float, Descent, Landed };
    struct State {
        GeoPosition position;
        double east_mps, north_mps, up_mps;
        Phase phase;
    };
    // t_s: seconds since the trajectory began (a flight: since launch).
    State at(double t_s) const;

    bool is_flight() const { return flight_.has_value(); }
    // The altitude of the ground under it: a flight's launch site, or the
    // fixed position itself (a receiver carried on the ground).
    double ground_alt_m() const { return flight_ ? flight_->launch.alt_m : fixed_.alt_m; }
    double climb_end_s() const;  // a fixed position: never (infinity)
    double float_end_s() const;
    double landing_s() const;

    void save_state(StateWriter& out) const;
    static Trajectory load_state(StateReader& in);

private:
    GeoPosition fixed_;
    std::optional<Flight> flight_;
};

// What the GPS receiver sends: the built-in receiver along a trajectory
// (a fixed position or a flight), a capture file (played once or over and
// over), a new pseudo-terminal, or a serial device. The settings read it from
// its text (parse_gps_source, sim/cli/settings.h).
struct GpsSource {
    enum class Kind { Model, Capture, Pty, Device };
    Kind kind = Kind::Model;
    Trajectory trajectory;                              // Model
    std::string path;                                   // Capture, Device
    bool loop = false;                                  // Capture
    std::optional<SentenceOrder> order = std::nullopt;  // Model: wins over GpsOptions::order
    std::string text = {};                              // as it was written, for messages
};

// Settings of the built-in receiver and the line.
struct GpsOptions {
    double baud = 9'600;  // 8N1
    // UTC date and time of day at power-up.
    int year = 2024, month = 6, day = 1;
    int hour = 12, minute = 0, second = 0;
    int no_time_s = 1;              // first seconds with an empty time field
    int no_fix_s = 5;               // first seconds without a fix (these include no_time_s)
    bool glonass_gsa = true;        // a second GNGSA for GLONASS; false: one GNGSA for both, NMEA 4.0 style
    bool millisecond_time = false;  // hhmmss.sss instead of hhmmss.ss
    double geoid_separation_m = 48.0;  // written in GGA; the same everywhere
    double position_noise_m = 0.0;     // wander of the reported fix around the trajectory (0: exact)
    // The sentences of each second and their order (GSA: all of them, GSV:
    // every satellite view); default rmc-first, as u-blox and Quectel send.
    SentenceOrder order = default_sentence_order();
};

class GpsReceiver : private EventTarget {
public:
    static constexpr double DEFAULT_BAUD = 9'600;

    using Options = GpsOptions;

    struct Sentence {
        Time start;        // start edge of its first character
        std::string text;  // as sent, line ending included (a capture's or pty/device's line as it came)
    };

    // Opens a capture and reads its first second: std::runtime_error with
    // the path and the system's reason if that fails (the recording's
    // content, like an image file, not host I/O of the run: it is read a
    // second at a time as it plays). A
    // pty or device source reads from `input`, opened by the host code
    // (open_gps_input); the other sources take none. Bad options, or an
    // input missing or given to a source without one: std::invalid_argument.
    GpsReceiver(Scheduler& clock, SerialSource& line, GpsSource source, Options options = {},
                Diagnostics* diag = nullptr, std::unique_ptr<ByteSource> input = nullptr);
    GpsReceiver(Scheduler& clock, SerialSource& line, GpsSource source, Diagnostics* diag)
        : GpsReceiver(clock, line, std::move(source), Options{}, diag) {}
    ~GpsReceiver();
    GpsReceiver(const GpsReceiver&) = delete;
    GpsReceiver& operator=(const GpsReceiver&) = delete;

    GpsSource::Kind kind() const { return source_.kind; }
    const Options& options() const { return opts_; }
    // The terminal side's path of a pty source ("/dev/pts/N"); empty otherwise.
    std::string pty_path() const;

    // Pty and device sources: reads what has arrived and puts it on the line
    // from `now` (or when the line is free) at the line rate. Reads no more
    // than the line carries in a second beyond what it still has to send, so
    // a fast writer is held back in its own buffers. Other sources: nothing.
    // A read error (a USB adapter pulled) throws std::runtime_error.
    void poll(Time now);

    // Unplugged: nothing reaches the line (the character on the wire
    // finishes; the rest of the second's text is dropped). The receiver
    // keeps running: plugging back resumes at the next top of a second with
    // the current second's output, fix kept; a capture skips the seconds
    // missed; a pty/device drops what arrived meanwhile.
    void unplug();
    void plug();
    bool plugged() const { return plugged_; }

    // Switch to the built-in receiver with this trajectory (a flight starts
    // now), from the next top of a second; a capture or pty is dropped.
    void set_position(const GeoPosition& position);
    void set_flight(const Flight& flight);
    void set_trajectory(const Trajectory& trajectory);

    // The built-in receiver's true position now; for other sources the
    // position of the last GGA with a fix that went out (nullopt before one).
    std::optional<GeoPosition> position() const { return position_at(clock_.now()); }
    // The same at time `t` (the built-in receiver's trajectory at any time;
    // for other sources, the last fix now).
    std::optional<GeoPosition> position_at(Time t) const;
    // The built-in receiver's trajectory (nullptr for other sources).
    const Trajectory* trajectory() const {
        return source_.kind == GpsSource::Kind::Model ? &source_.trajectory : nullptr;
    }
    bool has_fix() const;  // the built-in receiver reports a fix this second
    // A capture played once has run out: from the top of the second after its
    // last recorded one, with one Notice then.
    bool finished() const { return finished_; }

    // Sentences whose first character has gone out, in order.
    const std::vector<Sentence>& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }
    void keep_sent(bool keep) { keep_sent_ = keep; }  // off for long runs
    // Called when a sentence's first character goes out (pty/device: when
    // the line's LF goes out; `start` is still its first character's).
    std::function<void(const Sentence&)> on_sentence;

    // The UTC time of day at virtual time t, "hhmmss.ss".
    std::string utc_text(Time t) const;

    // The source (the built-in receiver's trajectory, a capture by the
    // groups read from it, which a load reads again from the same file),
    // the seconds and the sentences on their way, plugged or not, the last
    // fix. A pty or device source keeps the line it has begun; what its
    // input holds is outside the run (a load reads on from the new input).
    // A load into a receiver of another kind of source, or of another
    // capture file, is refused (StateError). sent() is a record: a load
    // empties it.
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);

private:
    enum Event : std::uint32_t { TOP_OF_SECOND, SENTENCE_BEGINS };
    struct Logged {
        EventId event = 0;
        Sentence sentence;
    };
    void on_event(std::uint32_t kind, std::uint64_t) override;
    void log_when_it_begins(Time at, Sentence s);
    void drop_logs();
    void schedule_tick();
    void tick();
    void send_group(const std::vector<std::string>& sentences, std::uint64_t dropped = 0);
    void open_capture();
    std::size_t second_bytes() const;
    std::optional<nmea::CaptureGroup> next_capture_group();  // nullopt at the end of the file
    void log_sentence(Sentence s);
    std::vector<std::string> model_second(std::int64_t k) const;
    void drop_source();
    void report(const std::string& message);  // Trace
    void notice(const std::string& message);  // Notice: for the person running the simulation
    void check_capture_gga();

    Scheduler& clock_;
    SerialSource& line_;
    GpsSource source_;
    Options opts_;
    Diagnostics* diag_;

    Time power_on_;
    std::int64_t next_second_ = 0;  // index of the next top of a second
    EventId tick_ = 0;
    Fifo<Logged> to_log_;  // sentences not yet begun, in time order: at most a second's
    bool plugged_ = true;
    bool finished_ = false;
    std::int64_t utc_day0_ = 0;  // days since 1970-01-01 at power-up
    int utc_sod0_ = 0;           // seconds of day at power-up

    Time trajectory_origin_ = 0;

    // The capture: the file, read a second ahead of the line.
    std::unique_ptr<std::istream> capture_file_;
    std::unique_ptr<nmea::CaptureReader> capture_;
    std::optional<nmea::CaptureGroup> capture_ahead_;
    std::int64_t capture_base_ = 0;    // receiver second at which group 0 plays
    std::uint64_t capture_reads_ = 0;  // next_capture_group() calls since the capture was opened
    bool overrun_reported_ = false;

    std::unique_ptr<ByteSource> input_;  // pty and device sources
    std::string pending_line_;
    Time pending_line_start_ = 0;

    std::optional<GeoPosition> last_fix_;
    std::vector<Sentence> sent_;
    bool keep_sent_ = true;
};

}  // namespace sim
