"""The model file: read by a reader that resolves only the globals a model
bundle consists of, written so that a failed write leaves the earlier file
as it was, links followed only where the kernel follows them, and malformed
files refused."""

import errno
import os
import pathlib
import pickle
import stat

import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

from conftest import (PLANTED_LINKS, SPECIAL_NODES, make_special_node, needs_private_mounts, needs_root,
                      run_with_private_var_log)
from fleet import smart_history, write_smart_csv


@pytest.fixture(scope="module")
def trained(tmp_path_factory, orlumet_module):
    """One model file written by fault_train, and the SMART file it came from."""
    where = tmp_path_factory.mktemp("trained")
    orlumet_module.switch_log_file(str(where / "train.log"))
    data = str(where / "fleet.csv")
    write_smart_csv(data, smart_history(10, 20, failing_share=0.3, seed=21))
    model = where / "model.pkl"
    orlumet_module.fault_train(data, str(model))
    return data, model.read_bytes()


@pytest.fixture(scope="module")
def orlumet_module():
    import orlumet
    return orlumet


@pytest.fixture
def data_csv(tmp_path, trained):
    path = tmp_path / "fleet.csv"
    path.write_text(pathlib.Path(trained[0]).read_text())
    return str(path)


@pytest.fixture
def model_file(tmp_path, trained):
    path = tmp_path / "model.pkl"
    path.write_bytes(trained[1])
    return path


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


# --- crafted model files ------------------------------------------------------------

