"""The model-file reader checks a file natively before anything in it is
built: attacks made of allowlisted globals only are refused without running,
crashing, allocating or spawning anything; bundles the module writes, of
every shape, load with the module and with plain pickle.load; and the writer
never replaces a model with a file the reader would refuse."""

import builtins
import collections
import datetime
import json
import os
import pickle
import pickletools
import signal

import numpy
import pytest

import model_attacks
from fleet import smart_history, write_smart_csv


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A SMART file and the model fault_train wrote from it."""
    import orlumet
    where = tmp_path_factory.mktemp("reader")
    orlumet.switch_log_file(str(where / "train.log"))
    data = where / "fleet.csv"
    write_smart_csv(data, smart_history(8, 12, failing_share=0.5, seed=5))
    model = where / "model.pkl"
    orlumet.fault_train(str(data), str(model))
    return data, model.read_bytes()


@pytest.fixture
def model_file(tmp_path, trained):
    path = tmp_path / "model.pkl"
    path.write_bytes(trained[1])
    return path


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def child(python, tmp_path, code, **names):
    """Runs `code` in a fresh interpreter with `names` bound and its log in
    tmp_path; returns (return code, the JSON it printed last)."""
    header = "".join(f"{k} = {v!r}\n" for k, v in names.items())
    proc = python("import orlumet\norlumet.switch_log_file(%r)\n" % str(tmp_path / "child.log")
                  + header + code, check=False)
    lines = proc.stdout.splitlines()
    return proc.returncode, (json.loads(lines[-1]) if lines else None), proc.stderr


# Each attack loaded plainly, and what it then does.
PLAIN = {
    "command": """
try:
    pickle.loads(content)
except Exception:
    pass
result = os.path.exists(MARKER)
""",
    "forged pointer": """
forest = pickle.loads(content)[0]
result = [type(t).__name__ for t in forest.estimators_]
""",
    "allocation bomb": """
content = model_attacks.allocation_bomb(20_000_000)   # a tenth, enough to see
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tree = pickle.loads(content)
result = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
""",
    "thread count": """
import joblib, numpy, pandas
forest = pickle.loads(content)[0]
starts = []
def no_start(thread):
    starts.append(thread)
    raise RuntimeError("no thread may start here")
threading.Thread.start = no_start
x = pandas.DataFrame(numpy.zeros((2, forest.n_features_in_)),
                     columns=getattr(forest, "feature_names_in_", None))
try:
    forest.predict(x)
except RuntimeError:
    pass
# joblib runs everything on the caller's thread where it finds no semaphores
result = len(starts) if joblib.effective_n_jobs(2) > 1 else "serial"
""",
    "shared nodes": """
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
forest = pickle.loads(content)[0]
result = [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, len(content)]
""",
    "wide table": """
import pandas
wide = pickle.loads(content)[1]
new = pandas.read_csv(DATA)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
merged = pandas.concat([new, wide])                # as an update merges them
result = [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, len(content)]
""",
}


@pytest.mark.parametrize("kind", model_attacks.KINDS)
def test_the_attacks_really_act_when_read_plainly(python, tmp_path, trained, model_file, kind):
    # the files below are only worth refusing if they do what they claim
    marker = tmp_path / "plain-marker"
    code, result, stderr = child(python, tmp_path, """
import json, os, pickle, resource, threading
import model_attacks
content = model_attacks.make(KIND, open(MODEL, "rb").read(), MARKER)
""" + PLAIN[kind] + "print(json.dumps(result))\n",
                                 KIND=kind, MODEL=str(model_file), MARKER=str(marker),
                                 DATA=str(trained[0]))

    if kind == "forged pointer":
        assert code == -signal.SIGSEGV, stderr
        return
    assert code == 0, stderr
    if kind == "command":
        assert result is True
    elif kind == "allocation bomb":
        assert result > 100 * 1024                # KiB: 160 MB for a tenth of the count
    elif kind in ("shared nodes", "wide table"):
        grown_kib, size = result
        assert grown_kib > 50 * 1024 and grown_kib * 1024 > 40 * size, result
    elif result == "serial":
        pytest.skip("joblib starts no threads on this system")
    else:
        assert result > 0


READ_ATTACK = """
import json, os, resource, threading
import model_attacks
content = model_attacks.make(KIND, open(MODEL, "rb").read(), MARKER)
with open(EVIL, "wb") as f:
    f.write(content)
starts = []
def no_start(thread):
    starts.append(thread)
    raise RuntimeError("no thread may start here")
