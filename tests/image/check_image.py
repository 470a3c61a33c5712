#!/usr/bin/env python3
"""Checks one PIC32MX470F512H firmware image (its .hex and .elf) before it goes
near a board: what the programmer writes and what the chip reads at reset.

  check_image.py --variant normal|debugger --hex IMAGE.hex --elf IMAGE.elf

Prints one line per failure and exits 1 if there is any, 0 otherwise.
Standard library only.
"""

import argparse
import struct
import sys

# Physical address ranges (what the HEX carries).
BOOT_FLASH = (0x1FC00000, 0x1FC03000)
PROGRAM_FLASH = (0x1D000000, 0x1D080000)
RESET_VECTOR = 0x1FC00000
DEVCFG_BASE = 0x1FC02FF0
DEBUG_EXECUTIVE = (0x1FC02000, 0x1FC02FF0)
DEBUG_VECTOR = (0x1FC00480, 0x1FC00488)
DEBUG_RAM = (0x00000000, 0x00000200)
ALLOWED_UPPER = {0x1FC0, 0x1D00}

DEVCFG_NAMES = ("DEVCFG3", "DEVCFG2", "DEVCFG1", "DEVCFG0")
DEVCFG_WORDS = {
    "normal": (0xFFFFFFFF, 0xFFF8FFD9, 0xFF743FD9, 0x7FFFFFFB),
    "debugger": (0xFFFFFFFF, 0xFFF8FFD9, 0xFF743FD9, 0x7FFFFFF0),
}

# MIPS32 major opcodes that belong to the floating-point unit, which the M4K
# does not have: any of them traps as a coprocessor-unusable exception.
FPU_OPCODES = {
    0x11: "COP1",
    0x13: "COP1X",
    0x31: "LWC1",
    0x35: "LDC1",
    0x39: "SWC1",
    0x3D: "SDC1",
}

SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHT_NOBITS = 8
SHT_SYMTAB = 2
PT_LOAD = 1
STT_FUNC = 2


class ImageError(Exception):
    """A file that cannot be read at all (missing, not HEX, not ELF)."""


# --------------------------------------------------------------- HEX --
def parse_hex(text):
    """Returns (memory {address: byte}, failures)."""
    memory = {}
    failures = []
    upper = None
    seen_end = False
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line:
            continue
        where = f"HEX line {number}"
        if seen_end:
            failures.append(f"{where}: record after the end-of-file record")
            break
        if not line.startswith(":") or len(line) < 11 or len(line) % 2 == 0:
            failures.append(f"{where}: not an Intel HEX record: {line[:40]!r}")
            continue
        try:
            record = bytes.fromhex(line[1:])
        except ValueError:
            failures.append(f"{where}: not hexadecimal: {line[:40]!r}")
            continue
        count, offset, kind = record[0], (record[1] << 8) | record[2], record[3]
        data = record[4:-1]
        if len(data) != count:
            failures.append(f"{where}: byte count {count} but {len(data)} data bytes")
            continue
        if sum(record) & 0xFF:
            expected = (-sum(record[:-1])) & 0xFF
            failures.append(f"{where}: checksum 0x{record[-1]:02X}, expected 0x{expected:02X}")
            continue
        if kind == 0x00:
            if upper is None:
                failures.append(f"{where}: data at 0x{offset:04X} before any extended linear address record")
                continue
            base = (upper << 16) | offset
            for i, value in enumerate(data):
                address = base + i
                if address in memory:
                    failures.append(f"{where}: address 0x{address:08X} written twice")
                    break
                memory[address] = value
        elif kind == 0x01:
            seen_end = True
        elif kind == 0x04:
            if count != 2:
                failures.append(f"{where}: extended linear address record with {count} data bytes")
                continue
            upper = (data[0] << 8) | data[1]
            if upper not in ALLOWED_UPPER:
                failures.append(
                    f"{where}: extended linear address 0x{upper:04X}, expected physical 0x1FC0 or 0x1D00")
        else:
            failures.append(f"{where}: record type 0x{kind:02X}, only data (00), end (01) and "
                            "extended linear address (04) records expected")
    if not seen_end:
        failures.append("HEX: no end-of-file record")
    return memory, failures


def check_hex_layout(memory, variant):
    failures = []
    outside = sorted(a for a in memory if not in_range(a, BOOT_FLASH) and not in_range(a, PROGRAM_FLASH))
    if outside:
        failures.append(f"HEX: {len(outside)} bytes outside boot and program flash, first at 0x{outside[0]:08X}")

    expected = DEVCFG_WORDS[variant]
    for index, (name, word) in enumerate(zip(DEVCFG_NAMES, expected)):
        address = DEVCFG_BASE + 4 * index
        want = struct.pack("<I", word)
        if not all(address + i in memory for i in range(4)):
            failures.append(f"{name}: missing at 0x{address:08X} (expected {want.hex(' ').upper()})")
            continue
        got = bytes(memory[address + i] for i in range(4))
        if got != want:
            failures.append(f"{name}: {got.hex(' ').upper()} at 0x{address:08X}, expected "
                            f"{want.hex(' ').upper()} (0x{word:08X})")

    vector = [memory.get(RESET_VECTOR + i) for i in range(4)]
    if None in vector:
        failures.append(f"reset vector: nothing at 0x{RESET_VECTOR:08X}")
    elif vector == [0xFF] * 4:
        failures.append(f"reset vector: erased flash (FF FF FF FF) at 0x{RESET_VECTOR:08X}")

    if variant == "debugger":
        for name, area in (("debug executive", DEBUG_EXECUTIVE), ("debug vector", DEBUG_VECTOR)):
            used = sorted(a for a in memory if in_range(a, area))
            if used:
                failures.append(f"{name}: image writes {len(used)} bytes into 0x{area[0]:08X}..0x{area[1] - 1:08X}"
                                f", first at 0x{used[0]:08X}; the debugger owns it")
    return failures


