"""result_record: the result file's lines, its permission bits and old
content, and one log record per listed disk."""

import logging
import os
import stat

import pytest


@pytest.fixture
def umask():
    previous = os.umask(0o022)
    yield os.umask
    os.umask(previous)


@pytest.mark.parametrize("count, disks, written", [
    (3, ["sdb", "sdc", "sdd"], ["sdb", "sdc", "sdd"]),
    (0, ["sdb"], []),
    (-2, ["sdb"], []),
    (2, ["sdb", "sdc", "sdd"], ["sdb", "sdc"]),
    (2, [101, 7], ["101", "7"]),
    (2, ["sdb", "sdb"], ["sdb", "sdb"]),
], ids=["three disks", "count 0", "negative count", "count below the list", "integer ids",
        "repeated id"])
def test_count_line_then_one_line_and_one_record_per_disk(pavisane, tmp_path, pv_log, count, disks,
                                                          written):
    path = tmp_path / "result.txt"

    assert pavisane.result_record(count, disks, str(path)) is None

    lines = ["result: %d\n" % count] + ["ldid: %s\n" % d for d in written]
    assert path.read_bytes() == "".join(lines).encode()
    records = [r for r in pv_log.records if r.msg == "ldid: %s"]
    assert [(r.levelno, r.args) for r in records] == [(logging.INFO, (d,)) for d in written]
    assert len(records) == len(pv_log.records)
    assert pv_log.messages() == ["INFO: ldid: %s" % d for d in written]


def test_count_above_the_list_writes_the_list_then_fails(pavisane, tmp_path, pv_log):
    path = tmp_path / "result.txt"

    with pytest.raises(IndexError):
        pavisane.result_record(4, ["sdb", "sdc"], str(path))

    assert path.read_text() == "result: 4\nldid: sdb\nldid: sdc\n"
    assert [r.args for r in pv_log.records] == [("sdb",), ("sdc",)]


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o666])
def test_existing_file_keeps_its_bits_and_loses_its_old_bytes(pavisane, tmp_path, pv_log, umask, mode):
    path = tmp_path / "result.txt"
    path.write_bytes(b"result: 9\r\nldid: old\r\n" * 50)
    os.chmod(path, mode)

    pavisane.result_record(1, ["sdz"], str(path))

    assert path.read_bytes() == b"result: 1\nldid: sdz\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == mode


@pytest.mark.parametrize("mask", [0o022, 0o000, 0o077])
def test_new_file_is_created_owner_read_write_only(pavisane, tmp_path, pv_log, umask, mask):
    path = tmp_path / "result.txt"
    umask(mask)

    pavisane.result_record(0, [], str(path))

    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert path.read_bytes() == b"result: 0\n"


def test_missing_directory_fails_and_creates_nothing(pavisane, tmp_path, pv_log):
    target = tmp_path / "absent" / "result.txt"

    with pytest.raises(OSError):
        pavisane.result_record(1, ["sdb"], str(target))

    assert not target.parent.exists()
    assert pv_log.records == [] and pv_log.messages() == []
