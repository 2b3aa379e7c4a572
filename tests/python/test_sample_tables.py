"""The disk sample file as the training table, the smoothing and the detection
table, and the windows cut from either table."""

import warnings

import numpy as np
import pandas as pd
import pytest

import fleet


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return str(path)


def numbered(n_rows, n_values, first="disk_name"):
    """A table whose first column is `first` and whose value cell (r, c),
    counting value columns from 0, holds 100 r + c."""
    values = 100.0 * np.arange(n_rows)[:, None] + np.arange(n_values)[None, :]
    table = pd.DataFrame(values, columns=[f"v{c}" for c in range(n_values)])
    table.insert(0, first, -1.0 - np.arange(n_rows))
    return table


# --- the training table -------------------------------------------------------

def test_training_table_is_the_file_turned_with_sample_positions_first(pavisane, tmp_path):
    frame = fleet.service_times(3, 10, seed=3)
    path = fleet.write_service_times(tmp_path / "samples.csv", frame)

    table = pavisane.get_train_data(str(path))

    assert table.shape == (10, 4)
    assert list(table.columns) == ["disk_name"] + list(frame.index)
    assert list(table.index) == list(range(10))
    assert table["disk_name"].tolist() == list(range(1, 11))
    np.testing.assert_array_equal(table.iloc[:, 1:].to_numpy(), frame.to_numpy().T)


def test_integer_identifiers_become_integer_labels(pavisane, tmp_path):
    path = write_lines(tmp_path / "ids.csv", ["101,1.5,2", "102,3,4", "103,5,6"])

    table = pavisane.get_train_data(path)

    labels = list(table.columns[1:])
    assert labels == [101, 102, 103]
    assert all(isinstance(label, (int, np.integer)) for label in labels)
    assert table[102].tolist() == [3.0, 4.0]


def test_short_line_leaves_missing_samples_unfilled(pavisane, tmp_path):
    full = ",".join(str(v) for v in range(1, 11))
    short = ",".join(str(v) for v in range(11, 18))
    path = write_lines(tmp_path / "short.csv", ["a," + full, "b," + short, "c,," + full[2:]])

    table = pavisane.get_train_data(path)

    assert table.shape == (10, 4)
    assert table["b"].tolist()[:7] == list(range(11, 18))
    assert table["b"].isna().tolist() == [False] * 7 + [True] * 3
    # an empty field is a missing sample too, and nothing is smoothed or filled
    assert table["c"].isna().tolist() == [True] + [False] * 9
    assert table["a"].tolist() == list(range(1, 11))


@pytest.mark.parametrize("make, error", [
    (lambda d: str(d / "missing.csv"), FileNotFoundError),
    # older pandas reports the failed read of a directory as a parse error
    (lambda d: str(d), (IsADirectoryError, pd.errors.ParserError)),
    (lambda d: write_lines(d / "long.csv", ["a,1,2", "b,1,2,3"]), pd.errors.ParserError),
], ids=["missing", "directory", "longer-line"])
def test_unreadable_or_malformed_file_gives_the_readers_error(pavisane, tmp_path, make, error):
    with pytest.raises(error):
        pavisane.get_train_data(make(tmp_path))


# --- smoothing ------------------------------------------------------------------

def test_smoothing_fills_the_callers_table_and_returns_the_trailing_median(pavisane):
    df = pd.DataFrame({"a": [1, np.nan, 3, 4, 5, 6], "b": [60, 50, 40, np.nan, 20, 10]},
                      index=[10, 11, 12, 13, 14, 15])

    smoothed = pavisane.smooth_df_final(df)

    assert df["a"].tolist() == [1, 0.2, 3, 4, 5, 6]
    assert df["b"].tolist() == [60, 50, 40, 0.2, 20, 10]
    assert smoothed is not df
    assert list(smoothed.index) == [10, 11, 12, 13, 14, 15]
    assert list(smoothed.columns) == ["a", "b"]
    assert smoothed.iloc[:4].isna().all().all()
    assert smoothed["a"].tolist()[4:] == [3, 4]
    assert smoothed["b"].tolist()[4:] == [40, 20]


@pytest.mark.parametrize("kind", ["float", "int", "mixed", "text"])
def test_smoothing_agrees_with_the_rolling_median_of_pandas(pavisane, kind):
    rng = np.random.default_rng(8)
    values = rng.normal(5, 2, (40, 6))
    values[rng.random(values.shape) < 0.1] = np.nan
    values[3, 1] = np.inf
    values[20, 4] = -np.inf
    table = pd.DataFrame(values, index=range(10, 50), columns=["a", "b", "c", "d", "e", "f"])
    if kind == "int":
        table = pd.DataFrame(rng.integers(0, 9, (40, 3)), columns=[7, 8, 9])
    elif kind == "mixed":
        table["g"] = rng.integers(0, 9, 40)
        table["h"] = rng.random(40) < 0.5
    elif kind == "text":
        table["g"] = "x"
    expected_input = table.fillna(0.2)
    with warnings.catch_warnings():
        # pandas' own handling of a text column, whatever its version does
        warnings.simplefilter("ignore", FutureWarning)
        expected = expected_input.rolling(window=5).median()
        got = pavisane.smooth_df_final(table)
    pd.testing.assert_frame_equal(got, expected)
    pd.testing.assert_frame_equal(table, expected_input)


