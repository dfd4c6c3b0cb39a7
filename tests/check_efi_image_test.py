#!/usr/bin/env python3
"""The image header check accepts the built images and rejects each bad
header: a copy of a built image with one field patched must fail with
exactly that field's error line.

  check_efi_image_test.py IMAGE.efi:MACHINE...
"""

import contextlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import types
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check-efi-image.py")
IMAGES = []  # (path, machine), from the command line
CHECKER_MODULE = []  # the checker, loaded once


def pe_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0]


def optional_offset(data):
    return pe_offset(data) + 24


def section_offset(data, name):
    coff = pe_offset(data) + 4
    count, optional_size = struct.unpack_from("<H", data, coff + 2)[0], struct.unpack_from("<H", data, coff + 16)[0]
    table = coff + 20 + optional_size
    for index in range(count):
        header = table + 40 * index
        if data[header : header + 8].rstrip(b"\0") == name:
            return header
    raise AssertionError("no section %r" % name)


def patch(fmt, where, value):
    def apply(data):
        offset = where(data)
        struct.pack_into(fmt, data, offset, value(struct.unpack_from(fmt, data, offset)[0]))
        return data

    return apply


def truncate(where):
    return lambda data: data[: where(data)]


# Each bad header: how to make it from a good image (per machine), and the
# error line it must give after "IMAGE: ERROR: " (per machine and good image).
OTHER_MACHINE = {"x64": 0xAA64, "arm64": 0x8664}
WANT_MACHINE = {"x64": "0x8664 (x64)", "arm64": "0xAA64 (arm64)"}
CASES = [
    ("application subsystem", lambda m: patch("<H", lambda d: optional_offset(d) + 68, lambda v: 10),
     lambda m, d: "subsystem 10, want 11 (EFI boot-service driver)"),
    ("runtime driver subsystem", lambda m: patch("<H", lambda d: optional_offset(d) + 68, lambda v: 12),
     lambda m, d: "subsystem 12, want 11 (EFI boot-service driver)"),
    ("other machine", lambda m: patch("<H", lambda d: pe_offset(d) + 4, lambda v: OTHER_MACHINE[m]),
     lambda m, d: "machine type 0x%04X, want %s" % (OTHER_MACHINE[m], WANT_MACHINE[m])),
    ("NX flag cleared", lambda m: patch("<H", lambda d: optional_offset(d) + 70, lambda v: v & ~0x0100),
     lambda m, d: "not NX-compatible (DllCharacteristics lacks 0x0100)"),
    ("relocation directory empty", lambda m: patch("<I", lambda d: optional_offset(d) + 112 + 8 * 5 + 4, lambda v: 0),
     lambda m, d: "no base relocations"),
    ("relocations stripped flag", lambda m: patch("<H", lambda d: pe_offset(d) + 22, lambda v: v | 0x0001),
     lambda m, d: "no base relocations"),
    ("import directory", lambda m: patch("<I", lambda d: optional_offset(d) + 112 + 8 * 1 + 4, lambda v: 20),
     lambda m, d: "imports present"),
    ("delay-load imports", lambda m: patch("<I", lambda d: optional_offset(d) + 112 + 8 * 13 + 4, lambda v: 32),
     lambda m, d: "delay-load imports present"),
    ("writable code", lambda m: patch("<I", lambda d: section_offset(d, b".text") + 36, lambda v: v | 0x80000000),
     lambda m, d: "section .text is both writable and executable"),
    ("executable data", lambda m: patch("<I", lambda d: section_offset(d, b".data") + 36, lambda v: v | 0x20000000),
     lambda m, d: "section .data is both writable and executable"),
    # Outside input: claimed offsets past the end are reported, not followed.
    ("truncated in the section table", lambda m: truncate(lambda d: section_offset(d, b".data") + 20),
     lambda m, d: "header field at offset 0x%X lies beyond the end of the file" % (section_offset(d, b".data") + 36)),
    ("PE offset past the end", lambda m: patch("<I", lambda d: 0x3C, lambda v: 0x7FFFFFF0),
     lambda m, d: "header field at offset 0x7FFFFFF0 lies beyond the end of the file"),
]  # fmt: skip


def run_checker(path, machine, *flags):
    """The checker as a command: its exit status and its whole output."""
    result = subprocess.run([sys.executable, CHECKER, "--machine", machine, *flags, path], stdout=subprocess.PIPE,
                            timeout=60)  # fmt: skip
    return result.returncode, result.stdout.decode()


def load_checker():
    """The checker as a module, compiled here: no bytecode is written next to
    it (the source tree may be packed by a test running beside this one)."""
    module = types.ModuleType("check_efi_image")
    module.__file__ = CHECKER
    with open(CHECKER, encoding="utf-8") as handle:
        exec(compile(handle.read(), CHECKER, "exec"), module.__dict__)
    return module


