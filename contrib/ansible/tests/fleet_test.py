#!/usr/bin/env python3
"""Runs the fleet playbooks with `-c local` against a fleet of simulated hosts.

Every host of the inventory is one directory shaped like efivarfs (the
variable OobVbhTpmData-<guid> holding 4 bytes of attributes and the data)
with its own profile of the simulated platform firmware; the host variables
point zelconfig at that directory and make the rollout's reboot step one
simulated reset of it. The hosts are built with zelconfig and the simulator
themselves (a hostile block is written as raw bytes), the playbook runs, and
the reports are compared whole with expected/.

  fleet_test.py status   fleet-status.yml over hosts answered, pending,
                         absent, hostile, one without zelconfig and one
                         that forges its answer
  fleet_test.py rollout  rollout.yml for KRM provisioning: a full run, the
                         same run again on its result (nothing may be
                         requested twice), and a run with
                         zel_max_fail_percentage=0 that stops after the
                         batch holding the host whose firmware fails the task
  fleet_test.py local    both playbooks with the example inventory
                         inventory-local.yml and the default report place

Wall times are printed, never asserted. Exit status: 0 passed, 1 a report
differs or a run failed, 77 ansible-playbook is missing (skipped).
"""

import argparse
import csv
import difflib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOKS = os.path.dirname(HERE)
REPO = os.path.dirname(os.path.dirname(PLAYBOOKS))
PROFILES = os.path.join(REPO, "host", "sim", "profiles")
VARIABLE = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0"


def profile(name):
    local = os.path.join(HERE, "profiles", name + ".profile")
    return local if os.path.exists(local) else os.path.join(PROFILES, name + ".profile")


# A block that claims more than it holds: Total Length 0xFFFF, a record whose
# Length runs far past the data, and a checksum that does not add up.
HOSTILE = bytes.fromhex("244F5850FFFF2000" "0200" "19FF") + bytes(20) + bytes.fromhex("06FFFF0180")

# Host states: how each host is prepared before the playbook runs.
#   fresh    powered on once: the firmware's Feature Support Discovery answer
#   pending  fresh, then a KRM provisioning request written and not yet acted on
#   answered fresh, then KRM provisioning requested and performed
#   empty    no variable at all (the directory holds nothing)
#   hostile  the variable holds HOSTILE
#   missing  the host's zelconfig does not exist: the host cannot answer
#   unreachable  an ssh host on a port where nothing listens
#   badreset fresh, but its reboot command fails (its profile does not exist)
#   refused  fresh, but its zelconfig runs -t against an empty directory, so
#            the request cannot be written (the variable is not found)
#   forged   its zelconfig answers a made-up document whose texts start like
#            spreadsheet formulas and hold table breaks (a hostile host)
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

# What the forged host answers (exit status 3, as for an error ZelConfig reported).
FORGED = {
    "schema_version": 1,
    "variable": {"present": True},
    "header": {"task": {"number": 0x19, "performed": True},
               "status": {"code": 0, "text": "=HYPERLINK(\"http://evil.invalid\",\"ok\")"},
               "features": [{"name": "+cmd|' /C calc'!A0", "enabled": True}]},
    "records": [],
    "errors": ["@SUM(1+1)*cmd|' /C calc'!A0 | row\nbreak", "-2+3"],
    "result": "error",
}

# Batches of 5 in inventory order: host07, whose firmware answers "KRM already
# locked", sits in the second batch with four hosts that succeed.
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

KRM_PROVISION = ["-t", "19", "-p", "01"]


