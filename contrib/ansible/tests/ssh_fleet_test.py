#!/usr/bin/env python3
"""The collection over real SSH (the hosts of ssh_hosts.py): HOSTS simulated
hosts (default 20), each an sshd of its own on 127.0.0.N, reached as a
non-root user that becomes root with sudo.

Among them a host whose platform lacks KRM (ssh04), one with a pending
request (ssh05), one holding a hostile block (ssh06), one whose variables are
read-only (ssh07: its row must say what zelconfig said) and one that does not
come back from its reboot (ssh08: its sshd stops in the middle of the run,
after its request was written). Runs, in order: status; a KRM rollout with
--check --diff (a plan: nothing written, nobody reset); the rollout; the same
rollout again with ssh08 back (nothing changed, nobody reset); then with
ssh02's sshd stopped before the run. Every report is compared whole with
expected/ssh-*, and Ansible's recap is held to every report's rows. What
the status playbook costs the controller against a bare `ansible -m
command` is measured by bench/fleet-controller-cost.py, not here.

Needs root; skips with 77 without root, openssh-server, sudo or ansible.

  ssh_fleet_test.py --zelconfig ZELCONFIG --zel-shell ZEL_SHELL [--hosts N] [--update]
"""

import argparse
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet_fixture  # noqa: E402
import fleet_reports  # noqa: E402
import ssh_hosts  # noqa: E402

SKIP = 77
# Host index (0 is ssh01) -> (profile, state).
STATES = {3: ("no-krm", "fresh"), 4: ("default", "pending"), 5: ("default", "hostile"),
          6: ("default", "readonly")}
DROPPED = "ssh08"
STOPPED = "ssh02"
KRM = ["-e", "zel_task=19", "-e", "zel_info=01", "-e", "zel_serial=10", "-e", "zel_max_fail_percentage=50"]
FAILED = ("failed", "no answer")


