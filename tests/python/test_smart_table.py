"""data_process: the caller's table made complete and typed in place, and the
returned table with one record per disk and day, sorted by disk and date,
every record under the row label it was read with."""

import numpy as np
import pandas as pd
import pytest

from fleet import smart_history, write_smart_csv

SMART = [f"hddSmart.smart_{i}_{kind}" for i in (1, 5, 7, 187, 188, 193, 197, 198, 199)
         for kind in ("value", "raw_value")]
COLS = ["disk_sn", "timestamp", "fault"] + SMART


def read(path, orlumet):
    """The table the operations hand to data_process."""
    return pd.read_csv(path, low_memory=False)[orlumet.FEATURE_COL]


def raw_table(rows, index=None):
    """A table as read from a file: rows of (serial, date text, fault, first
    SMART value); the other SMART columns get values derived from the first."""
    table = pd.DataFrame(rows, columns=["disk_sn", "timestamp", "fault", SMART[0]], index=index)
    for k, name in enumerate(SMART[1:], start=1):
        table[name] = table[SMART[0]] * 10 + k
    return table


@pytest.fixture
def small():
    """Two disks interleaved and out of date order, with one duplicate day,
    incomplete records and a further column that holds a missing value."""
    table = raw_table([
        ("B", "2024-01-03", 0, 1),       # 0
        ("A", "2024-01-02", 0, 2),       # 1  first of A's 01-02 records
        ("B", "2024-01-01", 0, 3),       # 2
        ("A", "2024-01-02", 1, 4),       # 3  duplicate of 1, dropped from the result
        ("A", "2024-01-01", 0, 5),       # 4  incomplete (SMART value missing)
        ("A", "2024-01-01", 0, 6),       # 5
        ("B", "2024-01-02", None, 7),    # 6  incomplete (fault missing)
        ("B", "2024-01-02", 0, 8),       # 7
    ])
    table.loc[4, SMART[5]] = np.nan
    table["model"] = ["x", None, "y", "z", "w", "v", "u", None]
    return table


def test_result_is_deduplicated_sorted_and_keeps_labels(orlumet, small):
    result = orlumet.data_process(small, COLS)

    assert result is not small
    assert list(result.columns) == COLS + ["model"]
    assert result.index.tolist() == [5, 1, 2, 7, 0]
    assert result["disk_sn"].tolist() == ["A", "A", "B", "B", "B"]
    assert result["timestamp"].tolist() == list(pd.to_datetime(
        ["2024-01-01", "2024-01-02", "2024-01-01", "2024-01-02", "2024-01-03"]))
    # the first of the two 01-02 records of A survives, whatever its readings
    assert result[SMART[0]].tolist() == [6.0, 2.0, 3.0, 8.0, 1.0]
    assert result["fault"].tolist() == [0.0] * 5
    assert result[SMART[17]].tolist() == [6.0 * 10 + 17, 37.0, 47.0, 97.0, 27.0]
    # a missing value outside the prepared columns drops nothing
    assert result.loc[7, "model"] is None
    assert result["timestamp"].dtype == np.dtype("datetime64[ns]")
    for name in ["fault"] + SMART:
        assert result[name].dtype == np.float64, name
    assert result["disk_sn"].dtype == object


def test_caller_table_loses_incomplete_rows_and_is_typed_in_place(orlumet, small):
    orlumet.data_process(small, COLS)

    # incomplete records gone, the duplicate still there, earlier order kept
    assert small.index.tolist() == [0, 1, 2, 3, 5, 7]
    assert small[SMART[0]].tolist() == [1.0, 2.0, 3.0, 4.0, 6.0, 8.0]
    assert small["timestamp"].dtype == np.dtype("datetime64[ns]")
    assert small.loc[3, "timestamp"] == pd.Timestamp("2024-01-02")
    for name in ["fault"] + SMART:
        assert small[name].dtype == np.float64, name
    assert list(small.columns) == COLS + ["model"]
    assert small["model"].tolist() == ["x", None, "y", "z", "v", None]


def test_duplicates_are_found_on_the_parsed_date_in_current_row_order(orlumet):
    # the same day on both rows; the row listed first (label 9) survives even
    # though its label is the larger one
    table = raw_table([("A", "2024-03-01", 0, 1), ("A", "2024-03-01", 0, 2),
                       ("A", "2024-02-29", 0, 3)], index=[9, 4, 6])
    result = orlumet.data_process(table, COLS)
    assert result.index.tolist() == [6, 9]
    assert result[SMART[0]].tolist() == [3.0, 1.0]


