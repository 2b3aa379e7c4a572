"""feature_generation: per-disk change-per-day and rolling-sum features, the
columns added to the caller's table, and agreement with the plain pandas
formulation on random tables."""

import warnings

import numpy as np
import pandas as pd
import pytest

from fleet import smart_history
from plain_features import plain_feature_generation

SN, TIME, FAULT = "disk_sn", "timestamp", "fault"
SMART = [f"hddSmart.smart_{i}_{kind}" for i in (1, 5, 7, 187, 188, 193, 197, 198, 199)
         for kind in ("value", "raw_value")]
FLAGS = [(True, True), (True, False), (False, True), (False, False)]


def assert_agrees(result, expected):
    """Equal tables up to rounding. Sums compensated as pandas 1.5 does are
    exact where older pandas versions leave a residue of the summed values'
    magnitude, so each column's absolute tolerance also scales with its
    largest value."""
    pd.testing.assert_index_equal(result.columns, expected.columns)
    pd.testing.assert_index_equal(result.index, expected.index)
    for name in expected.columns:
        got, want = result[name], expected[name]
        assert got.dtype == want.dtype, name
        if want.dtype.kind != "f":
            pd.testing.assert_series_equal(got, want)
            continue
        finite = np.abs(want.to_numpy())
        finite = finite[np.isfinite(finite)]
        scale = finite.max() if finite.size else 0.0
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12,
                                   atol=1e-9 + 1e-12 * scale, err_msg=str(name))


def params(diff=True, roll=True, long_period=14):
    return {"is_diff_feature": diff, "is_diff_roll_sum_feature": roll, "long_period": long_period}


def reference(df, column, param):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return plain_feature_generation(df, column, param, per_disk_cumsum=True)


def names(column, suffix):
    return [c + suffix for c in column]


def table(serials, days, values, index, column="v", fault=0.0):
    """A prepared-like table; `days` are day numbers (fractions allowed)."""
    return pd.DataFrame({
        SN: serials,
        TIME: pd.Timestamp("2024-01-01") + pd.to_timedelta(days, unit="D"),
        FAULT: fault,
        column: np.asarray(values, dtype=float),
    }, index=index)


def random_table(rng, n_columns=18, numeric_serials=False):
    """A random prepared-like table: disks of 1 to 30 records with gaps of
    several days, missing values (and a rare infinity) anywhere in the value
    columns, large raw counters; sorted by disk and date, under row labels
    that are sparse and in random order."""
    n_disks = int(rng.integers(1, 10))
    if numeric_serials:
        serials = rng.choice(10 ** 6, n_disks, replace=False)
    else:
        serials = np.array([f"Z{k:06d}" for k in rng.choice(10 ** 6, n_disks, replace=False)],
                           dtype=object)
    sizes = np.where(rng.random(n_disks) < 0.25, 1, rng.integers(2, 31, n_disks))
    disk = np.repeat(np.arange(n_disks), sizes)
    gaps = rng.choice([1, 1, 1, 2, 3, 5, 9], len(disk))
    day = np.concatenate([np.cumsum(g) for g in np.split(gaps, np.cumsum(sizes)[:-1])])
    n = len(disk)
    frame = pd.DataFrame({
        SN: serials[disk],
        TIME: pd.Timestamp("2023-12-20") + pd.to_timedelta(day + rng.integers(0, 5), unit="D"),
        FAULT: np.where(rng.random(n) < 0.05, np.nan, (rng.random(n) < 0.1).astype(float)),
    })
    for k, name in enumerate(SMART[:n_columns]):
        kind = k % 4
        if kind == 0:      # normalised values, small steps up and down
            col = 100.0 - np.cumsum(rng.integers(-2, 3, n))
        elif kind == 1:    # counters that climb now and then
            col = np.cumsum(rng.integers(0, 4, n) * (rng.random(n) < 0.4)).astype(float)
        elif kind == 2:    # huge raw readings, changes far apart in size
            col = rng.integers(0, 4_000_000_000, n).astype(float)
        else:              # huge uneven jumps between flat stretches
            col = np.cumsum(rng.random(n) * 3e9 * (rng.random(n) < 0.2))
        col[rng.random(n) < 0.1] = np.nan
        col[rng.random(n) < 0.01] = np.inf
        frame[name] = col
    frame = frame.sort_values([SN, TIME], kind="mergesort")
    frame.index = rng.choice(10 * n, n, replace=False)
    return frame


def interleave(rng, frame):
    """The rows of the disks mixed, each disk's records still in date order."""
    key = rng.random(len(frame))
    codes = pd.factorize(frame[SN])[0]
    for code in np.unique(codes):
        rows = np.flatnonzero(codes == code)
        key[rows] = np.sort(key[rows])
    return frame.iloc[np.argsort(key, kind="mergesort")]


