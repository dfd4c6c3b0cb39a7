#!/usr/bin/python3
"""zelconfig -s --summary: one line for each golden block (the simulated
firmware's requests and answers of every record type), an absent variable
and a few malformed blocks; the exit status is text mode's and the log file
is text mode's, byte for byte.

Usage: summary_test.py ZELCONFIG
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402

PENDING = ", pending since it was written (the platform firmware performs it at the next boot)"
EXPECTED = {
    "discovery-request": "task 0x01 Feature Support Discovery" + PENDING,
    "discovery-performed": "task 0x01 Feature Support Discovery, performed, Status 0x00 Success; KRM not provisioned",
    "discovery-krm-provisioned": "task 0x01 Feature Support Discovery, performed, Status 0x00 Success; KRM provisioned",
    "tpm-clear-request": "task 0x03 Enable VBH/dTPM" + PENDING,
    "tpm-clear-performed": "task 0x03 Enable VBH/dTPM, performed, Status 0x00 Success",
    "gnq-request": "task 0x17 GNQ/XRGNQ Handler" + PENDING,
    "gnq-performed": "task 0x17 GNQ/XRGNQ Handler, performed, Status 0x0F Extended Error (details in Additional "
                     "Information); initiation: XRGNQ already in requested state, completion: Task not initiated",
    "krm-request": "task 0x19 KRM Handler" + PENDING,
    "krm-performed": "task 0x19 KRM Handler, performed, Status 0x00 Success; KRM provisioned",
    "qrn-request": "task 0x1A QRN Handler" + PENDING,
    "qrn-performed": "task 0x1A QRN Handler, performed, Status 0x00 Success; QRN enabled, QRN key ID bits set",
    # Not golden: what an operator sees of a fault.
    "absent": "absent (EFI_NOT_FOUND); ERROR: EFI Variable read error, EFI Status 0x0000000E; 1 error, 1 warning",
    "checksum-wrong": "task 0x03 Enable VBH/dTPM, header not valid; Offset 0x09, Checksum: 0xA1, Not Valid "
                      "-> ERROR; 1 error, 0 warnings",
    "chain-identifier-8": "task 0x02 Feature Enable Status Discovery" + PENDING +
                          "; ERROR: Additional Information Identifier not valid; 2 errors, 0 warnings",
    "krm-completion-not-valid": "task 0x19 KRM Handler, performed, Status 0x00 Success; initiation: Task initiated, "
                                "completion: Not Valid",
}


class Summary(unittest.TestCase):
    zelconfig = None

    def test_every_golden_block_has_an_expected_summary(self):
        self.assertEqual([name for name in zelblocks.GOLDEN if name not in EXPECTED], [])

    def test_each_block_in_one_line_with_text_modes_exit_status_and_log(self):
        for name, line in EXPECTED.items():
            with self.subTest(block=name):
                block = zelblocks.ALL.get(name) if name != "absent" else None
                text_code, _, text_log = self.zelconfig.run(block)
                code, out, log = self.zelconfig.run(block, "summary")
                self.assertEqual(out, "OobVbhTpmData: " + line + "\n")
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertIsNotNone(log)
                self.assertEqual(log, text_log, "the log file: text mode's")


if __name__ == "__main__":
    Summary.zelconfig = zelblocks.Zelconfig(os.path.abspath(sys.argv[1]))
    unittest.main(argv=sys.argv[:1], verbosity=2)
