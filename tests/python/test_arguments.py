"""Which Python values the constructors, fit and predict accept, how they are converted, and the
exact errors for the ones they refuse."""
import decimal
import fractions
import math

import numpy as np
import pytest

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous, raises_cast_error, raises_exactly, read_only

UNSIGNED_PARAMETERS = [
    "num_partitions",
    "outer_min_leaf_size",
    "outer_max_depth",
    "outer_max_leaf_nodes",
    "inner_min_leaf_size",
    "inner_max_depth",
    "inner_max_leaf_nodes",
    "coordinate_descent_max_iters",
    "coordinate_descent_patience",
    "pairwise_candidates",
]
REAL_PARAMETERS = ["outer_min_gain_split", "inner_min_gain_split", "pairwise_penalty"]
ESTIMATORS = [
    pytest.param(lambda **kw: ClassificationQuorvexTree(num_classes=2, **kw), id="classifier"),
    pytest.param(lambda **kw: RegressionQuorvexTree(**kw), id="regressor"),
]


# ---------------------------------------------------------------- plain parameters (pybind11 casters)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("name", UNSIGNED_PARAMETERS)
@pytest.mark.parametrize("value", [-1, 2.0, 3.5, 2**32, "2", None], ids=repr)
def test_unsigned_parameter_refuses_value_with_type_error(make, name, value):
    with pytest.raises(TypeError):
        make(**{name: value})


# A value is accepted only if it becomes what it says: every form below must grow the tree of the
# plain Python number, on data where the parameter visibly changes the tree.
TASKS = ["classification", "regression"]


def argument_data():
    rng = np.random.default_rng(5)
    X = rng.random((60, 4), dtype=np.float32)
    signal = X[:, 0] + X[:, 1] * X[:, 2]
    labels = (signal + 0.5 * rng.random(60) > 1.0).astype(np.uint32)
    labels[X[:, 3] > 0.8] = 2
    targets = (signal + 0.3 * rng.random(60)).astype(np.float32)
    return X, labels, targets


ARGUMENT_DATA = argument_data()


def grown(task, **kwargs):
    """The export of a tree grown on ARGUMENT_DATA with small inner trees and three partitions."""
    X, labels, targets = ARGUMENT_DATA
    settings = {"num_partitions": 3, "inner_max_leaf_nodes": 4, **kwargs}
    if task == "classification":
        estimator = ClassificationQuorvexTree(num_classes=3, **settings)
    else:
        estimator = RegressionQuorvexTree(**settings)
    estimator.fit(X, labels if task == "classification" else targets, None, continuous(0, 1, 2, 3))
    return estimator.tree_export()


# Two values of each unsigned parameter that grow different trees on ARGUMENT_DATA.
UNSIGNED_VALUES = {
    "num_partitions": (3, 2),
    "outer_min_leaf_size": (3, 1),
    "outer_max_depth": (3, 1),
    "outer_max_leaf_nodes": (3, 0),
    "inner_min_leaf_size": (3, 1),
    "inner_max_depth": (3, 1),
    "inner_max_leaf_nodes": (3, 0),
    "coordinate_descent_max_iters": (3, 0),
    "coordinate_descent_patience": (3, 0),
    "pairwise_candidates": (3, 0),
}


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("name", UNSIGNED_PARAMETERS)
def test_unsigned_parameter_numpy_integers_and_bools_grow_the_tree_of_the_plain_int(task, name):
    value, other = UNSIGNED_VALUES[name]
    expected = grown(task, **{name: value})
    assert grown(task, **{name: other}) != expected, "the parameter must show in the tree"
    for form in (np.uint8(value), np.int64(value), np.uint64(value)):
        assert grown(task, **{name: form}) == expected, repr(form)
    if other in (0, 1):
        assert grown(task, **{name: bool(other)}) == grown(task, **{name: other})


@pytest.mark.parametrize("make", ESTIMATORS)
def test_the_largest_unsigned_value_is_kept_whole(make):
    estimator = make(num_partitions=2**32 - 1)
    estimator.fit(np.zeros((2, 1), np.float32), np.array([0, 1]), None, continuous(0))
    assert estimator.tree_export()["num_partitions"] == 2**32 - 1


@pytest.mark.parametrize("task", TASKS)
def test_random_state_takes_the_full_unsigned_64_bit_range(task):
    # One feature per node drawn at random, so the seed shows in the tree; a seed cut to 63 or 32
    # bits would grow one of the other trees.
    top = 2**64 - 1
    expected = grown(task, random_state=top, max_features=1)
    assert grown(task, random_state=np.uint64(top), max_features=1) == expected
    for other in (0, 2**32 - 1, 2**63 - 1):
        assert grown(task, random_state=other, max_features=1) != expected, other
    assert grown(task, random_state=np.uint8(7), max_features=1) == grown(task, random_state=7, max_features=1)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("value", [-1, 2**64, 1.0], ids=repr)
