#!/usr/bin/env python3
"""The fleet filters' decisions that the playbook runs do not reach: answers
that are not documents, rollout rules for hosts the simulated fleet has no
example of, and report cells that need escaping."""

import csv
import io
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


    def test_schema_versions_read(self):
        # Version 2 documents add members; the ones read here mean the same.
        for version in (1, 2):
            doc = dict(status_doc(0x19, performed=False), schema_version=version)
            doc["header"]["task"]["text"] = "0x19"
            with self.subTest(version=version):
                self.assertEqual(zel_fleet.zel_rollout_skip(result(doc), "19"), "request for task 0x19 still pending")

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


class RunSummary(unittest.TestCase):
    @staticmethod
    def rows(outcomes):
        return [{"host": "h%02d" % i, "outcome": o} for i, o in enumerate(outcomes)]

    def test_why_the_rollout_ended(self):
        # As Ansible decides after a batch: more than the allowed share failed,
        # or every host of the batch failed, stops it.
        cases = [
            (["done", "done", "failed", "failed", "not reached"], ["h00", "h01", "h02", "h03"], 25,
             "stopped: 50% failed > 25% allowed (2 of a batch of 4 hosts); 1 host not reached"),
            (["done", "failed", "skipped", "not reached"], ["h00", "h01", "h02"], "25%",
             "stopped: 33.3% failed > 25% allowed (1 of a batch of 3 hosts); 1 host not reached"),
            # Exactly the allowed share goes on.
            (["failed", "done", "done", "done", "not reached"], ["h00", "h01", "h02", "h03"], 25,
             "running: 1 host not reached yet (a report that still says so after the playbook ended is from an "
             "interrupted run)"),
            (["done", "failed", "not reached"], ["h01"], 100,
             "stopped: every host of the batch failed (1 of a batch of 1 host); 1 host not reached"),
            (["done", "failed", "skipped"], ["h02"], 0, "completed (every batch ran)"),
            (["done", "failed"], ["h01"], 100,
             "stopped: every host of the batch failed (1 of a batch of 1 host); 0 hosts not reached"),
        ]
        for outcomes, batch, allowed, why in cases:
            with self.subTest(why=why):
                self.assertEqual(zel_fleet.zel_rollout_stop(self.rows(outcomes), batch, allowed), why)

    def test_run_time(self):
        hostvars = {"a": {"t": "2026-12-24T17:00:05Z"}, "b": {"t": "2026-12-24T17:00:04Z"}, "c": {}}
        self.assertEqual(zel_fleet.zel_run_time(["a", "b", "c", "d"], hostvars, "t"), "2026-12-24T17:00:04Z")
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

    def test_hosts_without_a_row(self):
        rows = zel_fleet.zel_report_rows(["b", "a"], {"a": {"zel_row": {"host": "a", "outcome": "done"}}, "b": {}},
                                         "zel_row", ["host", "outcome"], "not reached")
        self.assertEqual(rows, [{"host": "a", "outcome": "done"}, {"host": "b", "outcome": "not reached"}])


if __name__ == "__main__":
    unittest.main()
