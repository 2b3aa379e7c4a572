"""Inputs that broke the native code, kept with the exact input that found
them. Each runs in a fresh interpreter, so that a crash or a hang fails only
its own test; each passes once the fault is fixed."""

import json
import subprocess

import pytest

from conftest import run_isolated


def outcome(code, cwd, timeout=20):
    """Runs `code`, which binds `result`, in a fresh interpreter in `cwd`;
    returns ("returned", result) or ("raised", error class name), or fails
    when the interpreter died or hung."""
    body = "".join("    " + line + "\n" for line in code.strip().splitlines())
    try:
        proc = run_isolated(
            "import json\nimport numpy as np\ntry:\n" + body
            + "    print(json.dumps(['returned', result]))\n"
            + "except Exception as error:\n"
            + "    print(json.dumps(['raised', type(error).__name__]))\n",
            cwd=cwd, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung: no result after {timeout} s")
    assert proc.returncode == 0, f"interpreter died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return tuple(json.loads(proc.stdout.splitlines()[-1]))


# pavisane.anomaly_degree takes its projection from the module attribute PCA
# and read the projected points as two doubles per row whatever shape the
# projection gave: a projection of one column was read past the end of its
# buffer (AddressSanitizer: heap-buffer-overflow in anomaly_degree_impl;
# values such as 4.8e-317 and nan came back), one of three columns with the
# wrong stride. A row's first two coordinates are what its degree is made of.
PROJECTION = """
import math
import pavisane

class Projection:
    def __init__(self, n_components):
        pass
    def fit_transform(self, x):
        return (COLUMNS)(np.asarray(x, dtype=float))

pavisane.PCA = Projection
"""


@pytest.mark.parametrize("columns", ["lambda x: x[:, :1].copy()", "lambda x: x[:, 0].copy()"],
                         ids=["one column", "one dimension"])
def test_anomaly_degree_refuses_a_projection_without_two_coordinates(tmp_path, columns):
    code = PROJECTION.replace("COLUMNS", columns) + """
result = pavisane.anomaly_degree(np.arange(12.0).reshape(6, 2), np.zeros(6, dtype=int))
"""
    assert outcome(code, tmp_path) == ("raised", "IndexError")


def test_anomaly_degree_measures_the_first_two_coordinates_of_a_wider_projection(tmp_path):
    code = PROJECTION.replace("COLUMNS", "lambda x: np.column_stack([x, 100 * x[:, :1]])") + """
x = np.arange(12.0).reshape(6, 2)
degrees = pavisane.anomaly_degree(x, np.array([0, 1, 1, 1, 1, 1]))
base = degrees.index(0.0)
result = [d - math.hypot(*(x[i] - x[base])) for i, d in enumerate(degrees)]
"""
    status, differences = outcome(code, tmp_path)
    assert status == "returned", differences
    assert max(map(abs, differences)) < 1e-9


# A model file passes the reader when it holds only the globals a bundle is
# made of, but the forest in it is taken as it is: a tree whose node links
# point outside its node array, or back up the tree, or whose split feature
# lies outside the feature rows, made fault_predict crash (SIGSEGV) or loop
# forever. Such a file must end the call with a Python error.
CORRUPT_TREE = """
import pickle
import fleet
import orlumet

fleet.write_smart_csv("smart.csv", fleet.smart_history(6, 12, failing_share=0.5, seed=1))
orlumet.fault_train("smart.csv", "model.pkl")
with open("model.pkl", "rb") as f:
    forest, raw, param = pickle.load(f)
tree = next(t.tree_ for t in forest.estimators_ if t.tree_.node_count > 1)
state = tree.__getstate__()
nodes = state["nodes"].copy()
EDIT
state["nodes"] = nodes
tree.__setstate__(state)
with open("model.pkl", "wb") as f:
    pickle.dump((forest, raw, param), f)
result = orlumet.fault_predict("smart.csv", "model.pkl")
"""


@pytest.mark.parametrize("edit", [
    'nodes["left_child"][0] = nodes["right_child"][0] = 10 ** 6',
    'nodes["left_child"][0] = nodes["right_child"][0] = -5',
    'nodes["left_child"][0] = nodes["right_child"][0] = 0',
    'nodes["feature"][0] = 10 ** 6',
], ids=["child beyond the nodes (SIGSEGV)", "negative child (hang)",
        "child pointing back (hang)", "feature beyond the columns (SIGSEGV)"])
def test_prediction_with_a_corrupt_tree_in_the_model_file_raises(tmp_path, edit):
    status, _ = outcome(CORRUPT_TREE.replace("EDIT", edit), tmp_path)
    assert status == "raised"
