"""The module body of orlumet: what it binds, in which order, the functions'
signatures, and what importing it does to the shared logger."""

import functools
import inspect
import json
import logging
import os
import pickle
import random
import shutil
import stat
import subprocess
import sys
import textwrap

import numpy
import pandas
import pytest
import sklearn.ensemble

from conftest import MODULE_DIR

DEFAULT_LOG = "/var/log/calderwyn.log"

LIBRARIES = [
    ("os", os), ("stat", stat), ("logging", logging), ("functools", functools),
    ("inspect", inspect), ("sample", random.sample), ("pickle", pickle), ("pd", pandas),
    ("np", numpy), ("RandomForestClassifier", sklearn.ensemble.RandomForestClassifier),
]
COLUMN_CONSTANTS = [
    ("SN_COL_NAME", "disk_sn"), ("TIME_COL_NAME", "timestamp"),
    ("FAULT_COL_NAME", "fault"), ("CNT_COL_NAME", "count"),
]
KEY_CONSTANTS = [
    ("PARAM", "param"), ("IS_DIFF_FEATURE", "is_diff_feature"),
    ("IS_DIFF_ROLL_SUM_FEATURE", "is_diff_roll_sum_feature"),
    ("ALERT_THRESHOLD", "alert_threshold"), ("LONG_PERIOD", "long_period"),
    ("TRAIN_DATA", "train_data"), ("DATA_TAIL", "data_tail"), ("LOG_FILE", "log_file"),
]
# name, parameters in order, and how many of them (from the end) default to None
FUNCTIONS = [
    ("extract_same_element", ["list1", "list2"], 0),
    ("data_process", ["data", "col"], 0),
    ("feature_generation", ["df", "column", "param"], 0),
    ("get_disk_alert_disk", ["result", "df", "param"], 0),
    ("get_alert_result", ["alert_sn_list", "non_alert_sn_list", "test_bad_list", "test_good_list"], 0),
    ("predict", ["x_data", "model"], 0),
    ("switch_log_file", ["log_file"], 0),
    ("param_check", ["param"], 0),
    ("args_check", ["func"], 0),
    ("train_predict", ["sn", "data", "raw_data", "model_path", "param"], 0),
    ("fault_train", ["data_path", "model_path", "param"], 1),
    ("fault_update", ["data_path", "old_model_path", "new_model_path", "param"], 1),
    ("fault_predict", ["data_path", "model_path"], 0),
]
OPERATIONS = ["fault_train", "fault_update", "fault_predict"]

_functions = [name for name, _, _ in FUNCTIONS]
_exec_at = _functions.index("switch_log_file") + 1
BODY_ORDER = (
    ["__all__"] + [name for name, _ in LIBRARIES] + [name for name, _ in COLUMN_CONSTANTS]
    + [name for name, _ in KEY_CONSTANTS]
    + ["DEFAULT_PARAM", "LOGGING_FORMAT", "logger", "fh", "FEATURE_SMART_COL", "FEATURE_COL"]
    + _functions[:_exec_at] + ["EXEC_STR"] + _functions[_exec_at:]
)

SMART_COLUMNS = [
    f"hddSmart.smart_{n}_{kind}value"
    for n in (1, 5, 7, 187, 188, 193, 197, 198, 199) for kind in ("", "raw_")
]


def test_body_binds_its_attributes_in_order(orlumet):
    bound = [name for name in vars(orlumet) if not (name.startswith("__") and name != "__all__")]

    assert bound == BODY_ORDER


@pytest.mark.parametrize("name, library", LIBRARIES, ids=[n for n, _ in LIBRARIES])
def test_library_bindings(orlumet, name, library):
    assert getattr(orlumet, name) is library


def test_constants(orlumet):
    assert orlumet.__all__ == OPERATIONS
    assert type(orlumet.__all__) is list
    for name, value in COLUMN_CONSTANTS + KEY_CONSTANTS:
        assert getattr(orlumet, name) == value, name
    assert orlumet.EXEC_STR == "param %s key out of range!"
    assert orlumet.LOGGING_FORMAT == \
        "%(asctime)s - %(filename)s[line:%(lineno)d] - %(levelname)s: %(message)s"


def test_default_param(orlumet):
    items = list(orlumet.DEFAULT_PARAM.items())

    assert type(orlumet.DEFAULT_PARAM) is dict
    assert items == [
        ("is_diff_feature", True), ("is_diff_roll_sum_feature", True), ("alert_threshold", 3),
        ("long_period", 14), ("train_data", 0.8), ("data_tail", 20), ("log_file", DEFAULT_LOG),
    ]
    assert [type(value) for _, value in items] == [bool, bool, int, int, float, int, str]
    assert "param" not in orlumet.DEFAULT_PARAM


def test_feature_columns(orlumet):
    assert orlumet.FEATURE_SMART_COL == SMART_COLUMNS
    assert len(SMART_COLUMNS) == 18
    assert orlumet.FEATURE_COL == ["disk_sn", "timestamp", "fault"] + SMART_COLUMNS
    assert type(orlumet.FEATURE_COL) is list
    assert orlumet.FEATURE_COL is not orlumet.FEATURE_SMART_COL


def test_star_import_binds_the_three_operations(orlumet):
    namespace = {}
    exec("from orlumet import *", namespace)

    assert sorted(set(namespace) - {"__builtins__"}) == sorted(OPERATIONS)
    for name in OPERATIONS:
        assert namespace[name] is getattr(orlumet, name)
        assert namespace[name].__name__ == name
        assert namespace[name].__wrapped__.__name__ == name


