#!/usr/bin/python3
"""zelconfig -s --check: the whole line and the Monitoring Plugins exit
status for each golden block, the blocks that are not valid, a variable that
cannot be read, an early end (UNKNOWN), and a request pending across a
simulated reboot (the history names its boot, the next boot id differs).
The log file is text mode's, byte for byte.

Usage: check_test.py ZELCONFIG
"""

import os
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
import zeltest  # noqa: E402 (on the path through zelblocks)

PENDING = ", pending since it was written (the platform firmware performs it at the next boot)"


def perf(pending=0, failed=0, errors=0, warnings=0, size=0):
    return f" | pending={pending} task_failed={failed} errors={errors} warnings={warnings} size={size}B\n"


# name: (exit status, the line)
EXPECTED = {
    "discovery-request": (1, "WARNING - task 0x01 Feature Support Discovery" + PENDING + perf(1, size=68)),
    "discovery-performed": (0, "OK - task 0x01 Feature Support Discovery, performed, Status 0x00 Success; "
                               "KRM not provisioned" + perf(size=68)),
    "discovery-krm-provisioned": (0, "OK - task 0x01 Feature Support Discovery, performed, Status 0x00 Success; "
                                     "KRM provisioned" + perf(size=68)),
    "tpm-clear-request": (1, "WARNING - task 0x03 Enable VBH/dTPM" + PENDING + perf(1, size=32)),
    "tpm-clear-performed": (0, "OK - task 0x03 Enable VBH/dTPM, performed, Status 0x00 Success" + perf(size=32)),
    "gnq-request": (1, "WARNING - task 0x17 GNQ/XRGNQ Handler" + PENDING + perf(1, size=40)),
    "gnq-performed": (2, "CRITICAL - task 0x17 GNQ/XRGNQ Handler, performed, Status 0x0F Extended Error (details "
                         "in Additional Information); initiation: XRGNQ already in requested state, completion: "
                         "Task not initiated" + perf(failed=1, size=40)),
    "krm-request": (1, "WARNING - task 0x19 KRM Handler" + PENDING + perf(1, size=37)),
    "krm-performed": (0, "OK - task 0x19 KRM Handler, performed, Status 0x00 Success; KRM provisioned" +
                      perf(size=37)),
    "qrn-request": (1, "WARNING - task 0x1A QRN Handler" + PENDING + perf(1, size=38)),
    "qrn-performed": (0, "OK - task 0x1A QRN Handler, performed, Status 0x00 Success; QRN enabled, QRN key ID "
                         "bits set" + perf(size=38)),
    # A Status 0x00 whose record reports a failed completion is a failed task.
    "krm-provision-error": (2, "CRITICAL - task 0x19 KRM Handler, performed, Status 0x00 Success; initiation: "
                               "Task initiated, completion: KRM Provision error" + perf(failed=1, size=37)),
    "krm-completion-not-valid": (2, "CRITICAL - task 0x19 KRM Handler, performed, Status 0x00 Success; "
                                    "initiation: Task initiated, completion: Not Valid" + perf(failed=1, size=37)),
    "status-ff": (2, "CRITICAL - task 0x03 Enable VBH/dTPM, performed, Status 0xFF Unknown Error" +
                  perf(failed=1, size=32)),
    "checksum-wrong": (2, "CRITICAL - task 0x03 Enable VBH/dTPM, header not valid; Offset 0x09, Checksum: "
                          "0xA1, Not Valid -> ERROR; 1 error, 0 warnings" + perf(errors=1, size=32)),
    # A pending request in a block whose chain is not valid: the firmware cannot perform it.
    "chain-identifier-8": (2, "CRITICAL - task 0x02 Feature Enable Status Discovery" + PENDING +
                           "; ERROR: Additional Information Identifier not valid; 2 errors, 0 warnings" +
                           perf(1, errors=2, size=37)),
    "variable-1-byte": (2, "CRITICAL - task 0x00 (not a task ZelConfig knows), header not valid; Offset "
                           "0x00-0x03, Signature: 0x00000024, Not Valid -> ERROR; 4 errors, 0 warnings" +
                        perf(errors=4, size=1)),
    # Nothing stored: nothing to report.
    "absent": (0, "OK - OobVbhTpmData absent: no request stored" + perf(errors=1, warnings=1)),
}
UNREADABLE = "UNKNOWN - OobVbhTpmData cannot be read (EFI_DEVICE_ERROR)" + perf(errors=1, warnings=1)


