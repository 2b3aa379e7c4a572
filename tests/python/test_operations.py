"""fault_train, fault_update and fault_predict end to end: the output probe,
what goes into the model file, merging on update, the stored parameter set
governing prediction, and seeded runs repeating exactly."""

import json
import os
import pickle
import random
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

from fleet import FEATURE_COLS, failing_serials, smart_history, write_smart_csv

SMART5 = "hddSmart.smart_5_raw_value"
NOT_SET = "param %s key not set, use default param"


@pytest.fixture
def seeded():
    random.seed(1234)
    np.random.seed(1234)


def is_text(msg, text):
    return isinstance(msg, str) and msg == text


def without_defaults(records):
    """The messages, without the parameter check's warnings for missing keys."""
    return [r.msg for r in records if not is_text(r.msg, NOT_SET)]


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def read(path):
    return pd.read_csv(path, low_memory=False)[FEATURE_COLS]


def csv(path, frame):
    write_smart_csv(path, frame)
    return str(path)


@pytest.fixture
def fleet_csv(tmp_path):
    return csv(tmp_path / "fleet.csv", smart_history(12, 30, failing_share=0.3, seed=0))


@pytest.fixture
def capture_train_predict(orlumet, monkeypatch):
    """Records the arguments of every train_predict call and lets it run."""
    calls = []
    original = orlumet.train_predict

    def spy(sn, data, raw_data, model_path, param):
        calls.append(dict(sn=sn, data=data, raw_data=raw_data, model_path=model_path,
                          param=param))
        return original(sn, data, raw_data, model_path, param)

    monkeypatch.setattr(orlumet, "train_predict", spy)
    return calls


# --- the output probe ---------------------------------------------------------

def unwritable(tmp_path, kind):
    if kind == "missing directory":
        return str(tmp_path / "missing" / "model.pkl")
    if kind == "directory at the path":
        (tmp_path / "dir.pkl").mkdir()
        return str(tmp_path / "dir.pkl")
    (tmp_path / "plain").write_text("a file, not a directory")
    return str(tmp_path / "plain" / "model.pkl")


@pytest.mark.parametrize("kind", ["missing directory", "directory at the path",
                                  "below a regular file"])
@pytest.mark.parametrize("operation", ["fault_train", "fault_update"])
def test_unwritable_output_fails_before_reading_or_logging(orlumet, records, tmp_path,
                                                           fleet_csv, spy_read_csv, kind,
                                                           operation):
    out = unwritable(tmp_path, kind)
    listing = sorted(os.listdir(tmp_path))

    with pytest.raises(OSError):
        if operation == "fault_train":
            orlumet.fault_train(fleet_csv, out)
        else:
            orlumet.fault_update(fleet_csv, str(tmp_path / "old.pkl"), out)

    assert spy_read_csv == []
    assert records == []
    assert sorted(os.listdir(tmp_path)) == listing


def failing_input(tmp_path, kind):
    frame = smart_history(6, 10, failing_share=0.3, seed=1)
    if kind == "no fault column":
        frame = frame.drop(columns=["fault"])
    elif kind == "one disk":
        frame = frame[frame["disk_sn"] == frame["disk_sn"].iloc[0]]
    elif kind == "day-first dates":
        frame["timestamp"] = pd.to_datetime(frame["timestamp"]).dt.strftime("%d/%m/%Y")
    return csv(tmp_path / "input.csv", frame)


@pytest.mark.parametrize("kind", ["no fault column", "one disk", "day-first dates"])
@pytest.mark.parametrize("existing", [False, True])
def test_a_failing_training_leaves_the_output_path_as_it_was(orlumet, log, tmp_path, kind,
                                                             existing):
    data = failing_input(tmp_path, kind)
    out = tmp_path / "model.pkl"
    if existing:
        out.write_bytes(b"previous model content")
        os.chmod(out, 0o640)
    listing = sorted(os.listdir(tmp_path))

    with pytest.raises(Exception):
        orlumet.fault_train(data, str(out))

    assert sorted(os.listdir(tmp_path)) == listing
    if existing:
        assert out.read_bytes() == b"previous model content"
        assert os.stat(out).st_mode & 0o7777 == 0o640
    else:
        assert not out.exists()


