"""Routing trees on scikit-learn's bundled data sets against scikit-learn's decision trees of the same
depth: held-out accuracy or error within a margin of theirs, and clearly better than a constant guess."""
import functools

import numpy as np
import pytest
from sklearn import datasets, model_selection, tree

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous

# Unlimited inner trees cut every column into pure bins and overfit; these limits keep each node's
# discretizer small, as a practitioner would.
INNER = {"inner_max_leaf_nodes": 8, "inner_min_leaf_size": 5}


@functools.lru_cache(maxsize=None)
def split(name, classification):
    data = getattr(datasets, f"load_{name}")()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.uint32 if classification else np.float32)
    return model_selection.train_test_split(X, y, test_size=0.3, random_state=0,
                                            stratify=y if classification else None)


CLASSIFICATION_CASES = [
    # (data set, extra settings, floor on test accuracy; the majority class scores 0.63, 0.40, 0.10)
    pytest.param("breast_cancer", {}, 0.85, id="breast_cancer"),
    pytest.param("breast_cancer", {"criterion": "entropy", "num_partitions": 3}, 0.85, id="breast_cancer-entropy-3"),
    pytest.param("wine", {"num_partitions": 3}, 0.75, id="wine-3"),
    pytest.param("wine", {"pairwise_candidates": 2}, 0.75, id="wine-pairs"),
    pytest.param("digits", {}, 0.45, id="digits"),
    pytest.param("digits", {"num_partitions": 3, "max_features": "sqrt"}, 0.45, id="digits-3-sqrt"),
]


@pytest.mark.parametrize("name, settings, floor", CLASSIFICATION_CASES)
def test_classification_accuracy_is_close_to_scikit_learn(name, settings, floor):
    X_train, X_test, y_train, y_test = split(name, True)
    n_classes = int(y_train.max()) + 1
    ours = ClassificationQuorvexTree(num_classes=n_classes, outer_max_depth=4, **INNER, **settings)
    ours.fit(X_train, y_train, None, continuous(*range(X_train.shape[1])))
    theirs = tree.DecisionTreeClassifier(max_depth=4, random_state=0).fit(X_train, y_train)

    predictions = ours.predict(X_test)
    accuracy = float(np.mean(predictions == y_test))
    reference = float(theirs.score(X_test, y_test))
    numbers = f"{name} {settings}: ours {accuracy:.3f}, scikit-learn {reference:.3f}"
    assert accuracy >= floor, numbers
    assert accuracy >= reference - 0.12, numbers
    assert ours.has_pair_nodes is ("pairwise_candidates" in settings)

    probabilities = ours.predict_proba(X_test)
    assert probabilities.shape == (len(X_test), n_classes)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=1e-5)
    np.testing.assert_array_equal(np.argmax(probabilities, axis=1), predictions)


def mean_squared_error(prediction, truth):
    return float(np.mean((prediction - truth) ** 2))


def mean_absolute_error(prediction, truth):
    return float(np.mean(np.abs(prediction - truth)))


def sex_as_categorical(X):
    """Diabetes column 1 takes two values: give it to the tree as a two-column one-hot feature."""
    high = X[:, 1] > 0
    X = np.column_stack([X, high, ~high]).astype(np.float32)
    features = continuous(0, *range(2, 10)) + [{"type": "categorical", "indices": [10, 11]}]
    return X, features


REGRESSION_CASES = [
    pytest.param("diabetes", "squared_error", False, id="diabetes-squared"),
    pytest.param("diabetes", "absolute_error", False, id="diabetes-absolute"),
    pytest.param("diabetes", "squared_error", True, id="diabetes-squared-categorical-sex"),
    pytest.param("linnerud", "squared_error", False, id="linnerud-three-outputs-squared"),
    pytest.param("linnerud", "absolute_error", False, id="linnerud-three-outputs-absolute"),
]


@pytest.mark.parametrize("name, criterion, categorical_sex", REGRESSION_CASES)
def test_regression_error_is_close_to_scikit_learn(monkeypatch, name, criterion, categorical_sex):
    monkeypatch.delenv("QVXLEARN_MAE_CD", raising=False)
    X_train, X_test, y_train, y_test = split(name, False)
    loss = mean_squared_error if criterion == "squared_error" else mean_absolute_error
    constant = y_train.mean(axis=0) if criterion == "squared_error" else np.median(y_train, axis=0)
    # Depth 3: the diabetes targets are noisy enough that deeper trees of either library overfit.
    theirs = tree.DecisionTreeRegressor(criterion=criterion, max_depth=3, random_state=0).fit(X_train, y_train)
    reference = loss(theirs.predict(X_test), y_test)

    features = continuous(*range(X_train.shape[1]))
    if categorical_sex:
        (X_train, features), (X_test, _) = sex_as_categorical(X_train), sex_as_categorical(X_test)
    ours = RegressionQuorvexTree(criterion, outer_max_depth=3, **INNER)
    ours.fit(X_train, y_train, None, features)
    predictions = ours.predict(X_test)
    assert predictions.shape == y_test.shape
    error = loss(predictions, y_test)
    train_error = loss(ours.predict(X_train), y_train)
    numbers = (f"{name} {criterion}: test ours {error:.2f}, scikit-learn {reference:.2f}, constant "
               f"{loss(constant, y_test):.2f}; train ours {train_error:.2f}, constant {loss(constant, y_train):.2f}")
    assert error <= 1.25 * reference, numbers
    assert error < loss(constant, y_test), numbers
    assert train_error <= 0.9 * loss(constant, y_train), numbers
