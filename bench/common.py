"""What the benchmark scripts share: the import path, a private log file, the
timing and memory helpers, the summary lines, and the steps of the plain
pandas / scikit-learn formulation that more than one script times.

Every script imports this module first; it puts the built `orlumet` module
(from $HDD_BUILD_DIR/python, default build/python), examples/ and
tests/python/ on sys.path and moves the module's log to a temporary file so
that a benchmark never fills /var/log/calderwyn.log.
"""

import argparse
import atexit
import gc
import logging
import os
import sys
import tempfile
import time
import tracemalloc
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = Path(os.environ.get("HDD_BUILD_DIR", ROOT / "build"))
for _path in (ROOT / "tests" / "python", ROOT / "examples", BUILD_DIR / "python"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import orlumet  # noqa: E402
from plain_features import plain_feature_generation  # noqa: E402

# pandas 1.5 announces a change of grouped apply on every plain run; the plain
# formulation already copes with both behaviours.
warnings.filterwarnings("ignore", message="Not prepending group keys", category=FutureWarning)

SN, TIME, FAULT = orlumet.SN_COL_NAME, orlumet.TIME_COL_NAME, orlumet.FAULT_COL_NAME
FEATURE_COL = list(orlumet.FEATURE_COL)
FEATURE_SMART_COL = list(orlumet.FEATURE_SMART_COL)

_work = tempfile.TemporaryDirectory(prefix="orlumet-bench-")
atexit.register(_work.cleanup)
WORK_DIR = Path(_work.name)

# The plain formulations log through the module's own logger, so both sides
# write the same lines to the same file.
LOG = logging.getLogger("calderwyn")


def fresh_log(name="bench"):
    """Moves the module's log to a new file in the work directory; returns its path."""
    path = WORK_DIR / f"{name}.log"
    orlumet.switch_log_file(str(path))
    return path


fresh_log()


def arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--smart-file", metavar="CSV",
                        help="also run the comparison on this SMART sample file "
                             "(e.g. /work/shared/data/smart/smart_st4000dm000_2018q3.csv)")
    return parser.parse_args()


def completed_smart_file(path):
    """A copy of a SMART sample file in the work directory in which every column
    of the module that the file leaves empty on all rows is set to 0, so that
    its records survive preparation; other empty fields stay empty."""
    table = pd.read_csv(path, low_memory=False)
    empty = [c for c in FEATURE_COL if c in table and table[c].isna().all()]
    table[empty] = 0
    out = WORK_DIR / ("completed-" + Path(path).name)
    table.to_csv(out, index=False)
    print(f"{path}: {len(table):,} records, {table[SN].nunique():,} disks; "
          f"{len(empty)} columns empty on every row set to 0")
    return str(out)


# ---------------------------------------------------------------- measuring

def best_times(contenders, repeat=3, warmup=1):
    """Times each contender `warmup + repeat` times and keeps the best of the
    last `repeat` runs. The contenders take turns within each round, so a slow
    patch of the machine hits them alike; the warm-up round absorbs the first
    touch of fresh memory, which is very slow on this VM.

    `contenders` maps a name to (setup, run): setup() builds the run's
    arguments outside the clock (a fresh copy of a table the run changes,
    seeding), run(*args) is timed. Returns ({name: best seconds},
    {name: result of its last run}).
    """
    times = {name: [] for name in contenders}
    results = {}
    for round_no in range(warmup + repeat):
        for name, (setup, run) in contenders.items():
            args = setup()
            results.pop(name, None)
            gc.collect()
            start = time.perf_counter()
            result = run(*args)
            elapsed = time.perf_counter() - start
            if round_no >= warmup:
                times[name].append(elapsed)
            if round_no == warmup + repeat - 1:
                results[name] = result
            del result, args
    return {name: min(t) for name, t in times.items()}, results


def peak_memory(setup, run):
    """Peak of the memory allocated during one run, as tracemalloc sees it:
    Python objects and NumPy buffers (NumPy reports its allocations to
    tracemalloc), not memory that native code takes from malloc directly."""
    args = setup()
    gc.collect()
    tracemalloc.start()
    try:
        run(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def seconds(t):
    decimals = 3 if t < 1 else 2 if t < 10 else 1 if t < 100 else 0
    return f"{t:.{decimals}f} s"


def megabytes(n):
    return f"{n / 2**20:,.0f} MB"


def summary(name, first, second, ratio, target):
    """One line per ratio: `first` and `second` are (label, seconds)."""
    shown = f"{ratio:.0f}" if ratio >= 10 else f"{ratio:.2f}"
    print(f"{name}: {first[0]} {seconds(first[1])}, {second[0]} {seconds(second[1])}, "
          f"ratio {shown}x (target {target})", flush=True)


def real_file_lines(lines):
    """Summary lines of a run on a real SMART file: a sanity check, as the
    targets are set for the synthetic fleets of the given sizes."""
    return [(name + " (real file)", first, second, ratio, "none, sanity check")
            for name, first, second, ratio, _ in lines]


# ------------------------------------------------------ plain formulation steps

def plain_data_process(data, col):
    """data_process written as the pandas calls themselves."""
    data.dropna(axis=0, subset=col, inplace=True)
    data[TIME] = pd.to_datetime(data[TIME], format="%Y-%m-%d")
    for c in set(col) - {SN, TIME}:
        data[c] = data[c].astype(float)
    data = data.drop_duplicates(subset=[SN, TIME])
    return data.sort_values(by=[SN, TIME], ascending=(True, True))


def plain_read(path):
    return pd.read_csv(path, low_memory=False)[FEATURE_COL]


def plain_prepare(data, param):
    data = plain_data_process(data, FEATURE_COL)
    return plain_feature_generation(data, FEATURE_SMART_COL, param)


def plain_latest(data, param):
    return data.groupby(SN).tail(param["data_tail"])


def plain_feature_matrix(data):
    return data[list(set(data.columns) - {SN, TIME, FAULT})].sort_index(axis=1)


def plain_alerts(model, x_data, data, param):
    """Rounded forest predictions, then the disks with at least
    `alert_threshold` rows predicted as failing, and those with fewer."""
    y_predict = np.rint(model.predict(x_data))
    counts = data.iloc[np.where(y_predict == 1)[0]][SN].value_counts()
    alert, non_alert = [], []
    for serial, count in counts.to_dict().items():
        (alert if count >= param["alert_threshold"] else non_alert).append(serial)
    return alert, non_alert
