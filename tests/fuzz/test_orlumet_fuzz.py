"""orlumet's module functions called directly with whatever a host may hand
them: every call returns or raises a Python error, the errors named for bad
input are the ones raised, and what comes back keeps its invariants."""

import os
import pickle
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, strategies as st

import orlumet
from fuzz_inputs import (FAULT, FEATURE_COL, SMART, SN, TIME, Opaque, any_float, attempt,
                         check_param_outcome, column_values, junk, junk_objects, keyed_tables,
                         mostly, param_sets, prepared_tables, smart_tables)
from fleet import smart_history

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from plain_features import plain_feature_generation  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

BAD_DATES = ["02/01/2024", "02-01-2024", "02.01.2024", "Jan 02 2024", "2024-13-01", "2024-02-30"]


def valid_table(n=6):
    """A small complete SMART table of two disks with text dates."""
    rng = np.random.default_rng(n)
    table = pd.DataFrame({
        SN: ["B", "A"] * (n // 2),
        TIME: [f"2024-01-{d:02d}" for d in range(n, 0, -1)],
        FAULT: [0, 1] * (n // 2),
    })
    for name in SMART:
        table[name] = rng.integers(0, 100, n).astype(float)
    return table


def assert_agrees(result, expected):
    """Equal tables up to rounding; pandas versions without compensated sums
    leave a residue of the summed values' magnitude, so each column's
    tolerance scales with its largest finite value."""
    pd.testing.assert_index_equal(result.columns, expected.columns)
    pd.testing.assert_index_equal(result.index, expected.index)
    for name in expected.columns:
        got, want = result[name], expected[name]
        if want.dtype.kind != "f":
            pd.testing.assert_series_equal(got, want)
            continue
        finite = np.abs(want.to_numpy())
        scale = finite[np.isfinite(finite)].max(initial=0.0)
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-9,
                                   atol=1e-9 + 1e-12 * scale, err_msg=str(name))


def flags(diff=True, roll=True, long_period=3):
    return {"is_diff_feature": diff, "is_diff_roll_sum_feature": roll, "long_period": long_period}


# --- data_process -----------------------------------------------------------------

columns_arg = mostly(st.just(FEATURE_COL), st.one_of(
    st.just(FEATURE_COL[:5]), st.just([SN, TIME]), st.just([]),
    st.just(FEATURE_COL + ["not there"]), st.just(FEATURE_COL * 2), st.just(tuple(FEATURE_COL)),
    junk))


@given(smart_tables(), columns_arg)
def test_data_process_returns_a_prepared_table_or_raises(table, col):
    before = table.copy()
    result, error = attempt(orlumet.data_process, table, col)
    if error is not None:
        return
    assert list(result.columns) == list(before.columns)
    assert pd.api.types.is_datetime64_any_dtype(result[TIME])
    # (pandas itself reads an empty or "NaT" date text as a missing date)
    named = [c for c in col if c in result.columns and c != TIME]
    assert not result[named].isna().any().any()
    assert not result.duplicated([SN, TIME]).any()
    assert result.index.isin(before.index).all()
    resorted = result.sort_values([SN, TIME], kind="stable")
    assert resorted.index.equals(result.index)


@given(st.data())
def test_data_process_missing_column_is_a_key_error_before_any_change(data):
    table = valid_table()
    missing = data.draw(st.sampled_from(FEATURE_COL))
    table = table.drop(columns=[missing])
    table.iloc[0, -1] = np.nan
    before = table.copy()
    with pytest.raises(KeyError):
        orlumet.data_process(table, orlumet.FEATURE_COL)
    pd.testing.assert_frame_equal(table, before)


@given(st.sampled_from(BAD_DATES), st.integers(0, 5))
def test_data_process_other_date_formats_are_the_parsers_error(date, row):
    table = valid_table()
    table.loc[row, TIME] = date
    with pytest.raises(ValueError):
        orlumet.data_process(table, orlumet.FEATURE_COL)


@given(st.sampled_from(SMART + [FAULT]), st.sampled_from(["abc", "1,5", "0x10", "--1", "[1]"]))
def test_data_process_text_in_a_value_column_is_a_conversion_error(name, text):
    table = valid_table()
    table[name] = table[name].astype(object)
    table.loc[2, name] = text
    with pytest.raises(ValueError):
        orlumet.data_process(table, orlumet.FEATURE_COL)


# --- feature_generation -----------------------------------------------------------

@st.composite
def feature_params(draw):
    """Parameter sets with each read key present or not, of the right type or
    not."""
    values = {
        "is_diff_feature": mostly(st.booleans()),
        "is_diff_roll_sum_feature": mostly(st.booleans()),
        "long_period": mostly(st.integers(-2, 20), st.one_of(st.just(2 ** 64), st.booleans(), junk)),
    }
    param = {}
    for key, strategy in values.items():
        if draw(st.integers(0, 5)) != 0:
            param[key] = draw(strategy)
    return draw(st.sampled_from([param, param, dict(param, extra=1), list(param.items()), None]))


column_lists = mostly(st.just(SMART), st.one_of(
    st.lists(st.sampled_from(SMART + [SN, TIME, FAULT, "count", "other"]), max_size=4),
    st.just([]), junk))


@given(smart_tables(), column_lists, feature_params())
def test_feature_generation_on_any_table_returns_or_raises(table, column, param):
    labels = table.index.copy()
    result, error = attempt(orlumet.feature_generation, table, column, param)
    if error is not None:
        return
    assert isinstance(result, pd.DataFrame)
    assert result.index.equals(labels)
    if param["is_diff_feature"]:
        assert "count" not in result.columns
        assert not [c for c in result.columns if str(c).endswith("_cursum")]


@given(keyed_tables(), st.booleans(), st.booleans(),
       st.one_of(st.integers(0, 20), st.just(2 ** 63 - 1), st.just(2 ** 70)))
def test_feature_generation_on_tables_it_can_group_keeps_rows_and_layout(table, diff, roll,
                                                                        long_period):
    column = SMART[:3]
    labels = table.index.copy()
    given_columns = list(table.columns)
    result, error = attempt(orlumet.feature_generation, table, column,
                            flags(diff, roll, long_period))
    if error is not None:
        return
    assert result.index.equals(labels)
    if not diff:
        assert result is table
        return
    added = [c + "_diff" for c in column] + ([c + "_cur_diff" for c in column] if roll else [])
    assert list(result.columns) == given_columns + [c for c in added if c not in given_columns]
    for name in added:
        assert result[name].dtype == np.float64
        assert not result[name].isna().any()


@given(prepared_tables(), st.booleans(), st.integers(1, 10))
def test_feature_generation_on_prepared_tables_agrees_with_plain_pandas(table, roll, long_period):
    column = SMART[:3]
    param = flags(True, roll, long_period)
    # running sums taken disk by disk keep an infinity, as the module does
    expected = plain_feature_generation(table.copy(), column, param,
                                        per_disk_cumsum=len(table) > 0)
    result = orlumet.feature_generation(table.copy(), column, param)
    assert_agrees(result, expected)
    features = [c for c in result.columns if c not in (SN, TIME, FAULT)]
    assert not result[features].isna().any().any()


@pytest.mark.parametrize("param, missing", [
    ({}, "is_diff_feature"),
    ({"is_diff_feature": True}, "is_diff_roll_sum_feature"),
    ({"is_diff_feature": True, "is_diff_roll_sum_feature": True}, "long_period"),
])
def test_feature_generation_missing_param_key_is_a_key_error(param, missing):
    table = orlumet.data_process(valid_table(), orlumet.FEATURE_COL)
    with pytest.raises(KeyError, match=missing):
        orlumet.feature_generation(table, orlumet.FEATURE_SMART_COL, param)


@given(st.sampled_from([SN, TIME] + SMART), st.booleans())
def test_feature_generation_missing_column_is_a_key_error(name, diff):
    assume(diff or name == SN)
    table = orlumet.data_process(valid_table(), orlumet.FEATURE_COL).drop(columns=[name])
    with pytest.raises(KeyError):
        orlumet.feature_generation(table, orlumet.FEATURE_SMART_COL, flags(diff))


@given(st.sampled_from(["date_text", "text", "int", "float", "bool", "category", "mixed",
                        "object_numbers", "period", "complex"]).flatmap(
    lambda kind: column_values(kind, 6)))
def test_feature_generation_timestamp_without_dates_is_an_error(times):
    table = orlumet.data_process(valid_table(), orlumet.FEATURE_COL)
    table[TIME] = times
    assume(table[TIME].dtype.kind not in "mM")  # pandas made dates of them
    with pytest.raises((AttributeError, TypeError)):
        orlumet.feature_generation(table, orlumet.FEATURE_SMART_COL, flags())


# --- predict and get_disk_alert_disk -----------------------------------------------

class Model:
    """A classifier whose predictions are whatever the test hands it."""

    def __init__(self, labels):
        self.labels = labels

    def predict(self, x):
        if isinstance(self.labels, Exception):
            raise self.labels
        return self.labels


labels_arg = mostly(
    st.lists(st.sampled_from([0, 1, 2, 0.5, 1.5, -1, np.nan, np.inf]), max_size=8).map(np.array),
    st.one_of(st.lists(st.sampled_from([0, 1]), max_size=8),
              st.lists(st.booleans(), max_size=8).map(np.array),
              st.just(np.ones((2, 3))), st.just(np.array(1.0)), st.just(np.array(["1", "0"])),
              st.just(ValueError("refused")), junk))


@given(mostly(smart_tables(max_rows=4)), mostly(labels_arg.map(Model)))
def test_predict_returns_the_record_or_raises(x_data, model):
    result, error = attempt(orlumet.predict, x_data, model)
    if error is not None:
        return
    assert list(result) == ["model", "y_predict"]
    assert result["model"] is model
    np.testing.assert_array_equal(result["y_predict"], np.rint(model.labels))


alert_params = mostly(
    st.fixed_dictionaries({"alert_threshold": st.one_of(st.integers(-1, 4), any_float)}),
    st.one_of(st.just({}), junk))


@given(smart_tables(max_rows=8), labels_arg, alert_params)
def test_get_disk_alert_disk_returns_two_disjoint_lists_or_raises(df, y_predict, param):
    result, error = attempt(orlumet.get_disk_alert_disk, {"y_predict": y_predict}, df, param)
    if error is not None:
        return
    alert, non_alert = result
    assert isinstance(alert, list) and isinstance(non_alert, list)
    assert not set(alert) & set(non_alert)
    positions = np.where(y_predict == 1)[0]  # a list never equals 1: no positions
    counted = df.iloc[positions][SN].value_counts()
    assert len(alert) + len(non_alert) == len(counted)
    for serial in alert:
        assert counted[serial] >= param["alert_threshold"]


def positive_rows(df, positions):
    y = np.zeros(len(df) + 2)
    y[positions] = 1
    return {"y_predict": y}


@pytest.mark.parametrize("make, error", [
    (lambda df: (positive_rows(df, [len(df) + 1]), df, {"alert_threshold": 1}), IndexError),
    (lambda df: ({"y": np.ones(len(df))}, df, {"alert_threshold": 1}), KeyError),
    (lambda df: (positive_rows(df, [0]), df.drop(columns=[SN]), {"alert_threshold": 1}), KeyError),
    (lambda df: (positive_rows(df, [0]), df, {}), KeyError),
], ids=["prediction beyond the table", "no y_predict", "no disk_sn", "no alert_threshold"])
def test_get_disk_alert_disk_named_errors(make, error):
    with pytest.raises(error):
        orlumet.get_disk_alert_disk(*make(valid_table()))


# --- evaluation -------------------------------------------------------------------

serial_lists = mostly(
    st.lists(st.one_of(st.sampled_from(["A", "B", "C", "D"]), st.integers(0, 3), st.none()),
             max_size=6),
    st.one_of(st.frozensets(st.sampled_from(["A", "B", "C"])),
              st.lists(st.sampled_from(["A", "B"]), max_size=4).map(np.array),
              st.lists(st.sampled_from(["A", "B"]), max_size=4).map(pd.Series),
              st.just([["A"], ["B"]]), st.just([{"A": 1}]), junk))


@given(serial_lists, serial_lists)
def test_extract_same_element_is_the_set_intersection_or_raises(list1, list2):
    result, error = attempt(orlumet.extract_same_element, list1, list2)
    if error is not None:
        assert isinstance(error, TypeError)
        return
    assert sorted(map(repr, result)) == sorted(map(repr, set(list1) & set(list2)))


@given(serial_lists, serial_lists, serial_lists, serial_lists)
def test_get_alert_result_returns_none_or_a_type_error(alert, non_alert, bad, good):
    result, error = attempt(orlumet.get_alert_result, alert, non_alert, bad, good)
    if error is not None:
        assert isinstance(error, TypeError)
        return
    assert result is None


@pytest.mark.parametrize("args", [
    ([["A"]], [], [], []), ([], [], None, []), ([], [], [], 3), ([{"A"}], [], [], []),
], ids=["unhashable", "None", "number", "set in a list"])
def test_get_alert_result_unusable_lists_are_type_errors(args):
    with pytest.raises(TypeError):
        orlumet.get_alert_result(*args)


# --- train_predict ----------------------------------------------------------------

@pytest.fixture(scope="module")
def training(tmp_path_factory):
    """The arguments the training operations hand train_predict for a small
    fleet: disks, cut table, raw table, model path, parameter set."""
    raw = smart_history(6, 10, failing_share=0.5, seed=4)[FEATURE_COL]
    param = dict(orlumet.DEFAULT_PARAM)
    data = orlumet.feature_generation(orlumet.data_process(raw.copy(), FEATURE_COL),
                                      orlumet.FEATURE_SMART_COL, param)
    sn = list(data[SN].unique())
    path = tmp_path_factory.mktemp("training") / "model.pkl"
    return sn, data.groupby(SN).tail(param["data_tail"]), raw, path, param


@given(st.data())
def test_train_predict_writes_a_whole_model_or_raises(training, data):
    args = list(training)
    args[3] = str(args[3])
    for i in range(len(args)):
        args[i] = data.draw(mostly(st.just(args[i]), junk_objects))
    path = training[3]
    if path.exists():
        path.unlink()
    _, error = attempt(orlumet.train_predict, *args)
    assert os.listdir(path.parent) in ([], ["model.pkl"])
    if error is None:
        with open(path, "rb") as f:
            assert len(pickle.load(f)) == 3


@pytest.mark.parametrize("sn", [[], ["SN0"], ["SN0", "SN0"]], ids=["no disk", "one disk",
                                                                    "one disk twice"])
def test_train_predict_without_disks_on_both_sides_is_out_of_range(training, sn):
    _, data, raw, path, param = training
    if path.exists():
        path.unlink()
    with pytest.raises(Exception) as raised:
        orlumet.train_predict(sn, data, raw, str(path), param)
    assert raised.type is Exception and str(raised.value) == "param train_data key out of range!"
    assert not path.exists()


# --- param_check ------------------------------------------------------------------

# Each key mostly of its own type (in range or not), at times of another.
ORLUMET_VALUES = {
    "is_diff_feature": mostly(st.booleans(), st.integers(0, 1)),
    "is_diff_roll_sum_feature": mostly(st.booleans(), st.none()),
    "alert_threshold": mostly(st.integers(-2, 5), st.one_of(any_float, st.text(max_size=2))),
    "long_period": mostly(st.integers(-2, 30), st.one_of(any_float, st.just(2 ** 80))),
    "train_data": mostly(st.floats(-0.5, 1.5), st.one_of(any_float, st.integers(-1, 2),
                                                         st.just(10 ** 400), st.booleans())),
    "data_tail": mostly(st.integers(-2, 30), st.one_of(any_float, st.builds(Opaque))),
    # never a real path: a switch to one would leave files behind
    "log_file": mostly(st.sampled_from(["/var/log/calderwyn.log", os.devnull]),
                       st.sampled_from([3, None, b"x"])),
}


@given(param_sets(ORLUMET_VALUES))
def test_orlumet_param_check_completes_or_refuses(param):
    check_param_outcome(orlumet, param, dict(param))
