"""Shared fixtures: the built modules on the import path, tests run against
either module, log files read back, and fresh interpreters (some with a
private /var/log) for what must not leak between tests."""

import copy
import importlib
import json
import logging
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pandas
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("HDD_BUILD_DIR", ROOT / "build"))
MODULE_DIR = BUILD_DIR / "python"
EXAMPLES_DIR = ROOT / "examples"
TESTS_DIR = Path(__file__).resolve().parent

for path in (MODULE_DIR, EXAMPLES_DIR, TESTS_DIR):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

DEFAULT_LOG = "/var/log/calderwyn.log"
MODULES = ["orlumet", "pavisane"]

# Both modules are imported up front, orlumet first, so that the logger holds
# their handlers in the same order whichever tests a run selects.
for _name in MODULES:
    importlib.import_module(_name)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long(what): a test that runs for minutes; `what` tells what it does")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """Names a long test on the terminal as it starts, so that a row of dots
    that stalls says what it waits for."""
    marker = item.get_closest_marker("long")
    reporter = item.config.pluginmanager.get_plugin("terminalreporter")
    if marker is not None and reporter is not None:
        # after a row of dots, which the reporter does not end itself
        if getattr(reporter._tw, "width_of_current_line", 0):
            reporter._tw.line()
        reporter.write_line(f"[long test] {item.nodeid}: {marker.args[0]}")


def per_module(table, id_of=None):
    """The rows of a table keyed by module name, as parameter sets that start
    with the name; `id_of(*row)` names a row (after the module's name)."""
    return [pytest.param(name, *row, id=None if id_of is None else f"{name}-{id_of(*row)}")
            for name, rows in table.items() for row in rows]


class LogFile:
    """A log file the module logger was switched to; `lines()` reads it back."""

    def __init__(self, path):
        self.path = Path(path)

    def text(self):
        for handler in logging.getLogger("calderwyn").handlers:
            handler.flush()
        return self.path.read_text() if self.path.exists() else ""

    def lines(self):
        return self.text().splitlines()

    def messages(self):
        """The message part of every record ("LEVEL: message"), multi-line
        messages kept whole."""
        out = []
        for line in self.lines():
            head, sep, rest = line.partition("] - ")
            if sep and head[:4].isdigit():
                out.append(rest)
            elif out:
                out[-1] += "\n" + line
        return out


@pytest.fixture
def orlumet():
    import orlumet as module
    return module


@pytest.fixture
def pavisane():
    import pavisane as module
    return module


@pytest.fixture
def module(name):
    """The module named by the test's `name` parameter, for tests that run
    against both."""
    return importlib.import_module(name)


def switched_log(switch, path):
    """The logger as a process that imported one module has it, its one
    handler switched to `path` by the module's own switch; the handlers are
    put back afterwards."""
    logger = logging.getLogger("calderwyn")
    saved = list(logger.handlers)
    logger.handlers = saved[:1]
    switch(str(path))
    yield LogFile(path)
    for handler in logger.handlers:
        if handler not in saved:
            handler.close()
    logger.handlers = saved


@pytest.fixture
def log(tmp_path, orlumet):
    yield from switched_log(orlumet.switch_log_file, tmp_path / "test.log")


class RecordCapture(logging.Handler):
    """Keeps every record as it was when written: a table or list passed as
    the message is copied, since the operations go on to change what they
    have logged."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        kept = copy.copy(record)
        if isinstance(record.msg, (list, dict)) or hasattr(record.msg, "copy"):
            kept.msg = copy.deepcopy(record.msg)
        self.records.append(kept)


@pytest.fixture
def records(log):
    """The records the module logger writes during the test, besides `log`."""
    handler = RecordCapture()
    logger = logging.getLogger("calderwyn")
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


@pytest.fixture
def pv_log(tmp_path, pavisane):
    """As `log`, switched through the slow-disk module, with the records kept
    as `.records` too."""
    for switched in switched_log(pavisane.switch_log_file, tmp_path / "pavisane.log"):
        handler = RecordCapture()
        switched.records = handler.records
        logger = logging.getLogger("calderwyn")
        logger.addHandler(handler)
        yield switched
        logger.removeHandler(handler)


@pytest.fixture
def spy_read_csv(monkeypatch):
    """The positional arguments of every pandas.read_csv call of the test;
    the calls still read."""
    calls = []
    original = pandas.read_csv

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(pandas, "read_csv", spy)
    return calls


def python_env(env=None):
    """The environment of a fresh interpreter that can import the modules."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(MODULE_DIR), str(EXAMPLES_DIR), str(TESTS_DIR)]
        + ([environment["PYTHONPATH"]] if environment.get("PYTHONPATH") else []))
    environment.update(env or {})
    return environment


