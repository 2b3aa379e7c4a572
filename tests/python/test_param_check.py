"""param_check of both modules: completing a parameter set from DEFAULT_PARAM,
converting numbers, the type and range tests and the log-file switch at its
end. The walk is the same in both; the keys, their defaults and ranges, and
the order the ranges are tested in are each module's own, so the tables
below hold a row set per module. pavisane's wrapper and slow_detect are in
test_pavisane_params.py."""

import logging
import math
import re

import pytest

from conftest import DEFAULT_LOG, MODULES, per_module, switched_log
from param_cases import ORDER, WARNING, FloatSub, IntSub, StrSub, logged, warned_keys

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [^\s\[]+\[line:\d+\] - "
                  r"(?P<level>[A-Z]+): (?P<message>.*)$")

both_modules = pytest.mark.parametrize("name", MODULES)


@pytest.fixture
def module_log(tmp_path, module):
    """As `log`, switched by the tested module's own switch."""
    yield from switched_log(module.switch_log_file, tmp_path / "test.log")


@both_modules
def test_empty_set_gets_every_default_with_a_warning_per_key(name, module, module_log, caplog):
    order = ORDER[name]
    handlers = list(module.logger.handlers)
    param = {}

    assert module.param_check(param) is None

    assert logged(caplog) == [("WARNING", WARNING, (key,)) for key in order]
    assert list(param) == order
    for key in order:
        # the default object itself, not an equal copy
        assert param[key] is module.DEFAULT_PARAM[key]
    # the default log file is no reason to switch
    assert module.logger.handlers == handlers

    lines = module_log.lines()
    assert len(lines) == len(order)
    for key, line in zip(order, lines):
        match = LINE.match(line)
        assert match, line
        assert match["level"] == "WARNING"
        assert match["message"] == f"param {key} key not set, use default param"


# given keys (behind an unknown one) and the keys filled in behind them
FILLED = {
    "orlumet": [({"data_tail": 5, "is_diff_feature": False},
                 ["is_diff_roll_sum_feature", "alert_threshold", "long_period", "train_data",
                  "log_file"])],
    "pavisane": [({"slide_window": 9, "detect_points": 200, "detection_window": 3},
                  ["valid_factor_default", "train_model_min", "log_file"])],
}


@pytest.mark.parametrize("name, given, missing", per_module(FILLED))
def test_filled_keys_go_behind_the_given_ones_and_unknown_keys_pass_untouched(
        module, module_log, caplog, name, given, missing):
    extra = object()
    param = {"zzz": extra, **given}

    module.param_check(param)

    assert list(param) == ["zzz", *given, *missing]
    assert param["zzz"] is extra
    for key, value in given.items():
        assert type(param[key]) is type(value) and param[key] == value, key
    assert warned_keys(caplog) == missing


@both_modules
def test_default_param_itself_passes_unchanged_and_silently(module, module_log, caplog):
    before = list(module.DEFAULT_PARAM.items())
    handlers = list(module.logger.handlers)

    module.param_check(module.DEFAULT_PARAM)

    after = list(module.DEFAULT_PARAM.items())
    assert [k for k, _ in after] == [k for k, _ in before]
    assert all(a is b for (_, a), (_, b) in zip(after, before))
    assert logged(caplog) == []
    assert module.logger.handlers == handlers
    assert module_log.lines() == []


# key, given value, and the value the check leaves
ACCEPTED = {
    "orlumet": [
        ("long_period", 14.9, 14),
        ("alert_threshold", 2.99, 2),
        ("data_tail", FloatSub(20.7), 20),
        ("long_period", 1e20, 10 ** 20),
        ("alert_threshold", True, True),      # a boolean counts as an integer and stays as given
        ("long_period", IntSub(9), IntSub(9)),
        ("train_data", 0.5, 0.5),
        ("train_data", FloatSub(0.25), FloatSub(0.25)),
        ("train_data", math.nan, math.nan),   # neither comparison of the range test holds
        ("is_diff_roll_sum_feature", False, False),
    ],
    "pavisane": [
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
    ],
}


