"""scripts/setup.sh waits while another apt or dpkg run holds a package lock,
says so, and goes on once the lock is released.

The script runs with stand-ins for dpkg-query (every package missing) and
apt-get (records its arguments) ahead on PATH, so it takes its install path
and installs nothing; the lock is a real one, held by a child process."""

import os
import re
import stat
import subprocess
import sys
import threading

import pytest

from conftest import ROOT

SETUP = ROOT / "scripts" / "setup.sh"

# Holds an exclusive POSIX lock on the file until its stdin closes, which
# happens when the test lets go or ends in any way; the alarm is a last
# resort, so that the lock is never left held.
HOLDER = """
import fcntl, signal, sys
signal.alarm(300)
with open(sys.argv[1], "r+") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
"""


def stand_ins(directory, calls):
    directory.mkdir()
    for name, body in {"dpkg-query": "exit 1", "apt-get": f'echo "$*" >>"{calls}"'}.items():
        path = directory / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.mark.skipif(os.geteuid() != 0, reason="setup.sh installs only as root")
@pytest.mark.parametrize("lock", [
    "/var/lib/dpkg/lock-frontend",
    # apt-get update does not wait for this one itself
    "/var/lib/apt/lists/lock",
])
def test_setup_waits_for_a_held_package_lock_then_installs(tmp_path, lock):
    if not os.path.exists(lock):
        pytest.skip(f"no {lock} on this machine")
    calls = tmp_path / "apt-get.calls"
    stand_ins(tmp_path / "bin", calls)
    env = dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")

    holder = subprocess.Popen([sys.executable, "-c", HOLDER, lock], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        setup = subprocess.Popen([str(SETUP)], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        guard = threading.Timer(120, setup.kill)
        guard.start()
        try:
            before = []
            for line in setup.stdout:
                before.append(line)
                if line.startswith("waiting for"):
                    break
            # waiting, and apt-get not run while the lock is held
            assert re.fullmatch(rf"waiting for {lock}, held by process {holder.pid} \(\S+\),"
                                r" for up to 10 minutes\n", before[-1]), "".join(before)
            assert before[0].startswith("installing: g++ cmake make ")
            assert not calls.exists()

            holder.stdin.close()
            holder.wait(timeout=60)
            rest = setup.stdout.read()
            assert setup.wait() == 0, "".join(before) + rest
        finally:
            guard.cancel()
            setup.kill()
            setup.wait()
    finally:
        holder.kill()
        holder.wait()

    assert calls.read_text().splitlines() == [
        "-q -o DPkg::Lock::Timeout=600 update",
        "-q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "
        + before[0][len("installing: "):].strip(),
    ]
