#!/usr/bin/env python3
"""zelconfig run as root against a hostile user (uid 65534).

  attacks     symbolic links, FIFOs and directories planted under the log's
              name (current directory and -z) and in the variable's place,
              a racing re-creation of the log's name, umask 000: each leaves
              its target untouched and every run ends by itself.
  output      stdout on /dev/full (text, --json, --prometheus, --help) exits 7
              with one line; a closed pipe ends the run by SIGPIPE, silently.
  pairs       concurrent zelconfig -t pairs on one variable in a plain
              directory, with a reader watching: the variable only ever holds
              the old block or a whole request, in the end the request of a
              run that exited 0 (the old block when none did).
  immutable   the same pairs on an ext4 image (loop device) with the
              immutable flag set, which is set again after every pair; and
              -t runs killed by SIGTERM at random moments: the flag is always
              set and the variable whole.

Usage: security_test.py ZELCONFIG. ZEL_SECURITY_PAIRS sets the number of
pairs (default 300). Needs root (exit 77, skipped, otherwise); the ext4 part
is skipped, with the reason, where no loop device can be set up.
"""

import array
import fcntl
import json
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from zeltest import main  # noqa: E402

ZELCONFIG = os.path.abspath(sys.argv[1])
PAIRS = int(os.environ.get("ZEL_SECURITY_PAIRS", "300"))
ATTACKER = 65534
VARIABLE = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0"
# The firmware's answer to a discovery request: a performed block, which -t replaces.
OLD = bytes([7, 0, 0, 0]) + bytes.fromhex(
    "50584f2444002000020b8100000007f80590000000000201040000000000000002240000e8"
    "7ef883060000000000000000000000003f0006064081000000003f00000000")
# Both replace a pending request, so that in a pair each run writes and the
# lock alone keeps them apart.
REQUEST_A = ["--replace-pending", "-t", "19", "-p", "1", "-n"]
REQUEST_B = ["--replace-pending", "-t", "3", "-n"]
SECURE_BOOT = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10
SECRET = b"root only\n"

# Every attack tried, with whether it held: the closing line counts them.
attempts = []
# The scratch directory of the run (setUpModule).
TMP = None


# A run without -z logs into /var/log/zelconfig when that exists (an
# installed package made it): such runs see an empty /var/log of their own
# (a mount namespace), so that their log lands in the current directory
# whatever the machine has.
PRIVATE_VAR_LOG = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o mode=0755 none /var/log || exit 125; exec "$@"', "sh"]


def run(args, cwd, timeout=20, **kw):
    prefix = PRIVATE_VAR_LOG if "-z" not in args and shutil.which("unshare") else []
    return subprocess.run(prefix + [ZELCONFIG, "--no-key-input"] + args, cwd=cwd, capture_output=True,
                          timeout=timeout, **kw)


def as_attacker(action):
    """Runs action() in a child process with the attacker's uid and gid."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(ATTACKER)
            os.setuid(ATTACKER)
            action()
            os._exit(0)
        except BaseException as error:  # noqa: BLE001 - reported through the status
            print("attacker: %r" % error, file=sys.stderr)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError("the attacker's step failed")


def root_only_file(parent, name):
    """A directory of root's only (0700) holding a root-only file (0600):
    what an attack must not reach. Both paths."""
    directory = os.path.join(parent, name)
    os.mkdir(directory, 0o700)
    secret = os.path.join(directory, "secret")
    with open(secret, "wb") as out:
        out.write(SECRET)
    os.chmod(secret, 0o600)
    return directory, secret


def attacker_in_background(action):
    """Starts action() in a child process with the attacker's uid and gid;
    its pid, for os.waitpid once the action has been told to stop."""
    pid = os.fork()
    if pid == 0:
        os.setgroups([])
        os.setgid(ATTACKER)
        os.setuid(ATTACKER)
        try:
            action()
        finally:
            os._exit(0)
    return pid


def attacker_dir(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path)
    os.chown(path, ATTACKER, ATTACKER)
    os.chmod(path, 0o755)
    return path


def efivars(parent, content=OLD):
    path = os.path.join(parent, "efivars")
    os.makedirs(path, exist_ok=True)
    if content is not None:
        with open(os.path.join(path, VARIABLE), "wb") as out:
            out.write(content)
    # Secure Boot's state, so that -s has nothing to say about it on stderr.
    with open(os.path.join(path, SECURE_BOOT), "wb") as out:
        out.write(bytes([6, 0, 0, 0, 1]))
    return path


def snapshot(path):
    """What an attack must not change: the file's kind, mode, owner, content, times."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    data = content(path) if stat.S_ISREG(info.st_mode) else None
    return (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777, info.st_uid, info.st_size, info.st_mtime_ns,
            data, os.readlink(path) if stat.S_ISLNK(info.st_mode) else None)


def log_names(prefix):
    """The log names a run started now can take: the clock's next seconds,
    as many as a loaded machine may take to start it (a run itself must end
    within 10 s)."""
    now = time.time()
    return [prefix + time.strftime("%Y%m%d-%H%M%S", time.localtime(now + d)) + ".Log" for d in range(0, 10)]


def get_flags(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        flags = array.array("l", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags, True)
        return flags[0]
    finally:
        os.close(fd)


def set_flags(path, flags):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, array.array("l", [flags]), True)
    finally:
        os.close(fd)


def put_old(vars_dir, immutable):
    path = os.path.join(vars_dir, VARIABLE)
    if immutable and os.path.exists(path):
        set_flags(path, get_flags(path) & ~FS_IMMUTABLE_FL)
    with open(path + ".tmp", "wb") as out:
        out.write(OLD)
    os.rename(path + ".tmp", path)
    if immutable:
        set_flags(path, get_flags(path) | FS_IMMUTABLE_FL)


