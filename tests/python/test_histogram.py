"""The engine's histogram mode (max_bins): continuous columns quantised once into quantile bins before the fit, cuts
on bin edges. Off by default (every fingerprint holds with max_bins=None); a histogram fit routes raw X as it routed
its quantised training data; max_bins is checked, echoed by get_params and saved with a histogram fit's state."""
import pickle

import numpy as np
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, _engine
from test_fingerprint import EXPECTED, cases, fit

ENGINE_CASES = [(name, args[1:]) for name, args in cases() if args[0]]


def test_every_fingerprint_holds_with_max_bins_none():
    mismatched = [name for name, (criterion, kind, settings) in ENGINE_CASES
                  if fit(True, criterion, kind, dict(settings, max_bins=None)) != EXPECTED[name]]
    assert mismatched == []


def edges_of(column, max_bins):
    """The bin edges the fit uses, computed independently: distinct values, or the values at ranks
    ceil(n k / max_bins) - 1 of the sorted finite values."""
    values = np.sort(column[np.isfinite(column)])
    distinct = np.unique(values)
    if distinct.size <= max_bins:
        return distinct
    n = values.size
    ranks = [-(-n * k // max_bins) - 1 for k in range(1, max_bins + 1)]
    return np.unique(values[ranks])


def quantised(X, max_bins):
    """Each finite value replaced by the smallest edge at or above it."""
    out = X.copy()
    for j in range(X.shape[1]):
        edges = edges_of(X[:, j], max_bins)
        finite = np.isfinite(X[:, j])
        out[finite, j] = edges[np.searchsorted(edges, X[finite, j], side="left")]
    return out


def problem(classification, n=3000, seed=4, distinct=None):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)).astype(np.float32)
    if distinct is not None:
        X = np.round(X * distinct / 6).astype(np.float32)  # about `distinct` values per column
    X[rng.random(X.shape) < 0.02] = np.nan
    x = np.nan_to_num(X)
    signal = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.2 * rng.normal(size=n)
    features = [{"type": "continuous", "indices": [j]} for j in range(4)]
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    if classification:
        return X, np.digitize(signal, [-0.5, 0.5]).astype(np.uint32), weights, features
    return X, signal.astype(np.float32), weights, features


def make(criterion, **settings):
    if criterion in ("gini", "entropy"):
        return _engine.Classifier(criterion=criterion, num_classes=3, **settings)
    return _engine.Regressor(criterion=criterion, **settings)


def thresholds(model):
    return [(node["feature"], t) for node in model.tree_export()["nodes"] if not node["is_leaf"]
            for t in node["thresholds"] if np.isfinite(t)]


