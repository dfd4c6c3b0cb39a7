"""Reading what a fleet playbook left: its reports, compared whole with the
expected ones under expected/, their rows, and Ansible's recap."""

import csv
import difflib
import os
import re
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "expected")
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)


def stamp(when):
    """A report time as report file names carry it: 20261224T170429Z."""
    return when.replace("-", "").replace(":", "")


def read(path):
    with open(path) as f:
        return f.read()


def differences(path, want_path, update=False, normalise=lambda text: text):
    """One report against its expected file, whole: "" when they agree (or
    after writing it there with update), else the unified diff."""
    got = normalise(read(path)) if os.path.exists(path) else "(no report)\n"
    if update:
        with open(want_path, "w") as f:
            f.write(got)
        return ""
    with open(want_path) as f:
        want = f.read()
    if got == want:
        return ""
    return "%s differs:\n%s" % (path, "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                                                    want_path, path)))


def report_differences(reports, report, expected_name, update=False, normalise=lambda text: text):
    """The .csv and .md of one report against expected/EXPECTED_NAME.csv and .md."""
    return "".join(differences(os.path.join(reports, "%s.%s" % (report, ext)),
                               os.path.join(EXPECTED, "%s.%s" % (expected_name, ext)), update, normalise)
                   for ext in ("csv", "md"))


def rows(path):
    """The table of a CSV report (its summary lines, "# ...", skipped)."""
    with open(path, newline="") as f:
        return list(csv.DictReader(line for line in f if not line.startswith(("#", '"#'))))


def recap(output):
    """Ansible's recap: host -> (ok, changed, unreachable, failed)."""
    return {m.group(1): tuple(int(m.group(i)) for i in range(2, 6)) for m in RECAP.finditer(output)}


def recap_disagreements(output, path, failed_outcomes, column="outcome"):
    """The hosts whose recap and report row disagree: a host fails (or is
    unreachable) in the recap exactly when its row's `column` is one of
    `failed_outcomes`."""
    seen = recap(output)
    out = []
    for row in rows(path):
        host = row["host"]
        counts = seen.get(host, (0, 0, 0, 0))
        failed = counts[2] + counts[3] > 0
        if failed != (row[column] in failed_outcomes):
            out.append("%s: recap ok=%d changed=%d unreachable=%d failed=%d, row %s" % ((host,) + counts
                                                                                       + (row[column],)))
    return out


class ScenarioCase(unittest.TestCase):
    """A scenario's runs happen once, in setUpClass (the class's
    `scenario`, in the scratch directory `work`); each test then reads what
    they left. The scratch directory goes at the end, or when the scenario
    fails."""

    options = None
    prefix = "zel-fleet-"
    # Reports are compared whole: a failure shows the whole difference.
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix=cls.prefix)
        try:
            cls.scenario()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def assertRecapAgrees(self, proc, path, failed_outcomes, column="outcome"):
        """A host fails in Ansible's recap exactly when its report row says so."""
        self.assertEqual(recap_disagreements(proc.stdout, path, failed_outcomes, column), [])
