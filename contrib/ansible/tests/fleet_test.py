#!/usr/bin/env python3
"""The playbooks beside the collection (fleet-status.yml and rollout.yml,
which run the collection's playbooks) with `-c local` against fleets of
simulated hosts (fleet_fixture.py), as their README documents them; the
reports are compared whole with expected/.

  fleet_test.py status   fleet-status.yml over hosts answered, pending,
                         absent, hostile, one without zelconfig, one
                         unreachable and one that forges its answer; run
                         from another directory with a relative report
                         directory and one host's relative log directory
  fleet_test.py rollout  rollout.yml for KRM provisioning: a run with
                         zel_max_fail_percentage=0 that stops after the
                         batch holding the first host that fails, then the
                         full run on what it left, then the same run again
                         (nobody is requested or reset twice)
  fleet_test.py local    both playbooks with the example inventory
                         inventory-local.yml and the default report place

Wall times are printed, never asserted. Exit status: 0 passed, 1 failed, 77
ansible-playbook is missing (skipped).

  fleet_test.py SCENARIO --zelconfig ZELCONFIG --zel-shell ZEL_SHELL [--update]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOKS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fleet_fixture  # noqa: E402
import fleet_reports  # noqa: E402

SKIP = 77

STATUS_FLEET = [
    ("host01", "default", "fresh"), ("host02", "default", "fresh"), ("host03", "no-ftpm-v1", "fresh"),
    ("host04", "default", "pending"), ("host05", "default", "answered"), ("host06", "no-inband", "fresh"),
    ("host07", "default", "fresh"), ("host08", "krm-locked", "answered"), ("host09", "default", "hostile"),
    ("host10", "default", "fresh"), ("host11", "no-ftpm-v1", "pending"), ("host12", "default", "answered"),
    ("host13", "default", "empty"), ("host14", "default", "fresh"), ("host15", "no-krm", "fresh"),
    ("host16", "default", "missing"), ("host17", "default", "fresh"), ("host18", "no-ftpm-v1", "answered"),
    ("host19", "default", "fresh"), ("host20", "default", "pending"), ("host21", "default", "fresh"),
    ("host22", "default", "fresh"), ("host23", "default", "unreachable"), ("host24", "default", "forged"),
]

# Batches of 5 in inventory order. host04 (no KRM) is the first host that
# fails; host07's KRM is locked (so provisioned); the requests of host11 (no
# in-band access) and host12 cannot be written, host23 cannot be reached and
# host24's reboot fails.
ROLLOUT_FLEET = [
    ("host01", "default", "fresh"), ("host02", "default", "fresh"), ("host03", "no-ftpm-v1", "fresh"),
    ("host04", "no-krm", "fresh"), ("host05", "default", "fresh"), ("host06", "default", "fresh"),
    ("host07", "krm-locked", "fresh"), ("host08", "default", "fresh"), ("host09", "default", "hostile"),
    ("host10", "default", "fresh"), ("host11", "no-inband", "fresh"), ("host12", "default", "refused"),
    ("host13", "default", "pending"), ("host14", "default", "fresh"), ("host15", "no-krm", "fresh"),
    ("host16", "default", "fresh"), ("host17", "default", "fresh"), ("host18", "no-ftpm-v1", "fresh"),
    ("host19", "default", "fresh"), ("host20", "default", "answered"), ("host21", "default", "fresh"),
    ("host22", "default", "fresh"), ("host23", "default", "unreachable"), ("host24", "default", "badreset"),
]
KRM = ["-e", "zel_task=19", "-e", "zel_info=01", "-e", "zel_serial=5"]
FAILED = ("failed", "no answer")


def ansible_env(cwd, **more):
    return dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_HOST_KEY_CHECKING="0",
                ANSIBLE_LOCAL_TEMP=os.path.join(cwd, ".ansible-tmp"), ANSIBLE_STDOUT_CALLBACK="default", **more)


def run_playbook(playbook, inventory, report_dir, forks, extra, cwd, when):
    """Runs `playbook` from `cwd`, with the report time `when` and the report
    directory `report_dir` as given (a relative one is taken from `cwd`)."""
    cmd = ["ansible-playbook", "-c", "local", "-i", inventory, "-f", str(forks),
           os.path.join(PLAYBOOKS, playbook), "-e", "zel_report_dir=" + report_dir,
           "-e", "zel_report_time=" + when] + extra
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ansible_env(cwd),
                          cwd=cwd)
    print("%s %s: %.1f s, exit status %d" % (playbook, " ".join(extra), time.monotonic() - start, proc.returncode))
    if os.environ.get("ZEL_SHOW"):
        print(proc.stdout)
    return proc


class FleetCase(fleet_reports.ScenarioCase):
    """A scenario on a fleet of simulated hosts in WORK/fleet."""

    @classmethod
    def scenario(cls):
        tools = argparse.Namespace(zelconfig=os.path.abspath(cls.options.zelconfig),
                                   zel_shell=os.path.abspath(cls.options.zel_shell), python=None)
        cls.fleet = fleet_fixture.Fleet(os.path.join(cls.work, "fleet"), tools)
        cls.runs_on_fleet()

    def assertReport(self, reports, report, expected_name):
        self.assertEqual(fleet_reports.report_differences(reports, report, expected_name, self.options.update), "")

    def assertLatest(self, reports, name, report):
        """NAME-latest.csv and .md are links to this run's report."""
        for ext in ("csv", "md"):
            link = os.path.join(reports, "%s-latest.%s" % (name, ext))
            self.assertEqual(os.readlink(link) if os.path.islink(link) else None, "%s.%s" % (report, ext))


