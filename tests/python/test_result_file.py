"""result_record: the result file's lines, its permission bits and old
content, one log record per listed disk, and the paths and identifiers it
refuses without touching the old result."""

import errno
import logging
import os
import stat

import pytest

from conftest import (PLANTED_LINKS, SPECIAL_NODES, make_special_node, needs_private_mounts, needs_root,
                      run_with_private_var_log)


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
    (1, ["sdb", "sd\nc"], ["sdb"]),
], ids=["three disks", "count 0", "negative count", "count below the list", "integer ids",
        "repeated id", "line feed beyond the count"])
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


OLD_RESULT = b"result: 1\nldid: earlier\n"


class RendersAs(str):
    """A text whose str() is another text: the file holds str() of a disk."""

    def __init__(self, rendered):
        super().__init__()
        self.rendered = rendered

    def __new__(cls, rendered):
        return super().__new__(cls, "sdb")

    def __str__(self):
        return self.rendered


@pytest.mark.parametrize("count, disks, error, named", [
    (4, ["sdb", "sdc"], IndexError, None),
    (2, ["sdb", "sdc\n* * * * * root touch /tmp/owned"], ValueError,
     "sdc\n* * * * * root touch /tmp/owned"),
    (1, ["sdb\r"], ValueError, "sdb\r"),
    (3, ["sdb", "sd\0c", "sdd"], ValueError, "sd\0c"),
    (1, [RendersAs("sdb\n* * * * * root touch /tmp/owned")], ValueError,
     "sdb\n* * * * * root touch /tmp/owned"),
    (2, ["sdb", "sd\udcff"], UnicodeEncodeError, None),
], ids=["count above the list", "line feed", "carriage return", "NUL",
        "a text whose own rendering breaks the line", "a disk the file cannot encode"])
@pytest.mark.parametrize("existing", [True, False], ids=["old result", "no file"])
def test_a_refused_call_leaves_the_old_result_and_no_temporary_file(pavisane, tmp_path, pv_log, count,
                                                                    disks, error, named, existing):
    path = tmp_path / "result.txt"
    if existing:
        path.write_bytes(OLD_RESULT)
    listing = sorted(os.listdir(tmp_path))

    with pytest.raises(error) as info:
        pavisane.result_record(count, disks, str(path))

    if named is not None:
        assert repr(named) in str(info.value)
    assert sorted(os.listdir(tmp_path)) == listing
    assert path.read_bytes() == OLD_RESULT if existing else not path.exists()
    assert pv_log.records == []