def test_random_state_outside_unsigned_64_bit_is_a_type_error(make, value):
    with pytest.raises(TypeError):
        make(random_state=value)


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("name, extra", [("outer_min_gain_split", {}), ("inner_min_gain_split", {}),
                                         ("pairwise_penalty", {"pairwise_candidates": 3})])
def test_real_parameter_ints_numpy_floats_and_fractions_grow_the_tree_of_the_plain_float(task, name, extra):
    expected = grown(task, **{name: 0.25}, **extra)
    assert grown(task, **{name: 0.0}, **extra) != expected, "the parameter must show in the tree"
    for form in (np.float32(0.25), np.float64(0.25), fractions.Fraction(1, 4)):
        assert grown(task, **{name: form}, **extra) == expected, repr(form)
    assert grown(task, **{name: 0}, **extra) == grown(task, **{name: 0.0}, **extra)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("name", REAL_PARAMETERS)
@pytest.mark.parametrize("value", ["0.1", None, [0.1]], ids=repr)
def test_real_parameter_refuses_non_numbers(make, name, value):
    with pytest.raises(TypeError):
        make(**{name: value})


@pytest.mark.parametrize("value, same_as", [(None, False), (0, False), (np.bool_(False), False), (2, True),
                                            (np.bool_(True), True)], ids=repr)
def test_smart_init_takes_the_truth_value(value, same_as):
    # The regressor ignores the setting (see test_regression.py); the classifier's tree shows it.
    assert grown("classification", coordinate_descent_smart_init=True) != grown(
        "classification", coordinate_descent_smart_init=False)
    assert grown("classification", coordinate_descent_smart_init=value) == grown(
        "classification", coordinate_descent_smart_init=same_as)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("value", ["yes", np.array([1, 2]), object()], ids=["str", "array", "object"])
def test_smart_init_refuses_objects_without_a_usable_truth_value(make, value):
    with pytest.raises(TypeError):
        make(coordinate_descent_smart_init=value)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("value", [5, None, ["gini"]], ids=repr)
def test_criterion_must_be_text(make, value):
    with pytest.raises(TypeError):
        make(criterion=value)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: ClassificationQuorvexTree(), id="classifier-without-num_classes"),
        pytest.param(lambda: ClassificationQuorvexTree("gini"), id="classifier-criterion-only"),
        pytest.param(lambda: ClassificationQuorvexTree(num_classes=2, depth=3), id="unknown-keyword"),
        pytest.param(lambda: RegressionQuorvexTree(num_classes=3), id="regressor-with-num_classes"),
        pytest.param(lambda: RegressionQuorvexTree("mse", 2, 1, 1e-7, 0, 0, 1, 1e-7, 0, 0, 10, 5, True, 42, None, 0,
                                                   0.0, 1), id="regressor-18-positional"),
    ],
)
def test_mismatched_constructor_call_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_classifier_takes_num_classes_positionally_or_by_keyword(two_class_data):
    X, y, features = two_class_data
    positional = ClassificationQuorvexTree("entropy", 3)
    positional.fit(X, y, None, features)
    keyword = ClassificationQuorvexTree(criterion="entropy", num_classes=3)
    keyword.fit(X, y, None, features)
    assert positional.tree_export() == keyword.tree_export()
    assert positional.tree_export()["num_classes"] == [3]


# ---------------------------------------------------------------- criterion


@pytest.mark.parametrize("criterion", ["squared_error", " log-loss ", "", "   ", "ginï"], ids=repr)
def test_classifier_criterion_error_echoes_the_text_as_passed(criterion):
    with raises_exactly(ValueError, f"criterion must be 'gini', 'entropy', or 'log_loss'; got '{criterion}'"):
        ClassificationQuorvexTree(criterion, 2)


@pytest.mark.parametrize("criterion", ["log_loss", " Log_Loss ", "gini", "friedman-mse", ""], ids=repr)
def test_regressor_criterion_error_echoes_the_text_as_passed(criterion):
    with raises_exactly(ValueError,
                        f"criterion must be 'squared_error', 'mse', 'absolute_error', or 'mae'; got '{criterion}'"):
        RegressionQuorvexTree(criterion)


# ---------------------------------------------------------------- max_features


def many_features_data():
    rng = np.random.default_rng(3)
    X = rng.random((80, 64), dtype=np.float32)
    signal = X[:, :8].sum(axis=1) + rng.random(80)
    return X, (signal > 4.5).astype(np.uint32), signal.astype(np.float32)


MANY_FEATURES_DATA = many_features_data()


