"""extract_same_element and get_alert_result: the disk-level confusion matrix,
the five statistics with their undefined (NaN) cases, and the quality
warnings, as records of the module logger."""


import pytest

MATRIX = "confusion_matrix [tn, fp, fn, tp]"
STARS = "*********** statistics based on test disks ************"
NO_PRECISION = "precision can not be calculated due to tp and fp are both zeroes! "
NO_RECALL = "recall can not be calculated due to tp and fn are both zeroes! "
NO_FPR = "FPR can not be calculated due to fp and tn are both zeroes! "
NO_F1 = "F1 score can not be calculated due to precision + recall equal to zero! "
NO_ACCURACY = "accuracy can not be calculated due to tp, tn, fp, fn are all zeroes! "
LOW_RECALL = "The model recall rate is too low for prediction!"
HIGH_FPR = "The model FPR is too high for prediction!"
STAT_FORMATS = ["precision: %f%%", "recall: %f%%", "FPR: %f%%", "f1 score: %f", "accuracy: %f"]


def groups(tp, fp, tn, fn):
    """Inputs with the given counts: alerted = tp bad + fp good disks,
    not alerted = tn good + fn bad disks."""
    bad_alerted = [f"tp{i}" for i in range(tp)]
    good_alerted = [f"fp{i}" for i in range(fp)]
    good_quiet = [f"tn{i}" for i in range(tn)]
    bad_quiet = [f"fn{i}" for i in range(fn)]
    return (bad_alerted + good_alerted, good_quiet + bad_quiet,
            bad_alerted + bad_quiet, good_alerted + good_quiet)


def rendered(records):
    return [(r.levelname, r.getMessage()) for r in records]


def info(*messages):
    return [("INFO", m) for m in messages]


def warning(*messages):
    return [("WARNING", m) for m in messages]


@pytest.mark.parametrize("list1, list2, common", [
    ([1, 2, 2, 3], [2, 3, 4], [2, 3]),
    (["a", "b"], ("c",), []),
    ([], [1], []),
    ({"x", "y"}, ["y", "y", "x"], ["x", "y"]),
])
def test_extract_same_element_is_a_set_intersection(orlumet, list1, list2, common):
    before = (list(list1), list(list2))

    result = orlumet.extract_same_element(list1, list2)

    assert isinstance(result, list)
    assert sorted(result) == common
    assert len(result) == len(common)
    assert (list(list1), list(list2)) == before


@pytest.mark.parametrize("counts, expected", [
    pytest.param(
        (3, 1, 12, 0),
        info(MATRIX, "[12, 1, 0, 3]", STARS, "precision: 75.000000%", "recall: 100.000000%",
             "FPR: 7.692308%", "f1 score: 0.857143", "accuracy: 0.937500")
        + warning(HIGH_FPR),
        id="worked-example"),
    pytest.param(
        (0, 0, 0, 0),
        info(MATRIX, "[0, 0, 0, 0]", STARS, NO_PRECISION, NO_RECALL, NO_FPR, NO_ACCURACY,
             "precision: nan%", "recall: nan%", "FPR: nan%", "f1 score: nan", "accuracy: nan")
        + warning(LOW_RECALL, HIGH_FPR),
        id="all-empty"),
    pytest.param(
        (0, 1, 2, 1),
        info(MATRIX, "[2, 1, 1, 0]", STARS, NO_F1, "precision: 0.000000%", "recall: 0.000000%",
             "FPR: 33.333333%", "f1 score: nan", "accuracy: 0.500000")
        + warning(LOW_RECALL, HIGH_FPR),
        id="no-true-positive"),
    pytest.param(
        (0, 0, 2, 0),
        info(MATRIX, "[2, 0, 0, 0]", STARS, NO_PRECISION, NO_RECALL, "precision: nan%",
             "recall: nan%", "FPR: 0.000000%", "f1 score: nan", "accuracy: 1.000000")
        + warning(LOW_RECALL),
        id="no-alert-no-bad-disk"),
    pytest.param(
        (2, 0, 0, 0),
        info(MATRIX, "[0, 0, 0, 2]", STARS, NO_FPR, "precision: 100.000000%",
             "recall: 100.000000%", "FPR: nan%", "f1 score: 1.000000", "accuracy: 1.000000")
        + warning(HIGH_FPR),
        id="only-true-positives"),
    pytest.param(
        (3, 1, 199, 2),
        info(MATRIX, "[199, 1, 2, 3]", STARS, "precision: 75.000000%", "recall: 60.000000%",
             "FPR: 0.500000%", "f1 score: 0.666667", "accuracy: 0.985366")
        + warning(LOW_RECALL, HIGH_FPR),
        id="recall-60-and-fpr-0.5-both-warn"),
    pytest.param(
        (4, 1, 249, 1),
        info(MATRIX, "[249, 1, 1, 4]", STARS, "precision: 80.000000%", "recall: 80.000000%",
             "FPR: 0.400000%", "f1 score: 0.800000", "accuracy: 0.992157"),
        id="recall-80-and-fpr-0.4-no-warning"),
])
def test_statistics_lines_and_warnings(orlumet, records, counts, expected):
    assert orlumet.get_alert_result(*groups(*counts)) is None

    assert rendered(records) == expected


