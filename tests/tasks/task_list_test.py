#!/usr/bin/python3
"""zelconfig's task list and what is made from it: `zelconfig --list-tasks`
against the task catalogue (every task, its name, its -p values and which of
them take -e), printed without a log file, a prompt or privileges; the man
page's TASKS section is the same list; the bash completion offers the tasks
after -t, the task's -p values after -p and the long options of --help,
with bash-completion's helpers and without them.

Usage: task_list_test.py ZELCONFIG TASK_CATALOGUE_JSON SOURCE_DIR
"""

import functools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from zeltest import EMULATOR, main  # noqa: E402

ZELCONFIG, CATALOGUE, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
COMPLETION = os.path.join(SOURCE, "host/zelconfig/zelconfig.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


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


@functools.cache
def list_tasks():
    """zelconfig --list-tasks as nobody, in a directory anyone may write: the
    run, and what it left in the directory. Run once for both classes."""
    cwd = tempfile.mkdtemp()
    os.chmod(cwd, 0o777)  # a log would be written here, whoever runs it
    # No terminal, no privileges needed, no key read: stdin is a pipe that stays open.
    done = subprocess.run(EMULATOR + [ZELCONFIG, "--list-tasks"], cwd=cwd, stdin=subprocess.PIPE,
                          capture_output=True, text=True, timeout=30,
                          preexec_fn=lambda: os.setuid(65534) if os.geteuid() == 0 else None)
    left = os.listdir(cwd)
    shutil.rmtree(cwd, ignore_errors=True)
    return done, left


def man_tasks():
    env = dict(os.environ, MANWIDTH="120", LC_ALL="C", LANG="C")
    page = subprocess.run(["man", "-l", os.path.join(SOURCE, "host/zelconfig/zelconfig.8")], capture_output=True,
                          text=True, env=env).stdout
    section = page.split("\nTASKS\n")[1].split("\nRESET\n")[0].split("\n")
    # The list is the block after the section's paragraph, indented by the page.
    start = next(i for i, line in enumerate(section) if line.strip().startswith("TASK "))
    return "\n".join(line[7:] for line in section[start:]).strip("\n") + "\n"


def complete(line, with_helpers):
    """bash's run of the completion for the line, the cursor at its end (a
    trailing blank: a new word), printing COMPREPLY one word a line."""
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
    return subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, timeout=30)


class ListTasks(unittest.TestCase):
    """--list-tasks, run once, against the catalogue and the man page."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.done, cls.left = list_tasks()
        cls.listing = cls.done.stdout

    def test_runs_unprivileged_quietly_and_leaves_no_file(self):
        self.assertEqual((self.done.returncode, self.done.stderr), (0, ""))
        self.assertEqual(self.left, [], "--list-tasks leaves no file")

    def test_the_catalogues_tasks_and_nothing_else(self):
        with open(CATALOGUE) as catalogue:
            self.assertEqual(parsed(self.listing), listing_from(json.load(catalogue)),
                             f"--list-tasks differs from the catalogue:\n{self.listing}")
        self.assertEqual(len([line for line in self.listing.splitlines() if line]), len(parsed(self.listing)) + 2,
                         "--list-tasks holds lines of no known shape")

    def test_the_man_pages_tasks_section_is_the_listing(self):
        self.assertEqual(man_tasks(), self.listing)


class Completion(unittest.TestCase):
    """The bash completion's words after -t, -p and a dash, without
    bash-completion's helpers and with them."""

    @classmethod
    def setUpClass(cls):
        rows = parsed(list_tasks()[0].stdout)
        tasks = sorted(r[0] for r in rows if r[0] != "-p")
        values, task = {}, None
        for row in rows:
            if row[0] != "-p":
                task = row[0]
                values[task] = []
            else:
                values[task].append(row[1])
        every_value = sorted({v for vs in values.values() for v in vs})
        help_text = subprocess.run(EMULATOR + [ZELCONFIG, "--help"], capture_output=True, text=True).stdout
        cls.long_options = sorted(re.findall(r"^  (--[a-z-]+)", help_text, re.M))
        cls.cases = [
            ("zelconfig -t ", tasks),
            ("zelconfig -t 1", [t for t in tasks if t.startswith("1")]),
            ("zelconfig -t 1a -p ", values["1A"]),
            ("zelconfig -s -t 19 -n -p ", values["19"]),
            ("zelconfig -t 0x17 -p ", values["17"]),
            ("zelconfig -t 3 -p ", []),
            ("zelconfig -p ", every_value),
            ("zelconfig --", cls.long_options),
            ("zelconfig --li", ["--list-tasks"]),
            ("zelconfig -", sorted("-s -t -p -e -n -v -a -z -h".split())),
        ]

    def test_help_lists_the_long_options(self):
        self.assertIn("--list-tasks", self.long_options)
        self.assertGreaterEqual(len(self.long_options), 10, f"--help's options: {self.long_options}")

    def expect_completions(self, with_helpers):
        for line, want in self.cases:
            with self.subTest(line=line):
                done = complete(line, with_helpers)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(sorted(w for w in done.stdout.split("\n") if w), want)

    def test_without_bash_completions_helpers(self):
        self.expect_completions(False)

    def test_with_bash_completions_helpers(self):
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed (scripts/install-deps.sh installs it)")
        self.expect_completions(True)


if __name__ == "__main__":
    main()
