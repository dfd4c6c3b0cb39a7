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
    as it was and leaves no temporary file behind, and so does a zelconfig
    that exits 0 with nothing or with a cut-short exposition;
  * `systemd-analyze security --offline=yes` rates the service 2.0 or lower;
  * as close to the unit's sandbox as a test can come without systemd (as
    root, in a private mount namespace): the writer runs with an empty
    capability bounding set and no capabilities at all (setpriv), no new
    privileges, the unit's UMask, and the efivarfs-shaped directory mounted
    read-only, and still writes zelconfig.prom (mode 0644) and a log file
    that only its owner can read; every system call the writer and zelconfig
    make (strace) is one the unit's SystemCallFilter allows;
  * on a full file system (a small tmpfs as the textfile directory) the last
    good zelconfig.prom survives the run, and the next run once there is
    room writes the new one.

Exit status: 0 passed, 1 a check failed, 77 systemd-analyze is missing.
The sandbox and full file system cases are skipped, with the reason, where
they cannot run.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
UNITS = ["zelconfig-prometheus.service", "zelconfig-prometheus.timer"]
SERVICE = os.path.join(REPO, "contrib/systemd", UNITS[0])
# Set in the environment of the copy of this test that runs in its own mount
# namespace (see main).
NAMESPACE_MARK = "ZEL_SYSTEMD_TEST_NAMESPACE"


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def install(build, root):
    env = dict(os.environ, DESTDIR=root)
    proc = run(["cmake", "--install", build, "--prefix", "/usr"], env=env)
    if proc.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + proc.stdout)
    # systemd-analyze resolves the units' dependencies (sysinit.target...)
    # inside the root: give it the system's own unit directory beside ours.
    # It rejects unit files that are symlinks, so they are copied.
    shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True)


def secure_boot(efivars):
    """Secure Boot's state, which zelconfig -s otherwise notes on stderr as unknown."""
    with open(os.path.join(efivars, "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"), "wb") as out:
        out.write(bytes([6, 0, 0, 0, 1]))


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values, in order."""
    settings = {}
    section = None
    with open(path) as unit:
        lines = unit.read().splitlines()
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            name, _, value = line.partition("=")
            settings.setdefault(name, []).append(value)
    return settings


def syscall_set(group):
    """The system calls a SystemCallFilter group stands for, groups expanded."""
    names = set()
    proc = run(["systemd-analyze", "syscall-filter", "--no-pager", group])
    for line in proc.stdout.splitlines():
        word = line.strip()
        if not line.startswith(" ") or not word or word.startswith("#"):
            continue
        names |= syscall_set(word) if word.startswith("@") else {word}
    return names


def allowed_syscalls(settings):
    allowed = set()
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        groups = set()
        for entry in value.lstrip("~").split():
            groups |= syscall_set(entry) if entry.startswith("@") else {entry}
        allowed = allowed - groups if deny else allowed | groups
    return allowed


def sandboxed(settings, command, scratch, trace=None):
    """command run as the unit runs it: no capabilities in any set, an empty
    bounding set, no new privileges, the unit's umask; with trace, under
    strace -f writing into that file."""
    umask = settings["UMask"][-1]
    inner = (["strace", "-f", "-qq", "-o", trace] if trace else []) + command
    return ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all", "--no-new-privs",
            "sh", "-c", 'umask %s && exec "$@"' % umask, "sh"] + inner


def read(path):
    """A file's text, None when it does not exist."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Installed(unittest.TestCase):
    """The build tree installed once into a scratch root; an efivarfs-shaped
    directory the simulated firmware answered, and what zelconfig -s
    --prometheus prints for it."""

    options = scratch = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # Made once for every class: the installation is the costly part.
        if Installed.scratch is None:
            Installed.prepare()

    @staticmethod
    def prepare():
        cls = Installed
        cls.scratch = tempfile.mkdtemp(prefix="zel-systemd-")
        unittest.addModuleCleanup(shutil.rmtree, cls.scratch, True)
        cls.root = os.path.join(cls.scratch, "root")
        install(cls.options.build, cls.root)
        cls.writer = os.path.join(cls.root, "usr/lib/zelconfig/zelconfig-textfile")
        cls.zelconfig = os.path.abspath(cls.options.zelconfig)
        cls.efivars = os.path.join(cls.scratch, "efivars")
        os.makedirs(cls.efivars)
        default = os.path.join(REPO, "host/sim/profiles/default.profile")
        proc = run([os.path.abspath(cls.options.zel_shell), "--efivars", cls.efivars, "--platform", default,
                    "--reset"])  # fmt: skip
        if proc.returncode != 0:
            raise RuntimeError("the simulated firmware does not answer:\n" + proc.stdout)
        secure_boot(cls.efivars)
        cls.direct_logs = cls.directory("direct-log")
        cls.want = run([cls.zelconfig, "--no-key-input", "--efivars", cls.efivars, "-z", cls.direct_logs, "-s",
                        "--prometheus"]).stdout  # fmt: skip
        # The writer finds zelconfig on PATH, as the service does in /usr/bin.
        bindir = cls.directory("bin")
        os.symlink(cls.zelconfig, os.path.join(bindir, "zelconfig"))
        cls.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
        cls.settings = unit_settings(SERVICE)

    @classmethod
    def directory(cls, name, mode=0o777):
        path = os.path.join(cls.scratch, name)
        os.makedirs(path, mode)
        return path

    def textfile_and_log_dirs(self, name):
        return self.directory(name + "-textfile"), self.directory(name + "-log")


