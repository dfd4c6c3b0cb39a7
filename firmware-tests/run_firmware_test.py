#!/usr/bin/env python3
"""./run-firmware.sh --script FILE, unattended, on both architectures, with
and without --tpm and --secure-boot, and with a named --profile: it reaches the prompt with the driver
loaded, runs the script across the reset that `ZelConfig -t 1` causes (the
handler performs the request in the next boot), and returns the script's log
files. Under enforced Secure Boot the signed handler loads and performs; a
machine whose handler is unsigned refuses it and the boot goes on to the
shell, where the variable stays absent.

  run_firmware_test.py --image-dir BUILD [--work DIR]
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelfirmware import cli, platform  # noqa: E402
from zelfirmware.text import strip_ansi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "..", "run-firmware.sh")
SCRIPT = ["ZelConfig -s", "ZelConfig -t 1", "ZelConfig -s"]
# Plain (x64 with a named profile) and with --tpm --secure-boot, on both
# architectures.
RUNS = [("x64", ["--profile", "krm-locked"]), ("aa64", []), ("x64", ["--tpm", "--secure-boot"]),
        ("aa64", ["--tpm", "--secure-boot"])]  # fmt: skip
# What the Feature Support Discovery answer says of KRM, by profile: the
# profile variable reached the handler.
KRM_LOCKED = {"krm-locked": "KRM Locked? Yes", "default": "KRM Locked? No"}
PERFORMED = "Offset      0x0A, Task: 0x81, Task# 0x01, Valid, Task performed"
LOADED = "Image 'FS0:\\ZelShellCommands.efi' loaded at "
UNSIGNED_ARCHES = ("x64", "aa64")
NOT_FOUND = "ERROR: EFI Variable read error, EFI Status 0x0000000E"


def run_name(arch, flags):
    return arch + "".join(flags).replace("--", "-").replace(" ", "")


def write_script(work):
    """The script that every launch runs, written once before they start."""
    script = os.path.join(work, "script.nsh")
    with open(script, "w", encoding="ascii") as handle:
        handle.write("# the launcher's test\n" + "\n".join(SCRIPT) + "\n")
    return script


def launch(options, work, script, arch, flags, name):
    logs = os.path.join(work, name + "-logs")
    args = [LAUNCHER, "--arch", arch, "--script", script, "--keep", os.path.join(work, name), "--logs", logs,
            "--image-dir", options.image_dir] + flags  # fmt: skip
    # The images are built (ctest runs this beside other tests of the build).
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1200,
                            env=dict(os.environ, ZEL_RUN_FIRMWARE_BUILT="1"))  # fmt: skip
    return result, logs


def unsigned_run(options, work, arch):
    """ZelConfig -s on a Secure Boot machine whose handler is unsigned; its
    steps."""
    machine = platform.Machine(arch, options.image_dir, os.path.join(work, arch + "-unsigned"), secure_boot=True,
                               log=cli.log, sign_handler=False)  # fmt: skip
    machine.setup()
    steps, _ = machine.run_script(["ZelConfig -s"])
    return steps


class Launcher(unittest.TestCase):
    """The launcher's runs, each in a directory of its own under the run's
    work directory (--work, kept, or a temporary one)."""

    options = None

    @classmethod
    def setUpClass(cls):
        work = cli.WorkDirectory(cls.options.work, "launcher", "zel-launcher-")
        cls.work = work.__enter__()
        cls.addClassCleanup(work.__exit__, None, None, None)
        # The launches and the unsigned machines share nothing but the
        # images (each has its own directory, store, disk and swtpm), so
        # they all boot side by side; each test waits for its own.
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(RUNS) + len(UNSIGNED_ARCHES))
        cls.addClassCleanup(cls.pool.shutdown)
        script = write_script(cls.work)
        cls.launches = [cls.pool.submit(launch, cls.options, cls.work, script, arch, flags, run_name(arch, flags))
                        for arch, flags in RUNS]  # fmt: skip
        cls.unsigned = [cls.pool.submit(unsigned_run, cls.options, cls.work, arch) for arch in UNSIGNED_ARCHES]

    def test_script_across_the_reset(self):
        for (arch, flags), launched in zip(RUNS, self.launches):
            name = run_name(arch, flags)
            with self.subTest(run=name):
                result, logs = launched.result()
                console = strip_ansi(result.stdout.decode("latin-1"))
                said = result.stderr.decode(errors="replace")
                cli.log("%s: exit %d; %s" % (name, result.returncode, " / ".join(said.strip().splitlines())))
                names = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
                kinds = [re.sub(r"-\d{8}-\d{6}\.Log$", "", n) for n in names]
                self.assertEqual(result.returncode, 0, "exit status\n" + said[-2000:])
                self.assertEqual((console.count(PERFORMED), console.count(LOADED)), (2, 2),
                                 "the console does not show the driver loaded in both boots, the created and the "
                                 "performed discovery answer:\n" + console[-3000:])  # fmt: skip
                self.assertEqual(kinds, ["ZelConfig-s", "ZelConfig-s", "ZelConfig-t"], "the log files returned")
                profile = flags[flags.index("--profile") + 1] if "--profile" in flags else "default"
                self.assertEqual(console.count(KRM_LOCKED[profile]), 2,
                                 "the discovery answers do not say %r: not profile %s" % (KRM_LOCKED[profile],
                                                                                         profile))  # fmt: skip

    def test_unsigned_handler_under_enforced_secure_boot(self):
        for arch, ran in zip(UNSIGNED_ARCHES, self.unsigned):
            with self.subTest(arch=arch):
                steps = ran.result()
                self.assertTrue(steps, "no step")
                self.assertIn(NOT_FOUND, steps[0][1], "with the unsigned handler, ZelConfig -s did not find the "
                                                      "variable absent:\n" + steps[0][1][-1500:])


def main():
    parser = cli.parser(__doc__, arches=(), update=False)
    options = parser.parse_args()
    cli.absolute(options, "image_dir", "work")
    missing = []
    for arch, flags in RUNS:
        missing += platform.missing_packages(arch, "--tpm" in flags, "--secure-boot" in flags)
    skip = cli.skipped("the launcher's test needs", missing)
    if skip is not None:
        return skip
    Launcher.options = options
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