@needs_private_mounts
def test_a_full_file_system_leaves_the_old_result_and_no_temporary_file(tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    code = f"""
        import json, os, pavisane
        path = os.path.join({str(small)!r}, "result.txt")
        with open(path, "wb") as f:
            f.write({OLD_RESULT!r})
        disks = ["disk%06d" % i for i in range(20000)]      # about 300 KiB of lines
        try:
            pavisane.result_record(len(disks), disks, path)
            error = None
        except OSError as e:
            error = e.errno
        with open(path, "rb") as f:
            kept = f.read() == {OLD_RESULT!r}
        print(json.dumps({{"error": error, "kept": kept, "listing": os.listdir({str(small)!r})}}))
    """

    state = run_with_private_var_log(tmp_path, code, small_fs=small)

    assert state == {"error": errno.ENOSPC, "kept": True, "listing": ["result.txt"]}


@needs_root
@pytest.mark.parametrize("owner, dir_mode, through_directory, followed", PLANTED_LINKS)
def test_links_are_followed_only_where_the_kernel_follows_them(pavisane, planted_link, pv_log, owner,
                                                               dir_mode, through_directory, followed):
    planted = planted_link(owner, dir_mode, through_directory, "result.txt")

    if followed:
        pavisane.result_record(1, ["sdb"], planted.path)
        assert planted.assert_replaced() == b"result: 1\nldid: sdb\n"
    else:
        with pytest.raises(PermissionError) as info:
            pavisane.result_record(1, ["sdb"], planted.path)
        assert (info.value.errno, info.value.filename) == (errno.EACCES, planted.path)
        planted.assert_untouched()
        assert pv_log.records == []


@pytest.mark.parametrize("links", [40, 41])
def test_a_chain_of_links_is_followed_as_far_as_the_kernel_goes(pavisane, tmp_path, pv_log, links):
    target = tmp_path / "result.txt"
    target.write_bytes(OLD_RESULT)
    head = target
    for i in range(links):
        link = tmp_path / f"link{i}"
        link.symlink_to(head.name)
        head = link
    try:
        os.close(os.open(head, os.O_RDONLY))
        kernel_follows = True
    except OSError as e:
        assert e.errno == errno.ELOOP
        kernel_follows = False

    if kernel_follows:
        pavisane.result_record(0, [], str(head))
        assert target.read_bytes() == b"result: 0\n"
    else:
        with pytest.raises(OSError) as info:
            pavisane.result_record(0, [], str(head))
        assert info.value.errno == errno.ELOOP
        assert target.read_bytes() == OLD_RESULT
    assert head.is_symlink()


@pytest.mark.parametrize("kind", SPECIAL_NODES)
@pytest.mark.parametrize("via_link", [False, True], ids=["at the path", "through a link"])
def test_a_result_path_that_is_no_regular_file_is_refused_untouched(pavisane, tmp_path, pv_log, no_hang,
                                                                    kind, via_link):
    node = tmp_path / "node"
    kind_bits = make_special_node(kind, node)
    path = node
    if via_link:
        path = tmp_path / "result.txt"
        path.symlink_to(node)
    listing = sorted(os.listdir(tmp_path))

    # A directory keeps the error open(2) gives for one.
    error = IsADirectoryError if kind == "directory" else OSError
    with pytest.raises(error, match=f"is a {kind}, not a regular file"):
        pavisane.result_record(1, ["sdb"], str(path))

    assert stat.S_IFMT(os.lstat(node).st_mode) == kind_bits
    assert sorted(os.listdir(tmp_path)) == listing
    assert pv_log.records == []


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


@pytest.fixture
def out_dir(tmp_path):
    """A directory that holds nothing but what the test writes."""
    path = tmp_path / "out"
    path.mkdir()
    return path


@pytest.mark.parametrize("name, error", [
    ("f/", NotADirectoryError),
    ("f/.", NotADirectoryError),
    ("f/../g", NotADirectoryError),
    ("new/", IsADirectoryError),
], ids=["slash after a file", "dot after a file", "dot-dot after a file", "slash after a new name"])
def test_a_name_used_as_a_directory_is_refused_as_open_refuses_it(pavisane, out_dir, pv_log, name,
                                                                   error):
    (out_dir / "f").write_bytes(OLD_RESULT)

    with pytest.raises(error):
        pavisane.result_record(1, ["sdb"], f"{out_dir}/{name}")  # pathlib would drop the slash

    assert sorted(os.listdir(out_dir)) == ["f"]
    assert (out_dir / "f").read_bytes() == OLD_RESULT


@pytest.mark.parametrize("name", ["r" * 255, "résultat-" + "é" * 120, os.fsdecode(b"res\xff.txt")],
                         ids=["longest name", "long UTF-8 name", "not UTF-8"])
def test_any_name_the_file_system_takes_is_written(pavisane, out_dir, pv_log, name):
    path = os.path.join(str(out_dir), name)

    pavisane.result_record(1, ["sdb"], path)

    with open(path, "rb") as f:
        assert f.read() == b"result: 1\nldid: sdb\n"
    assert os.listdir(out_dir) == [name]


def test_descriptor_links_are_refused_unless_they_lead_to_a_named_file(pavisane, out_dir, pv_log):
    read_end, write_end = os.pipe()
    gone = os.open(out_dir / "gone.txt", os.O_WRONLY | os.O_CREAT, 0o600)
    os.unlink(out_dir / "gone.txt")
    kept = os.open(out_dir / "kept.txt", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        with pytest.raises(OSError, match="is a FIFO, not a regular file"):
            pavisane.result_record(1, ["sdb"], f"/proc/self/fd/{write_end}")
        with pytest.raises(OSError, match="leads to no file that has a name of its own"):
            pavisane.result_record(1, ["sdb"], f"/proc/self/fd/{gone}")
        assert os.listdir(out_dir) == ["kept.txt"]

        pavisane.result_record(1, ["sdb"], f"/proc/self/fd/{kept}")
    finally:
        for fd in (read_end, write_end, gone, kept):
            os.close(fd)

    assert (out_dir / "kept.txt").read_bytes() == b"result: 1\nldid: sdb\n"
    assert os.listdir(out_dir) == ["kept.txt"]
