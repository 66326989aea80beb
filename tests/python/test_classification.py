"""End-to-end classification trees small enough to work out by hand: continuous, categorical and pair
routing, missing values, weights, several outputs, the stopping rules, fit errors and reproducibility."""
import numpy as np
import pytest

from QuorvexTrees import ClassificationQuorvexTree
from conftest import column, continuous, raises_exactly

NAN = np.nan
INF = np.inf


def labels(*values):
    return np.array(values, dtype=np.uint32)


def fitted(X, y, features, weights=None, **kwargs):
    kwargs.setdefault("num_classes", 2)
    estimator = ClassificationQuorvexTree(**kwargs)
    estimator.fit(X, y, weights, features)
    return estimator


def child_for_partition(export, node, partition):
    return export["nodes"][node["children"][partition]]


def majority(node):
    return int(np.argmax(node["class_counts"][0]))


# ---------------------------------------------------------------- continuous routing


def test_four_samples_split_at_the_midpoint_and_route_boundaries_and_non_finite_values():
    estimator = fitted(column(1, 2, 3, 4), labels(0, 0, 1, 1), continuous(0))
    export = estimator.tree_export()
    root, left, right = export["nodes"]
    assert root["thresholds"] == [2.5, INF]
    # The k-means seed puts the empty NaN bin with bin 0 (equal distances go to the lower centroid);
    # it is then placed with the larger child, the lower index winning between equal children.
    assert root["bin_to_partition"] == [0, 1, 0]
    assert root["children"] == [1, 2]
    assert (left["class_counts"], right["class_counts"]) == ([[2.0, 0.0]], [[0.0, 2.0]])
    assert (left["depth"], right["depth"], left["impurity"], right["impurity"]) == (1, 1, 0.0, 0.0)
    assert root["impurity"] == pytest.approx(0.5)
    assert estimator.feature_importance.tolist() == [1.0]
    assert (estimator.num_nodes, estimator.num_leaves) == (3, 2)

    probes = column(2.5, 2.6, 1e30, -1e30, NAN, INF, -INF)
    np.testing.assert_array_equal(estimator.predict(probes), [0, 1, 1, 0, 0, 0, 0])
    np.testing.assert_array_equal(estimator.predict_proba(column(2.5, 2.6)), [[1.0, 0.0], [0.0, 1.0]])


NAN_CASES = [
    # (x, y, NaN partition, class predicted for NaN)
    pytest.param([1, 2, 3, 4], [0, 1, 1, 1], 1, 1, id="untrained-nan-follows-larger-child-1"),
    pytest.param([1, 2, 3, 4], [0, 0, 0, 1], 0, 0, id="untrained-nan-follows-larger-child-0"),
    pytest.param([1, 2, 3, 4, NAN, NAN], [0, 0, 1, 1, 1, 1], 1, 1, id="trained-nan-joins-its-class-1"),
    pytest.param([1, 2, 3, 4, NAN, NAN], [0, 0, 1, 1, 0, 0], 0, 0, id="trained-nan-joins-its-class-0"),
    pytest.param([1, 2, 3, 4, 5, 6, INF, -INF], [0, 0, 0, 1, 1, 1, 1, 1], 1, 1, id="infinities-are-missing"),
]


@pytest.mark.parametrize("x, y, nan_partition, nan_class", NAN_CASES)
def test_missing_values_follow_the_partition_of_the_last_bin(x, y, nan_partition, nan_class):
    estimator = fitted(column(*x), labels(*y), continuous(0))
    export = estimator.tree_export()
    root = export["nodes"][0]
    assert root["nan_prediction_partition"] == root["bin_to_partition"][-1] == nan_partition
    # Training samples without a finite value land in the last bin and are counted in its child.
    missing = sum(not np.isfinite(v) for v in x)
    assert root["bin_sample_counts"][-1] == missing
    assert majority(child_for_partition(export, root, nan_partition)) == nan_class
    predictions = estimator.predict(column(NAN, INF, -INF))
    np.testing.assert_array_equal(predictions, [nan_class] * 3)
    # Finite training values are all classified correctly by the single split.
    finite = np.isfinite(x)
    np.testing.assert_array_equal(estimator.predict(column(*x))[finite], np.array(y)[finite])


