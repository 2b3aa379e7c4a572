"""pavisane's module functions called directly with whatever a host may hand
them: every call returns or raises a Python error, the errors named for bad
input are the ones raised, and what comes back keeps its invariants."""

import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

import pavisane
from fleet import service_times, write_service_times
from fuzz_inputs import (KINDS, Opaque, any_float, arrays, attempt, check_param_outcome,
                         column_values, junk, junk_objects, mostly, param_sets, row_labels, shaped)

pytestmark = pytest.mark.filterwarnings("ignore")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("pavisane_fuzz")


def kept_rows(values):
    """The rows before the first row whose every value is missing."""
    for r, row in enumerate(values):
        if row.size and np.isnan(row).all():
            return r
    return len(values)


# --- train_swhc -------------------------------------------------------------------

factors = mostly(st.floats(0, 10), st.one_of(st.integers(0, 3), any_float, junk))



@given(arrays(), factors)
def test_train_swhc_returns_a_bounded_radius_or_the_named_error(window, valid_factor):
    before = window.copy()
    result, error = attempt(pavisane.train_swhc, window, valid_factor)

    if not isinstance(valid_factor, float):
        return
    if before.ndim == 0:
        assert isinstance(error, (IndexError, TypeError, ValueError)), repr(error)
        return
    if before.dtype == object:
        assert isinstance(error, TypeError), repr(error)
        return
    if before.ndim > 2:
        assert isinstance(error, ValueError), repr(error)
        return
    values = before.astype(np.float64)
    if values.ndim == 1:
        assert isinstance(error, ValueError), repr(error)
        return
    n = kept_rows(values)
    kept = np.nan_to_num(values[:n], nan=0.0, posinf=np.inf, neginf=-np.inf)
    if n < 2 or values.shape[1] < 2 or not np.isfinite(kept).all():
        assert isinstance(error, ValueError), repr(error)
        return
    if np.isnan(values[:n]).any() and not window.flags.writeable:
        assert isinstance(error, ValueError), repr(error)
        return
    assert error is None, repr(error)
    assert isinstance(result, float)

    # the missing values of the kept rows are zeroed in the caller's array
    after = np.asarray(window, dtype=np.float64)
    assert not np.isnan(after[:n]).any()
    np.testing.assert_array_equal(after[n:], values[n:])

    # a strided, transposed, reversed or converted window measures like a
    # plain float64 copy of it
    plain = pavisane.train_swhc(np.array(kept, dtype=np.float64, order="C"), valid_factor)
    assert result == plain or (np.isnan(result) and np.isnan(plain))
    if 0 <= valid_factor < np.inf and np.abs(kept).max() < 1e150:
        diameter = max(np.linalg.norm(a - b) for a in kept for b in kept)
        assert 0.0 <= result <= valid_factor * diameter * (1 + 1e-9) + 1e-9


# --- run_swhc, anomaly_degree, get_anomaly_list ------------------------------------

@given(mostly(st.floats(1e-3, 10)), mostly(st.integers(1, 3)), arrays(max_rows=10, max_cols=4))
def test_run_swhc_labels_every_row_or_raises(eps, min_samples, data):
    result, error = attempt(pavisane.run_swhc, eps, min_samples, data)
    if error is not None:
        return
    window, labels, cluster_dict = result
    assert window is data
    assert len(labels) == len(data)
    firsts = [int(lab) for i, lab in enumerate(labels) if list(labels).index(lab) == i]
    assert list(cluster_dict) == firsts
    assert sorted(i for rows in cluster_dict.values() for i in rows) == list(range(len(data)))
    if data.dtype.kind == "f":
        assert not np.isnan(data).any()


label_arrays = st.one_of(
    st.lists(st.integers(-1, 3), max_size=10).map(np.array),
    st.lists(st.integers(0, 2), max_size=10),
    st.lists(st.sampled_from([0.0, 1.0, np.nan]), max_size=10).map(np.array),
    st.lists(st.sampled_from(["a", "b"]), max_size=10).map(np.array),
    st.just(np.zeros((2, 2), dtype=int)), junk)


