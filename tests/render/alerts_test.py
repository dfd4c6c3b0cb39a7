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
import shutil
import subprocess
import sys
import tempfile

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402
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
    open(boot, "w").write("boot-1\n")
    subprocess.run(args + ["-t", "19", "-p", "01", "-n"], capture_output=True, check=True)
    open(boot, "w").write("boot-2\n")
    out["rebooted"] = subprocess.run(args + ["-s", "--prometheus"], capture_output=True, text=True).stdout
    os.remove(boot)
    return out


def main():
    exe, rules_path, dashboard_path = (os.path.abspath(a) for a in sys.argv[1:4])
    promtool = shutil.which("promtool")
    if promtool is None:
        print("SKIP: promtool is missing (apt-get install prometheus)")
        return 77
    failures = []
    rules = yaml.safe_load(open(rules_path))["groups"][0]["rules"]
    by_name = {r["alert"]: r for r in rules}
    if sorted(by_name) != sorted(EXPECTED):
        failures.append(f"alerts {sorted(by_name)}, expected {sorted(EXPECTED)}")
    panels = json.load(open(dashboard_path))["panels"]
    panel_exprs = sorted((p["title"], p["targets"][0]["expr"]) for p in panels)
    if panel_exprs != sorted((r["alert"], r["expr"]) for r in rules):
        failures.append(f"dashboard panels {panel_exprs} are not one per alert with its expression")

    series = []
    for host, text in expositions(zelblocks.Zelconfig(os.path.abspath(exe))).items():
        for (name, labels), value in samples(text).items():
            inner = ",".join(f'{k}="{v}"' for k, v in labels + (("instance", host),))
            series.append({"series": f"{name}{{{inner}}}", "values": f"{value}x1600"})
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
    work = tempfile.mkdtemp(prefix="zel-alerts-")
    test_file = os.path.join(work, "zelconfig-alerts-test.yml")
    yaml.safe_dump({"rule_files": [rules_path], "evaluation_interval": "1m",
                    "tests": [{"interval": "1m", "input_series": series, "alert_rule_test": tests}]},
                   open(test_file, "w"), sort_keys=False)
    done = subprocess.run([promtool, "test", "rules", test_file], capture_output=True, text=True)
    if done.returncode != 0:
        failures.append("promtool test rules:\n" + done.stdout + done.stderr)
    shutil.rmtree(work)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(tests)} alert evaluations over {len(series)} series, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