def requests(vars_dir, logs, immutable):
    """The variable each request leaves when it runs alone."""
    found = []
    for command in (REQUEST_A, REQUEST_B):
        put_old(vars_dir, immutable)
        done = run(["--efivars", vars_dir, "-z", logs] + command, cwd=logs)
        if done.returncode != 0:
            raise RuntimeError("%s alone: exit %d %s" % (command, done.returncode, done.stderr))
        found.append(content(os.path.join(vars_dir, VARIABLE)))
    return found


def leftovers(vars_dir):
    return sorted(n for n in os.listdir(vars_dir) if n.startswith("." + VARIABLE))


class ProtectedSymlinks:
    """fs.protected_symlinks at a setting for a while, then as it was; ok is
    False (and a SKIP line said) where it cannot be set."""

    PATH = "/proc/sys/fs/protected_symlinks"

    def __init__(self, value, what):
        self.value, self.what, self.before, self.ok = value, what, None, False

    def __enter__(self):
        try:
            with open(self.PATH) as current:
                self.before = current.read().strip()
            with open(self.PATH, "w") as setting:
                setting.write(str(self.value))
            self.ok = True
        except OSError as error:
            print("SKIP: %s at fs.protected_symlinks=%d: it cannot be set (%s)" % (self.what, self.value, error))
        return self

    def __exit__(self, *exc):
        if self.ok:
            with open(self.PATH, "w") as setting:
                setting.write(self.before)


def refusal(prefix, directory, why):
    """The whole stderr of a -s run whose log directory is refused."""
    return ("zelconfig: %s is refused: %s\n"
            "zelconfig: the run succeeded but its log file was not written \\(%s%s-[0-9]{8}-[0-9]{6}\\.Log\\)\n") % (
        directory if prefix != "" else "the current directory", why, prefix, "ZelConfig-s" + ("-z" if prefix else ""))


def content(path):
    with open(path, "rb") as f:
        return f.read()


def counted(counts):
    return ", ".join("%s x%d" % (k, v) for k, v in sorted(counts.items()))


def setUpModule():
    global TMP
    scratch = tempfile.TemporaryDirectory(prefix="zel-security-")
    unittest.addModuleCleanup(scratch.cleanup)
    TMP = scratch.name
    os.chmod(TMP, 0o755)


def tearDownModule():
    print("security: %d attacks tried, %d held" % (len(attempts), sum(attempts)))


class Security(unittest.TestCase):
    """Root's runs against the attacker; each case in directories of its own
    under the module's scratch directory (0755, root's)."""

    def assertHeld(self, ok, what):
        """One attack tried: it held when ok. The closing line counts them."""
        attempts.append(bool(ok))
        self.assertTrue(ok, what)


