"""Misuse that used to crash the interpreter or quietly give a wrong model: pickling and copying,
objects made without __init__, unusable weights, targets and feature columns, misaligned arrays,
and weights of very different sizes."""
import textwrap

import numpy as np
import pytest

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous, raises_exactly, read_only, run_python

CLASSES = {"classifier": ClassificationQuorvexTree, "regressor": RegressionQuorvexTree}


def run_child(script, *args):
    """Runs `script` in a fresh interpreter: a crash shows as a signal instead of killing the tests."""
    child = run_python("-c", textwrap.dedent(script), *args, timeout=120)
    assert child.returncode == 0, f"exit status {child.returncode}\n{child.stdout}\n{child.stderr}"
    return child.stdout.splitlines()


PICKLE_AND_COPY = """
    import copy, pickle, sys
    import numpy as np
    import QuorvexTrees

    name, fitted = sys.argv[1], sys.argv[2] == "fitted"
    cls = getattr(QuorvexTrees, name)
    estimator = cls(num_classes=2) if name == "ClassificationQuorvexTree" else cls()
    if fitted:
        X = np.arange(16, dtype=np.float32).reshape(8, 2)
        estimator.fit(X, (np.arange(8) > 3).astype(np.uint32), None, [{"type": "continuous", "indices": [0]}])
    operations = [(f"pickle protocol {p}", lambda p=p: pickle.dumps(estimator, p))
                  for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    operations += [(f"__reduce_ex__({p})", lambda p=p: estimator.__reduce_ex__(p)) for p in range(6)]
    operations += [("__reduce__", estimator.__reduce__), ("copy", lambda: copy.copy(estimator)),
                   ("deepcopy", lambda: copy.deepcopy(estimator))]
    for label, operation in operations:
        print(label, end=": ", flush=True)  # names the operation should the process die in it
        try:
            operation()
            print("no error")
        except TypeError as error:
            print(error)
    print(estimator.is_fitted)
"""


@pytest.mark.parametrize("fitted", ["fitted", "unfitted"])
@pytest.mark.parametrize("name", ["ClassificationQuorvexTree", "RegressionQuorvexTree"])
def test_every_pickle_protocol_and_copy_raises_type_error(name, fitted):
    lines = run_child(PICKLE_AND_COPY, name, fitted)
    message = f"{name} objects cannot be pickled or copied"
    assert len(lines) == 6 + 6 + 3 + 1
    assert all(line.endswith(": " + message) for line in lines[:-1]), lines
    assert lines[-1] == str(fitted == "fitted")


WITHOUT_INIT = """
    import sys
    import numpy as np
    import QuorvexTrees

    name = sys.argv[1]
    cls = getattr(QuorvexTrees, name)
    estimator = cls.__new__(cls)
    X = np.arange(4, dtype=np.float32).reshape(4, 1)
    y = np.array([0, 0, 1, 1], np.uint32 if name == "ClassificationQuorvexTree" else np.float32)
    calls = {
        "fit": lambda: estimator.fit(X, y, None, [{"type": "continuous", "indices": [0]}]),
        "predict": lambda: estimator.predict(X),
        "predict_proba": lambda: estimator.predict_proba(X),
        "tree_export": estimator.tree_export,
    }
    members = [m for m in vars(cls) if not m.startswith("_")]
    for member in members:
        print(member, end=": ", flush=True)  # names the member should the process die in it
        try:
            calls[member]() if member in calls else getattr(estimator, member)
            print("no error")
        except TypeError as error:
            print(error)
    # __init__ still makes it a working estimator.
    estimator.__init__(num_classes=2) if name == "ClassificationQuorvexTree" else estimator.__init__()
    estimator.fit(X, y, None, [{"type": "continuous", "indices": [0]}])
    print(estimator.is_fitted, estimator.predict(X).tolist())
"""


