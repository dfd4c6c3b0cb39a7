"""Debian's kernel for the guest, without installing it on this machine.

`apt-cache depends linux-image-amd64` names the versioned image package;
`apt-get download` fetches its .deb into a cache directory and `dpkg-deb -x`
unpacks it there. The unpacked tree is reused by later runs: a download
happens only when the cache lacks the version that the meta-package names.

For arm64 (aa64) the kernel comes from linux-image-arm64, and the guest's
busybox from busybox-static:arm64, fetched together into the same tree. apt
runs on package lists of its own in the cache (arm64 only, no dpkg status),
so the machine's apt state is neither read nor changed. Each architecture
keeps its own cache directory: a fetch removes the other versions in its
cache.
"""

import fcntl
import glob
import os
import re
import shutil
import subprocess

META_PACKAGE = "linux-image-amd64"
# Per architecture: the meta-package, the Debian architecture whose lists apt
# reads on its own (None: the machine's), and the extra packages whose
# files join the tree.
ARCHES = {
    "x64": {"meta": "linux-image-amd64", "apt_arch": None, "extra": ()},
    "aa64": {"meta": "linux-image-arm64", "apt_arch": "arm64", "extra": ("busybox-static",)},
}
BUSYBOX = os.path.join("bin", "busybox")
TOOLS = (("apt-cache", "apt"), ("apt-get", "apt"), ("dpkg-deb", "dpkg"))


class KernelUnavailable(Exception):
    """The kernel cannot be had on this machine (no apt, no package, no
    network): the suite is skipped with this message."""


class Kernel:
    def __init__(self, version, root, arch="x64"):
        self.version = version
        self.root = root
        self.vmlinuz = os.path.join(root, "boot", "vmlinuz-" + version)
        self.efivarfs = os.path.join(root, "lib", "modules", version, "kernel", "fs", "efivarfs", "efivarfs.ko")
        # The guest's static busybox where it comes with the kernel (arm64),
        # None where the machine's own serves (x64).
        self.busybox = os.path.join(root, BUSYBOX) if ARCHES[arch]["extra"] else None

    def files(self):
        return [self.vmlinuz, self.efivarfs] + ([self.busybox] if self.busybox else [])


def missing_tools():
    return sorted({package for name, package in TOOLS if shutil.which(name) is None})


def _run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)


class _Apt:
    """apt-get and apt-cache for one architecture: the machine's own setup
    for the machine's architecture, or lists of their own under the cache
    for another one."""

    def __init__(self, cache, arch):
        self.arch = ARCHES[arch]
        self.options = []
        if self.arch["apt_arch"]:
            state = os.path.join(cache, ".apt")
            lists, archives = os.path.join(state, "lists"), os.path.join(state, "cache")
            for directory in (os.path.join(lists, "partial"), os.path.join(archives, "archives", "partial")):
                os.makedirs(directory, exist_ok=True)
            self.options = [
                "-o", "Dir::State::Lists=" + lists,
                "-o", "Dir::Cache=" + archives,
                "-o", "APT::Architecture=" + self.arch["apt_arch"],
                "-o", "APT::Architectures::=" + self.arch["apt_arch"],
                "-o", "Dir::State::status=/dev/null",
            ]  # fmt: skip

    def package(self, name):
        """The name to download a package by (with the architecture)."""
        return name + ":" + self.arch["apt_arch"] if self.arch["apt_arch"] else name

    def image_package(self):
        """The versioned package that the meta-package depends on, e.g.
        linux-image-6.1.0-59-amd64, or None when apt knows no such package."""
        result = _run(["apt-cache"] + self.options + ["depends", self.arch["meta"]])
        found = re.search(r"^\s*Depends:\s*(linux-image-[^\s:]+)", result.stdout.decode(errors="replace"), re.M)
        return found.group(1) if result.returncode == 0 and found else None

    def refresh_lists(self, log):
        log("  apt-get update (the package lists do not name %s)" % self.arch["meta"])
        result = _run(["apt-get"] + self.options + ["update", "-qq"])
        if result.returncode != 0:
            raise KernelUnavailable("apt-get update failed:\n" + result.stdout.decode(errors="replace"))

    def download(self, packages, cwd):
        return _run(["apt-get"] + self.options + ["download"] + [self.package(name) for name in packages], cwd=cwd)


def image_package():
    """The versioned package that linux-image-amd64 depends on (see
    _Apt.image_package)."""
    return _Apt(None, "x64").image_package()


def _unpacked(root, version, arch="x64"):
    kernel = Kernel(version, root, arch)
    return kernel if all(os.path.isfile(path) for path in kernel.files()) else None


def fetch(cache, log, arch="x64"):
    """The kernel that the architecture's meta-package names, from the cache
    when it is there, otherwise downloaded and unpacked into it. Raises
    KernelUnavailable when that cannot be done here."""
    os.makedirs(cache, exist_ok=True)
    # Runs from several build trees may share a cache: one of them fetches.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        apt = _Apt(cache, arch)
        package = apt.image_package()
        if package is None:
            apt.refresh_lists(log)
            package = apt.image_package()
        if package is None:
            raise KernelUnavailable("apt knows no package %s" % apt.arch["meta"])
        version = package[len("linux-image-") :]
        root = os.path.join(cache, version)
        kernel = _unpacked(root, version, arch)
        if kernel is not None:
            return kernel
        downloads = os.path.join(cache, "download")
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)
        wanted = [package] + list(apt.arch["extra"])
        log("  apt-get download %s" % " ".join(apt.package(name) for name in wanted))
        result = apt.download(wanted, downloads)
        if result.returncode != 0:
            apt.refresh_lists(log)
            result = apt.download(wanted, downloads)
        if result.returncode != 0:
            output = result.stdout.decode(errors="replace")
            raise KernelUnavailable("apt-get download %s failed:\n%s" % (" ".join(wanted), output))
        # Unpacked beside the final place and renamed, so that an
        # interrupted run never leaves a half tree that looks complete.
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        for name in wanted:
            debs = glob.glob(os.path.join(downloads, name + "_*.deb"))
            if len(debs) != 1:
                raise KernelUnavailable("apt-get download %s left %d .deb files" % (name, len(debs)))
            result = _run(["dpkg-deb", "-x", debs[0], partial])
            if result.returncode != 0:
                raise KernelUnavailable("dpkg-deb -x failed:\n" + result.stdout.decode(errors="replace"))
        # Only the kernel, the one module and busybox are kept (the package
        # unpacks to some 400 MB of modules).
        kept = Kernel(version, partial, arch)
        for path in kept.files():
            if not os.path.isfile(path):
                raise KernelUnavailable("%s holds no %s" % (" ".join(wanted), os.path.relpath(path, partial)))
        trimmed = root + ".trimmed"
        shutil.rmtree(trimmed, ignore_errors=True)
        for path in kept.files():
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
        return Kernel(version, root, arch)
