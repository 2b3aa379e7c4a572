"""train_predict: the split of the disks, the forest fitted on the training
disks, the model file written and read back, and the evaluation of the copy
read back on the test disks."""

import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

OUT_OF_RANGE = "param train_data key out of range!"


def param(**changes):
    base = {"is_diff_feature": True, "is_diff_roll_sum_feature": True, "alert_threshold": 3,
            "long_period": 14, "train_data": 0.8, "data_tail": 20,
            "log_file": "/var/log/calderwyn.log"}
    base.update(changes)
    return base


def fleet_table(serials, rows=3, faults=None):
    """A cut, prepared-like table: `rows` records per disk, feature columns out
    of name order. `faults` maps a serial to its per-row fault values."""
    faults = faults or {}
    parts = []
    for k, sn in enumerate(serials):
        fault = faults.get(sn, [0.0] * rows)
        parts.append(pd.DataFrame({
            "disk_sn": sn,
            "timestamp": pd.date_range("2024-01-01", periods=rows),
            "fault": np.asarray(fault, dtype=float),
            "z_feature": np.asarray(fault, dtype=float) * 100 + k % 3,
            "a_feature": np.arange(rows, dtype=float) + k,
            "m_feature": np.asarray(fault, dtype=float) * 7,
        }))
    table = pd.concat(parts) if parts else pd.DataFrame(
        columns=["disk_sn", "timestamp", "fault", "z_feature", "a_feature", "m_feature"])
    # labels as a real cut table has them: neither 0..n-1 nor ascending
    table.index = np.arange(len(table))[::-1] * 3 + 11
    return table


def record_table(columns, index):
    """A raw table of the record columns a SMART file gives, from `columns`
    where it names them, empty fields elsewhere."""
    import orlumet
    return pd.DataFrame({name: columns.get(name, np.nan) for name in orlumet.FEATURE_COL},
                        index=index)


def as_read(table):
    """The raw table the training operations store: the record columns, dates
    as text."""
    return record_table({"disk_sn": table["disk_sn"], "fault": table["fault"],
                         "timestamp": table["timestamp"].astype(str)}, table.index)


def serials(n):
    return [f"D{i:03d}" for i in range(n)]


def messages(records):
    return [r.msg for r in records]


def texts(records):
    return [r.msg for r in records if isinstance(r.msg, str)]


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


@pytest.mark.parametrize("n, share, n_train, n_test", [
    (10, 0.8, 8, 2),
    (5, 0.5, 2, 3),
    (100, 0.29, 28, 72),
])
def test_split_counts(orlumet, records, tmp_path, n, share, n_train, n_test):
    sn = serials(n)
    data = fleet_table(sn, rows=2)

    orlumet.train_predict(sn, data, as_read(data), str(tmp_path / "m.pkl"), param(train_data=share))

    assert (records[0].msg, records[0].args) == ("train_sn %d", (n_train,))
    assert (records[1].msg, records[1].args) == ("test_sn %d", (n_test,))
    train_table, test_table = records[3].msg, records[5].msg
    train_disks = set(train_table["disk_sn"])
    test_disks = set(test_table["disk_sn"])
    assert len(train_disks) == n_train and len(test_disks) == n_test
    assert train_disks | test_disks == set(sn) and not train_disks & test_disks


@pytest.mark.parametrize("sn, share, counts", [
    (["only"], 0.8, (0, 1)),
    ([], 0.8, (0, 0)),
    (["A", "A"], 0.5, (1, 0)),       # a repeated serial leaves no test disk
    (["A", "B", "C"], 0.3, (0, 3)),
])
def test_an_empty_side_is_refused_before_anything_is_trained(orlumet, records, tmp_path,
                                                             monkeypatch, sn, share, counts):
    fitted = []
    monkeypatch.setattr(RandomForestClassifier, "fit",
                        lambda self, *a, **k: fitted.append(self))
    path = tmp_path / "m.pkl"
    data = fleet_table(sorted(set(sn)), rows=2)

    with pytest.raises(Exception) as info:
        orlumet.train_predict(sn, data, as_read(data), str(path), param(train_data=share))

    assert type(info.value) is Exception
    assert str(info.value) == OUT_OF_RANGE
    assert [(r.levelname, r.msg, r.args) for r in records] == [
        ("INFO", "train_sn %d", (counts[0],)), ("INFO", "test_sn %d", (counts[1],))]
    assert fitted == []
    assert os.listdir(tmp_path) == ["test.log"]


