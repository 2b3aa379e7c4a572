"""The module body of pavisane: what it binds, in which order, the functions'
signatures, NumPy's error state, and what importing it does to the shared
logger."""

import functools
import inspect
import json
import logging
import math
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import numpy
import pandas
import pytest
import scipy.spatial
import sklearn.cluster
import sklearn.decomposition

from conftest import MODULE_DIR

DEFAULT_LOG = "/var/log/calderwyn.log"

LIBRARIES = [
    ("stat", stat), ("os", os), ("math", math), ("logging", logging), ("inspect", inspect),
    ("functools", functools), ("spatial", scipy.spatial), ("pd", pandas), ("np", numpy),
    ("DBSCAN", sklearn.cluster.DBSCAN), ("PCA", sklearn.decomposition.PCA),
]
KEY_CONSTANTS = [
    ("PARAM", "param"), ("DETECT_POINTS", "detect_points"),
    ("VALID_FACTOR_DEFAULT", "valid_factor_default"), ("DETECTION_WINDOW", "detection_window"),
    ("SLIDE_WINDOW", "slide_window"), ("TRAIN_MODEL_MIN", "train_model_min"),
    ("LOG_FILE", "log_file"),
]
# name and parameters in order; only slow_detect has a default (None, for param)
FUNCTIONS = [
    ("switch_log_file", ["log_file"]),
    ("param_check", ["param"]),
    ("args_check", ["func"]),
    ("slow_detect", ["data_path", "result_path", "param"]),
    ("process_csv", ["model", "data_file", "result_path", "param"]),
    ("model_training", ["train_file", "param"]),
    ("get_slow_disk_detect_train_model", ["train_data", "detection_window", "slide_window",
                                          "valid_factor"]),
    ("get_train_data", ["train_file"]),
    ("train_swhc", ["data", "valid_factor"]),
    ("result_record", ["abnormal_disk_count", "disk_id_list", "result_path"]),
    ("smooth_df_final", ["df"]),
    ("run_swhc", ["eps", "min_samples", "data"]),
    ("slow_disk_anomaly_detection", ["model", "disk_names", "test_data", "param"]),
    ("get_anomaly_list", ["anomaly_list", "disk_names", "file_name", "labels", "x"]),
    ("get_sub_data_set_slidewindow", ["df", "detection_window", "slidewindows"]),
    ("anomaly_degree", ["x", "labels"]),
    ("load_test_data", ["df"]),
]
DOCUMENTED = {"process_csv", "model_training", "result_record", "smooth_df_final", "run_swhc",
              "anomaly_degree"}

_functions = [name for name, _ in FUNCTIONS]
_exec_at = _functions.index("switch_log_file") + 1
BODY_ORDER = (
    ["__all__"] + [name for name, _ in LIBRARIES] + [name for name, _ in KEY_CONSTANTS]
    + ["DEFAULT_PARAM", "LOGGING_FORMAT", "logger", "fh"]
    + _functions[:_exec_at] + ["EXEC_STR"] + _functions[_exec_at:]
)


def test_body_binds_its_attributes_in_order(pavisane):
    bound = [name for name in vars(pavisane) if not (name.startswith("__") and name != "__all__")]

    assert bound == BODY_ORDER


@pytest.mark.parametrize("name, library", LIBRARIES, ids=[n for n, _ in LIBRARIES])
def test_library_bindings(pavisane, name, library):
    assert getattr(pavisane, name) is library


def test_constants(pavisane):
    assert pavisane.__all__ == ["slow_detect"]
    assert type(pavisane.__all__) is list
    for name, value in KEY_CONSTANTS:
        assert getattr(pavisane, name) == value, name
    assert pavisane.EXEC_STR == "param %s key out of range!"
    assert pavisane.LOGGING_FORMAT == \
        "%(asctime)s - %(filename)s[line:%(lineno)d] - %(levelname)s: %(message)s"
    assert pavisane.logger is logging.getLogger("calderwyn")


def test_default_param(pavisane):
    items = list(pavisane.DEFAULT_PARAM.items())

    assert type(pavisane.DEFAULT_PARAM) is dict
    assert items == [
        ("detect_points", 120), ("valid_factor_default", 1.0), ("detection_window", 5),
        ("slide_window", 5), ("train_model_min", 0.3), ("log_file", DEFAULT_LOG),
    ]
    assert [type(value) for _, value in items] == [int, float, int, int, float, str]


def test_star_import_binds_only_slow_detect(pavisane):
    namespace = {}
    exec("from pavisane import *", namespace)

    assert sorted(set(namespace) - {"__builtins__"}) == ["slow_detect"]
    assert namespace["slow_detect"] is pavisane.slow_detect


def test_slow_detect_carries_the_operations_metadata(pavisane):
    wrapper = pavisane.slow_detect
    operation = wrapper.__wrapped__

    assert wrapper is not operation
    assert wrapper.__name__ == operation.__name__ == "slow_detect"
    assert wrapper.__qualname__ == "slow_detect"
    assert wrapper.__module__ == "pavisane"
    # the operation is reached through the wrapper only
    assert all(value is not operation for value in vars(pavisane).values())


