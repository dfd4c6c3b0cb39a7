"""Debian's kernel for the guest, without installing it on this machine.

`apt-cache depends linux-image-amd64` names the versioned image package;
`apt-get download` fetches its .deb into a cache directory and `dpkg-deb -x`
unpacks it there. The unpacked tree is reused by later runs: a download
happens only when the cache lacks the version that the meta-package names.
"""

import fcntl
import glob
import os
import re
import shutil
import subprocess

META_PACKAGE = "linux-image-amd64"
TOOLS = (("apt-cache", "apt"), ("apt-get", "apt"), ("dpkg-deb", "dpkg"))


class KernelUnavailable(Exception):
    """The kernel cannot be had on this machine (no apt, no package, no
    network): the suite is skipped with this message."""


class Kernel:
    def __init__(self, version, root):
        self.version = version
        self.root = root
        self.vmlinuz = os.path.join(root, "boot", "vmlinuz-" + version)
        self.efivarfs = os.path.join(root, "lib", "modules", version, "kernel", "fs", "efivarfs", "efivarfs.ko")


def missing_tools():
    return sorted({package for name, package in TOOLS if shutil.which(name) is None})


def _run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)


def image_package():
    """The versioned package that linux-image-amd64 depends on, e.g.
    linux-image-6.1.0-59-amd64, or None when apt knows no such package."""
    result = _run(["apt-cache", "depends", META_PACKAGE])
    found = re.search(r"^\s*Depends:\s*(linux-image-\S+)", result.stdout.decode(errors="replace"), re.M)
    return found.group(1) if result.returncode == 0 and found else None


def _refresh_lists(log):
    log("  apt-get update (the package lists do not name %s)" % META_PACKAGE)
    result = _run(["apt-get", "update", "-qq"])
    if result.returncode != 0:
        raise KernelUnavailable("apt-get update failed:\n" + result.stdout.decode(errors="replace"))


def _unpacked(root, version):
    kernel = Kernel(version, root)
    return kernel if os.path.isfile(kernel.vmlinuz) and os.path.isfile(kernel.efivarfs) else None


def fetch(cache, log):
    """The kernel that linux-image-amd64 names, from the cache when it is
    there, otherwise downloaded and unpacked into it. Raises
    KernelUnavailable when that cannot be done here."""
    os.makedirs(cache, exist_ok=True)
    # Runs from several build trees may share a cache: one of them fetches.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        package = image_package()
        if package is None:
            _refresh_lists(log)
            package = image_package()
        if package is None:
            raise KernelUnavailable("apt knows no package %s" % META_PACKAGE)
        version = package[len("linux-image-") :]
        root = os.path.join(cache, version)
        kernel = _unpacked(root, version)
        if kernel is not None:
            return kernel
        downloads = os.path.join(cache, "download")
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)
        log("  apt-get download %s" % package)
        result = _run(["apt-get", "download", package], cwd=downloads)
        if result.returncode != 0:
            _refresh_lists(log)
            result = _run(["apt-get", "download", package], cwd=downloads)
        if result.returncode != 0:
            output = result.stdout.decode(errors="replace")
            raise KernelUnavailable("apt-get download %s failed:\n%s" % (package, output))
        debs = glob.glob(os.path.join(downloads, package + "_*.deb"))
        if len(debs) != 1:
            raise KernelUnavailable("apt-get download %s left %d .deb files" % (package, len(debs)))
        # Unpacked beside the final place and renamed, so that an
        # interrupted run never leaves a half tree that looks complete.
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        result = _run(["dpkg-deb", "-x", debs[0], partial])
        if result.returncode != 0:
            raise KernelUnavailable("dpkg-deb -x failed:\n" + result.stdout.decode(errors="replace"))
        # Only the kernel and the one module are kept (the package unpacks
        # to some 400 MB of modules).
        kept = Kernel(version, partial)
        for path in (kept.vmlinuz, kept.efivarfs):
            if not os.path.isfile(path):
                raise KernelUnavailable("%s holds no %s" % (package, os.path.relpath(path, partial)))
        trimmed = root + ".trimmed"
        shutil.rmtree(trimmed, ignore_errors=True)
        for path in (kept.vmlinuz, kept.efivarfs):
            target = os.path.join(trimmed, os.path.relpath(path, partial))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.move(path, target)
        shutil.rmtree(partial)
        shutil.rmtree(root, ignore_errors=True)
        os.rename(trimmed, root)
        shutil.rmtree(downloads, ignore_errors=True)
        # A kernel that the meta-package no longer names is not used again.
        for name in os.listdir(cache):
            if name != version and not name.startswith("."):
                shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
        return Kernel(version, root)