class SshFleet(fleet_reports.ScenarioCase):
    """The runs happen once, in order, in setUpClass."""

    prefix = "zel-ssh-fleet-"
    ssh = None

    @classmethod
    def scenario(cls):
        options = cls.options
        cls.names = ["ssh%02d" % (i + 1) for i in range(options.hosts)]
        cls.hosts = [(name,) + STATES.get(i, ("default", "fresh")) for i, name in enumerate(cls.names)]
        tools = argparse.Namespace(zelconfig=os.path.abspath(options.zelconfig),
                                   zel_shell=os.path.abspath(options.zel_shell), python="/usr/bin/python3")
        cls.ssh = ssh_hosts.SshFleet(cls.work, cls.hosts, tools, drop_on_reset=[DROPPED])
        cls.fleet = cls.ssh.fleet
        cls.reports = os.path.join(cls.work, "reports")
        cls.runs = {}
        cls.ssh.start()
        cls.env = cls.ssh.env(fleet_fixture.install_collection(cls.work), options.forks)
        cls.run_all(tools)

    @classmethod
    def cleanup(cls):
        if cls.ssh is not None:
            cls.ssh.close()
        super(SshFleet, cls).cleanup()

    @classmethod
    def command(cls, label, cmd):
        start = time.monotonic()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=cls.env,
                              cwd=cls.work)
        took = time.monotonic() - start
        print("%s: %.1f s (%.0f ms per host), exit status %d" % (label, took, 1000 * took / len(cls.names),
                                                                 proc.returncode))
        if os.environ.get("ZEL_SHOW"):
            print(proc.stdout)
        cls.runs[label] = proc
        return took

    @classmethod
    def play(cls, label, name, when, *extra):
        return cls.command(label, ["ansible-playbook", "-i", cls.ssh.inventory, "zelshellcommands.platform." + name,
                               "-e", "zel_report_dir=" + cls.reports, "-e", "zel_report_time=" + when, "-b"]
                       + list(extra))

    @classmethod
    def run_all(cls, tools):
        cls.play("status", "status", "2026-12-25T10:00:00Z")
        cls.before_plan = cls.fleet.snapshot(cls.hosts)
        cls.play("plan", "rollout", "2026-12-25T10:01:00Z", "--check", "--diff", *KRM)
        cls.after_plan = cls.fleet.snapshot(cls.hosts)
        cls.resets_after_plan = cls.resets()
        cls.play("rollout", "rollout", "2026-12-25T10:02:00Z", *KRM)
        cls.resets_after_rollout = cls.resets()
        # The dropped host's sshd ended at its reboot; it comes back for the
        # next run, as a host that was only slow to boot.
        cls.ssh.wait_down(DROPPED)
        cls.ssh.start_sshd(DROPPED)
        cls.converged = cls.fleet.snapshot(cls.hosts)
        cls.play("again", "rollout", "2026-12-25T10:03:00Z", *KRM)
        cls.resets_after_again = cls.resets()
        cls.after_again = cls.fleet.snapshot(cls.hosts)
        # One host's sshd stopped before the run (and its kept connection with
        # it): unreachable, it fails and counts against its batch.
        cls.ssh.stop_sshd(STOPPED)
        cls.play("unreachable", "rollout", "2026-12-25T10:04:00Z", *KRM)

    @classmethod
    def resets(cls):
        return {h: cls.fleet.resets(h) for h in cls.names}

    def normalise(self, text):
        # The sshds' ports are the OS's choice, and so is the scratch
        # directory's name (as the Markdown report escapes it too).
        for work in (self.work, self.work.replace("_", "\\_")):
            text = text.replace(work, "WORK")
        return re.sub(r"port [0-9]+", "port PORT", text)

    def assertReport(self, report, expected_name, label):
        if self.options.hosts != 20:
            self.skipTest("the expected reports are of 20 hosts")
        self.assertEqual(fleet_reports.report_differences(self.reports, report, expected_name, self.options.update,
                                                          self.normalise), "")
        self.assertIn("report %s/%s.md: " % (self.reports, report), self.runs[label].stdout)

    def assertRecapAgreesWith(self, label, report, failed_outcomes, column="outcome"):
        self.assertRecapAgrees(self.runs[label], os.path.join(self.reports, report + ".csv"), failed_outcomes, column)

    def rollout_rows(self):
        return fleet_reports.rows(os.path.join(self.reports, "zel-rollout-20261225T100200Z.csv"))

    def test_status(self):
        self.assertReport("zel-status-20261225T100000Z", "ssh-status", "status")
        self.assertRecapAgreesWith("status", "zel-status-20261225T100000Z", ("no",), "answered")

    def test_plan_writes_nothing_and_resets_nobody(self):
        self.assertReport("zel-plan-20261225T100100Z", "ssh-plan", "plan")
        self.assertEqual(self.after_plan, self.before_plan)
        self.assertEqual(self.resets_after_plan, dict.fromkeys(self.names, 0))
        self.assertIn("+task: 0x19", self.runs["plan"].stdout)

    def test_rollout(self):
        self.assertReport("zel-rollout-20261225T100200Z", "ssh-rollout", "rollout")
        self.assertRecapAgreesWith("rollout", "zel-rollout-20261225T100200Z", FAILED)
        # A host was reset once where the report says it was rebooted, else never.
        rows = self.rollout_rows()
        self.assertEqual(self.resets_after_rollout, {r["host"]: int(r["rebooted"] == "yes") for r in rows})

    def test_the_host_lost_in_its_reboot_fails_its_row_and_recap(self):
        rows = {r["host"]: r for r in self.rollout_rows()}
        self.assertEqual((rows[DROPPED]["outcome"], rows[DROPPED]["requested"], rows[DROPPED]["rebooted"]),
                         ("failed", "yes", "yes"))
        self.assertEqual(self.resets_after_rollout[DROPPED], 1)

    def test_a_read_only_variable_says_what_zelconfig_says(self):
        rows = {r["host"]: r for r in self.rollout_rows()}
        self.assertIn("cannot open for writing: Read-only file system", rows["ssh07"]["errors"])

    def test_again_changes_nothing_and_resets_nobody(self):
        self.assertReport("zel-rollout-20261225T100300Z", "ssh-rollout-again", "again")
        self.assertRecapAgreesWith("again", "zel-rollout-20261225T100300Z", FAILED)
        self.assertEqual(self.resets_after_again, self.resets_after_rollout)
        self.assertEqual(self.after_again, self.converged)
        changed = [h for h, counts in fleet_reports.recap(self.runs["again"].stdout).items()
                   if counts[1] and h != "localhost"]
        self.assertEqual(changed, [])

    def test_a_host_stopped_before_the_run_fails_its_batch(self):
        self.assertReport("zel-rollout-20261225T100400Z", "ssh-rollout-unreachable", "unreachable")
        self.assertRecapAgreesWith("unreachable", "zel-rollout-20261225T100400Z", FAILED)
        self.assertEqual(fleet_reports.recap(self.runs["unreachable"].stdout)[STOPPED][2], 1)


def main():
    parser = ssh_hosts.arguments(__doc__)
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--update", action="store_true", help="write the reports into expected/ instead")
    options = parser.parse_args()
    why = ssh_hosts.missing()
    if why:
        print("SKIP: " + why)
        return SKIP
    if options.hosts < 8:
        raise SystemExit("at least 8 hosts (ssh04 to ssh08 have their own faults)")
    SshFleet.options = options
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
