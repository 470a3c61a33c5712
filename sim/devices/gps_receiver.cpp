/*
 * Puts the NMEA text of a GPS receiver on a simulated serial line, from a computed flight, a
 * recorded capture or a host pty or device. For the first two, tick() runs at the top of each
 * second since power-on and hands that second's sentences to send_group(); for a host input,
 * poll() passes bytes on at line pace. Both ways lead through log_when_it_begins(), a queue of
 * events whose order must match to_log_, into log_sentence(). Trajectory turns seconds since
 * launch into position and speed, in closed form. save_state() and load_state() must read and
 * write the same fields in the same order.
 */
#include "sim/devices/gps_receiver.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "sim/base/format.h"
#include "sim/base/state.h"

namespace sim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double EARTH_RADIUS_M = 6'371'008.8;  // mean radius: plenty for a drift of some km
// A knot is 1852 m per hour, so 10 m/s is 19.438 knots.
constexpr double KNOTS_PER_MPS = 3600.0 / 1852.0;
constexpr double KMH_PER_MPS = 3.6;
// Time counts picoseconds: dividing by this gives the seconds the trajectory and the line
// arithmetic work in.
constexpr double PS_PER_S = 1e12;

// The sky: 24 satellites per constellation on evenly spaced phases of one
// orbit period, elevation 95 sin(phase) - 20 degrees. About ten of each are
// above the 5-degree mask at any time, as from an open field at mid latitude.
// Not an almanac: the same sky everywhere, moving at the real pace.
constexpr int SATS_PER_SYSTEM = 24;
// 95 sin(phase) - 20 reaches 5 where sin(phase) is 0.263, from about 15 to 165 degrees of phase:
// 150 of 360 degrees, or ten of 24 satellites.
constexpr double ELEVATION_MASK_DEG = 5.0;
constexpr double USE_MIN_ELEVATION_DEG = 10.0;
// At 10 degrees elevation the model gives 21 with a jitter of 2 either way, so a low satellite can
// fall to 19 and drop out of the solution for a second.
constexpr int USE_MIN_CNO = 20;
// Caps the satellites used per constellation, and is also the fixed number of ID slots in a GSA
// sentence.
constexpr int MAX_GSA_SATS = 12;
constexpr int SATS_PER_GSV = 4;
// Indexed by the same i as the orbit phases in model_second(), so it needs exactly SATS_PER_SYSTEM
// entries. The numbers have gaps (4 and 23 are left out); GLONASS IDs run without any.
constexpr std::array<int, SATS_PER_SYSTEM> GPS_PRNS = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                       14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26};
constexpr int GLONASS_FIRST_ID = 65;  // NMEA numbers GLONASS slots 1..24 as 65..88

