#!/usr/bin/env python3
"""Writes scenarios/gga-faults.nmea: a GPS capture, one GGA sentence a second
for 50 s, in blocks of five seconds, every other block damaged. The telemetry
node takes one GGA a turn (a turn lasts four seconds), so it meets every
block; scenarios/gga-faults.toml says which bodies reach the air.

    tools/gga-fault-capture.py [OUT]

  12:00:00-04  whole, with checksum                  sent
  12:00:05-09  a NUL in the longitude                 none
  12:00:10-14  whole, with checksum                  sent
  12:00:15-19  a byte 0xB0 in the latitude            none
  12:00:20-24  whole, with checksum                  sent
  12:00:25-29  checksum one more than the sentence's  none
  12:00:30-34  whole, no checksum                     sent (nothing to check)
  12:00:35-39  high precision, 84-character body      sent whole
  12:00:40-44  longer than the 120 the node keeps     none (never cut)
  12:00:45-49  whole, with checksum                  sent
"""

import os
import sys


def checksum(between):
    x = 0
    for b in between:
        x ^= b
    return x


def sentence(body, mark="checksum", adjust=0):
    between = b"GNGGA," + body
    if mark == "none":
        return b"$" + between + b"\r\n"
    return b"$" + between + b"*%02X\r\n" % ((checksum(between) + adjust) & 0xFF)


def plain(t, alt):
    return b"1200%02d.00,4807.03800,N,01131.00200,E,1,08,0.90,%s,M,46.9,M,," % (t, alt)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "scenarios", "gga-faults.nmea")
    lines = []
    for t in range(50):
        block = t // 5
        if block in (0, 2, 4, 9):
            lines.append(sentence(plain(t, b"545.0")))
        elif block == 1:
            lines.append(sentence(plain(t, b"545.0").replace(b"01131.", b"011\x0031.")))
        elif block == 3:
            lines.append(sentence(plain(t, b"545.0").replace(b"4807.", b"4807\xb0")))
        elif block == 5:
            lines.append(sentence(plain(t, b"545.0"), adjust=1))
        elif block == 6:
            lines.append(sentence(plain(t, b"545.0"), mark="none"))
        elif block == 7:
            body = b"1200%02d.000,4807.0380012,N,01131.0020034,E,4,12,0.50,545.4321,M,46.9012,M,1.0,0000" % t
            assert len(body) + 3 > 82 - 9, len(body)
            lines.append(sentence(body))
        else:
            body = b"1200%02d.000000,4807.03800123456789,N,01131.00200123456789,E,4,12,0.500,545.432100000000,M,46.901200000000,M,1.000000,0000" % t
            assert len(body) + 3 > 120, len(body)
            lines.append(sentence(body))
    with open(out, "wb") as f:
        f.write(b"".join(lines))
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
