"""Reading a fitted tree: export_text's exact wording on hand-made trees, its routes checked against
the engine's own routing on fitted trees, and plot_tree / plot_node drawn to PNG with every kind of node."""
import math

import numpy as np
import pytest

import QuorvexTrees
from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, export_text, plot_node, plot_tree
from quorvex_trees._view import TreeView, tree_view

pd = pytest.importorskip("pandas")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

INF = math.inf
GROUPS = [{"name": "age", "kind": "continuous", "columns": [0]},
          {"name": "shop", "kind": "categorical", "columns": [1, 2, 3], "categories": ["A", "B", "C"]},
          {"name": "income", "kind": "continuous", "columns": [4]}]


def leaf(node_id, depth, counts, impurity):
    return {"id": node_id, "depth": depth, "is_leaf": True, "impurity": impurity, "class_counts": [counts],
            "n_samples": round(sum(counts)), "features": [], "children": []}


def hand_classifier():
    """Root on age sends its low and high bins one way and its middle bin with the missing values the
    other; then a node on shop (A with the missing ones) and a pair node on income and shop."""
    nodes = [
        {"id": 0, "depth": 0, "is_leaf": False, "impurity": 0.5, "class_counts": [[20.0, 20.0]], "n_samples": 40,
         "features": [0], "is_categorical": False, "thresholds": [30.0, 60.25, INF], "bin_to_partition": [0, 1, 0, 1],
         "bin_counts": [[[8, 2]], [[2, 10]], [[6, 2]], [[4, 6]]], "bin_weights": [10, 12, 8, 10],
         "bin_sample_counts": [10, 12, 8, 10], "children": [1, 2]},
        {"id": 1, "depth": 1, "is_leaf": False, "impurity": 0.3, "class_counts": [[14.0, 4.0]], "n_samples": 18,
         "features": [1, 2, 3], "is_categorical": True, "thresholds": [], "bin_categories": [[1], [3], [2], []],
         "bin_to_partition": [0, 1, 1, 0], "bin_counts": [[[6, 0]], [[4, 2]], [[4, 2]], [[0, 0]]],
         "bin_weights": [6, 6, 6, 0], "bin_sample_counts": [6, 6, 6, 0], "children": [3, 4]},
        {"id": 2, "depth": 1, "is_leaf": False, "impurity": 0.4, "class_counts": [[6.0, 16.0]], "n_samples": 22,
         "features": [4, 1, 2, 3], "routing_kind": "pair", "pair_features": [2, 1],
         "pair_axes": [{"logical_feature": 2, "kind": "continuous", "columns": [4], "categories": [], "catchall": None},
                       {"logical_feature": 1, "kind": "categorical", "columns": [1, 2, 3], "categories": [1, 2, 3],
                        "catchall": "missing"}],
         "pair_inner_tree": [
             {"id": 0, "is_leaf": False, "feature": 4, "axis": 0, "kind": "continuous", "threshold": 5.0,
              "category": None, "left": 1, "right": 2, "missing": 3},
             {"id": 1, "is_leaf": True, "bin": 0},
             {"id": 2, "is_leaf": False, "feature": 2, "axis": 1, "kind": "categorical", "threshold": None,
              "category": 2, "left": 4, "right": 5, "missing": 4},
             {"id": 3, "is_leaf": True, "bin": 1}, {"id": 4, "is_leaf": True, "bin": 2},
             {"id": 5, "is_leaf": True, "bin": 3}],
         "pair_leaf_bins": [0, 1, 2, 3], "is_categorical": False, "thresholds": [], "bin_to_partition": [0, 1, 1, 0],
         "bin_counts": [[[1, 5]], [[2, 2]], [[3, 1]], [[0, 8]]], "bin_weights": [6, 4, 4, 8],
         "bin_sample_counts": [6, 4, 4, 8], "children": [5, 6]},
        leaf(3, 2, [6.0, 0.0], 0.0), leaf(4, 2, [8.0, 4.0], 0.444444), leaf(5, 2, [1.0, 13.0], 0.1326531),
        leaf(6, 2, [0.0, 0.0], 0.0),
    ]
    return {"num_partitions": 2, "num_nodes": 7, "root_index": 0, "num_classes": [2], "num_outputs": 1,
            "classes_per_output": [2], "criterion": "gini", "nodes": nodes}