@pytest.mark.parametrize("name, key, given, expected", per_module(ACCEPTED))
def test_accepted_values_and_their_conversion(module, module_log, name, key, given, expected):
    param = {key: given}

    module.param_check(param)

    value = param[key]
    assert type(value) is type(expected)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == expected
    if type(given) is type(expected):
        assert value is given  # accepted as it is, no conversion


def _type_error(key):
    return TypeError, f"param {key} key type error!"


def _out_of_range(key):
    return Exception, f"param {key} key out of range!"


# given set, raised (class, message or None for the host's own), the key the
# walk stopped at, and the values of given keys as the check left them
FAILURES = {
    "orlumet": [
        ({"is_diff_feature": 1}, _type_error("is_diff_feature"), "is_diff_feature",
         {"is_diff_feature": 1}),
        ({"is_diff_roll_sum_feature": 0}, _type_error("is_diff_roll_sum_feature"),
         "is_diff_roll_sum_feature", {}),
        ({"train_data": "0.5", "long_period": 7.5}, _type_error("train_data"), "train_data",
         {"train_data": "0.5", "long_period": 7}),
        ({"long_period": "14"}, _type_error("long_period"), "long_period", {}),
        ({"data_tail": None}, _type_error("data_tail"), "data_tail", {}),
        ({"log_file": 5, "alert_threshold": 4.2}, _type_error("log_file"), "log_file",
         {"alert_threshold": 4}),
        ({"log_file": b"/tmp/x.log"}, _type_error("log_file"), "log_file", {}),
        ({"long_period": 0.9}, _out_of_range("long_period"), "log_file", {"long_period": 0}),
        ({"long_period": -3}, _out_of_range("long_period"), "log_file", {}),
        ({"alert_threshold": False}, _out_of_range("alert_threshold"), "log_file",
         {"alert_threshold": False}),
        ({"data_tail": -0.5}, _out_of_range("data_tail"), "log_file", {"data_tail": 0}),
        ({"train_data": 1}, _out_of_range("train_data"), "log_file", {"train_data": 1.0}),
        ({"train_data": True}, _out_of_range("train_data"), "log_file", {"train_data": 1.0}),
        ({"train_data": False}, _out_of_range("train_data"), "log_file", {"train_data": 0.0}),
        ({"train_data": 0.0}, _out_of_range("train_data"), "log_file", {}),
        ({"train_data": 1.0}, _out_of_range("train_data"), "log_file", {}),
        ({"train_data": -0.1}, _out_of_range("train_data"), "log_file", {}),
        ({"train_data": 1.5}, _out_of_range("train_data"), "log_file", {}),
        # the ranges are tested in their own order, not the walk's
        ({"long_period": 0, "alert_threshold": 0}, _out_of_range("long_period"), "log_file", {}),
        ({"alert_threshold": 0, "data_tail": 0}, _out_of_range("alert_threshold"), "log_file", {}),
        ({"data_tail": 0, "train_data": 2.0}, _out_of_range("data_tail"), "log_file", {}),
        # values without an integer form, and an integer too large for a float
        ({"long_period": math.nan}, (ValueError, None), "long_period", {}),
        ({"alert_threshold": math.inf}, (OverflowError, None), "alert_threshold", {}),
        ({"data_tail": -math.inf}, (OverflowError, None), "data_tail", {}),
        ({"train_data": 10 ** 400}, (OverflowError, None), "train_data", {}),
    ],
    "pavisane": [
        ({"detect_points": "120"}, _type_error("detect_points"), "detect_points", {}),
        ({"detect_points": None, "slide_window": 3.5}, _type_error("detect_points"),
         "detect_points", {"slide_window": 3.5}),
        ({"valid_factor_default": "1.0"}, _type_error("valid_factor_default"),
         "valid_factor_default", {}),
        ({"detection_window": [5]}, _type_error("detection_window"), "detection_window", {}),
        ({"train_model_min": "0.3", "detection_window": 6.5}, _type_error("train_model_min"),
         "train_model_min", {"detection_window": 6}),
        ({"log_file": 5, "valid_factor_default": 3}, _type_error("log_file"), "log_file",
         {"valid_factor_default": 3.0}),
        ({"detect_points": 0.5}, _out_of_range("detect_points"), "log_file",
         {"detect_points": 0}),
        ({"detect_points": False}, _out_of_range("detect_points"), "log_file",
         {"detect_points": False}),
        ({"valid_factor_default": 0}, _out_of_range("valid_factor_default"), "log_file",
         {"valid_factor_default": 0.0}),
        ({"valid_factor_default": -1.0}, _out_of_range("valid_factor_default"), "log_file", {}),
        ({"detection_window": 0}, _out_of_range("detection_window"), "log_file", {}),
        ({"detection_window": 0.9}, _out_of_range("detection_window"), "log_file",
         {"detection_window": 0}),
        ({"slide_window": 1}, _out_of_range("slide_window"), "log_file", {}),
        ({"slide_window": 1.99}, _out_of_range("slide_window"), "log_file", {"slide_window": 1}),
        ({"slide_window": True}, _out_of_range("slide_window"), "log_file",
         {"slide_window": True}),
        ({"train_model_min": 0}, _out_of_range("train_model_min"), "log_file",
         {"train_model_min": 0.0}),
        ({"train_model_min": False}, _out_of_range("train_model_min"), "log_file",
         {"train_model_min": 0.0}),
        ({"train_model_min": -0.3}, _out_of_range("train_model_min"), "log_file", {}),
        # the ranges are tested in the walk's order
        ({"train_model_min": 0.0, "detect_points": 0}, _out_of_range("detect_points"),
         "log_file", {}),
        ({"slide_window": 0, "valid_factor_default": 0.0}, _out_of_range("valid_factor_default"),
         "log_file", {}),
        ({"slide_window": 1, "detection_window": 0}, _out_of_range("detection_window"),
         "log_file", {}),
        ({"train_model_min": 0.0, "slide_window": 1}, _out_of_range("slide_window"),
         "log_file", {}),
        # values without an integer form, and an integer too large for a float
        ({"detect_points": math.nan}, (ValueError, None), "detect_points", {}),
        ({"detection_window": math.inf}, (OverflowError, None), "detection_window", {}),
        ({"train_model_min": 10 ** 400}, (OverflowError, None), "train_model_min", {}),
    ],
}


