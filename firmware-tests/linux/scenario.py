"""The boots of the Linux suite: in each, the UEFI Shell runs its command
lines from startup.nsh and then, where the boot has a Linux part, starts
Debian's kernel, whose init runs that part's command lines in the guest.
Every Linux part ends by rebooting the guest (QEMU runs with -no-reboot, so
the reboot ends QEMU and the harness starts the next boot on the same NV
store).

Boots 1 and 2 run on a firmware without a platform side: requests stay
pending. Boot 3's shell installs the reference platform ZelPlatform.efi as
Driver0000, so the request that boot 3's Linux part writes before its
reboot is performed by the handler at the start of boot 4, where the shell
and zelconfig -s in Linux show the performed answer.

A Linux line is a LinuxStep: its key names it for the checks of the
harness; `reboots` marks the line that reboots the guest (its output runs
straight to the console, and the guest must not come back from it)."""

GUID = "2A8EC022-11D0-43BB-A718-F0082239D8D0"
VARIABLE_FILE = "/sys/firmware/efi/efivars/OobVbhTpmData-" + GUID.lower()
DMPSTORE = "dmpstore OobVbhTpmData -guid " + GUID
# A block that the firmware left after performing task 0x03: ZelConfig
# only writes a request where the variable exists.
PERFORMED_BLOCK = "50584F2420002000022083000000000000000000000000000000000000000000"
SETVAR = "setvar OobVbhTpmData -guid %s -nv -bs -rt =%s" % (GUID, PERFORMED_BLOCK)
HANDLER_NAME = "ZelPlatform.efi"
INSTALL_HANDLER = 'bcfg driver add 0 fs0:\\%s "ZelPlatform reference platform"' % HANDLER_NAME
MOUNT_EFIVARFS = ["insmod /lib/modules/efivarfs.ko", "mount -t efivarfs efivarfs /sys/firmware/efi/efivars"]


class LinuxStep:
    def __init__(self, command, key=None, reboots=False):
        self.command = command
        self.key = key
        self.reboots = reboots


class BootPlan:
    def __init__(self, shell, linux=()):
        self.shell = list(shell)
        self.linux = [step if isinstance(step, LinuxStep) else LinuxStep(step) for step in linux]


BOOTS = [
    BootPlan(
        shell=[SETVAR, "ZelConfig -t 19 -p 1 -n", "ZelConfig -s"],
        linux=[
            # Before efivarfs is mounted: one clear line, no log file.
            LinuxStep("zelconfig -s", key="unmounted"),
            *MOUNT_EFIVARFS,
            # The same block as the shell's ZelConfig -s above.
            LinuxStep("zelconfig -s", key="analysis"),
            LinuxStep("cat ZelConfig-s-*.Log", key="analysis-log"),
            # No platform firmware performs requests here: the shell's KRM
            # request is still pending, so -t refuses to replace it (one line,
            # exit 5, nothing written) unless --replace-pending is given.
            LinuxStep("zelconfig -t 3 -n", key="pending"),
            # Through the immutable flag; the flag is back afterwards, so a
            # plain write is refused.
            LinuxStep("zelconfig --replace-pending -t 3 -n", key="request"),
            LinuxStep("hexdump -C -v " + VARIABLE_FILE, key="request-readback"),
            "sh -c 'echo 0 > %s'" % VARIABLE_FILE,
            "ls",
            LinuxStep("reboot", reboots=True),
        ],
    ),
    BootPlan(
        shell=[DMPSTORE, "ZelConfig -s"],
        linux=[*MOUNT_EFIVARFS, LinuxStep("zelconfig --replace-pending -t 1 --reboot", key="reboot", reboots=True)],
    ),
    # The reboot happened: the request that zelconfig wrote before it, still
    # pending. The reference platform goes in for the next reboot.
    BootPlan(
        shell=[DMPSTORE, "ZelConfig -s", INSTALL_HANDLER],
        linux=[*MOUNT_EFIVARFS, LinuxStep("zelconfig --replace-pending -t 1 --reboot", key="handled", reboots=True)],
    ),
    # The handler performed it during the reboot.
    BootPlan(
        shell=[DMPSTORE, "ZelConfig -s"],
        linux=[*MOUNT_EFIVARFS, LinuxStep("zelconfig -s", key="performed"), LinuxStep("reboot", reboots=True)],
    ),
]

# Boot 2's dmpstore shows the request that boot 1's Linux part wrote, boot
# 3's the one that the rebooting run wrote.
REQUEST_DMPSTORE_BOOT = 2
REBOOT_DMPSTORE_BOOT = 3
# Boot 4's dmpstore shows the handler's answer to boot 3's request.
HANDLED_DMPSTORE_BOOT = 4
