#!/usr/bin/env python3
"""Checks the PE32+ headers of a driver image before anyone loads it.

  check-efi-image.py --machine x64|arm64 [--signed] IMAGE.efi

An image passes when it is a PE32+ image for the given machine with the EFI
boot-service driver subsystem, carries base relocations (the firmware loads
it at any address), imports nothing (there is no loader to resolve imports),
is marked NX-compatible, and has no section that is both writable and
executable. A certificate table (an Authenticode signature, as sbsign
appends it) must be well formed: 8-byte aligned at the end of the file,
made of WIN_CERTIFICATE entries of revision 2.0 and type PKCS signed data
that fill it exactly. --signed requires one (a signed image); the signature
itself is checked by sbverify against the signer's certificate. Each failed check prints one line "IMAGE: ERROR: ..."; the exit
status is 0 when all pass, 1 when one failed, 2 on wrong usage.

The file is outside input: every field is read through bounds checks, and a
truncated or malformed header is reported, never a traceback.
"""

import argparse
import struct
import sys

MACHINES = {"x64": 0x8664, "arm64": 0xAA64}
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
FILE_RELOCS_STRIPPED = 0x0001
DLL_NX_COMPAT = 0x0100
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
# Data directory indexes.
DIR_IMPORT = 1
DIR_SECURITY = 4
DIR_BASERELOC = 5
DIR_DELAY_IMPORT = 13

# Offsets in the PE32+ optional header.
OPT_MAGIC = 0
OPT_SUBSYSTEM = 68
OPT_DLL_CHARACTERISTICS = 70
OPT_NUMBER_OF_RVA_AND_SIZES = 108
OPT_DATA_DIRECTORIES = 112
SECTION_HEADER_SIZE = 40
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
WIN_CERTIFICATE_HEADER_SIZE = 8


class Malformed(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data

    def read(self, offset, fmt):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise Malformed("header field at offset 0x%X lies beyond the end of the file" % offset)
        return struct.unpack_from(fmt, self.data, offset)[0]


def certificate_errors(image, offset, size):
    """The faults of the certificate table at file offset `offset`, `size`
    bytes long (the security directory holds a file offset, not an RVA)."""
    if offset % 8:
        return ["certificate table at 0x%X is not 8-byte aligned" % offset]
    if offset + size != len(image.data):
        return ["certificate table 0x%X+0x%X does not end the file (0x%X bytes)" % (offset, size, len(image.data))]
    errors = []
    position = offset
    while position < offset + size:
        length = image.read(position, "<I")
        revision = image.read(position + 4, "<H")
        kind = image.read(position + 6, "<H")
        if length <= WIN_CERTIFICATE_HEADER_SIZE or position + length > offset + size:
            return errors + ["certificate entry at 0x%X: length 0x%X outside the table" % (position, length)]
        if revision != WIN_CERT_REVISION_2_0:
            errors.append("certificate entry at 0x%X: revision 0x%04X, want 0x0200" % (position, revision))
        if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            errors.append("certificate entry at 0x%X: type 0x%04X, want 0x0002 (PKCS signed data)" % (position, kind))
        position += (length + 7) & ~7
    return errors


def check(data, machine, signed=False):
    """Returns the list of failed checks (empty when the image passes)."""
    image = Image(data)
    errors = []
    try:
        if image.read(0, "<H") != 0x5A4D:
            return ["no MZ signature"]
        pe = image.read(0x3C, "<I")
        if image.read(pe, "<I") != 0x00004550:
            return ["no PE signature at offset 0x%X" % pe]
        coff = pe + 4
        found_machine = image.read(coff, "<H")
        sections = image.read(coff + 2, "<H")
        optional_size = image.read(coff + 16, "<H")
        characteristics = image.read(coff + 18, "<H")
        optional = coff + 20
        if image.read(optional + OPT_MAGIC, "<H") != PE32_PLUS_MAGIC:
            return ["not a PE32+ image"]
        if found_machine != MACHINES[machine]:
            errors.append("machine type 0x%04X, want 0x%04X (%s)" % (found_machine, MACHINES[machine], machine))
        subsystem = image.read(optional + OPT_SUBSYSTEM, "<H")
        if subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
            errors.append(
                "subsystem %d, want %d (EFI boot-service driver)" % (subsystem, SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
            )
        if not image.read(optional + OPT_DLL_CHARACTERISTICS, "<H") & DLL_NX_COMPAT:
            errors.append("not NX-compatible (DllCharacteristics lacks 0x%04X)" % DLL_NX_COMPAT)

        directories = image.read(optional + OPT_NUMBER_OF_RVA_AND_SIZES, "<I")

        def directory(index):
            if index >= directories or OPT_DATA_DIRECTORIES + 8 * index + 8 > optional_size:
                return 0, 0
            entry = optional + OPT_DATA_DIRECTORIES + 8 * index
            return image.read(entry, "<I"), image.read(entry + 4, "<I")

        def directory_size(index):
            return directory(index)[1]

        if characteristics & FILE_RELOCS_STRIPPED or directory_size(DIR_BASERELOC) == 0:
            errors.append("no base relocations")
        if directory_size(DIR_IMPORT) != 0:
            errors.append("imports present")
        if directory_size(DIR_DELAY_IMPORT) != 0:
            errors.append("delay-load imports present")

        table = optional + optional_size
        for index in range(sections):
            header = table + index * SECTION_HEADER_SIZE
            raw_name = bytes(image.read(header + offset, "B") for offset in range(8))
            name = raw_name.rstrip(b"\0").decode("ascii", errors="replace")
            flags = image.read(header + 36, "<I")
            if flags & SCN_MEM_WRITE and flags & SCN_MEM_EXECUTE:
                errors.append("section %s is both writable and executable" % name)

        certificates, certificates_size = directory(DIR_SECURITY)
        if certificates_size:
            errors += certificate_errors(image, certificates, certificates_size)
        elif signed:
            errors.append("no certificate table (the image is not signed)")
    except Malformed as error:
        errors.append(str(error))
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--signed", action="store_true", help="require a certificate table")
    parser.add_argument("image")
    options = parser.parse_args(argv)
    try:
        with open(options.image, "rb") as handle:
            data = handle.read()
    except OSError as error:
        print("%s: ERROR: %s" % (options.image, error.strerror))
        return 1
    errors = check(data, options.machine, options.signed)
    for error in errors:
        print("%s: ERROR: %s" % (options.image, error))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
