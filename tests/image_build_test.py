#!/usr/bin/env python3
"""Two builds of the driver images, in directories with different names and
depths, give the same bytes; and the build signs the release images when
given a key.

  image_build_test.py SOURCE_DIR [--plain-build BUILD_DIR] [--keep DIR]

The first build is BUILD_DIR, the build of SOURCE_DIR that runs this test,
when it was configured without signing options; otherwise, and without
--plain-build, it is a clean build of a copy of the sources.

Only the image targets are built (the host code does not go into an
image; the reference platform's profile table is written by a host tool). The first build is a plain one; the second is given a throwaway key
and certificate made here with `openssl req -x509`, so that it also shows:

  * the six images (the driver's release and debug ones and the reference
    platform's, x64 and AArch64) are byte for byte the same in both builds: the signing options change nothing in them;
  * no image holds either build's source or build path (as bytes or as
    UCS-2);
  * the plain build writes no signed image; the signed one writes
    ZelShellCommands-signed.efi and ZelShellCommandsAA64-signed.efi, which
    sbverify accepts with the signing certificate and refuses with another
    one, and which list the throwaway certificate as their signer;
  * neither build prints a warning (sbsign's included);
  * a signed image is the unsigned image plus its certificate table:
    scripts/image-sha256.py --unsigned gives the unsigned image's digest;
  * a configuration with only one of the two options fails.

The second build is made in a directory of its own under the user's cache
directory (~/.cache/zelshellcommands/image-build; runs take turns): with
ccache, whose hash holds each compile's absolute paths, it gets only what
was compiled at those very paths with the same command, the same bytes as
compiling again there.

Prints the SHA-256 of every image and the size each signature adds. Exit
status 0 passed, 1 failed, 77 a tool is missing (skipped, with the package
to install). The builds are made once, for all the tests below.
"""

import argparse
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
IMAGES = ["ZelShellCommands", "ZelShellCommandsDebug", "ZelShellCommandsAA64", "ZelShellCommandsAA64Debug", "ZelPlatform",
          "ZelPlatformAA64"]
SIGNED = {"ZelShellCommands": "ZelShellCommands-signed", "ZelShellCommandsAA64": "ZelShellCommandsAA64-signed"}
TOOLS = [("cmake", "cmake"), ("clang", "clang"), ("lld-link", "lld"), ("sbsign", "sbsigntool"),
         ("sbverify", "sbsigntool"), ("openssl", "openssl")]  # fmt: skip
DIGESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "image-sha256.py")
SUBJECT = "/CN=ZelShellCommands throwaway test signing key"


def run(args, cwd=None, check=True):
    result = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (" ".join(args), result.returncode, result.stdout.decode()[-4000:]))
    return result


