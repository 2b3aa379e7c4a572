"""model_training and slow_detect of pavisane on 2,000 disks x 1,440 samples
against the same steps in plain pandas / scikit-learn / SciPy
(slow_disk_plain.py), timed and measured in one run.

    /usr/bin/python3 bench/bench_slow_disk.py [--latency-file CSV]

Times are the best of 2 runs after a warm-up run of the native side (the plain
model_training alone takes well over ten seconds). Peak memory is
tracemalloc's peak during one more run of each side: Python objects and NumPy
buffers, since NumPy reports its allocations to tracemalloc. The native radius
kernel's own scratch (a few arrays of rows x window width per window) comes
from malloc and is not traced. np.random is seeded alike before every run.
"""

import argparse
import math

import numpy as np
import pandas as pd

from common import WORK_DIR, best_times, peak_memory
import pavisane
import slow_disk_plain as plain
from fleet import service_times, write_service_times

N_DISKS, N_SAMPLES = 2_000, 1_440
# Rows that turn slow for the last third of the samples; 1999 is one of the
# file's last two rows, which the detection leaves out.
SLOW_ROWS = (11, 512, 1037, 1600, 1999)
SEED = 20240101

plain.move_every_handler(pavisane.switch_log_file, WORK_DIR / "slow_disk.log")


def seeded(*args):
    """Setup of one run: np.random seeded, the arguments with a fresh copy of
    the parameter set, the last one (slow_detect completes it in place)."""
    def setup():
        np.random.seed(SEED)
        return (*args[:-1], dict(args[-1]))
    return setup


def measure(runs):
    """Best of 2 per side after a native warm-up; then one traced run each."""
    setup, run = runs["native"]
    run(*setup())
    times, results = best_times(runs, repeat=2, warmup=0)
    peaks = tuple(peak_memory(*runs[name]) for name in ("native", "plain"))
    return times, results, peaks


def compare(data_path, param, suffix=""):
    lines = []

    times, radii, peaks = measure({
        "native": (seeded(data_path, param), pavisane.model_training),
        "plain": (seeded(data_path, param), plain.model_training),
    })
    same = math.isclose(radii["native"], radii["plain"], rel_tol=1e-9, abs_tol=0)
    print(f"  scan radius: native {radii['native']!r}, plain {radii['plain']!r}: "
          f"{'same' if same else 'DIFFERENT'} to 1e-9 relative", flush=True)
    lines.append(plain.comparison_line("model_training" + suffix, times["native"],
                                       times["plain"], ">= 10x", peaks))

    result = {name: str(WORK_DIR / f"{name}-result.txt") for name in ("native", "plain")}
    times, _, peaks = measure({
        "native": (seeded(data_path, result["native"], param), pavisane.slow_detect),
        "plain": (seeded(data_path, result["plain"], param), plain.slow_detect),
    })
    native_text, plain_text = (open(result[name]).read() for name in ("native", "plain"))
    found = native_text.splitlines()
    shown = ", ".join(line.split(": ", 1)[1] for line in found[1:]) or "no disk"
    print(f"  result file: {'same' if native_text == plain_text else 'DIFFERENT'} in both "
          f"({found[0]}: {shown})", flush=True)
    lines.append(plain.comparison_line("slow_detect" + suffix, times["native"],
                                       times["plain"], ">= 5x", peaks))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency-file", metavar="CSV",
                        help="also run the comparison on this disk sample file (e.g. /work/shared/"
                             "data/latency/perseus_cluster_B_2022-08-05_latency_per_minute.csv)")
    args = parser.parse_args()

    param = dict(pavisane.DEFAULT_PARAM)
    data_path = str(write_service_times(WORK_DIR / "service_times.csv", service_times(
        N_DISKS, N_SAMPLES, slow=SLOW_ROWS, seed=7)))
    print(f"{N_DISKS:,} disks x {N_SAMPLES:,} samples, slow rows "
          f"{', '.join(map(str, SLOW_ROWS))}", flush=True)
    lines = compare(data_path, param)

    if args.latency_file:
        disks, samples = pd.read_csv(args.latency_file, index_col=0, header=None,
                                     low_memory=False).shape
        real = dict(param, detect_points=min(param["detect_points"], samples))
        print(f"{args.latency_file}: {disks:,} disks x {samples:,} samples, "
              f"detect_points {real['detect_points']}", flush=True)
        lines += compare(args.latency_file, real, " (latency file)")

    print()
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
