"""What the suite checks besides the whole transcript: that Linux and the
shell agree on the same block, that the bytes written in Linux are the ones
the shell finds after the reboot (and the ones the core forms on the
emulated platform), that the rebooting run really rebooted, and that the
run without efivarfs left nothing behind."""

import os
import re
import subprocess
import tempfile

import scenario
from zelfirmware.compare import diff, find_case_insensitive
from zelfirmware.text import visible
from transcript import mask

DUMP_LINE = re.compile(r"^\s*[0-9A-Fa-f]{8}: ((?:[0-9A-Fa-f]{2}[ -]){1,16})", re.M)
DUMP_HEADER = re.compile(r"^Variable (\S+) '[^']*' DataSize = 0x([0-9A-Fa-f]+)\r?$", re.M)
HEXDUMP_LINE = re.compile(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2} {1,2}){1,16})", re.M)
LOG_NAME = re.compile(r"^INFO: Log File -> (\S+)\r?$", re.M)


def dmpstore_bytes(output):
    """(attributes text, data) of a dmpstore of one variable, or None."""
    header = DUMP_HEADER.search(output)
    if not header:
        return None
    data = bytes(int(h, 16) for line in DUMP_LINE.findall(output) for h in re.findall(r"[0-9A-Fa-f]{2}", line))
    return (header.group(1), data) if len(data) == int(header.group(2), 16) else None


def shown(found):
    return "nothing" if found is None else "%s %s" % (found[0], found[1].hex(" "))


def hexdump_bytes(output):
    return bytes(int(h, 16) for line in HEXDUMP_LINE.findall(output) for h in line.split())


# Header bytes of a request: the task and its status, 0xFF until the
# firmware has performed it.
TASK_OFFSET, STATUS_OFFSET, NOT_PERFORMED = 0x0A, 0x0B, 0xFF


def is_request(data, task):
    return len(data) > STATUS_OFFSET and data[TASK_OFFSET] == task and data[STATUS_OFFSET] == NOT_PERFORMED


def _linux(runs, key):
    for run in runs:
        for result in run.linux:
            if result.step.key == key:
                return run, result
    return None, None


def _shell(run, command):
    found = [step for step in run.steps if step.command == command] if run else []
    return found[-1] if found else None


def _boot(runs, number):
    return runs[number - 1] if len(runs) >= number else None


def same_analysis(runs, files_root):
    """The Linux zelconfig -s prints the shell's ZelConfig -s of the same
    block, with LF for CR LF, and writes the shell's log file bytes."""
    run, result = _linux(runs, "analysis")
    shell = _shell(run, "ZelConfig -s")
    if result is None or shell is None or result.status is None:
        return ["no Linux zelconfig -s next to a shell ZelConfig -s"]
    problems = []
    if "\r" in result.output:
        problems.append("zelconfig -s wrote a CR on stdout")
    wanted = mask(shell.output.replace("\r\n", "\n"))
    # The block is the shell's KRM request, which no firmware performs here:
    # zelconfig says on stderr that it is pending.
    pending = "zelconfig: task 0x19 (KRM Handler) is pending since it was written: the platform firmware performs it at the next boot\n"
    if mask(result.output) != wanted or result.stderr != pending or result.status != 0:
        problems.append(
            "zelconfig -s (exit %d, stderr %r) differs from the shell's ZelConfig -s:\n%s"
            % (result.status, result.stderr, diff(wanted, mask(result.output), "zelconfig -s"))
        )
    _, log = _linux(runs, "analysis-log")
    named = LOG_NAME.findall(shell.output)
    host = find_case_insensitive(files_root, named[-1]) if named else None
    if host is None or log is None:
        return problems + ["the shell's or the Linux log file of the analysis is missing"]
    with open(host, "rb") as handle:
        shell_log = mask(handle.read().decode("latin-1"))
    if mask(log.output) != shell_log:
        problems.append(
            "zelconfig's log file differs from the shell's:\n%s"
            % diff(visible(shell_log), visible(mask(log.output)), "log file")
        )
    return problems


