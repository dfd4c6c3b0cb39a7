#!/usr/bin/env python3
"""What the collection costs the controller: the status playbook
(zelshellcommands.platform.status) against a bare
`ansible -m command -a 'zelconfig -s --json'` over the same hosts, each an
sshd of its own on 127.0.0.N reached as a non-root user with sudo (the SSH
fleet test's hosts). Both run with pipelining and kept connections (every
connection is opened once before the first timed run) and forks >= hosts.
Runs each RUNS times, alternately, and prints the medians of the wall time
and of the controller's CPU time (ansible and its ssh clients; the hosts'
side is not counted), per host, and the ratios. A measurement; it judges
nothing. Needs root (see contrib/ansible/tests/ssh_hosts.py).

  bench/fleet-controller-cost.py --zelconfig build/zelconfig --zel-shell build/zel-shell \
      [--hosts 20] [--runs 5]
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "contrib", "ansible",
                                "tests"))
import fleet_fixture  # noqa: E402
import ssh_hosts  # noqa: E402


def timed(cmd, env, cwd):
    """(wall seconds, controller CPU seconds, exit status) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, proc.returncode


def main():
    parser = ssh_hosts.arguments(__doc__)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    why = ssh_hosts.missing()
    if why:
        print("SKIP: " + why)
        return 77
    tools = argparse.Namespace(zelconfig=os.path.abspath(args.zelconfig), zel_shell=os.path.abspath(args.zel_shell),
                               python="/usr/bin/python3")
    work = tempfile.mkdtemp(prefix="zel-controller-cost-")
    fleet = ssh_hosts.SshFleet(work, [("ssh%03d" % (i + 1), "default", "fresh") for i in range(args.hosts)], tools)
    try:
        fleet.start()
        env = fleet.env(fleet_fixture.install_collection(work), max(args.hosts, 5))
        reports = os.path.join(work, "reports")
        bare = ["ansible", "all", "-i", fleet.inventory, "-b", "-m", "ansible.builtin.command", "-a",
                "{{ zelconfig_path }} --no-key-input --efivars {{ zelconfig_efivars }} -z {{ zelconfig_log_dir }} "
                "-s --json"]
        status = ["ansible-playbook", "-i", fleet.inventory, "-b", "zelshellcommands.platform.status",
                  "-e", "zel_report_dir=" + reports]
        # Every connection opened (and kept) before the timed runs.
        timed(["ansible", "all", "-i", fleet.inventory, "-m", "ansible.builtin.ping"], env, work)
        times = {"bare": [], "status": []}
        for _ in range(args.runs):
            for name, cmd in (("bare", bare), ("status", status)):
                wall, cpu, rc = timed(cmd, env, work)
                if rc:
                    raise SystemExit("%s exited with %d" % (name, rc))
                times[name].append((wall, cpu))
        medians = {name: (statistics.median(w for w, _ in runs), statistics.median(c for _, c in runs))
                   for name, runs in times.items()}
        for name, label in (("bare", "bare ansible -m command"), ("status", "status playbook")):
            wall, cpu = medians[name]
            print("%-24s wall %.2f s (%.0f ms per host), controller CPU %.2f s (%.0f ms per host)" % (
                label, wall, 1000 * wall / args.hosts, cpu, 1000 * cpu / args.hosts))
        print("ratio at %d hosts (median of %d runs): wall %.2fx, controller CPU %.2fx" % (
            args.hosts, args.runs, medians["status"][0] / medians["bare"][0],
            medians["status"][1] / medians["bare"][1]))
    finally:
        fleet.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
