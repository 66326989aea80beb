"""Limits that scale with the node: a bin minimum as a fraction of the node (no sliver bins), an inner minimum
capped in small nodes (small nodes still split) and a cost per run of bins sandwiched between another child's
bins. Each is shown on a hand-made case where it changes the tree; all three off grow the trees they always did
(the fingerprints hold that), and bad values are refused naming the parameter."""
import math

import numpy as np
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, _engine
from quorvex_trees._params import InvalidParameterError
from conftest import GrownClassifier, GrownRegressor, raises_exactly


def split_nodes(model):
    return [node for node in model.engine_.tree_export()["nodes"] if not node["is_leaf"]]


def learned_bins(node):
    """bin_to_partition and bin_sample_counts of the value bins (the last bin holds missing values)."""
    return node["bin_to_partition"][:-1], node["bin_sample_counts"][:-1]


def sandwiched_runs(partitions):
    runs = 1 + sum(a != b for a, b in zip(partitions, partitions[1:]))
    return runs - len(set(partitions))


def middle_band(n, low, high):
    """x = 0 .. n-1 with class (or target) 1 on [low, high) and 0 elsewhere: the best 3-bin cut sends the middle
    band to a child of its own, away from both neighbours."""
    x = np.arange(n, dtype=float)
    return x[:, None], ((x >= low) & (x < high)).astype(int)


def test_a_sliver_bin_is_refused_once_bins_must_hold_a_share_of_their_node():
    # 7 samples of class 1 in 100: the fixed minimum (5) lets a 7-sample bin be cut out and routed away.
    X, y = middle_band(100, 45, 52)
    sliver = GrownClassifier(random_state=0, max_leaf_nodes=2).fit(X, y)
    partitions, counts = learned_bins(split_nodes(sliver)[0])
    assert min(counts) == 7 and sandwiched_runs(partitions) == 1

    for fraction in (0.1, 0.25):
        model = GrownClassifier(random_state=0, inner_min_bin_fraction=fraction).fit(X, y)
        for node in split_nodes(model):
            smallest = max(5, math.ceil(fraction * node["n_samples"]))
            assert min(learned_bins(node)[1]) >= smallest, (fraction, node["id"])


@pytest.mark.parametrize("fraction, leaves", [(0.0, 1), (0.25, 2), (0.5, 2), (1.0, 1)])
def test_a_node_too_small_for_the_fixed_minimum_splits_under_the_small_node_fraction(fraction, leaves):
    # 8 samples cannot make two bins of the fixed 5; a cap of ceil(fraction * 8) lets them (a cap of 8, fraction
    # 1.0, is no cap below 5).
    X = np.arange(8, dtype=float)[:, None]
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    model = GrownClassifier(random_state=0, inner_small_node_fraction=fraction).fit(X, y)
    assert model.engine_.num_leaves == leaves
    if leaves == 2:
        assert model.score(X, y) == 1.0


def test_the_small_node_fraction_lets_deep_nodes_split_to_the_budget():
    # Deep nodes of a noisy two-class problem are too small for a fixed minimum of 20 bins: the tree stops short
    # of its budget, and reaches it once the minimum scales with the node.
    rng = np.random.default_rng(3)
    X = rng.random((300, 2))
    y = ((X[:, 0] > 0.5) ^ (rng.random(300) < 0.15)).astype(int)
    fixed = GrownClassifier(random_state=0, max_leaf_nodes=40, inner_min_samples_leaf=20).fit(X, y)
    scaled = GrownClassifier(random_state=0, max_leaf_nodes=40, inner_min_samples_leaf=20,
                                   inner_small_node_fraction=0.2).fit(X, y)
    assert fixed.engine_.num_leaves < 40 <= scaled.engine_.num_leaves


