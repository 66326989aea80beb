"""Cost-complexity pruning of the package's trees: the pruning path against brute-force weakest-link pruning
worked out from the fitted tree, ccp_alpha between two path alphas giving that step's tree with its nodes' own
answers, pruned models carried through pickle and JSON, ccp_alpha="auto" and the argument errors."""
import pickle

import matplotlib
import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, export_text, plot_tree

from conftest import GrownClassifier, GrownRegressor
from quorvex_trees._pruning import smallest_at_minimum

matplotlib.use("Agg")


def make_data(seed, n=160):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a": np.where(rng.random(n) < 0.05, np.nan, rng.normal(size=n)),
        "b": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue", "black"], n),
    })
    signal = np.nan_to_num(frame["a"].to_numpy()) + 0.6 * frame["b"] + frame["colour"].isin(["red", "blue"])
    signal = signal + 0.7 * rng.normal(size=n)  # noise, so that the grown tree has subtrees worth pruning
    weights = rng.uniform(0.2, 3.0, n)
    return frame, signal.to_numpy(), weights


def classes_of(signal):
    return np.digitize(signal, np.quantile(signal, [0.35, 0.7]))


# (name, estimator, target of the signal, sample weights used)
CASES = {
    "gini-multiway": (lambda: GrownClassifier(random_state=1, num_partitions=3, inner_min_samples_leaf=3),
                      classes_of, False),
    "entropy-weighted": (lambda: GrownClassifier(criterion="entropy", random_state=2, inner_min_samples_leaf=3),
                         classes_of, True),
    "gini-pairs": (lambda: GrownClassifier(random_state=3, pairwise_candidates=2, categorical_features=None,
                                                 inner_min_samples_leaf=3), lambda s: s > np.median(s), False),
    "squared-multiway": (lambda: GrownRegressor(random_state=4, num_partitions=3, inner_min_samples_leaf=5),
                         lambda s: s, True),
    "absolute": (lambda: GrownRegressor(criterion="absolute_error", random_state=5, inner_min_samples_leaf=5),
                 lambda s: s, True),
}


def case_data(name, seed=0):
    make, target, weighted = CASES[name]
    frame, signal, weights = make_data(seed)
    if name == "gini-pairs":
        frame = frame[["a", "b"]]
    return make, frame, target(signal), (weights if weighted else None)


def tree_facts(model, X, weights):
    """Children, risk R(t) = impurity x weight share, and the training samples of every node, from the export and
    the training rows' paths (independent of the weights the engine kept)."""
    nodes = model.engine_.tree_export()["nodes"]
    paths = model.decision_path(X).toarray().astype(bool)
    w = np.ones(len(X)) if weights is None else np.asarray(weights, dtype=np.float32).astype(np.float64)
    node_weight = paths.T.astype(np.float64) @ w
    risk = np.array([node["impurity"] for node in nodes]) * node_weight / node_weight[0]
    children = [list(node["children"]) for node in nodes]
    return children, risk, paths


def brute_force_path(children, risk):
    """Weakest-link pruning from scratch at every step: g(t) of every internal node of the current tree, the
    smallest collapses (lowest id on ties). Returns alphas, impurities and the leaf set of every step."""
    collapsed = set()

    def leaves(node):
        if node in collapsed or not children[node]:
            return [node]
        return [leaf for child in children[node] for leaf in leaves(child)]

    def internal(node):
        if node in collapsed or not children[node]:
            return []
        return [node] + [inner for child in children[node] for inner in internal(child)]

    alphas, impurities, leaf_sets = [0.0], [risk[leaves(0)].sum()], [set(leaves(0))]
    while internal(0):
        g = {t: (risk[t] - risk[leaves(t)].sum()) / (len(leaves(t)) - 1) for t in internal(0)}
        weakest = min(g, key=lambda t: (g[t], t))
        collapsed.add(weakest)
        alphas.append(max(alphas[-1], g[weakest]))
        impurities.append(risk[leaves(0)].sum())
        leaf_sets.append(set(leaves(0)))
    return np.array(alphas), np.array(impurities), leaf_sets


