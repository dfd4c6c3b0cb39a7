#!/usr/bin/python3
"""A real prometheus-node-exporter serves what zel-shell --prometheus wrote
into its textfile directory: the test starts it on 127.0.0.1 with only the
textfile collector, reads /metrics, checks our samples against the block and
stops it.

Usage: node_exporter_test.py ZEL_SHELL
Exit 77 (skipped) when prometheus-node-exporter is missing.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
from prometheus_test import samples  # noqa: E402

# What the KRM-provisioned Feature Support Discovery answer must show.
EXPECTED = {
    ("zelconfig_variable_present", ()): 1,
    ("zelconfig_variable_size_bytes", ()): 68,
    ("zelconfig_variable_read_status", ()): 0,
    ("zelconfig_header_valid", ()): 1,
    ("zelconfig_task", (("task", "0x01"),)): 1,
    ("zelconfig_task_pending", ()): 0,
    ("zelconfig_task_failed", ()): 0,
    ("zelconfig_check_status", ()): 0,
    ("zelconfig_status_code", (("code", "0x00"), ("text", "Success"))): 0,
    ("zelconfig_krm_provisioned", ()): 1,
    ("zelconfig_record_valid", (("identifier", "2"), ("record", "Feature Support Discovery"))): 1,
    ("zelconfig_warnings", ()): 0,
    ("zelconfig_errors", ()): 0,
    ("zelconfig_result_success", ()): 1,
    ("zelconfig_log_written", ()): 1,
}
ENABLED = {"VBH", "fTPM", "BQA", "KRM", "GNQ"}
for feature in ("VBH", "dTPM", "fTPM", "QRN", "BQA", "KRM", "XRGNQ", "GNQ"):
    EXPECTED[("zelconfig_feature_supported", (("feature", feature),))] = 1
    EXPECTED[("zelconfig_feature_enabled", (("feature", feature),))] = int(feature in ENABLED)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    exe = os.path.abspath(sys.argv[1])
    exporter = shutil.which("prometheus-node-exporter")
    if exporter is None:
        print("SKIP: prometheus-node-exporter is missing (apt-get install prometheus-node-exporter)")
        return 77
    textfiles = tempfile.mkdtemp(prefix="zel-textfile-")
    shell = zelblocks.ZelShell(exe)
    _, text, _ = shell.run(zelblocks.GOLDEN["discovery-krm-provisioned"], "prometheus")
    # Written as the timer's service does: a temporary file, then a rename.
    with open(os.path.join(textfiles, ".zelconfig.prom.tmp"), "w") as out:
        out.write(text)
    os.rename(os.path.join(textfiles, ".zelconfig.prom.tmp"), os.path.join(textfiles, "zelconfig.prom"))

    port = free_port()
    proc = subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                             "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        body = None
        deadline = time.monotonic() + 20
        while body is None and time.monotonic() < deadline and proc.poll() is None:
            try:
                body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2).read().decode()
            except OSError:
                time.sleep(0.1)
        if body is None:
            print("FAIL: node exporter did not serve /metrics:", proc.stderr.read1().decode() if proc.poll() else "")
            return 1
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    ours = "\n".join(l for l in body.splitlines() if l.startswith("zelconfig_"))
    got = samples(ours)
    failures = []
    if got != EXPECTED:
        failures.append(f"served samples differ: {sorted(set(got.items()) ^ set(EXPECTED.items()))}")
    if 'node_textfile_scrape_error 0' not in body:
        failures.append("the textfile collector reports a scrape error")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(got)} samples served, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
