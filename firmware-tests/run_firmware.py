#!/usr/bin/env python3
"""Boots the driver and the reference platform in real firmware; see
./run-firmware.sh, which builds the images and starts this."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelfirmware import platform  # noqa: E402


def main():
    parser = argparse.ArgumentParser(
        prog="run-firmware.sh",
        description="Boots OVMF (x64) or AAVMF (aa64) under QEMU with ZelShellCommands and the reference "
        "platform ZelPlatform.efi (installed as the driver load option Driver0000) on FS0:, and leaves "
        "you at FS0:\\> with ZelShellCommands loaded, on this terminal's serial console (Ctrl-A X quits). "
        "With --script the script's lines run unattended instead, across the resets they cause.",
    )
    parser.add_argument("--arch", choices=("x64", "aa64"), default="x64")
    parser.add_argument("--secure-boot", action="store_true",
                        help="enforced Secure Boot with Debian's test keys; the images signed with the test key")
    parser.add_argument("--tpm", action="store_true", help="a TPM 2.0 (swtpm behind QEMU's TPM device)")
    parser.add_argument("--profile", default="default",
                        help="the platform profile (a name of host/sim/profiles/, or default)")
    parser.add_argument("--script", help="UEFI Shell command lines to run unattended (one a line; # comments)")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the variable store, TPM state and disk in DIR (reused when there)")
    parser.add_argument("--logs", metavar="DIR", default="run-firmware-logs",
                        help="where the log files of FS0: go on exit (default: ./run-firmware-logs)")
    parser.add_argument("--image-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    options = parser.parse_args()

    missing = platform.missing_packages(options.arch, options.tpm, options.secure_boot)
    if missing:
        print("run-firmware: install %s (scripts/install-deps.sh)" % " ".join(missing), file=sys.stderr)
        return 77
    commands = []
    if options.script:
        with open(options.script, encoding="utf-8") as handle:
            commands = [line.strip() for line in handle if line.strip() and not line.strip().startswith("#")]
    work = options.keep or tempfile.mkdtemp(prefix="zel-run-firmware-")

    def echo(chunk):
        sys.stdout.buffer.write(chunk)
        sys.stdout.buffer.flush()

    def log(line):
        print("run-firmware: " + line.strip(), file=sys.stderr)

    machine = platform.Machine(options.arch, options.image_dir, work, options.profile, options.tpm,
                               options.secure_boot, log, accelerate=True)  # fmt: skip
    log("setting up %s: the handler as Driver0000, profile %s%s%s"
        % (options.arch, options.profile, ", TPM" if options.tpm else "",
           ", Secure Boot" if options.secure_boot else ""))  # fmt: skip
    machine.setup(echo if not commands else None)
    status = 0
    if commands:
        steps, seconds = machine.run_script(commands, echo)
        log("%d boots (%s s)" % (len(seconds), ", ".join("%.1f" % s for s in seconds)))
    else:
        status = machine.interactive()
    names = machine.copy_logs(options.logs)
    log("%d log file(s) in %s/" % (len(names), options.logs))
    if options.keep:
        log("variable store, TPM state and disk kept in %s" % work)
    else:
        import shutil

        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
