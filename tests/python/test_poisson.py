"""criterion="poisson" of QuorvexTreeRegressor: the half Poisson deviance against brute force, no all-zero child,
the targets it refuses, and the module that does not offer it."""
import pickle

import numpy as np
import pandas as pd
import pytest

from QuorvexTrees import RegressionQuorvexTree
from quorvex_trees import QuorvexTreeRegressor

from conftest import GROWN_REGRESSOR

# Inner trees of two bins cutting single samples off if need be: a depth-1 tree then makes the one best cut.
ONE_CUT = dict(GROWN_REGRESSOR, max_depth=1, inner_max_leaf_nodes=2, inner_min_samples_leaf=1, random_state=0)


def deviance(y, w):
    """sum w * (y log(y / mu) - y + mu), mu the weighted mean; +inf for an all-zero side (no such child)."""
    mu = np.average(y, weights=w)
    if mu <= 0:
        return np.inf
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(y > 0, y * np.log(y / mu), 0.0) - y + mu
    return float(np.sum(w * terms))


def squared(y, w):
    return float(np.sum(w * (y - np.average(y, weights=w)) ** 2))


def best_cut(x, y, w, loss):
    order = np.argsort(x)
    scores = [loss(y[order[:i]], w[order[:i]]) + loss(y[order[i:]], w[order[i:]]) for i in range(1, len(x))]
    i = int(np.argmin(scores)) + 1
    return set(order[:i].tolist())


def counts(seed, n=30):
    rng = np.random.default_rng(seed)
    x = rng.permutation(n).astype(float)
    rate = np.where(x < n / 3, 0.3, np.where(x < 2 * n / 3, 4.0, 1.5))
    return x, rng.poisson(rate).astype(float), rng.uniform(0.5, 3.0, n)


@pytest.mark.parametrize("seed", range(6))
def test_the_split_is_the_brute_force_best_poisson_cut(seed):
    x, y, w = counts(seed)
    model = QuorvexTreeRegressor(criterion="poisson", **ONE_CUT).fit(x[:, None], y, sample_weight=w)
    leaves = model.apply(x[:, None])
    left = set(np.flatnonzero(leaves == leaves[np.argmin(x)]).tolist())
    assert left == best_cut(x, y, w, deviance)
    # Each leaf answers its weighted mean.
    for leaf in np.unique(leaves):
        mine = leaves == leaf
        np.testing.assert_allclose(model.predict(x[mine][:1, None]), np.average(y[mine], weights=w[mine]), rtol=1e-6)


def test_poisson_and_squared_error_choose_different_cuts_on_counts():
    # Without this the brute-force comparison above could not tell the two criteria apart.
    differing = [seed for seed in range(6) if best_cut(*counts(seed), deviance) != best_cut(*counts(seed), squared)]
    assert differing
    for seed in differing:
        x, y, w = counts(seed)
        fits = [QuorvexTreeRegressor(criterion=c, **ONE_CUT).fit(x[:, None], y, sample_weight=w).predict(x[:, None])
                for c in ("poisson", "squared_error")]
        assert not np.allclose(*fits)


def test_the_node_impurity_is_the_half_deviance_per_unit_weight():
    x, y, w = counts(1)
    model = QuorvexTreeRegressor(criterion="poisson", **ONE_CUT).fit(x[:, None], y, sample_weight=w)
    root = model.engine_.tree_export()["nodes"][0]
    assert root["impurity"] == pytest.approx(deviance(y, w) / w.sum(), rel=1e-6)


def test_no_split_makes_a_child_whose_targets_are_all_zero():
    # Squared error cuts the six zeros off; Poisson may not, and finds another cut.
    X = np.arange(10.0)[:, None]
    y = np.array([0, 0, 0, 0, 0, 0, 5, 5, 5, 6.0])
    grown = dict(inner_min_samples_leaf=1, random_state=0)
    squared_error = QuorvexTreeRegressor(**grown).fit(X, y)
    assert 0.0 in squared_error.predict(X)
    model = QuorvexTreeRegressor(criterion="poisson", **grown).fit(X, y)
    assert model.get_n_leaves() > 1
    assert model.predict(X).min() > 0


