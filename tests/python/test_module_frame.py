"""The module bodies of orlumet and pavisane: what they bind, in which order,
the functions' signatures, NumPy's error state as pavisane leaves it, and
what importing either does to the shared logger.

Both bodies are built the same way around their own libraries, constants,
default parameter set and functions, so the tables below hold a row set per
module; what only one of them binds or does is tested in its own section."""

import functools
import inspect
import io
import json
import logging
import math
import os
import pickle
import pydoc
import random
import re
import stat

import numpy
import pandas
import pytest
import scipy.spatial
import sklearn.cluster
import sklearn.decomposition
import sklearn.ensemble

from conftest import (DEFAULT_LOG, MODULES, needs_private_mounts, per_module,
                      run_with_private_var_log)

both_modules = pytest.mark.parametrize("name", MODULES)

LIBRARIES = {
    "orlumet": [
        ("os", os), ("stat", stat), ("logging", logging), ("functools", functools),
        ("inspect", inspect), ("sample", random.sample), ("pickle", pickle), ("pd", pandas),
        ("np", numpy), ("RandomForestClassifier", sklearn.ensemble.RandomForestClassifier),
    ],
    "pavisane": [
        ("stat", stat), ("os", os), ("math", math), ("logging", logging), ("inspect", inspect),
        ("functools", functools), ("spatial", scipy.spatial), ("pd", pandas), ("np", numpy),
        ("DBSCAN", sklearn.cluster.DBSCAN), ("PCA", sklearn.decomposition.PCA),
    ],
}
CONSTANTS = {
    "orlumet": [
        # the column names, then the parameter keys
        ("SN_COL_NAME", "disk_sn"), ("TIME_COL_NAME", "timestamp"),
        ("FAULT_COL_NAME", "fault"), ("CNT_COL_NAME", "count"),
        ("PARAM", "param"), ("IS_DIFF_FEATURE", "is_diff_feature"),
        ("IS_DIFF_ROLL_SUM_FEATURE", "is_diff_roll_sum_feature"),
        ("ALERT_THRESHOLD", "alert_threshold"), ("LONG_PERIOD", "long_period"),
        ("TRAIN_DATA", "train_data"), ("DATA_TAIL", "data_tail"), ("LOG_FILE", "log_file"),
    ],
    "pavisane": [
        ("PARAM", "param"), ("DETECT_POINTS", "detect_points"),
        ("VALID_FACTOR_DEFAULT", "valid_factor_default"), ("DETECTION_WINDOW", "detection_window"),
        ("SLIDE_WINDOW", "slide_window"), ("TRAIN_MODEL_MIN", "train_model_min"),
        ("LOG_FILE", "log_file"),
    ],
}
DEFAULT_PARAM = {
    "orlumet": [
        ("is_diff_feature", True), ("is_diff_roll_sum_feature", True), ("alert_threshold", 3),
        ("long_period", 14), ("train_data", 0.8), ("data_tail", 20), ("log_file", DEFAULT_LOG),
    ],
    "pavisane": [
        ("detect_points", 120), ("valid_factor_default", 1.0), ("detection_window", 5),
        ("slide_window", 5), ("train_model_min", 0.3), ("log_file", DEFAULT_LOG),
    ],
}
DEFAULT_PARAM_TYPES = {
    "orlumet": [bool, bool, int, int, float, int, str],
    "pavisane": [int, float, int, int, float, str],
}
# the wrapped operations, which are also all that `import *` binds
OPERATIONS = {
    "orlumet": ["fault_train", "fault_update", "fault_predict"],
    "pavisane": ["slow_detect"],
}
# name, parameters in order, and how many of them (from the end) default to None
FUNCTIONS = {
    "orlumet": [
        ("extract_same_element", ["list1", "list2"], 0),
        ("data_process", ["data", "col"], 0),
        ("feature_generation", ["df", "column", "param"], 0),
        ("get_disk_alert_disk", ["result", "df", "param"], 0),
        ("get_alert_result",
         ["alert_sn_list", "non_alert_sn_list", "test_bad_list", "test_good_list"], 0),
        ("predict", ["x_data", "model"], 0),
        ("switch_log_file", ["log_file"], 0),
        ("param_check", ["param"], 0),
        ("args_check", ["func"], 0),
        ("train_predict", ["sn", "data", "raw_data", "model_path", "param"], 0),
        ("fault_train", ["data_path", "model_path", "param"], 1),
        ("fault_update", ["data_path", "old_model_path", "new_model_path", "param"], 1),
        ("fault_predict", ["data_path", "model_path"], 0),
    ],
    # only slow_detect has a default (None, for param)
    "pavisane": [
        ("switch_log_file", ["log_file"], 0),
        ("param_check", ["param"], 0),
        ("args_check", ["func"], 0),
        ("slow_detect", ["data_path", "result_path", "param"], 1),
        ("process_csv", ["model", "data_file", "result_path", "param"], 0),
        ("model_training", ["train_file", "param"], 0),
        ("get_slow_disk_detect_train_model",
         ["train_data", "detection_window", "slide_window", "valid_factor"], 0),
        ("get_train_data", ["train_file"], 0),
        ("train_swhc", ["data", "valid_factor"], 0),
        ("result_record", ["abnormal_disk_count", "disk_id_list", "result_path"], 0),
        ("smooth_df_final", ["df"], 0),
        ("run_swhc", ["eps", "min_samples", "data"], 0),
        ("slow_disk_anomaly_detection", ["model", "disk_names", "test_data", "param"], 0),
        ("get_anomaly_list", ["anomaly_list", "disk_names", "file_name", "labels", "x"], 0),
        ("get_sub_data_set_slidewindow", ["df", "detection_window", "slidewindows"], 0),
        ("anomaly_degree", ["x", "labels"], 0),
        ("load_test_data", ["df"], 0),
    ],
}
# what orlumet binds after its file handler, ahead of the functions
ORLUMET_COLUMNS = ["FEATURE_SMART_COL", "FEATURE_COL"]


