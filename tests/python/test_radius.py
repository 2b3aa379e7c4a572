"""The scan radius: train_swhc against a PCA + cdist + percentile
formulation and, where rows tie, against exact arithmetic; the zeros it
writes through windows that share cells; the library's own error for every
window the radius cannot be taken of; the 60th percentile over the training
windows, and the bound and rounding applied by model_training."""

import json
import logging
import math
from decimal import Decimal, localcontext

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import cdist
from sklearn.decomposition import PCA

from conftest import run_python
from fleet import service_times, write_service_times

NAN = np.nan


# --- reference -------------------------------------------------------------

def kept_rows(window):
    """Rows before the first row whose every value is missing."""
    window = np.asarray(window)
    gaps = np.flatnonzero(np.isnan(window).all(axis=tuple(range(1, window.ndim))))
    return int(gaps[0]) if len(gaps) else len(window)


def reference_radius(window, valid_factor):
    """The radius of a copy of `window`, as (radius, candidates).

    Rows whose spreads are equal in exact arithmetic reach the comparison
    with this projection's rounding, which another exact projection does not
    share. `radius` counts as tied the rows whose spread lies within 1e-11
    times the largest distance of the smallest; rows between that and 1e-8
    times it may be ties or not, which this formulation cannot tell, so the
    radius of any cut among them is among the `candidates`."""
    data = np.array(window, dtype=np.float64)[:kept_rows(window)]
    data[np.isnan(data)] = 0
    newx = PCA(n_components=2, svd_solver="full").fit_transform(data)
    distance_matrix = cdist(newx, newx, "euclidean")
    p_list = np.percentile(distance_matrix, 75, axis=1)
    farthest = distance_matrix.max(axis=1)
    excess = p_list - p_list.min()
    scale = max(farthest.max(), 1e-300)
    radius = valid_factor * farthest[excess <= 1e-11 * scale].max()
    cuts = np.unique(excess[excess <= 1e-8 * scale])
    return radius, np.array([valid_factor * farthest[excess <= cut].max() for cut in cuts])


def agrees(got, window, valid_factor, rel=1e-9):
    radius, candidates = reference_radius(window, valid_factor)
    tolerance = rel * max(abs(radius), 1e-300) + 1e-13 * max(1.0, np.nanmax(np.abs(window)))
    return bool(np.any(np.abs(candidates - got) <= tolerance))


def exact_radius(window, valid_factor=1.0):
    """The radius of a window whose rows span at most a plane and whose
    values are whole multiples of a power of two, in exact arithmetic: the
    projection then keeps the distances between the rows, the square roots of
    whole numbers (in units of that power), which are compared to 50 digits."""
    data = np.asarray(window, dtype=np.float64)
    assert np.linalg.matrix_rank(data - data.mean(axis=0)) <= 2
    unit = next(2.0 ** -m for m in range(12) if np.array_equal(data / 2.0 ** -m, np.round(data / 2.0 ** -m)))
    rows = [[int(v) for v in row] for row in (data / unit).tolist()]
    n = len(rows)
    below, quarters = divmod(3 * (n - 1), 4)
    with localcontext() as ctx:
        ctx.prec = 50
        distances = [[Decimal(sum((a - b) ** 2 for a, b in zip(p, q))).sqrt() for q in rows] for p in rows]
        spreads = []
        for row in distances:
            d = sorted(row)
            spreads.append(d[below] + (d[below + 1] - d[below]) * quarters / 4 if quarters else d[below])
        smallest = min(spreads)
        farthest = max(max(row) for row, s in zip(distances, spreads) if s - smallest < Decimal("1e-40"))
    return valid_factor * float(farthest) * unit


def zeroed(window):
    """`window` as train_swhc leaves it: missing values of the kept rows 0."""
    out = np.array(window, copy=True)
    kept = out[:kept_rows(out)]
    kept[np.isnan(kept)] = 0
    return out


# --- random windows --------------------------------------------------------

