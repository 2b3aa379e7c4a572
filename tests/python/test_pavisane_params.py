"""pavisane's argument layer and param_check: the default parameter set for
every wrapped operation, the walk over pavisane's keys with its conversions,
the type and range tests and the log-file switch at the end.

What the argument layer shares with orlumet is tested through orlumet; here
only what pavisane does on its own."""

import math
import re
import types

import pytest

from conftest import LogFile

DEFAULT_LOG = "/var/log/calderwyn.log"
ORDER = ["detect_points", "valid_factor_default", "detection_window", "slide_window",
         "train_model_min", "log_file"]
WARNING = "param %s key not set, use default param"
PATH_ERROR = "path is not a str!"
PARAM_ERROR = "param is not a dict!"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [^\s\[]+\[line:\d+\] - "
                  r"(?P<level>[A-Z]+): (?P<message>.*)$")


@pytest.fixture
def log(tmp_path, pavisane):
    """Moves the logger to a fresh file for this test: the first handler is
    switched away and any other one (the other module's, when this process
    imported both) detached, so each record is written once."""
    for extra in pavisane.logger.handlers[1:]:
        pavisane.logger.removeHandler(extra)
    path = tmp_path / "test.log"
    pavisane.switch_log_file(str(path))
    return LogFile(path)


def logged(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "calderwyn"]


def warned_keys(caplog):
    out = []
    for level, msg, args in logged(caplog):
        assert (level, msg) == ("WARNING", WARNING)
        out.append(args[0])
    return out


class FloatSub(float):
    pass


class IntSub(int):
    pass


# --- the wrapper ------------------------------------------------------------

def test_every_wrapped_operation_gets_default_param_whatever_its_name(pavisane, log, caplog):
    received = []

    def fault_predict(data_path, model_path, **rest):
        received.append(rest)

    def anything(data_path, param=None):
        received.append(param)

    pavisane.args_check(fault_predict)("d", "m")
    pavisane.args_check(anything)("d")

    # unlike orlumet's, this wrapper makes no exception for fault_predict
    assert received == [{"param": pavisane.DEFAULT_PARAM}, pavisane.DEFAULT_PARAM]
    assert received[0]["param"] is pavisane.DEFAULT_PARAM
    assert received[1] is pavisane.DEFAULT_PARAM
    assert logged(caplog) == []


def test_wrapper_uses_this_modules_defaults_and_check(pavisane, log, caplog, monkeypatch):
    received = []

    def op(data_path, param=None):
        received.append(param)

    wrapped = pavisane.args_check(op)
    param = {}
    wrapped("d", param)
    assert list(param) == ORDER
    assert warned_keys(caplog) == ORDER

    defaults = dict(pavisane.DEFAULT_PARAM)
    monkeypatch.setattr(pavisane, "DEFAULT_PARAM", defaults)
    wrapped("d")
    assert received[-1] is defaults


@pytest.fixture
def detect(pavisane, monkeypatch):
    """slow_detect with its two steps replaced by recorders."""
    calls = []
    radius = object()

    def model_training(train_file, param):
        calls.append(("model_training", train_file, param))
        return radius

    def process_csv(model, data_file, result_path, param):
        calls.append(("process_csv", model, data_file, result_path, param))

    monkeypatch.setattr(pavisane, "model_training", model_training)
    monkeypatch.setattr(pavisane, "process_csv", process_csv)
    return types.SimpleNamespace(calls=calls, radius=radius)


def test_slow_detect_without_param_gets_default_param_itself(pavisane, detect, log, caplog):
    handlers = list(pavisane.logger.handlers)
    before = list(pavisane.DEFAULT_PARAM.items())

    assert pavisane.slow_detect("samples.csv", "result.txt") is None

    default = pavisane.DEFAULT_PARAM
    assert detect.calls == [("model_training", "samples.csv", default),
                            ("process_csv", detect.radius, "samples.csv", "result.txt", default)]
    assert detect.calls[0][2] is default and detect.calls[1][4] is default
    assert list(default.items()) == before
    assert logged(caplog) == []
    assert pavisane.logger.handlers == handlers


def test_slow_detect_completes_the_callers_param(pavisane, detect, log, caplog):
    param = {"detection_window": 7.5}

    pavisane.slow_detect(result_path="r", data_path="d", param=param)

    assert detect.calls[0][2] is param and detect.calls[1][4] is param
    assert list(param) == ["detection_window"] + [k for k in ORDER if k != "detection_window"]
    assert param["detection_window"] == 7
    assert detect.calls[1][2:4] == ("d", "r")