// What sets one constellation apart in model_second(): its sentence labels and its motion.
struct System {
    const char* gsv_talker;
    int gsa_system_id;  // NMEA 4.10 GNSS system ID in GSA
    double period_s;    // orbit period
    // In radians, added to each satellite's phase so that the two constellations do not rise and
    // set together.
    double phase0;
};
// 43,082 s is 11 h 58 min 2 s, half a sidereal day; GLONASS orbits in 11 h 15 min 44 s.
constexpr System GPS{"GP", 1, 43'082.0, 0.3};
constexpr System GLONASS{"GL", 2, 40'544.0, 1.9};

// Rounds to the nearest picosecond instead of cutting off: one 10-bit character at 9600 baud
// becomes 1,041,666,667 ps. Callers pass durations of zero or more.
Time seconds_to_time(double s) { return static_cast<Time>(std::llround(s * PS_PER_S)); }

// Keeps no state: the same input gives the same number, so a second computed again, or after a
// snapshot is loaded, comes out the same.
std::uint64_t mix(std::uint64_t x) {  // splitmix64: reproducible jitter
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, so January and February belong to the year before. 1970-01-01 becomes year 1969,
// day 306 of it, day 135,080 of era 4: 584,388 + 135,080 - 719,468 = 0. The day is not checked
// against the month; an excess runs on into the next one.
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    // An era is 400 years, or 146,097 days. The -399 makes the division round down for negative
    // years, where C++ rounds toward zero.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // (153 mp + 2) / 5 is the number of days before month mp, March being 0: 0 for March, 31 for
    // April, 61 for May.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), through the same eras and March-based years.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<int>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146,096, that is
    // (146,096 - 100 + 4 - 1) / 365 = 399; a plain division would give year 400, which does not
    // exist in an era.
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that follows their March-based one.
    y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

// The format must hold exactly one conversion, for a double; text beyond 127 characters is cut
// off.
std::string fmt(const char* f, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}
std::string fmt_int(const char* f, int v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Empty fields keep their commas, since an NMEA field is known by its position. Neither '$' nor
// checksum is added here.
std::string join(const std::vector<std::string>& fields) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) s += ',';
        s += fields[i];
    }
    return s;
}

// Both bounds are allowed values. The isfinite() test is needed for NaN, which compares false with
// either bound and would otherwise pass.
void check_range(const char* what, double v, double lo, double hi, const char* unit) {
    if (!std::isfinite(v) || v < lo || v > hi) {
        std::ostringstream m;
        m << what << ' ' << v << " is outside " << lo << " .. " << hi << ' ' << unit;
        throw std::invalid_argument(m.str());
    }
}

GeoPosition moved(const GeoPosition& p, double east_m, double north_m) {
    GeoPosition q = p;
    q.lat_deg = std::clamp(p.lat_deg + north_m / EARTH_RADIUS_M * 180.0 / PI, -90.0, 90.0);
    // Meridians meet at the poles, where the cosine goes to 0; the floor keeps the division below
    // finite.
    const double c = std::max(std::cos(p.lat_deg * PI / 180.0), 1e-6);
    // The 540 and the -180 wrap the result into -180 up to, but not including, 180: 179.9 + 0.2
    // gives 720.1, then 0.1, then -179.9.
    q.lon_deg = std::fmod(p.lon_deg + east_m / (EARTH_RADIUS_M * c) * 180.0 / PI + 540.0, 360.0) - 180.0;
    return q;
}

// One satellite above the mask in one second, as GSV lists it. An untracked one is still listed,
// with its signal field empty.
struct Sat {
    int id;
    int el, az;
    int cno;  // -1: not tracked
    bool used;
};

// Reads errno when called, so call it straight after the operation that failed, before another
// call can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// ---------------------------------------------------------------- trajectory --

void check_position(const GeoPosition& p) {
    check_range("latitude", p.lat_deg, -90, 90, "degrees");
    check_range("longitude", p.lon_deg, -180, 180, "degrees");
    check_range("altitude", p.alt_m, -500, 50'000, "m");
}

// The launch point goes first because its altitude is the lower bound for the float altitude.
void check_flight(const Flight& f) {
    check_position(f.launch);
    // Written as a negation so that NaN fails too. Zero needs this test of its own: check_range()
    // accepts its lower bound, and climb_end_s() divides by the rate.
    if (!(f.climb_mps > 0))
        throw std::invalid_argument(fmt("climb rate %g m/s must be above 0", f.climb_mps));
    check_range("climb rate", f.climb_mps, 0, 100, "m/s");
    // Float altitude may equal launch altitude: climb and descent then take no time, and the
    // flight is all float.
    check_range("float altitude", f.float_alt_m, f.launch.alt_m, 50'000, "m");
    check_range("float time", f.float_s, 0, 864'000, "s");
    if (!(f.descent_mps > 0))
        throw std::invalid_argument(fmt("descent rate %g m/s must be above 0", f.descent_mps));
    check_range("descent rate", f.descent_mps, 0, 100, "m/s");
    check_range("east wind", f.wind_east_mps, -100, 100, "m/s");
    check_range("north wind", f.wind_north_mps, -100, 100, "m/s");
}

// Both constructors throw std::invalid_argument for values out of range, so a Trajectory that
// exists has passed its checks; load_state() builds on that.
Trajectory::Trajectory(const GeoPosition& fixed) : fixed_(fixed) { check_position(fixed); }

Trajectory::Trajectory(const Flight& flight) : fixed_(flight.launch), flight_(flight) {
    check_flight(flight);
}

// Seconds after launch. From 100 m to 30,100 m at 5 m/s the climb ends at 6000 s. A fixed position
// has no phases, and infinity says they do not end.
double Trajectory::climb_end_s() const {
    if (!flight_) return std::numeric_limits<double>::infinity();
    return (flight_->float_alt_m - flight_->launch.alt_m) / flight_->climb_mps;
}
double Trajectory::float_end_s() const { return climb_end_s() + (flight_ ? flight_->float_s : 0.0); }
// The descent goes back down to the launch altitude, not to the ground at the landing point. With
// a climb ending at 6000 s, 600 s of float and 30,000 m at 10 m/s, landing is at 9600 s.
double Trajectory::landing_s() const {
    if (!flight_) return std::numeric_limits<double>::infinity();
    return float_end_s() + (flight_->float_alt_m - flight_->launch.alt_m) / flight_->descent_mps;
}

// Works out the state from t alone, with no step-by-step sum, so times can be asked for in any
// order and give the same answer each time.
Trajectory::State Trajectory::at(double t_s) const {
    if (!flight_) return State{fixed_, 0, 0, 0, Phase::Fixed};
    const Flight& f = *flight_;
    // Times before launch count as the moment of launch.
    const double t = std::max(t_s, 0.0);
    // Starts from a landed state at launch altitude with the wind's speed; the branches below
    // change what differs in their phase.
    State s{f.launch, f.wind_east_mps, f.wind_north_mps, 0, Phase::Landed};
    if (t < climb_end_s()) {
        s.position.alt_m = f.launch.alt_m + f.climb_mps * t;
        s.up_mps = f.climb_mps;
        s.phase = Phase::Climb;
    } else if (t < float_end_s()) {
        s.position.alt_m = f.float_alt_m;
        s.phase = Phase::Float;
    } else if (t < landing_s()) {
        s.position.alt_m = f.float_alt_m - f.descent_mps * (t - float_end_s());
        s.up_mps = -f.descent_mps;
        s.phase = Phase::Descent;
    } else {
        // On the ground the wind no longer carries it. Without this, the landed receiver would
        // report a speed while its position stands still.
        s.east_mps = s.north_mps = 0;
    }
    // The wind drifts it from launch to landing, float included, and the drift is held at its
    // landing value afterwards.
    const double airborne = std::min(t, landing_s());
    const GeoPosition p = moved(f.launch, f.wind_east_mps * airborne, f.wind_north_mps * airborne);
    // Latitude and longitude are copied one by one because p still has the launch altitude, which
    // would overwrite the one set by the phase.
    s.position.lat_deg = p.lat_deg;
    s.position.lon_deg = p.lon_deg;
    return s;
}

// ------------------------------------------------------------------ receiver --

GpsReceiver::GpsReceiver(Scheduler& clock, SerialSource& line, GpsSource source, Options options,
                         Diagnostics* diag, std::unique_ptr<ByteSource> input)
    : clock_(clock),
      line_(line),
      source_(std::move(source)),
      opts_(options),
      diag_(diag),
      input_(std::move(input)) {
    clock_.enroll(*this);
    const bool reads_host = source_.kind == GpsSource::Kind::Pty || source_.kind == GpsSource::Kind::Device;
    if (reads_host && !input_)
        throw std::invalid_argument(
            "a pty or serial device source needs its input opened (make_gps_receiver)");
    if (!reads_host && input_)
        throw std::invalid_argument("only a pty or serial device source reads from a host input");
    check_format(SerialFormat{opts_.baud, 8, 'N', 1});
    // These are 100 years, so the two-digit year that RMC carries stands for just one of them.
    check_range("UTC year", opts_.year, 1980, 2079, "");
    // Tests the date by converting it to days and back: 2023-02-30 comes back as 2023-03-02,
    // differs, and is refused.
    utc_day0_ = days_from_civil(opts_.year, opts_.month, opts_.day);
    int y, m, d;
    civil_from_days(utc_day0_, y, m, d);
    if (y != opts_.year || m != opts_.month || d != opts_.day || opts_.month < 1 || opts_.month > 12)
        throw std::invalid_argument(fmt_int("UTC date %d", opts_.year) + fmt_int("-%02d", opts_.month) +
                                    fmt_int("-%02d does not exist", opts_.day));
    check_range("UTC hour", opts_.hour, 0, 23, "");
    check_range("UTC minute", opts_.minute, 0, 59, "");
    check_range("UTC second", opts_.second, 0, 59, "");
    check_range("seconds without time", opts_.no_time_s, 0, 3600, "s");
    // A fix cannot come before the time is known. This also keeps acquire_s in model_second(),
    // used there as a divisor, at 1 or more.
    check_range("seconds without a fix", opts_.no_fix_s, opts_.no_time_s, 3600, "s");
    check_range("geoid separation", opts_.geoid_separation_m, -200, 200, "m");
    check_range("position noise", opts_.position_noise_m, 0, 1000, "m");
    // An order given with the source wins over the one in the options, and the winner is the one
    // checked.
    if (source_.order) opts_.order = *source_.order;
    check_sentence_order(opts_.order);
    utc_sod0_ = opts_.hour * 3600 + opts_.minute * 60 + opts_.second;
    // Second k of the receiver begins at power_on_ + k s. The trajectory's origin is kept apart
    // because set_trajectory() moves it while UTC runs on.
    power_on_ = clock_.now();
    trajectory_origin_ = power_on_;

    switch (source_.kind) {
        case GpsSource::Kind::Model:
            break;
        case GpsSource::Kind::Capture: {
            const std::string& p = source_.path;
            // A POSIX system can open a directory for reading and fail at the first read, so it is
            // ruled out here, where the message can be clear.
            struct stat st {};
            if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw std::runtime_error("GPS capture '" + p + "' is a directory");
            open_capture();
            // One group is kept read ahead. An empty capture shows at construction, and tick() can
            // tell that the recording is over.
            capture_ahead_ = next_capture_group();
            if (!capture_ahead_) throw std::runtime_error("GPS capture '" + p + "' is empty");
            break;
        }
        case GpsSource::Kind::Pty:
        case GpsSource::Kind::Device:
            break;  // poll() reads what arrives
    }
    if (source_.kind == GpsSource::Kind::Model || source_.kind == GpsSource::Kind::Capture) schedule_tick();
}

// Pending events name this object as their target, so they are cancelled before it goes.
GpsReceiver::~GpsReceiver() {
    clock_.cancel(tick_);
    drop_logs();
}

// Empty for the other kinds of source, and once drop_source() has closed the input.
std::string GpsReceiver::pty_path() const {
    return source_.kind == GpsSource::Kind::Pty && input_ ? input_->describe() : std::string();
}

// For routine events, on the trace channel; notice() is for what the person running it should see.
// Both are silent without a diagnostics object.
void GpsReceiver::report(const std::string& message) {
    if (diag_) diag_->report(Channel::Trace, "GPS", message);
}

void GpsReceiver::notice(const std::string& message) {
    if (diag_) diag_->report(Channel::Notice, "GPS", message);
}

// Veltrane, the telemetry node, hunts "$GNGGA," and ends the body at CR: a
// capture without such a line gives it nothing to send, which looks like a
// broken link unless the person running it is told why.
void GpsReceiver::check_capture_gga() {
    bool gn = false, gn_cr_lf = false;
    std::vector<std::string> others;  // GGA sentences of other talkers
    // The whole file, a second at a time (the one being played is not touched).
    std::ifstream in(source_.path, std::ios::binary);
    // Has the same byte limit per second as the reader that plays the file, so both split it
    // alike.
    nmea::CaptureReader reader(in, second_bytes());
    while (auto g = reader.next()) {
        for (const std::string& line : g->sentences) {
            const std::string_view a = nmea::address(line);
            // Five characters are a two-letter talker and a three-letter type; other addresses
            // cannot be a standard GGA.
            if (a.size() != 5 || a.substr(2) != "GGA") continue;
            if (a == "GNGGA") {
                gn = true;
                // One $GNGGA line ending in CR LF is enough, so a capture with mixed line ends
                // gives no notice.
                gn_cr_lf = gn_cr_lf || (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
            } else if (std::find(others.begin(), others.end(), "$" + std::string(a)) == others.end()) {
                others.push_back("$" + std::string(a));
            }
        }
    }
    const std::string what = "capture '" + source_.path + "' ";
    if (!gn) {
        std::string talkers;
        for (const std::string& t : others) talkers += (talkers.empty() ? "" : ", ") + t;
        notice(what +
               "has no $GNGGA sentence: the telemetry node (Veltrane, which waits for \"$GNGGA,\") will "
               "send nothing from it; " +
               (talkers.empty() ? "it has no GGA sentence at all" : "its GGA sentences are " + talkers));
    } else if (!gn_cr_lf) {
        notice(what +
               "ends its $GNGGA lines with LF alone: the telemetry node (Veltrane, which ends a GGA body "
               "at CR) will send none of them");
    }
}

// The time of day as hhmmss.ss, or .sss with millisecond_time. It wraps at midnight: started at
// 23:59:59, it reads 000001.50 after 2.5 s. Times before power-on read as power-on.
std::string GpsReceiver::utc_text(Time t) const {
    const Time since = t > power_on_ ? t - power_on_ : 0;
    const auto sod = static_cast<int>((utc_sod0_ + since / SEC) % 86'400);
    // UTC starts on a whole second at power-on, so the fraction is that of the time since then. It
    // is cut, not rounded, so it cannot show a full second.
    const Time frac = since % SEC;
    char buf[24];
    if (opts_.millisecond_time)
        std::snprintf(buf, sizeof buf, "%02d%02d%02d.%03d", sod / 3600, sod / 60 % 60, sod % 60,
                      static_cast<int>(frac / MS));
    else
        std::snprintf(buf, sizeof buf, "%02d%02d%02d.%02d", sod / 3600, sod / 60 % 60, sod % 60,
                      static_cast<int>(frac / (10 * MS)));
    return buf;
}

// Queues the entry and its event together. on_event() takes the front entry without comparing IDs,
// so calls must come in order of time.
void GpsReceiver::log_when_it_begins(Time at, Sentence s) {
    const EventId id = clock_.at(at, *this, SENTENCE_BEGINS);
    to_log_.push_back(Logged{id, std::move(s)});
}

// Cancels each event along with its entry: an event left behind would find the queue empty or take
// another sentence's entry.
void GpsReceiver::drop_logs() {
    while (!to_log_.empty()) {
        clock_.cancel(to_log_.front().event);
        to_log_.pop_front();
    }
}

void GpsReceiver::on_event(std::uint32_t kind, std::uint64_t) {
    if (kind == TOP_OF_SECOND) {
        tick();
        return;
    }
    // Scheduled in time order, so the one that begins is the oldest.
    Sentence s = std::move(to_log_.front().sentence);
    // Taken off the queue before it is logged, so an on_sentence handler that calls unplug() finds
    // only entries whose events are still to come.
    to_log_.pop_front();
    log_sentence(std::move(s));
}

// Counted from power-on, not from the last tick, so no error builds up over a long run.
void GpsReceiver::schedule_tick() {
    tick_ = clock_.at(power_on_ + static_cast<Time>(next_second_) * SEC, *this, TOP_OF_SECOND);
}

void GpsReceiver::tick() {
    // Zero means that no tick is pending. set_trajectory() looks at this to decide whether ticking
    // must be started again.
    tick_ = 0;
    const std::int64_t k = next_second_++;
    if (source_.kind == GpsSource::Kind::Model) {
        // While unplugged the seconds are still counted, so time and satellites are where they
        // should be when it is plugged in again.
        if (plugged_) {
            if (k == opts_.no_fix_s) report("fix at " + utc_text(clock_.now()));
            send_group(model_second(k));
        }
    } else if (source_.kind == GpsSource::Kind::Capture) {
        if (k == 0) check_capture_gga();
        if (!capture_ahead_) {
            // Played once, and its last recorded second went out in the one before.
            finished_ = true;
            // Returning without schedule_tick() ends the ticking; a later set_trajectory() can
            // resume it.
            notice("capture '" + source_.path + "' has run out: nothing more goes on the line (loop:" +
                   source_.path + " replays it over and over)");
            return;
        }
        // Plays the group that falls on second k and skips older ones. With groups at seconds 0, 1
        // and 4, seconds 2 and 3 send nothing, as in the recording.
        while (capture_ahead_ && capture_base_ + capture_ahead_->second <= k) {
            const nmea::CaptureGroup g = std::move(*capture_ahead_);
            capture_ahead_ = next_capture_group();
            if (capture_base_ + g.second == k && plugged_) send_group(g.sentences, g.dropped);
        }
        if (!capture_ahead_ && source_.loop) {
            // The next round starts with the coming second: if the last group went out at k = 4,
            // the base becomes 5 and a group numbered 0 plays at k = 5.
            capture_base_ = k + 1;
            open_capture();
            capture_ahead_ = next_capture_group();
        }
    } else {
        return;
    }
    schedule_tick();
}

// The bytes the line carries in a second: what a second of a capture may hold.
std::size_t GpsReceiver::second_bytes() const {
    // 8N1 takes 10 bits a character with its start and stop bits: 9600 baud carries 960 bytes.
    return static_cast<std::size_t>(opts_.baud / frame_bits(8, 'N', 1));
}

void GpsReceiver::open_capture() {
    const std::string& p = source_.path;
    auto file = std::make_unique<std::ifstream>(p, std::ios::binary);
    if (!*file) throw std::runtime_error(system_error("cannot open GPS capture '" + p + "'"));
    // The reader works on the stream it is given, so the file must outlive it. The old reader is
    // replaced here before its file is let go below; moving the unique_ptr leaves the stream
    // itself in place.
    capture_ = std::make_unique<nmea::CaptureReader>(*file, second_bytes());
    // Counts reads since this opening, so a looping capture starts again from 0 each round.
    capture_reads_ = 0;
    capture_file_ = std::move(file);
}

std::optional<nmea::CaptureGroup> GpsReceiver::next_capture_group() {
    if (!capture_) return std::nullopt;
    // Every read counts, including one that finds the end: load_state() repeats exactly this many
    // to reach the same place.
    ++capture_reads_;
    auto g = capture_->next();
    // Tells a read error from the end of the file, which would otherwise look the same and end the
    // capture quietly.
    if (capture_->bad())
        throw std::runtime_error(system_error("cannot read GPS capture '" + source_.path + "'"));
    return g;
}

void GpsReceiver::send_group(const std::vector<std::string>& sentences, std::uint64_t dropped) {
    const Time top = clock_.now();
    // At most a second of line time: what would end later is dropped, as a
    // receiver whose transmit buffer is full drops messages.
    const Time end = top + SEC;
    for (const std::string& s : sentences) {
        // Bytes still on the line from earlier push the start back, and that uses up part of this
        // second's room.
        const Time start = std::max(top, line_.busy_until());
        const Time s_end =
            start + seconds_to_time(static_cast<double>(s.size()) * frame_bits(8, 'N', 1) / opts_.baud);
        // A sentence is sent whole or left out. The loop goes on, so a shorter one after it may
        // still fit.
        if (s_end > end) {
            dropped += s.size();
            continue;
        }
        line_.send(s, opts_.baud, top);
        log_when_it_begins(start, Sentence{start, s});
    }
    // The count starts with what the capture reader had already left out of the group, so it
    // covers both kinds of loss.
    if (dropped != 0 && !overrun_reported_) {
        overrun_reported_ = true;
        notice(strprintf(
            "the second at %s holds more than a %.0f-baud line carries in a second (%zu bytes): "
            "%llu bytes dropped, and so is what any later second holds beyond that (said once)",
            utc_text(top).c_str(), opts_.baud, second_bytes(), static_cast<unsigned long long>(dropped)));
    }
}

// Runs when a sentence is logged, not when it is queued, so last_fix_ keeps step with the line.
void GpsReceiver::log_sentence(Sentence s) {
    if (auto p = nmea::parse_gga(s.text)) last_fix_ = GeoPosition{p->lat_deg, p->lon_deg, p->alt_m};
    if (on_sentence) on_sentence(s);
    // Moves the text away, so it must come after the handler has seen it.
    if (keep_sent_) sent_.push_back(std::move(s));
}

// Builds second k from k, the options and the trajectory, and changes nothing in the receiver.
// There are three stages: with no_time_s = 2 and no_fix_s = 5, seconds 0 and 1 have neither time
// nor satellites, 2 to 4 have time but no position, and from 5 on there is a fix.
std::vector<std::string> GpsReceiver::model_second(std::int64_t k) const {
    const Time top = power_on_ + static_cast<Time>(k) * SEC;
    const bool has_time = k >= opts_.no_time_s;
    const bool fix = k >= opts_.no_fix_s;
    const std::int64_t utc_s = (utc_day0_ * 86'400) + utc_sod0_ + k;

    std::string time, date;
    if (has_time) {
        time = utc_text(top);
        int y, m, d;
        // Taken from the running seconds, so the date moves on at midnight together with the time.
        civil_from_days(utc_s / 86'400, y, m, d);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d%02d%02d", d, m, y % 100);
        date = buf;
    }

    // Satellites in view, tracked and used.
    auto sky = [&](const System& sys, bool gps) {
        std::vector<Sat> sats;
        if (!has_time) return sats;  // still searching: nothing in view yet
        const double orbit = std::fmod(static_cast<double>(utc_s), sys.period_s) / sys.period_s * 2 * PI;
        int used = 0;
        for (int i = 0; i < SATS_PER_SYSTEM; ++i) {
            // 7 and 24 have no common factor, so each of the 24 phases is used once, while
            // satellites with neighbouring IDs stand 105 degrees apart.
            const double phase = sys.phase0 + 2 * PI * ((i * 7) % SATS_PER_SYSTEM) / SATS_PER_SYSTEM + orbit;
            const double el = 95.0 * std::sin(phase) - 20.0;
            if (el < ELEVATION_MASK_DEG) continue;
            const int id = gps ? GPS_PRNS[i] : GLONASS_FIRST_ID + i;
            const double az = std::fmod(i * 137.5 + orbit * 180.0 / PI, 360.0);
            const auto h = mix(static_cast<std::uint64_t>(id) * 1'000'003ULL + static_cast<std::uint64_t>(k));
            // Signal strength grows with elevation and jitters by up to 2 each second: 40 degrees
            // gives 30, so 28 to 32.
            int cno = static_cast<int>(std::lround(18.0 + 0.3 * el)) + static_cast<int>(h % 5) - 2;
            // While acquiring, satellites come in one after another.
            const int acquire_s = opts_.no_fix_s - opts_.no_time_s + 1;
            if (!fix &&
                static_cast<int>(mix(static_cast<std::uint64_t>(id)) % acquire_s) > k - opts_.no_time_s)
                cno = -1;
            // Satellites are taken in index order up to the cap, not by strength.
            const bool use = fix && el >= USE_MIN_ELEVATION_DEG && cno >= USE_MIN_CNO && used < MAX_GSA_SATS;
            used += use;
            sats.push_back(Sat{id, static_cast<int>(std::lround(el)), static_cast<int>(az) % 360, cno, use});
        }
        return sats;
    };
    const std::vector<Sat> gps = sky(GPS, true), glo = sky(GLONASS, false);
    auto used_ids = [](const std::vector<Sat>& sats) {
        std::vector<int> ids;
        for (const Sat& s : sats)
            if (s.used) ids.push_back(s.id);
        return ids;
    };
    const std::vector<int> gps_used = used_ids(gps), glo_used = used_ids(glo);
    const int n_used = static_cast<int>(gps_used.size() + glo_used.size());

    std::string hdop = "99.99", vdop = "99.99", pdop = "99.99";
    // More satellites give better precision figures: 10 used give HDOP 0.95, VDOP 1.45 and PDOP
    // 1.73, the root of the sum of their squares. The test for n_used keeps the division from
    // meeting 0.
    if (fix && n_used > 0) {
        const double h = 0.45 + 5.0 / n_used, v = 0.7 + 7.5 / n_used;
        hdop = fmt("%.2f", h);
        vdop = fmt("%.2f", v);
        pdop = fmt("%.2f", std::hypot(h, v));
    }

    std::vector<std::string> out;
    const Trajectory::State st =
        source_.trajectory.at(static_cast<double>(top - std::min(top, trajectory_origin_)) / PS_PER_S);
    GeoPosition p = st.position;
    // The noise goes on this copy of the position; position_at() returns the trajectory without
    // it.
    if (opts_.position_noise_m > 0) {
        auto wander = [&](std::uint64_t axis, double period) {
            // A start phase from 0 to 6.282 radians, just under a full turn and fixed per axis, so
            // the axes do not swing together.
            const double ph = static_cast<double>(mix(axis) % 6283) / 1000.0;
            return std::sin(2 * PI * static_cast<double>(k) / period + ph);
        };
        // Two slow sines with weights that add up to 1: the offset stays within position_noise_m
        // on each axis, and within 1.5 times that in height, moving smoothly as a real fix does.
        // The periods are different primes, so the pattern takes long to repeat.
        const double e = opts_.position_noise_m * (0.6 * wander(1, 97) + 0.4 * wander(2, 23));
        const double n = opts_.position_noise_m * (0.6 * wander(3, 89) + 0.4 * wander(4, 29));
        p = moved(p, e, n);
        p.alt_m += 1.5 * opts_.position_noise_m * (0.6 * wander(5, 101) + 0.4 * wander(6, 31));
    }
    const nmea::Coordinate lat = nmea::format_latitude(p.lat_deg), lon = nmea::format_longitude(p.lon_deg);

    // Speed over ground and course: a course only while moving, as
    // receivers leave it empty when it would be noise.
    const double speed = std::hypot(st.east_mps, st.north_mps);
    std::string course;
    // atan2(east, north) gives degrees clockwise from north. Motion due west is -90, which the 360
    // turns into 270.
    if (speed > 0.05)
        course = fmt("%.2f", std::fmod(std::atan2(st.east_mps, st.north_mps) * 180.0 / PI + 360.0, 360.0));
    const std::string ns(1, lat.hemisphere), ew(1, lon.hemisphere);

    std::string gga, rmc, vtg, gll;
    if (fix) {
        gga = nmea::sentence(
            join({"GNGGA", time, lat.value, ns, lon.value, ew, "1", fmt_int("%02d", n_used), hdop,
                  fmt("%.1f", p.alt_m), "M", fmt("%.1f", opts_.geoid_separation_m), "M", "", ""}));
        rmc = nmea::sentence(join({"GNRMC", time, "A", lat.value, ns, lon.value, ew,
                                   fmt("%.3f", speed * KNOTS_PER_MPS), course, date, "", "", "A", "V"}));
        // Course true, T; course magnetic (no declination model: empty), M;
        // speed in knots, N; in km/h, K; mode.
        vtg = nmea::sentence(join({"GNVTG", course, "T", "", "M", fmt("%.3f", speed * KNOTS_PER_MPS), "N",
                                   fmt("%.3f", speed * KMH_PER_MPS), "K", "A"}));
        gll = nmea::sentence(join({"GNGLL", lat.value, ns, lon.value, ew, time, "A", "A"}));
    } else {
        // Without a fix each sentence keeps the same number of fields as with one, so a parser
        // that counts commas finds status and mode in their usual places.
        gga =
            nmea::sentence(join({"GNGGA", time, "", "", "", "", "0", "00", "99.99", "", "", "", "", "", ""}));
        rmc = nmea::sentence(join({"GNRMC", time, "V", "", "", "", "", "", "", date, "", "", "N", "V"}));
        vtg = nmea::sentence(join({"GNVTG", "", "T", "", "M", "", "N", "", "K", "N"}));
        gll = nmea::sentence(join({"GNGLL", "", "", "", "", time, "V", "N"}));
    }

    std::vector<std::string> gsa_sentences;
    // Writes all twelve ID slots, empty where there is no satellite, so that the DOP values after
    // them stay in place. Mode 3 is a 3D fix, 1 is none.
    auto gsa = [&](const std::vector<int>& ids, int system_id) {
        std::vector<std::string> f{"GNGSA", "A", fix ? "3" : "1"};
        for (int i = 0; i < MAX_GSA_SATS; ++i)
            f.push_back(i < static_cast<int>(ids.size()) ? fmt_int("%02d", ids[static_cast<std::size_t>(i)])
                                                         : "");
        f.push_back(pdop);
        f.push_back(hdop);
        f.push_back(vdop);
        // Zero stands for the older form without this field, used when one sentence covers both
        // constellations.
        if (system_id) f.push_back(fmt_int("%d", system_id));
        gsa_sentences.push_back(nmea::sentence(join(f)));
    };
    if (opts_.glonass_gsa) {
        gsa(gps_used, GPS.gsa_system_id);
        gsa(glo_used, GLONASS.gsa_system_id);
    } else {
        std::vector<int> both = gps_used;
        both.insert(both.end(), glo_used.begin(), glo_used.end());
        gsa(both, 0);
    }

    std::vector<std::string> gsv_sentences;
    auto gsv = [&](const std::vector<Sat>& sats, const System& sys) {
        const int n = static_cast<int>(sats.size());
        // Rounds up, with at least one message, so a constellation with nothing in view still
        // reports 00. Ten satellites make 3 messages, the last with two.
        const int msgs = std::max(1, (n + SATS_PER_GSV - 1) / SATS_PER_GSV);
        for (int m = 0; m < msgs; ++m) {
            std::vector<std::string> f{std::string(sys.gsv_talker) + "GSV", fmt_int("%d", msgs),
                                       fmt_int("%d", m + 1), fmt_int("%02d", n)};
            for (int i = m * SATS_PER_GSV; i < std::min(n, (m + 1) * SATS_PER_GSV); ++i) {
                const Sat& s = sats[static_cast<std::size_t>(i)];
                f.push_back(fmt_int("%02d", s.id));
                f.push_back(fmt_int("%02d", s.el));
                f.push_back(fmt_int("%03d", s.az));
                f.push_back(s.cno >= 0 ? fmt_int("%02d", s.cno) : "");
            }
            f.push_back("1");  // signal: L1 C/A, L1OF
            gsv_sentences.push_back(nmea::sentence(join(f)));
        }
    };
    gsv(gps, GPS);
    gsv(glo, GLONASS);

    // Types missing from the order are built but not sent. GSA and GSV stand for their whole
    // groups, which stay together.
    for (SentenceType t : opts_.order) {
        switch (t) {
            case SentenceType::GGA:
                out.push_back(gga);
                break;
            case SentenceType::RMC:
                out.push_back(rmc);
                break;
            case SentenceType::VTG:
                out.push_back(vtg);
                break;
            case SentenceType::GSA:
                out.insert(out.end(), gsa_sentences.begin(), gsa_sentences.end());
                break;
            case SentenceType::GSV:
                out.insert(out.end(), gsv_sentences.begin(), gsv_sentences.end());
                break;
            case SentenceType::GLL:
                out.push_back(gll);
                break;
        }
    }

    // A second's text must leave the line before the next second begins:
    // a full transmit buffer drops what does not fit, satellite views first.
    const auto capacity = static_cast<std::size_t>(opts_.baud / frame_bits(8, 'N', 1));
    std::size_t total = 0;
    for (const auto& s : out) total += s.size();
    auto is_gsv = [](const std::string& s) { return nmea::address(s).substr(2) == "GSV"; };
    // Removes from the end, so the GLONASS views go before the GPS ones. Once no GSV is left the
    // loop stops, and send_group() drops whatever still does not fit.
    while (total > capacity) {
        const auto last_gsv = std::find_if(out.rbegin(), out.rend(), is_gsv);
        if (last_gsv == out.rend()) break;
        total -= last_gsv->size();
        // base() of a reverse iterator points one past its element; stepping on by one first makes
        // it point to the element found.
        out.erase(std::next(last_gsv).base());
    }
    return out;
}

// -------------------------------------------------------- scenario controls --

void GpsReceiver::unplug() {
    if (!plugged_) return;
    plugged_ = false;
    line_.cancel();
    drop_logs();
    pending_line_.clear();
    report("unplugged");
}

// Nothing needs starting again: ticks and polls went on, so output resumes with the next one.
void GpsReceiver::plug() {
    if (plugged_) return;
    plugged_ = true;
    report("plugged in");
}

// Lets go of whatever the old source had open, the reader before the file it reads. Ticks and log
// entries already queued are left alone.
void GpsReceiver::drop_source() {
    input_.reset();  // closes the pty or device: a writer on it sees a hang-up
    pending_line_.clear();
    capture_.reset();
    capture_file_.reset();
    capture_ahead_.reset();
    finished_ = false;
}

// The Trajectory is built and checked first, so a bad position throws before the receiver has
// changed.
void GpsReceiver::set_position(const GeoPosition& position) { set_trajectory(Trajectory(position)); }
void GpsReceiver::set_flight(const Flight& flight) { set_trajectory(Trajectory(flight)); }

void GpsReceiver::set_trajectory(const Trajectory& trajectory) {
    if (source_.kind != GpsSource::Kind::Model) drop_source();
    source_.kind = GpsSource::Kind::Model;
    source_.trajectory = trajectory;
    source_.path.clear();
    // The new flight launches now, whatever the time since power-on.
    trajectory_origin_ = clock_.now();
    // No tick is pending after a host source or a capture that has run out. Resumes on the next
    // whole second since power-on: 12.3 s gives second 13, exactly 12 s gives 12.
    if (!tick_) {
        const Time since = clock_.now() - power_on_;
        next_second_ = static_cast<std::int64_t>((since + SEC - 1) / SEC);
        schedule_tick();
    }
}

// For the model, t may be any time. For other sources t plays no part: the answer is the last
// position logged from a GGA, if there was one.
std::optional<GeoPosition> GpsReceiver::position_at(Time t) const {
    if (source_.kind != GpsSource::Kind::Model) return last_fix_;
    return source_.trajectory.at(static_cast<double>(t - std::min(t, trajectory_origin_)) / PS_PER_S)
        .position;
}

// Speaks for the model alone; a capture or host source gives false even when its sentences carry a
// fix.
bool GpsReceiver::has_fix() const {
    if (source_.kind != GpsSource::Kind::Model) return false;
    return static_cast<std::int64_t>((clock_.now() - power_on_) / SEC) >= opts_.no_fix_s;
}

// ------------------------------------------------------ pty / serial device --

void GpsReceiver::poll(Time now) {
    if (!input_) return;
    const Time t = std::max(now, clock_.now());
    const double char_s = frame_bits(8, 'N', 1) / opts_.baud;
    const auto backlog_max = static_cast<std::size_t>(opts_.baud / frame_bits(8, 'N', 1));
    std::uint8_t buf[4096];
    int unplugged_reads = 16;  // what arrives while unplugged is dropped, a bounded amount per call
    while (true) {
        const Time first = std::max(t, line_.busy_until());
        // The bytes still waiting on the line, from the time it stays busy. At 9600 baud the limit
        // is 960: with 900 waiting, at most 60 more are read.
        const auto backlog = static_cast<std::size_t>(static_cast<double>(first - t) / PS_PER_S / char_s);
        std::size_t want = sizeof buf;
        if (plugged_) {
            if (backlog >= backlog_max) return;  // let the writer wait in its own buffers
            want = std::min(want, backlog_max - backlog);
        }
        const std::size_t n = input_->read_available(buf, want);
        if (n == 0) return;  // nothing more now
        if (!plugged_) {
            // Sixteen reads of up to 4096 bytes, so a writer that does not stop cannot hold the
            // call here.
            if (--unplugged_reads == 0) return;
            continue;
        }
        line_.send(buf, n, opts_.baud, t);
        // The log: one entry per line, when its LF goes out.
        for (std::size_t j = 0; j < n; ++j) {
            // Byte j of this read starts j character times after the first. A line may be spread
            // over several reads or calls, so its start time is kept in pending_line_start_.
            const Time at = first + seconds_to_time(static_cast<double>(j) * char_s);
            if (pending_line_.empty()) pending_line_start_ = at;
            pending_line_ += static_cast<char>(buf[j]);
            if (buf[j] == '\n') {
                Sentence s{pending_line_start_, std::move(pending_line_)};
                pending_line_.clear();
                log_when_it_begins(at, std::move(s));
            }
        }
    }
}

// ------------------------------------------------------------- state --

void save_position(StateWriter& out, const GeoPosition& p) {
    out.f64(p.lat_deg);
    out.f64(p.lon_deg);
    out.f64(p.alt_m);
}

GeoPosition load_position(StateReader& in) {
    GeoPosition p;
    p.lat_deg = in.f64();
    p.lon_deg = in.f64();
    p.alt_m = in.f64();
    return p;
}

// The flag in front says which of the two forms follows. The order of the rates must match the
// list in load_state().
void Trajectory::save_state(StateWriter& out) const {
    out.boolean(flight_.has_value());
    if (!flight_) return save_position(out, fixed_);
    save_position(out, flight_->launch);
    for (double v : {flight_->climb_mps, flight_->float_alt_m, flight_->float_s, flight_->descent_mps,
                     flight_->wind_east_mps, flight_->wind_north_mps})
        out.f64(v);
}

// The constructors check the loaded values as they check any others; what they refuse is reported
// as a bad snapshot, not as a bad argument.
Trajectory Trajectory::load_state(StateReader& in) {
    try {
        if (!in.boolean()) return Trajectory(load_position(in));
        Flight f;
        f.launch = load_position(in);
        for (double* v :
             {&f.climb_mps, &f.float_alt_m, &f.float_s, &f.descent_mps, &f.wind_east_mps, &f.wind_north_mps})
            *v = in.f64();
        return Trajectory(f);
    } catch (const std::invalid_argument& e) {
        in.fail(std::string("a trajectory out of range: ") + e.what());
    }
}

// The options are not written: baud rate, UTC start and sentence order come from the receiver that
// loads. For a capture, the number of reads stands for the place in the file.
void GpsReceiver::save_state(StateWriter& out) const {
    out.begin("GPS");
    out.u32(static_cast<std::uint32_t>(source_.kind));
    if (source_.kind == GpsSource::Kind::Model) source_.trajectory.save_state(out);
    out.str(source_.path);
    out.u64(power_on_);
    out.i64(next_second_);
    out.u64(tick_);
    out.u64(to_log_.size());
    for (std::size_t i = 0; i < to_log_.size(); ++i) {
        out.u64(to_log_[i].event);
        out.u64(to_log_[i].sentence.start);
        out.str(to_log_[i].sentence.text);
    }
    for (bool v : {plugged_, finished_, overrun_reported_}) out.boolean(v);
    out.u64(trajectory_origin_);
    out.i64(capture_base_);
    out.u64(capture_ ? capture_reads_ : 0);
    out.boolean(capture_ahead_.has_value());
    out.str(pending_line_);
    out.u64(pending_line_start_);
    out.boolean(last_fix_.has_value());
    // Written even without a fix, so the layout does not depend on the flag.
    save_position(out, last_fix_.value_or(GeoPosition{}));
    out.end();
}

void GpsReceiver::load_state(StateReader& in) {
    in.begin("GPS");
    const std::uint32_t kind = in.u32();
    // Checked before the cast, so that no value outside the enumeration gets into source_.kind.
    if (kind > static_cast<std::uint32_t>(GpsSource::Kind::Device))
        in.fail("a GPS source that does not exist");
    const auto k = static_cast<GpsSource::Kind>(kind);
    const bool host = source_.kind == GpsSource::Kind::Pty || source_.kind == GpsSource::Kind::Device;
    // A built-in receiver may have taken over from any source (a trajectory
    // set during the run); otherwise the source is the one this run has.
    if (k != GpsSource::Kind::Model && k != source_.kind)
        in.mismatch("saved from a GPS receiver with another kind of source");
    std::optional<Trajectory> trajectory;
    if (k == GpsSource::Kind::Model) trajectory = Trajectory::load_state(in);
    const std::string path = in.str();
    if (k == GpsSource::Kind::Capture && path != source_.path)
        in.mismatch("saved from a GPS receiver playing the capture '" + path + "', not '" + source_.path +
                    "'");
    const Time power_on = in.u64();
    const std::int64_t next_second = in.i64();
    const EventId tick = in.u64();
    // The ids are the saved scheduler's: nothing here is cancelled (the
    // scheduler's own load replaced every pending event).
    to_log_.clear();
    for (std::uint64_t i = 0, n = in.count(8 + 8 + 8); i < n; ++i) {
        Logged l;
        l.event = in.u64();
        l.sentence.start = in.u64();
        l.sentence.text = in.str();
        to_log_.push_back(std::move(l));
    }
    for (bool* v : {&plugged_, &finished_, &overrun_reported_}) *v = in.boolean();
    trajectory_origin_ = in.u64();
    const std::int64_t capture_base = in.i64();
    const std::uint64_t capture_reads = in.u64();
    const bool ahead = in.boolean();
    pending_line_ = in.str();
    pending_line_start_ = in.u64();
    const bool has_fix = in.boolean();
    const GeoPosition fix = load_position(in);
    in.end();

    if (k == GpsSource::Kind::Model) {
        // Does here what set_trajectory() did in the saved run. It also clears finished_ and
        // pending_line_, which loses nothing: in a receiver on the model they are already false
        // and empty.
        if (source_.kind != GpsSource::Kind::Model) drop_source();
        source_.kind = k;
        source_.trajectory = *trajectory;
        source_.path.clear();
    } else if (k == GpsSource::Kind::Capture) {
        // The file again, read to where the saved receiver had read it.
        open_capture();
        capture_ahead_.reset();
        // With two groups played the count is 3, as one more was read ahead. The last read leaves
        // that group in capture_ahead_, and whether there is one must agree with the snapshot.
        for (std::uint64_t i = 0; i < capture_reads; ++i) capture_ahead_ = next_capture_group();
        if (capture_ahead_.has_value() != ahead)
            throw StateError("snapshot does not match the GPS capture '" + source_.path +
                             "': it holds fewer seconds than were played");
    } else if (!host) {
        in.mismatch("saved from a GPS receiver with another kind of source");
    }
    power_on_ = power_on;
    next_second_ = next_second;
    // The ID belongs to the loaded scheduler, which holds the matching event, so no tick is
    // scheduled here.
    tick_ = tick;
    capture_base_ = capture_base;
    last_fix_ = has_fix ? std::optional<GeoPosition>(fix) : std::nullopt;
    // The sentences kept so far belong to the run before the load, and the snapshot does not carry
    // its own.
    sent_.clear();
}

}  // namespace sim
