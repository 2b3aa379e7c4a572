"""A process that imports both modules: two handlers on the one logger, each
record written once per handler, and switches from either module replacing
the logger's oldest handler.

Every scenario runs in a fresh interpreter inside a private mount namespace
whose /var/log is an empty tmpfs, so the default log can be read back
without touching the host's."""

import textwrap

import pytest

from conftest import DEFAULT_LOG, needs_private_mounts, run_with_private_var_log

# Put ahead of every scenario: the logger, and the number of lines of a file
# that hold a token.
PRELUDE = """
import json, logging, os
logger = logging.getLogger("calderwyn")

def count(path, token):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(token in line for line in f)
"""


pytestmark = needs_private_mounts


def run_isolated(tmp_path, code):
    return run_with_private_var_log(tmp_path, PRELUDE + textwrap.dedent(code))


@pytest.mark.parametrize("order", [("orlumet", "pavisane"), ("pavisane", "orlumet")],
                         ids=["orlumet-first", "pavisane-first"])
def test_both_imports_attach_a_handler_each_and_records_reach_the_default_log_twice(tmp_path, order):
    first, second = order
    state = run_isolated(tmp_path, f"""
        import importlib
        first = importlib.import_module({first!r})
        second = importlib.import_module({second!r})
        importlib.import_module({first!r})
        handlers = list(logger.handlers)

        logger.info("shared token")
        import orlumet, pavisane
        orlumet.param_check({{}})
        pavisane.param_check({{}})
        print(json.dumps({{
            "handlers": [handlers[0] is first.fh, handlers[1] is second.fh, len(handlers)],
            "files": [h.baseFilename for h in handlers],
            "shared": count({DEFAULT_LOG!r}, "INFO: shared token"),
            "orlumet": count({DEFAULT_LOG!r}, "param long_period key not set"),
            "pavisane": count({DEFAULT_LOG!r}, "param slide_window key not set"),
            "common": count({DEFAULT_LOG!r}, "param log_file key not set"),
        }}))
    """)

    assert state == {
        "handlers": [True, True, 2], "files": [DEFAULT_LOG, DEFAULT_LOG],
        "shared": 2, "orlumet": 2, "pavisane": 2, "common": 4,
    }


SWITCHES = """
import importlib
first = importlib.import_module({first!r})
second = importlib.import_module({second!r})
modules = {{"orlumet": importlib.import_module("orlumet"),
            "pavisane": importlib.import_module("pavisane")}}
one, two = {one!r}, {two!r}

def switch(name, path):
    param = dict(modules[name].DEFAULT_PARAM, log_file=path)
    modules[name].param_check(param)

state = {{}}
switch({by_first!r}, one)
state["after_first"] = [logger.handlers[0] is second.fh, len(logger.handlers),
                        logger.handlers[1].baseFilename]
logger.info("token-a")
switch({by_second!r}, two)
state["after_second"] = [h.baseFilename for h in logger.handlers]
state["fh_attached"] = [first.fh in logger.handlers, second.fh in logger.handlers]
logger.info("token-b")
state["counts"] = {{
    token: [count({default!r}, token), count(one, token), count(two, token)]
    for token in ("token-a", "token-b")
}}
print(json.dumps(state))
"""


@pytest.mark.parametrize("order, by_first, by_second", [
    (("orlumet", "pavisane"), "pavisane", "orlumet"),
    (("orlumet", "pavisane"), "orlumet", "pavisane"),
    (("pavisane", "orlumet"), "pavisane", "orlumet"),
    (("pavisane", "orlumet"), "orlumet", "pavisane"),
], ids=lambda v: "-".join(v) if isinstance(v, tuple) else v)
def test_a_switch_from_either_module_replaces_the_oldest_handler(tmp_path, order, by_first, by_second):
    one, two = str(tmp_path / "one.log"), str(tmp_path / "two.log")
    state = run_isolated(tmp_path, SWITCHES.format(
        first=order[0], second=order[1], one=one, two=two, by_first=by_first,
        by_second=by_second, default=DEFAULT_LOG))

    assert state == {
        # the first switch detaches the first import's handler, whoever switches
        "after_first": [True, 2, one],
        # the second detaches the other import's handler
        "after_second": [one, two],
        "fh_attached": [False, False],
        "counts": {"token-a": [1, 1, 0], "token-b": [0, 1, 1]},
    }


def test_each_module_switches_with_its_own_format_and_wraps_with_its_own_defaults(tmp_path):
    one, two = str(tmp_path / "one.log"), str(tmp_path / "two.log")
    state = run_isolated(tmp_path, f"""
        import orlumet, pavisane
        orlumet.LOGGING_FORMAT = "orlumet|%(message)s"
        pavisane.LOGGING_FORMAT = "pavisane|%(message)s"
        pavisane.switch_log_file({one!r})
        orlumet.switch_log_file({two!r})
        logger.info("token")

        received = []
        def fault_predict(data_path, model_path, **rest):
            received.append(sorted(rest))
        def op(data_path, param=None):
            received.append(list(param))
        for module in (orlumet, pavisane):
            module.args_check(fault_predict)("d", "m")
            module.args_check(op)("d", {{}})
        print(json.dumps({{
            "one": open({one!r}).read().splitlines()[0],
            "two": open({two!r}).read().splitlines()[0],
            "received": received,
        }}))
    """)

    assert state["one"] == "pavisane|token"
    assert state["two"] == "orlumet|token"
    assert state["received"] == [
        [],
        ["is_diff_feature", "is_diff_roll_sum_feature", "alert_threshold", "long_period",
         "train_data", "data_tail", "log_file"],
        ["param"],
        ["detect_points", "valid_factor_default", "detection_window", "slide_window",
         "train_model_min", "log_file"],
    ]