@pytest.mark.parametrize("long_period", [True, 2 ** 63], ids=["boolean", "past 64 bits"])
def test_a_long_period_pandas_refuses_ends_the_training_with_its_error(orlumet, log, tmp_path,
                                                                       fleet_csv, long_period):
    # both pass the parameter check; the rolling sum refuses them
    with pytest.raises(Exception) as expected:
        pd.Series([1.0, 2.0]).rolling(long_period, min_periods=0).sum()
    out = tmp_path / "model.pkl"

    with pytest.raises(type(expected.value)) as raised:
        orlumet.fault_train(fleet_csv, str(out), {"long_period": long_period})

    assert str(raised.value) == str(expected.value)
    assert not out.exists()


# --- fault_train ------------------------------------------------------------------

@pytest.mark.parametrize("given", [None, {"data_tail": 15, "operator_note": ["kept", 1]}])
def test_fault_train_bundle_and_log_lines(orlumet, records, tmp_path, given):
    frame = smart_history(12, 30, failing_share=0.3, seed=0, incomplete=3, duplicates=3)
    frame["site"] = "rack-7"                                # a column the module ignores
    frame = frame[["site"] + FEATURE_COLS[::-1]]            # columns in another order
    data = csv(tmp_path / "fleet.csv", frame)
    out = tmp_path / "model.pkl"

    if given is None:
        orlumet.fault_train(data, str(out))
    else:
        orlumet.fault_train(data, str(out), given)

    bundle = load(out)
    assert type(bundle) is tuple and len(bundle) == 3
    forest, raw, stored = bundle
    assert type(forest) is RandomForestClassifier
    # the raw table as read: 21 columns in order, incomplete and duplicate
    # records and text dates kept, labels by file position
    expected_raw = read(data)
    pd.testing.assert_frame_equal(raw, expected_raw)
    assert list(raw.columns) == orlumet.FEATURE_COL
    assert raw["timestamp"].dtype == object and isinstance(raw["timestamp"].iloc[0], str)
    assert raw.isna().any(axis=1).sum() == 3
    assert raw.duplicated(["disk_sn", "timestamp"]).sum() == 3
    assert len(raw) == 12 * 30 + 3
    if given is None:
        assert stored == orlumet.DEFAULT_PARAM
    else:
        assert stored == given                  # completed by the check, extra key kept
        assert stored["operator_note"] == ["kept", 1] and stored["data_tail"] == 15

    msgs = without_defaults(records)
    assert msgs[0] == "raw data"
    pd.testing.assert_frame_equal(msgs[1], expected_raw)
    assert msgs[2] == "after data preprocessing"
    tail = stored["data_tail"]
    cut = msgs[3]
    assert len(cut) == 12 * tail and len(cut.columns) == 57
    assert cut.groupby("disk_sn").size().max() == tail
    assert msgs[4:6] == ["train_sn %d", "test_sn %d"]
    warned = [r.msg for r in records if r.levelname != "INFO"]
    assert set(warned) <= {NOT_SET, "The model recall rate is too low for prediction!",
                           "The model FPR is too high for prediction!"}


def test_disk_list_and_cut_to_the_latest_records(orlumet, records, tmp_path, monkeypatch):
    frame = smart_history(4, 30, failing_share=0, seed=2, serial_prefix="D")
    short = frame["disk_sn"] == "D3"
    keep = ~short | (frame["timestamp"] >= "2024-01-26")    # D3 keeps 5 records
    frame = frame[keep]
    data = csv(tmp_path / "fleet.csv", frame)
    calls = []
    monkeypatch.setattr(orlumet, "train_predict", lambda *args: calls.append(args))
    param = {"data_tail": 20}

    orlumet.fault_train(data, str(tmp_path / "m.pkl"), param)

    (sn, cut, raw, model_path, passed), = calls
    assert sn == ["D0", "D1", "D2", "D3"]
    assert len(cut) == 65
    assert cut.groupby("disk_sn").size().to_dict() == {"D0": 20, "D1": 20, "D2": 20, "D3": 5}
    first_kept = cut.groupby("disk_sn")["timestamp"].min()
    assert (first_kept[["D0", "D1", "D2"]] == pd.Timestamp("2024-01-11")).all()
    assert cut["disk_sn"].is_monotonic_increasing
    assert passed is param and model_path == str(tmp_path / "m.pkl")
    pd.testing.assert_frame_equal(raw, read(data))
    logged = [r.msg for r in records]
    at = [is_text(m, "after data preprocessing") for m in logged].index(True)
    assert len(logged[at + 1]) == 65


