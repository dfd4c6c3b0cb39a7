#!/usr/bin/env python3
"""Reports the size of a driver image: the file, each section of the image,
and what dominates it. The image's objects are LLVM bitcode, so the sizes
come from the link map that lld-link writes next to them: the largest
functions and constant data of the linked image (each symbol's size runs to
the next symbol, alignment padding included).

    scripts/image-size.py build/ZelShellCommands.efi [build/image/ZelShellCommands] [COUNT]

A measurement only: it prints the numbers and never judges them.
"""
import re
import os
import subprocess
import sys


def sections(path):
    """(name, size) of each section, from llvm-objdump -h."""
    out = subprocess.run(["llvm-objdump", "-h", path], check=True, capture_output=True, text=True).stdout
    result = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0].isdigit():
            result.append((fields[1], int(fields[2], 16)))
    return result


def map_symbols(path):
    """{section number: [(size, name)]} from an lld-link map."""
    starts = {}
    lengths = {}
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            match = re.fullmatch(r"([0-9a-f]{4}):([0-9a-f]{8})", fields[0]) if fields else None
            if match is None or len(fields) < 2:
                continue
            section, offset = int(match.group(1), 16), int(match.group(2), 16)
            if fields[1].endswith("H") and len(fields) >= 3 and fields[2].startswith("."):
                lengths[section] = max(lengths.get(section, 0), offset + int(fields[1][:-1], 16))
            else:
                starts.setdefault(section, {}).setdefault(offset, fields[1])
    result = {}
    for section, by_offset in starts.items():
        offsets = sorted(by_offset)
        ends = offsets[1:] + [lengths.get(section, offsets[-1])]
        result[section] = [(end - offset, by_offset[offset]) for offset, end in zip(offsets, ends)]
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    print(f"{image}: {os.path.getsize(image)} bytes")
    for name, size in sections(image):
        print(f"  {name:<8} {size:>7}")
    if len(sys.argv) < 3:
        return
    name = os.path.basename(os.path.normpath(sys.argv[2]))
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    symbols = map_symbols(os.path.join(sys.argv[2], name + ".map"))
    for index, (section, size) in enumerate(sections(image), start=1):
        rows = symbols.get(index, [])
        print(f"\n  {section}: {len(rows)} symbols, the largest {min(count, len(rows))}")
        for length, symbol in sorted(rows, reverse=True)[:count]:
            print(f"  {length:>7}  {symbol}")

if __name__ == "__main__":
    main()