# Memory layouts of a window, each as (make a parent holding the block, cut
# the window out of a parent); the window is a view of its parent.
LAYOUTS = {
    "c": (lambda rng, b: np.ascontiguousarray(b), lambda p, n, k: p),
    "fortran": (lambda rng, b: np.asfortranarray(b), lambda p, n, k: p),
    # a column range of a column-major matrix, as a table's values give it
    "columns": (lambda rng, b: np.asfortranarray(np.hstack([rng.normal(size=(len(b), 3)), b,
                                                            rng.normal(size=(len(b), 2))])),
                lambda p, n, k: p[:, 3:3 + k]),
    "every other row": (lambda rng, b: np.insert(np.hstack([np.full((len(b), 1), 7.0), b]),
                                                 range(1, len(b) + 1), 9.0, axis=0),
                        lambda p, n, k: p[::2, 1:]),
    "reversed rows": (lambda rng, b: np.ascontiguousarray(b[::-1]), lambda p, n, k: p[::-1]),
}


def random_block(rng, n, k, kind):
    if kind == "normal":
        block = rng.normal(5, 1, (n, k)) * float(rng.choice([1e-3, 1.0, 1e4]))
    elif kind == "rounded":
        block = np.round(rng.normal(5, 1, (n, k)), 1)
    elif kind == "small integers":
        block = rng.integers(0, 4, (n, k)).astype(float)
    elif kind == "repeated rows":
        distinct = rng.normal(0, 1, (max(1, n // 3), k))
        block = distinct[rng.integers(0, len(distinct), n)]
    else:  # "equal rows"
        block = np.tile(rng.normal(0, 1, k), (n, 1))
    block[rng.random((n, k)) < rng.choice([0.0, 0.1, 0.3])] = NAN
    if n > 3 and rng.random() < 0.3:
        # an all-missing row, with rows after it that must be left alone
        block[int(rng.integers(2, n - 1))] = NAN
    return block


def random_windows():
    rng = np.random.default_rng(20240611)
    kinds = ["normal", "rounded", "small integers", "repeated rows", "equal rows"]
    layouts = list(LAYOUTS)
    for i in range(300):
        n = int(rng.choice([2, 3, 4, 5, 7, 10, 20, 50, 120]))
        k = int(rng.integers(2, 11))
        kind, layout = kinds[i % 5], layouts[(i // 5) % 5]
        yield (f"#{i} {kind} {n}x{k} {layout}", random_block(rng, n, k, kind), layout,
               float(rng.uniform(0.2, 3.0)))
    big = rng.normal(5, 1, (2000, 10))
    big[rng.random(big.shape) < 0.05] = NAN
    yield "2000x10 normal", big, "columns", 1.0
    rounded = np.round(rng.normal(5, 1, (2000, 4)), 1)
    rounded[1800] = NAN
    yield "2000x4 rounded, gap at 1800", rounded, "every other row", 0.8


def test_radius_agrees_with_the_reference_and_zeroes_the_callers_window(pavisane):
    rng = np.random.default_rng(7)
    failures = []
    for name, block, layout, valid_factor in random_windows():
        make_parent, cut = LAYOUTS[layout]
        parent = make_parent(rng, block)
        window = cut(parent, *block.shape)
        assert np.array_equal(window, block, equal_nan=True)
        expected_parent = parent.copy()
        cut(expected_parent, *block.shape)[...] = zeroed(block)

        if kept_rows(block) < 2:
            with pytest.raises(ValueError):
                pavisane.train_swhc(window, valid_factor)
        else:
            got = pavisane.train_swhc(window, valid_factor)
            if not agrees(got, block, valid_factor):
                failures.append(f"{name}: {got!r} vs {reference_radius(block, valid_factor)[0]!r}")
        if not np.array_equal(parent, expected_parent, equal_nan=True):
            failures.append(f"{name}: window not zeroed in place as expected")
    assert not failures


# --- exact windows ---------------------------------------------------------

ROTATION = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))[0]


@pytest.mark.parametrize("window, valid_factor, radius", [
    ([[0, 0], [3, 0], [0, 4]], 1.0, 4.0),
    ([[0, 0], [3, 0], [NAN, NAN], [0, 4]], 1.0, 3.0),
    ([[0, NAN], [3, 0], [0, 4]], 1.0, 4.0),
    ([[0, 0], [3, 0], [0, 4]], 0.5, 2.0),
    ([[2, 7, 1]] * 4, 1.0, 0.0),
    ([[1, 1], [1, 1], [NAN, NAN], [5, 9]], 1.0, 0.0),
    # the first example turned and moved in three dimensions
    ((np.array([[0, 0, 0], [3, 0, 0], [0, 4, 0]]) @ ROTATION + [10, -2, 5]).tolist(), 1.0, 4.0),
    ([[0, 0, 0, 0, 0], [3, 0, 0, 0, 0], [NAN] * 5, [0, 4, 0, 0, 0]], 1.0, 3.0),
], ids=["three rows", "cut before an all-missing row", "missing value as 0", "valid factor 0.5",
        "equal rows", "equal rows before the cut", "rotated in 3-d", "cut in 5 columns"])
def test_worked_examples(pavisane, window, valid_factor, radius):
    got = pavisane.train_swhc(np.array(window, dtype=float), valid_factor)

    assert got == pytest.approx(radius, abs=1e-12)


def collinear(n, direction=(2, -1, 3, 1), offset=(100, -7, 3, 0.5), step=1.0):
    return np.outer(np.arange(n) * step, direction) + np.asarray(offset, dtype=float)


def whole_points_on_a_plane(rng, n):
    x, y = rng.integers(-3, 4, (2, n))
    return np.column_stack([x, y, x + y, x - 2 * y]) + [40, 0, -6, 2]


TIED = {
    # rows 3 to 6 tie at 3.75 spacings: 6 sqrt(14), where rows 4 and 5 alone give 5 sqrt(14)
    "ten collinear rows": (np.outer(np.arange(10.0), [1, 2, 3]), 6 * math.sqrt(14)),
    # rows 1 and 2 tie at 2 spacings: 9 sqrt(3), where row 2 alone gives 8 sqrt(3)
    "four close rows and a far one": (np.array([[0, 0, 0], [1, 1, 1], [2, 2, 2], [3, 3, 3], [10, 10, 10.0]]),
                                      9 * math.sqrt(3)),
    "7 equally spaced rows": (collinear(7), None),
    "25 equally spaced rows": (collinear(25), None),
    "60 equally spaced rows in halves": (collinear(60, (1, 2, 2), (3.25, 0, 1), step=0.5), None),
    "whole values, two columns": (np.random.default_rng(1).integers(0, 6, (30, 2)).astype(float), None),
    "whole values on a plane, four columns": (whole_points_on_a_plane(np.random.default_rng(2), 40)
                                              .astype(float), None),
}


@pytest.mark.parametrize("name", list(TIED))
def test_rows_that_tie_in_exact_arithmetic_all_count_in_any_row_order(pavisane, name):
    window, radius = TIED[name]
    exact = exact_radius(window, 0.8)
    if radius is not None:
        assert exact == pytest.approx(0.8 * radius, rel=1e-14)

    got = pavisane.train_swhc(window.copy(), 0.8)

    assert got == pytest.approx(exact, rel=1e-12)
    rng = np.random.default_rng(len(window))
    for _ in range(5):
        assert pavisane.train_swhc(window[rng.permutation(len(window))], 0.8) == got


@pytest.mark.parametrize("constants", [[1e20], [1e300], [-1e300], [1e20, 1e300, -3e150]],
                         ids=["1e20", "1e300", "-1e300", "mixed"])
def test_constant_columns_weigh_as_zeros_however_large(pavisane, constants):
    # enough rows that a plain sum of 1e20 is no longer exact
    rng = np.random.default_rng(12)
    varying = np.round(rng.normal(0.4, 0.05, (150, 4)), 3)
    window = np.hstack([varying[:, :1], np.tile(constants, (len(varying), 1)), varying[:, 1:]])
    zeros = window.copy()
    zeros[:, 1:1 + len(constants)] = 0

    got = pavisane.train_swhc(window, 1.0)

    assert got == pytest.approx(pavisane.train_swhc(zeros, 1.0), rel=1e-13)
    assert agrees(got, zeros, 1.0)


# --- windows of a training table ------------------------------------------

@pytest.fixture
def overlapping_table(pavisane, tmp_path):
    """A training table of 10 sample positions x 12 disks, cut with width 7
    and step 5 into the disks 0-6 and 5-11."""
    frame = service_times(12, 10, seed=11)
    for position, disks in [(2, range(5, 12)), (4, [6]), (7, range(0, 7)), (8, [5])]:
        frame.iloc[list(disks), position] = NAN
    path = write_service_times(tmp_path / "samples.csv", frame)
    return lambda: pavisane.get_train_data(str(path))


def test_zeros_written_through_one_window_are_seen_by_the_next(pavisane, overlapping_table):
    first, second = pavisane.get_sub_data_set_slidewindow(overlapping_table(), 7, 5)
    first_before, second_before = first.copy(), second.copy()
    assert kept_rows(second_before) == 2  # on its own the second window is cut at position 2

    radius_first = pavisane.train_swhc(first, 1.0)

    assert agrees(radius_first, first_before, 1.0)
    # rows from the cut (position 7) on are left as they were
    assert np.array_equal(first[7:], first_before[7:], equal_nan=True)
    assert np.array_equal(first[:7], zeroed(first_before)[:7])
    # the shared disks 5 and 6 now hold 0 where the first window kept rows
    assert second[2, 0] == 0 and second[2, 1] == 0 and second[4, 1] == 0
    assert np.isnan(second[2, 2:]).all() and np.isnan(second[7, :2]).all() and np.isnan(second[8, 0])

    second_seen = second.copy()
    assert kept_rows(second_seen) == 10  # position 2 is no longer all missing
    assert agrees(pavisane.train_swhc(second, 1.0), second_seen, 1.0)
    assert not np.isnan(second).any()


def test_training_takes_the_windows_in_turn_on_one_matrix(pavisane, overlapping_table):
    first, second = pavisane.get_sub_data_set_slidewindow(overlapping_table(), 7, 5)
    alone = reference_radius(second, 1.0)[0]
    radius_first = reference_radius(first, 1.0)[0]
    second_seen = second.copy()
    second_seen[:7, :2] = np.nan_to_num(second_seen[:7, :2])  # the zeros the first window writes
    shared = np.percentile([radius_first, reference_radius(second_seen, 1.0)[0]], 60)
    assert abs(shared - np.percentile([radius_first, alone], 60)) > 1e-3

    got = pavisane.get_slow_disk_detect_train_model(overlapping_table(), 7, 5, 1.0)

    assert got == pytest.approx(shared, rel=1e-9)


# --- inputs that are not plain float windows --------------------------------

# Each window as source text, with the error it ends the call with: LIBRARY
# for the projection's own error on the window as the cut and the zeros leave
# it, or the classes one of which the error must be.
LIBRARY = "the projection's own error"
DEGENERATE = {
    "one row": ("np.array([[1.0, 2.0]])", LIBRARY),
    "no rows": ("np.empty((0, 3))", LIBRARY),
    "first row all missing": ("np.array([[nan] * 5, [1.0, 2.0, 3.0, 4.0, 5.0], [3.0, 4.0, 5.0, 6.0, 7.0]])",
                              LIBRARY),
    "one row before the gap": ("np.array([[1.0, nan], [nan, nan], [3.0, 4.0]])", LIBRARY),
    "one column": ("np.array([[1.0], [2.0], [3.0]])", LIBRARY),
    "one column of a matrix": ("np.arange(12.0).reshape(4, 3)[:, 1:2]", LIBRARY),
    "one-dimensional": ("np.array([1.0, nan, 3.0])", LIBRARY),
    "three-dimensional": ("np.array([[[1.0, nan], [2.0, 2.0]], [[nan, nan], [nan, nan]], [[3.0, 3.0], [4.0, 4.0]]])",
                          LIBRARY),
    "infinite value": ("np.array([[1.0, inf], [2.0, nan], [4.0, 5.0]])", LIBRARY),
    "negative infinity, float32": ("np.array([[1.0, 2.0], [-inf, 3.0], [4.0, 5.0]], dtype=np.float32)", LIBRARY),
    "infinity in a strided view": ("np.array([[1.0, 7.0, 2.0], [inf, 7.0, 3.0], [4.0, 7.0, 5.0]])[:, ::2]", LIBRARY),
    "complex": ("np.array([[1.0, 2.0j], [3.0, nan], [5.0, 6.0]])", LIBRARY),
    "zero-dimensional": ("np.array(3.0)", (IndexError, TypeError, ValueError)),
    "text objects": ("np.array([['a', 'b'], ['c', 'd'], ['e', 'f']], dtype=object)", (TypeError,)),
    "text": ("np.array([['a', 'b'], ['c', 'd'], ['e', 'f']])", (TypeError,)),
}


@pytest.fixture(scope="module")
def degenerate_outcomes():
    """Every degenerate window run in one fresh interpreter, so that a crash
    fails these tests instead of ending the session."""
    proc = run_python(f"""
        import json
        import numpy as np
        import pavisane
        nan, inf = np.nan, np.inf
        outcomes = {{}}
        for name, source in {json.dumps({k: v[0] for k, v in DEGENERATE.items()})}.items():
            try:
                outcomes[name] = {{"returned": repr(pavisane.train_swhc(eval(source), 1.0))}}
            except Exception as error:
                outcomes[name] = {{"classes": [cls.__name__ for cls in type(error).__mro__],
                                  "message": str(error)}}
        print(json.dumps(outcomes))
    """)
    return json.loads(proc.stdout.splitlines()[-1])


def projection_error(window):
    """What PCA(n_components=2).fit_transform raises for `window` cut and
    zeroed as train_swhc leaves it (the installed version's own text)."""
    kept = zeroed(window)[:kept_rows(window)]
    with pytest.raises(Exception) as raised:
        PCA(n_components=2).fit_transform(kept)
    return type(raised.value).__name__, str(raised.value)


@pytest.mark.parametrize("name", list(DEGENERATE))
def test_degenerate_window_raises_a_python_error(degenerate_outcomes, name):
    source, expected = DEGENERATE[name]
    outcome = degenerate_outcomes[name]
    assert "returned" not in outcome, outcome

    if expected is LIBRARY:
        window = eval(source, {"np": np, "nan": np.nan, "inf": np.inf})
        assert (outcome["classes"][0], outcome["message"]) == projection_error(window)
    else:
        assert any(e.__name__ in outcome["classes"] for e in expected), outcome


def test_a_window_the_projection_takes_is_measured_on_its_points(pavisane, monkeypatch):
    seen = []

    class Projection:
        """Takes any window and places its rows as the first worked example."""

        def __init__(self, n_components):
            seen.append(n_components)

        def fit_transform(self, data):
            seen.append(np.array(data))
            return np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 4.0]])

    monkeypatch.setattr(pavisane, "PCA", Projection)
    window = np.array([[1.0, np.inf], [NAN, 2.0], [3.0, 4.0], [NAN, NAN], [5.0, 6.0]])

    assert pavisane.train_swhc(window, 0.5) == pytest.approx(2.0, rel=1e-15)
    assert seen[0] == 2
    np.testing.assert_array_equal(seen[1], [[1.0, np.inf], [0.0, 2.0], [3.0, 4.0]])


