"""Malformed SMART sample files, disk sample files and model files: each ends
the operation with a clear Python error, or, where the reader copes (a byte
order mark, CRLF line ends, very long lines), with the result of the clean
file; and a failing call leaves the files at its output paths as they were,
with no temporary file beside them."""

import os
import pickle

import pandas as pd
import pytest
from hypothesis import given, strategies as st

import orlumet
import pavisane
from fleet import service_times, smart_history, write_service_times, write_smart_csv
from fuzz_inputs import FEATURE_COL, attempt, mostly

pytestmark = pytest.mark.filterwarnings("ignore")


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """A clean SMART file, the model trained from it, its prediction, and a
    clean disk sample file with its result file."""
    where = tmp_path_factory.mktemp("clean")
    smart = write_smart_csv(where / "smart.csv", smart_history(6, 12, failing_share=0.5, seed=1))
    model = where / "model.pkl"
    orlumet.fault_train(str(smart), str(model))
    samples = write_service_times(where / "samples.csv", service_times(12, 130, slow=(0,), seed=3))
    result = where / "result.txt"
    pavisane.slow_detect(str(samples), str(result), dict(pavisane.DEFAULT_PARAM))
    return {
        "smart": smart.read_text(), "model": model.read_bytes(),
        "alerts": sorted(orlumet.fault_predict(str(smart), str(model))),
        "samples": samples.read_text(), "result": result.read_text(),
    }


@pytest.fixture
def outputs(tmp_path, clean):
    """An output directory holding an earlier model file and result file."""
    out = tmp_path / "out"
    out.mkdir()
    (out / "model.pkl").write_bytes(clean["model"])
    (out / "result.txt").write_text("result: 1\nldid: earlier\n")
    return out


def unchanged(out, clean, new_model=None):
    """The earlier files are byte-identical, nothing was added beside them."""
    assert sorted(os.listdir(out)) == sorted(["model.pkl", "result.txt"]
                                             + ([new_model] if new_model else []))
    assert (out / "model.pkl").read_bytes() == clean["model"]
    assert (out / "result.txt").read_text() == "result: 1\nldid: earlier\n"


# --- SMART sample files -----------------------------------------------------------

def smart_file(kind, text):
    lines = text.splitlines(True)
    header, body = lines[0], lines[1:]
    fields = [line.rstrip("\n").split(",") for line in body]
    if kind == "empty":
        return b""
    if kind == "header only":
        return header.encode()
    if kind == "header only, no fault column":
        return header.replace("fault,", "").encode()
    if kind == "ragged":
        return (header + body[0] + body[1].rstrip("\n") + ",1,2\n" + "".join(body[2:])).encode()
    if kind == "binary":
        return bytes(range(256)) * 8
    if kind == "Latin-1 text":
        return text.replace("SN", "S\u00e9").encode("latin-1")
    if kind == "semicolons":
        return text.replace(",", ";").encode()
    if kind == "text in a SMART column":
        column = header.rstrip("\n").split(",").index("hddSmart.smart_5_raw_value")
        fields[2][column] = "bad"
        return (header + "".join(",".join(f) + "\n" for f in fields)).encode()
    if kind == "day-first dates":
        return (header + "".join(pd.Series(body).str.replace(
            r"(\d{4})-(\d{2})-(\d{2})", r"\3/\2/\1", regex=True))).encode()
    if kind == "UTF-8 byte order mark":
        return b"\xef\xbb\xbf" + text.encode()
    if kind == "CRLF line ends":
        return text.replace("\n", "\r\n").encode()
    if kind == "very long lines":
        return (header.rstrip("\n") + ",note\n"
                + "".join(line.rstrip("\n") + "," + "x" * 1_000_000 + "\n" for line in body[:3])
                + "".join(line.rstrip("\n") + ",\n" for line in body[3:])).encode()
    raise ValueError(kind)