def bagged_export(task, max_features):
    X, labels, targets = MANY_FEATURES_DATA
    settings = {"max_features": max_features, "outer_max_depth": 3, "inner_max_leaf_nodes": 4}
    if task == "classification":
        estimator = ClassificationQuorvexTree(num_classes=2, **settings)
    else:
        estimator = RegressionQuorvexTree(**settings)
    estimator.fit(X, labels if task == "classification" else targets, None, continuous(*range(64)))
    return estimator.tree_export()


# On 64 features "sqrt" draws 8, "log2" draws 6, a fraction c draws floor(64 c) but at least 1, and
# None, 0, 1.0 and any cap from 64 up keep every feature in input order.
MAX_FEATURES_EQUIVALENT = [
    (0, None), (64, None), (2**40, None), (1.0, None), (np.float64(1.0), None),
    ("sqrt", 8), (" SQRT ", 8), ("log2", 6), ("Log2\t", 6),
    (np.int64(3), 3), (np.uint8(2), 2), (0.5, 32), (np.float32(0.25), 16), (fractions.Fraction(1, 3), 21), (1e-9, 1),
]


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("value, plain", MAX_FEATURES_EQUIVALENT, ids=[repr(v) for v, _ in MAX_FEATURES_EQUIVALENT])
def test_max_features_value_grows_the_tree_of_its_feature_count(task, value, plain):
    assert bagged_export(task, value) == bagged_export(task, plain)


@pytest.mark.parametrize("task", TASKS)
def test_max_features_counts_of_the_equivalences_grow_different_trees(task):
    # Without this the equivalences above could hold because the setting had no effect.
    exports = {plain: bagged_export(task, plain) for plain in (None, 1, 2, 3, 6, 8, 16, 21, 32)}
    different = [(a, b) for a in exports for b in exports if a != b and exports[a] == exports[b]]
    assert different == []


MAX_FEATURES_ERRORS = [
    (True, "max_features cannot be bool"),
    (False, "max_features cannot be bool"),
    (-1, "max_features int must be non-negative"),
    (np.int32(-3), "max_features int must be non-negative"),
    (0.0, "max_features float must satisfy 0 < max_features <= 1"),
    (-0.5, "max_features float must satisfy 0 < max_features <= 1"),
    (1.5, "max_features float must satisfy 0 < max_features <= 1"),
    (math.nan, "max_features float must satisfy 0 < max_features <= 1"),
    (math.inf, "max_features float must satisfy 0 < max_features <= 1"),
    ("auto", "max_features string must be 'sqrt' or 'log2'; got 'auto'"),
    (" Auto\t", "max_features string must be 'sqrt' or 'log2'; got 'auto'"),
    ("", "max_features string must be 'sqrt' or 'log2'; got ''"),
    ([1], "max_features must be None, a non-negative int, a float in (0, 1], or the string 'sqrt' / 'log2'"),
    (np.bool_(True), "max_features must be None, a non-negative int, a float in (0, 1], or the string 'sqrt' / 'log2'"),
    (decimal.Decimal("0.5"),
     "max_features must be None, a non-negative int, a float in (0, 1], or the string 'sqrt' / 'log2'"),
    (b"sqrt", "max_features must be None, a non-negative int, a float in (0, 1], or the string 'sqrt' / 'log2'"),
]


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("value, message", MAX_FEATURES_ERRORS, ids=[repr(v) for v, _ in MAX_FEATURES_ERRORS])
def test_max_features_errors(make, value, message):
    with raises_exactly(ValueError, message):
        make(max_features=value)


def test_max_features_int_beyond_signed_64_bit_is_a_cast_error():
    with raises_cast_error():
        RegressionQuorvexTree(max_features=2**70)


# ---------------------------------------------------------------- num_classes


NUM_CLASSES_VALUE_ERRORS = [
    ([], "num_classes sequence must contain at least one output count"),
    ((), "num_classes sequence must contain at least one output count"),
    (2.5, "num_classes must be an int or a sequence of ints"),
    (3.0, "num_classes must be an int or a sequence of ints"),
    (None, "num_classes must be an int or a sequence of ints"),
    (False, "num_classes cannot be bool"),
    (True, "num_classes cannot be bool"),
    # Zeros, ones and bool items pass the conversion; the estimator rejects them.
    (1, "ClassificationQuorvexTree: each output must have >= 2 classes"),
    ([True, 3], "ClassificationQuorvexTree: each output must have >= 2 classes"),
    ([3, 0], "ClassificationQuorvexTree: each output must have >= 2 classes"),
]


@pytest.mark.parametrize("value, message", NUM_CLASSES_VALUE_ERRORS, ids=[repr(v) for v, _ in NUM_CLASSES_VALUE_ERRORS])
def test_num_classes_value_errors(value, message):
    with raises_exactly(ValueError, message):
        ClassificationQuorvexTree(num_classes=value)


