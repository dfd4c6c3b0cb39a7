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
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]

from zelfirmware import secure_boot as sb  # noqa: E402


class FixtureKey(unittest.TestCase):
    """One signing of the driver image with the fixture's key, every program
    it started recorded; made once for the class."""

    image = None

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory(prefix="zel-sbkey-")
        cls.addClassCleanup(scratch.cleanup)
        cls.work = work = scratch.name
        decrypted = subprocess.run(["openssl", "pkey", "-passin", "env:ZEL_PASS", "-in", sb.SNAKEOIL_KEY],
                                   capture_output=True, env=dict(os.environ, ZEL_PASS=sb.SNAKEOIL_PASSPHRASE),
                                   check=True).stdout  # fmt: skip
        cls.body = b"".join(line for line in decrypted.splitlines() if not line.startswith(b"-----"))
        cls.started = []
        real_init = subprocess.Popen.__init__

        def recording_init(self, args, *rest, **kw):
            cls.started.append(list(args))
            real_init(self, args, *rest, **kw)

        subprocess.Popen.__init__ = recording_init
        try:
            image = os.path.join(work, "image.efi")
            shutil.copy(cls.image, image)
            keys = sb.Keys(work)
            signed = keys.sign(image, os.path.join(work, "signed.efi"))
            cls.verified = keys.verifies(signed)
        finally:
            subprocess.Popen.__init__ = real_init
        print("programs started: %s" % "; ".join(" ".join(a) for a in cls.started))
        print("work directory: %s" % " ".join(sorted(os.listdir(work))))

    def test_the_signature_verifies(self):
        self.assertTrue(self.verified, "the image signed with the key held in memory does not verify")

    def test_no_command_line_holds_the_passphrase(self):
        self.assertTrue(self.started, "no program was started")
        for args in self.started:
            # The key's own file name holds the word "snakeoil": the
            # passphrase is a word of its own or an openssl "pass:" argument.
            with self.subTest(program=args[0]):
                self.assertEqual([w for w in args if w in (sb.SNAKEOIL_PASSPHRASE, "pass:" + sb.SNAKEOIL_PASSPHRASE)],
                                 [], "the passphrase is on a command line: %r" % args)

    def test_no_decrypted_copy_in_the_work_directory(self):
        for name in sorted(os.listdir(self.work)):
            with self.subTest(file=name):
                with open(os.path.join(self.work, name), "rb") as handle:
                    content = handle.read()
                self.assertNotIn(self.body[:64], content.replace(b"\n", b""), "a decrypted copy of the test key")


def main():
    missing = sorted({package for tool, package in sb.TOOLS[:3] if shutil.which(tool) is None})
    if not os.path.isfile(sb.SNAKEOIL_KEY):
        missing.append("ovmf")
    if missing:
        print("SKIP: the fixture's key needs %s (scripts/install-deps.sh installs them)" % ", ".join(missing))
        return 77
    FixtureKey.image = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
