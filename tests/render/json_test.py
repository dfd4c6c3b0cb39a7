#!/usr/bin/python3
"""zel-shell --json: every document validates against the schema, agrees with
the console text of the same run, leaves the same log file, and for a few
blocks equals its expected document as a whole.

zelconfig gives the same documents as zel-shell for the same blocks.

Usage: json_test.py ZEL_SHELL ZELCONFIG SCHEMA EXPECTED_DIR [--update]
Exit 77 (skipped) when python3-jsonschema is missing.
"""

import json
import os
import pathlib
import re
import shutil
import sys
import unittest

try:
    import jsonschema
except ImportError:
    print("SKIP: python3-jsonschema is missing (apt-get install python3-jsonschema)")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
import zeltest  # noqa: E402 (on the path through zelblocks)

WHOLE = ["discovery-krm-provisioned", "krm-performed", "gnq-performed", "chain-identifier-8",
         "variable-12-bytes", "krm-completion-not-valid"]
CASES = dict(zelblocks.ALL, absent=None)
DISCOVERY = zelblocks.GOLDEN["discovery-performed"]


def console_lines(text):
    return text.replace("\r\n", "\n").split("\n")


def error_lines(lines):
    """Lines of the console that report an error, without their indentation:
    every line holding ERROR but the step outcomes that only say ERROR (or
    add the read's data size)."""
    plain = re.compile(r"^INFO: .* \} ERROR(, Data Size .*)?$")
    return [l.lstrip(" ") for l in lines if "ERROR" in l and not plain.match(l)]


def warning_lines(lines):
    return [l.lstrip(" ") for l in lines if "WARNING" in l]


def without_log_name(doc):
    """The document but for its log file's name, which holds the command
    line's switches and the time of the run."""
    return dict(doc, log=dict(doc["log"], path="LOGNAME" if doc["log"]["path"] else None))