def node_answers_agree(model, pruned, X, y, weights, paths, leaf_set):
    """The pruned tree answers every sample with the training statistics of the node of the full tree it stops at."""
    stop = np.array([[node for node in np.flatnonzero(row) if node in leaf_set][0] for row in paths])
    nodes = model.engine_.tree_export()["nodes"]
    if isinstance(model, QuorvexTreeClassifier):
        counts = np.array([nodes[node]["class_counts"][0] for node in stop], dtype=np.float64)
        expected = counts / counts.sum(axis=1, keepdims=True)
        np.testing.assert_allclose(pruned.predict_proba(X), expected, atol=1e-6)
        return
    w = np.ones(len(y)) if weights is None else np.asarray(weights, dtype=np.float32).astype(np.float64)
    predicted = pruned.predict(X)
    y32 = y.astype(np.float32).astype(np.float64)
    for node in np.unique(stop):
        inside = paths[:, node]
        value = np.unique(predicted[stop == node])
        assert len(value) == 1
        if pruned.criterion == "squared_error":
            np.testing.assert_allclose(value[0], np.average(y32[inside], weights=w[inside]), rtol=1e-5)
        else:
            # Any weighted median: no training target of the node gives a smaller absolute error.
            loss = lambda v: np.sum(w[inside] * np.abs(y32[inside] - v))  # noqa: E731
            assert loss(value[0]) <= min(loss(v) for v in y32[inside]) * (1 + 1e-6) + 1e-9