@st.composite
def windows_with_labels(draw):
    """A window and cluster labels, mostly one label per row."""
    x = draw(arrays(max_rows=10, max_cols=4))
    n = len(x) if x.ndim else 0
    labels = draw(mostly(st.lists(st.integers(0, 3), min_size=n, max_size=n).map(np.array),
                         label_arrays))
    return x, labels


@given(windows_with_labels())
def test_anomaly_degree_measures_every_row_from_a_base_row_or_raises(window):
    x, labels = window
    result, error = attempt(pavisane.anomaly_degree, x, labels)
    if error is not None:
        return
    assert isinstance(result, list) and len(result) == len(x)
    assert all(d >= 0 for d in result if d == d)
    assert 0.0 in result or any(d != d for d in result)  # the base row, unless NaN spread


@given(windows_with_labels(), st.sampled_from(["list", "series", "first only"]), st.booleans())
def test_get_anomaly_list_appends_pairwise_or_raises(window, names_kind, with_entries):
    x, labels = window
    names = [f"d{i}" for i in range(len(x) if x.ndim else 0)]
    disk_names = {"list": names, "series": pd.Series(names, dtype=object),
                  "first only": names[:1]}[names_kind]
    anomaly_list = {name: [[], []] for name in names} if with_entries else {}
    _, error = attempt(pavisane.get_anomaly_list, anomaly_list, disk_names, "95", labels, x)
    if error is None:
        for windows, degrees in anomaly_list.values():
            assert windows in ([], ["95"])
            assert len(degrees) == len(windows)
            assert all(d >= 0 for d in degrees if d == d)


# --- windows ----------------------------------------------------------------------

@st.composite
def sample_tables(draw, max_rows=6, max_cols=12, any_kind=True):
    """A table whose first column is left out of the windows: numbers of any
    kind after it, any row labels, as a view or not."""
    n = draw(st.integers(0, max_rows))
    m = draw(st.integers(0, max_cols))
    data = {"disk_name": [f"d{i}" for i in range(n)]}
    for j in range(m):
        kind = draw(st.sampled_from(["float"] * 6 + (KINDS if any_kind else ["int", "float32"])))
        data[j] = draw(column_values(kind, n))
    frame = pd.DataFrame(data, index=draw(row_labels(n)))
    return draw(shaped(frame))


steps = mostly(st.integers(1, 8), st.one_of(st.integers(-2, 0), st.booleans(),
                                            st.just(np.int64(3)), st.just(2 ** 70), st.just(2.0),
                                            junk))


@given(mostly(sample_tables()), steps, steps)
def test_windows_are_column_ranges_or_the_named_error(df, width, step):
    result, error = attempt(pavisane.get_sub_data_set_slidewindow, df, width, step)
    plain_ints = all(isinstance(v, (int, np.integer)) and abs(v) < 2 ** 62 for v in (width, step))
    if not isinstance(df, pd.DataFrame) or not plain_ints or df.shape[1] == 0:
        return
    if step == 0:
        assert isinstance(error, ZeroDivisionError), repr(error)
        return
    if step < 0 or width < 1:
        assert error is not None
        return
    assert error is None, repr(error)
    values = df.iloc[:, 1:].values
    assert len(result) == values.shape[1] // step
    for i, window in enumerate(result):
        pd.testing.assert_frame_equal(pd.DataFrame(window),
                                      pd.DataFrame(values[:, i * step:i * step + width]))


@given(sample_tables(any_kind=False, max_cols=12), st.integers(1, 6), st.integers(1, 6))
def test_a_cell_written_through_one_window_is_seen_by_the_next(df, width, step):
    windows = pavisane.get_sub_data_set_slidewindow(df, width, step)
    if len(windows) < 2 or width <= step or not len(df) or windows[0].dtype.kind != "f":
        return
    windows[0][:, step] = -7.0  # the first column of the second window
    assert (windows[1][:, 0] == -7.0).all()


# --- smoothing and the detection table --------------------------------------------

