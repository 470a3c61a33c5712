#!/usr/bin/env python3
"""The image checker must catch the faults it is there for. Starts from two
good images (normal and debugger), damages a copy in one way per case and
expects the checker's message for exactly that fault; the good images must
pass untouched.

  test_check_image.py --normal-hex A.hex --normal-elf A.elf \
                      --debugger-hex B.hex --debugger-elf B.elf
"""

import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402


# ---------------------------------------------------- HEX editing --
def read_records(text):
    records = []
    for line in text.splitlines():
        raw = bytes.fromhex(line.strip()[1:])
        records.append([(raw[1] << 8) | raw[2], raw[3], bytearray(raw[4:-1])])
    return records


def write_records(records, break_checksum_of=None):
    lines = []
    for index, (offset, kind, data) in enumerate(records):
        body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
        checksum = (-sum(body)) & 0xFF
        if index == break_checksum_of:
            checksum ^= 0x01
        lines.append(":" + (body + bytes([checksum])).hex().upper())
    return "\n".join(lines) + "\n"


def find_data(records, address):
    """Index of the data record holding physical `address`, and the byte's index in it."""
    upper = 0
    for index, (offset, kind, data) in enumerate(records):
        if kind == 0x04:
            upper = (data[0] << 8) | data[1]
        elif kind == 0x00:
            base = (upper << 16) | offset
            if base <= address < base + len(data):
                return index, address - base
    raise AssertionError(f"no data record at 0x{address:08X} in the good image")


def insert_data(records, address, data):
    """A record with `data` at physical `address`, under its own extended address record."""
    end = next(i for i, r in enumerate(records) if r[1] == 0x01)
    records[end:end] = [[0, 0x04, bytearray(struct.pack(">H", address >> 16))],
                        [address & 0xFFFF, 0x00, bytearray(data)]]


# ---------------------------------------------------------- faults --
def wrong_devcfg1(hex_text, elf):
    records = read_records(hex_text)
    index, at = find_data(records, check_image.DEVCFG_BASE + 8)
    records[index][2][at] ^= 0x80       # FNOSC/FSOSCEN byte of DEVCFG1
    return write_records(records), elf


def bad_checksum(hex_text, elf):
    records = read_records(hex_text)
    index, _ = find_data(records, check_image.RESET_VECTOR)
    return write_records(records, break_checksum_of=index), elf


def virtual_boot_address(hex_text, elf):
    records = read_records(hex_text)
    for record in records:
        if record[1] == 0x04 and record[2] == bytearray(b"\x1f\xc0"):
            record[2] = bytearray(b"\xbf\xc0")
    return write_records(records), elf


def start_address_record(hex_text, elf):
    records = read_records(hex_text)
    records.insert(len(records) - 1, [0, 0x05, bytearray(struct.pack(">I", 0xBFC00000))])
    return write_records(records), elf


def no_reset_vector(hex_text, elf):
    records = read_records(hex_text)
    index, _ = find_data(records, check_image.RESET_VECTOR)
    del records[index]
    return write_records(records), elf


def no_end_record(hex_text, elf):
    records = [r for r in read_records(hex_text) if r[1] != 0x01]
    return write_records(records), elf


def data_in_debug_executive(hex_text, elf):
    records = read_records(hex_text)
    insert_data(records, 0x1FC02100, b"\x00\x00\x00\x00")
    return write_records(records), elf


def data_at_debug_vector(hex_text, elf):
    records = read_records(hex_text)
    insert_data(records, 0x1FC00484, b"\x00\x00\x00\x00")
    return write_records(records), elf


def stale_hex(hex_text, elf):
    image = check_image.Elf(elf)
    text = next(s for s in image.sections if s["name"] == ".text")
    records = read_records(hex_text)
    index, at = find_data(records, image.load_address(text))
    records[index][2][at] ^= 0xFF
    return write_records(records), elf


def fpu_instruction(hex_text, elf):
    image = check_image.Elf(elf)
    text = next(s for s in image.sections if s["name"] == ".text")
    patched = bytearray(elf)
    struct.pack_into("<I", patched, text["offset"] + 16, 0x46020800)   # add.s $f0, $f1, $f2
    return hex_text, bytes(patched)


def unchanged(hex_text, elf):
    return hex_text, elf


# name, image the copy is made of, variant it is checked as, damage, expected message part
CASES = [
    ("good normal image", "normal", "normal", unchanged, None),
    ("good debugger image", "debugger", "debugger", unchanged, None),
    ("wrong DEVCFG1 byte", "normal", "normal", wrong_devcfg1, "DEVCFG1: "),
    ("debugger words checked as normal", "debugger", "normal", unchanged, "DEVCFG0: F0 FF FF 7F"),
    ("normal words checked as debugger", "normal", "debugger", unchanged, "DEVCFG0: FB FF FF 7F"),
    ("record checksum", "normal", "normal", bad_checksum, "checksum"),
    ("kseg1 instead of physical address", "normal", "normal", virtual_boot_address,
     "extended linear address 0xBFC0"),
    ("start address record", "normal", "normal", start_address_record, "record type 0x05"),
    ("reset vector missing", "normal", "normal", no_reset_vector, "reset vector: nothing"),
    ("end record missing", "normal", "normal", no_end_record, "no end-of-file record"),
    ("code in the debug executive", "debugger", "debugger", data_in_debug_executive, "debug executive: "),
    ("code at the debug vector", "debugger", "debugger", data_at_debug_vector, "debug vector: "),
    ("globals in the debugger's RAM", "normal", "debugger", unchanged, "debugger RAM: section .data"),
    ("HEX not made from this ELF", "normal", "normal", stale_hex, "HEX differs from the ELF: section .text"),
    ("FPU instruction", "normal", "normal", fpu_instruction, "FPU instruction 0x46020800 (COP1)"),
]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for variant in ("normal", "debugger"):
        parser.add_argument(f"--{variant}-hex", required=True)
        parser.add_argument(f"--{variant}-elf", required=True)
    args = parser.parse_args(argv)
    images = {}
    for variant in ("normal", "debugger"):
        with open(getattr(args, f"{variant}_hex"), encoding="ascii") as f:
            hex_text = f.read()
        with open(getattr(args, f"{variant}_elf"), "rb") as f:
            images[variant] = (hex_text, f.read())

    wrong = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, source, variant, damage, expected in CASES:
            hex_text, elf = damage(*images[source])
            hex_path = os.path.join(folder, "image.hex")
            elf_path = os.path.join(folder, "image.elf")
            with open(hex_path, "w", encoding="ascii") as f:
                f.write(hex_text)
            with open(elf_path, "wb") as f:
                f.write(elf)
            failures = check_image.check(hex_path, elf_path, variant)
            if expected is None:
                ok = not failures
                detail = "; ".join(failures)
            else:
                ok = any(expected in failure for failure in failures)
                detail = f"expected a failure containing {expected!r}, got: " + ("; ".join(failures) or "none")
            print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail}"))
            wrong += not ok
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
