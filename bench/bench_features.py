"""data_process and feature_generation of orlumet against the same work done
in plain pandas, on 20,000 disks x 30 days (600,000 records).

    /usr/bin/python3 bench/bench_features.py [--smart-file CSV]
"""

import numpy as np

from common import (FEATURE_COL, FEATURE_SMART_COL, SN, TIME, FAULT, arguments, best_times,
                    completed_smart_file, megabytes, orlumet, peak_memory,
                    plain_data_process, plain_feature_generation, plain_read,
                    real_file_lines, summary)
from fleet import smart_history

N_DISKS, N_DAYS = 20_000, 30


def same_features(a, b):
    """Same columns, rows and labels, values within the agreement the tests ask for."""
    if list(a.columns) != list(b.columns) or not a.index.equals(b.index):
        return False
    values = [c for c in a.columns if c not in (SN, TIME, FAULT)]
    return bool(np.allclose(a[values].to_numpy(), b[values].to_numpy(),
                            rtol=1e-12, atol=1e-9, equal_nan=True))


def same_table(a, b):
    return a.index.equals(b.index) and a.equals(b)


def compare(raw, label, memory):
    """`raw`: a SMART table as read, cut to the module's 21 columns."""
    param = dict(orlumet.DEFAULT_PARAM)
    prepared = plain_data_process(raw.copy(), FEATURE_COL)
    print(f"{label}: {len(raw):,} records as read, {len(prepared):,} prepared, "
          f"{prepared[SN].nunique():,} disks", flush=True)

    steps = {
        "data_process": {
            "native": (lambda: (raw.copy(), FEATURE_COL), orlumet.data_process),
            "pandas": (lambda: (raw.copy(), FEATURE_COL), plain_data_process),
        },
        "feature_generation": {
            "native": (lambda: (prepared.copy(), FEATURE_SMART_COL, param),
                       orlumet.feature_generation),
            "plain": (lambda: (prepared.copy(), FEATURE_SMART_COL, param),
                      plain_feature_generation),
        },
    }
    targets = {"data_process": ">= ~1x", "feature_generation": ">= 100x"}
    agreement = {"data_process": same_table, "feature_generation": same_features}
    lines = []
    for step, contenders in steps.items():
        native, other = list(contenders)
        times, results = best_times(contenders)
        agree = agreement[step](results[native], results[other])
        print(f"  {step}: results {'agree' if agree else 'DIFFER'}", flush=True)
        if memory:
            peaks = {name: peak_memory(*c) for name, c in contenders.items()}
            print(f"  {step}: peak memory native {megabytes(peaks[native])}, "
                  f"{other} {megabytes(peaks[other])}", flush=True)
        lines.append((step, (native, times[native]), (other, times[other]),
                      times[other] / times[native], targets[step]))
    return lines


def main():
    args = arguments(__doc__.splitlines()[0])
    raw = smart_history(N_DISKS, N_DAYS, seed=1)[FEATURE_COL]
    lines = compare(raw, "synthetic", memory=True)
    print("  (peak memory: tracemalloc's peak during one call; it counts Python objects and\n"
          "   NumPy buffers, which NumPy reports to tracemalloc, but not the native kernel's\n"
          "   own index vectors)")
    if args.smart_file:
        lines += real_file_lines(compare(plain_read(completed_smart_file(args.smart_file)),
                                         "real file", memory=False))
    print()
    for line in lines:
        summary(*line)


if __name__ == "__main__":
    main()