class Units(Installed):
    def test_systemd_analyze_verify_accepts_the_units_without_a_message(self):
        units = [os.path.join(self.root, "usr/lib/systemd/system", u) for u in UNITS]
        # Documentation=man:zelconfig(8): verify runs man(1) for it, which
        # finds the page installed in the root through MANPATH.
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        proc = run(["systemd-analyze", "verify", "--root=" + self.root] + units, env=env)
        self.assertEqual((proc.returncode, proc.stdout), (0, ""))

    def test_exposure_is_2_or_lower(self):
        proc = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", SERVICE])
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", proc.stdout)
        score = float(found.group(1)) if found else None
        print("exposure of %s: %s" % (UNITS[0], score))
        self.assertIsNotNone(score, proc.stdout)
        self.assertLessEqual(score, 2.0, proc.stdout)

    def test_the_unit_keeps_no_capability_a_umask_and_efivarfs_read_only(self):
        settings = self.settings
        self.assertEqual(settings.get("CapabilityBoundingSet"), [""], settings)
        self.assertEqual(settings.get("AmbientCapabilities"), [""], settings)
        self.assertEqual(settings.get("UMask"), ["0077"], settings)
        self.assertIn("/sys/firmware/efi/efivars", " ".join(settings.get("ReadOnlyPaths", [])), settings)