def _function_names(name):
    return [function for function, _, _ in FUNCTIONS[name]]


def _body_order(name, after_handler=()):
    functions = _function_names(name)
    exec_at = functions.index("switch_log_file") + 1
    return (["__all__"] + [n for n, _ in LIBRARIES[name]] + [n for n, _ in CONSTANTS[name]]
            + ["DEFAULT_PARAM", "LOGGING_FORMAT", "logger", "fh"] + list(after_handler)
            + functions[:exec_at] + ["EXEC_STR"] + functions[exec_at:])


BODY_ORDER = {
    "orlumet": _body_order("orlumet", ORLUMET_COLUMNS),
    "pavisane": _body_order("pavisane"),
}


@both_modules
def test_body_binds_its_attributes_in_order(name, module):
    bound = [attr for attr in vars(module) if not (attr.startswith("__") and attr != "__all__")]

    assert bound == BODY_ORDER[name]


@pytest.mark.parametrize("name, attr, library", per_module(LIBRARIES, id_of=lambda attr, _: attr))
def test_library_bindings(module, name, attr, library):
    assert getattr(module, attr) is library


@both_modules
def test_constants(name, module):
    assert module.__all__ == OPERATIONS[name]
    assert type(module.__all__) is list
    for attr, value in CONSTANTS[name]:
        assert getattr(module, attr) == value, attr
    assert module.EXEC_STR == "param %s key out of range!"
    assert module.LOGGING_FORMAT == \
        "%(asctime)s - %(filename)s[line:%(lineno)d] - %(levelname)s: %(message)s"
    assert module.logger is logging.getLogger("calderwyn")