def copy_sources(source, target):
    """The files git tracks (the working tree's contents), or the whole tree
    without build directories where there is no git checkout."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listed.returncode == 0 and listed.stdout:
        for name in listed.stdout.decode().split("\0"):
            if name and os.path.isfile(os.path.join(source, name)):
                os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    else:
        shutil.copytree(source, target, ignore=shutil.ignore_patterns("build*", ".git"))


def build(source, binary, extra):
    run(["cmake", "-S", source, "-B", binary, "-DCMAKE_BUILD_TYPE=Release", "-DZEL_BUILD_TESTS=OFF"] + extra)
    targets = IMAGES + ([SIGNED[name] for name in SIGNED] if extra else [])
    output = run(["cmake", "--build", binary, "-j8", "--target"] + targets).stdout.decode(errors="replace")
    # lld-link's images sign cleanly: a warning from sbsign (gaps between
    # sections, a bad checksum) is a fault of the image.
    return [line for line in output.splitlines() if "warning" in line.lower()]


def unsigned_build(binary):
    """Whether the build in binary was configured without signing options."""
    try:
        with open(os.path.join(binary, "CMakeCache.txt"), encoding="utf-8") as handle:
            cache = handle.read()
    except OSError:
        return False
    return not re.search(r"^ZEL_SIGNING_(KEY|CERT):\w+=.+$", cache, re.M)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class ImageBuilds(unittest.TestCase):
    options = None

    @classmethod
    def setUpClass(cls):
        options = cls.options
        cls.work = options.keep or tempfile.mkdtemp(prefix="zel-image-build-")
        if options.keep:
            shutil.rmtree(cls.work, ignore_errors=True)
            os.makedirs(cls.work)
        else:
            cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        work = cls.work
        second = os.path.join(work, "second-tree")
        if not options.keep:
            second = cls.second_tree_place()
        # Different names and depths: a path that reached an image would
        # make the two differ, and is looked for besides.
        cls.trees = [(os.path.join(work, "a", "src"), os.path.join(work, "a", "build")),
                     (os.path.join(second, "sources", "zel"), os.path.join(second, "out"))]  # fmt: skip
        first_built = bool(options.plain_build) and unsigned_build(options.plain_build)
        if first_built:
            cls.trees[0] = (os.path.abspath(options.source), os.path.abspath(options.plain_build))
        for source, _ in cls.trees[1 if first_built else 0 :]:
            copy_sources(os.path.abspath(options.source), source)

        cls.key, cls.cert = os.path.join(work, "test.key"), os.path.join(work, "test.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1", "-subj", SUBJECT,
             "-keyout", cls.key, "-out", cls.cert])  # fmt: skip
        cls.other_key, cls.other_cert = os.path.join(work, "other.key"), os.path.join(work, "other.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1", "-subj", "/CN=other",
             "-keyout", cls.other_key, "-out", cls.other_cert])  # fmt: skip
        cls.warnings = [] if first_built else build(cls.trees[0][0], cls.trees[0][1], [])
        # The second build writes ZelPlatform's profile table with the first
        # build's zel-platform-profiles: the images are compiled again, the
        # host library that tool is made of (most of a build's CPU) is not.
        # The table still comes from the second tree's profiles, and a path
        # the tool put into it would be found in the first build's images.
        signing = ["-DZEL_SIGNING_KEY=" + cls.key, "-DZEL_SIGNING_CERT=" + cls.cert]
        tool = os.path.join(cls.trees[0][1], "zel-platform-profiles")
        if os.access(tool, os.X_OK):
            signing.append("-DZEL_PLATFORM_PROFILES_TOOL=" + tool)
        # The second tree's place is hashed with each of its compiles, also
        # where ccache would make their paths relative (CCACHE_BASEDIR).
        tag = os.path.join(work, "ccache-directory")
        with open(tag, "w", encoding="utf-8") as handle:
            handle.write(cls.trees[1][0] + "\n")
        os.environ["CCACHE_EXTRAFILES"] = tag
        try:
            cls.warnings += build(cls.trees[1][0], cls.trees[1][1], signing)
        finally:
            del os.environ["CCACHE_EXTRAFILES"]

    @classmethod
    def second_tree_place(cls):
        """The second tree's fixed place, emptied, held until the end."""
        cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zelshellcommands")
        os.makedirs(cache, exist_ok=True)
        lock = open(os.path.join(cache, "image-build.lock"), "w")
        cls.addClassCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        place = os.path.join(cache, "image-build", "second-tree")
        shutil.rmtree(os.path.dirname(place), ignore_errors=True)
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(place), ignore_errors=True)
        return place

    def test_half_the_signing_options_is_a_configuration_error(self):
        # Not a silent unsigned build.
        half = run(["cmake", "-S", self.trees[0][0], "-B", os.path.join(self.work, "half"), "-DZEL_BUILD_TESTS=OFF",
                    "-DZEL_SIGNING_CERT=" + self.cert], check=False)  # fmt: skip
        self.assertNotEqual(half.returncode, 0, half.stdout.decode()[-2000:])
        self.assertIn(b"signing needs both ZEL_SIGNING_KEY and ZEL_SIGNING_CERT", half.stdout)

    def test_the_builds_print_no_warning(self):
        self.assertEqual(self.warnings, [])

    def test_the_images_are_the_same_bytes_and_hold_no_path(self):
        paths = set()
        for source, binary in self.trees:
            paths |= {source, binary, os.path.dirname(source), os.path.realpath(source)}
        paths.add(os.path.abspath(self.options.source))
        for name in IMAGES:
            with self.subTest(image=name):
                first = read(os.path.join(self.trees[0][1], name + ".efi"))
                second = read(os.path.join(self.trees[1][1], name + ".efi"))
                print("%s  %s.efi (%d bytes)" % (hashlib.sha256(first).hexdigest(), name, len(first)))
                if first != second:
                    where = next(i for i in range(min(len(first), len(second))) if first[i] != second[i]) if (
                        len(first) == len(second)) else "length %d vs %d" % (len(first), len(second))  # fmt: skip
                    self.fail("%s.efi differs between the two builds (first difference: %s)" % (name, where))
                held = [path for path in sorted(paths) for encoded in (path.encode(), path.encode("utf-16-le"))
                        if encoded in first or encoded in second]  # fmt: skip
                self.assertEqual(held, [], "%s.efi holds these paths" % name)

    def test_only_the_signing_build_signs_and_its_signatures_verify(self):
        for name, signed_name in SIGNED.items():
            with self.subTest(image=signed_name):
                self.assertFalse(os.path.exists(os.path.join(self.trees[0][1], signed_name + ".efi")),
                                 "the build without signing options wrote %s.efi" % signed_name)  # fmt: skip
                path = os.path.join(self.trees[1][1], signed_name + ".efi")
                self.assertTrue(os.path.isfile(path), "the signing build wrote no %s.efi" % signed_name)
                signed, unsigned = read(path), read(os.path.join(self.trees[1][1], name + ".efi"))
                print("%s  %s.efi (%d bytes, +%d for the signature)"
                      % (hashlib.sha256(signed).hexdigest(), signed_name, len(signed), len(signed) - len(unsigned)))  # fmt: skip
                # The digest a user compares a signed download with.
                stripped = run([sys.executable, DIGESTS, "--unsigned", path]).stdout.decode().split()[0]
                self.assertEqual(stripped, hashlib.sha256(unsigned).hexdigest(),
                                 "%s.efi without its signature is not %s.efi" % (signed_name, name))  # fmt: skip
                good = run(["sbverify", "--cert", self.cert, path], check=False)
                self.assertEqual(good.returncode, 0, "sbverify refused %s.efi with its certificate:\n%s"
                                 % (signed_name, good.stdout.decode()))  # fmt: skip
                bad = run(["sbverify", "--cert", self.other_cert, path], check=False)
                self.assertNotEqual(bad.returncode, 0, "sbverify accepted %s.efi with another certificate" % signed_name)
                listing = run(["sbverify", "--list", path]).stdout.decode()
                self.assertEqual(listing.count("subject: " + SUBJECT), 1, listing)
                self.assertTrue(listing.startswith("signature 1\n"), listing)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("--plain-build", help="a build of SOURCE whose images serve as the first build")
    parser.add_argument("--keep", help="work in this directory and keep it")
    options = parser.parse_args()
    missing = sorted({package for name, package in TOOLS if shutil.which(name) is None})
    if missing:
        print("SKIPPED: building the images twice needs apt-get install %s" % " ".join(missing))
        return SKIP
    ImageBuilds.options = options
    started = time.monotonic()
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    print("image builds: %s, %.1f s" % ("ok" if result.wasSuccessful() else "FAIL", time.monotonic() - started))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