OUT_OF_RANGE = "param train_data key out of range!"
# kind: the error of fault_train, fault_update and fault_predict (None: as the clean file)
SMART_CASES = {
    "empty": (pd.errors.EmptyDataError,) * 3,
    "header only": (OUT_OF_RANGE, None, ValueError),
    "header only, no fault column": (KeyError,) * 3,
    "ragged": (pd.errors.ParserError,) * 3,
    "binary": (UnicodeDecodeError,) * 3,
    "Latin-1 text": (UnicodeDecodeError,) * 3,
    "semicolons": (KeyError,) * 3,
    "text in a SMART column": (ValueError,) * 3,
    "day-first dates": (ValueError,) * 3,
    "UTF-8 byte order mark": (None,) * 3,
    "CRLF line ends": (None,) * 3,
    "very long lines": (None,) * 3,
}


def check_error(error, expected):
    if expected == OUT_OF_RANGE:
        assert type(error) is Exception and str(error) == OUT_OF_RANGE, repr(error)
    else:
        assert isinstance(error, expected), repr(error)


@pytest.mark.parametrize("kind", list(SMART_CASES))
def test_malformed_smart_file(tmp_path, clean, outputs, kind):
    data = tmp_path / "smart.csv"
    data.write_bytes(smart_file(kind, clean["smart"]))
    train_error, update_error, predict_error = SMART_CASES[kind]
    model = str(outputs / "model.pkl")

    alerts, error = attempt(orlumet.fault_predict, str(data), model)
    if predict_error is None:
        assert error is None and sorted(alerts) == clean["alerts"]
    else:
        check_error(error, predict_error)
    unchanged(outputs, clean)

    for op, expected in (("train", train_error), ("update", update_error)):
        if expected is None:
            continue  # trains as on the clean file
        for target in ("model.pkl", "new.pkl"):
            args = (str(data), model) if op == "update" else (str(data),)
            _, error = attempt(getattr(orlumet, f"fault_{op}"), *args, str(outputs / target))
            check_error(error, expected)
            unchanged(outputs, clean)


odd_fields = st.one_of(
    st.sampled_from(["", "nan", "inf", "-1e400", "1e400", '"1,5"', '"', "  3 ", "N/A", "0x10",
                     "\u00e9", "2024-13-01", "05/01/2024", "SN1", "-", "1e5"]),
    st.text(alphabet="0123456789.-e,\"", max_size=6))


def field(kind):
    """A field of a SMART sample file column: what belongs there, one time in
    twenty something else."""
    usual = {
        "disk_sn": st.sampled_from(["SN1", "SN2", "SN3", "7"]),
        "timestamp": st.integers(1, 28).map(lambda d: f"2024-02-{d:02d}"),
        "fault": st.sampled_from(["0", "1", "0.0"]),
    }.get(kind, st.integers(0, 300).map(str))
    return st.integers(0, 19).flatmap(lambda i: odd_fields if i == 19 else usual)


@st.composite
def smart_texts(draw):
    header = list(FEATURE_COL)
    if draw(st.integers(0, 3)) == 0:
        header = draw(st.permutations(header))[:draw(st.integers(0, len(header)))]
    header += ["extra"] * draw(st.integers(0, 1))
    rows = []
    for _ in range(draw(mostly(st.integers(4, 14), st.integers(0, 3)))):
        row = [draw(field(name)) for name in header]
        if draw(st.integers(0, 9)) == 0:
            row = row[:-1] if draw(st.booleans()) else row + ["1"]
        rows.append(row)
    return ",".join(header) + "\n" + "".join(",".join(row) + "\n" for row in rows)


@given(smart_texts())
def test_any_smart_text_leaves_the_model_file_whole(clean, tmp_path_factory, text):
    """A failing call leaves the earlier model file, unless it failed after
    the new model was written (its evaluation on the test disks); the file
    is never left half-written, and nothing is left beside it."""
    where = tmp_path_factory.mktemp("smart_text")
    data = where / "smart.csv"
    data.write_text(text)
    out = where / "model.pkl"
    out.write_bytes(clean["model"])

    alerts, error = attempt(orlumet.fault_predict, str(data), str(out))
    if error is None:
        assert isinstance(alerts, list)
    _, error = attempt(orlumet.fault_train, str(data), str(out))
    assert sorted(os.listdir(where)) == ["model.pkl", "smart.csv"]
    if error is None or out.read_bytes() != clean["model"]:
        with open(out, "rb") as f:
            forest, raw, param = pickle.load(f)
        assert list(raw.columns) == FEATURE_COL


