#!/usr/bin/python3
"""zel-shell and zelconfig on a terminal (a pty): while a key prompt counts
down the terminal is in raw mode (no line editing, no echo, reads that never
wait), zel-shell's prompt edits lines (libedit: keys one by one, history) and
starts with its one-line hint, and on every way out (the normal end, an
error, SIGINT, SIGTERM, SIGHUP) the terminal is left exactly as it was found.
A signal at zelconfig's key prompt leaves its log file with what was logged
so far and a closing line. Ctrl-Z (SIGTSTP) at a prompt gives the terminal
its mode back while the job is stopped; SIGCONT makes it raw again.

Usage: terminal_restore_test.py ZEL_SHELL ZELCONFIG
"""

import os
import pty
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time

ZEL_SHELL, ZELCONFIG = (os.path.abspath(p) for p in sys.argv[1:3])
# In a cross build the executables run under qemu-user: CTest names the
# emulator here.
EMULATOR = shlex.split(os.environ.get("ZEL_TEST_EMULATOR", ""))
# Under qemu-user the line editor's terminal handling is the emulator's
# translation, not the machine's: its checks are the native run's.
LINE_EDITING = not EMULATOR
PROMPT = b"ACTION: Press <S> to Stop"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


class Pty:
    """A program with a fresh pty as its stdin, stdout and stderr."""

    def __init__(self, argv, cwd):
        self.master, self.slave = pty.openpty()
        self.start = termios.tcgetattr(self.slave)
        self.seen = b""
        self.seen_all = b""
        self.proc = subprocess.Popen(EMULATOR + argv, cwd=cwd, stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, start_new_session=True)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def raw(self):
        """The mode of a key prompt: no echo, no lines, reads never wait."""
        mode = self.mode()
        return mode[3] & (termios.ICANON | termios.ECHO) == 0 and mode[6][termios.VMIN] == 0

    def editing(self, seconds=15):
        """The line editor's mode: keys one by one, a read waits for one.
        The editor may set it a moment after the prompt's bytes went out (a
        loaded machine shows that gap), so the mode has a little time."""
        deadline = time.monotonic() + seconds
        while True:
            mode = self.mode()
            if mode[3] & termios.ICANON == 0 and mode[6][termios.VMIN] == 1:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def wait_for(self, text, seconds=10):
        """Reads the output until text has appeared since the last call."""
        deadline = time.monotonic() + seconds
        while text not in self.seen and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    got = os.read(self.master, 4096)
                    self.seen += got
                    self.seen_all += got
                except OSError:
                    break
        found = text in self.seen
        self.seen = self.seen[self.seen.find(text) + len(text):] if found else b""
        return found

    def type(self, text):
        os.write(self.master, text)

    def end(self):
        """Waits for the program's end, draining its output; its exit status."""
        deadline = time.monotonic() + 10
        while self.proc.poll() is None and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    os.read(self.master, 4096)
                except OSError:
                    pass
        if self.proc.poll() is None:
            self.proc.kill()
        return self.proc.wait()

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def way_out(t, how, after_key=0):
    """Ends the waiting key prompt: a key, or a signal. The status expected:
    after_key when the key lets the run go on to its end."""
    if how == "key":
        t.type(b"x")
        return after_key
    os.kill(t.proc.pid, how)
    return -how