def _case_id(given, *_):
    return ",".join(f"{key}={value!r:.12}" for key, value in given.items())


@pytest.mark.parametrize("name, given, raised, stopped_at, left",
                         per_module(FAILURES, id_of=_case_id))
def test_failures_leave_what_was_walked_before_them(module, module_log, caplog, name, given,
                                                     raised, stopped_at, left):
    order = ORDER[name]
    error, message = raised
    handlers = list(module.logger.handlers)
    param = dict(given)

    with pytest.raises(Exception) as info:
        module.param_check(param)

    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    walked = order[:order.index(stopped_at) + 1]
    filled = [k for k in walked if k not in given]
    assert list(param) == list(given) + filled
    assert warned_keys(caplog) == filled
    for key in filled:
        assert param[key] is module.DEFAULT_PARAM[key]
    for key, value in left.items():
        assert type(param[key]) is type(value) and param[key] == value
    assert module.logger.handlers == handlers


# a key and a value out of its range
OUT_OF_RANGE = {
    "orlumet": [("data_tail", 0)],
    "pavisane": [("slide_window", 1)],
}


@pytest.mark.parametrize("name, key, value", per_module(OUT_OF_RANGE))
def test_range_failure_comes_before_the_switch(module, module_log, tmp_path, name, key, value):
    target = tmp_path / "other.log"
    handlers = list(module.logger.handlers)
    param = {"log_file": str(target), key: value}

    with pytest.raises(Exception, match=f"^param {key} key out of range!$"):
        module.param_check(param)

    assert module.logger.handlers == handlers
    assert not target.exists()
    assert len(param) == len(ORDER[name])


