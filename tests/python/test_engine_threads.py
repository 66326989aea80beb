"""The engine's n_jobs: a node's candidates are trained by a pool of threads, and the tree (export, predictions,
pickled state) is the same for every thread count; n_jobs is checked, echoed by get_params and left out of the
saved state; Ctrl-C still stops a threaded fit."""
import pickle
import textwrap

import numpy as np
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, _engine
from test_fingerprint import EXPECTED, cases, fit
from test_interrupt import interrupt_mid_fit

ENGINE_CASES = [(name, args[1:]) for name, args in cases() if args[0]]


@pytest.mark.parametrize("n_jobs", [2, 3, -1])
def test_every_fingerprint_holds_for_every_thread_count(n_jobs):
    mismatched = [name for name, (criterion, kind, settings) in ENGINE_CASES
                  if fit(True, criterion, kind, dict(settings, n_jobs=n_jobs)) != EXPECTED[name]]
    assert mismatched == []


def wide_problem(classification, seed=3, n=1500):
    """Twelve features (nine continuous with missing values, three categorical): workers train ahead."""
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n, 9))
    numeric[rng.random(numeric.shape) < 0.03] = np.nan
    codes = rng.integers(0, 4, size=(n, 3))
    X = np.hstack([numeric] + [np.eye(4)[codes[:, k]] for k in range(3)]).astype(np.float32)
    features = [{"type": "continuous", "indices": [c]} for c in range(9)]
    features += [{"type": "categorical", "indices": list(range(9 + 4 * k, 13 + 4 * k))} for k in range(3)]
    x = np.nan_to_num(numeric)
    signal = x[:, 0] - x[:, 1] * x[:, 2] + (codes[:, 0] == 2) + 0.5 * x[:, 3] * (codes[:, 1] > 1)
    signal += 0.3 * rng.normal(size=n)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    if classification:
        return X, np.digitize(signal, np.quantile(signal, [0.25, 0.5, 0.75])).astype(np.uint32), weights, features
    return X, signal.astype(np.float32), weights, features


# continuous_only: no categorical feature, pair or feature sampling, so a node's next sibling is trained ahead.
@pytest.mark.parametrize("criterion, settings", [
    ("gini", {"num_partitions": 3, "inner_max_leaf_nodes": 6, "pairwise_candidates": 3}),
    ("gini", {"num_partitions": 3, "inner_max_leaf_nodes": 6, "outer_max_leaf_nodes": 14, "continuous_only": True}),
    ("entropy", {"num_partitions": 3, "max_bins": 16, "continuous_only": True}),
    ("squared_error", {"max_bins": 32, "outer_max_depth": 5, "continuous_only": True}),
    ("entropy", {"max_features": "sqrt", "random_state": 5, "outer_max_leaf_nodes": 12}),
    ("squared_error", {"num_partitions": 3, "pairwise_candidates": 2, "inner_max_leaf_nodes": 8}),
    ("absolute_error", {"inner_max_leaf_nodes": 5, "pairwise_candidates": 2, "mae_refine": True,
                        "outer_max_depth": 4}),
])
def test_wide_fits_give_the_same_state_for_every_thread_count(criterion, settings):
    classification = criterion in ("gini", "entropy")
    X, y, weights, features = wide_problem(classification)
    settings = dict(settings)
    if settings.pop("continuous_only", False):
        X, features = X[:, :9], features[:9]
    states = {}
    for n_jobs in (1, 2, 3, None):
        arguments = dict(settings, criterion=criterion, n_jobs=n_jobs)
        if classification:
            arguments["num_classes"] = [4]
        model = (_engine.Classifier if classification else _engine.Regressor)(**arguments)
        model.fit(X, y, weights, features=features)
        states[n_jobs] = pickle.dumps(model.__getstate__(), protocol=4)
        assert model.num_leaves > 2
    assert all(state == states[1] for state in states.values())


@pytest.mark.parametrize("n_jobs, error, message", [
    (0, ValueError, "n_jobs must not be 0"),
    (1.5, TypeError, "n_jobs must be an int or None; got float"),
    ("2", TypeError, "n_jobs must be an int or None; got str"),
    (True, TypeError, "n_jobs must be an int or None; got bool"),
])
def test_n_jobs_is_checked_naming_it(n_jobs, error, message):
    with pytest.raises(error, match=message):
        _engine.Regressor(n_jobs=n_jobs)
    with pytest.raises(error, match="n_jobs"):
        QuorvexTreeRegressor(n_jobs=n_jobs).fit(np.eye(4), np.arange(4.0))


@pytest.mark.parametrize("n_jobs", [1, 4, -1, -1000, None, np.int64(2), 2**70])
def test_n_jobs_is_echoed_and_not_saved(n_jobs):
    model = _engine.Classifier(num_classes=[2], n_jobs=n_jobs)
    assert model.get_params()["n_jobs"] is n_jobs
    X, y, _, features = wide_problem(True, n=60)
    model.fit(X, (y > 1).astype(np.uint32), features=features)
    state = model.__getstate__()
    assert "n_jobs" not in state["settings"]
    restored = pickle.loads(pickle.dumps(model))
    assert restored.get_params()["n_jobs"] == 1
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))


@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
def test_the_package_passes_n_jobs_and_grows_the_same_tree(estimator):
    X, y, _, _ = wide_problem(estimator is QuorvexTreeClassifier, n=800)
    exports = [estimator(n_jobs=n_jobs, random_state=0, pairwise_candidates=2).fit(X, y).engine_.tree_export()
               for n_jobs in (1, 2, None)]
    assert exports[1] == exports[0] and exports[2] == exports[0]


CHILD = textwrap.dedent("""
    import numpy as np
    from quorvex_trees import _engine

    rng = np.random.default_rng(0)
    X = rng.random((300_000, 8), dtype=np.float32)
    y = (X[:, 0] + X[:, 1] + 0.3 * rng.random(len(X))).astype(np.float32)
    features = [{"type": "continuous", "indices": [c]} for c in range(X.shape[1])]
    model = _engine.Regressor(n_jobs=2)
    print("fitting", flush=True)
    try:
        model.fit(X, y, features=features)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(model.is_fitted, flush=True)
    model.fit(X[:500], y[:500], features=features)
    print(model.is_fitted, flush=True)
""")


def test_sigint_stops_a_threaded_fit_and_leaves_a_usable_model(tmp_path):
    assert interrupt_mid_fit(CHILD, [], tmp_path) == ("False\n", "True\n")
