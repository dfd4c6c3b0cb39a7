#!/usr/bin/env python3
"""The reference platform in real firmware, on a new variable store with
ZelPlatform.efi installed as Driver0000 (OVMF or AAVMF under QEMU, a TPM 2.0
from swtpm behind QEMU's TPM device from the boot of the first TPM clear on;
the handler asks no TPM before):

  * the first boot after the install creates OobVbhTpmData, and
    `ZelConfig -s` prints what zel-shell --platform default prints;
  * `ZelConfig -t 1`, `-t 19 -p 1` and the TPM-clear task `-t C` each go
    through real resets (the handler's own after a configuration change
    included) and every ZelConfig command's whole console text equals
    zel-shell's for the same commands and profile;
  * before the TPM clear a key is made persistent in the owner hierarchy
    (tpm2-tools against swtpm over loopback between boots); after the reset
    it is gone and the task succeeded. With a lockout authorisation set, the
    same request is answered "TPM Locked" (Status 0x02), the configuration
    stays and so does the key;
  * (x64) on a machine whose SMBIOS manufacturer is not QEMU the handler
    does nothing until ZelPlatformAnyMachine is 01;
  * (x64) hostile blocks written with setvar (a corrupt checksum, a long
    block; the host tests take every kind) are left untouched across a boot
    with the handler, and the boot goes on to the shell. No such block is a
    request, so the handler never asks a TPM about them: their machine has
    none, and its boots are the cheaper for it.

Each of the three (--part main, guard, hostile) boots a machine of its own,
so that ctest runs them side by side; without --part the script runs every
part that the architecture has.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelfirmware import cli, platform, script  # noqa: E402
from zelfirmware.compare import diff  # noqa: E402
from zelfirmware.qemu import RTC_BASE  # noqa: E402
from zelfirmware.text import mask, visible  # noqa: E402
from zelfirmware.tools import find_tool  # noqa: E402

GUID = platform.REQUEST_GUID
DUMP = "dmpstore OobVbhTpmData -guid " + GUID
PERSISTENT = "0x81000001"
LOCKOUT_AUTH = "zel-lockout"
NOT_FOUND = "ERROR: EFI Variable read error, EFI Status 0x0000000E"

MAIN = ["ZelConfig -s", "ZelConfig -t 1", "ZelConfig -s", "ZelConfig -t 19 -p 1", "ZelConfig -s"]
CLEAR = ["ZelConfig -t C", "ZelConfig -s"]


def sealed(data):
    data = bytearray(data)
    data[9] = 0
    data[9] = (0x100 - sum(data)) & 0xFF
    return data


def request(task, record=b""):
    data = bytearray(32)
    data[0:4] = b"$OXP"
    data[4:6] = (32 + len(record)).to_bytes(2, "little")
    data[6:8] = (32).to_bytes(2, "little")
    data[8] = 2
    data[10] = task
    data[11] = 0xFF
    return sealed(data + record)


def hostile_blocks():
    """(name, bytes): blocks that are no valid request, one boot each. The
    handler's decision on every kind of hostile block (performed, corrupt
    checksum, bad or short record chain, bytes beyond or short of Total
    Length, another version, too long, every length up to 4,200) is the
    host tests' (PlatformBoot in tests/PlatformBootTest.cpp, also under
    ASan); every boot of the main part leaves a performed answer. Here the
    same code meets the real variable services: a block that fails only its
    checksum, and the longest the shell's command line can write."""
    bad_sum = request(0x19, bytes.fromhex("0605000180"))
    bad_sum[12] ^= 1
    # The shell's command line holds some 3,900 bytes of setvar data: blocks
    # beyond the 4,096 bytes the handler reads are the host tests' (every
    # length up to 4,200).
    long = request(0x19, bytes.fromhex("0605000180")) + bytes(3900 - 37)
    return [("corrupt checksum", bad_sum), ("3,900 bytes, Total Length 37", long)]


def setvar(data):
    return "setvar OobVbhTpmData -guid %s -nv -bs -rt =%s" % (GUID, bytes(data).hex().upper())


def dump_bytes(output):
    """The data bytes of a dmpstore listing."""
    data = bytearray()
    for line in output.splitlines():
        found = re.match(r"\s*[0-9A-F]{8}: ((?:[0-9A-F]{2}[ -]){1,16})", line)
        if found:
            data += bytes.fromhex(found.group(1).replace("-", " "))
    return bytes(data)