@pytest.mark.parametrize("n_rows", [1, 4])
def test_four_rows_or_fewer_smooth_to_nothing_and_load_as_zeros(pavisane, n_rows):
    df = pd.DataFrame({"d1": np.arange(1.0, n_rows + 1), "d2": np.full(n_rows, np.nan)})

    smoothed = pavisane.smooth_df_final(df)
    test_data, disk_names = pavisane.load_test_data(smoothed)

    assert smoothed.shape == (n_rows, 2) and smoothed.isna().all().all()
    assert test_data.shape == (2, n_rows + 1)
    assert (test_data.iloc[:, 1:].to_numpy() == 0).all()
    assert disk_names.tolist() == ["d1", "d2"]


# --- the detection table ----------------------------------------------------------

def test_detection_table_is_turned_back_and_zero_filled(pavisane):
    rng = np.random.default_rng(5)
    labels = [11.0, np.nan, 13.0, 14.0, 15.0, 16.0]
    df = pd.DataFrame(rng.uniform(1, 9, (30, 6)), index=range(100, 130),
                      columns=pd.Index(labels))
    df.iloc[7, 2] = np.nan
    smoothed = pavisane.smooth_df_final(df)
    before = smoothed.copy()

    test_data, disk_names = pavisane.load_test_data(smoothed)

    pd.testing.assert_frame_equal(smoothed, before)
    assert test_data.shape == (6, 31)
    assert list(test_data.columns) == ["disk_name"] + list(range(100, 130))
    assert list(test_data.index) == list(range(6))
    # a disk without an identifier gets 0
    assert test_data["disk_name"].tolist() == [11.0, 0.0, 13.0, 14.0, 15.0, 16.0]
    assert (test_data.iloc[:, 1:5].to_numpy() == 0).all()
    np.testing.assert_array_equal(test_data.iloc[:, 5:].to_numpy(),
                                  smoothed.iloc[4:].to_numpy().T)
    assert not test_data.isna().any().any()

    assert isinstance(disk_names, pd.Series)
    assert disk_names.name == "disk_name"
    assert list(disk_names.index) == list(range(6))
    assert disk_names.tolist() == test_data["disk_name"].tolist()


@pytest.mark.parametrize("labels", [[101, 102], ["sda", "sdb"]], ids=["integer", "text"])
def test_detection_table_names_the_disks_by_their_labels(pavisane, labels):
    df = pd.DataFrame(np.ones((6, 2)), columns=labels)

    test_data, disk_names = pavisane.load_test_data(df)

    assert disk_names.tolist() == labels
    assert test_data["disk_name"].tolist() == labels
    assert test_data.columns[0] == "disk_name"


# --- windows ----------------------------------------------------------------------

@pytest.mark.parametrize("n_values, width, step, ranges", [
    (12, 5, 5, [(0, 5), (5, 10)]),
    (12, 7, 5, [(0, 7), (5, 12)]),
    (12, 3, 5, [(0, 3), (5, 8)]),
    (11, 7, 5, [(0, 7), (5, 11)]),
    (12, 20, 5, [(0, 12), (5, 12)]),
    (10, 1, 2, [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9)]),
    (5, 5, 5, [(0, 5)]),
    (4, 5, 5, []),
    (0, 5, 5, []),
], ids=lambda v: str(v).replace(" ", ""))
def test_window_columns(pavisane, n_values, width, step, ranges):
    table = numbered(3, n_values)
    values = table.iloc[:, 1:].to_numpy()

    windows = pavisane.get_sub_data_set_slidewindow(table, width, step)

    assert type(windows) is list
    assert len(windows) == len(ranges)
    for window, (start, stop) in zip(windows, ranges):
        assert isinstance(window, np.ndarray)
        # the first column ("disk_name", negative here) is never part of a window
        np.testing.assert_array_equal(window, values[:, start:stop])


def test_windows_are_views_of_one_value_matrix(pavisane):
    windows = pavisane.get_sub_data_set_slidewindow(numbered(3, 12), 7, 5)
    first, second = windows

    first[:, 5] = 0.0
    second[1, 1] = -7.0

    assert (second[:, 0] == 0.0).all()
    assert first[1, 6] == -7.0
    # cells outside the shared columns are left alone
    assert first[1, 4] == 104.0 and second[1, 2] == 107.0


def test_training_windows_hold_neighbouring_disks(pavisane, tmp_path):
    frame = fleet.service_times(10, 8, seed=1)
    path = fleet.write_service_times(tmp_path / "ten.csv", frame)

    windows = pavisane.get_sub_data_set_slidewindow(pavisane.get_train_data(str(path)), 5, 5)

    assert len(windows) == 2
    np.testing.assert_array_equal(windows[0], frame.iloc[:5].to_numpy().T)
    np.testing.assert_array_equal(windows[1], frame.iloc[5:].to_numpy().T)


@pytest.mark.parametrize("width, step, error", [
    (5, 0, ZeroDivisionError),
    (5, -5, Exception),
    (0, 5, Exception),
    (-3, 5, Exception),
])
def test_width_or_step_below_one_raises(pavisane, width, step, error):
    with pytest.raises(error):
        pavisane.get_sub_data_set_slidewindow(numbered(2, 12), width, step)
