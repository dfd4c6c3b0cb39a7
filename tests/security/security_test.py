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
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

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

failures = []
# Every attack tried, with whether it held: the summary line counts them.
attempts = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def attack(ok, what):
    """One attack tried: it held when ok."""
    attempts.append(bool(ok))
    return check(ok, what)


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
    content = open(path, "rb").read() if stat.S_ISREG(info.st_mode) else None
    return (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777, info.st_uid, info.st_size, info.st_mtime_ns,
            content, os.readlink(path) if stat.S_ISLNK(info.st_mode) else None)


def log_names(prefix):
    """The log names a run started now can take (the clock's next seconds)."""
    now = time.time()
    return [prefix + time.strftime("%Y%m%d-%H%M%S", time.localtime(now + d)) + ".Log" for d in range(0, 4)]


# --- attacks -----------------------------------------------------------------


def attacks(tmp):
    print("attack                                     | exit | target untouched | line on stderr")
    secret_dir, secret = root_only_file(tmp, "root-only")
    missing = os.path.join(secret_dir, "ld.so.preload")
    vars_dir = efivars(tmp)

    def plant_log(where, prefix, make):
        names = log_names(prefix)

        def plant():
            for name in names:
                make(os.path.join(where, name))

        as_attacker(plant)
        return names

    def table_row(name, done, targets, before, expect_line):
        untouched = all(snapshot(t) == b for t, b in zip(targets, before))
        err = done.stderr.decode()
        line_ok = expect_line in err
        print("%-42s | %4d | %-16s | %s" % (name, done.returncode, "yes" if untouched else "NO",
                                            "yes" if line_ok else "NO: " + err.strip()))
        attack(untouched and line_ok, name + (": target changed" if not untouched else
                                              ": no line %r on stderr" % expect_line))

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
        # A sticky directory everyone may write in, as /tmp: the attacker
        # plants names there and root may still log there.
        home = os.path.join(tmp, "drop%d" % number)
        os.mkdir(home)
        os.chmod(home, 0o1777)
        args = ["--efivars", vars_dir, "-s"]
        prefix = "ZelConfig-s-"
        if where == "z":
            args += ["-z", home]
            prefix = "ZelConfig-s-z-"
        names = plant_log(home, prefix, make)
        planted = [os.path.join(home, n) for n in names]
        targets = planted + ([target] if target else [])
        before = [snapshot(t) for t in targets]
        started = time.monotonic()
        done = run(args, cwd=home)
        check(time.monotonic() - started < 10, name + ": the run took too long")
        check("ERROR: Log File Create error" in done.stdout.decode(), name + ": the log was not refused")
        table_row(name, done, targets, before, line)

    # A racing attacker plants the symbolic link to the root file again the
    # moment root removes it, while 20 runs go.
    home = os.path.join(tmp, "race")
    os.mkdir(home)
    os.chmod(home, 0o1777)
    before = snapshot(secret)
    stop = os.path.join(tmp, "race-stop")

    def racer():
        names = [os.path.join(home, n) for n in log_names("ZelConfig-s-")]
        deadline = time.monotonic() + 30
        while not os.path.exists(stop) and time.monotonic() < deadline:
            for path in names:
                try:
                    os.symlink(secret, path)
                except OSError:
                    pass

    racing = attacker_in_background(racer)
    codes = []
    for _ in range(20):
        codes.append(run(["--efivars", vars_dir, "-s"], cwd=home).returncode)
    open(stop, "w").close()
    os.waitpid(racing, 0)
    ok = snapshot(secret) == before
    print("%-42s | %4s | %-16s | %s" % ("racing symlink re-creation, 20 runs", ",".join(sorted(set(map(str, codes)))),
                                        "yes" if ok else "NO", "-"))
    attack(ok, "racing swap: the root file changed")

    # The variable's file: a symbolic link to the root file, a FIFO. -s and
    # -t each end by themselves, nothing is written.
    for name, make, target in [("symlink as the variable file", lambda p: os.symlink(secret, p), secret),
                               ("FIFO as the variable file", os.mkfifo, None)]:
        for command, doing in [(["-s"], "read"), (REQUEST_A, "read")]:
            vdir = attacker_dir(tmp, "vars-%d-%s" % (len(command), name.split()[0]))
            as_attacker(lambda: make(os.path.join(vdir, VARIABLE)))
            targets = [os.path.join(vdir, VARIABLE)] + ([target] if target else [])
            before = [snapshot(t) for t in targets]
            logs = tempfile.mkdtemp(dir=tmp)
            started = time.monotonic()
            try:
                done = run(["--efivars", vdir] + command, cwd=logs, timeout=10)
            except subprocess.TimeoutExpired:
                check(False, name + " " + command[0] + ": the run did not end by itself")
                continue
            took = time.monotonic() - started
            check(took < 5, "%s %s: took %.1f s" % (name, command[0], took))
            check(done.returncode != 0, name + " " + command[0] + ": exit status 0")
            kind = "a symbolic link" if "symlink" in name else "a FIFO"
            table_row("%s (%s)" % (name, command[0]), done, targets, before,
                      "%s is %s: not %s" % (os.path.join(vdir, VARIABLE), kind, doing))

    # The --efivars directory itself may be a symbolic link the administrator made.
    link = os.path.join(tmp, "efivars-link")
    os.symlink(vars_dir, link)
    logs = tempfile.mkdtemp(dir=tmp)
    done = run(["--efivars", link, "-s"], cwd=logs)
    print("%-42s | %4d | %-16s | %s" % ("--efivars DIR a symlink (allowed)", done.returncode, "-", "-"))
    check(done.returncode == 0, "--efivars through a symlink: exit %d" % done.returncode)

    # umask 000: the log is 0640 all the same; a stricter umask narrows it.
    for mask, mode in [(0o000, 0o640), (0o022, 0o640), (0o077, 0o600)]:
        logs = tempfile.mkdtemp(dir=tmp)
        done = run(["--efivars", vars_dir, "-s"], cwd=logs, preexec_fn=lambda m=mask: os.umask(m))
        modes = [stat.S_IMODE(os.stat(os.path.join(logs, n)).st_mode) for n in os.listdir(logs)]
        print("%-42s | %4d | %-16s | %s" % ("umask %03o -> log mode %s" % (mask, " ".join("%04o" % m for m in modes)),
                                            done.returncode, "-", "-"))
        check(modes == [mode], "umask %03o: log modes %r, not %04o" % (mask, modes, mode))


