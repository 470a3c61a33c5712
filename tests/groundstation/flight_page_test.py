#!/usr/bin/env python3
"""The page as a balloon team follows a flight, in headless Chromium. linksim
flies Veltrane (telemetry build) up to 2,500 m in an 8.5 m/s wind, bursts and
falls; Corvel at the launch site receives, and its console goes to the ground
station with the three logs, an MBTiles file made here (solid
tiles of one colour around the launch site) and linksim's air log. The run
ends half-way down. The test checks what the page shows against the flight's
own figures: the vertical rate, the highest altitude and the burst, the
distance and bearing to the last fix from Corvel (the station: linksim's air
log says where it is), the landing
predicted within LANDING_BOUND_M of where the flight model lands, the map's
tiles (every one a tile of the file) under the track, and the download links,
each fetched and parsed (json, an XML parser, csv with dates). Screenshot:
OUT_DIR/flight.png.

    flight_page_test.py LINKSIM GROUNDSTATION IMAGE_DIR OUT_DIR
"""
import base64
import csv
import io
import json
import math
import os
import re
import sqlite3
import struct
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_oracle  # noqa: E402
from webdriver import Failure, WebDriver, page_address  # noqa: E402

PAGE_TIMEOUT_S = 180
LANDING_BOUND_M = 100.0
LAUNCH = (48.1173, 11.5167, 545.0)
STATION = (48.1173, 11.5167, 547.0)
CLIMB, TOP, DESCENT, WIND_E, WIND_N = 5.0, 2500.0, 5.0, 8.0, -3.0
DATE = "2024-06-01"
ZOOM = 12
EARTH_RADIUS_M = 6371008.8


def fail(message):
    print(f"flight page test: FAILED: {message}")
    sys.exit(1)


