"""What a console text looks like in a transcript: the terminal's escapes
removed, control characters shown by name, and what changes from run to run
(the time in log file names, load addresses) masked."""

import re

ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78c]")
LOG_NAME_DATE = re.compile(r"(ZelConfig[^\s\\/]*?)-\d{8}-\d{6}(\.Log)")
LOAD_ADDRESS = re.compile(r"(loaded at )[0-9A-Fa-f]+( - )")
UNLOAD_HANDLE = re.compile(r"(Unload - Handle \[)[0-9A-Fa-f]+(\])")


def strip_ansi(text):
    return ANSI_ESCAPE.sub("", text)


def visible(text, lf_ends_lines=False):
    """CR LF (or, for the debug port, LF) becomes a plain line end; any other
    control character is shown by name, so that a lone CR or LF or a
    backspace stays visible."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\r" and text[i + 1 : i + 2] == "\n" and not lf_ends_lines:
            out.append("\n")
            i += 2
            continue
        if c == "\n" and lf_ends_lines:
            out.append("\n")
        elif c == "\r":
            out.append("<CR>")
        elif c == "\n":
            out.append("<LF>\n")
        elif c == "\b":
            out.append("<BS>")
        elif c == "\t":
            out.append("<TAB>")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("<%02X>" % ord(c))
        else:
            out.append(c)
        i += 1
    return "".join(out)


def mask(text):
    text = LOG_NAME_DATE.sub(r"\1-YYYYMMDD-HHMMSS\2", text)
    text = LOAD_ADDRESS.sub(r"\1<address>\2", text)
    return UNLOAD_HANDLE.sub(r"\1<address>\2", text)


def ended_line(text):
    """text, with "<no line end>" where its last line lacks one."""
    return text if not text or text.endswith("\n") else text + "<no line end>\n"
