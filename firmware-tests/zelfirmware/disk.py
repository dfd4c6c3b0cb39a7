"""The FAT image that the firmware sees as FS0:, built and read with
mtools, so that no mount (and no root) is needed."""

import os

from zelfirmware.tools import run_tool, tool

# The tools the disk needs, with their Debian packages.
TOOLS = (("mcopy", "mtools"), ("mmd", "mtools"), ("mkfs.fat", "dosfstools"))


class FatDisk:
    def __init__(self, path, megabytes=32):
        """A fresh FAT16 image of that size at path, labelled ZELFS."""
        self.path = path
        with open(path, "wb") as handle:
            handle.truncate(megabytes * 1024 * 1024)
        run_tool([tool("mkfs.fat"), "-F", "16", "-n", "ZELFS", path])

    def copy(self, source, name):
        """Puts the host file source on the disk as name (a path with /)."""
        run_tool([tool("mcopy"), "-o", "-i", self.path, source, "::" + name])

    def mkdir(self, directory):
        """Creates directory (a path with /) and the ones above it."""
        path = ""
        for part in directory.split("/"):
            path += "/" + part
            run_tool([tool("mmd"), "-i", self.path, "::" + path])

    def extract(self, target):
        """Copies every file of the disk into the new directory target;
        returns target."""
        os.makedirs(target)
        run_tool([tool("mcopy"), "-s", "-n", "-i", self.path, "::*", target])
        return target
