"""The command line that every entry script shares: its options, the skip
message for missing packages, the work directory, and the log."""

import argparse
import os
import shutil
import tempfile

from zelfirmware.machines import ARCHITECTURES
from zelfirmware.qemu import DEFAULT_BOOT_TIMEOUT, DEFAULT_STALL_TIMEOUT

# Exit statuses: 0 passed, 1 a check failed, 2 wrong usage, 77 skipped.
FAILED = 1
USAGE = 2
SKIP = 77


def parser(doc, arch_help="boot OVMF (x64, the default) or AAVMF (aa64)", arches=None, update=True,
           work_required=False):  # fmt: skip
    """The parser with --image-dir, --work, --boot-timeout, --stall-timeout,
    --update (unless update is false) and --arch (unless arches is empty)."""
    result = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    result.add_argument("--image-dir", required=True, help="directory holding the driver images")
    if arches is None or arches:
        result.add_argument("--arch", choices=sorted(arches or ARCHITECTURES), default="x64", help=arch_help)
    if work_required:
        result.add_argument("--work", required=True, help="work directory (emptied first, kept)")
    else:
        result.add_argument("--work", help="work directory (emptied first, kept); default: a temporary one, removed")
    if update:
        result.add_argument("--update", action="store_true", help="rewrite the expected texts from this run")
    result.add_argument(
        "--boot-timeout",
        type=float,
        default=float(os.environ.get("ZEL_FIRMWARE_BOOT_TIMEOUT", DEFAULT_BOOT_TIMEOUT)),
        help="seconds one boot may take (default %(default)s)",
    )
    result.add_argument(
        "--stall-timeout",
        type=float,
        default=DEFAULT_STALL_TIMEOUT,
        help="seconds of console silence before the startup script after which a boot is retried"
        " (default %(default)s)",
    )
    return result


def skipped(who_needs, missing):
    """Prints that who_needs ("the firmware tests need") the missing
    packages and how to install them; returns SKIP, or None when nothing is
    missing."""
    if not missing:
        return None
    missing = sorted(set(missing))
    print("SKIPPED: %s %s; install them with: apt-get install %s" % (who_needs, ", ".join(missing), " ".join(missing)))
    return SKIP


def log(text):
    print(text, flush=True)


class WorkDirectory:
    """The run's work directory: options.work/SUB, emptied first and kept,
    or a temporary one removed at the end (use as a context manager)."""

    def __init__(self, work, sub, prefix, empty=True):
        self.kept = bool(work)
        self.top = work or tempfile.mkdtemp(prefix=prefix)
        self.path = os.path.join(self.top, sub) if sub else self.top
        if empty:
            shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path, exist_ok=True)

    def __enter__(self):
        return self.path

    def __exit__(self, *_):
        if not self.kept:
            shutil.rmtree(self.top, ignore_errors=True)
        return False


def absolute(options, *names):
    """Makes the named path options absolute (those that are set)."""
    for name in names:
        if getattr(options, name, None):
            setattr(options, name, os.path.abspath(getattr(options, name)))