# a key given with a value the check converts, and what it converts it to
CONVERTED = {
    "orlumet": [("long_period", 30.5, 30)],
    "pavisane": [("detect_points", 130.5, 130)],
}


@pytest.mark.parametrize("make_path", [str, StrSub], ids=["str", "str-subclass"])
@pytest.mark.parametrize("name, key, given, expected", per_module(CONVERTED))
def test_other_log_file_switches_after_the_checks(module, module_log, tmp_path, name, key, given,
                                                  expected, make_path):
    target = tmp_path / "other.log"
    handlers = list(module.logger.handlers)
    param = {"log_file": make_path(target), key: given}

    module.param_check(param)

    assert module.logger.handlers[:-1] == handlers[1:]
    assert module.logger.handlers[-1].baseFilename == str(target)
    assert param[key] == expected and len(param) == len(ORDER[name])
    # the warnings were written before the switch, later lines go to the new file
    assert len(module_log.messages()) == len(module_log.lines()) == len(ORDER[name]) - 2
    module.logger.info("after the switch")
    assert target.read_text().splitlines()[-1].endswith("INFO: after the switch")
    assert "after the switch" not in module_log.text()


@both_modules
def test_default_log_file_given_explicitly_does_not_switch(module, module_log, tmp_path):
    handlers = list(module.logger.handlers)
    module.param_check({"log_file": DEFAULT_LOG})
    module.param_check({"log_file": StrSub(DEFAULT_LOG)})
    assert module.logger.handlers == handlers

    # nor does it switch back after a switch
    module.param_check({"log_file": str(tmp_path / "moved.log")})
    moved = list(module.logger.handlers)
    module.param_check({"log_file": DEFAULT_LOG})
    assert moved != handlers
    assert module.logger.handlers == moved


# --- orlumet's check reads its module's names at call time --------------------

def test_defaults_keys_and_types_are_read_from_default_param_at_call_time(orlumet, log, caplog,
                                                                          monkeypatch):
    defaults = dict(orlumet.DEFAULT_PARAM, alert_threshold=7, is_diff_feature=1)
    monkeypatch.setattr(orlumet, "DEFAULT_PARAM", defaults)

    param = {}
    orlumet.param_check(param)
    assert param["alert_threshold"] == 7 and param["is_diff_feature"] == 1

    # the key now accepts what its new default's type accepts
    orlumet.param_check({"is_diff_feature": 5})
    with pytest.raises(TypeError, match="^param is_diff_feature key type error!$"):
        orlumet.param_check({"is_diff_feature": "yes"})


def test_out_of_range_message_is_read_from_exec_str_at_call_time(orlumet, log, monkeypatch):
    monkeypatch.setattr(orlumet, "EXEC_STR", "bad value for %s")

    with pytest.raises(Exception, match="^bad value for alert_threshold$"):
        orlumet.param_check({"alert_threshold": 0})


def test_warnings_go_through_the_logger_attribute_at_call_time(orlumet, log, caplog, monkeypatch):
    other = logging.getLogger("calderwyn_test_other")
    other.setLevel(logging.DEBUG)
    monkeypatch.setattr(orlumet, "logger", other)

    orlumet.param_check({"log_file": DEFAULT_LOG})

    assert logged(caplog) == []
    assert [(r.msg, r.args) for r in caplog.records if r.name == other.name] == \
        [(WARNING, (key,)) for key in ORDER["orlumet"][:-1]]
    assert log.lines() == []