# -- worked examples -------------------------------------------------------

def test_worked_example(orlumet):
    df = table("d1", [1, 2, 3, 5, 6], [10, 10.5, 12, 13, 13], index=[40, 7, 23, 3, 15])
    result = orlumet.feature_generation(df, ["v"], params(long_period=3))

    assert list(result.columns) == [SN, TIME, FAULT, "v", "v_diff", "v_cur_diff"]
    assert result.index.tolist() == [40, 7, 23, 3, 15]
    assert result["v_diff"].tolist() == [1, 1, 1.5, 1, 0]
    assert result["v_cur_diff"].tolist() == [1, 2, 3.5, 3.5, 2.5]
    assert result["v"].tolist() == [10, 10.5, 12, 13, 13]
    # the caller's table holds the intermediate columns
    assert list(df.columns) == [SN, TIME, FAULT, "v", "v_diff", "count", "v_cursum", "v_cur_diff"]
    assert df["count"].tolist() == [1, 2, 3, 4, 5]
    assert df["v_cursum"].tolist() == [1, 2, 3.5, 4.5, 4.5]
    assert df["v_cur_diff"].tolist() == [1, 2, 3.5, 3.5, 2.5]


def test_rise_fall_and_flat_over_two_days(orlumet):
    df = table("d", [0, 2, 4, 6], [5, 6, 5, 5], index=[3, 1, 2, 0])
    result = orlumet.feature_generation(df, ["v"], params(roll=False))
    assert result["v_diff"].tolist() == [1, 1, -0.5, 0]


def test_day_gaps_round_half_to_even_and_zero_counts_as_one(orlumet):
    # gaps of 0.5, 1.5, 2.5 and 0.25 days count as 1, 2, 2 and 1 days
    df = table("d", [0, 0.5, 2, 4.5, 4.75], [0, 6, 12, 18, 24], index=range(5))
    result = orlumet.feature_generation(df, ["v"], params(roll=False))
    assert result["v_diff"].tolist() == [6, 6, 3, 3, 6]


@pytest.mark.parametrize("serials", [("A", "B", "C"), (30, 10, 20)], ids=["text", "numeric"])
def test_disks_mixed_in_the_table_under_shuffled_labels(orlumet, serials):
    a, b, c = serials
    # rows in table order: A1 B1 C A2 B2 A3; C has a single record
    df = table([a, b, c, a, b, a], [1, 1, 2, 2, 3, 4], [0, 10, 7, 3, 9, 3],
               index=[5, 2, 11, 0, 7, 9])
    result = orlumet.feature_generation(df, ["v"], params(long_period=2))

    nan = np.nan
    expected_caller = pd.DataFrame({
        "v_diff": [3, -0.5, nan, 3, -0.5, 0],
        "count": [1, 1, 1, 2, 2, 3],
        "v_cursum": [3, -0.5, nan, 6, -1, 6],
        "v_cur_diff": [3, -0.5, nan, 6, -1, 3],
    }, index=[5, 2, 11, 0, 7, 9], dtype=float)
    pd.testing.assert_frame_equal(df[expected_caller.columns], expected_caller)
    assert result.index.tolist() == [5, 2, 11, 0, 7, 9]
    assert result[SN].tolist() == [a, b, c, a, b, a]
    assert result["v_diff"].tolist() == [3, -0.5, 0, 3, -0.5, 0]
    assert result["v_cur_diff"].tolist() == [3, -0.5, 0, 6, -1, 3]


def test_back_fill_stays_within_the_disk_and_single_records_get_zero(orlumet):
    # disk A ends on a missing value, which also holds its count at 2, so
    # its last record takes the missing cumulative sum and then 0; disk B
    # starts after it; C and D have one record each
    df = table(["A", "A", "A", "B", "B", "C", "D"], [1, 2, 3, 1, 2, 1, 1],
               [1, 4, np.nan, 50, 40, 9, 8], index=[6, 5, 4, 3, 2, 1, 0])
    result = orlumet.feature_generation(df, ["v"], params(long_period=3))
    assert result["v_diff"].tolist() == [3, 3, 0, -10, -10, 0, 0]
    assert result["v_cur_diff"].tolist() == [3, 6, 0, -10, -20, 0, 0]


def test_long_period_one_keeps_each_records_own_change(orlumet):
    df = table("d", [1, 2, 4, 5, 8], [0, 4, 0, 5, 11], index=[9, 8, 7, 6, 5])
    result = orlumet.feature_generation(df, ["v"], params(long_period=1))
    assert result["v_cur_diff"].tolist() == result["v_diff"].tolist() == [4, 4, -2, 5, 2]


