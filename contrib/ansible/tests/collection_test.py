#!/usr/bin/env python3
"""The collection zelshellcommands.platform as an operator gets it: built with
`ansible-galaxy collection build`, installed from the tarball, its unit
tests, ansible-lint and the ansible-test sanity tests that run offline, and
its playbooks with `-c local` on simulated hosts (fleet_fixture.py):

- status over hosts answered, pending, absent, hostile, without zelconfig
  and forging its answer;
- a KRM rollout, `--check --diff` first (a plan: nothing written, nobody
  reset), then the rollout, then the same rollout again (nothing changed,
  nobody reset), then one stopped by an unreachable host;
- a request refused before any host is touched.

The reports are compared whole with expected/collection-*; Ansible's recap
is held to each report's rows. Wall times are printed, never asserted. Exit
status 0 passed, 1 failed, 77 ansible-playbook or ansible-galaxy missing.

  collection_test.py --zelconfig ZELCONFIG --zel-shell ZEL_SHELL [--catalogue task-catalogue.json] [--update]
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
sys.path.insert(0, HERE)
import fleet_fixture  # noqa: E402
import fleet_reports  # noqa: E402

SKIP = 77
FLEET = [
    ("host00", "default", "unreachable"), ("host01", "default", "fresh"), ("host02", "default", "answered"),
    ("host03", "default", "pending"), ("host04", "no-krm", "fresh"), ("host05", "default", "hostile"),
    ("host06", "default", "empty"), ("host07", "default", "missing"), ("host08", "default", "forged"),
    ("host09", "krm-locked", "fresh"), ("host10", "default", "fresh"),
]
HOSTS = [host for host, _, _ in FLEET]
KRM = ["-e", "zel_task=0x19", "-e", "zel_info=01"]
FAILED = ("failed", "no answer")

# The sanity tests that need a virtual environment made with pip from the
# network: they cannot run here (Debian has no wheel cache for them).
SANITY_NEEDS_NETWORK = ["ansible-doc", "import", "pep8", "pylint", "runtime-metadata", "validate-modules",
                        "yamllint"]
MODULES = ["zel_status", "zel_request", "zel_report"]


def ansible_env(work, collections):
    return dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_COLLECTIONS_PATH=collections,
                ANSIBLE_LOCAL_TEMP=os.path.join(work, ".ansible-tmp"), ANSIBLE_STDOUT_CALLBACK="default")


class Collection(fleet_reports.ScenarioCase):
    """Built and installed once; the playbook runs happen once, in order."""

    prefix = "zel-collection-"

    @classmethod
    def scenario(cls):
        cls.collections = fleet_fixture.install_collection(cls.work)
        cls.installed = os.path.join(cls.collections, "ansible_collections", "zelshellcommands", "platform")
        cls.env = ansible_env(cls.work, cls.collections)
        tools = argparse.Namespace(zelconfig=os.path.abspath(cls.options.zelconfig),
                                   zel_shell=os.path.abspath(cls.options.zel_shell), python=None)
        cls.fleet = fleet_fixture.Fleet(os.path.join(cls.work, "hosts"), tools)
        cls.fleet.build(FLEET)
        cls.inventory = cls.fleet.inventory(FLEET)
        cls.reports = os.path.join(cls.work, "reports")
        cls.plays()

    @classmethod
    def play(cls, name, when, *extra):
        cmd = ["ansible-playbook", "-c", "local", "-i", cls.inventory, "-f", "10",
               "zelshellcommands.platform." + name, "-e", "zel_report_dir=" + cls.reports,
               "-e", "zel_report_time=" + when] + list(extra)
        start = time.monotonic()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=cls.env,
                              cwd=cls.fleet.work)
        print("%s %s: %.1f s, exit status %d" % (name, " ".join(extra), time.monotonic() - start, proc.returncode))
        if os.environ.get("ZEL_SHOW"):
            print(proc.stdout)
        return proc

    @classmethod
    def plays(cls):
        cls.status = cls.play("status", "2026-12-24T18:00:00Z")
        before = cls.fleet.snapshot(FLEET)
        cls.plan = cls.play("rollout", "2026-12-24T18:01:00Z", "--check", "--diff", *KRM,
                            "-e", "zel_max_fail_percentage=100")
        cls.plan_changes = (cls.fleet.snapshot(FLEET) != before, [h for h in HOSTS if cls.fleet.resets(h)])
        cls.rollout = cls.play("rollout", "2026-12-24T18:02:00Z", *KRM, "-e", "zel_max_fail_percentage=100")
        cls.resets = {h: cls.fleet.resets(h) for h in HOSTS}
        cls.converged = cls.fleet.snapshot(FLEET)
        cls.again = cls.play("rollout", "2026-12-24T18:03:00Z", *KRM, "-e", "zel_max_fail_percentage=100")
        cls.again_changes = (cls.fleet.snapshot(FLEET), {h: cls.fleet.resets(h) for h in HOSTS})
        # An unreachable host fails its batch: with no failure allowed the
        # run stops there, and the next host is not reached.
        cls.stopped = cls.play("rollout", "2026-12-24T18:05:00Z", "-e", "zel_hosts=host00,host02,host03",
                               "-e", "zel_serial=1", "-e", "zel_max_fail_percentage=0", *KRM)
        cls.refused = cls.play("rollout", "2026-12-24T18:04:00Z", "-e", "zel_task=19")

    def assertReport(self, proc, report, expected_name):
        self.assertEqual(fleet_reports.report_differences(self.reports, report, expected_name, self.options.update), "")
        # The report's path and summary are printed at the end.
        self.assertIn("report %s/%s.md: " % (self.reports, report), proc.stdout)

    def assertRecapAgreesWith(self, proc, report, failed_outcomes, column="outcome"):
        self.assertRecapAgrees(proc, os.path.join(self.reports, report + ".csv"), failed_outcomes, column)

    def test_unit_tests(self):
        unit = subprocess.run([sys.executable, os.path.join(self.installed, "tests", "unit", "plugins", "modules",
                                                            "test_zel_state.py")],
                              capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=self.collections,
                                       ZEL_TASK_CATALOGUE=self.options.catalogue or ""))
        print(unit.stderr.strip().splitlines()[-1] if unit.stderr.strip() else "unit tests: no output")
        self.assertEqual(unit.returncode, 0, unit.stderr)

    def test_ansible_lint(self):
        if not shutil.which("ansible-lint"):
            self.fail("ansible-lint is missing (apt-get install ansible-lint)")
        done = subprocess.run(["ansible-lint", "--offline", "--nocolor", "playbooks/status.yml",
                               "playbooks/rollout.yml", "roles/install"], cwd=self.installed,
                              env=dict(self.env, NO_COLOR="1"), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_ansible_test_sanity_offline(self):
        version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        skips = [w for t in SANITY_NEEDS_NETWORK for w in ("--skip-test", t)]
        done = subprocess.run(["ansible-test", "sanity", "--python-interpreter", "/usr/bin/python3", "--python",
                               version] + skips, cwd=self.installed, env=self.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])

    def test_module_documentation_reads(self):
        # What the ansible-doc sanity test checks (it needs a virtual
        # environment from the network): every module's documentation,
        # examples and return values parse. One ansible-doc reads them all:
        # a module whose documentation does not parse fails it, and one that
        # is not found is left out of its document with a warning.
        names = ["zelshellcommands.platform." + module for module in MODULES]
        done = subprocess.run(["ansible-doc", "--json", "-t", "module"] + names, env=self.env, capture_output=True,
                              text=True)  # fmt: skip
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING", done.stderr)
        self.assertEqual(sorted(json.loads(done.stdout)), sorted(names), done.stderr)

    def test_status(self):
        self.assertReport(self.status, "zel-status-20261224T180000Z", "collection-status")
        self.assertRecapAgreesWith(self.status, "zel-status-20261224T180000Z", ("no",), "answered")
        # Hosts that did not answer fail the run.
        self.assertNotEqual(self.status.returncode, 0)

    def test_plan_writes_nothing_and_resets_nobody(self):
        self.assertReport(self.plan, "zel-plan-20261224T180100Z", "collection-plan")
        self.assertEqual(self.plan_changes, (False, []))
        self.assertIn("+task: 0x19", self.plan.stdout)

    def test_rollout(self):
        self.assertReport(self.rollout, "zel-rollout-20261224T180200Z", "collection-rollout")
        self.assertRecapAgreesWith(self.rollout, "zel-rollout-20261224T180200Z", FAILED)

    def test_again_changes_nothing_and_resets_nobody(self):
        self.assertReport(self.again, "zel-rollout-20261224T180300Z", "collection-rollout-again")
        snapshot, resets = self.again_changes
        self.assertEqual(resets, self.resets)
        self.assertEqual(snapshot, self.converged)
        changed = [h for h, counts in fleet_reports.recap(self.again.stdout).items() if counts[1] and h != "localhost"]
        self.assertEqual(changed, [])

    def test_an_unreachable_host_stops_a_run_that_allows_no_failure(self):
        self.assertReport(self.stopped, "zel-rollout-20261224T180500Z", "collection-rollout-stopped")
        self.assertRecapAgreesWith(self.stopped, "zel-rollout-20261224T180500Z", FAILED)

    def test_a_request_without_its_info_is_refused_before_any_host(self):
        out = self.refused.stdout
        self.assertNotEqual(self.refused.returncode, 0)
        self.assertIn("task 0x19 needs its info (-p): one of 0, 1, 2", out)
        touched = [line for line in out.splitlines() if line.startswith(("ok:", "changed:")) and "host" in line]
        self.assertEqual(touched, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    parser.add_argument("--catalogue")
    parser.add_argument("--update", action="store_true", help="write the reports into expected/ instead")
    options = parser.parse_args()
    for tool in ("ansible-playbook", "ansible-galaxy"):
        if shutil.which(tool) is None:
            print("SKIP: %s is missing (apt-get install ansible-core)" % tool)
            return SKIP
    Collection.options = options
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