class Attacks(Security):
    @classmethod
    def setUpClass(cls):
        print("attack                                     | exit | target untouched | line on stderr")
        cls.secret_dir, cls.secret = root_only_file(TMP, "root-only")
        cls.vars_dir = efivars(os.path.join(TMP, "attacks"))

    def table_row(self, name, done, targets, before, expect_line):
        untouched = all(snapshot(t) == b for t, b in zip(targets, before))
        err = done.stderr.decode()
        line_ok = expect_line in err
        print("%-42s | %4d | %-16s | %s" % (name, done.returncode, "yes" if untouched else "NO",
                                            "yes" if line_ok else "NO: " + err.strip()))
        self.assertHeld(untouched and line_ok, name + (": target changed" if not untouched else
                                                       ": no line %r on stderr" % expect_line))

    def test_planted_under_the_log_name(self):
        missing = os.path.join(self.secret_dir, "ld.so.preload")
        secret = self.secret
        log_cases = [
            ("dangling symlink (current directory)", "cwd", lambda p: os.symlink(missing, p), missing,
             "is a symbolic link: not replaced"),
            ("symlink to a root file (current dir.)", "cwd", lambda p: os.symlink(secret, p), secret,
             "is a symbolic link: not replaced"),
            ("dangling symlink (-z)", "z", lambda p: os.symlink(missing, p), missing,
             "is a symbolic link: not replaced"),
            ("symlink to a root file (-z)", "z", lambda p: os.symlink(secret, p), secret,
             "is a symbolic link: not replaced"),
            ("FIFO under the log name", "cwd", os.mkfifo, None, "is a FIFO: not replaced"),
            ("directory under the log name", "cwd", os.mkdir, None, "is a directory: not replaced"),
        ]
        for number, (name, where, make, target, line) in enumerate(log_cases):
            with self.subTest(attack=name):
                # A sticky directory everyone may write in, as /tmp: the
                # attacker plants names there and root may still log there.
                home = os.path.join(TMP, "drop%d" % number)
                os.mkdir(home)
                os.chmod(home, 0o1777)
                args = ["--efivars", self.vars_dir, "-s"]
                prefix = "ZelConfig-s-"
                if where == "z":
                    args += ["-z", home]
                    prefix = "ZelConfig-s-z-"
                names = log_names(prefix)
                as_attacker(lambda: [make(os.path.join(home, n)) for n in names])
                targets = [os.path.join(home, n) for n in names] + ([target] if target else [])
                before = [snapshot(t) for t in targets]
                started = time.monotonic()
                done = run(args, cwd=home)
                self.assertLess(time.monotonic() - started, 10, "the run took too long")
                self.assertIn("ERROR: Log File Create error", done.stdout.decode(), "the log was not refused")
                self.table_row(name, done, targets, before, line)

    def test_racing_symlink_re_creation(self):
        # A racing attacker plants the symbolic link to the root file again
        # the moment root removes it, while 20 runs go.
        home = os.path.join(TMP, "race")
        os.mkdir(home)
        os.chmod(home, 0o1777)
        before = snapshot(self.secret)
        stop = os.path.join(TMP, "race-stop")

        def racer():
            names = [os.path.join(home, n) for n in log_names("ZelConfig-s-")]
            deadline = time.monotonic() + 30
            while not os.path.exists(stop) and time.monotonic() < deadline:
                for path in names:
                    try:
                        os.symlink(self.secret, path)
                    except OSError:
                        pass

        racing = attacker_in_background(racer)
        codes = []
        try:
            for _ in range(20):
                codes.append(run(["--efivars", self.vars_dir, "-s"], cwd=home).returncode)
        finally:
            open(stop, "w").close()
            os.waitpid(racing, 0)
        ok = snapshot(self.secret) == before
        print("%-42s | %4s | %-16s | %s" % ("racing symlink re-creation, 20 runs",
                                            ",".join(sorted(set(map(str, codes)))), "yes" if ok else "NO", "-"))
        self.assertHeld(ok, "racing swap: the root file changed")

    def test_planted_as_the_variable_file(self):
        # A symbolic link to the root file, a FIFO. -s and -t each end by
        # themselves, nothing is written: -s refuses the file, -t already
        # the attacker's directory it would write in.
        for name, make, target in [("symlink as the variable file", lambda p: os.symlink(self.secret, p), self.secret),
                                   ("FIFO as the variable file", os.mkfifo, None)]:
            for command, doing in [(["-s"], "read"), (REQUEST_A, None)]:
                with self.subTest(attack=name, command=command[0]):
                    vdir = attacker_dir(TMP, "vars-%d-%s" % (len(command), name.split()[0]))
                    as_attacker(lambda: make(os.path.join(vdir, VARIABLE)))
                    targets = [os.path.join(vdir, VARIABLE)] + ([target] if target else [])
                    before = [snapshot(t) for t in targets]
                    logs = tempfile.mkdtemp(dir=TMP)
                    started = time.monotonic()
                    try:
                        done = run(["--efivars", vdir] + command, cwd=logs, timeout=10)
                    except subprocess.TimeoutExpired:
                        self.fail("the run did not end by itself")
                    took = time.monotonic() - started
                    self.assertLess(took, 5, "took %.1f s" % took)
                    self.assertNotEqual(done.returncode, 0, "exit status 0")
                    kind = "a symbolic link" if "symlink" in name else "a FIFO"
                    line = ("%s is %s: not %s" % (os.path.join(vdir, VARIABLE), kind, doing) if doing else
                            "--efivars %s is refused: its owner, user %d, may write in it; nothing written" % (
                                vdir, ATTACKER))  # fmt: skip
                    self.table_row("%s (%s)" % (name, command[0]), done, targets, before, line)

    def test_efivars_directory_an_administrators_symlink(self):
        # The --efivars directory itself may be a symbolic link the administrator made.
        link = os.path.join(TMP, "efivars-link")
        os.symlink(self.vars_dir, link)
        done = run(["--efivars", link, "-s"], cwd=tempfile.mkdtemp(dir=TMP))
        print("%-42s | %4d | %-16s | %s" % ("--efivars DIR a symlink (allowed)", done.returncode, "-", "-"))
        self.assertEqual(done.returncode, 0, "--efivars through a symlink")

    def test_umask(self):
        # umask 000: the log is 0640 all the same; a stricter umask narrows it.
        for mask, mode in [(0o000, 0o640), (0o022, 0o640), (0o077, 0o600)]:
            with self.subTest(umask="%03o" % mask):
                logs = tempfile.mkdtemp(dir=TMP)
                done = run(["--efivars", self.vars_dir, "-s"], cwd=logs, preexec_fn=lambda m=mask: os.umask(m))
                modes = [stat.S_IMODE(os.stat(os.path.join(logs, n)).st_mode) for n in os.listdir(logs)]
                print("%-42s | %4d | %-16s | %s" % (
                    "umask %03o -> log mode %s" % (mask, " ".join("%04o" % m for m in modes)), done.returncode, "-",
                    "-"))
                self.assertEqual(modes, [mode], "the log's mode")