class Check(unittest.TestCase):
    """The check's line and exit status; the log file text mode's."""

    exe = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.zelconfig = cls.new_zelconfig()

    @classmethod
    def new_zelconfig(cls):
        zelconfig = zelblocks.Zelconfig(cls.exe)
        cls.addClassCleanup(shutil.rmtree, zelconfig.dir, True)
        return zelconfig

    def test_every_golden_block_has_an_expected_check(self):
        self.assertEqual([name for name in zelblocks.GOLDEN if name not in EXPECTED], [])

    def test_each_block_with_its_exit_status_and_text_modes_log(self):
        for name, (status, line) in EXPECTED.items():
            with self.subTest(block=name):
                block = zelblocks.ALL.get(name) if name != "absent" else None
                _, _, text_log = self.zelconfig.run(block)
                code, out, log = self.zelconfig.run(block, "check")
                self.assertEqual((code, out), (status, "ZELCONFIG " + line))
                self.assertIsNotNone(log)
                self.assertEqual(log, text_log, "the log file: text mode's")

    def test_command_line_not_accepted(self):
        # A ZelConfig command line with a parameter message: nothing was read.
        code, out, _ = self.zelconfig.run(None, "check", ("-s", "-q"))
        self.assertEqual((code, out), (3, "ZELCONFIG UNKNOWN - the command line was not accepted" + perf(errors=1)))

    def test_variable_that_cannot_be_read(self):
        # The variable's file is a FIFO.
        zelconfig = self.new_zelconfig()
        os.mkfifo(os.path.join(zelconfig.vars, zelblocks.VARIABLE_FILE))
        done = subprocess.run(zelblocks.EMULATOR + [zelconfig.exe, "--efivars", zelconfig.vars, "-z", zelconfig.dir,
                                                    "-s", "--check"], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (3, "ZELCONFIG " + UNREADABLE))

    def test_ended_before_anything_was_read(self):
        # UNKNOWN, in the check's own terms.
        early = [
            (["--efivars", "/nonexistent/efivars", "-s", "--check"], 1),
            (["--efivars", self.zelconfig.vars, "--check", "-t", "19", "-p", "01"], 2),
        ]
        for words, exit_status in early:
            with self.subTest(words=" ".join(words)):
                done = subprocess.run(zelblocks.EMULATOR + [self.zelconfig.exe] + words, capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)  # fmt: skip
                want = (3, f"ZELCONFIG UNKNOWN - the status could not be read (zelconfig exit status {exit_status}; "
                           "the reason is on standard error)\n")
                self.assertEqual((done.returncode, done.stdout), want)

    def test_request_pending_across_a_reboot(self):
        # A request written in one boot and still pending in the next: the
        # history says when, by whom, and that the firmware has not acted on it.
        zelconfig = self.new_zelconfig()
        if os.geteuid() != 0 and os.stat(zelconfig.vars).st_uid != os.geteuid():
            self.skipTest("zelconfig -t needs the variable's directory to be writable")
        zelconfig.run(zelblocks.GOLDEN["discovery-performed"])
        boot = os.path.join(zelconfig.vars, ".boot_id")
        pathlib.Path(boot).write_text("6f1c7e0a-0001\n")
        env = dict(os.environ, SUDO_USER="ops")
        args = zelblocks.EMULATOR + [zelconfig.exe, "--efivars", zelconfig.vars, "-z", zelconfig.dir,
                                     "--no-key-input"]
        wrote = subprocess.run(args + ["-t", "19", "-p", "01", "-n"], capture_output=True, text=True, env=env)
        self.assertEqual(wrote.returncode, 0, "the request")
        history = subprocess.run(args + ["--history"], capture_output=True, text=True).stdout.split()
        written = history[1].split("=")[1] if len(history) > 1 else "?"
        same_boot = subprocess.run(args + ["-s", "--check"], capture_output=True, text=True)
        note = f"; request written {written} by uid {os.getuid()} (sudo from ops)"
        self.assertEqual((same_boot.returncode, same_boot.stdout),
                         (1, "ZELCONFIG WARNING - task 0x19 KRM Handler" + PENDING + note + perf(1, size=37)),
                         "pending, same boot")
        pathlib.Path(boot).write_text("6f1c7e0a-0002\n")
        next_boot = subprocess.run(args + ["-s", "--check"], capture_output=True, text=True)
        self.assertEqual((next_boot.returncode, next_boot.stdout),
                         (1, "ZELCONFIG WARNING - task 0x19 KRM Handler" + PENDING + note +
                          "; written in boot 6f1c7e0a-0001, 1 boot ago: the firmware has not acted on it" +
                          perf(1, size=37)), "pending, next boot")


if __name__ == "__main__":
    Check.exe = os.path.abspath(sys.argv[1])
    zeltest.main()
