#!/usr/bin/env python3
"""The driver under enforced UEFI Secure Boot, in OVMF (x64) or AAVMF (aa64)
under QEMU, with Debian's Secure Boot firmware and its test keys.

The shell these boots run is a test fixture for the firmware's signature
checking, not something an operator should do: Debian's UEFI Shell refuses
to start while Secure Boot is enforced (the CVE-2023-48733 fix), so the
test boots its own copy, taken from the non-Secure-Boot firmware, with its
L"SecureBoot" check renamed away and signed with the test key, as
\\EFI\\BOOT\\BOOTX64.EFI or BOOTAA64.EFI. zelfirmware/secure_boot.py says how and
why; a production machine keeps Debian's shell refused.

Two boots, each running many command lines from its startup.nsh:

  1. enforced (the test key in PK, KEK and db): SecureBoot reads 01 and
     SetupMode 00; the unsigned release image, a signed copy with one byte
     of .text flipped, and a copy signed with a key that db lacks are each
     refused (`Image '...' is not an image.`, %lasterror% 0x7); the release
     image signed with the test key loads, and ZelShell, ZelConfig -t 3 -n
     (no variable yet), ZelConfig -t 19 -p 1 -n (a request written) and
     ZelConfig -s (of a performed KRM block) print exactly what the
     scenarios without Secure Boot print;
  2. control, the same firmware on the variable store without keys (setup
     mode): SecureBoot reads 00 and all four images load, so the refusals
     in boot 1 are Secure Boot's.

The whole transcript is compared with expected/secureboot.txt, in which a
line "#include NAME.txt" after a command line stands for that command's
text in expected/NAME.txt (its first run there): the driver's texts are the
other scenarios' own. The log files that the runs name must hold their
console text, as in the other scenarios.

Exit status: 0 passed, 1 a check failed, 77 a tool or firmware is missing
(skipped, with the packages to install), 2 wrong usage.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from zelfirmware import cli, qemu, script  # noqa: E402
from zelfirmware import secure_boot as sb  # noqa: E402
from zelfirmware.compare import diff, list_files, log_checks, transcript  # noqa: E402
from zelfirmware.disk import FatDisk  # noqa: E402
from zelfirmware.machines import ARCHITECTURES, missing_packages, new_store  # noqa: E402
from zelfirmware.script import Boot  # noqa: E402

EXPECTED = os.path.join(HERE, "expected", "secureboot.txt")
INCLUDE = re.compile(r"^#include (\S+\.txt)\n", re.M)
VARIABLE = "dmpstore %s -guid " + sb.EFI_GLOBAL_VARIABLE
GUID = "2A8EC022-11D0-43BB-A718-F0082239D8D0"
SETVAR = "setvar OobVbhTpmData -guid " + GUID + " -nv -bs -rt =%s"
# The block that the firmware left after performing task 0x03 (lifecycle
# scenario), and a performed KRM provisioning (performed-krm scenario).
PERFORMED_BLOCK = "50584F2420002000022083000000000000000000000000000000000000000000"
KRM_BLOCK = "50584F242500200002F79900000000200020000000000200000000000000000006050001C0"
REFUSED = ("Unsigned.efi", "Tampered.efi", "OtherKey.efi")


def load_lines(name):
    return ["load fs0:\\" + name, "echo %lasterror%"]


# (what the boot shows, variable store, command lines)
BOOTS = [
    ("enforced", "enforced",
     [VARIABLE % "SecureBoot", VARIABLE % "SetupMode"]
     + [line for name in REFUSED for line in load_lines(name)]
     + load_lines("ZelShellCommands.efi")
     + ["ZelShell", "ZelConfig -t 3 -n", SETVAR % PERFORMED_BLOCK, "ZelConfig -t 19 -p 1 -n", SETVAR % KRM_BLOCK,
        "ZelConfig -s"]),
    ("control", "setup",
     [VARIABLE % "SecureBoot", VARIABLE % "SetupMode"]
     + [line for name in REFUSED + ("ZelShellCommands.efi",) for line in load_lines(name)]),
]  # fmt: skip


def expected_text():
    """expected/secureboot.txt with each #include replaced by the text of
    the command line above it in the named expected file."""
    with open(EXPECTED, encoding="utf-8") as handle:
        text = handle.read()
    out, position = [], 0
    for found in INCLUDE.finditer(text):
        before = text[position : found.start()]
        command = before.splitlines()[-1]
        if not command.startswith("> "):
            raise RuntimeError("#include %s follows no command line" % found.group(1))
        with open(os.path.join(HERE, "expected", found.group(1)), encoding="utf-8") as handle:
            source = handle.read()
        block = re.search(r"^" + re.escape(command) + r"\n((?:(?!> |=== ).*\n)*)", source, re.M)
        if block is None:
            raise RuntimeError("%s has no %r" % (found.group(1), command))
        out += [before, block.group(1)]
        position = found.end()
    return "".join(out + [text[position:]])


class SecureBootRunner:
    def __init__(self, arch, image_dir, work, boot_timeout, stall_timeout, log):
        self.arch = ARCHITECTURES[arch]
        self.firmware = self.arch.secure_boot
        self.image = os.path.join(image_dir, self.arch.images["release"])
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log

    def prepare(self):
        if not os.path.isfile(self.image):
            raise RuntimeError("%s not found: build the images first" % self.image)
        keys = sb.Keys(self.work)
        shell = sb.shell(self.arch.name, keys, self.work)
        self.disk = FatDisk(os.path.join(self.work, "disk.img"))
        self.disk.mkdir("EFI/BOOT")
        self.disk.copy(shell, "EFI/BOOT/" + self.firmware.boot_file)
        self.images = sb.driver_images(self.image, keys, self.work)
        for name, path in self.images.items():
            self.disk.copy(path, name)

    def boot(self, number, store, commands):
        boot = Boot(number)
        # The driver is loaded by the command lines; the "L" markers still
        # tell the stall watch that the startup script has begun.
        script.install(self.disk, script.startup_script(commands, load=False),
                       os.path.join(self.work, "startup-%d.nsh" % number))  # fmt: skip
        nvram = new_store(self.firmware, self.firmware.enforced if store == "enforced" else self.firmware.setup,
                          os.path.join(self.work, "vars-%d.fd" % number), self.arch.disk_device)  # fmt: skip
        args = qemu.command_line(self.arch, self.firmware, self.firmware.code, nvram, self.disk.path)
        result = qemu.boot(args, nvram, number, self.log, self.boot_timeout, self.stall_timeout)
        boot.seconds = result.seconds
        with open(os.path.join(self.work, "serial-%d.log" % number), "wb") as handle:
            handle.write(bytes(result.serial.raw))
        boot.steps = script.cut(result.serial.text(), commands)
        self.log("  boot %d (%s): %.1f s, %d of %d command lines"
                 % (number, store, boot.seconds, len(boot.steps), len(commands)))  # fmt: skip
        return boot


def main():
    parser = cli.parser(__doc__, update=False)
    options = parser.parse_args()
    skip = cli.skipped("the Secure Boot tests need", sb.missing_packages(options.arch) + missing_packages(options.arch))
    if skip:
        return skip

    log = cli.log
    started = time.monotonic()
    problems, boots = [], []
    with cli.WorkDirectory(options.work, options.arch, "zel-secureboot-") as work:
        try:
            runner = SecureBootRunner(options.arch, os.path.abspath(options.image_dir), work, options.boot_timeout,
                                      options.stall_timeout, log)  # fmt: skip
            runner.prepare()
            boots = [runner.boot(number, store, commands) for number, (_, store, commands) in enumerate(BOOTS, 1)]
            files_root = runner.disk.extract(os.path.join(work, "files"))
            ignore = ("startup.nsh", "efi/boot/" + runner.firmware.boot_file.lower()) + tuple(
                name.lower() for name in runner.images)
            actual = transcript(boots, list_files(files_root, ignore=ignore))
            with open(os.path.join(work, "secureboot.txt"), "w", encoding="utf-8") as handle:
                handle.write(actual)
            expected = expected_text()
            if expected != actual:
                problems.append("transcript differs (this run's: %s/secureboot.txt):\n%s"
                                % (work, diff(expected, actual, "secureboot.txt")))  # fmt: skip
            _, log_problems = log_checks([step for boot in boots for step in boot.steps], files_root)
            problems += log_problems
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            problems.append("harness error: %s" % error)
    for problem in problems:
        print(problem)
    log("secureboot %s: %s, %d boot(s) (%s), %.1f s wall time"
        % (options.arch, "FAIL" if problems else "ok", len(boots), ", ".join("%.1f s" % b.seconds for b in boots),
           time.monotonic() - started))  # fmt: skip
    return cli.FAILED if problems else 0


if __name__ == "__main__":
    sys.exit(main())