def test_long_period_fourteen_switches_from_cumulative_to_rolling_at_record_fourteen(orlumet):
    rates = np.arange(1, 21, dtype=float)
    df = table("d", np.arange(21), np.concatenate([[0], np.cumsum(rates)]),
               index=np.arange(21)[::-1] * 3)
    result = orlumet.feature_generation(df, ["v"], params(long_period=14))
    diff = np.concatenate([[1], rates])
    cursum = np.cumsum(diff)
    window = np.array([diff[max(0, i - 13):i + 1].sum() for i in range(21)])
    expected = np.where(np.arange(1, 22) < 14, cursum, window)
    assert result["v_diff"].tolist() == diff.tolist()
    assert result["v_cur_diff"].tolist() == expected.tolist()
    assert expected[12] == cursum[12] and expected[14] != cursum[14]


# -- columns and in-place effects ----------------------------------------

@pytest.fixture
def prepared(orlumet):
    raw = smart_history(8, 16, seed=11, duplicates=5)[orlumet.FEATURE_COL]
    return orlumet.data_process(raw, orlumet.FEATURE_COL)


@pytest.mark.parametrize("diff, roll", FLAGS)
def test_columns_and_caller_table_for_each_flag_combination(orlumet, prepared, diff, roll):
    cols = orlumet.FEATURE_SMART_COL
    df = prepared.copy()
    original = prepared.copy()
    result = orlumet.feature_generation(df, cols, params(diff, roll, long_period=5))

    base = list(orlumet.FEATURE_COL)
    if not diff:
        assert result is df
        assert list(result.columns) == base
        pd.testing.assert_frame_equal(result, original)
        return
    derived = names(cols, "_diff") + (names(cols, "_cur_diff") if roll else [])
    assert list(result.columns) == base + derived
    assert len(result.columns) == (57 if roll else 39)
    assert result is not df
    pd.testing.assert_index_equal(result.index, original.index)
    pd.testing.assert_frame_equal(result[base], original)
    assert not result[derived].isna().any().any()
    added = names(cols, "_diff") + ["count"] + names(cols, "_cursum")
    added += names(cols, "_cur_diff") if roll else []
    assert list(df.columns) == base + added
    # the running count goes along each disk's records
    counts = df.groupby(SN).cumcount() + 1
    assert df["count"].tolist() == counts.astype(float).tolist()


@pytest.mark.parametrize("param", [
    {"is_diff_feature": False},
    {"is_diff_feature": False, "is_diff_roll_sum_feature": True},
    {"is_diff_feature": True, "is_diff_roll_sum_feature": False},
])
def test_keys_that_are_not_read_need_not_be_present(orlumet, prepared, param):
    result = orlumet.feature_generation(prepared.copy(), orlumet.FEATURE_SMART_COL, param)
    assert len(result.columns) == (39 if param["is_diff_feature"] else 21)


@pytest.mark.parametrize("param, missing, added", [
    ({}, "is_diff_feature", []),
    ({"is_diff_feature": True}, "is_diff_roll_sum_feature", ["v_diff", "count", "v_cursum"]),
    ({"is_diff_feature": True, "is_diff_roll_sum_feature": True}, "long_period",
     ["v_diff", "count", "v_cursum"]),
])
def test_missing_param_key_fails_when_its_step_is_reached(orlumet, param, missing, added):
    df = table("d", [1, 2, 3], [1, 2, 4], index=[2, 0, 1])
    with pytest.raises(KeyError, match=missing):
        orlumet.feature_generation(df, ["v"], param)
    assert list(df.columns) == [SN, TIME, FAULT, "v"] + added


def test_flag_off_fills_the_callers_own_table(orlumet):
    df = table(["A", "A", "A", "B"], [1, 2, 3, 1], [np.nan, 2, np.nan, np.nan],
               index=[3, 1, 0, 2], fault=[np.nan, 0, 1, np.nan])
    df["w"] = [1.0, np.nan, 2.0, 3.0]
    result = orlumet.feature_generation(df, ["v"], params(diff=False))
    assert result is df
    assert df["v"].tolist() == [2, 2, 0, 0]
    assert df["w"].tolist() == [1, 2, 2, 3]
    assert df[FAULT].isna().tolist() == [True, False, False, True]