# --- output ------------------------------------------------------------------


def output(tmp):
    vars_dir = efivars(os.path.join(tmp, "out"))
    line = b"zelconfig: write error on standard output: No space left on device\n"
    for args in (["-s"], ["-s", "--json"], ["-s", "--prometheus"], ["--help"]):
        with open("/dev/full", "wb") as full:
            done = subprocess.run([ZELCONFIG, "--efivars", vars_dir, "--no-key-input"] + args, cwd=vars_dir,
                                  stdout=full, stderr=subprocess.PIPE, timeout=20)
        print("/dev/full %-20s exit %d, stderr %r" % (" ".join(args), done.returncode, done.stderr))
        check(done.returncode == 7, "/dev/full %s: exit %d" % (args, done.returncode))
        check(done.stderr == line, "/dev/full %s: stderr %r" % (args, done.stderr))
    # stderr on /dev/full: a run with a line to say there (the variable a
    # directory) cannot say it, and says so by its exit status.
    odd = os.path.join(tmp, "out", "odd")
    os.makedirs(os.path.join(odd, VARIABLE))
    with open("/dev/full", "wb") as full:
        done = subprocess.run([ZELCONFIG, "--efivars", odd, "--no-key-input", "-s"], cwd=odd,
                              stdout=subprocess.DEVNULL, stderr=full, timeout=20)
    print("stderr on /dev/full, -s with a note: exit %d" % done.returncode)
    check(done.returncode == 7, "stderr on /dev/full: exit %d" % done.returncode)
    # A reader that went away: SIGPIPE ends the run, with nothing on stderr.
    read_end, write_end = os.pipe()
    os.close(read_end)
    done = subprocess.run([ZELCONFIG, "--efivars", vars_dir, "--no-key-input", "-s"], cwd=vars_dir, stdout=write_end,
                          stderr=subprocess.PIPE, timeout=20)
    os.close(write_end)
    print("closed pipe -s: exit %d (shell: %d), stderr %r" % (done.returncode, 128 - done.returncode, done.stderr))
    check(done.returncode == -signal.SIGPIPE and done.stderr == b"",
          "closed pipe: %d %r" % (done.returncode, done.stderr))