WAYS = ["key", signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def label(how):
    return "a key" if how == "key" else how.name


def log_files(cwd):
    return {n: open(os.path.join(cwd, n), "rb").read() for n in os.listdir(cwd) if n.endswith(".Log")}


def zelconfig_case(tmp, how):
    # Each case in a directory of its own: the log file lands there.
    cwd = tempfile.mkdtemp(dir=tmp)
    t = Pty([ZELCONFIG, "--efivars", tmp, "-s", "-v"], cwd)
    name = f"zelconfig -s -v, ended by {label(how)}"
    check(t.wait_for(PROMPT), f"{name}: the key prompt appears")
    check(t.raw(), f"{name}: the terminal is raw while the prompt counts down")
    # The directory holds no variable: a run that goes on reports the failed
    # read with exit status 3.
    expected = way_out(t, how, after_key=3)
    check(t.end() == expected, f"{name}: exit status {expected}")
    check(t.mode() == t.start, f"{name}: the terminal is restored")
    t.close()
    if how == "key":
        return
    # A signal at the prompt: the log file keeps what the run logged before
    # the prompt (the whole log of an unhindered run up to the read that
    # follows it) and one closing line.
    whole_dir = tempfile.mkdtemp(dir=tmp)
    whole = subprocess.run(EMULATOR + [ZELCONFIG, "--efivars", tmp, "--no-key-input", "-s", "-v"],
                           cwd=whole_dir, capture_output=True)
    logs = list(log_files(whole_dir).values())
    kept = list(log_files(cwd).values())
    check(whole.returncode == 3 and len(logs) == 1, f"{name}: the unhindered run's log")
    if len(logs) == 1 and b"INFO: Read ZEL NV Storage and Analyze" in logs[0]:
        before = logs[0][:logs[0].index(b"INFO: Read ZEL NV Storage and Analyze")]
        closing = f"zelconfig: {how.name} ended the run at a key prompt\r\n".encode()
        check(kept == [before + closing], f"{name}: the log file keeps the run so far: {kept!r}")


def stopped(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def until(condition, seconds=3):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def zelconfig_stop_case(tmp):
    """Ctrl-Z (SIGTSTP) at a key prompt: while the job is stopped the
    terminal has its own mode; SIGCONT makes it raw again and the prompt
    goes on to take its key."""
    cwd = tempfile.mkdtemp(dir=tmp)
    t = Pty([ZELCONFIG, "--efivars", tmp, "-s", "-v"], cwd)
    name = "zelconfig -s -v, SIGTSTP and SIGCONT at the prompt"
    check(t.wait_for(PROMPT), f"{name}: the key prompt appears")
    check(t.raw(), f"{name}: the terminal is raw while the prompt counts down")
    os.kill(t.proc.pid, signal.SIGTSTP)
    check(until(lambda: stopped(t.proc.pid)), f"{name}: the job stops")
    check(t.mode() == t.start, f"{name}: the terminal has its own mode while the job is stopped")
    os.kill(t.proc.pid, signal.SIGCONT)
    check(until(lambda: not stopped(t.proc.pid) and t.raw()), f"{name}: raw again once the job continues")
    t.type(b"x")
    check(t.end() == 3, f"{name}: the prompt takes its key and the run ends (exit status 3)")
    check(t.mode() == t.start, f"{name}: the terminal is restored")
    t.close()


def zelconfig_namesake_case(tmp):
    """A signal at the prompt of a run whose log name another live run holds
    (its lock): the line on the terminal names the file this run wrote,
    NAME-2.Log, and that file keeps the run so far."""
    import fcntl
    cwd = tempfile.mkdtemp(dir=tmp)
    held = []
    now = time.time()
    for delta in range(0, 4):
        name = "ZelConfig-s-v-" + time.strftime("%Y%m%d-%H%M%S", time.localtime(now + delta)) + ".Log"
        handle = open(os.path.join(cwd, name), "wb")
        fcntl.flock(handle, fcntl.LOCK_EX)
        held.append(handle)
    t = Pty([ZELCONFIG, "--efivars", tmp, "-s", "-v"], cwd)
    name = "zelconfig -s -v beside a held namesake, ended by SIGINT"
    check(t.wait_for(PROMPT), f"{name}: the key prompt appears")
    os.kill(t.proc.pid, signal.SIGINT)
    check(t.wait_for(b"keeps the run so far"), f"{name}: the interrupted line")
    check(t.end() == -signal.SIGINT, f"{name}: ended by SIGINT")
    written = [n for n in os.listdir(cwd) if n.endswith("-2.Log")]
    check(len(written) == 1 and ("the log file " + written[0]).encode() in t.seen_all,
          f"{name}: the line names the file written ({written})")
    check(len(written) == 1 and open(os.path.join(cwd, written[0]), "rb").read().endswith(
        b"zelconfig: SIGINT ended the run at a key prompt\r\n"), f"{name}: the file keeps the run so far")
    for handle in held:
        handle.close()
    t.close()


def without_stamps(data):
    """A log name's date and time, which two runs need not share, masked."""
    import re
    return re.sub(rb"-\d{8}-\d{6}\.Log", b"-STAMP.Log", data)


def zelconfig_pages_case(tmp):
    """-h with the terminal on stdin and stdout a file (zelconfig -h | less):
    every page at once, as after countdowns that expired (the run with stdin
    at its end shows that), the terminal's mode untouched and the keys typed
    on it left for the reader of the pages. The time limit leaves a loaded
    machine room: the pages' countdowns would take 100 s."""
    name = "zelconfig -h with stdout not a terminal"
    ended_dir, pty_dir = tempfile.mkdtemp(dir=tmp), tempfile.mkdtemp(dir=tmp)
    ended = subprocess.run(EMULATOR + [ZELCONFIG, "-h"], cwd=ended_dir, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    master, slave = pty.openpty()
    start = termios.tcgetattr(slave)
    os.write(master, b"q\n")
    try:
        paged = subprocess.run(EMULATOR + [ZELCONFIG, "-h"], cwd=pty_dir, stdin=slave, capture_output=True,
                               timeout=60, start_new_session=True)
    except subprocess.TimeoutExpired:
        paged = None
    check(paged is not None, f"{name}: the pages do not wait for keys")
    check(termios.tcgetattr(slave) == start, f"{name}: the terminal's mode is untouched")
    os.set_blocking(slave, False)
    try:
        left = os.read(slave, 16)
    except BlockingIOError:
        left = b""
    check(left == b"q\n", f"{name}: the keys typed are left on the terminal: {left!r}")
    os.close(master)
    os.close(slave)
    if paged is None:
        return
    check(paged.returncode == 0 and ended.returncode == 0, f"{name}: exit status 0")
    check(without_stamps(paged.stdout) == without_stamps(ended.stdout) and
          ended.stdout.count(b"Continue....\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0\n") == 5, f"{name}: every page, as with stdin at its end")
    logs = [[without_stamps(log) for log in log_files(d).values()] for d in (pty_dir, ended_dir)]
    check(len(logs[1]) == 1 and logs[0] == logs[1], f"{name}: the log is that of countdowns that expired")


def zelconfig_pipe_case(tmp):
    """The reader of zelconfig's stdout goes away while a key prompt waits
    (zelconfig -s -v | head, keys from the terminal): at its next console
    write the run ends by SIGPIPE, silently, the terminal restored, and its
    log file keeps the run so far and a closing line, as at a prompt; no
    empty log is left."""
    name = "zelconfig -s -v whose stdout's reader went away"
    cwd = tempfile.mkdtemp(dir=tmp)
    keys_w, keys_r = pty.openpty()
    start = termios.tcgetattr(keys_r)
    out_r, out_w = os.pipe()
    proc = subprocess.Popen(EMULATOR + [ZELCONFIG, "--efivars", tmp, "-s", "-v"], cwd=cwd, stdin=keys_r,
                            stdout=out_w, stderr=subprocess.PIPE, start_new_session=True)
    os.close(out_w)
    seen, deadline = b"", time.monotonic() + 30
    while PROMPT not in seen and time.monotonic() < deadline:
        if select.select([out_r], [], [], 0.1)[0]:
            chunk = os.read(out_r, 4096)
            if not chunk:
                break
            seen += chunk
    check(PROMPT in seen, f"{name}: the key prompt appears")
    os.close(out_r)
    os.write(keys_w, b"x")
    try:
        err = proc.communicate(timeout=30)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        err = proc.communicate()[1]
    check(termios.tcgetattr(keys_r) == start, f"{name}: the terminal is restored")
    os.close(keys_w)
    os.close(keys_r)
    check(proc.returncode == -signal.SIGPIPE, f"{name}: ended by SIGPIPE, not {proc.returncode}")
    check(b"interrupted" not in err, f"{name}: nothing said of the closed pipe: {err!r}")
    whole_dir = tempfile.mkdtemp(dir=tmp)
    subprocess.run(EMULATOR + [ZELCONFIG, "--efivars", tmp, "-s", "-v"], cwd=whole_dir, stdin=subprocess.DEVNULL,
                   capture_output=True)
    whole = list(log_files(whole_dir).values())
    kept = list(log_files(cwd).values())
    closing = b"zelconfig: SIGPIPE ended the run: its standard output was closed\r\n"
    # The prompt is not logged: the log holds what came before it.
    after = b"INFO: Read ZEL NV Storage and Analyze"
    if len(whole) == 1 and after in whole[0]:
        before = whole[0][:whole[0].index(after)]
        check(kept == [before + closing], f"{name}: the log keeps the run so far and the closing line: {kept!r}")
    else:
        check(False, f"{name}: the unhindered run's log: {whole!r}")


def zelconfig_error_case(tmp):
    t = Pty([ZELCONFIG, "--efivars", os.path.join(tmp, "absent"), "-s"], tmp)
    check(t.end() == 1, "zelconfig on a missing efivarfs directory: exit status 1")
    check(t.mode() == t.start, "zelconfig on a missing efivarfs directory: the terminal is restored")
    t.close()


def zel_shell_case(tmp, how):
    """A key prompt of ZelConfig at zel-shell's prompt: a key goes on, SIGINT
    (a person's Ctrl-C) ends the command with its log kept and a closing
    line and brings the prompt back; SIGTERM and SIGHUP end zel-shell."""
    cwd = tempfile.mkdtemp(dir=tmp)
    t = Pty([ZEL_SHELL], cwd)
    name = f"zel-shell prompt, ZelConfig -s -v ended by {label(how)}"
    check(t.wait_for(b"Shell> "), f"{name}: the prompt appears")
    check(t.editing() or not LINE_EDITING, f"{name}: the prompt edits lines")
    t.type(b"ZelConfig -s -v\n")
    check(t.wait_for(PROMPT), f"{name}: the key prompt appears")
    check(t.raw(), f"{name}: the terminal is raw while the command runs")
    expected = way_out(t, how)
    if how == signal.SIGINT:
        check(t.wait_for(b"zel-shell: interrupted at a key prompt; the log file ZelConfig-s-v-"),
              f"{name}: the command is said to be interrupted")
        check(t.wait_for(b"Shell> "), f"{name}: the prompt comes back")
        check(t.editing() or not LINE_EDITING, f"{name}: the prompt edits lines again")
        # The log: the whole log of an unhindered run up to the read after
        # the prompt, and zelconfig's closing line.
        whole_dir = tempfile.mkdtemp(dir=tmp)
        subprocess.run(EMULATOR + [ZEL_SHELL, "--virtual-time", "--", "ZelConfig", "-s", "-v"], cwd=whole_dir,
                       stdin=subprocess.DEVNULL, capture_output=True)
        whole = list(log_files(whole_dir).values())
        after = b"INFO: Read ZEL NV Storage and Analyze"
        if len(whole) == 1 and after in whole[0]:
            want = whole[0][:whole[0].index(after)] + b"zelconfig: SIGINT ended the run at a key prompt\r\n"
            check(list(log_files(cwd).values()) == [want], f"{name}: the log keeps the run so far")
        else:
            check(False, f"{name}: the unhindered run's log {whole!r}")
        # The command's status is a shell's for SIGINT; exit gives the last one.
        t.type(b"exit\n")
        expected = 130
    if how == "key":
        check(t.wait_for(b"Shell> "), f"{name}: the prompt comes back")
        check(t.editing() or not LINE_EDITING, f"{name}: the prompt edits lines again")
        t.type(b"exit\n")
    check(t.end() == expected, f"{name}: exit status {expected}")
    check(t.mode() == t.start, f"{name}: the terminal is restored")
    t.close()


def zel_shell_editing_case(tmp):
    """The start hint, a line mended before Enter, the line again from the
    history, and a signal at the prompt itself."""
    t = Pty([ZEL_SHELL, "--virtual-time"], tmp)
    name = "zel-shell line editing"
    check(t.wait_for(b"zel-shell: UEFI Shell on an emulated platform; 'help' lists the commands, 'exit' or Ctrl-D leaves\r\n"), f"{name}: the start hint")
    check(t.wait_for(b"Shell> "), f"{name}: the prompt appears")
    check(t.editing(), f"{name}: the prompt edits lines")
    # "ech" mended to "echo": Ctrl-A to the start, the right arrow three
    # times, then "o". The quotes make the output differ from the line typed.
    t.type(b'ech "mark""1"\x01\x1b[C\x1b[C\x1b[Co\n')
    check(t.wait_for(b"\r\nmark1\r"), f"{name}: the mended line runs")
    # Ctrl-P, the previous line, and the up arrow run it again.
    for key, what in ((b"\x10", "Ctrl-P"), (b"\x1b[A", "the up arrow")):
        check(t.wait_for(b"Shell> ") and t.editing(), f"{name}: the prompt comes back")
        t.type(key + b"\n")
        check(t.wait_for(b"\r\nmark1\r"), f"{name}: {what} brings the line back")
    check(t.wait_for(b"Shell> ") and t.editing(), f"{name}: the prompt comes back")
    # SIGINT (a person's Ctrl-C) discards the line being typed: a fresh
    # prompt, and the next line runs alone.
    t.type(b'echo "half"')
    check(t.wait_for(b'echo "half"'), f"{name}: the half-typed line is shown")
    os.kill(t.proc.pid, signal.SIGINT)
    check(t.wait_for(b"\r\nShell> "), f"{name}: SIGINT at the prompt gives a fresh prompt")
    t.type(b'echo "whole"\n')
    check(t.wait_for(b"\r\nwhole\r"), f"{name}: the next line runs")
    check(b"half" not in t.seen, f"{name}: the discarded line does not run")
    check(t.wait_for(b"Shell> "), f"{name}: the prompt comes back")
    os.kill(t.proc.pid, signal.SIGTERM)
    check(t.end() == -signal.SIGTERM, f"{name}: SIGTERM at the prompt ends zel-shell")
    check(t.mode() == t.start, f"{name}: after SIGTERM at the prompt the terminal is restored")
    t.close()
    # Ctrl-D on an empty line ends it with status 0.
    t = Pty([ZEL_SHELL], tmp)
    check(t.wait_for(b"Shell> "), f"{name}: the prompt appears")
    # The key waits for the line editor's mode: typed before it, in the
    # terminal's own line mode, Ctrl-D is the line discipline's end of file,
    # not a key the editor reads.
    check(t.editing(), f"{name}: the prompt edits lines")
    t.type(b"\x04")
    check(t.end() == 0, f"{name}: Ctrl-D ends zel-shell with status 0")
    check(t.mode() == t.start, f"{name}: after Ctrl-D the terminal is restored")
    t.close()


with tempfile.TemporaryDirectory() as tmp:
    if LINE_EDITING:
        zel_shell_editing_case(tmp)
    for how in WAYS:
        zelconfig_case(tmp, how)
        zel_shell_case(tmp, how)
    zelconfig_error_case(tmp)
    zelconfig_pages_case(tmp)
    zelconfig_pipe_case(tmp)
    zelconfig_stop_case(tmp)
    zelconfig_namesake_case(tmp)

for f in failures:
    print("FAIL:", f)
print("ok" if not failures else f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
