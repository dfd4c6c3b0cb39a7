#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

status/  a byte choosing the command line (lowest bit set: -s -a, else -s),
         then the request variable contents: the blocks of the help text's
         examples, the golden blocks of the tests (tests/*.cpp, Hex("...") literals;
         record-only literals are wrapped in a performed header of their
         task), malformed variants, and sizes at the buffer's edge.
args/    command lines in the fuzz_args input format (blank-separated words,
         an optional LF and key script).
text/    capacity, buffer fill and UCS-2 text for fuzz_text.
efivarfs/ the same choosing byte, then the request variable's efivarfs
         file: the attribute bytes, then the status seeds as data; files too short for the attributes, the
         attributes alone, and other attribute values.

Run it again after adding golden blocks to the tests; files are named by the
SHA-1 of their content, as libFuzzer names its own, so reruns add only what
is new.
"""
import hashlib
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent
REPO = ROOT.parent

SIG_REQUEST = bytes.fromhex("244F5850")
SIG_PERFORMED = bytes.fromhex("50584F24")
RECORD_TASK = {0x02: 0x01, 0x04: 0x17, 0x06: 0x19, 0x07: 0x1A}


def fix_sum(block, total=None):
    block = bytearray(block)
    total = len(block) if total is None else total
    block[9] = 0
    block[9] = (-sum(block[:total])) & 0xFF
    return bytes(block)


def header(task, total, performed, status=0xFF, supported=0, enabled=0, state=0, major=0, minor=0, tpm=0,
           version=2, header_length=0x20):
    sig = SIG_PERFORMED if performed else SIG_REQUEST
    return sig + struct.pack("<HHBBBBHHHIBBH6s", total, header_length, version, 0,
                             task | (0x80 if performed else 0), status, 0, supported, enabled, state, major,
                             minor, tpm, bytes(6))


def block(task, records=b"", performed=True, **fields):
    total = 32 + len(records)
    return fix_sum(header(task, total, performed, **fields) + records)


def discovery_record(attribute=0xE800):
    tasks = bytes.fromhex("7EF88306") + bytes(12)
    return (struct.pack("<BHH", 0x02, 0x24, attribute) + tasks +
            struct.pack("<HBBHBBBBHBH", 0x40, 6, 4, 0xE120, 1, 2, 3, 4, 0x3C, 5, 0x10))


def status_seeds():
    seeds = []
    # Requests as forming writes them, and the same blocks performed.
    seeds.append(block(0x03, performed=False))
    seeds.append(block(0x03, status=0x00))
    seeds.append(block(0x19, bytes.fromhex("0605000180"), performed=False))
    seeds.append(block(0x19, bytes.fromhex("06050041C0"), status=0x00, major=2))
    seeds.append(block(0x1A, bytes.fromhex("070600118005"), performed=False))
    seeds.append(block(0x1A, bytes.fromhex("0706004AC005"), status=0x00, major=2))
    seeds.append(block(0x17, bytes.fromhex("0408000580000000"), performed=False))
    seeds.append(block(0x17, bytes.fromhex("040800A8870001" "08"), status=0x00, major=2))
    seeds.append(block(0x01, struct.pack("<BHH", 0x02, 0x24, 0x8000) + bytes(31), performed=False))
    seeds.append(block(0x01, discovery_record(), status=0x00, supported=0xE807, enabled=0xA005, major=2,
                       minor=1, tpm=4))
    # Header and chain variants.
    seeds.append(block(0x02, status=0x07, supported=0x0002, enabled=0x0004))
    seeds.append(block(0x02, bytes.fromhex("0305000080") + bytes.fromhex("0106000080FF")))
    seeds.append(block(0x19, bytes.fromhex("0305000080") + bytes.fromhex("06050041C0"), status=0x00))
    seeds.append(block(0x19, bytes.fromhex("06050041C0") + bytes.fromhex("0605000140"), status=0x00))
    seeds.append(block(0x19, bytes.fromhex("0602000000") + bytes.fromhex("000000"), status=0x00))
    seeds.append(block(0x19, bytes.fromhex("0600000180"), status=0x00))
    seeds.append(block(0x19, bytes.fromhex("0805000180"), status=0x00))
    seeds.append(block(0x19, status=0x00))
    seeds.append(fix_sum(header(0x03, 0x18, True, status=0, version=1, header_length=0x18)[:0x18] + bytes(8),
                         0x18))
    bad = bytearray(block(0x03, status=0x00))
    bad[0:4] = SIG_REQUEST
    seeds.append(bytes(bad))
    bad = bytearray(block(0x03, status=0x00))
    bad[0x0C] ^= 1
    seeds.append(bytes(bad))
    # Sizes: empty, short, trailing bytes up to the buffer's edge and beyond.
    seeds.append(b"")
    seeds.append(SIG_PERFORMED)
    seeds.append(block(0x03, status=0x00) + bytes(4096 - 32))
    seeds.append(block(0x03, status=0x00) + bytes(4097 - 32))
    seeds.append(block(0x03, status=0x00)[:31])
    # Golden blocks and records of the tests.
    for path in sorted((REPO / "tests").glob("*.cpp")):
        for call in re.findall(r'Hex\(((?:\s*"[0-9A-Fa-f ]*")+)\s*\)', path.read_text()):
            literal = "".join(re.findall(r'"([^"]*)"', call))
            data = bytes.fromhex(literal.replace(" ", ""))
            if len(data) >= 32:
                seeds.append(data)
                # Tests often set the checksum at run time; keep a valid twin.
                total = struct.unpack_from("<H", data, 4)[0]
                if 32 <= total <= len(data) and sum(data[:total]) & 0xFF:
                    seeds.append(fix_sum(data, total))
            elif len(data) >= 5 and data[0] in RECORD_TASK:
                seeds.append(block(RECORD_TASK[data[0]], data, status=0x00, major=2))
    return seeds


ATTRIBUTES = 0x00000007  # non-volatile, boot-service and runtime access


def efivarfs_seeds(status):
    seeds = [struct.pack("<I", ATTRIBUTES) + data for data in status if data]
    seeds += [b"", b"\x07", b"\x07\x00\x00", struct.pack("<I", ATTRIBUTES)]
    performed = block(0x03, status=0x00)
    for attributes in (0x00000000, 0x00000003, 0x00000027, 0xFFFFFFFF):
        seeds.append(struct.pack("<I", attributes) + performed)
    return seeds


ARGS = [
    "-s", "-s -a", "-S -v\nx", "-s -v\ns", "-t 1", "-t 1 -n", "-t 3 -v\nxx", "-t 3 -v\nxS", "-t 3 -v\n..",
    "-t 19 -p 1 -n", "-T 1a -p 3 -e 5 -n", "-t 1A -p 2", "-t 17 -p 5 -a -n", "-t 18 -n", "-t 7F", "-t 0x1",
    "-t -s", "-t s", "-s -s", "-t 17", "-t 1 -p 0", "-p 1", "-e 1", "-n", "-a", "-v", "-z dir", "-h", "-H",
    "-h -z fs0:\\", "-h -z fs0:/", "-h -s", "-h -n", "-s -z fs0:\\", "-s -z nodir", "-x -t 1Z",
    "-T 5 -v -n", "--s", "/t", "", "-s\n!", "-t 3 -n\n!", "-h\n.....", "-s -z " + "a" * 255,
    "-s -z " + "a" * 256, "-t 00000007E -n",
]


def text_seeds():
    def text(capacity, held, units):
        return struct.pack("<HH", capacity, held) + "".join(units).encode("utf-16-le")

    return [
        text(256, 0, ["Command Line> "]),
        text(256, 16380, ["abcd"]),
        text(256, 16380, ["abcde"]),
        text(256, 0, ["\n" * 128]),
        text(256, 0, ["\n" * 129]),
        text(8, 0, ["a\r\nb\n\rc\r\rd"]),
        text(3, 0, ["ab\n"]),
        text(0, 0, [""]),
        text(256, 0, ["caf\u00e9 \u0100"]),
        text(65535, 100, ["x" * 300]),
        text(256, 0, ["a\u0000b"]),
    ]


def write(kind, seeds):
    directory = ROOT / "corpus" / kind
    directory.mkdir(parents=True, exist_ok=True)
    for data in seeds:
        (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def both_runs(seeds):
    """Each seed once for -s and once for -s -a, behind the choosing byte."""
    return [bytes([run]) + data for data in seeds for run in (0, 1)]


def main():
    status = status_seeds()
    write("status", both_runs(status))
    write("efivarfs", both_runs(efivarfs_seeds(status)))
    write("args", [a.encode("latin-1") for a in ARGS])
    write("text", text_seeds())


if __name__ == "__main__":
    main()