@pytest.mark.parametrize("value", [-1, 2**32, [2, -1], [2, 2.0], ["3"], "3"], ids=repr)
def test_num_classes_entries_that_are_not_unsigned_ints_are_cast_errors(value):
    with raises_cast_error():
        ClassificationQuorvexTree(num_classes=value)


def test_num_classes_iteration_error_passes_through():
    def counts():
        yield 2
        raise ZeroDivisionError("broken generator")

    with raises_exactly(ZeroDivisionError, "broken generator"):
        ClassificationQuorvexTree(num_classes=counts())


# ---------------------------------------------------------------- estimator-validated values


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ClassificationQuorvexTree(num_classes=2, num_partitions=1),
         "ClassificationQuorvexTree: numPartitions must be >= 2"),
        (lambda: ClassificationQuorvexTree(num_classes=2, num_partitions=0),
         "ClassificationQuorvexTree: numPartitions must be >= 2"),
        (lambda: RegressionQuorvexTree(num_partitions=1), "RegressionQuorvexTree: numPartitions must be >= 2"),
        (lambda: ClassificationQuorvexTree(num_classes=2, pairwise_penalty=math.nan),
         "pairwise_penalty must be finite and non-negative"),
        (lambda: RegressionQuorvexTree(pairwise_penalty=math.inf), "pairwise_penalty must be finite and non-negative"),
        (lambda: RegressionQuorvexTree(pairwise_penalty=-0.5), "pairwise_penalty must be finite and non-negative"),
    ],
    ids=["classifier-1-partition", "classifier-0-partitions", "regressor-1-partition", "nan-penalty", "inf-penalty",
         "negative-penalty"],
)
def test_values_the_binding_passes_and_the_estimator_rejects(make, message):
    with raises_exactly(ValueError, message):
        make()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(criterion="bad", max_features=True, num_classes=False),
         "criterion must be 'gini', 'entropy', or 'log_loss'; got 'bad'"),
        (dict(max_features=True, num_classes=False), "max_features cannot be bool"),
        (dict(num_classes=False, num_partitions=1), "num_classes cannot be bool"),
    ],
    ids=["criterion-first", "then-max_features", "then-num_classes"],
)
def test_constructor_converts_criterion_then_max_features_then_num_classes(kwargs, message):
    with raises_exactly(ValueError, message):
        ClassificationQuorvexTree(**kwargs)


# ---------------------------------------------------------------- fit: arrays and features

N = 8
X_DIMENSION_MESSAGE = "X must be 2-D (n_samples, n_features); got ndim={}"
Y_DIMENSION_MESSAGE = "y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim={}"
WEIGHT_DIMENSION_MESSAGE = "sample_weight must be 1-D; got ndim={}"


def good_fit_arguments(task):
    rng = np.random.default_rng(0)
    X = rng.random((N, 2), dtype=np.float32)
    y = (np.arange(N) % 2).astype(np.uint32 if task == "classification" else np.float32)
    return {"X": X, "y": y, "sample_weight": None, "features": continuous(0, 1)}


def make_estimator(task):
    return ClassificationQuorvexTree(num_classes=2) if task == "classification" else RegressionQuorvexTree()


