#!/usr/bin/env python3
"""Runs the driver's shell scenarios in real firmware and compares the result.

Each scenario in scenarios/*.nsh is a list of UEFI Shell command lines, as in
a startup.nsh (blank lines and lines starting with # are skipped; lines
starting with #! are directives for this harness). For every scenario the
harness

  * builds a FAT image holding the driver (FS0:\\ZelShellCommands.efi, the
    x64 or the AArch64 image by --arch) and a startup.nsh made from the
    scenario, and a writable copy of the firmware's variable store that is
    kept across the boots of the scenario;
  * boots OVMF (x64) or AAVMF (aa64) under QEMU (-no-reboot: a system reset
    ends QEMU), skips the shell's startup delay with a key on the serial
    line, and captures the serial console and the debug channel (x64: I/O
    port 0x402; aa64: a shared-memory PCI trace buffer);
  * loads the driver at the start of every boot; when a command resets the
    machine, the next boot's startup.nsh runs the rest of the scenario;
  * wakes QEMU through its QMP monitor when the console stays silent for
    a quarter of --stall-timeout before the startup.nsh prints its first
    line, and kills and retries (at most twice, with the variable store
    the boot began with) a boot still silent at --stall-timeout: the
    firmware stalled before the driver was loaded;
  * strips the ANSI escapes, cuts the console into the output of each
    command (the startup.nsh brackets every command with echo markers),
    masks what changes from run to run (the date and time in log file
    names, the image's load address) and compares the whole transcript with
    expected/NAME.txt, and the debug channel with expected/NAME.debug.txt
    when the scenario uses the debug image (both the same for x64 and aa64);
  * copies the files out of the image and checks that each log file that a
    ZelConfig run names holds exactly that run's console text, preceded by
    the echo of its command line and without the console-only status line;
  * checks that the release image writes nothing to the debug channel;
  * runs the same scenario through zel-shell --script when given (the lines
    it knows, up to an unload of the driver), and checks that every
    ZelConfig and ZelShell command printed the same text there, reset
    included, and that its log files hold the same as its console;
  * for a command line run many times in a loop (#! repeat), checks that
    every run printed the same text (log file names masked) and shows that
    text once; when `memmap` runs right before and right after the loop,
    reads the BootServicesData page count ("BS_Data" in the summary) of
    both and checks that a loop of ZelConfig or ZelShell grew it by no
    more than the last measured loop of another command before it (its
    control) did, and by nothing when that control did not grow it or
    there is none.

Directives:
  #! image debug      use the debug image (ZelShellCommandsDebug.efi or
                      ZelShellCommandsAA64Debug.efi: trace lines on the
                      debug channel)
  #! mkdir DIR        create DIR on FS0: before the first boot
  #! repeat N         run the next command line N times in one boot, in a
                      `for %r run (1 N)` loop of the startup.nsh; %r in
                      the line is the run number

A command line may use %ZelImageHandle%: the harness finds the handle of the
driver's image with `dh -p <dynamic-command GUID>` in the same boot and
types that command and the rest of the boot on the serial line, because a
startup.nsh cannot compute a handle number.

Exit status: 0 all passed, 1 a check failed, 77 the tools are missing
(skipped), 2 wrong usage.
"""

import argparse
import difflib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

DYNAMIC_COMMAND_GUID = "3C7200E9-005F-4EA4-87DE-A3DFAC8A27C3"
IMAGE_NAME = "ZelShellCommands.efi"
HANDLE_VARIABLE = "%ZelImageHandle%"
# The startup.nsh loop variable of a repeated command line.
LOOP_VARIABLE = "%r"
PROMPT = "FS0:\\> "
RTC_BASE = "2020-12-10T15:30:45"
MAX_BOOTS = 8
DEFAULT_BOOT_TIMEOUT = 240.0
# AAVMF now and then hangs on its way to the shell (after its banner and
# the first screen clears), before the driver is loaded: its CPU waits in
# WFI for a timer interrupt that QEMU (7.2, TCG, loaded host) does not
# deliver until something else wakes QEMU's main loop; a monitor command
# does, and the boot then goes on as usual. So a console silent for a
# quarter of this time before the startup script has begun gets one such
# command, and a boot still silent at this time is killed and started
# again with the variable store it began with. A healthy boot's longest
# silence there (banner to "BdsDxe") was under 10 s on a loaded 15-core
# machine; the margin is for a loaded 2-core one.
DEFAULT_STALL_TIMEOUT = 60.0
STALL_RETRIES = 2

OVMF_CODE_CANDIDATES = ["/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd"]
OVMF_VARS_CANDIDATES = ["/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd"]


class DebugPort:
    """x64: QEMU's isa-debugcon at I/O port 0x402 writes every byte to a file."""

    def args(self, path):
        return ["-debugcon", "file:" + path, "-global", "isa-debugcon.iobase=0x402"]

    def prepare(self, path):
        pass

    def read(self, path):
        try:
            with open(path, "rb") as handle:
                return handle.read().decode("latin-1")
        except OSError:
            return ""


