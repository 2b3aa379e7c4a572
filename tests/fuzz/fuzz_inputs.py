"""Strategies for what a host may hand the modules' functions, and the check
that a call ended the way a library call may end."""

import datetime as dt

import numpy as np
import pandas as pd
from hypothesis import event, strategies as st
from hypothesis.errors import InvalidArgument

SN, TIME, FAULT = "disk_sn", "timestamp", "fault"
SMART = [f"hddSmart.smart_{i}_{kind}" for i in (1, 5, 7, 187, 188, 193, 197, 198, 199)
         for kind in ("value", "raw_value")]
FEATURE_COL = [SN, TIME, FAULT] + SMART


def attempt(fn, *args, **kwargs):
    """Calls `fn`; returns (result, None), or (None, error) when it raised.

    Errors that only a broken native layer produces fail the test at once:
    SystemError (a result and an error at the same time, or neither), an
    untranslated C++ exception, and MemoryError on inputs this small.
    """
    try:
        result = fn(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - any Python error is an allowed outcome
        assert not isinstance(error, (SystemError, MemoryError)), repr(error)
        assert "C++ exception" not in str(error), repr(error)
        _note(f"{getattr(fn, '__name__', fn)}: {type(error).__name__}")
        return None, error
    _note(f"{getattr(fn, '__name__', fn)}: returned")
    return result, None


def _note(outcome):
    """Counts the outcome in hypothesis' statistics, inside a given test."""
    try:
        event(outcome)
    except InvalidArgument:
        pass


# --- scalars and odd objects ------------------------------------------------------

finite = st.floats(allow_nan=False, allow_infinity=False, width=64)
any_float = st.floats(allow_nan=True, allow_infinity=True, width=64)
# Values a sample or SMART reading may hold: mostly ordinary numbers, some
# missing, infinite or extreme ones.
_plain_reading = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)
_extremes = [np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324]
reading = st.one_of(_plain_reading, _plain_reading, _plain_reading,
                    st.sampled_from([np.nan] + _extremes))
present_reading = st.one_of(_plain_reading, _plain_reading, _plain_reading,
                            st.sampled_from(_extremes))


class Opaque:
    """An object no function of the modules knows what to do with."""


# Objects that are neither text nor bytes, which no file function could take
# for a path, and junk of any kind.
junk_objects = st.one_of(
    st.none(), st.booleans(), st.integers(-2 ** 70, 2 ** 70), any_float, st.builds(Opaque),
    st.just(object), st.builds(tuple), st.builds(list), st.builds(dict),
    st.builds(lambda: np.array(1.5)), st.builds(lambda: np.zeros(0)), st.builds(pd.DataFrame),
    st.builds(lambda: pd.Series(dtype=float)), st.just(Ellipsis), st.just(slice(None)),
    st.lists(st.integers(-3, 3), max_size=3),
)
junk = st.one_of(junk_objects, st.text(max_size=4), st.binary(max_size=4))


# --- columns of every dtype pandas holds ------------------------------------------

KINDS = ["float", "float32", "int", "uint8", "bool", "object_numbers", "text", "mixed",
         "category", "datetime", "datetime_tz", "timedelta", "nullable_int",
         "nullable_bool", "string", "complex", "date_text", "period", "interval", "sparse"]

_dates = st.dates(min_value=dt.date(1990, 1, 1), max_value=dt.date(2040, 12, 31))
_datetimes = st.datetimes(min_value=dt.datetime(1970, 1, 1), max_value=dt.datetime(2100, 1, 1))
_mixed = st.one_of(st.none(), any_float, st.integers(-10, 10), st.text(max_size=3),
                   st.booleans(), _datetimes)


