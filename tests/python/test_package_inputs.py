"""The package's inputs: containers, labels, categorical columns, missing values, weights and argument errors."""
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.utils.class_weight import compute_sample_weight

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor
from conftest import read_only


@pytest.fixture(scope="module")
def numeric():
    """Three numeric columns; the class is 1 when column 0 is low or high (a non-adjacent pair of ranges)."""
    rng = np.random.default_rng(0)
    X = rng.random((240, 3))
    y = ((X[:, 0] < 0.25) | (X[:, 0] > 0.75)).astype(int)
    return X, y


@pytest.fixture(scope="module")
def mixed():
    """A frame with a numeric, a string and a category column; the label depends on both kinds."""
    rng = np.random.default_rng(1)
    n = 300
    frame = pd.DataFrame({
        "size": rng.random(n),
        "colour": rng.choice(["red", "green", "blue", "black"], n),
        "shape": pd.Categorical(rng.choice(["round", "square", "flat"], n), categories=["square", "round", "flat"]),
    })
    # red and blue (not next to each other in sorted order) go one way; large sizes the other.
    y = np.where(frame["colour"].isin(["red", "blue"]) & (frame["size"] < 0.7), "yes", "no")
    return frame, y


def fitted_classifier(X, y, **params):
    return QuorvexTreeClassifier(random_state=0, **params).fit(X, y)


# ----- containers ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("convert", [
    lambda X: X.astype(np.float32),
    lambda X: np.asfortranarray(X),
    lambda X: X.tolist(),
    lambda X: pd.DataFrame(X, columns=["a", "b", "c"]),
    lambda X: read_only(X.astype(np.float32)),
], ids=["float32", "fortran", "list", "frame", "read-only"])
def test_containers_give_the_same_tree(numeric, convert):
    X, y = numeric
    reference = fitted_classifier(X.astype(np.float32), y)
    model = fitted_classifier(convert(X), y)
    np.testing.assert_array_equal(model.predict_proba(convert(X)), reference.predict_proba(X))


def test_arrow_table_reads_like_its_data_frame(mixed):
    pa = pytest.importorskip("pyarrow")
    frame, y = mixed
    table = pa.Table.from_pandas(frame.astype({"shape": str}), preserve_index=False)
    from_table = fitted_classifier(table, y)
    from_frame = fitted_classifier(frame.astype({"shape": str}), y)
    assert [g["kind"] for g in from_table.feature_groups_] == ["continuous", "categorical", "categorical"]
    np.testing.assert_array_equal(from_table.predict_proba(table), from_frame.predict_proba(frame))
    assert list(from_table.feature_names_in_) == ["size", "colour", "shape"]


def test_feature_names_are_kept_and_checked(numeric):
    X, y = numeric
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = fitted_classifier(frame, y)
    assert list(model.feature_names_in_) == ["a", "b", "c"] and model.n_features_in_ == 3
    assert [g["name"] for g in model.feature_groups_] == ["a", "b", "c"]
    with pytest.raises(ValueError, match="order"):
        model.predict(frame[["b", "a", "c"]])
    assert not hasattr(fitted_classifier(X, y), "feature_names_in_")
    assert [g["name"] for g in fitted_classifier(X, y).feature_groups_] == ["x0", "x1", "x2"]


# ----- labels --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("labels", [
    np.array(["cat", "dog"]), np.array([-1, 1]), np.array([1, 2]), np.array([False, True]),
    np.array([1.0, 2.0]), np.array(["low", "high"], dtype=object),
], ids=["str", "minus-one", "one-two", "bool", "float", "object"])
def test_labels_of_any_type_come_back_as_given(numeric, labels):
    X, y = numeric
    target = labels[y]
    model = fitted_classifier(X, target)
    np.testing.assert_array_equal(model.classes_, np.unique(labels))
    assert model.predict(X).dtype == target.dtype
    assert model.score(X, target) > 0.95
    proba = model.predict_proba(X)
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(X))