# Each call of slow_detect fails; `checked` tells whether param_check ran
# (the caller's set completed) before that.
REFUSED = [
    ("bad path, set by position", lambda f, p: f(5, "r", p), TypeError, PATH_ERROR, False),
    ("bad path, set added", lambda f, p: f("d", None), TypeError, PATH_ERROR, False),
    ("set named before a bad path", lambda f, p: f(5, "r", param=p), TypeError, PATH_ERROR, True),
    ("set before a bad named path", lambda f, p: f(param=p, data_path="d", result_path=b"r"),
     TypeError, PATH_ERROR, True),
    ("None as the set", lambda f, p: f("d", "r", None), TypeError, PARAM_ERROR, False),
    ("four positional", lambda f, p: f("d", "r", p, "x"), IndexError, None, False),
]


@pytest.mark.parametrize("call, error, message, checked", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_slow_detect_refusals(pavisane, detect, log, caplog, call, error, message, checked):
    param = {"slide_window": 3}

    with pytest.raises(error) as info:
        call(pavisane.slow_detect, param)

    if message is not None:
        assert str(info.value) == message
    assert detect.calls == []
    assert len(param) == (len(ORDER) if checked else 1)
    assert len(logged(caplog)) == (len(ORDER) - 1 if checked else 0)


# --- param_check --------------------------------------------------------------

def test_empty_set_gets_every_default_with_a_warning_per_key(pavisane, log, caplog):
    handlers = list(pavisane.logger.handlers)
    param = {}

    assert pavisane.param_check(param) is None

    assert logged(caplog) == [("WARNING", WARNING, (key,)) for key in ORDER]
    assert list(param) == ORDER
    assert all(param[key] is pavisane.DEFAULT_PARAM[key] for key in ORDER)
    assert pavisane.logger.handlers == handlers
    lines = log.lines()
    assert [LINE.match(line)["message"] for line in lines] == \
        [f"param {key} key not set, use default param" for key in ORDER]
    assert all(LINE.match(line)["level"] == "WARNING" for line in lines)


def test_default_param_itself_passes_unchanged_and_silently(pavisane, log, caplog):
    before = list(pavisane.DEFAULT_PARAM.items())
    handlers = list(pavisane.logger.handlers)

    pavisane.param_check(pavisane.DEFAULT_PARAM)

    after = list(pavisane.DEFAULT_PARAM.items())
    assert [k for k, _ in after] == [k for k, _ in before]
    assert all(a is b for (_, a), (_, b) in zip(after, before))
    assert logged(caplog) == []
    assert pavisane.logger.handlers == handlers


def test_filled_keys_go_behind_the_given_ones_and_unknown_keys_pass_untouched(pavisane, log, caplog):
    extra = object()
    param = {"zzz": extra, "slide_window": 9, "detect_points": 200, "detection_window": 3}

    pavisane.param_check(param)

    missing = ["valid_factor_default", "train_model_min", "log_file"]
    assert list(param) == ["zzz", "slide_window", "detect_points", "detection_window"] + missing
    assert param["zzz"] is extra
    assert (param["slide_window"], param["detect_points"], param["detection_window"]) == (9, 200, 3)
    assert warned_keys(caplog) == missing


@pytest.mark.parametrize("key, given, expected", [
    ("detect_points", 120.9, 120),
    ("detect_points", FloatSub(1.5), 1),
    ("detect_points", 1e20, 10 ** 20),
    ("detect_points", IntSub(7), IntSub(7)),
    ("valid_factor_default", 2, 2.0),
    ("valid_factor_default", True, 1.0),
    ("valid_factor_default", 0.01, 0.01),
    ("valid_factor_default", math.nan, math.nan),   # no range comparison holds
    ("detection_window", 1, 1),
    ("detection_window", True, True),               # a boolean counts as an integer
    ("detection_window", 7.9, 7),
    ("slide_window", 2, 2),
    ("slide_window", 2.99, 2),
    ("train_model_min", True, 1.0),
    ("train_model_min", IntSub(3), 3.0),
    ("train_model_min", FloatSub(0.5), FloatSub(0.5)),
    ("train_model_min", math.nan, math.nan),
])
def test_accepted_values_and_their_conversion(pavisane, log, key, given, expected):
    param = {key: given}

    pavisane.param_check(param)

    value = param[key]
    assert type(value) is type(expected)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == expected
    if type(given) is type(expected):
        assert value is given


def _type_error(key):
    return TypeError, f"param {key} key type error!"


def _out_of_range(key):
    return Exception, f"param {key} key out of range!"


# given set, raised (class, message or None for the host's own), the key the
# walk stopped at, and the values of given keys as the check left them
FAILURES = [
    ({"detect_points": "120"}, _type_error("detect_points"), "detect_points", {}),
    ({"detect_points": None, "slide_window": 3.5}, _type_error("detect_points"), "detect_points",
     {"slide_window": 3.5}),
    ({"valid_factor_default": "1.0"}, _type_error("valid_factor_default"),
     "valid_factor_default", {}),
    ({"detection_window": [5]}, _type_error("detection_window"), "detection_window", {}),
    ({"train_model_min": "0.3", "detection_window": 6.5}, _type_error("train_model_min"),
     "train_model_min", {"detection_window": 6}),
    ({"log_file": 5, "valid_factor_default": 3}, _type_error("log_file"), "log_file",
     {"valid_factor_default": 3.0}),
    ({"detect_points": 0.5}, _out_of_range("detect_points"), "log_file", {"detect_points": 0}),
    ({"detect_points": False}, _out_of_range("detect_points"), "log_file", {"detect_points": False}),
    ({"valid_factor_default": 0}, _out_of_range("valid_factor_default"), "log_file",
     {"valid_factor_default": 0.0}),
    ({"valid_factor_default": -1.0}, _out_of_range("valid_factor_default"), "log_file", {}),
    ({"detection_window": 0}, _out_of_range("detection_window"), "log_file", {}),
    ({"detection_window": 0.9}, _out_of_range("detection_window"), "log_file",
     {"detection_window": 0}),
    ({"slide_window": 1}, _out_of_range("slide_window"), "log_file", {}),
    ({"slide_window": 1.99}, _out_of_range("slide_window"), "log_file", {"slide_window": 1}),
    ({"slide_window": True}, _out_of_range("slide_window"), "log_file", {"slide_window": True}),
    ({"train_model_min": 0}, _out_of_range("train_model_min"), "log_file",
     {"train_model_min": 0.0}),
    ({"train_model_min": False}, _out_of_range("train_model_min"), "log_file",
     {"train_model_min": 0.0}),
    ({"train_model_min": -0.3}, _out_of_range("train_model_min"), "log_file", {}),
    # the ranges are tested in the walk's order
    ({"train_model_min": 0.0, "detect_points": 0}, _out_of_range("detect_points"), "log_file", {}),
    ({"slide_window": 0, "valid_factor_default": 0.0}, _out_of_range("valid_factor_default"),
     "log_file", {}),
    ({"slide_window": 1, "detection_window": 0}, _out_of_range("detection_window"), "log_file", {}),
    ({"train_model_min": 0.0, "slide_window": 1}, _out_of_range("slide_window"), "log_file", {}),
    # values without an integer form, and an integer too large for a float
    ({"detect_points": math.nan}, (ValueError, None), "detect_points", {}),
    ({"detection_window": math.inf}, (OverflowError, None), "detection_window", {}),
    ({"train_model_min": 10 ** 400}, (OverflowError, None), "train_model_min", {}),
]


def _case_id(given):
    return ",".join(f"{key}={value!r:.12}" for key, value in given.items())


@pytest.mark.parametrize("given, raised, stopped_at, left", FAILURES,
                         ids=[_case_id(case[0]) for case in FAILURES])
def test_failures_leave_what_was_walked_before_them(pavisane, log, caplog, given, raised,
                                                     stopped_at, left):
    error, message = raised
    handlers = list(pavisane.logger.handlers)
    param = dict(given)

    with pytest.raises(Exception) as info:
        pavisane.param_check(param)

    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    walked = ORDER[:ORDER.index(stopped_at) + 1]
    filled = [k for k in walked if k not in given]
    assert list(param) == list(given) + filled
    assert warned_keys(caplog) == filled
    assert all(param[key] is pavisane.DEFAULT_PARAM[key] for key in filled)
    for key, value in left.items():
        assert type(param[key]) is type(value) and param[key] == value
    assert pavisane.logger.handlers == handlers


def test_range_failure_comes_before_the_switch(pavisane, log, tmp_path):
    target = tmp_path / "other.log"
    handlers = list(pavisane.logger.handlers)
    param = {"log_file": str(target), "slide_window": 1}

    with pytest.raises(Exception, match="^param slide_window key out of range!$"):
        pavisane.param_check(param)

    assert pavisane.logger.handlers == handlers
    assert not target.exists()
    assert len(param) == len(ORDER)


def test_other_log_file_switches_after_the_checks(pavisane, log, tmp_path):
    target = tmp_path / "other.log"
    handlers = list(pavisane.logger.handlers)
    param = {"log_file": str(target), "detect_points": 130.5}

    pavisane.param_check(param)

    assert pavisane.logger.handlers[:-1] == handlers[1:]
    assert pavisane.logger.handlers[-1].baseFilename == str(target)
    assert param["detect_points"] == 130 and len(param) == len(ORDER)
    # the warnings were written before the switch, later lines go to the new file
    assert len(log.lines()) == len(ORDER) - 2
    pavisane.logger.info("after the switch")
    assert target.read_text().splitlines()[-1].endswith("INFO: after the switch")
    assert "after the switch" not in log.text()


def test_default_log_file_given_explicitly_does_not_switch(pavisane, log, tmp_path):
    handlers = list(pavisane.logger.handlers)
    pavisane.param_check({"log_file": DEFAULT_LOG})
    assert pavisane.logger.handlers == handlers

    # nor does it switch back after a switch
    pavisane.param_check({"log_file": str(tmp_path / "moved.log")})
    moved = list(pavisane.logger.handlers)
    pavisane.param_check({"log_file": DEFAULT_LOG})
    assert moved != handlers
    assert pavisane.logger.handlers == moved