def test_failures_before_the_latest_records_make_a_good_test_disk(orlumet, records, tmp_path,
                                                                  monkeypatch):
    frame = smart_history(12, 30, failing_share=0.3, seed=0)
    assert failing_serials(frame) == ["SN01", "SN02", "SN03", "SN11"]
    early = (frame["disk_sn"] == "SN05") & (frame["timestamp"] <= "2024-01-05")
    frame.loc[early, "fault"] = 1                           # long before its last 10 days
    data = csv(tmp_path / "fleet.csv", frame)
    held_out = ("SN05", "SN01")
    monkeypatch.setattr(orlumet, "sample",
                        lambda sn, k: [s for s in sn if s not in held_out][:k])
    calls = []
    monkeypatch.setattr(orlumet, "get_alert_result", lambda *args: calls.append(args))

    orlumet.fault_train(data, str(tmp_path / "m.pkl"), {"data_tail": 10})

    (alert, non_alert, bad, good), = calls
    # test disks: SN05, SN01 and SN11, the one candidate that did not fit
    assert set(alert) | set(non_alert) == {"SN01", "SN05", "SN11"}
    assert list(good) == ["SN05"]
    assert sorted(bad) == ["SN01", "SN11"]


# --- fault_update -----------------------------------------------------------------

def history(n_disks, n_days, start, seed):
    return smart_history(n_disks, n_days, failing_share=0.3, seed=seed, start=start)


def test_update_merges_new_records_first(orlumet, records, tmp_path, capture_train_predict):
    base = history(8, 20, "2024-01-01", seed=4)
    new = history(8, 5, "2024-01-21", seed=5)
    stored_row = base[(base["disk_sn"] == "SN0") & (base["timestamp"] == "2024-01-20")]
    replaced = stored_row.copy()
    replaced[SMART5] = 777.0                                # a complete, newer reading
    stored_row1 = base[(base["disk_sn"] == "SN1") & (base["timestamp"] == "2024-01-20")]
    broken = stored_row1.copy()
    broken[SMART5] = 888.0
    broken["hddSmart.smart_1_value"] = np.nan               # incomplete: loses
    new = pd.concat([new.iloc[:7], replaced, new.iloc[7:20], broken, new.iloc[20:]])
    t = csv(tmp_path / "t.csv", base)
    u = csv(tmp_path / "u.csv", new)
    m0, m1 = tmp_path / "m0.pkl", tmp_path / "m1.pkl"
    orlumet.fault_train(t, str(m0))
    del records[:]

    orlumet.fault_update(u, str(m0), str(m1))

    merged = pd.concat([read(u), read(t)]).reset_index(drop=True)
    raw = load(m1)[1]
    pd.testing.assert_frame_equal(raw, merged)
    assert raw.index.equals(pd.RangeIndex(len(read(u)) + len(read(t))))
    pd.testing.assert_frame_equal(load(m0)[1], read(t))      # the old model file is only read

    trained = capture_train_predict[-1]["data"]
    day = pd.Timestamp("2024-01-20")
    at = trained[(trained["timestamp"] == day)].set_index("disk_sn")[SMART5]
    assert at["SN0"] == 777.0
    assert at["SN1"] == stored_row1[SMART5].iloc[0]
    pd.testing.assert_frame_equal(capture_train_predict[-1]["raw_data"], merged)

    msgs = without_defaults(records)
    assert msgs[0] == "old raw data"
    pd.testing.assert_frame_equal(msgs[1], read(t))
    assert msgs[2] == "new raw data"
    pd.testing.assert_frame_equal(msgs[3], merged)
    assert msgs[4] == "after data preprocessing"
    pd.testing.assert_frame_equal(msgs[5], trained)
    assert msgs[6] == "train_sn %d"


def test_two_updates_keep_the_newest_records_first(orlumet, log, tmp_path):
    t = csv(tmp_path / "t.csv", history(6, 10, "2024-01-01", seed=6))
    u1 = csv(tmp_path / "u1.csv", history(6, 4, "2024-01-11", seed=7))
    u2 = csv(tmp_path / "u2.csv", history(6, 3, "2024-01-15", seed=8))
    m = [str(tmp_path / f"m{i}.pkl") for i in range(3)]

    orlumet.fault_train(t, m[0])
    orlumet.fault_update(u1, m[0], m[1])
    orlumet.fault_update(u2, m[1], m[2])

    raw = load(m[2])[1]
    pd.testing.assert_frame_equal(
        raw, pd.concat([read(u2), read(u1), read(t)]).reset_index(drop=True))
    assert raw.index.tolist() == list(range(len(raw)))