def test_missing_values_at_an_inner_node_route_with_that_node():
    # The root splits on column 0 and its right child on column 1; a NaN in column 1 only matters there.
    X = np.array([[0, 0], [0, 1], [0, 0], [0, 1], [1, 0], [1, 1], [1, 0], [1, 1], [1, 1]], np.float32)
    y = labels(0, 0, 0, 0, 0, 1, 0, 1, 1)
    estimator = fitted(X, y, continuous(0, 1))
    export = estimator.tree_export()
    root = export["nodes"][0]
    assert root["features"] == [0]
    inner = child_for_partition(export, root, root["bin_to_partition"][1])
    assert inner["features"] == [1] and not inner["is_leaf"]
    nan_child = child_for_partition(export, inner, inner["nan_prediction_partition"])
    expected = majority(nan_child)
    np.testing.assert_array_equal(estimator.predict(np.array([[1, NAN], [0, NAN]], np.float32)), [expected, 0])


# ---------------------------------------------------------------- categorical routing


def test_categorical_feature_splits_off_one_category_and_routes_unknown_and_missing_categories():
    # Columns 0..3 are one-hot categories; category 0 is class 0, categories 1 and 2 class 1, and
    # category 3 never occurs in training.
    categories = np.array([0, 0, 1, 1, 2, 2])
    X = np.zeros((6, 4), np.float32)
    X[np.arange(6), categories] = 1.0
    estimator = fitted(X, (categories > 0).astype(np.uint32), [{"type": "categorical", "indices": [0, 1, 2, 3]}])
    export = estimator.tree_export()
    root = export["nodes"][0]
    # Bins: the split-off category, the rest (with the unseen category), the missing-category bin.
    assert root["bin_categories"] == [[0], [1, 2, 3], []]
    assert root["bin_sample_counts"] == [2, 4, 0]
    # The empty missing-category bin goes to the larger child.
    assert root["bin_to_partition"] == [0, 1, 1]
    assert [node["class_counts"] for node in export["nodes"][1:]] == [[[2.0, 0.0]], [[0.0, 4.0]]]

    probes = np.array(
        [[1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [0, 0, 0, 0], [1, 1, 0, 0], [0.5, 0, 0, 0], [0.49, 0, 0, 0]],
        np.float32)
    # Two active categories: the chain tests category 0 first. A value of 0.5 counts as active.
    np.testing.assert_array_equal(estimator.predict(probes), [0, 1, 1, 1, 0, 0, 1])


def test_mixed_categorical_and_continuous_features_pick_the_better_one():
    rng = np.random.default_rng(5)
    n = 60
    categories = rng.integers(0, 3, n)
    X = np.zeros((n, 4), np.float32)
    X[:, 0] = rng.random(n)  # noise
    X[np.arange(n), 1 + categories] = 1.0
    y = (categories == 1).astype(np.uint32)
    features = [{"type": "continuous", "indices": [0]}, {"type": "categorical", "indices": [1, 2, 3]}]
    # Unlimited inner trees would cut the noise column into pure bins and tie with the categories.
    estimator = fitted(X, y, features, outer_max_depth=1, inner_max_leaf_nodes=3)
    root = estimator.tree_export()["nodes"][0]
    assert root["is_categorical"] and root["features"] == [1, 2, 3]
    assert estimator.feature_importance.tolist() == [0.0, 1.0]
    np.testing.assert_array_equal(estimator.predict(X), y)


# ---------------------------------------------------------------- pair routing

# Balanced XOR of a and b: neither feature alone reduces the impurity, together they separate the
# classes. Column c agrees with the label on 6 of 8 samples: alone it reaches a weighted Gini of 0.375.
XOR_A = [0, 0, 0, 0, 1, 1, 1, 1]
XOR_B = [0, 0, 1, 1, 0, 0, 1, 1]
XOR_Y = [0, 0, 1, 1, 1, 1, 0, 0]
XOR_C = [1, 0, 1, 1, 0, 1, 0, 0]


@pytest.mark.parametrize(
    "pairwise_candidates, penalty, n_features, expected_features",
    [
        pytest.param(0, 0.0, 2, None, id="pairs-disabled-root-stays-a-leaf"),
        pytest.param(1, 0.0, 2, [0, 1], id="pair-node-solves-xor"),
        pytest.param(1, 0.374, 3, [0, 1], id="pair-plus-penalty-still-below-single"),
        pytest.param(1, 0.375, 3, [2], id="pair-tied-with-single-keeps-single"),
        pytest.param(1, 0.5, 3, [2], id="penalty-above-single"),
    ],
)
def test_xor_needs_a_pair_node(pairwise_candidates, penalty, n_features, expected_features):
    X = (0.25 + 0.5 * np.column_stack([XOR_A, XOR_B, XOR_C])[:, :n_features]).astype(np.float32)
    y = labels(*XOR_Y)
    # A zero inner gain lets the pair tree make its first (gainless) cut on one axis.
    estimator = fitted(X, y, continuous(*range(n_features)), pairwise_candidates=pairwise_candidates,
                       pairwise_penalty=penalty, inner_min_gain_split=0.0, outer_max_depth=1)
    export = estimator.tree_export()
    root = export["nodes"][0]
    if expected_features is None:
        assert root["is_leaf"] and not estimator.has_pair_nodes
        return
    is_pair = len(expected_features) == 2
    assert estimator.has_pair_nodes is is_pair
    assert root["features"] == expected_features
    if is_pair:
        assert root["pair_features"] == [0, 1]
        # A pair node credits half of its gain to each of its two features.
        np.testing.assert_allclose(estimator.feature_importance, [0.5, 0.5, 0.0][:n_features])
        np.testing.assert_array_equal(estimator.predict(X), y)
        assert [node["class_counts"] for node in export["nodes"][1:]] == [[[4.0, 0.0]], [[0.0, 4.0]]]
    else:
        np.testing.assert_allclose(estimator.feature_importance, [0.0, 0.0, 1.0])
        assert np.mean(estimator.predict(X) == y) == 0.75


# ---------------------------------------------------------------- several outputs


def test_two_outputs_each_need_their_own_feature():
    # Output 0 is feature a, output 1 is 2 * feature b with three classes.
    a = np.array([0, 0, 1, 1] * 2)
    b = np.array([0, 1, 0, 1] * 2)
    X = np.column_stack([a, b]).astype(np.float32)
    y = np.column_stack([a, 2 * b]).astype(np.uint32)
    estimator = fitted(X, y, continuous(0, 1), num_classes=[2, 3])
    assert (estimator.n_outputs, estimator.classes_per_output) == (2, [2, 3])
    export = estimator.tree_export()
    root = export["nodes"][0]
    # Gini sums over outputs: 0.5 + 0.5 at the root; both features tie and the first one wins.
    assert root["impurity"] == pytest.approx(1.0)
    assert root["class_counts"] == [[4.0, 4.0], [4.0, 0.0, 4.0]]
    assert root["features"] == [0]
    assert [export["nodes"][child]["features"] for child in root["children"]] == [[1], [1]]
    # Gains: 0.5 at the root, 0.5 at each child.
    np.testing.assert_allclose(estimator.feature_importance, [1 / 3, 2 / 3])
    np.testing.assert_array_equal(estimator.predict(X), y)
    first, second = estimator.predict_proba(X)
    np.testing.assert_array_equal(first, np.eye(2, dtype=np.float32)[a])
    np.testing.assert_array_equal(second, np.eye(3, dtype=np.float32)[2 * b])


# ---------------------------------------------------------------- sample weights


@pytest.mark.parametrize(
    "weights, threshold, root_counts, predictions",
    [
        pytest.param(None, 1.5, [2.0, 2.0], [0, 1, 1, 1], id="unit-weights-lower-of-two-equal-cuts"),
        pytest.param([1, 1, 1, 10], 3.5, [2.0, 11.0], [0, 0, 0, 1], id="heavy-last-sample"),
        pytest.param([1, 0, 1, 1], 3.5, [2.0, 1.0], [0, 0, 0, 1], id="zero-weight-sample-ignored"),
        pytest.param([10, 1, 1, 1], 1.5, [11.0, 2.0], [0, 1, 1, 1], id="heavy-first-sample"),
    ],
)
def test_sample_weights_move_the_split(weights, threshold, root_counts, predictions):
    # Labels 0 1 0 1 with one inner threshold: cutting at 1.5 or 3.5 ties without weights.
    w = None if weights is None else np.array(weights, np.float32)
    estimator = fitted(column(1, 2, 3, 4), labels(0, 1, 0, 1), continuous(0), w, inner_max_leaf_nodes=2,
                       outer_max_depth=1)
    root = estimator.tree_export()["nodes"][0]
    assert root["thresholds"] == [threshold, INF]
    assert root["class_counts"] == [root_counts]
    np.testing.assert_array_equal(estimator.predict(column(1, 2, 3, 4)), predictions)


def test_weights_turn_the_majority_of_a_leaf():
    X = np.zeros((3, 1), np.float32)
    y = labels(0, 0, 1)
    assert fitted(X, y, continuous(0)).predict(X[:1]).tolist() == [0]
    heavy = fitted(X, y, continuous(0), np.array([1, 1, 5], np.float32))
    assert heavy.predict(X[:1]).tolist() == [1]
    np.testing.assert_allclose(heavy.predict_proba(X[:1]), [[2 / 7, 5 / 7]], rtol=1e-6)


# ---------------------------------------------------------------- leaves and stopping rules

# Labels 0 0 1 1 0 0 1 1 on x = 1..8 with one threshold per node: the full tree splits at 2.5, then
# 4.5, then 6.5 (the lower of equal cuts), giving 7 nodes and 4 pure leaves of 2 samples each.
STEPS_X = column(1, 2, 3, 4, 5, 6, 7, 8)
STEPS_Y = labels(0, 0, 1, 1, 0, 0, 1, 1)


@pytest.mark.parametrize(
    "kwargs, num_nodes, depth, leaf_sizes",
    [
        pytest.param({}, 7, 3, [2, 2, 2, 2], id="unlimited"),
        pytest.param({"outer_max_depth": 1}, 3, 1, [2, 6], id="max-depth-1"),
        pytest.param({"outer_max_depth": 2}, 5, 2, [2, 2, 4], id="max-depth-2"),
        pytest.param({"outer_max_leaf_nodes": 1}, 1, 0, [8], id="one-leaf-budget"),
        pytest.param({"outer_max_leaf_nodes": 2}, 3, 1, [2, 6], id="two-leaf-budget"),
        pytest.param({"outer_max_leaf_nodes": 3}, 5, 2, [2, 2, 4], id="three-leaf-budget"),
        pytest.param({"outer_min_leaf_size": 2}, 7, 3, [2, 2, 2, 2], id="min-leaf-2"),
        pytest.param({"outer_min_leaf_size": 3}, 1, 0, [8], id="min-leaf-3-rejects-the-two-sample-child"),
        pytest.param({"outer_min_leaf_size": 5}, 1, 0, [8], id="min-leaf-above-half"),
        # Gains are node-local: 1/6 at the root, 1/9 at the second node.
        pytest.param({"outer_min_gain_split": 0.12}, 3, 1, [2, 6], id="min-gain-between-the-two"),
        pytest.param({"outer_min_gain_split": 0.2}, 1, 0, [8], id="min-gain-above-root-gain"),
    ],
)
def test_growth_limits(kwargs, num_nodes, depth, leaf_sizes):
    estimator = fitted(STEPS_X, STEPS_Y, continuous(0), inner_max_leaf_nodes=2, **kwargs)
    nodes = estimator.tree_export()["nodes"]
    assert estimator.num_nodes == len(nodes) == num_nodes
    assert max(node["depth"] for node in nodes) == depth
    assert [node["n_samples"] for node in nodes if node["is_leaf"]] == leaf_sizes
    assert estimator.num_leaves == len(leaf_sizes)


@pytest.mark.parametrize("name", ["outer_min_gain_split", "inner_min_gain_split"])
@pytest.mark.parametrize(
    "min_gain, splits",
    [(0.5, True), (float(np.nextafter(0.5, 1.0)), True), (0.5 + 1e-15, False)],
    ids=["equal-to-the-gain", "one-rounding-step-above", "clearly-above"],
)
def test_min_gain_split_tolerates_rounding_of_the_gain(name, min_gain, splits):
    # Labels 0 0 1 1: the only cut takes the Gini impurity from 0.5 to 0, a gain of exactly 0.5 in
    # the inner tree and in the routing tree. A minimum one rounding step above it still splits.
    estimator = fitted(column(1, 2, 3, 4), labels(0, 0, 1, 1), continuous(0), **{name: min_gain})
    assert estimator.num_nodes == (3 if splits else 1)


@pytest.mark.parametrize(
    "y, weights, counts, predicted, probabilities",
    [
        pytest.param([1, 1, 1, 1], None, [0.0, 4.0, 0.0], 1, [0.0, 1.0, 0.0], id="pure-node"),
        pytest.param([0, 1, 2, 2], [0, 0, 0, 0], [0.0, 0.0, 0.0], 0, [1 / 3] * 3, id="zero-total-weight"),
    ],
)
def test_pure_or_weightless_root_stays_a_leaf(y, weights, counts, predicted, probabilities):
    w = None if weights is None else np.array(weights, np.float32)
    estimator = fitted(column(1, 2, 3, 4), labels(*y), continuous(0), w, num_classes=3)
    (leaf,) = estimator.tree_export()["nodes"]
    assert leaf["is_leaf"] and leaf["impurity"] == 0.0
    assert leaf["class_counts"] == [counts]
    assert estimator.predict(column(2.5)).tolist() == [predicted]
    np.testing.assert_allclose(estimator.predict_proba(column(2.5)), [probabilities], rtol=1e-6)
    assert estimator.feature_importance.tolist() == [0.0]


# ---------------------------------------------------------------- fit errors


def two_column_X():
    return np.arange(8, dtype=np.float32).reshape(4, 2)


FIT_ERRORS = [
    # (num_classes, X, y, features, exception, message, previous model kept)
    pytest.param(2, two_column_X(), np.zeros((4, 0), np.uint32), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: y must have at least one output (row)", True, id="no-output"),
    pytest.param(2, np.zeros((4, 0), np.float32), labels(0, 1, 0, 1), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: X must have at least one feature (row)", True, id="no-column"),
    pytest.param(2, np.zeros((4, 0), np.float32), np.zeros((4, 0), np.uint32), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: y must have at least one output (row)", True,
                 id="outputs-checked-before-columns"),
    pytest.param([2, 2], two_column_X(), np.zeros((4, 3), np.uint32), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: numClasses length must be 1 or match y.n_rows", True,
                 id="num-classes-length"),
    pytest.param([2, 2], two_column_X(), np.full((4, 3), 7, np.uint32), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: numClasses length must be 1 or match y.n_rows", True,
                 id="num-classes-length-before-labels"),
    pytest.param([3, 2], two_column_X(), np.column_stack([[0, 2, 0, 2], [0, 1, 1, 2]]).astype(np.uint32),
                 continuous(0), ValueError, "ClassificationQuorvexTree::fit: label >= numClasses", True,
                 id="label-equal-to-its-outputs-count"),
    pytest.param(2, two_column_X(), labels(0, 2, 0, 1), continuous(0), ValueError,
                 "ClassificationQuorvexTree::fit: label >= numClasses", True, id="label-above-count"),
    pytest.param(2, two_column_X(), labels(0, 1, 0, 1), continuous(2), ValueError,
                 "ClassificationQuorvexTree::fit: features[0] lists column 2 but X has 2 columns", True,
                 id="continuous-column-outside-X"),
    pytest.param(2, two_column_X(), labels(0, 1, 0, 1), [{"type": "categorical", "indices": [0, 2]}], ValueError,
                 "ClassificationQuorvexTree::fit: features[0] lists column 2 but X has 2 columns", True,
                 id="category-column-outside-X"),
    # Errors of the inner discretizers come after the model was reset.
    pytest.param(2, two_column_X(), labels(0, 1, 0, 1), [{"type": "continuous", "indices": []}], IndexError,
                 "Mat::operator(): index out of bounds", False, id="continuous-feature-without-column"),
]


@pytest.mark.parametrize("num_classes, X, y, features, exception, message, kept", FIT_ERRORS)
def test_fit_errors(num_classes, X, y, features, exception, message, kept):
    estimator = ClassificationQuorvexTree(num_classes=num_classes)
    outputs = 1 if isinstance(num_classes, int) else len(num_classes)
    good_y = np.repeat(labels(0, 0, 1, 1)[:, None], outputs, axis=1)
    estimator.fit(two_column_X(), good_y, None, continuous(0, 1))
    before = estimator.tree_export()
    with raises_exactly(exception, message):
        estimator.fit(X, y, None, features)
    assert estimator.is_fitted is kept
    if kept:
        # Argument checks run before anything changes.
        assert estimator.tree_export() == before
        assert estimator.n_outputs == outputs


@pytest.mark.parametrize(
    "X, features",
    [
        pytest.param(np.zeros((0, 2), np.float32), continuous(0, 1), id="no-samples"),
        pytest.param(two_column_X(), [], id="no-features"),
        pytest.param(two_column_X(), [{"type": "categorical", "indices": []}], id="category-without-columns"),
    ],
)
def test_degenerate_inputs_give_a_single_leaf(X, features):
    y = labels(0, 0, 1, 1)[: len(X)]
    estimator = fitted(X, y, features)
    assert (estimator.is_fitted, estimator.num_nodes) == (True, 1)
    assert estimator.feature_importance.shape == (len(features),)


# ---------------------------------------------------------------- reproducibility


def noisy_problem(n=160, f=8, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.random((n, f), dtype=np.float32)
    y = ((X[:, 0] + X[:, 1] * X[:, 2] + 0.4 * rng.random(n)) > 1.0).astype(np.uint32)
    y[X[:, 3] > 0.85] = 2
    return X, y, continuous(*range(f))


def bagged(max_features, random_state, **kwargs):
    return ClassificationQuorvexTree(num_classes=3, num_partitions=3, outer_max_depth=4, inner_max_leaf_nodes=4,
                                     max_features=max_features, random_state=random_state, **kwargs)


@pytest.mark.parametrize("max_features", [None, "sqrt", "log2", 0.5, 3, 1], ids=repr)
def test_same_random_state_gives_the_same_tree(max_features):
    X, y, features = noisy_problem()
    first = bagged(max_features, 7)
    first.fit(X, y, None, features)
    second = bagged(max_features, 7)
    second.fit(X, y, None, features)
    assert first.tree_export() == second.tree_export()
    # A refit re-seeds the generator: the same object grows the same tree again.
    export = first.tree_export()
    first.fit(X, y, None, features)
    assert first.tree_export() == export
    np.testing.assert_array_equal(first.predict(X), second.predict(X))


@pytest.mark.parametrize("max_features", ["sqrt", 0.25, 1], ids=repr)
def test_different_random_states_draw_different_candidates(max_features):
    X, y, features = noisy_problem()
    exports = []
    for seed in range(4):
        estimator = bagged(max_features, seed)
        estimator.fit(X, y, None, features)
        exports.append(estimator.tree_export())
    assert any(export != exports[0] for export in exports[1:])
