"""End-to-end regression trees: hand-worked splits, weighted-median leaves, per-node statistics checked
against a brute-force recount, zero weights, and the two environment switches of the absolute error."""
import math

import numpy as np
import pytest

from QuorvexTrees import RegressionQuorvexTree
from conftest import column, continuous

NAN = np.nan
INF = np.inf
CRITERIA = ["squared_error", "absolute_error"]


def fitted(X, y, features, weights=None, **kwargs):
    estimator = RegressionQuorvexTree(**kwargs)
    estimator.fit(X, y, weights, features)
    return estimator


# ---------------------------------------------------------------- brute-force references


def weighted_median_and_deviation(values, weights):
    """First value whose cumulative weight passes half the total; the midpoint with the previous value
    when the weight before it is exactly half."""
    order = np.argsort(values, kind="stable")
    y = np.asarray(values, np.float64)[order]
    w = np.asarray(weights, np.float64)[order]
    total = w.sum()
    if len(y) == 0 or total <= 0:
        return 0.0, 0.0
    before = np.concatenate([[0.0], np.cumsum(w)[:-1]])
    k = int(np.argmax(before + w > total / 2))
    median = y[k]
    if k >= 1 and abs(before[k] - total / 2) <= 1e-12:
        median = (y[k - 1] + y[k]) / 2
    return median, float(np.sum(w * np.abs(y - median)) / total)


def route_path(export, sample):
    """Node ids from the root to the leaf, using only the exported thresholds and maps."""
    nodes = export["nodes"]
    path = [export["root_index"]]
    while not nodes[path[-1]]["is_leaf"]:
        node = nodes[path[-1]]
        value = float(sample[node["feature"]])
        bin_ = (int(np.searchsorted(node["thresholds"], value, side="left")) if math.isfinite(value)
                else len(node["bin_to_partition"]) - 1)
        path.append(node["children"][node["bin_to_partition"][bin_]])
    return path