def pending_refused(runs):
    """zelconfig -t on the shell's pending request: one line on stderr, exit
    status 5, nothing on stdout (the variable is checked by request_bytes:
    the later --replace-pending run finds the shell's request)."""
    _, result = _linux(runs, "pending")
    if result is None:
        return ["no zelconfig -t on a pending request"]
    line = ("zelconfig: a request for task 0x19 (KRM Handler) is stored and not performed yet: reboot to let the "
            "platform firmware perform it and check with zelconfig -s, or give --replace-pending to replace it; "
            "nothing was written\n")
    if (result.status, result.output, result.stderr) != (5, "", line):
        return ["zelconfig -t on a pending request gave exit %s, stdout %r, stderr %r"
                % (result.status, result.output, result.stderr)]
    return []


def request_bytes(runs, reference):
    """The variable file read back in Linux is 07 00 00 00 and the request;
    the shell's dmpstore after the reboot shows exactly those bytes, NV, BS
    and RT, and so does the core on the emulated platform for the same
    commands (when zel-shell is given)."""
    _, request = _linux(runs, "request")
    _, readback = _linux(runs, "request-readback")
    if request is None or readback is None:
        return ["the Linux part did not write and read back the request"]
    problems = []
    if request.status != 0:
        problems.append("zelconfig -t 3 -n ended with exit status %s" % request.status)
    written = hexdump_bytes(readback.output)
    if written[:4] != b"\x07\x00\x00\x00" or not is_request(written[4:], 0x03):
        problems.append("the variable file holds %s, not 07 00 00 00 and a task 0x03 request" % written.hex(" "))
    shell = _shell(_boot(runs, scenario.REQUEST_DMPSTORE_BOOT), scenario.DMPSTORE)
    found = dmpstore_bytes(shell.output) if shell else None
    if found != ("NV+RT+BS", written[4:]):
        problems.append("after the reboot, dmpstore shows %s; Linux wrote %s" % (shown(found), written[4:].hex(" ")))
    if reference is not None and reference[0] != found:
        problems.append(
            "zel-shell forms %s for the same commands; the firmware holds %s" % (shown(reference[0]), shown(found))
        )
    return problems


def rebooted(runs, reference):
    """zelconfig -t 1 --reboot rebooted the guest (a restart, not a power
    off, and nothing of the script ran after it), and the next boot finds
    its request."""
    run, result = _linux(runs, "reboot")
    if result is None:
        return ["zelconfig -t 1 --reboot did not run"]
    problems = []
    if not run.ended_alone or "reboot: Restarting system" not in result.output or "NO-REBOOT" in result.output:
        problems.append("zelconfig -t 1 --reboot did not reboot the guest:\n" + visible(result.output)[-2000:])
    after = _shell(_boot(runs, scenario.REBOOT_DMPSTORE_BOOT), scenario.DMPSTORE)
    found = dmpstore_bytes(after.output) if after else None
    if found is None or not is_request(found[1], 0x01):
        problems.append("after the reboot, the variable holds %s, not a task 0x01 request" % shown(found))
    elif reference is not None and reference[1] != found:
        problems.append("zel-shell forms %s for -t 1; the firmware holds %s" % (shown(reference[1]), shown(found)))
    return problems


