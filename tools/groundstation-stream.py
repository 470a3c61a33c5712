#!/usr/bin/env python3
"""Writes a console stream of SIZE megabytes as Corvel prints it: GPS
packets of a balloon climbing (every one a fix whose checksum passes) and
altitude packets, for the ground station's benchmark.

    groundstation-stream.py SIZE_MB FILE
"""
import sys

GPS = b"\r$$$$GPS DATA: "
ALT = b"\n\r$$$$The altitude is: "


def gga(i):
    t = 12 * 3600 + i * 2
    utc = f"{t // 3600 % 24:02d}{t // 60 % 60:02d}{t % 60:02d}.00"
    lat = 4807.038 + (i % 50000) * 0.0007
    lon = 1131.002 + (i % 50000) * 0.0005
    alt = 545.0 + (i % 50000) * 0.6
    body = f"{utc},{lat:010.5f},N,{lon:011.5f},E,1,{8 + i % 12:02d},0.9,{alt:.1f},M,48.0,M,,"
    x = 0
    for c in ("GNGGA," + body).encode():
        x ^= c
    return f"{body}*{x:02X}".encode()


def main():
    size, path = int(sys.argv[1]) * 1024 * 1024, sys.argv[2]
    with open(path, "wb") as out:
        written, i = 0, 0
        while written < size:
            chunk = GPS + gga(i) + b"\n" + ALT + str(545 + (i % 50000) * 6 // 10).encode()
            out.write(chunk)
            written += len(chunk)
            i += 1


if __name__ == "__main__":
    main()
