"""The module as Python sees it: docstrings, signatures and defaults, member order, the state of a
fresh object, the errors of an unfitted one, and the single exported symbol."""
import copy
import pickle
import re
import shutil
import subprocess

import numpy as np
import pytest

import QuorvexTrees
from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous, raises_exactly

COMMON_PARAMETERS = (
    "num_partitions: int = 2, outer_min_leaf_size: int = 1, outer_min_gain_split: float = 1e-07, "
    "outer_max_depth: int = 0, outer_max_leaf_nodes: int = 0, inner_min_leaf_size: int = 1, "
    "inner_min_gain_split: float = 1e-07, inner_max_depth: int = 0, inner_max_leaf_nodes: int = 0, "
    "coordinate_descent_max_iters: int = 10, coordinate_descent_patience: int = 5, "
    "coordinate_descent_smart_init: bool = True, random_state: int = 42, max_features: object = None, "
    "pairwise_candidates: int = 0, pairwise_penalty: float = 0.0"
)

SIGNATURES = [
    (ClassificationQuorvexTree.__init__,
     f"__init__(self, criterion: str = 'gini', num_classes: object, {COMMON_PARAMETERS}) -> None"),
    (RegressionQuorvexTree.__init__, f"__init__(self, criterion: str = 'squared_error', {COMMON_PARAMETERS}) -> None"),
    (ClassificationQuorvexTree.fit,
     "fit(self, X: numpy.ndarray, y: numpy.ndarray, sample_weight: object = None, features: object) -> None"),
    (RegressionQuorvexTree.fit,
     "fit(self, X: numpy.ndarray, y: numpy.ndarray, sample_weight: object = None, features: object) -> None"),
    (ClassificationQuorvexTree.predict, "predict(self, X: numpy.ndarray) -> numpy.ndarray[numpy.uint32]"),
    (RegressionQuorvexTree.predict, "predict(self, X: numpy.ndarray) -> numpy.ndarray[numpy.float64]"),
    (ClassificationQuorvexTree.predict_proba, "predict_proba(self, X: numpy.ndarray) -> object"),
    (ClassificationQuorvexTree.tree_export, "tree_export(self) -> dict"),
    (RegressionQuorvexTree.tree_export, "tree_export(self) -> dict"),
]

DOCSTRINGS = [
    (ClassificationQuorvexTree.__init__, ""),
    (RegressionQuorvexTree.__init__,
     "Regression tree: inner bins are round-robin seeded. ``squared_error`` runs\n"
     "coordinate descent and keeps the map only if branch MSE improves clearly vs the seed;\n"
     "otherwise the snapshot is restored and the branch objective is rebuilt.\n"
     "``absolute_error`` / ``mae`` skip coordinate descent. coordinate_descent_smart_init\n"
     "is accepted for API parity with ClassificationQuorvexTree but ignored."),
    (ClassificationQuorvexTree.fit,
     "Fit the routing tree. X is (n_samples, n_features) float32; y is uint class labels, 1-D (n_samples,) or 2-D "
     "(n_samples, n_outputs). Optional sample_weight is 1-D float32."),
    (RegressionQuorvexTree.fit,
     "Fit the routing tree. X is (n_samples, n_features) float32; y is float32 targets, 1-D (n_samples,) or 2-D "
     "(n_samples, n_outputs). Optional sample_weight is 1-D float32."),
    (ClassificationQuorvexTree.predict,
     "Predict class labels for X (shape (n_samples, n_features)). Returns (n_samples,) for a single output or "
     "(n_samples, n_outputs) for multi-output."),
    (RegressionQuorvexTree.predict,
     "Predict targets for X. Returns (n_samples,) for a single output or (n_samples, n_outputs) for multi-output."),
    (ClassificationQuorvexTree.predict_proba,
     "Predict class probabilities for X. Single output: a (n_samples, n_classes) array. Multi-output: a list of such "
     "arrays, one per output."),
    (ClassificationQuorvexTree.tree_export, "Return a flat snapshot of the fitted tree as a Python dict."),
    (RegressionQuorvexTree.tree_export, "Return a flat snapshot of the fitted tree as a Python dict."),
]


def split_doc(function):
    """(signature with `self` unqualified, the docstring proper without its trailing newline)."""
    signature, _, text = function.__doc__.partition("\n")
    signature = re.sub(r"\(self: QuorvexTrees\.\w+", "(self", signature)
    return signature, text.strip("\n")


def test_module_docstring():
    assert QuorvexTrees.__doc__ == "Quorvex Tree bindings (classification and regression)."
    assert QuorvexTrees.__name__ == "QuorvexTrees"


def test_module_holds_the_two_classes():
    public = sorted(name for name in vars(QuorvexTrees) if not name.startswith("_"))
    assert public == ["ClassificationQuorvexTree", "RegressionQuorvexTree"]


@pytest.mark.parametrize("function, expected", SIGNATURES, ids=[e.split("(")[0] + str(i) for i, (_, e) in
                                                                enumerate(SIGNATURES)])
def test_signatures(function, expected):
    assert split_doc(function)[0] == expected


@pytest.mark.parametrize("function, expected", DOCSTRINGS, ids=[str(i) for i in range(len(DOCSTRINGS))])
def test_docstrings(function, expected):
    assert split_doc(function)[1] == expected


@pytest.mark.parametrize(
    "cls, members",
    [
        (ClassificationQuorvexTree,
         ["fit", "predict", "predict_proba", "num_leaves", "num_nodes", "n_outputs", "classes_per_output", "is_fitted",
          "has_pair_nodes", "feature_importance", "tree_export"]),
        (RegressionQuorvexTree,
         ["fit", "predict", "num_leaves", "num_nodes", "n_outputs", "is_fitted", "has_pair_nodes",
          "feature_importance", "leaf_regression_stats", "leaf_num_samples", "tree_export"]),
    ],
    ids=["classifier", "regressor"],
)
def test_members_are_registered_in_order(cls, members):
    assert [name for name in vars(cls) if not name.startswith("_")] == members


