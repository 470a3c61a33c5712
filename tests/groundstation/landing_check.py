#!/usr/bin/env python3
"""The landing prediction against where simulated flights land. For three
balloon flights of different winds, linksim runs Veltrane (telemetry build,
the built-in receiver flying the flight) and Corvel at the launch site until
the balloon is half-way down; the ground station reads Corvel's console and
its page's state gives the predicted landing. The flight model's own landing
point (the launch moved by the wind over the time airborne) is the truth.
Prints each flight's error; fails when one is beyond BOUND_M or outside the
prediction's own radius.

    landing_check.py LINKSIM GROUNDSTATION IMAGE_DIR OUT_DIR
"""
import json
import math
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Failure, page_address  # noqa: E402

BOUND_M = 100.0
LAUNCH = (48.1173, 11.5167, 545.0)
STATION = "48.1173,11.5167,547"
EARTH_RADIUS_M = 6371008.8  # the flight model's and the ground station's sphere
UTC_AT_START_S = 12 * 3600  # the built-in receiver's clock starts at 12:00:00

# name, climb m/s, float altitude m, float s, descent m/s, wind east, wind north
FLIGHTS = [
    ("light_wind", 5.0, 3000.0, 0.0, 5.0, 1.0, 0.5),
    ("westerly_8ms_after_a_float", 5.0, 3000.0, 60.0, 5.0, 8.0, -3.0),
    ("strong_18ms", 6.0, 4000.0, 0.0, 6.0, -15.0, 10.0),
]


def fail(message):
    print(f"landing check: FAILED: {message}")
    sys.exit(1)


def distance_m(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dl = math.radians(lon2 - lon1)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(min(1.0, math.sqrt(a)))


def state_of(groundstation, console, err_path):
    err = open(err_path, "w+")
    station = subprocess.Popen([groundstation, console, "--serve", "127.0.0.1:0", "--station", STATION, "--quiet"],
                               stdout=subprocess.DEVNULL, stderr=err)
    try:
        try:
            url = page_address(station, err, 60)
        except Failure as e:
            fail(str(e))
        for _ in range(600):
            with urllib.request.urlopen(url + "api/state", timeout=10) as r:
                state = json.load(r)
            if state["source"]["state"] == "ended":
                return state
            time.sleep(0.1)
        fail("the ground station never finished reading the console")
    finally:
        station.terminate()
        station.wait(timeout=30)


def main():
    linksim, groundstation, images, out = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    worst = 0.0
    for name, climb, top, float_s, descent, wind_e, wind_n in FLIGHTS:
        climb_s = (top - LAUNCH[2]) / climb
        landing_s = climb_s + float_s + (top - LAUNCH[2]) / descent
        half_way_s = climb_s + float_s + (top - LAUNCH[2]) / 2 / descent
        airborne = landing_s
        true_lat = LAUNCH[0] + wind_n * airborne / EARTH_RADIUS_M * 180 / math.pi
        true_lon = LAUNCH[1] + wind_e * airborne / (EARTH_RADIUS_M * math.cos(math.radians(LAUNCH[0]))) * 180 / math.pi
        scenario = os.path.join(out, f"{name}.toml")
        with open(scenario, "w") as f:
            f.write(f"""duration = "{half_way_s:.0f}s"
pace = "fast"
channel = "free-space"
[[board]]
name = "veltrane"
image = "{images}/veltrane-telemetry.hex"
gps = "flight:{LAUNCH[0]},{LAUNCH[1]},{LAUNCH[2]:.0f},{climb},{top:.0f},{float_s:.0f},{descent},{wind_e},{wind_n}"
altimeter_follows_gps = true
[[board]]
name = "corvel"
image = "{images}/corvel.hex"
console = "{out}/{name}.console"
position = "{STATION}"
""")
        run = subprocess.run([linksim, "run", scenario], capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"{name}: linksim exited with {run.returncode}: {run.stderr.strip()[-400:]}")
        state = state_of(groundstation, f"{out}/{name}.console", f"{out}/{name}.groundstation.err")
        flight = state["flight"]
        landing = flight["landing"]
        if flight["phase"] != "descent" or not landing:
            fail(f"{name}: half-way down the page shows phase {flight['phase']} and no landing: {flight}")
        error = distance_m(landing["lat"], landing["lon"], true_lat, true_lon)
        late = landing["t"] - (UTC_AT_START_S + landing_s)
        print(f"landing check: {name}: predicted {error:.0f} m from where it lands (radius {landing['radius_m']:.0f} m), "
              f"{late:+.0f} s against its landing time, drift {math.hypot(wind_e, wind_n) * airborne / 1000:.1f} km")
        if error > BOUND_M:
            fail(f"{name}: the prediction is {error:.0f} m off, more than {BOUND_M:.0f} m")
        if error > landing["radius_m"]:
            fail(f"{name}: the prediction is {error:.0f} m off, outside its own radius {landing['radius_m']:.0f} m")
        if abs(late) > 30:
            fail(f"{name}: the predicted landing time is {late:+.0f} s off")
        burst = flight["burst"]
        # Fixes come every 4 s: the highest is within four seconds of climb of the top.
        if not burst or not top - 4 * climb - 1 <= burst["alt_m"] <= top:
            fail(f"{name}: burst {burst}, the flight turned at {top:.0f} m")
        if abs(flight["vertical_rate_mps"] + descent) > 0.2:
            fail(f"{name}: vertical rate {flight['vertical_rate_mps']} m/s, descending at {descent} m/s")
        worst = max(worst, error)
    print(f"landing check: worst error {worst:.0f} m over {len(FLIGHTS)} flights (bound {BOUND_M:.0f} m)")


main()
