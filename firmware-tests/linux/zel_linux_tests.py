#!/usr/bin/env python3
"""zelconfig on a real kernel against real firmware: Debian's kernel, started
from OVMF's (--arch x64) or AAVMF's (--arch aa64) UEFI Shell under QEMU,
with an initramfs holding busybox, zelconfig and efivarfs.ko, all of the
guest's architecture.

The boots (scenario.py) share one variable store:
  1. the shell stores a request (ZelConfig -t 19 -p 1 -n) and analyses it;
     in Linux, zelconfig -s fails clearly before efivarfs is mounted, then
     prints the shell's analysis of the same block and writes the same log
     file; zelconfig -t 3 -n writes a request through efivarfs' immutable
     flag; the guest reboots;
  2. the shell's dmpstore shows exactly the bytes written in Linux and
     ZelConfig -s decodes them; in Linux, zelconfig -t 1 --reboot reboots
     the guest;
  3. the shell finds the request of that rebooting run, still pending (no
     platform side so far), and installs the reference platform
     ZelPlatform.efi as Driver0000; in Linux, zelconfig -t 1 --reboot again;
  4. the handler performed that request during the reboot: the shell's
     dmpstore and ZelConfig -s, and zelconfig -s in Linux, show the
     performed answer, the one zel-shell's simulated firmware gives.

The whole transcript is compared with expected/linux.txt (log-name times,
load addresses and kernel timestamps masked); checks.py holds the checks
made besides it; the text is the same for both architectures. The kernel
comes from Debian's linux-image-amd64 or linux-image-arm64 without
installing it (debian_kernel.py) and is cached under --cache.

Exit status: 0 passed, 1 a check failed, 77 something to install is
missing (skipped), 2 wrong usage.
"""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from zelfirmware import cli  # noqa: E402
from zelfirmware.compare import Expected, list_files, log_checks  # noqa: E402
from zelfirmware.machines import ARCHITECTURES, missing_packages as firmware_packages  # noqa: E402
from zelfirmware.script import IMAGE_NAME  # noqa: E402
import boots  # noqa: E402
import checks  # noqa: E402
import debian_kernel  # noqa: E402
import guest  # noqa: E402
import scenario  # noqa: E402
import transcript  # noqa: E402

BUSYBOX = "/bin/busybox"
EXPECTED = os.path.join(HERE, "expected", "linux.txt")
FAT_IGNORED = ("startup.nsh", IMAGE_NAME.lower(), scenario.HANDLER_NAME.lower(), "vmlinuz", "initrd.img")
HANDLER_IMAGES = {"x64": "ZelPlatform.efi", "aa64": "ZelPlatformAA64.efi"}


# ELF e_machine of each guest architecture's executables.
ELF_MACHINES = {"x64": 62, "aa64": 183}


def missing_packages(arch="x64"):
    missing = firmware_packages(arch) + debian_kernel.missing_tools()
    # The arm64 busybox is fetched with the kernel; x64 uses the machine's.
    if arch == "x64" and (not os.path.isfile(BUSYBOX) or not guest.is_static(BUSYBOX)):
        missing.append("busybox-static")
    return sorted(set(missing))


def elf_machine(path):
    with open(path, "rb") as handle:
        header = handle.read(20)
    return int.from_bytes(header[18:20], "little") if header[:4] == b"\x7fELF" else None


def run_suite(options, log):
    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Callers that build their own options and name no architecture boot x64.
    arch = getattr(options, "arch", "x64")
    kernel = debian_kernel.fetch(options.cache, log, arch)
    log("  kernel %s" % kernel.version)
    busybox = kernel.busybox or BUSYBOX
    if not guest.is_static(busybox) or elf_machine(busybox) != ELF_MACHINES[arch]:
        raise RuntimeError("%s is not a static %s busybox" % (busybox, arch))
    initrd = os.path.join(work, "initrd.img")
    parts = {number: plan.linux for number, plan in enumerate(scenario.BOOTS, 1) if plan.linux}
    size = guest.build(initrd, busybox, options.zelconfig, kernel.efivarfs, parts)
    log("  initramfs %d bytes" % size)
    qemu = boots.QemuBoots(work, options.boot_timeout, log, options.stall_timeout, arch)
    image = os.path.join(options.image_dir, ARCHITECTURES[arch].images["release"])
    qemu.prepare(image, kernel.vmlinuz, initrd, os.path.join(options.image_dir, HANDLER_IMAGES[arch]))
    runs = [qemu.boot(number, plan) for number, plan in enumerate(scenario.BOOTS, 1)]
    files_root = qemu.files()
    actual = transcript.render(runs, list_files(files_root, ignore=FAT_IGNORED))
    with open(os.path.join(work, "linux.txt"), "w", encoding="utf-8") as handle:
        handle.write(actual)

    problems = Expected(EXPECTED, options.update).check(actual, "transcript")
    _, log_problems = log_checks([step for run in runs for step in run.steps], files_root)
    problems += log_problems
    reference = checks.zel_shell_reference(options.zel_shell) if options.zel_shell else None
    problems += checks.nothing_without_efivarfs(runs)
    problems += checks.same_analysis(runs, files_root)
    problems += checks.pending_refused(runs)
    problems += checks.request_bytes(runs, reference)
    problems += checks.rebooted(runs, reference)
    problems += checks.handled(runs, options.zel_shell)
    return problems, runs


def main():
    parser = cli.parser(__doc__, arch_help="boot OVMF (x64, the default) or AAVMF (aa64) with that architecture's kernel",
                        work_required=True)  # fmt: skip
    parser.add_argument("--zelconfig", required=True, help="the static zelconfig executable of that architecture")
    parser.add_argument("--zelconfig-package", help="the package to install when --zelconfig is missing (skips)")
    parser.add_argument("--zel-shell", help="zel-shell: also form the requests on the emulated platform")
    parser.add_argument("--cache", required=True, help="directory that keeps Debian's kernel between runs")
    options = parser.parse_args()
    cli.absolute(options, "image_dir", "zelconfig", "zel_shell", "cache", "work")

    missing = missing_packages(options.arch)
    if options.zelconfig_package and not os.path.isfile(options.zelconfig):
        missing.append(options.zelconfig_package)
    skip = cli.skipped("the Linux firmware test needs", missing)
    if skip:
        return skip
    for path in (options.zelconfig, options.zel_shell):
        if path and not os.access(path, os.X_OK):
            print("%s is not an executable" % path)
            return cli.USAGE
    if not guest.is_static(options.zelconfig):
        print("%s is not a static executable: it cannot run in the guest's initramfs" % options.zelconfig)
        return 1
    if elf_machine(options.zelconfig) != ELF_MACHINES[options.arch]:
        print("%s is not an executable for %s" % (options.zelconfig, options.arch))
        return 1

    log = cli.log
    started = time.monotonic()
    try:
        problems, runs = run_suite(options, log)
    except debian_kernel.KernelUnavailable as error:
        print("SKIPPED: Debian's kernel is not available here: %s" % error)
        return cli.SKIP
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        problems, runs = ["harness error: %s" % error], []
    for problem in problems:
        print(problem)
    log(
        "linux %s: %s, %d boot(s) (%s), %.1f s wall time"
        % (options.arch, "FAIL" if problems else "ok", len(runs), ", ".join("%.1f s" % r.seconds for r in runs),
           time.monotonic() - started)
    )  # fmt: skip
    return cli.FAILED if problems else 0


if __name__ == "__main__":
    sys.exit(main())
