"""Leaf smoothing of QuorvexTreeClassifier: every leaf's class probabilities shrunk towards the training class
prior, (n p + m prior) / (n + m), checked by hand from the training samples each leaf holds (with and without
weights, one and two outputs), and read alike by predict, predict_proba, predict_log_proba, score, export_text,
plot_tree and the saved model (pickles and copies: a smoothed row of test_package_persistence's table)."""
import json

import numpy as np
import pytest

from quorvex_trees import QuorvexTreeClassifier, _engine, export_text, plot_tree

from conftest import GrownClassifier, GrownRegressor
from quorvex_trees._params import InvalidParameterError
from quorvex_trees._view import tree_view
from conftest import as_list


def small_data():
    """x = 0: twenty samples of class a; x = 1: three of b and two of a. The root splits on x, so one leaf is
    pure a and the other holds b 3 : 2 a, a class the prior (b 3 in 25) outweighs for m = 5."""
    X = np.repeat([[0.0], [1.0]], [20, 5], axis=0)
    y = np.array(["a"] * 20 + ["b", "b", "b", "a", "a"])
    return X, y


def hand_proba(model, X, y, m, weight=None):
    """The m-estimate from the samples reaching each leaf: n is the leaf's weight over the mean weight of the
    samples of positive weight, the prior the weighted class shares of all of them. One array per output."""
    y = y.reshape(len(y), -1)
    weight = np.ones(len(X)) if weight is None else np.asarray(weight, dtype=np.float64)
    leaves = model.apply(X)
    mean = weight[weight > 0].mean()
    classes = model.classes_ if y.shape[1] > 1 else [model.classes_]
    result = []
    for k, output_classes in enumerate(classes):
        prior = np.array([weight[y[:, k] == c].sum() for c in output_classes]) / weight.sum()
        expected = np.empty((len(X), len(output_classes)))
        for leaf in np.unique(leaves):
            at = leaves == leaf
            counts = np.array([weight[at & (y[:, k] == c)].sum() for c in output_classes])
            n, p = counts.sum() / mean, counts / counts.sum()
            expected[at] = (n * p + m * prior) / (n + m)
        result.append(expected)
    return result if y.shape[1] > 1 else result[0]


@pytest.mark.parametrize("m", [0.0, 0.5, 5.0])
def test_probabilities_are_the_m_estimate_of_each_leaf(m):
    X, y = small_data()
    model = GrownClassifier(random_state=0, leaf_smoothing=m).fit(X, y)
    assert model.get_n_leaves() == 2
    np.testing.assert_allclose(model.predict_proba(X), hand_proba(model, X, y, m), rtol=1e-6)
    # The mixed leaf: raw it says b (3 of 5), shrunk by m = 5 towards a prior of b 3 in 25 it says a.
    expected_class = "a" if m == 5.0 else "b"
    assert model.predict([[1.0]])[0] == expected_class
    assert f"class: {expected_class} (n=5," in export_text(model)


def test_weights_count_in_units_of_the_mean_weight_of_the_samples_present():
    X, y = small_data()
    rng = np.random.default_rng(0)
    weight = rng.uniform(0.5, 2.0, len(X))
    # Samples of weight 0, all of class b at x = 0, are absent: they neither dilute the mean weight nor the prior.
    X_zero, y_zero = np.vstack([X, np.zeros((6, 1))]), np.concatenate([y, ["b"] * 6])
    weight_zero = np.concatenate([weight, np.zeros(6)])
    class_weight = {"a": 1.0, "b": 3.0}
    model = GrownClassifier(random_state=0, leaf_smoothing=2.0, class_weight=class_weight)
    model.fit(X_zero, y_zero, sample_weight=weight_zero)
    effective = weight * np.where(y == "b", 3.0, 1.0)
    np.testing.assert_allclose(model.predict_proba(X), hand_proba(model, X, y, 2.0, effective), rtol=1e-6)
    without = GrownClassifier(random_state=0, leaf_smoothing=2.0, class_weight=class_weight)
    np.testing.assert_array_equal(without.fit(X, y, sample_weight=weight).predict_proba(X), model.predict_proba(X))
    # Scaling every weight by one factor changes no answer.
    scaled = GrownClassifier(random_state=0, leaf_smoothing=2.0, class_weight=class_weight)
    np.testing.assert_array_equal(scaled.fit(X, y, sample_weight=4 * weight).predict_proba(X),
                                  model.predict_proba(X))


def test_each_output_shrinks_towards_its_own_prior():
    X, y = small_data()
    second = np.where(np.arange(len(X)) % 5 == 0, "yes", "no")
    Y = np.column_stack([y, second])
    model = GrownClassifier(random_state=0, leaf_smoothing=3.0).fit(X, Y)
    for actual, expected in zip(model.predict_proba(X), hand_proba(model, X, Y, 3.0)):
        np.testing.assert_allclose(actual, expected, rtol=1e-6)


