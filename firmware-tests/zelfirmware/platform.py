"""The reference platform in real firmware: a machine with the driver and
ZelPlatform.efi on its disk, the handler installed as a driver load option
(Driver0000 in DriverOrder, which OVMF's and AAVMF's boot managers load at
every boot before any boot option), optionally a TPM 2.0 from swtpm and
enforced Secure Boot with signed images. ./run-firmware.sh and the platform
tests boot it.

A machine keeps its variable store, TPM state and disk in one directory.
Every launch begins by (re)writing the load option and the profile
variable, into the store file itself (or, where that cannot be, in a setup
boot); what the handler does happens in the boots after it.
QEMU runs with -no-reboot for unattended runs (each reset ends a boot and
the next boot runs the rest of the script) and without it at a person's
terminal (resets reboot in place)."""

import os
import shutil
import struct
import subprocess
import time
import uuid

from zelfirmware import qemu, script, varstore
from zelfirmware.disk import FatDisk
from zelfirmware.machines import ARCHITECTURES, new_store
from zelfirmware.script import IMAGE_NAME
from zelfirmware.tools import find_tool

HANDLER_NAME = "ZelPlatform.efi"
HANDLER_IMAGES = {"x64": "ZelPlatform.efi", "aa64": "ZelPlatformAA64.efi"}
PLATFORM_GUID = "6A1E3F55-2C7B-4E0D-9B84-5D2F7C1A0E93"
REQUEST_GUID = "2A8EC022-11D0-43BB-A718-F0082239D8D0"
# QEMU's TPM device per architecture.
TPM_DEVICES = {"x64": "tpm-tis", "aa64": "tpm-tis-device"}
TPM_TOOLS = (("swtpm", "swtpm"), ("swtpm_ioctl", "swtpm-tools"))
MAX_BOOTS = 16


HANDLER_DESCRIPTION = "ZelPlatform reference platform"


def setup_lines(profile):
    """The setup boot's commands: the handler as Driver0000 and its
    profile (absent: the compiled-in default)."""
    lines = ["bcfg driver rm 0", 'bcfg driver add 0 fs0:\\%s "%s"' % (HANDLER_NAME, HANDLER_DESCRIPTION)]
    if profile and profile != "default":
        lines.append("setvar ZelPlatformProfile -guid %s -nv -bs =%s" % (PLATFORM_GUID, profile.encode().hex().upper()))
    else:
        lines.append("setvar ZelPlatformProfile -guid %s -nv -bs =" % PLATFORM_GUID)
    return lines


class Tpm:
    """swtpm on a state directory kept across boots; it ends with QEMU and is
    started again for each boot."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.socket = os.path.join(directory, "swtpm.sock")
        self.process = None

    def start(self):
        if os.path.exists(self.socket):
            os.remove(self.socket)
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + self.directory,
             "--ctrl", "type=unixio,path=" + self.socket, "--log", "file=" + os.path.join(self.directory, "swtpm.log")],
            stdin=subprocess.DEVNULL)  # fmt: skip
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("swtpm did not start (see %s/swtpm.log)" % self.directory)
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def qemu_args(self, arch):
        return ["-chardev", "socket,id=chrtpm,path=" + self.socket, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "%s,tpmdev=tpm0" % TPM_DEVICES[arch]]  # fmt: skip


def kvm_usable(arch):
    """KVM for a guest of the host's own architecture, where /dev/kvm opens."""
    host = {"x86_64": "x64", "aarch64": "aa64"}.get(os.uname().machine)
    return host == arch and os.access("/dev/kvm", os.R_OK | os.W_OK) and not qemu.Kvm.failed


def missing_packages(arch, tpm=False, secure_boot=False):
    from zelfirmware import machines, secure_boot as sb

    missing = machines.missing_packages(arch)
    if tpm:
        missing += [package for name, package in TPM_TOOLS if find_tool(name) is None]
    if secure_boot:
        missing += sb.missing_packages(arch)
    return sorted(set(missing))


