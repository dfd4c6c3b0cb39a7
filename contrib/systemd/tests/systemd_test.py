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
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
UNITS = ["zelconfig-prometheus.service", "zelconfig-prometheus.timer"]
SERVICE = os.path.join(REPO, "contrib/systemd", UNITS[0])
# Set in the environment of the copy of this test that runs in its own mount
# namespace (see main).
NAMESPACE_MARK = "ZEL_SYSTEMD_TEST_NAMESPACE"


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
    # Documentation=man:zelconfig(8): verify runs man(1) for it, which finds
    # the page installed in the root through MANPATH.
    env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
    proc = run(["systemd-analyze", "verify", "--root=" + root] + units, env=env)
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
    absent = subprocess.run([zelconfig, "--no-key-input", "--efivars", empty, "-z", direct_logs, "-s", "--prometheus"],
                            capture_output=True, text=True)
    why = "zelconfig: ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
    checks.expect(absent.stderr == why, "zelconfig says why on stderr", absent.stderr)
    checks.expect(absent.returncode == 3 and "zelconfig_variable_present 0\n" in absent.stdout,
                  "zelconfig exits 3 with the exposition of an absent variable", absent.stdout)
    proc = run([writer, textfiles, logs, empty], env=env)
    checks.expect(proc.returncode == 0 and proc.stdout == why, "zelconfig-textfile keeps a run that exits 3",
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
    return env, efivars, want


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values, in order."""
    settings = {}
    section = None
    for line in open(path):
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


def check_exposure(checks):
    proc = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", SERVICE])
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", proc.stdout)
    score = float(found.group(1)) if found else None
    print("exposure of %s: %s" % (UNITS[0], score))
    checks.expect(score is not None and score <= 2.0, "systemd-analyze security rates the service 2.0 or lower",
                  proc.stdout)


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


def check_sandbox(checks, root, env, efivars, want, scratch):
    settings = unit_settings(SERVICE)
    checks.expect(settings.get("CapabilityBoundingSet") == [""] and settings.get("AmbientCapabilities") == [""]
                  and settings.get("UMask") == ["0077"] and "/sys/firmware/efi/efivars" in
                  " ".join(settings.get("ReadOnlyPaths", [])), "the unit keeps no capability, UMask 0077 and "
                  "efivarfs read-only", str(settings))
    proc = run(sandboxed(settings, ["grep", "^Cap", "/proc/self/status"], scratch))
    caps = dict(line.split(":\t") for line in proc.stdout.splitlines() if ":\t" in line)
    checks.expect(proc.returncode == 0 and set(caps.values()) == {"0000000000000000"},
                  "the sandbox leaves no capability", proc.stdout)

    # ReadOnlyPaths= for the variable directory, as a read-only bind mount.
    proc = run(["mount", "--bind", efivars, efivars])
    proc2 = run(["mount", "-o", "remount,bind,ro", efivars])
    checks.expect(proc.returncode == 0 and proc2.returncode == 0, "the variables are mounted read-only",
                  proc.stdout + proc2.stdout)
    textfiles = os.path.join(scratch, "sandbox-textfile")
    logs = os.path.join(scratch, "sandbox-log")
    os.makedirs(textfiles, 0o755)
    os.makedirs(logs, 0o750)
    os.chmod(textfiles, 0o755)
    writer = os.path.join(root, "usr/lib/zelconfig/zelconfig-textfile")
    trace = os.path.join(scratch, "syscalls")
    use_strace = shutil.which("strace") is not None
    proc = run(sandboxed(settings, [writer, textfiles, logs, efivars], scratch, trace if use_strace else None),
               env=env)
    prom = os.path.join(textfiles, "zelconfig.prom")
    got = open(prom).read() if os.path.exists(prom) else None
    checks.expect(proc.returncode == 0 and proc.stdout == "" and got == want,
                  "without capabilities the writer writes zelconfig.prom", proc.stdout)
    checks.expect(os.path.exists(prom) and os.stat(prom).st_mode & 0o777 == 0o644,
                  "zelconfig.prom is readable by the collector (0644)")
    modes = [os.stat(os.path.join(logs, f)).st_mode & 0o777 for f in os.listdir(logs)]
    checks.expect(len(modes) == 1 and modes[0] & 0o077 == 0, "the log file is its owner's only", str(modes))
    if not use_strace:
        print("SKIPPED: the system call check; install the Debian package strace")
        return
    made = set()
    for line in open(trace):
        found = re.match(r"\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
        if found and found.group(1) not in ("exited", "killed", "resumed"):
            made.add(found.group(1))
    refused = sorted(made - allowed_syscalls(settings))
    checks.expect(made and not refused, "every system call made is in the unit's SystemCallFilter",
                  "not allowed: %s (made: %s)" % (refused, sorted(made)))


def check_full_file_system(checks, root, env, efivars, want, scratch):
    """The textfile directory on a full tmpfs: the last good file survives."""
    settings = unit_settings(SERVICE)
    textfiles = os.path.join(scratch, "full-textfile")
    logs = os.path.join(scratch, "full-log")
    os.makedirs(textfiles)
    os.makedirs(logs)
    proc = run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", textfiles])
    checks.expect(proc.returncode == 0, "a small tmpfs is mounted", proc.stdout)
    prom = os.path.join(textfiles, "zelconfig.prom")
    last_good = "# the last good metrics\nzelconfig_result_success 1\n"
    with open(prom, "w") as f:
        f.write(last_good)
    filler = os.path.join(textfiles, "filler")
    run(["dd", "if=/dev/zero", "of=" + filler, "bs=4096"])
    writer = os.path.join(root, "usr/lib/zelconfig/zelconfig-textfile")
    proc = run(sandboxed(settings, [writer, textfiles, logs, efivars], scratch), env=env)
    kept = open(prom).read()
    checks.expect(proc.returncode != 0, "a run on a full file system fails", proc.stdout)
    checks.expect(kept == last_good, "the full file system keeps the last good zelconfig.prom", kept)
    checks.expect(sorted(os.listdir(textfiles)) == ["filler", "zelconfig.prom"],
                  "the full file system is left no temporary file", str(os.listdir(textfiles)))
    os.unlink(filler)
    proc = run(sandboxed(settings, [writer, textfiles, logs, efivars], scratch), env=env)
    got = open(prom).read()
    checks.expect(proc.returncode == 0 and got == want, "with room again the run writes zelconfig.prom",
                  proc.stdout)


def check_short_output(checks, root, scratch):
    """The writer hands the file to zelconfig (--output, which writes it whole
    or not at all) and passes on its status: 0 for a run to its end (0, 3,
    4), zelconfig's own otherwise; a zelconfig that writes nothing leaves the
    last good zelconfig.prom."""
    writer = os.path.join(root, "usr/lib/zelconfig/zelconfig-textfile")
    textfiles = os.path.join(scratch, "short-textfile")
    logs = os.path.join(scratch, "short-log")
    os.makedirs(textfiles)
    os.makedirs(logs)
    prom = os.path.join(textfiles, "zelconfig.prom")
    last_good = "zelconfig_result_success 1\n"
    cases = [("exits 0", 0, 0), ("exits 3", 3, 0), ("exits 4", 4, 0), ("exits 1", 1, 1), ("exits 7", 7, 7)]
    for number, (name, status, expected) in enumerate(cases):
        bindir = os.path.join(scratch, "fake-" + str(number))
        os.makedirs(bindir)
        fake = os.path.join(bindir, "zelconfig")
        seen = os.path.join(bindir, "args")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >%s\nexit %d\n" % (seen, status))
        os.chmod(fake, 0o755)
        with open(prom, "w") as f:
            f.write(last_good)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
        proc = run([writer, textfiles, logs], env=env)
        kept = open(prom).read()
        args = open(seen).read() if os.path.exists(seen) else ""
        want_args = "--no-key-input -z %s -s --prometheus --output %s\n" % (logs, prom)
        checks.expect(proc.returncode == expected and kept == last_good and args == want_args and
                      os.listdir(textfiles) == ["zelconfig.prom"],
                      "a zelconfig that %s: the writer exits %d and zelconfig.prom is zelconfig's to write" % (
                          name, expected),
                      "exit %d, output %r, file %r, arguments %r" % (proc.returncode, proc.stdout, kept, args))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the configured build tree to install")
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    args = parser.parse_args()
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
    in_namespace = NAMESPACE_MARK in os.environ
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="zel-systemd-")
    try:
        root = os.path.join(scratch, "root")
        install(args.build, root)
        check_verify(checks, root)
        check_exposure(checks)
        env, efivars, want = check_textfile(checks, root, os.path.abspath(args.zelconfig),
                                            os.path.abspath(args.zel_shell), scratch)
        check_short_output(checks, root, scratch)
        if in_namespace:
            check_full_file_system(checks, root, env, efivars, want, scratch)
            check_sandbox(checks, root, env, efivars, want, scratch)
        else:
            print("SKIPPED: the sandbox and full file system checks need root and unshare (util-linux)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("FAILED" if checks.failures else "PASSED")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
