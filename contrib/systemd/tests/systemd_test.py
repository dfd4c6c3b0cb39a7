#!/usr/bin/env python3
"""Checks the status service, its timer and the textfile writer as installed.

The build tree is installed into a scratch root (DESTDIR, prefix /usr), as
the package lays it out, and:

  * `systemd-analyze verify --root` accepts the service and the timer with
    no message at all (it reports unknown keys and bad values as warnings
    and still exits 0, so any output is a failure);
  * the installed zelconfig-textfile, run on an efivarfs-shaped directory
    that the simulated firmware answered, leaves exactly what
    `zelconfig -s --prometheus` prints in zelconfig.prom, one log file in
    its log directory and nothing else;
  * a run whose zelconfig exits 3 (no variable: ZelConfig reported an error
    and printed the whole exposition) replaces zelconfig.prom and succeeds;
  * a run whose zelconfig fails otherwise keeps the previous zelconfig.prom
    as it was and leaves no temporary file behind.

Exit status: 0 passed, 1 a check failed, 77 systemd-analyze is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
UNITS = ["zelconfig-prometheus.service", "zelconfig-prometheus.timer"]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what, detail=""):
        if not ok:
            self.failures += 1
            print("FAIL: " + what + ("\n" + detail if detail else ""))


def install(build, root):
    env = dict(os.environ, DESTDIR=root)
    proc = run(["cmake", "--install", build, "--prefix", "/usr"], env=env)
    if proc.returncode != 0:
        raise SystemExit("cmake --install failed:\n" + proc.stdout)
    # systemd-analyze resolves the units' dependencies (sysinit.target...)
    # inside the root: give it the system's own unit directory beside ours.
    # It rejects unit files that are symlinks, so they are copied.
    shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True)


def check_verify(checks, root):
    units = [os.path.join(root, "usr/lib/systemd/system", u) for u in UNITS]
    proc = run(["systemd-analyze", "verify", "--root=" + root] + units)
    checks.expect(proc.returncode == 0 and proc.stdout == "", "systemd-analyze verify accepts the units",
                  proc.stdout)


def secure_boot(efivars):
    """Secure Boot's state, which zelconfig -s otherwise notes on stderr as unknown."""
    with open(os.path.join(efivars, "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"), "wb") as out:
        out.write(bytes([6, 0, 0, 0, 1]))


def check_textfile(checks, root, zelconfig, zel_shell, scratch):
    efivars = os.path.join(scratch, "efivars")
    os.makedirs(efivars)
    default = os.path.join(REPO, "host/sim/profiles/default.profile")
    proc = run([zel_shell, "--efivars", efivars, "--platform", default, "--reset"])
    checks.expect(proc.returncode == 0, "the simulated firmware answers", proc.stdout)
    secure_boot(efivars)
    textfiles = os.path.join(scratch, "textfile")
    logs = os.path.join(scratch, "log")
    direct_logs = os.path.join(scratch, "direct-log")
    for d in (textfiles, logs, direct_logs):
        os.makedirs(d)
    want = run([zelconfig, "--no-key-input", "--efivars", efivars, "-z", direct_logs, "-s", "--prometheus"]).stdout

    # The writer finds zelconfig on PATH, as the service does in /usr/bin.
    bindir = os.path.join(scratch, "bin")
    os.makedirs(bindir)
    os.symlink(zelconfig, os.path.join(bindir, "zelconfig"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
    writer = os.path.join(root, "usr/lib/zelconfig/zelconfig-textfile")
    proc = run([writer, textfiles, logs, efivars], env=env)
    checks.expect(proc.returncode == 0 and proc.stdout == "", "zelconfig-textfile runs quietly", proc.stdout)
    prom = os.path.join(textfiles, "zelconfig.prom")
    got = open(prom).read() if os.path.exists(prom) else None
    checks.expect(got == want and "zelconfig" in want, "zelconfig.prom holds zelconfig -s --prometheus",
                  "got:\n%s\nwant:\n%s" % (got, want))
    checks.expect(os.listdir(textfiles) == ["zelconfig.prom"], "only zelconfig.prom is left",
                  str(os.listdir(textfiles)))
    checks.expect(len(os.listdir(logs)) == 1, "one log file per run", str(os.listdir(logs)))

    # No variable: zelconfig exits 3 after a whole exposition, which replaces the old one.
    empty = os.path.join(scratch, "empty-efivars")
    os.makedirs(empty)
    secure_boot(empty)
    absent = run([zelconfig, "--no-key-input", "--efivars", empty, "-z", direct_logs, "-s", "--prometheus"])
    checks.expect(absent.returncode == 3 and "zelconfig_variable_present 0\n" in absent.stdout,
                  "zelconfig exits 3 with the exposition of an absent variable", absent.stdout)
    proc = run([writer, textfiles, logs, empty], env=env)
    checks.expect(proc.returncode == 0 and proc.stdout == "", "zelconfig-textfile keeps a run that exits 3",
                  proc.stdout)
    written = open(prom).read() if os.path.exists(prom) else None
    checks.expect(written == absent.stdout, "zelconfig.prom holds the absent variable's exposition",
                  "got:\n%s\nwant:\n%s" % (written, absent.stdout))
    checks.expect(os.listdir(textfiles) == ["zelconfig.prom"], "a run that exits 3 leaves no temporary file",
                  str(os.listdir(textfiles)))
    proc = run([writer, textfiles, logs, efivars], env=env)
    got = open(prom).read() if os.path.exists(prom) else None
    checks.expect(proc.returncode == 0 and got == want, "the next good run writes its metrics again")

    # zelconfig cannot read: the last good metrics stay, no temporary file.
    proc = run([writer, textfiles, logs, os.path.join(scratch, "no-such-dir")], env=env)
    checks.expect(proc.returncode != 0, "a failed zelconfig fails the writer", proc.stdout)
    kept = open(prom).read() if os.path.exists(prom) else None
    checks.expect(got is not None and kept == got, "a failed run keeps the previous zelconfig.prom")
    checks.expect(os.listdir(textfiles) == ["zelconfig.prom"], "a failed run leaves no temporary file",
                  str(os.listdir(textfiles)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the configured build tree to install")
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    args = parser.parse_args()
    if shutil.which("systemd-analyze") is None:
        print("SKIPPED: systemd-analyze not found; install the Debian package systemd")
        return 77
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="zel-systemd-")
    try:
        root = os.path.join(scratch, "root")
        install(args.build, root)
        check_verify(checks, root)
        check_textfile(checks, root, os.path.abspath(args.zelconfig), os.path.abspath(args.zel_shell), scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("FAILED" if checks.failures else "PASSED")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
