// The logs a flight leaves on disk, written as records arrive:
//
//   CSV      one row per record of any kind, with what was wrong with it
//   GeoJSON  RFC 7946: a FeatureCollection, one Point per fix and the track
//            as a LineString of [lon, lat, alt]
//   KML      2.2, for Google Earth: the track as a LineString with
//            altitudeMode absolute, and a placemark per fix
//
// Only fixes whose checksum passed and whose fields all parse go into the
// GeoJSON and KML tracks; the CSV has every record, flags included. Each
// commit leaves a complete file: the CSV is flushed, the GeoJSON and KML
// are replaced whole (see GrowingDocument), at most once a second.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "decoder.h"

namespace groundstation {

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
};

// Each starts a new file; an existing non-empty one is kept (and the open
// fails, saying so) unless `overwrite`. Null, with `error` set, on failure.
std::unique_ptr<RecordLog> open_csv_log(const std::string& path, bool overwrite, std::string& error);
std::unique_ptr<RecordLog> open_geojson_log(const std::string& path, bool overwrite, std::string& error);
std::unique_ptr<RecordLog> open_kml_log(const std::string& path, bool overwrite, std::string& error);

// "2024-05-01T12:00:07.123Z"
std::string iso_utc(std::chrono::system_clock::time_point t);

}  // namespace groundstation
