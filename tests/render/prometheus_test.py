#!/usr/bin/python3
"""zel-shell --prometheus: promtool accepts the exposition of every block,
its values agree with the JSON document of the same block, and for two
blocks it equals the expected exposition as a whole.

zelconfig refuses --prometheus with -t and two document kinds at once.

Usage: prometheus_test.py ZEL_SHELL EXPECTED_DIR ZELCONFIG [--update]
Exit 77 (skipped) when promtool (Debian package prometheus) is missing.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
import zeltest  # noqa: E402 (on the path through zelblocks)

WHOLE = ["discovery-krm-provisioned", "krm-provision-error", "absent"]
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\d+)$')


def samples(text):
    """{(name, labels): value} of an exposition; labels as a sorted tuple."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")))
        out[(m.group(1), labels)] = int(m.group(3))
    return out


def expected_from_json(doc):
    """The samples that the JSON document of the same block implies."""
    var = doc["variable"]
    out = {("zelconfig_variable_present", ()): int(var["present"]),
           ("zelconfig_variable_size_bytes", ()): var["size"],
           ("zelconfig_warnings", ()): len(doc["warnings"]),
           ("zelconfig_errors", ()): len(doc["errors"]),
           ("zelconfig_result_success", ()): int(doc["result"] == "success"),
           ("zelconfig_log_written", ()): int(doc["log"]["written"]),
           ("zelconfig_check_status", ()): doc["check"]["status"]}
    # A metric means what the document's member says: pending, failed and
    # the KRM state agree with the JSON or are left out where it says null.
    for member in ("pending", "task_failed", "krm_provisioned"):
        if doc[member] is not None:
            name = "zelconfig_task_pending" if member == "pending" else "zelconfig_" + member
            out[(name, ())] = int(doc[member])
    if doc["secure_boot"] is not None:
        out[("zelconfig_secure_boot", ())] = int(doc["secure_boot"])
    if var["status"]:
        out[("zelconfig_variable_read_status", ())] = var["status"]["code"]
    h = doc["header"]
    if h:
        out[("zelconfig_header_valid", ())] = int(h["valid"])
        # Labels give task numbers and status codes in the console's hex form.
        out[("zelconfig_task", (("task", h["task"]["hex"]),))] = h["task"]["number"]
        # A pending request's Status is no answer yet: no status code.
        if not doc["pending"]:
            status_labels = (("code", h["status"]["hex"]), ("text", h["status"]["text"] or ""))
            out[("zelconfig_status_code", status_labels)] = h["status"]["code"]
        for f in h["features"]:
            out[("zelconfig_feature_supported", (("feature", f["name"]),))] = int(f["supported"])
            out[("zelconfig_feature_enabled", (("feature", f["name"]),))] = int(f["enabled"])
    for r in doc["records"]:
        ident = (("identifier", str(r["identifier"])), ("record", r["name"]))
        if r["valid"] is not None:
            out[("zelconfig_record_valid", ident)] = int(r["valid"])
        for which in ("initiation", "completion"):
            s = r.get(which)
            if s and s["code"] is not None:
                key = tuple(sorted(ident + (("code", s["hex"]), ("text", s["text"]))))
                out[(f"zelconfig_record_{which}_status", key)] = s["code"]
    return out


class Expositions(unittest.TestCase):
    """zel-shell --prometheus for every block and an absent variable."""

    options = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.shell = zelblocks.ZelShell(cls.options["zel_shell"])
        cls.addClassCleanup(shutil.rmtree, cls.shell.dir, True)

    def test_promtool_accepts_and_the_json_document_agrees(self):
        for name, block in dict(zelblocks.ALL, absent=None).items():
            with self.subTest(block=name):
                _, text, _ = self.shell.run(block, "prometheus")
                _, doc, _ = self.shell.json(block)
                check = subprocess.run([self.options["promtool"], "check", "metrics"], input=text.encode(),
                                       capture_output=True)  # fmt: skip
                self.assertEqual(check.returncode, 0, f"promtool: {check.stdout.decode()}{check.stderr.decode()}")
                got = samples(text)
                want = expected_from_json(doc)
                self.assertEqual(got, want, f"samples differ from the JSON document: "
                                            f"{sorted(set(got.items()) ^ set(want.items()))}")
                if name in WHOLE:
                    path = pathlib.Path(self.options["expected"], name + ".prom")
                    if self.options["update"]:
                        path.write_text(text)
                    self.assertEqual(text, path.read_text(), f"exposition differs from {path}")

    def test_zelconfig_refuses_two_kinds_and_a_status_with_t(self):
        # zelconfig takes one document kind, and --prometheus only with -s.
        if not self.options["zelconfig"]:
            self.skipTest("no zelconfig given")
        refusals = [
            (["--json", "--prometheus", "-s"], "zelconfig: give one of --json, --prometheus, --summary and --check\n"),
            (["--prometheus", "-t", "3", "-n"], "zelconfig: --prometheus shows a status: use it with -s, not with -t\n"),
            (["--summary", "-t", "3", "-n"], "zelconfig: --summary shows a status: use it with -s, not with -t\n"),
        ]
        for args, message in refusals:
            with self.subTest(args=args):
                done = subprocess.run(zelblocks.EMULATOR + [self.options["zelconfig"], "--efivars", self.shell.dir]
                                      + args, capture_output=True)  # fmt: skip
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (2, b"", message))


def main():
    promtool = shutil.which("promtool")
    if promtool is None:
        print("SKIP: promtool is missing (apt-get install prometheus)")
        return 77
    zelconfig = sys.argv[3] if len(sys.argv) > 3 and not sys.argv[3].startswith("--") else None
    Expositions.options = {"zel_shell": os.path.abspath(sys.argv[1]), "expected": os.path.abspath(sys.argv[2]),
                           "zelconfig": zelconfig and os.path.abspath(zelconfig), "promtool": promtool,
                           "update": "--update" in sys.argv}
    zeltest.main()


if __name__ == "__main__":
    sys.exit(main())