def column_values(kind, n):
    """A strategy for one column of `n` values of the given kind, as something
    pandas stores with that dtype."""
    def lists(elements):
        return st.lists(elements, min_size=n, max_size=n)

    if kind == "float":
        return lists(reading).map(lambda v: np.array(v, dtype=np.float64))
    if kind == "float32":
        return lists(reading).map(lambda v: np.array(v, dtype=np.float64).astype(np.float32))
    if kind == "int":
        return lists(st.integers(-2 ** 63, 2 ** 63 - 1)).map(lambda v: np.array(v, dtype=np.int64))
    if kind == "uint8":
        return lists(st.integers(0, 255)).map(lambda v: np.array(v, dtype=np.uint8))
    if kind == "bool":
        return lists(st.booleans()).map(lambda v: np.array(v, dtype=bool))
    if kind == "object_numbers":
        return lists(st.one_of(reading, st.integers(-5, 5), st.none())).map(
            lambda v: np.array(v, dtype=object))
    if kind == "text":
        return lists(st.one_of(st.text(max_size=4), st.none())).map(
            lambda v: np.array(v, dtype=object))
    if kind == "mixed":
        return lists(_mixed).map(lambda v: np.array(v + [None], dtype=object)[:n])
    if kind == "category":
        return lists(st.one_of(st.sampled_from(["a", "b", "1", "2.5"]), st.none())).map(
            lambda v: pd.Categorical(v))
    if kind == "datetime":
        return lists(st.one_of(_datetimes, st.none())).map(
            lambda v: pd.to_datetime(pd.Series(v, dtype=object)).to_numpy())
    if kind == "datetime_tz":
        return lists(st.one_of(_datetimes, st.none())).map(
            lambda v: pd.to_datetime(pd.Series(v, dtype=object)).dt.tz_localize("UTC").array)
    if kind == "timedelta":
        return lists(st.one_of(st.timedeltas(min_value=dt.timedelta(days=-1000),
                                             max_value=dt.timedelta(days=1000)), st.none())).map(
            lambda v: pd.to_timedelta(pd.Series(v, dtype=object)).to_numpy())
    if kind == "nullable_int":
        return lists(st.one_of(st.integers(-1000, 1000), st.none())).map(
            lambda v: pd.array(v, dtype="Int64"))
    if kind == "nullable_bool":
        return lists(st.one_of(st.booleans(), st.none())).map(
            lambda v: pd.array(v, dtype="boolean"))
    if kind == "string":
        return lists(st.one_of(st.text(max_size=4), st.none())).map(
            lambda v: pd.array(v, dtype="string"))
    if kind == "complex":
        return lists(st.one_of(st.complex_numbers(max_magnitude=1e6), st.just(complex("nan+1j")))).map(
            lambda v: np.array(v, dtype=complex))
    if kind == "date_text":
        return lists(st.one_of(_dates.map(lambda d: d.strftime("%Y-%m-%d")), st.none())).map(
            lambda v: np.array(v, dtype=object))
    if kind == "period":
        return lists(_dates).map(lambda v: pd.PeriodIndex(v, freq="D").array)
    if kind == "interval":
        return lists(st.integers(-5, 5)).map(
            lambda v: pd.arrays.IntervalArray.from_breaks(list(range(len(v) + 1)))[:len(v)])
    if kind == "sparse":
        return lists(reading).map(lambda v: pd.arrays.SparseArray(np.array(v, dtype=float)))
    raise ValueError(kind)


def any_column(n):
    return st.sampled_from(KINDS).flatmap(lambda kind: column_values(kind, n))


# --- row labels -------------------------------------------------------------------

def row_labels(n):
    """Row labels a table may carry: in order, shuffled, with gaps, repeated,
    text, dates, or two levels."""
    return st.one_of(
        st.just(pd.RangeIndex(n)),
        st.permutations(list(range(n))).map(lambda p: pd.Index([3 * i + 7 for i in p])),
        st.lists(st.integers(0, 2), min_size=n, max_size=n).map(pd.Index),
        st.lists(st.text(max_size=2), min_size=n, max_size=n).map(lambda v: pd.Index(v, dtype=object)),
        st.just(pd.date_range("2024-01-01", periods=n)),
        st.lists(st.sampled_from([0.5, -1.0, np.nan]), min_size=n, max_size=n).map(pd.Index),
        st.just(pd.MultiIndex.from_arrays([list(range(n)), ["x"] * n])),
    )


@st.composite
def shaped(draw, frame):
    """`frame` as a host may hold it: itself, a strided or reversed view of a
    larger table, a copy in reverse row or column order, or with two levels
    of column labels."""
    how = draw(st.sampled_from(["as is", "every other row", "reversed", "columns reversed",
                                "two column levels"]))
    if how == "two column levels":
        frame = frame.copy()
        frame.columns = pd.MultiIndex.from_arrays([frame.columns, ["x"] * frame.shape[1]])
        return frame
    if how == "every other row":
        doubled = pd.concat([frame, frame]).sort_index(kind="stable") if len(frame) else frame
        return doubled.iloc[::2]
    if how == "reversed":
        return frame.iloc[::-1]
    if how == "columns reversed":
        return frame.iloc[:, ::-1]
    return frame


