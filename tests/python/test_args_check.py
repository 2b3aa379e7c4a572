"""args_check and the wrapper it builds: naming the arguments, adding the
default parameter set, the type checks in visit order and the final call.

The wrapped operations here are small stand-ins with the public operations'
names and signatures that record what they receive."""

import collections
import inspect
import pathlib
import types

import pytest

PATH_ERROR = "path is not a str!"
PARAM_ERROR = "param is not a dict!"
ORDER = ["is_diff_feature", "is_diff_roll_sum_feature", "alert_threshold", "long_period",
         "train_data", "data_tail", "log_file"]


def logged(caplog):
    return [(r.msg, r.args) for r in caplog.records if r.name == "calderwyn"]


class StrSub(str):
    pass


class DictSub(dict):
    pass


class PlainMapping(collections.abc.Mapping):
    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.fixture
def ops(orlumet):
    calls = []
    result = object()

    def fault_train(data_path, model_path, param=None):
        calls.append({"data_path": data_path, "model_path": model_path, "param": param})
        return result

    def fault_update(data_path, old_model_path, new_model_path, param=None):
        calls.append({"data_path": data_path, "old_model_path": old_model_path,
                      "new_model_path": new_model_path, "param": param})
        return result

    def fault_predict(data_path, model_path):
        calls.append({"data_path": data_path, "model_path": model_path})
        return result

    return types.SimpleNamespace(
        train=orlumet.args_check(fault_train), update=orlumet.args_check(fault_update),
        predict=orlumet.args_check(fault_predict), calls=calls, result=result)


def test_train_and_update_without_param_get_default_param_itself(orlumet, ops, log, caplog):
    handlers = list(orlumet.logger.handlers)
    before = dict(orlumet.DEFAULT_PARAM)

    assert ops.train("d.csv", "m.pkl") is ops.result
    assert ops.update("d.csv", old_model_path="old", new_model_path="new") is ops.result
    assert ops.train(model_path="m2", data_path="d2") is ops.result

    assert [c["param"] for c in ops.calls] == [orlumet.DEFAULT_PARAM] * 3
    assert all(c["param"] is orlumet.DEFAULT_PARAM for c in ops.calls)
    assert ops.calls[0] == {"data_path": "d.csv", "model_path": "m.pkl", "param": before}
    assert ops.calls[1]["old_model_path"] == "old" and ops.calls[1]["new_model_path"] == "new"
    assert ops.calls[2]["data_path"] == "d2" and ops.calls[2]["model_path"] == "m2"
    assert orlumet.DEFAULT_PARAM == before
    assert logged(caplog) == []
    assert orlumet.logger.handlers == handlers


def test_predict_gets_no_param_and_runs_no_check(orlumet, ops, log, caplog, monkeypatch):
    monkeypatch.setattr(orlumet, "param_check", lambda param: pytest.fail("param_check ran"))

    assert ops.predict("d.csv", "m.pkl") is ops.result

    assert ops.calls == [{"data_path": "d.csv", "model_path": "m.pkl"}]
    assert logged(caplog) == []


def test_positional_value_wins_over_the_same_name_given_by_name(ops):
    ops.train("positional", data_path="named", model_path="m")

    assert ops.calls[0]["data_path"] == "positional"


def test_given_param_is_completed_in_the_callers_dict(orlumet, ops, log, caplog):
    param = DictSub(long_period=20.5)

    ops.update("d", "o", "n", param)

    assert ops.calls[0]["param"] is param
    assert list(param) == ["long_period"] + [k for k in ORDER if k != "long_period"]
    assert param["long_period"] == 20
    assert [args[0] for _, args in logged(caplog)] == [k for k in ORDER if k != "long_period"]


# Each call fails with "path is not a str!"; `checked` tells whether the
# parameter set was visited (completed and its log file switched) before that.
VISIT_ORDER = [
    ("positional set comes after a bad first path", lambda o, p: o.train(5, "m", p), False),
    ("named set before a positional bad path", lambda o, p: o.train(5, "m", param=p), True),
    ("named set before a named bad path",
     lambda o, p: o.train(param=p, data_path=5, model_path="m"), True),
    ("named bad path before the named set",
     lambda o, p: o.train(data_path=5, param=p, model_path="m"), False),
    ("name given twice keeps its first place",
     lambda o, p: o.train(5, data_path="x", param=p, model_path="m"), False),
    ("bad extra name after the set",
     lambda o, p: o.train("d", "m", param=p, extra=b"x"), True),
    ("update with a bad third path", lambda o, p: o.update("d", "o", pathlib.Path("n"), param=p), True),
]


@pytest.mark.parametrize("call, checked", [c[1:] for c in VISIT_ORDER],
                         ids=[c[0] for c in VISIT_ORDER])
