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

import fcntl
import os
import platform
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from zeltest import EMULATOR, main  # noqa: E402

ZEL_SHELL, ZELCONFIG = (os.path.abspath(p) for p in sys.argv[1:3])
# Under qemu-user the line editor's terminal handling is the emulator's
# translation, not the machine's: its checks are the native run's.
LINE_EDITING = not EMULATOR
PROMPT = b"ACTION: Press <S> to Stop"
# read(2)'s system call number, as /proc/PID/syscall shows it.
READ_SYSCALL = {"x86_64": "0", "aarch64": "63"}
# The part of an unhindered -s -v run's log that follows its key prompt.
AFTER_PROMPT = b"INFO: Read ZEL NV Storage and Analyze"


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

    def reading(self, seconds=15):
        """Whether the program waits in a read of its stdin (the kernel's
        record of its system call). A signal that comes while it does ends
        that read; one that comes a moment before, while the line editor
        still draws the keys it has read, is seen only at the next key, so a
        signal meant for the prompt waits for this."""
        number = READ_SYSCALL.get(platform.machine())
        if number is None:
            return True  # no table entry: the signal goes out as it would without the wait
        deadline = time.monotonic() + seconds
        while True:
            with open("/proc/%d/syscall" % self.proc.pid) as call:
                if call.read().split()[:2] == [number, "0x0"]:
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
        """Ends the program if it still runs (a case that failed half-way)
        and closes the pty; a second call does nothing."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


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
    logs = {}
    for name in os.listdir(cwd):
        if name.endswith(".Log"):
            with open(os.path.join(cwd, name), "rb") as log:
                logs[name] = log.read()
    return logs


def stopped(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def until(condition, seconds=3):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def without_stamps(data):
    """A log name's date and time, which two runs need not share, masked."""
    return re.sub(rb"-\d{8}-\d{6}\.Log", b"-STAMP.Log", data)