def hand_regressor(values=(2.25, -0.125)):
    nodes = [
        {"id": 0, "depth": 0, "is_leaf": False, "impurity": 1.5, "value": None, "n_samples": 10, "features": [0],
         "is_categorical": False, "thresholds": [1.5, INF], "bin_to_partition": [1, 0, 0],
         "bin_counts": [[[-0.5, 1.0]], [[13.5, 31.0]], [[0.0, 0.0]]], "bin_weights": [4.0, 6.0, 0.0],
         "bin_sample_counts": [4, 6, 0], "children": [1, 2]},
        {"id": 1, "depth": 1, "is_leaf": True, "impurity": 0.5, "value": values[0], "n_samples": 6, "features": [],
         "children": []},
        {"id": 2, "depth": 1, "is_leaf": True, "impurity": 0.0, "value": values[1], "n_samples": 4, "features": [],
         "children": []},
    ]
    return {"num_partitions": 2, "num_nodes": 3, "root_index": 0, "num_outputs": 1, "criterion": "squared_error",
            "nodes": nodes}


CLASSIFIER_TEXT = """\
|--- age in (-inf, 30] or (60.25, +inf)
|   |--- shop = A or missing
|   |   |--- class: no (n=6, impurity=0)
|   |--- shop != A
|   |   |--- class: no (n=12, impurity=0.444)
|--- age in (30, 60.25] or missing
|   |--- (income <= 5) or (income > 5 and shop = B)
|   |   |--- class: yes (n=14, impurity=0.133)
|   |--- (income is missing) or (income > 5 and (shop != B or missing))
|   |   |--- class: no (n=0, impurity=0)
"""


def test_text_of_a_tree_with_every_kind_of_route():
    view = TreeView(hand_classifier(), GROUPS, [["no", "yes"]])
    assert export_text(view) == CLASSIFIER_TEXT
    # Names given at the call replace the model's; decimals round thresholds; max_depth cuts subtrees.
    assert export_text(view, feature_names=["Age", "Store", "Pay"], class_names=["n", "y"], decimals=1,
                       max_depth=1) == """\
|--- Age in (-inf, 30] or (60.2, +inf)
|   |--- truncated branch of 3 nodes (n=18)
|--- Age in (30, 60.2] or missing
|   |--- truncated branch of 3 nodes (n=22)
"""
    assert export_text(view, max_depth=0) == "|--- truncated branch of 7 nodes (n=40)\n"


@pytest.mark.parametrize("values, leaf_lines", [
    ((2.25, -0.125), ["value: 2.25 (n=6, impurity=0.5)", "value: -0.125 (n=4, impurity=0)"]),
    (([2.25, 1e-5], [-0.0001, 3.0]), ["value: [2.25, 1e-05] (n=6, impurity=0.5)",
                                      "value: [-0.0001, 3] (n=4, impurity=0)"]),
])
def test_text_of_a_regression_tree(values, leaf_lines):
    view = TreeView(hand_regressor(values), [{"name": "x", "kind": "continuous", "columns": [0]}], None)
    assert export_text(view) == (f"|--- x > 1.5 or missing\n|   |--- {leaf_lines[0]}\n"
                                 f"|--- x <= 1.5\n|   |--- {leaf_lines[1]}\n")


def test_a_single_leaf_and_a_tree_read_off_the_module(two_class_data):
    X, y, features = two_class_data
    stump = QuorvexTrees.ClassificationQuorvexTree("gini", num_classes=2, outer_max_depth=1)
    stump.fit(X, y, None, features)
    # Without feature groups the columns name the features.
    text = export_text(stump, class_names=["low", "high"])
    assert text.splitlines()[0].startswith("|--- x0 ")
    assert "class: low (n=4, impurity=0)" in text and "class: high (n=4, impurity=0)" in text
    flat = QuorvexTrees.ClassificationQuorvexTree("gini", num_classes=2, outer_max_leaf_nodes=1)
    flat.fit(X, y, None, features)
    assert export_text(flat) == "|--- class: 0 (n=8, impurity=0.5)\n"