class Status(FleetCase):
    WHEN = "2026-12-24T17:00:00Z"
    REPORT = "zel-status-20261224T170000Z"

    @classmethod
    def runs_on_fleet(cls):
        cls.fleet.build(STATUS_FLEET)
        inventory = cls.fleet.inventory(STATUS_FLEET)
        # Run from the scratch directory with a relative report directory: the
        # report lands there, not next to the playbook; so does host01's log
        # file, whose zelconfig_log_dir is relative too.
        cls.proc = run_playbook("fleet-status.yml", inventory, "report", 5, [], cls.fleet.work, cls.WHEN)
        cls.reports = os.path.join(cls.fleet.work, "report")

    def test_report(self):
        self.assertReport(self.reports, self.REPORT, "fleet-status")
        self.assertLatest(self.reports, "zel-status", self.REPORT)

    def test_hosts_that_did_not_answer_fail_the_run(self):
        self.assertNotEqual(self.proc.returncode, 0)
        self.assertRecapAgrees(self.proc, os.path.join(self.reports, self.REPORT + ".csv"), ("no",), "answered")

    def test_a_relative_log_directory_is_taken_from_the_working_directory(self):
        self.assertEqual(len(os.listdir(self.fleet.log_dir("host01"))), 1)


class Rollout(FleetCase):
    # (label, extra variables, report time, expected report, exit status:
    # 2 a host failed, 4 a host was unreachable)
    RUNS = [
        # No failure allowed: the batch of host04 is the last one run.
        ("stopped", ["-e", "zel_max_fail_percentage=0"], "2026-12-24T17:03:00Z", "rollout-stopped", 2),
        # On what the stopped run left: the hosts it brought to KRM stay
        # converged, the others are requested; with 60% allowed every batch
        # runs (the third has three failing hosts of five).
        ("full", ["-e", "zel_max_fail_percentage=60"], "2026-12-24T17:01:00Z", "rollout", 4),
        # On the result of the full run: only the hosts whose request could
        # not be written are requested again, and fail again.
        ("again", ["-e", "zel_max_fail_percentage=60"], "2026-12-24T17:02:00Z", "rollout-again", 4),
    ]

    @classmethod
    def runs_on_fleet(cls):
        cls.fleet.build(ROLLOUT_FLEET)
        inventory = cls.fleet.inventory(ROLLOUT_FLEET)
        # Every run reports into one directory: each keeps its own files.
        cls.reports = os.path.join(cls.work, "reports")
        cls.runs = {}
        for label, more, when, _, _ in cls.RUNS:
            for host, _, _ in ROLLOUT_FLEET:
                if os.path.exists(os.path.join(cls.fleet.host_dir(host), "resets")):
                    os.remove(os.path.join(cls.fleet.host_dir(host), "resets"))
            before = cls.fleet.snapshot(ROLLOUT_FLEET)
            proc = run_playbook("rollout.yml", inventory, cls.reports, 5, KRM + more, cls.fleet.work, when)
            resets = {host: cls.fleet.resets(host) for host, _, _ in ROLLOUT_FLEET}
            cls.runs[label] = (proc, "zel-rollout-" + fleet_reports.stamp(when), before,
                               cls.fleet.snapshot(ROLLOUT_FLEET), resets)

    def test_reports(self):
        for label, _, _, expected, _ in self.RUNS:
            with self.subTest(run=label):
                self.assertReport(self.reports, self.runs[label][1], expected)

    def test_the_latest_report_is_the_last_run(self):
        self.assertLatest(self.reports, "zel-rollout", self.runs["again"][1])

    def test_every_run_fails_for_its_failed_hosts_and_its_recap_agrees(self):
        for label, _, _, _, status in self.RUNS:
            proc, report = self.runs[label][:2]
            with self.subTest(run=label):
                self.assertEqual(proc.returncode, status, proc.stdout[-3000:])
                self.assertRecapAgrees(proc, os.path.join(self.reports, report + ".csv"), FAILED)

    def test_a_host_is_reset_once_when_rebooted_and_else_left_alone(self):
        # Rebooted: "yes", or "failed" where the reset command failed.
        for label, _, _, _, _ in self.RUNS:
            _, report, before, after, resets = self.runs[label]
            with self.subTest(run=label):
                rows = fleet_reports.rows(os.path.join(self.reports, report + ".csv"))
                self.assertEqual(resets, {r["host"]: int(r["rebooted"] in ("yes", "failed")) for r in rows})
                self.assertEqual({r["host"]: after[r["host"]] for r in rows if r["requested"] == "no"
                                  and r["rebooted"] != "yes"},
                                 {r["host"]: before[r["host"]] for r in rows if r["requested"] == "no"
                                  and r["rebooted"] != "yes"})


