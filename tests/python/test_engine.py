"""The engine module quorvex_trees._engine: with default settings it grows QuorvexTrees' trees bit for bit;
its options (weighted leaf priority, absolute-error refinement and backend, zero weights as absent samples),
apply, get_params, input conversion, the progress report, and living beside QuorvexTrees in one interpreter."""
import math
import shutil
import subprocess
import time

import numpy as np
import pytest

import QuorvexTrees
from quorvex_trees import _engine
from conftest import as_list, continuous, raises_exactly, run_python

CLASSIFICATION = ["gini", "entropy"]
REGRESSION = ["squared_error", "absolute_error"]


# ---------------------------------------------------------------- helpers


def first_difference(a, b, path="export"):
    """Where two nested exports differ, or None. Floats must be bit-identical (NaN equal to NaN)."""
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)} != {list(b)}"
        for key in a:
            found = first_difference(a[key], b[key], f"{path}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, f"{path}[{i}]")
            if found:
                return found
        return None
    if type(a) is not type(b):
        return f"{path}: {a!r} ({type(a).__name__}) != {b!r} ({type(b).__name__})"
    if isinstance(a, float) and (a == b or (math.isnan(a) and math.isnan(b))):
        return None
    return None if a == b else f"{path}: {a!r} != {b!r}"


def assert_same_model(first, second, X):
    """Same tree export and bit-identical predictions (and probabilities for classifiers)."""
    difference = first_difference(first.tree_export(), second.tree_export())
    assert difference is None, difference
    np.testing.assert_array_equal(first.predict(X), second.predict(X))
    if hasattr(first, "predict_proba"):
        a, b = first.predict_proba(X), second.predict_proba(X)
        for x, y in zip(as_list(a), as_list(b)):
            np.testing.assert_array_equal(x, y)


def engine_class(criterion):
    return _engine.Classifier if criterion in CLASSIFICATION else _engine.Regressor


def module_class(criterion):
    return QuorvexTrees.ClassificationQuorvexTree if criterion in CLASSIFICATION else QuorvexTrees.RegressionQuorvexTree


def problem(kind, criterion, seed, n_outputs=1, n=180, no_colour=True):
    """Seeded data whose signal lives in the features of `kind`: continuous columns (with NaNs), two
    one-hot categorical features (some samples without a colour), or both where the target is an
    interaction only a pair node captures."""
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n, 3))
    numeric[rng.random(numeric.shape) < 0.04] = np.nan
    colour = rng.integers(0, 4, n)
    shape = rng.integers(0, 3, n)
    one_hot = np.hstack([np.eye(4)[colour], np.eye(3)[shape]])
    if no_colour:
        one_hot[rng.random(n) < 0.05, :4] = 0
    X = np.hstack([numeric, one_hot]).astype(np.float32)
    categorical = [{"type": "categorical", "indices": [3, 4, 5, 6]}, {"type": "categorical", "indices": [7, 8, 9]}]
    x0, x1 = np.nan_to_num(numeric[:, 0]), np.nan_to_num(numeric[:, 1])
    if kind == "continuous":
        features, signals = continuous(0, 1, 2), [x0 + 0.5 * x1, x1 - x0]
    elif kind == "categorical":
        in_colours, is_shape = np.isin(colour, [1, 3]).astype(float), (shape == 2).astype(float)
        features, signals = categorical, [in_colours + 0.7 * is_shape, (colour == 0) - 0.5 * (shape == 1)]
    else:  # pair: an interaction of a continuous and a categorical feature
        features = continuous(0, 1) + categorical[:1]
        signals = [np.where(np.isin(colour, [1, 3]), x0, -x0), np.where(colour == 2, x1, -x1)]
    signals = np.column_stack(signals[:n_outputs]) + 0.3 * rng.normal(size=(n, n_outputs))
    if criterion in CLASSIFICATION:
        y = np.column_stack([np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])) for s in signals.T]).astype(np.uint32)
    else:
        y = signals.astype(np.float32)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    return X, (y[:, 0] if n_outputs == 1 else y), weights, features


