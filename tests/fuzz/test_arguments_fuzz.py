"""Argument handling of both modules: every function refuses wrong argument
counts and names with the host's error, and the argument layer in front of
the public operations refuses what is not text or a dictionary, in the order
it visits the arguments, before any file is touched."""

import functools
import inspect

import pytest
from hypothesis import given, strategies as st

import orlumet
import pavisane
from fuzz_inputs import Opaque, attempt, junk, mostly

pytestmark = pytest.mark.filterwarnings("ignore")


def module_functions():
    for module in (orlumet, pavisane):
        for name, value in sorted(vars(module).items()):
            if inspect.isbuiltin(value) and getattr(value, "__self__", None) is module:
                yield pytest.param(module, name, id=f"{module.__name__}.{name}")


@pytest.mark.parametrize("module, name", list(module_functions()))
def test_wrong_argument_counts_and_names_are_the_hosts_type_error(module, name):
    function = getattr(module, name)
    n = len(inspect.signature(function).parameters)
    with pytest.raises(TypeError):
        function(*([None] * (n + 1)))
    with pytest.raises(TypeError):
        function(*([None] * n), no_such_argument=1)
    if n:
        with pytest.raises(TypeError):
            function()


# --- the argument layer -----------------------------------------------------------

class Text(str):
    pass


class Params(dict):
    pass


OPERATIONS = {
    "fault_train": (orlumet, ["data_path", "model_path", "param"]),
    "fault_update": (orlumet, ["data_path", "old_model_path", "new_model_path", "param"]),
    "fault_predict": (orlumet, ["data_path", "model_path"]),
    "slow_detect": (pavisane, ["data_path", "result_path", "param"]),
}


@pytest.fixture(scope="module")
def missing(tmp_path_factory):
    """Paths in an empty directory: text that names no file."""
    where = tmp_path_factory.mktemp("arguments")
    return [str(where / "none.csv"), Text(where / "none.pkl")]


def expected_failure(module, name, entries):
    """What the argument layer must raise for the entries it visits, in
    order: (error type, message), or None when every entry passes."""
    for key, value in entries:
        if key == "param":
            if not isinstance(value, dict):
                return TypeError, "param is not a dict!"
            bad = [k for k, v in value.items() if k in module.DEFAULT_PARAM
                   and not isinstance(v, type(module.DEFAULT_PARAM[k]))]
            if bad:
                return TypeError, None
        elif not isinstance(value, str):
            return TypeError, "path is not a str!"
    return None


@given(st.sampled_from(sorted(OPERATIONS)), st.data())
def test_argument_layer_refuses_in_visit_order(missing, name, data):
    module, names = OPERATIONS[name]
    path = mostly(st.sampled_from(missing), st.one_of(junk, st.builds(Opaque)))
    param = mostly(st.sampled_from([{}, Params(), {"unrelated": 1}]),
                   st.one_of(st.just(None), st.just([("a", 1)]), st.just({"log_file": 3}),
                             st.just({"log_file": b"/tmp/x"}), junk))
    values = {n: data.draw(param if n == "param" else path) for n in names}
    n_positional = data.draw(st.integers(0, len(names)))
    positional = [values[n] for n in names[:n_positional]]
    named = {n: values[n] for n in data.draw(st.permutations(names[n_positional:]))}
    if "param" in named and data.draw(st.booleans()):
        del named["param"]  # the layer adds the default set
    extra = data.draw(st.booleans()) and n_positional == len(names)

    entries = list(named.items()) + list(zip(names[:n_positional], positional))
    if name != "fault_predict" and "param" not in dict(entries):
        entries.append(("param", module.DEFAULT_PARAM))
    defaults = dict(module.DEFAULT_PARAM)

    _, error = attempt(getattr(module, name), *positional, *(["x"] if extra else []), **named)

    assert module.DEFAULT_PARAM == defaults
    if extra:
        assert isinstance(error, IndexError), repr(error)
        return
    expected = expected_failure(module, name, entries)
    if expected is None:
        # every argument passed: the operation runs and finds no file
        assert isinstance(error, OSError), repr(error)
        return
    kind, message = expected
    assert type(error) is kind, repr(error)
    if message is not None:
        assert str(error) == message


callables = st.sampled_from([
    lambda data_path, param=None: (data_path, param),
    lambda: "nothing",
    lambda *args, **kwargs: (args, kwargs),
    functools.partial(lambda a, b: (a, b), 1),
    len, max, Opaque, dict,
])


@given(st.sampled_from([orlumet, pavisane]), mostly(callables), st.lists(junk, max_size=4),
       st.dictionaries(st.sampled_from(["param", "data_path", "other"]), junk, max_size=2))
def test_args_check_wraps_any_callable_and_its_wrapper_returns_or_raises(module, func, args,
                                                                        kwargs):
    defaults = dict(module.DEFAULT_PARAM)
    wrapper, error = attempt(module.args_check, func)
    if error is None:
        attempt(wrapper, *args, **kwargs)
    assert module.DEFAULT_PARAM == defaults
