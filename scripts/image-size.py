#!/usr/bin/env python3
"""Reports the size of a driver image: the file, each section of the image,
and the code and constant data that each object file brings in.

    scripts/image-size.py build/ZelShellCommands.efi [build/image/ZelShellCommands]

A measurement only: it prints the numbers and never judges them.
"""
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


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    print(f"{image}: {os.path.getsize(image)} bytes")
    for name, size in sections(image):
        print(f"  {name:<8} {size:>7}")
    if len(sys.argv) < 3:
        return
    kinds = [".text", ".rdata", ".data", ".bss"]
    rows = []
    for obj in sorted(os.listdir(sys.argv[2])):
        if not obj.endswith(".obj"):
            continue
        totals = dict.fromkeys(kinds, 0)
        for name, size in sections(os.path.join(sys.argv[2], obj)):
            base = name.split("$")[0]
            if base in totals:
                totals[base] += size
        rows.append((obj[: -len(".cpp.obj")], totals))
    rows.sort(key=lambda row: -(row[1][".text"] + row[1][".rdata"]))
    print(f"\n  {'object':<40}" + "".join(f"{k:>8}" for k in kinds))
    for obj, totals in rows:
        print(f"  {obj:<40}" + "".join(f"{totals[k]:>8}" for k in kinds))
    print(f"  {'(objects, before link)':<40}" + "".join(f"{sum(r[1][k] for r in rows):>8}" for k in kinds))


if __name__ == "__main__":
    main()
