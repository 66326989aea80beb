"""scikit-learn's own estimator checks, and the tools data scientists combine trees with."""
import numpy as np
import pytest
from sklearn.base import clone, is_classifier
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.inspection import permutation_importance
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_sample_weight_equivalence_on_dense_data, parametrize_with_checks

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

from conftest import GROWN_CLASSIFIER, GROWN_REGRESSOR

ESTIMATORS = [QuorvexTreeClassifier(), QuorvexTreeRegressor()]


def expected_failures(estimator):
    # The check repeats samples in place of integer weights; the inner trees' leaf sizes count samples (5 by
    # default), as min_samples_leaf does in scikit-learn's trees, so repeated rows may open cuts weights do not.
    # (The regressor's 20 leave the check's 15 samples in one leaf.) test_weights_equal_repeated_samples_when_leaf_
    # sizes_do_not_count runs the same check with leaf size 1.
    failures = {}
    if isinstance(estimator, QuorvexTreeClassifier):
        failures["check_sample_weight_equivalence_on_dense_data"] = "inner leaf sizes count samples, not weight"
        # The check weighs class 1 at 1e-7 of class 0 and sets min_weight_fraction_leaf where an estimator has it:
        # without that bound a tree that splits impure nodes without gain isolates class-1 samples in leaves of
        # their own, as scikit-learn's own tree does.
        if "min_weight_fraction_leaf" not in estimator.get_params():
            failures["check_class_weight_classifiers"] = "no min_weight_fraction_leaf to bound leaf weights"
    return failures


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: type(e).__name__)
def test_weights_equal_repeated_samples_when_leaf_sizes_do_not_count(estimator):
    # Besides the inner minimum, the default pruning's folds and the node-relative minimums count samples, and the
    # leaves' smoothing counts weight in units of the mean weight: all set aside here.
    grown = GROWN_CLASSIFIER if is_classifier(estimator) else GROWN_REGRESSOR
    check_sample_weight_equivalence_on_dense_data(type(estimator).__name__,
                                                  clone(estimator).set_params(inner_min_samples_leaf=1, **grown))


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return X[::2], y[::2]


def test_pipeline_cross_validation_and_parallel_grid_search(cancer):
    X, y = cancer
    pipeline = make_pipeline(StandardScaler(), QuorvexTreeClassifier(random_state=0))
    assert cross_val_score(pipeline, X, y, cv=3).mean() > 0.88
    search = GridSearchCV(QuorvexTreeClassifier(random_state=0), {"max_leaf_nodes": [4, 16], "num_partitions": [2, 3]},
                          cv=3, n_jobs=2).fit(X, y)
    assert search.best_params_["max_leaf_nodes"] in (4, 16)
    best = search.best_params_
    # The budget is checked before each split, and a split may add num_partitions - 1 leaves.
    assert search.best_estimator_.get_n_leaves() <= best["max_leaf_nodes"] + best["num_partitions"] - 2
    assert search.score(X, y) > 0.9


def test_regressor_cross_validation():
    X, y = load_diabetes(return_X_y=True)
    scores = cross_val_score(QuorvexTreeRegressor(max_leaf_nodes=12, random_state=0), X, y, cv=3)
    assert scores.mean() > 0.15


def test_clone_keeps_parameters_and_drops_the_fit(cancer):
    X, y = cancer
    seed = np.random.RandomState(3)
    fitted = QuorvexTreeClassifier(max_depth=3, class_weight={0: 2.0, 1: 1.0}, random_state=seed).fit(X, y)
    copy = clone(fitted)
    assert copy.get_params() == {**fitted.get_params(), "random_state": copy.random_state}
    assert not hasattr(copy, "engine_") and not hasattr(copy, "classes_")
    assert copy.fit(X, y).get_depth() <= 3


def test_permutation_importance_finds_the_informative_column():
    rng = np.random.default_rng(0)
    X = rng.random((300, 4))
    y = (X[:, 2] > 0.5).astype(int)
    model = QuorvexTreeClassifier(random_state=0).fit(X, y)
    result = permutation_importance(model, X, y, n_repeats=3, random_state=0)
    assert np.argmax(result.importances_mean) == 2
    assert np.argmax(model.feature_importances_) == 2