class TraceBuffer:
    """AArch64: the virt board has no debug port, and its one UART is the
    console. The debug image writes into a shared-memory PCI device
    (ivshmem-plain) whose memory is this file: "ZELTRACE", the UINT32 count
    of bytes written, the UINT32 room for bytes, then the bytes."""

    SIZE = 1024 * 1024
    HEADER = 16
    MAGIC = b"ZELTRACE"

    def args(self, path):
        return [
            "-object", "memory-backend-file,id=zeltrace,share=on,mem-path=%s,size=%d" % (path, self.SIZE),
            "-device", "ivshmem-plain,memdev=zeltrace",
        ]  # fmt: skip

    def prepare(self, path):
        with open(path, "wb") as handle:
            handle.write(self.MAGIC + struct.pack("<II", 0, self.SIZE - self.HEADER))
            handle.truncate(self.SIZE)

    def read(self, path):
        try:
            with open(path, "rb") as handle:
                data = handle.read(self.SIZE)
        except OSError:
            return ""
        if len(data) < self.HEADER or not data.startswith(self.MAGIC):
            return "<trace buffer header overwritten>\n"
        used = min(struct.unpack_from("<I", data, 8)[0], self.SIZE - self.HEADER)
        return data[self.HEADER : self.HEADER + used].decode("latin-1")


class Firmware:
    """One architecture's firmware under QEMU: what to run, what the machine
    looks like, the driver images to put on FS0: (always under IMAGE_NAME,
    so that the scenarios and their expected texts are the same), and the
    debug channel, if the architecture's images have one."""

    def __init__(self, name, qemu, packages, code, variables, images, machine, disk, debug_channel):
        self.name = name
        self.qemu = qemu
        self.packages = packages  # (tool or firmware file, Debian package)
        self.code = code
        self.variables = variables
        self.images = images
        self.machine = machine
        self.disk = disk
        self.debug_channel = debug_channel


FIRMWARES = {
    "x64": Firmware(
        name="OVMF",
        qemu="qemu-system-x86_64",
        packages=(("qemu-system-x86_64", "qemu-system-x86"),),
        code=OVMF_CODE_CANDIDATES,
        variables=OVMF_VARS_CANDIDATES,
        images={"release": "ZelShellCommands.efi", "debug": "ZelShellCommandsDebug.efi"},
        machine=["-machine", "q35", "-m", "256"],
        disk=lambda path: ["-drive", "file=" + path + ",format=raw,media=disk"],
        debug_channel=DebugPort(),
    ),
    "aa64": Firmware(
        name="AAVMF",
        qemu="qemu-system-aarch64",
        packages=(("qemu-system-aarch64", "qemu-system-arm"),),
        code=["/usr/share/AAVMF/AAVMF_CODE.fd"],
        variables=["/usr/share/AAVMF/AAVMF_VARS.fd"],
        images={"release": "ZelShellCommandsAA64.efi", "debug": "ZelShellCommandsAA64Debug.efi"},
        machine=["-machine", "virt", "-cpu", "cortex-a57", "-m", "512"],
        disk=lambda path: ["-drive", "if=virtio,file=" + path + ",format=raw"],
        debug_channel=TraceBuffer(),
    ),
}
FIRMWARE_PACKAGES = {"x64": "ovmf", "aa64": "qemu-efi-aarch64"}

# The commands whose console text the driver itself writes.
DRIVER_COMMANDS = ("zelconfig", "zelshell")
# The lines zel-shell --script can run besides the driver's commands.
ZEL_SHELL_BUILTINS = ("setvar", "echo", "dmpstore", "reset")

ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78c]")


# --------------------------------------------------------------------------
# Scenarios
# --------------------------------------------------------------------------


class Scenario:
    def __init__(self, path):
        self.path = path
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.image = "release"
        self.dirs = []
        self.commands = []
        # Index of a command line -> how many times it runs in its loop.
        self.repeats = {}
        self._pending_repeat = None
        with open(path, encoding="utf-8") as handle:
            for number, raw in enumerate(handle, 1):
                line = raw.strip()
                if line.startswith("#!"):
                    self._directive(line[2:].split(), number)
                elif line and not line.startswith("#"):
                    if self._pending_repeat is not None:
                        if HANDLE_VARIABLE.lower() in line.lower():
                            raise ValueError("%s:%d: this line cannot be repeated" % (path, number))
                        self.repeats[len(self.commands)] = self._pending_repeat
                        self._pending_repeat = None
                    self.commands.append(line)
        if not self.commands:
            raise ValueError("%s: no command lines" % path)
        if self._pending_repeat is not None:
            raise ValueError("%s: #! repeat without a command line after it" % path)
        typed = [i for i, c in enumerate(self.commands) if HANDLE_VARIABLE.lower() in c.lower()]
        if typed and any(i > typed[0] for i in self.repeats):
            # Lines after the first %ZelImageHandle% are typed, not scripted.
            raise ValueError("%s: #! repeat after a line using %s" % (path, HANDLE_VARIABLE))

    def _directive(self, words, number):
        if len(words) == 2 and words[0] == "image" and words[1] in ("debug", "release"):
            self.image = words[1]
        elif len(words) == 2 and words[0] == "mkdir":
            self.dirs.append(words[1].replace("\\", "/").strip("/"))
        elif len(words) == 2 and words[0] == "repeat" and words[1].isdigit() and int(words[1]) >= 1:
            self._pending_repeat = int(words[1])
        else:
            raise ValueError("%s:%d: unknown directive #! %s" % (self.path, number, " ".join(words)))

    def expected_path(self, suffix=".txt"):
        return os.path.join(HERE, "expected", self.name + suffix)


def verb(command):
    return command.split()[0].lower() if command.split() else ""


# --------------------------------------------------------------------------
# Text handling
# --------------------------------------------------------------------------


def strip_ansi(text):
    return ANSI_ESCAPE.sub("", text)


