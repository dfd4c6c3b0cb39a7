"""The guest's initramfs: busybox (static) as init and shell, zelconfig,
efivarfs.ko, and the scripts that run each Linux part.

Busybox init is PID 1 (rdinit=/sbin/init), so that `reboot`, which signals
init, really reboots the guest. Its inittab runs a sysinit script and then,
once, the part that the kernel command line names (zelpart=N), on the
console. Each line of
a part is bracketed by markers on the console; its stdout and stderr are
collected in files and printed after its exit status, so that the harness
can tell them apart. A line that reboots the guest runs straight on the
console: nothing of the script may run after it, and when the guest does
not reboot within a minute the script says so and powers the guest off.

The console keeps the programs' own line ends: `stty -onlcr` stops the tty
from turning LF into CR LF (the kernel's own messages still end in CR LF).
"""

import os

from initramfs import Archive

BUSYBOX_APPLETS = ("sh", "cat", "echo", "hexdump", "insmod", "ls", "mount", "poweroff", "reboot", "sleep", "stty")
ZELCONFIG = "/usr/sbin/zelconfig"
EFIVARFS_MODULE = "/lib/modules/efivarfs.ko"
MARK = "==ZEL-LINUX-"

INITTAB = """\
::sysinit:/bin/sh /etc/zel/sysinit
::once:/bin/sh /etc/zel/part
"""

SYSINIT = """\
mount -t proc proc /proc
mount -t sysfs sysfs /sys
"""

DISPATCH = """\
export PATH=/sbin:/usr/sbin:/bin:/usr/bin
stty -onlcr
part=none
for word in $(cat /proc/cmdline); do
  case "$word" in
    zelpart=*) part="${word#zelpart=}" ;;
  esac
done
cd /root
if [ -f "/etc/zel/part-$part" ]; then
  . "/etc/zel/part-$part"
fi
echo "%(mark)sDONE"
poweroff -f
"""


def marker(kind, index, *rest):
    return " ".join([MARK + kind, str(index)] + [str(r) for r in rest])


def step_lines(index, step):
    if step.reboots:
        return [
            'echo "%s"' % marker("BEGIN", index),
            step.command,
            "status=$?",
            "sleep 60",
            'echo "%s $status"' % marker("NO-REBOOT", index),
            "poweroff -f",
        ]
    return [
        'echo "%s"' % marker("BEGIN", index),
        # A group, so that a redirection in the line applies to it alone.
        "{ %s ; } >/tmp/zel-stdout 2>/tmp/zel-stderr" % step.command,
        'echo "%s $?"' % marker("STATUS", index),
        "cat /tmp/zel-stdout",
        'echo "%s"' % marker("STDERR", index),
        "cat /tmp/zel-stderr",
        'echo "%s"' % marker("END", index),
    ]


def part_script(steps):
    lines = []
    for index, step in enumerate(steps):
        lines += step_lines(index, step)
    return "\n".join(lines) + "\n"


def build(path, busybox, zelconfig, efivarfs, parts):
    """Writes the initramfs to path; parts maps a part number to its
    LinuxSteps."""
    archive = Archive()
    # /var/lib as every installed system has it: zelconfig keeps its request
    # history in /var/lib/zelconfig.
    for directory in ("bin", "sbin", "usr", "usr/sbin", "dev", "proc", "sys", "tmp", "run", "var", "var/lib", "etc",
                      "etc/zel", "root", "lib", "lib/modules"):  # fmt: skip
        archive.directory(directory)
    archive.char_device("dev/console", 5, 1)

    def read(name):
        with open(name, "rb") as handle:
            return handle.read()

    archive.file("bin/busybox", read(busybox), 0o755)
    for applet in BUSYBOX_APPLETS:
        archive.symlink("bin/" + applet, "busybox")
    archive.symlink("sbin/init", "../bin/busybox")
    archive.file(ZELCONFIG.lstrip("/"), read(zelconfig), 0o755)
    archive.file(EFIVARFS_MODULE.lstrip("/"), read(efivarfs))
    archive.file("etc/inittab", INITTAB.encode())
    archive.file("etc/zel/sysinit", SYSINIT.encode())
    archive.file("etc/zel/part", (DISPATCH % {"mark": MARK}).encode())
    for number, steps in sorted(parts.items()):
        archive.file("etc/zel/part-%d" % number, part_script(steps).encode())
    with open(path, "wb") as handle:
        handle.write(archive.gzipped())
    return os.path.getsize(path)


def is_static(path):
    """Whether the ELF file at path has no program interpreter (PT_INTERP),
    that is, runs without a dynamic loader."""
    with open(path, "rb") as handle:
        data = handle.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return False  # only 64-bit little-endian executables run in this guest
    phoff = int.from_bytes(data[0x20:0x28], "little")
    phentsize = int.from_bytes(data[0x36:0x38], "little")
    phnum = int.from_bytes(data[0x38:0x3A], "little")
    for number in range(phnum):
        start = phoff + number * phentsize
        if start + 4 > len(data):
            return False
        if int.from_bytes(data[start : start + 4], "little") == 3:
            return False
    return True
