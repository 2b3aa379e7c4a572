"""switch_log_file: replacing the logger's first handler, and how a switch
made through param_check stays in force."""

import json
import logging
import uuid

import pytest

DEFAULT_LOG = "/var/log/calderwyn.log"


def test_switch_replaces_the_first_handler_and_appends_to_the_new_file(orlumet, log, tmp_path):
    logger = orlumet.logger
    target = tmp_path / "new.log"
    target.write_text("earlier line\n")
    first = logger.handlers[0]
    second = logging.NullHandler()
    logger.addHandler(second)
    try:
        assert orlumet.switch_log_file(str(target)) is None
        handlers = list(logger.handlers)
    finally:
        logger.removeHandler(second)

    assert handlers[0] is second
    assert len(handlers) == 2
    new = handlers[1]
    assert type(new) is logging.FileHandler
    assert new.baseFilename == str(target)
    assert new.mode == "a"
    assert new.level == logging.DEBUG
    assert new.formatter._fmt == orlumet.LOGGING_FORMAT
    # the detached handler is left open, it is just no longer used
    assert first.stream is not None and not first.stream.closed

    logger.info("line %d", 7)
    assert target.read_text().startswith("earlier line\n")
    assert target.read_text().splitlines()[-1].endswith("] - INFO: line 7")
    assert "line 7" not in log.text()


def test_relative_path_is_taken_from_the_working_directory(orlumet, log, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    orlumet.switch_log_file("relative.log")

    assert orlumet.logger.handlers[-1].baseFilename == str(tmp_path / "relative.log")
    assert (tmp_path / "relative.log").exists()


def test_handler_format_is_read_from_logging_format_at_call_time(orlumet, log, tmp_path, monkeypatch):
    monkeypatch.setattr(orlumet, "LOGGING_FORMAT", "custom|%(levelname)s|%(message)s")
    target = tmp_path / "custom.log"

    orlumet.switch_log_file(str(target))
    orlumet.logger.warning("hello %s", "there")

    assert target.read_text() == "custom|WARNING|hello there\n"


def test_same_path_twice_switches_twice_and_releases_the_first_new_handler(python, tmp_path):
    target = tmp_path / "twice.log"
    proc = python(f"""
        import gc, json, weakref, orlumet
        logger = orlumet.logger
        param = dict(orlumet.DEFAULT_PARAM, log_file={str(target)!r})
        orlumet.param_check(param)
        first = weakref.ref(logger.handlers[0])
        logger.info("first")
        orlumet.param_check(param)
        logger.info("second")
        gc.collect()
        print(json.dumps({{
            "first_released": first() is None,
            "handlers": [h.baseFilename for h in logger.handlers],
        }}))
    """)
    assert json.loads(proc.stdout) == {"first_released": True, "handlers": [str(target)]}
    assert [line.rsplit(": ", 1)[1] for line in target.read_text().splitlines()] == \
        ["first", "second"]


def test_later_default_log_file_does_not_switch_back(orlumet, log, tmp_path):
    target = tmp_path / "kept.log"
    orlumet.param_check({"log_file": str(target)})
    handlers = list(orlumet.logger.handlers)

    orlumet.param_check({"alert_threshold": 5})
    orlumet.param_check({"log_file": DEFAULT_LOG})

    assert orlumet.logger.handlers == handlers
    # the warnings of both later calls went to the switched file
    assert target.read_text().count("key not set, use default param") == 12


@pytest.mark.parametrize("through", ["switch_log_file", "param_check"])
def test_directory_path_fails_with_the_open_error_and_keeps_the_handlers(orlumet, log, tmp_path, through):
    handlers = list(orlumet.logger.handlers)
    param = {"log_file": str(tmp_path), "long_period": 3.5}

    with pytest.raises(IsADirectoryError):
        if through == "switch_log_file":
            orlumet.switch_log_file(str(tmp_path))
        else:
            orlumet.param_check(param)

    assert orlumet.logger.handlers == handlers
    if through == "param_check":
        assert len(param) == 7 and param["long_period"] == 3


def test_switch_without_any_handler_raises_index_error(python, tmp_path):
    target = tmp_path / "orphan.log"
    proc = python(f"""
        import json, orlumet
        logger = orlumet.logger
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
        try:
            orlumet.switch_log_file({str(target)!r})
        except Exception as exc:
            error = type(exc).__name__
        else:
            error = None
        print(json.dumps({{"error": error, "handlers": len(logger.handlers)}}))
    """)
    assert json.loads(proc.stdout) == {"error": "IndexError", "handlers": 0}
    # the new file was opened before the missing handler was noticed
    assert target.exists()


def test_after_a_switch_the_default_file_gets_no_more_lines(python, tmp_path):
    target = tmp_path / "moved.log"
    token = f"token-{uuid.uuid4().hex}"
    proc = python(f"""
        import json, orlumet
        logger = orlumet.logger
        logger.info("before %s", {token!r})
        orlumet.param_check({{"log_file": {str(target)!r}}})
        logger.info("after %s", {token!r})
        orlumet.param_check({{}})
        print(json.dumps({{
            "fh_attached": orlumet.fh in logger.handlers,
            "fh_open": not orlumet.fh.stream.closed,
            "handlers": [h.baseFilename for h in logger.handlers],
        }}))
    """)
    state = json.loads(proc.stdout)
    assert state == {"fh_attached": False, "fh_open": True, "handlers": [str(target)]}

    default_text = open(DEFAULT_LOG).read()
    assert f"INFO: before {token}" in default_text
    assert f"after {token}" not in default_text
    messages = [line.split("] - ", 1)[1] for line in target.read_text().splitlines()]
    assert messages[0] == f"INFO: after {token}"
    assert len(messages) == 1 + 7
    assert all(m.endswith("key not set, use default param") for m in messages[1:])
