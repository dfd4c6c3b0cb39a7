"""A gzip'd newc cpio archive for the guest's initramfs, written here rather
than by cpio(1) so that the console device node needs no root and the
archive is the same bytes on every run (fixed inode numbers, owners and
times)."""

import gzip
import io
import stat

TRAILER = "TRAILER!!!"


class Archive:
    def __init__(self):
        self._out = io.BytesIO()
        self._inode = 0
        self._names = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        if name in self._names:
            raise ValueError("%s is already in the archive" % name)
        self._names.add(name)
        self._inode += 1
        encoded = name.encode() + b"\0"
        fields = (self._inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        self._out.write(header + encoded)
        self._pad()
        self._out.write(data)
        self._pad()

    def _pad(self):
        self._out.write(b"\0" * (-self._out.tell() % 4))

    def directory(self, name, mode=0o755):
        self._entry(name, stat.S_IFDIR | mode)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def char_device(self, name, major, minor, mode=0o600):
        self._entry(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def gzipped(self):
        self._entry(TRAILER, 0)
        return gzip.compress(self._out.getvalue(), compresslevel=6, mtime=0)
