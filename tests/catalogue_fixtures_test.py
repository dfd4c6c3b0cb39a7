#!/usr/bin/python3
"""The Python fixtures held to the task catalogue (task-catalogue.json, made by the build).

- zelblocks' golden blocks: each task is a catalogue task, and a request's record
  has the catalogue's Identifier and Length and the request bits of one of the
  task's -p values;
- every "task 0xNN <Name>" that a test fixture or expected document spells,
  where <Name> is one of the catalogue's names, is the name of task 0xNN.

Usage: catalogue_fixtures_test.py TASK-CATALOGUE.JSON SOURCE-DIR
"""

import json
import os
import re
import sys
import unittest

CATALOGUE = {}
NAMES = []
SOURCE = ""

NAMED_TASK = re.compile(r"task 0x([0-9A-F]{2}) ([A-Za-z][A-Za-z/ ]*?)(?=[,;\"]|$| \()", re.M)

# Where fixtures name tasks: the renderer tests, the fleet layer, the firmware suite.
FIXTURE_DIRS = ["tests/render", "contrib/ansible", "firmware-tests"]


def fixture_files():
    for top in FIXTURE_DIRS:
        for root, _, names in os.walk(os.path.join(SOURCE, top)):
            for name in names:
                if name.endswith((".py", ".txt", ".json", ".yml", ".prom", ".csv", ".md")):
                    yield os.path.join(root, name)


class GoldenBlocks(unittest.TestCase):
    def test_golden_blocks_are_catalogue_tasks(self):
        sys.path.insert(0, os.path.join(SOURCE, "tests", "render"))
        import zelblocks

        for name, text in zelblocks.GOLDEN.items():
            with self.subTest(block=name):
                block = bytes.fromhex(text)
                task = CATALOGUE.get(block[10] & 0x7F)
                self.assertIsNotNone(task, "task 0x%02X" % (block[10] & 0x7F))
                record = task["record"]
                total = block[4] | block[5] << 8
                self.assertEqual(32 + (record["length"] if record else 0), total)
                if record:
                    self.assertEqual(record["identifier"], block[32])
                    self.assertEqual(record["length"], block[33] | block[34] << 8)
                    requested = (block[35] | block[36] << 8) & 0x1F
                    if task["info"]:
                        self.assertIn(requested, [op["request_bits"] for op in task["info"]])


class NamedTasks(unittest.TestCase):
    def test_fixtures_name_tasks_as_the_catalogue(self):
        seen = 0
        for path in fixture_files():
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in NAMED_TASK.finditer(text):
                task = CATALOGUE.get(int(match.group(1), 16))
                words = match.group(2)
                # A phrase is a task's name when it begins with one ("task 0x19 failed" is none).
                named = [n for n in NAMES if words == n or words.startswith(n + " ")]
                if not named:
                    continue
                seen += 1
                with self.subTest(file=os.path.relpath(path, SOURCE), text=match.group(0)):
                    self.assertIsNotNone(task, "no task 0x%s" % match.group(1))
                    self.assertIn(task["name"], named, "task 0x%s is %r" % (match.group(1), task["name"]))
        self.assertGreater(seen, 0, "no fixture names a task: the pattern is wrong")


def main():
    global SOURCE
    with open(sys.argv[1], encoding="utf-8") as f:
        for task in json.load(f)["tasks"]:
            CATALOGUE[task["number"]] = task
            NAMES.append(task["name"])
    SOURCE = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)


if __name__ == "__main__":
    main()
