"""monotonic_cst: predictions ordered along every constrained column, constrained nodes route their bins in order,
the refusals, and saved or pickled models that predict the same."""
import pickle

import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

from conftest import GrownClassifier, GrownRegressor

# float32 probabilities of two leaves clipped to the same midpoint may differ in the last place.
_SLACK = 1e-6


def _wavy_data(seed, n=1500):
    """Three columns; the target rises along column 0 with wiggles, falls along column 1 with wiggles and is
    symmetric in column 2, so an unconstrained tree is not monotone in any of them. Column 0 and 1 miss values."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    signal = 1.5 * np.sin(4 * X[:, 0]) + X[:, 0] - 1.5 * np.sin(4 * X[:, 1]) - X[:, 1] + X[:, 2] ** 2
    X[rng.random(n) < 0.1, 0] = np.nan
    X[rng.random(n) < 0.05, 1] = np.nan
    regression = signal + rng.normal(0, 0.3, n)
    classes = (rng.random(n) < 1 / (1 + np.exp(-1.5 * signal))).astype(int)
    return X, regression, classes


def _answer(model, X):
    if isinstance(model, QuorvexTreeClassifier):
        return model.predict_proba(X)[:, 1]
    return model.predict(X)


def _worst_violation(model, X, column, direction, seed=0):
    """The largest step against `direction` when column `column` runs over a grid (beyond the training range)
    with the other columns fixed at random training rows, missing values included."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(-2.5, 2.5, 161)
    worst = 0.0
    for row in X[rng.choice(len(X), 40, replace=False)]:
        queries = np.tile(row, (len(grid), 1))
        queries[:, column] = grid
        steps = direction * np.diff(_answer(model, queries))
        worst = max(worst, float(-steps.min()))
    return worst


def _constrained_nodes(model, column):
    return [node for node in model.engine_.tree_export()["nodes"] if not node["is_leaf"] and node["features"] == [column]]


CASES = [
    # estimator, target, constraints, extra parameters
    (QuorvexTreeRegressor, "regression", [1, 0, 0], {}),
    (QuorvexTreeRegressor, "regression", [1, -1, 0], {"num_partitions": 3, "inner_max_leaf_nodes": 6}),
    (QuorvexTreeRegressor, "regression", [0, -1, 0], {"max_bins": 32, "num_partitions": 4}),
    (QuorvexTreeClassifier, "classes", [1, 0, 0], {}),
    (QuorvexTreeClassifier, "classes", [1, -1, 0], {"num_partitions": 3, "inner_max_leaf_nodes": 6}),
    (QuorvexTreeClassifier, "classes", [1, -1, 0], {"pairwise_candidates": 3}),
    (QuorvexTreeClassifier, "classes", [0, -1, 0], {"criterion": "entropy", "num_partitions": 4, "n_jobs": 2}),
]


@pytest.mark.parametrize("estimator, target, constraints, extra", CASES)
def test_predictions_follow_every_constraint_on_random_grids(estimator, target, constraints, extra):
    X, regression, classes = _wavy_data(seed=len(extra))
    y = regression if target == "regression" else classes
    params = {"max_leaf_nodes": 40, "random_state": 0, **extra}
    free = estimator(**params).fit(X, y)
    model = estimator(monotonic_cst=constraints, **params).fit(X, y)
    for column, direction in enumerate(constraints):
        if direction == 0:
            continue
        # The data break the rule without the constraint, and the constrained tree still uses the column.
        assert _worst_violation(free, X, column, direction) > 0.01
        assert _worst_violation(model, X, column, direction) <= _SLACK
        assert _constrained_nodes(model, column)
    if isinstance(model, QuorvexTreeClassifier):
        np.testing.assert_allclose(model.predict_proba(X).sum(axis=1), 1.0, rtol=1e-6)
        assert set(np.unique(model.predict(X))) <= {0, 1}