def test_dates_are_measured_as_the_library_projects_them(pavisane):
    # the library takes dates as numbers of days: steps of (2, 2) days
    window = np.array([["2024-03-01", "2024-03-02"], ["2024-03-03", "2024-03-04"], ["2024-03-05", "2024-03-06"],
                       ["NaT", "NaT"], ["2024-03-09", "2024-03-10"]], dtype="datetime64[D]")
    assert pavisane.train_swhc(window, 1.0) == pytest.approx(2 * math.sqrt(2), rel=1e-12)


def test_an_infinite_training_sample_ends_the_training_with_the_librarys_error(pavisane, tmp_path):
    frame = service_times(10, 12, seed=4)
    frame.iloc[7, 3] = np.inf
    path = str(write_service_times(tmp_path / "samples.csv", frame))
    second = pavisane.get_sub_data_set_slidewindow(pavisane.get_train_data(path), 5, 5)[1]
    expected = projection_error(second)
    param = {"detection_window": 5, "slide_window": 5, "valid_factor_default": 1.0, "train_model_min": 0.3}

    with pytest.raises(Exception) as raised:
        pavisane.model_training(path, param)

    assert (type(raised.value).__name__, str(raised.value)) == expected


def test_read_only_window_with_missing_values_is_refused_unchanged(pavisane):
    window = np.array([[0.0, 0.0], [3.0, NAN], [0.0, 4.0]])
    window.flags.writeable = False

    with pytest.raises(ValueError):
        pavisane.train_swhc(window, 1.0)

    assert np.isnan(window[1, 1])


