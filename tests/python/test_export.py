"""tree_export: key order and contents for leaf, continuous, categorical and pair nodes of both
estimators, and a router written against the export that must agree with predict."""
import math

import numpy as np
import pytest
import sklearn.datasets

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous

CLASSIFICATION_TOP = ["num_partitions", "num_nodes", "root_index", "num_classes", "num_outputs", "classes_per_output",
                      "criterion", "nodes"]
REGRESSION_TOP = ["num_partitions", "num_nodes", "root_index", "num_outputs", "criterion", "nodes"]
CLASSIFICATION_HEAD = ["id", "depth", "is_leaf", "impurity", "class_counts", "n_samples"]
REGRESSION_HEAD = ["id", "depth", "is_leaf", "impurity", "value", "n_samples"]
LEAF_TAIL = ["feature", "features", "thresholds", "bin_to_partition", "bin_counts", "bin_sample_counts", "children"]
PAIR_KEYS = ["routing_kind", "pair_features", "pair_axes", "pair_inner_tree", "pair_leaf_bins"]
AXIS_KEYS = ["logical_feature", "kind", "columns", "categories", "catchall"]
INNER_LEAF_KEYS = ["id", "is_leaf", "bin"]
INNER_SPLIT_KEYS = ["id", "is_leaf", "feature", "axis", "kind", "threshold", "category", "left", "right", "missing"]


def internal_tail(kind):
    keys = ["feature", "features"]
    if kind == "pair":
        keys += PAIR_KEYS
    keys += ["is_categorical", "thresholds"]
    if kind == "categorical":
        keys += ["bin_categories"]
    keys += ["bin_to_partition", "bin_counts", "bin_weights", "bin_sample_counts"]
    if kind != "pair":
        keys += ["nan_prediction_partition"]
    return keys + ["children"]


def node_kind(node):
    if node["is_leaf"]:
        return "leaf"
    if node.get("routing_kind") == "pair":
        return "pair"
    return "categorical" if node["is_categorical"] else "continuous"


def check_node_layout(node, head):
    kind = node_kind(node)
    expected = head + (LEAF_TAIL if kind == "leaf" else internal_tail(kind))
    assert list(node) == expected, f"node {node['id']} ({kind})"


def check_tree_structure(export):
    """Invariants every export satisfies, whatever the node kinds."""
    nodes = export["nodes"]
    assert export["num_nodes"] == len(nodes) and export["root_index"] == 0
    head = CLASSIFICATION_HEAD if "class_counts" in nodes[0] else REGRESSION_HEAD
    for position, node in enumerate(nodes):
        check_node_layout(node, head)
        assert node["id"] == position
        if node["is_leaf"]:
            continue
        bins = len(node["bin_to_partition"])
        assert len(node["bin_counts"]) == len(node["bin_weights"]) == len(node["bin_sample_counts"]) == bins
        assert len(node["children"]) >= max(node["bin_to_partition"]) + 1
        assert all(nodes[child]["depth"] == node["depth"] + 1 for child in node["children"])
        if "nan_prediction_partition" in node:
            assert node["nan_prediction_partition"] == node["bin_to_partition"][-1]


# ---------------------------------------------------------------- data sets with a known root


def constant_classification():
    return np.zeros((4, 1), np.float32), np.array([0, 1, 1, 1], np.uint32), continuous(0)


def categorical_classification():
    """Column 0 is noise; columns 1..3 one-hot: category 0 is class 0, categories 1 and 2 are class 1."""
    categories = np.array([0, 0, 0, 1, 1, 2, 2, 2])
    X = np.zeros((8, 4), np.float32)
    X[:, 0] = [0.5, 0.1, 0.9, 0.3, 0.7, 0.2, 0.4, 0.6]
    X[np.arange(8), 1 + categories] = 1.0
    y = (categories > 0).astype(np.uint32)
    return X, y, [{"type": "categorical", "indices": [1, 2, 3]}]


def xor_classification(first_axis_categorical):
    """An unbalanced XOR of two two-valued features: each alone splits poorly, the pair perfectly."""
    a = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    b = np.array([0, 0, 0, 1, 0, 0, 1, 1])
    y = (a ^ b).astype(np.uint32)
    if first_axis_categorical:
        X = np.zeros((8, 3), np.float32)
        X[:, 0] = 0.25 + 0.5 * b
        X[np.arange(8), 1 + a] = 1.0
        features = [{"type": "categorical", "indices": [1, 2]}, {"type": "continuous", "indices": [0]}]
    else:
        X = np.column_stack([0.25 + 0.5 * a, 0.25 + 0.5 * b]).astype(np.float32)
        features = continuous(0, 1)
    return X, y, features