class Terminal(unittest.TestCase):
    """Each case in a directory of its own under one scratch directory (the
    log files land there); the scratch directory holds no variable."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(scratch.cleanup)
        cls.tmp = scratch.name

    def pty(self, argv, cwd):
        t = Pty(argv, cwd)
        self.addCleanup(t.close)
        return t

    def cwd(self):
        return tempfile.mkdtemp(dir=self.tmp)

    def before_prompt(self, argv):
        """The log of an unhindered run of argv up to what follows its key prompt."""
        whole_dir = self.cwd()
        subprocess.run(EMULATOR + argv, cwd=whole_dir, stdin=subprocess.DEVNULL, capture_output=True)
        whole = list(log_files(whole_dir).values())
        self.assertEqual(len(whole), 1, f"the unhindered run's log: {whole!r}")
        self.assertIn(AFTER_PROMPT, whole[0], "the unhindered run's log")
        return whole[0][:whole[0].index(AFTER_PROMPT)]


class ZelconfigPrompt(Terminal):
    def test_ended_by_a_key_or_a_signal(self):
        for how in WAYS:
            with self.subTest(ended_by=label(how)):
                cwd = self.cwd()
                t = self.pty([ZELCONFIG, "--efivars", self.tmp, "-s", "-v"], cwd)
                self.assertTrue(t.wait_for(PROMPT), "the key prompt appears")
                self.assertTrue(t.raw(), "the terminal is raw while the prompt counts down")
                # The directory holds no variable: a run that goes on reports
                # the failed read with exit status 3.
                expected = way_out(t, how, after_key=3)
                self.assertEqual(t.end(), expected, "exit status")
                self.assertEqual(t.mode(), t.start, "the terminal is restored")
                t.close()
                if how == "key":
                    continue
                # A signal at the prompt: the log file keeps what the run
                # logged before the prompt (the whole log of an unhindered run
                # up to the read that follows it) and one closing line.
                whole_dir = self.cwd()
                whole = subprocess.run(EMULATOR + [ZELCONFIG, "--efivars", self.tmp, "--no-key-input", "-s", "-v"],
                                       cwd=whole_dir, capture_output=True)  # fmt: skip
                logs = list(log_files(whole_dir).values())
                self.assertEqual(whole.returncode, 3, "the unhindered run's exit status")
                self.assertEqual(len(logs), 1, "the unhindered run's log")
                self.assertIn(AFTER_PROMPT, logs[0], "the unhindered run's log")
                closing = f"zelconfig: {how.name} ended the run at a key prompt\r\n".encode()
                self.assertEqual(list(log_files(cwd).values()), [logs[0][:logs[0].index(AFTER_PROMPT)] + closing],
                                 "the log file keeps the run so far")

    def test_stopped_and_continued_at_the_prompt(self):
        """Ctrl-Z (SIGTSTP) at a key prompt: while the job is stopped the
        terminal has its own mode; SIGCONT makes it raw again and the prompt
        goes on to take its key."""
        t = self.pty([ZELCONFIG, "--efivars", self.tmp, "-s", "-v"], self.cwd())
        self.assertTrue(t.wait_for(PROMPT), "the key prompt appears")
        self.assertTrue(t.raw(), "the terminal is raw while the prompt counts down")
        os.kill(t.proc.pid, signal.SIGTSTP)
        self.assertTrue(until(lambda: stopped(t.proc.pid)), "the job stops")
        self.assertEqual(t.mode(), t.start, "the terminal has its own mode while the job is stopped")
        os.kill(t.proc.pid, signal.SIGCONT)
        self.assertTrue(until(lambda: not stopped(t.proc.pid) and t.raw()), "raw again once the job continues")
        t.type(b"x")
        self.assertEqual(t.end(), 3, "the prompt takes its key and the run ends (exit status 3)")
        self.assertEqual(t.mode(), t.start, "the terminal is restored")

    def test_signal_beside_a_held_namesake(self):
        """A signal at the prompt of a run whose log name another live run
        holds (its lock): the line on the terminal names the file this run
        wrote, NAME-2.Log, and that file keeps the run so far."""
        cwd = self.cwd()
        # The names of every second the run can start in are held: it starts
        # before its key prompt appears, which is waited for 10 s at most, so
        # 40 s leave a loaded machine room to make the files and start it.
        now = time.time()
        for delta in range(0, 40):
            name = "ZelConfig-s-v-" + time.strftime("%Y%m%d-%H%M%S", time.localtime(now + delta)) + ".Log"
            handle = open(os.path.join(cwd, name), "wb")
            self.addCleanup(handle.close)
            fcntl.flock(handle, fcntl.LOCK_EX)
        t = self.pty([ZELCONFIG, "--efivars", self.tmp, "-s", "-v"], cwd)
        self.assertTrue(t.wait_for(PROMPT), "the key prompt appears")
        os.kill(t.proc.pid, signal.SIGINT)
        self.assertTrue(t.wait_for(b"keeps the run so far"), "the interrupted line")
        self.assertEqual(t.end(), -signal.SIGINT, "ended by SIGINT")
        written = [n for n in os.listdir(cwd) if n.endswith("-2.Log")]
        self.assertEqual(len(written), 1, f"the file written: {written}")
        self.assertIn(("the log file " + written[0]).encode(), t.seen_all, "the line names the file written")
        with open(os.path.join(cwd, written[0]), "rb") as log:
            self.assertTrue(log.read().endswith(b"zelconfig: SIGINT ended the run at a key prompt\r\n"),
                            "the file keeps the run so far")

    def test_missing_efivarfs_directory(self):
        t = self.pty([ZELCONFIG, "--efivars", os.path.join(self.tmp, "absent"), "-s"], self.tmp)
        self.assertEqual(t.end(), 1, "exit status")
        self.assertEqual(t.mode(), t.start, "the terminal is restored")


class ZelconfigOutputNotATerminal(Terminal):
    def test_help_pages_with_stdout_a_file(self):
        """-h with the terminal on stdin and stdout a file (zelconfig -h |
        less): every page at once, as after countdowns that expired (the run
        with stdin at its end shows that), the terminal's mode untouched and
        the keys typed on it left for the reader of the pages. The time limit
        leaves a loaded machine room: the pages' countdowns would take 100 s."""
        ended_dir, pty_dir = self.cwd(), self.cwd()
        ended = subprocess.run(EMULATOR + [ZELCONFIG, "-h"], cwd=ended_dir, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        start = termios.tcgetattr(slave)
        os.write(master, b"q\n")
        try:
            paged = subprocess.run(EMULATOR + [ZELCONFIG, "-h"], cwd=pty_dir, stdin=slave, capture_output=True,
                                   timeout=60, start_new_session=True)
        except subprocess.TimeoutExpired:
            paged = None
        self.assertIsNotNone(paged, "the pages do not wait for keys")
        self.assertEqual(termios.tcgetattr(slave), start, "the terminal's mode is untouched")
        os.set_blocking(slave, False)
        try:
            left = os.read(slave, 16)
        except BlockingIOError:
            left = b""
        self.assertEqual(left, b"q\n", "the keys typed are left on the terminal")
        self.assertEqual((paged.returncode, ended.returncode), (0, 0), "exit status 0")
        self.assertEqual(without_stamps(paged.stdout), without_stamps(ended.stdout), "every page, as with stdin at its end")
        self.assertEqual(ended.stdout.count(b"Continue....\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0\n"), 5, "every page")
        logs = [[without_stamps(log) for log in log_files(d).values()] for d in (pty_dir, ended_dir)]
        self.assertEqual(len(logs[1]), 1, "one log file")
        self.assertEqual(logs[0], logs[1], "the log is that of countdowns that expired")

    def test_reader_of_stdout_gone_at_a_prompt(self):
        """The reader of zelconfig's stdout goes away while a key prompt
        waits (zelconfig -s -v | head, keys from the terminal): at its next
        console write the run ends by SIGPIPE, silently, the terminal
        restored, and its log file keeps the run so far and a closing line,
        as at a prompt; no empty log is left."""
        cwd = self.cwd()
        keys_w, keys_r = pty.openpty()
        self.addCleanup(os.close, keys_w)
        self.addCleanup(os.close, keys_r)
        start = termios.tcgetattr(keys_r)
        out_r, out_w = os.pipe()
        proc = subprocess.Popen(EMULATOR + [ZELCONFIG, "--efivars", self.tmp, "-s", "-v"], cwd=cwd, stdin=keys_r,
                                stdout=out_w, stderr=subprocess.PIPE, start_new_session=True)
        os.close(out_w)
        seen, deadline = b"", time.monotonic() + 30
        while PROMPT not in seen and time.monotonic() < deadline:
            if select.select([out_r], [], [], 0.1)[0]:
                chunk = os.read(out_r, 4096)
                if not chunk:
                    break
                seen += chunk
        os.close(out_r)
        if PROMPT not in seen:
            proc.kill()
        os.write(keys_w, b"x")
        try:
            err = proc.communicate(timeout=30)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            err = proc.communicate()[1]
        self.assertIn(PROMPT, seen, "the key prompt appears")
        self.assertEqual(termios.tcgetattr(keys_r), start, "the terminal is restored")
        self.assertEqual(proc.returncode, -signal.SIGPIPE, "ended by SIGPIPE")
        self.assertNotIn(b"interrupted", err, "nothing said of the closed pipe")
        before = self.before_prompt([ZELCONFIG, "--efivars", self.tmp, "-s", "-v"])
        # The prompt is not logged: the log holds what came before it.
        closing = b"zelconfig: SIGPIPE ended the run: its standard output was closed\r\n"
        self.assertEqual(list(log_files(cwd).values()), [before + closing],
                         "the log keeps the run so far and the closing line")


class ZelShellPrompt(Terminal):
    def test_key_prompt_ended_by_a_key_or_a_signal(self):
        """A key prompt of ZelConfig at zel-shell's prompt: a key goes on,
        SIGINT (a person's Ctrl-C) ends the command with its log kept and a
        closing line and brings the prompt back; SIGTERM and SIGHUP end
        zel-shell."""
        for how in WAYS:
            with self.subTest(ended_by=label(how)):
                cwd = self.cwd()
                t = self.pty([ZEL_SHELL], cwd)
                self.assertTrue(t.wait_for(b"Shell> "), "the prompt appears")
                self.assertTrue(t.editing() or not LINE_EDITING, "the prompt edits lines")
                t.type(b"ZelConfig -s -v\n")
                self.assertTrue(t.wait_for(PROMPT), "the key prompt appears")
                self.assertTrue(t.raw(), "the terminal is raw while the command runs")
                expected = way_out(t, how)
                if how == signal.SIGINT:
                    self.assertTrue(t.wait_for(b"zel-shell: interrupted at a key prompt; the log file ZelConfig-s-v-"),
                                    "the command is said to be interrupted")
                    self.assertTrue(t.wait_for(b"Shell> "), "the prompt comes back")
                    self.assertTrue(t.editing() or not LINE_EDITING, "the prompt edits lines again")
                    # The log: the whole log of an unhindered run up to the
                    # read after the prompt, and zelconfig's closing line.
                    before = self.before_prompt([ZEL_SHELL, "--virtual-time", "--", "ZelConfig", "-s", "-v"])
                    self.assertEqual(list(log_files(cwd).values()),
                                     [before + b"zelconfig: SIGINT ended the run at a key prompt\r\n"],
                                     "the log keeps the run so far")
                    # The command's status is a shell's for SIGINT; exit gives the last one.
                    t.type(b"exit\n")
                    expected = 130
                if how == "key":
                    self.assertTrue(t.wait_for(b"Shell> "), "the prompt comes back")
                    self.assertTrue(t.editing() or not LINE_EDITING, "the prompt edits lines again")
                    t.type(b"exit\n")
                self.assertEqual(t.end(), expected, "exit status")
                self.assertEqual(t.mode(), t.start, "the terminal is restored")
                t.close()


@unittest.skipUnless(LINE_EDITING, "the line editor's checks are the native run's")
class ZelShellLineEditing(Terminal):
    def test_hint_mended_line_history_and_signals_at_the_prompt(self):
        """The start hint, a line mended before Enter, the line again from
        the history, and a signal at the prompt itself."""
        t = self.pty([ZEL_SHELL, "--virtual-time"], self.tmp)
        self.assertTrue(t.wait_for(b"zel-shell: UEFI Shell on an emulated platform; 'help' lists the commands, "
                                   b"'exit' or Ctrl-D leaves\r\n"), "the start hint")
        self.assertTrue(t.wait_for(b"Shell> "), "the prompt appears")
        self.assertTrue(t.editing(), "the prompt edits lines")
        # "ech" mended to "echo": Ctrl-A to the start, the right arrow three
        # times, then "o". The quotes make the output differ from the line typed.
        t.type(b'ech "mark""1"\x01\x1b[C\x1b[C\x1b[Co\n')
        self.assertTrue(t.wait_for(b"\r\nmark1\r"), "the mended line runs")
        # Ctrl-P, the previous line, and the up arrow run it again.
        for key, what in ((b"\x10", "Ctrl-P"), (b"\x1b[A", "the up arrow")):
            self.assertTrue(t.wait_for(b"Shell> ") and t.editing(), "the prompt comes back")
            t.type(key + b"\n")
            self.assertTrue(t.wait_for(b"\r\nmark1\r"), f"{what} brings the line back")
        self.assertTrue(t.wait_for(b"Shell> ") and t.editing(), "the prompt comes back")
        # SIGINT (a person's Ctrl-C) discards the line being typed: a fresh
        # prompt, and the next line runs alone.
        t.type(b'echo "half"')
        self.assertTrue(t.wait_for(b'echo "half"'), "the half-typed line is shown")
        self.assertTrue(t.reading(), "the line editor waits for the next key")
        os.kill(t.proc.pid, signal.SIGINT)
        self.assertTrue(t.wait_for(b"\r\nShell> "), "SIGINT at the prompt gives a fresh prompt")
        t.type(b'echo "whole"\n')
        self.assertTrue(t.wait_for(b"\r\nwhole\r"), "the next line runs")
        self.assertNotIn(b"half", t.seen, "the discarded line does not run")
        self.assertTrue(t.wait_for(b"Shell> "), "the prompt comes back")
        os.kill(t.proc.pid, signal.SIGTERM)
        self.assertEqual(t.end(), -signal.SIGTERM, "SIGTERM at the prompt ends zel-shell")
        self.assertEqual(t.mode(), t.start, "after SIGTERM at the prompt the terminal is restored")

    def test_ctrl_d_on_an_empty_line(self):
        """Ctrl-D on an empty line ends zel-shell with status 0."""
        t = self.pty([ZEL_SHELL], self.tmp)
        self.assertTrue(t.wait_for(b"Shell> "), "the prompt appears")
        # The key waits for the line editor's mode: typed before it, in the
        # terminal's own line mode, Ctrl-D is the line discipline's end of
        # file, not a key the editor reads.
        self.assertTrue(t.editing(), "the prompt edits lines")
        t.type(b"\x04")
        self.assertEqual(t.end(), 0, "Ctrl-D ends zel-shell with status 0")
        self.assertEqual(t.mode(), t.start, "after Ctrl-D the terminal is restored")


if __name__ == "__main__":
    main()
