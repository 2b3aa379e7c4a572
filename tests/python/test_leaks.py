"""Repeated calls keep the process's memory flat and the arguments' reference
counts unchanged."""

import pytest

from conftest import start_python

pytestmark = pytest.mark.long("1100 calls of an operation in a child interpreter, "
                              "watching its memory and reference counts")

# Each entry: set-up code run once, then the call repeated; `args` are the
# objects whose reference counts must come back unchanged.
CASES = {
    "fault_predict": (
        """
        fleet.write_smart_csv("train.csv", fleet.smart_history(30, 20, failing_share=0.3, seed=1))
        fleet.write_smart_csv("new.csv", fleet.smart_history(8, 20, failing_share=0.5, seed=2))
        orlumet.fault_train("train.csv", "model.pkl")
        args = ["new.csv", "model.pkl"]
        """,
        "orlumet.fault_predict(*args)",
    ),
    "feature_generation": (
        """
        table = orlumet.data_process(fleet.smart_history(20, 15, seed=3, incomplete=5),
                                     orlumet.FEATURE_COL)
        param = dict(orlumet.DEFAULT_PARAM)
        args = [table, orlumet.FEATURE_SMART_COL, param]
        """,
        "orlumet.feature_generation(table.copy(), args[1], param)",
    ),
    "train_swhc": (
        """
        window = np.random.default_rng(4).normal(5, 1, (300, 5))
        window[7, 2] = np.nan
        args = [window, 1.0]
        """,
        "pavisane.train_swhc(window, 1.0)",
    ),
    "slow_detect": (
        """
        fleet.write_service_times("lat.csv", fleet.service_times(20, 150, slow=(3,), seed=5))
        param = dict(pavisane.DEFAULT_PARAM)
        args = ["lat.csv", "result.txt", param]
        """,
        "pavisane.slow_detect(*args)",
    ),
}

DRIVER = """
import os, sys, gc, tempfile
import numpy as np
import fleet, orlumet, pavisane
os.chdir(tempfile.mkdtemp())
orlumet.switch_log_file(os.devnull)
pavisane.switch_log_file(os.devnull)

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

{setup}
def call():
    {call}

for _ in range(100):
    call()
gc.collect()
counts = [sys.getrefcount(a) for a in args]
before = rss_mb()
for _ in range(1000):
    call()
gc.collect()
after = rss_mb()
assert [sys.getrefcount(a) for a in args] == counts, "reference counts changed"
print(f"growth {{after - before:.2f}} MB")
assert after - before < 5, f"resident memory grew by {{after - before:.1f}} MB"
"""


@pytest.fixture(scope="module")
def leak_runs():
    """All cases start at once, each in an interpreter of its own; a test
    waits for its case."""
    runs = {}
    for name, (setup, call) in CASES.items():
        code = DRIVER.format(setup="\n".join(line.strip() for line in setup.strip().splitlines()),
                             call=call)
        runs[name] = start_python(code)
    yield runs
    for proc in runs.values():
        proc.kill()


@pytest.mark.parametrize("name", sorted(CASES))
def test_thousand_calls_leak_nothing(leak_runs, name):
    out, err = leak_runs[name].communicate(timeout=1200)
    assert leak_runs[name].returncode == 0, f"{out}\n{err}"