@st.composite
def time_tables(draw, max_rows=12, max_cols=4):
    """Sample positions by disks: numbers with gaps mostly, any kind at times."""
    n = draw(st.integers(0, max_rows))
    m = draw(st.integers(0, max_cols))
    data = {}
    for j in range(m):
        kind = draw(st.sampled_from(["float"] * 5 + ["int", "bool", "float32"] + KINDS))
        data[f"disk{j}"] = draw(column_values(kind, n))
    frame = pd.DataFrame(data, index=draw(row_labels(n)))
    return draw(shaped(frame))


@given(mostly(time_tables(), st.one_of(
    time_tables().map(lambda t: t.iloc[:, 0] if t.shape[1] else t), junk)))
def test_smoothing_is_the_trailing_median_of_the_filled_table_or_raises(df):
    try:
        filled = df.fillna(0.2)
    except Exception:  # noqa: BLE001 - not a table, or one that takes no 0.2
        filled = None
    result, error = attempt(pavisane.smooth_df_final, df)
    if error is not None or filled is None:
        return
    assert result.index.equals(filled.index)
    expected = filled.rolling(window=5).median()
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(result, expected, check_dtype=False)
    else:
        pd.testing.assert_series_equal(result, expected, check_dtype=False)


@given(mostly(time_tables()))
def test_detection_table_is_the_table_turned_and_zero_filled_or_raises(df):
    before = df.copy() if isinstance(df, pd.DataFrame) else None
    result, error = attempt(pavisane.load_test_data, df)
    if before is None:
        return
    pd.testing.assert_frame_equal(df, before)
    if error is not None:
        return
    table, names = result
    assert table.shape == (before.shape[1], before.shape[0] + 1)
    assert table.columns[0] == "disk_name"
    assert table.index.equals(pd.RangeIndex(before.shape[1]))
    pd.testing.assert_series_equal(names, table["disk_name"])
    if all(pd.api.types.is_numeric_dtype(t) for t in before.dtypes):
        assert not table.iloc[:, 1:].isna().any().any()


# --- result_record ----------------------------------------------------------------

counts = mostly(st.integers(-2, 6), st.one_of(st.booleans(), st.just(np.int64(2)), st.just(2.0),
                                              st.just(2 ** 70), junk))
id_lists = mostly(
    st.lists(st.one_of(st.text(max_size=3), st.integers(-5, 5), any_float, st.none()), max_size=5),
    st.one_of(st.lists(st.text(max_size=3), max_size=5).map(tuple),
              st.lists(st.integers(0, 9), max_size=5).map(pd.Series),
              st.just("abc"), st.just({0: "a", 1: "b"}), junk))


@given(counts, id_lists, st.sampled_from(["new", "existing", "directory", "missing dir"]))
def test_result_record_writes_every_line_or_leaves_the_old_result(workdir, count, ids, where):
    path = workdir / "result.txt"
    if path.exists():
        path.unlink()
    old = "result: 9\n" + "ldid: old\n" * 20
    if where == "existing":
        path.write_text(old)
        os.chmod(path, 0o640)
    target = {"directory": workdir, "missing dir": workdir / "nowhere" / "r.txt"}.get(where, path)
    _, error = attempt(pavisane.result_record, count, ids, str(target))
    assert [n for n in os.listdir(workdir) if n.startswith(".result.txt.")] == []
    if where in ("directory", "missing dir"):
        assert isinstance(error, OSError), repr(error)
        assert not (workdir / "nowhere").exists()
        return
    if not isinstance(count, (int, np.integer)) or abs(count) > 100:
        return
    written = ["result: %d\n" % count]
    expected = None
    for i in range(count):
        try:
            ident = str(ids[i])
        except Exception as ids_error:  # noqa: BLE001
            expected = type(ids_error)
            break
        if any(c in ident for c in "\n\r\0"):
            expected = ValueError
            break
        written.append("ldid: %s\n" % ident)
    if expected is not None:
        assert type(error) is expected, (repr(error), expected)
        if where == "existing":
            assert path.read_text() == old
            assert os.stat(path).st_mode & 0o777 == 0o640
        else:
            assert not path.exists()
        return
    assert error is None, repr(error)
    assert path.read_text() == "".join(written)
    assert os.stat(path).st_mode & 0o777 == (0o640 if where == "existing" else 0o600)