@pytest.mark.parametrize("name", ["ClassificationQuorvexTree", "RegressionQuorvexTree"])
def test_every_member_of_an_object_made_without_init_raises_type_error(name):
    lines = run_child(WITHOUT_INIT, name)
    members = [m for m in vars(CLASSES["classifier" if name.startswith("Classification") else "regressor"])
               if not m.startswith("_")]
    message = f"{name} object is not initialized: its __init__ was never called"
    assert lines[:-1] == [f"{member}: {message}" for member in members]
    assert lines[-1] in ("True [0, 0, 1, 1]", "True [0.0, 0.0, 1.0, 1.0]")


def fit_inputs(kind):
    """Eight samples in two columns, their targets, unit weights and the two continuous features."""
    X = np.array([[0.1, 3], [0.2, 1], [0.3, 2], [0.4, 0], [0.6, 1], [0.7, 3], [0.8, 0], [0.9, 2]], np.float32)
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1], np.uint32 if kind == "classifier" else np.float32)
    if kind == "regressor":
        y = y * 10 + 5
    return {"X": X, "y": y, "sample_weight": np.ones(8, np.float32), "features": continuous(0, 1)}


def make(kind, **kwargs):
    return ClassificationQuorvexTree(num_classes=2, **kwargs) if kind == "classifier" else RegressionQuorvexTree(
        **kwargs)


def weights_with(value, at=3):
    weights = np.ones(8, np.float32)
    weights[at] = value
    return weights


def targets_with(value, at=5):
    y = fit_inputs("regressor")["y"].copy()
    y[at] = value
    return y


# (estimators, changed fit argument, message after "ClassName::fit: ")
INPUT_FAULTS = [
    pytest.param("both", {"sample_weight": weights_with(-1.0)},
                 "sample_weight must be finite and non-negative; sample 3 has -1", id="negative-weight"),
    pytest.param("both", {"sample_weight": np.full(8, -1.0, np.float32)},
                 "sample_weight must be finite and non-negative; sample 0 has -1", id="all-weights-negative"),
    pytest.param("both", {"sample_weight": weights_with(np.nan)},
                 "sample_weight must be finite and non-negative; sample 3 has nan", id="nan-weight"),
    pytest.param("both", {"sample_weight": weights_with(np.inf, at=7)},
                 "sample_weight must be finite and non-negative; sample 7 has inf", id="infinite-weight"),
    pytest.param("both", {"sample_weight": weights_with(-np.inf, at=0)},
                 "sample_weight must be finite and non-negative; sample 0 has -inf", id="minus-infinite-weight"),
    pytest.param("both", {"features": [{"type": "continuous", "indices": [0, 99]}]},
                 "features[0] lists column 99 but X has 2 columns", id="second-index-beyond-X"),
    pytest.param("both", {"features": [{"type": "continuous", "indices": [1]},
                                       {"type": "categorical", "indices": [0, 1, 2]}]},
                 "features[1] lists column 2 but X has 2 columns", id="category-column-beyond-X"),
    pytest.param("regressor", {"y": targets_with(np.nan)}, "y must be finite; sample 5 has nan", id="nan-target"),
    pytest.param("regressor", {"y": targets_with(np.inf, at=0)}, "y must be finite; sample 0 has inf",
                 id="infinite-target"),
    pytest.param("regressor", {"y": np.column_stack([targets_with(1.0), targets_with(-np.inf, at=2)])},
                 "y must be finite; sample 2 (output 1) has -inf", id="infinite-target-of-a-second-output"),
]