threading.Thread.start = no_start
# room for the reader, not for the bomb's 1.7 GB
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
outcomes = {}
for reader in ("fault_predict", "fault_update"):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        if reader == "fault_predict":
            orlumet.fault_predict(DATA, EVIL)
        else:
            orlumet.fault_update(DATA, EVIL, OUT)
        error = ["returned", ""]
    except Exception as e:
        error = [type(e).__name__, str(e)]
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    outcomes[reader] = {"error": error, "grown_kib": grown, "starts": len(starts)}
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("kind", model_attacks.KINDS)
def test_attacks_are_refused_before_anything_is_built(python, tmp_path, trained, model_file,
                                                     kind):
    marker, evil, out = tmp_path / "marker", tmp_path / "evil.pkl", tmp_path / "out.pkl"

    # fault_predict, then fault_update, in one interpreter
    code, outcomes, stderr = child(python, tmp_path, READ_ATTACK, KIND=kind,
                                   MODEL=str(model_file), MARKER=str(marker), EVIL=str(evil),
                                   OUT=str(out), DATA=str(trained[0]))

    assert code == 0, stderr                      # no crash
    ops = {pos: arg for op, arg, pos in pickletools.genops(evil.read_bytes())}
    for reader, result in outcomes.items():
        name, message = result["error"]
        assert name == "UnpicklingError", (reader, message)
        assert result["grown_kib"] < 64 * 1024    # nothing allocated beyond the reader's own
        assert result["starts"] == 0              # nothing spawned
        # "<what> at offset <n>", n the offset of the opcode that made what was refused
        what, _, at = message.rpartition(" at offset ")
        assert int(at) in ops, message
        if kind == "thread count":
            assert what == "forest setting 'n_estimators' is not 100"
            assert ops[int(at)] == 3000
        elif kind == "shared nodes":
            assert what == "tree state 'nodes' is held in a second place, where a bundle holds it once"
        elif kind == "wide table":
            assert what.startswith("the raw table's columns are not an Index of the record columns")
    assert not marker.exists()                    # nothing ran
    assert not out.exists()


def test_the_model_file_is_read_once(orlumet, log, tmp_path, trained, model_file, monkeypatch):
    opened = []

    def spying(real_open):
        def spy(file, *args, **kwargs):
            opened.append(os.fspath(file) if isinstance(file, (str, os.PathLike)) else file)
            return real_open(file, *args, **kwargs)
        return spy

    monkeypatch.setattr(builtins, "open", spying(builtins.open))
    monkeypatch.setattr(os, "open", spying(os.open))

    orlumet.fault_predict(str(trained[0]), str(model_file))

    assert opened.count(str(model_file)) == 1


# --- bundles the module writes ------------------------------------------------------

@pytest.mark.parametrize("param, n_features", [
    ({}, 54),
    ({"is_diff_roll_sum_feature": False}, 36),
    ({"is_diff_feature": False}, 18),
], ids=["54 features", "36 features", "18 features"])
def test_written_bundles_of_every_shape_load_with_the_module_and_plainly(
        orlumet, log, tmp_path, param, n_features):
    text = tmp_path / "text.csv"
    write_smart_csv(text, smart_history(6, 12, failing_share=0.5, seed=3, incomplete=2))
    numbers = smart_history(4, 12, failing_share=0.5, seed=4, start="2024-03-01")
    numbers["disk_sn"] = numbers["disk_sn"].str[2:].astype(int) + 7000
    numeric = tmp_path / "numbers.csv"
    write_smart_csv(numeric, numbers)
    first, second, third = (str(tmp_path / f"m{i}.pkl") for i in range(3))

    orlumet.fault_train(str(numeric), first, dict(param))
    # text serials merged with numbers: a column of both
    orlumet.fault_update(str(text), first, second, dict(param, note=["kept", 1, (2.5, None)]))
    orlumet.fault_update(str(text), second, third, dict(param))

    for path in (first, second, third):
        assert isinstance(orlumet.fault_predict(str(text), path), list)
        forest, raw, stored = load(path)
        assert forest.n_features_in_ == n_features
    assert raw["disk_sn"].map(type).value_counts().to_dict() == {str: 144, int: 48}


@pytest.mark.parametrize("labels", [(0, 2), (1, 1)], ids=["faults of 2", "every record failing"])
def test_fault_labels_of_any_value_are_stored_and_read(orlumet, log, tmp_path, labels):
    # the trees of a forest are fitted on the positions of its labels, 0, 1, ...
    history = smart_history(6, 10, failing_share=0.5, seed=7)
    history["fault"] = numpy.where(history["fault"] == 1, labels[1], labels[0])
    data = tmp_path / "fleet.csv"
    write_smart_csv(data, history)
    model = str(tmp_path / "model.pkl")

    orlumet.fault_train(str(data), model)

    assert sorted(load(model)[0].classes_) == sorted(set(map(float, labels)))
    assert isinstance(orlumet.fault_predict(str(data), model), list)