# --- disk sample files ------------------------------------------------------------

def sample_file(kind, text):
    lines = text.splitlines(True)
    fields = [line.rstrip("\n").split(",") for line in lines]
    if kind == "empty":
        return b""
    if kind == "one disk":
        return lines[0].encode()
    if kind == "header line":
        return ("disk," + ",".join(f"t{i}" for i in range(len(fields[0]) - 1)) + "\n"
                + text).encode()
    if kind == "ragged":
        return (lines[0] + lines[1].rstrip("\n") + ",1,2\n" + "".join(lines[2:])).encode()
    if kind == "binary":
        return bytes(range(256)) * 8
    if kind in ("text sample", "date sample", "very long number"):
        fields[3][5] = {"text sample": "slow", "date sample": "2024-01-02",
                        "very long number": "9" * 1_000_000}[kind]
        return "".join(",".join(f) + "\n" for f in fields).encode()
    if kind == "too few samples":
        return "".join(",".join(f[:-11]) + "\n" for f in fields).encode()
    if kind == "identifiers only":
        return "".join(f[0] + "\n" for f in fields).encode()
    if kind == "UTF-8 byte order mark":
        return b"\xef\xbb\xbf" + text.encode()
    if kind == "CRLF line ends":
        return text.replace("\n", "\r\n").encode()
    if kind == "very long identifier":
        fields[1][0] = "d" * 1_000_000
        return "".join(",".join(f) + "\n" for f in fields).encode()
    raise ValueError(kind)


SAMPLE_CASES = {
    "empty": pd.errors.EmptyDataError,
    "one disk": (IndexError, ValueError),  # no training window: a percentile of nothing
    "header line": TypeError,
    "ragged": pd.errors.ParserError,
    "binary": UnicodeDecodeError,
    "text sample": TypeError,
    "date sample": TypeError,
    "very long number": TypeError,
    "too few samples": "SlowDiskDetection input disk data invalid, skip this detection.",
    "identifiers only": ValueError,
    "UTF-8 byte order mark": None,
    "CRLF line ends": None,
    "very long identifier": None,
}


@pytest.mark.parametrize("kind", list(SAMPLE_CASES))
def test_malformed_disk_sample_file(tmp_path, clean, outputs, kind):
    data = tmp_path / "samples.csv"
    data.write_bytes(sample_file(kind, clean["samples"]))
    expected = SAMPLE_CASES[kind]
    result = outputs / "result.txt"

    _, error = attempt(pavisane.slow_detect, str(data), str(result), dict(pavisane.DEFAULT_PARAM))

    if expected is None:
        assert error is None, repr(error)
        assert result.read_text() == clean["result"]
        return
    if isinstance(expected, str):
        assert type(error) is Exception and str(error) == expected, repr(error)
    else:
        assert isinstance(error, expected), repr(error)
    unchanged(outputs, clean)


sample_fields = st.integers(0, 19).flatmap(
    lambda i: st.sampled_from(["", "nan", "inf", "-1", "x", "1e400", '"']) if i == 19
    else st.floats(0, 50).map(lambda v: f"{v:.3f}"))


@st.composite
def sample_texts(draw):
    width = draw(mostly(st.integers(5, 14), st.integers(0, 4)))
    ids = draw(st.sampled_from(["text", "numbers"]))
    lines = []
    for i in range(draw(mostly(st.integers(3, 9), st.integers(0, 2)))):
        row = [f"d{i}" if ids == "text" else str(100 + i)]
        row += [draw(sample_fields) for _ in range(width)]
        if draw(st.integers(0, 9)) == 0:
            row = row[:draw(st.integers(1, len(row)))] if draw(st.booleans()) else row + ["1"]
        lines.append(",".join(row) + "\n")
    return "".join(lines)


@given(sample_texts(), st.integers(1, 12), st.one_of(st.integers(1, 4), st.just(121)),
       st.integers(2, 4))
