/*
 * Writes received records to three kinds of log: a CSV row for each record, and GeoJSON and KML
 * documents that draw the usable fixes. The open functions refuse a path that may not be replaced,
 * then commit once, so the header or empty document is written before any record arrives. After
 * that add() takes records and commit() pushes them out and reports errors; the CSV log goes
 * through stdio, the track logs through a GrowingDocument they fill list by list. Date helpers
 * convert between civil dates, day numbers and flight seconds. Fix times pass through a clock kept
 * in the log, so records must be added in order.
 */
#include "flight_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "growing_document.h"
#include "record_text.h"

namespace groundstation {

namespace {

using nlohmann::json;

// Shortest text that reads back as the same double, as JSON writes it
// ("580.0", "48.1173"): the logs' positions equal the decoded ones exactly.
// Decoded fields are finite; anything else would be JSON's null.
void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    const std::string_view digits(text, static_cast<std::size_t>(end - text));
    out += digits;
    // A whole number such as 580 gets ".0" so that it still reads as a floating-point value; 1e+22
    // already shows it by its exponent.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string number(double v) {
    std::string text;
    append_number(text, v);
    return text;
}

template <typename T>
void append_json(std::string& out, const std::optional<T>& v) {
    // A missing value becomes null, so the key stays in the output. Floating-point types go
    // through append_number because std::to_string would cut them to six decimals.
    if (!v)
        out += "null";
    else if constexpr (std::is_floating_point_v<T>)
        append_number(out, *v);
    else
        out += std::to_string(*v);
}

// A missing value gives an empty CSV cell. This plain overload wins over the template below for
// doubles, which keeps their full precision.
std::string optional_number(const std::optional<double>& v) { return v ? number(*v) : std::string(); }
template <typename Integer>
std::string optional_number(const std::optional<Integer>& v) {
    return v ? std::to_string(*v) : std::string();
}

bool may_start(const std::string& path, bool overwrite, std::string& error) {
    struct stat st {};
    // A failed stat, usually because nothing exists there yet, counts as free to start; other
    // trouble with the path is left to the opening step.
    if (::stat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a folder";
        return false;
    }
    // An existing but empty file holds nothing to lose, so it may be used without the overwrite
    // option.
    if (st.st_size > 0 && !overwrite) {
        error = path + ": already holds a log (--overwrite replaces it)";
        return false;
    }
    return true;
}

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its
// quotes doubled. The text fields are escaped before (escape_bytes), so no
// control byte is in a row at all.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    // The text a,"b" becomes "a,""b""" here; unquoted, its comma would shift the columns after it.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

class CsvLog : public RecordLog {
public:
    // Takes ownership of the open file, which the destructor closes. The column order here is a
    // contract with add(): a new column needs a place in each of its three branches.
    CsvLog(std::string path, std::FILE* f) : path_(std::move(path)), file_(f) {
        std::fputs(
            "seq,received_utc,offset,kind,utc,fix_time,latitude,longitude,fix_quality,satellites,hdop,"
            "altitude_m,"
            "geoid_separation_m,checksum,flags,altimeter_m,raw\n",
            file_);
    }
    ~CsvLog() override { std::fclose(file_); }