def test_values_go_to_the_logger_unformatted_and_the_matrix_as_a_list(orlumet, records):
    orlumet.get_alert_result(*groups(3, 1, 12, 0))

    assert all(r.name == "calderwyn" for r in records)
    matrix = records[1]
    assert type(matrix.msg) is list and matrix.msg == [12, 1, 0, 3]
    assert all(type(v) is int for v in matrix.msg)
    assert not matrix.args
    stats = records[3:8]
    assert [r.msg for r in stats] == STAT_FORMATS
    values = [r.args for r in stats]
    assert values == [(75.0,), (100.0,), (pytest.approx(100 / 13),),
                      (pytest.approx(2 * 75 * 100 / 175 / 100),), (15 / 16,)]
    assert all(type(r.args[0]) is float for r in stats)
    for r in records[:3] + records[8:]:
        assert not r.args


def test_nan_statistics_are_passed_as_nan(orlumet, records):
    import math

    orlumet.get_alert_result([], [], [], [])

    stats = [r for r in records if r.msg in STAT_FORMATS]
    assert [r.msg for r in stats] == STAT_FORMATS
    assert all(len(r.args) == 1 and math.isnan(r.args[0]) for r in stats)


def test_lines_in_the_log_file(orlumet, log):
    orlumet.get_alert_result(*groups(3, 1, 12, 0))

    assert log.messages() == [
        "INFO: " + MATRIX, "INFO: [12, 1, 0, 3]", "INFO: " + STARS,
        "INFO: precision: 75.000000%", "INFO: recall: 100.000000%", "INFO: FPR: 7.692308%",
        "INFO: f1 score: 0.857143", "INFO: accuracy: 0.937500", "WARNING: " + HIGH_FPR]


def test_inputs_count_as_sets_and_unknown_disks_count_as_errors(orlumet, records):
    # A twice counts once; Z is alerted but in neither list (a false positive);
    # Y is not alerted and in neither list (a false negative).
    orlumet.get_alert_result(["A", "A", "Z", "B"], ("Y", "G", "G"), ["B", "A"], {"G", "H"})

    assert records[1].msg == [1, 1, 1, 2]


def test_inputs_in_any_order_and_container_give_the_same_counts(orlumet, records):
    alert, quiet, bad, good = groups(3, 1, 12, 0)
    orlumet.get_alert_result(tuple(reversed(alert)), set(quiet), iter(bad), list(reversed(good)))

    assert records[1].msg == [12, 1, 0, 3]


@pytest.mark.parametrize("args", [
    (None, [], [], []),
    ([["A"]], [], [], []),
    ([], [], [], 5),
])
def test_unusable_input_is_a_type_error_before_any_line(orlumet, records, args):
    with pytest.raises(TypeError):
        orlumet.get_alert_result(*args)

    assert records == []
