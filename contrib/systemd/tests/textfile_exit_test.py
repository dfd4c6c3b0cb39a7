#!/usr/bin/env python3
"""Which of zelconfig's exit statuses the textfile writer takes as a run to its end.

zelconfig-textfile replaces zelconfig.prom with the exposition of a run that
ended in 0, 3 (ZelConfig reported an error) or 4 (the run succeeded but its
log file could not be written); after any other status it keeps the last good
file and exits with zelconfig's status. Each case here is a real zelconfig
run on an efivarfs-shaped directory that the simulated firmware answered.

Usage: textfile_exit_test.py ZELCONFIG ZEL_SHELL
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
WRITER = os.path.join(REPO, "contrib/systemd/zelconfig-textfile")
ZELCONFIG = ZEL_SHELL = None


class TextfileExit(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zel-textfile-")
        self.efivars = os.path.join(self.scratch, "efivars")
        os.makedirs(self.efivars)
        default = os.path.join(REPO, "host/sim/profiles/default.profile")
        answered = subprocess.run([ZEL_SHELL, "--efivars", self.efivars, "--platform", default, "--reset"],
                                  capture_output=True, text=True)
        self.assertEqual(0, answered.returncode, answered.stderr)
        with open(os.path.join(self.efivars, "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"), "wb") as out:
            out.write(bytes([6, 0, 0, 0, 1]))
        self.textfiles = os.path.join(self.scratch, "textfile")
        os.makedirs(self.textfiles)
        self.prom = os.path.join(self.textfiles, "zelconfig.prom")
        with open(self.prom, "w") as out:
            out.write("# the last good metrics\n")
        bindir = os.path.join(self.scratch, "bin")
        os.makedirs(bindir)
        os.symlink(ZELCONFIG, os.path.join(bindir, "zelconfig"))
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_statuses(self):
        cases = [
            # (what, log directory, efivars directory, zelconfig's exit, replaced)
            ("a run that succeeded", os.path.join(self.scratch, "log"), self.efivars, 0, True),
            ("the log file not written", os.path.join(self.scratch, "missing") + "/", self.efivars, 4, True),
            ("no such efivars directory", os.path.join(self.scratch, "log"), self.scratch + "/none", 1, False),
        ]
        os.makedirs(os.path.join(self.scratch, "log"))
        for what, logs, efivars, status, replaced in cases:
            with self.subTest(what):
                with open(self.prom, "w") as out:
                    out.write("# the last good metrics\n")
                direct = subprocess.run([ZELCONFIG, "--no-key-input", "--efivars", efivars, "-z", logs, "-s",
                                         "--prometheus"], capture_output=True, text=True)
                self.assertEqual(status, direct.returncode, direct.stderr)
                wrote = subprocess.run([WRITER, self.textfiles, logs, efivars], env=self.env,
                                       capture_output=True, text=True)
                self.assertEqual(0 if replaced else status, wrote.returncode, wrote.stderr)
                with open(self.prom) as got:
                    self.assertEqual(direct.stdout if replaced else "# the last good metrics\n", got.read())
                self.assertEqual(["zelconfig.prom"], os.listdir(self.textfiles))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ZELCONFIG, ZEL_SHELL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