@pytest.mark.parametrize("make", [QuorvexTreeClassifier, QuorvexTreeRegressor], ids=["classifier", "regressor"])
@pytest.mark.parametrize("penalty, sandwiched", [(0.0, True), (0.5, True), (1.0, False)])
def test_the_sandwich_penalty_is_a_share_of_the_node_impurity(make, penalty, sandwiched):
    # 20 of 100 in the middle: the sandwiched map is pure (objective 0), the best contiguous one leaves 0.83 of
    # the node's Gini impurity (and of its variance), so a penalty of 0.5 keeps the sandwich and 1.0 does not.
    X, y = middle_band(100, 40, 60)
    model = make(random_state=0, max_leaf_nodes=2, inner_min_samples_leaf=5, sandwich_penalty=penalty).fit(X, y)
    partitions, _ = learned_bins(split_nodes(model)[0])
    assert (sandwiched_runs(partitions) == 1) == sandwiched


def test_a_large_sandwich_penalty_leaves_only_consecutive_ranges_with_more_children():
    # Up to 3 children over 6 bins, on a target that comes back to its level: the search sends non-adjacent bins
    # together, and under a large penalty every numeric node routes consecutive ranges instead.
    rng = np.random.default_rng(7)
    X = rng.random((600, 2))
    y = np.sin(9 * X[:, 0]) + 0.5 * np.cos(7 * X[:, 1]) + 0.2 * rng.standard_normal(600)
    common = dict(random_state=0, num_partitions=3, inner_max_leaf_nodes=6, max_leaf_nodes=20)
    free = GrownRegressor(**common).fit(X, y)
    assert any(sandwiched_runs(learned_bins(node)[0]) > 0 for node in split_nodes(free))
    ranged = GrownRegressor(**common, sandwich_penalty=10.0).fit(X, y)
    nodes = split_nodes(ranged)
    assert len(nodes) >= 10 and any(len(set(learned_bins(node)[0])) == 3 for node in nodes)
    assert all(sandwiched_runs(learned_bins(node)[0]) == 0 for node in nodes)


def test_a_node_relative_fit_survives_pickling_with_its_settings():
    import pickle
    rng = np.random.default_rng(5)
    X = rng.random((200, 3))
    y = (X[:, 0] + 0.3 * rng.random(200) > 0.6).astype(int)
    settings = dict(inner_min_bin_fraction=0.1, inner_small_node_fraction=0.3, sandwich_penalty=0.05)
    model = GrownClassifier(random_state=0, **settings).fit(X, y)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    engine = restored.engine_
    assert {key: engine.get_params()[key] for key in settings} == settings
    assert engine.__getstate__()["settings"]["sandwich_penalty"] == 0.05
    # A fit without them saves the settings it always did.
    plain = GrownClassifier(random_state=0).fit(X, y).engine_.__getstate__()["settings"]
    assert not set(settings) & set(plain)


@pytest.mark.parametrize("name, value", [
    ("inner_min_bin_fraction", 0.5), ("inner_min_bin_fraction", -0.1), ("inner_min_bin_fraction", "0.1"),
    ("inner_small_node_fraction", 1.5), ("inner_small_node_fraction", math.nan),
    ("sandwich_penalty", -1.0), ("sandwich_penalty", math.inf),
])
def test_bad_values_are_refused_naming_the_parameter(name, value):
    X, y = middle_band(20, 5, 10)
    with pytest.raises(InvalidParameterError, match=f"^{name} of QuorvexTreeClassifier must be"):
        GrownClassifier(**{name: value}).fit(X, y)
    if isinstance(value, float):
        with pytest.raises(ValueError, match=f"^{name} must be"):
            _engine.Regressor(**{name: value})


def test_engine_messages_give_the_range():
    with raises_exactly(ValueError, "inner_min_bin_fraction must be a number in [0, 0.5); got 0.5"):
        _engine.Classifier(num_classes=2, inner_min_bin_fraction=0.5)
    with raises_exactly(ValueError, "sandwich_penalty must be a finite number >= 0; got -1"):
        _engine.Classifier(num_classes=2, sandwich_penalty=-1.0)
