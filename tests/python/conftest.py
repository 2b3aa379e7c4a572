"""Shared fixtures: the built modules on the import path, log files read back,
and fresh interpreters for what must not leak between tests."""

import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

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

# Both modules are imported up front, orlumet first, so that the logger holds
# their handlers in the same order whichever tests a run selects.
import orlumet  # noqa: E402,F401
import pavisane  # noqa: E402,F401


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
def log(tmp_path, orlumet):
    """The logger as a process that imported one module has it, its one
    handler switched to a fresh file for this test; the handlers are put back
    afterwards."""
    logger = logging.getLogger("calderwyn")
    saved = list(logger.handlers)
    logger.handlers = saved[:1]
    path = tmp_path / "test.log"
    orlumet.switch_log_file(str(path))
    yield LogFile(path)
    for handler in logger.handlers:
        if handler not in saved:
            handler.close()
    logger.handlers = saved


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