@pytest.mark.parametrize("serials, expected", [
    ((9, 10, 9, 10), [9, 9, 10, 10]),                       # numbers: numeric order
    (("S9", "S10", "S9", "S10"), ["S10", "S10", "S9", "S9"]),  # text: text order
])
def test_serials_sort_by_their_own_order(orlumet, tmp_path, serials, expected):
    days = ["2024-01-02", "2024-01-02", "2024-01-01", "2024-01-01"]
    table = raw_table([(s, d, 0, k) for k, (s, d) in enumerate(zip(serials, days))])
    path = write_smart_csv(tmp_path / "smart.csv", table)
    result = orlumet.data_process(read(path, orlumet), orlumet.FEATURE_COL)
    assert result["disk_sn"].tolist() == expected
    assert result.index.tolist() == ([2, 0, 3, 1] if expected[0] == 9 else [3, 1, 2, 0])


def test_file_column_order_and_further_columns_do_not_matter(orlumet, tmp_path):
    fleet = smart_history(6, 5, seed=3, incomplete=4, duplicates=3)
    plain = write_smart_csv(tmp_path / "plain.csv", fleet[COLS])
    shuffled = fleet[list(reversed(COLS))].copy()
    shuffled.insert(4, "hddSmart.smart_9_raw_value", np.where(np.arange(len(fleet)) % 3, 1.0, np.nan))
    shuffled["vendor"] = None
    other = write_smart_csv(tmp_path / "other.csv", shuffled)

    expected = orlumet.data_process(read(plain, orlumet), orlumet.FEATURE_COL)
    result = orlumet.data_process(read(other, orlumet), orlumet.FEATURE_COL)
    pd.testing.assert_frame_equal(result, expected)
    assert list(result.columns) == COLS


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_fleet_file_keeps_the_first_complete_record_of_each_disk_and_day(orlumet, tmp_path, seed):
    fleet = smart_history(25, 12, seed=seed, incomplete=30, duplicates=30)
    path = write_smart_csv(tmp_path / "smart.csv", fleet)
    raw = read(path, orlumet)
    original = raw.copy()
    result = orlumet.data_process(raw, orlumet.FEATURE_COL)

    complete = original.dropna()
    first = complete.groupby(["disk_sn", "timestamp"], sort=False).head(1)
    assert len(complete) < len(original) and len(first) < len(complete)
    assert sorted(result.index) == sorted(first.index)
    keys = list(zip(result["disk_sn"], result["timestamp"]))
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    # every record is the one read under its label, typed
    expected = first.loc[result.index].copy()
    expected["timestamp"] = pd.to_datetime(expected["timestamp"])
    expected[["fault"] + SMART] = expected[["fault"] + SMART].astype(float)
    pd.testing.assert_frame_equal(result, expected)
    assert not result.index.is_monotonic_increasing
    # the caller's table: complete records, in file order, duplicates included
    assert raw.index.tolist() == complete.index.tolist()
    assert raw["timestamp"].dtype == np.dtype("datetime64[ns]")


def test_all_incomplete_file_gives_an_empty_table_with_the_columns(orlumet, tmp_path):
    fleet = smart_history(3, 4, seed=5)
    fleet.loc[::2, "fault"] = np.nan
    fleet.loc[1::2, SMART[7]] = np.nan
    path = write_smart_csv(tmp_path / "smart.csv", fleet)
    result = orlumet.data_process(read(path, orlumet), orlumet.FEATURE_COL)
    assert len(result) == 0
    assert list(result.columns) == COLS


def test_missing_column_fails_before_the_table_changes(orlumet, small):
    table = small.drop(columns=[SMART[9]])
    before = table.copy()
    with pytest.raises(KeyError):
        orlumet.data_process(table, COLS)
    pd.testing.assert_frame_equal(table, before)


def test_day_first_dates_fail_after_the_incomplete_rows_are_gone(orlumet, small):
    small.loc[7, "timestamp"] = "02/01/2024"
    with pytest.raises(ValueError):
        orlumet.data_process(small, COLS)
    assert small.index.tolist() == [0, 1, 2, 3, 5, 7]
    assert small.loc[7, "timestamp"] == "02/01/2024"


@pytest.mark.parametrize("name", ["fault", SMART[0], SMART[17]])
def test_text_value_fails_after_dates_are_parsed(orlumet, small, name):
    small[name] = small[name].astype(object)
    small.loc[5, name] = "n/a?"
    with pytest.raises(ValueError):
        orlumet.data_process(small, COLS)
    assert small.index.tolist() == [0, 1, 2, 3, 5, 7]
    assert small["timestamp"].dtype == np.dtype("datetime64[ns]")
