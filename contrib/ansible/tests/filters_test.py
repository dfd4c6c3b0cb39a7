#!/usr/bin/env python3
"""The collection's report filters on what the playbook runs do not reach:
answers that are not documents, rows of hosts the simulated fleets have no
example of, and report cells that need escaping."""

import csv
import io
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "collection", "plugins",
                                "filter"))
import zel_fleet  # noqa: E402


def result(doc, rc=0, stderr=""):
    """A registered command result holding `doc` as zelconfig's stdout."""
    return {"rc": rc, "stdout": json.dumps(doc) if isinstance(doc, dict) else doc, "stderr": stderr}


def status_doc(task, performed=True, code=0, records=(), errors=(), result_text="success"):
    return {
        "schema_version": 1,
        "variable": {"present": True},
        "header": {"task": {"number": task, "performed": performed}, "status": {"code": code, "text": "x"},
                   "features": []},
        "records": list(records),
        "errors": list(errors),
        "result": result_text,
    }


def discovery(tasks):
    return {"identifier": 2, "valid": True, "task_supported": tasks, "krm": {"valid": True, "provisioned": True}}


class Answers(unittest.TestCase):
    def test_results_without_a_document(self):
        cases = [
            ({}, "no answer: not run"),
            ({"unreachable": True, "msg": "Failed to connect\nmore"}, "no answer: unreachable: Failed to connect"),
            (result("zelconfig: efivarfs not mounted", rc=1, stderr="zelconfig: no efivarfs\n"),
             "no answer: zelconfig: no efivarfs"),
            (result("", rc=139), "no answer: exit status 139"),
            (result({"schema_version": 3}), "no answer: unknown schema_version 3"),
        ]
        for given, reason in cases:
            with self.subTest(given=given):
                self.assertEqual(zel_fleet.zel_document(given), (None, reason))
                row = zel_fleet.zel_status_row(given, "h")
                self.assertEqual((row["answered"], row["errors"]), ("no", reason))


    def test_schema_versions_read(self):
        # Version 2 documents add members; the ones read here mean the same.
        for version in (1, 2):
            doc = dict(status_doc(0x19, performed=False), schema_version=version)
            doc["header"]["task"]["text"] = "0x19"
            with self.subTest(version=version):
                row = zel_fleet.zel_status_row(result(doc), "h")
                self.assertEqual((row["answered"], row["task"], row["performed"]), ("yes", "0x19", "no"))

    def test_documents_of_failed_runs_are_answers(self):
        # zelconfig exits 3 when ZelConfig reported an error and 2 for a
        # command line it did not accept; the document is the answer.
        absent = dict(status_doc(0), variable={"present": False}, header=None, result_text="error",
                      errors=["      ERROR: EFI Variable read error, EFI Status 0x0000000E"])
        row = zel_fleet.zel_status_row(result(absent, rc=3), "h")
        self.assertEqual((row["answered"], row["variable"], row["errors"]),
                         ("yes", "absent", "ERROR: EFI Variable read error, EFI Status 0x0000000E"))


class RolloutRows(unittest.TestCase):
    REQUEST = {"decision": "needed", "why": "w", "written": True, "reboot_required": True, "changed": True}

    def test_a_failed_reboot_fails_the_row(self):
        # The reboot step that ran is the one that counts; the other was skipped.
        failed = {"failed": True, "rc": 125, "stderr": "zel-shell: cannot read profile 'x'\nmore", "cmd": ["sh"]}
        for reboots in ([{"skipped": True}, failed], [dict(failed, stderr="", msg="timed out"), {"skipped": True}]):
            with self.subTest(reboots=reboots):
                row = zel_fleet.zel_plan_row("h", self.REQUEST, {"skipped": True}, reboots)
                self.assertEqual((row["outcome"], row["rebooted"], row["errors"]),
                                 ("failed", "failed", "reboot failed: " + _first(reboots)))

    def test_a_dropped_connection_is_not_a_failed_reboot(self):
        # A reboot command may take the connection down with the host: the
        # read after it decides.
        after = {"unreachable": True, "msg": "Failed to connect"}
        row = zel_fleet.zel_plan_row("h", self.REQUEST, after, [{"skipped": True}, {"unreachable": True}])
        self.assertEqual((row["outcome"], row["rebooted"], row["errors"]),
                         ("failed", "yes", "after reboot: no answer: unreachable: Failed to connect"))

    def test_a_host_of_the_batch_without_a_row_counts_as_failed(self):
        hostvars = {"a": {"zel_row": {"outcome": "done"}}, "b": {"zel_row": {"outcome": "no answer"}}, "c": {}}
        self.assertEqual(zel_fleet.zel_batch_failed(["a", "b", "c", "d"], hostvars), 3)


def _first(reboots):
    ran = [r for r in reboots if r.get("failed")][0]
    return "zel-shell: cannot read profile 'x'" if ran.get("stderr") else "timed out"