def test_arguments_are_visited_in_order(orlumet, ops, log, caplog, tmp_path, call, checked):
    target = tmp_path / "switched.log"
    param = {"log_file": str(target)}
    handlers = list(orlumet.logger.handlers)

    with pytest.raises(TypeError) as info:
        call(ops, param)

    assert str(info.value) == PATH_ERROR
    assert ops.calls == []
    if checked:
        assert len(param) == len(ORDER)
        assert len(logged(caplog)) == len(ORDER) - 1
        assert orlumet.logger.handlers[:-1] == handlers[1:]
        assert orlumet.logger.handlers[-1].baseFilename == str(target)
    else:
        assert len(param) == 1
        assert logged(caplog) == []
        assert orlumet.logger.handlers == handlers


def test_added_default_param_is_visited_after_the_paths(orlumet, ops, monkeypatch):
    monkeypatch.setattr(orlumet, "param_check", lambda param: pytest.fail("param_check ran"))

    with pytest.raises(TypeError) as info:
        ops.train(5, "m")

    assert str(info.value) == PATH_ERROR


@pytest.mark.parametrize("value, accepted", [
    (None, False),
    ([], False),
    (types.MappingProxyType({}), False),
    (PlainMapping({}), False),
    (collections.UserDict(), False),
    (collections.OrderedDict(), True),
    (DictSub(), True),
], ids=["None", "list", "mappingproxy", "Mapping", "UserDict", "OrderedDict", "dict-subclass"])
@pytest.mark.parametrize("by_name", [False, True], ids=["positional", "named"])
def test_param_must_be_a_dict(orlumet, ops, log, value, accepted, by_name):
    call = (lambda: ops.train("d", "m", param=value)) if by_name else (lambda: ops.train("d", "m", value))
    if accepted:
        call()
        assert ops.calls[0]["param"] is value
        assert list(value) == ORDER
    else:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == PARAM_ERROR
        assert ops.calls == []


def test_param_named_for_predict_is_still_checked_as_a_dict(ops):
    with pytest.raises(TypeError) as info:
        ops.predict("d", "m", param=None)
    assert str(info.value) == PARAM_ERROR


@pytest.mark.parametrize("value, accepted", [
    (StrSub("d.csv"), True),
    ("", True),
    (pathlib.Path("d.csv"), False),
    (b"d.csv", False),
    (None, False),
    (3, False),
], ids=["str-subclass", "empty", "Path", "bytes", "None", "int"])
def test_paths_must_be_text(ops, value, accepted):
    if accepted:
        ops.predict(value, "m")
        assert ops.calls[0]["data_path"] is value
    else:
        with pytest.raises(TypeError) as info:
            ops.predict(value, "m")
        assert str(info.value) == PATH_ERROR
        assert ops.calls == []


@pytest.mark.parametrize("call", [
    lambda o, p: o.train("d", "m", p, "extra"),
    lambda o, p: o.update("d", "o", "n", p, "extra"),
    lambda o, p: o.predict("d", "m", "extra"),
    lambda o, p: o.predict(1, 2, 3, param=p),
], ids=["train-4", "update-5", "predict-3", "predict-3-with-param"])
def test_extra_positional_argument_raises_index_error_before_any_check(
        orlumet, ops, log, caplog, tmp_path, call):
    param = {"log_file": str(tmp_path / "never.log")}
    handlers = list(orlumet.logger.handlers)

    with pytest.raises(IndexError):
        call(ops, param)

    assert param == {"log_file": str(tmp_path / "never.log")}
    assert logged(caplog) == []
    assert orlumet.logger.handlers == handlers
    assert ops.calls == []


def test_predict_with_a_param_checks_it_before_the_host_refuses_it(orlumet, ops, log, caplog, tmp_path):
    target = tmp_path / "predict.log"
    param = {"log_file": str(target)}
    handlers = list(orlumet.logger.handlers)

    with pytest.raises(TypeError) as info:
        ops.predict("d", "m", param=param)

    assert str(info.value) not in (PATH_ERROR, PARAM_ERROR)
    assert "param" in str(info.value)
    assert list(param) == ["log_file"] + ORDER[:-1]
    assert [args[0] for _, args in logged(caplog)] == ORDER[:-1]
    assert orlumet.logger.handlers[:-1] == handlers[1:]
    assert orlumet.logger.handlers[-1].baseFilename == str(target)
    assert ops.calls == []