@pytest.mark.parametrize("name, params", FUNCTIONS, ids=_functions)
def test_function_signatures(pavisane, name, params):
    signature = inspect.signature(getattr(pavisane, name))

    assert list(signature.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())
    defaults = [p.default for p in signature.parameters.values()]
    if name == "slow_detect":
        assert defaults == [inspect.Parameter.empty] * 2 + [None]
    else:
        assert defaults == [inspect.Parameter.empty] * len(params)


@pytest.mark.parametrize("name, params", [f for f in FUNCTIONS if f[0] != "slow_detect"],
                         ids=[n for n in _functions if n != "slow_detect"])
def test_every_other_function_requires_all_its_arguments(pavisane, name, params):
    with pytest.raises(TypeError) as info:
        getattr(pavisane, name)(*[None] * (len(params) - 1))

    # the host's own complaint about the missing last argument
    assert f"'{params[-1]}'" in str(info.value)


def test_six_functions_carry_documentation(pavisane):
    documented = {name for name in _functions if getattr(pavisane, name).__doc__}

    assert documented == DOCUMENTED
    assert all(isinstance(getattr(pavisane, name).__doc__, str) for name in DOCUMENTED)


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


def test_import_sets_numpys_error_state_of_the_importing_thread(python):
    state = json.loads(python(ERROR_STATE).stdout)

    assert state == dict(ERROR_STATE_AFTER, error=None)


def test_import_sets_up_the_logger_once(python):
    proc = python("""
        import importlib, json, logging
        logger = logging.getLogger("calderwyn")
        earlier = logging.NullHandler()
        logger.addHandler(earlier)
        logger.setLevel(logging.ERROR)

        import pavisane
        first = list(logger.handlers)
        again = importlib.import_module("pavisane")
        import pavisane as third

        fh = pavisane.fh
        print(json.dumps({
            "same_module": again is pavisane and third is pavisane,
            "first_handlers": [first[0] is earlier, first[1] is fh, len(first)],
            "handlers_after": len(logger.handlers) == 2 and logger.handlers[1] is fh,
            "logger_level": logger.level,
            "fh_type": type(fh).__name__,
            "fh_file": fh.baseFilename,
            "fh_mode": fh.mode,
            "fh_level": fh.level,
            "fh_format": fh.formatter._fmt == pavisane.LOGGING_FORMAT,
        }))
    """)
    assert json.loads(proc.stdout) == {
        "same_module": True, "first_handlers": [True, True, 2], "handlers_after": True,
        "logger_level": logging.DEBUG, "fh_type": "FileHandler", "fh_file": DEFAULT_LOG,
        "fh_mode": "a", "fh_level": logging.DEBUG, "fh_format": True,
    }


IMPORT_FAILURE = """
import json, logging, os, sys
import numpy as np
logger = logging.getLogger("calderwyn")
logger.setLevel(logging.WARNING)
state = {}
try:
    import pavisane
except BaseException as exc:
    state["error"] = type(exc).__name__
    state["filename"] = getattr(exc, "filename", None)
else:
    state["error"] = None
state["in_sys_modules"] = "pavisane" in sys.modules
state["handlers_after_failure"] = len(logger.handlers)
state["level_after_failure"] = logger.level
state["geterr_after_failure"] = [np.geterr()["divide"], np.geterr()["invalid"]]

os.rmdir("/var/log/calderwyn.log")
import pavisane
import pavisane as again
state["same_module"] = again is pavisane
state["handlers"] = len(logger.handlers)
state["fh_attached"] = logger.handlers == [pavisane.fh]
state["level"] = logger.level
state["log_is_file"] = os.path.isfile("/var/log/calderwyn.log")
state["exec_str"] = pavisane.EXEC_STR
print(json.dumps(state))
"""


def _private_mounts_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return probe.returncode == 0


def _run_with_blocked_log(tmp_path, code):
    """Runs `code` where /var/log is an empty tmpfs of a private mount
    namespace holding a directory in place of the default log file."""
    script = tmp_path / "blocked_log.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    shell = ("mount -t tmpfs tmpfs /var/log && mkdir /var/log/calderwyn.log && "
             'exec "$0" "$1"')
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                           sys.executable, str(script)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


needs_private_mounts = pytest.mark.skipif(
    not _private_mounts_available(),
    reason="needs root and private mount namespaces (unshare --mount)")


@needs_private_mounts
def test_import_fails_while_the_default_log_cannot_be_opened(tmp_path):
    state = _run_with_blocked_log(tmp_path, IMPORT_FAILURE)

    assert state == {
        "error": "IsADirectoryError", "filename": DEFAULT_LOG, "in_sys_modules": False,
        "handlers_after_failure": 0, "level_after_failure": logging.WARNING,
        "geterr_after_failure": ["ignore", "ignore"],
        "same_module": True, "handlers": 1, "fh_attached": True, "level": logging.DEBUG,
        "log_is_file": True, "exec_str": "param %s key out of range!",
    }


@needs_private_mounts
def test_failed_import_still_sets_numpys_error_state(tmp_path):
    state = _run_with_blocked_log(tmp_path, ERROR_STATE)

    assert state == dict(ERROR_STATE_AFTER, error="IsADirectoryError")
