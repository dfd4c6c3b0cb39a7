"""What the Secure Boot tests boot: Debian's firmware with its test keys
enrolled, a UEFI Shell that starts under enforced Secure Boot, and images
signed with the key that the firmware's db trusts (or tampered with, or
signed with another key).

The shell is a test fixture for the firmware's signature checking, not
something an operator should do. Debian's UEFI Shell (and the one built into
the Secure Boot firmware) refuses to start while Secure Boot is enforced:
since the fix for CVE-2023-48733 it reads the SecureBoot variable at entry
and returns EFI_SECURITY_VIOLATION unless SetupMode is 1, so a shell cannot
be used to get around Secure Boot on a machine that enforces it. To watch
the firmware verify (and refuse) driver images from a shell, the tests take
the shell out of the firmware volume of the firmware built without Secure
Boot (file 7C04A583-9E3E-4F1C-AD65-E05268D0B4D1, with UEFIExtract of
uefitool-cli), rename its one UCS-2 literal L"SecureBoot" to
L"SecureBoo_" in their own copy, so that its check finds no such variable,
sign that copy with the test key and boot it as the removable-media boot
file. The firmware still verifies every image that the shell loads: that is
what the tests show. A production machine keeps the shell refused.

The test key is Debian's snakeoil key (/usr/share/ovmf/PkKek-1-snakeoil.*,
passphrase "snakeoil"), enrolled in PK, KEK and db of the *.snakeoil.fd
variable stores. The passphrase reaches openssl through a pipe (-passin
fd:N), never on a command line that every user can read in /proc; sbsign
cannot be given a passphrase, so the decrypted key is held in a memory file
(memfd) that sbsign reads as /dev/fd/N: no decrypted copy is ever written to
a disk or left behind.
"""

import os
import shutil
import struct
import subprocess

from zelfirmware.machines import ARCHITECTURES, SHELL_FILE_GUID
from zelfirmware.tools import find_tool

EFI_GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
# Debian's test key enrolled in the snakeoil variable stores; another test
# key pair enrolled there can be named in the environment.
SNAKEOIL_KEY = os.environ.get("ZEL_TEST_KEY", "/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = os.environ.get("ZEL_TEST_CERT", "/usr/share/ovmf/PkKek-1-snakeoil.pem")
SNAKEOIL_PASSPHRASE = os.environ.get("ZEL_TEST_KEY_PASSPHRASE", "snakeoil")
SHELL_CHECK = "SecureBoot".encode("utf-16-le") + b"\0\0"
SHELL_CHECK_RENAMED = "SecureBoo_".encode("utf-16-le") + b"\0\0"

# The tools the fixture needs, with their Debian packages.
TOOLS = (("sbsign", "sbsigntool"), ("sbverify", "sbsigntool"), ("openssl", "openssl"), ("UEFIExtract", "uefitool-cli"))


def missing_packages(arch):
    """The packages the fixture needs for arch's Secure Boot firmware."""
    architecture = ARCHITECTURES[arch]
    firmware = architecture.secure_boot
    missing = [package for name, package in TOOLS + ((architecture.qemu, architecture.qemu_package),)
               if find_tool(name) is None]  # fmt: skip
    for path in (firmware.code, firmware.enforced, firmware.setup, firmware.shell_source):
        if not os.path.isfile(path):
            missing.append(architecture.firmware_package)
    for path in (SNAKEOIL_KEY, SNAKEOIL_CERT):
        if not os.path.isfile(path):
            missing.append("ovmf")
    return sorted(set(missing))


def run(args, check=True, pass_fds=()):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, pass_fds=pass_fds)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stdout.decode()[-2000:]))
    return result


