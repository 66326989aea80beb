"""Shared data and helpers of the Python tests: small hand-made data sets, exact-message checks, array and
subprocess helpers."""
import contextlib
import subprocess
import sys

import numpy as np
import pytest

import QuorvexTrees


@contextlib.contextmanager
def raises_exactly(exception_type, message):
    """Like pytest.raises, and the exception's text must equal `message` exactly."""
    with pytest.raises(exception_type) as info:
        yield info
    assert str(info.value) == message


@contextlib.contextmanager
def raises_cast_error():
    """pybind11's own refusal to convert a Python number: RuntimeError with a fixed prefix."""
    with pytest.raises(RuntimeError) as info:
        yield info
    assert str(info.value).startswith("Unable to cast Python instance of type ")


def continuous(*columns):
    return [{"type": "continuous", "indices": [column]} for column in columns]


def column(*values):
    """One float32 feature column (n, 1)."""
    return np.array(values, dtype=np.float32).reshape(-1, 1)


def read_only(array):
    """A view of `array` that cannot be written (the array itself stays writeable; alignment is kept)."""
    view = array.view()
    view.flags.writeable = False
    return view


def as_list(outputs):
    """Per-output results as a list: a list of arrays (several outputs) stays, a single array is wrapped."""
    return outputs if isinstance(outputs, list) else [outputs]


def run_python(*args, cwd=None, timeout=300):
    """This interpreter run on `args` in a fresh process (a crash there is a return code, not a dead test run)."""
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=timeout)


@pytest.fixture
def module():
    return QuorvexTrees


def eight_rows():
    """Eight samples, two continuous columns; column 0 rises through 0.5 between the fourth and fifth."""
    return np.array(
        [[0.1, 3.0], [0.2, 1.0], [0.3, 2.0], [0.4, 0.0], [0.6, 1.0], [0.7, 3.0], [0.8, 0.0], [0.9, 2.0]],
        dtype=np.float32,
    )


@pytest.fixture
def two_class_data():
    """Eight samples, two continuous columns; column 0 separates the classes at 0.5."""
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1], dtype=np.uint32)
    return eight_rows(), y, continuous(0, 1)


@pytest.fixture
def regression_data():
    """Eight samples, two continuous columns; the target jumps from 1 to 5 at column 0 = 0.5."""
    y = np.array([1.0, 1.0, 1.0, 1.0, 5.0, 5.0, 5.0, 5.0], dtype=np.float32)
    return eight_rows(), y, continuous(0, 1)


# The package's trees as grown before the quality study chose its defaults: no pruning, raw leaf frequencies, fixed
# inner minimums, no sandwich cost, three-bin regression inner trees. Tests of one mechanism (pruning paths, routing,
# constraints, node-relative limits, thread use) pin them, so that the defaults' own pruning and smoothing stay out.
GROWN_CLASSIFIER = dict(ccp_alpha=0.0, leaf_smoothing=0.0, sandwich_penalty=0.0, inner_small_node_fraction=0.0)
GROWN_REGRESSOR = dict(ccp_alpha=0.0, sandwich_penalty=0.0, inner_small_node_fraction=0.0, inner_max_leaf_nodes=3)


def GrownClassifier(**params):
    from quorvex_trees import QuorvexTreeClassifier

    return QuorvexTreeClassifier(**{**GROWN_CLASSIFIER, **params})


def GrownRegressor(**params):
    from quorvex_trees import QuorvexTreeRegressor

    return QuorvexTreeRegressor(**{**GROWN_REGRESSOR, **params})
