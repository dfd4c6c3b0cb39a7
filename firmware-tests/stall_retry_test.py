#!/usr/bin/env python3
"""The firmware harness against a fake QEMU (fake_qemu.py): a firmware that
stalls before the startup script is first woken through QEMU's monitor,
then killed and booted again with the variable store it began with, at
most twice; a stall after the script has begun fails the boot. Runs both
harnesses' boot code: the scenario runner (AAVMF) and the Linux suite's
boots (OVMF). A boot whose KVM fails starts again on TCG.

The harness waits on a clock of the test's own: real time while the fake
is busy, fifty times as fast while it says it is idle (hanging, or waiting
to be woken), so that a stall of 6 s costs about a tenth of a second."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "linux")]

import boots  # noqa: E402
import scenario  # noqa: E402
from zelfirmware import qemu  # noqa: E402
from zelfirmware.scenarios import OvmfRunner, Scenario  # noqa: E402
from zelfirmware.disk import FatDisk  # noqa: E402
from zelfirmware.script import LOAD_LINE, between, bracketed, closing, install, opening  # noqa: E402
from zelfirmware.text import visible  # noqa: E402

STALL = 6.0
BANNER = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
SHELL_PROMPT = "Press ESC in 5 seconds to skip startup.nsh or any other key to continue.\r\n"
TEMPLATE = b"PRISTINE-VARSTOR" + bytes(240)
WOKEN = "  boot 1: no serial output for 1.5 s before the startup script; QEMU woken through its monitor"
STALLED = "boot 1: no serial output for 6 s before the startup script (last line: %r)" % BANNER.strip()
RETRY = "  " + STALLED + "; firmware stalled, QEMU killed, variable store restored, retry %d of 2"
GAVE_UP = STALLED + "; gave up after 2 retries"
KVM_OFF = "  boot 1: KVM internal error; KVM is off from here on, the boot starts again on TCG"
PRISTINE = "nvram " + TEMPLATE[:16].hex()
LOAD = LOAD_LINE


class IdleFastClock:
    """Virtual time for the harness: real time, but RATE times as fast while
    a live fake QEMU has its idle-PID file in the directory. Time moves in
    ticks, so that the stall watch sees every quarter of its timeout pass."""

    RATE = 50
    TICK = 0.005

    def __init__(self, directory):
        self.directory = directory
        self.offset = 0.0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._tick, daemon=True)
        self.thread.start()

    def _tick(self):
        while not self.stopped.wait(self.TICK):
            if self._idle():
                with self.lock:
                    self.offset += self.TICK * (self.RATE - 1)

    def _idle(self):
        for name in os.listdir(self.directory):
            if name.startswith("idle-"):
                try:
                    os.kill(int(name[len("idle-") :]), 0)
                    return True
                except (OSError, ValueError):
                    pass
        return False

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def now(self):
        with self.lock:
            return time.monotonic() + self.offset

    def wait(self, event, seconds):
        # The callers loop until their own time has come: a short real wait.
        return event.wait(min(seconds, self.TICK))

    def wait_process(self, process, seconds):
        deadline = self.now() + seconds
        while True:
            try:
                return process.wait(self.TICK)
            except subprocess.TimeoutExpired:
                if self.now() >= deadline:
                    raise


def masked(lines):
    """The boot times ("  boot 1: 7.5 s") masked."""
    return [re.sub(r"^(  boot \d+: )\d+\.\d s$", r"\1T s", line) for line in lines]


@unittest.skipUnless(shutil.which("mkfs.fat") or os.path.isfile("/usr/sbin/mkfs.fat"), "needs dosfstools")
@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class FakeQemu(unittest.TestCase):
    """Each test (and each case of a table) gets a fresh directory holding
    the fake's plan and runs, its firmware files and the harness's work."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="zel-stall-bin-")
        self.addCleanup(shutil.rmtree, self.bin, ignore_errors=True)
        for name in ("qemu-system-aarch64", "qemu-system-x86_64"):
            os.symlink(os.path.join(HERE, "fake_qemu.py"), os.path.join(self.bin, name))
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ["PATH"] = self.bin + os.pathsep + os.environ["PATH"]
        self.fresh()

    def fresh(self):
        self.dir = tempfile.mkdtemp(prefix="zel-stall-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.environ["ZEL_FAKE_QEMU_DIR"] = self.dir
        clock = IdleFastClock(self.dir)
        saved, qemu.CLOCK = qemu.CLOCK, clock
        self.addCleanup(setattr, qemu, "CLOCK", saved)
        self.addCleanup(clock.stop)
        for name in ("template.fd", "ZelShellCommandsAA64.efi", "ZelShellCommands.efi", "vmlinuz",
                     "initrd.img"):  # fmt: skip
            with open(os.path.join(self.dir, name), "wb") as handle:
                handle.write(TEMPLATE)
        self.lines = []

    def plan(self, *runs):
        with open(os.path.join(self.dir, "plan"), "w") as handle:
            handle.write("\n".join(runs) + "\n")

    def runs(self):
        with open(os.path.join(self.dir, "runs")) as handle:
            return [line.split(": ", 1)[1] for line in handle.read().splitlines()]

    def scenario_runner(self, boot_timeout=20.0):
        runner = OvmfRunner(self.dir, os.path.join(self.dir, "work"), boot_timeout, self.lines.append, "aa64",
                               STALL)  # fmt: skip
        runner.code = runner.vars_template = os.path.join(self.dir, "template.fd")
        path = os.path.join(self.dir, "one.nsh")
        with open(path, "w") as handle:
            handle.write("ZelShell\n")
        return runner, Scenario(path)


class ScenarioRunnerStalls(FakeQemu):
    def test_stalls_before_the_script_are_retried_with_the_store_restored(self):
        # (runs of the fake, lines logged before the boot's time, retries)
        cases = [
            (["boot"], [], 0),
            (["lost-wakeup", "boot"], [WOKEN], 0),
            (["hang", "boot"], [WOKEN, RETRY % 1], 1),
            (["hang", "hang", "boot"], [WOKEN, RETRY % 1, WOKEN, RETRY % 2], 2),
            # Slow, but never silent for long: neither woken nor killed.
            (["slow 7", "boot"], [], 0),
        ]
        for plan, said, retries in cases:
            with self.subTest(plan=plan):
                self.fresh()
                self.plan(*plan)
                runner, scenario = self.scenario_runner()
                result, _ = runner.run(scenario)
                self.assertEqual(
                    [[(s.command, s.output, s.ended) for s in b.steps] for b in result],
                    [[(LOAD, "load fs0:\\ZelShellCommands.efi: ran\r\n", True), ("ZelShell", "ZelShell: ran\r\n",
                                                                                 True)]],
                )  # fmt: skip
                self.assertEqual(masked(self.lines), said + ["  boot 1: T s"])
                # Every attempt began with the store as it was before the boot.
                self.assertEqual(self.runs(), [PRISTINE] * (retries + 1))
                work = os.path.join(self.dir, "work", "one")
                kept = sorted(f for f in os.listdir(work) if f.startswith("stall-"))
                self.assertEqual(kept, ["stall-boot-1-%d.log" % n for n in range(1, retries + 1)])
                for name in kept:
                    with open(os.path.join(work, name), "rb") as handle:
                        self.assertEqual(handle.read(), BANNER.encode())

    def test_a_third_stall_fails_the_boot(self):
        self.plan("hang", "hang", "hang", "boot")
        runner, scenario = self.scenario_runner()
        with self.assertRaises(RuntimeError) as raised:
            runner.run(scenario)
        self.assertEqual(str(raised.exception), GAVE_UP)
        self.assertEqual(self.lines, [WOKEN, RETRY % 1, WOKEN, RETRY % 2, WOKEN])
        self.assertEqual(self.runs(), [PRISTINE] * 3)

    def test_a_stall_after_the_script_began_fails_at_the_boot_timeout(self):
        self.plan("late-hang", "boot")
        runner, scenario = self.scenario_runner(boot_timeout=8.0)
        with self.assertRaises(RuntimeError) as raised:
            runner.run(scenario)
        self.assertEqual(
            str(raised.exception),
            "boot 1: QEMU still running after 8 s\n" + visible(BANNER + SHELL_PROMPT + "==ZEL-BEGIN L\r\n"),
        )
        # Woken through the monitor after every quarter of the stall timeout
        # of silence, but neither killed nor retried: the boot timeout judges.
        # The last wake-up may fall on the boot timeout itself, as the
        # harness stops QEMU: its monitor is then gone (a broken pipe).
        self.assertTrue(self.lines)
        for line in self.lines[:-1]:
            self.assertRegex(line, r"^  boot 1: no serial output for \d+ s; QEMU woken through its monitor$")
        self.assertRegex(
            self.lines[-1], r"^  boot 1: no serial output for \d+ s; (QEMU woken through its monitor|monitor: .*)$"
        )
        self.assertEqual(self.runs(), [PRISTINE])


class KvmFailure(FakeQemu):
    def test_a_boot_whose_kvm_fails_starts_again_on_tcg_and_so_do_later_boots(self):
        self.addCleanup(setattr, qemu.Kvm, "failed", False)
        self.plan("kvm-fails", "kvm-fails", "kvm-fails")
        nvram = os.path.join(self.dir, "vars.fd")
        shutil.copyfile(os.path.join(self.dir, "template.fd"), nvram)
        disk = FatDisk(os.path.join(self.dir, "disk.img"))
        install(disk, opening(load=False) + bracketed(0, "ZelShell") + closing(), os.path.join(self.dir, "s.nsh"))
        args = ["qemu-system-x86_64", "-drive", "if=pflash,format=raw,file=" + nvram, "-drive",
                "format=raw,file=" + disk.path] + qemu.ACCELERATED  # fmt: skip
        outputs = []
        for number in (1, 2):
            result = qemu.boot(args, nvram, number, self.lines.append, 20.0, STALL)
            outputs.append(between(result.serial.text(), 0))
        self.assertEqual(outputs, ["ZelShell: ran\r\n"] * 2)
        self.assertEqual(self.lines, [KVM_OFF])
        # The failed attempt's writes were undone; the second boot began
        # with what the first left.
        self.assertEqual(self.runs(), [PRISTINE, PRISTINE, "nvram " + b"FIRMWARE-RUN-2OR".hex()])


class LinuxBootsStalls(FakeQemu):
    def test_a_stalled_boot_is_retried(self):
        self.plan("hang", "boot")
        qemu = boots.QemuBoots(self.dir, 20.0, self.lines.append, STALL)
        qemu.code = qemu.vars_template = os.path.join(self.dir, "template.fd")
        qemu.prepare(*(os.path.join(self.dir, n) for n in ("ZelShellCommands.efi", "vmlinuz", "initrd.img")))
        plan = scenario.BootPlan(["ZelShell"])
        run = qemu.boot(1, plan)
        self.assertTrue(run.ended_alone)
        self.assertEqual(
            [(s.command, s.output, s.ended) for s in run.steps],
            [(LOAD, "load fs0:\\ZelShellCommands.efi: ran\r\n", True), ("ZelShell", "ZelShell: ran\r\n", True)],
        )
        self.assertEqual(masked(self.lines), [WOKEN, RETRY % 1, "  boot 1: T s"])
        self.assertEqual(self.runs(), [PRISTINE] * 2)


if __name__ == "__main__":
    unittest.main()
