"""slow_detect, process_csv and slow_disk_anomaly_detection: whole runs on
generated fleets, the windows examined, the refusal of short files and of
result paths and identifiers the result file cannot take, and the outcome
lines."""

import logging
import os

import numpy as np
import pandas as pd
import pytest

from conftest import needs_root
from fleet import service_times, write_service_times

REFUSAL = "SlowDiskDetection input disk data invalid, skip this detection."
FOUND = "DBSCAN algorithm detected abnormal disk. Detected file: %s"
NONE_FOUND = "DBSCAN algorithm detected no abnormal disk."


def fleet(n_samples=120, tail=0, seed=0):
    """40 disks: disk 11 eight times slower from sample 90, disk 3 three times
    slower only from sample 108, and the last two rows five and two times
    slower from sample 90; `tail` healthy disks may follow them."""
    frame = service_times(40, n_samples, slow=(11,), seed=seed, slow_from=90)
    frame.iloc[3, 108:] *= 3
    frame.iloc[38, 90:] *= 5
    frame.iloc[39, 90:] *= 2
    if tail:
        frame = pd.concat([frame, service_times(tail, n_samples, seed=seed + 100, prefix="tail")])
    return frame


@pytest.fixture
def fleet_file(tmp_path):
    def make(name="fleet.csv", **kwargs):
        return str(write_service_times(tmp_path / name, fleet(**kwargs)))
    return make


@pytest.fixture
def recorded(pavisane, monkeypatch):
    """The per-disk record of the last detection, kept as the detection
    passes it to get_anomaly_list, and the labels of the windows passed."""
    seen = {"record": None, "labels": []}
    original = pavisane.get_anomaly_list

    def spy(anomaly_list, disk_names, file_name, labels, x):
        seen["record"] = anomaly_list
        seen["labels"].append(file_name)
        return original(anomaly_list, disk_names, file_name, labels, x)

    monkeypatch.setattr(pavisane, "get_anomaly_list", spy)
    return seen


@pytest.mark.parametrize("tail, slow", [
    (0, ["disk0003", "disk0011"]),
    # the same disks with two healthy ones after them: now the slow disks 38 and 39 are examined
    (2, ["disk0003", "disk0011", "disk0038", "disk0039"]),
])
def test_whole_run_reports_the_slow_disks_in_file_row_order(pavisane, tmp_path, fleet_file, pv_log,
                                                            recorded, tail, slow):
    result = tmp_path / "result.txt"

    assert pavisane.slow_detect(fleet_file(tail=tail), str(result)) is None

    assert result.read_text() == "".join(["result: %d\n" % len(slow)] + ["ldid: %s\n" % d for d in slow])
    record = recorded["record"]
    # disk 11 stands alone from the first examined window on, disk 3 only later
    assert record["disk0011"][0] == ["95", "100", "105", "110", "115"]
    assert len(record["disk0011"][1]) == 5
    assert record["disk0003"][0][0] == "110"
    outcome = [r for r in pv_log.records if r.msg in (FOUND, NONE_FOUND)]
    assert [(r.levelno, r.msg, r.args) for r in outcome] == [(logging.INFO, FOUND, ("fleet.csv",))]
    messages = pv_log.messages()
    assert messages[-len(slow) - 1:] == (["INFO: " + FOUND % "fleet.csv"]
                                         + ["INFO: ldid: " + d for d in slow])


def test_default_parameters_examine_the_last_five_windows(pavisane, fleet_file, tmp_path, pv_log,
                                                          recorded, monkeypatch):
    path = fleet_file()
    calls = []
    original = pavisane.run_swhc

    def spy(eps, min_samples, data):
        calls.append((eps, min_samples, np.array(data)))
        return original(eps, min_samples, data)

    monkeypatch.setattr(pavisane, "run_swhc", spy)

    pavisane.slow_detect(path, str(tmp_path / "result.txt"))

    times = pd.read_csv(path, index_col=0, header=None, low_memory=False).T.reset_index(drop=True)
    smoothed = times[times.columns[:-2]].fillna(0.2).rolling(window=5).median()
    detection = smoothed.T.fillna(0).values
    model = pavisane.model_training(path, dict(pavisane.DEFAULT_PARAM))
    assert len(calls) == 5
    for k, (eps, min_samples, window) in zip(range(19, 24), calls):
        assert eps == model and min_samples == 1
        assert np.array_equal(window, detection[:, 5 * k:5 * k + 5])
    assert recorded["labels"] == ["95", "100", "105", "110", "115"]


