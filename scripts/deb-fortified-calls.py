#!/usr/bin/env python3
"""Counts the fortified calls (_FORTIFY_SOURCE: __snprintf_chk, __memcpy_chk,
...) that the project's own code makes in a packaged zelconfig.

zelconfig is stripped and static: the C library's own functions sit beside
ours and its fortified functions call each other. The symbols come from the
package's -dbgsym (the debug file named by zelconfig's build ID): each call
instruction of the packaged executable whose target is a *_chk function
(the stack protector's __stack_chk_fail aside) is counted when the function
that makes it is one of ours (a C++ function or main).

Usage: deb-fortified-calls.py PACKAGE.deb DBGSYM.deb
Prints the count and the callees; exits 1 when there is none.
"""
import bisect
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile


def tool(name, machine):
    prefixed = {"aarch64": "aarch64-linux-gnu-" + name}.get(machine)
    if prefixed and shutil.which(prefixed):
        return prefixed
    return name


def main():
    deb, dbgsym = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as scratch:
        for package, into in ((deb, "pkg"), (dbgsym, "dbg")):
            subprocess.run(["dpkg-deb", "-x", package, os.path.join(scratch, into)], check=True)
        exe = os.path.join(scratch, "pkg/usr/sbin/zelconfig")
        notes = subprocess.run(["readelf", "-n", exe], check=True, capture_output=True, text=True).stdout
        build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
        debug = os.path.join(scratch, "dbg/usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
        if not os.path.exists(debug):
            sys.exit("deb-fortified-calls: %s holds no debug file for build ID %s" % (dbgsym, build_id))
        header = subprocess.run(["readelf", "-h", exe], check=True, capture_output=True, text=True).stdout
        machine = "aarch64" if "AArch64" in header else "x86_64"

        functions = []  # (address, name), sorted
        fortified = {}
        symbols = subprocess.run([tool("nm", machine), "-n", debug], check=True, capture_output=True, text=True)
        for line in symbols.stdout.splitlines():
            fields = line.split()
            if len(fields) != 3 or fields[1] not in "tTwW":
                continue
            address, name = int(fields[0], 16), fields[2]
            functions.append((address, name))
            if name.endswith("_chk") and "stack_chk" not in name:
                fortified[address] = name.lstrip("_")
        starts = [address for address, _ in functions]

        calls = collections.Counter()
        disassembly = subprocess.run([tool("objdump", machine), "-d", "--no-show-raw-insn", exe], check=True,
                                     capture_output=True, text=True).stdout
        call = re.compile(r"^\s*([0-9a-f]+):\s+(?:call|bl)\s+(?:0x)?([0-9a-f]+)\b")
        for line in disassembly.splitlines():
            match = call.match(line)
            if not match:
                continue
            target = int(match.group(2), 16)
            if target not in fortified:
                continue
            site = int(match.group(1), 16)
            caller = functions[bisect.bisect_right(starts, site) - 1][1]
            if caller.startswith("_Z") or caller == "main":
                calls[fortified[target]] += 1
        total = sum(calls.values())
        print("%d fortified calls: %s" % (total, ", ".join("%s %d" % item for item in sorted(calls.items()))))
        return 0 if total else 1


if __name__ == "__main__":
    sys.exit(main())