@pytest.mark.parametrize("criterion", ["default", "absolute_error"])
@pytest.mark.parametrize("kinds, changed, message", INPUT_FAULTS)
def test_unusable_inputs_raise_value_error_before_the_model_changes(kinds, changed, message, criterion):
    for kind in ["classifier", "regressor"] if kinds == "both" else [kinds]:
        if criterion == "absolute_error" and kind == "classifier":
            continue
        estimator = make(kind) if criterion == "default" else make(kind, criterion=criterion)
        estimator.fit(**fit_inputs(kind))
        before = estimator.tree_export()
        name = type(estimator).__name__
        with raises_exactly(ValueError, f"{name}::fit: {message}"):
            estimator.fit(**{**fit_inputs(kind), **changed})
        assert estimator.is_fitted
        assert estimator.tree_export() == before


def misaligned(array):
    """A writeable, C-ordered copy of `array` whose buffer starts one byte off its dtype's alignment."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = np.ndarray(array.shape, array.dtype, buffer=raw, offset=1)
    view[...] = array
    assert view.flags.c_contiguous and view.flags.writeable and not view.flags.aligned
    return view


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_misaligned_arrays_are_copied_and_give_the_same_model(kind):
    inputs = fit_inputs(kind)
    reference = make(kind)
    reference.fit(**inputs)
    estimator = make(kind)
    estimator.fit(misaligned(inputs["X"]), misaligned(inputs["y"]), misaligned(inputs["sample_weight"]),
                  inputs["features"])
    assert estimator.tree_export() == reference.tree_export()
    np.testing.assert_array_equal(estimator.predict(misaligned(inputs["X"])), reference.predict(inputs["X"]))
    # A read-only misaligned array is copied too, and the copy is writeable: accepted. A read-only
    # array used in place keeps its documented refusal.
    np.testing.assert_array_equal(estimator.predict(read_only(misaligned(inputs["X"]))),
                                  reference.predict(inputs["X"]))
    with raises_exactly(ValueError, "array is not writeable"):
        estimator.predict(read_only(inputs["X"].copy()))


def spread_weights(seed, n):
    """Weights spanning twelve orders of magnitude, from 1e-3 to 1e9."""
    return (10.0 ** np.random.default_rng(seed).uniform(-3, 9, n)).astype(np.float32)


def test_class_counts_and_probabilities_are_never_negative_with_weights_of_very_different_sizes():
    for seed in range(50):
        rng = np.random.default_rng(seed)
        X = rng.random((30, 1), dtype=np.float32)
        y = rng.integers(0, 2, 30).astype(np.uint32)
        estimator = ClassificationQuorvexTree(num_classes=2)
        estimator.fit(X, y, spread_weights(seed, 30), continuous(0))
        counts = [count for node in estimator.tree_export()["nodes"] for output in node["class_counts"]
                  for count in output]
        assert min(counts) >= 0, f"seed {seed}"
        assert estimator.predict_proba(X).min() >= 0, f"seed {seed}"


@pytest.mark.parametrize("backend", ["merge", "sort", "bst"])
def test_every_absolute_error_backend_fits_weights_of_very_different_sizes(backend, monkeypatch):
    monkeypatch.setenv("QVXLEARN_MAE_BACKEND", backend)
    monkeypatch.setenv("QVXLEARN_MAE_CD", "1")
    for seed in range(20):
        rng = np.random.default_rng(seed)
        X = rng.random((40, 2), dtype=np.float32)
        y = (5 + rng.integers(0, 4, 40)).astype(np.float32)  # few distinct targets share tree nodes
        estimator = RegressionQuorvexTree("absolute_error", num_partitions=3)
        estimator.fit(X, y, spread_weights(seed, 40), continuous(0, 1))
        assert np.all((estimator.predict(X) >= 5) & (estimator.predict(X) <= 8)), f"seed {seed}"


def test_export_sample_counts_of_huge_weights_are_exact_rounded_totals():
    inputs = fit_inputs("classifier")
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(**{**inputs, "sample_weight": np.full(8, 1e30, np.float32)})
    for node in estimator.tree_export()["nodes"]:
        assert node["n_samples"] == int(round(sum(node["class_counts"][0])))
    assert estimator.tree_export()["nodes"][0]["n_samples"] > 2**64