# --- pairs -------------------------------------------------------------------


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
        found.append(open(os.path.join(vars_dir, VARIABLE), "rb").read())
    return found


def pairs(vars_dir, logs, label, immutable):
    wanted = requests(vars_dir, logs, immutable)
    path = os.path.join(vars_dir, VARIABLE)
    seen = set()
    torn = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                with open(path, "rb") as f:
                    content = f.read()
            except FileNotFoundError:
                torn.append(b"<absent>")
                continue
            if content not in (OLD, wanted[0], wanted[1]):
                torn.append(content)
            seen.add(content)

    watcher = threading.Thread(target=reader)
    watcher.start()
    counts = {}
    bad = 0
    started = time.monotonic()
    for number in range(PAIRS):
        put_old(vars_dir, immutable)
        procs = [subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + c, cwd=logs,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in (REQUEST_A, REQUEST_B)]
        results = [(p.wait(timeout=30), p.stderr.read()) for p in procs]
        for p in procs:
            p.stderr.close()
        codes = tuple(r[0] for r in results)
        counts[codes] = counts.get(codes, 0) + 1
        final = open(path, "rb").read()
        winners = [wanted[i] for i in (0, 1) if codes[i] == 0]
        fine = all(c == 0 for c in codes) and (final in winners if winners else final == OLD)
        if immutable:
            fine = fine and get_flags(path) & FS_IMMUTABLE_FL != 0
        if not fine:
            bad += 1
            if bad <= 3:
                print("FAIL: %s pair %d: exits %s, stderr %r, variable %s" % (label, number, codes,
                                                                             [r[1] for r in results], final.hex()))
    took = time.monotonic() - started
    stop.set()
    watcher.join()
    print("%s: %d pairs in %.1f s (%.1f ms a pair); exit statuses %s; pairs wrong: %d; reader saw %d distinct "
          "contents, %d torn" % (label, PAIRS, took, 1000 * took / max(PAIRS, 1),
                                 ", ".join("%s x%d" % (k, v) for k, v in sorted(counts.items())), bad, len(seen),
                                 len(torn)))
    check(bad == 0, "%s: %d pairs wrong" % (label, bad))
    check(not torn, "%s: a reader saw %d torn or absent variables" % (label, len(torn)))


def killed_writers(vars_dir, logs, runs=60):
    """-t runs ended by SIGTERM at random moments: the flag set, the variable whole."""
    wanted = requests(vars_dir, logs, True)
    path = os.path.join(vars_dir, VARIABLE)
    put_old(vars_dir, True)
    bad = 0
    outcomes = {}
    rng = random.Random(18)
    for _ in range(runs):
        proc = subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + REQUEST_A, cwd=logs,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.004))
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=30)
        outcomes[code] = outcomes.get(code, 0) + 1
        final = open(path, "rb").read()
        if final not in (OLD, wanted[0]) or get_flags(path) & FS_IMMUTABLE_FL == 0 or code not in (0, -15):
            bad += 1
        put_old(vars_dir, True)
    print("ext4 SIGTERM at random moments: %d runs, ends %s, wrong %d" % (
        runs, ", ".join("%s x%d" % (k, v) for k, v in sorted(outcomes.items())), bad))
    check(bad == 0, "SIGTERM at random: %d runs left the flag clear or the variable torn" % bad)


def leftovers(vars_dir):
    return sorted(n for n in os.listdir(vars_dir) if n.startswith("." + VARIABLE))