class Fleet:
    def __init__(self, work, tools):
        self.work = work
        self.tools = tools

    def host_dir(self, host):
        return os.path.join(self.work, host)

    def zelconfig(self, host, *args):
        cmd = [self.tools.zelconfig, "--efivars", self.efivars(host), "-z", self.log_dir(host)] + list(args)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def reset_argv(self, host, name, profile_path=None):
        return [self.tools.zel_shell, "--efivars", self.efivars(host), "--platform", profile_path or profile(name),
                "--reset"]

    def efivars(self, host):
        return os.path.join(self.host_dir(host), "efivars")

    def log_dir(self, host):
        return os.path.join(self.host_dir(host), "log")

    def build(self, hosts):
        shutil.rmtree(self.work, ignore_errors=True)
        for host, name, state in hosts:
            os.makedirs(self.efivars(host))
            os.makedirs(self.log_dir(host))
            if state in ("fresh", "pending", "answered", "refused", "badreset"):
                self.check(subprocess.run(self.reset_argv(host, name), capture_output=True, text=True))
            if state in ("pending", "answered"):
                self.check(self.zelconfig(host, *KRM_PROVISION, "-n"))
            if state == "answered":
                self.check(subprocess.run(self.reset_argv(host, name), capture_output=True, text=True))
            if state == "hostile":
                with open(os.path.join(self.efivars(host), VARIABLE), "wb") as f:
                    f.write(struct.pack("<I", 7) + HOSTILE)

    @staticmethod
    def check(proc):
        if proc.returncode != 0:
            raise SystemExit("fixture step failed: %s\n%s%s" % (proc.args, proc.stdout, proc.stderr))

    def snapshot(self, hosts):
        """Every host's variables, file by file."""
        state = {}
        for host, _, _ in hosts:
            names = sorted(os.listdir(self.efivars(host)))
            state[host] = [(n, open(os.path.join(self.efivars(host), n), "rb").read()) for n in names]
        return state

    def resets(self, host):
        path = os.path.join(self.host_dir(host), "resets")
        return open(path).read().count("reset") if os.path.exists(path) else 0

    def refusing_zelconfig(self):
        """A zelconfig whose -t finds no variable, so it writes nothing."""
        path = os.path.join(self.work, "zelconfig-refusing")
        empty = os.path.join(self.work, "no-variables")
        os.makedirs(empty, exist_ok=True)
        with open(path, "w") as f:
            f.write("#!%s\nimport os, sys\nargs = sys.argv[1:]\n"
                    "if '-t' in args:\n    args[args.index('--efivars') + 1] = %r\n"
                    "os.execv(%r, [%r] + args)\n" % (sys.executable, empty, self.tools.zelconfig,
                                                     self.tools.zelconfig))
        os.chmod(path, 0o755)
        return path

    def forged_zelconfig(self):
        """A zelconfig that prints FORGED whatever it is asked."""
        path = os.path.join(self.work, "zelconfig-forged")
        with open(path, "w") as f:
            f.write("#!%s\nimport sys\nsys.stdout.write(%r)\nsys.stderr.write('=1+1\\n')\nsys.exit(3)\n"
                    % (sys.executable, json.dumps(FORGED)))
        os.chmod(path, 0o755)
        return path

    def inventory(self, hosts):
        """An inventory in YAML (written as JSON, which YAML reads)."""
        entries = {}
        for host, name, state in hosts:
            entries[host] = {
                "ansible_connection": "local",
                "ansible_python_interpreter": sys.executable if self.tools.python is None else self.tools.python,
                "zelconfig_path": {"missing": "/nonexistent/zelconfig", "refused": self.refusing_zelconfig(),
                                   "forged": self.forged_zelconfig()}.get(state, self.tools.zelconfig),
                "zelconfig_efivars": self.efivars(host),
                "zelconfig_log_dir": self.log_dir(host),
                "zelconfig_write_become": False,
                # Each reset leaves a line in the host's "resets" file first.
                "zel_reboot_command": ["/bin/sh", "-c", 'echo reset >> "$0/resets" && exec "$@"',
                                       self.host_dir(host)]
                + self.reset_argv(host, name, "no-such.profile" if state == "badreset" else None),
            }
            if state == "unreachable":
                entries[host].update(ansible_connection="ssh", ansible_host="127.0.0.1", ansible_port=1)
        # One log directory given relative to the directory the playbook runs from.
        entries["host01"]["zelconfig_log_dir"] = os.path.relpath(self.log_dir("host01"), self.work)
        path = os.path.join(self.work, "inventory.yml")
        with open(path, "w") as f:
            json.dump({"all": {"hosts": entries}}, f, indent=1)
        return path


