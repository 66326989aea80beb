"""Which splits the package's trees take: missing values split off on their own (even when the present values form
one bin), splits without immediate gain (an XOR, a leaf budget that expands them last) and growth that ends on rows
no column can tell apart. The engine's options behind them (missing_value_split, zero_gain_splits) and its saved
state are checked at the end."""
import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, _engine

NAN = np.nan


def toy_constant_present():
    """Three present rows of one value and class 0, two missing rows of class 1."""
    return np.array([[0.0], [0.0], [0.0], [NAN], [NAN]]), np.array([0, 0, 0, 1, 1])


def forty_and_forty():
    """40 missing rows of class 0 and 40 present rows (values 0..39, all different) of class 1."""
    X = np.concatenate([np.full(40, NAN), np.arange(40.0)])[:, None]
    return X, np.repeat([0, 1], 40)


def with_noise(X, seed):
    """A second column of noise the tree could cut instead."""
    rng = np.random.default_rng(seed)
    return np.hstack([X, rng.random((len(X), 1))])


MISSING_ONLY = {
    "constant present values": toy_constant_present,
    "pure present values": forty_and_forty,
}


@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
@pytest.mark.parametrize("noise", [False, True], ids=["alone", "with noise column"])
@pytest.mark.parametrize("data", list(MISSING_ONLY), ids=list(MISSING_ONLY))
def test_missing_values_split_off_when_they_alone_tell_the_classes_apart(estimator, data, noise):
    X, y = MISSING_ONLY[data]()
    if noise:
        X = with_noise(X, seed=len(X))
    model = estimator(random_state=0).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), y)
    assert model.get_n_leaves() == 2
    # The missing-value column made the one split.
    np.testing.assert_array_equal(model.feature_importances_, [1.0, 0.0][: X.shape[1]])
    # Unseen missing values take the missing rows' child, present values the other.
    probe = np.array([[NAN] + [0.5] * noise, [7.0] + [0.5] * noise])
    np.testing.assert_array_equal(model.predict(probe), [y[np.isnan(X[:, 0])][0], y[~np.isnan(X[:, 0])][0]])


def training_leaf_sizes_match_routing(model, X):
    """Every leaf holds, in the export, the training rows apply routes to it: training and routing agree."""
    routed = np.bincount(model.apply(X), minlength=model.engine_.num_nodes)
    for node in model.engine_.tree_export()["nodes"]:
        if node["is_leaf"]:
            assert node["n_samples"] == routed[node["id"]], node["id"]


@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
@pytest.mark.parametrize("present", [["a"], ["a", "b", "c"]], ids=["one category", "three categories"])
def test_missing_categories_take_the_child_they_trained_in(estimator, present):
    # Rows of a categorical column with no category are the class apart; in training they once joined the chain's
    # last bin while routing sent them to the missing-value bin, so training rows were predicted from another child.
    rng = np.random.default_rng(len(present))
    categories = pd.Series(list(rng.choice(present, 60)) + [None] * 20, dtype="category")
    X = pd.DataFrame({"c": categories, "noise": rng.random(80)})
    y = np.repeat([0, 1], [60, 20])
    model = estimator(random_state=0).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), y)
    training_leaf_sizes_match_routing(model, X)
    assert model.feature_importances_[0] == 1.0


def xor_grid():
    """A 10 x 10 grid labelled by which side of the middle each coordinate lies on: no single cut gains."""
    a, b = np.meshgrid(np.arange(10.0), np.arange(10.0), indexing="ij")
    X = np.column_stack([a.ravel(), b.ravel()])
    return X, ((X[:, 0] < 5) ^ (X[:, 1] < 5)).astype(int)


XOR_SETTINGS = {
    "singles": (QuorvexTreeClassifier, {}),
    "pairs": (QuorvexTreeClassifier, {"pairwise_candidates": 1}),
    "pairs, leaf size 1, four children": (QuorvexTreeClassifier,
                                          {"pairwise_candidates": 1, "inner_min_samples_leaf": 1, "num_partitions": 4}),
    "pairs, unlimited inner tree": (QuorvexTreeClassifier, {"pairwise_candidates": 1, "inner_max_leaf_nodes": None}),
    "entropy, leaf budget": (QuorvexTreeClassifier, {"criterion": "entropy", "max_leaf_nodes": 8}),
    # The regressor's default inner leaf size (20) leaves the grid's 10-row columns uncut.
    "regressor": (QuorvexTreeRegressor, {"inner_min_samples_leaf": 5}),
    "regressor, absolute error": (QuorvexTreeRegressor, {"inner_min_samples_leaf": 5, "criterion": "absolute_error"}),
}


@pytest.mark.parametrize("name", list(XOR_SETTINGS))
def test_an_xor_is_learnt_through_a_first_split_without_gain(name):
    estimator, settings = XOR_SETTINGS[name]
    X, y = xor_grid()
    model = estimator(random_state=0, **settings).fit(X, y)
    assert model.score(X, y) == 1.0
    if settings.get("pairwise_candidates") and settings.get("inner_max_leaf_nodes", 3) is None:
        # The pair's inner tree (its first cut taken without gain) holds the four quadrants: one node suffices.
        assert model.get_depth() == 1
    limited = estimator(random_state=0, min_impurity_decrease=0.01, **settings).fit(X, y)
    if settings.get("pairwise_candidates"):
        # The pair's first inner cut only builds the candidate; the split the node takes gains.
        assert limited.get_n_leaves() > 1
    else:
        # A minimum decrease is a limit: a node whose best split gains nothing stays a leaf.
        assert limited.get_n_leaves() == 1


