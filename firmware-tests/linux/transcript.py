"""The whole text of a run of the suite, as compared with
expected/linux.txt: every boot's shell commands with their console text,
the Linux part's lines with their stdout, stderr and exit status, how each
boot ended, and the files left on FS0:. The text is the same for x64 and
aa64: the kernel's name of the console is masked."""

import re

from zelfirmware import text as shown
from zelfirmware.machines import ARCHITECTURES

KERNEL_TIME = re.compile(r"^\[\s*\d+\.\d+\] ", re.M)
CONSOLE = re.compile(r"\bconsole=(?:%s)\b" % "|".join(sorted(a.console for a in ARCHITECTURES.values())))


def mask(text):
    return shown.mask(CONSOLE.sub("console=<console>", KERNEL_TIME.sub("[<time>] ", text)))


def linux_text(text):
    """Linux output: LF ends a line, a CR is shown as <CR>."""
    return shown.ended_line(shown.visible(text, lf_ends_lines=True))


def boot_lines(run):
    lines = ["=== boot %d\n" % run.number]
    for step in run.steps:
        lines.append("> %s\n" % step.command)
        lines.append(shown.ended_line(shown.visible(step.output)))
    if len(run.steps) < len(run.plan.shell) + 1:
        lines.append("=== the shell part stopped here\n")
        return lines
    if not run.plan.linux:
        return lines
    lines.append("> %s\n" % run.kernel_line)
    if not run.kernel_started:
        lines.append("=== the Linux part did not start\n")
        return lines
    lines.append("=== Linux\n")
    for result in run.linux:
        lines.append("$ %s\n" % result.step.command)
        if result.status is None:
            # A reboot: stdout and stderr on the console, up to the reset.
            lines.append(linux_text(result.output))
            continue
        lines.append(linux_text(result.output))
        if result.stderr:
            lines += ["--- stderr\n", linux_text(result.stderr)]
        lines.append("--- exit status %d\n" % result.status)
    if len(run.linux) < len(run.plan.linux):
        lines.append("=== the Linux part stopped here\n")
    return lines


def render(runs, files):
    lines = []
    for run in runs:
        lines += boot_lines(run)
        lines.append("=== QEMU ended\n" if run.ended_alone else "=== QEMU stopped at the time limit\n")
    lines.append("=== files on FS0:\n")
    lines += [name + "\n" for name in files]
    return mask("".join(lines))