def test_a_single_class_is_predicted_with_certainty(numeric):
    X, _ = numeric
    model = fitted_classifier(X, np.full(len(X), "only"))
    np.testing.assert_array_equal(model.classes_, ["only"])
    assert (model.predict(X[:5]) == "only").all()
    np.testing.assert_array_equal(model.predict_proba(X[:5]), np.ones((5, 1)))
    assert model.get_n_leaves() == 1


def test_multi_output_classifier_keeps_each_outputs_labels(numeric):
    X, y = numeric
    Y = np.column_stack([np.array(["no", "yes"])[y], (X[:, 1] > 0.5).astype(int) + 1, np.zeros(len(y), int)])
    Y = Y.astype(object)
    Y[:, 1] = Y[:, 1].astype(int)
    model = fitted_classifier(X, Y)
    assert model.n_outputs_ == 3 and model.n_classes_ == [2, 2, 1]
    np.testing.assert_array_equal(model.classes_[1], [1, 2])
    prediction = model.predict(X)
    assert prediction.shape == (len(X), 3) and (prediction == Y).mean() > 0.95
    proba = model.predict_proba(X)
    assert [p.shape for p in proba] == [(len(X), 2), (len(X), 2), (len(X), 1)]
    log_proba = model.predict_log_proba(X)
    np.testing.assert_allclose(np.exp(log_proba[0]), proba[0])


def test_multi_output_regressor(numeric):
    X, _ = numeric
    Y = np.column_stack([X[:, 0] * 10, np.where(X[:, 1] > 0.5, 5.0, -5.0)])
    model = QuorvexTreeRegressor(random_state=0).fit(X, Y)
    assert model.n_outputs_ == 2 and model.predict(X).shape == (len(X), 2)
    assert model.score(X, Y) > 0.95
    assert QuorvexTreeRegressor(random_state=0).fit(X, Y[:, :1]).predict(X).shape == (len(X),)


# ----- weights -------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: QuorvexTreeClassifier(random_state=0),
    lambda: QuorvexTreeClassifier(random_state=0, class_weight="balanced"),
    lambda: QuorvexTreeRegressor(random_state=0),
    lambda: QuorvexTreeRegressor(random_state=0, criterion="absolute_error"),
], ids=["classifier", "balanced", "squared", "absolute"])
def test_zero_weights_are_absent_samples(numeric, make):
    X, y = numeric
    weight = np.random.default_rng(2).integers(0, 3, len(y)).astype(float)
    kept = weight > 0
    method = "predict_proba" if hasattr(make(), "predict_proba") else "predict"
    with_zeros = getattr(make().fit(X, y, sample_weight=weight), method)(X)
    without = getattr(make().fit(X[kept], y[kept], sample_weight=weight[kept]), method)(X)
    np.testing.assert_array_equal(with_zeros, without)


@pytest.mark.parametrize("class_weight", [{0: 3.0, 1: 0.5}, "balanced"])
def test_class_weight_is_a_sample_weight(numeric, class_weight):
    X, y = numeric
    weight = np.random.default_rng(3).random(len(y))
    by_class = fitted_classifier(X, y, class_weight=class_weight).predict_proba(X)
    # "balanced" counts samples, as scikit-learn does; the explicit weights reproduce it.
    explicit = QuorvexTreeClassifier(random_state=0).fit(
        X, y, sample_weight=compute_sample_weight(class_weight, y)).predict_proba(X)
    np.testing.assert_array_equal(by_class, explicit)
    combined = fitted_classifier(X, y, class_weight=class_weight)
    combined.fit(X, y, sample_weight=weight)
    expected = QuorvexTreeClassifier(random_state=0).fit(
        X, y, sample_weight=weight * compute_sample_weight(class_weight, y)).predict_proba(X)
    np.testing.assert_array_equal(combined.predict_proba(X), expected)