def test_integer_window_is_measured_as_floating_point(pavisane):
    window = np.random.default_rng(5).integers(0, 1000, (40, 4))
    before = window.copy()

    got = pavisane.train_swhc(window, 1.5)

    assert agrees(got, before.astype(float), 1.5)
    assert np.array_equal(window, before)


def test_float32_window_is_zeroed_in_place_and_measured(pavisane):
    window = np.random.default_rng(6).normal(5, 1, (30, 5)).astype(np.float32)
    window[[3, 8, 8], [1, 0, 4]] = NAN
    expected = zeroed(window).astype(np.float64)

    got = pavisane.train_swhc(window, 1.0)

    assert window.dtype == np.float32
    assert np.array_equal(window, expected.astype(np.float32))
    assert agrees(got, expected, 1.0, rel=1e-5)


# --- the trained radius -------------------------------------------------------

@pytest.fixture
def sample_file(tmp_path):
    return str(write_service_times(tmp_path / "samples.csv", service_times(25, 8, seed=2)))


@pytest.mark.parametrize("radii, trained", [
    ([5.0, 1.0, 4.0, 2.0, 3.0], 3.4),
    ([1.0, 2.0, 3.0, 4.0, 5.0], 3.4),
    ([2.5], 2.5),
])
def test_trained_radius_is_the_60th_percentile_of_the_window_radii(pavisane, monkeypatch, sample_file,
                                                                    radii, trained):
    table = pavisane.get_train_data(sample_file)
    table = table.iloc[:, :1 + 5 * len(radii)]
    calls = []
    remaining = iter(radii)

    def fake_train_swhc(data, valid_factor):
        calls.append((np.array(data), valid_factor))
        return next(remaining)

    monkeypatch.setattr(pavisane, "train_swhc", fake_train_swhc)

    got = pavisane.get_slow_disk_detect_train_model(table, 5, 5, 0.7)

    assert got == pytest.approx(trained, rel=1e-12)
    assert [factor for _, factor in calls] == [0.7] * len(radii)
    for i, (window, _) in enumerate(calls):
        assert np.array_equal(window, table.iloc[:, 1 + 5 * i:6 + 5 * i].values)


