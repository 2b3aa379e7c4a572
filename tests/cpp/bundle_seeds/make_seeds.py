"""Writes the seed bundles of the model-file check: bundles made as the
training operations make them (a default forest fitted on a feature table
with the sorted feature names, the raw table as read_csv gives it, the
parameter set), small enough to keep in the tree.

    /usr/bin/python3 tests/cpp/bundle_seeds/make_seeds.py OUT_DIR TAG

TAG names the library set (debian12, debian11); run it once per set.
"""

import io
import os
import pickle
import sys

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

SMART = [f"hddSmart.smart_{i}_{kind}" for i in (1, 5, 7, 187, 188, 193, 197, 198, 199)
         for kind in ("value", "raw_value")]
COLUMNS = ["disk_sn", "timestamp", "fault"] + SMART
PARAM = {"is_diff_feature": True, "is_diff_roll_sum_feature": True, "alert_threshold": 3,
         "long_period": 14, "train_data": 0.8, "data_tail": 20,
         "log_file": "/var/log/calderwyn.log"}
rng = np.random.RandomState(5)


def raw_table(disks, days, serials="text", floats=False, empty_field=True, rows=None):
    """A SMART sample file's records as read_csv reads them, cut to the 21 columns."""
    lines = [",".join(COLUMNS)]
    for d in range(disks):
        for t in range(days):
            serial = f"SN{d}" if serials == "text" else str(7000 + d)
            failing = d % 2 and t == days - 1
            fault = ("1.0" if failing else "0.0") if floats else ("1" if failing else "0")
            values = [f"{rng.randint(0, 200)}.5" if floats else str(rng.randint(0, 200))
                      for _ in SMART]
            if empty_field and d == 0 and t == 0:
                values[3] = ""
            lines.append(",".join([serial, f"2024-01-{t + 1:02d}", fault] + values))
    if rows == 0:
        lines = lines[:1]
    text = "\n".join(lines) + "\n"
    return pd.read_csv(io.StringIO(text), low_memory=False)[COLUMNS]


def forest(n_features, n_classes, rows=6):
    """RandomForestClassifier() fitted on 18, 36 or 54 feature columns, by name."""
    names = []
    for column in SMART:
        names.append(column)
        if n_features >= 36:
            names.append(column + "_diff")
        if n_features >= 54:
            names.append(column + "_cur_diff")
    x = pd.DataFrame(rng.rand(rows, len(names)), columns=names).sort_index(axis=1)
    y = pd.Series([float(i % n_classes) for i in range(rows)], name="fault")
    return RandomForestClassifier().fit(x, y)


def main():
    out, tag = sys.argv[1], sys.argv[2]
    merged = pd.concat([raw_table(2, 2), raw_table(2, 2, serials="numbers")])
    bundles = {
        "text-serials": (forest(54, 2), raw_table(3, 3), PARAM),
        "update": (forest(36, 2), merged.reset_index(drop=True).copy(),
                   dict(PARAM, note=["kept", 1, (2.5, None)], nested={"a": {"b": [True]}})),
        "floats": (forest(18, 3), raw_table(2, 3, floats=True, empty_field=False), PARAM),
        "no-rows": (forest(54, 1), raw_table(2, 2, rows=0), {}),
    }
    for name, bundle in bundles.items():
        with open(os.path.join(out, f"{tag}-{name}.pkl"), "wb") as f:
            pickle.dump(bundle, f)


if __name__ == "__main__":
    main()
