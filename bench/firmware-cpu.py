#!/usr/bin/env python3
"""Measures what each firmware test costs: the CPU time of the test and
everything it starts (QEMU, swtpm, the tools; user + system time of the
waited-for children), its wall time, and how many times it started QEMU.
The tests run through ctest, at most --jobs at once, longest first; QEMU is
found through a directory of shims put first on PATH, which count each
start and then run the real QEMU. A measurement only: nothing is asserted.

  bench/firmware-cpu.py --build build [--jobs 4] [--label firmware] [--regex R] [--repeat N]
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LONG = ("platform", "launcher", "linux", "soak")
QEMUS = ("qemu-system-x86_64", "qemu-system-aarch64")
SHIM = """#!/bin/sh
echo "$0" >> '%s'
exec '%s' "$@"
"""


def shims(directory, counter):
    for name in QEMUS:
        real = shutil.which(name)
        if real is None:
            continue
        path = os.path.join(directory, name)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(SHIM % (counter, real))
        os.chmod(path, 0o755)


def tests(build, label, regex):
    args = ["ctest", "--test-dir", build, "-N"]
    if label:
        args += ["-L", label]
    if regex:
        args += ["-R", regex]
    listing = subprocess.run(args, stdout=subprocess.PIPE, check=True, text=True).stdout
    found = re.findall(r"Test\s+#\d+: (\S+)", listing)
    # The long ones first, as ctest's COST orders them.
    return sorted(found, key=lambda name: [word in name for word in LONG].index(True) if any(w in name for w in LONG)
                  else len(LONG))  # fmt: skip


def run_one(build, name, directory, lock):
    counter = os.path.join(directory, name + ".boots")
    shim_dir = os.path.join(directory, name + ".shims")
    os.makedirs(shim_dir)
    shims(shim_dir, counter)
    env = dict(os.environ, PATH=shim_dir + os.pathsep + os.environ["PATH"])
    started = time.monotonic()
    process = subprocess.Popen(["ctest", "--test-dir", build, "-R", "^%s$" % re.escape(name), "--output-on-failure"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)  # fmt: skip
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    try:
        with open(counter, encoding="utf-8") as handle:
            boots = len(handle.read().splitlines())
    except OSError:
        boots = 0
    passed = os.waitstatus_to_exitcode(status) == 0
    if not passed:
        with lock:
            sys.stdout.write(output.decode(errors="replace")[-4000:])
    return name, usage.ru_utime + usage.ru_stime, wall, boots, passed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--label", default="firmware")
    parser.add_argument("--regex")
    parser.add_argument("--repeat", type=int, default=1, help="run the whole set this many times")
    options = parser.parse_args()
    names = tests(options.build, options.label, options.regex)
    directory = tempfile.mkdtemp(prefix="zel-firmware-cpu-")
    lock = threading.Lock()
    rows = []
    started = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        for round_number in range(options.repeat):
            round_dir = os.path.join(directory, str(round_number))
            os.makedirs(round_dir)
            with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
                futures = [pool.submit(run_one, options.build, name, round_dir, lock) for name in names]
                for future in concurrent.futures.as_completed(futures):
                    row = future.result()
                    rows.append(row)
                    with lock:
                        print("%-32s %8.1f s CPU %8.1f s wall %4d boots  %s"
                              % (row[0], row[1], row[2], row[3], "ok" if row[4] else "FAILED"), flush=True)  # fmt: skip
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    print()
    print("| test | CPU s | wall s | boots |")
    print("| --- | ---: | ---: | ---: |")
    for name in names:
        mine = [r for r in rows if r[0] == name]
        cpu = sum(r[1] for r in mine) / len(mine)
        wall = sum(r[2] for r in mine) / len(mine)
        print("| %s | %.1f | %.1f | %d |" % (name, cpu, wall, mine[0][3]))
    total = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / options.repeat
    print("| total | %.1f | %.1f (elapsed, -j%d) | %d |"
          % (total, (time.monotonic() - started) / options.repeat, options.jobs,
             sum(r[3] for r in rows) // options.repeat))  # fmt: skip
    failed = [r[0] for r in rows if not r[4]]
    if failed:
        print("failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