def visible(text, lf_ends_lines=False):
    """CR LF (or, for the debug port, LF) becomes a plain line end; any other
    control character is shown by name, so that a lone CR or LF or a
    backspace stays visible."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\r" and text[i + 1 : i + 2] == "\n" and not lf_ends_lines:
            out.append("\n")
            i += 2
            continue
        if c == "\n" and lf_ends_lines:
            out.append("\n")
        elif c == "\r":
            out.append("<CR>")
        elif c == "\n":
            out.append("<LF>\n")
        elif c == "\b":
            out.append("<BS>")
        elif c == "\t":
            out.append("<TAB>")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("<%02X>" % ord(c))
        else:
            out.append(c)
        i += 1
    return "".join(out)


LOG_NAME_DATE = re.compile(r"(ZelConfig[^\s\\/]*?)-\d{8}-\d{6}(\.Log)")
LOAD_ADDRESS = re.compile(r"(loaded at )[0-9A-Fa-f]+( - )")
UNLOAD_HANDLE = re.compile(r"(Unload - Handle \[)[0-9A-Fa-f]+(\])")


def mask(text):
    text = LOG_NAME_DATE.sub(r"\1-YYYYMMDD-HHMMSS\2", text)
    text = LOAD_ADDRESS.sub(r"\1<address>\2", text)
    return UNLOAD_HANDLE.sub(r"\1<address>\2", text)


class Step:
    """One command line as it ran: its console text (raw, with CR LF) and
    whether it ended or the machine reset while it ran. A run of a repeated
    command line carries the line's index in the scenario and its run
    number (from 1)."""

    def __init__(self, command, output, ended, index=None, run=None):
        self.command = command
        self.output = output
        self.ended = ended
        self.index = index
        self.run = run


class Boot:
    def __init__(self, number):
        self.number = number
        self.steps = []
        self.debug = ""
        self.seconds = 0.0
        self.reset = False


def folded(steps):
    """The steps as (first step, all its runs): the consecutive runs of one
    repeated command line make one entry, any other step one of its own."""
    groups = []
    for step in steps:
        last = groups[-1][0] if groups else None
        if step.run is not None and last is not None and last.run is not None and last.index == step.index:
            groups[-1][1].append(step)
        else:
            groups.append((step, [step]))
    return groups


# The per-type summary line of the shell's memmap, e.g.
# "  BS_Data   :          9,381 Pages (38,424,576 Bytes)".
MEMMAP_BS_DATA = re.compile(r"^\s*BS_Data\s*:\s*([0-9,]+) Pages\b", re.M)


def bs_data_pages(output):
    """The BootServicesData page count of a memmap output, or None."""
    found = MEMMAP_BS_DATA.findall(output)
    return int(found[0].replace(",", "")) if len(found) == 1 else None


def transcript(boots, files):
    lines = []
    for boot in boots:
        lines.append("=== boot %d\n" % boot.number)
        for step, runs in folded(boot.steps):
            if step.run is not None:
                # The runs' texts are checked to be the same: shown once.
                lines.append("=== %d runs of the next command line, each printing this text\n" % len(runs))
            lines.append("> %s\n" % step.command)
            if verb(step.command) == "memmap" and bs_data_pages(step.output) is not None:
                # Addresses and page counts depend on the firmware build:
                # only the BS_Data count is used, by the memory check.
                text = "<memory map, read for its BS_Data page count>\n"
            else:
                text = visible(step.output)
            if text and not text.endswith("\n"):
                text += "<no line end>\n"
            lines.append(text)
            if not runs[-1].ended:
                lines.append("=== system reset\n")
    lines.append("=== files on FS0:\n")
    # A loop writes one log file per second: as masked names they are the
    # same, and are listed once.
    listed = []
    for name in files:
        if mask(name) not in listed:
            listed.append(mask(name))
    for name in listed:
        lines.append(name + "\n")
    return mask("".join(lines))


def repeat_checks(scenario, steps, label=""):
    """Every repeated command line ran as often as the scenario says, and
    each of its runs printed the text of the first run, apart from the
    date and time in log file names."""
    problems = []
    for step, runs in folded(steps):
        if step.run is None:
            continue
        wanted = scenario.repeats.get(step.index)
        if len(runs) != wanted and runs[-1].ended:
            problems.append("%s'%s' ran %d of %d times" % (label, step.command, len(runs), wanted))
        first = mask(visible(step.output))
        for other in runs[1:]:
            text = mask(visible(other.output))
            if text != first:
                problems.append(
                    "%srun %d of '%s' printed other text than run 1:\n%s"
                    % (label, other.run, step.command, diff(first, text, "run %d" % other.run))
                )
    return problems


def memory_checks(boots, log):
    """BootServicesData pages around each repeated command line that has a
    memmap right before and right after it in the same boot. A loop of the
    driver's commands may grow the count by no more than the last measured
    loop of another command before it in the same boot (its control), and
    by nothing when the control did not grow it or there is none."""
    problems = []
    measured = []
    for boot in boots:
        groups = folded(boot.steps)
        for position, (step, runs) in enumerate(groups):
            if step.run is None or position == 0 or position + 1 == len(groups):
                continue
            before, after = groups[position - 1][0], groups[position + 1][0]
            if verb(before.command) != "memmap" or verb(after.command) != "memmap":
                continue
            pages = (bs_data_pages(before.output), bs_data_pages(after.output))
            if None in pages:
                problems.append("no single BS_Data summary line in the memmap around '%s'" % step.command)
                continue
            measured.append((boot.number, step.command, len(runs), pages[0], pages[1]))
    allowed, last_boot = 0, None
    for number, command, runs, before, after in measured:
        if number != last_boot:
            allowed, last_boot = 0, number
        subject = verb(command) in DRIVER_COMMANDS
        log(
            "  BS_Data pages over %d runs of '%s' (%s): %d before, %d after, growth %+d"
            % (runs, command, "driver" if subject else "control", before, after, after - before)
        )
        if not subject:
            allowed = max(0, after - before)
        elif after - before > allowed:
            problems.append(
                "BootServicesData grew by %d page(s) over %d runs of '%s' (%d before, %d after); "
                "allowed: %d, the growth over its control loop"
                % (after - before, runs, command, before, after, allowed)
            )
    return problems


def debug_transcript(boots):
    return mask("".join("=== boot %d\n%s" % (b.number, visible(b.debug, lf_ends_lines=True)) for b in boots))


def diff(expected, actual, label):
    return "".join(
        difflib.unified_diff(
            expected.splitlines(True), actual.splitlines(True), "expected " + label, "actual " + label
        )
    )


# --------------------------------------------------------------------------
# Log files
# --------------------------------------------------------------------------

LOG_FILE_LINE = re.compile(r"\r\nINFO: Log File -> (.+?)\r\n")
CONSOLE_ONLY_LINE = re.compile(r"^INFO: Log Filename -> .*\r\n", re.M)


def log_checks(steps, root, cwd="fs0:\\"):
    """For each ZelConfig run that names its log file, the file under root
    (FS0:) must hold the echo of the command line and the run's console
    text without its console-only status line. The last run naming a file
    decides its content. Returns the names checked (relative to root, in
    lower case) and the problems."""
    expected = {}
    for step in steps:
        if verb(step.command) != "zelconfig":
            continue
        named = LOG_FILE_LINE.findall(step.output)
        if not named or named[-1] == "Not generated":
            continue
        shell_name = named[-1]
        if ":" not in shell_name:
            shell_name = cwd + shell_name
        drive, _, path = shell_name.partition(":")
        if drive.lower() != "fs0":
            continue
        relative = "/".join(part for part in re.split(r"[\\/]+", path) if part)
        echo = "\r\nCommand Line> " + "".join(word + " " for word in step.command.split()) + "\r\n\r\n"
        expected[relative] = echo + CONSOLE_ONLY_LINE.sub("", step.output)
    problems = []
    for relative, content in sorted(expected.items()):
        host = find_case_insensitive(root, relative)
        if host is None:
            problems.append("log file %s named on the console is missing" % relative)
            continue
        with open(host, "rb") as handle:
            actual = handle.read().decode("latin-1")
        if actual != content:
            problems.append(
                "log file %s differs from the console:\n%s"
                % (relative, diff(visible(content), visible(actual), relative))
            )
    return sorted(relative.lower() for relative in expected), problems


def find_case_insensitive(root, relative):
    current = root
    for part in relative.split("/"):
        try:
            entries = os.listdir(current)
        except OSError:
            return None
        match = [e for e in entries if e.lower() == part.lower()]
        if not match:
            return None
        current = os.path.join(current, match[0])
    return current if os.path.isfile(current) else None


def list_files(root, ignore=()):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            if relative.lower() not in ignore:
                found.append(relative)
    return sorted(found, key=str.lower)


# --------------------------------------------------------------------------
# OVMF under QEMU
# --------------------------------------------------------------------------


def first_existing(paths):
    for path in paths:
        if os.path.isfile(path):
            return path
    return None


def missing_tools(arch="x64"):
    firmware = FIRMWARES[arch]
    missing = []
    for tool, package in firmware.packages + (
        ("mcopy", "mtools"),
        ("mmd", "mtools"),
        ("mkfs.fat", "dosfstools"),
    ):
        if shutil.which(tool) is None and not os.path.isfile("/usr/sbin/" + tool):
            missing.append(package)
    if first_existing(firmware.code) is None or first_existing(firmware.variables) is None:
        missing.append(FIRMWARE_PACKAGES[arch])
    return sorted(set(missing))


def tool(name):
    found = shutil.which(name)
    if found is None and os.path.isfile("/usr/sbin/" + name):
        found = "/usr/sbin/" + name
    return found or name


MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run_tool(args):
    result = subprocess.run(args, env=MTOOLS_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), result.stdout.decode(errors="replace")))


class SerialConsole:
    """QEMU's serial line on stdio: a reader thread collects what the guest
    writes; keys go the other way."""

    def __init__(self, process):
        self.process = process
        self.raw = bytearray()
        self.lock = threading.Condition()
        self.closed = False
        self.last_output = time.monotonic()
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
                self.last_output = time.monotonic()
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
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(min(remaining, 0.5))

    def send(self, text):
        try:
            self.process.stdin.write(text.encode("latin-1"))
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            pass


def marker(kind, index=None):
    # Typed and scripted as echo "=="ZEL-...: the shell drops the quotes, so
    # the printed marker never matches the typed line.
    return 'echo "=="ZEL-%s' % kind + ("" if index is None else " %s" % index)


def printed(kind, index=None):
    return "==ZEL-%s" % kind + ("" if index is None else " %s" % index) + "\r\n"


# The first line that every boot's startup.nsh prints, before it loads the
# driver: from here on a silent console may be the driver's doing.
STARTUP_BEGUN = printed("BEGIN", "L")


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
    `seconds` it kills QEMU; `silence` then says for how long. Once the
    script has begun it only wakes QEMU, after each `seconds` / 4 of silence:
    a guest that waits on a timer interrupt (a kernel going down for a
    reboot) gets it, and the boot's own time limit judges the rest."""

    def __init__(self, serial, seconds, monitor, log, label):
        self.serial = serial
        self.seconds = seconds
        self.monitor = monitor
        self.log = log
        self.label = label
        self.silence = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        serial = self.serial
        woken = False
        woken_at = 0.0  # when the last wake-up after the script's start went out
        begun = False
        while not self.done.wait(min(0.25, self.seconds / 16)):
            with serial.lock:
                if serial.closed:
                    return
                begun = begun or STARTUP_BEGUN in strip_ansi(serial.raw.decode("latin-1"))
                silence = time.monotonic() - serial.last_output
            if begun:
                if silence >= self.seconds / 4 and time.monotonic() - woken_at >= self.seconds / 4:
                    woken_at = time.monotonic()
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
    most STALL_RETRIES times. prepare() runs before every start (fresh debug
    channel files). Returns the serial console and start time of the boot
    that got through; the serial text of each stalled attempt is kept next
    to nvram as stall-LABEL-N.log."""
    saved = nvram + ".before-boot"
    shutil.copyfile(nvram, saved)
    # A short path: a socket's may not exceed about 100 bytes.
    sockets = tempfile.mkdtemp(prefix="zel-qmp-")
    monitor = os.path.join(sockets, "qmp")
    args = args + ["-qmp", "unix:%s,server=on,wait=off" % monitor]
    try:
        for attempt in range(1, STALL_RETRIES + 2):
            if prepare is not None:
                prepare()
            if os.path.exists(monitor):
                os.remove(monitor)  # the killed attempt's
            started = time.monotonic()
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
            if watch.silence is None:
                return serial, started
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


class OvmfRunner:
    """Boots a scenario in one architecture's firmware (OVMF by default)."""

    def __init__(self, image_dir, work, boot_timeout, log, arch="x64", stall_timeout=DEFAULT_STALL_TIMEOUT):
        self.image_dir = image_dir
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log
        self.firmware = FIRMWARES[arch]
        self.code = first_existing(self.firmware.code)
        self.vars_template = first_existing(self.firmware.variables)

    def run(self, scenario):
        work = os.path.join(self.work, scenario.name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        image = os.path.join(self.image_dir, self.firmware.images[scenario.image])
        if not os.path.isfile(image):
            raise RuntimeError("%s not found: build the images first" % image)
        disk = os.path.join(work, "disk.img")
        nvram = os.path.join(work, "vars.fd")
        shutil.copyfile(self.vars_template, nvram)
        with open(disk, "wb") as handle:
            handle.truncate(32 * 1024 * 1024)
        run_tool([tool("mkfs.fat"), "-F", "16", "-n", "ZELFS", disk])
        run_tool([tool("mcopy"), "-i", disk, image, "::" + IMAGE_NAME])
        for directory in scenario.dirs:
            path = ""
            for part in directory.split("/"):
                path += "/" + part
                run_tool([tool("mmd"), "-i", disk, "::" + path])

        boots = []
        next_index = 0
        while next_index < len(scenario.commands):
            if len(boots) == MAX_BOOTS:
                raise RuntimeError("more than %d boots: the scenario does not finish" % MAX_BOOTS)
            boot = Boot(len(boots) + 1)
            boots.append(boot)
            ran = self._boot(scenario, boot, next_index, work, disk, nvram)
            if ran == 0:
                raise RuntimeError(
                    "boot %d ran no command of the scenario:\n%s" % (boot.number, self._tail(work, boot))
                )
            next_index += ran
            if boot.steps and not boot.steps[-1].ended:
                continue
            if next_index < len(scenario.commands):
                raise RuntimeError(
                    "boot %d ended after command %d without a reset:\n%s"
                    % (boot.number, next_index, self._tail(work, boot))
                )

        out = os.path.join(work, "files")
        os.makedirs(out)
        run_tool([tool("mcopy"), "-s", "-n", "-i", disk, "::*", out])
        return boots, out

    def _tail(self, work, boot):
        path = os.path.join(work, "serial-%d.log" % boot.number)
        try:
            with open(path, "rb") as handle:
                return visible(strip_ansi(handle.read().decode("latin-1")))[-3000:]
        except OSError:
            return "(no serial log)"

    def _boot(self, scenario, boot, first, work, disk, nvram):
        """Runs one boot from command `first` on; returns how many commands of
        the scenario it started (the last one may have reset the machine)."""
        remaining = scenario.commands[first:]
        scripted = remaining
        typed = []
        for offset, command in enumerate(remaining):
            if HANDLE_VARIABLE.lower() in command.lower():
                scripted, typed = remaining[:offset], remaining[offset:]
                break

        lines = ["@echo -off", "fs0:", marker("BEGIN", "L"), "load fs0:\\" + IMAGE_NAME, marker("END", "L")]
        for offset, command in enumerate(scripted):
            index = first + offset
            runs = scenario.repeats.get(index)
            if runs is None:
                lines += [marker("BEGIN", index), command, marker("END", index)]
            else:
                # Each run between its own markers: "==ZEL-BEGIN 5.1" and on.
                key = "%d.%s" % (index, LOOP_VARIABLE)
                lines += ["for %s run (1 %d)" % (LOOP_VARIABLE, runs), marker("BEGIN", key), command,
                          marker("END", key), "endfor"]  # fmt: skip
        if typed:
            lines += [marker("BEGIN", "H"), "dh -p " + DYNAMIC_COMMAND_GUID, marker("END", "H"), marker("TYPE")]
        else:
            lines += [marker("DONE"), "reset -s"]
        script = os.path.join(work, "startup-%d.nsh" % boot.number)
        with open(script, "w", newline="\r\n", encoding="ascii") as handle:
            handle.write("\n".join(lines) + "\n")
        run_tool([tool("mcopy"), "-o", "-i", disk, script, "::startup.nsh"])

        debug_log = os.path.join(work, "debug-%d.log" % boot.number)
        serial_log = os.path.join(work, "serial-%d.log" % boot.number)
        args = [tool(self.firmware.qemu)] + self.firmware.machine + [
            "-nographic",
            "-no-reboot",
            "-net", "none",
            "-rtc", "base=" + RTC_BASE,
            "-drive", "if=pflash,format=raw,readonly=on,file=" + self.code,
            "-drive", "if=pflash,format=raw,file=" + nvram,
        ] + self.firmware.disk(disk)  # fmt: skip
        channel = self.firmware.debug_channel
        if channel is not None:
            args += channel.args(debug_log)

        def session(process, serial, started):
            deadline = started + self.boot_timeout
            # A key on the serial line skips the shell's 5 s startup.nsh delay.
            if serial.wait_for(r"seconds to skip", min(deadline, started + 120)):
                serial.send(" ")
            if typed:
                self._type(serial, typed, first + len(scripted), deadline)
            try:
                process.wait(max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise RuntimeError(
                    "boot %d: QEMU still running after %.0f s\n%s"
                    % (boot.number, self.boot_timeout, visible(serial.text())[-3000:])
                )

        prepare = None if channel is None else (lambda: channel.prepare(debug_log))
        label = "boot %d" % boot.number
        serial, started = boot_qemu(args, nvram, session, self.log, label, self.stall_timeout, prepare)
        boot.seconds = time.monotonic() - started
        text = serial.text()
        with open(serial_log, "wb") as handle:
            handle.write(bytes(serial.raw))
        boot.debug = channel.read(debug_log) if channel is not None else ""
        self.log("  boot %d: %.1f s" % (boot.number, boot.seconds))
        return self._cut(text, boot, scenario, first, len(scripted))

    def _type(self, serial, typed, first, deadline):
        """Types the commands that need the image's handle, each between its
        markers, waiting for the shell's prompt after every line."""
        found = serial.wait_for(re.escape(printed("TYPE")) + r"[\s\S]*?" + re.escape(PROMPT) + r"$", deadline)
        if not found:
            return
        text = serial.text()
        handle_block = self._between(text, "H")
        match = re.search(r"^\s*([0-9A-Fa-f]+): .*LoadedImage\(\\" + re.escape(IMAGE_NAME) + r"\)", handle_block or "",
                          re.M | re.I)  # fmt: skip
        if not match:
            serial.send("reset -s\r")
            return
        image_handle = match.group(1)
        position = found.end()
        for offset, command in enumerate(typed):
            line = re.sub(re.escape(HANDLE_VARIABLE), image_handle, command, flags=re.I)
            for typed_line in (marker("BEGIN", first + offset), line, marker("END", first + offset)):
                serial.send(typed_line + "\r")
                found = serial.wait_for(re.escape(PROMPT) + r"$", deadline, position + 1)
                if not found:
                    return  # a reset ended the boot, or the deadline passed
                position = found.end() - 1
        serial.send(marker("DONE") + "\r")
        serial.wait_for(re.escape(printed("DONE")), deadline, position)
        serial.send("reset -s\r")

    @staticmethod
    def _between(text, index):
        begin = text.find(printed("BEGIN", index))
        if begin < 0:
            return None
        begin += len(printed("BEGIN", index))
        end = text.find(printed("END", index), begin)
        return text[begin:] if end < 0 else text[begin:end]

    @staticmethod
    def _ended(text, index):
        return text.find(printed("END", index), text.find(printed("BEGIN", index))) >= 0

    def _cut(self, text, boot, scenario, first, scripted):
        """Cuts the boot's console into the output of each command; returns
        how many commands of the scenario started."""
        load = self._between(text, "L")
        if load is not None:
            boot.steps.append(Step("load fs0:\\" + IMAGE_NAME, load, printed("END", "L") in text))
        count = 0
        for index in range(first, len(scenario.commands)):
            command = scenario.commands[index]
            runs = scenario.repeats.get(index)
            if runs is not None:
                for run in range(1, runs + 1):
                    key = "%d.%d" % (index, run)
                    output = self._between(text, key)
                    if output is None:
                        break
                    boot.steps.append(Step(command, output, self._ended(text, key), index, run))
                    if not boot.steps[-1].ended:
                        break
                if not boot.steps or boot.steps[-1].index != index:
                    break
                count += 1
                if not boot.steps[-1].ended:
                    break
                continue
            output = self._between(text, index)
            if output is None:
                break
            count += 1
            ended = self._ended(text, index)
            if index >= first + scripted:
                # Typed lines: drop the prompt and the line editor's echo of
                # the command and of the closing marker.
                shown = re.sub(re.escape(HANDLE_VARIABLE), "%ZelImageHandle%", command, flags=re.I)
                output = re.sub(r"^" + re.escape(PROMPT) + r".*\r\n", "", output, count=1)
                if ended:
                    output = re.sub(re.escape(PROMPT) + re.escape(marker("END", index)) + r"\r\n$", "", output)
                command = shown
            boot.steps.append(Step(command, output, ended))
            if not ended:
                break
        return count


# --------------------------------------------------------------------------
# zel-shell
# --------------------------------------------------------------------------


class ZelShellRunner:
    """Runs the scenario's lines that zel-shell knows through --script, up to
    an unload of the driver (which zel-shell cannot do)."""

    def __init__(self, program, work):
        self.program = program
        self.work = work

    def runnable(self, scenario):
        """The lines to run, as (index in the scenario, command line)."""
        commands = []
        for index, command in enumerate(scenario.commands):
            if verb(command) == "unload":
                break
            if verb(command) in DRIVER_COMMANDS or (verb(command) in ZEL_SHELL_BUILTINS and ">" not in command):
                # zel-shell has no output redirection.
                commands.append((index, command))
        return commands

    @staticmethod
    def _line(command, run):
        """The script line of a command: in a run of a repeated line, %r
        is the run number, as in the firmware's loop."""
        return command if run is None else command.replace(LOOP_VARIABLE, str(run))

    def run(self, scenario):
        work = os.path.join(self.work, scenario.name + "-zel-shell")
        shutil.rmtree(work, ignore_errors=True)
        root = os.path.join(work, "fs0")
        os.makedirs(root)
        for directory in scenario.dirs:
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        # zel-shell has no loops: a repeated line is written once per run,
        # each run between its own markers as in the firmware's startup.nsh.
        runs = []
        for index, command in self.runnable(scenario):
            if index in scenario.repeats:
                runs += [("%d.%d" % (index, run), command, index, run) for run in range(1, scenario.repeats[index] + 1)]
            else:
                runs.append(("%d" % index, command, None, None))
        lines = []
        for key, command, _, run in runs:
            lines += [marker("BEGIN", key), self._line(command, run), marker("END", key)]
        script = os.path.join(work, "scenario.nsh")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines) + "\n")
        args = [
            self.program,
            "--nvram", os.path.join(work, "nvram.txt"),
            "--map", "fs0=" + root,
            "--cd", "fs0:\\",
            "--virtual-time",
            "--time", RTC_BASE,
            "--script", script,
        ]  # fmt: skip
        # One stream for both: zel-shell reports a system reset on stderr,
        # right after the console text of the command that reset.
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        text = result.stdout.decode("utf-8", errors="replace")
        # zel-shell's hints on stderr are for a person at the emulator, not
        # part of any command's console text.
        text = re.sub(r"zel-shell: hint: [^\n]*\n", "", text)
        steps = []
        for key, command, index, run in runs:
            output = OvmfRunner._between(text, key)
            if output is None:
                break
            # zel-shell echoes each script line as "Shell> LINE".
            echo = "Shell> " + self._line(command, run) + "\r\n"
            if output.startswith(echo):
                output = output[len(echo) :]
            closing = "Shell> " + marker("END", key) + "\r\n"
            if output.endswith(closing):
                output = output[: -len(closing)]
            reset = re.search(r"zel-shell: system reset[^\n]*\n$", output)
            if reset:
                output = output[: reset.start()]
            steps.append(Step(command, output, not reset, index, run))
        if result.returncode == 125:
            raise RuntimeError("zel-shell failed:\n" + text)
        return steps, root, text