# --- SMART tables -----------------------------------------------------------------

@st.composite
def smart_tables(draw, max_rows=10, allow_any_kind=True):
    """A SMART sample table as a host may build one: the columns of
    FEATURE_COL in any order, perhaps one missing and some extra; serials,
    dates and readings of many kinds; any row labels."""
    n = draw(st.integers(0, max_rows))
    columns = list(FEATURE_COL)
    if draw(st.booleans()):
        columns = draw(st.permutations(columns))
    if draw(st.integers(0, 4)) == 0:
        columns.remove(draw(st.sampled_from(columns)))
    data = {}
    for name in columns:
        if name == SN:
            kind = draw(st.sampled_from(["serial_text", "serial_text", "int", "float", "text",
                                         "mixed", "category", "nullable_int"]))
            if kind == "serial_text":
                values = draw(st.lists(st.sampled_from(["SN1", "SN2", "SN3", None]),
                                       min_size=n, max_size=n))
                data[name] = np.array(values, dtype=object)
                continue
        elif name == TIME:
            kind = draw(st.sampled_from(["date_text"] * 4 + ["datetime", "text", "int", "mixed",
                                                             "category", "datetime_tz"]))
        else:
            plain = ["float"] * 6 + ["int", "object_numbers", "bool"]
            kind = draw(st.sampled_from(KINDS if allow_any_kind and draw(st.booleans()) else plain))
        data[name] = draw(column_values(kind, n))
    for extra in range(draw(st.integers(0, 2))):
        data[f"extra_{extra}"] = draw(any_column(n))
    frame = pd.DataFrame(data, index=draw(row_labels(n)))
    return draw(shaped(frame))


@st.composite
def keyed_tables(draw, columns=SMART[:3], max_rows=12):
    """Tables whose key columns feature generation can use (serials of any
    kind, missing ones included; dates with NaT; rows in any order) and whose
    value and extra columns are of any kind, under any row labels."""
    n = draw(st.integers(0, max_rows))
    serial_kind = draw(st.sampled_from(["small", "small", "int", "float", "category",
                                        "nullable_int", "mixed"]))
    if serial_kind == "small":
        serials = np.array(draw(st.lists(st.sampled_from(["A", "B", "C", None]),
                                         min_size=n, max_size=n)), dtype=object)
    else:
        serials = draw(column_values(serial_kind, n))
    time_kind = draw(st.sampled_from(["days", "days", "datetime", "datetime_tz", "timedelta"]))
    if time_kind == "days":
        days = draw(st.lists(st.one_of(st.integers(0, 60), st.none()), min_size=n, max_size=n))
        times = pd.to_datetime([None if d is None else pd.Timestamp("2024-01-01") + pd.Timedelta(days=d)
                                for d in days])
    else:
        times = draw(column_values(time_kind, n))
    data = {SN: serials, TIME: times, FAULT: draw(column_values("float", n))}
    for name in columns:
        kind = draw(st.sampled_from(["float"] * 3 + KINDS))
        data[name] = draw(column_values(kind, n))
    for extra in range(draw(st.integers(0, 2))):
        data[f"extra_{extra}"] = draw(any_column(n))
    frame = pd.DataFrame(data, index=draw(row_labels(n)))
    return draw(shaped(frame))


@st.composite
def prepared_tables(draw, max_disks=4, max_records=8, columns=SMART[:3]):
    """A table as data_process leaves it: complete records, dates, float
    readings (infinities and extremes included), sorted by disk and date,
    unique row labels in any order."""
    n_disks = draw(st.integers(0, max_disks))
    serial_kind = draw(st.sampled_from(["text", "int"]))
    frames = []
    for disk in range(n_disks):
        m = draw(st.integers(1, max_records))
        gaps = draw(st.lists(st.integers(1, 9), min_size=m, max_size=m))
        days = np.cumsum(gaps)
        frame = pd.DataFrame({
            SN: [f"D{disk}" if serial_kind == "text" else 100 + disk] * m,
            TIME: pd.Timestamp("2024-01-01") + pd.to_timedelta(days, unit="D"),
            FAULT: draw(st.lists(st.sampled_from([0.0, 1.0]), min_size=m, max_size=m)),
        })
        for name in columns:
            frame[name] = draw(st.lists(present_reading, min_size=m, max_size=m))
        frames.append(frame)
    if frames:
        table = pd.concat(frames, ignore_index=True)
    else:
        table = pd.DataFrame({SN: pd.Series(dtype=object), TIME: pd.Series(dtype="datetime64[ns]"),
                              FAULT: pd.Series(dtype=float),
                              **{c: pd.Series(dtype=float) for c in columns}})
    labels = draw(st.permutations(list(range(len(table)))))
    table.index = pd.Index([5 * i + 2 for i in labels], dtype=np.int64)
    return table