@pytest.mark.parametrize("estimator, target", [(GrownRegressor, "regression"), (GrownClassifier, "classes")])
def test_constrained_nodes_route_bins_in_order_and_free_columns_do_not_have_to(estimator, target):
    X, regression, classes = _wavy_data(seed=3)
    y = regression if target == "regression" else classes
    model = estimator(monotonic_cst=[1, -1, 0], num_partitions=3, inner_max_leaf_nodes=6, max_leaf_nodes=40,
                      random_state=0).fit(X, y)
    for column in (0, 1):
        for node in _constrained_nodes(model, column):
            ordered = node["bin_to_partition"][:-1]  # the last bin holds the missing values
            assert ordered == sorted(ordered), node["id"]
            assert set(ordered) == set(range(len(node["children"]))), node["id"]
    # Column 2 (symmetric) is free: some node on it sends bins that are apart to one child.
    free_maps = [node["bin_to_partition"][:-1] for node in _constrained_nodes(model, 2)]
    assert any(bins != sorted(bins) and bins != sorted(bins, reverse=True) for bins in free_maps)


def test_pairs_never_read_a_constrained_column():
    X, regression, _ = _wavy_data(seed=4)
    extra = np.random.default_rng(4).uniform(-2, 2, len(X))
    X = np.column_stack([X, extra])
    model = GrownRegressor(monotonic_cst=[1, 0, 0, 0], pairwise_candidates=6, max_leaf_nodes=40,
                                 random_state=0).fit(X, regression + 2 * np.sign(X[:, 2] * extra))
    pairs = [node["features"] for node in model.engine_.tree_export()["nodes"] if len(node["features"]) == 2]
    assert pairs  # pairs are still used, on the free columns
    assert all(0 not in features for features in pairs)
    assert _worst_violation(model, X, 0, 1) <= _SLACK


@pytest.mark.parametrize("estimator, target", [(QuorvexTreeRegressor, "regression"),
                                               (QuorvexTreeClassifier, "classes")])
def test_all_zero_constraints_grow_the_unconstrained_tree(estimator, target):
    X, regression, classes = _wavy_data(seed=5, n=600)
    y = regression if target == "regression" else classes
    free = estimator(random_state=0, num_partitions=3).fit(X, y)
    zeros = estimator(random_state=0, num_partitions=3, monotonic_cst=np.zeros(3, dtype=int)).fit(X, y)
    assert zeros.engine_.tree_export() == free.engine_.tree_export()


@pytest.mark.parametrize("estimator, target", [(QuorvexTreeRegressor, "regression"),
                                               (QuorvexTreeClassifier, "classes")])
