#!/usr/bin/env python3
"""Measures the boot time the reference platform adds: boots of OVMF (or
AAVMF) to the shell and straight to a power-off, alternately with
ZelPlatform.efi as Driver0000 and without any driver option, on the same
kind of variable store (the handler's boots find a performed block and
leave it). Prints each boot's seconds and the medians; a measurement only.

  bench/platform-boot-time.py --image-dir build [--arch x64|aa64] [--boots 5]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware-tests"))

from zelfirmware import platform, script  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True)
    parser.add_argument("--arch", choices=("x64", "aa64"), default="x64")
    parser.add_argument("--boots", type=int, default=5)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zel-boot-time-")
    try:
        machines = {}
        for handler in (True, False):
            machine = platform.Machine(options.arch, os.path.abspath(options.image_dir),
                                       os.path.join(work, str(handler)), handler=handler, log=lambda _: None)  # fmt: skip
            machine.setup()
            machines[handler] = machine
        times = {True: [], False: []}
        lines = script.opening(load=False) + script.closing()
        for _ in range(options.boots):
            for handler in (True, False):
                _, seconds = machines[handler].boot(lines)
                times[handler].append(seconds)
        for handler in (True, False):
            print("%-16s %s  median %.2f s" % ("with handler" if handler else "without handler",
                                               " ".join("%.2f" % t for t in times[handler]),
                                               statistics.median(times[handler])))  # fmt: skip
        print("added: %.2f s (median)" % (statistics.median(times[True]) - statistics.median(times[False])))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
