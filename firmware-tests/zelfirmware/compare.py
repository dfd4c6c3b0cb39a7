"""What a run is compared with: the whole transcript of its boots against
an expected file, the log files on FS0: against the console, and a diff
where they differ."""

import difflib
import os
import re

from zelfirmware.script import verb
from zelfirmware.text import ended_line, mask, visible

# The per-type summary line of the shell's memmap, e.g.
# "  BS_Data   :          9,381 Pages (38,424,576 Bytes)".
MEMMAP_BS_DATA = re.compile(r"^\s*BS_Data\s*:\s*([0-9,]+) Pages\b", re.M)
LOG_FILE_LINE = re.compile(r"\r\nINFO: Log File -> (.+?)\r\n")
CONSOLE_ONLY_LINE = re.compile(r"^INFO: Log Filename -> .*\r\n", re.M)


def diff(expected, actual, label):
    return "".join(
        difflib.unified_diff(
            expected.splitlines(True), actual.splitlines(True), "expected " + label, "actual " + label
        )
    )


def folded(steps):
    """The steps as (first step, all its runs): the consecutive runs of one
    repeated command line make one entry, any other step one of its own."""
    groups = []
    for step in steps:
        last = groups[-1][0] if groups else None
        if step.run is not None and last is not None and last.run is not None and last.index == step.index:
            groups[-1][1].append(step)
        else:
            groups.append((step, [step]))
    return groups


def bs_data_pages(output):
    """The BootServicesData page count of a memmap output, or None."""
    found = MEMMAP_BS_DATA.findall(output)
    return int(found[0].replace(",", "")) if len(found) == 1 else None


def transcript(boots, files):
    """The shell boots' whole text: every command line with its console
    text, the resets, and the files left on FS0:, masked."""
    lines = []
    for boot in boots:
        lines.append("=== boot %d\n" % boot.number)
        for step, runs in folded(boot.steps):
            if step.run is not None:
                # The runs' texts are checked to be the same: shown once.
                lines.append("=== %d runs of the next command line, each printing this text\n" % len(runs))
            lines.append("> %s\n" % step.command)
            if verb(step.command) == "memmap" and bs_data_pages(step.output) is not None:
                # Addresses and page counts depend on the firmware build:
                # only the BS_Data count is used, by the memory check.
                text = "<memory map, read for its BS_Data page count>\n"
            else:
                text = visible(step.output)
            lines.append(ended_line(text))
            if not runs[-1].ended:
                lines.append("=== system reset\n")
    lines.append("=== files on FS0:\n")
    # A loop writes one log file per second: as masked names they are the
    # same, and are listed once.
    listed = []
    for name in files:
        if mask(name) not in listed:
            listed.append(mask(name))
    for name in listed:
        lines.append(name + "\n")
    return mask("".join(lines))


def debug_transcript(boots):
    return mask("".join("=== boot %d\n%s" % (b.number, visible(b.debug, lf_ends_lines=True)) for b in boots))


class Expected:
    """An expected file: read, and with update rewritten from the run."""

    def __init__(self, path, update=False):
        self.path = path
        self.update = update

    def check(self, actual, what):
        """The problems of actual against the file (none when equal)."""
        if self.update:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(self.path, "w", encoding="utf-8") as handle:
                handle.write(actual)
        try:
            with open(self.path, encoding="utf-8") as handle:
                expected = handle.read()
        except OSError:
            return ["no expected text %s" % self.path]
        if expected != actual:
            return ["%s differs:\n%s" % (what, diff(expected, actual, os.path.basename(self.path)))]
        return []


def log_checks(steps, root, cwd="fs0:\\"):
    """For each ZelConfig run that names its log file, the file under root
    (FS0:) must hold the echo of the command line and the run's console
    text without its console-only status line. The last run naming a file
    decides its content. Returns the names checked (relative to root, in
    lower case) and the problems."""
    expected = {}
    for step in steps:
        if verb(step.command) != "zelconfig":
            continue
        named = LOG_FILE_LINE.findall(step.output)
        if not named or named[-1] == "Not generated":
            continue
        shell_name = named[-1]
        if ":" not in shell_name:
            shell_name = cwd + shell_name
        drive, _, path = shell_name.partition(":")
        if drive.lower() != "fs0":
            continue
        relative = "/".join(part for part in re.split(r"[\\/]+", path) if part)
        echo = "\r\nCommand Line> " + "".join(word + " " for word in step.command.split()) + "\r\n\r\n"
        expected[relative] = echo + CONSOLE_ONLY_LINE.sub("", step.output)
    problems = []
    for relative, content in sorted(expected.items()):
        host = find_case_insensitive(root, relative)
        if host is None:
            problems.append("log file %s named on the console is missing" % relative)
            continue
        with open(host, "rb") as handle:
            actual = handle.read().decode("latin-1")
        if actual != content:
            problems.append(
                "log file %s differs from the console:\n%s"
                % (relative, diff(visible(content), visible(actual), relative))
            )
    return sorted(relative.lower() for relative in expected), problems


def find_case_insensitive(root, relative):
    current = root
    for part in relative.split("/"):
        try:
            entries = os.listdir(current)
        except OSError:
            return None
        match = [e for e in entries if e.lower() == part.lower()]
        if not match:
            return None
        current = os.path.join(current, match[0])
    return current if os.path.isfile(current) else None


def list_files(root, ignore=()):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            if relative.lower() not in ignore:
                found.append(relative)
    return sorted(found, key=str.lower)
