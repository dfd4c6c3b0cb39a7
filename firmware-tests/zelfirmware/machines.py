"""The machines the tests boot, one table per architecture: QEMU and its
Debian package, the driver images, how the disk is attached, the debug
channel, the plain firmware, its Secure Boot build, and what the Linux
guest needs (memory, the kernel's name of the console)."""

import os
import shutil
import struct

from zelfirmware import varstore
from zelfirmware.disk import TOOLS
from zelfirmware.tools import find_tool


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
    """The firmware without Secure Boot: its code and variable store (the
    first of the candidates that exists), QEMU's machine for it, and the
    volume that holds its shell (the harness boots that shell without its
    startup delay)."""

    def __init__(self, name, code, variables, machine, memory, shell_volume=None, formatted_store=None):
        self.name = name
        self.code_candidates = code
        self.variables_candidates = variables
        self.machine = machine
        self.memory = memory
        self.shell_volume = shell_volume
        # A formatted store of the same firmware whose variables can be
        # erased, where the firmware's own comes unformatted.
        self.formatted_store = formatted_store

    @property
    def code(self):
        return first_existing(self.code_candidates)

    @property
    def variables(self):
        return first_existing(self.variables_candidates)


class SecureBootFirmware:
    """The Secure Boot build: its code, the variable store with the test
    keys enrolled (Secure Boot enforced) and the one without keys (setup
    mode: nothing is verified), the firmware whose shell the fixture takes,
    the removable-media boot file name, and QEMU's machine."""

    def __init__(self, code, enforced, setup, shell_source, boot_file, machine, memory, formatted_store=None):
        self.code = code
        self.enforced = enforced
        self.setup = setup
        self.shell_source = shell_source
        self.boot_file = boot_file
        self.machine = machine
        self.memory = memory
        self.formatted_store = formatted_store  # as Firmware's


# The UEFI Shell's file in the firmware's volumes.
SHELL_FILE_GUID = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"


class Architecture:
    def __init__(self, name, qemu, qemu_package, firmware_package, images, disk, debug_channel, plain, secure_boot,
                 linux_memory, console, disk_device=None):  # fmt: skip
        self.name = name
        self.qemu = qemu
        self.qemu_package = qemu_package
        self.firmware_package = firmware_package
        # The driver images by kind; on FS0: each is ZelShellCommands.efi, so
        # that the scenarios and their expected texts are the same.
        self.images = images
        self.disk = disk  # the QEMU options that attach a disk file
        self.debug_channel = debug_channel
        self.plain = plain
        self.secure_boot = secure_boot
        self.linux_memory = linux_memory  # the Linux guest wants more than the shell alone
        self.console = console  # the kernel's name of the firmware's console
        # The device path nodes of the disk (FS0:) as the firmware names it,
        # where the harness writes load options for files on it itself.
        self.disk_device = disk_device


