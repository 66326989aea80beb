"""scikit-learn's meanings of min_impurity_decrease, min_samples_split, min_weight_fraction_leaf and max_features_,
and models saved before they existed."""
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

from conftest import GrownClassifier, GrownRegressor
from quorvex_trees._params import InvalidParameterError

DATA = pathlib.Path(__file__).parent / "data"

# One column 0..7. The root cuts the zeros off; its right child {10, 10, 10, 14} has variance 3 and its own best
# split ({10, 10, 10} | {14}) removes all of it.
X8 = np.arange(8.0).reshape(-1, 1)
Y8 = np.array([0, 0, 0, 0, 10, 10, 10, 14.0])
# Inner trees of two bins that may cut single samples off: every node makes the one cut worked out here, and the
# parameters under test are the only limit.
SMALL = dict(inner_min_samples_leaf=1, inner_max_leaf_nodes=2, random_state=0)


def variance(y, w):
    mean = np.average(y, weights=w)
    return np.average((y - mean) ** 2, weights=w)


def weighted_decrease(y, w, node, left):
    """scikit-learn's N_t / N * (impurity - N_t_L / N_t * left impurity - N_t_R / N_t * right impurity)."""
    right = node & ~left
    N, Nt, Nl, Nr = w.sum(), w[node].sum(), w[left].sum(), w[right].sum()
    return Nt / N * (variance(y[node], w[node]) - Nl / Nt * variance(y[left], w[left])
                     - Nr / Nt * variance(y[right], w[right]))


@pytest.mark.parametrize("left_weight", [1.0, 3.0])
def test_min_impurity_decrease_weighs_the_decrease_by_the_node_share(left_weight):
    w = np.where(Y8 == 0, left_weight, 1.0)
    node = Y8 > 0
    child = weighted_decrease(Y8, w, node, node & (Y8 == 10))
    # The child's own decrease is 3 whatever the weights; its weighted decrease is 3 * 4 / 8 or 3 * 4 / 16.
    assert child == pytest.approx(3 * 4 / w.sum())
    for value, leaves in [(child * 0.99, 3), (child * 1.01, 2), (2.9, 2), (0.0, 3)]:
        model = GrownRegressor(min_impurity_decrease=value, **SMALL).fit(X8, Y8, sample_weight=w)
        assert model.get_n_leaves() == leaves, value


def test_min_impurity_decrease_of_a_classifier_is_weighted_too():
    # Gini: the right child {1, 1, 1, 0} has impurity 0.375 and splits into pure halves: weighted 0.375 * 4 / 8.
    y = np.array([0, 0, 0, 0, 1, 1, 1, 0])
    for value, leaves in [(0.18, 3), (0.19, 2)]:
        model = GrownClassifier(min_impurity_decrease=value, **SMALL).fit(X8, y)
        assert model.get_n_leaves() == leaves, value


@pytest.mark.parametrize("min_samples_split, leaves", [(2, 3), (4, 3), (5, 2), (0.5, 3), (0.6, 2), (9, 1), (1.0, 2)])
def test_min_samples_split_stops_nodes_of_fewer_samples(min_samples_split, leaves):
    # The root holds 8 samples, its right child 4; a fraction counts ceil(fraction * 8).
    model = GrownRegressor(min_samples_split=min_samples_split, **SMALL).fit(X8, Y8)
    assert model.get_n_leaves() == leaves


def leaf_weights(model, X, w):
    leaves = model.apply(X)
    return np.array([w[leaves == leaf].sum() for leaf in np.unique(leaves)])


@pytest.mark.parametrize("fraction", [0.1, 0.2, 0.3])
@pytest.mark.parametrize("make", [QuorvexTreeRegressor, QuorvexTreeClassifier])
def test_min_weight_fraction_leaf_bounds_every_leaf_by_weight(make, fraction):
    # Heavy samples at one end of the column: leaves of few samples may still be heavy, light leaves of many
    # samples must not exist.
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(300, 2))
    y = (X[:, 0] > 0.5).astype(int) ^ (X[:, 1] > 0.7).astype(int)
    w = np.where(X[:, 0] > 0.9, 20.0, 1.0)
    model = make(min_weight_fraction_leaf=fraction, inner_min_samples_leaf=1, random_state=0)
    model.fit(X, y if make is QuorvexTreeClassifier else y.astype(float), sample_weight=w)
    assert model.get_n_leaves() > 1
    assert leaf_weights(model, X, w).min() >= fraction * w.sum() - 1e-9


def test_min_weight_fraction_leaf_bounds_the_bins_so_another_cut_is_found():
    # {10, 10, 10} | {14} leaves 1/8 of the weight on one side; the inner tree must not make that bin, so the right
    # child takes {10, 10} | {10, 14} instead (both a quarter of the weight).
    model = GrownRegressor(min_weight_fraction_leaf=0.2, **SMALL).fit(X8, Y8)
    np.testing.assert_allclose(model.predict(X8), [0, 0, 0, 0, 10, 10, 12, 12])
    assert GrownRegressor(min_weight_fraction_leaf=0.3, **SMALL).fit(X8, Y8).get_n_leaves() == 2


@pytest.mark.parametrize("max_features, expected", [
    (None, 10), ("sqrt", 3), ("log2", 3), (4, 4), (25, 10), (0.5, 5), (0.05, 1), (1.0, 10)])
def test_max_features_is_the_count_of_candidates_per_node(max_features, expected):
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(40, 10)), rng.integers(0, 2, 40)
    model = GrownClassifier(max_features=max_features, random_state=0).fit(X, y)
    assert model.max_features_ == expected and isinstance(model.max_features_, int)


