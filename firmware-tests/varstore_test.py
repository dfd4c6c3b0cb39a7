#!/usr/bin/env python3
"""The variable store writer (zelfirmware/varstore.py) on a small store
laid out as OVMF's: what it appends is what the firmware reads back, a
replaced copy is marked as the firmware marks one, and what it cannot do
it refuses instead of writing past the store. No firmware needed."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelfirmware import varstore  # noqa: E402

VOLUME_HEADER = 0x48
STORE_SIZE = 0x400
OTHER_GUID = uuid.UUID("6A1E3F55-2C7B-4E0D-9B84-5D2F7C1A0E93")
# Driver0000 as the shell's `bcfg driver add 0 fs0:\ZelPlatform.efi "ZelPlatform
# reference platform"` left it in OVMF's store on q35.
BCFG_DRIVER0000 = bytes.fromhex(
    "0100000046005a0065006c0050006c006100740066006f0072006d0020007200650066006500720065006e0063006500200070006c"
    "006100740066006f0072006d00000002010c00d041030a0000000001010600021f03120a000000ffff0000040426005c005a0065006c"
    "0050006c006100740066006f0072006d002e0065006600690000007fff0400"
)
Q35_DISK = bytes.fromhex("02010c00d041030a00000000" "01010600021f" "03120a000000ffff0000")


def empty_store(path, size=STORE_SIZE, guid=varstore.AUTHENTICATED_STORE):
    data = bytearray(b"\xff" * (VOLUME_HEADER + size + 0x100))
    data[:VOLUME_HEADER] = bytes(VOLUME_HEADER)
    data[40:44] = b"_FVH"
    struct.pack_into("<H", data, 48, VOLUME_HEADER)
    data[VOLUME_HEADER : VOLUME_HEADER + 28] = varstore.STORE_HEADER.pack(guid.bytes_le, size, 0x5A, 0xFE, 0, 0)
    with open(path, "wb") as handle:
        handle.write(data)


def unformatted(path):
    with open(path, "wb") as handle:
        handle.write(bytes(0x1000))


def live(store):
    return [(name, guid, attributes, value) for _, state, attributes, guid, name, value in store._records()
            if state == varstore.VAR_ADDED]  # fmt: skip


class VariableStoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-varstore-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = os.path.join(self.dir, "vars.fd")
        empty_store(self.path)

    def reread(self):
        return varstore.VariableStore(self.path)

    def test_set_replace_and_delete_as_the_firmware_reads_them(self):
        store = varstore.VariableStore(self.path)
        store.set("Profile", b"first", OTHER_GUID, varstore.ATTRIBUTES_NV_BS)
        store.set("Profile", b"second!", OTHER_GUID, varstore.ATTRIBUTES_NV_BS)
        store.set("Gone", b"x")
        store.set("Gone", None)
        store.set("Profile", b"global")  # same name, other vendor GUID: a variable of its own
        store.save()
        store = self.reread()
        self.assertEqual(live(store), [("Profile", OTHER_GUID, varstore.ATTRIBUTES_NV_BS, b"second!"),
                                       ("Profile", varstore.EFI_GLOBAL_VARIABLE, 7, b"global")])  # fmt: skip
        states = [(name, state) for _, state, _, _, name, _ in store._records()]
        self.assertEqual(states, [("Profile", 0x3C), ("Profile", 0x3F), ("Gone", 0x3C), ("Profile", 0x3F)])
        # Every header begins on a 4-byte boundary, as the firmware walks them.
        self.assertTrue(all(offset % 4 == 0 for offset, *_ in store._records()))

    def test_the_handlers_load_option_is_the_one_bcfg_writes(self):
        path = varstore.file_path(Q35_DISK, "\\ZelPlatform.efi")
        self.assertEqual(varstore.load_option("ZelPlatform reference platform", path), BCFG_DRIVER0000)

    def test_the_quick_shell_goes_first_and_only_once(self):
        store = varstore.VariableStore(self.path)
        store.set("BootOrder", struct.pack("<2H", 3, 1))
        for _ in range(2):
            varstore.add_quick_shell(
                store, "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1", "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"
            )
        self.assertEqual(store.get("BootOrder"), struct.pack("<3H", 0x1000, 3, 1))
        option = store.get("Boot1000")
        self.assertTrue(option.endswith("-delay 0\0".encode("utf-16-le")))

    def test_what_cannot_be_written_is_refused_and_the_file_kept(self):
        with open(self.path, "rb") as handle:
            before = handle.read()
        store = varstore.VariableStore(self.path)
        store.set("Kept", b"old")
        with self.assertRaises(varstore.StoreError):
            store.set("Kept", bytes(STORE_SIZE))
        self.assertEqual(store.get("Kept"), b"old")
        self.assertEqual(
            store.data[VOLUME_HEADER + 28 + 60 + 10 + 3 :], bytearray(before[VOLUME_HEADER + 28 + 60 + 10 + 3 :])
        )
        other = os.path.join(self.dir, "other.fd")
        for name, make in (
            ("unformatted", unformatted),
            ("plain variables", lambda p: empty_store(p, guid=uuid.UUID(int=1))),
        ):
            with self.subTest(name):
                make(other)
                with self.assertRaises(varstore.StoreError):
                    varstore.VariableStore(other)
        # A header whose sizes claim more than the store holds.
        store = varstore.VariableStore(self.path)
        store.set("Claims", b"abc")
        struct.pack_into("<I", store.data, VOLUME_HEADER + 28 + 36, STORE_SIZE)
        with self.assertRaises(varstore.StoreError):
            store.set("Next", b"x")


if __name__ == "__main__":
    unittest.main()
