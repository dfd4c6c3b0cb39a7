#!/usr/bin/python3
"""zelconfig's documents say the same: every metric `zelconfig --help` lists
(the exposition's own table) and every --check state with its exit status
appear in the man page, the README and the systemd README, and the cron
examples name /usr/sbin/zelconfig.

Usage: docs_test.py ZELCONFIG SOURCE_DIR
"""

import os
import re
import shlex
import subprocess
import sys

CHECK_STATES = [("0", "OK"), ("1", "WARNING"), ("2", "CRITICAL"), ("3", "UNKNOWN")]


def main():
    exe, source = sys.argv[1], sys.argv[2]
    # In a cross build zelconfig runs under qemu-user: CTest names it.
    emulator = shlex.split(os.environ.get("ZEL_TEST_EMULATOR", ""))
    help_text = subprocess.run(emulator + [exe, "--help"], capture_output=True, text=True, check=True).stdout
    metrics = help_text.split("Metrics of --prometheus")[1].split()[1:]
    metrics = [m for m in metrics if m.startswith("zelconfig_")]
    man = subprocess.run(["man", "-l", os.path.join(source, "host/zelconfig/zelconfig.8")],
                         capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200")).stdout
    documents = {
        "zelconfig.8": man,
        "README.md": open(os.path.join(source, "README.md")).read(),
        "contrib/systemd/README.md": open(os.path.join(source, "contrib/systemd/README.md")).read(),
    }
    failures = []
    if len(metrics) < 20:
        failures.append(f"--help lists only {metrics}")
    for name, text in documents.items():
        missing = [m for m in metrics if m not in text]
        if missing:
            failures.append(f"{name} lacks the metrics {missing}")
    for name in ("zelconfig.8", "contrib/systemd/README.md"):
        flat = re.sub(r"\s+", " ", documents[name])
        for status, state in CHECK_STATES + [("", "")]:
            if state and not re.search(rf"(^|\s|- ){status}\s+{state}:", flat):
                failures.append(f"{name} does not give --check's {status} {state}")
        for line in flat.split("* * * *")[1:]:
            if not line.strip().startswith("/usr/sbin/zelconfig"):
                failures.append(f"{name}: a cron line without /usr/sbin/zelconfig: {line[:60]}")
    for status, state in CHECK_STATES:
        if not re.search(rf"\n\s+{status}\s+{state}:", help_text):
            failures.append(f"--help does not give --check's {status} {state}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(metrics)} metrics in {len(documents)} documents, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