# -- the text tells the truth: routes against the engine's own routing ---------------------------
def mixed_frame(seed, n=300):
    """A numeric column with missing values, a category column with missing values, and a second
    numeric column; the labels depend on all three."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.normal(40, 10, n), "shop": rng.choice(["north", "south", "east", "web"], n),
                          "income": rng.normal(size=n)})
    frame.loc[rng.random(n) < 0.1, "age"] = np.nan
    frame.loc[rng.random(n) < 0.05, "shop"] = None
    score = ((frame.age < 35) | (frame.age > 50)) ^ (frame.shop == "web") | (frame.income > 1.2)
    return frame, np.where(score, "buy", "skip"), np.where(score, 2.0, 0.0) + frame.age.fillna(40).to_numpy() / 10


def fitted(kind, seed, pairs=2):
    frame, labels, target = mixed_frame(seed)
    # Settings of their own, so that the trees keep every kind of route whatever the defaults become.
    settings = dict(max_leaf_nodes=12, num_partitions=3, inner_max_leaf_nodes=4, inner_min_samples_leaf=3,
                    pairwise_candidates=pairs, random_state=seed)
    if kind == "classifier":
        return QuorvexTreeClassifier(**settings).fit(frame, labels)
    return QuorvexTreeRegressor(**settings).fit(frame, target)


def admits(view, rule, row):
    """Whether a row of the user's data satisfies a rule, read in the user's terms."""
    group = view.groups[rule.group]
    value = row[group["name"]]
    if group["kind"] == "categorical":
        if value not in group["categories"]:  # missing, or a category fit never saw
            return rule.missing
        column = group["columns"][group["categories"].index(value)]
        return rule.categories is None or column in rule.categories
    if not math.isfinite(value):
        return rule.missing
    return any(low < value <= high for low, high in rule.intervals)


def leaf_by_routes(view, row):
    node = view.nodes[view.root]
    while not node["is_leaf"]:
        matching = [route.child for route in view.routes(node)
                    if any(all(admits(view, rule, row) for rule in region) for region in route.regions)]
        assert len(matching) == 1, f"node {node['id']}: {len(matching)} routes admit {row}"
        node = view.nodes[matching[0]]
    return node


def node_kinds(view):
    return {"pair" if n.get("routing_kind") == "pair" else "categorical" if n["is_categorical"] else "continuous"
            for n in view.nodes if not n["is_leaf"]}


@pytest.mark.parametrize("seed, pairs", [(0, 0), (1, 0), (0, 2), (1, 2), (2, 2)])
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_routes_lead_every_sample_to_the_leaf_the_engine_uses(kind, seed, pairs):
    model = fitted(kind, seed, pairs)
    view = tree_view(model)
    # The fixture must reach every kind of node: pairs when asked for, else both kinds of single feature.
    assert "pair" in node_kinds(view) if pairs else node_kinds(view) == {"categorical", "continuous"}
    frame = mixed_frame(seed + 100, n=400)[0]
    frame.loc[:5, "shop"] = "kiosk"  # a category fit never saw goes where missing values go
    leaves = [leaf_by_routes(view, row) for _, row in frame.iterrows()]
    assert [n["id"] for n in leaves] == model.apply(frame).tolist()
    if kind == "classifier":
        # What a leaf says is the engine's (smoothed) answer for that node.
        answers = np.asarray(model.engine_.node_answers()["proba"], dtype=np.float64)[0]  # output 0: (nodes, classes)
        np.testing.assert_allclose(answers[[n["id"] for n in leaves]], model.predict_proba(frame), atol=1e-6)
    else:
        np.testing.assert_allclose([n["value"] for n in leaves], model.predict(frame), rtol=1e-12)
    leaves = sum(n["is_leaf"] for n in view.nodes)
    text = export_text(model)
    assert len(text.splitlines()) == len(view.nodes) - 1 + leaves
    if kind == "classifier":
        assert {"class: buy", "class: skip"} <= {line.split("|--- ")[-1].split(" (")[0] for line in text.splitlines()}


@pytest.mark.parametrize("call, error, message", [
    (lambda v: export_text(v, feature_names=["a"]), ValueError, "feature_names has 1 entries but the model has 3"),
    (lambda v: export_text(v, class_names=["a", "b", "c"]), ValueError, "class_names has 3 names for output 0"),
    (lambda v: export_text(v, max_depth=-1), ValueError, "max_depth must be None or a non-negative int"),
    (lambda v: export_text(v, decimals=1.5), ValueError, "decimals must be an int from 0 to 17, got 1.5"),
    (lambda v: export_text(v, decimals=18), ValueError, "decimals must be an int from 0 to 17, got 18"),
    (lambda v: export_text(v, decimals=-1), ValueError, "decimals must be an int from 0 to 17, got -1"),
    (lambda v: plot_tree(v, decimals=10**9), ValueError, "decimals must be an int from 0 to 17, got 1000000000"),
    (lambda v: plot_node(v, 0, decimals=18), ValueError, "decimals must be an int from 0 to 17, got 18"),
    (lambda v: export_text(object()), TypeError, "model must be a fitted QuorvexTreeClassifier"),
    (lambda v: export_text(QuorvexTrees.RegressionQuorvexTree()), ValueError, "model is not fitted"),
    (lambda v: plot_tree(QuorvexTreeRegressor()), ValueError, "This QuorvexTreeRegressor instance is not fitted"),
    (lambda v: export_text(TreeView(hand_regressor(), GROUPS[:1], None), class_names=["a"]), ValueError,
     "class_names: the model is a regressor"),
    (lambda v: plot_node(v, 3), ValueError, "node 3 is a leaf"),
    (lambda v: plot_node(v, 7), ValueError, "node must be a node id between 0 and 6, got 7"),
    (lambda v: plot_tree(v, max_depth=2.5), ValueError, "max_depth must be None or a non-negative int"),
])
def test_reading_errors_name_the_argument(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        call(TreeView(hand_classifier(), GROUPS, [["no", "yes"]]))


# -- plots ------------------------------------------------------------------------------------------
def boxes_of(ax):
    """The node boxes of a drawn tree, by node id, with their extents on the canvas."""
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    return {int(t.get_gid()[5:]): t.get_bbox_patch().get_window_extent(renderer)
            for t in ax.texts if (t.get_gid() or "").startswith("node-")}


def assert_apart(extents):
    items = list(extents.items())
    for i, (a, box_a) in enumerate(items):
        for b, box_b in items[i + 1:]:
            assert not box_a.overlaps(box_b), f"boxes of nodes {a} and {b} overlap"


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_plot_tree_draws_one_box_per_node_and_none_overlap(kind, tmp_path):
    model = fitted(kind, seed=0)
    view = tree_view(model)
    ax = plot_tree(model)
    ax.figure.savefig(tmp_path / "tree.png")
    boxes = boxes_of(ax)
    assert sorted(boxes) == list(range(len(view.nodes)))
    assert_apart(boxes)
    edges = [t.get_gid() for t in ax.texts if (t.get_gid() or "").startswith("edge-")]
    assert len(edges) == len(view.nodes) - 1
    plt.close(ax.figure)
    # Into a small Axes of the caller's, cut at depth 1: the font shrinks and the boxes stay apart.
    figure, small = plt.subplots(figsize=(5, 3))
    assert plot_tree(model, ax=small, max_depth=1) is small
    shallow = boxes_of(small)
    assert sorted(shallow) == sorted(i for i, n in enumerate(view.nodes) if n["depth"] <= 1)
    assert_apart(shallow)
    figure.savefig(tmp_path / "small.png")
    plt.close(figure)


def test_plot_node_draws_every_kind_of_node(tmp_path):
    drawn = set()
    for kind, pairs in (("classifier", 2), ("classifier", 0), ("regressor", 2), ("regressor", 0)):
        model = fitted(kind, 0, pairs)
        view = tree_view(model)
        for node in view.nodes:
            if node["is_leaf"]:
                continue
            shape = "pair" if node.get("routing_kind") == "pair" else (
                "categorical" if node["is_categorical"] else "continuous")
            ax = plot_node(model, node["id"])
            ax.figure.savefig(tmp_path / f"{kind}-{pairs}-{node['id']}.png")
            legend = [t.get_text() for t in ax.get_legend().get_texts()]
            assert [f"to child {k + 1} (node {c})" for k, c in enumerate(node["children"])] == legend[:len(
                node["children"])]
            if shape == "pair":  # one cell per pair of axis cells, missing row and column included
                assert len(ax.patches) >= 4
            else:  # one shaded span per bin
                assert len([p for p in ax.patches if p.get_alpha() == 0.35]) == len(node["bin_to_partition"])
            drawn.add((kind, shape))
            plt.close(ax.figure)
    assert drawn == {(kind, shape) for kind in ("classifier", "regressor")
                     for shape in ("pair", "categorical", "continuous")}


def test_plots_say_how_to_get_matplotlib(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        plot_tree(TreeView(hand_classifier(), GROUPS, None))
