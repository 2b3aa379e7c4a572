"""Synthetic disk fleets for the demo, the tests and the benchmarks.

`smart_history` makes the daily SMART records of a fleet in the layout the
fault-prediction module reads: healthy disks whose counters stay flat, and
failing disks whose reallocated, pending and uncorrectable sector counts climb
during their last weeks until the day they fail. `service_times` makes the
per-disk service-time samples the slow-disk detection reads, with a few disks
that turn slow.
"""

import numpy as np
import pandas as pd

SN_COL = "disk_sn"
TIME_COL = "timestamp"
FAULT_COL = "fault"
SMART_IDS = (1, 5, 7, 187, 188, 193, 197, 198, 199)
SMART_COLS = [
    f"hddSmart.smart_{i}_{kind}" for i in SMART_IDS for kind in ("value", "raw_value")
]
FEATURE_COLS = [SN_COL, TIME_COL, FAULT_COL] + SMART_COLS

# Attributes whose raw counts grow before a failure: reallocated sectors (5),
# reported uncorrectable (187), pending (197) and offline uncorrectable (198).
_CLIMBING = (5, 187, 197, 198)


def smart_history(n_disks, n_days, failing_share=0.1, seed=0, start="2024-01-01",
                  incomplete=0, duplicates=0, serial_prefix="SN", fault_days=7):
    """Daily SMART records of `n_disks` disks over `n_days` days.

    A share `failing_share` of the disks fails: its climbing counters start to
    rise 5 to 15 days before the last day, and its last `fault_days` records
    carry fault 1.
    `incomplete` records get one empty SMART field and `duplicates` records
    are repeated with other readings on the same day. Rows come out in random
    order, with "timestamp" as "%Y-%m-%d" text.
    """
    rng = np.random.default_rng(seed)
    days = pd.date_range(start, periods=n_days, freq="D")
    n_rows = n_disks * n_days
    width = len(str(max(n_disks - 1, 1)))
    serials = np.array([f"{serial_prefix}{i:0{width}d}" for i in range(n_disks)], dtype=object)
    disk = np.repeat(np.arange(n_disks), n_days)
    day = np.tile(np.arange(n_days), n_disks)

    failing = rng.random(n_disks) < failing_share
    onset = n_days - 1 - rng.integers(5, 16, n_disks)
    since_onset = np.maximum(day - onset[disk], 0) * failing[disk]

    table = {
        SN_COL: serials[disk],
        TIME_COL: days[day].strftime("%Y-%m-%d").to_numpy(dtype=object),
        FAULT_COL: (failing[disk] & (day >= n_days - fault_days)).astype(np.int64),
    }
    base_power_on = rng.integers(1_000, 40_000, n_disks)
    for attr in SMART_IDS:
        value = np.full(n_rows, 100.0) - rng.integers(0, 3, n_rows)
        raw = np.zeros(n_rows)
        if attr in _CLIMBING:
            rate = rng.uniform(1.0, 8.0, n_disks)[disk]
            raw = np.floor(since_onset * rate + rng.poisson(0.02, n_rows))
            value = np.maximum(value - since_onset * 2.0, 1.0)
        elif attr == 193:
            raw = np.floor(base_power_on[disk] / 10 + day * rng.uniform(1, 20, n_disks)[disk])
        elif attr == 1:
            raw = rng.integers(0, 200_000_000, n_rows).astype(float)
        elif attr == 7:
            raw = rng.integers(0, 4_000_000_000, n_rows).astype(float)
        elif attr == 199:
            raw = np.floor(rng.poisson(0.01, n_rows) * day / max(n_days, 1))
        table[f"hddSmart.smart_{attr}_value"] = value
        table[f"hddSmart.smart_{attr}_raw_value"] = raw
    frame = pd.DataFrame(table)

    if incomplete:
        rows = rng.choice(n_rows, size=min(incomplete, n_rows), replace=False)
        cols = rng.choice(SMART_COLS, size=len(rows))
        for r, c in zip(rows, cols):
            frame.at[r, c] = np.nan
    if duplicates:
        rows = rng.choice(n_rows, size=min(duplicates, n_rows), replace=False)
        extra = frame.iloc[rows].copy()
        extra[SMART_COLS] = extra[SMART_COLS] + rng.integers(1, 5, (len(rows), len(SMART_COLS)))
        frame = pd.concat([frame, extra], ignore_index=True)
    order = rng.permutation(len(frame))
    return frame.iloc[order].reset_index(drop=True)


def failing_serials(frame):
    """Serials of the disks that carry a fault record."""
    return sorted(frame.loc[frame[FAULT_COL] == 1, SN_COL].unique())


def write_smart_csv(path, frame):
    frame.to_csv(path, index=False)
    return path


def service_times(n_disks, n_samples, slow=(), seed=0, slow_from=None, factor=8.0,
                  prefix="disk"):
    """Per-disk service-time samples: one row per disk, identifier first.

    Healthy disks draw around a shared, slowly wandering level; the disks at
    the row positions in `slow` run `factor` times slower from sample
    `slow_from` on (by default the last third).
    """
    rng = np.random.default_rng(seed)
    level = 5.0 + np.cumsum(rng.normal(0, 0.02, n_samples))
    samples = level + rng.normal(0, 0.3, (n_disks, n_samples))
    start = n_samples * 2 // 3 if slow_from is None else slow_from
    for row in slow:
        samples[row, start:] *= factor
    samples = np.round(np.abs(samples), 4)
    ids = [f"{prefix}{i:04d}" for i in range(n_disks)]
    return pd.DataFrame(samples, index=ids)


def write_service_times(path, frame):
    frame.to_csv(path, header=False)
    return path