ARCHITECTURES = {
    "x64": Architecture(
        name="x64",
        qemu="qemu-system-x86_64",
        qemu_package="qemu-system-x86",
        firmware_package="ovmf",
        images={"release": "ZelShellCommands.efi", "debug": "ZelShellCommandsDebug.efi"},
        disk=lambda path: ["-drive", "file=" + path + ",format=raw,media=disk"],
        debug_channel=DebugPort(),
        plain=Firmware(
            name="OVMF",
            code=["/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd"],
            variables=["/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd"],
            # No display: the console is the serial line, and the text that
            # OVMF would also draw on a VGA frame buffer under TCG costs more
            # than the rest of an output-heavy boot (the soak: 23 s of CPU
            # with one, 11 s without).
            machine=["-machine", "q35", "-vga", "none"],
            # The shell and the driver need far less; OVMF's start under TCG
            # costs about half a second more with 256 MB.
            memory=128,
            shell_volume="7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1",
        ),
        # OVMF's Secure Boot build keeps the variable store in SMM: the
        # machine needs SMM, a secure flash, and S3 off.
        secure_boot=SecureBootFirmware(
            code="/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
            enforced="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
            setup="/usr/share/OVMF/OVMF_VARS_4M.fd",
            shell_source="/usr/share/OVMF/OVMF_CODE_4M.fd",
            boot_file="BOOTX64.EFI",
            machine=["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
                     "-global", "ICH9-LPC.disable_s3=1", "-vga", "none"],  # fmt: skip
            memory=128,
        ),
        linux_memory=256,
        console="ttyS0",
        # PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0): the q35 AHCI
        # controller's first port, with or without SMM.
        disk_device=bytes.fromhex("02010c00d041030a00000000" "01010600021f" "03120a000000ffff0000"),
    ),
    "aa64": Architecture(
        name="aa64",
        qemu="qemu-system-aarch64",
        qemu_package="qemu-system-arm",
        firmware_package="qemu-efi-aarch64",
        images={"release": "ZelShellCommandsAA64.efi", "debug": "ZelShellCommandsAA64Debug.efi"},
        disk=lambda path: ["-drive", "if=virtio,file=" + path + ",format=raw"],
        debug_channel=TraceBuffer(),
        # -cpu max would cost some 3 s per boot (pointer authentication).
        plain=Firmware(
            name="AAVMF",
            code=["/usr/share/AAVMF/AAVMF_CODE.fd"],
            variables=["/usr/share/AAVMF/AAVMF_VARS.fd"],
            machine=["-machine", "virt", "-cpu", "cortex-a57"],
            memory=512,
            shell_volume="64074AFE-340A-4BE6-94BA-91B5B4D0F71E",
            # The same firmware's (AAVMF_CODE.snakeoil.fd is AAVMF_CODE.fd).
            formatted_store="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
        ),
        secure_boot=SecureBootFirmware(
            code="/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd",
            enforced="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
            setup="/usr/share/AAVMF/AAVMF_VARS.fd",
            shell_source="/usr/share/AAVMF/AAVMF_CODE.fd",
            boot_file="BOOTAA64.EFI",
            machine=["-machine", "virt", "-cpu", "cortex-a57"],
            memory=512,
            formatted_store="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
        ),
        linux_memory=512,
        console="ttyAMA0",
        # PciRoot(0x0)/Pci(0x1,0x0): the virtio disk in the virt board's
        # first PCI slot (further PCI devices come after it).
        disk_device=bytes.fromhex("02010c00d041030a00000000" "010106000001"),
    ),
}


def new_store(firmware, template, target, disk_device=None):
    """A fresh copy of the variable store template at target, formatted (a
    blank template: the firmware's formatted store, erased), in which
    the boot manager starts the first boot option at once; where the
    firmware's shell is known, that is the shell without its startup delay.
    A Secure Boot firmware has no shell of its own: given the device path
    of the disk (disk_device) that holds the signed shell as its removable
    media boot file, that file is the shell started without the delay.
    A store that cannot be had formatted stays a plain copy."""
    volume = getattr(firmware, "shell_volume", None)
    try:
        try:
            store = varstore.VariableStore(template)
        except varstore.StoreError:
            if firmware.formatted_store is None or not varstore.blank(template):
                raise
            store = varstore.VariableStore(firmware.formatted_store)
            store.erase()
        varstore.set_timeout(store, 0)
        if volume is not None:
            varstore.add_quick_shell(store, volume, SHELL_FILE_GUID)
        elif disk_device is not None and getattr(firmware, "boot_file", None):
            varstore.add_shell_option(store, varstore.file_path(disk_device, "\\EFI\\BOOT\\" + firmware.boot_file))
        store.save(target)
    except (varstore.StoreError, OSError):
        shutil.copyfile(template, target)
    return target


def first_existing(paths):
    for path in paths:
        if os.path.isfile(path):
            return path
    return None


def missing_packages(arch, tools=()):
    """The Debian packages to install before booting arch's plain firmware
    with the disk tools (tools: further (tool, package) pairs)."""
    architecture = ARCHITECTURES[arch]
    missing = [
        package for name, package in ((architecture.qemu, architecture.qemu_package),) + TOOLS + tuple(tools)
        if find_tool(name) is None
    ]  # fmt: skip
    if architecture.plain.code is None or architecture.plain.variables is None:
        missing.append(architecture.firmware_package)
    return sorted(set(missing))
