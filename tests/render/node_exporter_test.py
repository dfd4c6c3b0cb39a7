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
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
import zeltest  # noqa: E402 (on the path through zelblocks)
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


def serve(exporter, textfiles):
    """Starts the exporter on the textfile directory, reads /metrics once and
    stops it: the body, or None and what the exporter said."""
    port = free_port()
    proc = subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                             "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)  # fmt: skip
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as response:
                    return response.read().decode(), ""
            except OSError:
                time.sleep(0.1)
        return None, proc.stderr.read1().decode() if proc.poll() is not None else ""
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


class NodeExporter(unittest.TestCase):
    """What the exporter serves of zel-shell's exposition, read once for the class."""

    zel_shell = exporter = None

    @classmethod
    def setUpClass(cls):
        textfiles = tempfile.mkdtemp(prefix="zel-textfile-")
        cls.addClassCleanup(shutil.rmtree, textfiles, True)
        shell = zelblocks.ZelShell(cls.zel_shell)
        cls.addClassCleanup(shutil.rmtree, shell.dir, True)
        _, text, _ = shell.run(zelblocks.GOLDEN["discovery-krm-provisioned"], "prometheus")
        # Written as the timer's service does: a temporary file, then a rename.
        with open(os.path.join(textfiles, ".zelconfig.prom.tmp"), "w") as out:
            out.write(text)
        os.rename(os.path.join(textfiles, ".zelconfig.prom.tmp"), os.path.join(textfiles, "zelconfig.prom"))
        cls.body, cls.said = serve(cls.exporter, textfiles)

    def setUp(self):
        self.assertIsNotNone(self.body, f"node exporter did not serve /metrics: {self.said}")

    def test_serves_our_samples(self):
        ours = "\n".join(l for l in self.body.splitlines() if l.startswith("zelconfig_"))
        got = samples(ours)
        self.assertEqual(got, EXPECTED, f"served samples differ: {sorted(set(got.items()) ^ set(EXPECTED.items()))}")

    def test_no_scrape_error(self):
        self.assertIn("node_textfile_scrape_error 0", self.body, "the textfile collector reports a scrape error")


def main():
    NodeExporter.exporter = shutil.which("prometheus-node-exporter")
    if NodeExporter.exporter is None:
        print("SKIP: prometheus-node-exporter is missing (apt-get install prometheus-node-exporter)")
        return 77
    NodeExporter.zel_shell = os.path.abspath(sys.argv[1])
    zeltest.main()


if __name__ == "__main__":
    sys.exit(main())
