#!/usr/bin/env python3
"""The fleet filters' decisions that the playbook runs do not reach: answers
that are not documents, rollout rules for hosts the simulated fleet has no
example of, and report cells that need escaping."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "filter_plugins"))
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


    def test_documents_of_failed_runs_are_answers(self):
        # zelconfig exits 3 when ZelConfig reported an error and 2 for a
        # command line it did not accept; the document is the answer.
        absent = dict(status_doc(0), variable={"present": False}, header=None, result_text="error",
                      errors=["      ERROR: EFI Variable read error, EFI Status 0x0000000E"])
        row = zel_fleet.zel_status_row(result(absent, rc=3), "h")
        self.assertEqual((row["answered"], row["variable"], row["errors"]),
                         ("yes", "absent", "ERROR: EFI Variable read error, EFI Status 0x0000000E"))
        refused = {"schema_version": 1, "request": None, "written": False, "reboot_required": False,
                   "errors": ["ERROR: Parameter -p specified but -p not required for task"], "result": "error"}
        self.assertEqual(zel_fleet.zel_request_outcome(result(refused, rc=2)),
                         {"written": False,
                          "error": "request not written: ERROR: Parameter -p specified but -p not required for task"})


class RolloutRules(unittest.TestCase):
    def test_skip_reasons(self):
        fsd = status_doc(1, records=[discovery([1, 25])])
        cases = [
            ("19", fsd, ""),
            ("1A", fsd, "task 0x1A not supported"),
            ("19", status_doc(1, code=0x01, records=[discovery([1, 25])]),
             "Feature Support Discovery failed: Status 0x01 x"),
            # Task 0x01 is how a host gets its answer: no earlier one needed.
            ("01", status_doc(0x19), ""),
            ("19", status_doc(0x19), "no Feature Support Discovery answer (last answer: task 0x19, Status 0x00)"),
            # A record that is not valid does not count as an answer.
            ("19", status_doc(1, records=[dict(discovery([25]), valid=False)]),
             "no Feature Support Discovery answer (last answer: task 0x01, Status 0x00)"),
            ("19", status_doc(1, performed=False), "request for task 0x01 still pending"),
            ("19", status_doc(1, records=[discovery([25])], errors=["ERROR: a", " ERROR: b"], result_text="error"),
             "status not valid: ERROR: a; ERROR: b"),
        ]
        for task, doc, reason in cases:
            with self.subTest(task=task, reason=reason):
                self.assertEqual(zel_fleet.zel_rollout_skip(result(doc), task), reason)

    def test_verify_after_reboot(self):
        handler = {"identifier": 6, "initiation": {"code": 0, "text": "Task initiated"},
                   "completion": {"code": 0, "text": "Task successful"}}
        ok = zel_fleet.zel_rollout_verify(result(status_doc(0x19, records=[handler])), "19")
        self.assertEqual((ok["ok"], ok["initiation"], ok["completion"], ok["errors"]),
                         (True, "Task initiated", "Task successful", ""))
        cases = [
            (status_doc(0x19, performed=False), "task 0x19 not performed after reboot"),
            (status_doc(0x01), "after reboot the variable holds task 0x01, not 0x19"),
            (status_doc(0x19, code=0x0F), "task 0x19 failed: Status 0x0F"),
            (status_doc(0x19, errors=["ERROR: y"], result_text="error"), "ERROR: y"),
        ]
        for doc, errors in cases:
            with self.subTest(errors=errors):
                got = zel_fleet.zel_rollout_verify(result(doc), "19")
                self.assertEqual((got["ok"], got["errors"]), (False, errors))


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

    def test_hosts_without_a_row(self):
        rows = zel_fleet.zel_report_rows(["b", "a"], {"a": {"zel_row": {"host": "a", "outcome": "done"}}, "b": {}},
                                         "zel_row", ["host", "outcome"], "not reached")
        self.assertEqual(rows, [{"host": "a", "outcome": "done"}, {"host": "b", "outcome": "not reached"}])


if __name__ == "__main__":
    unittest.main()
