"""Simulated hosts for the fleet tests: each host one directory shaped like
efivarfs (the variable OobVbhTpmData-<guid> holding 4 bytes of attributes and
the data) with its own profile of the simulated platform firmware; its
reboot one simulated reset of it (zel-shell --efivars DIR --platform PROFILE
--reset). The hosts are built with zelconfig and the simulator themselves (a
hostile block is written as raw bytes).

Host states: how each host is prepared before a playbook runs.
  fresh    powered on once: the firmware's Feature Support Discovery answer
  pending  fresh, then a KRM provisioning request written and not yet acted on
  answered fresh, then KRM provisioning requested and performed
  empty    no variable at all (the directory holds nothing)
  hostile  the variable holds HOSTILE
  missing  the host's zelconfig does not exist: the host cannot answer
  unreachable  an ssh host on a port where nothing listens
  badreset fresh, but its reboot command fails (its profile does not exist)
  refused  fresh, but its zelconfig runs -t against an empty directory, so
           the request cannot be written (the variable is not found)
  forged   its zelconfig answers a made-up document whose texts start like
           spreadsheet formulas and hold table breaks (a hostile host)
"""

import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PROFILES = os.path.join(REPO, "host", "sim", "profiles")
VARIABLE = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0"


def controller_python():
    """The interpreter ansible-playbook runs with (its #! line), else this
    one. The simulated hosts run their modules with it, as a host whose
    Python is the system's does: a module run starts Python once, and a
    system Python starts at about half the CPU of a private build such as
    pyenv's, over hundreds of module runs per test."""
    playbook = shutil.which("ansible-playbook")
    try:
        with open(playbook, "rb") as handle:
            line = handle.readline(256).decode("utf-8", "replace")
    except (OSError, TypeError):
        return sys.executable
    words = line[2:].split() if line.startswith("#!") else []
    if len(words) == 1 and os.path.isabs(words[0]) and os.access(words[0], os.X_OK):
        return words[0]
    return sys.executable


def profile(name):
    local = os.path.join(HERE, "profiles", name + ".profile")
    return local if os.path.exists(local) else os.path.join(PROFILES, name + ".profile")


# A block that claims more than it holds: Total Length 0xFFFF, a record whose
# Length runs far past the data, and a checksum that does not add up.
HOSTILE = bytes.fromhex("244F5850FFFF2000" "0200" "19FF") + bytes(20) + bytes.fromhex("06FFFF0180")

# What the forged host answers (exit status 3, as for an error ZelConfig reported).
FORGED = {
    "schema_version": 1,
    "variable": {"present": True},
    "header": {"task": {"number": 0x19, "performed": True},
               "status": {"code": 0, "text": "=HYPERLINK(\"http://evil.invalid\",\"ok\")"},
               "features": [{"name": "+cmd|' /C calc'!A0", "enabled": True}]},
    "records": [],
    # The last one would run a command on the controller if Ansible templated it.
    "errors": ["@SUM(1+1)*cmd|' /C calc'!A0 | row\nbreak", "-2+3", "{{ lookup('pipe', 'echo templated') }}"],
    "result": "error",
}

KRM_PROVISION = ["-t", "19", "-p", "01"]


class Fleet:
    def __init__(self, work, tools):
        self.work = work
        self.tools = tools
        self.python = controller_python() if tools.python is None else tools.python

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
            raise RuntimeError("fixture step failed: %s\n%s%s" % (proc.args, proc.stdout, proc.stderr))

    def snapshot(self, hosts):
        """Every host's variables, file by file."""
        state = {}
        for host, _, _ in hosts:
            names = sorted(os.listdir(self.efivars(host)))
            state[host] = [(n, self._read(os.path.join(self.efivars(host), n))) for n in names]
        return state

    @staticmethod
    def _read(path):
        with open(path, "rb") as f:
            return f.read()

    def resets(self, host):
        path = os.path.join(self.host_dir(host), "resets")
        return self._read(path).count(b"reset") if os.path.exists(path) else 0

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
                "ansible_python_interpreter": self.python,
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


COLLECTION = os.path.join(os.path.dirname(HERE), "collection")
TARBALL = "zelshellcommands-platform-1.0.0.tar.gz"


def install_collection(work):
    """Builds the collection with ansible-galaxy and installs it from its
    tarball into WORK/collections, as an operator would; returns that path.
    RuntimeError with ansible-galaxy's words when either step fails."""
    collections = os.path.join(work, "collections")
    for cmd in (["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", work],
                ["ansible-galaxy", "collection", "install", "-p", collections, os.path.join(work, TARBALL)]):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode:
            raise RuntimeError("%s failed:\n%s%s" % (" ".join(cmd[:3]), proc.stdout, proc.stderr))
    return collections