def driver_steps(steps):
    return [s for s in steps if verb(s.command) in DRIVER_COMMANDS]


# --------------------------------------------------------------------------
# Main
# --------------------------------------------------------------------------


def check_scenario(scenario, runner, zel_shell, update, log):
    problems = []
    started = time.monotonic()
    boots, files_root = runner.run(scenario)
    files = list_files(files_root, ignore=("startup.nsh", IMAGE_NAME.lower()))
    actual = transcript(boots, files)
    debug_actual = debug_transcript(boots)
    if update:
        with open(scenario.expected_path(), "w", encoding="utf-8") as handle:
            handle.write(actual)
        if scenario.image == "debug":
            with open(scenario.expected_path(".debug.txt"), "w", encoding="utf-8") as handle:
                handle.write(debug_actual)
    try:
        with open(scenario.expected_path(), encoding="utf-8") as handle:
            expected = handle.read()
    except OSError:
        expected = None
        problems.append("no expected text %s" % scenario.expected_path())
    if expected is not None and expected != actual:
        problems.append("console transcript differs:\n" + diff(expected, actual, scenario.name + ".txt"))
    if scenario.image == "debug":
        try:
            with open(scenario.expected_path(".debug.txt"), encoding="utf-8") as handle:
                expected_debug = handle.read()
        except OSError:
            expected_debug = None
            problems.append("no expected debug text %s" % scenario.expected_path(".debug.txt"))
        if expected_debug is not None and expected_debug != debug_actual:
            problems.append(
                "debug channel differs:\n" + diff(expected_debug, debug_actual, scenario.name + ".debug.txt")
            )
    elif any(boot.debug for boot in boots):
        # The release image has no trace lines; anything on the port came
        # from it (or, on x64, from a firmware built with debug output).
        problems.append("the release image wrote to the debug channel:\n" + debug_actual)
    all_steps = [step for boot in boots for step in boot.steps]
    logs, log_problems = log_checks(all_steps, files_root)
    problems += log_problems
    problems += repeat_checks(scenario, all_steps)
    problems += memory_checks(boots, log)
    # The listing shows log files with the same masked name once: each of
    # them must be one that a run named (and whose content was checked).
    for name in files:
        if [mask(f) for f in files].count(mask(name)) > 1 and name.lower() not in logs:
            problems.append("file %s on FS0: was named by no run" % name)

    compared = 0
    if zel_shell is not None and expected is not None:
        steps, root, output = zel_shell.run(scenario)
        expected_blocks = expected_driver_blocks(expected)
        # A repeated line is one block, as in the transcript; repeat_checks
        # makes sure that its other runs printed the same.
        shell_blocks = [
            (s.command, mask(visible(s.output)), runs[-1].ended) for s, runs in folded(driver_steps(steps))
        ]
        runnable = [c for _, c in zel_shell.runnable(scenario) if verb(c) in DRIVER_COMMANDS]
        if len(shell_blocks) != len(runnable):
            problems.append(
                "zel-shell ran %d of %d driver commands:\n%s" % (len(shell_blocks), len(runnable), output)
            )
        if len(expected_blocks) < len(shell_blocks):
            problems.append(
                "zel-shell ran %d driver commands, the expected text has %d" % (len(shell_blocks), len(expected_blocks))
            )
        for (command, text, ended), (want_command, want_text, want_ended) in zip(shell_blocks, expected_blocks):
            compared += 1
            if command != want_command or text != want_text or ended != want_ended:
                problems.append(
                    "zel-shell differs from the firmware for '%s'%s:\n%s"
                    % (command, "" if ended == want_ended else " (reset)", diff(want_text, text, command))
                )
        _, shell_log_problems = log_checks(steps, root)
        problems += ["zel-shell: " + p for p in shell_log_problems]
        problems += repeat_checks(scenario, steps, "zel-shell: ")

    seconds = time.monotonic() - started
    log(
        "%s: %s, %d boot(s), %.1f s, %d log file(s) checked, %d command(s) compared with zel-shell"
        % (scenario.name, "FAIL" if problems else "ok", len(boots), seconds, len(logs), compared)
    )
    return problems, len(boots), seconds