FIT_VALUE_ERRORS = [
    # (tasks, argument replacements, message)
    ("both", {"X": np.zeros(N, np.float32)}, X_DIMENSION_MESSAGE.format(1)),
    ("both", {"X": np.zeros((N, 2, 1), np.float32)}, X_DIMENSION_MESSAGE.format(3)),
    ("both", {"X": np.zeros(())}, X_DIMENSION_MESSAGE.format(0)),
    ("both", {"X": read_only(np.zeros((N, 2), np.float32))}, "array is not writeable"),
    ("both", {"y": np.zeros((N, 1, 1))}, Y_DIMENSION_MESSAGE.format(3)),
    ("both", {"y": np.zeros(())}, Y_DIMENSION_MESSAGE.format(0)),
    ("regression", {"y": read_only(np.zeros(N, np.float32))}, "array is not writeable"),
    ("both", {"y": np.zeros(N - 1)}, "y.shape[0] must equal X.shape[0] (number of samples)"),
    ("both", {"y": np.zeros((N + 1, 2))}, "y.shape[0] must equal X.shape[0] (number of samples)"),
    ("both", {"sample_weight": np.ones(N - 1)}, "sample_weight length must equal X.shape[0]"),
    ("both", {"sample_weight": [1.0] * (N + 1)}, "sample_weight length must equal X.shape[0]"),
    ("both", {"sample_weight": np.ones((N, 1))}, WEIGHT_DIMENSION_MESSAGE.format(2)),
    ("both", {"sample_weight": 1.0}, WEIGHT_DIMENSION_MESSAGE.format(0)),
    ("both", {"sample_weight": read_only(np.ones(N, np.float32))}, "array is not writeable"),
    ("both", {"features": None}, "features is required"),
    ("both", {"features": tuple(continuous(0, 1))}, "features must be a list of feature dicts"),
    ("both", {"features": {"type": "continuous", "indices": [0]}}, "features must be a list of feature dicts"),
    ("both", {"features": [("continuous", [0])]}, "each feature must be a dict with 'type' and 'indices'"),
    ("both", {"features": continuous(0) + [None]}, "each feature must be a dict with 'type' and 'indices'"),
    ("both", {"features": [{"type": "continuous"}]}, "each feature dict must contain 'type' and 'indices'"),
    ("both", {"features": [{"indices": [0]}]}, "each feature dict must contain 'type' and 'indices'"),
    ("both", {"features": [{"type": " Ordinal ", "indices": [0]}]},
     "feature type must be 'continuous' or 'categorical'; got ' Ordinal '"),
    ("both", {"features": [{"type": 5, "indices": [0]}]},
     "feature type must be 'continuous' or 'categorical'; got '5'"),
    ("both", {"features": [{"type": None, "indices": [0]}]},
     "feature type must be 'continuous' or 'categorical'; got 'None'"),
    # Conversion order: X, then y, then the sample counts, then the weights, then the features.
    ("both", {"X": np.zeros(N, np.float32), "y": np.zeros((N, 1, 1)), "features": None}, X_DIMENSION_MESSAGE.format(1)),
    ("both", {"y": np.zeros((N, 1, 1)), "sample_weight": np.ones(1)}, Y_DIMENSION_MESSAGE.format(3)),
    ("both", {"y": np.zeros(N - 1), "sample_weight": np.ones(1)},
     "y.shape[0] must equal X.shape[0] (number of samples)"),
    ("both", {"sample_weight": np.ones(1), "features": None}, "sample_weight length must equal X.shape[0]"),
]


def fit_cases(table):
    for tasks, replacements, message in table:
        for task in ("classification", "regression"):
            if tasks in ("both", task):
                yield pytest.param(task, replacements, message, id=f"{task}-{message[:40]}-{sorted(replacements)}")


@pytest.mark.parametrize("task, replacements, message", list(fit_cases(FIT_VALUE_ERRORS)))
def test_fit_value_errors(task, replacements, message):
    arguments = {**good_fit_arguments(task), **replacements}
    estimator = make_estimator(task)
    with raises_exactly(ValueError, message):
        estimator.fit(**arguments)
    assert not estimator.is_fitted


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize(
    "indices",
    [[-1], [0.0], ["0"], [2**32]],
    ids=repr,
)
def test_fit_feature_index_that_is_not_unsigned_is_a_cast_error(task, indices):
    arguments = {**good_fit_arguments(task), "features": [{"type": "continuous", "indices": indices}]}
    with raises_cast_error():
        make_estimator(task).fit(**arguments)


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_fit_non_iterable_indices_raise_pythons_type_error(task):
    arguments = {**good_fit_arguments(task), "features": [{"type": "continuous", "indices": 0}]}
    with pytest.raises(TypeError):
        make_estimator(task).fit(**arguments)


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize(
    "replacements",
    [{"sample_weight": ["a"] * N}, {"X": np.full((N, 2), "a")}, {"y": np.full(N, "a")}],
    ids=["weights", "X", "y"],
)
def test_arrays_numpy_cannot_convert_raise_numpys_error(task, replacements):
    arguments = {**good_fit_arguments(task), **replacements}
    with pytest.raises(ValueError, match="could not convert|invalid literal"):
        make_estimator(task).fit(**arguments)


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda e, a: e.fit(a["X"], a["y"]), id="without-features"),
        pytest.param(lambda e, a: e.fit(a["X"], a["y"], None), id="sample_weight-without-features"),
        pytest.param(lambda e, a: e.fit(a["X"].tolist(), a["y"], None, a["features"]), id="X-as-list"),
        pytest.param(lambda e, a: e.fit(a["X"], a["y"].tolist(), None, a["features"]), id="y-as-list"),
        pytest.param(lambda e, a: e.fit(a["X"], a["y"], None, a["features"], 1), id="extra-argument"),
        pytest.param(lambda e, a: e.predict(a["X"].tolist()), id="predict-list"),
        pytest.param(lambda e, a: e.predict(), id="predict-without-X"),
    ],
)
def test_mismatched_method_call_is_a_type_error(task, call):
    estimator = make_estimator(task)
    with pytest.raises(TypeError):
        call(estimator, good_fit_arguments(task))


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_predict_converts_X_before_checking_the_model(task):
    with raises_exactly(ValueError, X_DIMENSION_MESSAGE.format(1)):
        make_estimator(task).predict(np.zeros(3, np.float32))