def run_playbook(playbook, inventory, report_dir, forks, extra, cwd, when):
    """Runs `playbook` from `cwd`, with the report time `when` and the report
    directory `report_dir` as given (a relative one is taken from `cwd`)."""
    cmd = ["ansible-playbook", "-c", "local", "-i", inventory, "-f", str(forks),
           os.path.join(PLAYBOOKS, playbook), "-e", "zel_report_dir=" + report_dir,
           "-e", "zel_report_time=" + when] + extra
    env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_HOST_KEY_CHECKING="0",
               ANSIBLE_LOCAL_TEMP=os.path.join(cwd, ".ansible-tmp"))
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
    return proc, time.monotonic() - start


def stamp(when):
    return when.replace("-", "").replace(":", "")


def check_latest(report_dir, report, when):
    """NAME-latest.csv and .md are links to this run's reports."""
    failures = 0
    for ext in ("csv", "md"):
        link = os.path.join(report_dir, "%s-latest.%s" % (report, ext))
        want = "%s-%s.%s" % (report, stamp(when), ext)
        got = os.readlink(link) if os.path.islink(link) else None
        if got != want:
            print("%s links to %s, not %s" % (link, got, want))
            failures += 1
    return failures


def compare_whole(path, want_path, update, normalise=lambda text: text):
    """One report against its expected file, whole: None when they agree
    (or after writing it there with update), else the unified diff."""
    got = normalise(open(path).read()) if os.path.exists(path) else "(no report)\n"
    if update:
        with open(want_path, "w") as f:
            f.write(got)
        return None
    with open(want_path) as f:
        want = f.read()
    if got == want:
        return None
    return "%s differs:\n%s" % (path, "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                                                    want_path, path)))


def compare(report_dir, names, expected_dir, update):
    """Each (report file, expected file) pair compared whole."""
    failures = 0
    for got_name, name in names:
        got_path = os.path.join(report_dir, got_name)
        want_path = os.path.join(expected_dir, name)
        got = open(got_path).read() if os.path.exists(got_path) else "(no report written)\n"
        if update:
            with open(want_path, "w") as f:
                f.write(got)
            continue
        want = open(want_path).read()
        if got != want:
            failures += 1
            sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                                       "expected/" + name, got_name))
    return failures


def check_hosts(fleet, path, before, after):
    """A host the report names as requested was reset exactly once; every other
    host was not reset and keeps every variable as it was."""
    if not os.path.exists(path):
        return 0  # the missing report is a failure of its own
    failures = 0
    with open(path) as f:
        # The summary lines that open the report start with "#".
        for row in csv.DictReader(line for line in f if not line.startswith(('#', '"#'))):
            host, requested = row["host"], row["requested"] == "yes"
            resets = fleet.resets(host)
            if resets != (1 if requested else 0):
                print("%s (%s, requested %s) was reset %d times" % (host, row["outcome"], row["requested"], resets))
                failures += 1
            if not requested and before[host] != after[host]:
                print("%s (%s) was changed although nothing was requested" % (host, row["outcome"]))
                failures += 1
    return failures


