"""QEMU for the firmware boots: the one command line, the serial line and
its reader, the stall watch that wakes QEMU through its QMP monitor or
kills and retries a firmware that stalled, and one boot's session (the key
that skips the shell's startup delay, the boot's time limit).

AAVMF now and then hangs on its way to the shell (after its banner and the
first screen clears), before the driver is loaded: its CPU waits in WFI for
a timer interrupt that QEMU (7.2, TCG, loaded host) does not deliver until
something else wakes QEMU's main loop; a monitor command does, and the boot
then goes on as usual. So a console silent for a quarter of the stall time
before the startup script has begun gets one such command, and a boot still
silent at the stall time is killed and started again with the variable
store it began with. A healthy boot's longest silence there (banner to
"BdsDxe") was under 10 s on a loaded 15-core machine; the default leaves
the margin for a loaded 2-core one.

All waiting goes through CLOCK, so that the harness's own tests can run it
on a clock of their own."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from zelfirmware.script import STARTUP_BEGUN
from zelfirmware.text import strip_ansi, visible
from zelfirmware.tools import tool

RTC_BASE = "2020-12-10T15:30:45"
DEFAULT_BOOT_TIMEOUT = 240.0
DEFAULT_STALL_TIMEOUT = 60.0
STALL_RETRIES = 2
# QEMU takes the first accelerator that starts: KVM, else TCG.
ACCELERATED = ["-accel", "kvm", "-accel", "tcg"]
# What QEMU prints when KVM starts but cannot run the guest (seen on a host
# whose /dev/kvm opens but fails on OVMF's first floating-point
# instruction); QEMU then stops the guest and waits, silent.
KVM_FAILED = "KVM internal error"


class Clock:
    """Real time: what the harness waits on."""

    def now(self):
        return time.monotonic()

    def wait(self, event, seconds):
        """Waits on a threading.Event or (held) Condition for at most
        seconds; returns what its wait returns."""
        return event.wait(seconds)

    def wait_process(self, process, seconds):
        """process.wait with a time limit (raises subprocess.TimeoutExpired)."""
        return process.wait(seconds)


CLOCK = Clock()


class Kvm:
    """Whether KVM has failed in this process: once it has, every later
    boot runs on TCG."""

    failed = False


def without_kvm(args):
    """args with the accelerator list ACCELERATED taken out."""
    for start in range(len(args) - len(ACCELERATED) + 1):
        if args[start : start + len(ACCELERATED)] == ACCELERATED:
            return args[:start] + args[start + len(ACCELERATED) :]
    return args


def command_line(arch, firmware, code, nvram, disk, rtc=RTC_BASE, memory=None):
    """QEMU's command line for a boot of arch (a machines.Architecture) in
    firmware (its plain or Secure Boot build): the machine, no network, no
    reboot (a reset ends QEMU), the serial line on stdio, the clock at rtc,
    the firmware's code (read-only) and variable store nvram as flash, and
    the FAT image disk."""
    return [tool(arch.qemu)] + firmware.machine + ["-m", str(memory or firmware.memory)] + [
        "-nographic",
        "-no-reboot",
        "-net", "none",
        "-rtc", "base=" + rtc,
        "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,file=" + nvram,
    ] + arch.disk(disk)  # fmt: skip


class SerialConsole:
    """QEMU's serial line on stdio: a reader thread collects what the guest
    writes; keys go the other way."""

    def __init__(self, process):
        self.process = process
        self.raw = bytearray()
        self.lock = threading.Condition()
        self.closed = False
        self.last_output = CLOCK.now()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self.lock:
                if not chunk:
                    self.closed = True
                    self.lock.notify_all()
                    return
                self.raw.extend(chunk)
                self.last_output = CLOCK.now()
                self.lock.notify_all()

    def text(self):
        with self.lock:
            return strip_ansi(self.raw.decode("latin-1"))

    def wait_for(self, pattern, deadline, start=0):
        """Waits until pattern matches the stripped text after start; returns
        the match, or None at the deadline or when QEMU has ended."""
        regex = re.compile(pattern)
        while True:
            with self.lock:
                text = strip_ansi(self.raw.decode("latin-1"))
                found = regex.search(text, start)
                if found or self.closed:
                    return found
                remaining = deadline - CLOCK.now()
                if remaining <= 0:
                    return None
                CLOCK.wait(self.lock, min(remaining, 0.5))

    def send(self, text):
        try:
            self.process.stdin.write(text.encode("latin-1"))
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            pass


WAKE_COMMANDS = (
    b'{"execute": "qmp_capabilities"}',
    b'{"execute": "human-monitor-command", "arguments": {"command-line": "info registers"}}',
)


def wake_qemu(path):
    """Sends QEMU's QMP monitor at path an `info registers`: the command
    wakes the main loop, which then runs the timers that came due. Returns
    what went wrong, or None."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as monitor:
            monitor.settimeout(5)
            monitor.connect(path)
            with monitor.makefile("rb") as replies:
                replies.readline()  # the greeting
                for command in WAKE_COMMANDS:
                    monitor.sendall(command + b"\r\n")
                    replies.readline()
    except OSError as error:
        return str(error)
    return None


