#!/usr/bin/env python3
"""The collection zelshellcommands.platform as an operator gets it: built with
`ansible-galaxy collection build`, installed from the tarball, its unit
tests, and its playbooks with `-c local` on simulated hosts (the fleet
fixtures of fleet_test.py):

- status over hosts answered, pending, absent, hostile, without zelconfig
  and forging its answer;
- a KRM rollout, `--check --diff` first (a plan: nothing written, nobody
  reset), then the rollout, then the same rollout again (nothing changed,
  nobody reset);
- a request refused before any host is touched.

The reports are compared whole with expected/collection-*; Ansible's recap
is held to each report's rows. Wall times are printed, never asserted. Exit
status 0 passed, 1 failed, 77 ansible-playbook or ansible-galaxy missing.

  collection_test.py --zelconfig ZELCONFIG --zel-shell ZEL_SHELL [--catalogue task-catalogue.json] [--update]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.join(os.path.dirname(HERE), "collection")
sys.path.insert(0, HERE)
import fleet_test  # noqa: E402

FLEET = [
    ("host00", "default", "unreachable"), ("host01", "default", "fresh"), ("host02", "default", "answered"), ("host03", "default", "pending"),
    ("host04", "no-krm", "fresh"), ("host05", "default", "hostile"), ("host06", "default", "empty"),
    ("host07", "default", "missing"), ("host08", "default", "forged"), ("host09", "krm-locked", "fresh"),
    ("host10", "default", "fresh"),
]
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)


def ansible_env(work, collections):
    return dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_COLLECTIONS_PATH=collections,
                ANSIBLE_LOCAL_TEMP=os.path.join(work, ".ansible-tmp"), ANSIBLE_STDOUT_CALLBACK="default")


# The sanity tests that need a virtual environment made with pip from the
# network: they cannot run here (Debian has no wheel cache for them).
SANITY_NEEDS_NETWORK = ["ansible-doc", "import", "pep8", "pylint", "runtime-metadata", "validate-modules",
                        "yamllint"]


def lint(installed, collections):
    """ansible-lint on the playbooks and the role, and ansible-test sanity's
    tests that run offline, on the installed collection."""
    failures = []
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, NO_COLOR="1")
    if shutil.which("ansible-lint"):
        done = subprocess.run(["ansible-lint", "--offline", "--nocolor", "playbooks/status.yml",
                               "playbooks/rollout.yml", "roles/install"], cwd=installed, env=env,
                              capture_output=True, text=True)
        print("ansible-lint: exit status %d" % done.returncode)
        if done.returncode:
            failures.append("ansible-lint:\n" + done.stdout + done.stderr)
    else:
        failures.append("ansible-lint is missing (apt-get install ansible-lint)")
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True).stdout.strip()
    skips = [w for t in SANITY_NEEDS_NETWORK for w in ("--skip-test", t)]
    done = subprocess.run(["ansible-test", "sanity", "--python-interpreter", "/usr/bin/python3", "--python",
                           version] + skips, cwd=installed, env=env, capture_output=True, text=True)
    print("ansible-test sanity (offline tests; skipped: %s): exit status %d" % (" ".join(SANITY_NEEDS_NETWORK),
                                                                             done.returncode))
    if done.returncode:
        failures.append("ansible-test sanity:\n" + done.stdout[-3000:] + done.stderr[-3000:])
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    parser.add_argument("--catalogue")
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    for tool in ("ansible-playbook", "ansible-galaxy"):
        if shutil.which(tool) is None:
            print("SKIP: %s is missing (apt-get install ansible-core)" % tool)
            return 77
    work = tempfile.mkdtemp(prefix="zel-collection-")
    failures = []
    try:
        collections = os.path.join(work, "collections")
        build = subprocess.run(["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", work],
                               capture_output=True, text=True)
        tarball = os.path.join(work, "zelshellcommands-platform-1.0.0.tar.gz")
        install = subprocess.run(["ansible-galaxy", "collection", "install", "-p", collections, tarball],
                                 capture_output=True, text=True)
        if build.returncode or install.returncode:
            print(build.stdout + build.stderr + install.stdout + install.stderr)
            return 1
        installed = os.path.join(collections, "ansible_collections", "zelshellcommands", "platform")
        unit = subprocess.run([sys.executable, os.path.join(installed, "tests", "unit", "plugins", "modules",
                                                            "test_zel_state.py")],
                              capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=collections,
                                       ZEL_TASK_CATALOGUE=args.catalogue or ""))
        print(unit.stderr.strip().splitlines()[-1] if unit.stderr.strip() else "unit tests: no output")
        if unit.returncode:
            failures.append("unit tests:\n" + unit.stderr)

        failures += lint(installed, collections)

        tools = argparse.Namespace(zelconfig=os.path.abspath(args.zelconfig),
                                   zel_shell=os.path.abspath(args.zel_shell), python=None)
        fleet = fleet_test.Fleet(os.path.join(work, "hosts"), tools)
        fleet.build(FLEET)
        inventory = fleet.inventory(FLEET)
        reports = os.path.join(work, "reports")
        env = ansible_env(work, collections)

        def play(name, when, *extra):
            cmd = ["ansible-playbook", "-c", "local", "-i", inventory, "-f", "10",
                   "zelshellcommands.platform." + name, "-e", "zel_report_dir=" + reports,
                   "-e", "zel_report_time=" + when] + list(extra)
            start = time.monotonic()
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                  cwd=fleet.work)
            print("%s %s: %.1f s, exit status %d" % (name, " ".join(extra), time.monotonic() - start,
                                                      proc.returncode))
            if os.environ.get("ZEL_SHOW"):
                print(proc.stdout)
            return proc

        def compare(report, expected_name, proc):
            for ext in ("csv", "md"):
                failures.append(fleet_test.compare_whole(os.path.join(reports, "%s.%s" % (report, ext)),
                                                         os.path.join(HERE, "expected", "%s.%s" % (expected_name, ext)),
                                                         args.update))
            if ("report %s/%s.md: " % (reports, report)) not in proc.stdout:
                failures.append("%s: the report's path and summary are not printed at the end" % report)

        def recap_agrees(proc, report, failed_outcomes):
            """A host fails in Ansible's recap exactly when its row says so."""
            rows = {}
            with open(os.path.join(reports, report + ".csv")) as f:
                for line in f:
                    if not line.startswith("#") and not line.startswith("host,"):
                        cells = line.split(",")
                        rows[cells[0]] = cells[1]
            recap = {m.group(1): (int(m.group(4)) + int(m.group(5))) > 0 for m in RECAP.finditer(proc.stdout)}
            for host, outcome in rows.items():
                if recap.get(host, False) != (outcome in failed_outcomes):
                    failures.append("%s: recap %s, row %s" % (report, recap.get(host), outcome))

        proc = play("status", "2026-12-24T18:00:00Z")
        compare("zel-status-20261224T180000Z", "collection-status", proc)
        recap_agrees(proc, "zel-status-20261224T180000Z", ("no",))
        if proc.returncode == 0:
            failures.append("status exited 0 with hosts that did not answer")

        before = fleet.snapshot(FLEET)
        krm = ["-e", "zel_task=0x19", "-e", "zel_info=01", "-e", "zel_max_fail_percentage=100"]
        proc = play("rollout", "2026-12-24T18:01:00Z", "--check", "--diff", *krm)
        compare("zel-plan-20261224T180100Z", "collection-plan", proc)
        if fleet.snapshot(FLEET) != before or any(fleet.resets(h) for h, _, _ in FLEET):
            failures.append("--check wrote a variable or reset a host")
        if "+task: 0x19" not in proc.stdout:
            failures.append("--check --diff shows no request block")

        proc = play("rollout", "2026-12-24T18:02:00Z", *krm)
        compare("zel-rollout-20261224T180200Z", "collection-rollout", proc)
        recap_agrees(proc, "zel-rollout-20261224T180200Z", ("failed", "no answer"))
        resets = {h: fleet.resets(h) for h, _, _ in FLEET}

        converged = fleet.snapshot(FLEET)
        proc = play("rollout", "2026-12-24T18:03:00Z", *krm)
        compare("zel-rollout-20261224T180300Z", "collection-rollout-again", proc)
        if {h: fleet.resets(h) for h, _, _ in FLEET} != resets:
            failures.append("the second rollout reset a host")
        changed = [m.group(1) for m in RECAP.finditer(proc.stdout) if m.group(3) != "0" and m.group(1) != "localhost"]
        if changed:
            failures.append("the second rollout changed %s" % changed)
        if {h: v for h, v in fleet.snapshot(FLEET).items()} != converged:
            failures.append("the second rollout wrote a variable")

        # An unreachable host fails its batch: with no failure allowed the
        # run stops there, and the next host is not reached.
        proc = play("rollout", "2026-12-24T18:05:00Z", "-e", "zel_hosts=host00,host02,host03", "-e", "zel_serial=1",
                    "-e", "zel_max_fail_percentage=0", *krm[:4])
        compare("zel-rollout-20261224T180500Z", "collection-rollout-stopped", proc)
        recap_agrees(proc, "zel-rollout-20261224T180500Z", ("failed", "no answer"))

        proc = play("rollout", "2026-12-24T18:04:00Z", "-e", "zel_task=19")
        if proc.returncode == 0 or "task 0x19 needs its info (-p): one of 0, 1, 2" not in proc.stdout \
                or "host01" in "".join(l for l in proc.stdout.splitlines() if l.startswith("ok:") or
                                       l.startswith("changed:")):
            failures.append("a request without its info was not refused before any host:\n" + proc.stdout[-2000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    failures = [f for f in failures if f]
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