    void add(const Record& r, std::chrono::system_clock::time_point arrived) override {
        // The first columns are common to all records. Each branch below must then fill utc to raw
        // with the same number of commas, or its rows no longer line up with the header.
        std::string row = std::to_string(r.seq) + "," + iso_utc(arrived) + "," + std::to_string(r.offset) +
                          "," + r.kind() + ",";
        if (const auto* g = r.gps()) {
            const Gga& f = g->gga;
            // The raw time is written whenever it was decoded, but only a trusted sentence may
            // reach fix_time, since that call also moves the log's clock. The doubled comma near
            // the end leaves altimeter_m empty.
            row += (f.utc_s ? format_utc(*f.utc_s) : "") + "," +
                   (f.trusted() && f.utc_s ? fix_time(*f.utc_s) : "") + "," + optional_number(f.lat_deg) +
                   "," + optional_number(f.lon_deg) + "," + optional_number(f.quality) + "," +
                   optional_number(f.satellites) + "," + optional_number(f.hdop) + "," +
                   optional_number(f.altitude_m) + "," + optional_number(f.geoid_separation_m) + "," +
                   checksum_name(f.checksum) + "," + csv_field(gps_flags(*g)) + ",," +
                   csv_field(escape_bytes(g->body));
        } else if (const auto* a = r.altimeter()) {
            // The run of commas leaves utc to flags empty, so the metres land under altimeter_m.
            // The branch for unknown bytes has one comma more and fills raw alone.
            row += ",,,,,,,,,,," + optional_number(a->metres) + "," + csv_field(escape_bytes(a->text));
        } else {
            row += ",,,,,,,,,,,," + csv_field(escape_bytes(r.unknown()->bytes));
        }
        row += "\n";
        // The whole row, whatever it holds: fputs would stop at a NUL byte.
        std::fwrite(row.data(), 1, row.size(), file_);
    }

    bool commit(std::string& error) override {
        // add() does not check its writes; a failure there sets the stream's error flag, which
        // ferror picks up here even if this flush succeeds.
        if (std::fflush(file_) != 0 || std::ferror(file_)) {
            error = path_ + ": cannot write it: " + std::strerror(errno);
            // The flag would otherwise stay set and fail each later commit, even once the file can
            // be written again.
            std::clearerr(file_);
            return false;
        }
        return true;
    }

    const std::string& path() const override { return path_; }

private:
    std::string path_;
    std::FILE* file_;
};

// Fixes only: the two logs below draw the track.
class TrackLog : public RecordLog {
public:
    TrackLog(std::string path, GrowingDocument::Frame frame,
             std::array<GrowingDocument::ListShape, GrowingDocument::LISTS> lists)
        : doc_(std::move(path), std::move(frame), std::move(lists)) {}

    void add(const Record& r, std::chrono::system_clock::time_point) override {
        const auto* g = r.gps();
        // The subclasses read latitude, longitude and quality without checking them, so this test
        // has to come before add_fix.
        if (!g || !g->gga.usable_fix()) return;
        // Called once per usable fix that has a time, so the clock moves in step with the track.
        add_fix(r.seq, g->gga, g->gga.utc_s ? fix_time(*g->gga.utc_s) : std::string());
    }
    bool commit(std::string& error) override { return doc_.commit(error); }
    bool commit_if_due(std::string& error, std::chrono::steady_clock::time_point now) override {
        // True means no failure, not that something was written: a commit that is not yet due also
        // gives true.
        return !doc_.due(now) || doc_.commit(error);
    }
    const std::string& path() const override { return doc_.path(); }

protected:
    // `when`: the fix's date and time, or "" when the GGA has no time.
    virtual void add_fix(std::uint64_t seq, const Gga& f, const std::string& when) = 0;
    GrowingDocument doc_;
};

// RFC 7946 wants two positions or more in a LineString, so the track
// feature appears with the second fix; it comes after the points, which
// keeps the separators simple.
class GeoJsonLog : public TrackLog {
public:
    // List numbers, used both in doc_.add and in the shown counts. In frame, piece p[i] stands
    // before list i and p[4] closes the document.
    static constexpr int POINTS = 0;
    static constexpr int TRACK = 1;

