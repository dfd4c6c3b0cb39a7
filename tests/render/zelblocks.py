"""ZEL Data blocks for the renderer tests, and running zel-shell on them.

Golden blocks are what the simulated platform firmware leaves for each record
type, before and after the reset. The malformed and hostile blocks are those
of the analysis tests (header checks, chain rules, missing records, short
variables, records running past the data) and a few that claim far more than
they hold.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from zeltest import EMULATOR  # noqa: E402

REQUEST_03 = "244f58502000200002a103ff" + "00" * 20


def _bytes(text):
    return bytearray.fromhex(text.replace(" ", ""))


def seal(block):
    """Sets the checksum so that the Total Length bytes sum to 0."""
    total = block[4] | block[5] << 8
    block[9] = 0
    block[9] = (0 - sum(block[:total])) & 0xFF
    return block


def put_word(block, offset, value):
    block[offset] = value & 0xFF
    block[offset + 1] = value >> 8 & 0xFF


def request_with(task, records):
    """A sealed request block of task with these record bytes behind the header."""
    block = _bytes(REQUEST_03) + _bytes(records)
    block[10] = task
    put_word(block, 4, len(block))
    return seal(block)


def performed(block, status=0x00, major=0x02):
    """The block as the firmware leaves it: signature reversed, Task bit 7, a status."""
    block = bytearray(block)
    block[0:4] = _bytes("50584f24")
    block[10] |= 0x80
    block[11] = status
    block[0x16] = major
    return seal(block)


def edited(hex_text, changes, reseal=False):
    block = _bytes(hex_text)
    for offset, value in changes:
        if isinstance(value, tuple):
            put_word(block, offset, value[1])
        else:
            block[offset] = value
    return seal(block) if reseal else block


GOLDEN = {
    "discovery-request": "244f58504400200002d901ff" + "00" * 20 + "022400008000" + "00" * 30,
    "discovery-performed": "50584f2444002000020b8100000007f80590000000000201040000000000000002240000e8"
    "7ef883060000000000000000000000003f0006064081000000003f00000000",
    "discovery-krm-provisioned": "50584f244400200002cb8100000007f805b0000000000201040000000000000002240000e8"
    "7ef883060000000000000000000000003f0006066081000000003f00000000",
    "tpm-clear-request": REQUEST_03,
    "tpm-clear-performed": "50584f242000200002878300000007f803900000000002010400000000000000",
    "gnq-request": "244f58502800200002f117ff00000000000000000000000000000000000000000408000880000000",
    "gnq-performed": "50584f2428002000025b970f000007f80590000000000201040000000000000004080028863f0006",
    "krm-request": "244f58502500200002fa19ff00000000000000000000000000000000000000000605000180",
    "krm-performed": "50584f2425002000027e9900000007f805b0000000000201040000000000000006050001c0",
    "qrn-request": "244f58502600200002e11aff0000000000000000000000000000000000000000070600118005",
    "qrn-performed": "50584f2426002000027d9a00000007f80598000000000201040000000000000007060011c005",
}


def _hostile():
    cases = {
        # Header checks on the request for task 0x03.
        "total-length-0": edited(REQUEST_03, [(4, (0, 0))]),
        "total-length-below-header": edited(REQUEST_03, [(4, (0, 0x1F))]),
        "total-length-above-data": edited(REQUEST_03, [(4, (0, 0x21))]),
        "header-length-0": edited(REQUEST_03, [(6, (0, 0))]),
        "header-length-33": edited(REQUEST_03, [(6, (0, 0x21))]),
        "version-0": edited(REQUEST_03, [(8, 0)]),
        "version-3": edited(REQUEST_03, [(8, 3)]),
        "checksum-wrong": edited(REQUEST_03, [(0x0C, 1)]),
        "performed-bit-request-signature": edited(REQUEST_03, [(10, 0x83)]),
        "request-with-performed-signature": edited(REQUEST_03, [(0, 0x50), (1, 0x58), (2, 0x4F), (3, 0x24)]),
        "status-unknown": performed(_bytes(REQUEST_03), status=0x07),
        "status-ff": performed(_bytes(REQUEST_03), status=0xFF),
        # Record chain rules on a block of task 0x02.
        "chain-extra-records": request_with(0x02, "05 03 00 03 05 00 00 00"),
        "chain-three-bytes-left": request_with(0x02, "03 05 00 00 00 01 01 00"),
        "chain-length-0": request_with(0x02, "03 00 00 00 00"),
        "chain-length-beyond-total": request_with(0x02, "01 05 00 00 00 03 06 00 00 00"),
        "chain-identifier-8": request_with(0x02, "08 05 00 00 00"),
        "chain-identifier-0": request_with(0x02, "00 05 00 00 00"),
        "krm-task-without-records": request_with(0x19, ""),
        "gnq-record-missing": request_with(0x17, "03 05 00 00 00"),
        "other-record-first": performed(request_with(0x19, "03 05 00 00 00 06 05 00 01 c0")),
        # Variables shorter than the header.
        "variable-12-bytes": _bytes(REQUEST_03)[:12],
        "variable-1-byte": _bytes(REQUEST_03)[:1],
        # Records whose layout runs past the data.
        "discovery-length-5": performed(request_with(0x01, "02 05 00 00 80")),
        "gnq-length-5": performed(request_with(0x17, "04 05 00 05 80")),
        "qrn-length-5": performed(request_with(0x1A, "07 05 00 01 80")),
        # Handler status codes.
        "krm-provision-error": performed(request_with(0x19, "06 05 00 41 c0")),
        "krm-completion-not-valid": performed(request_with(0x19, "06 05 00 01 80")),
        "qrn-initiation-unknown": performed(request_with(0x1A, "07 06 00 02 8c 00")),
        "gnq-major-1": performed(request_with(0x17, "04 08 00 01 80 00 00 00"), major=0x01),
        "krm-attribute-not-valid": performed(request_with(0x19, "06 05 00 01 00")),
        "discovery-all-ones": performed(request_with(0x01, "02 24 00 00 80" + " ff" * 31)),
        # Claims far beyond what the block holds.
        "all-ff-4096": bytearray(b"\xff" * 4096),
        "total-length-ffff": edited(REQUEST_03, [(4, (0, 0xFFFF))]),
        "header-length-ffff": edited(REQUEST_03, [(6, (0, 0xFFFF))]),
        "record-length-ffff": request_with(0x19, "06 ff ff 01 80"),
    }
    many = request_with(0x19, "03 05 00 00 00" * 800 + "06 05 00 01 80")
    cases["krm-record-behind-800-others"] = many
    return {name: bytes(block).hex() for name, block in cases.items()}


HOSTILE = _hostile()
ALL = dict(GOLDEN, **HOSTILE)


class ZelShell:
    """Runs zel-shell in a scratch directory of its own (log files land there)."""

    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="zel-render-")

    def run(self, block_hex, mode=None, command=("ZelConfig", "-s"), extra=()):
        args = EMULATOR + [self.exe, "--virtual-time", "--time", "2026-01-02T03:04:05"]
        args += ["--set-var", block_hex] if block_hex is not None else ["--delete-var"]
        args += list(extra)
        if mode:
            args.append("--" + mode)
        for name in os.listdir(self.dir):
            if name.endswith(".Log"):
                os.remove(os.path.join(self.dir, name))
        done = subprocess.run(args + ["--"] + list(command), cwd=self.dir, capture_output=True, timeout=60)
        logs = [n for n in os.listdir(self.dir) if n.endswith(".Log")]
        log = pathlib.Path(self.dir, logs[0]).read_bytes() if len(logs) == 1 else None
        return done.returncode, done.stdout.decode("utf-8"), log

    def json(self, block_hex, **kw):
        code, out, log = self.run(block_hex, "json", **kw)
        return code, json.loads(out), log


VARIABLE_FILE = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0"


class Zelconfig:
    """Runs zelconfig on an efivarfs-shaped directory holding the block."""

    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="zel-zelconfig-")
        self.vars = os.path.join(self.dir, "efivars")
        os.mkdir(self.vars)

    def run(self, block_hex, mode=None, command=("-s",)):
        path = os.path.join(self.vars, VARIABLE_FILE)
        # Each run is a machine of its own: no variable and no request history
        # of an earlier case.
        for old in (path, os.path.join(self.vars, ".zelconfig-requests.log"),
                    os.path.join(self.vars, ".zelconfig-requests.log.1")):
            if os.path.exists(old):
                os.remove(old)
        if block_hex is not None:
            with open(path, "wb") as out:
                out.write(bytes([7, 0, 0, 0]) + bytes.fromhex(block_hex))
        for name in os.listdir(self.dir):
            if name.endswith(".Log"):
                os.remove(os.path.join(self.dir, name))
        args = EMULATOR + [self.exe, "--efivars", self.vars, "--no-key-input"] + (["--" + mode] if mode else [])
        done = subprocess.run(args + list(command), cwd=self.dir, capture_output=True, timeout=60)
        logs = [n for n in os.listdir(self.dir) if n.endswith(".Log")]
        log = None
        if len(logs) == 1:
            # zelconfig runs on the system clock: the log names itself with the
            # time of the run, which is all that differs between two runs.
            log = pathlib.Path(self.dir, logs[0]).read_bytes().replace(logs[0].encode(), b"LOGNAME")
        return done.returncode, done.stdout.decode("utf-8"), log
