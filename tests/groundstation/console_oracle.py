"""A reading of Corvel's console stream written apart from the program, for
the tests to compare the program's logs and page with: regular expressions
over the packets' markers, and the GGA checksum and coordinates by hand."""
import re
from functools import reduce

GPS_PACKET = re.compile(rb"\r\$\$\$\$GPS DATA: ([^\r\n$]*)\n")
ALTITUDE_PACKET = re.compile(rb"\n?\r\$\$\$\$The altitude is: ([-+]?[0-9]+)")


def _degrees(text, degree_digits, hemisphere, negative):
    value = int(text[:degree_digits]) + float(text[degree_digits:]) / 60.0
    return -value if hemisphere == negative else value


def gps_bodies(stream):
    return [m.group(1).decode("ascii") for m in GPS_PACKET.finditer(stream)]


def fixes(stream):
    """The fixes a track must hold: bodies whose checksum matches, with a
    position and quality above 0, as {lat, lon, alt, time}."""
    out = []
    for body in gps_bodies(stream):
        fields, star, sent = body.partition("*")
        if not star or len(sent) != 2:
            continue
        if reduce(lambda a, c: a ^ ord(c), "GNGGA," + fields, 0) != int(sent, 16):
            continue
        f = fields.split(",")
        if len(f) != 14 or not f[5].isdigit() or int(f[5]) == 0 or not f[1] or not f[3]:
            continue
        out.append({"lat": _degrees(f[1], 2, f[2], "S"), "lon": _degrees(f[3], 3, f[4], "W"),
                    "alt": float(f[8]) if f[8] else None, "time": f"{f[0][0:2]}:{f[0][2:4]}:{f[0][4:]}"})
    return out


def altimeter(stream):
    return [int(m.group(1)) for m in ALTITUDE_PACKET.finditer(stream)]