# -- agreement with the plain pandas formulation ----------------------------

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("long_period", [1, 3, 14])
def test_agrees_with_plain_pandas_on_random_tables(orlumet, seed, long_period):
    rng = np.random.default_rng([seed, long_period])
    n_columns = int(rng.choice([4, 18]))
    base = random_table(rng, n_columns=n_columns, numeric_serials=bool(seed % 2))
    column = [str(c) for c in rng.permutation(SMART[:n_columns])[:n_columns - 1]]
    for diff, roll in FLAGS:
        param = params(diff, roll, long_period)
        mine, theirs = base.copy(), base.copy()
        result = orlumet.feature_generation(mine, column, dict(param))
        expected = reference(theirs, column, dict(param))
        assert_agrees(result, expected)
        assert_agrees(mine, theirs)


@pytest.mark.parametrize("seed", range(4))
def test_mixed_disk_order_gives_each_record_the_same_values(orlumet, seed):
    rng = np.random.default_rng(100 + seed)
    base = random_table(rng, n_columns=6, numeric_serials=bool(seed % 2))
    mixed = interleave(rng, base)
    assert (mixed.index != base.index).any()
    param = params(long_period=int(rng.choice([1, 3, 14])))
    column = SMART[:6]
    in_order, out_of_order = base.copy(), mixed.copy()
    expected = orlumet.feature_generation(in_order, column, param)
    result = orlumet.feature_generation(out_of_order, column, param)
    pd.testing.assert_index_equal(result.index, mixed.index)
    assert_agrees(result.loc[base.index], expected)
    assert_agrees(out_of_order.loc[base.index], in_order)


class Period(int):
    pass


@pytest.mark.parametrize("long_period", [
    1, 2, 29, 30, 31, 10 ** 6, Period(3), np.int64(3), np.int32(14), np.uint8(2), 0,
    True, False, np.bool_(True), 2 ** 63, 2 ** 80, np.uint64(2 ** 63), -1, 3.0, 2.5,
], ids=lambda v: f"{type(v).__name__}({v!r})")
def test_long_period_is_taken_or_refused_as_pandas_rolling_takes_it(orlumet, long_period):
    rng = np.random.default_rng(7)
    base = random_table(rng, n_columns=4)
    mine, theirs = base.copy(), base.copy()
    try:
        expected = reference(theirs, SMART[:4], params(long_period=long_period))
    except Exception as error:  # pandas' own error, raised by the grouped rolling sum
        with pytest.raises(type(error)) as raised:
            orlumet.feature_generation(mine, SMART[:4], params(long_period=long_period))
        assert str(raised.value) == str(error)
        # the caller's table has its rates, count and cumulative sums, as pandas left it
        assert_agrees(mine, theirs)
        return
    result = orlumet.feature_generation(mine, SMART[:4], params(long_period=long_period))
    assert_agrees(result, expected)
    assert_agrees(mine, theirs)


# -- bad input ---------------------------------------------------------------

@pytest.mark.parametrize("diff, drop", [(True, SN), (True, TIME), (True, "v"), (False, SN)])
def test_missing_column_is_a_key_error(orlumet, diff, drop):
    df = table("d", [1, 2, 3], [1, 2, 4], index=[2, 0, 1]).drop(columns=[drop])
    with pytest.raises(KeyError):
        orlumet.feature_generation(df, ["v"], params(diff=diff))


@pytest.mark.parametrize("times", [
    ["2024-01-01", "2024-01-02", "2024-01-03"],
    [1, 2, 3],
    [1.0, 2.0, np.nan],
], ids=["text", "integers", "floats"])
def test_timestamp_without_dates_is_an_error(orlumet, times):
    df = table("d", [1, 2, 3], [1, 2, 4], index=[2, 0, 1])
    df[TIME] = times
    with pytest.raises((AttributeError, TypeError)):
        orlumet.feature_generation(df, ["v"], params())


@pytest.mark.parametrize("values", [["1", "2", "3"], ["a", None, "c"], [1, "x", 2.5]])
def test_text_value_column_is_an_error(orlumet, values):
    df = table("d", [1, 2, 3], [0, 0, 0], index=[2, 0, 1])
    df["v"] = pd.Series(values, index=df.index, dtype=object)
    with pytest.raises((TypeError, ValueError)):
        orlumet.feature_generation(df, ["v"], params())


@pytest.mark.parametrize("diff, roll", FLAGS)
def test_empty_table_gives_an_empty_result(orlumet, prepared, diff, roll):
    cols = orlumet.FEATURE_SMART_COL
    empty = prepared.iloc[:0]
    result = orlumet.feature_generation(empty.copy(), cols, params(diff, roll, 3))
    # The layout of a one-record table: older pandas cannot take the
    # reference's date differences of an empty table.
    expected = reference(prepared.iloc[:1].copy(), cols, params(diff, roll, 3))
    assert len(result) == 0
    assert list(result.columns) == list(expected.columns)