def in_range(address, area):
    return area[0] <= address < area[1]


# --------------------------------------------------------------- ELF --
class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ImageError("not an ELF file")
        if data[4] != 1 or data[5] != 1:
            raise ImageError("not a 32-bit little-endian ELF file")
        self.data = data
        (self.phoff, self.shoff) = struct.unpack_from("<II", data, 0x1C)
        (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
            struct.unpack_from("<HHHHH", data, 0x2A)
        self.sections = [self._section(i) for i in range(self.shnum)]
        names = self.sections[self.shstrndx] if self.shstrndx < len(self.sections) else None
        for section in self.sections:
            section["name"] = self._string(names, section["name_offset"]) if names else "?"
        self.segments = [struct.unpack_from("<IIIIIIII", data, self.phoff + i * self.phentsize)
                         for i in range(self.phnum)]
        self.functions = self._functions()

    def _section(self, index):
        fields = struct.unpack_from("<IIIIIIIIII", self.data, self.shoff + index * self.shentsize)
        keys = ("name_offset", "type", "flags", "addr", "offset", "size", "link", "info", "align", "entsize")
        return dict(zip(keys, fields))

    def _string(self, table, offset):
        start = table["offset"] + offset
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii", "replace")

    def _functions(self):
        functions = []
        for section in self.sections:
            if section["type"] != SHT_SYMTAB:
                continue
            strings = self.sections[section["link"]]
            for i in range(section["size"] // 16):
                name, value, size, info, _other, _shndx = struct.unpack_from(
                    "<IIIBBH", self.data, section["offset"] + 16 * i)
                if (info & 0xF) == STT_FUNC:
                    functions.append((value, size, self._string(strings, name)))
        return functions

    def symbol_at(self, address):
        for value, size, name in self.functions:
            if value <= address < value + max(size, 1):
                return f"{name}+0x{address - value:X}"
        return "no symbol"

    def contents(self, section):
        return self.data[section["offset"]:section["offset"] + section["size"]]

    def load_address(self, section):
        """Physical load address of an allocated section with contents."""
        for (kind, offset, vaddr, paddr, filesz, _memsz, _flags, _align) in self.segments:
            if kind == PT_LOAD and offset <= section["offset"] < offset + filesz \
                    and vaddr <= section["addr"] < vaddr + filesz:
                return paddr + (section["addr"] - vaddr)
        return None


def check_elf(elf, memory, variant):
    failures = []
    for section in elf.sections:
        if not section["flags"] & SHF_ALLOC or section["size"] == 0:
            continue
        name = section["name"]
        if section["flags"] & SHF_EXECINSTR and section["type"] != SHT_NOBITS:
            code = elf.contents(section)
            for offset in range(0, len(code) - 3, 4):
                word = struct.unpack_from("<I", code, offset)[0]
                opcode = word >> 26
                if opcode in FPU_OPCODES:
                    address = section["addr"] + offset
                    failures.append(f"FPU instruction 0x{word:08X} ({FPU_OPCODES[opcode]}) at 0x{address:08X} "
                                    f"in {name} ({elf.symbol_at(address)}): the M4K has no FPU")
                    break

        if variant == "debugger":
            start = section["addr"] & 0x1FFFFFFF
            end = start + section["size"]
            if section["addr"] >= 0x80000000 and start < DEBUG_RAM[1] and end > DEBUG_RAM[0]:
                failures.append(f"debugger RAM: section {name} at 0x{section['addr']:08X}..0x"
                                f"{section['addr'] + section['size'] - 1:08X} overlaps the debugger's "
                                "first 512 bytes of RAM")

        if section["type"] == SHT_NOBITS:
            continue
        lma = elf.load_address(section)
        if lma is None:
            failures.append(f"ELF: section {name} is in no load segment")
            continue
        image = elf.contents(section)
        for i, value in enumerate(image):
            if memory.get(lma + i) != value:
                failures.append(f"HEX differs from the ELF: section {name} at physical 0x{lma:08X}, "
                                f"first difference at 0x{lma + i:08X}")
                break
    return failures


# -------------------------------------------------------------- main --
def check(hex_path, elf_path, variant):
    """Returns the list of failures (empty when the image is good)."""
    try:
        with open(hex_path, "r", encoding="ascii") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise ImageError(f"cannot read HEX file {hex_path}: {error}") from error
    try:
        with open(elf_path, "rb") as f:
            elf = Elf(f.read())
    except OSError as error:
        raise ImageError(f"cannot read ELF file {elf_path}: {error}") from error
    except (struct.error, IndexError, ValueError) as error:
        raise ImageError(f"{elf_path}: damaged ELF file ({error})") from error

    memory, failures = parse_hex(text)
    failures += check_hex_layout(memory, variant)
    failures += check_elf(elf, memory, variant)
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variant", choices=sorted(DEVCFG_WORDS), required=True,
                        help="configuration words and memory layout the image was built for")
    parser.add_argument("--hex", required=True, help="Intel HEX file (physical addresses)")
    parser.add_argument("--elf", required=True, help="ELF file of the same image")
    args = parser.parse_args(argv)
    try:
        failures = check(args.hex, args.elf, args.variant)
    except ImageError as error:
        print(f"error: {error}")
        return 2
    for failure in failures:
        print(f"FAIL {args.hex}: {failure}")
    if failures:
        return 1
    print(f"ok {args.hex} ({args.variant})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