def png(r, g, b, size=256):
    """A solid PNG tile, written by hand (no imaging library needed)."""
    row = b"\x00" + bytes([r, g, b]) * size
    raw = zlib.compress(row * size)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def tile_of(lat, lon, z):
    n = 2 ** z
    x = int((lon + 180) / 360 * n)
    y = int((1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n)
    return x, y


def make_mbtiles(path):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE metadata (name TEXT, value TEXT)")
    db.executemany("INSERT INTO metadata VALUES (?, ?)",
                   [("name", "test"), ("format", "png"), ("minzoom", str(ZOOM)), ("maxzoom", str(ZOOM))])
    db.execute("CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)")
    cx, cy = tile_of(LAUNCH[0], LAUNCH[1], ZOOM)
    data = png(0x9c, 0xd6, 0x8a)
    rows = []
    for x in range(cx - 5, cx + 6):
        for y in range(cy - 4, cy + 5):
            rows.append((ZOOM, x, 2 ** ZOOM - 1 - y, data))  # TMS rows count from the south
    db.executemany("INSERT INTO tiles VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    return len(rows)


def moved(lat, lon, east, north):
    return (lat + north / EARTH_RADIUS_M * 180 / math.pi,
            lon + east / (EARTH_RADIUS_M * math.cos(math.radians(lat))) * 180 / math.pi)


def distance_bearing(lat1, lon1, lat2, lon2):
    p1, p2, dl = math.radians(lat1), math.radians(lat2), math.radians(lon2 - lon1)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    d = 2 * EARTH_RADIUS_M * math.asin(min(1, math.sqrt(a)))
    b = math.degrees(math.atan2(math.sin(dl) * math.cos(p2),
                                math.cos(p1) * math.sin(p2) - math.sin(p1) * math.cos(p2) * math.cos(dl))) % 360
    return d, b


def main():
    linksim, groundstation, images, out = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    tiles = make_mbtiles(os.path.join(out, "map.mbtiles"))
    climb_s = (TOP - LAUNCH[2]) / CLIMB
    landing_s = climb_s + (TOP - LAUNCH[2]) / DESCENT
    run_s = climb_s + (TOP - LAUNCH[2]) / 2 / DESCENT
    true_landing = moved(LAUNCH[0], LAUNCH[1], WIND_E * landing_s, WIND_N * landing_s)
    scenario = os.path.join(out, "flight.toml")
    with open(scenario, "w") as f:
        f.write(f"""duration = "{run_s:.0f}s"
pace = "fast"
channel = "free-space"
[[board]]
name = "veltrane"
image = "{images}/veltrane-telemetry.hex"
gps = "flight:{LAUNCH[0]},{LAUNCH[1]},{LAUNCH[2]:.0f},{CLIMB},{TOP:.0f},0,{DESCENT},{WIND_E},{WIND_N}"
altimeter_follows_gps = true
[[board]]
name = "corvel"
image = "{images}/corvel.hex"
console = "{out}/flight.console"
position = "{STATION[0]},{STATION[1]},{STATION[2]:.0f}"
""")
    air = os.path.join(out, "air.jsonl")
    run = subprocess.run([linksim, "run", scenario, "--air-log", air], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"linksim exited with {run.returncode}: {run.stderr.strip()[-400:]}")
    logs = {kind: os.path.join(out, f"flight.{kind}") for kind in ("csv", "geojson", "kml")}
    err = open(os.path.join(out, "groundstation.err"), "w+")
    station = subprocess.Popen(
        # No --station: the air log says where Corvel is.
        [groundstation, os.path.join(out, "flight.console"), "--serve", "127.0.0.1:0", "--quiet", "--overwrite",
         "--date", DATE, "--mbtiles", os.path.join(out, "map.mbtiles"),
         "--air-log", air, "--csv", logs["csv"], "--geojson", logs["geojson"], "--kml", logs["kml"]],
        stdout=subprocess.DEVNULL, stderr=err)
    driver = None
    try:
        url = page_address(station, err, PAGE_TIMEOUT_S)
        stream = open(os.path.join(out, "flight.console"), "rb").read()
        fixes = console_oracle.fixes(stream)
        if len(fixes) < 50:
            fail(f"the flight gave only {len(fixes)} fixes")

        driver = WebDriver(os.path.join(out, "chromedriver.err"))
        driver.open(url)
        probe = """
            if (!window.gs || !gs.state || !gs.map) return null;
            const text = (id) => document.getElementById(id).textContent;
            gs.map.setView(gs.lastFix.getLatLng(), %d, {animate: false});
            document.getElementById('follow').checked = false;
            const tiles = [...document.querySelectorAll('img.leaflet-tile')];
            return {source: gs.state.source.state, caughtUp: gs.caughtUp, points: gs.track.getLatLngs().length,
                    flight: gs.state.flight, rate: text('flight-rate'), distance: text('flight-distance'),
                    bearing: text('flight-bearing'), landing: text('flight-landing-at'), burst: text('flight-burst'),
                    tiles: tiles.length, tilesLoaded: tiles.filter((t) => t.complete && t.naturalWidth === 256).length,
                    tileSources: tiles.map((t) => new URL(t.src).pathname),
                    trackDrawn: document.querySelectorAll('.leaflet-overlay-pane path').length,
                    links: ['csv', 'geojson', 'kml'].map((k) => document.getElementById('download-' + k).href),
                    foreign: performance.getEntriesByType('resource').map((e) => e.name)
                             .filter((n) => !n.startsWith(location.origin))};
        """ % ZOOM
        seen = None
        deadline = time.monotonic() + PAGE_TIMEOUT_S
        while time.monotonic() < deadline:
            seen = driver.script(probe)
            if (seen and seen["source"] == "ended" and seen["caughtUp"] and seen["tiles"] and
                    seen["tilesLoaded"] == seen["tiles"]):
                break
            time.sleep(0.5)
        time.sleep(1)
        with open(os.path.join(out, "flight.png"), "wb") as f:
            f.write(base64.b64decode(driver.screenshot()))
        if not seen or seen["source"] != "ended" or not seen["caughtUp"]:
            fail(f"the page never showed the whole ended input within {PAGE_TIMEOUT_S} s: {seen}")
        shown = {k: v for k, v in seen.items() if k not in ("tileSources", "flight")}
        print(f"flight page test: page shows {shown}")

        problems = []
        f = seen["flight"]
        last = fixes[-1]
        if seen["points"] != len(fixes):
            problems.append(f"track has {seen['points']} points, the stream {len(fixes)} fixes")
        if f["phase"] != "descent" or abs(f["vertical_rate_mps"] + DESCENT) > 0.1 or seen["rate"] != "−5.0 m/s":
            problems.append(f"phase {f['phase']}, rate {f['vertical_rate_mps']} shown as {seen['rate']!r}")
        if not f["burst"] or not TOP - 4 * CLIMB - 1 <= f["burst"]["alt_m"] <= TOP or f["max_alt_m"] != f["burst"]["alt_m"]:
            problems.append(f"burst {f['burst']} and highest {f['max_alt_m']}, the flight turned at {TOP:.0f} m")
        d, b = distance_bearing(STATION[0], STATION[1], last["lat"], last["lon"])
        v = f["view"]
        if not v or abs(v["ground_distance_m"] - d) > 1 or abs(v["bearing_deg"] - b) > 0.1:
            problems.append(f"view {v}, the last fix is {d:.0f} m off at {b:.1f}°")
        if seen["bearing"] != f"{b:.1f}°":
            problems.append(f"bearing shown {seen['bearing']!r}, {b:.1f}° expected")
        elevation = math.degrees(math.atan2(last["alt"] - STATION[2], d))
        if not v or abs(v["elevation_deg"] - elevation) > 0.2:
            problems.append(f"elevation {v and v['elevation_deg']}, about {elevation:.1f}° expected")
        landing = f["landing"]
        if not landing:
            problems.append("no landing predicted half-way down")
        else:
            error, _ = distance_bearing(landing["lat"], landing["lon"], *true_landing)
            print(f"flight page test: landing predicted {error:.0f} m from where the flight lands "
                  f"(radius {landing['radius_m']:.0f} m)")
            if error > LANDING_BOUND_M or error > landing["radius_m"]:
                problems.append(f"landing {error:.0f} m off (bound {LANDING_BOUND_M:.0f} m, radius "
                                f"{landing['radius_m']:.0f} m)")
            if "±" not in seen["landing"]:
                problems.append(f"landing shown as {seen['landing']!r}")
        if not seen["tiles"] or seen["tilesLoaded"] != seen["tiles"]:
            problems.append(f"{seen['tilesLoaded']} of {seen['tiles']} map tiles loaded")
        if any(not re.fullmatch(rf"/tiles/{ZOOM}/\d+/\d+", s) for s in seen["tileSources"]):
            problems.append(f"tiles from elsewhere than the MBTiles route: {seen['tileSources'][:3]}")
        if seen["trackDrawn"] < 1:
            problems.append("no track drawn over the tiles")
        if seen["foreign"]:
            problems.append(f"the page loaded files from elsewhere: {seen['foreign']}")

        # The download links, fetched as a browser would follow them.
        fetched = {}
        for link in seen["links"]:
            with urllib.request.urlopen(link, timeout=30) as r:
                fetched[link.rsplit(".", 1)[1]] = (r.headers.get("Content-Disposition", ""), r.read())
        geo = json.loads(fetched["geojson"][1])
        points = [p for p in geo["features"] if p["geometry"]["type"] == "Point"]
        if len(points) != len(fixes) or not all(p["properties"]["time"].startswith(DATE + "T") for p in points):
            problems.append(f"downloaded GeoJSON: {len(points)} points for {len(fixes)} fixes, or times without dates")
        kml = ET.fromstring(fetched["kml"][1])
        whens = kml.findall(".//{http://www.opengis.net/kml/2.2}when")
        if len(whens) < 2 * len(fixes) or not all(w.text.startswith(DATE + "T") for w in whens):
            problems.append(f"downloaded KML: {len(whens)} times for {len(fixes)} fixes")
        rows = list(csv.DictReader(io.StringIO(fetched["csv"][1].decode())))
        dated = [r for r in rows if r["fix_time"].startswith(DATE + "T")]
        if len(dated) < len(fixes):
            problems.append(f"downloaded CSV: {len(dated)} rows with a date for {len(fixes)} fixes")
        if not all("attachment" in disposition for disposition, _ in fetched.values()):
            problems.append("a download is not offered as a file")
        if problems:
            fail("; ".join(problems))
        print(f"flight page test: {len(fixes)} fixes, {seen['tiles']} tiles of {tiles} in the file shown, "
              f"downloads parse; screenshot {out}/flight.png")
    except Failure as e:
        fail(str(e))
    finally:
        if driver:
            driver.close()
        if station.poll() is None:
            station.terminate()
            station.wait(timeout=30)


main()