@pytest.mark.parametrize("criterion, max_bins, settings", [
    ("gini", 16, {"outer_max_depth": 4}),
    ("entropy", 255, {"inner_max_leaf_nodes": 8, "num_partitions": 3}),
    ("squared_error", 7, {"outer_max_depth": 4}),
    ("absolute_error", 32, {"outer_max_depth": 3, "inner_max_leaf_nodes": 6}),
])
def test_cuts_lie_on_bin_edges_and_raw_x_routes_as_quantised_x(criterion, max_bins, settings):
    X, y, weights, features = problem(criterion in ("gini", "entropy"))
    model = make(criterion, max_bins=max_bins, **settings)
    model.fit(X, y, weights, features=features)
    cuts = thresholds(model)
    assert cuts
    for feature, t in cuts:
        assert np.float32(t) in edges_of(X[:, feature], max_bins)
    Xq = quantised(X, max_bins)
    np.testing.assert_array_equal(model.apply(X), model.apply(Xq))
    np.testing.assert_array_equal(model.predict(X), model.predict(Xq))
    # The same tree as an exact fit on the quantised data, up to where the cuts sit between two edges
    # and, with fractional weights, the rounding of sums formed per bin rather than per sample.
    exact = make(criterion, **settings)
    exact.fit(Xq, y, weights, features=features)
    np.testing.assert_array_equal(model.apply(Xq), exact.apply(Xq))
    np.testing.assert_allclose(model.predict(X), exact.predict(Xq), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("criterion", ["gini", "squared_error"])
def test_few_distinct_values_give_the_exact_tree_with_cuts_on_the_lower_value(criterion):
    X, y, weights, features = problem(criterion == "gini", distinct=40)
    exact, binned = make(criterion, outer_max_depth=5), make(criterion, outer_max_depth=5, max_bins=255)
    exact.fit(X, y, weights, features=features)
    binned.fit(X, y, weights, features=features)
    np.testing.assert_array_equal(binned.apply(X), exact.apply(X))
    np.testing.assert_allclose(binned.predict(X), exact.predict(X), rtol=1e-12, atol=1e-12)  # sums per bin
    # Exact cuts are midpoints between neighbouring values of a node; histogram cuts the lower of the two.
    exact_cuts, binned_cuts = thresholds(exact), thresholds(binned)
    assert len(exact_cuts) == len(binned_cuts) > 0
    for (feature, mid), (same_feature, edge) in zip(exact_cuts, binned_cuts):
        assert feature == same_feature and edge < mid and np.float32(edge) in X[:, feature]


def test_max_bins_is_echoed_and_saved_only_when_set():
    X, y, weights, features = problem(True, n=800)
    exact, binned = make("gini"), make("gini", max_bins=8)
    for model in (exact, binned):
        model.fit(X, y, weights, features=features)
    assert exact.get_params()["max_bins"] is None and binned.get_params()["max_bins"] == 8
    assert "max_bins" not in exact.__getstate__()["settings"]
    assert binned.__getstate__()["settings"]["max_bins"] == 8
    restored = pickle.loads(pickle.dumps(binned))
    assert restored.get_params()["max_bins"] == 8
    np.testing.assert_array_equal(restored.predict(X), binned.predict(X))
    refitted = make("gini", max_bins=8)
    refitted.fit(X, y, weights, features=features)
    assert pickle.dumps(refitted.__getstate__()) == pickle.dumps(binned.__getstate__())


@pytest.mark.parametrize("value, error", [
    (1, ValueError), (256, ValueError), (0, ValueError), (-3, ValueError), (2**70, ValueError),
    (True, TypeError), (8.0, TypeError), ("8", TypeError),
])
def test_bad_max_bins_is_refused_by_name(value, error):
    with pytest.raises(error, match="max_bins"):
        make("gini", max_bins=value)
    with pytest.raises((ValueError, TypeError), match="max_bins"):
        QuorvexTreeClassifier(max_bins=value).fit(np.zeros((4, 1)), [0, 1, 0, 1])


def test_max_bins_refuses_pairs():
    with pytest.raises(ValueError, match="max_bins"):
        make("squared_error", max_bins=64, pairwise_candidates=2)


def test_package_estimators_pass_max_bins_through():
    X, y, weights, features = problem(False, n=2000)
    X = np.nan_to_num(X)
    for max_bins in (None, 12):
        model = QuorvexTreeRegressor(max_depth=3, max_bins=max_bins, random_state=0).fit(X, y)
        assert model.get_params()["max_bins"] == max_bins
        np.testing.assert_array_equal(model.predict(X), model.predict(quantised(X, max_bins) if max_bins else X))
    labels = (X[:, 0] > 0).astype(int)
    exact = QuorvexTreeClassifier(max_depth=3, random_state=0).fit(X, labels)
    binned = QuorvexTreeClassifier(max_depth=3, random_state=0, max_bins=64).fit(X, labels)
    assert np.mean(binned.predict(X) == labels) >= np.mean(exact.predict(X) == labels) - 0.02


def integer_problem(classification, n=3000, seed=11, distinct=None):
    """Unit weights and integer targets: every sum a histogram scan forms is exact."""
    X, y, _, features = problem(classification, n, seed, distinct)
    if not classification:
        y = np.round(3 * y).astype(np.float32)
    return X, y, np.ones(n, np.float32), features


def without_thresholds(export):
    return [{key: value for key, value in node.items() if key != "thresholds"} for node in export["nodes"]]


@pytest.mark.parametrize("criterion, max_bins, distinct, settings", [
    ("gini", 255, None, {"outer_max_depth": 4}),
    ("gini", 16, 30, {"inner_min_leaf_size": 40, "outer_max_depth": 3}),
    ("entropy", 64, None, {"inner_max_leaf_nodes": 6, "num_partitions": 3, "outer_max_leaf_nodes": 7}),
    ("entropy", 7, None, {"inner_max_depth": 2, "outer_min_leaf_size": 60, "n_jobs": 2}),
    ("squared_error", 255, 30, {"outer_max_depth": 4, "inner_max_leaf_nodes": 20}),
    ("squared_error", 32, None, {"inner_min_leaf_size": 25, "outer_max_depth": 3, "n_jobs": 2}),
])
def test_histogram_scan_grows_the_tree_of_an_exact_fit_on_the_quantised_data(criterion, max_bins, distinct, settings):
    # The scan steps from bin to bin instead of sample to sample; with exact sums it must make the
    # same cuts with the same statistics (NaN bins, ties, minimum leaf sizes and leaf budgets
    # included), a split node's largest child taking its bin sums as its parent's less its
    # siblings'. Only the cut positions differ: on the lower edge instead of between two edges.
    X, y, weights, features = integer_problem(criterion in ("gini", "entropy"), distinct=distinct)
    binned = make(criterion, max_bins=max_bins, **settings)
    binned.fit(X, y, weights, features=features)
    Xq = quantised(X, max_bins)
    exact = make(criterion, **settings)
    exact.fit(Xq, y, weights, features=features)
    assert binned.tree_export()["num_nodes"] > 3
    assert without_thresholds(binned.tree_export()) == without_thresholds(exact.tree_export())
    np.testing.assert_array_equal(binned.apply(X), exact.apply(Xq))
    np.testing.assert_array_equal(binned.predict(X), exact.predict(Xq))


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_histogram_fits_give_the_same_state_for_every_thread_count(criterion):
    # Fractional weights: the per-bin sums round as they will, but the same way on every thread.
    X, y, weights, features = problem(criterion in ("gini", "entropy"), n=2500, seed=8)
    states = []
    for n_jobs in (1, 2, -1):
        model = make(criterion, max_bins=32, outer_max_depth=4, inner_max_leaf_nodes=12, n_jobs=n_jobs)
        model.fit(X, y, weights, features=features)
        states.append(pickle.dumps(model.__getstate__()))  # n_jobs is not saved
    assert states[0] == states[1] == states[2]