def start_python(code, env=None):
    """Starts `code` in a fresh interpreter; the caller waits for it."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=python_env(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_python(code, env=None, check=True, timeout=600):
    """Runs `code` in a fresh interpreter with the modules importable and
    returns the completed process (stdout and stderr as text)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=python_env(env),
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python


def _private_mounts_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return probe.returncode == 0


needs_private_mounts = pytest.mark.skipif(
    not _private_mounts_available(),
    reason="needs root and private mount namespaces (unshare --mount)")


def run_with_private_var_log(tmp_path, code, default_log_blocked=False, small_fs=None):
    """Runs `code` in a fresh interpreter inside a private mount namespace
    whose /var/log is an empty tmpfs, so that the default log is neither the
    host's nor left behind; with `default_log_blocked` a directory stands where
    the default log file should be; `small_fs` names a directory that a
    64 KiB tmpfs is mounted on, seen by `code` alone. Returns what `code`
    printed, read as JSON."""
    script = tmp_path / "scenario.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(EXAMPLES_DIR)]))
    shell = ("mount -t tmpfs tmpfs /var/log && "
             + (f"mkdir {DEFAULT_LOG} && " if default_log_blocked else "")
             + (f"mount -t tmpfs -o size=64k tmpfs '{small_fs}' && " if small_fs else "")
             + 'exec "$0" "$1"')
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                           sys.executable, str(script)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


# --- output paths another user may have prepared ----------------------------------

OTHER_UID = 65534          # a user that is neither the caller nor the directory's
SHARED_DIR_UID = 65533     # the owner of the shared directory the links sit in

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files away")

# (link owner, mode of the directory the link sits in, the link stands for a
# directory of the output path rather than the file, the link is followed)
PLANTED_LINKS = [
    pytest.param("other", 0o1777, False, False, id="other user's link in a sticky shared dir"),
    pytest.param("other", 0o1777, True, False, id="other user's directory link on the way"),
    pytest.param("caller", 0o1777, False, True, id="caller's link in a sticky shared dir"),
    pytest.param("dir owner", 0o1777, False, True, id="dir owner's link in a sticky shared dir"),
    pytest.param("other", 0o0777, False, True, id="other user's link, dir not sticky"),
    pytest.param("other", 0o1775, False, True, id="other user's link, dir not world-writable"),
]


class PlantedLink:
    """A link in a shared directory leading to another user's file (0640,
    owned by OTHER_UID) elsewhere; `path` is the output path to pass."""

    def __init__(self, tmp_path, owner, dir_mode, through_directory, name):
        home = tmp_path / "home"
        home.mkdir()
        self.victim = home / name
        self.victim.write_bytes(b"another user's own file\n")
        os.chown(self.victim, OTHER_UID, OTHER_UID)
        os.chmod(self.victim, 0o640)
        shared = tmp_path / "shared"
        shared.mkdir()
        os.chown(shared, SHARED_DIR_UID, SHARED_DIR_UID)
        os.chmod(shared, dir_mode)
        if through_directory:
            self.link = shared / "home"
            self.link.symlink_to(home)
            self.path = str(self.link / name)
        else:
            self.link = shared / name
            self.link.symlink_to(self.victim)
            self.path = str(self.link)
        uid = {"other": OTHER_UID, "dir owner": SHARED_DIR_UID, "caller": os.geteuid()}[owner]
        os.lchown(self.link, uid, uid)

    def assert_untouched(self):
        assert self.link.is_symlink()
        assert self.victim.read_bytes() == b"another user's own file\n"
        assert sorted(os.listdir(self.victim.parent)) == [self.victim.name]
        assert os.listdir(self.link.parent) == [self.link.name]

    def assert_replaced(self):
        """The victim was replaced in place: the link still leads to it, and it
        kept its bits and owner; its new content is returned."""
        assert self.link.is_symlink()
        status = os.lstat(self.victim)
        assert stat.S_ISREG(status.st_mode)
        assert (stat.S_IMODE(status.st_mode), status.st_uid) == (0o640, OTHER_UID)
        assert sorted(os.listdir(self.victim.parent)) == [self.victim.name]
        assert os.listdir(self.link.parent) == [self.link.name]
        return self.victim.read_bytes()


@pytest.fixture
def planted_link(tmp_path):
    return lambda owner, dir_mode, through_directory, name: PlantedLink(
        tmp_path, owner, dir_mode, through_directory, name)


# What may stand at an output path and is never to be opened or replaced.
SPECIAL_NODES = ["FIFO", "character device", "socket", "directory"]


def make_special_node(kind, path):
    """Creates a `kind` node at `path`; returns its file type bits."""
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "character device":
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(str(path))
    else:
        os.mkdir(path)
    return stat.S_IFMT(os.lstat(path).st_mode)


@pytest.fixture
def no_hang():
    """Ends a test that blocks (say, in opening a FIFO) instead of letting it
    hang the run."""
    def expire(signum, frame):
        raise AssertionError("the call blocked")  # not an OSError the test may expect
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)
