"""fault_train of orlumet on 2,000 disks x 30 days against the same steps in
plain pandas / scikit-learn. Both sides are seeded alike before every run, so
they split the disks alike and fit the same forest.

    /usr/bin/python3 bench/bench_train.py [--smart-file CSV]
"""

import os
import pickle
import random
import stat
from pathlib import Path

import numpy as np
from sklearn.ensemble import RandomForestClassifier

from common import (FAULT, LOG, SN, WORK_DIR, arguments, best_times, completed_smart_file,
                    fresh_log, orlumet, plain_alerts, plain_feature_matrix, plain_latest,
                    plain_prepare, plain_read, real_file_lines, summary)
from fleet import smart_history, write_smart_csv

N_DISKS, N_DAYS = 2_000, 30
SEED = 20240101
MATRIX_LINE = "confusion_matrix [tn, fp, fn, tp]"


def plain_alert_result(alert_sn_list, non_alert_sn_list, test_bad_list, test_good_list):
    alert, non_alert = set(alert_sn_list), set(non_alert_sn_list)
    tp = len(alert & set(test_bad_list))
    fp = len(alert) - tp
    tn = len(non_alert & set(test_good_list))
    fn = len(non_alert) - tn
    LOG.info(MATRIX_LINE)
    LOG.info([tn, fp, fn, tp])
    LOG.info("*********** statistics based on test disks ************")

    def share(part, whole, message):
        if whole != 0:
            return part / whole
        LOG.info(message)
        return np.nan

    precision = 100 * share(tp, tp + fp,
                            "precision can not be calculated due to tp and fp are both zeroes! ")
    recall = 100 * share(tp, tp + fn,
                         "recall can not be calculated due to tp and fn are both zeroes! ")
    fpr = 100 * share(fp, fp + tn, "FPR can not be calculated due to fp and tn are both zeroes! ")
    f1 = share(2 * precision * recall, precision + recall,
               "F1 score can not be calculated due to precision + recall equal to zero! ") / 100
    accuracy = share(tp + tn, tp + tn + fp + fn,
                     "accuracy can not be calculated due to tp, tn, fp, fn are all zeroes! ")
    LOG.info("precision: %f%%", precision)
    LOG.info("recall: %f%%", recall)
    LOG.info("FPR: %f%%", fpr)
    LOG.info("f1 score: %f", f1)
    LOG.info("accuracy: %f", accuracy)
    if np.isnan(recall) or recall <= 60:
        LOG.warning("The model recall rate is too low for prediction!")
    if np.isnan(fpr) or fpr >= 0.5:
        LOG.warning("The model FPR is too high for prediction!")


def plain_train_predict(sn, data, raw_data, model_path, param):
    train_sn = random.sample(sn, int(len(sn) * param["train_data"]))
    test_sn = list(set(sn) - set(train_sn))
    LOG.info("train_sn %d", len(train_sn))
    LOG.info("test_sn %d", len(test_sn))
    train_data = data[data[SN].isin(train_sn)]
    test_data = data[data[SN].isin(test_sn)]
    LOG.info("train_data")
    LOG.info(train_data)
    LOG.info("test_data")
    LOG.info(test_data)

    model = RandomForestClassifier()
    model.fit(plain_feature_matrix(train_data), train_data[FAULT])
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    with os.fdopen(os.open(model_path, flags, stat.S_IWUSR | stat.S_IRUSR), "wb") as out:
        pickle.dump((model, raw_data, param), out)
    with open(model_path, "rb") as pkl_file:
        model, _, _ = pickle.load(pkl_file)

    alert_sn_list, _ = plain_alerts(model, plain_feature_matrix(test_data), test_data, param)
    LOG.info("alert_sn_list")
    LOG.info(alert_sn_list)
    test_good_sn = test_data.groupby(SN).filter(lambda x: (x[FAULT] == 0).all())[SN].unique()
    test_bad_sn = list(set(test_sn) - set(test_good_sn))
    LOG.info("test_good_sn %d", len(test_good_sn))
    LOG.info("test_bad_sn %d", len(test_bad_sn))
    plain_alert_result(alert_sn_list, list(set(test_sn) - set(alert_sn_list)), test_bad_sn,
                       test_good_sn)


def plain_fault_train(data_path, model_path, param):
    existed = os.path.exists(model_path)
    os.fdopen(os.open(model_path, os.O_WRONLY | os.O_CREAT, stat.S_IWUSR | stat.S_IRUSR),
              "wb").close()
    if not existed:
        os.remove(model_path)
    data = plain_read(data_path)
    LOG.info("raw data")
    LOG.info(data)
    raw_data = data.copy()
    data = plain_prepare(data, param)
    sn = list(data[SN].unique())
    data = plain_latest(data, param)
    LOG.info("after data preprocessing")
    LOG.info(data)
    plain_train_predict(sn, data, raw_data, model_path, param)


def logged_matrices(log_path):
    lines = log_path.read_text().splitlines()
    return [lines[i + 1].rsplit(": ", 1)[1] for i, line in enumerate(lines)
            if line.endswith(MATRIX_LINE)]


def compare(data_path):
    param = dict(orlumet.DEFAULT_PARAM)

    def seeded(*args):
        def setup():
            random.seed(SEED)
            np.random.seed(SEED)
            return args
        return setup

    log_path = fresh_log(Path(data_path).stem)
    times, _ = best_times({
        "native": (seeded(data_path, str(WORK_DIR / "native.pkl")), orlumet.fault_train),
        "plain": (seeded(data_path, str(WORK_DIR / "plain.pkl"), param), plain_fault_train),
    })
    # The contenders take turns, native first: even entries are the native runs.
    matrices = logged_matrices(log_path)
    native, plain = set(matrices[0::2]), set(matrices[1::2])
    if len(native | plain) == 1:
        print(f"  every run logged the confusion matrix {matrices[0]}", flush=True)
    else:
        print(f"  confusion matrices DIFFER: native {sorted(native)}, plain {sorted(plain)}",
              flush=True)
    return [("fault_train", ("native", times["native"]), ("plain", times["plain"]),
             times["plain"] / times["native"], ">= ~1x")]


def main():
    args = arguments(__doc__.splitlines()[0])
    data_path = write_smart_csv(WORK_DIR / "train.csv", smart_history(
        N_DISKS, N_DAYS, seed=4, incomplete=20, duplicates=20))
    print(f"training on {N_DISKS:,} disks x {N_DAYS} days", flush=True)
    lines = compare(str(data_path))
    if args.smart_file:
        lines += real_file_lines(compare(completed_smart_file(args.smart_file)))
    print()
    for line in lines:
        summary(*line)


if __name__ == "__main__":
    main()
