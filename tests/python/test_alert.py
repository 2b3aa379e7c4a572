"""predict and get_disk_alert_disk: row predictions rounded and kept with
their classifier, and the disks with enough rows predicted as failing, found
by row position."""

import numpy as np
import pandas as pd
import pytest


class FixedModel:
    """A classifier stand-in that returns fixed labels and records its input."""

    def __init__(self, labels):
        self.labels = labels
        self.seen = []

    def predict(self, x):
        self.seen.append(x)
        return np.asarray(self.labels)


class Untouchable(dict):
    """A parameter set that fails the test if anything reads it."""

    def __getitem__(self, key):
        raise AssertionError(f"param read for {key!r}")

    get = __getitem__


def records(serials, index=None):
    return pd.DataFrame({"disk_sn": serials, "fault": 0.0}, index=index)


def decide(orlumet, y, serials, threshold, index=None):
    return orlumet.get_disk_alert_disk({"y_predict": np.asarray(y, dtype=float)},
                                       records(serials, index), {"alert_threshold": threshold})


def test_predict_rounds_half_to_even_and_keeps_the_same_model(orlumet):
    model = FixedModel([0.4, 0.5, 0.6, 1.5, 2.5, 1.0])
    x = pd.DataFrame({"a": range(6)}, index=[9, 3, 7, 1, 0, 5])

    record = orlumet.predict(x, model)

    assert list(record) == ["model", "y_predict"]
    assert record["model"] is model
    assert model.seen == [x] and model.seen[0] is x
    assert isinstance(record["y_predict"], np.ndarray)
    assert record["y_predict"].dtype.kind == "f"
    assert record["y_predict"].tolist() == [0.0, 0.0, 1.0, 2.0, 2.0, 1.0]


def test_predict_with_a_fitted_forest(orlumet):
    from sklearn.ensemble import RandomForestClassifier

    x = pd.DataFrame({"a": [0.0, 0.0, 10.0, 10.0] * 5, "b": [1.0, 2.0, 3.0, 4.0] * 5})
    y = [0.0, 0.0, 1.0, 1.0] * 5
    forest = RandomForestClassifier(n_estimators=5, random_state=0).fit(x, y)

    record = orlumet.predict(x, forest)

    assert record["model"] is forest
    assert record["y_predict"].tolist() == y


@pytest.mark.parametrize("threshold, alert, non_alert", [
    (3, ["A", "B"], ["C", "D"]),     # exactly 3 is enough
    (1, ["A", "B", "C", "D"], []),
    (4, ["A"], ["B", "C", "D"]),
    (6, [], ["A", "B", "C", "D"]),
])
def test_threshold_is_at_least_and_lists_go_by_count(orlumet, threshold, alert, non_alert):
    # A: 5 positive rows, B: 3, C: 2, D: 1, E: none (in neither list)
    serials = ["C", "A", "B", "A", "E", "B", "A", "D", "C", "A", "B", "A", "E"]
    y = [1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0]

    result = decide(orlumet, y, serials, threshold)

    assert isinstance(result, tuple) and len(result) == 2
    got_alert, got_non_alert = result
    assert isinstance(got_alert, list) and isinstance(got_non_alert, list)
    # A (5) before B (3); C (2) before D (1)
    assert got_alert == alert
    assert got_non_alert == non_alert


def test_rows_are_matched_by_position_not_by_label(orlumet):
    # Labels as left after cleaning and sorting; label 0 is B's row, but the
    # first prediction belongs to the first row, which is A's.
    index = [17, 0, 5, 9, 1, 2, 3]
    serials = ["A", "B", "B", "B", "C", "C", "C"]
    y = [1, 0, 0, 0, 1, 1, 1]

    alert, non_alert = decide(orlumet, y, serials, 3, index=index)

    assert alert == ["C"]
    assert non_alert == ["A"]


def test_numeric_serials_come_back_as_the_table_holds_them(orlumet):
    alert, non_alert = decide(orlumet, [1, 1, 1, 0], [1001, 1001, 1001, 2002], 2,
                              index=[4, 2, 8, 6])

    assert alert == [1001]
    assert non_alert == []


@pytest.mark.parametrize("y", [[2, 2, 2, 0], [0.0, 0.0, 0.0, 0.0], [-1, 2, 3, 0]])
def test_labels_other_than_one_count_for_nothing(orlumet, y):
    alert, non_alert = decide(orlumet, y, ["A", "A", "A", "B"], 1)

    assert (alert, non_alert) == ([], [])


def test_nothing_predicted_failing_never_reads_param(orlumet):
    result = {"y_predict": np.zeros(4)}

    assert orlumet.get_disk_alert_disk(result, records(["A", "A", "B", "C"]), Untouchable()) \
        == ([], [])
    assert orlumet.get_disk_alert_disk(result, records(["A", "A", "B", "C"]), {}) == ([], [])


def test_missing_threshold_is_a_key_error_once_a_row_is_positive(orlumet):
    with pytest.raises(KeyError):
        orlumet.get_disk_alert_disk({"y_predict": np.array([0.0, 1.0])},
                                    records(["A", "B"]), {})


def test_prediction_longer_than_the_table_is_a_positional_error(orlumet):
    with pytest.raises(IndexError):
        decide(orlumet, [0, 0, 1], ["A", "B"], 1)


def test_inputs_are_left_unchanged(orlumet):
    table = records(["B", "A", "A"], index=[8, 3, 5])
    before = table.copy()
    y = np.array([1.0, 1.0, 0.0])
    param = {"alert_threshold": 1}

    orlumet.get_disk_alert_disk({"y_predict": y}, table, param)

    pd.testing.assert_frame_equal(table, before)
    assert y.tolist() == [1.0, 1.0, 0.0]
    assert param == {"alert_threshold": 1}