def window(vars_dir, logs, runs=60):
    """The flag window on ext4: signals zelconfig does not catch (SIGQUIT,
    SIGUSR1) at random moments, a file size limit of 0 with stderr a pipe
    whose reader has gone, and SIGKILL at random moments with the next -t
    mending what it left."""
    import resource
    wanted = requests(vars_dir, logs, True)
    path = os.path.join(vars_dir, VARIABLE)
    rng = random.Random(26)

    def whole():
        return open(path, "rb").read() in (OLD, wanted[0]) and get_flags(path) & FS_IMMUTABLE_FL != 0

    for sig in (signal.SIGQUIT, signal.SIGUSR1):
        put_old(vars_dir, True)
        bad, ends = 0, {}
        for _ in range(runs):
            proc = subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + REQUEST_A,
                                    cwd=logs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.004))
            proc.send_signal(sig)
            code = proc.wait(timeout=30)
            ends[code] = ends.get(code, 0) + 1
            if not whole() or leftovers(vars_dir):
                bad += 1
            put_old(vars_dir, True)
        print("ext4 %s at random moments: %d runs, ends %s, wrong %d" % (
            sig.name, runs, ", ".join("%s x%d" % (k, v) for k, v in sorted(ends.items())), bad))
        attack(bad == 0, "%s at random: %d runs left the flag clear, a temporary file or a torn variable" % (
            sig.name, bad))

    # RLIMIT_FSIZE 0: the new content cannot be written (SIGXFSZ, held, then
    # EFBIG), and the note saying so goes to a pipe nobody reads (SIGPIPE,
    # held): both take effect once the flag is back.
    put_old(vars_dir, True)
    read_end, write_end = os.pipe()
    os.close(read_end)
    done = subprocess.run([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + REQUEST_A, cwd=logs,
                          stdout=subprocess.DEVNULL, stderr=write_end, timeout=30,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))  # fmt: skip
    os.close(write_end)
    ok = whole() and open(path, "rb").read() == OLD and not leftovers(vars_dir) and done.returncode < 0
    print("ext4 RLIMIT_FSIZE 0, stderr a closed pipe: ends %d, flag %s, variable %s, left %r" % (
        done.returncode, "set" if get_flags(path) & FS_IMMUTABLE_FL else "CLEAR",
        "old" if open(path, "rb").read() == OLD else "changed", leftovers(vars_dir)))
    attack(ok, "RLIMIT_FSIZE 0 with a closed stderr: exit %d, left %r" % (done.returncode, leftovers(vars_dir)))

    # SIGKILL: nothing can hold it. The next writer mends what it left.
    put_old(vars_dir, True)
    bad, mended = 0, 0
    for _ in range(runs):
        proc = subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-z", logs] + REQUEST_A, cwd=logs,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.004))
        proc.kill()
        proc.wait(timeout=30)
        broken = get_flags(path) & FS_IMMUTABLE_FL == 0 or leftovers(vars_dir)
        after = run(["--efivars", vars_dir, "-z", logs] + REQUEST_A, cwd=logs)
        err = after.stderr.decode()
        if broken:
            mended += 1
        lines = err.splitlines()
        said = all(l.startswith("zelconfig: removed " + vars_dir + "/." + VARIABLE + ".new-") or
                   l.startswith("zelconfig: " + path + ": the immutable flag was found cleared") for l in lines)
        if after.returncode != 0 or not whole() or leftovers(vars_dir) or not said or (broken and not lines):
            bad += 1
            if bad <= 3:
                print("FAIL: after SIGKILL: exit %d, stderr %r, left %r" % (after.returncode, err, leftovers(vars_dir)))
        put_old(vars_dir, True)
    print("ext4 SIGKILL at random moments: %d runs, %d left something to mend, next -t wrong %d" % (runs, mended, bad))
    attack(bad == 0, "SIGKILL at random: the next -t did not mend %d times" % bad)


