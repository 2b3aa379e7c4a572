"""param_check: completing a parameter set from DEFAULT_PARAM, converting
numbers, the type and range tests and the log-file switch at its end."""

import logging
import math
import re

import pytest

DEFAULT_LOG = "/var/log/calderwyn.log"
ORDER = ["is_diff_feature", "is_diff_roll_sum_feature", "alert_threshold", "long_period",
         "train_data", "data_tail", "log_file"]
WARNING = "param %s key not set, use default param"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [^\s\[]+\[line:\d+\] - "
                  r"(?P<level>[A-Z]+): (?P<message>.*)$")


def logged(caplog):
    """(level, unformatted message, arguments) of every record of the module logger."""
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "calderwyn"]


def warned_keys(caplog):
    out = []
    for level, msg, args in logged(caplog):
        assert (level, msg) == ("WARNING", WARNING)
        assert len(args) == 1
        out.append(args[0])
    return out


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


def test_empty_set_gets_every_default_with_a_warning_per_key(orlumet, log, caplog):
    handlers = list(orlumet.logger.handlers)
    param = {}

    assert orlumet.param_check(param) is None

    assert logged(caplog) == [("WARNING", WARNING, (key,)) for key in ORDER]
    assert list(param) == ORDER
    for key in ORDER:
        # the default object itself, not an equal copy
        assert param[key] is orlumet.DEFAULT_PARAM[key]
    # the default log file is no reason to switch
    assert orlumet.logger.handlers == handlers

    lines = log.lines()
    assert len(lines) == len(ORDER)
    for key, line in zip(ORDER, lines):
        match = LINE.match(line)
        assert match, line
        assert match["level"] == "WARNING"
        assert match["message"] == f"param {key} key not set, use default param"


def test_filled_keys_go_behind_the_given_ones_and_unknown_keys_pass_untouched(orlumet, log, caplog):
    extra = object()
    param = {"zzz": extra, "data_tail": 5, "is_diff_feature": False}

    orlumet.param_check(param)

    missing = [k for k in ORDER if k not in ("data_tail", "is_diff_feature")]
    assert list(param) == ["zzz", "data_tail", "is_diff_feature"] + missing
    assert param["zzz"] is extra
    assert param["data_tail"] == 5 and param["is_diff_feature"] is False
    assert warned_keys(caplog) == missing


def test_default_param_itself_passes_unchanged_and_silently(orlumet, log, caplog):
    before = list(orlumet.DEFAULT_PARAM.items())
    handlers = list(orlumet.logger.handlers)

    orlumet.param_check(orlumet.DEFAULT_PARAM)

    after = list(orlumet.DEFAULT_PARAM.items())
    assert [k for k, _ in after] == [k for k, _ in before]
    assert all(a is b for (_, a), (_, b) in zip(after, before))
    assert logged(caplog) == []
    assert orlumet.logger.handlers == handlers
    assert log.lines() == []


@pytest.mark.parametrize("key, given, expected", [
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
])
def test_accepted_values_and_their_conversion(orlumet, log, key, given, expected):
    param = {key: given}

    orlumet.param_check(param)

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
FAILURES = [
    ({"is_diff_feature": 1}, _type_error("is_diff_feature"), "is_diff_feature", {"is_diff_feature": 1}),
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
]


def _case_id(given):
    return ",".join(f"{key}={value!r:.12}" for key, value in given.items())


@pytest.mark.parametrize("given, raised, stopped_at, left", FAILURES,
                         ids=[_case_id(case[0]) for case in FAILURES])
def test_failures_leave_what_was_walked_before_them(orlumet, log, caplog, given, raised, stopped_at, left):
    error, message = raised
    handlers = list(orlumet.logger.handlers)
    param = dict(given)

    with pytest.raises(Exception) as info:
        orlumet.param_check(param)

    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    walked = ORDER[:ORDER.index(stopped_at) + 1]
    filled = [k for k in walked if k not in given]
    assert list(param) == list(given) + filled
    assert warned_keys(caplog) == filled
    for key in filled:
        assert param[key] is orlumet.DEFAULT_PARAM[key]
    for key, value in left.items():
        assert type(param[key]) is type(value) and param[key] == value
    assert orlumet.logger.handlers == handlers


def test_range_failure_comes_before_the_switch(orlumet, log, tmp_path):
    target = tmp_path / "other.log"
    handlers = list(orlumet.logger.handlers)
    param = {"log_file": str(target), "data_tail": 0}

    with pytest.raises(Exception, match="^param data_tail key out of range!$"):
        orlumet.param_check(param)

    assert orlumet.logger.handlers == handlers
    assert not target.exists()
    assert len(param) == len(ORDER)


@pytest.mark.parametrize("make_path", [str, StrSub], ids=["str", "str-subclass"])
def test_other_log_file_switches_after_the_checks(orlumet, log, caplog, tmp_path, make_path):
    target = tmp_path / "other.log"
    handlers = list(orlumet.logger.handlers)
    param = {"log_file": make_path(target), "long_period": 30.5}

    orlumet.param_check(param)

    assert orlumet.logger.handlers[:-1] == handlers[1:]
    assert orlumet.logger.handlers[-1].baseFilename == str(target)
    assert param["long_period"] == 30 and len(param) == len(ORDER)
    # the warnings were written before the switch
    assert len(log.messages()) == len(ORDER) - 2
    orlumet.logger.info("after the switch")
    assert target.read_text().splitlines()[-1].endswith("INFO: after the switch")


def test_default_log_file_given_explicitly_does_not_switch(orlumet, log):
    handlers = list(orlumet.logger.handlers)

    orlumet.param_check({"log_file": DEFAULT_LOG})
    orlumet.param_check({"log_file": StrSub(DEFAULT_LOG)})

    assert orlumet.logger.handlers == handlers


def test_defaults_keys_and_types_are_read_from_default_param_at_call_time(orlumet, log, caplog, monkeypatch):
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
        [(WARNING, (key,)) for key in ORDER[:-1]]
    assert log.lines() == []
