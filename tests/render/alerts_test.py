#!/usr/bin/python3
"""The alert rules (contrib/prometheus/zelconfig.rules.yml) under
`promtool test rules`, on expositions zelconfig really produced for five
hosts: one in order, one whose firmware failed the task, one with a block
that is not valid, one whose variable cannot be read, and one with a request
still pending after a simulated reboot. Every alert is evaluated for every
host, before and after a day has passed. The Grafana dashboard has one panel
per alert, with the alert's expression.

Usage: alerts_test.py ZELCONFIG RULES DASHBOARD
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
import zeltest  # noqa: E402 (on the path through zelblocks)
from prometheus_test import samples  # noqa: E402

# At 2h and at 26h (a day after the expositions began): the hosts each alert fires for.
EXPECTED = {
    "ZelconfigTaskFailed": (["failed"], ["failed"]),
    "ZelconfigRequestNotActedOn": (["rebooted"], ["rebooted"]),
    "ZelconfigRequestPending": ([], ["rebooted"]),
    "ZelconfigBlockNotValid": (["notvalid"], ["notvalid"]),
    "ZelconfigVariableUnreadable": (["unreadable"], ["unreadable"]),
}


def expositions(zelconfig):
    """Each host's exposition, as zelconfig -s --prometheus printed it."""
    out = {}
    for host, name in (("ok", "discovery-performed"), ("failed", "krm-provision-error"),
                       ("notvalid", "checksum-wrong")):
        _, text, _ = zelconfig.run(zelblocks.ALL[name], "prometheus")
        out[host] = text
    args = zelblocks.EMULATOR + [zelconfig.exe, "--efivars", zelconfig.vars, "-z", zelconfig.dir,
                                 "--no-key-input"]
    zelconfig.run(None)
    variable = os.path.join(zelconfig.vars, zelblocks.VARIABLE_FILE)
    os.mkfifo(variable)
    out["unreadable"] = subprocess.run(args + ["-s", "--prometheus"], capture_output=True, text=True).stdout
    os.remove(variable)
    zelconfig.run(zelblocks.GOLDEN["discovery-performed"])
    boot = os.path.join(zelconfig.vars, ".boot_id")
    pathlib.Path(boot).write_text("boot-1\n")
    subprocess.run(args + ["-t", "19", "-p", "01", "-n"], capture_output=True, check=True)
    pathlib.Path(boot).write_text("boot-2\n")
    out["rebooted"] = subprocess.run(args + ["-s", "--prometheus"], capture_output=True, text=True).stdout
    os.remove(boot)
    return out


def rule_tests(rules):
    """promtool's test file: every alert at 2h and at 26h, for the hosts it fires for."""
    by_name = {r["alert"]: r for r in rules}
    tests = []
    for at, index in (("2h", 0), ("26h", 1)):
        for alert, hosts in EXPECTED.items():
            rule = by_name.get(alert)
            if rule is None:
                continue
            expected = []
            for host in hosts[index]:
                value = "1"
                summary = rule["annotations"]["summary"].replace("{{ $labels.instance }}", host)
                expected.append({
                    "exp_labels": dict(rule["labels"], instance=host),
                    "exp_annotations": {"summary": summary.replace("{{ $value }}", value),
                                        "description": rule["annotations"]["description"]},
                })
            tests.append({"eval_time": at, "alertname": alert, "exp_alerts": expected})
    return tests


class Alerts(unittest.TestCase):
    options = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with open(cls.options["rules"]) as rules:
            cls.rules = yaml.safe_load(rules)["groups"][0]["rules"]

    def test_the_rules_are_the_expected_alerts(self):
        self.assertEqual(sorted(r["alert"] for r in self.rules), sorted(EXPECTED))

    def test_the_dashboard_has_one_panel_per_alert_with_its_expression(self):
        with open(self.options["dashboard"]) as dashboard:
            panels = json.load(dashboard)["panels"]
        self.assertEqual(sorted((p["title"], p["targets"][0]["expr"]) for p in panels),
                         sorted((r["alert"], r["expr"]) for r in self.rules))

    def test_promtool_evaluates_every_alert_for_every_host(self):
        zelconfig = zelblocks.Zelconfig(self.options["zelconfig"])
        self.addCleanup(shutil.rmtree, zelconfig.dir, True)
        series = []
        for host, text in expositions(zelconfig).items():
            for (name, labels), value in samples(text).items():
                inner = ",".join(f'{k}="{v}"' for k, v in labels + (("instance", host),))
                series.append({"series": f"{name}{{{inner}}}", "values": f"{value}x1600"})
        work = tempfile.mkdtemp(prefix="zel-alerts-")
        self.addCleanup(shutil.rmtree, work, True)
        test_file = os.path.join(work, "zelconfig-alerts-test.yml")
        with open(test_file, "w") as out:
            yaml.safe_dump({"rule_files": [self.options["rules"]], "evaluation_interval": "1m",
                            "tests": [{"interval": "1m", "input_series": series,
                                       "alert_rule_test": rule_tests(self.rules)}]},
                           out, sort_keys=False)  # fmt: skip
        done = subprocess.run([self.options["promtool"], "test", "rules", test_file], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, "promtool test rules:\n" + done.stdout + done.stderr)


def main():
    promtool = shutil.which("promtool")
    if promtool is None:
        print("SKIP: promtool is missing (apt-get install prometheus)")
        return 77
    Alerts.options = dict(zip(("zelconfig", "rules", "dashboard"), (os.path.abspath(a) for a in sys.argv[1:4])),
                          promtool=promtool)
    zeltest.main()


if __name__ == "__main__":
    sys.exit(main())