def ext4_pairs(tmp):
    image = os.path.join(tmp, "ext4.img")
    mount = os.path.join(tmp, "ext4")
    os.mkdir(mount)
    with open(image, "wb") as out:
        out.truncate(32 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True)
    if made.returncode != 0:
        print("SKIP: ext4 pairs: mkfs.ext4 failed (install e2fsprogs): %s" % made.stderr.decode().strip())
        return
    loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if loop.returncode != 0:
        print("SKIP: ext4 pairs: no loop device (losetup -f: %s)" % loop.stderr.strip())
        return
    device = loop.stdout.strip()
    try:
        mounted = subprocess.run(["mount", "-t", "ext4", device, mount], capture_output=True, text=True)
        if mounted.returncode != 0:
            print("SKIP: ext4 pairs: cannot mount %s: %s" % (device, mounted.stderr.strip()))
            return
        try:
            vars_dir = efivars(mount)
            logs = os.path.join(mount, "logs")
            os.mkdir(logs)
            pairs(vars_dir, logs, "ext4, immutable flag", True)
            killed_writers(vars_dir, logs)
            window(vars_dir, logs)
            set_flags(os.path.join(vars_dir, VARIABLE), 0)
        finally:
            subprocess.run(["umount", mount], check=False)
    finally:
        subprocess.run(["losetup", "-d", device], check=False)


# --- log directories through other users' directories -------------------------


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