# ----- categorical columns and missing values ------------------------------------------------------------------------

def test_categorical_columns_from_dtypes(mixed):
    frame, y = mixed
    model = fitted_classifier(frame, y)
    groups = model.feature_groups_
    assert [g["kind"] for g in groups] == ["continuous", "categorical", "categorical"]
    assert groups[1]["categories"] == ["black", "blue", "green", "red"]
    assert groups[2]["categories"] == ["square", "round", "flat"]  # a category dtype keeps its own order
    assert [g["columns"] for g in groups] == [[0], [1, 2, 3, 4], [5, 6, 7]]
    assert model.score(frame, y) > 0.97
    importances = model.feature_importances_
    assert importances.shape == (3,) and importances.sum() == pytest.approx(1.0)
    assert importances[1] > importances[2] and importances[0] > importances[2]


@pytest.mark.parametrize("column, categorical", [
    (pd.Series(["a", "b"] * 10, dtype="category"), True),
    (pd.Series(["a", "b"] * 10, dtype=object), True),
    (pd.Series(["a", "b"] * 10, dtype="string"), True),
    (pd.Series([True, False] * 10), True),
    (pd.Series([True, None] * 10, dtype="boolean"), True),
    (pd.Series([1, 2] * 10), False),
    (pd.Series([1, None] * 10, dtype="Int64"), False),
    (pd.Series([1.5, np.nan] * 10), False),
], ids=["category", "object", "string", "bool", "boolean", "int", "Int64", "float"])
def test_auto_reads_categorical_columns_from_the_dtype(column, categorical):
    frame = pd.DataFrame({"c": column, "x": np.arange(20.0)})
    model = fitted_classifier(frame, np.arange(20) % 2)
    assert model.feature_groups_[0]["kind"] == ("categorical" if categorical else "continuous")
    model.predict(frame)


@pytest.mark.parametrize("selection", [["colour", "shape"], [1, 2], [False, True, True], np.array([1, 2])],
                         ids=["names", "indices", "mask", "array"])
def test_categorical_columns_by_name_index_or_mask(mixed, selection):
    frame, y = mixed
    model = fitted_classifier(frame.astype({"colour": object, "shape": object}), y, categorical_features=selection)
    assert [g["kind"] for g in model.feature_groups_] == ["continuous", "categorical", "categorical"]


def test_categorical_columns_of_an_object_array(mixed):
    frame, y = mixed
    array = frame.astype({"shape": object}).to_numpy()
    model = fitted_classifier(array, y, categorical_features=[1, 2])
    reference = fitted_classifier(frame.astype({"shape": object}), y, categorical_features=[1, 2])
    np.testing.assert_array_equal(model.predict_proba(array), reference.predict_proba(frame))
    assert model.feature_groups_[1]["name"] == "x1"


def test_integer_codes_as_categories():
    # Codes 0 and 2 form one class, 1 and 3 the other: no single threshold separates them, a category split does.
    codes = np.tile(np.arange(4), 30)
    y = codes % 2
    model = fitted_classifier(codes[:, None], y, categorical_features=[0], num_partitions=2, max_depth=1)
    assert model.feature_groups_[0]["categories"] == [0, 1, 2, 3]
    assert model.score(codes[:, None], y) == 1.0


def test_unseen_and_missing_values_take_the_missing_route(mixed):
    frame, y = mixed
    model = fitted_classifier(frame, y)
    row = frame.iloc[[0] * 5].reset_index(drop=True)
    row["colour"] = ["purple", None, np.nan, "red", "red"]
    row["shape"] = pd.Categorical([None, None, None, "round", "round"], categories=["square", "round", "flat"])
    row.loc[4, "size"] = np.nan
    leaves = model.apply(row)
    assert leaves[0] == leaves[1] == leaves[2]
    model.predict_proba(row)  # never an error
    recoded = frame.astype({"shape": pd.CategoricalDtype(["flat", "round", "square", "oval"])})
    np.testing.assert_array_equal(model.predict_proba(recoded), model.predict_proba(frame))