    // The 2 holds the track back until it has two positions. The last two lists are unused by this
    // format.
    explicit GeoJsonLog(std::string path)
        : TrackLog(std::move(path), frame, {GrowingDocument::ListShape{",\n", 0}, {",\n", 2}, {}, {}}) {}

private:
    static std::array<std::string, GrowingDocument::LISTS + 1> frame(const GrowingDocument::Counts& shown) {
        std::array<std::string, GrowingDocument::LISTS + 1> p;
        p[0] = "{\"type\":\"FeatureCollection\",\"features\":[\n";
        // The piece opens with a comma because the track follows the points. That is sound only
        // since each fix adds to both lists, so a shown track has points before it.
        if (shown[TRACK] > 0) {
            p[1] = ",\n{\"type\":\"Feature\",\"properties\":{\"name\":\"track\",\"fixes\":" +
                   std::to_string(shown[TRACK]) +
                   "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[\n";
            // Closes the coordinates, the geometry and the track feature, then the feature list
            // and the collection.
            p[4] = "\n]}}\n]}\n";
        } else {
            p[4] = "\n]}\n";
        }
        return p;
    }

    // The text nlohmann::json would give (its keys in order), written
    // directly: a fix costs one string, not a tree of objects.
    void add_fix(std::uint64_t seq, const Gga& f, const std::string& when) override {
        // GeoJSON puts longitude before latitude. The altitude is an optional third number, so it
        // is left out when unknown rather than written as null.
        std::string position = "[";
        append_number(position, *f.lon_deg);
        position += ',';
        append_number(position, *f.lat_deg);
        if (f.altitude_m) {
            position += ',';
            append_number(position, *f.altitude_m);
        }
        position += ']';
        std::string feature =
            "{\"geometry\":{\"coordinates\":" + position + ",\"type\":\"Point\"},\"properties\":{";
        feature += "\"altitude_m\":";
        append_json(feature, f.altitude_m);
        feature += ",\"fix_quality\":" + std::to_string(*f.quality) + ",\"geoid_separation_m\":";
        append_json(feature, f.geoid_separation_m);
        feature += ",\"hdop\":";
        append_json(feature, f.hdop);
        feature += ",\"satellites\":";
        append_json(feature, f.satellites);
        feature += ",\"seq\":" + std::to_string(seq) + ",\"time\":";
        // Quotes belong to the value, not the template: a missing time must be a bare null, not
        // the string "null".
        feature += when.empty() ? std::string("null") : "\"" + when + "\"";
        feature += ",\"utc\":";
        feature += f.utc_s ? "\"" + format_utc(*f.utc_s) + "\"" : std::string("null");
        feature += "},\"type\":\"Feature\"}";
        doc_.add(POINTS, std::move(feature));
        // The position was copied into the feature above, so it can be moved here, as its last
        // use.
        doc_.add(TRACK, std::move(position));
    }
};

// KML too wants two coordinates or more in a LineString, and so does the
// gx:Track here (its times and coordinates, one each per fix with a time,
// shown together). The placemarks come first and the tracks after them:
// the tracks are the short lists, the ones a commit moves (see
// GrowingDocument).
class KmlLog : public TrackLog {
public:
    // The numbers also set the order in the file: placemarks, the plain track, then the times and
    // coordinates of the timed track.
    static constexpr int POINTS = 0;
    static constexpr int TRACK = 1;
    static constexpr int WHENS = 2;
    static constexpr int COORDS = 3;