# --- arrays -----------------------------------------------------------------------

def mostly(strategy, other=None):
    """`strategy` three times in four, else `other` (by default junk). (A
    plain one_of would weigh every branch of a nested one_of alike.)"""
    other = junk if other is None else other
    return st.integers(0, 3).flatmap(lambda i: other if i == 3 else strategy)


def window_values(allow_infinity):
    """Samples of a window: ordinary numbers and missing ones, and at times
    infinities and extremes."""
    plain = st.floats(min_value=-1e3, max_value=1e3)
    special = [np.nan, 0.0, -0.0, 1e150, -1e150, 5e-324]
    if allow_infinity:
        special += [np.inf, -np.inf, 1e308, -1e308]
    return st.one_of(plain, plain, plain, st.sampled_from(special))


@st.composite
def arrays(draw, max_rows=12, max_cols=6):
    """A NumPy array as a host may pass a window: 2-d of at least two rows and
    columns mostly, at times smaller, 0-d, 1-d or 3-d; float64, float32,
    integers, booleans, objects or big-endian; contiguous, transposed,
    strided, reversed, or read-only."""
    ndim = draw(st.sampled_from([2] * 8 + [1, 0, 3]))
    elements = window_values(draw(st.integers(0, 4)) == 0)
    least = 2 if draw(st.integers(0, 4)) else 0
    if ndim == 0:
        base = np.array(draw(elements))
    else:
        shape = [draw(st.integers(least, max_rows))] + [
            draw(st.integers(least, max_cols)) for _ in range(ndim - 1)]
        size = int(np.prod(shape))
        base = np.array(draw(st.lists(elements, min_size=size, max_size=size)),
                        dtype=np.float64).reshape(shape)
    dtype = draw(st.sampled_from(["float64"] * 8 + ["float32", "int64", "bool", "object",
                                                   ">f8", "float16"]))
    with np.errstate(all="ignore"):
        if dtype in ("int64", "bool"):
            base = np.nan_to_num(base, nan=0.0, posinf=1e6, neginf=-1e6).clip(-1e6, 1e6)
        base = base.astype(dtype)
    if base.ndim >= 2:
        how = draw(st.sampled_from(["as is", "transposed", "every other row", "reversed",
                                    "columns stepped", "fortran", "read-only"]))
        if how == "transposed":
            base = base.T
        elif how == "every other row":
            base = np.repeat(base, 2, axis=0)[::2]
        elif how == "reversed":
            base = base[::-1, ::-1]
        elif how == "columns stepped":
            base = np.repeat(base, 3, axis=1)[:, ::3]
        elif how == "fortran":
            base = np.asfortranarray(base)
        elif how == "read-only":
            base = base.copy()
            base.flags.writeable = False
    return base


# --- parameter sets ---------------------------------------------------------------

@st.composite
def param_sets(draw, values):
    param = {}
    keys = draw(st.permutations(list(values)))
    for key in keys:
        if draw(st.integers(0, 3)) != 0:
            param[key] = draw(values[key])
    if draw(st.booleans()):
        param["unrelated"] = draw(junk)
    return param


def check_param_outcome(module, param, before):
    defaults = module.DEFAULT_PARAM
    snapshot = dict(defaults)
    _, error = attempt(module.param_check, param)
    assert module.DEFAULT_PARAM == snapshot
    if "unrelated" in before:
        assert param["unrelated"] is before["unrelated"]
    if error is None:
        assert list(param)[:len(before)] == list(before)
        for key, default in defaults.items():
            assert isinstance(param[key], type(default)), key
        return
    message = str(error.args[0]) if error.args else ""
    if type(error) is TypeError:
        assert message.startswith("param ") and message.endswith(" key type error!")
    elif type(error) is Exception:
        assert message.startswith("param ") and message.endswith(" key out of range!")
    else:
        assert isinstance(error, (ValueError, OverflowError)), repr(error)