def test_any_sample_text_detects_or_leaves_the_result_file_as_it_was(
        tmp_path_factory, text, detect_points, width, step):
    where = tmp_path_factory.mktemp("sample_text")
    data = where / "samples.csv"
    data.write_text(text)
    result = where / "result.txt"
    result.write_text("result: 1\nldid: earlier\n")
    # a width above 120 has every window examined
    param = {"detect_points": detect_points, "detection_window": width, "slide_window": step}

    _, error = attempt(pavisane.slow_detect, str(data), str(result), param)

    assert sorted(os.listdir(where)) == ["result.txt", "samples.csv"]
    lines = result.read_text().splitlines()
    if error is not None:
        assert lines == ["result: 1", "ldid: earlier"]
        return
    assert lines[0] == f"result: {len(lines) - 1}"
    ids = {line.split(",")[0] for line in text.splitlines()}
    assert {line[len("ldid: "):] for line in lines[1:]} <= ids


# --- model files ------------------------------------------------------------------

class Reduce:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def model_file(kind, good, marker):
    forest, raw, param = pickle.loads(good)
    return {
        "empty": lambda: b"",
        "truncated": lambda: good[: len(good) // 3],
        "text": lambda: b"disk_sn,timestamp\n",
        "another pickle: a dict of three": lambda: pickle.dumps({"a": 1, "b": 2, "c": 3}),
        "another pickle: a number": lambda: pickle.dumps(3),
        "another pickle: three numbers": lambda: pickle.dumps([1, 2, 3]),
        "another pickle: a pandas series": lambda: pickle.dumps(pd.Series([1, 2, 3])),
        "crafted pickle": lambda: pickle.dumps(Reduce(os.system, f"touch {marker}")),
        "crafted member": lambda: pickle.dumps((forest, raw, Reduce(os.system, f"touch {marker}"))),
        "two members": lambda: pickle.dumps((forest, raw)),
        "four members": lambda: pickle.dumps((forest, raw, param, param)),
        "raw table not a table": lambda: pickle.dumps((forest, "raw", param)),
        "parameter set without keys": lambda: pickle.dumps((forest, raw, {})),
    }[kind]()


# kind: the error of fault_predict and of fault_update (None: trains as usual)
MODEL_CASES = {
    "empty": (EOFError, EOFError),
    "truncated": ((pickle.UnpicklingError, EOFError),) * 2,
    "text": (pickle.UnpicklingError,) * 2,
    # the reader takes only a tuple of bundle members
    "another pickle: a dict of three": (pickle.UnpicklingError,) * 2,
    "another pickle: a number": (pickle.UnpicklingError,) * 2,
    "another pickle: three numbers": (pickle.UnpicklingError,) * 2,
    "another pickle: a pandas series": (pickle.UnpicklingError,) * 2,
    "crafted pickle": (pickle.UnpicklingError,) * 2,
    "crafted member": (pickle.UnpicklingError,) * 2,
    "two members": (ValueError,) * 2,
    "four members": (ValueError,) * 2,
    "raw table not a table": (pickle.UnpicklingError,) * 2,
    "parameter set without keys": (KeyError, None),
}


@pytest.mark.parametrize("kind", list(MODEL_CASES))
def test_malformed_model_file(tmp_path, clean, kind):
    data = tmp_path / "smart.csv"
    data.write_text(clean["smart"])
    marker = tmp_path / "ran"
    model = tmp_path / "models" / "model.pkl"
    model.parent.mkdir()
    content = model_file(kind, clean["model"], marker)
    model.write_bytes(content)
    predict_error, update_error = MODEL_CASES[kind]

    alerts, error = attempt(orlumet.fault_predict, str(data), str(model))
    if predict_error is None:
        assert error is None and sorted(alerts) == clean["alerts"]
    else:
        assert isinstance(error, predict_error), repr(error)

    if update_error is not None:
        # the old model file is the output path as well: it stays as it was
        _, error = attempt(orlumet.fault_update, str(data), str(model), str(model))
        assert isinstance(error, update_error), repr(error)
        assert model.read_bytes() == content
    assert os.listdir(model.parent) == ["model.pkl"]
    assert not marker.exists()
