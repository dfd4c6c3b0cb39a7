"""The startup.nsh of a boot and the cutting of its console: every command
line runs between two echo markers, so that its output can be cut out of
the serial console."""

IMAGE_NAME = "ZelShellCommands.efi"
LOAD_LINE = "load fs0:\\" + IMAGE_NAME
PROMPT = "FS0:\\> "


def marker(kind, index=None):
    # Typed and scripted as echo "=="ZEL-...: the shell drops the quotes, so
    # the printed marker never matches the typed line.
    return 'echo "=="ZEL-%s' % kind + ("" if index is None else " %s" % index)


def printed(kind, index=None):
    return "==ZEL-%s" % kind + ("" if index is None else " %s" % index) + "\r\n"


# The first line that every boot's startup.nsh prints, before it loads the
# driver: from here on a silent console may be the driver's doing.
STARTUP_BEGUN = printed("BEGIN", "L")


def bracketed(key, command):
    """The lines that run command between the markers of key."""
    return [marker("BEGIN", key), command, marker("END", key)]


def opening(load=True):
    """The first lines of every startup.nsh: echo off, FS0:, and (between the
    "L" markers) the driver's load, or nothing where the boot loads it
    later."""
    return ["@echo -off", "fs0:", marker("BEGIN", "L")] + ([LOAD_LINE] if load else []) + [marker("END", "L")]


def closing():
    """The last lines: the done marker, then a reset that ends QEMU."""
    return [marker("DONE"), "reset -s"]


def startup_script(commands, load=True):
    """A startup.nsh running commands, each between its markers (keyed by
    its index), then resetting."""
    lines = opening(load)
    for index, command in enumerate(commands):
        lines += bracketed(index, command)
    return lines + closing()


def install(disk, lines, path):
    """Writes lines as a startup.nsh (CR LF) to path and onto disk."""
    with open(path, "w", newline="\r\n", encoding="ascii") as handle:
        handle.write("\n".join(lines) + "\n")
    disk.copy(path, "startup.nsh")


def between(text, key):
    """The console text between the markers of key (to the end of the text
    when the closing one is missing), or None before the opening one."""
    begin = text.find(printed("BEGIN", key))
    if begin < 0:
        return None
    begin += len(printed("BEGIN", key))
    end = text.find(printed("END", key), begin)
    return text[begin:] if end < 0 else text[begin:end]


def ended(text, key):
    """Whether the closing marker of key follows its opening one."""
    return text.find(printed("END", key), text.find(printed("BEGIN", key))) >= 0


class Step:
    """One command line as it ran: its console text (raw, with CR LF) and
    whether it ended or the machine reset while it ran. A run of a repeated
    command line carries the line's index in the scenario and its run
    number (from 1)."""

    def __init__(self, command, output, ended, index=None, run=None):
        self.command = command
        self.output = output
        self.ended = ended
        self.index = index
        self.run = run


class Boot:
    def __init__(self, number):
        self.number = number
        self.steps = []
        self.debug = ""
        self.seconds = 0.0
        self.reset = False


def cut(text, commands):
    """The steps of the numbered command lines of a startup_script, up to
    the first that did not print its opening marker."""
    steps = []
    for index, command in enumerate(commands):
        output = between(text, index)
        if output is None:
            break
        steps.append(Step(command, output, ended(text, index)))
    return steps


def verb(command):
    return command.split()[0].lower() if command.split() else ""