# ---------------------------------------------------------------- fit: accepted conversions


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda e, a: e.fit(a["X"], a["y"], None, a["features"]), id="positional"),
        pytest.param(lambda e, a: e.fit(a["X"], a["y"], features=a["features"]), id="features-by-keyword"),
        pytest.param(lambda e, a: e.fit(X=a["X"], y=a["y"], sample_weight=None, features=a["features"]),
                     id="all-by-keyword"),
    ],
)
def test_fit_with_features_positional_or_keyword_trains(task, call):
    arguments = good_fit_arguments(task)
    reference = make_estimator(task)
    reference.fit(arguments["X"], arguments["y"], None, arguments["features"])
    estimator = make_estimator(task)
    call(estimator, arguments)
    assert estimator.tree_export() == reference.tree_export()


def fitted_predictions(estimator, X, y, features, sample_weight=None, X_test=None):
    estimator.fit(X, y, sample_weight, features)
    return estimator.predict(X if X_test is None else X_test)


@pytest.mark.parametrize(
    "variant",
    [
        pytest.param(lambda X: X.astype(np.float64), id="float64"),
        pytest.param(lambda X: read_only(X.astype(np.float64)), id="read-only-float64"),
        pytest.param(lambda X: np.asfortranarray(X), id="fortran-ordered"),
        pytest.param(lambda X: np.repeat(X, 2, axis=0)[::2], id="strided"),
        pytest.param(lambda X: (X * 10).astype(np.int64) / 10, id="int-derived-float64"),
    ],
)
def test_X_in_any_layout_or_numeric_dtype_gives_the_float32_result(two_class_data, variant):
    X, y, features = two_class_data
    expected = fitted_predictions(ClassificationQuorvexTree(num_classes=2), X, y, features)
    got = fitted_predictions(ClassificationQuorvexTree(num_classes=2), variant(X), y, features, X_test=variant(X))
    np.testing.assert_array_equal(got, expected)


def test_classification_labels_are_cast_like_numpy_unsafe_casts():
    X = np.array([[0.0], [1.0], [2.0]], dtype=np.float32)
    estimator = ClassificationQuorvexTree(num_classes=3)
    estimator.fit(X, np.array([0.0, 1.0, 2.7]), None, continuous(0))
    np.testing.assert_array_equal(estimator.predict(X), [0, 1, 2])


def test_read_only_classification_labels_are_accepted(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, read_only(y), None, features)
    np.testing.assert_array_equal(estimator.predict(X), y)


def test_label_out_of_range_is_rejected_by_the_estimator(two_class_data):
    X, y, features = two_class_data
    with raises_exactly(ValueError, "ClassificationQuorvexTree::fit: label >= numClasses"):
        ClassificationQuorvexTree(num_classes=2).fit(X, y + 1, None, features)


def test_sample_weight_as_a_list_equals_the_array(two_class_data):
    X, y, features = two_class_data
    weights = [1.0, 2.0, 1.0, 1.0, 3.0, 1.0, 1.0, 0.5]
    from_list = ClassificationQuorvexTree(num_classes=2)
    from_list.fit(X, y, weights, features)
    from_array = ClassificationQuorvexTree(num_classes=2)
    from_array.fit(X, y, np.array(weights, dtype=np.float32), features)
    assert from_list.tree_export() == from_array.tree_export()
    assert from_list.tree_export()["nodes"][0]["class_counts"] == [[5.0, 5.5]]


def test_features_accept_any_iterable_of_indices_and_kind_aliases(two_class_data):
    X, y, _ = two_class_data
    reference = ClassificationQuorvexTree(num_classes=2)
    reference.fit(X, y, None, [{"type": "continuous", "indices": [0]}, {"type": "continuous", "indices": [1]}])
    for features in (
        [{"type": "numeric", "indices": range(0, 1)}, {"type": " CONTINUOUS ", "indices": (1,)}],
        [{"type": "numeric", "indices": np.array([0])}, {"type": "continuous", "indices": iter([np.uint8(1)])}],
        [{"type": "numeric", "indices": [False], "note": "extra keys are ignored"}, {"type": "continuous",
                                                                                     "indices": [1]}],
    ):
        estimator = ClassificationQuorvexTree(num_classes=2)
        estimator.fit(X, y, None, features)
        assert estimator.tree_export() == reference.tree_export()
    # [True] is column 1 (bool items are ints), not column 0.
    swapped = [{"type": "numeric", "indices": [True]}, {"type": "numeric", "indices": [False]}]
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, swapped)
    assert estimator.tree_export()["nodes"][0]["features"] == [0]
    np.testing.assert_allclose(estimator.feature_importance, [0.0, 1.0])