class Documents(unittest.TestCase):
    """zel-shell's documents against its text, the schema and the expected
    files; zelconfig's against zel-shell's."""

    options = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.validator = jsonschema.Draft202012Validator(json.loads(pathlib.Path(cls.options["schema"]).read_text()))
        cls.shell = zelblocks.ZelShell(cls.options["zel_shell"])
        cls.zelconfig = zelblocks.Zelconfig(cls.options["zelconfig"])
        cls.addClassCleanup(shutil.rmtree, cls.shell.dir, True)
        cls.addClassCleanup(shutil.rmtree, cls.zelconfig.dir, True)

    def validate(self, doc):
        error = jsonschema.exceptions.best_match(self.validator.iter_errors(doc))
        self.assertIsNone(error, f"schema: {error and (list(error.absolute_path), error.message[:200])}")

    def expect_whole(self, name, doc):
        """The document equals expected/NAME.json (with --update: becomes it)."""
        path = os.path.join(self.options["expected"], name + ".json")
        if self.options["update"]:
            pathlib.Path(path).write_text(json.dumps(doc, indent=2) + "\n")
        self.assertEqual(doc, json.loads(pathlib.Path(path).read_text()), f"document differs from {path}")

    def agree(self, doc, text):
        """The document says what the console text of the same run says."""
        lines = console_lines(text)
        self.assertEqual(doc["errors"], error_lines(lines), "errors vs the text's")
        self.assertEqual(doc["warnings"], warning_lines(lines), "warnings vs the text's")
        status = [re.match(r"^      Offset      0x0B, Status: 0x([0-9A-F]{2})(?:, (.*))?$", l) for l in lines]
        status = [m for m in status if m]
        header = doc["header"]
        if status:
            self.assertIsNotNone(header, "a status line without a header")
            self.assertEqual(header["status"]["code"], int(status[0].group(1), 16), "status code")
            self.assertEqual(header["status"]["text"], status[0].group(2), "status text")
        else:
            self.assertIsNone(header, "a header without a status line")
        for which in ("Initiation", "Completion"):
            shown = [m.group(1) for m in (re.match(rf"^ +\S+ Task {which} Status: (.*)$", l) for l in lines) if m]
            decoded = [r[which.lower()]["text"] for r in doc["records"] if r.get(which.lower())]
            self.assertEqual(decoded, shown, f"{which} vs the text's")
        walk = [re.match(r"^      Additional Info# 0x([0-9A-F]{2}): ID 0x([0-9A-F]{2}), Length 0x([0-9A-F]{4}) "
                         r"bytes$", l) for l in lines]  # fmt: skip
        walk = [{"number": int(m.group(1), 16), "identifier": int(m.group(2), 16), "length": int(m.group(3), 16)}
                for m in walk if m]  # fmt: skip
        # The console counts records in one byte; the document does not wrap.
        chain = [dict(r, number=r["number"] % 256) for r in doc["chain"]]
        self.assertEqual(chain, walk, "chain differs from the text's Additional Info# lines")
        result = "success" if "INFO: Read ZEL NV Storage and Analyze ZEL Task Status } Success" in lines else "error"
        self.assertEqual(doc["result"], result, "result")

    def test_status_documents_agree_with_the_text(self):
        for name, block in CASES.items():
            with self.subTest(block=name):
                text_code, text, text_log = self.shell.run(block)
                code, doc, log = self.shell.json(block)
                self.validate(doc)
                self.agree(doc, text)
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertIsNotNone(log)
                self.assertEqual(log, text_log, "the log file: text mode's")
                if name in WHOLE or name == "absent":
                    self.expect_whole(name, doc)

    def test_hex_dumps_leave_the_document_as_it_is(self):
        # With -a the hex dumps go to the console and the log only; the
        # document is the same as without them but for the command line.
        command = ("ZelConfig", "-s", "-a")
        for name in ("krm-performed", "chain-identifier-8", "discovery-all-ones", "variable-1-byte"):
            with self.subTest(block=name):
                block = zelblocks.ALL[name]
                text_code, text, text_log = self.shell.run(block, command=command)
                code, doc, log = self.shell.json(block, command=command)
                self.validate(doc)
                self.agree(doc, text)
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertEqual(log, text_log, "the log file: text mode's")
                _, plain, _ = self.shell.json(block)
                self.assertEqual(without_log_name(dict(doc, command="ZelConfig -s")), without_log_name(plain),
                                 "document differs from the one without -a")

    def test_absent_variable(self):
        _, doc, _ = self.shell.json(None)
        self.assertIs(doc["variable"]["present"], False)
        self.assertEqual(doc["variable"]["status"]["text"], "EFI_NOT_FOUND")
        self.assertIsNone(doc["header"])
        self.assertEqual(doc["records"], [])
        self.assertEqual(doc["result"], "error")

    def test_task_documents(self):
        # -t documents: written, refused by the store, and before any variable exists.
        tasks = [
            ("task-written", DISCOVERY, (), True),
            ("task-write-protected", DISCOVERY, ("--fail", "SetVariable=EFI_WRITE_PROTECTED"), False),
            ("task-no-variable", None, (), False),
        ]
        command = ("ZelConfig", "-t", "19", "-p", "1", "-n")
        for name, block, extra, written in tasks:
            with self.subTest(case=name):
                text_code, text, text_log = self.shell.run(block, command=command, extra=extra)
                code, doc, log = self.shell.json(block, command=command, extra=extra)
                self.validate(doc)
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertEqual(log, text_log, "the log file: text mode's")
                self.assertEqual(doc["errors"], error_lines(console_lines(text)), "errors")
                # -n: "WARNING: System Reset Not Requested by user" is a warning of the document.
                self.assertEqual(doc["warnings"], warning_lines(console_lines(text)), "warnings")
                self.assertIs(doc["written"], written, "written")
                self.assertIs(doc["reboot_required"], written, "reboot_required")
                self.expect_whole(name, doc)

    def test_refused_command_lines(self):
        # Command lines the parser refuses, and a request that cannot be
        # formed: the console's message lines are the document's errors
        # (warnings stay warnings), the result is "error", a -t line keeps
        # the -t document, and zelconfig exits 2 (refused). A -p that is no
        # operation of its task is zelconfig's own refusal, before anything
        # runs: no document at all.
        refused = [
            # name, command, zelconfig's exit status, expected document
            ("task-number-invalid", ("-t", "0x19"), 2, "task-number-invalid"),
            ("task-operation-not-valid", ("-t", "19", "-p", "7"), 2, "task-operation-not-valid"),
            ("task-e-not-required", ("-t", "19", "-p", "1", "-e", "2", "-z"), 2, None),
            ("status-p-without-t", ("-s", "-p", "1"), 2, None),
            ("status-help-ignores", ("-s", "-h"), 2, None),
        ]
        for name, words, exit_status, expected in refused:
            with self.subTest(case=name):
                command = ("ZelConfig",) + words
                text_code, text, _ = self.shell.run(DISCOVERY, command=command)
                code, doc, _ = self.shell.json(DISCOVERY, command=command)
                self.validate(doc)
                lines = console_lines(text)
                self.assertEqual(doc["errors"], error_lines(lines), "errors vs the text's")
                self.assertEqual(doc["warnings"], warning_lines(lines), "warnings vs the text's")
                self.assertTrue(doc["errors"] or doc["warnings"], "no message in the document")
                self.assertEqual(doc["result"], "error", "result")
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertEqual("request" in doc, "-t" in words, "the document's kind")
                if expected:
                    self.expect_whole(expected, doc)
                if "-t" in words and os.geteuid() != 0:
                    continue
                for mode in (None, "json"):
                    got, out, _ = self.zelconfig.run(DISCOVERY, mode, words)
                    self.assertEqual(got, exit_status, f"zelconfig ({mode or 'text'}): exit status")
                    if mode and name == "task-operation-not-valid":
                        self.assertEqual(out, "", "zelconfig: no document, as for its other refusals")
                    elif mode:
                        self.assertEqual(without_log_name(json.loads(out)), without_log_name(doc),
                                         "zelconfig's document differs from zel-shell's")

    def test_log_directory_missing(self):
        # A log directory that does not exist: the log file's ERROR and
        # WARNING lines are the document's, its log member says the file was
        # not written, and zelconfig exits 4 (the read itself succeeded) in
        # every mode.
        missing = os.path.join(self.zelconfig.dir, "no-such-dir") + "/"
        for command in (("ZelConfig", "-s", "-z", missing), ("ZelConfig", "-t", "19", "-p", "1", "-n", "-z", missing)):
            with self.subTest(command=" ".join(command[1:3])):
                text_code, text, _ = self.shell.run(DISCOVERY, command=command)
                code, doc, _ = self.shell.json(DISCOVERY, command=command)
                self.validate(doc)
                lines = console_lines(text)
                self.assertEqual(doc["errors"], error_lines(lines))
                self.assertIn("ERROR: Log File Create error", doc["errors"])
                self.assertEqual(doc["warnings"], warning_lines(lines))
                self.assertIn("WARNING: Log File -> Not generated", doc["warnings"])
                self.assertIs(doc["log"]["written"], False)
                self.assertEqual(doc["log"]["error"], "ERROR: Log File Create error")
                self.assertTrue(doc["log"]["path"].startswith(missing), doc["log"])
                self.assertEqual(doc["result"], "success")
                if "-t" in command and os.geteuid() != 0:
                    continue
                for mode in [None, "json"] + (["prometheus", "summary"] if "-s" in command else []):
                    got, _, _ = self.zelconfig.run(DISCOVERY, mode, command[1:])
                    self.assertEqual(got, 4, f"zelconfig ({mode or 'text'}): exit status")

    def test_zelconfig_gives_zel_shells_documents(self):
        # zelconfig on an efivarfs-shaped directory: the same document as
        # zel-shell's, the same log as its own text mode.
        for name, block in CASES.items():
            with self.subTest(block=name):
                text_code, _, text_log = self.zelconfig.run(block)
                code, out, log = self.zelconfig.run(block, "json")
                _, doc, _ = self.shell.json(block)
                self.assertEqual(without_log_name(json.loads(out)), without_log_name(doc),
                                 "zelconfig's document differs from zel-shell's")
                self.assertEqual(code, text_code, "exit status: text mode's")
                self.assertIsNotNone(log)
                self.assertEqual(log, text_log, "the log file: text mode's")

    def test_zelconfig_task_document_and_stored_bytes(self):
        if os.geteuid() != 0:
            self.skipTest("zelconfig -t writes the variable: root only")
        command = ("-t", "19", "-p", "1", "-n")
        _, doc, _ = self.shell.json(DISCOVERY, command=("ZelConfig",) + command)
        _, out, _ = self.zelconfig.run(DISCOVERY, "json", command)
        self.assertEqual(without_log_name(json.loads(out)), without_log_name(doc),
                         "zelconfig -t: document differs from zel-shell's")
        stored = pathlib.Path(self.zelconfig.vars, zelblocks.VARIABLE_FILE).read_bytes()[4:]
        self.assertTrue(doc["request"])
        self.assertEqual(stored.hex(), doc["request"]["hex"], "zelconfig -t: stored bytes differ")


if __name__ == "__main__":
    paths = [os.path.abspath(a) for a in sys.argv[1:5]]
    Documents.options = dict(zip(("zel_shell", "zelconfig", "schema", "expected"), paths),
                             update="--update" in sys.argv)
    zeltest.main()
