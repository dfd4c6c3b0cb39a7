"""Boots OVMF (x64) or AAVMF (aa64) under QEMU for each BootPlan: the shell
part runs from startup.nsh, the Linux part in Debian's kernel started from
that shell. The serial console is cut into the output of each command line."""

import os
import re

from guest import MARK
from zelfirmware import qemu, script
from zelfirmware.disk import FatDisk
from zelfirmware.machines import ARCHITECTURES, new_store
import scenario
from zelfirmware.script import IMAGE_NAME, LOAD_LINE, Step, marker, printed

# loglevel=1 keeps all but the kernel's emergency messages (among them its
# "reboot: Restarting system") off the console; panic=-1 ends a boot whose
# kernel panics at once instead of at the time limit.
KERNEL_LINE = "fs0:\\vmlinuz initrd=\\initrd.img console=ttyS0 rdinit=/sbin/init loglevel=1 panic=-1 zelpart=%d"
# Every boot starts its clock a day after the one before, so that log files
# of the same command in two boots get two names.
RTC_DAY = "2020-12-%02dT15:30:45"


def kernel_line(number, arch="x64"):
    """The shell line that starts the kernel in boot `number`, on the
    architecture's console (the x64 PC's first serial port, the virt
    board's PL011 UART)."""
    return (KERNEL_LINE % number).replace("console=ttyS0", "console=" + ARCHITECTURES[arch].console)


class LinuxResult:
    """One Linux line as it ran. For a line that reboots, `output` is all
    the console showed from its start to the end of the boot, and status,
    stderr are None."""

    def __init__(self, step, output, stderr=None, status=None):
        self.step = step
        self.output = output
        self.stderr = stderr
        self.status = status


class BootRun:
    def __init__(self, number, plan, arch="x64"):
        self.number = number
        self.plan = plan
        self.kernel_line = kernel_line(number, arch)
        self.steps = []
        self.kernel_started = False
        self.linux = []
        self.ended_alone = False
        self.seconds = 0.0
        self.serial = ""


def between(text, begin, end, start=0):
    """The text after `begin` up to `end` (or to the end of the text when
    `end` is None or missing), and the position after it; None when `begin`
    is missing."""
    found = text.find(begin, start)
    if found < 0:
        return None, start
    found += len(begin)
    if end is None:
        return text[found:], len(text)
    stop = text.find(end, found)
    if stop < 0:
        return text[found:], len(text)
    return text[found:stop], stop + len(end)


def startup_script(plan, number, arch="x64"):
    lines = script.opening()
    for index, command in enumerate(plan.shell):
        lines += script.bracketed(index, command)
    if plan.linux:
        lines += [marker("KERNEL"), kernel_line(number, arch)]
    # Also where the kernel did not start: the boot ends either way.
    return lines + script.closing()


def cut_shell(text, run):
    """The shell steps of a boot; returns the text after the last of them."""
    position = 0
    load, position = between(text, printed("BEGIN", "L"), printed("END", "L"), position)
    if load is not None:
        run.steps.append(Step(LOAD_LINE, load, True))
    for index, command in enumerate(run.plan.shell):
        output, after = between(text, printed("BEGIN", index), printed("END", index), position)
        if output is None:
            break
        ended = text.find(printed("END", index), position) >= 0
        run.steps.append(Step(command, output, ended))
        position = after
    return text[position:]


def cut_linux(text, run):
    """The Linux steps of a boot, from the text after its shell steps."""
    start = text.find(printed("KERNEL"))
    if start < 0 or not run.plan.linux:
        return
    linux = text[start + len(printed("KERNEL")) :]
    run.kernel_started = (MARK + "BEGIN 0\n") in linux
    position = 0
    for index, step in enumerate(run.plan.linux):
        begin = linux.find("%sBEGIN %d\n" % (MARK, index), position)
        if begin < 0:
            break
        body = linux[begin + len("%sBEGIN %d\n" % (MARK, index)) :]
        if step.reboots:
            run.linux.append(LinuxResult(step, body))
            break
        status = re.match(r"([\s\S]*?)%sSTATUS %d (\d+)\n" % (re.escape(MARK), index), body)
        if not status or status.group(1):
            run.linux.append(LinuxResult(step, body))
            break
        stdout, after = between(body, "", "%sSTDERR %d\n" % (MARK, index), status.end())
        stderr, after = between(body, "", "%sEND %d\n" % (MARK, index), after)
        run.linux.append(LinuxResult(step, stdout, stderr, int(status.group(2))))
        position = begin + len("%sBEGIN %d\n" % (MARK, index)) + after


class QemuBoots:
    def __init__(self, work, boot_timeout, log, stall_timeout=qemu.DEFAULT_STALL_TIMEOUT, arch="x64"):
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log
        self.arch = arch
        self.architecture = ARCHITECTURES[arch]
        self.firmware = self.architecture.plain
        self.code = self.firmware.code
        self.vars_template = self.firmware.variables

    def prepare(self, image, vmlinuz, initrd, handler=None):
        """The FAT image with the driver, the kernel, the initramfs and, when
        given, the reference platform's image, and a fresh copy of the
        variable store, kept across the boots."""
        self.nvram = new_store(self.firmware, self.vars_template, os.path.join(self.work, "vars.fd"),
                               self.architecture.disk_device)  # fmt: skip
        self.disk = FatDisk(os.path.join(self.work, "disk.img"), megabytes=64)
        for source, name in ((image, IMAGE_NAME), (vmlinuz, "vmlinuz"), (initrd, "initrd.img")):
            self.disk.copy(source, name)
        if handler is not None:
            self.disk.copy(handler, scenario.HANDLER_NAME)

    def qemu_args(self, number):
        """QEMU's command line for boot number: the firmware, with the Linux
        guest's memory, on the variable store kept across the boots, and
        the boot's clock."""
        return qemu.command_line(self.architecture, self.firmware, self.code, self.nvram, self.disk.path,
                                 rtc=RTC_DAY % (9 + number), memory=self.architecture.linux_memory)  # fmt: skip

    def boot(self, number, plan):
        run = BootRun(number, plan, self.arch)
        script.install(self.disk, startup_script(plan, number, self.arch),
                       os.path.join(self.work, "startup-%d.nsh" % number))  # fmt: skip
        result = qemu.boot(self.qemu_args(number), self.nvram, number, self.log, self.boot_timeout,
                           self.stall_timeout, stop_at_limit=True)  # fmt: skip
        run.seconds = result.seconds
        run.ended_alone = result.ended_alone
        run.serial = result.serial.text()
        with open(os.path.join(self.work, "serial-%d.log" % number), "wb") as handle:
            handle.write(bytes(result.serial.raw))
        limit = "" if run.ended_alone else ", stopped at the time limit"
        self.log("  boot %d: %.1f s%s" % (number, run.seconds, limit))
        cut_linux(cut_shell(run.serial, run), run)
        return run

    def files(self):
        return self.disk.extract(os.path.join(self.work, "files"))
