"""A scenario through the host's emulated shell: zel-shell --script runs
the lines it knows, up to an unload of the driver (which zel-shell cannot
do), each between the markers of the firmware's startup.nsh."""

import os
import re
import shutil
import subprocess

from zelfirmware import script
from zelfirmware.qemu import RTC_BASE
from zelfirmware.scenarios import LOOP_VARIABLE
from zelfirmware.script import Step, marker, verb

# The commands whose console text the driver itself writes.
DRIVER_COMMANDS = ("zelconfig", "zelshell")
# The lines zel-shell --script can run besides the driver's commands.
ZEL_SHELL_BUILTINS = ("setvar", "echo", "dmpstore", "reset")


def driver_steps(steps):
    return [s for s in steps if verb(s.command) in DRIVER_COMMANDS]


class ZelShellRunner:
    def __init__(self, program, work):
        self.program = program
        self.work = work

    def runnable(self, scenario):
        """The lines to run, as (index in the scenario, command line)."""
        commands = []
        for index, command in enumerate(scenario.commands):
            if verb(command) == "unload":
                break
            if verb(command) in DRIVER_COMMANDS or (verb(command) in ZEL_SHELL_BUILTINS and ">" not in command):
                # zel-shell has no output redirection.
                commands.append((index, command))
        return commands

    @staticmethod
    def _line(command, run):
        """The script line of a command: in a run of a repeated line, %r
        is the run number, as in the firmware's loop."""
        return command if run is None else command.replace(LOOP_VARIABLE, str(run))

    def run(self, scenario):
        work = os.path.join(self.work, scenario.name + "-zel-shell")
        shutil.rmtree(work, ignore_errors=True)
        root = os.path.join(work, "fs0")
        os.makedirs(root)
        for directory in scenario.dirs:
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        # zel-shell has no loops: a repeated line is written once per run,
        # each run between its own markers as in the firmware's startup.nsh.
        runs = []
        for index, command in self.runnable(scenario):
            if index in scenario.repeats:
                runs += [("%d.%d" % (index, run), command, index, run) for run in range(1, scenario.repeats[index] + 1)]
            else:
                runs.append(("%d" % index, command, None, None))
        lines = []
        for key, command, _, run in runs:
            lines += script.bracketed(key, self._line(command, run))
        path = os.path.join(work, "scenario.nsh")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines) + "\n")
        args = [
            self.program,
            "--nvram", os.path.join(work, "nvram.txt"),
            "--map", "fs0=" + root,
            "--cd", "fs0:\\",
            "--virtual-time",
            "--time", RTC_BASE,
            "--script", path,
        ]  # fmt: skip
        # One stream for both: zel-shell reports a system reset on stderr,
        # right after the console text of the command that reset.
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        text = result.stdout.decode("utf-8", errors="replace")
        # zel-shell's hints on stderr are for a person at the emulator, not
        # part of any command's console text.
        text = re.sub(r"zel-shell: hint: [^\n]*\n", "", text)
        steps = []
        for key, command, index, run in runs:
            output = script.between(text, key)
            if output is None:
                break
            # zel-shell echoes each script line as "Shell> LINE".
            echo = "Shell> " + self._line(command, run) + "\r\n"
            if output.startswith(echo):
                output = output[len(echo) :]
            closing = "Shell> " + marker("END", key) + "\r\n"
            if output.endswith(closing):
                output = output[: -len(closing)]
            reset = re.search(r"zel-shell: system reset[^\n]*\n$", output)
            if reset:
                output = output[: reset.start()]
            steps.append(Step(command, output, not reset, index, run))
        if result.returncode == 125:
            raise RuntimeError("zel-shell failed:\n" + text)
        return steps, root, text
