"""The .nsh scenarios: a list of UEFI Shell command lines with directives
for the harness (see zel_firmware_tests.py), and their boots in one
architecture's firmware across the resets the commands cause."""

import os
import re
import shutil

from zelfirmware import qemu, script
from zelfirmware.disk import FatDisk
from zelfirmware.machines import ARCHITECTURES, new_store
from zelfirmware.script import IMAGE_NAME, LOAD_LINE, PROMPT, Boot, Step, marker, printed
from zelfirmware.text import strip_ansi, visible

DYNAMIC_COMMAND_GUID = "3C7200E9-005F-4EA4-87DE-A3DFAC8A27C3"
HANDLE_VARIABLE = "%ZelImageHandle%"
# The startup.nsh loop variable of a repeated command line.
LOOP_VARIABLE = "%r"
MAX_BOOTS = 8


class Scenario:
    def __init__(self, path, expected_dir=None):
        self.path = path
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.expected_dir = expected_dir or os.path.join(os.path.dirname(os.path.dirname(path)), "expected")
        self.image = "release"
        self.dirs = []
        self.commands = []
        # Index of a command line -> how many times it runs in its loop.
        self.repeats = {}
        self._pending_repeat = None
        with open(path, encoding="utf-8") as handle:
            for number, raw in enumerate(handle, 1):
                line = raw.strip()
                if line.startswith("#!"):
                    self._directive(line[2:].split(), number)
                elif line and not line.startswith("#"):
                    if self._pending_repeat is not None:
                        if HANDLE_VARIABLE.lower() in line.lower():
                            raise ValueError("%s:%d: this line cannot be repeated" % (path, number))
                        self.repeats[len(self.commands)] = self._pending_repeat
                        self._pending_repeat = None
                    self.commands.append(line)
        if not self.commands:
            raise ValueError("%s: no command lines" % path)
        if self._pending_repeat is not None:
            raise ValueError("%s: #! repeat without a command line after it" % path)
        typed = [i for i, c in enumerate(self.commands) if HANDLE_VARIABLE.lower() in c.lower()]
        if typed and any(i > typed[0] for i in self.repeats):
            # Lines after the first %ZelImageHandle% are typed, not scripted.
            raise ValueError("%s: #! repeat after a line using %s" % (path, HANDLE_VARIABLE))

    def _directive(self, words, number):
        if len(words) == 2 and words[0] == "image" and words[1] in ("debug", "release"):
            self.image = words[1]
        elif len(words) == 2 and words[0] == "mkdir":
            self.dirs.append(words[1].replace("\\", "/").strip("/"))
        elif len(words) == 2 and words[0] == "repeat" and words[1].isdigit() and int(words[1]) >= 1:
            self._pending_repeat = int(words[1])
        else:
            raise ValueError("%s:%d: unknown directive #! %s" % (self.path, number, " ".join(words)))

    def expected_path(self, suffix=".txt"):
        return os.path.join(self.expected_dir, self.name + suffix)