    explicit KmlLog(std::string path)
        : TrackLog(std::move(path), frame,
                   {GrowingDocument::ListShape{"\n", 0}, {"\n", 2}, {"\n", 2}, {"\n", 2}}) {}

private:
    static std::array<std::string, GrowingDocument::LISTS + 1> frame(const GrowingDocument::Counts& shown) {
        std::array<std::string, GrowingDocument::LISTS + 1> p;
        p[0] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
            "<Document>\n"
            "<name>Veltrane flight</name>\n"
            "<Style id=\"track\"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle></Style>\n"
            "<Style id=\"fix\"><IconStyle><scale>0.5</scale></IconStyle></Style>\n"
            "<Folder><name>Fixes</name>\n";
        p[1] = "\n</Folder>\n";
        // Below two fixes this block is skipped and p[2] stays empty, so no LineString is opened
        // or closed.
        if (shown[TRACK] > 0) {
            p[1] +=
                "<Placemark><name>Track</name><styleUrl>#track</styleUrl>\n"
                "<LineString><altitudeMode>absolute</altitudeMode><coordinates>\n";
            p[2] = "\n</coordinates></LineString></Placemark>\n";
        }
        // Each timed fix also joins the plain track, so when this block shows, p[2] already holds
        // that track's closing tags; hence the append.
        if (shown[WHENS] > 0) {
            p[2] +=
                "<Placemark><name>Track in time</name><styleUrl>#track</styleUrl>\n"
                "<gx:Track><altitudeMode>absolute</altitudeMode>\n";
            p[3] = "\n";
            p[4] = "\n</gx:Track></Placemark>\n";
        }
        // Appended, because p[4] may already hold the end of the timed track.
        p[4] += "</Document>\n</kml>\n";
        return p;
    }

    // One string per fix; every value is digits (a number or a GGA time),
    // so nothing in it needs XML's escapes.
    void add_fix(std::uint64_t seq, const Gga& f, const std::string& when) override {
        std::string position;
        append_number(position, *f.lon_deg);
        position += ',';
        append_number(position, *f.lat_deg);
        position += ',';
        std::string altitude;
        // Without an altitude a 0 takes its place, so that each position has three numbers;
        // gx:coord splits the same text and needs all three.
        if (f.altitude_m)
            append_number(altitude, *f.altitude_m);
        else
            altitude = "0";
        position += altitude;
        std::string placemark = "<Placemark><name>";
        // The placemark is named after the GGA time, or "fix 12" for record 12 when the sentence
        // had none.
        placemark += f.utc_s ? format_utc(*f.utc_s) : "fix " + std::to_string(seq);
        placemark += "</name>";
        if (!when.empty()) placemark += "<TimeStamp><when>" + when + "</when></TimeStamp>";
        placemark += "<styleUrl>#fix</styleUrl><ExtendedData><Data name=\"seq\"><value>";
        placemark += std::to_string(seq);
        placemark += "</value></Data>";
        // Generic over the optional's type, so one lambda serves both real and whole numbers.
        // Absent values leave no Data element at all.
        auto datum = [&](const char* key, const auto& value) {
            if (!value) return;
            placemark += "<Data name=\"";
            placemark += key;
            placemark += "\"><value>";
            append_json(placemark, value);
            placemark += "</value></Data>";
        };
        datum("altitude_m", f.altitude_m);
        datum("satellites", f.satellites);
        datum("hdop", f.hdop);
        datum("fix_quality", f.quality);
        placemark += "</ExtendedData><Point><altitudeMode>absolute</altitudeMode><coordinates>";
        placemark += position;
        placemark += "</coordinates></Point></Placemark>";
        // Times and coordinates go in as a pair, since gx:Track matches the nth when with the nth
        // coord. A fix without a time appears only in the plain track and the placemarks.
        if (!when.empty()) {
            doc_.add(WHENS, "<when>" + when + "</when>");
            // The position's numbers again, as gx:coord separates them.
            std::string coord = "<gx:coord>" + position + "</gx:coord>";
            std::replace(coord.begin(), coord.end(), ',', ' ');
            doc_.add(COORDS, coord);
        }
        // Moved last, after the placemark and the gx:coord have taken their copies.
        doc_.add(TRACK, std::move(position));
        doc_.add(POINTS, std::move(placemark));
    }
};

template <typename Log>
std::unique_ptr<RecordLog> open_track_log(const std::string& path, bool overwrite, std::string& error) {
    // Has to come before the log is made and committed, since the commit writes to the path.
    if (!may_start(path, overwrite, error)) return nullptr;
    auto log = std::make_unique<Log>(path);
    // The empty document on disk from the start: a reader never finds none.
    if (!log->commit(error)) return nullptr;
    return log;
}

}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Split into whole seconds for the calendar and a remainder for the fraction: 1500 ms gives
    // 1970-01-01T00:00:01.500Z.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // Fills the caller's own struct, where gmtime would use a static one shared between threads.
    gmtime_r(&secs, &tm);
    char text[96];  // room for any int in each field, so the text is never cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