@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
@pytest.mark.parametrize("missing", [False, True], ids=["present", "one value missing"])
def test_growth_ends_on_rows_no_column_tells_apart(estimator, missing):
    # Four values (one of them missing, or not), each on 20 rows labelled half 0 and half 1: every split gains
    # nothing, and every leaf ends holding one value, however often the rows repeat.
    X = np.repeat([0.0, 1.0, 2.0, NAN if missing else 3.0], 20)[:, None]
    y = np.tile([0, 1], 40)
    model = estimator(random_state=0).fit(X, y)
    assert model.get_n_leaves() == 4
    leaves = model.apply(X)
    assert all(len(np.unique(X[leaves == leaf].astype(str))) == 1 for leaf in np.unique(leaves))
    # Rows identical in every column: no split at all.
    assert estimator(random_state=0).fit(np.zeros((40, 2)), y[:40]).get_n_leaves() == 1


# ---------------------------------------------------------------------------------------------- the engine options


def engine_fit(cls, X, y, **settings):
    model = cls(**settings)
    features = [{"type": "continuous", "indices": [i]} for i in range(X.shape[1])]
    model.fit(np.asarray(X, dtype=np.float32), y, None, features=features)
    return model


def two_regions():
    """Column 0 tells two regions apart. In region 0 every cut of column 1 leaves both classes half and half (no
    gain); in region 1 column 1 >= 7 is class 1 exactly."""
    values = np.repeat(np.arange(10.0), 2)
    X = np.vstack([np.column_stack([np.zeros(20), values]), np.column_stack([np.ones(20), values])])
    return X, np.concatenate([np.tile([0, 1], 10), (values >= 7).astype(int)])


def same_leaf(leaves):
    """Which samples share a leaf, whatever the leaves' ids (growth orders number them differently)."""
    return leaves[:, None] == leaves[None, :]


@pytest.mark.parametrize("priority", ["gain", "weighted_gain"])
def test_a_leaf_budget_takes_every_split_that_gains_before_one_that_does_not(priority):
    X, y = two_regions()
    settings = {"num_classes": 2, "outer_min_gain_split": 0.0, "leaf_priority": priority}
    gaining = engine_fit(_engine.Classifier, X, y, **settings)
    grown = engine_fit(_engine.Classifier, X, y, zero_gain_splits=True, **settings)
    assert grown.num_leaves > gaining.num_leaves
    # With as many leaves as the splits that gain make, the budget grows exactly their tree.
    budget = engine_fit(_engine.Classifier, X, y, zero_gain_splits=True, outer_max_leaf_nodes=gaining.num_leaves,
                        **settings)
    X32 = X.astype(np.float32)
    assert budget.num_leaves == gaining.num_leaves
    np.testing.assert_array_equal(same_leaf(budget.apply(X32)), same_leaf(gaining.apply(X32)))
    # One leaf more: the next split is one without gain, in the half-and-half region.
    more = engine_fit(_engine.Classifier, X, y, zero_gain_splits=True, outer_max_leaf_nodes=gaining.num_leaves + 1,
                      **settings)
    assert more.num_leaves == gaining.num_leaves + 1


@pytest.mark.parametrize("cls, extra", [(_engine.Classifier, {"num_classes": 2}), (_engine.Regressor, {})],
                         ids=["classifier", "regressor"])
def test_engine_options_are_off_by_default_and_saved_only_when_on(cls, extra):
    X, y = toy_constant_present()
    grid, xor = xor_grid()
    off = engine_fit(cls, X, y, **extra)
    assert off.num_leaves == 1
    assert "missing_value_split" not in off.__getstate__()["settings"]
    on = engine_fit(cls, X, y, missing_value_split=True, **extra)
    assert on.num_leaves == 2
    # Zero-gain splits need a minimum gain of 0: the engine's default 1e-7 stops them.
    assert engine_fit(cls, grid, xor, zero_gain_splits=True, **extra).num_leaves == 1
    both = engine_fit(cls, grid, xor, zero_gain_splits=True, missing_value_split=True, outer_min_gain_split=0.0,
                      inner_min_leaf_size=5, **extra)
    assert both.num_leaves > 1
    np.testing.assert_array_equal(np.round(both.predict(grid.astype(np.float32))), xor)
    state = both.__getstate__()
    assert state["settings"]["missing_value_split"] is True and state["settings"]["zero_gain_splits"] is True
    restored = cls.__new__(cls)
    restored.__setstate__(state)
    assert restored.get_params() == both.get_params()
    # A state saved before the options existed carries neither and restores them off.
    old = off.__getstate__()
    restored_old = cls.__new__(cls)
    restored_old.__setstate__(old)
    params = restored_old.get_params()
    assert (params["missing_value_split"], params["zero_gain_splits"]) == (False, False)
    with pytest.raises(TypeError, match="zero_gain_splits"):
        bad = cls.__new__(cls)
        bad.__setstate__({**state, "settings": {**state["settings"], "zero_gain_splits": "yes"}})