def fitted_models():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4))
    y = np.where(X[:, 0] + 0.7 * rng.normal(size=300) > 0.4, "yes", np.where(X[:, 1] > 0, "maybe", "no"))
    Y = np.column_stack([y, np.where(X[:, 2] + rng.normal(size=300) > 0, "up", "down")])
    single = GrownClassifier(random_state=0, max_leaf_nodes=24, leaf_smoothing=4.0).fit(X, y)
    double = GrownClassifier(random_state=0, max_leaf_nodes=24, leaf_smoothing=4.0).fit(X, Y)
    return X, y, Y, single, double


def test_every_reading_of_a_smoothed_tree_agrees_with_predict_proba():
    X, y, Y, single, double = fitted_models()
    for model in (single, double):
        per_output = as_list(model.predict_proba(X))
        classes = model.classes_ if model.n_outputs_ > 1 else [model.classes_]
        predicted = model.predict(X).reshape(len(X), -1)
        for k, (p, c) in enumerate(zip(per_output, classes)):
            np.testing.assert_array_equal(predicted[:, k], c[np.argmax(p, axis=1)])
        for p, log_p in zip(per_output, as_list(model.predict_log_proba(X))):
            np.testing.assert_array_equal(log_p, np.log(p))
    assert single.score(X, y) == np.mean(single.predict(X) == y)
    # What export_text and plot_tree show for a leaf is the class predict gives its samples (the training
    # samples reach every leaf), and the smoothing changes some of them here.
    leaves = single.apply(X)
    predicted_by_leaf = {leaf: single.predict(X[leaves == leaf][:1])[0] for leaf in np.unique(leaves)}
    shown = [line.split("class: ")[1].split(" ")[0] for line in export_text(single).splitlines() if "class: " in line]
    view = tree_view(single)
    text_order = [i for i in view.walk() if view.nodes[i]["is_leaf"]]
    assert shown == [predicted_by_leaf[leaf] for leaf in text_order]
    raw = GrownClassifier(random_state=0, max_leaf_nodes=24).fit(X, y)
    assert (raw.predict(X) != single.predict(X)).any()
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    ax = plot_tree(single)
    boxes = {int(t.get_gid()[5:]): t.get_text() for t in ax.texts if (t.get_gid() or "").startswith("node-")}
    for leaf, label in predicted_by_leaf.items():
        assert boxes[leaf].startswith(f"class: {label}\n")
    matplotlib.pyplot.close(ax.figure)


def test_the_saved_model_keeps_the_smoothing(tmp_path):
    X, y, Y, single, double = fitted_models()
    for model in (single, double):
        path = tmp_path / "model.json"
        model.save_model(path)
        loaded = GrownClassifier().load_model(path)
        assert loaded.get_params()["leaf_smoothing"] == 4.0
        for a, b in zip(as_list(loaded.predict_proba(X)), as_list(model.predict_proba(X))):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


def test_a_file_or_state_from_before_the_smoothing_loads_with_raw_frequencies(tmp_path):
    X, y = small_data()
    raw = GrownClassifier(random_state=0).fit(X, y)
    path = tmp_path / "old.json"
    raw.save_model(path)
    document = json.loads(path.read_text())
    del document["params"]["leaf_smoothing"]
    path.write_text(json.dumps(document))
    loaded = GrownClassifier(leaf_smoothing=3.0).load_model(path)
    assert loaded.leaf_smoothing == 0.0
    np.testing.assert_array_equal(loaded.predict_proba(X), raw.predict_proba(X))
    # The engine's state carries the setting only when it is positive; without it the answers are raw.
    smoothed = GrownClassifier(random_state=0, leaf_smoothing=3.0).fit(X, y).engine_
    state = smoothed.__getstate__()
    assert state["settings"]["leaf_smoothing"] == 3.0
    del state["settings"]["leaf_smoothing"]
    restored = _engine.Classifier.__new__(_engine.Classifier)
    restored.__setstate__(state)
    np.testing.assert_array_equal(restored.predict_proba(X.astype(np.float32)),
                                  raw.engine_.predict_proba(X.astype(np.float32)))


@pytest.mark.parametrize("value", [-0.5, float("nan"), float("inf"), "2", True])
def test_leaf_smoothing_must_be_a_non_negative_float(value):
    X, y = small_data()
    with pytest.raises(InvalidParameterError, match="^leaf_smoothing of QuorvexTreeClassifier must be a float >= 0"):
        GrownClassifier(leaf_smoothing=value).fit(X, y)


def test_auto_smoothing_is_two_except_under_monotonic_constraints():
    from quorvex_trees import QuorvexTreeClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] + rng.normal(scale=0.5, size=200) > 0).astype(int)
    free = QuorvexTreeClassifier(random_state=0).fit(X, y)
    constrained = QuorvexTreeClassifier(random_state=0, monotonic_cst=[1, 0]).fit(X, y)
    assert free.engine_.get_params()["leaf_smoothing"] == 2.0
    assert constrained.engine_.get_params()["leaf_smoothing"] == 0.0
    assert QuorvexTreeClassifier(random_state=0, monotonic_cst=[0, 0]).fit(X, y).engine_.get_params()[
        "leaf_smoothing"] == 2.0