@pytest.mark.parametrize("call", [
    lambda o: o.train("d"),
    lambda o: o.update("d", "o"),
    lambda o: o.train("d", "m", extra="text"),
    lambda o: o.predict("d", "m", model="text"),
], ids=["train-missing", "update-missing", "train-unknown-name", "predict-unknown-name"])
def test_host_argument_errors_come_after_the_checks(orlumet, ops, log, caplog, call):
    before = dict(orlumet.DEFAULT_PARAM)

    with pytest.raises(TypeError) as info:
        call(ops)

    assert str(info.value) not in (PATH_ERROR, PARAM_ERROR)
    assert orlumet.DEFAULT_PARAM == before
    assert logged(caplog) == []
    assert ops.calls == []


def test_operation_errors_pass_through_unchanged(orlumet):
    error = LookupError("from the operation")

    def fault_train(data_path, model_path, param=None):
        raise error

    with pytest.raises(LookupError) as info:
        orlumet.args_check(fault_train)("d", "m")
    assert info.value is error


def test_wrapper_carries_the_operations_metadata(orlumet):
    def fault_update(data_path: str, old_model_path: str, new_model_path: str, param: dict = None) -> None:
        """Retrains a model."""

    fault_update.marker = ["kept"]
    fault_update.__module__ = "somewhere.else"

    wrapper = orlumet.args_check(fault_update)

    assert wrapper is not fault_update
    assert wrapper.__name__ == "fault_update"
    assert wrapper.__qualname__ == fault_update.__qualname__
    assert "<locals>" in wrapper.__qualname__
    assert wrapper.__module__ == "somewhere.else"
    assert wrapper.__doc__ == "Retrains a model."
    assert wrapper.__annotations__ == fault_update.__annotations__
    assert wrapper.__wrapped__ is fault_update
    assert wrapper.marker is fault_update.marker
    assert inspect.signature(wrapper) == inspect.signature(fault_update)
    assert list(inspect.signature(wrapper).parameters) == \
        ["data_path", "old_model_path", "new_model_path", "param"]
    assert inspect.signature(wrapper).parameters["param"].default is None


class Loader:
    def __init__(self, data_path, param=None):
        self.data_path, self.param = data_path, param


class Named:
    __name__ = "fault_predict"

    def __call__(self, data_path, model_path):
        return (data_path, model_path)


@pytest.mark.parametrize("func, args, check", [
    (lambda data_path, param=None: (data_path, param), ("d",),
     lambda out, m: out == ("d", m.DEFAULT_PARAM) and out[1] is m.DEFAULT_PARAM),
    (Loader, ("d",), lambda out, m: type(out) is Loader and out.param is m.DEFAULT_PARAM),
    (Named(), ("d", "m"), lambda out, m: out == ("d", "m")),
], ids=["lambda", "class", "callable-object"])
def test_any_callable_can_be_wrapped(orlumet, func, args, check):
    assert check(orlumet.args_check(func)(*args), orlumet)


def test_operation_name_is_read_at_every_call(orlumet, ops):
    func = ops.train.__wrapped__
    func.__name__ = "fault_predict"
    ops.train("d", "m")
    func.__name__ = "fault_train"
    ops.train("d", "m")

    assert ops.calls[0] == {"data_path": "d", "model_path": "m", "param": None}
    assert ops.calls[1]["param"] is orlumet.DEFAULT_PARAM


def test_param_key_and_defaults_are_read_at_call_time(orlumet, monkeypatch):
    received = []

    def fault_train(data_path, model_path, **rest):
        received.append(rest)

    wrapper = orlumet.args_check(fault_train)
    defaults = dict(orlumet.DEFAULT_PARAM)
    monkeypatch.setattr(orlumet, "PARAM", "settings")
    monkeypatch.setattr(orlumet, "DEFAULT_PARAM", defaults)

    wrapper("d", "m")
    with pytest.raises(TypeError) as info:
        wrapper("d", "m", settings="not a dict")

    assert received == [{"settings": defaults}]
    assert received[0]["settings"] is defaults
    assert str(info.value) == PARAM_ERROR


def test_param_check_is_read_at_call_time(orlumet, ops, monkeypatch):
    seen = []
    monkeypatch.setattr(orlumet, "param_check", seen.append)
    param = {}

    ops.train("d", "m", param)

    assert seen == [param] and seen[0] is param
    assert param == {}


def test_args_check_uses_the_modules_inspect_and_functools(orlumet, monkeypatch):
    def fault_predict(**named):
        return named

    def other(first, second):
        pass

    monkeypatch.setattr(orlumet, "inspect", types.SimpleNamespace(
        signature=lambda func: inspect.signature(other)))
    wrapper = orlumet.args_check(fault_predict)
    assert wrapper("x", "y") == {"first": "x", "second": "y"}

    wrapped = []
    monkeypatch.setattr(orlumet, "functools", types.SimpleNamespace(
        wraps=lambda func: (lambda w: wrapped.append(func) or "made")))
    assert orlumet.args_check(fault_predict) == "made"
    assert wrapped == [fault_predict]