def expected_driver_blocks(expected):
    """The ZelConfig and ZelShell blocks of an expected transcript, in order:
    (command line, text, whether it ended without a reset)."""
    blocks = []
    current = None
    for line in expected.splitlines(True):
        if line.startswith("> ") or line.startswith("=== "):
            if line == "=== system reset\n" and current is not None:
                current[2] = False
                continue
            if current is not None and verb(current[0]) in DRIVER_COMMANDS:
                blocks.append(tuple(current))
            current = [line[2:].rstrip("\n"), "", True] if line.startswith("> ") else None
        elif current is not None:
            current[1] += line
    if current is not None and verb(current[0]) in DRIVER_COMMANDS:
        blocks.append(tuple(current))
    return blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="directory holding ZelShellCommands*.efi")
    parser.add_argument("--zel-shell", help="zel-shell executable: also run the scenarios through it")
    parser.add_argument("--scenario", action="append", help="run only this scenario (name without .nsh)")
    parser.add_argument("--work", help="work directory (kept); default: a temporary one, removed")
    parser.add_argument("--update", action="store_true", help="rewrite the expected texts from this run")
    parser.add_argument(
        "--boot-timeout",
        type=float,
        default=float(os.environ.get("ZEL_FIRMWARE_BOOT_TIMEOUT", DEFAULT_BOOT_TIMEOUT)),
        help="seconds one boot may take (default %(default)s)",
    )
    parser.add_argument(
        "--stall-timeout",
        type=float,
        default=DEFAULT_STALL_TIMEOUT,
        help="seconds of console silence before the startup script after which a boot is retried"
        " (default %(default)s)",
    )
    parser.add_argument(
        "--arch",
        choices=sorted(FIRMWARES),
        default="x64",
        help="boot OVMF (x64, the default) or AAVMF (aa64) with that architecture's images",
    )
    options = parser.parse_args()

    missing = missing_tools(options.arch)
    if missing:
        print(
            "SKIPPED: the firmware tests need %s; install them with: apt-get install %s"
            % (", ".join(missing), " ".join(missing))
        )
        return SKIP

    names = sorted(f[:-4] for f in os.listdir(os.path.join(HERE, "scenarios")) if f.endswith(".nsh"))
    if options.scenario:
        unknown = [n for n in options.scenario if n not in names]
        if unknown:
            print("unknown scenario(s): %s (have: %s)" % (", ".join(unknown), ", ".join(names)))
            return 2
        names = options.scenario
    zel_shell = None
    if options.zel_shell:
        if not os.access(options.zel_shell, os.X_OK):
            print("zel-shell not found at %s" % options.zel_shell)
            return 2

    top = options.work or tempfile.mkdtemp(prefix="zel-firmware-")
    # One directory per architecture: both may run the same scenario at once.
    work = os.path.join(top, options.arch)
    os.makedirs(work, exist_ok=True)
    if options.zel_shell:
        zel_shell = ZelShellRunner(os.path.abspath(options.zel_shell), work)

    def log(text):
        print(text, flush=True)

    runner = OvmfRunner(
        os.path.abspath(options.image_dir), work, options.boot_timeout, log, options.arch, options.stall_timeout
    )
    failures = 0
    total_boots = 0
    started = time.monotonic()
    try:
        for name in names:
            scenario = Scenario(os.path.join(HERE, "scenarios", name + ".nsh"))
            log(
                "%s: %d command line(s), %s image %s in %s"
                % (name, len(scenario.commands), scenario.image, runner.firmware.images[scenario.image],
                   runner.firmware.name)
            )  # fmt: skip
            try:
                problems, boots, _ = check_scenario(scenario, runner, zel_shell, options.update, log)
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                problems, boots = ["harness error: %s" % error], 0
                log("%s: FAIL" % name)
            total_boots += boots
            for problem in problems:
                print(problem)
            failures += bool(problems)
    finally:
        if not options.work:
            shutil.rmtree(top, ignore_errors=True)
    log(
        "%s: %d scenario(s), %d failed, %d boot(s), %.1f s wall time"
        % (runner.firmware.name, len(names), failures, total_boots, time.monotonic() - started)
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