def test_long_serials_are_stored_and_read(orlumet, log, tmp_path):
    history = smart_history(4, 10, failing_share=0.5, seed=8)
    history["disk_sn"] = history["disk_sn"].map(lambda sn: sn + "\u00e9" * 200)   # 400 bytes each
    data = tmp_path / "fleet.csv"
    write_smart_csv(data, history)
    model = str(tmp_path / "model.pkl")

    orlumet.fault_train(str(data), model)

    assert set(load(model)[1]["disk_sn"]) == set(history["disk_sn"])
    assert isinstance(orlumet.fault_predict(str(data), model), list)


@pytest.mark.parametrize("change, says", [
    (model_attacks.shared_estimator_state, "is held in a second place, where a bundle holds it once"),
    (model_attacks.long_text_in_every_cell, "holds more text than the model file's size allows"),
    (model_attacks.wide_serials, "holds an integer wider than 64 bits"),
    (model_attacks.rows_past_63_bits, "the raw table's rows is longer than the model file allows"),
    (model_attacks.an_empty_block, "a block of the raw table holds no column"),
    (model_attacks.many_classes, "forest setting 'classes_' holds more than 64 classes"),
], ids=["one state for every tree", "one long text in every cell", "serials of one hash",
        "rows past 63 bits", "an empty block", "65 classes"])
def test_what_loading_would_multiply_is_refused(orlumet, log, tmp_path, trained, model_file,
                                                 change, says):
    # each builds, plainly, far more than the file holds (at load, at the
    # merge of an update, or at prediction) or a forest whose trees are one
    evil = tmp_path / "evil.pkl"
    evil.write_bytes(pickle.dumps(change(*pickle.loads(trained[1]))))

    for call in (lambda: orlumet.fault_predict(str(trained[0]), str(evil)),
                 lambda: orlumet.fault_update(str(trained[0]), str(evil), str(model_file))):
        with pytest.raises(pickle.UnpicklingError, match=says):
            call()
    assert model_file.read_bytes() == trained[1]


# --- the writer -------------------------------------------------------------------

class Settings(dict):
    pass


@pytest.mark.parametrize("kind", [collections.OrderedDict, Settings])
def test_a_dict_subclass_is_stored_as_a_plain_dict_of_its_items(orlumet, log, tmp_path, trained,
                                                                kind):
    param = kind(data_tail=10, operator_note="kept")
    model = str(tmp_path / "model.pkl")

    orlumet.fault_train(str(trained[0]), model, param)

    stored = load(model)[2]
    assert type(stored) is dict
    assert list(stored.items()) == list(param.items())    # completed by the check, in order
    assert isinstance(orlumet.fault_predict(str(trained[0]), model), list)


@pytest.mark.parametrize("value", [
    2 ** 3000, -(2 ** 2100), numpy.int32(-7), numpy.uint8(200), numpy.float32(0.5),
    numpy.float16(1.5), [numpy.int16(3), 2 ** 70],
], ids=["big int", "big negative int", "int32", "uint8", "float32", "float16", "inside a list"])
def test_numbers_of_any_size_and_numpy_width_are_stored_under_extra_keys(
        orlumet, log, tmp_path, trained, value):
    model = str(tmp_path / "model.pkl")

    orlumet.fault_train(str(trained[0]), model, {"data_tail": 10, "note": value})

    stored = load(model)[2]["note"]
    assert stored == value and type(stored) is type(value)
    assert isinstance(orlumet.fault_predict(str(trained[0]), model), list)


def test_a_key_that_is_not_text_is_named_as_the_key(orlumet, log, tmp_path, trained, model_file):
    before = model_file.read_bytes()

    with pytest.raises(TypeError, match=r"^param key 7 cannot be stored in a model file$"):
        orlumet.fault_train(str(trained[0]), str(model_file), {"data_tail": 10, 7: "seven"})

    assert model_file.read_bytes() == before


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value", [
    datetime.date(2024, 1, 1),
    [1, {"at": datetime.date(2024, 1, 1)}],
    {1, 2},
    b"raw",
    collections.OrderedDict(a=1),
    complex(1, 2),
    nested(40),
    2 ** 40000,
    {2 ** 64: "a key past 64 bits"},
], ids=["date", "date inside", "set", "bytes", "OrderedDict value", "complex", "nested 40 deep",
        "int of 5,000 bytes", "wide key"])
@pytest.mark.parametrize("operation", ["fault_train", "fault_update in place"])
def test_a_value_the_reader_refuses_is_named_and_replaces_nothing(
        orlumet, log, tmp_path, trained, model_file, operation, value):
    os.chmod(model_file, 0o640)
    before = model_file.read_bytes()
    listing = sorted(os.listdir(tmp_path))
    param = {"data_tail": 10, "when": value}

    with pytest.raises(TypeError) as info:
        if operation == "fault_train":
            orlumet.fault_train(str(trained[0]), str(model_file), param)
        else:
            orlumet.fault_update(str(trained[0]), str(model_file), str(model_file), param)

    assert str(info.value) == "param when value cannot be stored in a model file"
    assert model_file.read_bytes() == before
    assert os.stat(model_file).st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path)) == listing        # no temporary file left