def test_log_sequence_tables_and_evaluation(orlumet, records, tmp_path):
    sn = serials(10)
    data = fleet_table(sn, rows=4, faults={"D002": [0, 0, 1, 1], "D007": [0, 1, 1, 1]})

    orlumet.train_predict(sn, data, as_read(data), str(tmp_path / "m.pkl"), param())

    msgs = messages(records)
    assert msgs[:3] == ["train_sn %d", "test_sn %d", "train_data"]
    assert msgs[4] == "test_data"
    assert msgs[6] == "alert_sn_list"
    assert msgs[8:11] == ["test_good_sn %d", "test_bad_sn %d",
                          "confusion_matrix [tn, fp, fn, tp]"]
    assert all(r.levelname == "INFO" for r in records[:11])
    assert len(records) >= 19

    train_table, test_table = msgs[3], msgs[5]
    train_sn = set(train_table["disk_sn"])
    test_sn = set(test_table["disk_sn"])
    # every column, the rows in the order and under the labels of the table
    pd.testing.assert_frame_equal(train_table, data[data["disk_sn"].isin(train_sn)])
    pd.testing.assert_frame_equal(test_table, data[data["disk_sn"].isin(test_sn)])
    assert type(msgs[7]) is list and set(msgs[7]) <= test_sn
    bad = {"D002", "D007"} & test_sn
    assert records[8].args == (len(test_sn) - len(bad),)
    assert records[9].args == (len(bad),)
    # the evaluation covers the test disks: tn + fp + fn + tp
    assert sum(msgs[11]) == len(test_sn)


def test_forest_is_fitted_on_sorted_feature_columns_of_the_training_disks(
        orlumet, records, tmp_path, monkeypatch):
    fits = []
    original_fit = RandomForestClassifier.fit

    def fit(self, x, y, *args, **kwargs):
        fits.append((self, x, y))
        return original_fit(self, x, y, *args, **kwargs)

    monkeypatch.setattr(RandomForestClassifier, "fit", fit)
    sn = serials(10)
    data = fleet_table(sn, rows=3, faults={"D004": [0, 1, 1]})

    orlumet.train_predict(sn, data, as_read(data), str(tmp_path / "m.pkl"), param())

    (forest, x, y), = fits
    # a forest with every setting at the library's defaults
    assert forest.get_params() == RandomForestClassifier().get_params()
    assert list(x.columns) == ["a_feature", "m_feature", "z_feature"]
    train_rows = data[data["disk_sn"].isin(set(records[3].msg["disk_sn"]))]
    pd.testing.assert_frame_equal(x, train_rows[["a_feature", "m_feature", "z_feature"]])
    pd.testing.assert_series_equal(y, train_rows["fault"])


def test_the_classifier_evaluated_is_the_one_read_back(orlumet, records, tmp_path, monkeypatch):
    made, used = [], []

    def factory():
        forest = RandomForestClassifier()
        made.append(forest)
        return forest

    original_predict = orlumet.predict

    def spy(x_data, model):
        used.append((x_data, model))
        return original_predict(x_data, model)

    monkeypatch.setattr(orlumet, "RandomForestClassifier", factory)
    monkeypatch.setattr(orlumet, "predict", spy)
    sn = serials(10)
    data = fleet_table(sn, rows=3, faults={"D001": [0, 1, 1], "D008": [1, 1, 1]})
    path = tmp_path / "m.pkl"

    orlumet.train_predict(sn, data, as_read(data), str(path), param())

    (fitted,), ((x_test, evaluated),) = made, used
    assert evaluated is not fitted
    assert type(evaluated) is RandomForestClassifier
    stored = load(path)[0]
    assert [t.tree_.node_count for t in evaluated.estimators_] == \
        [t.tree_.node_count for t in stored.estimators_] == \
        [t.tree_.node_count for t in fitted.estimators_]
    np.testing.assert_array_equal(evaluated.predict_proba(x_test), fitted.predict_proba(x_test))
    # the test matrix: the test disks' rows, in their order, columns by name
    test_rows = records[5].msg
    pd.testing.assert_frame_equal(x_test, test_rows[["a_feature", "m_feature", "z_feature"]])


def test_evaluation_inputs(orlumet, records, tmp_path, monkeypatch):
    """Which test disks are alerted, not alerted, bad and good: decided by the
    rows of the cut table, with predictions tied to rows by position."""
    sn = ["A", "B", "C", "D", "E", "F", "G", "H"]
    faults = {
        "A": [0, 0, 1, 1, 1],
        "D": [0, 0, 0, 1, 1],      # bad
        "E": [0, 0, 0, 0, 0],      # good, one row predicted failing
        "F": [0, 0, 2, 0, 0],      # a fault value of 2 makes a disk bad as well
        "G": [0, 0, 0, 0, 0],      # good, nothing predicted
        "H": [0, 0, 0, 0, 0],      # good, two rows predicted failing
    }
    data = fleet_table(sn, rows=5, faults=faults)
    positive = {"D": [1, 2, 3], "E": [4], "H": [0, 3], "F": []}
    monkeypatch.setattr(orlumet, "sample", lambda population, k: ["A", "B", "C"][:k])
    original_predict = orlumet.predict

    def predict(x_data, model):
        record = original_predict(x_data, model)
        disks = data.loc[x_data.index, "disk_sn"].tolist()
        y = np.zeros(len(x_data))
        seen = {}
        for pos, disk in enumerate(disks):
            row = seen.get(disk, 0)
            seen[disk] = row + 1
            if row in positive.get(disk, []):
                y[pos] = 1.0
        record["y_predict"] = y
        return record

    calls = []
    monkeypatch.setattr(orlumet, "predict", predict)
    monkeypatch.setattr(orlumet, "get_alert_result", lambda *args: calls.append(args))

    orlumet.train_predict(sn, data, as_read(data), str(tmp_path / "m.pkl"), param(train_data=0.4))

    (alert, non_alert, bad, good), = calls
    assert list(alert) == ["D"]
    assert sorted(non_alert) == ["E", "F", "G", "H"]
    assert sorted(bad) == ["D", "F"]
    assert list(good) == ["E", "G", "H"]          # in order of first appearance
    by_msg = {r.msg: r.args for r in records if isinstance(r.msg, str)}
    assert by_msg["test_good_sn %d"] == (3,)
    assert by_msg["test_bad_sn %d"] == (2,)
    assert records[7].msg == ["D"]