def zel_shell_steps(program, commands, work):
    """The commands through zel-shell --platform default, each between the
    markers the firmware's startup.nsh uses: [(command, output, ended)]."""
    os.makedirs(os.path.join(work, "fs0"), exist_ok=True)
    lines = []
    for index, command in enumerate(commands):
        lines += script.bracketed(index, command)
    path = os.path.join(work, "zel-shell.nsh")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    result = subprocess.run(
        [program, "--platform", "default", "--nvram", os.path.join(work, "nvram.txt"),
         "--map", "fs0=" + os.path.join(work, "fs0"), "--cd", "fs0:\\", "--virtual-time", "--time", RTC_BASE,
         "--script", path],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)  # fmt: skip
    text = re.sub(r"zel-shell: hint: [^\n]*\n", "", result.stdout.decode("utf-8", errors="replace"))
    steps = []
    for index, command in enumerate(commands):
        output = script.between(text, index)
        if output is None:
            raise RuntimeError("zel-shell did not run %r:\n%s" % (command, text[-3000:]))
        echo = "Shell> " + command + "\r\n"
        if output.startswith(echo):
            output = output[len(echo) :]
        closing = "Shell> " + script.marker("END", index) + "\r\n"
        if output.endswith(closing):
            output = output[: -len(closing)]
        reset = re.search(r"zel-shell: system reset[^\n]*\n$", output)
        if reset:
            output = output[: reset.start()]
        steps.append((command, output, not reset))
    return steps


def transcript(steps):
    return "".join("> %s%s\n%s" % (c, "" if ended else "  [reset]", visible(mask(o))) for c, o, ended in steps)


def free_port_pair():
    """Two free loopback ports P, P+1: tpm2-tools' swtpm TCTI finds the
    control channel at the port after the server's."""
    for _ in range(50):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return [port, port + 1]
    raise RuntimeError("no two free loopback ports in a row")


class HostTpm:
    """swtpm on the machine's TPM state with a TCP server on loopback, for
    tpm2-tools between boots (QEMU is not running then)."""

    def __init__(self, directory):
        self.directory = directory

    def __enter__(self):
        ports = free_port_pair()
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + self.directory, "--flags", "not-need-init,startup-clear",
             "--server", "type=tcp,bindaddr=127.0.0.1,port=%d" % ports[0],
             "--ctrl", "type=tcp,bindaddr=127.0.0.1,port=%d" % ports[1]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
        self.tcti = "swtpm:host=127.0.0.1,port=%d" % ports[0]
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", ports[0]), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("swtpm for tpm2-tools did not start")
                time.sleep(0.1)
        return self

    def run(self, *args, check=True):
        result = subprocess.run(list(args), env=dict(os.environ, TPM2TOOLS_TCTI=self.tcti),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)  # fmt: skip
        if check and result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), result.stdout.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def persistent(self):
        return PERSISTENT in self.run("tpm2_getcap", "handles-persistent")

    def make_persistent(self, work, auth=None):
        context = os.path.join(work, "primary.ctx")
        self.run("tpm2_createprimary", "-C", "o", "-c", context)
        self.run("tpm2_evictcontrol", "-C", "o", "-c", context, PERSISTENT)
        if auth is not None:
            self.run("tpm2_changeauth", "-c", "l", auth)

    def __exit__(self, *_):
        self.run("tpm2_shutdown", check=False)
        self.process.terminate()
        self.process.wait(10)
        return False


def hostile_blocks_left(options, work):
    """Each hostile block written with setvar, a boot with the handler, read
    back: the problems found."""
    machine = platform.Machine(options.arch, options.image_dir, os.path.join(work, "hostile"), log=cli.log)
    machine.setup()
    problems = []
    blocks = hostile_blocks()
    commands = []
    for _, data in blocks:
        commands += [setvar(data), DUMP, "reset", DUMP]
    after, _ = machine.run_script(commands)
    dumps = [dump_bytes(output) for command, output, _ in after if command == DUMP]
    dumps += [b""] * (2 * len(blocks) - len(dumps))
    for number, (name, data) in enumerate(blocks):
        before, shown = dumps[2 * number], dumps[2 * number + 1]
        if before != bytes(data) or shown != before:
            problems.append("%s: the block changed:\n  written %s\n  stored  %s\n  after   %s"
                            % (name, bytes(data)[:40].hex(), before[:40].hex(), shown[:40].hex()))  # fmt: skip
    return problems


def guard_holds(options, work):
    """A machine whose SMBIOS manufacturer is not QEMU: the handler does
    nothing (no variable) until ZelPlatformAnyMachine is 01."""
    machine = platform.Machine(options.arch, options.image_dir, os.path.join(work, "not-qemu"), log=cli.log)
    machine.extra_args = ["-smbios", "type=1,manufacturer=Zel Test Bench Inc."]
    machine.setup()
    allow = "setvar ZelPlatformAnyMachine -guid %s -nv -bs =01" % platform.PLATFORM_GUID
    steps, _ = machine.run_script(["ZelConfig -s", allow, "reset", "ZelConfig -s"])
    outputs = [output for command, output, _ in steps if command == "ZelConfig -s"]
    problems = []
    if len(outputs) != 2 or NOT_FOUND not in outputs[0]:
        problems.append("on a machine that is not QEMU the handler created the variable:\n" + visible(outputs[0])[-800:]
                        if outputs else "no ZelConfig -s ran on the machine that is not QEMU")  # fmt: skip
    elif NOT_FOUND in outputs[1]:
        problems.append("with ZelPlatformAnyMachine = 01 the handler still did nothing")
    return problems