@pytest.mark.parametrize("cls", [ClassificationQuorvexTree, RegressionQuorvexTree])
def test_classes_have_no_docstring_and_properties_are_read_only(cls):
    assert cls.__doc__ is None
    assert cls.feature_importance.__doc__ == (
        "Normalized feature importances aligned with the features sequence passed to fit. "
        "Available only after training.")
    properties = [name for name, value in vars(cls).items() if isinstance(value, property)]
    assert all(getattr(cls, name).fset is None for name in properties)
    assert all(not getattr(cls, name).__doc__ for name in properties if name != "feature_importance")


@pytest.mark.parametrize(
    "make",
    [lambda: ClassificationQuorvexTree(num_classes=2), lambda: RegressionQuorvexTree()],
    ids=["classifier", "regressor"],
)
def test_objects_take_no_extra_attributes_and_cannot_be_pickled_or_copied(make):
    estimator = make()
    with pytest.raises(AttributeError):
        estimator.depth = 3
    with pytest.raises(AttributeError):
        estimator.num_leaves = 3
    for operation in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            operation(estimator)


def test_fresh_classifier_state():
    estimator = ClassificationQuorvexTree(num_classes=3)
    assert (estimator.is_fitted, estimator.n_outputs, estimator.num_nodes, estimator.num_leaves) == (False, 1, 0, 0)
    assert estimator.has_pair_nodes is False
    assert estimator.classes_per_output == []


def test_fresh_regressor_state():
    estimator = RegressionQuorvexTree()
    assert (estimator.is_fitted, estimator.n_outputs, estimator.num_nodes, estimator.num_leaves) == (False, 1, 0, 0)
    assert estimator.has_pair_nodes is False
    assert estimator.leaf_regression_stats == [] and estimator.leaf_num_samples == []


X3 = np.zeros((3, 2), np.float32)
UNFITTED_ERRORS = [
    (lambda: ClassificationQuorvexTree(num_classes=2).predict(X3),
     "ClassificationQuorvexTree::predict: model is not fitted"),
    (lambda: ClassificationQuorvexTree(num_classes=2).predict_proba(X3),
     "ClassificationQuorvexTree::predictProba: model is not fitted"),
    (lambda: RegressionQuorvexTree().predict(X3), "RegressionQuorvexTree::predict: model is not fitted"),
    (lambda: ClassificationQuorvexTree(num_classes=2).feature_importance,
     "QuorvexTree::featureImportance: model is not fitted"),
    (lambda: RegressionQuorvexTree().feature_importance, "QuorvexTree::featureImportance: model is not fitted"),
    (lambda: ClassificationQuorvexTree(num_classes=2).tree_export(), "tree_export: model is not fitted"),
    (lambda: RegressionQuorvexTree().tree_export(), "tree_export: model is not fitted"),
]


@pytest.mark.parametrize("call, message", UNFITTED_ERRORS, ids=[m for _, m in UNFITTED_ERRORS])
def test_unfitted_model_errors(call, message):
    with raises_exactly(RuntimeError, message):
        call()


def test_failed_fit_leaves_an_unfitted_model_that_still_reports_errors():
    estimator = ClassificationQuorvexTree(num_classes=2)
    with pytest.raises(ValueError):
        estimator.fit(X3, np.array([0, 1, 2], np.uint32), None, continuous(0, 1))
    assert not estimator.is_fitted
    with raises_exactly(RuntimeError, "tree_export: model is not fitted"):
        estimator.tree_export()


def test_classifier_with_only_num_classes_uses_gini_and_two_partitions(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=3)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    assert export["criterion"] == "gini"
    assert export["num_partitions"] == 2
    assert export["nodes"][0]["impurity"] == pytest.approx(0.5)
    assert export["num_classes"] == [3]


def test_regressor_without_arguments_uses_squared_error(regression_data):
    X, y, features = regression_data
    estimator = RegressionQuorvexTree()
    estimator.fit(X, y, None, features)
    assert estimator.tree_export()["criterion"] == "squared_error"
    assert estimator.leaf_regression_stats[0] == pytest.approx([24.0, 104.0])


def test_a_second_fit_replaces_the_model(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    assert estimator.num_nodes > 1
    estimator.fit(X, np.zeros_like(y), None, features[:1])
    assert (estimator.num_nodes, estimator.num_leaves) == (1, 1)
    assert estimator.feature_importance.tolist() == [0.0]
    np.testing.assert_array_equal(estimator.predict(X), np.zeros_like(y))


def test_properties_after_fit_have_plain_python_types(regression_data):
    X, y, features = regression_data
    estimator = RegressionQuorvexTree()
    estimator.fit(X, y, None, features)
    assert type(estimator.num_nodes) is int and type(estimator.is_fitted) is bool
    assert estimator.num_leaves == sum(node["is_leaf"] for node in estimator.tree_export()["nodes"])
    assert type(estimator.leaf_num_samples) is list and len(estimator.leaf_num_samples) == estimator.num_nodes
    assert estimator.leaf_num_samples[0] == 8
    importance = estimator.feature_importance
    assert importance.dtype == np.float64 and importance.shape == (2,)


def test_only_PyInit_is_exported():
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils, installed with g++) is needed to list the module's symbols"
    listing = subprocess.run([nm, "-D", "--defined-only", QuorvexTrees.__file__], check=True, capture_output=True,
                             text=True).stdout
    functions = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in "TtWwi"]
    assert functions == ["PyInit_QuorvexTrees"]