def test_no_training_window_is_the_percentiles_error(pavisane, tmp_path):
    path = write_service_times(tmp_path / "four.csv", service_times(4, 20, seed=1))
    table = pavisane.get_train_data(str(path))

    with pytest.raises(IndexError):
        pavisane.get_slow_disk_detect_train_model(table, 5, 5, 1.0)


@pytest.mark.parametrize("trained, minimum, radius, warned", [
    (0.1, 0.3, 0.3, True),
    (0.3, 0.3, 0.3, False),
    (0.123456789, 0.1, 0.12345679, False),
    (0.05, 0.123456789, 0.12345679, True),
    (2.0, 0.3, 2.0, False),
])
def test_model_training_bounds_and_rounds_the_trained_radius(pavisane, monkeypatch, pv_log, sample_file,
                                                               trained, minimum, radius, warned):
    calls = []

    def fake_train_model(train_data, detection_window, slide_window, valid_factor):
        calls.append((train_data, detection_window, slide_window, valid_factor))
        return trained

    monkeypatch.setattr(pavisane, "get_slow_disk_detect_train_model", fake_train_model)
    param = {"detection_window": 4, "slide_window": 3, "valid_factor_default": 0.7,
             "train_model_min": minimum}

    got = pavisane.model_training(sample_file, param)

    assert got == radius
    ((table, width, step, factor),) = calls
    pd.testing.assert_frame_equal(table, pavisane.get_train_data(sample_file))
    assert (width, step, factor) == (4, 3, 0.7)
    warnings = [r for r in pv_log.records if r.levelno == logging.WARNING]
    if warned:
        (record,) = warnings
        assert record.msg == "Model is too low, set model with %s."
        assert record.args == ("train_model_min",)
        assert pv_log.messages() == ["WARNING: Model is too low, set model with train_model_min."]
    else:
        assert warnings == [] and pv_log.messages() == []


def test_model_training_on_a_file_matches_the_reference(pavisane, tmp_path):
    frame = service_times(23, 60, slow=(4,), seed=3, slow_from=30)
    rng = np.random.default_rng(8)
    frame = frame.mask(rng.random(frame.shape) < 0.05)
    frame.iloc[5:12, 17] = NAN  # one position missing for the disks of an overlap
    path = str(write_service_times(tmp_path / "fleet.csv", frame))
    param = {"detection_window": 7, "slide_window": 5, "valid_factor_default": 1.3,
             "train_model_min": 0.3}

    values = pd.read_csv(path, index_col=0, header=None, low_memory=False).T.values.copy()
    radii = []
    for i in range(values.shape[1] // 5):
        window = values[:, 5 * i:5 * i + 7]
        radii.append(reference_radius(window, 1.3)[0])
        window[...] = zeroed(window)
    expected = round(max(np.percentile(radii, 60), 0.3), 8)

    assert pavisane.model_training(path, param) == pytest.approx(expected, abs=1.5e-8)
