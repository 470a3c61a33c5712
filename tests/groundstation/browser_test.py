#!/usr/bin/env python3
"""The live page in a real browser. linksim flies a short balloon flight
(scenarios/demo.toml for 150 s with a wind, so the track moves, fast-paced:
climb, float and the start of the descent) with
Corvel's console piped into `groundstation - --serve`; headless Chromium,
driven through chromedriver's WebDriver HTTP API, loads the page, and the
test checks what the page shows against an independent reading of the
stream the pipe carried (console_oracle.py): the track's points, the
chart's last GPS and altimeter altitudes, the counts, the air log's misses,
and that every file the page loaded came from the program itself. The
screenshot is left in OUT_DIR/page.png.

    browser_test.py LINKSIM GROUNDSTATION SCENARIO OUT_DIR
"""
import base64
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_oracle  # noqa: E402
from webdriver import Failure, WebDriver, page_address, require_browser  # noqa: E402

# Generous: a slow machine makes the test wait longer, never fail.
PAGE_TIMEOUT_S = 180
FLIGHT = "flight:48.1173,11.5167,545,5,845,60,5,6,2"  # the demo's, with 6 m/s east and 2 m/s north of wind


def fail(message):
    print(f"browser test: FAILED: {message}")
    sys.exit(1)


def main():
    linksim, groundstation, scenario, out = sys.argv[1:5]
    try:
        require_browser()
    except Failure as e:
        fail(str(e))
    os.makedirs(out, exist_ok=True)
    console_path = os.path.join(out, "console.bin")
    air_path = os.path.join(out, "air.jsonl")
    for p in (console_path, air_path):
        if os.path.exists(p):
            os.remove(p)

    sim = subprocess.Popen([linksim, "run", scenario, "--pace", "fast", "--for", "150s", "--gps", "veltrane=" + FLIGHT,
                            "--console", "corvel=-", "--air-log", air_path], stdout=subprocess.PIPE,
                           stderr=open(os.path.join(out, "linksim.err"), "w"))
    station_err = open(os.path.join(out, "groundstation.err"), "w+")
    station = subprocess.Popen([groundstation, "-", "--serve", "127.0.0.1:0", "--air-log", air_path, "--quiet"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=station_err)

    # The pipe, with a copy of what it carried for the oracle.
    def carry():
        with open(console_path, "wb") as copy:
            for chunk in iter(lambda: sim.stdout.read1(4096), b""):
                copy.write(chunk)
                station.stdin.write(chunk)
                station.stdin.flush()
        station.stdin.close()

    pipe = threading.Thread(target=carry)
    pipe.start()
    driver = None
    try:
        try:
            url = page_address(station, station_err, PAGE_TIMEOUT_S)
        except Failure as e:
            fail(str(e))

        pipe.join(timeout=PAGE_TIMEOUT_S)
        if sim.wait(timeout=PAGE_TIMEOUT_S) != 0:
            fail(f"linksim exited with {sim.returncode}: see {out}/linksim.err")
        stream = open(console_path, "rb").read()
        fixes = console_oracle.fixes(stream)
        altimeter = console_oracle.altimeter(stream)
        gps_packets = len(console_oracle.gps_bodies(stream))
        air = [json.loads(line) for line in open(air_path)]
        missed = sum(1 for p in air if "corvel" in p.get("missed_by", {}))
        if len(fixes) < 10 or not altimeter:
            fail(f"the flight gave only {len(fixes)} fixes and {len(altimeter)} altimeter readings")

        driver = WebDriver(os.path.join(out, "chromedriver.err"))
        driver.open(url)

        # Until the page has everything the program has, the input having ended.
        probe = """
            if (!window.gs || !gs.state) return null;
            const alt = gs.charts.altitude.data.datasets;
            const last = (d) => d.data.length ? d.data[d.data.length - 1].y : null;
            return {source: gs.state.source.state, caughtUp: gs.caughtUp, points: gs.track.getLatLngs().length,
                    track: gs.track.getLatLngs().map((p) => [p.lat, p.lng]),
                    gpsSeries: alt[0].data.map((p) => p.y), altimeterSeries: alt[1].data.map((p) => p.y),
                    gpsLast: last(alt[0]), altimeterLast: last(alt[1]), gpsCount: document.getElementById('n-gps').textContent,
                    altCount: document.getElementById('n-alt').textContent,
                    radio: !document.getElementById('radio-panel').hidden,
                    misses: Object.values(gs.state.air ? gs.state.air.reasons : {}).reduce((a, b) => a + b, 0),
                    foreign: performance.getEntriesByType('resource').map((e) => e.name)
                             .filter((n) => !n.startsWith(location.origin))};
        """
        seen = None
        deadline = time.monotonic() + PAGE_TIMEOUT_S
        while time.monotonic() < deadline:
            seen = driver.script(probe)
            if seen and seen["source"] == "ended" and seen["caughtUp"] and seen["misses"] == missed:
                break
            time.sleep(0.5)
        time.sleep(1)  # let the charts finish drawing for the picture
        shot = driver.screenshot()
        with open(os.path.join(out, "page.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        driver.close()
        driver = None

        shown = {k: v for k, v in (seen or {}).items() if k not in ("track", "gpsSeries", "altimeterSeries")}
        print(f"browser test: page shows {shown}")
        if not seen or seen["source"] != "ended" or not seen["caughtUp"]:
            fail(f"the page never showed the whole ended input within {PAGE_TIMEOUT_S} s: {seen}")
        problems = []
        if seen["points"] != len(fixes):
            problems.append(f"track has {seen['points']} points, the stream {len(fixes)} fixes")
        if seen["track"] != [[f["lat"], f["lon"]] for f in fixes]:
            problems.append("the track's positions differ from the fixes'")
        # The chart's time axis is the GGA's UTC: a reading that arrives before
        # the first GPS packet (Corvel missed it) has no time, and is counted
        # but not charted.
        first_gps = console_oracle.GPS_PACKET.search(stream)
        charted = console_oracle.altimeter(stream[first_gps.start():]) if first_gps else []
        if seen["gpsSeries"] != [f["alt"] for f in fixes] or seen["altimeterSeries"] != charted:
            problems.append("the altitude chart's points differ from the stream's altitudes")
        if seen["gpsLast"] != fixes[-1]["alt"]:
            problems.append(f"chart's last GPS altitude {seen['gpsLast']}, last fix {fixes[-1]['alt']}")
        if seen["altimeterLast"] != altimeter[-1]:
            problems.append(f"chart's last altimeter altitude {seen['altimeterLast']}, last reading {altimeter[-1]}")
        if seen["gpsCount"] != str(gps_packets) or seen["altCount"] != str(len(altimeter)):
            problems.append(f"counts {seen['gpsCount']} GPS / {seen['altCount']} altimeter, the stream has "
                            f"{gps_packets} / {len(altimeter)}")
        if not seen["radio"] or seen["misses"] != missed:
            problems.append(f"radio panel shows {seen['misses']} misses, the air log {missed}")
        if seen["foreign"]:
            problems.append(f"the page loaded files from elsewhere: {seen['foreign']}")
        if problems:
            fail("; ".join(problems))
        print(f"browser test: {len(fixes)} track points, last altitudes {fixes[-1]['alt']} m (GPS) and "
              f"{altimeter[-1]} m (altimeter), {missed} misses; screenshot {out}/page.png")
    finally:
        if driver:
            driver.close()
        if station.poll() is None:
            station.send_signal(signal.SIGINT)
            try:
                station.wait(timeout=30)
            except subprocess.TimeoutExpired:
                station.kill()
        if sim.poll() is None:
            sim.kill()


main()