def random_problem(n_outputs, seed=11, n=150):
    """Ties in X and y, zero weights, a few missing values; weights are multiples of 0.5 so that
    every weight sum is exact."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.random((n, 3)), 1).astype(np.float32)
    X[rng.random(n) < 0.05, 1] = NAN
    base = np.sin(5 * X[:, 0]) + np.nan_to_num(X[:, 1]) + 0.3 * rng.standard_normal(n)
    y = np.round(np.column_stack([base, base * X[:, 2] - 1.0])[:, :n_outputs] * 2) / 2
    weights = rng.integers(0, 5, n) / 2
    return X, y.astype(np.float32), weights.astype(np.float32), continuous(0, 1, 2)


# ---------------------------------------------------------------- hand-worked trees

# Targets 1 1 | 3 3 3 | 7 7 7 on x = 1..8: three pure steps.
STEPS_X = column(1, 2, 3, 4, 5, 6, 7, 8)
STEPS_Y = np.array([1, 1, 3, 3, 3, 7, 7, 7], np.float32)


@pytest.mark.parametrize(
    "criterion, root_impurity, bin_to_partition, stats, nan_value",
    [
        # Squared error: mean 4, variance 6; coordinate descent places the empty NaN bin with the
        # largest child (the lower index among the two children of 3).
        pytest.param("squared_error", 6.0, [0, 1, 2, 1], [[32.0, 176.0], [2.0, 2.0], [9.0, 27.0], [21.0, 147.0]],
                     3.0, id="squared-error"),
        # Absolute error: median 3 (midpoint of 3 and 3), deviation 2; without coordinate descent the
        # rotation seed keeps the NaN bin in partition 3 mod 3 = 0.
        pytest.param("absolute_error", 2.0, [0, 1, 2, 0], [[], [], [], []], 1.0, id="absolute-error"),
    ],
)
def test_three_steps_make_three_children(monkeypatch, criterion, root_impurity, bin_to_partition, stats,
                                         nan_value):
    monkeypatch.delenv("QVXLEARN_MAE_CD", raising=False)
    estimator = fitted(STEPS_X, STEPS_Y, continuous(0), criterion=criterion, num_partitions=3)
    export = estimator.tree_export()
    root = export["nodes"][0]
    assert root["impurity"] == pytest.approx(root_impurity)
    assert root["thresholds"] == [2.5, 5.5, INF]
    assert root["bin_to_partition"] == bin_to_partition
    assert root["children"] == [1, 2, 3] and root["value"] is None
    assert [node["value"] for node in export["nodes"][1:]] == [1.0, 3.0, 7.0]
    assert [node["impurity"] for node in export["nodes"][1:]] == [0.0, 0.0, 0.0]
    assert estimator.leaf_regression_stats == stats
    assert estimator.leaf_num_samples == [8, 2, 3, 3]
    probes = column(2.5, 2.6, 5.5, 5.6, -1e30, NAN, INF)
    np.testing.assert_array_equal(estimator.predict(probes), [1.0, 3.0, 3.0, 7.0, 1.0, nan_value, nan_value])


@pytest.mark.parametrize(
    "weights, median, deviation",
    [
        pytest.param(None, 2.5, 2.5, id="half-weight-between-2-and-3"),
        pytest.param([3, 1, 1, 1], 1.5, 2.0, id="half-weight-after-the-first"),
        pytest.param([1, 1, 1, 4], 10.0, 24 / 7, id="heavy-last-value"),
        pytest.param([1, 0, 1, 0], 2.5, 1.0, id="midpoint-with-a-weightless-value"),
        pytest.param([0, 0, 0, 1], 10.0, 0.0, id="only-one-weighted-value"),
        pytest.param([1, 2, 1, 0.5], 2.0, 6 / 4.5, id="no-tie"),
    ],
)
def test_absolute_error_leaf_is_the_weighted_median(weights, median, deviation):
    X = np.zeros((4, 1), np.float32)
    y = np.array([3, 1, 10, 2], np.float32)  # unsorted on purpose
    w = None if weights is None else np.array(weights, np.float32)[[2, 0, 3, 1]]
    estimator = fitted(X, y, continuous(0), w, criterion="absolute_error")
    (leaf,) = estimator.tree_export()["nodes"]
    assert leaf["value"] == median
    assert leaf["impurity"] == pytest.approx(deviation)
    assert weighted_median_and_deviation(y, np.ones(4) if w is None else w) == pytest.approx((median, deviation))


@pytest.mark.parametrize(
    "criterion, weights, y, prediction",
    [
        pytest.param("squared_error", [0, 0, 0], [1, 2, 9], 0.0, id="squared-all-zero"),
        pytest.param("absolute_error", [0, 0, 0], [1, 2, 9], 0.0, id="absolute-all-zero"),
        pytest.param("squared_error", [1, 1, 0], [1, 1, 100], 1.0, id="squared-zero-weight-outlier"),
        pytest.param("absolute_error", [1, 1, 0], [1, 1, 100], 1.0, id="absolute-zero-weight-outlier"),
    ],
)
def test_zero_weights(criterion, weights, y, prediction):
    X = column(1, 2, 3)
    estimator = fitted(X, np.array(y, np.float32), continuous(0), np.array(weights, np.float32),
                       criterion=criterion)
    assert estimator.num_nodes == 1  # no weight, or no spread among the weighted samples
    np.testing.assert_array_equal(estimator.predict(X), [prediction] * 3)
    assert estimator.leaf_num_samples == [3]  # samples are counted whatever their weight


def test_two_outputs_split_on_their_own_features():
    a = np.array([0, 0, 1, 1] * 2, np.float32)
    b = np.array([0, 1, 0, 1] * 2, np.float32)
    X = np.column_stack([a, b])
    y = np.column_stack([10 * a, 2 * b]).astype(np.float32)
    estimator = fitted(X, y, continuous(0, 1))
    assert estimator.n_outputs == 2
    export = estimator.tree_export()
    nodes = export["nodes"]
    assert nodes[0]["features"] == [0]  # the larger variance is removed first
    leaves = [node for node in nodes if node["is_leaf"]]
    assert sorted(node["value"] for node in leaves) == [[0.0, 0.0], [0.0, 2.0], [10.0, 0.0], [10.0, 2.0]]
    assert all(type(node["value"]) is list and node["n_samples"] == 2 for node in leaves)
    predictions = estimator.predict(X)
    assert predictions.shape == (8, 2)
    np.testing.assert_array_equal(predictions, y)
    assert all(len(stats) == 4 for stats in estimator.leaf_regression_stats)
    # Gains: 26 - 1 at the root (variances 25 and 1), then 1 at each child.
    np.testing.assert_allclose(estimator.feature_importance, [25 / 27, 2 / 27])


# ---------------------------------------------------------------- per-node statistics


@pytest.mark.parametrize("n_outputs", [1, 2])
@pytest.mark.parametrize("criterion", CRITERIA)
def test_node_statistics_match_a_recount_of_the_routed_training_samples(monkeypatch, criterion, n_outputs):
    monkeypatch.setenv("QVXLEARN_MAE_CD", "1")  # refined maps give deeper, less regular trees
    X, y, w, features = random_problem(n_outputs)
    estimator = fitted(X, y, features, w, criterion=criterion, num_partitions=3, outer_max_depth=4,
                       inner_max_leaf_nodes=6)
    export = estimator.tree_export()
    nodes = export["nodes"]
    assert len(nodes) > 7

    members = [[] for _ in nodes]
    leaf_of = []
    for s, sample in enumerate(X):
        path = route_path(export, sample)
        for node_id in path:
            members[node_id].append(s)
        leaf_of.append(path[-1])

    counts = estimator.leaf_num_samples
    stats = estimator.leaf_regression_stats
    assert counts == [len(m) for m in members]
    for node_id, node in enumerate(nodes):
        rows = members[node_id]
        if not node["is_leaf"]:
            assert counts[node_id] == sum(counts[child] for child in node["children"])
            assert node["n_samples"] == counts[node_id]
            continue
        assert node["n_samples"] == counts[node_id]
        yn, wn = y[rows].reshape(len(rows), n_outputs).astype(np.float64), w[rows].astype(np.float64)
        value = np.atleast_1d(node["value"])
        assert len(value) == n_outputs
        if criterion == "squared_error":
            sums = np.column_stack([wn @ yn, wn @ yn ** 2]).ravel()
            assert len(stats[node_id]) == 2 * n_outputs
            np.testing.assert_allclose(stats[node_id], sums, rtol=1e-6, atol=1e-4)
            total = wn.sum()
            means = wn @ yn / total if total > 0 else np.zeros(n_outputs)
            np.testing.assert_allclose(value, means, rtol=1e-9, atol=1e-9)
            impurity = float(np.sum(wn @ (yn - means) ** 2) / total) if total > 0 else 0.0
        else:
            assert stats[node_id] == []
            summaries = [weighted_median_and_deviation(yn[:, k], wn) for k in range(n_outputs)]
            np.testing.assert_allclose(value, [m for m, _ in summaries], rtol=1e-12)
            impurity = sum(d for _, d in summaries)
        assert node["impurity"] == pytest.approx(impurity, rel=1e-6, abs=1e-9)

    predictions = estimator.predict(X).reshape(len(X), n_outputs)
    expected = np.array([np.atleast_1d(nodes[leaf]["value"]) for leaf in leaf_of])
    np.testing.assert_array_equal(predictions, expected)


# ---------------------------------------------------------------- settings without effect on the tree


@pytest.mark.parametrize("criterion", CRITERIA)
def test_smart_init_is_ignored(criterion):
    X, y, w, features = random_problem(1, seed=4)
    exports = []
    for smart_init in (True, False):
        estimator = fitted(X, y, features, w, criterion=criterion, num_partitions=3, outer_max_depth=3,
                           inner_max_leaf_nodes=6, coordinate_descent_smart_init=smart_init)
        exports.append(estimator.tree_export())
    assert len(exports[0]["nodes"]) > 3
    assert exports[0] == exports[1]


def mae_export(monkeypatch, cd=None, backend=None, seed=7, n_outputs=1, **kwargs):
    for name, value in (("QVXLEARN_MAE_CD", cd), ("QVXLEARN_MAE_BACKEND", backend)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    X, y, w, features = random_problem(n_outputs, seed=seed)
    settings = {"num_partitions": 3, "outer_max_depth": 3, "inner_max_leaf_nodes": 6, **kwargs}
    estimator = fitted(X, y, features, w, criterion="absolute_error", **settings)
    return estimator.tree_export(), float(np.sum(w * np.abs(estimator.predict(X).reshape(y.shape) - y).sum(1)))


@pytest.mark.parametrize("cd", [None, "1"], ids=["descent-off", "descent-on"])
@pytest.mark.parametrize("backend", ["sort", "Sort", "bst", "Bst", "SORT", "BST", "", "wavelet"])
@pytest.mark.parametrize("n_outputs", [1, 2])
def test_absolute_error_backends_grow_the_same_tree(monkeypatch, backend, cd, n_outputs):
    reference, _ = mae_export(monkeypatch, cd=cd, n_outputs=n_outputs)
    export, _ = mae_export(monkeypatch, cd=cd, backend=backend, n_outputs=n_outputs)
    assert export == reference


CD_ON = ["1", "true", "TRUE", "yes"]
CD_OFF = ["True", "YES", "Yes", "0", "false", "", " 1", "yes ", "on"]


@pytest.mark.parametrize("seed", [7, 8])
def test_absolute_error_descent_switch(monkeypatch, seed):
    unset, unset_loss = mae_export(monkeypatch, seed=seed)
    on = [mae_export(monkeypatch, cd=value, seed=seed) for value in CD_ON]
    off = [mae_export(monkeypatch, cd=value, seed=seed)[0] for value in CD_OFF]
    assert all(export == unset for export in off), "only the four exact spellings enable the descent"
    assert all(export == on[0][0] for export, _ in on), "the four spellings enable the same descent"
    assert on[0][0] != unset, "the descent changes this tree"


def test_absolute_error_descent_never_worsens_a_single_split(monkeypatch):
    # At depth 1 the training loss is the objective of the chosen map; a refined map is kept only when it
    # is not worse than its seed, and the best over features and child counts can only go down.
    for seed in range(5):
        _, seeded = mae_export(monkeypatch, seed=seed, outer_max_depth=1)
        _, refined = mae_export(monkeypatch, cd="1", seed=seed, outer_max_depth=1)
        assert refined <= seeded + 1e-6, f"seed {seed}: {refined} > {seeded}"
