#!/usr/bin/env python3
"""The program's three logs of a recorded flight, read with Python's own
parsers: the GeoJSON as JSON of RFC 7946's shape, the KML as well-formed XML
of KML 2.2, the CSV with the csv module; each compared with an independent
reading of the same stream (console_oracle.py).

    logs_check.py GROUNDSTATION OUT_DIR CONSOLE...
"""
import csv
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_oracle  # noqa: E402

KML = "{http://www.opengis.net/kml/2.2}"
GX = "{http://www.google.com/kml/ext/2.2}"
DATE = "2024-06-01"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"logs check: FAILED: {what}")


def check_one(program, out, console):
    name = os.path.splitext(os.path.basename(console))[0]
    paths = {kind: os.path.join(out, f"{name}.{kind}") for kind in ("csv", "geojson", "kml")}
    run = subprocess.run([program, "--quiet", "--overwrite", "--date", DATE, "--csv", paths["csv"], "--geojson",
                          paths["geojson"], "--kml", paths["kml"], console], capture_output=True, text=True, timeout=120)
    check(run.returncode == 0, f"{name}: exit status {run.returncode}: {run.stderr.strip()}")
    stream = open(console, "rb").read()
    fixes = console_oracle.fixes(stream)
    positions = [[f["lon"], f["lat"], f["alt"]] for f in fixes]
    check(len(fixes) > 10, f"{name}: only {len(fixes)} fixes in the recording")

    doc = json.load(open(paths["geojson"]))
    check(doc.get("type") == "FeatureCollection", f"{name}: GeoJSON is no FeatureCollection")
    check("crs" not in doc, f"{name}: GeoJSON has a crs member (RFC 7946 has none)")
    points = [f for f in doc["features"] if f["geometry"]["type"] == "Point"]
    lines = [f for f in doc["features"] if f["geometry"]["type"] == "LineString"]
    check(all(f["type"] == "Feature" and "properties" in f for f in doc["features"]), f"{name}: not all Features")
    check([p["geometry"]["coordinates"] for p in points] == positions, f"{name}: GeoJSON points differ from the fixes")
    check(len(lines) == 1 and lines[0]["geometry"]["coordinates"] == positions,
          f"{name}: GeoJSON track differs from the fixes")
    check([p["properties"]["utc"] for p in points] == [f["time"] for f in fixes], f"{name}: GeoJSON times differ")
    # Dates and times a time slider reads (the recordings stay within one day).
    check([p["properties"]["time"] for p in points] == [f"{DATE}T{f['time']}Z" for f in fixes],
          f"{name}: GeoJSON date-times differ")

    root = ET.parse(paths["kml"]).getroot()
    check(root.tag == KML + "kml", f"{name}: KML root is {root.tag}")
    track = root.findall(f".//{KML}LineString")
    check(len(track) == 1, f"{name}: {len(track)} LineStrings in the KML")
    check(track[0].findtext(f"{KML}altitudeMode") == "absolute", f"{name}: KML track not altitudeMode absolute")
    coords = [[float(v) for v in c.split(",")] for c in track[0].findtext(f"{KML}coordinates").split()]
    check(coords == positions, f"{name}: KML track differs from the fixes")
    check(len(root.findall(f".//{KML}Point")) == len(fixes), f"{name}: KML placemarks differ from the fixes")
    stamps = [p.findtext(f"{KML}TimeStamp/{KML}when") for p in root.findall(f".//{KML}Placemark") if
              p.find(f"{KML}Point") is not None]
    check(stamps == [f"{DATE}T{f['time']}Z" for f in fixes], f"{name}: KML placemarks' TimeStamps differ")
    timed = root.findall(f".//{GX}Track")
    check(len(timed) == 1, f"{name}: {len(timed)} gx:Tracks in the KML")
    whens = [w.text for w in timed[0].findall(f"{KML}when")] if timed else []
    gx = [[float(v) for v in c.text.split()] for c in timed[0].findall(f"{GX}coord")] if timed else []
    check(whens == stamps and gx == positions, f"{name}: the gx:Track's times or points differ from the fixes")

    rows = list(csv.DictReader(open(paths["csv"], newline="")))
    gps = [r for r in rows if r["kind"] == "gps"]
    alt = [r for r in rows if r["kind"] == "altimeter"]
    dated = [r["fix_time"] for r in rows
             if r["kind"] == "gps" and r["checksum"] == "good" and r["latitude"] and r["fix_quality"] not in ("", "0")]
    check(dated == [f"{DATE}T{f['time']}Z" for f in fixes], f"{name}: CSV fix times differ")
    check(len(gps) == len(console_oracle.gps_bodies(stream)), f"{name}: CSV has {len(gps)} GPS rows")
    check([int(r["altimeter_m"]) for r in alt] == console_oracle.altimeter(stream), f"{name}: CSV altimeter rows differ")
    check([r["raw"] for r in gps] == console_oracle.gps_bodies(stream), f"{name}: CSV raw GPS bodies differ")
    unknown = sum(len(r["raw"]) for r in rows if r["kind"] == "unknown")
    check(unknown == stream.count(b"$ABCDEFGHI") * 10, f"{name}: CSV unknown text is {unknown} characters")
    sizes = ", ".join(f"{k} {os.path.getsize(p)} bytes" for k, p in paths.items())
    print(f"logs check: {name}: {len(rows)} records, {len(fixes)} fixes; {sizes}")


def main():
    program, out, consoles = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    for console in consoles:
        check_one(program, out, console)
    if failures:
        sys.exit(1)
    print("logs check: every log matches the stream")


main()
