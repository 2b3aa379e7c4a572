"""pavisane's argument layer: the default parameter set for every wrapped
operation, and slow_detect's path and set checks around its two steps.

What the argument layer shares with orlumet is tested through orlumet, and
param_check of both modules in test_param_check.py; here only what pavisane
does on its own."""

import types

import pytest

import param_cases
from param_cases import logged, warned_keys

ORDER = param_cases.ORDER["pavisane"]
PATH_ERROR = "path is not a str!"
PARAM_ERROR = "param is not a dict!"


# --- the wrapper ------------------------------------------------------------

def test_every_wrapped_operation_gets_default_param_whatever_its_name(pavisane, pv_log, caplog):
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


def test_wrapper_uses_this_modules_defaults_and_check(pavisane, pv_log, caplog, monkeypatch):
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


def test_slow_detect_without_param_gets_default_param_itself(pavisane, detect, pv_log, caplog):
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


def test_slow_detect_completes_the_callers_param(pavisane, detect, pv_log, caplog):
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
def test_slow_detect_refusals(pavisane, detect, pv_log, caplog, call, error, message, checked):
    param = {"slide_window": 3}

    with pytest.raises(error) as info:
        call(pavisane.slow_detect, param)

    if message is not None:
        assert str(info.value) == message
    assert detect.calls == []
    assert len(param) == (len(ORDER) if checked else 1)
    assert len(logged(caplog)) == (len(ORDER) - 1 if checked else 0)
