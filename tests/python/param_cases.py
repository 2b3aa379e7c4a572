"""What the parameter-check tests of both modules share: each module's keys
in the order param_check walks them, the warning for a missing key, reading
the module logger's records back from caplog, and subclasses of the accepted
types."""

ORDER = {
    "orlumet": ["is_diff_feature", "is_diff_roll_sum_feature", "alert_threshold", "long_period",
                "train_data", "data_tail", "log_file"],
    "pavisane": ["detect_points", "valid_factor_default", "detection_window", "slide_window",
                 "train_model_min", "log_file"],
}
WARNING = "param %s key not set, use default param"


def logged(caplog):
    """(level, unformatted message, arguments) of every record of the module logger."""
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "calderwyn"]


def warned_keys(caplog):
    """The keys of the missing-key warnings, which must be all that was logged."""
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