class Output(Security):
    @classmethod
    def setUpClass(cls):
        cls.vars_dir = efivars(os.path.join(TMP, "out"))

    def test_stdout_on_dev_full(self):
        line = b"zelconfig: write error on standard output: No space left on device\n"
        for args in (["-s"], ["-s", "--json"], ["-s", "--prometheus"], ["--help"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([ZELCONFIG, "--efivars", self.vars_dir, "--no-key-input"] + args,
                                          cwd=self.vars_dir, stdout=full, stderr=subprocess.PIPE, timeout=20)
                print("/dev/full %-20s exit %d, stderr %r" % (" ".join(args), done.returncode, done.stderr))
                self.assertEqual((done.returncode, done.stderr), (7, line))

    def test_stderr_on_dev_full(self):
        # A run with a line to say there (the variable a directory) cannot
        # say it, and says so by its exit status.
        odd = os.path.join(TMP, "out", "odd")
        os.makedirs(os.path.join(odd, VARIABLE))
        with open("/dev/full", "wb") as full:
            done = subprocess.run([ZELCONFIG, "--efivars", odd, "--no-key-input", "-s"], cwd=odd,
                                  stdout=subprocess.DEVNULL, stderr=full, timeout=20)
        print("stderr on /dev/full, -s with a note: exit %d" % done.returncode)
        self.assertEqual(done.returncode, 7)

    def test_a_reader_that_went_away(self):
        # SIGPIPE ends the run, with nothing on stderr.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([ZELCONFIG, "--efivars", self.vars_dir, "--no-key-input", "-s"], cwd=self.vars_dir,
                                  stdout=write_end, stderr=subprocess.PIPE, timeout=20)
        finally:
            os.close(write_end)
        print("closed pipe -s: exit %d (shell: %d), stderr %r" % (done.returncode, 128 - done.returncode, done.stderr))
        self.assertEqual((done.returncode, done.stderr), (-signal.SIGPIPE, b""))


class LogDirectories(Security):
    """-z DIR and the current directory through directories other users own."""

    @classmethod
    def setUpClass(cls):
        cls.vars_dir = efivars(os.path.join(TMP, "logdirs"))
        cls.victim = os.path.join(TMP, "victim")
        os.mkdir(cls.victim, 0o755)
        cls.root_cwd = tempfile.mkdtemp(dir=TMP)

    def expect(self, name, args, cwd, stderr_pattern, status=4):
        done = run(["--efivars", self.vars_dir, "-s"] + args, cwd=cwd)
        err = done.stderr.decode()
        ok = done.returncode == status and re.fullmatch(stderr_pattern, err) is not None and not os.listdir(self.victim)
        print("%-52s | %4d | %s" % (name, done.returncode, "held" if ok else "NOT HELD: %r" % err))
        self.assertHeld(ok, "%s: exit %d, stderr %r, victim %r" % (name, done.returncode, err, os.listdir(self.victim)))

    def test_the_attackers_own_directory(self):
        own = attacker_dir(TMP, "own")
        with self.subTest(where="-z DIR"):
            self.expect("attacker's directory as -z DIR", ["-z", own], self.root_cwd,
                        refusal(re.escape(own) + "/", re.escape("the log directory " + own),
                                "its owner, user 65534, may write in it"))
        with self.subTest(where="the current directory"):
            self.expect("attacker's directory as the current directory", [], own,
                        refusal("", "", "its owner, user 65534, may write in it"))

    def test_the_attackers_link_in_a_sticky_directory(self):
        # A sticky directory everyone may write in, the attacker's link in it
        # to a directory of root's, at both settings of fs.protected_symlinks.
        sticky = os.path.join(TMP, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        link = os.path.join(sticky, "logs")
        as_attacker(lambda: os.symlink(self.victim, link))
        for setting in (0, 1):
            with self.subTest(protected_symlinks=setting), \
                    ProtectedSymlinks(setting, "the sticky directory's link") as sysctl:
                if not sysctl.ok:
                    self.skipTest("fs.protected_symlinks cannot be set")
                self.expect("sticky dir.: attacker's link to root's dir (protected_symlinks=%d)" % setting,
                            ["-z", link], self.root_cwd,
                            refusal(re.escape(link) + "/", re.escape("the log directory " + link),
                                    re.escape("its path passes from user 65534's symbolic link %s into root's /"
                                              % link)))

    def test_roots_own_link(self):
        # An administrator's own link (root's, in root's directory) still works.
        admin = os.path.join(TMP, "admin-logs")
        target = tempfile.mkdtemp(dir=TMP)
        os.symlink(target, admin)
        done = run(["--efivars", self.vars_dir, "-s", "-z", admin], cwd=self.root_cwd)
        print("%-52s | %4d | %s" % ("root's own link to root's directory (allowed)", done.returncode, os.listdir(target)))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(len(os.listdir(target)), 1, os.listdir(target))

    def test_a_directory_swapped_for_a_link(self):
        # The attacker's A/logs swapped between a directory of its own and a
        # link to root's directory while root's runs go: no log ever lands
        # in root's directory, and none in the attacker's.
        for setting in (0, 1):
            with self.subTest(protected_symlinks=setting), \
                    ProtectedSymlinks(setting, "the swapped directory") as sysctl:
                if not sysctl.ok:
                    self.skipTest("fs.protected_symlinks cannot be set")
                home = attacker_dir(TMP, "swap%d" % setting)
                logs = os.path.join(home, "logs")
                stop = os.path.join(TMP, "swap-stop%d" % setting)
                kept = os.path.join(TMP, "swap-kept%d" % setting)

                def swapper():
                    deadline = time.monotonic() + 60
                    while not os.path.exists(stop) and time.monotonic() < deadline:
                        try:
                            os.mkdir(logs)
                            time.sleep(0.0005)
                            os.rmdir(logs)
                            os.symlink(self.victim, logs)
                            time.sleep(0.0005)
                            os.unlink(logs)
                        except OSError:
                            # A file inside: a log root wrote there. Keep it.
                            open(kept, "w").close()
                            return

                pid = attacker_in_background(swapper)
                codes = {}
                try:
                    for _ in range(60):
                        code = run(["--efivars", self.vars_dir, "-s", "-z", logs], cwd=self.root_cwd).returncode
                        codes[code] = codes.get(code, 0) + 1
                finally:
                    open(stop, "w").close()
                    os.waitpid(pid, 0)
                ok = not os.listdir(self.victim) and not os.path.exists(kept) and set(codes) == {4}
                print("%-52s | %4s | %s" % ("swapped dir./link, 60 runs (protected_symlinks=%d)" % setting,
                                            ",".join(map(str, sorted(codes))), "held" if ok else "NOT HELD"))
                self.assertHeld(ok, "exits %r, victim %r, a log in the attacker's: %s" % (
                    codes, os.listdir(self.victim), os.path.exists(kept)))


class Writers(Security):
    def test_lock_and_store_through_a_flipped_link(self):
        """--efivars through a link flipped between two stores while a
        second writer holds the lock of one of them. The attacker's link is
        refused outright: neither store is written. Root's own link (an
        administrator's deployment swapping it) is followed, and a writer
        locks and writes one and the same directory, so the held store is
        never written."""
        # (whose link, runs, the exits allowed, the store that may change)
        cases = [("attacker", 30, {1}, None), ("root", 150, {0, 6}, "free")]
        for owner, runs, allowed, written in cases:
            with self.subTest(link=owner):
                self.flipped_link(owner, runs, allowed, written)

    def flipped_link(self, owner, runs, allowed, written):
        stores = {name: efivars(os.path.join(TMP, "%s-store-%s" % (owner, name))) for name in ("free", "held")}
        free, held = stores["free"], stores["held"]
        if owner == "attacker":
            home = attacker_dir(TMP, "stores")
        else:
            home = os.path.join(TMP, "root-stores")
            os.mkdir(home, 0o755)
        link = os.path.join(home, "efivars")
        stop = os.path.join(TMP, "%s-stores-stop" % owner)

        def flipper():
            deadline = time.monotonic() + 60
            spare = os.path.join(home, "next")
            while not os.path.exists(stop) and time.monotonic() < deadline:
                for target in (held, free):
                    try:
                        os.symlink(target, spare)
                        os.rename(spare, link)
                    except OSError:
                        pass

        if owner == "attacker":
            as_attacker(lambda: os.symlink(free, link))
            pid = attacker_in_background(flipper)
        else:
            os.symlink(free, link)
            pid = os.fork()
            if pid == 0:
                try:
                    flipper()
                finally:
                    os._exit(0)
        lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(lock, fcntl.LOCK_EX)
        codes = {}
        logs = tempfile.mkdtemp(dir=TMP)
        try:
            for _ in range(runs):
                done = run(["--efivars", link, "--wait", "0", "-z", logs] + REQUEST_A, cwd=logs)
                codes[done.returncode] = codes.get(done.returncode, 0) + 1
        finally:
            open(stop, "w").close()
            os.waitpid(pid, 0)
            os.close(lock)
        untouched = [n for n, path in sorted(stores.items()) if content(os.path.join(path, VARIABLE)) == OLD]
        expected = sorted(n for n in stores if n != written)
        print("lock and store through %s's flipped link, %d runs: exits %s; untouched: %s" % (
            owner, runs, counted(codes), ", ".join(untouched) or "none"))
        self.assertHeld(set(untouched) >= set(expected) and set(codes) <= allowed,
                        "%s's flipped link: exits %r, untouched %r" % (owner, codes, untouched))

    def test_same_second_runs(self, runs=30):
        """30 runs of -s -z DIR at once (a timer, Ansible and an operator log
        into one directory): each exits 0 and leaves a complete log of its
        own, named in its --json document; none removes another's."""
        vars_dir = efivars(os.path.join(TMP, "same-second"))
        logs = os.path.join(TMP, "same-second-logs")
        os.mkdir(logs)
        # Each run's stdout is a pipe filled to the brim: its document waits
        # there, and so the run lives on, until every run has made its log.
        pipes = []
        procs = []
        for _ in range(runs):
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
            filled = 0
            try:
                while True:
                    filled += os.write(write_end, b"\0" * 4096)
            except BlockingIOError:
                pass
            fcntl.fcntl(write_end, fcntl.F_SETFL, 0)
            procs.append(subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-s", "--json", "-z",
                                           logs], cwd=logs, stdout=write_end, stderr=subprocess.PIPE))
            os.close(write_end)
            pipes.append((read_end, filled))
        deadline = time.monotonic() + 30
        while len(os.listdir(logs)) < runs and time.monotonic() < deadline:
            time.sleep(0.01)
        results = []
        for proc, (read_end, filled) in zip(procs, pipes):
            with os.fdopen(read_end, "rb") as out:
                document = out.read()[filled:]
            results.append(((document, proc.stderr.read()), proc.wait(timeout=60)))
            proc.stderr.close()
        codes = sorted(set(code for _, code in results))
        paths = [json.loads(out)["log"]["path"] for (out, _), _ in results]
        names = sorted(os.listdir(logs))
        stamp = re.compile(rb"ZelConfig-s-z-[0-9]{8}-[0-9]{6}(-[0-9]+)?\.Log")
        contents = set(stamp.sub(b"NAME", content(os.path.join(logs, n))) for n in names)
        said = [err.decode() for (_, err), _ in results if err]
        ok = (codes == [0] and len(set(paths)) == runs and sorted(os.path.basename(p) for p in paths) == names and
              len(contents) == 1 and all(re.fullmatch(r"zelconfig: .* is being written by another run: this run's "
                                                      r"log is .*-[0-9]+\.Log\n", e) for e in said))
        print("%d runs of -s -z DIR at once: exits %s, %d logs, %d named in --json, %d distinct contents, %d said "
              "they took the next free name" % (runs, codes, len(names), len(set(paths)), len(contents), len(said)))
        self.assertHeld(ok, "same-second runs: exits %r, logs %r, paths %r, stderr %r" % (codes, names, paths,
                                                                                          said[:3]))

    def test_the_textfile_writers_output_file(self):
        """--output FILE, as zelconfig-textfile uses it as root: a directory
        another user owns is refused; Debian's layout (a directory of
        root's, 0755, inside the prometheus user's) works, and that user
        swapping it for a link or for a directory of their own is refused,
        as is a directory of root's there that its group may write in; a
        link under FILE's name is replaced, not followed; a directory under
        it is neither entered nor replaced. The file written is root's, 0644."""
        vars_dir = efivars(os.path.join(TMP, "textfile"))
        logs = tempfile.mkdtemp(dir=TMP)
        _, secret = root_only_file(TMP, "textfile-secret")

        def write(directory):
            return run(["--efivars", vars_dir, "-s", "--prometheus", "-z", logs, "--output",
                        os.path.join(directory, "zelconfig.prom")], cwd=logs)

        def debian(name, mode=0o755):
            """The other user's directory holding root's node-exporter."""
            parent = attacker_dir(TMP, name)
            inner = os.path.join(parent, "node-exporter")
            os.mkdir(inner)
            os.chmod(inner, mode)
            return parent, inner

        def swapped(name, by):
            """Debian's layout after the other user moved node-exporter
            aside and put by(inner, aside) in its place; a directory of
            root's, 0755, stands beside it for a link to lead to."""
            parent, inner = debian(name)
            aside = os.path.join(parent, "aside")
            as_attacker(lambda: (os.rename(inner, aside), by(inner, aside)))
            return parent, inner

        owned = attacker_dir(TMP, "textfile-owned")
        _, stock = debian("textfile-debian")
        linked_parent, linked_inner = swapped("textfile-swapped-link", lambda inner, aside: os.symlink("aside", inner))
        far_parent, far_inner = swapped("textfile-swapped-far-link", lambda inner, aside: os.symlink(logs, inner))
        theirs = swapped("textfile-swapped-own", lambda inner, aside: os.mkdir(inner, 0o755))[1]
        group_parent, group_inner = debian("textfile-group-writable", 0o775)
        linked = tempfile.mkdtemp(dir=TMP)
        os.chmod(linked, 0o755)
        os.symlink(secret, os.path.join(linked, "zelconfig.prom"))
        entered = tempfile.mkdtemp(dir=TMP)
        os.chmod(entered, 0o755)
        os.mkdir(os.path.join(entered, "zelconfig.prom"))
        follows = "the directory %s is refused: its path follows symbolic link %s in user 65534's directory %s, " \
                  "which another user may change"
        cases = [
            ("textfile directory of another user's", owned,
             "the directory %s is refused: its owner, user 65534, may write in it" % owned, 7),
            ("Debian: root's 0755 directory in another user's", stock, None, 0),
            ("Debian, swapped for a link beside it", linked_inner,
             follows % (linked_inner, linked_inner, linked_parent), 7),
            ("Debian, swapped for a link to root's directory", far_inner, follows % (far_inner, far_inner, far_parent),
             7),
            ("Debian, swapped for the other user's directory", theirs,
             "the directory %s is refused: its owner, user 65534, may write in it" % theirs, 7),
            ("root's 0775 directory in another user's", group_inner,
             "the directory %s is refused: its path passes from user 65534's %s into root's %s" %
             (group_inner, group_parent, group_inner), 7),
            ("zelconfig.prom a link to a root-only file", linked, None, 0),
            ("zelconfig.prom a directory", entered, "cannot replace it: Is a directory", 7),
        ]
        for name, directory, why, status in cases:
            with self.subTest(case=name):
                before = snapshot(secret)
                done = write(directory)
                err = done.stderr.decode()
                prom = os.path.join(directory, "zelconfig.prom")
                info = os.lstat(prom) if os.path.lexists(prom) else None
                left = [n for n in os.listdir(directory) if n.startswith(".zelconfig.prom")]
                if status == 0:
                    ok = (done.returncode == 0 and err == "" and info is not None and stat.S_ISREG(info.st_mode) and
                          stat.S_IMODE(info.st_mode) == 0o644 and info.st_uid == 0 and
                          b"zelconfig_" in content(prom))
                else:
                    ok = done.returncode == status and err == (
                        "zelconfig: --output %s: %s; the file is kept as it was\n" % (prom, why)) and (
                        info is None or not stat.S_ISREG(info.st_mode))
                ok = ok and snapshot(secret) == before and not left and (
                    not os.path.isdir(prom) or os.listdir(prom) == [])
                print("%-52s | %4d | %s" % (name, done.returncode, "held" if ok else "NOT HELD: %r" % err))
                self.assertHeld(ok, "exit %d, stderr %r, left %r" % (done.returncode, err, left))

    def test_console_text_forged_through_the_log_directorys_name(self):
        """A -z directory whose name holds a line end and an ERROR: line:
        the --json document's errors and warnings are the run's own, and its
        log path is the directory's whole name."""
        vars_dir = efivars(os.path.join(TMP, "forged"), content=None)
        logs = os.path.join(TMP, "forged-logs\nERROR: forged by the log directory's name")
        os.mkdir(logs)
        done = run(["--efivars", vars_dir, "-s", "--json", "-z", logs], cwd=TMP)
        doc = json.loads(done.stdout)
        written = os.listdir(logs)
        ok = (doc["errors"] == ["ERROR: EFI Variable read error, EFI Status 0x0000000E"] and
              doc["warnings"] == ["WARNING: ZEL In-Band support may not be available"] and
              len(written) == 1 and doc["log"]["path"] == os.path.join(logs, written[0]) and doc["log"]["written"])
        print("a line end and an ERROR: line in -z: errors %r, log path %r" % (doc["errors"], doc["log"]["path"]))
        self.assertHeld(ok, "forged ERROR: line: errors %r, warnings %r, log %r" % (doc["errors"], doc["warnings"],
                                                                                    doc["log"]))

    def test_reboot_with_a_hostile_path(self):
        """--reboot with a hostile PATH: in a mount namespace of its own, the
        init system's programs at their fixed places are a recording
        stand-in; systemctl and reboot in the PATH's first directory (the
        attacker's) must never run, and the stand-in sees PATH alone in its
        environment."""
        if shutil.which("unshare") is None:
            self.skipTest("--reboot with a hostile PATH: no unshare (install util-linux)")
        seen = os.path.join(TMP, "reboot-seen")
        stand_in = os.path.join(TMP, "init-stand-in")
        with open(stand_in, "w") as out:
            out.write("#!/bin/sh\n{ tr '\\0' '\\n' </proc/$$/environ; echo \"$0 $*\"; } >%s\n" % seen)
        os.chmod(stand_in, 0o755)
        hostile = attacker_dir(TMP, "hostile-path")
        ran = os.path.join(hostile, "ran")

        def plant():
            for name in ("systemctl", "reboot"):
                with open(os.path.join(hostile, name), "w") as out:
                    out.write("#!/bin/sh\necho \"$0 $*\" >>%s\n" % ran)
                os.chmod(os.path.join(hostile, name), 0o755)

        as_attacker(plant)
        vars_dir = efivars(os.path.join(TMP, "reboot"))
        logs = tempfile.mkdtemp(dir=TMP)
        # The stand-in takes every place the program may be found at; a place
        # it cannot take ends the case before zelconfig runs (exit 77).
        script = ('for p in /usr/bin/systemctl /bin/systemctl /sbin/reboot /usr/sbin/reboot /bin/reboot; do '
                  '[ -e "$p" ] || continue; mount --bind "$0" "$p" && cmp -s "$0" "$p" || exit 77; done; '
                  'exec env PATH="%s:$PATH" "$@"' % hostile)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, stand_in, ZELCONFIG,
                               "--no-key-input", "--efivars", vars_dir, "--reboot", "-t", "3", "-z", logs],
                              capture_output=True, timeout=30)  # fmt: skip
        if done.returncode == 77:
            self.skipTest("--reboot with a hostile PATH: the programs' places cannot be bound over")
        got = content(seen).decode() if os.path.exists(seen) else ""
        lines = got.splitlines()
        clean = lines[:1] == ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"] and len(lines) == 2 and lines[1] in (
            "/usr/bin/systemctl reboot", "/bin/systemctl reboot", "/sbin/reboot ", "/usr/sbin/reboot ", "/bin/reboot ")
        print("--reboot with a hostile PATH: exit %d; the fixed program saw %r; the attacker's ran: %s" % (
            done.returncode, got, "yes" if os.path.exists(ran) else "no"))
        self.assertHeld(done.returncode == 0 and clean and not os.path.exists(ran),
                        "--reboot with a hostile PATH: exit %d, seen %r, stderr %r" % (done.returncode, got,
                                                                                       done.stderr))


