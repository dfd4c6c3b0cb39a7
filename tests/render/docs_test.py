#!/usr/bin/python3
"""zelconfig's documents say the same: every metric `zelconfig --help` lists
(the exposition's own table) and every --check state with its exit status
appear in the man page, the README and the systemd README, and the cron
examples name /usr/sbin/zelconfig.

Usage: docs_test.py ZELCONFIG SOURCE_DIR
"""

import os
import pathlib
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import zeltest  # noqa: E402

CHECK_STATES = [("0", "OK"), ("1", "WARNING"), ("2", "CRITICAL"), ("3", "UNKNOWN")]


class Documents(unittest.TestCase):
    """--help, read once, against the man page and the READMEs."""

    exe = source = None

    @classmethod
    def setUpClass(cls):
        cls.help_text = subprocess.run(zeltest.EMULATOR + [cls.exe, "--help"], capture_output=True, text=True,
                                       check=True).stdout  # fmt: skip
        metrics = cls.help_text.split("Metrics of --prometheus")[1].split()[1:]
        cls.metrics = [m for m in metrics if m.startswith("zelconfig_")]
        man = subprocess.run(["man", "-l", os.path.join(cls.source, "host/zelconfig/zelconfig.8")],
                             capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200")).stdout
        cls.documents = {
            "zelconfig.8": man,
            "README.md": pathlib.Path(cls.source, "README.md").read_text(),
            "contrib/systemd/README.md": pathlib.Path(cls.source, "contrib/systemd/README.md").read_text(),
        }

    def test_help_lists_the_metrics(self):
        self.assertGreaterEqual(len(self.metrics), 20, f"--help lists only {self.metrics}")

    def test_every_document_names_every_metric(self):
        for name, text in self.documents.items():
            with self.subTest(document=name):
                self.assertEqual([m for m in self.metrics if m not in text], [], "metrics missing")

    def test_check_states_and_cron_lines_of_the_man_page_and_the_systemd_readme(self):
        for name in ("zelconfig.8", "contrib/systemd/README.md"):
            flat = re.sub(r"\s+", " ", self.documents[name])
            for status, state in CHECK_STATES:
                with self.subTest(document=name, state=state):
                    self.assertRegex(flat, rf"(^|\s|- ){status}\s+{state}:", f"--check's {status} {state}")
            for line in flat.split("* * * *")[1:]:
                with self.subTest(document=name, cron=line[:60]):
                    self.assertTrue(line.strip().startswith("/usr/sbin/zelconfig"),
                                    "a cron line without /usr/sbin/zelconfig")

    def test_help_gives_the_check_states(self):
        for status, state in CHECK_STATES:
            with self.subTest(state=state):
                self.assertRegex(self.help_text, rf"\n\s+{status}\s+{state}:")


if __name__ == "__main__":
    Documents.exe, Documents.source = sys.argv[1], sys.argv[2]
    zeltest.main()