namespace {

// Days from 1970-01-01 to a civil date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so the year within the 400-year era stays in 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year; 153 days per five months reproduces the pattern of month
    // lengths. For 1 January it gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01: 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
    // long era would spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Day 306 gives 1532 / 153 = 10, which the line for m turns
    // into January, and the year then goes up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

// Accepts exactly YYYY-MM-DD and returns days since 1970-01-01. The fourth sscanf item catches
// trailing text: a result of 3 means that nothing followed the day.
std::optional<std::int64_t> parse_date(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char end = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &end) != 3)
        return std::nullopt;
    if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const std::int64_t days = days_from_civil(y, m, d);
    std::int64_t y2 = 0;
    unsigned m2 = 0, d2 = 0;
    // The range check lets day 30 of February through. Converting back exposes it, because the day
    // number then belongs to 1 March.
    civil_from_days(days, y2, m2, d2);
    if (y2 != y || m2 != m || d2 != d) return std::nullopt;  // 2024-02-30
    return days;
}

std::int64_t day_of(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Integer division rounds toward zero, so times before 1970 need the shift: -1 s gives -86400
    // / 86400 = day -1, not day 0.
    return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

std::int64_t today_utc() { return day_of(std::chrono::system_clock::now()); }

// flight_s counts from midnight of day0 and may run past one day or below zero: 90000 s is
// 01:00:00.00 on the next day, and -1 s is 23:59:59.00 on the day before.
std::string iso_datetime(std::int64_t day0, double flight_s) {
    const double whole_days = std::floor(flight_s / 86400.0);
    double sod = flight_s - whole_days * 86400.0;
    // Hundredths, as GGA has them; a time that rounds up to midnight is the
    // next day's 00:00:00.00.
    long long hundredths = std::llround(sod * 100.0);
    std::int64_t day = day0 + static_cast<std::int64_t>(whole_days);
    // 86399.996 s rounds to 8640000 hundredths. Without this carry it would print as hour 24.
    if (hundredths >= 8640000) {
        hundredths -= 8640000;
        ++day;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(day, y, m, d);
    char text[64];
    // Works in whole hundredths, so no field can round up to 60: 4521050 gives 12, 33, 30 and 50,
    // or 12:33:30.50.
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%02lldZ",
                  static_cast<long long>(y), m, d, hundredths / 360000, hundredths / 6000 % 60,
                  hundredths / 100 % 60, hundredths % 100);
    return text;
}

// Not a plain conversion: update() changes the clock's state, and its result is read as seconds
// from midnight of day0_. Call it once per record, in order of arrival.
std::string RecordLog::fix_time(double utc_s) { return iso_datetime(day0_, clock_.update(utc_s)); }

std::unique_ptr<RecordLog> open_csv_log(const std::string& path, bool overwrite, std::string& error) {
    // Must precede fopen, whose "w" mode empties an existing file at once.
    if (!may_start(path, overwrite, error)) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // From here the log owns the file and closes it, also when the commit below fails and the log
    // is destroyed on return.
    auto log = std::make_unique<CsvLog>(path, f);
    if (!log->commit(error)) return nullptr;
    return log;
}

std::unique_ptr<RecordLog> open_geojson_log(const std::string& path, bool overwrite, std::string& error) {
    return open_track_log<GeoJsonLog>(path, overwrite, error);
}

std::unique_ptr<RecordLog> open_kml_log(const std::string& path, bool overwrite, std::string& error) {
    return open_track_log<KmlLog>(path, overwrite, error);
}

}  // namespace groundstation