class PairsOfWriters(Security):
    """Concurrent -t pairs on one variable with a reader watching: the
    variable only ever holds the old block or a whole request, in the end
    the request of a run that exited 0 (the old block when none did)."""

    def pairs(self, vars_dir, logs, label, immutable, wanted):
        path = os.path.join(vars_dir, VARIABLE)
        seen = set()
        torn = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    with open(path, "rb") as f:
                        now = f.read()
                except FileNotFoundError:
                    torn.append(b"<absent>")
                    continue
                if now not in (OLD, wanted[0], wanted[1]):
                    torn.append(now)
                seen.add(now)

        watcher = threading.Thread(target=reader)
        watcher.start()
        counts = {}
        bad = 0
        started = time.monotonic()
        try:
            for number in range(PAIRS):
                put_old(vars_dir, immutable)
                procs = [subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + c,
                                          cwd=logs, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                         for c in (REQUEST_A, REQUEST_B)]  # fmt: skip
                results = [(p.wait(timeout=30), p.stderr.read()) for p in procs]
                for p in procs:
                    p.stderr.close()
                codes = tuple(r[0] for r in results)
                counts[codes] = counts.get(codes, 0) + 1
                final = content(path)
                winners = [wanted[i] for i in (0, 1) if codes[i] == 0]
                fine = all(c == 0 for c in codes) and (final in winners if winners else final == OLD)
                if immutable:
                    fine = fine and get_flags(path) & FS_IMMUTABLE_FL != 0
                if not fine:
                    bad += 1
                    if bad <= 3:
                        print("%s pair %d: exits %s, stderr %r, variable %s" % (label, number, codes,
                                                                              [r[1] for r in results], final.hex()))
        finally:
            stop.set()
            watcher.join()
        took = time.monotonic() - started
        print("%s: %d pairs in %.1f s (%.1f ms a pair); exit statuses %s; pairs wrong: %d; reader saw %d distinct "
              "contents, %d torn" % (label, PAIRS, took, 1000 * took / max(PAIRS, 1), counted(counts), bad, len(seen),
                                     len(torn)))
        self.assertEqual(bad, 0, "%s: pairs wrong" % label)
        self.assertEqual(torn, [], "%s: a reader saw torn or absent variables" % label)