def handled(runs, program):
    """The reference platform, installed in boot 3, performed the request of
    its rebooting run: boot 4's dmpstore holds the performed answer, the
    bytes zel-shell's simulated firmware (profile default) stores for the
    same request, and zelconfig -s in Linux reads it as performed."""
    _, asked = _linux(runs, "handled")
    after = _shell(_boot(runs, scenario.HANDLED_DMPSTORE_BOOT), scenario.DMPSTORE)
    found = dmpstore_bytes(after.output) if after else None
    if asked is None or found is None:
        return ["the handler's boot did not run (asked: %s, found: %s)" % (asked is not None, shown(found))]
    problems = []
    if found[1][:4] != b"PXO$" or found[1][10] != 0x81:
        problems.append("after the reboot with the handler, the variable holds %s, not a performed task 0x01"
                        % shown(found))  # fmt: skip
    written = rebooted_request(runs)
    if program and written is not None:
        expected = simulated_answer(program, written)
        if expected != found[1]:
            problems.append("zel-shell's simulated firmware answers %s; the handler stored %s"
                            % (expected.hex(" "), found[1].hex(" ")))  # fmt: skip
    _, performed = _linux(runs, "performed")
    if performed is None or performed.status != 0 or "Task performed" not in performed.output:
        problems.append("zelconfig -s in Linux does not show the performed answer")
    return problems


def rebooted_request(runs):
    """The request that boot 3's Linux part wrote: the same commands as boot
    2's form the same block, which boot 3's dmpstore shows."""
    shell = _shell(_boot(runs, scenario.HANDLED_DMPSTORE_BOOT - 1), scenario.DMPSTORE)
    found = dmpstore_bytes(shell.output) if shell else None
    return found[1] if found is not None and is_request(found[1], 0x01) else None


def simulated_answer(program, request):
    """What zel-shell's simulated firmware stores when it performs request."""
    with tempfile.TemporaryDirectory(prefix="zel-linux-handled-") as work:
        out = os.path.join(work, "answer")
        subprocess.run([program, "--platform", "default", "--nvram", os.path.join(work, "nv.txt"), "--set-var",
                        request.hex(), "--dump-var", out, "reset"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=True)  # fmt: skip
        with open(out, "rb") as handle:
            return handle.read()


def nothing_without_efivarfs(runs):
    """zelconfig -s before efivarfs is mounted: one line on stderr, nothing
    on stdout, a non-zero exit, and no log file in the directory."""
    run, result = _linux(runs, "unmounted")
    if result is None or result.status is None:
        return ["no zelconfig -s before efivarfs was mounted"]
    problems = []
    if result.status == 0 or result.output or result.stderr.count("\n") != 1 or not result.stderr.endswith("\n"):
        problems.append(
            "without efivarfs, zelconfig -s gave exit %d, stdout %r, stderr %r"
            % (result.status, result.output, result.stderr)
        )
    named = [name for r in run.linux if r.step.command.startswith("zelconfig") for name in LOG_NAME.findall(r.output)]
    listing = [r for r in run.linux if r.step.command == "ls"]
    if not listing or sorted(listing[0].output.split()) != sorted(named):
        problems.append(
            "the directory holds %s; the runs named %s" % (listing[0].output.split() if listing else None, named)
        )
    return problems


REFERENCE_SCRIPT = [
    scenario.SETVAR,
    "ZelConfig -t 19 -p 1 -n",
    "ZelConfig -t 3 -n",
    scenario.DMPSTORE,
    "ZelConfig -t 1",
    scenario.DMPSTORE,
]


def zel_shell_reference(program):
    """The variable after the Linux part's -t 3 -n and after its -t 1, as
    the core forms them on the emulated platform from the same block."""
    with tempfile.TemporaryDirectory(prefix="zel-linux-reference-") as work:
        script = os.path.join(work, "reference.nsh")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write("\n".join(REFERENCE_SCRIPT) + "\n")
        args = [program, "--nvram", os.path.join(work, "nv.txt"), "--virtual-time", "--script", script]
        result = subprocess.run(args, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    text = result.stdout.decode("utf-8", errors="replace")
    dumps = text.split("Shell> " + scenario.DMPSTORE)[1:]
    found = [dmpstore_bytes(dump.split("Shell> ")[0]) for dump in dumps]
    if len(found) != 2 or None in found:
        raise RuntimeError("zel-shell did not dump the variable twice:\n" + text)
    return found
