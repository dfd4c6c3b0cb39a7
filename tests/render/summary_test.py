#!/usr/bin/python3
"""zelconfig -s --summary: one line for each golden block (the simulated
firmware's requests and answers of every record type), an absent variable
and a few malformed blocks; the exit status is text mode's and the log file
is text mode's, byte for byte.

Usage: summary_test.py ZELCONFIG
"""

import os
import sys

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


def main():
    zelconfig = zelblocks.Zelconfig(os.path.abspath(sys.argv[1]))
    failures = []
    missing = [name for name in zelblocks.GOLDEN if name not in EXPECTED]
    if missing:
        failures.append(f"golden blocks without an expected summary: {missing}")
    for name, line in EXPECTED.items():
        block = zelblocks.ALL.get(name) if name != "absent" else None
        text_code, _, text_log = zelconfig.run(block)
        code, out, log = zelconfig.run(block, "summary")
        want = "OobVbhTpmData: " + line + "\n"
        if out != want:
            failures.append(f"{name}: {out!r}, not {want!r}")
        if code != text_code:
            failures.append(f"{name}: exit status {code}, text mode's {text_code}")
        if log is None or log != text_log:
            failures.append(f"{name}: the log file differs from text mode's")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(EXPECTED)} summaries, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
