#!/usr/bin/env python3
"""The collection over real SSH: HOSTS simulated hosts (default 20), each an
sshd of its own on a loopback address 127.0.0.N (N from 2; no other address
is ever used), reached as a non-root user that becomes root with sudo; each
host has its own efivarfs-shaped directory, and its reboot is one simulated
reset of it (zel-shell --reset, run as root through sudo).

Among them a host whose platform lacks KRM, one with a pending request and
one holding a hostile block. Runs: status; a KRM rollout with --check --diff (a plan; nothing written,
nobody reset); the rollout; the same rollout again (nothing changed, nobody
reset); then with one host's sshd stopped before the run. Every report is
compared whole with expected/ssh-*. Also times a bare
`ansible -m command -a 'zelconfig -s --json'` over the same hosts against the
status playbook (printed, never asserted).

Needs root (it adds the user zelfleet-test, its sudo rule, and starts the
sshds; all removed and stopped at the end, the user even when an earlier run
left it); skips with 77 without root,
openssh-server, sudo or ansible.

  ssh_fleet_test.py --zelconfig ZELCONFIG --zel-shell ZEL_SHELL [--hosts N] [--update]
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.join(os.path.dirname(HERE), "collection")
sys.path.insert(0, HERE)
import fleet_test  # noqa: E402

USER = "zelfleet-test"
SUDOERS = "/etc/sudoers.d/zelfleet-test"


def free_port(address):
    """A port free on this loopback address (the OS chooses it)."""
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def stop_sshd(proc):
    """Stops one sshd this test started and the sessions it started."""
    for child in children(proc.pid):
        try:
            os.kill(child, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    parser.add_argument("--hosts", type=int, default=20)
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (it adds a user and starts sshds)")
        return 77
    for tool, package in (("/usr/sbin/sshd", "openssh-server"), ("sudo", "sudo"),
                          ("ansible-playbook", "ansible-core"), ("ssh-keygen", "openssh-client")):
        if shutil.which(tool) is None:
            print("SKIP: %s is missing (apt-get install %s)" % (tool, package))
            return 77
    if args.hosts > 200:
        raise SystemExit("at most 200 hosts (127.0.0.2 to 127.0.0.201)")
    work = tempfile.mkdtemp(prefix="zel-ssh-fleet-")
    os.chmod(work, 0o755)
    sshds = []
    failures = []
    try:
        if subprocess.run(["id", USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", USER], check=True)
        # No password, and not locked: sshd (without PAM) refuses a locked account.
        subprocess.run(["usermod", "-p", "*", USER], check=True)
        with open(SUDOERS, "w") as f:
            f.write("%s ALL=(root) NOPASSWD: ALL\n" % USER)
        os.chmod(SUDOERS, 0o440)
        home = pwd.getpwnam(USER).pw_dir
        ssh_dir = os.path.join(home, ".ssh")
        os.makedirs(ssh_dir, exist_ok=True)
        key = os.path.join(work, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        shutil.copy(key + ".pub", os.path.join(ssh_dir, "authorized_keys"))
        uid = pwd.getpwnam(USER).pw_uid
        for path in (ssh_dir, os.path.join(ssh_dir, "authorized_keys")):
            os.chown(path, uid, uid)
        os.chmod(ssh_dir, 0o700)
        host_key = os.path.join(work, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        os.makedirs("/run/sshd", exist_ok=True)

        names = ["ssh%02d" % (i + 1) for i in range(args.hosts)]
        # ssh04's platform has no KRM, ssh05 holds a pending request, ssh06 a hostile block.
        states = {3: ("no-krm", "fresh"), 4: ("default", "pending"), 5: ("default", "hostile")}
        fleet_hosts = [(name,) + states.get(i, ("default", "fresh")) for i, name in enumerate(names)]
        tools = argparse.Namespace(zelconfig=os.path.abspath(args.zelconfig),
                                   zel_shell=os.path.abspath(args.zel_shell), python="/usr/bin/python3")
        fleet = fleet_test.Fleet(os.path.join(work, "hosts"), tools)
        fleet.build(fleet_hosts)
        lines = ["all:", "  hosts:"]
        for i, (name, profile_name, _) in enumerate(fleet_hosts):
            address = "127.0.0.%d" % (i + 2)
            port = free_port(address)
            config = os.path.join(work, "sshd-%s.conf" % name)
            with open(config, "w") as f:
                f.write("ListenAddress %s:%d\nHostKey %s\nPidFile %s\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nPermitRootLogin no\nUsePAM no\nAllowUsers %s\n"
                        "StrictModes no\nMaxStartups 100\n" % (address, port, host_key,
                                                                os.path.join(work, name + ".pid"), USER))
            sshds.append((name, subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
            reset = " ".join(["/bin/sh", "-c", "'echo reset >> \"$0/resets\" && exec \"$@\"'",
                              fleet.host_dir(name)] + fleet.reset_argv(name, profile_name))
            lines += ["    %s:" % name, "      ansible_host: %s" % address, "      ansible_port: %d" % port,
                      "      zelconfig_path: %s" % tools.zelconfig,
                      "      zelconfig_efivars: %s" % fleet.efivars(name),
                      "      zelconfig_log_dir: %s" % fleet.log_dir(name),
                      "      zel_reboot_command: [/bin/sh, -c, %s]" % ("'" + reset.replace("'", "''") + "'")]
        lines += ["  vars:", "    ansible_user: %s" % USER, "    ansible_ssh_private_key_file: %s" % key,
                  "    ansible_become_method: sudo", "    ansible_python_interpreter: /usr/bin/python3"]
        inventory = os.path.join(work, "inventory.yml")
        with open(inventory, "w") as f:
            f.write("\n".join(lines) + "\n")
        # Wait until every sshd listens.
        deadline = time.monotonic() + 20
        for i in range(args.hosts):
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.%d" % (i + 2), int(lines[0] and 0) or
                                              int(open(inventory).read().split("ansible_port: ")[i + 1]
                                                  .split()[0])), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)

        collections = os.path.join(work, "collections")
        subprocess.run(["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", work],
                       check=True, capture_output=True)
        subprocess.run(["ansible-galaxy", "collection", "install", "-p", collections,
                        os.path.join(work, "zelshellcommands-platform-1.0.0.tar.gz")], check=True,
                       capture_output=True)
        reports = os.path.join(work, "reports")
        env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                   ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_COLLECTIONS_PATH=collections,
                   ANSIBLE_PIPELINING="1", ANSIBLE_FORKS=str(args.forks),
                   ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=/dev/null",
                   ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(work, "cp"), ANSIBLE_LOCAL_TEMP=os.path.join(work, "t"))

        def run(cmd):
            start = time.monotonic()
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                  cwd=work)
            took = time.monotonic() - start
            print("%s: %.1f s (%.0f ms per host), exit status %d" % (" ".join(cmd[:4]), took,
                                                                    1000 * took / args.hosts, proc.returncode))
            if os.environ.get("ZEL_SHOW"):
                print(proc.stdout)
            return proc, took

        def play(name, when, *extra):
            return run(["ansible-playbook", "-i", inventory, "zelshellcommands.platform." + name,
                        "-e", "zel_report_dir=" + reports, "-e", "zel_report_time=" + when, "-b"] + list(extra))

        def compare(report, expected_name):
            if args.hosts != 20:
                return
            for ext in ("csv", "md"):
                # The sshds' ports are the OS's choice.
                failures.append(fleet_test.compare_whole(
                    os.path.join(reports, "%s.%s" % (report, ext)),
                    os.path.join(HERE, "expected", "%s.%s" % (expected_name, ext)), args.update,
                    lambda text: re.sub(r"port [0-9]+", "port PORT", text.replace(work, "WORK"))))

        bare, bare_time = run(["ansible", "all", "-i", inventory, "-b", "-m", "ansible.builtin.command", "-a",
                               "%s --no-key-input --efivars {{ zelconfig_efivars }} -z {{ zelconfig_log_dir }} "
                               "-s --json" % tools.zelconfig])
        proc, status_time = play("status", "2026-12-25T10:00:00Z")
        compare("zel-status-20261225T100000Z", "ssh-status")
        print("controller time per host: status playbook %.0f ms, bare ansible -m command %.0f ms (%.2fx)" % (
            1000 * status_time / args.hosts, 1000 * bare_time / args.hosts, status_time / bare_time))
        krm = ["-e", "zel_task=19", "-e", "zel_info=01", "-e", "zel_serial=10", "-e", "zel_max_fail_percentage=50"]
        before = fleet.snapshot(fleet_hosts)
        play("rollout", "2026-12-25T10:01:00Z", "--check", "--diff", *krm)
        compare("zel-plan-20261225T100100Z", "ssh-plan")
        if fleet.snapshot(fleet_hosts) != before or any(fleet.resets(h) for h in names):
            failures.append("--check wrote a variable or reset a host")
        play("rollout", "2026-12-25T10:02:00Z", *krm)
        compare("zel-rollout-20261225T100200Z", "ssh-rollout")
        resets = {h: fleet.resets(h) for h in names}
        snapshot = fleet.snapshot(fleet_hosts)
        proc, _ = play("rollout", "2026-12-25T10:03:00Z", *krm)
        compare("zel-rollout-20261225T100300Z", "ssh-rollout-again")
        if {h: fleet.resets(h) for h in names} != resets or fleet.snapshot(fleet_hosts) != snapshot:
            failures.append("the second rollout reset a host or wrote a variable")
        # One host's sshd stopped: it is unreachable, fails, and counts against its batch.
        # Its open connections (ControlPersist keeps one) end with it: the
        # listener's children, the sessions it started, are ended first.
        stop_sshd(sshds[1][1])
        play("rollout", "2026-12-25T10:04:00Z", *krm)
        compare("zel-rollout-20261225T100400Z", "ssh-rollout-unreachable")
    finally:
        for _, proc in sshds:
            stop_sshd(proc)
        if os.path.exists(SUDOERS):
            os.remove(SUDOERS)
        # The user is this test's own (a run that was killed may have left it).
        subprocess.run(["userdel", "--force", "--remove", USER], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    failures = [f for f in failures if f]
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