def test_max_features_counts_a_categorical_column_once_and_survives_saving(tmp_path):
    frame = pd.DataFrame({"a": [0.1, 0.5, 0.9, 0.3] * 5, "b": pd.Categorical(list("xyzw") * 5),
                          "c": np.arange(20.0), "d": np.arange(20.0) % 3})
    model = GrownRegressor(max_features=0.5, random_state=0).fit(frame, np.arange(20.0))
    assert model.max_features_ == 2  # 4 logical features, although "b" is one-hot in the engine
    model.save_model(tmp_path / "m.json")
    assert GrownRegressor().load_model(tmp_path / "m.json").max_features_ == 2


@pytest.mark.parametrize("params, name", [
    ({"min_samples_split": 1}, "min_samples_split"), ({"min_samples_split": 0.0}, "min_samples_split"),
    ({"min_samples_split": 1.5}, "min_samples_split"), ({"min_samples_split": True}, "min_samples_split"),
    ({"min_weight_fraction_leaf": 0.6}, "min_weight_fraction_leaf"),
    ({"min_weight_fraction_leaf": -0.1}, "min_weight_fraction_leaf"),
    ({"min_weight_fraction_leaf": float("nan")}, "min_weight_fraction_leaf")])
@pytest.mark.parametrize("make", [QuorvexTreeRegressor, QuorvexTreeClassifier])
def test_out_of_range_split_parameters_are_refused_by_name(make, params, name):
    with pytest.raises(InvalidParameterError, match=f"^{name} of {make.__name__} must be"):
        make(**params).fit(X8, (Y8 > 5).astype(int))


@pytest.mark.parametrize("make, kind", [(QuorvexTreeClassifier, "classifier"), (QuorvexTreeRegressor, "regressor")])
def test_models_saved_before_these_parameters_load_and_predict_as_before(make, kind):
    # Written by the previous release with min_impurity_decrease > 0 (then the node's own decrease): the file keeps
    # that tree, whatever the parameter means for a new fit.
    expected = json.loads((DATA / "predictions_before_split_rules.json").read_text())
    model = make().load_model(DATA / f"{kind}_before_split_rules.json")
    X = np.array(expected["X"], dtype=float)
    assert model.get_n_leaves() == expected[f"{kind}_leaves"]
    answer = model.predict_proba(X) if kind == "classifier" else model.predict(X)
    np.testing.assert_array_equal(answer, expected["classifier_proba" if kind == "classifier" else "regressor_predict"])
    assert model.min_samples_split == 2 and model.min_weight_fraction_leaf == 0.0


@pytest.mark.parametrize("params", [
    {"min_impurity_decrease": 0.002}, {"min_impurity_decrease": 0.01}, {"min_weight_fraction_leaf": 0.05},
    {"min_samples_split": 40}, {"min_samples_split": 0.2}, {"criterion": "poisson", "max_depth": 3}])
def test_with_two_bin_inner_trees_the_tree_is_scikit_learns(params):
    # Inner trees of one cut and two children per node make the routing tree CART: the same parameters must then
    # grow scikit-learn's tree on weighted data.
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(0)
    X = rng.uniform(size=(300, 1))
    y = rng.poisson(np.exp(2 * X[:, 0])).astype(float) if "criterion" in params else (
        np.sin(6 * X[:, 0]) + rng.normal(scale=0.3, size=300))
    w = rng.uniform(0.2, 3.0, 300)
    mine = GrownRegressor(inner_max_leaf_nodes=2, inner_min_samples_leaf=1, random_state=0, **params)
    theirs = DecisionTreeRegressor(random_state=0, **params)
    mine.fit(X, y, sample_weight=w)
    theirs.fit(X, y, sample_weight=w)
    assert mine.get_n_leaves() == theirs.get_n_leaves()
    np.testing.assert_allclose(mine.predict(X), theirs.predict(X), atol=1e-6)


@pytest.mark.parametrize("routing", ["continuous", "categorical", "pair"])
def test_min_weight_fraction_leaf_bounds_the_bins_of_every_inner_tree(routing):
    # Heavy samples in one corner; inner trees that may cut single samples off would make light bins there.
    rng = np.random.default_rng(4)
    X = pd.DataFrame({"a": rng.uniform(size=400), "b": rng.uniform(size=400)})
    if routing == "categorical":
        X["b"] = pd.Categorical(rng.choice(list("pqrstuvw"), 400))
    y = ((X["a"] > 0.5) ^ (X["b"].isin(list("pqrs")) if routing == "categorical" else X["b"] > 0.5)).astype(int)
    w = np.where(X["a"] > 0.85, 10.0, 1.0)
    fraction = 0.08
    model = GrownClassifier(min_weight_fraction_leaf=fraction, inner_min_samples_leaf=1, inner_max_leaf_nodes=6,
                                  pairwise_candidates=1 if routing == "pair" else 0, random_state=0)
    model.fit(X, y, sample_weight=w)
    splits = [node for node in model.engine_.tree_export()["nodes"] if not node["is_leaf"]]

    def kind(node):
        return node.get("routing_kind") or ("categorical" if node["is_categorical"] else "continuous")

    assert routing in {kind(node) for node in splits}
    for node in splits:
        learned = [weight for weight in node["bin_weights"] if weight > 0]  # an unused missing-value bin weighs 0
        assert min(learned) >= fraction * w.sum() - 1e-6, (node["id"], kind(node), learned)
