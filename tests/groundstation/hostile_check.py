#!/usr/bin/env python3
"""A hostile console stream through the command a user types: GPS bodies
holding NUL bytes, terminal escapes, quotes, commas and line breaks, among
good packets and stray bytes. The CSV must hold one row per record, each
with the header's column count, as Python's csv module reads it; standard
output one line per record and no control byte at all.

    hostile_check.py GROUNDSTATION OUT_DIR
"""
import csv
import os
import random
import re
import subprocess
import sys

GPS = b"\r$$$$GPS DATA: "
ALT = b"\n\r$$$$The altitude is: "
GOOD = b"120007.00,4807.03800,N,01131.00200,E,1,19,0.71,580.0,M,48.0,M,,*49"
# Bytes that broke rows or reached a terminal raw.
NASTY = [b"\x00", b"\x1b[31m", b"\x1b]0;owned\x07", b"\"", b",", b"\r", b"\x7f", b"\x9b", b"\xff", b"\\", b"\t"]

failures = []


def check(ok, what):
    print(f"hostile check: {'ok' if ok else 'FAILED'}: {what}", flush=True)
    if not ok:
        failures.append(what)


def field_with(rng, good_field):
    cut = rng.randrange(len(good_field) + 1)
    return good_field[:cut] + rng.choice(NASTY) + good_field[cut:]


def stream(size, seed=25):
    rng = random.Random(seed)
    fields = GOOD.split(b",")
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(5)
        if kind == 0:
            out += GPS + GOOD + b"\n"
        elif kind == 1:  # a GPS body with a hostile byte in a field
            f = list(fields)
            i = rng.randrange(len(f))
            f[i] = field_with(rng, f[i])
            out += GPS + b",".join(f)[:83] + b"\n"
        elif kind == 2:
            out += ALT + str(rng.randrange(-500, 40000)).encode() + rng.choice([b"", b"\x00", b"\x1b[2J"])
        elif kind == 3:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        else:
            out += b"$ABCDEFGHI" + rng.choice(NASTY)
    return bytes(out)


def main():
    program, out = sys.argv[1:3]
    os.makedirs(out, exist_ok=True)
    console = os.path.join(out, "hostile.console")
    csv_path = os.path.join(out, "hostile.csv")
    data = stream(2 * 1024 * 1024)
    open(console, "wb").write(data)
    nuls = data.count(b"\x00")
    check(nuls > 1000, f"the stream holds {nuls} NUL bytes")

    run = subprocess.run([program, "--overwrite", "--csv", csv_path, console], capture_output=True, timeout=300,
                         stdin=subprocess.DEVNULL)
    err = run.stderr.decode("utf-8", "replace")
    check(run.returncode == 0, f"exit status {run.returncode}: {err.strip()[:300]}")
    m = re.search(r"(\d+) records from", err)
    records = int(m.group(1)) if m else -1
    check(records > 20000, f"{records} records decoded")

    table = open(csv_path, "rb").read()
    raw = sorted({b for b in table if (b < 0x20 and b != 0x0A) or b >= 0x7F})
    check(not raw, f"the CSV has no control or non-ASCII byte (found {[hex(b) for b in raw][:10]})")
    with open(csv_path, newline="", encoding="latin-1") as f:
        rows = list(csv.reader(f, strict=True))
    header, rows = rows[0], rows[1:]
    check(len(rows) == records, f"{len(rows)} CSV rows for {records} records")
    wrong = [r[0] for r in rows if len(r) != len(header)]
    check(not wrong, f"{len(wrong)} rows without the header's {len(header)} columns (seq {wrong[:5]})")
    check([r[0] for r in rows] == [str(i) for i in range(1, len(rows) + 1)], "rows numbered 1, 2, 3, ... in order")
    check(any("bad" in r[header.index("flags")] for r in rows), "bodies with hostile fields are flagged")

    text = run.stdout
    lines = text.split(b"\n")
    check(lines[-1] == b"" and len(lines) - 1 == records, f"{len(lines) - 1} lines on standard output")
    raw = sorted({b for b in text if (b < 0x20 and b != 0x0A) or b >= 0x7F})
    check(not raw, f"standard output has no control or non-ASCII byte (found {[hex(b) for b in raw][:10]})")

    print(f"hostile check: {'FAILED: ' + str(len(failures)) if failures else 'all passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