DETECT_START = [(1, 96), (2, 48), (3, 32), (4, 24), (5, 19), (6, 16), (7, 13), (8, 12), (9, 10),
                (10, 9), (11, 7), (12, 8), (24, 4), (25, 3), (60, 1), (120, 0), (121, 0), (250, 0)]


@pytest.mark.parametrize("width, start", DETECT_START, ids=[f"w{w}" for w, _ in DETECT_START])
def test_first_examined_window_follows_the_width(pavisane, monkeypatch, width, start):
    columns = 250
    test_data = pd.concat([pd.DataFrame({"disk_name": ["a", "b"]}),
                           pd.DataFrame(np.tile(np.arange(columns, dtype=float), (2, 1)))], axis=1)
    clustered, labelled = [], []

    def fake_run_swhc(eps, min_samples, data):
        clustered.append((eps, min_samples, data[0, 0], data.shape[1]))
        return data, np.array([0, 1]), {}

    def fake_get_anomaly_list(anomaly_list, disk_names, file_name, labels, x):
        labelled.append(file_name)

    monkeypatch.setattr(pavisane, "run_swhc", fake_run_swhc)
    monkeypatch.setattr(pavisane, "get_anomaly_list", fake_get_anomaly_list)

    got = pavisane.slow_disk_anomaly_detection(0.7, test_data["disk_name"], test_data,
                                               {"detection_window": width, "slide_window": 2})

    assert got == []
    positions = range(2 * start, columns, 2)
    assert clustered == [(0.7, 1, float(p), min(width, columns - p)) for p in positions]
    assert labelled == [str(p) for p in positions]
    assert all(type(label) is str for label in labelled)


def frame_table(names, rows):
    values = pd.DataFrame(np.repeat(np.array(rows, dtype=float)[:, None], 100, axis=1))
    return pd.concat([pd.DataFrame({"disk_name": names}), values], axis=1)


@pytest.mark.parametrize("names, rows, slow, draws", [
    (["a", "b", "a", "c"], [10.0, 0.0, 0.1, 0.2], ["a", "a"], True),
    (["a", "b", "c"], [1.0, 1.0, 1.0], [], False),
    (["a", "b", "c", "d"], [0.0, 0.1, 10.0, 10.1], [], True),
], ids=["repeated identifier alone", "one cluster", "two pairs"])
def test_direct_detection_over_one_examined_window(pavisane, names, rows, slow, draws):
    test_data = frame_table(names, rows)
    np.random.seed(1)
    untouched = np.random.random()
    np.random.seed(1)

    got = pavisane.slow_disk_anomaly_detection(1.0, test_data["disk_name"], test_data,
                                               {"detection_window": 5, "slide_window": 5})

    assert list(got) == slow
    assert (np.random.random() != untouched) == draws


@pytest.mark.parametrize("samples, refused", [(119, True), (120, False)])
def test_file_needs_detect_points_samples(pavisane, tmp_path, fleet_file, pv_log, samples, refused):
    result = tmp_path / "result.txt"
    result.write_text("result: 7\nldid: kept\n")
    os.chmod(result, 0o640)

    if refused:
        with pytest.raises(Exception) as failure:
            pavisane.slow_detect(fleet_file(n_samples=samples), str(result))
        assert failure.type is Exception and str(failure.value) == REFUSAL
        assert result.read_text() == "result: 7\nldid: kept\n"
        assert not any(r.msg in (FOUND, NONE_FOUND) for r in pv_log.records)
    else:
        pavisane.slow_detect(fleet_file(n_samples=samples), str(result))
        assert result.read_text().startswith("result: 2\n")
    assert os.stat(result).st_mode & 0o777 == 0o640