def scenario_status(fleet, args):
    fleet.build(STATUS_FLEET)
    inventory = fleet.inventory(STATUS_FLEET)
    # Run from the scratch directory with a relative report directory: the
    # report lands there, not next to the playbook; so does host01's log file,
    # whose zelconfig_log_dir is relative too.
    when = "2026-12-24T17:00:00Z"
    proc, seconds = run_playbook("fleet-status.yml", inventory, "report", args.forks, [], fleet.work, when)
    print("fleet-status.yml: %d hosts, forks %d: %.1f s" % (len(STATUS_FLEET), args.forks, seconds))
    if proc.returncode != 0:
        print("".join(proc.stdout.splitlines(True)[-40:]))
        print("ansible-playbook exited with %d" % proc.returncode)
        return 1
    reports = os.path.join(fleet.work, "report")
    failures = check_latest(reports, "fleet-status", when)
    logs = os.listdir(fleet.log_dir("host01"))
    if len(logs) != 1:
        print("host01's relative log directory holds %s, not its one log file" % logs)
        failures += 1
    name = "fleet-status-" + stamp(when)
    return failures + compare(reports, [(name + ".csv", "fleet-status.csv"), (name + ".md", "fleet-status.md")],
                              args.expected, args.update)


def scenario_rollout(fleet, args):
    failures = 0
    extra = ["-e", "zel_task=19", "-e", "zel_info=01", "-e", "zel_serial=5"]
    # (label, extra variables, playbook exit status wanted, report name, fresh fleet first, report time)
    runs = [
        # host07's firmware fails the task and host12's request cannot be
        # written: exit status 2, but no batch has more than 25% failing.
        ("full", [], 2, "rollout", True, "2026-12-24T17:01:00Z"),
        # On the result of the first: only host12 is requested again.
        ("again", [], 2, "rollout-again", False, "2026-12-24T17:02:00Z"),
        ("stopped", ["-e", "zel_max_fail_percentage=0"], 2, "rollout-stopped", True, "2026-12-24T17:03:00Z"),
    ]
    # All three runs report into one directory: each keeps its own files.
    reports = os.path.join(fleet.work + "-reports")
    shutil.rmtree(reports, ignore_errors=True)
    for label, more, want_rc, report, fresh, when in runs:
        if fresh:
            fleet.build(ROLLOUT_FLEET)
        inventory = fleet.inventory(ROLLOUT_FLEET)
        before = fleet.snapshot(ROLLOUT_FLEET)
        for host, _, _ in ROLLOUT_FLEET:
            if os.path.exists(os.path.join(fleet.host_dir(host), "resets")):
                os.remove(os.path.join(fleet.host_dir(host), "resets"))
        proc, seconds = run_playbook("rollout.yml", inventory, reports, args.forks, extra + more, fleet.work, when)
        print("rollout.yml (%s): %d hosts, serial 5, forks %d: %.1f s" % (label, len(ROLLOUT_FLEET), args.forks,
                                                                         seconds))
        if proc.returncode != want_rc:
            print("".join(proc.stdout.splitlines(True)[-40:]))
            print("ansible-playbook exited with %d, wanted %d" % (proc.returncode, want_rc))
            failures += 1
        name = "rollout-" + stamp(when)
        failures += check_latest(reports, "rollout", when)
        failures += check_hosts(fleet, os.path.join(reports, name + ".csv"), before, fleet.snapshot(ROLLOUT_FLEET))
    for label, _, _, report, _, when in runs:
        name = "rollout-" + stamp(when)
        failures += compare(reports, [(name + ".csv", report + ".csv"), (name + ".md", report + ".md")],
                            args.expected, args.update)
    return failures


