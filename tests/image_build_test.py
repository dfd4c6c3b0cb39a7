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

Prints the SHA-256 of every image and the size each signature adds. Exit
status 0 passed, 1 failed, 77 a tool is missing (skipped, with the package
to install).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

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

    started = time.monotonic()
    work = options.keep or tempfile.mkdtemp(prefix="zel-image-build-")
    if options.keep:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    problems = []
    try:
        # Different names and depths: a path that reached an image would
        # make the two differ, and is looked for besides.
        trees = [(os.path.join(work, "a", "src"), os.path.join(work, "a", "build")),
                 (os.path.join(work, "second-tree", "sources", "zel"), os.path.join(work, "second-tree", "out"))]  # fmt: skip
        first_built = bool(options.plain_build) and unsigned_build(options.plain_build)
        if first_built:
            trees[0] = (os.path.abspath(options.source), os.path.abspath(options.plain_build))
        for source, _ in trees[1 if first_built else 0 :]:
            copy_sources(os.path.abspath(options.source), source)

        key, cert = os.path.join(work, "test.key"), os.path.join(work, "test.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1", "-subj", SUBJECT,
             "-keyout", key, "-out", cert])  # fmt: skip
        other_key, other_cert = os.path.join(work, "other.key"), os.path.join(work, "other.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1", "-subj", "/CN=other",
             "-keyout", other_key, "-out", other_cert])  # fmt: skip

        # Half the options is a configuration error, not a silent unsigned build.
        half = run(["cmake", "-S", trees[0][0], "-B", os.path.join(work, "half"), "-DZEL_BUILD_TESTS=OFF",
                    "-DZEL_SIGNING_CERT=" + cert], check=False)  # fmt: skip
        if half.returncode == 0 or b"signing needs both ZEL_SIGNING_KEY and ZEL_SIGNING_CERT" not in half.stdout:
            problems.append("configuring with ZEL_SIGNING_CERT alone did not fail:\n" + half.stdout.decode()[-2000:])

        warnings = [] if first_built else build(trees[0][0], trees[0][1], [])
        warnings += build(trees[1][0], trees[1][1], ["-DZEL_SIGNING_KEY=" + key, "-DZEL_SIGNING_CERT=" + cert])
        if warnings:
            problems.append("the builds printed warnings:\n" + "\n".join(warnings))

        paths = set()
        for source, binary in trees:
            paths |= {source, binary, os.path.dirname(source), os.path.realpath(source)}
        paths.add(os.path.abspath(options.source))
        for name in IMAGES:
            first = read(os.path.join(trees[0][1], name + ".efi"))
            second = read(os.path.join(trees[1][1], name + ".efi"))
            print("%s  %s.efi (%d bytes)" % (hashlib.sha256(first).hexdigest(), name, len(first)))
            if first != second:
                where = next(i for i in range(min(len(first), len(second))) if first[i] != second[i]) if (
                    len(first) == len(second)) else "length %d vs %d" % (len(first), len(second))  # fmt: skip
                problems.append("%s.efi differs between the two builds (first difference: %s)" % (name, where))
            for path in sorted(paths):
                for encoded in (path.encode(), path.encode("utf-16-le")):
                    if encoded in first or encoded in second:
                        problems.append("%s.efi holds the path %s" % (name, path))

        for name, signed_name in SIGNED.items():
            if os.path.exists(os.path.join(trees[0][1], signed_name + ".efi")):
                problems.append("the build without signing options wrote %s.efi" % signed_name)
            path = os.path.join(trees[1][1], signed_name + ".efi")
            if not os.path.isfile(path):
                problems.append("the signing build wrote no %s.efi" % signed_name)
                continue
            signed, unsigned = read(path), read(os.path.join(trees[1][1], name + ".efi"))
            print("%s  %s.efi (%d bytes, +%d for the signature)"
                  % (hashlib.sha256(signed).hexdigest(), signed_name, len(signed), len(signed) - len(unsigned)))  # fmt: skip
            # The digest a user compares a signed download with.
            stripped = run([sys.executable, DIGESTS, "--unsigned", path]).stdout.decode().split()[0]
            if stripped != hashlib.sha256(unsigned).hexdigest():
                problems.append("%s.efi without its signature is not %s.efi" % (signed_name, name))
            good = run(["sbverify", "--cert", cert, path], check=False)
            if good.returncode != 0:
                problems.append("sbverify refused %s.efi with its certificate:\n%s" % (signed_name, good.stdout.decode()))
            bad = run(["sbverify", "--cert", other_cert, path], check=False)
            if bad.returncode == 0:
                problems.append("sbverify accepted %s.efi with another certificate" % signed_name)
            listing = run(["sbverify", "--list", path]).stdout.decode()
            if listing.count("subject: " + SUBJECT) != 1 or not listing.startswith("signature 1\n"):
                problems.append("sbverify --list of %s.efi does not show one signature by the test key:\n%s"
                                % (signed_name, listing))  # fmt: skip
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        problems.append(str(error))
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("FAIL: " + problem)
    print("image builds: %s, %.1f s" % ("FAIL" if problems else "ok", time.monotonic() - started))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
