"""One detection window: density clustering in the caller's array, the
anomaly degrees drawn on NumPy's global generator, and the record of the
disks that stand alone."""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import DBSCAN
from sklearn.decomposition import PCA

NAN = np.nan


def reference_degrees(x, labels):
    newx = PCA(n_components=2).fit_transform(x)
    values, counts = np.unique(labels, return_counts=True)
    largest = values[np.argmax(counts)]
    base = newx[np.random.choice(list(np.flatnonzero(np.asarray(labels) == largest)))]
    return [math.hypot(p[0] - base[0], p[1] - base[1]) for p in newx]


def first_occurrence_dict(labels):
    out = {}
    for i, label in enumerate(labels):
        out.setdefault(label, []).append(i)
    return out


def fleet_window(seed, slow=(), n_disks=12, width=5):
    """Disks by samples: healthy disks around 5, the rows in `slow` at their
    own, much higher levels."""
    rng = np.random.default_rng(seed)
    x = 5 + rng.normal(0, 0.2, (n_disks, width))
    for rank, row in enumerate(slow):
        x[row] += 10.0 * (rank + 1)
    return x


# --- run_swhc -----------------------------------------------------------------

@pytest.mark.parametrize("eps, min_samples", [(0.8, 1), (0.8, 3), (2.5, 2)])
def test_run_swhc_clusters_the_callers_array_with_missing_values_as_zero(pavisane, eps, min_samples):
    parent = np.asfortranarray(np.hstack([np.full((12, 1), 99.0), fleet_window(2, slow=(4, 9))]))
    window = parent[:, 1:]
    for r, c in [(0, 1), (3, 0), (3, 4), (10, 2)]:
        window[r, c] = NAN
    expected = np.where(np.isnan(window), 0.0, window)

    data, labels, cluster_dict = pavisane.run_swhc(eps, min_samples, window)

    assert data is window
    assert np.array_equal(window, expected)
    assert np.array_equal(parent[:, 0], np.full(12, 99.0))
    assert np.array_equal(labels, DBSCAN(eps, min_samples=min_samples).fit(expected).labels_)
    reference = first_occurrence_dict(labels.tolist())
    assert cluster_dict == reference and list(cluster_dict) == list(reference)


@pytest.mark.parametrize("rows, eps, min_samples, labels, cluster_dict", [
    ([[0.0], [10.0], [0.1], [20.0]], 1.0, 1, [0, 1, 0, 2], {0: [0, 2], 1: [1], 2: [3]}),
    # noise (-1) after the first cluster: the keys follow the rows, not the labels' order
    ([[0.0], [0.1], [0.2], [50.0], [0.3]], 1.0, 3, [0, 0, 0, -1, 0], {0: [0, 1, 2, 4], -1: [3]}),
])
def test_cluster_dict_keys_follow_first_occurrence(pavisane, rows, eps, min_samples, labels,
                                                   cluster_dict):
    _, got_labels, got = pavisane.run_swhc(eps, min_samples, np.array(rows))

    assert got_labels.tolist() == labels
    assert got == cluster_dict
    assert list(got) == list(cluster_dict)


TEXT = np.array([["a", "b"], ["c", "d"], ["e", "f"]], dtype=object)


@pytest.mark.parametrize("call, error", [
    (lambda pv: pv.run_swhc(-1.0, 1, fleet_window(0)), ValueError),
    (lambda pv: pv.run_swhc(0.5, 1, np.empty((0, 3))), ValueError),
    (lambda pv: pv.run_swhc(0.5, 1, TEXT), TypeError),
    (lambda pv: pv.anomaly_degree(fleet_window(0, width=1), np.zeros(12, dtype=int)), ValueError),
    (lambda pv: pv.anomaly_degree(fleet_window(0, n_disks=1), np.zeros(1, dtype=int)), ValueError),
], ids=["negative eps", "no rows", "text", "one column", "one row"])
def test_library_errors_reach_the_caller(pavisane, call, error):
    with pytest.raises(error):
        call(pavisane)


# --- anomaly_degree -------------------------------------------------------------

WINDOWS = {
    "clustered": (fleet_window(3, slow=(2, 7)),
                  DBSCAN(1.0, min_samples=1).fit(fleet_window(3, slow=(2, 7))).labels_),
    "tie between labels 1 and 0": (fleet_window(4, n_disks=5), np.array([1, 1, 0, 0, 2])),
    "all alone": (fleet_window(5, n_disks=4), np.array([0, 1, 2, 3])),
}


