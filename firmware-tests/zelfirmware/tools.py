"""The host tools the harness runs (mtools, dosfstools, QEMU)."""

import os
import shutil
import subprocess

# mtools refuses images whose geometry it would not have chosen itself.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def find_tool(name):
    """The tool on PATH or in /usr/sbin (mkfs.fat is there), or None."""
    found = shutil.which(name)
    if found is None and os.path.isfile("/usr/sbin/" + name):
        found = "/usr/sbin/" + name
    return found


def tool(name):
    return find_tool(name) or name


def run_tool(args):
    result = subprocess.run(args, env=MTOOLS_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), result.stdout.decode(errors="replace")))
