#!/usr/bin/env python3
"""zelconfig in Debian's kernel booted under enforced UEFI Secure Boot.

OVMF's Secure Boot build with Debian's test keys enrolled (PK, KEK and db:
the snakeoil key) boots a signed UEFI Shell, which loads the driver signed
with the test key and starts Debian's kernel, its Debian signature replaced
by one of the test key, with the busybox initramfs of the Linux suite.

The shell is a test fixture for the firmware's signature checking, not
something an operator should do: Debian's shell refuses to start under
enforced Secure Boot, so the test boots its own copy with that check
renamed away (../zelfirmware/secure_boot.py says how and why). The firmware
still verifies the driver and the kernel that the shell loads.

Two boots on one variable store, both enforced:
  1. the shell shows SecureBoot 01 and stores a performed block; in Linux,
     /sys/kernel/security/lockdown shows the kernel locked down (integrity
     or confidentiality), efivarfs.ko (signed by Debian) loads into the
     locked-down kernel, the SecureBoot variable read through efivarfs ends
     in 01 (what mokutil --sb-state reads), zelconfig -s analyses the block
     and zelconfig -t 3 -n writes a request; the guest reboots;
  2. the shell's ZelConfig -s decodes that request.

The whole transcript is compared with expected/linux-secureboot.txt; the
checks below name the step that lockdown or Secure Boot blocked, if one
was. Exit status: 0 passed, 1 a check failed, 77 something to install is
missing (skipped), 2 wrong usage.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from zelfirmware import cli  # noqa: E402
from zelfirmware import secure_boot as sb  # noqa: E402
from zelfirmware.compare import Expected, list_files, log_checks  # noqa: E402
from zelfirmware.machines import ARCHITECTURES, missing_packages  # noqa: E402
from zelfirmware.script import IMAGE_NAME  # noqa: E402
from zelfirmware.tools import find_tool  # noqa: E402
import boots  # noqa: E402
import debian_kernel  # noqa: E402
import guest  # noqa: E402
import transcript  # noqa: E402
from scenario import DMPSTORE, MOUNT_EFIVARFS, SETVAR, BootPlan, LinuxStep  # noqa: E402

BUSYBOX = "/bin/busybox"
EXPECTED = os.path.join(HERE, "expected", "linux-secureboot.txt")
SECURE_BOOT_FILE = "/sys/firmware/efi/efivars/SecureBoot-" + sb.EFI_GLOBAL_VARIABLE.lower()
FAT_IGNORED = ("startup.nsh", IMAGE_NAME.lower(), "vmlinuz", "initrd.img", "efi/boot/bootx64.efi")

BOOTS = [
    BootPlan(
        shell=["dmpstore SecureBoot -guid " + sb.EFI_GLOBAL_VARIABLE, SETVAR],
        linux=[
            "mount -t securityfs securityfs /sys/kernel/security",
            LinuxStep("cat /sys/kernel/security/lockdown", key="lockdown"),
            LinuxStep(MOUNT_EFIVARFS[0], key="module"),
            MOUNT_EFIVARFS[1],
            LinuxStep("hexdump -C -v " + SECURE_BOOT_FILE, key="secureboot"),
            LinuxStep("zelconfig -s", key="analysis"),
            LinuxStep("zelconfig -t 3 -n", key="request"),
            LinuxStep("reboot", reboots=True),
        ],
    ),
    # The request written in Linux, decoded by the driver after the reboot.
    BootPlan(shell=[DMPSTORE, "ZelConfig -s"]),
]


class SecureBootQemu(boots.QemuBoots):
    """The Linux suite's boots on OVMF's Secure Boot build: the disk also
    holds the signed shell as the removable-media boot file, and the
    driver and the kernel on it are signed with the test key."""

    def __init__(self, work, boot_timeout, log, stall_timeout):
        super().__init__(work, boot_timeout, log, stall_timeout)
        # The machine of the Secure Boot tests, with the Linux suite's memory.
        self.firmware = self.architecture.secure_boot
        self.code = self.firmware.code
        self.vars_template = self.firmware.enforced

    def prepare(self, image, vmlinuz, initrd):
        keys = sb.Keys(self.work)
        shell = sb.shell("x64", keys, self.work)
        signed_image = keys.sign(image, os.path.join(self.work, "ZelShellCommands-signed.efi"))
        # Debian's signature off, the test key's on: the firmware's db
        # holds only the test key.
        stripped = os.path.join(self.work, "vmlinuz-unsigned")
        shutil.copyfile(vmlinuz, stripped)
        sb.run(["sbattach", "--remove", stripped], check=False)
        signed_kernel = keys.sign(stripped, os.path.join(self.work, "vmlinuz-signed"))
        if not keys.verifies(signed_kernel) or not keys.verifies(signed_image):
            raise RuntimeError("sbverify refuses the signed kernel or driver")
        super().prepare(signed_image, signed_kernel, initrd)
        self.disk.mkdir("EFI/BOOT")
        self.disk.copy(shell, "EFI/BOOT/" + self.firmware.boot_file)


def linux_result(runs, key):
    for run in runs:
        for result in run.linux:
            if result.step.key == key:
                return result
    return None


def checks(runs):
    """Each Secure Boot fact, with the step that failed named: these say
    what lockdown or Secure Boot blocked where the transcript differs."""
    problems = []
    if not runs or not runs[0].kernel_started:
        return ["the firmware did not start the kernel signed with the test key (see serial-1.log)"]

    def result(key, what):
        found = linux_result(runs, key)
        if found is None or found.status is None:
            problems.append("%s: the Linux part did not get there" % what)
            return None
        if found.status != 0:
            problems.append("%s: exit status %d, stderr: %s" % (what, found.status, found.stderr.strip()))
            return None
        return found

    lockdown = result("lockdown", "/sys/kernel/security/lockdown")
    if lockdown and not re.search(r"\[(integrity|confidentiality)\]", lockdown.output):
        problems.append("the kernel is not locked down: lockdown reads %r" % lockdown.output)
    result("module", "loading efivarfs.ko into the locked-down kernel")
    secure_boot = result("secureboot", "reading SecureBoot through efivarfs")
    if secure_boot and not re.match(r"00000000  (?:[0-9a-f]{2} ){4}01 ", secure_boot.output):
        problems.append("SecureBoot through efivarfs is not 4 attribute bytes and 01: %r" % secure_boot.output)
    result("analysis", "zelconfig -s")
    result("request", "zelconfig -t 3 -n")
    return problems


def main():
    parser = cli.parser(__doc__, arches=(), work_required=True)
    parser.add_argument("--zelconfig", required=True, help="the static zelconfig executable")
    parser.add_argument("--cache", required=True, help="directory that keeps Debian's kernel between runs")
    options = parser.parse_args()
    cli.absolute(options, "image_dir", "zelconfig", "cache", "work")

    missing = missing_packages("x64") + debian_kernel.missing_tools() + sb.missing_packages("x64")
    if find_tool("sbattach") is None:
        missing.append("sbsigntool")
    if not os.path.isfile(BUSYBOX) or not guest.is_static(BUSYBOX):
        missing.append("busybox-static")
    skip = cli.skipped("the Linux Secure Boot test needs", missing)
    if skip:
        return skip
    if not guest.is_static(options.zelconfig):
        print("%s is not a static executable: it cannot run in the guest's initramfs" % options.zelconfig)
        return 1

    log = cli.log
    started = time.monotonic()
    problems, runs = [], []
    try:
        shutil.rmtree(options.work, ignore_errors=True)
        os.makedirs(options.work)
        kernel = debian_kernel.fetch(options.cache, log)
        log("  kernel %s, re-signed with the test key" % kernel.version)
        initrd = os.path.join(options.work, "initrd.img")
        parts = {number: plan.linux for number, plan in enumerate(BOOTS, 1) if plan.linux}
        guest.build(initrd, BUSYBOX, options.zelconfig, kernel.efivarfs, parts)
        qemu = SecureBootQemu(options.work, options.boot_timeout, log, options.stall_timeout)
        qemu.prepare(os.path.join(options.image_dir, ARCHITECTURES["x64"].images["release"]), kernel.vmlinuz, initrd)
        runs = [qemu.boot(number, plan) for number, plan in enumerate(BOOTS, 1)]
        files_root = qemu.files()
        actual = transcript.render(runs, list_files(files_root, ignore=FAT_IGNORED))
        with open(os.path.join(options.work, "linux-secureboot.txt"), "w", encoding="utf-8") as handle:
            handle.write(actual)
        problems += Expected(EXPECTED, options.update).check(actual, "transcript")
        problems += checks(runs)
        _, log_problems = log_checks([step for run in runs for step in run.steps], files_root)
        problems += log_problems
    except debian_kernel.KernelUnavailable as error:
        print("SKIPPED: Debian's kernel is not available here: %s" % error)
        return cli.SKIP
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        problems.append("harness error: %s" % error)
    for problem in problems:
        print(problem)
    log("linux secureboot: %s, %d boot(s) (%s), %.1f s wall time"
        % ("FAIL" if problems else "ok", len(runs), ", ".join("%.1f s" % r.seconds for r in runs),
           time.monotonic() - started))  # fmt: skip
    return cli.FAILED if problems else 0


if __name__ == "__main__":
    sys.exit(main())
