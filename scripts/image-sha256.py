#!/usr/bin/env python3
"""Prints the SHA-256 of the driver images, in sha256sum's format.

  image-sha256.py [BUILD_DIR]             the images of a build (default build/)
  image-sha256.py FILE.efi...             these files
  image-sha256.py --unsigned FILE.efi...  these files without their signature

The images are reproducible: a build of the same commit anywhere gives the
same bytes, so the digests of a build are those of the release's unsigned
images. A signed image is the unsigned one with a certificate table
appended, the table's place in the security directory and the PE checksum
filled in; --unsigned takes those three out again (the checksum back to the
0 that the linker writes), so the digest of a downloaded signed image with
--unsigned equals that of the same image built from the sources. The
signature itself is checked with `sbverify --cert CERT FILE.efi`.

Exit status 0, 1 when a file cannot be read or is not a PE32+ image whose
certificate table ends the file, 2 on wrong usage.
"""

import argparse
import hashlib
import os
import struct
import sys

IMAGES = ["ZelShellCommands", "ZelShellCommandsDebug", "ZelShellCommandsAA64", "ZelShellCommandsAA64Debug",
          "ZelShellCommands-signed", "ZelShellCommandsAA64-signed"]  # fmt: skip
SECURITY_DIRECTORY = 112 + 8 * 4  # in the PE32+ optional header
CHECKSUM = 64


def unsigned(data):
    """The image as it was before signing; raises ValueError for a file
    that is not a PE32+ image or whose certificate table is not at its end."""
    data = bytearray(data)
    try:
        if data[:2] != b"MZ":
            raise ValueError("no MZ signature")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        if struct.unpack_from("<I", data, optional + 108)[0] <= 4:
            raise ValueError("no security directory")
        offset, size = struct.unpack_from("<II", data, optional + SECURITY_DIRECTORY)
    except struct.error:
        raise ValueError("truncated headers") from None
    if size == 0:
        return bytes(data)  # not signed
    if offset + size != len(data):
        raise ValueError("the certificate table does not end the file")
    struct.pack_into("<I", data, optional + CHECKSUM, 0)
    struct.pack_into("<II", data, optional + SECURITY_DIRECTORY, 0, 0)
    return bytes(data[:offset])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--unsigned", action="store_true", help="digest each file with its signature removed")
    parser.add_argument("paths", nargs="*", help="a build directory, or image files")
    options = parser.parse_args(argv)
    paths = options.paths or ["build"]
    if len(paths) == 1 and os.path.isdir(paths[0]):
        directory = paths[0]
        paths = [os.path.join(directory, name + ".efi") for name in IMAGES]
        paths = [path for path in paths if os.path.isfile(path)]
        if not paths:
            print("image-sha256: no driver image in %s" % directory, file=sys.stderr)
            return 1
    status = 0
    for path in paths:
        try:
            with open(path, "rb") as handle:
                data = handle.read()
            if options.unsigned:
                data = unsigned(data)
        except (OSError, ValueError) as error:
            print("image-sha256: %s: %s" % (path, getattr(error, "strerror", None) or error), file=sys.stderr)
            status = 1
            continue
        print("%s  %s" % (hashlib.sha256(data).hexdigest(), path))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
