# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The desired-state rules of zel_request on zelconfig's own documents (the
golden blocks' expected JSON of tests/render/expected where the source tree
is at hand, and documents shaped after them), and the request checks."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy
import json
import os
import unittest

from ansible_collections.zelshellcommands.platform.plugins.module_utils import zel_state


def doc(task, performed=True, failed=False, krm=None, features=None, records=None, history=None):
    pending = not performed
    return {
        "schema_version": 2,
        "variable": {"present": True},
        "pending": pending,
        "task_failed": None if pending else failed,
        "krm_provisioned": krm,
        "history": history,
        "header": {"task": {"number": task, "hex": "0x%02X" % task, "performed": performed},
                   "status": {"code": 0 if performed else 0xFF, "hex": "0x00", "text": "Success"},
                   "features": [{"name": n, "enabled": on} for n, on in (features or {}).items()]},
        "records": records or [],
        "errors": [],
        "result": "success",
    }


def load(path):
    with open(path) as f:
        return json.load(f)


def krm_record(bits, completion=0):
    return {"name": "KRM Handler", "attribute": 0xC000 | bits, "initiation": {"code": 0},
            "completion": {"code": completion}}


class Validate(unittest.TestCase):
    def test_requests(self):
        cases = [
            (("19", "01", None), ["-t", "19", "-p", "1"]),
            (("0x19", "1", None), ["-t", "19", "-p", "1"]),
            (("3", None, None), ["-t", "03"]),
            (("1a", "2", "0x5"), ["-t", "1A", "-p", "2", "-e", "5"]),
        ]
        for given, words in cases:
            with self.subTest(given):
                self.assertEqual(zel_state.validate(*given)["words"], words)

    def test_refused_before_anything_is_touched(self):
        cases = [
            (("19", None, None), "task 0x19 needs its info (-p): one of 0, 1, 2"),
            (("19", "7", None), "task 0x19 has no info 0x7 (one of 0, 1, 2)"),
            (("3", "1", None), "task 0x03 takes no info (-p)"),
            (("0x7", None, None), "task 0x07 is not a task zelconfig knows"),
            (("zz", None, None), "task 'zz' is not hexadecimal (give it as -t takes it: 19 or 0x19)"),
            (("19", "1", "x1"), "data 'x1' is not hexadecimal (give it as -t takes it: 19 or 0x19)"),
            (("100", None, None), "task 0x100 is out of range (at most 0x7F)"),
        ]
        for given, message in cases:
            with self.subTest(given):
                with self.assertRaises(ValueError) as raised:
                    zel_state.validate(*given)
                self.assertEqual(str(raised.exception), message)


class Decide(unittest.TestCase):
    def test_decisions(self):
        provision = zel_state.validate("19", "1")
        unprovision = zel_state.validate("19", "0")
        enable_qrn = zel_state.validate("1A", "1")
        clear = zel_state.validate("4")
        cases = [
            ("KRM provisioned by discovery", doc(1, krm=True), provision, "converged"),
            ("KRM provisioned by a 0x19 run", doc(0x19, krm=True, records=[krm_record(1)]), provision,
             "converged"),
            ("KRM provisioned, unprovision wanted", doc(1, krm=True), unprovision, "needed"),
            ("no KRM answer", doc(3), provision, "needed"),
            ("the same request pending", doc(0x19, performed=False, records=[krm_record(1)]), provision,
             "pending"),
            ("another request pending", doc(0x19, performed=False, records=[krm_record(2)]), provision,
             "blocked"),
            ("QRN enabled", doc(1, features={"QRN": True}), enable_qrn, "converged"),
            ("QRN disabled", doc(1, features={"QRN": False}), enable_qrn, "needed"),
            ("a clear performed", doc(4), clear, "converged"),
            # The firmware failed this very request: not requested again (or rebooted for).
            ("a clear that failed", doc(4, failed=True), clear, "blocked"),
            ("the task not supported", dict(doc(1, records=[{"valid": True, "task_supported": [1, 3]}])),
             provision, "blocked"),
            ("another task performed", doc(1), clear, "needed"),
            ("not a document", {"schema_version": 9}, clear, "blocked"),
        ]
        for name, answer, request, decision in cases:
            with self.subTest(name):
                self.assertEqual(zel_state.decide(answer, request)[0], decision)

    def test_replacing_and_the_stated_time(self):
        clear = zel_state.validate("4")
        pending = doc(0x19, performed=False, records=[krm_record(2)])
        self.assertEqual(zel_state.decide(pending, clear, replace_pending=True)[0], "needed")
        done = doc(4, history={"written": "2026-12-25T10:00:00Z"})
        self.assertEqual(zel_state.decide(done, clear, after="2026-12-25T09:00:00Z")[0], "converged")
        self.assertEqual(zel_state.decide(done, clear, after="2026-12-25T11:00:00Z")[0], "needed")
        self.assertEqual(zel_state.decide(doc(4), clear, after="2026-12-25T11:00:00Z")[0], "needed")
        # A failed clear is tried again when the operator states a time.
        failed = doc(4, failed=True, history={"written": "2026-12-25T10:00:00Z"})
        self.assertEqual(zel_state.decide(failed, clear, after="2026-12-25T11:00:00Z")[0], "needed")

    def test_golden_documents(self):
        # zelconfig's own documents of the golden blocks, where the source tree is here.
        expected = os.path.join(os.path.dirname(os.path.realpath(__file__)), *([".."] * 7), "tests", "render", "expected")
        if not os.path.isdir(expected):
            self.skipTest("no source tree")
        answers = {name: load(os.path.join(expected, name + ".json"))
                   for name in ("discovery-krm-provisioned", "krm-performed", "gnq-performed")}
        provision = zel_state.validate("19", "1")
        self.assertEqual(zel_state.decide(answers["discovery-krm-provisioned"], provision)[0], "converged")
        self.assertEqual(zel_state.decide(answers["krm-performed"], provision)[0], "converged")
        # The GNQ answer failed: its task is not in the wanted state it asked for.
        self.assertEqual(zel_state.decide(answers["gnq-performed"], zel_state.validate("17", "4"))[0], "needed")


class Rules(unittest.TestCase):
    def test_rules_follow_the_catalogue(self):
        catalogue = os.environ.get("ZEL_TASK_CATALOGUE")
        if not catalogue:
            self.skipTest("ZEL_TASK_CATALOGUE (the build's task-catalogue.json) not given")
        with open(catalogue) as f:
            tasks = json.load(f)["tasks"]
        self.assertEqual(sorted(zel_state.STATE_RULES), sorted(t["number"] for t in tasks))
        for t in tasks:
            with self.subTest(t["name"]):
                values = sorted(i["value"] for i in t["info"]) or [None]
                self.assertEqual(sorted(zel_state.STATE_RULES[t["number"]], key=str), sorted(values, key=str))
                bits = {i["value"]: i["request_bits"] for i in t["info"]}
                self.assertEqual(zel_state.OPERATION_BITS.get(t["number"], {}), bits)

    def test_the_table_in_the_docs_is_the_rules(self):
        docs = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "docs", "state-rules.md")
        with open(docs) as f:
            self.assertEqual(f.read(), zel_state.rules_table())


if __name__ == "__main__":
    unittest.main()