@both_modules
def test_default_param(name, module):
    items = list(module.DEFAULT_PARAM.items())

    assert type(module.DEFAULT_PARAM) is dict
    assert items == DEFAULT_PARAM[name]
    assert [type(value) for _, value in items] == DEFAULT_PARAM_TYPES[name]
    assert "param" not in module.DEFAULT_PARAM


@both_modules
def test_star_import_binds_the_wrapped_operations_only(name, module):
    namespace = {}
    exec(f"from {name} import *", namespace)

    assert sorted(set(namespace) - {"__builtins__"}) == sorted(OPERATIONS[name])
    for operation in OPERATIONS[name]:
        assert namespace[operation] is getattr(module, operation)
        assert namespace[operation].__name__ == operation
        assert namespace[operation].__wrapped__.__name__ == operation


@pytest.mark.parametrize("name, function, params, n_defaults",
                         per_module(FUNCTIONS, id_of=lambda function, *_: function))
def test_function_signatures(module, name, function, params, n_defaults):
    signature = inspect.signature(getattr(module, function))

    assert list(signature.parameters) == params
    defaults = [p.default for p in signature.parameters.values()]
    n_required = len(params) - n_defaults
    assert all(d is inspect.Parameter.empty for d in defaults[:n_required])
    assert all(d is None for d in defaults[n_required:])
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())


@both_modules
def test_import_sets_up_the_logger_once(python, name):
    proc = python(f"""
        import importlib, json, logging
        logger = logging.getLogger("calderwyn")
        earlier = logging.NullHandler()
        logger.addHandler(earlier)
        logger.setLevel(logging.ERROR)

        import {name} as module
        first = list(logger.handlers)
        again = importlib.import_module({name!r})
        import {name} as third

        fh = module.fh
        print(json.dumps({{
            "same_module": again is module and third is module,
            "logger": module.logger is logger,
            "first_handlers": [first[0] is earlier, first[1] is fh, len(first)],
            "handlers_after": len(logger.handlers) == 2 and logger.handlers[1] is fh,
            "logger_level": logger.level,
            "propagate": logger.propagate,
            "fh_type": type(fh).__name__,
            "fh_file": fh.baseFilename,
            "fh_mode": fh.mode,
            "fh_level": fh.level,
            "fh_format": fh.formatter._fmt == module.LOGGING_FORMAT,
        }}))
    """)
    assert json.loads(proc.stdout) == {
        "same_module": True, "logger": True, "first_handlers": [True, True, 2],
        "handlers_after": True, "logger_level": logging.DEBUG, "propagate": True,
        "fh_type": "FileHandler", "fh_file": DEFAULT_LOG, "fh_mode": "a",
        "fh_level": logging.DEBUG, "fh_format": True,
    }


# The import fails while the default log cannot be opened, then succeeds once
# it can. `{after_failure}` and `{after_import}` add each module's own entries.
IMPORT_FAILURE = """
import json, logging, os, sys
import numpy as np
logger = logging.getLogger("calderwyn")
logger.setLevel(logging.WARNING)
state = {{}}
try:
    import {name}
except BaseException as exc:
    state["error"] = type(exc).__name__
    state["filename"] = getattr(exc, "filename", None)
else:
    state["error"] = None
state["in_sys_modules"] = {name!r} in sys.modules
state["handlers_after_failure"] = len(logger.handlers)
state["level_after_failure"] = logger.level
{after_failure}
os.rmdir("/var/log/calderwyn.log")
import {name} as module
import {name} as again
state["same_module"] = again is module
state["handlers"] = len(logger.handlers)
state["fh_attached"] = logger.handlers == [module.fh]
state["level"] = logger.level
state["log_is_file"] = os.path.isfile("/var/log/calderwyn.log")
{after_import}
print(json.dumps(state))
"""
# each module's own entries: state key -> (expression in the child, expected value)
IMPORT_FAILURE_EXTRAS = {
    "orlumet": [(
        {},
        # the whole body ran on the second import
        {"feature_col": ("len(module.FEATURE_COL)", 21)},
    )],
    "pavisane": [(
        # the failed import turned NumPy's division warnings off all the same
        {"geterr_after_failure": ('[np.geterr()["divide"], np.geterr()["invalid"]]',
                                  ["ignore", "ignore"])},
        {"exec_str": ("module.EXEC_STR", "param %s key out of range!")},
    )],
}


