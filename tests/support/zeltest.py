"""What the Python tests share: the emulator that runs a cross build's
executables, and how a test file runs its cases.

A test file puts this directory on sys.path, reads its own arguments (the
paths CTest passes) and calls main(): unittest's run, exit status 1 when a
case failed, 0 otherwise (skipped cases included).
"""

import os
import shlex
import sys
import unittest

# In a cross build the executables run under qemu-user: CTest names the
# emulator here.
EMULATOR = shlex.split(os.environ.get("ZEL_TEST_EMULATOR", ""))


def main():
    unittest.main(argv=sys.argv[:1], verbosity=2)