@pytest.mark.parametrize("kind", ["categorical", "one_hot", "onehot", " One_Hot "])
def test_categorical_kind_aliases_make_a_categorical_node(kind):
    # Columns 1..3 are one-hot categories; category 0 is class 0, the others class 1.
    X = np.zeros((6, 4), dtype=np.float32)
    X[:, 0] = [0.5, 0.1, 0.9, 0.3, 0.7, 0.2]
    categories = [0, 0, 1, 2, 1, 2]
    X[np.arange(6), 1 + np.array(categories)] = 1.0
    y = np.array([0, 0, 1, 1, 1, 1], dtype=np.uint32)
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, [{"type": kind, "indices": (1, 2, 3)}])
    root = estimator.tree_export()["nodes"][0]
    assert root["is_categorical"] is True
    assert root["features"] == [1, 2, 3]


@pytest.mark.parametrize(
    "num_classes, y_shape, expected",
    [(3, (9,), [3]), (3, (9, 1), [3]), (3, (9, 2), [3, 3]), (np.int64(3), (9,), [3]), ((2, 4), (9, 2), [2, 4]),
     ([3, 2, 2], (9, 3), [3, 2, 2]), (range(2, 4), (9, 2), [2, 3]), (np.array([2, 3]), (9, 2), [2, 3]),
     ({2: "a"}, (9,), [2])],
    ids=["int-1d", "int-one-column", "int-two-outputs", "numpy-int", "tuple", "list", "range", "array", "dict-keys"],
)
def test_num_classes_resolve_per_output(num_classes, y_shape, expected):
    X = np.arange(9, dtype=np.float32).reshape(9, 1)
    y = (np.arange(9) % 2).astype(np.uint32)
    y = y.reshape(9, 1).repeat(y_shape[1], axis=1) if len(y_shape) == 2 else y
    estimator = ClassificationQuorvexTree(num_classes=num_classes)
    estimator.fit(X, y, None, continuous(0))
    assert estimator.classes_per_output == expected
    assert estimator.n_outputs == len(expected)


# Class weights 0.5 and 1.5, worked by hand: Gini 1 - (1/4)^2 - (3/4)^2; entropy (1/4) log2 4 + (3/4) log2(4/3).
GINI_QUARTER = 0.375
ENTROPY_QUARTER = 0.5 + 0.75 * math.log2(4 / 3)


@pytest.mark.parametrize(
    "criterion, root_impurity",
    [("gini", GINI_QUARTER), ("GINI ", GINI_QUARTER), (b"gini", GINI_QUARTER), (" Log_Loss\t", ENTROPY_QUARTER),
     ("entropy", ENTROPY_QUARTER), ("\nEntropy", ENTROPY_QUARTER), ("log_loss", ENTROPY_QUARTER),
     (bytearray(b"Entropy"), ENTROPY_QUARTER)],
    ids=repr,
)
def test_classification_criterion_selects_gini_or_entropy(criterion, root_impurity):
    # Constant X: the root cannot be split and stays a leaf with the impurity of its weighted labels.
    X = np.zeros((4, 1), dtype=np.float32)
    estimator = ClassificationQuorvexTree(criterion, 2)
    estimator.fit(X, np.array([0, 1, 1, 1], dtype=np.uint32), np.full(4, 0.5, np.float32), continuous(0))
    export = estimator.tree_export()
    assert export["criterion"] == (criterion if isinstance(criterion, str) else bytes(criterion).decode())
    assert export["nodes"][0]["class_counts"] == [[0.5, 1.5]]
    assert export["nodes"][0]["impurity"] == pytest.approx(root_impurity, rel=1e-12)


@pytest.mark.parametrize(
    "criterion, squared_error",
    [("friedman_mse", True), ("MSE", True), ("mse", True), ("squared_error", True), ("Squared_Error\t", True),
     (b"mse", True), (" mae ", False), ("mae", False), (" MAE ", False), ("absolute_error", False),
     ("Absolute_Error", False)],
    ids=repr,
)
def test_regression_criterion_selects_squared_or_absolute_error(criterion, squared_error):
    # Constant X, targets 1, 2, 3, 10: the mean 4 with variance (9 + 4 + 1 + 36) / 4, or the median
    # 2.5 (half the weight lies below 3) with mean absolute deviation (1.5 + 0.5 + 0.5 + 7.5) / 4.
    # Squared error keeps {sum w*y, sum w*y^2} per node; absolute error keeps nothing there.
    X = np.zeros((4, 1), dtype=np.float32)
    estimator = RegressionQuorvexTree(criterion)
    estimator.fit(X, np.array([1.0, 2.0, 3.0, 10.0], dtype=np.float32), None, continuous(0))
    assert estimator.leaf_regression_stats == ([[16.0, 114.0]] if squared_error else [[]])
    assert estimator.predict(X[:1]).tolist() == ([4.0] if squared_error else [2.5])
    assert estimator.tree_export()["nodes"][0]["impurity"] == pytest.approx(12.5 if squared_error else 2.5, rel=1e-12)