def _state_lines(entries):
    return "\n".join(f"state[{key!r}] = {expression}" for key, (expression, _) in entries.items())


@needs_private_mounts
@pytest.mark.parametrize("name, after_failure, after_import", per_module(IMPORT_FAILURE_EXTRAS))
def test_import_fails_while_the_default_log_cannot_be_opened(tmp_path, name, after_failure,
                                                             after_import):
    code = IMPORT_FAILURE.format(name=name, after_failure=_state_lines(after_failure),
                                 after_import=_state_lines(after_import))

    state = run_with_private_var_log(tmp_path, code, default_log_blocked=True)

    extras = {key: expected for key, (_, expected) in {**after_failure, **after_import}.items()}
    assert state == {
        "error": "IsADirectoryError", "filename": DEFAULT_LOG, "in_sys_modules": False,
        "handlers_after_failure": 0, "level_after_failure": logging.WARNING,
        "same_module": True, "handlers": 1, "fh_attached": True, "level": logging.DEBUG,
        "log_is_file": True, **extras,
    }


# --- orlumet only ---------------------------------------------------------------

SMART_COLUMNS = [
    f"hddSmart.smart_{n}_{kind}value"
    for n in (1, 5, 7, 187, 188, 193, 197, 198, 199) for kind in ("", "raw_")
]


def test_feature_columns(orlumet):
    assert orlumet.FEATURE_SMART_COL == SMART_COLUMNS
    assert len(SMART_COLUMNS) == 18
    assert orlumet.FEATURE_COL == ["disk_sn", "timestamp", "fault"] + SMART_COLUMNS
    assert type(orlumet.FEATURE_COL) is list
    assert orlumet.FEATURE_COL is not orlumet.FEATURE_SMART_COL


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


# What each operation's docstring must tell beyond its parameter keys, as
# phrases of its text with the line breaks taken out.
DOCUMENTED = {
    "orlumet": [
        ("fault_train", ["timestamp (%Y-%m-%d), fault (1 on a failing record, 0 otherwise)",
                         "these 21 fields empty is dropped",
                         "a pickle of the tuple (classifier, raw table, parameter set)",
                         "confusion matrix [tn, fp, fn, tp]", "Returns None.",
                         '"path is not a str!"', '"param <key> key out of range!"']),
        ("fault_update", ["may be old_model_path", "pickle.UnpicklingError", "Returns None."]),
        ("fault_predict", ["Returns: a list of serials", "alert_threshold", "data_tail",
                           "[] when no disk is alerted", "pickle.UnpicklingError"]),
    ],
    "pavisane": [
        ("slow_detect", ["without a header, one row per disk, the disk identifier first",
                         "the disks of the file's last two rows take no part",
                         '"result: <count>", then one "ldid: <identifier>" line per slow disk',
                         "Returns None.",
                         "SlowDiskDetection input disk data invalid, skip this detection."]),
    ],
}


def help_text(thing):
    """What help(thing) shows."""
    out = io.StringIO()
    pydoc.Helper(output=out).help(thing)
    return out.getvalue()


def one_line(text):
    return " ".join(text.split())


@pytest.mark.parametrize("name, operation, phrases",
                         per_module(DOCUMENTED, id_of=lambda operation, _: operation))
