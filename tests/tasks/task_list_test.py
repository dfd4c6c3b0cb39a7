#!/usr/bin/python3
"""zelconfig's task list and what is made from it: `zelconfig --list-tasks`
against the task catalogue (every task, its name, its -p values and which of
them take -e), printed without a log file, a prompt or privileges; the man
page's TASKS section is the same list; the bash completion offers the tasks
after -t, the task's -p values after -p and the long options of --help,
with bash-completion's helpers and without them.

Usage: task_list_test.py ZELCONFIG TASK_CATALOGUE_JSON SOURCE_DIR
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ZELCONFIG, CATALOGUE, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
EMULATOR = shlex.split(os.environ.get("ZEL_TEST_EMULATOR", ""))
COMPLETION = os.path.join(SOURCE, "host/zelconfig/zelconfig.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def listing_from(catalogue):
    """The lines --list-tasks must print for the catalogue's tasks."""
    rows = []
    for task in catalogue["tasks"]:
        data = [f"{i['value']:X}" for i in task["info"] if i["data"]]
        rows.append(("%02X" % task["number"], task["name"], "needed" if task["info"] else "-",
                     "with -p " + ", ".join(data) if data else "-"))
        for info in task["info"]:
            rows.append(("-p", f"{info['value']:X}", info["name"], info["data"]))
    return rows


def parsed(listing):
    """The task and -p lines of a listing, in the same shape."""
    rows = []
    for line in listing.splitlines():
        task = re.fullmatch(r"([0-9A-F]{2})    (.+?) +(needed|-) +(-|with -p [0-9A-F, ]+)", line)
        info = re.fullmatch(r" {8}-p ([0-9A-F]+)  (.+?)( \(-e: the #of Key ID Bits\))?", line)
        if task:
            rows.append(task.groups())
        elif info:
            rows.append(("-p", info.group(1), info.group(2), info.group(3) is not None))
    return rows


def list_tasks():
    cwd = tempfile.mkdtemp()
    os.chmod(cwd, 0o777)  # a log would be written here, whoever runs it
    # No terminal, no privileges needed, no key read: stdin is a pipe that stays open.
    done = subprocess.run(EMULATOR + [ZELCONFIG, "--list-tasks"], cwd=cwd, stdin=subprocess.PIPE,
                          capture_output=True, text=True, timeout=30,
                          preexec_fn=lambda: os.setuid(65534) if os.geteuid() == 0 else None)
    check(done.returncode == 0 and done.stderr == "", f"--list-tasks: exit {done.returncode}, {done.stderr!r}")
    check(os.listdir(cwd) == [], f"--list-tasks leaves no file: {os.listdir(cwd)}")
    shutil.rmtree(cwd, ignore_errors=True)
    return done.stdout


def man_tasks():
    env = dict(os.environ, MANWIDTH="120", LC_ALL="C", LANG="C")
    page = subprocess.run(["man", "-l", os.path.join(SOURCE, "host/zelconfig/zelconfig.8")], capture_output=True,
                          text=True, env=env).stdout
    section = page.split("\nTASKS\n")[1].split("\nRESET\n")[0].split("\n")
    # The list is the block after the section's paragraph, indented by the page.
    start = next(i for i, line in enumerate(section) if line.strip().startswith("TASK "))
    return "\n".join(line[7:] for line in section[start:]).strip("\n") + "\n"


def complete(line, with_helpers):
    """COMPREPLY for the line, the cursor at its end (a trailing blank: a new word)."""
    words = line.split() + ([""] if line.endswith(" ") else [])
    words[0] = ZELCONFIG
    script = ""
    if with_helpers:
        script += f"source {shlex.quote(BASH_COMPLETION)}\n"
    script += f"source {shlex.quote(COMPLETION)}\n"
    script += "COMP_WORDS=(" + " ".join(shlex.quote(w) for w in words) + ")\n"
    script += f"COMP_CWORD={len(words) - 1}\nCOMP_LINE={shlex.quote(line)}\nCOMP_POINT=${{#COMP_LINE}}\n"
    script += f"_zelconfig {shlex.quote(words[0])} {shlex.quote(words[-1])} {shlex.quote(words[-2])}\n"
    script += 'printf "%s\\n" "${COMPREPLY[@]}"\n'
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0 and done.stderr == "", f"completion of {line!r}: {done.stderr!r}")
    return sorted(w for w in done.stdout.split("\n") if w)


def completion_cases(listing, help_text):
    rows = parsed(listing)
    tasks = sorted(r[0] for r in rows if r[0] != "-p")
    values, task = {}, None
    for row in rows:
        if row[0] != "-p":
            task = row[0]
            values[task] = []
        else:
            values[task].append(row[1])
    every_value = sorted({v for vs in values.values() for v in vs})
    long_options = sorted(re.findall(r"^  (--[a-z-]+)", help_text, re.M))
    cases = [
        ("zelconfig -t ", tasks),
        ("zelconfig -t 1", [t for t in tasks if t.startswith("1")]),
        ("zelconfig -t 1a -p ", values["1A"]),
        ("zelconfig -s -t 19 -n -p ", values["19"]),
        ("zelconfig -t 0x17 -p ", values["17"]),
        ("zelconfig -t 3 -p ", []),
        ("zelconfig -p ", every_value),
        ("zelconfig --", long_options),
        ("zelconfig --li", ["--list-tasks"]),
        ("zelconfig -", sorted("-s -t -p -e -n -v -a -z -h".split())),
    ]
    check("--list-tasks" in long_options and len(long_options) >= 10, f"--help's options: {long_options}")
    helpers = [False] + ([True] if os.path.exists(BASH_COMPLETION) else [])
    if not os.path.exists(BASH_COMPLETION):
        print("note: bash-completion is not installed (scripts/install-deps.sh installs it): "
              "only the completion without its helpers is checked")
    for with_helpers in helpers:
        for line, want in cases:
            got = complete(line, with_helpers)
            check(got == want, f"completion of {line!r} ({'with' if with_helpers else 'without'} bash-completion): "
                               f"{got}, not {want}")


def main():
    catalogue = json.load(open(CATALOGUE))
    listing = list_tasks()
    check(parsed(listing) == listing_from(catalogue),
          f"--list-tasks differs from the catalogue:\n{listing}")
    check(len([line for line in listing.splitlines() if line]) == len(parsed(listing)) + 2,
          "--list-tasks holds lines of no known shape")
    check(man_tasks() == listing, f"the man page's TASKS section is not --list-tasks:\n{man_tasks()}")
    help_text = subprocess.run(EMULATOR + [ZELCONFIG, "--help"], capture_output=True, text=True).stdout
    completion_cases(listing, help_text)
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