class StallWatch:
    """Watches the console until the startup script begins: after
    `seconds` / 4 of silence it wakes QEMU through its monitor (once), after
    `seconds` it kills QEMU; `silence` then says for how long. QEMU's
    report of a KVM internal error there kills it at once (`kvm_failed`).
    Once the script has begun it only wakes QEMU, after each `seconds` / 4
    of silence: a guest that waits on a timer interrupt (a kernel going down for a
    reboot) gets it, and the boot's own time limit judges the rest."""

    def __init__(self, serial, seconds, monitor, log, label):
        self.serial = serial
        self.seconds = seconds
        self.monitor = monitor
        self.log = log
        self.label = label
        self.silence = None
        self.kvm_failed = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        serial = self.serial
        woken = False
        woken_at = 0.0  # when the last wake-up after the script's start went out
        begun = False
        while not CLOCK.wait(self.done, min(0.25, self.seconds / 16)):
            with serial.lock:
                if serial.closed:
                    return
                text = strip_ansi(serial.raw.decode("latin-1"))
                begun = begun or STARTUP_BEGUN in text
                silence = CLOCK.now() - serial.last_output
            if not begun and KVM_FAILED in text:
                self.kvm_failed = True
                self.silence = silence
                serial.process.kill()
                return
            if begun:
                if silence >= self.seconds / 4 and CLOCK.now() - woken_at >= self.seconds / 4:
                    woken_at = CLOCK.now()
                    failed = wake_qemu(self.monitor)
                    self.log("  %s: no serial output for %.0f s; %s"
                             % (self.label, silence,
                                "QEMU woken through its monitor" if failed is None else "monitor: " + failed))  # fmt: skip
                continue
            if silence >= self.seconds:
                self.silence = silence
                serial.process.kill()
                return
            if silence >= self.seconds / 4 and not woken:
                woken = True
                failed = wake_qemu(self.monitor)
                self.log("  %s: no serial output for %g s before the startup script; %s"
                         % (self.label, self.seconds / 4,
                            "QEMU woken through its monitor" if failed is None else "monitor: " + failed))  # fmt: skip

    def stop(self):
        self.done.set()
        self.thread.join()


