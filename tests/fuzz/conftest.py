"""Set-up of the robustness suite: the built modules on the import path, their
log lines sent to os.devnull, and the hypothesis profiles.

HDD_BUILD_DIR names the build directory (default: build/ in the repository);
HDD_FUZZ_PROFILE selects the profile: "ci" (default, bounded) or "long".
"""

import atexit
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("HDD_BUILD_DIR", ROOT / "build"))
MODULE_DIR = BUILD_DIR / "python"
EXAMPLES_DIR = ROOT / "examples"
FUZZ_DIR = Path(__file__).resolve().parent

for path in (MODULE_DIR, EXAMPLES_DIR, FUZZ_DIR):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

# Both modules are imported here, so that the logger holds the handlers of
# both before the switches below.
import orlumet  # noqa: E402
import pavisane  # noqa: E402,F401

# Each import attached one handler to the shared logger; a switch replaces the
# oldest, so one switch per handler sends every line to os.devnull.
for _ in range(len(logging.getLogger("calderwyn").handlers)):
    orlumet.switch_log_file(os.devnull)

# No example database, and hypothesis' other caches (the character tables of
# text strategies) in a directory of this run only: a run leaves nothing.
_HOME = tempfile.mkdtemp(prefix="hdd-fuzz-")
atexit.register(shutil.rmtree, _HOME, ignore_errors=True)
set_hypothesis_home_dir(_HOME)

_COMMON = dict(
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)
settings.register_profile("ci", max_examples=50, **_COMMON)
settings.register_profile("long", max_examples=2000, **_COMMON)
settings.load_profile(os.environ.get("HDD_FUZZ_PROFILE", "ci"))


def python_env():
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(MODULE_DIR), str(EXAMPLES_DIR), str(FUZZ_DIR)]
        + ([environment["PYTHONPATH"]] if environment.get("PYTHONPATH") else []))
    return environment


def run_isolated(code, cwd=None, timeout=300):
    """Runs `code` in a fresh interpreter, its log lines sent to os.devnull,
    and returns the completed process; a crash there fails only the caller.
    Raises subprocess.TimeoutExpired when it runs longer than `timeout`."""
    prelude = ("import logging, os, orlumet, pavisane\n"
               "for _ in range(len(logging.getLogger('calderwyn').handlers)):\n"
               "    orlumet.switch_log_file(os.devnull)\n")
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], cwd=cwd,
                          env=python_env(), capture_output=True, text=True, timeout=timeout)
