"""Boots OVMF (x64) or AAVMF (aa64) under QEMU for each BootPlan: the shell
part runs from startup.nsh, the Linux part in Debian's kernel started from
that shell. The serial console is cut into the output of each command line."""

import os
import re
import subprocess
import time

import zel_firmware_tests as fw
from guest import MARK

# loglevel=1 keeps all but the kernel's emergency messages (among them its
# "reboot: Restarting system") off the console; panic=-1 ends a boot whose
# kernel panics at once instead of at the time limit.
KERNEL_LINE = "fs0:\\vmlinuz initrd=\\initrd.img console=ttyS0 rdinit=/sbin/init loglevel=1 panic=-1 zelpart=%d"
# Every boot starts its clock a day after the one before, so that log files
# of the same command in two boots get two names.
RTC_DAY = "2020-12-%02dT15:30:45"
# The kernel's name of the firmware's console (the x64 PC's first serial
# port, the virt board's PL011 UART), and QEMU's machine for the boots: the
# Linux guest wants more memory than the shell alone.
CONSOLES = {"x64": "ttyS0", "aa64": "ttyAMA0"}
MACHINES = {
    "x64": ["-machine", "q35", "-m", "512"],
    # -cpu max would cost some 3 s per boot (pointer authentication).
    "aa64": ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512"],
}


def kernel_line(number, arch="x64"):
    """The shell line that starts the kernel in boot `number`."""
    return (KERNEL_LINE % number).replace("console=" + CONSOLES["x64"], "console=" + CONSOLES[arch])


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
    lines = ["@echo -off", "fs0:", fw.marker("BEGIN", "L"), "load fs0:\\" + fw.IMAGE_NAME, fw.marker("END", "L")]
    for index, command in enumerate(plan.shell):
        lines += [fw.marker("BEGIN", index), command, fw.marker("END", index)]
    if plan.linux:
        lines += [fw.marker("KERNEL"), kernel_line(number, arch)]
    # Also where the kernel did not start: the boot ends either way.
    lines += [fw.marker("DONE"), "reset -s"]
    return lines


def cut_shell(text, run):
    """The shell steps of a boot; returns the text after the last of them."""
    position = 0
    load, position = between(text, fw.printed("BEGIN", "L"), fw.printed("END", "L"), position)
    if load is not None:
        run.steps.append(fw.Step("load fs0:\\" + fw.IMAGE_NAME, load, True))
    for index, command in enumerate(run.plan.shell):
        output, after = between(text, fw.printed("BEGIN", index), fw.printed("END", index), position)
        if output is None:
            break
        ended = text.find(fw.printed("END", index), position) >= 0
        run.steps.append(fw.Step(command, output, ended))
        position = after
    return text[position:]


def cut_linux(text, run):
    """The Linux steps of a boot, from the text after its shell steps."""
    start = text.find(fw.printed("KERNEL"))
    if start < 0 or not run.plan.linux:
        return
    linux = text[start + len(fw.printed("KERNEL")) :]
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
    def __init__(self, work, boot_timeout, log, stall_timeout=fw.DEFAULT_STALL_TIMEOUT, arch="x64"):
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log
        self.arch = arch
        self.firmware = fw.FIRMWARES[arch]
        self.code = fw.first_existing(self.firmware.code)
        self.vars_template = fw.first_existing(self.firmware.variables)

    def prepare(self, image, vmlinuz, initrd):
        """The FAT image with the driver, the kernel and the initramfs, and a
        fresh copy of the variable store, kept across the boots."""
        self.disk = os.path.join(self.work, "disk.img")
        self.nvram = os.path.join(self.work, "vars.fd")
        with open(self.vars_template, "rb") as source, open(self.nvram, "wb") as target:
            target.write(source.read())
        with open(self.disk, "wb") as handle:
            handle.truncate(64 * 1024 * 1024)
        fw.run_tool([fw.tool("mkfs.fat"), "-F", "16", "-n", "ZELFS", self.disk])
        for source, name in ((image, fw.IMAGE_NAME), (vmlinuz, "vmlinuz"), (initrd, "initrd.img")):
            fw.run_tool([fw.tool("mcopy"), "-i", self.disk, source, "::" + name])

    def qemu_args(self, number, machine=None, disk=None):
        """QEMU's command line for boot number: the architecture's machine
        (or machine), the firmware and the variable store kept across the
        boots, the disk (as disk(path) attaches it), the boot's clock."""
        machine = MACHINES[self.arch] if machine is None else machine
        disk = self.firmware.disk if disk is None else disk
        return [fw.tool(self.firmware.qemu)] + machine + [
            "-nographic",
            "-no-reboot",
            "-net", "none",
            "-rtc", "base=" + RTC_DAY % (9 + number),
            "-drive", "if=pflash,format=raw,readonly=on,file=" + self.code,
            "-drive", "if=pflash,format=raw,file=" + self.nvram,
        ] + disk(self.disk)  # fmt: skip

    def boot(self, number, plan):
        run = BootRun(number, plan, self.arch)
        script = os.path.join(self.work, "startup-%d.nsh" % number)
        with open(script, "w", newline="\r\n", encoding="ascii") as handle:
            handle.write("\n".join(startup_script(plan, number, self.arch)) + "\n")
        fw.run_tool([fw.tool("mcopy"), "-o", "-i", self.disk, script, "::startup.nsh"])
        args = self.qemu_args(number)

        def session(process, serial, started):
            deadline = started + self.boot_timeout
            # A key on the serial line skips the shell's 5 s startup.nsh delay.
            if serial.wait_for(r"seconds to skip", min(deadline, started + 120)):
                serial.send(" ")
            try:
                process.wait(max(1.0, deadline - time.monotonic()))
                run.ended_alone = True
            except subprocess.TimeoutExpired:
                run.ended_alone = False

        label = "boot %d" % number
        serial, started = fw.boot_qemu(args, self.nvram, session, self.log, label, self.stall_timeout)
        run.seconds = time.monotonic() - started
        run.serial = serial.text()
        with open(os.path.join(self.work, "serial-%d.log" % number), "wb") as handle:
            handle.write(bytes(serial.raw))
        limit = "" if run.ended_alone else ", stopped at the time limit"
        self.log("  boot %d: %.1f s%s" % (number, run.seconds, limit))
        cut_linux(cut_shell(run.serial, run), run)
        return run

    def files(self):
        out = os.path.join(self.work, "files")
        os.makedirs(out)
        fw.run_tool([fw.tool("mcopy"), "-s", "-n", "-i", self.disk, "::*", out])
        return out