# ---------------------------------------------------------------- results


@pytest.mark.parametrize(
    "y_columns, expected_shape", [(None, (8,)), (1, (8,)), (3, (8, 3))], ids=["1d", "one-column", "three-columns"]
)
def test_classification_predict_shape_follows_the_number_of_outputs(two_class_data, y_columns, expected_shape):
    X, y, features = two_class_data
    target = y if y_columns is None else np.repeat(y[:, None], y_columns, axis=1)
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, target, None, features)
    predictions = estimator.predict(X)
    assert predictions.shape == expected_shape
    assert predictions.dtype == np.uint32
    assert predictions.flags.c_contiguous and predictions.flags.owndata
    np.testing.assert_array_equal(predictions, target.reshape(expected_shape))


@pytest.mark.parametrize(
    "y_columns, expected_shape", [(None, (8,)), (1, (8,)), (2, (8, 2))], ids=["1d", "one-column", "two-columns"]
)
def test_regression_predict_shape_follows_the_number_of_outputs(regression_data, y_columns, expected_shape):
    X, y, features = regression_data
    target = y if y_columns is None else np.column_stack([y * (k + 1) for k in range(y_columns)])
    estimator = RegressionQuorvexTree()
    estimator.fit(X, target, None, features)
    predictions = estimator.predict(X)
    assert predictions.shape == expected_shape
    assert predictions.dtype == np.float64
    np.testing.assert_allclose(predictions, target.reshape(expected_shape))


def test_predict_proba_single_output_is_one_float32_array(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=3)
    estimator.fit(X, y, None, features)
    probabilities = estimator.predict_proba(X)
    assert isinstance(probabilities, np.ndarray)
    assert probabilities.dtype == np.float32 and probabilities.shape == (8, 3)
    np.testing.assert_allclose(probabilities, np.eye(3, dtype=np.float32)[y])


def test_predict_proba_multi_output_is_a_list_with_one_array_per_output(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=[2, 3])
    estimator.fit(X, np.column_stack([y, 2 * y]), None, features)
    probabilities = estimator.predict_proba(X)
    assert isinstance(probabilities, list) and len(probabilities) == 2
    assert [p.shape for p in probabilities] == [(8, 2), (8, 3)]
    assert all(p.dtype == np.float32 for p in probabilities)
    np.testing.assert_allclose(probabilities[1], np.eye(3, dtype=np.float32)[2 * y])


def test_results_share_nothing_with_the_model_or_each_other(regression_data):
    X, y, features = regression_data
    estimator = RegressionQuorvexTree()
    estimator.fit(X, y, None, features)
    first = estimator.predict(X)
    first[:] = -1.0
    importance = estimator.feature_importance
    importance[:] = -1.0
    stats = estimator.leaf_regression_stats
    stats.clear()
    np.testing.assert_allclose(estimator.predict(X), y)
    assert estimator.feature_importance.tolist() == [1.0, 0.0]
    assert len(estimator.leaf_regression_stats) == estimator.num_nodes


def test_fit_does_not_modify_or_keep_the_callers_arrays(regression_data):
    X, y, features = regression_data
    X_before, y_before = X.copy(), y.copy()
    estimator = RegressionQuorvexTree()
    estimator.fit(X, y, None, features)
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(y, y_before)
    X[:] = 0.0
    y[:] = 0.0
    np.testing.assert_allclose(estimator.predict(X_before), y_before)


def test_empty_X_predicts_empty_results(two_class_data):
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    assert estimator.predict(np.zeros((0, 2), np.float32)).shape == (0,)
    assert estimator.predict_proba(np.zeros((0, 2), np.float32)).shape == (0, 2)


def test_nan_and_infinite_values_pass_the_conversion(two_class_data):
    # Unchanged by the conversion, all three reach the root's missing-value bin and its partition.
    X, y, features = two_class_data
    estimator = ClassificationQuorvexTree(num_classes=2)
    estimator.fit(X, y, None, features)
    export = estimator.tree_export()
    root = export["nodes"][0]
    leaf = export["nodes"][root["children"][root["nan_prediction_partition"]]]
    predictions = estimator.predict(np.array([[np.nan, 0.0], [np.inf, 0.0], [-np.inf, 0.0]], dtype=np.float32))
    assert predictions.tolist() == [int(np.argmax(leaf["class_counts"][0]))] * 3