def fit_module(criterion, X, y, weights, features, **settings):
    model = module_class(criterion)(criterion=criterion, **settings)
    model.fit(X, y, weights, features)
    return model


def fit_engine(criterion, X, y, weights, features, **settings):
    model = engine_class(criterion)(criterion=criterion, **settings)
    model.fit(X, y, weights, features=features)
    return model


# ---------------------------------------------------------------- default settings = QuorvexTrees

EQUALITY_SETTINGS = [
    {},
    {"num_partitions": 3, "inner_max_leaf_nodes": 6},
    {"outer_max_leaf_nodes": 7, "max_features": "sqrt", "random_state": 5},
    {"outer_max_depth": 3, "coordinate_descent_smart_init": False, "outer_min_leaf_size": 4},
]


@pytest.mark.parametrize("settings", EQUALITY_SETTINGS, ids=lambda s: ",".join(s) or "defaults")
@pytest.mark.parametrize("kind", ["continuous", "categorical", "pair"])
@pytest.mark.parametrize("criterion", CLASSIFICATION + REGRESSION)
def test_default_engine_grows_the_module_tree(monkeypatch, criterion, kind, settings):
    for name in ("QVXLEARN_MAE_CD", "QVXLEARN_MAE_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    settings = dict(settings)
    if criterion in CLASSIFICATION:
        settings["num_classes"] = 3
    if kind == "pair":
        settings["pairwise_candidates"] = 2
    seed = 40 + (CLASSIFICATION + REGRESSION).index(criterion)
    X, y, weights, features = problem(kind, criterion, seed)
    module = fit_module(criterion, X, y, weights, features, **settings)
    engine = fit_engine(criterion, X, y, weights, features, **settings)
    assert module.num_nodes > 3
    if kind == "pair" and "max_features" not in settings:
        assert module.has_pair_nodes
    assert_same_model(module, engine, X)
    assert engine.tree_export()["criterion"] == criterion


@pytest.mark.parametrize("criterion", CLASSIFICATION + REGRESSION)
def test_default_engine_grows_the_module_tree_with_several_outputs(criterion):
    X, y, weights, features = problem("pair", criterion, seed=3, n_outputs=2)
    settings = {"num_classes": [3, 3]} if criterion in CLASSIFICATION else {}
    settings["pairwise_candidates"] = 1
    module = fit_module(criterion, X, y, weights, features, **settings)
    engine = fit_engine(criterion, X, y, weights, features, **settings)
    assert module.n_outputs == engine.n_outputs == 2
    assert_same_model(module, engine, X)


@pytest.mark.parametrize("refine, backend", [(None, None), ("1", None), ("1", "sort"), ("yes", "bst"), (None, "Sort")])
def test_absolute_error_options_match_the_module_environment_switches(monkeypatch, refine, backend):
    for name, value in (("QVXLEARN_MAE_CD", refine), ("QVXLEARN_MAE_BACKEND", backend)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    X, y, weights, features = problem("continuous", "absolute_error", seed=11)
    settings = {"num_partitions": 3, "inner_max_leaf_nodes": 8}
    module = fit_module("absolute_error", X, y, weights, features, **settings)
    engine = fit_engine("absolute_error", X, y, weights, features, mae_refine=refine is not None,
                        mae_backend=(backend or "merge").lower(), **settings)
    assert_same_model(module, engine, X)


def test_engine_ignores_the_environment_switches(monkeypatch):
    X, y, weights, features = problem("continuous", "absolute_error", seed=11)
    settings = {"num_partitions": 3, "inner_max_leaf_nodes": 8}
    monkeypatch.delenv("QVXLEARN_MAE_CD", raising=False)
    unrefined = fit_engine("absolute_error", X, y, weights, features, **settings)
    refined = fit_engine("absolute_error", X, y, weights, features, mae_refine=True, **settings)
    assert first_difference(unrefined.tree_export(), refined.tree_export()) is not None
    monkeypatch.setenv("QVXLEARN_MAE_CD", "1")
    assert_same_model(fit_engine("absolute_error", X, y, weights, features, **settings), unrefined, X)


# ---------------------------------------------------------------- leaf priority


def test_weighted_leaf_priority_grows_a_32_leaf_digits_tree_as_accurate_as_cart():
    datasets = pytest.importorskip("sklearn.datasets")
    tree = pytest.importorskip("sklearn.tree")
    X, y = datasets.load_digits(return_X_y=True)
    X, y = X.astype(np.float32), y.astype(np.uint32)
    features = continuous(*range(X.shape[1]))
    cart = tree.DecisionTreeClassifier(max_leaf_nodes=32, random_state=0).fit(X, y)
    cart_accuracy = np.mean(cart.predict(X) == y)

    accuracy = {}
    for priority in ("gain", "weighted_gain"):
        model = _engine.Classifier(num_classes=10, outer_max_leaf_nodes=32, leaf_priority=priority)
        model.fit(X, y, features=features)
        assert model.num_leaves == 32
        accuracy[priority] = np.mean(model.predict(X) == y)
    # The decrease alone splits 10-sample nodes while large impure ones wait.
    assert accuracy["gain"] < cart_accuracy - 0.25
    assert accuracy["weighted_gain"] > cart_accuracy - 0.03


@pytest.mark.parametrize("criterion", ["gini", "squared_error"])
def test_leaf_priority_only_matters_under_a_leaf_budget(criterion):
    X, y, weights, features = problem("continuous", criterion, seed=2)
    settings = {"num_classes": 3} if criterion in CLASSIFICATION else {}
    gain = fit_engine(criterion, X, y, weights, features, outer_max_depth=4, **settings)
    weighted = fit_engine(criterion, X, y, weights, features, outer_max_depth=4, leaf_priority="weighted_gain",
                          **settings)
    assert_same_model(gain, weighted, X)


# ---------------------------------------------------------------- zero weights as absent samples


def with_zero_weight_rows(X, y, weights, seed):
    """The data with extra rows of weight 0 interleaved: duplicates of real rows with other targets and
    values beyond the range of every column."""
    rng = np.random.default_rng(seed)
    n = len(X)
    extra = X[rng.integers(0, n, 40)].copy()
    extra[:10, :3] = 50.0
    extra_y = y[rng.integers(0, n, 40)]
    positions = np.sort(rng.choice(n + 40, 40, replace=False))
    keep = np.setdiff1d(np.arange(n + 40), positions)
    full_X = np.empty((n + 40, X.shape[1]), np.float32)
    full_y = np.empty((n + 40,) + y.shape[1:], y.dtype)
    full_w = np.zeros(n + 40, np.float32)
    full_X[keep], full_y[keep], full_w[keep] = X, y, weights
    full_X[positions], full_y[positions] = extra, extra_y
    return full_X, full_y, full_w


@pytest.mark.parametrize("kind", ["continuous", "pair"])
@pytest.mark.parametrize("criterion", CLASSIFICATION + REGRESSION)
def test_zero_weight_samples_are_absent_when_asked(criterion, kind):
    X, y, weights, features = problem(kind, criterion, seed=17)
    full_X, full_y, full_w = with_zero_weight_rows(X, y, weights, seed=4)
    settings = {"num_classes": 3} if criterion in CLASSIFICATION else {}
    settings.update(num_partitions=3, outer_min_leaf_size=3, pairwise_candidates=2 if kind == "pair" else 0)

    without_rows = fit_engine(criterion, X, y, weights, features, zero_weight_absent=True, **settings)
    absent = fit_engine(criterion, full_X, full_y, full_w, features, zero_weight_absent=True, **settings)
    assert_same_model(without_rows, absent, full_X)
    # By default the rows still move bin boundaries and count towards leaf sizes.
    present = fit_engine(criterion, full_X, full_y, full_w, features, **settings)
    assert first_difference(without_rows.tree_export(), present.tree_export()) is not None


@pytest.mark.parametrize("criterion", CLASSIFICATION + REGRESSION)
def test_all_weights_zero_and_absent_gives_a_single_leaf(criterion):
    X, y, _, features = problem("continuous", criterion, seed=1, n=20)
    settings = {"num_classes": 3} if criterion in CLASSIFICATION else {}
    model = fit_engine(criterion, X, y, np.zeros(20, np.float32), features, zero_weight_absent=True, **settings)
    assert (model.num_nodes, model.num_leaves) == (1, 1)
    assert model.tree_export()["nodes"][0]["n_samples"] == 0
    assert np.all(model.apply(X) == 0)


# ---------------------------------------------------------------- apply, get_params, inputs


@pytest.mark.parametrize("criterion", ["entropy", "absolute_error"])
def test_apply_gives_the_leaf_each_sample_reaches(criterion):
    # Without samples lacking a category: at training those stay in the rest bin, at prediction they
    # take the missing-category bin, so they would not return to the leaves that counted them.
    X, y, weights, features = problem("pair", criterion, seed=8, no_colour=False)
    settings = {"num_classes": 3} if criterion in CLASSIFICATION else {}
    model = fit_engine(criterion, X, y, weights, features, num_partitions=3, pairwise_candidates=2, **settings)
    leaves = model.apply(X)
    assert leaves.dtype == np.int64 and leaves.shape == (len(X),)
    nodes = model.tree_export()["nodes"]
    assert model.has_pair_nodes and all(nodes[leaf]["is_leaf"] for leaf in leaves)
    if criterion == "absolute_error":
        counts = np.bincount(leaves, minlength=len(nodes))
        np.testing.assert_array_equal(counts[[node["id"] for node in nodes if node["is_leaf"]]],
                                      [node["n_samples"] for node in nodes if node["is_leaf"]])
        np.testing.assert_array_equal([nodes[leaf]["value"] for leaf in leaves], model.predict(X))
    else:
        np.testing.assert_array_equal([np.argmax(nodes[leaf]["class_counts"][0]) for leaf in leaves], model.predict(X))


def test_constructor_arguments_are_keyword_only_and_get_params_returns_them_as_given():
    with pytest.raises(TypeError):
        _engine.Classifier("gini", 3)
    with pytest.raises(TypeError):
        _engine.Regressor("squared_error")
    with pytest.raises(TypeError):
        _engine.Classifier()  # num_classes is required
    classes = (2, 4)
    params = _engine.Classifier(criterion=" Gini ", num_classes=classes, max_features=0.5, leaf_priority="weighted_gain",
                                zero_weight_absent=True).get_params()
    assert params["criterion"] == " Gini " and params["num_classes"] is classes and params["max_features"] == 0.5
    assert (params["leaf_priority"], params["zero_weight_absent"], params["mae_backend"]) == ("weighted_gain", True,
                                                                                             "merge")
    assert list(params) == [
        "criterion", "num_classes", "num_partitions", "outer_min_leaf_size", "outer_min_gain_split", "outer_max_depth",
        "outer_max_leaf_nodes", "inner_min_leaf_size", "inner_min_gain_split", "inner_max_depth",
        "inner_max_leaf_nodes", "coordinate_descent_max_iters", "coordinate_descent_patience",
        "coordinate_descent_smart_init", "random_state", "max_features", "pairwise_candidates", "pairwise_penalty",
        "leaf_priority", "mae_refine", "mae_backend", "zero_weight_absent", "n_jobs", "max_bins",
        "leaf_smoothing", "inner_min_bin_fraction", "inner_small_node_fraction", "sandwich_penalty",
        "missing_value_split", "zero_gain_splits",
        "min_samples_split", "min_weight_fraction_leaf", "min_impurity_decrease"]
    regressor = _engine.Regressor(num_partitions=3, mae_refine=True, mae_backend="bst")
    assert "num_classes" not in regressor.get_params()
    assert _engine.Regressor(**regressor.get_params()).get_params() == regressor.get_params()


@pytest.mark.parametrize("make, exception, message", [
    (lambda: _engine.Classifier(num_classes=2, leaf_priority="depth"), ValueError,
     "leaf_priority must be 'gain' or 'weighted_gain'; got 'depth'"),
    (lambda: _engine.Regressor(mae_backend="tree"), ValueError, "mae_backend must be 'merge', 'sort' or 'bst'; got 'tree'"),
    (lambda: _engine.Regressor(criterion="gini"), ValueError,
     "criterion must be 'squared_error', 'mse', 'absolute_error', 'mae', or 'poisson'; got 'gini'"),
    (lambda: _engine.Regressor(criterion="poisson", pairwise_candidates=1), ValueError,
     "criterion 'poisson' does not combine with pairwise_candidates > 0; set one of them"),
    (lambda: _engine.Regressor(min_weight_fraction_leaf=0.6), ValueError,
     "min_weight_fraction_leaf must be a float in [0, 0.5]; got 0.6"),
    (lambda: _engine.Classifier(num_classes=2, min_impurity_decrease=-1.0), ValueError,
     "min_impurity_decrease must be a finite float >= 0; got -1.0"),
    (lambda: _engine.Classifier(num_classes=[2, 1]), ValueError,
     "ClassificationQuorvexTree: each output must have >= 2 classes"),
    (lambda: _engine.Regressor(max_features=True), ValueError, "max_features cannot be bool"),
    (lambda: _engine.Classifier(num_classes=2, leaf_smoothing=-1.0), ValueError,
     "leaf_smoothing must be a finite float >= 0; got -1.0"),
    (lambda: _engine.Classifier(num_classes=2, leaf_smoothing=float("nan")), ValueError,
     "leaf_smoothing must be a finite float >= 0; got nan"),
])
def test_constructor_errors_name_the_argument(make, exception, message):
    with raises_exactly(exception, message):
        make()


def test_inputs_of_any_dtype_layout_or_writeability_are_accepted(regression_data):
    X, y, features = regression_data
    weights = np.linspace(0.5, 1.5, len(X)).astype(np.float32)
    reference = _engine.Regressor()
    reference.fit(X, y, weights, features=features)

    frozen_X, frozen_y, frozen_w = X.copy(), y.copy(), weights.copy()
    for array in (frozen_X, frozen_y, frozen_w):
        array.flags.writeable = False
    variants = [
        (frozen_X, frozen_y, frozen_w),
        (np.asfortranarray(X.astype(np.float64)), y.astype(np.float64), list(weights)),
        (X.tolist(), y.tolist(), weights.astype(np.float64)),
    ]
    for X_in, y_in, w_in in variants:
        model = _engine.Regressor()
        model.fit(X_in, y_in, w_in, features=features)
        assert_same_model(reference, model, X)
        np.testing.assert_array_equal(model.predict(X_in), reference.predict(X))
        np.testing.assert_array_equal(model.apply(X_in), reference.apply(X))


def test_fit_takes_features_by_keyword_only(two_class_data):
    X, y, features = two_class_data
    model = _engine.Classifier(num_classes=2)
    with pytest.raises(TypeError):
        model.fit(X, y, None, features)
    with pytest.raises(TypeError):
        model.fit(X, y)
    model.fit(X, y, features=features)
    assert model.is_fitted and model.num_leaves == 2


def test_unfitted_engine_raises_like_the_module():
    model = _engine.Regressor()
    assert not model.is_fitted and model.num_nodes == 0 and model.leaf_num_samples == []
    X = np.zeros((2, 1), np.float32)
    with raises_exactly(RuntimeError, "RegressionQuorvexTree::predict: model is not fitted"):
        model.predict(X)
    with raises_exactly(RuntimeError, "QuorvexTree::apply: model is not fitted"):
        model.apply(X)
    with raises_exactly(RuntimeError, "tree_export: model is not fitted"):
        model.tree_export()
    bare = _engine.Regressor.__new__(_engine.Regressor)
    with raises_exactly(TypeError, "Regressor object is not initialized: its __init__ was never called"):
        bare.predict(X)


# ---------------------------------------------------------------- progress


LONG_FIT = (
    "rng = np.random.default_rng(0)\n"
    "X = rng.normal(size=(3000, 8)).astype(np.float32)\n"
    "y = (X[:, 0] + rng.normal(size=3000)).astype(np.float32)\n"
    "features = [{'type': 'continuous', 'indices': [j]} for j in range(8)]\n"
    "model = _engine.Regressor(num_partitions=3)\n"
)


def long_fit():
    """A regressor and noisy data it fits in about a second: long enough for reports during growth."""
    scope = {"np": np, "_engine": _engine}
    exec(LONG_FIT, scope)
    return scope["model"], scope["X"], scope["y"], scope["features"]


def test_progress_reports_at_most_five_times_a_second_and_ends_with_the_finished_tree():
    model, X, y, features = long_fit()
    calls = []
    model.fit(X, y, features=features, progress=lambda *args: calls.append((time.monotonic(), *args)))
    assert calls[-1][1:3] == (model.num_nodes, model.num_leaves)
    assert all(isinstance(nodes, int) and isinstance(leaves, int) and isinstance(elapsed, float)
               for _, nodes, leaves, elapsed in calls)
    during_growth = calls[:-1]
    assert all(later[0] - earlier[0] >= 0.2 for earlier, later in zip(during_growth, during_growth[1:]))
    assert [call[1] for call in calls] == sorted(call[1] for call in calls)
    assert [call[3] for call in calls] == sorted(call[3] for call in calls)
    assert all(0 < leaves <= nodes for _, nodes, leaves, _ in calls)


def test_an_exception_of_the_progress_callback_stops_the_fit_and_propagates():
    model, X, y, features = long_fit()

    def progress(nodes, leaves, elapsed):
        raise ZeroDivisionError(f"stop at {nodes} nodes")

    with pytest.raises(ZeroDivisionError, match="stop at"):
        model.fit(X, y, features=features, progress=progress)
    # Stopped during growth: the model is unfitted, like a new one, and can be fitted again.
    assert not model.is_fitted and model.num_nodes == 0
    model.fit(X[:100], y[:100], features=features)
    assert model.is_fitted
    with raises_exactly(TypeError, "progress must be a callable or None"):
        model.fit(X, y, features=features, progress=3)


def test_ctrl_c_interrupts_a_fit():
    script = (
        "import os, signal, threading\n"
        "import numpy as np\n"
        "from quorvex_trees import _engine\n"
        # Ten times the rows: the signal must land inside a fit, not in the loop between two.
        + LONG_FIT.replace("3000", "30000") +
        "threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        "    while True:\n"
        "        model.fit(X, y, features=features)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', model.is_fitted, model.num_nodes)\n"
    )
    result = run_python("-c", script, timeout=60)
    assert result.returncode == 0, result.stderr
    # Raised inside fit, which leaves the model unfitted.
    assert result.stdout.split() == ["interrupted", "False", "0"]


# ---------------------------------------------------------------- two modules, one interpreter


@pytest.mark.parametrize("order", [("QuorvexTrees", "quorvex_trees._engine"), ("quorvex_trees._engine", "QuorvexTrees")])
def test_both_modules_import_and_work_in_one_interpreter_in_either_order(order):
    script = (
        f"import {order[0]}, {order[1]}\n"
        "import numpy as np\n"
        "from quorvex_trees import _engine\n"
        "X = np.array([[0.0], [1.0], [2.0], [3.0]], np.float32); y = np.array([0, 0, 1, 1], np.uint32)\n"
        "features = [{'type': 'continuous', 'indices': [0]}]\n"
        "module = QuorvexTrees.ClassificationQuorvexTree(num_classes=2); module.fit(X, y, None, features)\n"
        "engine = _engine.Classifier(num_classes=2); engine.fit(X, y, features=features)\n"
        "assert module.tree_export() == engine.tree_export()\n"
        "print(type(module).__module__, type(engine).__module__)\n"
    )
    result = run_python("-c", script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["QuorvexTrees", "quorvex_trees._engine"]


def test_engine_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _engine.__file__], check=True, capture_output=True,
                             text=True).stdout
    functions = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in "TtWwi"]
    assert functions == ["PyInit__engine"]