def test_result_record_count_beyond_the_list_is_an_index_error_before_any_line(workdir):
    path = workdir / "beyond.txt"
    with pytest.raises(IndexError):
        pavisane.result_record(4, ["a", "b"], str(path))
    assert not path.exists()


# --- detection over windows and the trained radius ----------------------------------

detection_params = st.fixed_dictionaries({
    "detection_window": mostly(st.one_of(st.integers(1, 6), st.just(121)),
                               st.one_of(st.integers(-1, 0), junk)),
    "slide_window": mostly(st.integers(1, 6), st.one_of(st.just(0), junk)),
})


@given(mostly(st.floats(0.01, 5), st.one_of(st.just(0.0), st.just(-1.0), junk)),
       sample_tables(max_rows=6, max_cols=10, any_kind=False),
       mostly(detection_params, st.one_of(st.just({}), st.just({"detection_window": 121}), junk)))
def test_slow_disk_anomaly_detection_lists_known_disks_or_raises(model, table, param):
    names = [f"d{i}" for i in range(len(table))]
    result, error = attempt(pavisane.slow_disk_anomaly_detection, model, names, table, param)
    if isinstance(param, dict) and not {"detection_window", "slide_window"} <= set(param):
        assert isinstance(error, KeyError), repr(error)
    if error is None:
        assert [name for name in names if name in result] == result


@given(sample_tables(max_rows=8, max_cols=12), steps, steps, factors)
def test_trained_radius_of_the_windows_or_raises(table, width, step, valid_factor):
    result, error = attempt(pavisane.get_slow_disk_detect_train_model, table, width, step,
                            valid_factor)
    if error is None and isinstance(valid_factor, float) and valid_factor >= 0:
        assert result >= 0 or np.isnan(result)


@pytest.fixture(scope="module")
def sample_file(workdir):
    return str(write_service_times(workdir / "samples.csv", service_times(8, 130, seed=2)))


@pytest.mark.parametrize("call, param", [
    ("model_training", {"slide_window": 5, "valid_factor_default": 1.0, "train_model_min": 0.3}),
    ("model_training", {"detection_window": 5, "slide_window": 5, "valid_factor_default": 1.0}),
    ("process_csv", {"detection_window": 5, "slide_window": 5}),
    ("process_csv", {"detect_points": 120, "detection_window": 5}),
], ids=["training without detection_window", "training without train_model_min",
        "detection without detect_points", "detection without slide_window"])
def test_direct_calls_missing_a_parameter_key_are_key_errors(workdir, sample_file, call, param):
    result = workdir / "direct.txt"
    args = (sample_file, param) if call == "model_training" else (
        0.5, sample_file, str(result), param)
    with pytest.raises(KeyError):
        getattr(pavisane, call)(*args)
    assert not result.exists()


@given(junk_objects)
def test_sample_readers_refuse_what_is_not_a_path(path):
    for call in (lambda: pavisane.get_train_data(path),
                 lambda: pavisane.model_training(path, dict(pavisane.DEFAULT_PARAM))):
        _, error = attempt(call)
        assert error is not None


# --- param_check ------------------------------------------------------------------

# Each key mostly of its own type (in range or not), at times of another.
PAVISANE_VALUES = {
    "detect_points": mostly(st.integers(-2, 200), st.one_of(any_float, st.just(2 ** 80),
                                                            st.text(max_size=2))),
    "valid_factor_default": mostly(st.floats(-1, 3), st.one_of(any_float, st.integers(-1, 3),
                                                               st.just(10 ** 400), st.booleans())),
    "detection_window": mostly(st.integers(-2, 10), st.one_of(any_float, st.booleans())),
    "slide_window": mostly(st.integers(-2, 10), st.one_of(any_float, st.builds(Opaque))),
    "train_model_min": mostly(st.floats(-1, 3), st.one_of(any_float, st.integers(-1, 2),
                                                          st.none())),
    # never a real path: a switch to one would leave files behind
    "log_file": mostly(st.sampled_from(["/var/log/calderwyn.log", os.devnull]),
                       st.sampled_from([3, None, b"x"])),
}


@given(param_sets(PAVISANE_VALUES))
def test_pavisane_param_check_completes_or_refuses(param):
    check_param_outcome(pavisane, param, dict(param))