def test_saved_and_pickled_models_keep_the_clipped_answers(estimator, target, tmp_path):
    X, regression, classes = _wavy_data(seed=6)
    y = regression if target == "regression" else classes
    model = estimator(monotonic_cst=[1, -1, 0], max_leaf_nodes=40, random_state=0).fit(X, y)
    grid = np.tile(X[:5], (40, 1))
    grid[:, 0] = np.repeat(np.linspace(-2.5, 2.5, 40), 5)
    expected = _answer(model, grid)
    path = tmp_path / "model.json"
    model.save_model(path)
    loaded = estimator().load_model(path)
    assert loaded.get_params()["monotonic_cst"] == [1, -1, 0]
    for copy in (loaded, pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(_answer(copy, grid), expected)
        assert _worst_violation(copy, X, 0, 1) <= _SLACK
        assert _worst_violation(copy, X, 1, -1) <= _SLACK


def _frame_with_category():
    X, regression, classes = _wavy_data(seed=7, n=200)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    frame["c"] = pd.Categorical(np.where(X[:, 2] > 0, "up", "down"))
    return frame, classes


ERRORS = [
    # estimator, constraint, y kind, parameters, error type, fragment of the message
    (QuorvexTreeRegressor, [1, 0], "regression", {}, ValueError, "monotonic_cst has 2 entries but X has 3 columns"),
    (QuorvexTreeRegressor, [2, 0, 0], "regression", {}, ValueError, "monotonic_cst entries must be -1, 0 or 1"),
    (QuorvexTreeRegressor, [0.5, 0, 0], "regression", {}, ValueError, "monotonic_cst entries must be -1, 0 or 1"),
    (QuorvexTreeRegressor, ["up", 0, 0], "regression", {}, ValueError, "monotonic_cst entries must be -1, 0 or 1"),
    (QuorvexTreeRegressor, [[1, 0, 0]], "regression", {}, ValueError, "monotonic_cst must be 1-D"),
    (QuorvexTreeRegressor, "increasing", "regression", {}, ValueError, "monotonic_cst of QuorvexTreeRegressor"),
    (QuorvexTreeRegressor, [1, 0, 0], "regression", {"criterion": "absolute_error"}, ValueError,
     "monotonic_cst needs criterion='squared_error'"),
    (QuorvexTreeRegressor, [1, 0, 0], "two outputs", {}, ValueError, "monotonic_cst needs a single output"),
    (QuorvexTreeClassifier, [1, 0, 0], "three classes", {}, ValueError, "monotonic_cst needs a binary target"),
    (QuorvexTreeClassifier, [0, 1, 0], "two outputs", {}, ValueError, "monotonic_cst needs a single output"),
    (QuorvexTreeClassifier, [1, 0, 0], "binary", {"leaf_smoothing": 2.0}, ValueError,
     "monotonic_cst cannot be combined with leaf_smoothing > 0"),
]


@pytest.mark.parametrize("estimator, constraint, kind, params, error, fragment", ERRORS)
def test_refused_constraints_name_monotonic_cst(estimator, constraint, kind, params, error, fragment):
    X, regression, classes = _wavy_data(seed=8, n=200)
    y = {"regression": regression, "binary": classes, "three classes": np.digitize(regression, [-1, 1]),
         "two outputs": np.column_stack([classes, 1 - classes])}[kind]
    model = estimator(monotonic_cst=constraint, **params)
    with pytest.raises(error, match="monotonic_cst") as info:
        model.fit(X, y)
    assert fragment in str(info.value)
    assert not hasattr(model, "engine_")


def test_a_categorical_column_cannot_be_constrained_but_its_neighbours_can():
    frame, classes = _frame_with_category()
    with pytest.raises(ValueError, match="monotonic_cst constrains column 'c', which is categorical"):
        GrownClassifier(monotonic_cst=[0, 0, 1]).fit(frame, classes)
    model = GrownClassifier(monotonic_cst=[1, 0, 0], random_state=0).fit(frame, classes)
    grid = pd.concat([frame.iloc[[3]]] * 50, ignore_index=True)
    grid["a"] = np.linspace(-2.5, 2.5, 50)
    assert np.diff(model.predict_proba(grid)[:, 1]).min() >= -_SLACK


ENGINE_ERRORS = [
    # engine class, its arguments, y kind, features, monotonic_cst, error type, message fragment
    ("Regressor", {}, "regression", "continuous", [1, 0], ValueError, "monotonic_cst has 2 entries but features lists 3"),
    ("Regressor", {}, "regression", "continuous", [1, 0, 3], ValueError, "monotonic_cst entries must be -1, 0 or 1"),
    ("Regressor", {}, "regression", "continuous", [True, 0, 0], TypeError, "monotonic_cst entries must be ints"),
    ("Regressor", {}, "regression", "continuous", 1, TypeError, "monotonic_cst must be None or a sequence"),
    ("Regressor", {}, "regression", "one-hot", [0, 1], ValueError,
     "monotonic_cst constrains features[1], which is not a single continuous column"),
    ("Regressor", {"criterion": "absolute_error"}, "regression", "continuous", [1, 0, 0], ValueError,
     "monotonic_cst needs criterion 'squared_error'"),
    ("Classifier", {"num_classes": 3}, "three classes", "continuous", [1, 0, 0], ValueError,
     "monotonic_cst needs a single output with two classes"),
]


@pytest.mark.parametrize("engine_class, arguments, kind, features, constraint, error, fragment", ENGINE_ERRORS)
def test_engine_refuses_constraints_it_cannot_honour(engine_class, arguments, kind, features, constraint, error,
                                                     fragment):
    from quorvex_trees import _engine

    X, regression, _ = _wavy_data(seed=9, n=200)
    X = np.nan_to_num(X).astype(np.float32)
    y = regression.astype(np.float32) if kind == "regression" else np.digitize(regression, [-1, 1])
    feature_list = [{"type": "continuous", "indices": [i]} for i in range(3)]
    if features == "one-hot":
        X = np.column_stack([X[:, 0], X[:, 1] > 0, X[:, 1] <= 0]).astype(np.float32)
        feature_list = [{"type": "continuous", "indices": [0]}, {"type": "categorical", "indices": [1, 2]}]
    engine = getattr(_engine, engine_class)(**arguments)
    with pytest.raises(error, match="monotonic_cst") as info:
        engine.fit(X, y, features=feature_list, monotonic_cst=constraint)
    assert fragment in str(info.value)
    assert not engine.is_fitted
