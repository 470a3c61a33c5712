// The logs a flight leaves on disk, written as records arrive:
//
//   CSV      one row per record of any kind, with what was wrong with it
//   GeoJSON  RFC 7946: a FeatureCollection, one Point per fix (its "time" an
//            ISO 8601 date and time, for QGIS's temporal controller) and the
//            track as a LineString of [lon, lat, alt]
//   KML      2.2, for Google Earth: the track as a LineString with
//            altitudeMode absolute and as a gx:Track with a time per point
//            (Google Earth's time slider), and a placemark per fix with its
//            TimeStamp
//
// A GGA has the time of day only: the date is the log's (set_date; today,
// UTC, unless set), and each midnight the flight passes adds a day.
//
// Only fixes whose checksum passed and whose fields all parse go into the
// GeoJSON and KML tracks; the CSV has every record, flags included. Each
// commit leaves a complete file: the CSV is flushed, the GeoJSON and KML
// are replaced whole (see GrowingDocument), at most once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "decoder.h"
#include "live_state.h"

namespace groundstation {

std::int64_t today_utc();

class RecordLog {
public:
    virtual ~RecordLog() = default;
    virtual void add(const Record& r, std::chrono::system_clock::time_point arrived) = 0;
    // Puts what was added since the last commit on disk. False, with a
    // one-line reason, when the disk refuses it.
    virtual bool commit(std::string& error) = 0;
    // As commit(), when this log's next commit is due at `now`: the CSV's
    // always, the GeoJSON's and KML's at most once a second (see
    // GrowingDocument). True when nothing was due.
    virtual bool commit_if_due(std::string& error, std::chrono::steady_clock::time_point now) {
        (void)now;
        return commit(error);
    }
    virtual const std::string& path() const = 0;

    // The flight's first day, as days since 1970-01-01.
    void set_date(std::int64_t days) { day0_ = days; }

protected:
    // A trusted GGA time of day as a date and time ("2024-06-01T12:00:07.00Z").
    std::string fix_time(double utc_s);

private:
    std::int64_t day0_ = today_utc();
    FlightClock clock_;
};

// Each starts a new file; an existing non-empty one is kept (and the open
// fails, saying so) unless `overwrite`. Null, with `error` set, on failure.
std::unique_ptr<RecordLog> open_csv_log(const std::string& path, bool overwrite, std::string& error);
std::unique_ptr<RecordLog> open_geojson_log(const std::string& path, bool overwrite, std::string& error);
std::unique_ptr<RecordLog> open_kml_log(const std::string& path, bool overwrite, std::string& error);

// "2024-05-01T12:00:07.123Z"
std::string iso_utc(std::chrono::system_clock::time_point t);
// Days since 1970-01-01 of a date "YYYY-MM-DD" (1900 .. 9999), or nothing.
std::optional<std::int64_t> parse_date(const std::string& text);
// Today's date in UTC, and the date of a time, as days since 1970-01-01.
std::int64_t today_utc();
std::int64_t day_of(std::chrono::system_clock::time_point t);
// The date `day0` plus `flight_s` seconds, as "2024-06-01T12:00:07.00Z".
std::string iso_datetime(std::int64_t day0, double flight_s);

}  // namespace groundstation
