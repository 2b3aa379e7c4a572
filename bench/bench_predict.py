"""fault_predict of orlumet on 20,000 disks x 30 days against the same steps in
plain pandas / scikit-learn, and against the floor: reading the file plus the
forest's predict on the same rows; and the share of fault_predict that the
native model-file check takes, on a model from 8,000 disks x 30 days.

    /usr/bin/python3 bench/bench_predict.py [--smart-file CSV]
"""

import os
import pickle
import subprocess

import pandas as pd

from common import (BUILD_DIR, LOG, SN, WORK_DIR, arguments, best_times, completed_smart_file,
                    orlumet, plain_alerts, plain_feature_matrix, plain_latest, plain_prepare,
                    plain_read, real_file_lines, seconds, summary)
from fleet import smart_history, write_smart_csv

N_DISKS, N_DAYS = 20_000, 30
TRAIN_DISKS = 300
CHECK_DISKS = 8_000
# The check alone, timed by the fuzz driver's timing mode (a C++ test target,
# built with the same flags as the module's kernels).
CHECK_TIMER = BUILD_DIR / "tests" / "cpp" / "bundle_check_fuzz"


def plain_fault_predict(data_path, model_path):
    with open(model_path, "rb") as pkl_file:
        model, _, param = pickle.load(pkl_file)
    test_data = plain_read(data_path)
    LOG.info("raw test data")
    LOG.info(test_data)
    test_data = plain_prepare(test_data, param)
    LOG.info("after data preprocessing")
    LOG.info(test_data)
    test_sn = list(test_data[SN].unique())
    test_data = plain_latest(test_data, param)
    LOG.info(test_data)
    LOG.info("test_sn %d", len(test_sn))
    alert_sn_list, _ = plain_alerts(model, plain_feature_matrix(test_data), test_data, param)
    LOG.info("alert_sn_list")
    LOG.info(alert_sn_list)
    return alert_sn_list


def feature_rows(data_path, param):
    """The cut rows' feature matrix, as fault_predict hands it to the forest."""
    data = orlumet.data_process(plain_read(data_path), orlumet.FEATURE_COL)
    data = orlumet.feature_generation(data, orlumet.FEATURE_SMART_COL, param)
    return plain_feature_matrix(plain_latest(data, param))


def compare(data_path, model_path):
    with open(model_path, "rb") as pkl_file:
        model, _, param = pickle.load(pkl_file)
    x_test = feature_rows(data_path, param)
    print(f"predicting {len(x_test):,} rows x {x_test.shape[1]} features", flush=True)

    def floor():
        pd.read_csv(data_path, low_memory=False)
        return model.predict(x_test)

    def paths():
        return data_path, model_path

    times, results = best_times({
        "native": (paths, orlumet.fault_predict),
        "plain": (paths, plain_fault_predict),
        "floor": (tuple, floor),
    })
    native, plain = results["native"], results["plain"]
    print(f"  alerted disks: native {len(native):,}, plain {len(plain):,}, "
          f"same disks: {'yes' if set(native) == set(plain) else 'NO'}", flush=True)
    return [
        ("fault_predict", ("native", times["native"]), ("plain", times["plain"]),
         times["plain"] / times["native"], ">= 5x"),
        ("fault_predict vs floor", ("native", times["native"]),
         ("floor", times["floor"]), times["native"] / times["floor"], "native/floor <= 1.5x"),
    ]


def check_share():
    """The model-file check's share of fault_predict: a model trained on
    8,000 disks x 30 days, predicting on another fleet of that size."""
    if not CHECK_TIMER.exists():
        print(f"model-file check: not measured, {CHECK_TIMER} is not built", flush=True)
        return
    train = write_smart_csv(WORK_DIR / "check-train.csv", smart_history(CHECK_DISKS, N_DAYS, seed=4))
    model = str(WORK_DIR / "check-model.pkl")
    orlumet.fault_train(str(train), model)
    test = write_smart_csv(WORK_DIR / "check-test.csv", smart_history(
        CHECK_DISKS, N_DAYS, seed=5, start="2024-02-01", incomplete=80, duplicates=80))
    times, _ = best_times({"fault_predict": (lambda: (str(test), model), orlumet.fault_predict)})
    out = subprocess.run([str(CHECK_TIMER), "--time", model], capture_output=True, text=True,
                         check=True).stdout.split()
    check, whole = float(out[1]), times["fault_predict"]
    print(f"model-file check: check {seconds(check)}, fault_predict {seconds(whole)}, "
          f"share {100 * check / whole:.1f}% (target < 10%; model file "
          f"{os.path.getsize(model) / 2**20:.0f} MB, {out[3]})", flush=True)


def main():
    args = arguments(__doc__.splitlines()[0])
    train_path = write_smart_csv(WORK_DIR / "train.csv", smart_history(TRAIN_DISKS, N_DAYS, seed=2))
    model_path = str(WORK_DIR / "model.pkl")
    orlumet.fault_train(str(train_path), model_path)
    test_path = write_smart_csv(WORK_DIR / "test.csv", smart_history(
        N_DISKS, N_DAYS, seed=3, start="2024-02-01", incomplete=200, duplicates=200))
    print(f"model trained on {TRAIN_DISKS} disks x {N_DAYS} days; predicting on "
          f"{N_DISKS:,} disks x {N_DAYS} days", flush=True)
    lines = compare(str(test_path), model_path)
    if args.smart_file:
        real_path = completed_smart_file(args.smart_file)
        real_model = str(WORK_DIR / "real-model.pkl")
        orlumet.fault_train(real_path, real_model)
        print("model trained on the same file", flush=True)
        lines += real_file_lines(compare(real_path, real_model))
    print()
    for line in lines:
        summary(*line)
    check_share()


if __name__ == "__main__":
    main()