class RunSummary(unittest.TestCase):
    def test_run_stamp(self):
        self.assertEqual(zel_fleet.zel_run_stamp("2026-12-24T17:00:04Z"), "20261224T170004Z")
        # The time names files: nothing else gets in.
        for bad in ("../../etc/x", "2026-12-24T17:00:04Z/..", "2026-12-24 17:00:04"):
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, zel_fleet.zel_run_stamp, bad)

    def test_relative_paths_are_taken_from_the_working_directory(self):
        cwd = os.getcwd()
        self.assertEqual(zel_fleet.zel_abspath("reports/x/"), os.path.join(cwd, "reports", "x"))
        self.assertEqual(zel_fleet.zel_abspath("/var/log/zelconfig/ansible"), "/var/log/zelconfig/ansible")


class Reports(unittest.TestCase):
    def test_cells_are_escaped(self):
        columns = ["host", "errors"]
        rows = [{"host": "a", "errors": 'x | y, "z"\nw'}]
        self.assertEqual(zel_fleet.zel_markdown(rows, columns),
                         "| host | errors |\n|---|---|\n| a | x \\| y, \"z\" w |\n")
        self.assertEqual(zel_fleet.zel_csv(rows, columns), 'host,errors\na,"x | y, ""z""\nw"\n')

    def test_host_texts_cannot_become_formulas(self):
        # A host answers with texts made to be run by a spreadsheet or to break
        # the table: every cell that starts like a formula gets a leading quote.
        doc = status_doc(0x19, errors=["=HYPERLINK(\"http://x\",\"y\")"])
        doc["header"]["status"]["text"] = "+cmd|' /C calc'!A0"
        doc["header"]["features"] = [{"name": "@SUM(1)", "enabled": True}]
        row = zel_fleet.zel_status_row(result(doc), "-host")
        rows = [row, {"host": "h2", "errors": "\tx", "status_text": "\rA|B\r\nC"}]
        columns = ["host", "status_text", "features_enabled", "errors"]
        self.assertEqual(zel_fleet.zel_csv(rows, columns),
                         "host,status_text,features_enabled,errors\n"
                         "'-host,'+cmd|' /C calc'!A0,'@SUM(1),\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\n"
                         "h2,\"'\rA|B\r\nC\",,'\tx\n")
        self.assertEqual(zel_fleet.zel_markdown(rows, columns),
                         "| host | status_text | features_enabled | errors |\n|---|---|---|---|\n"
                         "| -host | +cmd\\|' /C calc'!A0 | @SUM(1) | =HYPERLINK(\"http://x\",\"y\") |\n"
                         "| h2 |  A\\|B C |  | \tx |\n")

    def test_hostile_answers_are_cleaned_cut_or_refused(self):
        # Each hostile answer beside a good host: the good row stays exact, the
        # hostile row is clean text, and both reports are written and read back.
        good = zel_fleet.zel_status_row(result(status_doc(0x19)), "good")
        long_text = "x" * 5000
        cases = [
            ("surrogate", json.dumps(status_doc(0x19, errors=["a\ud800b"])).replace("\\\\ud800", "\\ud800"),
             "a\ufffdb"),
            ("not utf-8", json.dumps(status_doc(0x19, errors=["a\udcffb"]), ensure_ascii=False)
             .encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape"), "a\ufffdb"),
            ("controls", json.dumps(status_doc(0x19, errors=["a\x1b[31mb\x07\nc"])), "a\ufffd\\[31mb\ufffd c"),
            ("html", json.dumps(status_doc(0x19, errors=["<script>x</script><img src=x onerror=y>[l](javascript:z)"])),
             "&lt;script&gt;x&lt;/script&gt;&lt;img src=x onerror=y&gt;\\[l\\](javascript:z)"),
            ("long", json.dumps(status_doc(0x19, errors=[long_text])), "x" * 297 + "..."),
            ("huge", " " * (zel_fleet.MAX_ANSWER + 1), None),
        ]
        for name, stdout, md_errors in cases:
            with self.subTest(name):
                row = zel_fleet.zel_status_row({"stdout": stdout, "rc": 0}, "bad")
                rows = [good, row]
                columns = zel_fleet.zel_columns("status")
                md = zel_fleet.zel_markdown(rows, columns)
                text = zel_fleet.zel_csv(rows, columns)
                back = list(csv.DictReader(io.StringIO(text)))
                self.assertEqual(back[0], {c: good[c] for c in columns})
                self.assertEqual(len(back), 2)
                self.assertEqual(md.splitlines()[2], zel_fleet.zel_markdown([good], columns).splitlines()[2])
                if md_errors is None:
                    self.assertEqual(row["answered"], "no")
                    self.assertEqual(row["errors"], "no answer: an answer of %d bytes refused (more than %d)"
                                     % (zel_fleet.MAX_ANSWER + 1, zel_fleet.MAX_ANSWER))
                else:
                    self.assertEqual(md.splitlines()[3].split(" | ")[-1], md_errors + " |")
                md.encode("utf-8")

    def test_hosts_that_were_not_reached_or_did_not_answer(self):
        hostvars = {"a": {"zel_read": result(status_doc(0x19))}, "b": {"zel_reached": True}, "c": {}}
        rows = zel_fleet.zel_status_rows(["c", "b", "a"], hostvars)
        self.assertEqual([(r["host"], r["answered"], r["errors"]) for r in rows],
                         [("a", "yes", ""), ("b", "no", "no answer: unreachable: host unreachable"),
                          ("c", "no", "no answer: not run")])


if __name__ == "__main__":
    unittest.main()