# ---------------------------------------------------------------- leaf-only trees


def test_classifier_leaf_only_export():
    X, y, features = constant_classification()
    estimator = ClassificationQuorvexTree("gini", 2, num_partitions=3)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    assert list(export) == CLASSIFICATION_TOP
    assert {key: export[key] for key in CLASSIFICATION_TOP[:-1]} == {
        "num_partitions": 3, "num_nodes": 1, "root_index": 0, "num_classes": [2], "num_outputs": 1,
        "classes_per_output": [2], "criterion": "gini"}
    assert export["num_classes"] is not export["classes_per_output"]
    assert export["nodes"] == [{
        "id": 0, "depth": 0, "is_leaf": True, "impurity": pytest.approx(0.375), "class_counts": [[1.0, 3.0]],
        "n_samples": 4, "feature": None, "features": [], "thresholds": [], "bin_to_partition": [], "bin_counts": [],
        "bin_sample_counts": [], "children": []}]
    check_tree_structure(export)


@pytest.mark.parametrize(
    "y, expected_value",
    [(np.array([1.0, 2.0, 3.0, 6.0], np.float32), 3.0),
     (np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [6.0, 60.0]], np.float32), [3.0, 30.0])],
    ids=["one-output-float", "two-outputs-list"],
)
def test_regressor_leaf_only_export(y, expected_value):
    estimator = RegressionQuorvexTree(" MSE")
    estimator.fit(np.zeros((4, 1), np.float32), y, None, continuous(0))
    export = estimator.tree_export()
    assert list(export) == REGRESSION_TOP
    assert {key: export[key] for key in REGRESSION_TOP[:-1]} == {
        "num_partitions": 2, "num_nodes": 1, "root_index": 0, "num_outputs": np.ndim(expected_value) + 1,
        "criterion": " MSE"}
    (leaf,) = export["nodes"]
    assert list(leaf) == REGRESSION_HEAD + LEAF_TAIL
    assert type(leaf["value"]) is type(expected_value)
    assert leaf["value"] == pytest.approx(expected_value)
    assert leaf["n_samples"] == 4 and leaf["feature"] is None


# ---------------------------------------------------------------- continuous nodes


def test_continuous_root_export(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    check_tree_structure(export)
    root = export["nodes"][0]
    assert node_kind(root) == "continuous"
    assert (root["feature"], root["features"], root["is_categorical"]) == (0, [0], False)
    assert math.isinf(root["thresholds"][-1]) and root["thresholds"][-1] > 0
    assert 0.4 <= root["thresholds"][0] < 0.6
    assert len(root["bin_to_partition"]) == len(root["thresholds"]) + 1  # the NaN bin has no threshold
    assert root["bin_counts"] == [[[4.0, 0.0]], [[0.0, 4.0]], [[0.0, 0.0]]]
    assert root["bin_weights"] == [4.0, 4.0, 0.0] and root["bin_sample_counts"] == [4, 4, 0]
    assert root["class_counts"] == [[4.0, 4.0]] and root["n_samples"] == 8
    assert len(root["children"]) == 2
    children = [export["nodes"][child] for child in root["children"]]
    assert sorted(child["class_counts"][0] for child in children) == [[0.0, 4.0], [4.0, 0.0]]
    assert all(child["is_leaf"] and child["n_samples"] == 4 for child in children)


def test_regression_internal_node_has_no_value_and_counts_its_bins(regression_data):
    X, y, features = regression_data
    estimator = RegressionQuorvexTree()
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    check_tree_structure(export)
    root = export["nodes"][0]
    assert root["value"] is None
    assert root["n_samples"] == sum(root["bin_sample_counts"]) == 8
    # Squared error keeps {sum w*y, sum w*y^2} per bin and output.
    assert root["bin_counts"] == [[[4.0, 4.0]], [[20.0, 100.0]], [[0.0, 0.0]]]
    leaves = [export["nodes"][child] for child in root["children"]]
    assert sorted(leaf["value"] for leaf in leaves) == [1.0, 5.0]


def test_n_samples_of_classification_nodes_round_weighted_counts_half_away_from_zero():
    X = np.arange(8, dtype=np.float32).reshape(8, 1)
    y = np.array([0, 0, 0, 1, 1, 1, 1, 1], np.uint32)
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, np.full(8, 0.5), continuous(0))
    nodes = estimator.tree_export()["nodes"]
    assert nodes[0]["n_samples"] == 4
    children = sorted((nodes[c]["class_counts"][0], nodes[c]["n_samples"]) for c in nodes[0]["children"])
    assert children == [([0.0, 2.5], 3), ([1.5, 0.0], 2)]


