"""A fleet of simulated hosts reached over real SSH, for the SSH fleet test
and the controller-cost benchmark: one sshd per host on its own loopback
address 127.0.0.N (N from 2; no other address is ever used), a non-root login
(USER) that becomes root with sudo, each host its own efivarfs-shaped
directory (fleet_fixture.Fleet) and its reboot one simulated reset of it,
run as root through sudo.

Needs root: it adds USER and its sudo rule and starts the sshds; close()
stops them and removes both, the user even when an earlier run left it. The
user and its rule are the machine's: a fleet holds LOCK from start() to
close(), so that two runs on one machine (two build trees) take turns
instead of removing each other's user.
"""

import argparse
import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet_fixture  # noqa: E402

USER = "zelfleet-test"
SUDOERS = "/etc/sudoers.d/zelfleet-test"
LOCK = "/run/lock/zelfleet-test.lock"
# Every tool the fleet needs, with the Debian package that brings it.
TOOLS = (("/usr/sbin/sshd", "openssh-server"), ("sudo", "sudo"), ("ansible-playbook", "ansible-core"),
         ("ssh-keygen", "openssh-client"))
MAX_HOSTS = 200


def arguments(doc):
    """The command line every user of these hosts takes: the binaries the
    hosts run and how many hosts; each caller adds its own options."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zelconfig", required=True)
    parser.add_argument("--zel-shell", required=True)
    parser.add_argument("--hosts", type=int, default=20)
    return parser


def missing():
    """Why the fleet cannot run here ("" when it can)."""
    if os.geteuid() != 0:
        return "needs root (it adds a user and starts sshds)"
    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            return "%s is missing (apt-get install %s)" % (tool, package)
    return ""


def children(pid):
    """The processes whose parent is `pid`."""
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


def descendants(pid):
    """Every process below `pid`, children first."""
    out = []
    todo = children(pid)
    while todo:
        out += todo
        todo = [c for p in todo for c in children(p)]
    return out


def _free_port(address):
    """A port free on this loopback address (the OS chooses it)."""
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def _listening(address, port):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


# A host's link going down for good: its sshd and every session it started
# are ended (the session this runs in too), as when a host does not come
# back. Run as root by the host's reboot command.
DROP_SCRIPT = r'''import os, signal, sys, time
sys.path.insert(0, %r)
from ssh_hosts import descendants
listener = int(open(sys.argv[1]).read())
tree = descendants(listener)
# The listener first, and gone (no new session can start), then the sessions.
os.kill(listener, signal.SIGKILL)
while True:
    try:
        with open("/proc/%%d/stat" %% listener) as f:
            if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                break
    except OSError:
        break
    time.sleep(0.01)
for pid in tree:
    if pid != os.getpid():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
'''


class SshFleet:
    """`hosts` are fleet_fixture (name, profile, state) triples; the extra
    state "readonly" is a fresh host whose variables its sshd (and so every
    session on the host) sees mounted read-only; `drop_on_reset` names hosts
    whose reboot is their last: after the reset their sshd stops."""

    def __init__(self, work, hosts, tools, drop_on_reset=()):
        if len(hosts) > MAX_HOSTS:
            raise SystemExit("at most %d hosts (127.0.0.2 to 127.0.0.%d)" % (MAX_HOSTS, MAX_HOSTS + 1))
        self.work = work
        self.hosts = hosts
        self.names = [h[0] for h in hosts]
        self.tools = tools
        self.drop_on_reset = set(drop_on_reset)
        self.fleet = fleet_fixture.Fleet(os.path.join(work, "hosts"), tools)
        self.sshds = {}
        self.ports = {}
        self.lock = None
        self.inventory = os.path.join(work, "inventory.yml")

    def address(self, name):
        return "127.0.0.%d" % (self.names.index(name) + 2)

    def start(self):
        os.makedirs(os.path.dirname(LOCK), exist_ok=True)
        # /run/lock may be writable by all: a link planted there is refused.
        fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.lock = fd
        os.chmod(self.work, 0o755)
        self._add_user()
        self.key = os.path.join(self.work, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        home = pwd.getpwnam(USER).pw_dir
        ssh_dir = os.path.join(home, ".ssh")
        os.makedirs(ssh_dir, exist_ok=True)
        shutil.copy(self.key + ".pub", os.path.join(ssh_dir, "authorized_keys"))
        uid = pwd.getpwnam(USER).pw_uid
        for path in (ssh_dir, os.path.join(ssh_dir, "authorized_keys")):
            os.chown(path, uid, uid)
        os.chmod(ssh_dir, 0o700)
        self.host_key = os.path.join(self.work, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        self.drop = os.path.join(self.work, "drop-host.py")
        with open(self.drop, "w") as f:
            f.write(DROP_SCRIPT % HERE)
        self.fleet.build([(n, p, "fresh" if s == "readonly" else s) for n, p, s in self.hosts])
        for name in self.names:
            self.start_sshd(name)
        self._write_inventory()

    def _add_user(self):
        if subprocess.run(["id", USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", USER], check=True)
        # No password, and not locked: sshd (without PAM) refuses a locked account.
        subprocess.run(["usermod", "-p", "*", USER], check=True)
        with open(SUDOERS, "w") as f:
            f.write("%s ALL=(root) NOPASSWD: ALL\n" % USER)
        os.chmod(SUDOERS, 0o440)

    def pid_file(self, name):
        return os.path.join(self.work, name + ".pid")

    def start_sshd(self, name, tries=5):
        """Starts the host's sshd and waits until it listens. Its port is the
        OS's choice of a free one (kept when the host's sshd is started again);
        should another program take it before sshd binds it, sshd exits and
        another port is tried."""
        address = self.address(name)
        readonly = dict((n, s) for n, _, s in self.hosts)[name] == "readonly"
        for _ in range(tries):
            port = self.ports.get(name) or _free_port(address)
            config = os.path.join(self.work, "sshd-%s.conf" % name)
            with open(config, "w") as f:
                f.write("ListenAddress %s:%d\nHostKey %s\nPidFile %s\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nPermitRootLogin no\nUsePAM no\nAllowUsers %s\n"
                        "StrictModes no\nMaxStartups 100\n" % (address, port, self.host_key,
                                                                self.pid_file(name), USER))
            argv = ["/usr/sbin/sshd", "-D", "-e", "-f", config]
            if readonly:
                # Its own mount namespace: the read-only view ends with the sshd.
                efivars = self.fleet.efivars(name)
                argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', efivars] + argv
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Listening, and the pid file written (the drop script reads it).
            deadline = time.monotonic() + 60
            while proc.poll() is None and time.monotonic() < deadline:
                if _listening(address, port) and os.path.exists(self.pid_file(name)):
                    self.sshds[name] = proc
                    self.ports[name] = port
                    return
                time.sleep(0.02)
            self._stop(proc)
            self.ports.pop(name, None)
        raise SystemExit("the sshd of %s did not start on %s" % (name, address))

    @staticmethod
    def _stop(proc):
        """Stops one sshd and the sessions it started."""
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
                proc.wait()

    def stop_sshd(self, name):
        proc = self.sshds.pop(name, None)
        if proc is not None:
            self._stop(proc)
        if os.path.exists(self.pid_file(name)):
            os.remove(self.pid_file(name))

    def wait_down(self, name, timeout=60):
        """Waits until the host's sshd (stopped by its own reboot) is gone."""
        proc = self.sshds.pop(name)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._stop(proc)
            raise SystemExit("the sshd of %s did not stop" % name)
        if os.path.exists(self.pid_file(name)):
            os.remove(self.pid_file(name))

    def _reboot(self, name, profile_name):
        """The host's reboot command: a line in its "resets" file, its reset,
        and for a host dropped at its reboot the end of its sshd."""
        reset = 'echo reset >> "$0/resets" && "$@"'
        if name in self.drop_on_reset:
            reset += ' && exec %s %s %s' % (sys.executable, self.drop, self.pid_file(name))
        return ["/bin/sh", "-c", reset, self.fleet.host_dir(name)] + self.fleet.reset_argv(name, profile_name)

    def _write_inventory(self):
        hosts = {}
        for name, profile_name, _ in self.hosts:
            hosts[name] = {
                "ansible_host": self.address(name), "ansible_port": self.ports[name],
                "zelconfig_path": self.tools.zelconfig, "zelconfig_efivars": self.fleet.efivars(name),
                "zelconfig_log_dir": self.fleet.log_dir(name),
                "zel_reboot_command": self._reboot(name, profile_name),
            }
        inventory = {"all": {"hosts": hosts, "vars": {
            "ansible_user": USER, "ansible_ssh_private_key_file": self.key, "ansible_become_method": "sudo",
            "ansible_python_interpreter": "/usr/bin/python3"}}}
        with open(self.inventory, "w") as f:
            # JSON is YAML.
            json.dump(inventory, f, indent=1)

    def env(self, collections, forks):
        """ansible's environment for this fleet: the collection installed in
        `collections`, pipelining, kept connections, `forks` forks."""
        return dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                    ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_COLLECTIONS_PATH=collections,
                    ANSIBLE_PIPELINING="1", ANSIBLE_FORKS=str(forks), ANSIBLE_STDOUT_CALLBACK="default",
                    ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=60s "
                                     "-o UserKnownHostsFile=/dev/null",
                    ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.work, "cp"),
                    ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "t"))

    def close(self):
        if self.lock is None:
            return  # the user and rule are another run's, or nobody's yet
        for name in list(self.sshds):
            self.stop_sshd(name)
        if os.path.exists(SUDOERS):
            os.remove(SUDOERS)
        # The user is this fleet's own (a run that was killed may have left it).
        subprocess.run(["userdel", "--force", "--remove", USER], capture_output=True)
        os.close(self.lock)
        self.lock = None