class OvmfRunner:
    """Boots a scenario in one architecture's firmware (OVMF by default)."""

    def __init__(self, image_dir, work, boot_timeout, log, arch="x64", stall_timeout=qemu.DEFAULT_STALL_TIMEOUT):
        self.image_dir = image_dir
        self.work = work
        self.boot_timeout = boot_timeout
        self.stall_timeout = stall_timeout
        self.log = log
        self.arch = ARCHITECTURES[arch]
        self.firmware = self.arch.plain
        self.code = self.firmware.code
        self.vars_template = self.firmware.variables

    def run(self, scenario):
        work = os.path.join(self.work, scenario.name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        image = os.path.join(self.image_dir, self.arch.images[scenario.image])
        if not os.path.isfile(image):
            raise RuntimeError("%s not found: build the images first" % image)
        nvram = new_store(self.firmware, self.vars_template, os.path.join(work, "vars.fd"))
        disk = FatDisk(os.path.join(work, "disk.img"))
        disk.copy(image, IMAGE_NAME)
        for directory in scenario.dirs:
            disk.mkdir(directory)

        boots = []
        next_index = 0
        while next_index < len(scenario.commands):
            if len(boots) == MAX_BOOTS:
                raise RuntimeError("more than %d boots: the scenario does not finish" % MAX_BOOTS)
            boot = Boot(len(boots) + 1)
            boots.append(boot)
            ran = self._boot(scenario, boot, next_index, work, disk, nvram)
            if ran == 0:
                raise RuntimeError(
                    "boot %d ran no command of the scenario:\n%s" % (boot.number, self._tail(work, boot))
                )
            next_index += ran
            if boot.steps and not boot.steps[-1].ended:
                continue
            if next_index < len(scenario.commands):
                raise RuntimeError(
                    "boot %d ended after command %d without a reset:\n%s"
                    % (boot.number, next_index, self._tail(work, boot))
                )
        return boots, disk.extract(os.path.join(work, "files"))

    def _tail(self, work, boot):
        path = os.path.join(work, "serial-%d.log" % boot.number)
        try:
            with open(path, "rb") as handle:
                return visible(strip_ansi(handle.read().decode("latin-1")))[-3000:]
        except OSError:
            return "(no serial log)"

    def _boot(self, scenario, boot, first, work, disk, nvram):
        """Runs one boot from command `first` on; returns how many commands of
        the scenario it started (the last one may have reset the machine)."""
        remaining = scenario.commands[first:]
        scripted = remaining
        typed = []
        for offset, command in enumerate(remaining):
            if HANDLE_VARIABLE.lower() in command.lower():
                scripted, typed = remaining[:offset], remaining[offset:]
                break

        lines = script.opening()
        for offset, command in enumerate(scripted):
            index = first + offset
            runs = scenario.repeats.get(index)
            if runs is None:
                lines += script.bracketed(index, command)
            else:
                # Each run between its own markers: "==ZEL-BEGIN 5.1" and on.
                key = "%d.%s" % (index, LOOP_VARIABLE)
                lines += ["for %s run (1 %d)" % (LOOP_VARIABLE, runs)] + script.bracketed(key, command) + ["endfor"]
        if typed:
            lines += script.bracketed("H", "dh -p " + DYNAMIC_COMMAND_GUID) + [marker("TYPE")]
        else:
            lines += script.closing()
        script.install(disk, lines, os.path.join(work, "startup-%d.nsh" % boot.number))

        debug_log = os.path.join(work, "debug-%d.log" % boot.number)
        args = qemu.command_line(self.arch, self.firmware, self.code, nvram, disk.path)
        channel = self.arch.debug_channel
        if channel is not None:
            args += channel.args(debug_log)

        def typing(serial, deadline):
            if typed:
                self._type(serial, typed, first + len(scripted), deadline)

        prepare = None if channel is None else (lambda: channel.prepare(debug_log))
        result = qemu.boot(args, nvram, boot.number, self.log, self.boot_timeout, self.stall_timeout, prepare, typing)
        boot.seconds = result.seconds
        text = result.serial.text()
        with open(os.path.join(work, "serial-%d.log" % boot.number), "wb") as handle:
            handle.write(bytes(result.serial.raw))
        boot.debug = channel.read(debug_log) if channel is not None else ""
        self.log("  boot %d: %.1f s" % (boot.number, boot.seconds))
        return self._cut(text, boot, scenario, first, len(scripted))

    def _type(self, serial, typed, first, deadline):
        """Types the commands that need the image's handle, each between its
        markers, waiting for the shell's prompt after every line."""
        found = serial.wait_for(re.escape(printed("TYPE")) + r"[\s\S]*?" + re.escape(PROMPT) + r"$", deadline)
        if not found:
            return
        text = serial.text()
        handle_block = script.between(text, "H")
        match = re.search(r"^\s*([0-9A-Fa-f]+): .*LoadedImage\(\\" + re.escape(IMAGE_NAME) + r"\)", handle_block or "",
                          re.M | re.I)  # fmt: skip
        if not match:
            serial.send("reset -s\r")
            return
        image_handle = match.group(1)
        position = found.end()
        for offset, command in enumerate(typed):
            line = re.sub(re.escape(HANDLE_VARIABLE), image_handle, command, flags=re.I)
            for typed_line in script.bracketed(first + offset, line):
                serial.send(typed_line + "\r")
                found = serial.wait_for(re.escape(PROMPT) + r"$", deadline, position + 1)
                if not found:
                    return  # a reset ended the boot, or the deadline passed
                position = found.end() - 1
        serial.send(marker("DONE") + "\r")
        serial.wait_for(re.escape(printed("DONE")), deadline, position)
        serial.send("reset -s\r")

    def _cut(self, text, boot, scenario, first, scripted):
        """Cuts the boot's console into the output of each command; returns
        how many commands of the scenario started."""
        load = script.between(text, "L")
        if load is not None:
            boot.steps.append(Step(LOAD_LINE, load, printed("END", "L") in text))
        count = 0
        for index in range(first, len(scenario.commands)):
            command = scenario.commands[index]
            runs = scenario.repeats.get(index)
            if runs is not None:
                for run in range(1, runs + 1):
                    key = "%d.%d" % (index, run)
                    output = script.between(text, key)
                    if output is None:
                        break
                    boot.steps.append(Step(command, output, script.ended(text, key), index, run))
                    if not boot.steps[-1].ended:
                        break
                if not boot.steps or boot.steps[-1].index != index:
                    break
                count += 1
                if not boot.steps[-1].ended:
                    break
                continue
            output = script.between(text, index)
            if output is None:
                break
            count += 1
            ended = script.ended(text, index)
            if index >= first + scripted:
                # Typed lines: drop the prompt and the line editor's echo of
                # the command and of the closing marker.
                shown = re.sub(re.escape(HANDLE_VARIABLE), "%ZelImageHandle%", command, flags=re.I)
                output = re.sub(r"^" + re.escape(PROMPT) + r".*\r\n", "", output, count=1)
                if ended:
                    output = re.sub(re.escape(PROMPT) + re.escape(marker("END", index)) + r"\r\n$", "", output)
                command = shown
            boot.steps.append(Step(command, output, ended))
            if not ended:
                break
        return count