class Local(FleetCase):
    """The example inventories: inventory-local.yml as its comment says to use
    it (with HOME a scratch directory and zelconfig and zel-shell on PATH), its
    reports in the default place, ~/zel-reports; inventory-ssh.yml is read."""

    RUNS = [("fleet-status.yml", [], "zel-status", "2026-12-24T18:00:00Z"),
            ("rollout.yml", ["-e", "zel_task=19", "-e", "zel_info=01"], "zel-rollout", "2026-12-24T18:01:00Z")]

    @classmethod
    def runs_on_fleet(cls):
        work = cls.fleet.work
        cls.home = os.path.join(work, "home")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(os.path.join(cls.home, "zel-sim", "efivars"))
        os.makedirs(bin_dir)
        os.symlink(cls.fleet.tools.zelconfig, os.path.join(bin_dir, "zelconfig"))
        os.symlink(cls.fleet.tools.zel_shell, os.path.join(bin_dir, "zel-shell"))
        env = ansible_env(work, HOME=cls.home, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        cls.listing = subprocess.run(["ansible-inventory", "-i", os.path.join(PLAYBOOKS, "inventory-ssh.yml"),
                                      "--list"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        power_on = ["zel-shell", "--efivars", os.path.join(cls.home, "zel-sim", "efivars"), "--platform", "default",
                    "--reset"]
        fleet_fixture.Fleet.check(subprocess.run(power_on, capture_output=True, text=True, env=env))
        cls.runs = []
        for playbook, extra, _, when in cls.RUNS:
            cmd = ["ansible-playbook", "-i", os.path.join(PLAYBOOKS, "inventory-local.yml"),
                   os.path.join(PLAYBOOKS, playbook), "-e", "zel_report_time=" + when] + extra
            start = time.monotonic()
            cls.runs.append(subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                           cwd=work))
            print("%s with inventory-local.yml: %.1f s" % (playbook, time.monotonic() - start))
        cls.logs = sorted(os.listdir(os.path.join(cls.home, "zel-sim", "log")))

    def test_inventory_ssh_lists_its_hosts(self):
        self.assertEqual(self.listing.returncode, 0, self.listing.stdout)
        self.assertEqual(sorted(json.loads(self.listing.stdout)["_meta"]["hostvars"]),
                         ["node1201.example.net", "node1202.example.net", "node1203.example.net",
                          "node1301.example.net"])

    def test_both_playbooks_run_and_report_in_the_default_place(self):
        reports = os.path.join(self.home, "zel-reports")
        for (playbook, _, name, when), proc in zip(self.RUNS, self.runs):
            with self.subTest(playbook=playbook):
                self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
                report = "%s-%s" % (name, fleet_reports.stamp(when))
                self.assertLatest(reports, name, report)
                self.assertEqual(fleet_reports.differences(
                    os.path.join(reports, report + ".md"),
                    os.path.join(fleet_reports.EXPECTED, "local-%s.md" % playbook[:-4]), self.options.update), "")

    def test_the_log_files_of_the_reads_and_of_the_request(self):
        # Names to the second: two reads in one second may share one.
        self.assertTrue(any(n.startswith("ZelConfig-z-s-") for n in self.logs), self.logs)
        self.assertTrue(any(n.startswith("ZelConfig-z-t-") for n in self.logs), self.logs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["status", "rollout", "local"])
    parser.add_argument("--zelconfig", required=True, help="the zelconfig program")
    parser.add_argument("--zel-shell", required=True,
                        help="zel-shell, whose --efivars DIR --platform PROFILE --reset is a host's reboot")
    parser.add_argument("--update", action="store_true", help="write the reports into expected/ instead")
    options = parser.parse_args()
    if shutil.which("ansible-playbook") is None:
        print("SKIPPED: ansible-playbook not found; install the Debian package ansible-core")
        return SKIP
    FleetCase.options = options
    case = {"status": Status, "rollout": Rollout, "local": Local}[options.scenario]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