def tpm_tasks_hold(options, work):
    """The main flow on a machine with a TPM: the variable created, -t 1,
    -t 19 -p 1 and the TPM clear with zel-shell's texts, the real TPM
    cleared, and the clear refused under a lockout authorisation."""
    problems = []
    machine = platform.Machine(options.arch, options.image_dir, os.path.join(work, "machine"), tpm=True,
                               log=cli.log)  # fmt: skip
    machine.setup()
    # Nothing before the clear asks the TPM (the handler takes it only for
    # the clear tasks): those boots leave it out, a TPM boot costing some 4 s
    # more CPU. The key goes into the TPM while the KRM request waits for
    # its reset: the last ZelConfig -s of MAIN and the clear then share a
    # boot, the TPM's first.
    machine.tpm_attached = False
    steps, _ = machine.run_script(MAIN[:-1])
    machine.tpm_attached = True
    with HostTpm(machine.tpm.directory) as tpm:
        tpm.make_persistent(work)
    clear_steps, _ = machine.run_script(MAIN[-1:] + CLEAR)
    steps += clear_steps
    with HostTpm(machine.tpm.directory) as tpm:
        if tpm.persistent():
            problems.append("the persistent key %s is still there after the TPM clear task" % PERSISTENT)
        tpm.make_persistent(work, auth=LOCKOUT_AUTH)
    locked_steps, _ = machine.run_script(["ZelConfig -t C", DUMP])
    with HostTpm(machine.tpm.directory) as tpm:
        if not tpm.persistent():
            problems.append("the persistent key %s is gone although the lockout authorisation was set" % PERSISTENT)
    expected = zel_shell_steps(options.zel_shell, MAIN + CLEAR, os.path.join(work, "zel-shell"))
    if transcript(steps) != transcript(expected):
        problems.append("the firmware's ZelConfig texts differ from zel-shell's:\n"
                        + diff(transcript(expected), transcript(steps), "zel-shell --platform default"))  # fmt: skip
    answer = dump_bytes(locked_steps[-1][1]) if len(locked_steps) == 2 else b""
    if answer[:4] != b"PXO$" or answer[10:12] != b"\x8c\x02":
        problems.append("the TPM clear refused by the TPM was not answered Task 0x8C, Status 0x02: %s"
                        % (answer[:32].hex() or visible(locked_steps[-1][1] if locked_steps else "")))  # fmt: skip
    return problems


# The parts by name, and the architectures each runs on. One architecture is
# enough for the firmware's part of the guard and the hostile blocks: the
# handler's code is the same on both, and the host tests take every length.
PARTS = {"main": (tpm_tasks_hold, ("x64", "aa64")), "guard": (guard_holds, ("x64",)),
         "hostile": (hostile_blocks_left, ("x64",))}  # fmt: skip


def main():
    parser = cli.parser(__doc__, update=False)
    parser.add_argument("--zel-shell", required=True, help="the zel-shell executable")
    parser.add_argument("--part", choices=sorted(PARTS), action="append",
                        help="run only this part (may be repeated; default: every part of the architecture)")
    options = parser.parse_args()
    cli.absolute(options, "image_dir", "work", "zel_shell")
    parts = options.part or [name for name, (_, arches) in PARTS.items() if options.arch in arches]
    unknown = [name for name in parts if options.arch not in PARTS[name][1]]
    if unknown:
        print("part(s) %s do not run on %s" % (", ".join(unknown), options.arch))
        return cli.USAGE
    tpm_tools = (("tpm2_createprimary", "tpm2-tools"),)
    missing = platform.missing_packages(options.arch, tpm=True)
    missing += [package for name, package in tpm_tools if find_tool(name) is None]
    skip = cli.skipped("the platform tests need", missing)
    if skip is not None:
        return skip
    problems = []
    # Each part its own directory: ctest runs the parts side by side.
    with cli.WorkDirectory(options.work, "platform-%s-%s" % (options.arch, "-".join(parts)), "zel-platform-") as work:
        for name in parts:
            started = time.monotonic()
            problems += PARTS[name][0](options, work)
            cli.log("%s %s: %.0f s" % (options.arch, name, time.monotonic() - started))
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        print("PASS: platform %s %s" % (options.arch, " ".join(parts)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