class Reduce:
    """Pickles as a call of `func` with `args`."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def call_by_name(module, name, *args):
    """A protocol-0 pickle calling module.name(*args) for text arguments."""
    body = b"".join(b"V" + a.encode() + b"\n" for a in args)
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n(" + body + b"tR."


def touch_command(marker):
    return f"touch {marker}"


def crafted(kind, marker, tmp_path):
    """(file content, global module, global name) of a file that, read with a
    plain pickle.load, creates `marker`."""
    if kind == "os.system":
        return pickle.dumps(Reduce(os.system, touch_command(marker))), "posix", "system"
    if kind == "builtins.open":
        return call_by_name("builtins", "open", str(marker), "w"), "builtins", "open"
    if kind == "pathlib.Path.touch":
        return (pickle.dumps(Reduce(pathlib.Path.touch, pathlib.Path(marker)), protocol=4),
                "pathlib", "Path.touch")
    if kind == "pickle.loads":
        inner = pickle.dumps(Reduce(os.system, touch_command(marker)))
        return pickle.dumps(Reduce(pickle.loads, inner)), "_pickle", "loads"
    if kind == "pandas.read_pickle":
        inner = tmp_path / "inner.pkl"
        inner.write_bytes(pickle.dumps(Reduce(os.system, touch_command(marker))))
        return (pickle.dumps(Reduce(pd.read_pickle, str(inner))), "pandas.io.pickle",
                "read_pickle")
    if kind == "builtins.eval":
        code = f"__import__('os').system({touch_command(marker)!r})"
        return call_by_name("builtins", "eval", code), "builtins", "eval"
    if kind == "inside a bundle":
        forest = RandomForestClassifier(n_estimators=2).fit([[0], [1]], [0, 1])
        bundle = (forest, pd.DataFrame({"disk_sn": ["A"]}),
                  {"hook": Reduce(os.system, touch_command(marker))})
        return pickle.dumps(bundle), "posix", "system"
    raise ValueError(kind)


KINDS = ["os.system", "builtins.open", "pathlib.Path.touch", "pickle.loads",
         "pandas.read_pickle", "builtins.eval", "inside a bundle"]


@pytest.mark.parametrize("kind", KINDS)
def test_crafted_files_really_act_when_read_plainly(tmp_path, kind):
    # the files below are only worth refusing if they do what they claim
    marker = tmp_path / "plain-marker"
    content, _, _ = crafted(kind, marker, tmp_path)

    try:
        pickle.loads(content)
    except Exception:
        pass                                    # what the call returns is no bundle

    assert marker.exists()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reader", ["fault_predict", "fault_update"])
def test_crafted_files_are_refused_before_anything_runs(orlumet, records, tmp_path, data_csv,
                                                        kind, reader):
    marker = tmp_path / "marker"
    content, module, name = crafted(kind, marker, tmp_path)
    evil = tmp_path / "evil.pkl"
    evil.write_bytes(content)
    out = tmp_path / "new.pkl"

    with pytest.raises(pickle.UnpicklingError) as info:
        if reader == "fault_predict":
            orlumet.fault_predict(data_csv, str(evil))
        else:
            orlumet.fault_update(data_csv, str(evil), str(out))

    message = str(info.value)
    assert module in message and name in message
    assert not marker.exists()
    assert not out.exists()
    assert evil.read_bytes() == content
    assert records == []


def test_written_bundles_load_with_the_reader_and_plainly(orlumet, log, tmp_path, data_csv,
                                                          model_file):
    first = load(model_file)
    assert type(first) is tuple and len(first) == 3
    assert type(first[0]) is RandomForestClassifier

    assert isinstance(orlumet.fault_predict(data_csv, str(model_file)), list)
    updated = tmp_path / "updated.pkl"
    orlumet.fault_update(data_csv, str(model_file), str(updated))
    second = load(updated)
    assert len(second) == 3 and len(second[1]) == 2 * len(first[1])
    assert isinstance(orlumet.fault_predict(data_csv, str(updated)), list)
    again = tmp_path / "again.pkl"
    orlumet.fault_update(data_csv, str(updated), str(again))
    assert len(load(again)[1]) == 3 * len(first[1])


def test_a_bundle_with_numeric_serials_and_empty_fields_loads(orlumet, log, tmp_path):
    frame = smart_history(8, 15, failing_share=0.3, seed=22, incomplete=4)
    frame["disk_sn"] = frame["disk_sn"].str[2:].astype(int) + 7000
    data = str(tmp_path / "numeric.csv")
    write_smart_csv(data, frame)
    model = str(tmp_path / "model.pkl")

    orlumet.fault_train(data, model)

    alerts = orlumet.fault_predict(data, model)
    assert set(alerts) <= set(frame["disk_sn"])
    orlumet.fault_update(data, model, model)
    assert load(model)[1]["disk_sn"].dtype.kind == "i"


# --- writing ------------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["fault_train", "fault_update", "fault_update in place"])
def test_a_failing_dump_keeps_the_old_model_and_leaves_no_temporary_file(
        orlumet, records, tmp_path, data_csv, model_file, operation):
    target = tmp_path / "target.pkl"
    target.write_bytes(model_file.read_bytes())
    os.chmod(target, 0o640)
    before = target.read_bytes()
    listing = sorted(os.listdir(tmp_path))
    param = {"on_alert": lambda sn: sn}          # cannot be pickled

    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        if operation == "fault_train":
            orlumet.fault_train(data_csv, str(target), param)
        elif operation == "fault_update":
            orlumet.fault_update(data_csv, str(model_file), str(target), param)
        else:
            orlumet.fault_update(data_csv, str(target), str(target), param)

    assert target.read_bytes() == before
    assert os.stat(target).st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path)) == listing
    # the failure came at the write, after training
    assert "test_data" in [r.msg for r in records if isinstance(r.msg, str)]


def test_replacing_a_model_keeps_its_permission_bits(orlumet, log, tmp_path, data_csv,
                                                     model_file):
    os.chmod(model_file, 0o640)
    before = model_file.read_bytes()

    orlumet.fault_update(data_csv, str(model_file), str(model_file))

    assert os.stat(model_file).st_mode & 0o7777 == 0o640
    assert model_file.read_bytes() != before
    assert len(load(model_file)[1]) == 2 * len(pickle.loads(before)[1])
    assert sorted(os.listdir(tmp_path)) == ["fleet.csv", "model.pkl", "test.log"]


def test_a_new_model_file_is_created_0600(orlumet, log, tmp_path, data_csv):
    model = tmp_path / "new.pkl"
    old_mask = os.umask(0o022)
    try:
        orlumet.fault_train(data_csv, str(model))
    finally:
        os.umask(old_mask)

    assert os.stat(model).st_mode & 0o7777 == 0o600


@needs_private_mounts
def test_a_full_file_system_keeps_the_old_model_and_leaves_no_temporary_file(tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    code = f"""
        import json, os, orlumet
        from fleet import smart_history, write_smart_csv
        data = write_smart_csv({str(tmp_path / "fleet.csv")!r},
                               smart_history(10, 20, failing_share=0.3, seed=21))
        model = os.path.join({str(small)!r}, "model.pkl")
        with open(model, "wb") as f:
            f.write(b"previous model")
        try:
            orlumet.fault_train(str(data), model)    # a bundle far above 64 KiB
            error = None
        except OSError as e:
            error = e.errno
        with open(model, "rb") as f:
            kept = f.read() == b"previous model"
        print(json.dumps({{"error": error, "kept": kept, "listing": os.listdir({str(small)!r})}}))
    """

    state = run_with_private_var_log(tmp_path, code, small_fs=small)

    assert state == {"error": errno.ENOSPC, "kept": True, "listing": ["model.pkl"]}


@needs_root
@pytest.mark.parametrize("owner, dir_mode, through_directory, followed", PLANTED_LINKS)
def test_links_are_followed_only_where_the_kernel_follows_them(orlumet, records, data_csv, spy_read_csv,
                                                               planted_link, owner, dir_mode,
                                                               through_directory, followed):
    planted = planted_link(owner, dir_mode, through_directory, "model.pkl")

    if followed:
        orlumet.fault_train(data_csv, planted.path)
        assert len(pickle.loads(planted.assert_replaced())) == 3
    else:
        with pytest.raises(PermissionError) as info:
            orlumet.fault_train(data_csv, planted.path)
        assert (info.value.errno, info.value.filename) == (errno.EACCES, planted.path)
        planted.assert_untouched()
        # refused before training
        assert spy_read_csv == [] and records == []


@pytest.mark.parametrize("kind", SPECIAL_NODES)
@pytest.mark.parametrize("via_link", [False, True], ids=["at the path", "through a link"])
def test_an_output_path_that_is_no_regular_file_is_refused_before_training(
        orlumet, records, tmp_path, data_csv, spy_read_csv, no_hang, kind, via_link):
    node = tmp_path / "node"
    kind_bits = make_special_node(kind, node)
    path = node
    if via_link:
        path = tmp_path / "model.pkl"
        path.symlink_to(node)
    listing = sorted(os.listdir(tmp_path))

    # A directory keeps the error open(2) gives for one.
    error = IsADirectoryError if kind == "directory" else OSError
    with pytest.raises(error, match=f"is a {kind}, not a regular file"):
        orlumet.fault_train(data_csv, str(path))

    assert stat.S_IFMT(os.lstat(node).st_mode) == kind_bits
    assert sorted(os.listdir(tmp_path)) == listing
    assert spy_read_csv == [] and records == []


# --- malformed files ---------------------------------------------------------------

def malformed(kind, good):
    if kind == "empty":
        return b""
    if kind == "truncated":
        return good[: len(good) // 2]
    if kind == "text":
        return b"disk_sn,timestamp\n"
    forest, raw, param = pickle.loads(good)
    if kind == "two members":
        return pickle.dumps((forest, raw))
    if kind == "four members":
        return pickle.dumps((forest, raw, param, param))
    raise ValueError(kind)


MALFORMED = [
    ("empty", EOFError),
    ("truncated", (pickle.UnpicklingError, EOFError)),
    ("text", pickle.UnpicklingError),
    ("two members", ValueError),
    ("four members", ValueError),
    ("missing", FileNotFoundError),
]


@pytest.mark.parametrize("kind, error", MALFORMED)
def test_prediction_refuses_a_malformed_model_before_reading_records(
        orlumet, records, tmp_path, data_csv, trained, spy_read_csv, kind, error):
    model = tmp_path / "bad.pkl"
    if kind != "missing":
        model.write_bytes(malformed(kind, trained[1]))

    with pytest.raises(error):
        orlumet.fault_predict(data_csv, str(model))

    assert spy_read_csv == []
    assert records == []


@pytest.mark.parametrize("kind, error", MALFORMED)
@pytest.mark.parametrize("out_exists", [False, True])
def test_update_refuses_a_malformed_model_and_leaves_the_output(
        orlumet, records, tmp_path, data_csv, trained, spy_read_csv, kind, error, out_exists):
    model = tmp_path / "bad.pkl"
    if kind != "missing":
        model.write_bytes(malformed(kind, trained[1]))
    out = tmp_path / "out.pkl"
    if out_exists:
        out.write_bytes(trained[1])
    listing = sorted(os.listdir(tmp_path))

    with pytest.raises(error):
        orlumet.fault_update(data_csv, str(model), str(out))

    # the new records are read first, then the old model
    assert len(spy_read_csv) == 1
    assert records == []
    assert sorted(os.listdir(tmp_path)) == listing
    if out_exists:
        assert out.read_bytes() == trained[1]


def test_the_bundle_is_written_beside_the_target_and_renamed_over_it(
        orlumet, log, tmp_path, data_csv, model_file, monkeypatch):
    opened, synced, renamed = [], [], []
    real_open, real_fsync, real_replace, real_rename = os.open, os.fsync, os.replace, os.rename

    def spy_open(path, flags, mode=0o777, *args, **kwargs):
        fd = real_open(path, flags, mode, *args, **kwargs)
        opened.append((os.fspath(path), flags, mode, fd))
        return fd

    def spy_fsync(fd):
        synced.append(fd)
        return real_fsync(fd)

    def spy_replace(src, dst, *args, **kwargs):
        renamed.append((os.fspath(src), os.fspath(dst)))
        return real_replace(src, dst, *args, **kwargs)

    def spy_rename(src, dst, *args, **kwargs):
        renamed.append((os.fspath(src), os.fspath(dst)))
        return real_rename(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "open", spy_open)
    monkeypatch.setattr(os, "fsync", spy_fsync)
    monkeypatch.setattr(os, "replace", spy_replace)
    monkeypatch.setattr(os, "rename", spy_rename)
    target = str(model_file)

    orlumet.fault_update(data_csv, target, target)

    temps = [(p, f, m, fd) for p, f, m, fd in opened
             if os.path.abspath(p) != target and f & os.O_CREAT]
    # The output probe first makes sure the directory takes a new file; the
    # last one created is the one the bundle goes to.
    assert len(temps) == 2
    assert not os.path.exists(temps[0][0])
    temp, flags, mode, fd = temps[-1]
    assert os.path.dirname(os.path.abspath(temp)) == str(tmp_path)
    assert flags & (os.O_WRONLY | os.O_EXCL) == os.O_WRONLY | os.O_EXCL
    assert mode & 0o777 == 0o600
    assert fd in synced
    assert [(os.path.abspath(s), d) for s, d in renamed] == [(os.path.abspath(temp), target)]
    assert not os.path.exists(temp)
    assert len(load(model_file)) == 3


@pytest.mark.parametrize("kind", ["FIFO", "character device"])
def test_a_model_path_that_is_no_regular_file_is_refused_without_waiting(orlumet, records, tmp_path,
                                                                        data_csv, no_hang, kind):
    node = tmp_path / "model.pkl"
    make_special_node(kind, node)

    with pytest.raises(OSError, match="is not a regular file"):
        orlumet.fault_predict(data_csv, str(node))

    assert records == []


def test_a_fifo_put_at_the_path_after_the_write_does_not_hold_the_training(
        orlumet, records, tmp_path, data_csv, no_hang, monkeypatch):
    # The training reads its model back by the path; whoever owns the
    # directory may have put something else there by then.
    out = tmp_path / "model.pkl"
    real_replace = os.replace

    def replace_then_swap(src, dst, *args, **kwargs):
        real_replace(src, dst, *args, **kwargs)
        if os.fspath(dst) == str(out):
            os.mkfifo(tmp_path / "fifo")
            real_replace(tmp_path / "fifo", dst)

    monkeypatch.setattr(os, "replace", replace_then_swap)

    with pytest.raises(OSError, match="is not a regular file"):
        orlumet.fault_train(data_csv, str(out))