def scenario_local(fleet, args):
    """The example inventories: inventory-local.yml as its comment says to use
    it (with HOME a scratch directory and zelconfig and zel-shell on PATH), its
    reports in the default place, ~/zel-reports; inventory-ssh.yml is read."""
    shutil.rmtree(fleet.work, ignore_errors=True)
    home = os.path.join(fleet.work, "home")
    bin_dir = os.path.join(fleet.work, "bin")
    os.makedirs(os.path.join(home, "zel-sim", "efivars"))
    os.makedirs(bin_dir)
    os.symlink(fleet.tools.zelconfig, os.path.join(bin_dir, "zelconfig"))
    os.symlink(fleet.tools.zel_shell, os.path.join(bin_dir, "zel-shell"))
    env = dict(os.environ, HOME=home, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_LOCAL_TEMP=os.path.join(fleet.work, ".ansible-tmp"))
    failures = 0
    listing = subprocess.run(["ansible-inventory", "-i", os.path.join(PLAYBOOKS, "inventory-ssh.yml"), "--list"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    hosts = sorted(json.loads(listing.stdout)["_meta"]["hostvars"]) if listing.returncode == 0 else listing.stdout
    if hosts != ["node1201.example.net", "node1202.example.net", "node1203.example.net", "node1301.example.net"]:
        print("inventory-ssh.yml lists %s" % hosts)
        failures += 1
    fleet.check(subprocess.run(["zel-shell", "--efivars", os.path.join(home, "zel-sim", "efivars"), "--platform",
                                "default", "--reset"], capture_output=True, text=True, env=env))
    inventory = os.path.join(PLAYBOOKS, "inventory-local.yml")
    runs = [("fleet-status.yml", [], "fleet-status", "2026-12-24T18:00:00Z"),
            ("rollout.yml", ["-e", "zel_task=19", "-e", "zel_info=01"], "rollout", "2026-12-24T18:01:00Z")]
    reports = os.path.join(home, "zel-reports")
    for playbook, extra, report, when in runs:
        cmd = ["ansible-playbook", "-i", inventory, os.path.join(PLAYBOOKS, playbook), "-e",
               "zel_report_time=" + when] + extra
        start = time.monotonic()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                              cwd=fleet.work)
        print("%s with inventory-local.yml: %.1f s" % (playbook, time.monotonic() - start))
        if proc.returncode != 0:
            print("".join(proc.stdout.splitlines(True)[-40:]))
            print("ansible-playbook exited with %d" % proc.returncode)
            failures += 1
        failures += check_latest(reports, report, when)
        failures += compare(reports, [(report + "-latest.md", "local-" + report + ".md")], args.expected, args.update)
    # The log files of the reads and of the request (names to the second:
    # two reads in one second may share one).
    logs = sorted(os.listdir(os.path.join(home, "zel-sim", "log")))
    if not (any(n.startswith("ZelConfig-z-s-") for n in logs) and any(n.startswith("ZelConfig-z-t-") for n in logs)):
        print("the simulated host's log directory holds %s" % logs)
        failures += 1
    return failures


class Tools:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["status", "rollout", "local"])
    parser.add_argument("--zelconfig", required=True, help="the zelconfig program")
    parser.add_argument("--zel-shell", required=True,
                        help="zel-shell, whose --efivars DIR --platform PROFILE --reset is a host's reboot")
    parser.add_argument("--python", help="the hosts' Python (default this one)")
    parser.add_argument("--forks", type=int, default=5)
    parser.add_argument("--work", help="scratch directory (default a new temporary one, removed after)")
    parser.add_argument("--expected", default=os.path.join(HERE, "expected"))
    parser.add_argument("--update", action="store_true", help="write the reports into --expected instead")
    args = parser.parse_args()

    if shutil.which("ansible-playbook") is None:
        print("SKIPPED: ansible-playbook not found; install the Debian package ansible-core")
        return 77
    tools = Tools()
    tools.zelconfig = os.path.abspath(args.zelconfig)
    tools.zel_shell = os.path.abspath(args.zel_shell)
    tools.python = args.python
    scratch = args.work or tempfile.mkdtemp(prefix="zel-fleet-")
    try:
        fleet = Fleet(os.path.join(scratch, args.scenario), tools)
        scenario = {"status": scenario_status, "rollout": scenario_rollout, "local": scenario_local}[args.scenario]
        failures = scenario(fleet, args)
    finally:
        if not args.work:
            shutil.rmtree(scratch, ignore_errors=True)
    print("FAILED" if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