def test_update_in_place_replaces_the_model_only_when_it_succeeds(orlumet, log, tmp_path):
    t = csv(tmp_path / "t.csv", history(6, 10, "2024-01-01", seed=6))
    u = csv(tmp_path / "u.csv", history(6, 4, "2024-01-11", seed=7))
    broken = csv(tmp_path / "broken.csv",
                 history(6, 4, "2024-01-11", seed=7).drop(columns=[SMART5]))
    model = tmp_path / "model.pkl"
    orlumet.fault_train(t, str(model))
    before = model.read_bytes()

    with pytest.raises(KeyError):
        orlumet.fault_update(broken, str(model), str(model))
    assert model.read_bytes() == before

    orlumet.fault_update(u, str(model), str(model))
    pd.testing.assert_frame_equal(load(model)[1],
                                  pd.concat([read(u), read(t)]).reset_index(drop=True))
    assert sorted(os.listdir(tmp_path)) == ["broken.csv", "model.pkl", "t.csv", "test.log",
                                            "u.csv"]


def test_update_without_param_uses_the_defaults_not_the_stored_set(orlumet, log, tmp_path,
                                                                   capture_train_predict):
    t = csv(tmp_path / "t.csv", history(6, 20, "2024-01-01", seed=6))
    u = csv(tmp_path / "u.csv", history(6, 10, "2024-01-21", seed=7))
    orlumet.fault_train(t, str(tmp_path / "m0.pkl"), {"data_tail": 10})
    assert load(tmp_path / "m0.pkl")[2]["data_tail"] == 10

    orlumet.fault_update(u, str(tmp_path / "m0.pkl"), str(tmp_path / "m1.pkl"))

    assert capture_train_predict[-1]["param"] is orlumet.DEFAULT_PARAM
    assert capture_train_predict[-1]["data"].groupby("disk_sn").size().max() == 20
    assert load(tmp_path / "m1.pkl")[2] == orlumet.DEFAULT_PARAM


# --- fault_predict ----------------------------------------------------------------

def predict_frame():
    """SN0: 6 of its latest 10 records high; SN1: 4 of its latest 10 high and
    10 high records before them; SN2: none."""
    frame = smart_history(3, 30, failing_share=0, seed=9)
    day = (pd.to_datetime(frame["timestamp"]) - pd.Timestamp("2024-01-01")).dt.days
    high = (((frame["disk_sn"] == "SN0") & (day >= 24))
            | ((frame["disk_sn"] == "SN1") & ((day < 10) | (day >= 26))))
    frame.loc[high, SMART5] = 1000.0
    return frame


@pytest.mark.parametrize("stored, n_features", [
    ({"alert_threshold": 5, "data_tail": 10}, 54),
    ({"alert_threshold": 5, "data_tail": 10, "is_diff_roll_sum_feature": False}, 36),
])
def test_the_stored_parameter_set_governs_prediction(orlumet, log, tmp_path, monkeypatch,
                                                     stored, n_features):
    train_log = tmp_path / "train.log"
    model = tmp_path / "model.pkl"
    orlumet.fault_train(csv(tmp_path / "fleet.csv", smart_history(8, 15, seed=3)), str(model),
                        dict(stored, log_file=str(train_log)))
    assert load(model)[2]["log_file"] == str(train_log)
    orlumet.switch_log_file(str(log.path))          # the log the host uses from here on
    train_log_size = train_log.stat().st_size
    earlier = len(log.messages())
    seen = []

    def predict(x_data, model):
        # row predictions from one SMART value, so that the decision is known
        seen.append(x_data)
        return {"model": model, "y_predict": (x_data[SMART5] >= 500).to_numpy(dtype=float)}

    monkeypatch.setattr(orlumet, "predict", predict)

    # with the defaults (3 of the latest 20) SN1 would be alerted as well
    assert orlumet.fault_predict(csv(tmp_path / "new.csv", predict_frame()), str(model)) \
        == ["SN0"]

    (x,) = seen
    assert len(x) == 30
    assert list(x.columns) == sorted(x.columns) and len(x.columns) == n_features
    assert train_log.stat().st_size == train_log_size
    messages = log.messages()[earlier:]
    assert messages[0] == "INFO: raw test data"
    assert messages[-2:] == ["INFO: alert_sn_list", "INFO: ['SN0']"]
    assert not [m for m in messages if m.startswith("WARNING")]