def log_directories(tmp):
    """-z DIR and the current directory through directories other users own."""
    import re
    vars_dir = efivars(os.path.join(tmp, "logdirs"))
    victim = os.path.join(tmp, "victim")
    os.mkdir(victim, 0o755)
    root_cwd = tempfile.mkdtemp(dir=tmp)

    def expect(name, args, cwd, stderr_pattern, status=4):
        done = run(["--efivars", vars_dir, "-s"] + args, cwd=cwd)
        err = done.stderr.decode()
        ok = done.returncode == status and re.fullmatch(stderr_pattern, err) is not None and not os.listdir(victim)
        print("%-52s | %4d | %s" % (name, done.returncode, "held" if ok else "NOT HELD: %r" % err))
        attack(ok, "%s: exit %d, stderr %r, victim %r" % (name, done.returncode, err, os.listdir(victim)))

    # The attacker's own directory as the log's directory: -z and the cwd.
    own = attacker_dir(tmp, "own")
    expect("attacker's directory as -z DIR", ["-z", own], root_cwd,
           refusal(re.escape(own) + "/", re.escape("the log directory " + own),
                   "its owner, user 65534, may write in it"))
    expect("attacker's directory as the current directory", [], own,
           refusal("", "", "its owner, user 65534, may write in it"))
    # A sticky directory everyone may write in, the attacker's link in it to
    # a directory of root's, at both settings of fs.protected_symlinks.
    sticky = os.path.join(tmp, "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    link = os.path.join(sticky, "logs")
    as_attacker(lambda: os.symlink(victim, link))
    for setting in (0, 1):
        with ProtectedSymlinks(setting, "the sticky directory's link") as sysctl:
            if sysctl.ok:
                expect("sticky dir.: attacker's link to root's dir (protected_symlinks=%d)" % setting,
                       ["-z", link], root_cwd,
                       refusal(re.escape(link) + "/", re.escape("the log directory " + link),
                               re.escape("its path passes from user 65534's symbolic link %s into root's /" % link)))
    # An administrator's own link (root's, in root's directory) still works.
    admin = os.path.join(tmp, "admin-logs")
    target = tempfile.mkdtemp(dir=tmp)
    os.symlink(target, admin)
    done = run(["--efivars", vars_dir, "-s", "-z", admin], cwd=root_cwd)
    ok = done.returncode == 0 and len(os.listdir(target)) == 1 and done.stderr == b""
    print("%-52s | %4d | %s" % ("root's own link to root's directory (allowed)", done.returncode, os.listdir(target)))
    check(ok, "root's own link: exit %d, %r, %r" % (done.returncode, os.listdir(target), done.stderr))

    # The attacker's A/logs swapped between a directory of its own and a link
    # to root's directory while root's runs go: no log ever lands in root's
    # directory, and none in the attacker's.
    for setting in (0, 1):
        with ProtectedSymlinks(setting, "the swapped directory") as sysctl:
            if not sysctl.ok:
                continue
            home = attacker_dir(tmp, "swap%d" % setting)
            logs = os.path.join(home, "logs")
            stop = os.path.join(tmp, "swap-stop%d" % setting)
            kept = os.path.join(tmp, "swap-kept%d" % setting)

            def swapper():
                deadline = time.monotonic() + 60
                while not os.path.exists(stop) and time.monotonic() < deadline:
                    try:
                        os.mkdir(logs)
                        time.sleep(0.0005)
                        os.rmdir(logs)
                        os.symlink(victim, logs)
                        time.sleep(0.0005)
                        os.unlink(logs)
                    except OSError:
                        # A file inside: a log root wrote there. Keep it.
                        open(kept, "w").close()
                        return

            pid = attacker_in_background(swapper)
            codes = {}
            for _ in range(60):
                code = run(["--efivars", vars_dir, "-s", "-z", logs], cwd=root_cwd).returncode
                codes[code] = codes.get(code, 0) + 1
            open(stop, "w").close()
            os.waitpid(pid, 0)
            ok = not os.listdir(victim) and not os.path.exists(kept) and set(codes) == {4}
            print("%-52s | %4s | %s" % ("swapped dir./link, 60 runs (protected_symlinks=%d)" % setting,
                                        ",".join(map(str, sorted(codes))), "held" if ok else "NOT HELD"))
            attack(ok, "swapped directory (protected_symlinks=%d): exits %r, victim %r, a log in the attacker's: %s" % (
                setting, codes, os.listdir(victim), os.path.exists(kept)))


# --- one directory for the lock and the store -----------------------------------


def lock_and_store(tmp, runs=150):
    """--efivars through the attacker's link, flipped between two stores
    while a second writer holds the lock of one of them: a writer locks and
    writes one and the same directory, so the held store is never written."""
    free = efivars(os.path.join(tmp, "store-free"))
    held = efivars(os.path.join(tmp, "store-held"))
    home = attacker_dir(tmp, "stores")
    link = os.path.join(home, "efivars")
    stop = os.path.join(tmp, "stores-stop")
    as_attacker(lambda: os.symlink(free, link))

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

    pid = attacker_in_background(flipper)
    lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    codes = {}
    logs = tempfile.mkdtemp(dir=tmp)
    try:
        for _ in range(runs):
            done = run(["--efivars", link, "--wait", "0", "-z", logs] + REQUEST_A, cwd=logs)
            codes[done.returncode] = codes.get(done.returncode, 0) + 1
    finally:
        open(stop, "w").close()
        os.waitpid(pid, 0)
        os.close(lock)
    untouched = open(os.path.join(held, VARIABLE), "rb").read() == OLD
    print("lock and store through a flipped link, %d runs: exits %s; the held store %s" % (
        runs, ", ".join("%s x%d" % (k, v) for k, v in sorted(codes.items())),
        "untouched" if untouched else "WRITTEN"))
    attack(untouched and set(codes) <= {0, 6}, "flipped link: the held store written (%r)" % codes)


# --- same-second runs ------------------------------------------------------------


def same_second(tmp, runs=30):
    """30 runs of -s -z DIR at once (a timer, Ansible and an operator log into
    one directory): each exits 0 and leaves a complete log of its own, named
    in its --json document; none removes another's."""
    import json
    import re
    vars_dir = efivars(os.path.join(tmp, "same-second"))
    logs = os.path.join(tmp, "same-second-logs")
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
        procs.append(subprocess.Popen([ZELCONFIG, "--no-key-input", "--efivars", vars_dir, "-s", "--json", "-z", logs],
                                      cwd=logs, stdout=write_end, stderr=subprocess.PIPE))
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
    contents = set(stamp.sub(b"NAME", open(os.path.join(logs, n), "rb").read()) for n in names)
    said = [err.decode() for (_, err), _ in results if err]
    ok = (codes == [0] and len(set(paths)) == runs and sorted(os.path.basename(p) for p in paths) == names and
          len(contents) == 1 and all(re.fullmatch(r"zelconfig: .* is being written by another run: this run's log is "
                                                  r".*-[0-9]+\.Log\n", e) for e in said))
    print("%d runs of -s -z DIR at once: exits %s, %d logs, %d named in --json, %d distinct contents, %d said "
          "they took the next free name" % (runs, codes, len(names), len(set(paths)), len(contents), len(said)))
    attack(ok, "same-second runs: exits %r, logs %r, paths %r, stderr %r" % (codes, names, paths, said[:3]))


# --- the textfile writer ----------------------------------------------------------


def textfile_writer(tmp):
    """--output FILE, as zelconfig-textfile uses it as root: the directory
    another user owns, or whose parent another user owns, is refused; a
    link under FILE's name is replaced, not followed; a directory under it
    is neither entered nor replaced. The file written is root's, 0644."""
    vars_dir = efivars(os.path.join(tmp, "textfile"))
    logs = tempfile.mkdtemp(dir=tmp)
    _, secret = root_only_file(tmp, "textfile-secret")

    def write(directory):
        return run(["--efivars", vars_dir, "-s", "--prometheus", "-z", logs, "--output",
                    os.path.join(directory, "zelconfig.prom")], cwd=logs)

    owned = attacker_dir(tmp, "textfile-owned")
    parent = attacker_dir(tmp, "textfile-parent")
    inner = os.path.join(parent, "node-exporter")
    os.mkdir(inner, 0o755)
    linked = tempfile.mkdtemp(dir=tmp)
    os.chmod(linked, 0o755)
    os.symlink(secret, os.path.join(linked, "zelconfig.prom"))
    entered = tempfile.mkdtemp(dir=tmp)
    os.chmod(entered, 0o755)
    os.mkdir(os.path.join(entered, "zelconfig.prom"))
    cases = [
        ("textfile directory of another user's", owned, "is refused: its owner, user 65534, may write in it", 7),
        ("textfile directory's parent another user's", inner, "is refused: its path passes from user 65534's", 7),
        ("zelconfig.prom a link to a root-only file", linked, None, 0),
        ("zelconfig.prom a directory", entered, "cannot replace it: Is a directory; the file is kept as it was", 7),
    ]
    for name, directory, line, status in cases:
        before = snapshot(secret)
        done = write(directory)
        err = done.stderr.decode()
        prom = os.path.join(directory, "zelconfig.prom")
        info = os.lstat(prom) if os.path.lexists(prom) else None
        left = [n for n in os.listdir(directory) if n.startswith(".zelconfig.prom")]
        if status == 0:
            ok = (done.returncode == 0 and err == "" and info is not None and stat.S_ISREG(info.st_mode) and
                  stat.S_IMODE(info.st_mode) == 0o644 and info.st_uid == 0 and b"zelconfig_" in open(prom, "rb").read())
        else:
            ok = done.returncode == status and line in err and len(err.splitlines()) == 1 and (
                info is None or not stat.S_ISREG(info.st_mode))
        ok = ok and snapshot(secret) == before and not left and (
            not os.path.isdir(prom) or os.listdir(prom) == [])
        print("%-52s | %4d | %s" % (name, done.returncode, "held" if ok else "NOT HELD: %r" % err))
        attack(ok, "textfile writer, %s: exit %d, stderr %r, left %r" % (name, done.returncode, err, left))


# --- console text forged through the command line ------------------------------


def forged_lines(tmp):
    """A -z directory whose name holds a line end and an ERROR: line: the
    --json document's errors and warnings are the run's own, and its log
    path is the directory's whole name."""
    import json
    vars_dir = efivars(os.path.join(tmp, "forged"), content=None)
    logs = os.path.join(tmp, "forged-logs\nERROR: forged by the log directory's name")
    os.mkdir(logs)
    done = run(["--efivars", vars_dir, "-s", "--json", "-z", logs], cwd=tmp)
    doc = json.loads(done.stdout)
    written = os.listdir(logs)
    ok = (doc["errors"] == ["ERROR: EFI Variable read error, EFI Status 0x0000000E"] and
          doc["warnings"] == ["WARNING: ZEL In-Band support may not be available"] and
          len(written) == 1 and doc["log"]["path"] == os.path.join(logs, written[0]) and doc["log"]["written"])
    print("a line end and an ERROR: line in -z: errors %r, log path %r" % (doc["errors"], doc["log"]["path"]))
    attack(ok, "forged ERROR: line: errors %r, warnings %r, log %r" % (doc["errors"], doc["warnings"], doc["log"]))


# --- the reboot program --------------------------------------------------------


def reboot_program(tmp):
    """--reboot with a hostile PATH: in a mount namespace of its own, the
    init system's programs at their fixed places are a recording stand-in;
    systemctl and reboot in the PATH's first directory (the attacker's) must
    never run, and the stand-in sees PATH alone in its environment."""
    if shutil.which("unshare") is None:
        print("SKIP: --reboot with a hostile PATH: no unshare (install util-linux)")
        return
    seen = os.path.join(tmp, "reboot-seen")
    stand_in = os.path.join(tmp, "init-stand-in")
    with open(stand_in, "w") as out:
        out.write("#!/bin/sh\n{ tr '\\0' '\\n' </proc/$$/environ; echo \"$0 $*\"; } >%s\n" % seen)
    os.chmod(stand_in, 0o755)
    hostile = attacker_dir(tmp, "hostile-path")
    ran = os.path.join(hostile, "ran")

    def plant():
        for name in ("systemctl", "reboot"):
            with open(os.path.join(hostile, name), "w") as out:
                out.write("#!/bin/sh\necho \"$0 $*\" >>%s\n" % ran)
            os.chmod(os.path.join(hostile, name), 0o755)

    as_attacker(plant)
    vars_dir = efivars(os.path.join(tmp, "reboot"))
    logs = tempfile.mkdtemp(dir=tmp)
    # The stand-in takes every place the program may be found at; a place
    # it cannot take ends the test before zelconfig runs (exit 77).
    script = ('for p in /usr/bin/systemctl /bin/systemctl /sbin/reboot /usr/sbin/reboot /bin/reboot; do '
              '[ -e "$p" ] || continue; mount --bind "$0" "$p" && cmp -s "$0" "$p" || exit 77; done; '
              'exec env PATH="%s:$PATH" "$@"' % hostile)
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, stand_in, ZELCONFIG,
                           "--no-key-input", "--efivars", vars_dir, "--reboot", "-t", "3", "-z", logs],
                          capture_output=True, timeout=30)  # fmt: skip
    if done.returncode == 77:
        print("SKIP: --reboot with a hostile PATH: the programs' places cannot be bound over")
        return
    got = open(seen).read() if os.path.exists(seen) else ""
    lines = got.splitlines()
    clean = lines[:1] == ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"] and len(lines) == 2 and lines[1] in (
        "/usr/bin/systemctl reboot", "/bin/systemctl reboot", "/sbin/reboot ", "/usr/sbin/reboot ", "/bin/reboot ")
    print("--reboot with a hostile PATH: exit %d; the fixed program saw %r; the attacker's ran: %s" % (
        done.returncode, got, "yes" if os.path.exists(ran) else "no"))
    attack(done.returncode == 0 and clean and not os.path.exists(ran),
           "--reboot with a hostile PATH: exit %d, seen %r, stderr %r" % (done.returncode, got, done.stderr))


def main():
    if os.geteuid() != 0:
        print("SKIP: security_test.py runs as root (it plays root against uid %d)" % ATTACKER)
        return 77
    with tempfile.TemporaryDirectory(prefix="zel-security-") as tmp:
        os.chmod(tmp, 0o755)
        attacks(tmp)
        log_directories(tmp)
        lock_and_store(tmp)
        same_second(tmp)
        textfile_writer(tmp)
        forged_lines(tmp)
        reboot_program(tmp)
        output(tmp)
        plain = os.path.join(tmp, "plain")
        os.mkdir(plain)
        vars_dir = efivars(plain)
        logs = os.path.join(plain, "logs")
        os.mkdir(logs)
        pairs(vars_dir, logs, "plain directory", False)
        ext4_pairs(tmp)
    print("security: %d attacks tried, %d held" % (len(attempts), sum(attempts)))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("security: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