@pytest.mark.parametrize("y, sample_weight, message", [
    ([0, 1, -1, 3], None, r"y must be non-negative for criterion='poisson'; sample 2 has -1"),
    ([0, 0, 0, 0], None, r"y sums to 0 over the samples with positive weight"),
    ([0, 2, 0, 0], [1, 0, 1, 1], r"y sums to 0 over the samples with positive weight"),
    ([[1, 0], [2, 0], [3, 0], [1, 0]], None, r"y \(output 1\) sums to 0"),
])
def test_targets_poisson_cannot_take_are_refused_naming_y(y, sample_weight, message):
    with pytest.raises(ValueError, match=message):
        QuorvexTreeRegressor(criterion="poisson").fit(np.arange(4.0)[:, None], y, sample_weight=sample_weight)


@pytest.mark.parametrize("params, message", [
    ({"pairwise_candidates": 1}, "criterion 'poisson' does not combine with pairwise_candidates"),
    ({"monotonic_cst": [1]}, "monotonic_cst needs criterion='squared_error'"),
])
def test_options_poisson_does_not_take_are_refused(params, message):
    X, y = np.arange(8.0)[:, None], np.arange(8.0)
    with pytest.raises(ValueError, match=message):
        QuorvexTreeRegressor(criterion="poisson", **params).fit(np.hstack([X, X[::-1]]) if "pairwise_candidates"
                                                                in params else X, y)


def test_the_engine_offers_poisson_and_the_module_does_not():
    assert QuorvexTreeRegressor(criterion="poisson").fit(np.arange(6.0)[:, None], np.arange(6.0)).get_n_leaves() >= 1
    with pytest.raises(ValueError, match=r"^criterion must be 'squared_error', 'mse', 'absolute_error', or 'mae'; "
                                         r"got 'poisson'$"):
        RegressionQuorvexTree("poisson")


@pytest.mark.parametrize("max_bins", [None, 16])
def test_poisson_models_with_categories_save_pickle_and_restore(tmp_path, max_bins):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"x": rng.uniform(size=200), "c": pd.Categorical(rng.choice(list("abcd"), 200))})
    rate = np.exp(1.5 * frame["x"].to_numpy()) * np.where(frame["c"].isin(["a", "b"]), 3.0, 0.5)
    y = rng.poisson(rate).astype(float)
    model = QuorvexTreeRegressor(criterion="poisson", max_depth=4, random_state=0, max_bins=max_bins).fit(frame, y)
    assert model.get_n_leaves() > 2 and model.feature_importances_.min() > 0
    model.save_model(tmp_path / "poisson.json")
    for restored in (QuorvexTreeRegressor().load_model(tmp_path / "poisson.json"), pickle.loads(pickle.dumps(model))):
        assert restored.criterion == "poisson"
        np.testing.assert_array_equal(restored.predict(frame), model.predict(frame))


def test_auto_pruning_of_a_poisson_tree_scores_held_out_deviance():
    from quorvex_trees import _pruning

    x, y, w = counts(2, n=60)
    model = QuorvexTreeRegressor(criterion="poisson", random_state=0).fit(x[:, None], y)
    mu = model.predict(x[:, None])
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.where(y > 0, y * np.log(y / mu), 0.0) - y + mu
    data = _pruning.FitData(None, {"criterion": "poisson"}, x[:, None].astype(np.float32), y, None, [], None)
    np.testing.assert_allclose(_pruning._HeldOut(model.engine_, data, np.arange(len(x))).losses(), expected)
    pruned = QuorvexTreeRegressor(criterion="poisson", ccp_alpha="auto", random_state=0).fit(x[:, None], y)
    assert 1 <= pruned.get_n_leaves() <= model.get_n_leaves()