class Pairs(PairsOfWriters):
    def test_plain_directory(self):
        plain = os.path.join(TMP, "plain")
        os.mkdir(plain)
        vars_dir = efivars(plain)
        logs = os.path.join(plain, "logs")
        os.mkdir(logs)
        self.pairs(vars_dir, logs, "plain directory", False, requests(vars_dir, logs, False))


class Ext4Immutable(PairsOfWriters):
    """The variable on an ext4 image (loop device) with the immutable flag
    set, which is set again after every case; made once for the class."""

    @classmethod
    def setUpClass(cls):
        image = os.path.join(TMP, "ext4.img")
        mount = os.path.join(TMP, "ext4")
        os.mkdir(mount)
        with open(image, "wb") as out:
            out.truncate(32 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True)
        if made.returncode != 0:
            raise unittest.SkipTest("ext4: mkfs.ext4 failed (install e2fsprogs): %s" % made.stderr.decode().strip())
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if loop.returncode != 0:
            raise unittest.SkipTest("ext4: no loop device (losetup -f: %s)" % loop.stderr.strip())
        device = loop.stdout.strip()
        cls.addClassCleanup(subprocess.run, ["losetup", "-d", device], check=False)
        mounted = subprocess.run(["mount", "-t", "ext4", device, mount], capture_output=True, text=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest("ext4: cannot mount %s: %s" % (device, mounted.stderr.strip()))
        cls.addClassCleanup(subprocess.run, ["umount", mount], check=False)
        cls.vars_dir = efivars(mount)
        cls.path = os.path.join(cls.vars_dir, VARIABLE)
        # The flag cleared at the end, or the scratch directory's removal
        # stops at the file.
        cls.addClassCleanup(lambda: os.path.exists(cls.path) and set_flags(cls.path, 0))
        cls.logs = os.path.join(mount, "logs")
        os.mkdir(cls.logs)
        cls.wanted = requests(cls.vars_dir, cls.logs, True)

    def whole(self):
        return content(self.path) in (OLD, self.wanted[0]) and get_flags(self.path) & FS_IMMUTABLE_FL != 0

    def start_request(self):
        return subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", self.vars_dir, "-z", self.logs] + REQUEST_A,
                                cwd=self.logs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_pairs(self):
        self.pairs(self.vars_dir, self.logs, "ext4, immutable flag", True, self.wanted)

    def test_sigterm_at_random_moments(self, runs=60):
        """-t runs ended by SIGTERM at random moments: the flag set, the variable whole."""
        put_old(self.vars_dir, True)
        bad = 0
        outcomes = {}
        rng = random.Random(18)
        for _ in range(runs):
            proc = self.start_request()
            time.sleep(rng.uniform(0, 0.004))
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=30)
            outcomes[code] = outcomes.get(code, 0) + 1
            if not self.whole() or code not in (0, -15):
                bad += 1
            put_old(self.vars_dir, True)
        print("ext4 SIGTERM at random moments: %d runs, ends %s, wrong %d" % (runs, counted(outcomes), bad))
        self.assertEqual(bad, 0, "SIGTERM at random: runs left the flag clear or the variable torn")

    def test_signals_not_caught_at_random_moments(self, runs=60):
        """SIGQUIT and SIGUSR1, which zelconfig does not catch: the flag set,
        the variable whole, no temporary file."""
        rng = random.Random(26)
        for sig in (signal.SIGQUIT, signal.SIGUSR1):
            with self.subTest(signal=sig.name):
                put_old(self.vars_dir, True)
                bad, ends = 0, {}
                for _ in range(runs):
                    proc = self.start_request()
                    time.sleep(rng.uniform(0, 0.004))
                    proc.send_signal(sig)
                    code = proc.wait(timeout=30)
                    ends[code] = ends.get(code, 0) + 1
                    if not self.whole() or leftovers(self.vars_dir):
                        bad += 1
                    put_old(self.vars_dir, True)
                print("ext4 %s at random moments: %d runs, ends %s, wrong %d" % (sig.name, runs, counted(ends), bad))
                self.assertHeld(bad == 0, "%s at random: %d runs left the flag clear, a temporary file or a torn "
                                          "variable" % (sig.name, bad))

    def test_no_room_to_write_and_stderr_a_closed_pipe(self):
        # RLIMIT_FSIZE 0: the new content cannot be written (SIGXFSZ, held,
        # then EFBIG), and the note saying so goes to a pipe nobody reads
        # (SIGPIPE, held): both take effect once the flag is back.
        put_old(self.vars_dir, True)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([ZELCONFIG, "--no-key-input", "--efivars", self.vars_dir, "-z", self.logs] +
                                  REQUEST_A, cwd=self.logs, stdout=subprocess.DEVNULL, stderr=write_end, timeout=30,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))  # fmt: skip
        finally:
            os.close(write_end)
        ok = self.whole() and content(self.path) == OLD and not leftovers(self.vars_dir) and done.returncode < 0
        print("ext4 RLIMIT_FSIZE 0, stderr a closed pipe: ends %d, flag %s, variable %s, left %r" % (
            done.returncode, "set" if get_flags(self.path) & FS_IMMUTABLE_FL else "CLEAR",
            "old" if content(self.path) == OLD else "changed", leftovers(self.vars_dir)))
        self.assertHeld(ok, "RLIMIT_FSIZE 0 with a closed stderr: exit %d, left %r" % (done.returncode,
                                                                                        leftovers(self.vars_dir)))

    def test_sigkill_at_random_moments_mended_by_the_next_request(self, runs=60):
        # SIGKILL: nothing can hold it. The next writer mends what it left.
        # The random moments after the uncaught signals' (2 x runs).
        rng = random.Random(26)
        for _ in range(2 * runs):
            rng.uniform(0, 0.004)
        put_old(self.vars_dir, True)
        bad, mended = 0, 0
        for _ in range(runs):
            proc = self.start_request()
            time.sleep(rng.uniform(0, 0.004))
            proc.kill()
            proc.wait(timeout=30)
            broken = get_flags(self.path) & FS_IMMUTABLE_FL == 0 or leftovers(self.vars_dir)
            after = run(["--efivars", self.vars_dir, "-z", self.logs] + REQUEST_A, cwd=self.logs)
            err = after.stderr.decode()
            if broken:
                mended += 1
            lines = err.splitlines()
            said = all(l.startswith("zelconfig: removed " + self.vars_dir + "/." + VARIABLE + ".new-") or
                       l.startswith("zelconfig: " + self.path + ": the immutable flag was found cleared")
                       for l in lines)  # fmt: skip
            if after.returncode != 0 or not self.whole() or leftovers(self.vars_dir) or not said or (
                    broken and not lines):
                bad += 1
                if bad <= 3:
                    print("after SIGKILL: exit %d, stderr %r, left %r" % (after.returncode, err,
                                                                          leftovers(self.vars_dir)))
            put_old(self.vars_dir, True)
        print("ext4 SIGKILL at random moments: %d runs, %d left something to mend, next -t wrong %d" % (runs, mended,
                                                                                                         bad))
        self.assertHeld(bad == 0, "SIGKILL at random: the next -t did not mend %d times" % bad)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: security_test.py runs as root (it plays root against uid %d)" % ATTACKER)
        sys.exit(77)
    main()