def boot_qemu(args, nvram, session, log, label, stall_timeout=DEFAULT_STALL_TIMEOUT, prepare=None):
    """Runs one boot: starts QEMU with args (stdin and stdout are the serial
    line, plus a QMP monitor) and calls session(process, serial, started),
    which talks to the guest until QEMU ends or gives up on it. A firmware
    that stalls before the startup script begins is woken through the
    monitor, then killed; the variable store file nvram gets
    back the bytes it had before the boot, and the boot starts again, at
    most STALL_RETRIES times. A boot in which KVM fails starts again at
    once on TCG, as does every later boot of the process. prepare() runs
    before every start (fresh debug channel files). Returns the serial console and start time of the boot
    that got through; the serial text of each stalled attempt is kept next
    to nvram as stall-LABEL-N.log."""
    saved = nvram + ".before-boot"
    shutil.copyfile(nvram, saved)
    # A short path: a socket's may not exceed about 100 bytes.
    sockets = tempfile.mkdtemp(prefix="zel-qmp-")
    monitor = os.path.join(sockets, "qmp")
    args = args + ["-qmp", "unix:%s,server=on,wait=off" % monitor]
    try:
        attempt = 0
        while True:
            if Kvm.failed:
                args = without_kvm(args)
            if prepare is not None:
                prepare()
            if os.path.exists(monitor):
                os.remove(monitor)  # the killed attempt's
            started = CLOCK.now()
            process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            serial = SerialConsole(process)
            watch = StallWatch(serial, stall_timeout, monitor, log, label)
            try:
                session(process, serial, started)
            finally:
                watch.stop()
                if process.poll() is None:
                    process.kill()
                    process.wait()
                serial.thread.join(5)
                for pipe in (process.stdin, process.stdout):
                    try:
                        pipe.close()
                    except OSError:
                        pass
            if watch.kvm_failed and not Kvm.failed:
                Kvm.failed = True
                log("  %s: %s; KVM is off from here on, the boot starts again on TCG" % (label, KVM_FAILED))
                shutil.copyfile(saved, nvram)
                continue
            if watch.silence is None:
                return serial, started
            attempt += 1
            kept = os.path.join(os.path.dirname(nvram), "stall-%s-%d.log" % (label.replace(" ", "-"), attempt))
            with open(kept, "wb") as handle:
                handle.write(bytes(serial.raw))
            lines = visible(serial.text()).strip().splitlines()
            said = "%s: no serial output for %g s before the startup script (last line: %s)" % (
                label, stall_timeout, repr(lines[-1].strip()) if lines else "none")  # fmt: skip
            if attempt > STALL_RETRIES:
                raise RuntimeError("%s; gave up after %d retries" % (said, STALL_RETRIES))
            log("  %s; firmware stalled, QEMU killed, variable store restored, retry %d of %d"
                % (said, attempt, STALL_RETRIES))  # fmt: skip
            shutil.copyfile(saved, nvram)
    finally:
        os.remove(saved)
        shutil.rmtree(sockets, ignore_errors=True)


class BootResult:
    def __init__(self, serial, seconds, ended_alone):
        self.serial = serial  # the SerialConsole of the attempt that got through
        self.seconds = seconds
        self.ended_alone = ended_alone  # QEMU ended before the time limit


def boot(args, nvram, number, log, boot_timeout, stall_timeout, prepare=None, typing=None, stop_at_limit=False):
    """Boot `number`: QEMU with args on the variable store nvram, as
    boot_qemu runs it. The session skips the shell's 5 s startup.nsh delay
    with a key where the shell counts it down, calls typing(serial, deadline) if given, and waits for QEMU
    to end within boot_timeout. A boot still running then fails (a
    RuntimeError with the console's end), or with stop_at_limit is stopped
    and reported as not ended alone."""
    ended_alone = [True]

    def session(process, serial, started):
        deadline = started + boot_timeout
        # A key on the serial line skips the shell's 5 s startup.nsh delay;
        # a shell started without one runs the script at once.
        begun = serial.wait_for(r"seconds to skip|" + re.escape(STARTUP_BEGUN), min(deadline, started + 120))
        if begun and begun.group(0) != STARTUP_BEGUN:
            serial.send(" ")
        if typing is not None:
            typing(serial, deadline)
        try:
            CLOCK.wait_process(process, max(1.0, deadline - CLOCK.now()))
        except subprocess.TimeoutExpired:
            ended_alone[0] = False
            if stop_at_limit:
                return
            process.kill()
            process.wait()
            raise RuntimeError("boot %d: QEMU still running after %.0f s\n%s"
                               % (number, boot_timeout, visible(serial.text())[-3000:]))  # fmt: skip

    serial, started = boot_qemu(args, nvram, session, log, "boot %d" % number, stall_timeout, prepare)
    return BootResult(serial, CLOCK.now() - started, ended_alone[0])
