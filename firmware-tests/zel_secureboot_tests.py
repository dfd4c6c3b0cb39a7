#!/usr/bin/env python3
"""The driver under enforced UEFI Secure Boot, in OVMF (x64) or AAVMF (aa64)
under QEMU, with Debian's Secure Boot firmware and its test keys.

The shell these boots run is a test fixture for the firmware's signature
checking, not something an operator should do: Debian's UEFI Shell refuses
to start while Secure Boot is enforced (the CVE-2023-48733 fix), so the
test boots its own copy, taken from the non-Secure-Boot firmware, with its
L"SecureBoot" check renamed away and signed with the test key, as
\\EFI\\BOOT\\BOOTX64.EFI or BOOTAA64.EFI. secureboot_fixture.py says how and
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

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import secureboot_fixture as sb  # noqa: E402
import zel_firmware_tests as fw  # noqa: E402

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


def startup_script(commands):
    # The first marker tells the harness's stall watch that the startup
    # script has begun.
    lines = ["@echo -off", "fs0:", fw.marker("BEGIN", "L"), fw.marker("END", "L")]
    for index, command in enumerate(commands):
        lines += [fw.marker("BEGIN", index), command, fw.marker("END", index)]
    return lines + [fw.marker("DONE"), "reset -s"]


class SecureBootRunner:
    def __init__(self, arch, image_dir, work, boot_timeout, stall_timeout, log):
        self.arch = arch
        self.platform = sb.PLATFORMS[arch]
        self.image = os.path.join(image_dir, self.platform.image)
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log

    def prepare(self):
        if not os.path.isfile(self.image):
            raise RuntimeError("%s not found: build the images first" % self.image)
        keys = sb.Keys(self.work)
        shell = sb.shell(self.arch, keys, self.work)
        self.disk = os.path.join(self.work, "disk.img")
        with open(self.disk, "wb") as handle:
            handle.truncate(32 * 1024 * 1024)
        fw.run_tool([fw.tool("mkfs.fat"), "-F", "16", "-n", "ZELFS", self.disk])
        fw.run_tool([fw.tool("mmd"), "-i", self.disk, "::EFI", "::EFI/BOOT"])
        fw.run_tool([fw.tool("mcopy"), "-i", self.disk, shell, "::EFI/BOOT/" + self.platform.boot_file])
        self.images = sb.driver_images(self.image, keys, self.work)
        for name, path in self.images.items():
            fw.run_tool([fw.tool("mcopy"), "-i", self.disk, path, "::" + name])

    def boot(self, number, store, commands):
        boot = fw.Boot(number)
        script = os.path.join(self.work, "startup-%d.nsh" % number)
        with open(script, "w", newline="\r\n", encoding="ascii") as handle:
            handle.write("\n".join(startup_script(commands)) + "\n")
        fw.run_tool([fw.tool("mcopy"), "-o", "-i", self.disk, script, "::startup.nsh"])
        nvram = os.path.join(self.work, "vars-%d.fd" % number)
        shutil.copyfile(self.platform.enforced if store == "enforced" else self.platform.setup, nvram)
        args = [fw.tool(self.platform.qemu[0])] + self.platform.machine + [
            "-nographic",
            "-no-reboot",
            "-net", "none",
            "-rtc", "base=" + fw.RTC_BASE,
            "-drive", "if=pflash,format=raw,readonly=on,file=" + self.platform.code,
            "-drive", "if=pflash,format=raw,file=" + nvram,
        ] + self.platform.disk(self.disk)  # fmt: skip

        def session(process, serial, started):
            deadline = started + self.boot_timeout
            # A key on the serial line skips the shell's 5 s startup.nsh delay.
            if serial.wait_for(r"seconds to skip", min(deadline, started + 120)):
                serial.send(" ")
            try:
                process.wait(max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise RuntimeError("boot %d: QEMU still running after %.0f s\n%s"
                                   % (number, self.boot_timeout, fw.visible(serial.text())[-3000:]))  # fmt: skip

        serial, started = fw.boot_qemu(args, nvram, session, self.log, "boot %d" % number, self.stall_timeout)
        boot.seconds = time.monotonic() - started
        with open(os.path.join(self.work, "serial-%d.log" % number), "wb") as handle:
            handle.write(bytes(serial.raw))
        text = serial.text()
        for index, command in enumerate(commands):
            output = fw.OvmfRunner._between(text, index)
            if output is None:
                break
            boot.steps.append(fw.Step(command, output, fw.OvmfRunner._ended(text, index)))
        self.log("  boot %d (%s): %.1f s, %d of %d command lines"
                 % (number, store, boot.seconds, len(boot.steps), len(commands)))  # fmt: skip
        return boot

    def files(self):
        out = os.path.join(self.work, "files")
        os.makedirs(out)
        fw.run_tool([fw.tool("mcopy"), "-s", "-n", "-i", self.disk, "::*", out])
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image-dir", required=True, help="directory holding the release images")
    parser.add_argument("--arch", choices=sorted(sb.PLATFORMS), default="x64")
    parser.add_argument("--work", help="work directory (emptied first, kept); default: a temporary one, removed")
    parser.add_argument(
        "--boot-timeout",
        type=float,
        default=float(os.environ.get("ZEL_FIRMWARE_BOOT_TIMEOUT", fw.DEFAULT_BOOT_TIMEOUT)),
        help="seconds one boot may take (default %(default)s)",
    )
    parser.add_argument("--stall-timeout", type=float, default=fw.DEFAULT_STALL_TIMEOUT,
                        help="seconds of console silence before the startup script after which a boot is retried"
                             " (default %(default)s)")  # fmt: skip
    options = parser.parse_args()

    missing = sorted(set(sb.missing_packages(options.arch) + fw.missing_tools(options.arch)))
    if missing:
        print("SKIPPED: the Secure Boot tests need %s; install them with: apt-get install %s"
              % (", ".join(missing), " ".join(missing)))  # fmt: skip
        return fw.SKIP

    def log(text):
        print(text, flush=True)

    started = time.monotonic()
    work = os.path.join(options.work, options.arch) if options.work else tempfile.mkdtemp(prefix="zel-secureboot-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    problems, boots = [], []
    try:
        runner = SecureBootRunner(options.arch, os.path.abspath(options.image_dir), work, options.boot_timeout,
                                  options.stall_timeout, log)  # fmt: skip
        runner.prepare()
        boots = [runner.boot(number, store, commands) for number, (_, store, commands) in enumerate(BOOTS, 1)]
        files_root = runner.files()
        ignore = ("startup.nsh", "efi/boot/" + runner.platform.boot_file.lower()) + tuple(
            name.lower() for name in runner.images)
        actual = fw.transcript(boots, fw.list_files(files_root, ignore=ignore))
        with open(os.path.join(work, "secureboot.txt"), "w", encoding="utf-8") as handle:
            handle.write(actual)
        expected = expected_text()
        if expected != actual:
            problems.append("transcript differs (this run's: %s/secureboot.txt):\n%s"
                            % (work, fw.diff(expected, actual, "secureboot.txt")))  # fmt: skip
        _, log_problems = fw.log_checks([step for boot in boots for step in boot.steps], files_root)
        problems += log_problems
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        problems.append("harness error: %s" % error)
    finally:
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print(problem)
    log("secureboot %s: %s, %d boot(s) (%s), %.1f s wall time"
        % (options.arch, "FAIL" if problems else "ok", len(boots), ", ".join("%.1f s" % b.seconds for b in boots),
           time.monotonic() - started))  # fmt: skip
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