def test_help_shows_the_operations_signature_and_docstring(module, name, operation, phrases):
    wrapper = getattr(module, operation)
    lines = help_text(wrapper).splitlines()
    doc = wrapper.__doc__

    # the operation itself, not the wrapper's class and its __call__
    assert lines[2] == f"{operation}{inspect.signature(wrapper)}"
    assert [line[4:] for line in lines[3:3 + len(doc.splitlines())]] == doc.splitlines()
    assert [phrase for phrase in phrases if phrase not in one_line(doc)] == []
    if "param" in inspect.signature(wrapper).parameters:
        # every key with its type and its default
        for key, value in DEFAULT_PARAM[name]:
            shown = f'"{value}"' if isinstance(value, str) else repr(value)
            entry = rf"\b{key} {type(value).__name__}\b[^:]*\bdefault {re.escape(shown)}:"
            assert re.search(entry, one_line(doc)), key


@both_modules
def test_module_docstring_names_its_operations(name, module):
    assert help_text(module).splitlines()[3] == f"    {name} - {module.__doc__.splitlines()[0]}"
    for operation in OPERATIONS[name]:
        assert f"{operation}{inspect.signature(getattr(module, operation))}" in module.__doc__


# --- pavisane only --------------------------------------------------------------

PAVISANE_DOCUMENTED = {"slow_detect", "process_csv", "model_training", "result_record",
                       "smooth_df_final", "run_swhc", "anomaly_degree"}


def test_slow_detect_carries_the_operations_metadata(pavisane):
    wrapper = pavisane.slow_detect
    operation = wrapper.__wrapped__

    assert wrapper is not operation
    assert wrapper.__name__ == operation.__name__ == "slow_detect"
    assert wrapper.__qualname__ == "slow_detect"
    assert wrapper.__module__ == "pavisane"
    # the operation is reached through the wrapper only
    assert all(value is not operation for value in vars(pavisane).values())


@pytest.mark.parametrize("function, params, _",
                         [f for f in FUNCTIONS["pavisane"] if f[0] != "slow_detect"],
                         ids=[n for n in _function_names("pavisane") if n != "slow_detect"])
def test_every_other_pavisane_function_requires_all_its_arguments(pavisane, function, params, _):
    with pytest.raises(TypeError) as info:
        getattr(pavisane, function)(*[None] * (len(params) - 1))

    # the host's own complaint about the missing last argument
    assert f"'{params[-1]}'" in str(info.value)


def test_documented_pavisane_functions(pavisane):
    documented = {name for name in _function_names("pavisane") if getattr(pavisane, name).__doc__}

    assert documented == PAVISANE_DOCUMENTED
    assert all(isinstance(getattr(pavisane, name).__doc__, str) for name in PAVISANE_DOCUMENTED)


# Raising on every floating-point condition beforehand shows which ones the
# import turned off: the divisions below would raise otherwise.
ERROR_STATE = """
import json, math, warnings
import numpy as np
np.seterr(all="raise")
state = {}
try:
    import pavisane
except OSError as exc:
    state["error"] = type(exc).__name__
else:
    state["error"] = None
state["geterr"] = np.geterr()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    quotients = np.array([1.0, -1.0, 0.0]) / np.zeros(3)
state["quotients"] = [str(q) for q in quotients]
state["warnings"] = [str(w.message) for w in caught]
try:
    np.array([1e308]) * 10
except FloatingPointError:
    state["overflow"] = "raised"
else:
    state["overflow"] = "passed"
print(json.dumps(state))
"""
ERROR_STATE_AFTER = {
    "geterr": {"divide": "ignore", "over": "raise", "under": "raise", "invalid": "ignore"},
    "quotients": ["inf", "-inf", "nan"], "warnings": [], "overflow": "raised",
}


def test_pavisane_import_sets_numpys_error_state_of_the_importing_thread(python):
    state = json.loads(python(ERROR_STATE).stdout)

    assert state == dict(ERROR_STATE_AFTER, error=None)


@needs_private_mounts
def test_failed_pavisane_import_still_sets_numpys_error_state(tmp_path):
    state = run_with_private_var_log(tmp_path, ERROR_STATE, default_log_blocked=True)

    assert state == dict(ERROR_STATE_AFTER, error="IsADirectoryError")