def check_in_process(path, machine, *flags):
    """The checker's main() on the same arguments, in this process: what the
    command returns and prints, without starting Python once per bad copy
    (there are a hundred of them). The command itself is run on the built
    images and on one bad copy of each machine's."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        status = CHECKER_MODULE[0].main(["--machine", machine, *flags, path])
    return status, output.getvalue()


def with_certificates(data, length=24, revision=0x0200, kind=0x0002, pad=b"", claimed=None):
    """The image with a certificate table appended as sbsign lays it out (8-byte
    aligned, one WIN_CERTIFICATE), from the given entry fields; `pad` follows
    the table, and `claimed` overrides the size the directory claims."""
    data = bytearray(data) + b"\0" * (-len(data) % 8)
    offset = len(data)
    entry = struct.pack("<IHH", length, revision, kind) + b"\x30" * 16
    data += entry + pad
    struct.pack_into("<II", data, optional_offset(data) + 112 + 8 * 4, offset, claimed or len(entry))
    return data, offset


# Certificate tables: (case, make(good) -> (image, table offset), flags, error or None).
CERTIFICATE_CASES = [
    ("well-formed table", lambda d: with_certificates(d), ["--signed"], None),
    ("well-formed table, --signed not asked", lambda d: with_certificates(d), [], None),
    ("unsigned image with --signed", lambda d: (d, 0), ["--signed"],
     lambda o: "no certificate table (the image is not signed)"),
    ("other revision", lambda d: with_certificates(d, revision=0x0100), [],
     lambda o: "certificate entry at 0x%X: revision 0x0100, want 0x0200" % o),
    ("other type", lambda d: with_certificates(d, kind=0x0EF1), [],
     lambda o: "certificate entry at 0x%X: type 0x0EF1, want 0x0002 (PKCS signed data)" % o),
    ("entry longer than the table", lambda d: with_certificates(d, length=0x1000), [],
     lambda o: "certificate entry at 0x%X: length 0x1000 outside the table" % o),
    ("table not at the end", lambda d: with_certificates(d, pad=b"\0" * 8), [],
     lambda o: "certificate table 0x%X+0x18 does not end the file (0x%X bytes)" % (o, o + 32)),
    ("size past the end", lambda d: with_certificates(d, claimed=0x7FFFFF00), [],
     lambda o: "certificate table 0x%X+0x7FFFFF00 does not end the file (0x%X bytes)" % (o, o + 24)),
]  # fmt: skip


class CheckEfiImageTest(unittest.TestCase):
    def test_built_images_pass(self):
        for path, machine in IMAGES:
            with self.subTest(image=os.path.basename(path)):
                self.assertEqual(run_checker(path, machine), (0, ""))

    def test_each_bad_header_is_rejected_with_its_reason(self):
        with tempfile.TemporaryDirectory() as work:
            commands = set()
            for path, machine in IMAGES:
                with open(path, "rb") as handle:
                    good = handle.read()
                for name, make, reason in CASES:
                    with self.subTest(image=os.path.basename(path), case=name):
                        bad = make(machine)(bytearray(good))
                        copy = os.path.join(work, "bad.efi")
                        with open(copy, "wb") as handle:
                            handle.write(bad)
                        want = (1, "%s: ERROR: %s\n" % (copy, reason(machine, good)))
                        self.assertEqual(check_in_process(copy, machine), want)
                        if machine not in commands:
                            commands.add(machine)
                            self.assertEqual(run_checker(copy, machine), want)

    def test_certificate_tables(self):
        with tempfile.TemporaryDirectory() as work:
            for path, machine in IMAGES:
                with open(path, "rb") as handle:
                    good = handle.read()
                for name, make, flags, reason in CERTIFICATE_CASES:
                    with self.subTest(image=os.path.basename(path), case=name):
                        image, offset = make(bytearray(good))
                        copy = os.path.join(work, "signed.efi")
                        with open(copy, "wb") as handle:
                            handle.write(image)
                        want = (0, "") if reason is None else (1, "%s: ERROR: %s\n" % (copy, reason(offset)))
                        self.assertEqual(check_in_process(copy, machine, *flags), want)


if __name__ == "__main__":
    for argument in sys.argv[1:]:
        path, _, machine = argument.rpartition(":")
        IMAGES.append((path, machine))
    if not IMAGES:
        sys.exit("usage: check_efi_image_test.py IMAGE.efi:MACHINE...")
    CHECKER_MODULE.append(load_checker())
    unittest.main(argv=sys.argv[:1], verbosity=2)