def test_fault_predict_alerts_failing_disks_and_ignores_column_order(orlumet, records,
                                                                    tmp_path, seeded):
    model = str(tmp_path / "model.pkl")
    orlumet.fault_train(csv(tmp_path / "train.csv",
                            smart_history(30, 30, failing_share=0.3, seed=10)), model)
    new = smart_history(20, 30, failing_share=0.3, seed=11, serial_prefix="N")
    exact = csv(tmp_path / "new.csv", new)
    shuffled = new[FEATURE_COLS[::-1]].assign(site="rack-2")
    other = csv(tmp_path / "other.csv", shuffled)
    del records[:]

    alerts = orlumet.fault_predict(exact, model)
    first = list(records)
    del records[:]
    again = orlumet.fault_predict(other, model)

    assert isinstance(alerts, list)
    assert alerts and set(alerts) <= set(failing_serials(new))
    assert again == alerts
    pd.testing.assert_frame_equal(first[3].msg, records[3].msg)


def test_nothing_alerted_returns_an_empty_list(orlumet, log, records, tmp_path, seeded):
    model = str(tmp_path / "model.pkl")
    orlumet.fault_train(csv(tmp_path / "train.csv",
                            smart_history(12, 30, failing_share=0.3, seed=0)), model)
    healthy = smart_history(5, 12, failing_share=0, seed=12, serial_prefix="H")
    healthy = pd.concat([healthy, healthy.iloc[[3]].assign(fault=np.nan)])
    data = csv(tmp_path / "healthy.csv", healthy)
    del records[:]

    assert orlumet.fault_predict(data, model) == []

    msgs = [r.msg for r in records]
    assert [r.levelname for r in records] == ["INFO"] * 8
    assert msgs[0] == "raw test data"
    pd.testing.assert_frame_equal(msgs[1], read(data))
    assert msgs[2] == "after data preprocessing"
    assert len(msgs[3]) == 5 * 12 and len(msgs[3].columns) == 57
    assert len(msgs[4]) == 5 * 12
    assert (msgs[5], records[5].args) == ("test_sn %d", (5,))
    assert msgs[6] == "alert_sn_list"
    assert msgs[7] == [] and type(msgs[7]) is list
    assert log.messages()[-2:] == ["INFO: alert_sn_list", "INFO: []"]


def test_predict_needs_every_column_and_reads_the_model_first(orlumet, records, tmp_path,
                                                              spy_read_csv):
    with pytest.raises(FileNotFoundError):
        orlumet.fault_predict(str(tmp_path / "missing.csv"), str(tmp_path / "missing.pkl"))
    assert spy_read_csv == []
    assert records == []


# --- seeded runs ------------------------------------------------------------------

RUN = """
import json, random
import numpy as np
import orlumet
random.seed(2024)
np.random.seed(2024)
orlumet.fault_train({train!r}, {model!r}, {{"log_file": {log!r}}})
print(json.dumps(orlumet.fault_predict({new!r}, {model!r})))
"""


def test_seeded_runs_repeat_exactly(python, tmp_path):
    train = csv(tmp_path / "train.csv", smart_history(20, 25, failing_share=0.3, seed=13))
    new = csv(tmp_path / "new.csv", smart_history(10, 25, failing_share=0.4, seed=14))
    runs = []
    for i in range(2):
        log = tmp_path / f"run{i}.log"
        proc = python(RUN.format(train=train, new=new, model=str(tmp_path / f"m{i}.pkl"),
                                 log=str(log)))
        lines = [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ", "", line)
                 for line in log.read_text().splitlines()]
        runs.append((json.loads(proc.stdout), lines))

    (alerts0, lines0), (alerts1, lines1) = runs
    assert alerts0 == alerts1
    assert [x for x in lines0 if "train_sn" in x or "test_sn" in x] == \
        [x for x in lines1 if "train_sn" in x or "test_sn" in x]
    assert any(x.endswith("INFO: train_sn 16") for x in lines0)
    assert lines0 == lines1