@pytest.mark.parametrize("name", list(CASES))
def test_path_matches_brute_force_and_each_alpha_grows_that_step(name):
    make, X, y, weights = case_data(name)
    model = make().fit(X, y, sample_weight=weights)
    children, risk, paths = tree_facts(model, X, weights)
    alphas, impurities, leaf_sets = brute_force_path(children, risk)
    assert len(alphas) >= 4, "the case must grow a tree with a few steps to prune"

    path = make().cost_complexity_pruning_path(X, y, sample_weight=weights)
    assert sorted(path) == ["ccp_alphas", "impurities"]
    np.testing.assert_allclose(path.ccp_alphas, alphas, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(path.impurities, impurities, rtol=1e-6, atol=1e-12)
    assert path.ccp_alphas[0] == 0.0
    assert np.all(np.diff(path.ccp_alphas) >= 0) and np.all(np.diff(path.impurities) >= -1e-12)
    assert impurities[-1] == pytest.approx(risk[0])  # the root alone

    for step in range(len(alphas) - 1):
        low, high = path.ccp_alphas[step], path.ccp_alphas[step + 1]
        if not high > low * (1 + 1e-6) + 1e-12:
            continue  # a tie: no alpha grows this step alone
        pruned = make().set_params(ccp_alpha=(low + high) / 2).fit(X, y, sample_weight=weights)
        assert pruned.get_n_leaves() == len(leaf_sets[step])
        own = pruned.engine_.cost_complexity_pruning_path()
        assert own["impurities"][0] == pytest.approx(path.impurities[step], rel=1e-6)
        node_answers_agree(model, pruned, X, y, weights, paths, leaf_sets[step])


@pytest.mark.parametrize("name", ["gini-multiway", "squared-multiway"])
def test_pruned_tree_is_a_compact_tree_that_travels(name, tmp_path):
    make, X, y, weights = case_data(name)
    alphas = make().cost_complexity_pruning_path(X, y, sample_weight=weights).ccp_alphas
    pruned = make().set_params(ccp_alpha=float(alphas[len(alphas) // 2])).fit(X, y, sample_weight=weights)
    export = pruned.engine_.tree_export()
    nodes = export["nodes"]
    assert [node["id"] for node in nodes] == list(range(len(nodes))) == list(range(export["num_nodes"]))
    assert sorted(c for node in nodes for c in node["children"]) == list(range(1, len(nodes)))
    assert all(node["is_leaf"] == (not node["children"]) for node in nodes)
    leaves = pruned.apply(X)
    assert all(nodes[leaf]["is_leaf"] for leaf in leaves)
    path = pruned.decision_path(X)
    assert path.shape == (len(X), len(nodes)) and (path[np.arange(len(X)), leaves] == 1).all()
    # Importances count only the splits left: a column no remaining node reads has none.
    used = {column for node in nodes for column in node["features"]}
    used_columns = {i for i, group in enumerate(pruned.feature_groups_) if set(group["columns"]) & used}
    assert np.flatnonzero(pruned.feature_importances_).tolist() == sorted(used_columns)
    assert pruned.feature_importances_.sum() == pytest.approx(1.0)

    pruned.save_model(tmp_path / "pruned.json")
    copies = [pickle.loads(pickle.dumps(pruned)), type(pruned)().load_model(tmp_path / "pruned.json")]
    for copy in copies:
        assert copy.engine_.tree_export() == export
        np.testing.assert_array_equal(copy.predict(X), pruned.predict(X))
        np.testing.assert_array_equal(copy.apply(X), leaves)
        assert export_text(copy) == export_text(pruned)
        assert copy.ccp_alpha == pruned.ccp_alpha
    assert export_text(pruned).count("\n") < export_text(make().fit(X, y, sample_weight=weights)).count("\n")
    plot_tree(pruned)


def test_pruning_in_steps_equals_pruning_at_once():
    make, X, y, weights = case_data("entropy-weighted")
    alphas = make().cost_complexity_pruning_path(X, y, sample_weight=weights).ccp_alphas
    at_once = make().set_params(ccp_alpha=float(alphas[-3])).fit(X, y, sample_weight=weights)
    stepwise = make().fit(X, y, sample_weight=weights)
    for alpha in alphas[1:-2]:
        stepwise.engine_.prune(float(alpha))
    assert stepwise.engine_.tree_export() == at_once.engine_.tree_export()
    assert pickle.dumps(stepwise.engine_.__getstate__()) == pickle.dumps(at_once.engine_.__getstate__())


@pytest.mark.parametrize("name", ["gini-multiway", "absolute"])
def test_alpha_below_the_first_step_leaves_the_fit_bit_for_bit(name):
    make, X, y, weights = case_data(name)
    alphas = make().cost_complexity_pruning_path(X, y, sample_weight=weights).ccp_alphas
    grown = make().fit(X, y, sample_weight=weights)
    for alpha in (0.0, float(alphas[1]) / 2):
        model = make().set_params(ccp_alpha=alpha).fit(X, y, sample_weight=weights)
        assert pickle.dumps(model.engine_.__getstate__()) == pickle.dumps(grown.engine_.__getstate__())
    assert grown.engine_.prune(float(alphas[1]) / 2) is False


def test_pure_bins_keep_the_whole_tree_at_alpha_zero_and_end_at_the_root_impurity():
    # Four pure bins: every split removes impurity, so alpha 0 keeps the whole tree and the root's alpha is the largest.
    X = np.repeat(np.arange(4.0), 10).reshape(-1, 1)
    y = np.repeat([0, 1, 0, 1], 10)
    path = GrownClassifier(random_state=0, inner_min_samples_leaf=1).cost_complexity_pruning_path(X, y)
    assert path.impurities[0] == 0.0 and path.impurities[-1] == pytest.approx(0.5)
    assert path.ccp_alphas[1] > 0.0


MISTAKES_2_3_4_OF_8 = [[1, 1, 0, 0, 0, 0, 0, 0], [1, 1, 1, 0, 0, 0, 0, 0], [1, 1, 1, 1, 0, 0, 0, 0]]


@pytest.mark.parametrize("loss, weight, chosen", [
    (MISTAKES_2_3_4_OF_8, [1] * 8, 0),
    (MISTAKES_2_3_4_OF_8[::-1], [1] * 8, 2),  # the best is the last candidate
    # Equal least losses: the smaller tree (the later candidate) wins.
    ([MISTAKES_2_3_4_OF_8[0], MISTAKES_2_3_4_OF_8[1], MISTAKES_2_3_4_OF_8[0]], [1] * 8, 2),
    # Weights decide: unit weights make the first far better, weight 3 on its mistake makes them equal.
    ([[1, 0, 0, 0], [0, 1, 1, 1]], [1, 1, 1, 1], 0),
    ([[1, 0, 0, 0], [0, 1, 1, 1]], [3, 1, 1, 1], 1),
])
def test_the_smallest_tree_of_least_held_out_loss_is_chosen(loss, weight, chosen):
    assert smallest_at_minimum(np.array(loss, dtype=float), np.array(weight, dtype=float)) == chosen


def test_auto_chooses_a_tree_of_the_path_and_is_reproducible():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4))
    y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int)
    flip = rng.random(600) < 0.2  # label noise the unpruned tree chases
    y[flip] = 1 - y[flip]
    grown = GrownClassifier(random_state=0).fit(X, y)
    auto = GrownClassifier(random_state=0, ccp_alpha="auto").fit(X, y)
    again = GrownClassifier(random_state=0, ccp_alpha="auto").fit(X, y)
    assert auto.get_n_leaves() < grown.get_n_leaves() / 3
    assert auto.engine_.tree_export() == again.engine_.tree_export()
    path = grown.engine_.cost_complexity_pruning_path()
    own = auto.engine_.cost_complexity_pruning_path()["impurities"][0]
    assert np.isclose(path["impurities"], own, rtol=1e-9).any()
    X_test = rng.normal(size=(4000, 4))
    y_test = (X_test[:, 0] + 0.3 * X_test[:, 1] > 0).astype(int)
    assert auto.score(X_test, y_test) > grown.score(X_test, y_test)


def test_auto_regression_on_a_frame_with_zero_weights():
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400),
                      "kind": pd.Categorical(rng.choice(["x", "y", "z"], 400))}, index=np.arange(400) * 3)
    y = pd.Series(np.where(X["a"] > 0, 2.0, -2.0) + (X["kind"] == "z") + rng.normal(size=400), index=X.index)
    weights = np.where(rng.random(400) < 0.3, 0.0, 1.0)
    auto = GrownRegressor(random_state=0, ccp_alpha="auto").fit(X, y, sample_weight=weights)
    grown = GrownRegressor(random_state=0).fit(X, y, sample_weight=weights)
    assert 2 <= auto.get_n_leaves() < grown.get_n_leaves()