class Machine:
    """One machine of arch in directory work: disk.img (FS0:), vars.fd,
    tpm/ and the images it boots from image_dir."""

    def __init__(self, arch, image_dir, work, profile="default", tpm=False, secure_boot=False, log=print,
                 handler=True, accelerate=False, sign_handler=True):  # fmt: skip
        self.arch_name = arch
        self.arch = ARCHITECTURES[arch]
        self.work = work
        self.profile = profile
        self.log = log
        self.handler = handler
        self.accelerate = accelerate  # the launcher's boots may use KVM; the tests' stay on TCG
        self.extra_args = []  # further QEMU options of every boot
        os.makedirs(work, exist_ok=True)
        self.secure_boot = secure_boot
        self.firmware = self.arch.secure_boot if secure_boot else self.arch.plain
        self.code = self.firmware.code
        self.nvram = os.path.join(work, "vars.fd")
        if not os.path.isfile(self.nvram):
            template = self.firmware.enforced if secure_boot else self.firmware.variables
            new_store(self.firmware, template, self.nvram, self.arch.disk_device)
        self.tpm = Tpm(os.path.join(work, "tpm")) if tpm else None
        # False: the boots leave the TPM out (its state is kept for later ones).
        self.tpm_attached = True
        self.disk = FatDisk(os.path.join(work, "disk.img"))
        driver = os.path.join(image_dir, self.arch.images["release"])
        platform = os.path.join(image_dir, HANDLER_IMAGES[arch])
        for path in (driver, platform):
            if not os.path.isfile(path):
                raise RuntimeError("%s not found: build the images first" % path)
        if secure_boot:
            from zelfirmware import secure_boot as sb

            keys = sb.Keys(work)
            signed = os.path.join(work, "signed")
            os.makedirs(signed, exist_ok=True)
            driver = keys.sign(driver, os.path.join(signed, IMAGE_NAME))
            if sign_handler:
                platform = keys.sign(platform, os.path.join(signed, HANDLER_NAME))
            self.disk.mkdir("EFI/BOOT")
            self.disk.copy(sb.shell(arch, keys, work), "EFI/BOOT/" + self.firmware.boot_file)
        self.disk.copy(driver, IMAGE_NAME)
        self.disk.copy(platform, HANDLER_NAME)
        self.boots = 0

    def qemu_args(self, reboot=False, accelerate=False):
        # The host's clock: every boot of a fixed clock would start at the same
        # second, and the log files of two boots could get the same name.
        args = qemu.command_line(self.arch, self.firmware, self.code, self.nvram, self.disk.path, rtc="utc")
        if reboot:
            args.remove("-no-reboot")
        if accelerate and kvm_usable(self.arch_name) and not self.secure_boot:
            args += qemu.ACCELERATED
        if self.tpm is not None and self.tpm_attached:
            args += self.tpm.qemu_args(self.arch_name)
        return args + self.extra_args

    def _startup(self, lines, name):
        script.install(self.disk, lines, os.path.join(self.work, name))

    def boot(self, lines, echo=None, timeout=qemu.DEFAULT_BOOT_TIMEOUT):
        """One unattended boot of the startup.nsh lines (with -no-reboot: a
        reset ends it); returns the console text, escapes removed. echo(bytes)
        sees the serial output as it arrives."""
        self.boots += 1
        self._startup(lines, "startup-%d.nsh" % self.boots)
        tpm = self.tpm if self.tpm_attached else None
        if tpm is not None:
            tpm.start()
        # How much of which attempt's console has been echoed: an attempt
        # that starts again (a stall, KVM failing) has a console of its own.
        shown = [None, 0]

        def typing(serial, deadline):
            if echo is None:
                return
            if shown[0] is not serial:
                shown[:] = [serial, 0]
            while (serial.process.poll() is None and qemu.CLOCK.now() < deadline) or shown[1] < len(serial.raw):
                with serial.lock:
                    chunk = bytes(serial.raw[shown[1] :])
                shown[1] += len(chunk)
                if chunk:
                    echo(chunk)
                time.sleep(0.05)

        try:
            result = qemu.boot(self.qemu_args(accelerate=self.accelerate), self.nvram, self.boots, self.log, timeout,
                               qemu.DEFAULT_STALL_TIMEOUT, typing=typing)  # fmt: skip
        finally:
            if tpm is not None:
                tpm.stop()
        with open(os.path.join(self.work, "serial-%d.log" % self.boots), "wb") as handle:
            handle.write(bytes(result.serial.raw))
        return result.serial.text(), result.seconds

    def setup(self, echo=None):
        """Installs the handler's load option (or removes it for a machine
        without the handler) and the profile: in the store file where it
        can, else with a setup boot."""
        if self._setup_store():
            return ""
        lines = ["@echo -off", "fs0:"]
        lines += setup_lines(self.profile) if self.handler else ["bcfg driver rm 0"]
        text, _ = self.boot(lines + ["reset -s"], echo)
        return text

    def _setup_store(self):
        """What the setup boot's lines do, written into the store file;
        False where the store cannot be written here."""
        if self.arch.disk_device is None:
            return False
        try:
            store = varstore.VariableStore(self.nvram)
            order = store.get("DriverOrder") or b""
            # bcfg driver rm 0: the first option in DriverOrder goes.
            numbers = list(struct.unpack("<%dH" % (len(order) // 2), order[: len(order) // 2 * 2]))[1:]
            if len(order) >= 2:
                store.set("Driver%04X" % struct.unpack_from("<H", order)[0], None)
            if self.handler:
                path = varstore.file_path(self.arch.disk_device, "\\" + HANDLER_NAME)
                store.set("Driver0000", varstore.load_option(HANDLER_DESCRIPTION, path))
                numbers = [0] + [n for n in numbers if n != 0]
                # setvar with no data: the profile variable deleted.
                profile = self.profile.encode() if self.profile and self.profile != "default" else None
                store.set("ZelPlatformProfile", profile, uuid.UUID(PLATFORM_GUID), varstore.ATTRIBUTES_NV_BS)
            store.set("DriverOrder", struct.pack("<%dH" % len(numbers), *numbers))
            store.save()
        except varstore.StoreError as error:
            self.log("  %s; a setup boot writes the load option" % error)
            return False
        return True

    def run_script(self, commands, echo=None, load=True):
        """Runs the command lines over as many boots as their resets take
        (a boot in which the handler resets before the shell runs nothing);
        returns [(command, output, ended)] and the boots' seconds."""
        steps = []
        seconds = []
        index = 0
        idle = 0
        first_boot = self.boots
        while index < len(commands):
            if self.boots - first_boot >= MAX_BOOTS:
                raise RuntimeError("more than %d boots: the script does not finish" % MAX_BOOTS)
            lines = script.opening(load)
            for offset, command in enumerate(commands[index:]):
                lines += script.bracketed(index + offset, command)
            text, took = self.boot(lines + script.closing(), echo)
            seconds.append(took)
            started = 0
            for offset in range(index, len(commands)):
                output = script.between(text, offset)
                if output is None:
                    break
                ended = script.ended(text, offset)
                steps.append((commands[offset], output, ended))
                started += 1
                if not ended:
                    break
            if started == 0:
                idle += 1
                if idle > 1:
                    raise RuntimeError("two boots in a row ran no command:\n" + text[-3000:])
            else:
                idle = 0
            index += started
        return steps, seconds

    def interactive(self):
        """A boot at the user's terminal: the serial console on stdin and
        stdout (QEMU's Ctrl-A X quits), resets reboot in place; the
        startup.nsh loads the driver and leaves the user at FS0:\\>."""
        self._startup(["fs0:", "load fs0:\\" + IMAGE_NAME], "startup-interactive.nsh")
        if self.tpm is not None:
            self.tpm.start()
        try:
            process = subprocess.Popen(self.qemu_args(reboot=True, accelerate=self.accelerate))
            while True:
                try:
                    return process.wait()
                except KeyboardInterrupt:
                    # Ctrl-C belongs to the guest's console: QEMU gets it on
                    # its terminal; only QEMU ending ends this.
                    continue
        finally:
            if self.tpm is not None:
                self.tpm.stop()

    def copy_logs(self, target):
        """The files of FS0: that a run left (ZelConfig's *.Log files), copied
        to target; returns their names."""
        extracted = os.path.join(self.work, "files")
        shutil.rmtree(extracted, ignore_errors=True)
        self.disk.extract(extracted)
        os.makedirs(target, exist_ok=True)
        names = []
        for name in sorted(os.listdir(extracted)):
            if name.lower().endswith(".log"):
                shutil.copyfile(os.path.join(extracted, name), os.path.join(target, name))
                names.append(name)
        return names