@pytest.mark.parametrize("name, params, n_defaults", FUNCTIONS, ids=_functions)
def test_function_signatures(orlumet, name, params, n_defaults):
    signature = inspect.signature(getattr(orlumet, name))

    assert list(signature.parameters) == params
    defaults = [p.default for p in signature.parameters.values()]
    n_required = len(params) - n_defaults
    assert all(d is inspect.Parameter.empty for d in defaults[:n_required])
    assert all(d is None for d in defaults[n_required:])
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())


@pytest.mark.parametrize("call", [
    lambda m, p: m.switch_log_file(),
    lambda m, p: m.switch_log_file(p, p),
    lambda m, p: m.switch_log_file(path=p),
    lambda m, p: m.switch_log_file(p, log_file=p),
    lambda m, p: m.param_check(),
    lambda m, p: m.param_check({}, {}),
    lambda m, p: m.param_check(params={}),
    lambda m, p: m.args_check(),
    lambda m, p: m.args_check(len, func=len),
    lambda m, p: m.data_process(None),
    lambda m, p: m.feature_generation(None, None, None, None),
], ids=["switch-none", "switch-two", "switch-bad-name", "switch-twice", "check-none",
        "check-two", "check-bad-name", "args-none", "args-twice", "process-one", "features-four"])
def test_wrong_arguments_raise_the_hosts_type_error(orlumet, log, tmp_path, call):
    path = str(tmp_path / "never.log")
    handlers = list(orlumet.logger.handlers)

    with pytest.raises(TypeError):
        call(orlumet, path)

    assert orlumet.logger.handlers == handlers
    assert not os.path.exists(path)


def test_functions_take_their_arguments_by_name(orlumet, log, tmp_path):
    param = {}
    orlumet.param_check(param=param)
    orlumet.switch_log_file(log_file=str(tmp_path / "named.log"))

    assert len(param) == 7
    assert orlumet.logger.handlers[-1].baseFilename == str(tmp_path / "named.log")


def test_import_sets_up_the_logger_once(python):
    proc = python("""
        import importlib, json, logging
        logger = logging.getLogger("calderwyn")
        earlier = logging.NullHandler()
        logger.addHandler(earlier)
        logger.setLevel(logging.ERROR)

        import orlumet
        first = list(logger.handlers)
        again = importlib.import_module("orlumet")
        import orlumet as third

        fh = orlumet.fh
        print(json.dumps({
            "same_module": again is orlumet and third is orlumet,
            "logger": orlumet.logger is logger,
            "first_handlers": [first[0] is earlier, first[1] is fh, len(first)],
            "handlers_after": len(logger.handlers) == 2 and logger.handlers[1] is fh,
            "logger_level": logger.level,
            "propagate": logger.propagate,
            "fh_type": type(fh).__name__,
            "fh_file": fh.baseFilename,
            "fh_mode": fh.mode,
            "fh_level": fh.level,
            "fh_format": fh.formatter._fmt == orlumet.LOGGING_FORMAT,
        }))
    """)
    assert json.loads(proc.stdout) == {
        "same_module": True, "logger": True, "first_handlers": [True, True, 2],
        "handlers_after": True, "logger_level": logging.DEBUG, "propagate": True,
        "fh_type": "FileHandler", "fh_file": DEFAULT_LOG, "fh_mode": "a",
        "fh_level": logging.DEBUG, "fh_format": True,
    }


IMPORT_FAILURE = """
import json, logging, os, sys
logger = logging.getLogger("calderwyn")
logger.setLevel(logging.WARNING)
state = {}
try:
    import orlumet
except BaseException as exc:
    state["error"] = type(exc).__name__
    state["filename"] = getattr(exc, "filename", None)
else:
    state["error"] = None
state["in_sys_modules"] = "orlumet" in sys.modules
state["handlers_after_failure"] = len(logger.handlers)
state["level_after_failure"] = logger.level

os.rmdir("/var/log/calderwyn.log")
import orlumet
state["handlers"] = len(logger.handlers)
state["fh_attached"] = logger.handlers == [orlumet.fh]
state["level"] = logger.level
state["log_is_file"] = os.path.isfile("/var/log/calderwyn.log")
state["feature_col"] = len(orlumet.FEATURE_COL)
print(json.dumps(state))
"""


def _private_mounts_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not _private_mounts_available(),
                    reason="needs root and private mount namespaces (unshare --mount)")
def test_import_fails_while_the_default_log_cannot_be_opened(tmp_path):
    script = tmp_path / "import_failure.py"
    script.write_text(textwrap.dedent(IMPORT_FAILURE))
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    # /var/log is replaced by an empty tmpfs in a private mount namespace only,
    # with a directory where the log file should be
    shell = ("mount -t tmpfs tmpfs /var/log && mkdir /var/log/calderwyn.log && "
             'exec "$0" "$1"')
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                           sys.executable, str(script)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr

    assert json.loads(proc.stdout) == {
        "error": "IsADirectoryError", "filename": DEFAULT_LOG, "in_sys_modules": False,
        "handlers_after_failure": 0, "level_after_failure": logging.WARNING,
        "handlers": 1, "fh_attached": True, "level": logging.DEBUG, "log_is_file": True,
        "feature_col": 21,
    }