class TextfileWriter(Installed):
    def test_writes_what_zelconfig_prints(self):
        textfiles, logs = self.textfile_and_log_dirs("first")
        proc = run([self.writer, textfiles, logs, self.efivars], env=self.env)
        self.assertEqual((proc.returncode, proc.stdout), (0, ""), "zelconfig-textfile runs quietly")
        self.assertIn("zelconfig", self.want)
        self.assertEqual(read(os.path.join(textfiles, "zelconfig.prom")), self.want,
                         "zelconfig.prom holds zelconfig -s --prometheus")
        self.assertEqual(os.listdir(textfiles), ["zelconfig.prom"], "only zelconfig.prom is left")
        self.assertEqual(len(os.listdir(logs)), 1, f"one log file per run: {os.listdir(logs)}")

    def test_a_run_that_exits_3_replaces_the_file(self):
        # No variable: zelconfig exits 3 after a whole exposition, which
        # replaces the old one; the next good run writes its metrics again.
        textfiles, logs = self.textfile_and_log_dirs("absent")
        prom = os.path.join(textfiles, "zelconfig.prom")
        self.assertEqual(run([self.writer, textfiles, logs, self.efivars], env=self.env).returncode, 0)
        empty = self.directory("empty-efivars")
        secure_boot(empty)
        absent = subprocess.run([self.zelconfig, "--no-key-input", "--efivars", empty, "-z", self.direct_logs, "-s",
                                 "--prometheus"], capture_output=True, text=True)  # fmt: skip
        why = "zelconfig: ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
        self.assertEqual(absent.stderr, why, "zelconfig says why on stderr")
        self.assertEqual(absent.returncode, 3)
        self.assertIn("zelconfig_variable_present 0\n", absent.stdout, "the exposition of an absent variable")
        proc = run([self.writer, textfiles, logs, empty], env=self.env)
        self.assertEqual((proc.returncode, proc.stdout), (0, why), "zelconfig-textfile keeps a run that exits 3")
        self.assertEqual(read(prom), absent.stdout, "zelconfig.prom holds the absent variable's exposition")
        self.assertEqual(os.listdir(textfiles), ["zelconfig.prom"], "a run that exits 3 leaves no temporary file")
        proc = run([self.writer, textfiles, logs, self.efivars], env=self.env)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(read(prom), self.want, "the next good run writes its metrics again")

    def test_a_failed_run_keeps_the_last_good_file(self):
        # zelconfig cannot read: the last good metrics stay, no temporary file.
        textfiles, logs = self.textfile_and_log_dirs("failed")
        prom = os.path.join(textfiles, "zelconfig.prom")
        self.assertEqual(run([self.writer, textfiles, logs, self.efivars], env=self.env).returncode, 0)
        self.assertEqual(read(prom), self.want)
        proc = run([self.writer, textfiles, logs, os.path.join(self.scratch, "no-such-dir")], env=self.env)
        self.assertNotEqual(proc.returncode, 0, "a failed zelconfig fails the writer")
        self.assertEqual(read(prom), self.want, "a failed run keeps the previous zelconfig.prom")
        self.assertEqual(os.listdir(textfiles), ["zelconfig.prom"], "a failed run leaves no temporary file")

    def test_zelconfigs_status_decides_and_the_file_is_zelconfigs_to_write(self):
        """The writer hands the file to zelconfig (--output, which writes it
        whole or not at all) and passes on its status: 0 for a run to its
        end (0, 3, 4), zelconfig's own otherwise; a zelconfig that writes
        nothing leaves the last good zelconfig.prom."""
        textfiles, logs = self.textfile_and_log_dirs("short")
        prom = os.path.join(textfiles, "zelconfig.prom")
        last_good = "zelconfig_result_success 1\n"
        cases = [("exits 0", 0, 0), ("exits 3", 3, 0), ("exits 4", 4, 0), ("exits 1", 1, 1), ("exits 7", 7, 7)]
        for number, (name, status, expected) in enumerate(cases):
            with self.subTest(zelconfig=name):
                bindir = self.directory("fake-" + str(number))
                fake = os.path.join(bindir, "zelconfig")
                seen = os.path.join(bindir, "args")
                write(fake, "#!/bin/sh\necho \"$*\" >%s\nexit %d\n" % (seen, status))
                os.chmod(fake, 0o755)
                write(prom, last_good)
                env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
                proc = run([self.writer, textfiles, logs], env=env)
                self.assertEqual(proc.returncode, expected, proc.stdout)
                self.assertEqual(read(prom), last_good)
                self.assertEqual(read(seen) or "", "--no-key-input -z %s -s --prometheus --output %s\n" % (logs, prom))
                self.assertEqual(os.listdir(textfiles), ["zelconfig.prom"])


@unittest.skipUnless(NAMESPACE_MARK in os.environ, "the sandbox and full file system checks need root and unshare "
                     "(util-linux)")  # fmt: skip
