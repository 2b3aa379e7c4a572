"""The robustness suite (tests/fuzz) run in a child interpreter, so that a
crash or a hang in native code fails this test with the child's output
instead of ending the test run. HDD_FUZZ_PROFILE selects its profile
("ci", bounded, unless set)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.long("the bounded robustness suite (tests/fuzz) in a child interpreter")
def test_fuzz_suite_passes_in_a_child_interpreter():
    env = dict(os.environ)
    env.setdefault("HDD_BUILD_DIR", str(ROOT / "build"))
    env.setdefault("HDD_FUZZ_PROFILE", "ci")
    bounded = env["HDD_FUZZ_PROFILE"] == "ci"
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:logging",
             # a hung test prints every thread's stack before the time-out ends it
             "-o", "faulthandler_timeout=300", "tests/fuzz"],
            cwd=ROOT, env=env, capture_output=True, text=True,
            timeout=900 if bounded else None)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"fuzz suite still running after {expired.timeout} s:\n"
                             f"{expired.stdout}\n{expired.stderr}") from None

    output = f"{proc.stdout}\n{proc.stderr}"
    assert proc.returncode != 5, f"the fuzz suite collected no tests:\n{output}"
    assert proc.returncode >= 0, f"the fuzz suite died of signal {-proc.returncode}:\n{output}"
    assert proc.returncode == 0, f"the fuzz suite failed ({proc.returncode}):\n{output}"