@pytest.mark.parametrize("value", [-0.01, float("nan"), float("inf"), "best", True])
@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
def test_bad_ccp_alpha_is_refused_by_name(estimator, value):
    with pytest.raises(ValueError, match=f"^ccp_alpha of {estimator.__name__} must be"):
        estimator(ccp_alpha=value).fit(np.arange(8.0).reshape(-1, 1), np.arange(8) % 2)


def test_engine_prune_checks_its_argument_and_state():
    model = GrownClassifier(random_state=0).fit(np.arange(40.0).reshape(-1, 1), np.arange(40) // 10)
    for value in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^ccp_alpha must be a finite number >= 0"):
            model.engine_.prune(value)
    unfitted = GrownClassifier()._engine_class(num_classes=2)
    for call in (lambda: unfitted.prune(0.1), unfitted.cost_complexity_pruning_path):
        with pytest.raises(Exception, match="not fitted"):
            call()


def test_a_leaf_budget_given_decides_the_size_over_auto():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(600, 4))
    y = (X[:, 0] + 0.3 * X[:, 1] + rng.normal(scale=0.8, size=600) > 0).astype(int)  # noise that auto would prune
    budget = GrownClassifier(random_state=0, max_leaf_nodes=12).fit(X, y)
    both = GrownClassifier(random_state=0, max_leaf_nodes=12, ccp_alpha="auto").fit(X, y)
    assert GrownClassifier(random_state=0, ccp_alpha="auto").fit(X, y).get_n_leaves() < 12
    assert both.engine_.tree_export() == budget.engine_.tree_export() and both.get_n_leaves() == 12
