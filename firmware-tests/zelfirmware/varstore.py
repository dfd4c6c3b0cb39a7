"""The firmware's variable store file, changed before a boot instead of by
a boot: OVMF's stores come formatted (a firmware volume holding one store
of authenticated variable headers), so a load option or a setting can be
written into the file directly, as the firmware itself appends one, and
the boot that would have written it with bcfg or setvar is saved.

Only what the harness needs: a variable is set by marking every live copy
deleted and appending the new one to the store's used part; a store of
another format, or one without the room, raises StoreError and the caller
boots instead.

AAVMF's store comes unformatted (the firmware formats it at its first
boot): a formatted one is made from the store of the same firmware that
comes with Debian's test keys enrolled, all its variables erased.

A boot option made here is how most boots start the shell: the firmware's
own shell, given `-delay 0`, runs startup.nsh at once instead of counting
down a second first, which under TCG on x64 is a second of CPU per boot."""

import struct
import uuid

EFI_GLOBAL_VARIABLE = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
AUTHENTICATED_STORE = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
# NV, BS and RT; NV and BS.
ATTRIBUTES_NV_BS_RT = 0x7
ATTRIBUTES_NV_BS = 0x3
START_ID = 0x55AA
VAR_ADDED = 0x3F
# Added, then in deleted transition and deleted, as the firmware leaves a
# replaced copy.
VAR_REPLACED = 0x3C
HEADER = struct.Struct("<HBBIQ16sIII16s")  # an authenticated variable header
STORE_HEADER = struct.Struct("<16sIBBHI")  # GUID, size, format, state, reserved
LOAD_OPTION_ACTIVE = 0x1
# The shell's boot option: a number far above those the firmware gives its
# own options (from 0000 up), so that the two never meet.
SHELL_OPTION = 0x1000
SHELL_OPTIONS = "-delay 0"


class StoreError(Exception):
    """The store cannot be changed here: the caller boots instead."""


class VariableStore:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as handle:
            self.data = bytearray(handle.read())
        if self.data[40:44] != b"_FVH":
            raise StoreError("%s: no firmware volume header (an unformatted store)" % path)
        self.start = struct.unpack_from("<H", self.data, 48)[0]
        guid, size, _, _, _, _ = STORE_HEADER.unpack_from(self.data, self.start)
        if uuid.UUID(bytes_le=bytes(guid)) != AUTHENTICATED_STORE:
            raise StoreError("%s: not a store of authenticated variables" % path)
        self.end = min(self.start + size, len(self.data))

    def _records(self):
        """(offset, state, attributes, guid, name, data) of every variable
        header in the store, deleted ones included."""
        offset = self.start + STORE_HEADER.size
        while offset + HEADER.size <= self.end:
            start, state, _, attributes, _, _, _, name_size, data_size, guid = HEADER.unpack_from(self.data, offset)
            if start != START_ID:
                break
            name_at = offset + HEADER.size
            if name_at + name_size + data_size > self.end:
                raise StoreError("%s: a variable at 0x%x runs past the store" % (self.path, offset))
            name = bytes(self.data[name_at : name_at + name_size]).decode("utf-16-le").rstrip("\0")
            value = bytes(self.data[name_at + name_size : name_at + name_size + data_size])
            yield offset, state, attributes, uuid.UUID(bytes_le=bytes(guid)), name, value
            offset = (name_at + name_size + data_size + 3) & ~3
        self.free = offset

    def get(self, name, guid=EFI_GLOBAL_VARIABLE):
        for _, state, _, vendor, found, value in self._records():
            if state == VAR_ADDED and vendor == guid and found == name:
                return value
        return None

    def _delete(self, name, guid):
        for offset, state, _, vendor, found, _ in list(self._records()):
            if state == VAR_ADDED and vendor == guid and found == name:
                self.data[offset + 2] = VAR_REPLACED

    def set(self, name, data, guid=EFI_GLOBAL_VARIABLE, attributes=ATTRIBUTES_NV_BS_RT):
        """Sets the variable (None or b"": deletes it, as SetVariable does).
        Raises StoreError, changing nothing, where the store has no room."""
        if not data:
            self._delete(name, guid)
            return
        encoded = (name + "\0").encode("utf-16-le")
        record = HEADER.pack(
            START_ID, VAR_ADDED, 0, attributes, 0, bytes(16), 0, len(encoded), len(data), guid.bytes_le
        )
        record += encoded + bytes(data)
        record += b"\xff" * (-len(record) % 4)
        list(self._records())  # finds the end of the used part
        if self.free + len(record) > self.end or any(b != 0xFF for b in self.data[self.free : self.free + len(record)]):
            raise StoreError("%s: no room for %s" % (self.path, name))
        self._delete(name, guid)
        self.data[self.free : self.free + len(record)] = record

    def erase(self):
        """Every variable gone: the store as the firmware formats it."""
        self.data[self.start + STORE_HEADER.size : self.end] = b"\xff" * (self.end - self.start - STORE_HEADER.size)

    def save(self, path=None):
        """Writes the store to its file, or to path (which it then is)."""
        self.path = path or self.path
        with open(self.path, "wb") as handle:
            handle.write(self.data)


def blank(path):
    """Whether the store file is blank flash (zero or erased bytes), which
    the firmware formats at its first boot."""
    with open(path, "rb") as handle:
        head = handle.read(4096)
    return bool(head) and (head.count(0) == len(head) or head.count(0xFF) == len(head))


def set_timeout(store, seconds):
    """The boot manager's countdown before the first boot option (AAVMF's
    own default is 5 s, idle)."""
    store.set("Timeout", struct.pack("<H", seconds))


def load_option(description, device_path, optional=b""):
    """An EFI_LOAD_OPTION: active, the description, the device path."""
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(device_path)) + (description + "\0").encode("utf-16-le")
            + device_path + optional)  # fmt: skip


def file_path(device, path):
    """The device path of file path (backslashes) on the device whose path
    nodes are `device`, with the end node."""
    encoded = (path + "\0").encode("utf-16-le")
    return device + struct.pack("<BBH", 4, 4, 4 + len(encoded)) + encoded + END_NODE


def firmware_file(volume, file):
    """The device path of a file in one of the firmware's volumes."""
    return (struct.pack("<BBH", 4, 7, 20) + uuid.UUID(volume).bytes_le + struct.pack("<BBH", 4, 6, 20)
            + uuid.UUID(file).bytes_le + END_NODE)  # fmt: skip


END_NODE = b"\x7f\xff\x04\x00"


def add_quick_shell(store, volume, file):
    """The firmware's shell (file in volume) as the first boot option, with
    no startup delay."""
    add_shell_option(store, firmware_file(volume, file))


def add_shell_option(store, device_path):
    """The shell at device_path (in a firmware volume, or a file on a disk
    such as the Secure Boot machines' signed copy) as the first boot
    option, with no startup delay."""
    option = load_option("UEFI Shell, no startup delay", device_path, (SHELL_OPTIONS + "\0").encode("utf-16-le"))
    store.set("Boot%04X" % SHELL_OPTION, option)
    order = store.get("BootOrder") or b""
    numbers = [n for n in struct.unpack("<%dH" % (len(order) // 2), order[: len(order) // 2 * 2]) if n != SHELL_OPTION]
    store.set("BootOrder", struct.pack("<%dH" % (len(numbers) + 1), SHELL_OPTION, *numbers))
