#!/usr/bin/env python3
"""Runs the driver's shell scenarios in real firmware and compares the result.

Each scenario in scenarios/*.nsh is a list of UEFI Shell command lines, as in
a startup.nsh (blank lines and lines starting with # are skipped; lines
starting with #! are directives for this harness). For every scenario the
harness

  * builds a FAT image holding the driver (FS0:\\ZelShellCommands.efi, the
    x64 or the AArch64 image by --arch) and a startup.nsh made from the
    scenario, and a writable copy of the firmware's variable store that is
    kept across the boots of the scenario;
  * boots OVMF (x64) or AAVMF (aa64) under QEMU (-no-reboot: a system reset
    ends QEMU), with a store in which the boot manager starts at once the
    shell with -delay 0 (no countdown before startup.nsh), and captures the serial console and the debug channel (x64: I/O
    port 0x402; aa64: a shared-memory PCI trace buffer);
  * loads the driver at the start of every boot; when a command resets the
    machine, the next boot's startup.nsh runs the rest of the scenario;
  * wakes QEMU through its QMP monitor when the console stays silent for
    a quarter of --stall-timeout before the startup.nsh prints its first
    line, and kills and retries (at most twice, with the variable store
    the boot began with) a boot still silent at --stall-timeout: the
    firmware stalled before the driver was loaded;
  * strips the ANSI escapes, cuts the console into the output of each
    command (the startup.nsh brackets every command with echo markers),
    masks what changes from run to run (the date and time in log file
    names, the image's load address) and compares the whole transcript with
    expected/NAME.txt, and the debug channel with expected/NAME.debug.txt
    when the scenario uses the debug image (both the same for x64 and aa64);
  * copies the files out of the image and checks that each log file that a
    ZelConfig run names holds exactly that run's console text, preceded by
    the echo of its command line and without the console-only status line;
  * checks that the release image writes nothing to the debug channel;
  * runs the same scenario through zel-shell --script when given (the lines
    it knows, up to an unload of the driver), and checks that every
    ZelConfig and ZelShell command printed the same text there, reset
    included, and that its log files hold the same as its console;
  * for a command line run many times in a loop (#! repeat), checks that
    every run printed the same text (log file names masked) and shows that
    text once; when `memmap` runs right before and right after the loop,
    reads the BootServicesData page count ("BS_Data" in the summary) of
    both and checks that a loop of ZelConfig or ZelShell grew it by no
    more than the last measured loop of another command before it (its
    control) did, and by nothing when that control did not grow it or
    there is none.

Directives:
  #! image debug      use the debug image (ZelShellCommandsDebug.efi or
                      ZelShellCommandsAA64Debug.efi: trace lines on the
                      debug channel)
  #! mkdir DIR        create DIR on FS0: before the first boot
  #! repeat N         run the next command line N times in one boot, in a
                      `for %r run (1 N)` loop of the startup.nsh; %r in
                      the line is the run number

A command line may use %ZelImageHandle%: the harness finds the handle of the
driver's image with `dh -p <dynamic-command GUID>` in the same boot and
types that command and the rest of the boot on the serial line, because a
startup.nsh cannot compute a handle number.

Exit status: 0 all passed, 1 a check failed, 77 the tools are missing
(skipped), 2 wrong usage.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from zelfirmware import cli  # noqa: E402
from zelfirmware.compare import diff, folded, debug_transcript, list_files, log_checks, transcript  # noqa: E402
from zelfirmware.compare import bs_data_pages  # noqa: E402
from zelfirmware.machines import missing_packages  # noqa: E402
from zelfirmware.scenarios import OvmfRunner, Scenario  # noqa: E402
from zelfirmware.script import IMAGE_NAME, verb  # noqa: E402
from zelfirmware.text import mask, visible  # noqa: E402
from zelfirmware.zel_shell import DRIVER_COMMANDS, ZelShellRunner, driver_steps  # noqa: E402


def repeat_checks(scenario, steps, label=""):
    """Every repeated command line ran as often as the scenario says, and
    each of its runs printed the text of the first run, apart from the
    date and time in log file names."""
    problems = []
    for step, runs in folded(steps):
        if step.run is None:
            continue
        wanted = scenario.repeats.get(step.index)
        if len(runs) != wanted and runs[-1].ended:
            problems.append("%s'%s' ran %d of %d times" % (label, step.command, len(runs), wanted))
        first = mask(visible(step.output))
        for other in runs[1:]:
            text = mask(visible(other.output))
            if text != first:
                problems.append(
                    "%srun %d of '%s' printed other text than run 1:\n%s"
                    % (label, other.run, step.command, diff(first, text, "run %d" % other.run))
                )
    return problems


def memory_checks(boots, log):
    """BootServicesData pages around each repeated command line that has a
    memmap right before and right after it in the same boot. A loop of the
    driver's commands may grow the count by no more than the last measured
    loop of another command before it in the same boot (its control), and
    by nothing when the control did not grow it or there is none."""
    problems = []
    measured = []
    for boot in boots:
        groups = folded(boot.steps)
        for position, (step, runs) in enumerate(groups):
            if step.run is None or position == 0 or position + 1 == len(groups):
                continue
            before, after = groups[position - 1][0], groups[position + 1][0]
            if verb(before.command) != "memmap" or verb(after.command) != "memmap":
                continue
            pages = (bs_data_pages(before.output), bs_data_pages(after.output))
            if None in pages:
                problems.append("no single BS_Data summary line in the memmap around '%s'" % step.command)
                continue
            measured.append((boot.number, step.command, len(runs), pages[0], pages[1]))
    allowed, last_boot = 0, None
    for number, command, runs, before, after in measured:
        if number != last_boot:
            allowed, last_boot = 0, number
        subject = verb(command) in DRIVER_COMMANDS
        log(
            "  BS_Data pages over %d runs of '%s' (%s): %d before, %d after, growth %+d"
            % (runs, command, "driver" if subject else "control", before, after, after - before)
        )
        if not subject:
            allowed = max(0, after - before)
        elif after - before > allowed:
            problems.append(
                "BootServicesData grew by %d page(s) over %d runs of '%s' (%d before, %d after); "
                "allowed: %d, the growth over its control loop"
                % (after - before, runs, command, before, after, allowed)
            )
    return problems


def check_scenario(scenario, runner, zel_shell, update, log):
    problems = []
    started = time.monotonic()
    boots, files_root = runner.run(scenario)
    files = list_files(files_root, ignore=("startup.nsh", IMAGE_NAME.lower()))
    actual = transcript(boots, files)
    debug_actual = debug_transcript(boots)
    if update:
        with open(scenario.expected_path(), "w", encoding="utf-8") as handle:
            handle.write(actual)
        if scenario.image == "debug":
            with open(scenario.expected_path(".debug.txt"), "w", encoding="utf-8") as handle:
                handle.write(debug_actual)
    try:
        with open(scenario.expected_path(), encoding="utf-8") as handle:
            expected = handle.read()
    except OSError:
        expected = None
        problems.append("no expected text %s" % scenario.expected_path())
    if expected is not None and expected != actual:
        problems.append("console transcript differs:\n" + diff(expected, actual, scenario.name + ".txt"))
    if scenario.image == "debug":
        try:
            with open(scenario.expected_path(".debug.txt"), encoding="utf-8") as handle:
                expected_debug = handle.read()
        except OSError:
            expected_debug = None
            problems.append("no expected debug text %s" % scenario.expected_path(".debug.txt"))
        if expected_debug is not None and expected_debug != debug_actual:
            problems.append(
                "debug channel differs:\n" + diff(expected_debug, debug_actual, scenario.name + ".debug.txt")
            )
    elif any(boot.debug for boot in boots):
        # The release image has no trace lines; anything on the port came
        # from it (or, on x64, from a firmware built with debug output).
        problems.append("the release image wrote to the debug channel:\n" + debug_actual)
    all_steps = [step for boot in boots for step in boot.steps]
    logs, log_problems = log_checks(all_steps, files_root)
    problems += log_problems
    problems += repeat_checks(scenario, all_steps)
    problems += memory_checks(boots, log)
    # The listing shows log files with the same masked name once: each of
    # them must be one that a run named (and whose content was checked).
    for name in files:
        if [mask(f) for f in files].count(mask(name)) > 1 and name.lower() not in logs:
            problems.append("file %s on FS0: was named by no run" % name)

    compared = 0
    if zel_shell is not None and expected is not None:
        steps, root, output = zel_shell.run(scenario)
        expected_blocks = expected_driver_blocks(expected)
        # A repeated line is one block, as in the transcript; repeat_checks
        # makes sure that its other runs printed the same.
        shell_blocks = [
            (s.command, mask(visible(s.output)), runs[-1].ended) for s, runs in folded(driver_steps(steps))
        ]
        runnable = [c for _, c in zel_shell.runnable(scenario) if verb(c) in DRIVER_COMMANDS]
        if len(shell_blocks) != len(runnable):
            problems.append(
                "zel-shell ran %d of %d driver commands:\n%s" % (len(shell_blocks), len(runnable), output)
            )
        if len(expected_blocks) < len(shell_blocks):
            problems.append(
                "zel-shell ran %d driver commands, the expected text has %d" % (len(shell_blocks), len(expected_blocks))
            )
        for (command, text, ended), (want_command, want_text, want_ended) in zip(shell_blocks, expected_blocks):
            compared += 1
            if command != want_command or text != want_text or ended != want_ended:
                problems.append(
                    "zel-shell differs from the firmware for '%s'%s:\n%s"
                    % (command, "" if ended == want_ended else " (reset)", diff(want_text, text, command))
                )
        _, shell_log_problems = log_checks(steps, root)
        problems += ["zel-shell: " + p for p in shell_log_problems]
        problems += repeat_checks(scenario, steps, "zel-shell: ")

    seconds = time.monotonic() - started
    log(
        "%s: %s, %d boot(s), %.1f s, %d log file(s) checked, %d command(s) compared with zel-shell"
        % (scenario.name, "FAIL" if problems else "ok", len(boots), seconds, len(logs), compared)
    )
    return problems, len(boots), seconds


def expected_driver_blocks(expected):
    """The ZelConfig and ZelShell blocks of an expected transcript, in order:
    (command line, text, whether it ended without a reset)."""
    blocks = []
    current = None
    for line in expected.splitlines(True):
        if line.startswith("> ") or line.startswith("=== "):
            if line == "=== system reset\n" and current is not None:
                current[2] = False
                continue
            if current is not None and verb(current[0]) in DRIVER_COMMANDS:
                blocks.append(tuple(current))
            current = [line[2:].rstrip("\n"), "", True] if line.startswith("> ") else None
        elif current is not None:
            current[1] += line
    if current is not None and verb(current[0]) in DRIVER_COMMANDS:
        blocks.append(tuple(current))
    return blocks


def main():
    parser = cli.parser(__doc__, arch_help="boot OVMF (x64, the default) or AAVMF (aa64) with that architecture's images")
    parser.add_argument("--zel-shell", help="zel-shell executable: also run the scenarios through it")
    parser.add_argument("--scenario", action="append", help="run only this scenario (name without .nsh)")
    options = parser.parse_args()

    skip = cli.skipped("the firmware tests need", missing_packages(options.arch))
    if skip:
        return skip

    names = sorted(f[:-4] for f in os.listdir(os.path.join(HERE, "scenarios")) if f.endswith(".nsh"))
    if options.scenario:
        unknown = [n for n in options.scenario if n not in names]
        if unknown:
            print("unknown scenario(s): %s (have: %s)" % (", ".join(unknown), ", ".join(names)))
            return cli.USAGE
        names = options.scenario
    if options.zel_shell and not os.access(options.zel_shell, os.X_OK):
        print("zel-shell not found at %s" % options.zel_shell)
        return cli.USAGE

    log = cli.log
    failures = 0
    total_boots = 0
    started = time.monotonic()
    # One directory per architecture: both may run the same scenario at
    # once; each scenario empties its own below it.
    with cli.WorkDirectory(options.work, options.arch, "zel-firmware-", empty=False) as work:
        zel_shell = ZelShellRunner(os.path.abspath(options.zel_shell), work) if options.zel_shell else None
        runner = OvmfRunner(
            os.path.abspath(options.image_dir), work, options.boot_timeout, log, options.arch, options.stall_timeout
        )
        for name in names:
            scenario = Scenario(os.path.join(HERE, "scenarios", name + ".nsh"))
            log(
                "%s: %d command line(s), %s image %s in %s"
                % (name, len(scenario.commands), scenario.image, runner.arch.images[scenario.image],
                   runner.firmware.name)
            )  # fmt: skip
            try:
                problems, boots, _ = check_scenario(scenario, runner, zel_shell, options.update, log)
            except (RuntimeError, subprocess.SubprocessError, OSError) as error:
                problems, boots = ["harness error: %s" % error], 0
                log("%s: FAIL" % name)
            total_boots += boots
            for problem in problems:
                print(problem)
            failures += bool(problems)
    log(
        "%s: %d scenario(s), %d failed, %d boot(s), %.1f s wall time"
        % (runner.firmware.name, len(names), failures, total_boots, time.monotonic() - started)
    )
    return cli.FAILED if failures else 0


if __name__ == "__main__":
    sys.exit(main())