def test_param_is_passed_to_the_alert_decision_and_stored(orlumet, records, tmp_path,
                                                          monkeypatch):
    seen = []
    original = orlumet.get_disk_alert_disk

    def spy(result, df, p):
        seen.append(p)
        return original(result, df, p)

    monkeypatch.setattr(orlumet, "get_disk_alert_disk", spy)
    sn = serials(6)
    data = fleet_table(sn, rows=3, faults={"D003": [1, 1, 1]})
    given = param(train_data=0.5, alert_threshold=1, extra_key=[1, "two"])
    raw = record_table({"disk_sn": ["x", None], "timestamp": ["2024-01-01", "bad date"]},
                       index=[7, 3])
    path = tmp_path / "m.pkl"

    orlumet.train_predict(sn, data, raw, str(path), given)

    assert seen == [given] and seen[0] is given
    bundle = load(path)
    assert type(bundle) is tuple and len(bundle) == 3
    assert type(bundle[0]) is RandomForestClassifier
    pd.testing.assert_frame_equal(bundle[1], raw)
    assert bundle[2] == given


def test_a_raw_table_of_other_columns_is_not_stored(orlumet, records, tmp_path):
    # a model file holds the record columns only; the old model stays
    sn = serials(5)
    data = fleet_table(sn, rows=2)
    path = tmp_path / "m.pkl"
    path.write_bytes(b"old model")

    with pytest.raises(pickle.UnpicklingError, match="the raw table's columns are not the 21 record columns"):
        orlumet.train_predict(sn, data, as_read(data).drop(columns="fault"), str(path), param())

    assert path.read_bytes() == b"old model"
    assert sorted(os.listdir(tmp_path)) == ["m.pkl", "test.log"]


def test_a_new_model_file_has_mode_0600(orlumet, records, tmp_path):
    sn = serials(5)
    data = fleet_table(sn, rows=2)
    path = tmp_path / "m.pkl"
    old_mask = os.umask(0o022)
    try:
        orlumet.train_predict(sn, data, as_read(data), str(path), param())
    finally:
        os.umask(old_mask)

    assert os.stat(path).st_mode & 0o7777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["m.pkl", "test.log"]


def test_an_existing_file_is_replaced_and_keeps_its_mode_and_owner(orlumet, records, tmp_path):
    path = tmp_path / "m.pkl"
    path.write_bytes(os.urandom(3 << 20))       # longer than the new bundle
    os.chmod(path, 0o640)
    as_root = os.geteuid() == 0
    if as_root:
        os.chown(path, 4321, 4322)
    sn = serials(5)
    data = fleet_table(sn, rows=2)

    orlumet.train_predict(sn, data, as_read(data), str(path), param())

    st = os.stat(path)
    assert st.st_mode & 0o7777 == 0o640
    if as_root:
        assert (st.st_uid, st.st_gid) == (4321, 4322)
    with open(path, "rb") as f:
        bundle = pickle.load(f)
        assert f.read() == b""                   # nothing of the old content follows
    assert len(bundle) == 3
    assert sorted(os.listdir(tmp_path)) == ["m.pkl", "test.log"]


@pytest.mark.parametrize("existing", [True, False])
def test_a_failing_dump_leaves_the_old_file_and_no_temporary_file(orlumet, records, tmp_path,
                                                                  existing):
    path = tmp_path / "m.pkl"
    old = pickle.dumps(("old", "bundle", {}))
    if existing:
        path.write_bytes(old)
        os.chmod(path, 0o644)
    listing = sorted(os.listdir(tmp_path))
    sn = serials(5)
    data = fleet_table(sn, rows=2)

    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        orlumet.train_predict(sn, data, as_read(data), str(path), param(callback=lambda: None))

    assert sorted(os.listdir(tmp_path)) == listing
    if existing:
        assert path.read_bytes() == old
        assert os.stat(path).st_mode & 0o7777 == 0o644
    # the failure comes after training and before the evaluation
    assert "alert_sn_list" not in texts(records)
    assert "test_data" in texts(records)


def test_model_file_in_a_missing_directory_fails_after_training(orlumet, records, tmp_path):
    sn = serials(5)
    data = fleet_table(sn, rows=2)

    with pytest.raises(OSError):
        orlumet.train_predict(sn, data, as_read(data), str(tmp_path / "none" / "m.pkl"), param())

    assert "test_data" in texts(records)
    assert not (tmp_path / "none").exists()
