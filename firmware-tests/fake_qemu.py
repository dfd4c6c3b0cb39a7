#!/usr/bin/env python3
"""A stand-in for qemu-system-* in the harness's own tests: it takes QEMU's
command line, prints a firmware banner on stdout (the serial line) and then
does what the next line of $ZEL_FAKE_QEMU_DIR/plan says, one line per run:

  hang        nothing more, until killed (a firmware stalled after its banner)
  lost-wakeup nothing more until a command arrives on the -qmp socket, then
              as boot (QEMU that missed a timer until its main loop woke)
  boot        a shell: the "seconds to skip" prompt, a key awaited on stdin,
              then startup.nsh from the FAT image runs (echo prints its
              words without quotes, reset ends the run, any other line
              prints "<line>: ran")
  slow S      a dot every 0.3 s for S seconds, then as boot
  late-hang   as boot, but hangs right after the script's first line of
              output
  kvm-fails   with -accel kvm on the command line: QEMU's report of a KVM
              internal error, then nothing more, until killed; without it,
              as boot

Each run appends "run N: nvram <first 16 bytes in hex>" to
$ZEL_FAKE_QEMU_DIR/runs and then writes "FIRMWARE-RUN-N" over the start of
the writable pflash drive, as a firmware writes its variable store. A
-qmp unix:PATH socket answers every line with an empty return. While it
hangs or waits to be woken, the file idle-PID in $ZEL_FAKE_QEMU_DIR says
so (the test's clock then runs fast)."""

import os
import select
import socket
import subprocess
import sys
import threading
import time

BANNER = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
KVM_FAILURE = "KVM internal error. Suberror: 1\r\nemulation failure\r\nEAX=00000000 EBX=00807000\r\n"
PROMPT = "Press ESC in 5 seconds to skip startup.nsh or any other key to continue.\r\n"


def drives(argv):
    """The writable pflash file and the disk file of -drive options."""
    nvram = disk = None
    for option, value in zip(argv, argv[1:]):
        if option != "-drive":
            continue
        fields = dict(f.split("=", 1) for f in value.split(",") if "=" in f)
        if fields.get("if") == "pflash":
            if fields.get("readonly") != "on":
                nvram = fields["file"]
        else:
            disk = fields["file"]
    return nvram, disk


def monitor(argv, woken):
    """Serves -qmp unix:PATH: a greeting, then a return for every line;
    sets woken at the first command."""
    for option, value in zip(argv, argv[1:]):
        if option == "-qmp":
            path = value.split(",")[0][len("unix:") :]
            if os.path.exists(path):
                os.remove(path)  # as QEMU does
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            threading.Thread(target=serve, args=(listener, woken), daemon=True).start()


def serve(listener, woken):
    while True:
        connection, _ = listener.accept()
        with connection, connection.makefile("rb") as lines:
            connection.sendall(b'{"QMP": {}}\r\n')
            for _ in lines:
                woken.set()
                connection.sendall(b'{"return": {}}\r\n')


def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def idle_file():
    return os.path.join(os.environ["ZEL_FAKE_QEMU_DIR"], "idle-%d" % os.getpid())


def idle(waiting):
    """Marks the fake idle while waiting() runs; returns its result."""
    with open(idle_file(), "w"):
        pass
    try:
        return waiting()
    finally:
        os.remove(idle_file())


def hang():
    with open(idle_file(), "w"):
        pass
    while True:
        time.sleep(60)


def shell(disk, hang_after_first_line):
    say(PROMPT)
    ready, _, _ = select.select([sys.stdin], [], [], 10)
    if ready:
        os.read(sys.stdin.fileno(), 1)
    script = subprocess.run(["mtype", "-i", disk, "::startup.nsh"], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"),
                            stdout=subprocess.PIPE, check=True).stdout.decode("ascii")  # fmt: skip
    for line in script.splitlines():
        line = line.strip()
        if line.startswith("@") or line.lower() == "fs0:" or not line:
            continue
        if line.startswith("reset"):
            return
        say(line[5:].replace('"', "") + "\r\n" if line.startswith("echo ") else line + ": ran\r\n")
        if hang_after_first_line:
            hang()


def main():
    state = os.environ["ZEL_FAKE_QEMU_DIR"]
    runs = os.path.join(state, "runs")
    number = 1
    if os.path.exists(runs):
        with open(runs) as handle:
            number += len(handle.readlines())
    with open(os.path.join(state, "plan")) as handle:
        plan = handle.read().splitlines()[number - 1].split()
    nvram, disk = drives(sys.argv)
    with open(nvram, "r+b") as handle:
        seen = handle.read(16)
        handle.seek(0)
        handle.write(b"FIRMWARE-RUN-%d" % number)
    with open(runs, "a") as handle:
        handle.write("run %d: nvram %s\n" % (number, seen.hex()))

    woken = threading.Event()
    monitor(sys.argv, woken)
    say(BANNER)
    if plan[0] == "kvm-fails" and "kvm" in sys.argv:
        say(KVM_FAILURE)
        hang()
    if plan[0] == "hang":
        hang()
    if plan[0] == "lost-wakeup":
        idle(woken.wait)
    if plan[0] == "slow":
        until = time.monotonic() + float(plan[1])
        while time.monotonic() < until:
            say(".")
            time.sleep(0.3)
        say("\r\n")
    shell(disk, plan[0] == "late-hang")


if __name__ == "__main__":
    main()