def test_numeric_nan_is_kept_as_missing():
    rng = np.random.default_rng(4)
    x = rng.random(200)
    y = (x > 0.5).astype(int)
    x[::5] = np.nan
    y[::5] = 2  # only the missing values are class 2
    model = fitted_classifier(x[:, None], y, num_partitions=3)
    assert model.score(x[:, None], y) == 1.0
    assert model.predict([[np.nan]])[0] == 2


# ----- argument errors -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("params, message", [
    ({"criterion": "mse"},
     "criterion of QuorvexTreeClassifier must be one of 'gini', 'entropy', 'log_loss'; got 'mse'"),
    ({"max_depth": 0}, "max_depth of QuorvexTreeClassifier must be None or an int >= 1; got 0"),
    ({"max_leaf_nodes": 1}, "max_leaf_nodes"),
    ({"num_partitions": 1}, "num_partitions"),
    ({"min_samples_leaf": 0}, "min_samples_leaf"),
    ({"min_samples_leaf": 1.0}, "min_samples_leaf"),
    ({"min_impurity_decrease": -1.0}, "min_impurity_decrease"),
    ({"inner_max_leaf_nodes": 1}, "inner_max_leaf_nodes"),
    ({"max_features": 0}, "max_features"),
    ({"max_features": "all"}, "max_features"),
    ({"pairwise_penalty": float("nan")}, "pairwise_penalty"),
    ({"random_state": -1}, "random_state"),
    ({"class_weight": "even"}, "class_weight"),
    ({"categorical_features": "yes"}, "categorical_features"),
    ({"categorical_features": [7]}, "categorical_features: column index 7 is out of range for X with 3 columns"),
    ({"categorical_features": ["a"]}, "categorical_features: column name 'a' given, but X has no column names"),
    ({"categorical_features": [True]}, "categorical_features: a boolean mask needs one entry per column of X (3)"),
])
def test_parameter_errors_name_the_parameter(numeric, params, message):
    X, y = numeric
    with pytest.raises(ValueError, match=re.escape(message)):
        QuorvexTreeClassifier(**params).fit(X, y)


@pytest.mark.parametrize("call, message", [
    (lambda X, y: QuorvexTreeClassifier().fit(X, y[:-1]), "y has 239 samples but X has 240"),
    (lambda X, y: QuorvexTreeClassifier().fit(X, y, sample_weight=np.ones(3)),
     "sample_weight has 3 entries but X has 240 samples"),
    (lambda X, y: QuorvexTreeClassifier().fit(X, y, sample_weight=-np.ones(len(y))),
     "sample_weight must be finite and non-negative; sample 0 has -1"),
    (lambda X, y: QuorvexTreeClassifier().fit(X, y, sample_weight=np.zeros(len(y))), "every weight is zero"),
    (lambda X, y: QuorvexTreeClassifier().fit(X, X[:, 0]), "Unknown label type"),
    (lambda X, y: QuorvexTreeRegressor().fit(X, np.where(y, np.nan, 1.0)), "y contains NaN"),
    (lambda X, y: QuorvexTreeClassifier().fit(np.where(X > 0.9, np.inf, X), y), "infinity"),
    (lambda X, y: QuorvexTreeClassifier().fit(X, y).predict(X[:, :2]),
     "X has 2 features, but QuorvexTreeClassifier is expecting 3"),
    (lambda X, y: QuorvexTreeClassifier(categorical_features=None).fit(pd.DataFrame({"s": ["a"] * len(y)}), y),
     "X: column 's' holds values that are not numbers"),
])
def test_input_errors_speak_of_samples_and_columns(numeric, call, message):
    X, y = numeric
    with pytest.raises(ValueError, match=re.escape(message)):
        call(X, y)
