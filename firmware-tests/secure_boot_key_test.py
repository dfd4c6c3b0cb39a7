#!/usr/bin/env python3
"""The Secure Boot fixture's test key: no program it starts sees the
passphrase on its command line (readable by every user in /proc/PID/cmdline),
and signing leaves no decrypted copy of the key in the work directory, while
the signature it makes still verifies. Needs openssl and sbsigntool (exit 77,
skipped, without them) and Debian's snakeoil key from the ovmf package.

Usage: secureboot_key_test.py IMAGE (the driver image, signed as the
firmware test signs it)."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]

from zelfirmware import secure_boot as sb  # noqa: E402


def main():
    missing = sorted({package for tool, package in sb.TOOLS[:3] if shutil.which(tool) is None})
    if not os.path.isfile(sb.SNAKEOIL_KEY):
        missing.append("ovmf")
    if missing:
        print("SKIP: the fixture's key needs %s (scripts/install-deps.sh installs them)" % ", ".join(missing))
        return 77
    started = []
    real_init = subprocess.Popen.__init__

    def recording_init(self, args, *rest, **kw):
        started.append(list(args))
        real_init(self, args, *rest, **kw)

    subprocess.Popen.__init__ = recording_init
    failures = []
    with tempfile.TemporaryDirectory(prefix="zel-sbkey-") as work:
        decrypted = subprocess.run(["openssl", "pkey", "-passin", "env:ZEL_PASS", "-in", sb.SNAKEOIL_KEY],
                                   capture_output=True, env=dict(os.environ, ZEL_PASS=sb.SNAKEOIL_PASSPHRASE),
                                   check=True).stdout  # fmt: skip
        body = b"".join(line for line in decrypted.splitlines() if not line.startswith(b"-----"))
        started.clear()
        image = os.path.join(work, "image.efi")
        shutil.copy(sys.argv[1], image)
        keys = sb.Keys(work)
        signed = keys.sign(image, os.path.join(work, "signed.efi"))
        if not keys.verifies(signed):
            failures.append("the image signed with the key held in memory does not verify")
        for args in started:
            # The key's own file name holds the word "snakeoil": the passphrase
            # is a word of its own or an openssl "pass:" argument.
            if any(word in (sb.SNAKEOIL_PASSPHRASE, "pass:" + sb.SNAKEOIL_PASSPHRASE) for word in args):
                failures.append("the passphrase is on a command line: %r" % args)
        for name in sorted(os.listdir(work)):
            with open(os.path.join(work, name), "rb") as handle:
                content = handle.read()
            if body[:64] in content.replace(b"\n", b""):
                failures.append("%s holds a decrypted copy of the test key" % name)
        print("programs started: %s" % "; ".join(" ".join(a) for a in started))
        print("work directory: %s" % " ".join(sorted(os.listdir(work))))
    subprocess.Popen.__init__ = real_init
    for failure in failures:
        print("FAIL: " + failure)
    print("fixture key: %d programs started, %d failures" % (len(started), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
