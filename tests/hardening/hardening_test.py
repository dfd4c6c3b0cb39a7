#!/usr/bin/env python3
"""zelconfig and zel-shell are built hardened: position-independent (ASLR),
full RELRO (relocations resolved at start, then read-only: GNU_RELRO and
BIND_NOW), no text relocations, and the stack protector in our own code.

zelconfig is a static PIE in the normal build (no program interpreter) and a
dynamic PIE in the sanitizer build. Debian's hardening-check judges a static
PIE wrongly (it calls any ELF without an interpreter a shared library and
finds no stack protector symbol among the dynamic ones), so for zelconfig
the program headers, the dynamic section and the disassembly are read with
readelf and objdump; zel-shell, a dynamic executable, is checked with
hardening-check as well when devscripts is installed (fortify and
control-flow protection are not asked of this build).

Usage: hardening_test.py --readelf R --objdump O --zelconfig Z --static yes|no --zel-shell S
Exit status: 0 passed, 1 a check failed.
"""

import argparse
import re
import shutil
import subprocess
import sys
import unittest


def output(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout


def own_functions_with_canary(objdump, path):
    """Our functions (namespaces zelconfig, host) that check a stack canary:
    they call __stack_chk_fail on a smashed stack."""
    found = set()
    function = None
    for line in output([objdump, "-d", "--no-show-raw-insn", "-C", path]).splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            function = head.group(1)
        elif "<__stack_chk_fail" in line and function and re.match(r"(zelconfig|host)::", function):
            found.add(function)
    return found


def elf_problems(readelf, objdump, path, static):
    problems = []
    header = output([readelf, "-hlW", path])
    dynamic = output([readelf, "-dW", path])
    if not re.search(r"Type:\s+DYN ", header):
        problems.append("not position-independent (ELF type is not DYN)")
    if not re.search(r"FLAGS_1\).*\bPIE\b", dynamic):
        problems.append("no PIE flag in the dynamic section")
    has_interp = re.search(r"^\s+INTERP\s", header, re.M) is not None
    if static and has_interp:
        problems.append("has a program interpreter: not a static PIE")
    if not static and not has_interp:
        problems.append("no program interpreter in a dynamic build")
    if not re.search(r"^\s+GNU_RELRO\s", header, re.M):
        problems.append("no GNU_RELRO segment")
    if not (re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or re.search(r"FLAGS_1\).*\bNOW\b", dynamic)):
        problems.append("relocations not bound at start (no BIND_NOW): partial RELRO only")
    if "TEXTREL" in dynamic:
        problems.append("text relocations")
    if not own_functions_with_canary(objdump, path):
        problems.append("no function of zelconfig:: or host:: checks a stack canary")
    return problems


class Hardening(unittest.TestCase):
    """One test per executable; the options come from the command line."""

    options = None

    def test_zelconfig(self):
        self.assertEqual(elf_problems(self.options.readelf, self.options.objdump, self.options.zelconfig,
                                      self.options.static == "yes"), [])  # fmt: skip

    def test_zel_shell(self):
        self.assertEqual(elf_problems(self.options.readelf, self.options.objdump, self.options.zel_shell, False), [])

    def test_zel_shell_by_hardening_check(self):
        if not shutil.which("hardening-check"):
            self.skipTest("hardening-check on zel-shell; install the Debian package devscripts")
        proc = subprocess.run(["hardening-check", "--nofortify", "--nocfprotection", self.options.zel_shell],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)  # fmt: skip
        self.assertEqual(proc.returncode, 0, "hardening-check %s:\n%s" % (self.options.zel_shell, proc.stdout))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--static", choices=["yes", "no"], required=True)
    parser.add_argument("--zel-shell", required=True)
    Hardening.options = parser.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