class Sandbox(Installed):
    """As close to the unit's sandbox as a test comes without systemd, in the
    private mount namespace of this run."""

    def test_no_capability_is_left(self):
        proc = run(sandboxed(self.settings, ["grep", "^Cap", "/proc/self/status"], self.scratch))
        caps = dict(line.split(":\t") for line in proc.stdout.splitlines() if ":\t" in line)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(set(caps.values()), {"0000000000000000"}, proc.stdout)

    def test_the_writer_without_capabilities_on_read_only_variables(self):
        # ReadOnlyPaths= for the variable directory, as a read-only bind
        # mount, taken away again after the case.
        efivars = self.directory("ro-efivars")
        for name in os.listdir(self.efivars):
            shutil.copy(os.path.join(self.efivars, name), efivars)
        proc = run(["mount", "--bind", efivars, efivars])
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.addCleanup(run, ["umount", efivars])
        proc = run(["mount", "-o", "remount,bind,ro", efivars])
        self.assertEqual(proc.returncode, 0, "the variables are mounted read-only: " + proc.stdout)
        textfiles = self.directory("sandbox-textfile", 0o755)
        logs = self.directory("sandbox-log", 0o750)
        os.chmod(textfiles, 0o755)
        trace = os.path.join(self.scratch, "syscalls")
        use_strace = shutil.which("strace") is not None
        proc = run(sandboxed(self.settings, [self.writer, textfiles, logs, efivars], self.scratch,
                             trace if use_strace else None), env=self.env)  # fmt: skip
        prom = os.path.join(textfiles, "zelconfig.prom")
        self.assertEqual((proc.returncode, proc.stdout), (0, ""), "without capabilities the writer runs")
        self.assertEqual(read(prom), self.want, "without capabilities the writer writes zelconfig.prom")
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644, "zelconfig.prom is readable by the collector")
        modes = [os.stat(os.path.join(logs, f)).st_mode & 0o777 for f in os.listdir(logs)]
        self.assertEqual(len(modes), 1, "one log file")
        self.assertEqual(modes[0] & 0o077, 0, "the log file is its owner's only: %o" % modes[0])
        if not use_strace:
            self.skipTest("the system call check; install the Debian package strace")
        made = set()
        with open(trace) as lines:
            for line in lines:
                found = re.match(r"\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
                if found and found.group(1) not in ("exited", "killed", "resumed"):
                    made.add(found.group(1))
        self.assertTrue(made, "strace saw system calls")
        self.assertEqual(sorted(made - allowed_syscalls(self.settings)), [],
                         "every system call made is in the unit's SystemCallFilter (made: %s)" % sorted(made))

    def test_a_full_file_system_keeps_the_last_good_file(self):
        """The textfile directory on a full tmpfs: the last good file
        survives, and the next run once there is room writes the new one."""
        textfiles, logs = self.textfile_and_log_dirs("full")
        proc = run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", textfiles])
        self.assertEqual(proc.returncode, 0, "a small tmpfs is mounted: " + proc.stdout)
        self.addCleanup(run, ["umount", textfiles])
        prom = os.path.join(textfiles, "zelconfig.prom")
        last_good = "# the last good metrics\nzelconfig_result_success 1\n"
        write(prom, last_good)
        filler = os.path.join(textfiles, "filler")
        run(["dd", "if=/dev/zero", "of=" + filler, "bs=4096"])
        command = sandboxed(self.settings, [self.writer, textfiles, logs, self.efivars], self.scratch)
        proc = run(command, env=self.env)
        self.assertNotEqual(proc.returncode, 0, "a run on a full file system fails: " + proc.stdout)
        self.assertEqual(read(prom), last_good, "the full file system keeps the last good zelconfig.prom")
        self.assertEqual(sorted(os.listdir(textfiles)), ["filler", "zelconfig.prom"],
                         "the full file system is left no temporary file")
        os.unlink(filler)
        proc = run(command, env=self.env)
        self.assertEqual(proc.returncode, 0, "with room again the run writes zelconfig.prom: " + proc.stdout)
        self.assertEqual(read(prom), self.want, "with room again the run writes zelconfig.prom")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the configured build tree to install")
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    Installed.options = parser.parse_args()
    if shutil.which("systemd-analyze") is None:
        print("SKIPPED: systemd-analyze not found; install the Debian package systemd")
        return 77
    # The sandbox and full file system checks mount (tmpfs, read-only
    # binds): as root, the whole test runs again in a private mount
    # namespace, so that every mount goes away with it.
    if os.geteuid() == 0 and NAMESPACE_MARK not in os.environ and shutil.which("unshare"):
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        cmd = ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv
        proc = subprocess.run(["unshare", "--mount", "true"])
        if proc.returncode == 0:
            return subprocess.run(cmd, env=env).returncode
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