# ---------------------------------------------------------------- categorical nodes


def test_categorical_root_export():
    X, y, features = categorical_classification()
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    check_tree_structure(export)
    root = export["nodes"][0]
    assert node_kind(root) == "categorical"
    assert (root["feature"], root["features"], root["thresholds"]) == (None, [1, 2, 3], [])
    bins = root["bin_categories"]
    assert len(bins) == len(root["bin_to_partition"])
    assert bins[-1] == [] and sorted(sum(bins, [])) == [1, 2, 3]
    assert [1] in bins  # category 0 (column 1) is separated from the others
    assert root["nan_prediction_partition"] == root["bin_to_partition"][-1]


# ---------------------------------------------------------------- pair nodes


@pytest.mark.parametrize("first_axis_categorical", [False, True], ids=["continuous-pair", "categorical-axis"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_pair_root_export(task, first_axis_categorical):
    X, y, features = xor_classification(first_axis_categorical)
    if task == "classification":
        estimator = ClassificationQuorvexTree(num_classes=2, pairwise_candidates=1)
    else:
        estimator = RegressionQuorvexTree(pairwise_candidates=1)
        y = y.astype(np.float32)
    estimator.fit(X, y, None, features)
    assert estimator.has_pair_nodes
    export = estimator.tree_export()
    check_tree_structure(export)
    root = export["nodes"][0]
    assert node_kind(root) == "pair"
    assert root["feature"] is None and root["is_categorical"] is False and root["thresholds"] == []
    assert root["pair_features"] == [0, 1]
    assert root["features"] == [1, 2, 0] if first_axis_categorical else [0, 1]

    axes = root["pair_axes"]
    assert [list(axis) for axis in axes] == [AXIS_KEYS, AXIS_KEYS]
    if first_axis_categorical:
        assert axes[0] == {"logical_feature": 0, "kind": "categorical", "columns": [1, 2], "categories": [1, 2],
                           "catchall": "missing"}
        assert axes[1] == {"logical_feature": 1, "kind": "continuous", "columns": [0], "categories": [],
                           "catchall": None}
    else:
        assert axes == [{"logical_feature": k, "kind": "continuous", "columns": [k], "categories": [],
                         "catchall": None} for k in (0, 1)]

    inner = root["pair_inner_tree"]
    assert [node["id"] for node in inner] == list(range(len(inner)))
    assert root["pair_leaf_bins"] == [node["bin"] for node in inner if node["is_leaf"]]
    assert sorted(root["pair_leaf_bins"]) == list(range(len(root["bin_to_partition"])))
    for node in inner:
        assert list(node) == (INNER_LEAF_KEYS if node["is_leaf"] else INNER_SPLIT_KEYS)
        if node["is_leaf"]:
            continue
        assert all(0 < node[link] < len(inner) for link in ("left", "right", "missing"))
        assert node["feature"] in axes[node["axis"]]["columns"]
        if node["kind"] == "categorical":
            assert node["threshold"] is None and node["category"] == node["feature"]
        else:
            assert node["kind"] == "continuous" and node["category"] is None and type(node["threshold"]) is float
    split_kinds = {node["kind"] for node in inner if not node["is_leaf"]}
    assert split_kinds == ({"categorical", "continuous"} if first_axis_categorical else {"continuous"})
    np.testing.assert_array_equal(estimator.predict(X), y)


# ---------------------------------------------------------------- echo, independence, agreement with predict


@pytest.mark.parametrize(
    "make, criterion",
    [(lambda c: ClassificationQuorvexTree(c, 2), " Gini "), (lambda c: ClassificationQuorvexTree(c, 2), "LOG_LOSS"),
     (lambda c: RegressionQuorvexTree(c), "\tmae"), (lambda c: RegressionQuorvexTree(c), b"Friedman_MSE")],
    ids=repr,
)
def test_criterion_is_echoed_as_given(make, criterion):
    estimator = make(criterion)
    estimator.fit(np.zeros((2, 1), np.float32), np.array([0, 1]), None, continuous(0))
    expected = criterion.decode() if isinstance(criterion, bytes) else criterion
    assert estimator.tree_export()["criterion"] == expected


def test_every_call_builds_new_equal_objects(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    first = estimator.tree_export()
    first["nodes"][0]["thresholds"].clear()
    first["nodes"].clear()
    second = estimator.tree_export()
    assert second == estimator.tree_export()
    assert len(second["nodes"]) == 3 and len(second["nodes"][0]["thresholds"]) == 2


def pair_bin(node, sample, taken=None):
    """The bin of a pair node: its exported inner tree followed from the root. `taken` collects the
    branches used ("left", "right", "missing")."""
    axes = node["pair_axes"]
    inner = node["pair_inner_tree"]
    current = inner[0]
    while not current["is_leaf"]:
        axis = axes[current["axis"]]
        if axis["kind"] == "continuous":
            missing = not math.isfinite(float(sample[axis["columns"][0]]))
        else:
            missing = not any(sample[column] >= 0.5 for column in axis["categories"])
        if missing:
            branch = "missing"
        elif current["kind"] == "categorical":
            branch = "right" if sample[current["category"]] >= 0.5 else "left"
        else:
            branch = "left" if float(sample[current["feature"]]) <= current["threshold"] else "right"
        if taken is not None:
            taken.add(branch if branch != "missing" or current["missing"] not in (current["left"], current["right"])
                      else "missing shared")
        current = inner[current[branch]]
    return current["bin"]


def node_bin(node, sample, taken=None):
    """The bin a sample falls into at an internal node, read from the export alone."""
    if node.get("routing_kind") == "pair":
        return pair_bin(node, sample, taken)
    if node["is_categorical"]:
        hot = [column for column in node["features"] if sample[column] >= 0.5]
        bins = [b for b, columns in enumerate(node["bin_categories"]) if hot and hot[0] in columns]
        return bins[0] if bins else len(node["bin_to_partition"]) - 1
    value = float(sample[node["feature"]])
    if not math.isfinite(value):
        return len(node["bin_to_partition"]) - 1
    # A value equal to a threshold falls into the bin that threshold closes.
    return int(np.searchsorted(node["thresholds"], value, side="left"))


def route_with_export(export, sample, visit=None, taken=None):
    """Follows a sample from the root using only the exported thresholds, categories, pair trees and
    maps; `visit(node, bin)` is called at every internal node on the way."""
    nodes = export["nodes"]
    node = nodes[export["root_index"]]
    while not node["is_leaf"]:
        bin_ = node_bin(node, sample, taken)
        if visit is not None:
            visit(node, bin_)
        node = nodes[node["children"][node["bin_to_partition"][bin_]]]
    return node


def test_export_routes_like_predict_on_breast_cancer():
    data = sklearn.datasets.load_breast_cancer()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.uint32)
    X_test = X.copy()
    X_test[::7, 3] = np.nan  # missing values follow each node's NaN bin
    estimator = ClassificationQuorvexTree(num_classes=2, num_partitions=3, outer_max_depth=3)
    estimator.fit(X, y, None, continuous(*range(X.shape[1])))
    export = estimator.tree_export()
    check_tree_structure(export)
    expected = [int(np.argmax(route_with_export(export, sample)["class_counts"][0])) for sample in X_test]
    np.testing.assert_array_equal(estimator.predict(X_test), expected)
    leaves = [node for node in export["nodes"] if node["is_leaf"]]
    assert sum(leaf["n_samples"] for leaf in leaves) == len(y)
    assert estimator.num_leaves == len(leaves)


def test_export_routes_like_predict_with_categorical_and_continuous_features():
    rng = np.random.default_rng(3)
    n = 300
    categories = rng.integers(0, 4, n)
    value = rng.random(n).astype(np.float32)
    X = np.zeros((n, 5), np.float32)
    X[:, 0] = value
    X[np.arange(n), 1 + categories] = 1.0
    y = np.array([0.0, 3.0, 1.0, 2.0], np.float32)[categories] + (value > 0.5) + 0.1 * rng.random(n, np.float32)
    features = [{"type": "continuous", "indices": [0]}, {"type": "categorical", "indices": [1, 2, 3, 4]}]
    estimator = RegressionQuorvexTree(num_partitions=3, outer_max_depth=4, inner_max_depth=2)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    check_tree_structure(export)
    assert {node_kind(node) for node in export["nodes"]} == {"leaf", "continuous", "categorical"}
    X_test = X.copy()
    X_test[::5, 1:] = 0.0  # no active category: the missing-category bin
    X_test[::11, 0] = np.inf
    expected = [route_with_export(export, sample)["value"] for sample in X_test]
    np.testing.assert_allclose(estimator.predict(X_test), expected)


def pair_problem():
    """Two continuous features and a three-category one whose classes need pairs: (a > 0.5) xor
    (b > 0.4), flipped in category 2, with a little label noise, missing values of a and missing
    categories in training, and fractional weights."""
    rng = np.random.default_rng(11)
    n = 400
    a, b = rng.random(n, np.float32), rng.random(n, np.float32)
    category = rng.integers(0, 3, n)
    X = np.zeros((n, 5), np.float32)
    X[:, 0], X[:, 1] = a, b
    X[np.arange(n), 2 + category] = 1.0
    y = (((a > 0.5) ^ (b > 0.4)) ^ (category == 2)).astype(np.uint32)
    flip = rng.random(n) < 0.05
    y[flip] = 1 - y[flip]
    X[rng.random(n) < 0.08, 0] = np.nan
    X[rng.random(n) < 0.05, 2:] = 0.0
    weights = rng.choice(np.array([0.25, 0.5, 1.0, 1.75], np.float32), n)
    features = [{"type": "continuous", "indices": [0]}, {"type": "continuous", "indices": [1]},
                {"type": "categorical", "indices": [2, 3, 4]}]
    return X, y, weights, features


@pytest.fixture(scope="module")
def pair_model():
    X, y, weights, features = pair_problem()
    estimator = ClassificationQuorvexTree(num_classes=2, num_partitions=3, pairwise_candidates=3, outer_max_depth=3,
                                          inner_max_leaf_nodes=6)
    estimator.fit(X, y, weights, features)
    return estimator, X, y, weights


def test_export_routes_like_predict_through_pair_nodes(pair_model):
    estimator, X, _, _ = pair_model
    export = estimator.tree_export()
    check_tree_structure(export)
    pair_nodes = [node for node in export["nodes"] if node_kind(node) == "pair"]
    assert len(pair_nodes) >= 3 and any(axis["kind"] == "categorical" for node in pair_nodes
                                        for axis in node["pair_axes"])
    rng = np.random.default_rng(12)
    X_test = np.concatenate([X, rng.random((200, 5), np.float32)])
    X_test[rng.random(len(X_test)) < 0.1, 0] = np.nan
    X_test[rng.random(len(X_test)) < 0.05, 1] = np.inf
    X_test[rng.random(len(X_test)) < 0.1, 2:] = 0.0
    taken = set()
    expected = [int(np.argmax(route_with_export(export, sample, taken=taken)["class_counts"][0])) for sample in X_test]
    np.testing.assert_array_equal(estimator.predict(X_test), expected)
    assert taken == {"left", "right", "missing", "missing shared"}, "the probes must use every kind of branch"


def test_export_statistics_recount_the_weighted_training_samples(pair_model):
    estimator, X, y, weights = pair_model
    export = estimator.tree_export()
    bin_weights, bin_counts, class_weights = {}, {}, {}

    def recount(sample, label, weight):
        def visit(node, bin_):
            key = (node["id"], bin_)
            bin_weights[key] = bin_weights.get(key, 0.0) + weight
            bin_counts[key] = bin_counts.get(key, 0) + 1
            class_key = (node["id"], bin_, label)
            class_weights[class_key] = class_weights.get(class_key, 0.0) + weight
        leaf = route_with_export(export, sample, visit)
        visit(leaf, None)

    for sample, label, weight in zip(X, y, weights.astype(float)):
        recount(sample, int(label), weight)
    # Quarter weights add up exactly, so the sums must match exactly.
    assert export["nodes"][0]["n_samples"] == math.floor(float(weights.sum()) + 0.5)
    for node in export["nodes"]:
        if node["is_leaf"]:
            assert node["class_counts"] == [[class_weights.get((node["id"], None, c), 0.0) for c in (0, 1)]], node["id"]
            continue
        bins = range(len(node["bin_to_partition"]))
        assert node["bin_weights"] == [bin_weights.get((node["id"], b), 0.0) for b in bins], node["id"]
        assert node["bin_sample_counts"] == [bin_counts.get((node["id"], b), 0) for b in bins], node["id"]
        assert node["bin_counts"] == [[[class_weights.get((node["id"], b, c), 0.0) for c in (0, 1)]] for b in bins]