class Keys:
    """The test key (decrypted into memory, trusted by the enforced store's
    db) and a throwaway key that no store trusts."""

    def __init__(self, work):
        self.cert = SNAKEOIL_CERT
        passphrase_read, passphrase_write = os.pipe()
        try:
            os.write(passphrase_write, SNAKEOIL_PASSPHRASE.encode() + b"\n")
            os.close(passphrase_write)
            decrypted = subprocess.run(["openssl", "pkey", "-passin", "fd:%d" % passphrase_read, "-in", SNAKEOIL_KEY],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                                       pass_fds=(passphrase_read,))  # fmt: skip
        finally:
            os.close(passphrase_read)
        if decrypted.returncode != 0:
            raise RuntimeError("openssl pkey -in %s failed (%d): %s" % (SNAKEOIL_KEY, decrypted.returncode,
                                                                       decrypted.stderr.decode()[-2000:]))
        self.key_fd = os.memfd_create("zel-test-key", os.MFD_CLOEXEC)
        os.write(self.key_fd, decrypted.stdout)
        self.key = "/dev/fd/%d" % self.key_fd
        old = os.umask(0o077)
        try:
            self.other_key = os.path.join(work, "other.key")
            self.other_cert = os.path.join(work, "other.pem")
            run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                 "-subj", "/CN=ZelShellCommands test key that no db holds",
                 "-keyout", self.other_key, "-out", self.other_cert])  # fmt: skip
        finally:
            os.umask(old)

    def sign(self, source, target, other=False):
        key, cert = (self.other_key, self.other_cert) if other else (self.key, self.cert)
        run(["sbsign", "--key", key, "--cert", cert, "--output", target, source], pass_fds=(self.key_fd,))
        return target

    def verifies(self, path):
        return run(["sbverify", "--cert", self.cert, path], check=False).returncode == 0


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def shell(arch, keys, work):
    """The signed shell copy (see the module's comment); returns its path."""
    platform = ARCHITECTURES[arch].secure_boot
    extracted = os.path.join(work, "shell-extract")
    shutil.rmtree(extracted, ignore_errors=True)
    # The return value is a bit mask of the GUIDs not found; its warnings
    # about other parts of the volume are no concern here.
    result = run(["UEFIExtract", platform.shell_source, SHELL_FILE_GUID, "-o", extracted, "-m", "body", "-t", "10"],
                 check=False)  # fmt: skip
    body = os.path.join(extracted, "body.bin")
    if result.returncode != 0 or not os.path.isfile(body):
        raise RuntimeError("UEFIExtract found no shell in %s: %s" % (platform.shell_source, result.stdout.decode()))
    data = read(body)
    if data[:2] != b"MZ" or data.count(SHELL_CHECK) != 1:
        raise RuntimeError("the shell from %s is not a PE image with one L\"SecureBoot\"" % platform.shell_source)
    unsigned = write(os.path.join(work, "shell-unsigned.efi"), data.replace(SHELL_CHECK, SHELL_CHECK_RENAMED))
    return keys.sign(unsigned, os.path.join(work, platform.boot_file))


def text_section(data):
    """(file offset, size in the file, size in memory) of the image's .text
    section."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    for index in range(count):
        header = table + 40 * index
        if data[header : header + 8].rstrip(b"\0") == b".text":
            virtual_size = struct.unpack_from("<I", data, header + 8)[0]
            size, offset = struct.unpack_from("<II", data, header + 16)
            return offset, size, virtual_size
    raise RuntimeError("no .text section")


def driver_images(image, keys, work):
    """The four driver images the tests load, as {name on FS0: -> path}:
    signed with the test key, unsigned, signed and then one byte of .text
    flipped, and signed with a key not in db. Checks first that sbverify
    sees each as what it is meant to be."""
    signed = keys.sign(image, os.path.join(work, "signed.efi"))
    data = bytearray(read(signed))
    # The last byte of .text in the file: the image hash covers it, and when
    # the code ends before the section's file alignment (it does in both
    # images: the linker pads .text to 512 bytes) the byte is padding, so
    # the control boot that loads this copy without Secure Boot runs no
    # altered instruction.
    offset, size, _ = text_section(data)
    data[offset + size - 1] ^= 0x01
    tampered = write(os.path.join(work, "tampered.efi"), data)
    other = keys.sign(image, os.path.join(work, "other-key.efi"), other=True)
    for path, good in ((signed, True), (image, False), (tampered, False), (other, False)):
        if keys.verifies(path) != good:
            raise RuntimeError("sbverify %s %s" % ("refuses" if good else "accepts", path))
    return {"ZelShellCommands.efi": signed, "Unsigned.efi": image, "Tampered.efi": tampered, "OtherKey.efi": other}