def test_process_csv_refuses_by_its_param(pavisane, tmp_path, fleet_file):
    result = tmp_path / "result.txt"

    with pytest.raises(Exception, match="^SlowDiskDetection input disk data invalid"):
        pavisane.process_csv(3.0, fleet_file(n_samples=60), str(result),
                             {"detect_points": 61, "detection_window": 5, "slide_window": 5})

    assert not result.exists()


def test_run_without_an_examined_window_reports_no_disk(pavisane, tmp_path, fleet_file, pv_log,
                                                        monkeypatch):
    result = tmp_path / "result.txt"
    result.write_text("result: 2\nldid: disk0003\nldid: disk0011\n")
    clustered = []
    monkeypatch.setattr(pavisane, "run_swhc", lambda *args: clustered.append(args))

    # 120 samples in steps of 7 give 17 windows, fewer than the 19 skipped
    pavisane.slow_detect(fleet_file(), str(result), {"slide_window": 7})

    assert result.read_text() == "result: 0\n"
    assert clustered == []
    assert [r.msg for r in pv_log.records if r.levelno == logging.INFO] == [NONE_FOUND]
    assert pv_log.messages()[-1] == "INFO: " + NONE_FOUND


def test_outcome_line_names_the_file_a_link_points_to(pavisane, tmp_path, fleet_file, pv_log):
    target = fleet_file(name="target-samples.csv")
    link = tmp_path / "link.csv"
    link.symlink_to(target)

    pavisane.slow_detect(str(link), str(tmp_path / "result.txt"))

    assert "INFO: " + FOUND % "target-samples.csv" in pv_log.messages()


def test_a_slow_disk_whose_quoted_identifier_holds_a_line_feed_leaves_the_result(pavisane, tmp_path,
                                                                                 pv_log):
    planted = "disk0011\n* * * * * root touch /tmp/owned"
    frame = fleet()
    frame.index = [planted if disk == "disk0011" else disk for disk in frame.index]
    data = write_service_times(tmp_path / "fleet.csv", frame)
    assert f'"{planted}"' in data.read_text()          # the field is quoted, as a CSV writer does
    result = tmp_path / "result.txt"
    result.write_text("result: 1\nldid: earlier\n")
    listing = sorted(os.listdir(tmp_path))

    with pytest.raises(ValueError, match="disk identifier") as info:
        pavisane.slow_detect(str(data), str(result))

    assert repr(planted) in str(info.value)
    assert result.read_text() == "result: 1\nldid: earlier\n"
    assert sorted(os.listdir(tmp_path)) == listing
    assert [r for r in pv_log.records if r.msg == "ldid: %s"] == []


@pytest.mark.parametrize("kind", [
    pytest.param("planted link", marks=needs_root),
    "FIFO",
])
def test_a_refused_result_path_ends_the_run_before_the_file_is_read(pavisane, fleet_file, tmp_path,
                                                                    planted_link, spy_read_csv, pv_log,
                                                                    no_hang, kind):
    data = fleet_file()
    if kind == "FIFO":
        path, error = tmp_path / "result.txt", OSError
        os.mkfifo(path)
    else:
        planted = planted_link("other", 0o1777, False, "result.txt")    # another user's, in a sticky dir
        path, error = planted.path, PermissionError

    with pytest.raises(error, match="not a regular file" if kind == "FIFO" else None):
        pavisane.slow_detect(data, str(path))

    assert spy_read_csv == []
    assert pv_log.records == []


def test_seeded_generator_repeats_a_whole_run(pavisane, tmp_path, fleet_file, pv_log, recorded):
    path = fleet_file()

    def run(seed):
        result = tmp_path / f"result-{seed}.txt"
        np.random.seed(seed)
        pavisane.slow_detect(path, str(result))
        record = recorded["record"]
        return result.read_bytes(), {disk: entry[1] for disk, entry in record.items() if entry[0]}

    first, again, other = run(12), run(12), run(13)

    assert first == again
    assert other[0] == first[0]
    assert set(other[1]) == set(first[1])
    assert other[1] != first[1]  # the base points were drawn from the generator