@pytest.mark.parametrize("name", list(WINDOWS))
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_degrees_match_the_reference_on_the_same_seed(pavisane, name, seed):
    x, labels = WINDOWS[name]

    np.random.seed(seed)
    got = pavisane.anomaly_degree(x, labels)
    after = np.random.random()
    np.random.seed(seed)
    expected = reference_degrees(x, labels)

    assert isinstance(got, list) and len(got) == len(x)
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert after == np.random.random()  # exactly one draw


def test_tie_for_the_largest_cluster_draws_among_the_smaller_label(pavisane):
    x, labels = WINDOWS["tie between labels 1 and 0"]
    bases = set()
    for seed in range(20):
        np.random.seed(seed)
        degrees = pavisane.anomaly_degree(x, labels)
        bases.add(degrees.index(min(degrees)))
        assert min(degrees) == 0

    assert bases == {2, 3}


# --- get_anomaly_list -------------------------------------------------------------

def fresh_record(names):
    return {name: [[], []] for name in names}


@pytest.mark.parametrize("labels, members", [
    ([0, 0, 0, 0], [0, 1, 2, 3]),
    ([0, 0, 1, 1], [0, 1]),
], ids=["one cluster", "two pairs"])
def test_no_disk_alone_records_nothing_but_still_draws_once(pavisane, labels, members):
    x = fleet_window(6, n_disks=4)
    names = pd.Series(["a", "b", "c", "d"])
    record = fresh_record(names)

    np.random.seed(9)
    pavisane.get_anomaly_list(record, names, "95", np.array(labels), x)
    after = np.random.random()
    np.random.seed(9)
    np.random.choice(members)

    assert record == fresh_record(names)
    assert after == np.random.random()


def test_two_far_disks_are_both_recorded_the_second_with_their_distance(pavisane):
    x = np.array([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0]])
    _, labels, _ = pavisane.run_swhc(1.0, 1, x)
    record = fresh_record(["a", "b"])

    pavisane.get_anomaly_list(record, pd.Series(["a", "b"]), "95", labels, x)

    assert record["a"] == [["95"], [0.0]]
    assert record["b"][0] == ["95"]
    assert record["b"][1] == [pytest.approx(5.0, rel=1e-12)]


def test_every_disk_alone_is_recorded_against_row_zero(pavisane):
    x, labels = WINDOWS["all alone"]
    names = pd.Series(["w", "x", "y", "z"])
    record = fresh_record(names)

    np.random.seed(3)
    pavisane.get_anomaly_list(record, names, "40", labels, x)
    np.random.seed(3)
    expected = reference_degrees(x, labels)

    assert expected[0] == 0
    for i, name in enumerate(names):
        assert record[name] == [["40"], [pytest.approx(expected[i], rel=1e-9, abs=1e-12)]]


def test_windows_are_recorded_pairwise_with_their_degrees(pavisane):
    names = pd.Series([101, 102, 103, 104, 105, 106])
    windows = [fleet_window(10, slow=(2,), n_disks=6), fleet_window(11, slow=(2, 0), n_disks=6),
               fleet_window(12, slow=(2,), n_disks=6)]
    labels = [pavisane.run_swhc(1.0, 1, x)[1] for x in windows]
    record = fresh_record(names)

    np.random.seed(21)
    for label, x, lab in zip(["95", "100", "105"], windows, labels):
        pavisane.get_anomaly_list(record, names, label, lab, x)
    np.random.seed(21)
    expected = [reference_degrees(x, lab) for x, lab in zip(windows, labels)]

    assert record[103] == [["95", "100", "105"],
                           pytest.approx([d[2] for d in expected], rel=1e-9, abs=1e-12)]
    assert record[101] == [["100"], [pytest.approx(expected[1][0], rel=1e-9, abs=1e-12)]]
    for name in (102, 104, 105, 106):
        assert record[name] == [[], []]


def test_disk_without_an_entry_is_a_key_error(pavisane):
    x = np.array([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0]])
    record = {"a": [[], []]}

    with pytest.raises(KeyError):
        pavisane.get_anomaly_list(record, pd.Series(["a", "b"]), "95", np.array([0, 1]), x)
