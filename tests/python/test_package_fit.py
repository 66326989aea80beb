"""The package's fit: all or nothing, missing values in every container, refusals in the user's terms, and the
rules the README states about zero weights, threads, infinities, category dtypes and histogram bins."""
import os
import threading
import time

import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, export_text

from conftest import GROWN_CLASSIFIER, GROWN_REGRESSOR, GrownClassifier

FITTED = ("n_features_in_", "feature_names_in_", "feature_groups_", "classes_", "n_classes_", "n_outputs_", "engine_")


@pytest.fixture(scope="module")
def frame():
    """Three columns the tree needs (one categorical) and a class that depends on all of them."""
    rng = np.random.default_rng(5)
    n = 300
    X = pd.DataFrame({"a": rng.random(n), "b": rng.random(n),
                      "c": pd.Series(rng.choice(["red", "green", "blue"], n), dtype=object)})
    y = np.where((X["a"] > 0.5) ^ (X["c"] == "red"), "yes", "no")
    y[X["b"] > 0.8] = "maybe"
    return X, y


def fitted_state(model):
    return {name: model.__dict__[name] for name in FITTED if name in model.__dict__}


def ctrl_c(nodes_grown, leaves, elapsed_seconds):
    raise KeyboardInterrupt  # from the engine's progress report, as Ctrl-C arrives in the middle of a fit


@pytest.mark.parametrize("failure", ["y", "sample_weight", "interrupted"])
@pytest.mark.parametrize("first", [False, True], ids=["refit", "first-fit"])
def test_a_failed_or_interrupted_fit_leaves_the_model_as_it_was(frame, failure, first, monkeypatch):
    X, y = frame
    model = QuorvexTreeClassifier(random_state=0)
    if not first:
        model.fit(X, y)
    before, answers = fitted_state(model), None if first else model.predict_proba(X)
    # The refit's frame has the same names in another order, a category the first fit never saw, other classes.
    swapped = X[["c", "b", "a"]].assign(c=X["c"].where(X["a"] < 0.9, "violet"))
    labels, weight = (y == "yes").astype(int), None
    if failure == "y":
        labels = labels[:-1]
    elif failure == "sample_weight":
        weight = np.where(X["a"] > 0.5, -1.0, 1.0)
    else:
        monkeypatch.setattr(QuorvexTreeClassifier, "_progress", lambda self: ctrl_c)
    with pytest.raises(KeyboardInterrupt if failure == "interrupted" else ValueError):
        model.fit(swapped, labels, sample_weight=weight)
    after = fitted_state(model)
    assert after.keys() == before.keys()
    for name, value in before.items():
        assert after[name] is value, name
    if first:
        assert not hasattr(model, "n_features_in_") and not hasattr(model, "feature_names_in_")
        return
    np.testing.assert_array_equal(model.predict_proba(X), answers)
    with pytest.raises(ValueError, match="Feature names"):
        model.predict(swapped)  # refused, not read by position


def rows_with_missing(missing):
    """A list of rows: a number and a colour, the colour missing in every fifth row."""
    rng = np.random.default_rng(2)
    colours = rng.choice(["red", "green", "blue"], 200)
    numbers = rng.random(200)
    y = ((numbers > 0.5) ^ (colours == "red")).astype(int)
    return [[float(v), missing if i % 5 == 0 else c] for i, (v, c) in enumerate(zip(numbers, colours))], y


def reference_model(rows, y):
    frame = pd.DataFrame({"x0": [r[0] for r in rows],
                          "x1": pd.Series([r[1] if isinstance(r[1], str) else np.nan for r in rows], dtype=object)})
    return QuorvexTreeClassifier(random_state=0).fit(frame, y)


@pytest.mark.parametrize("missing", [np.nan, None, pd.NA, pd.NaT], ids=["nan", "None", "NA", "NaT"])
@pytest.mark.parametrize("container", [
    "list", "object-array", "text-array", "object-frame", "string-frame", "category-frame", "arrow"])
def test_missing_values_of_every_container_take_the_missing_bin(missing, container):
    rows, y = rows_with_missing(missing)
    X = {"list": lambda: rows,
         "object-array": lambda: np.array(rows, dtype=object),
         "text-array": lambda: np.array(rows, dtype=str),
         "object-frame": lambda: pd.DataFrame(rows, columns=["x0", "x1"]).astype({"x1": object}),
         "string-frame": lambda: pd.DataFrame(rows, columns=["x0", "x1"]).astype({"x1": "string"}),
         "category-frame": lambda: pd.DataFrame(rows, columns=["x0", "x1"]).astype({"x1": "category"}),
         "arrow": lambda: pytest.importorskip("pyarrow").Table.from_pandas(
             pd.DataFrame(rows, columns=["x0", "x1"]).astype({"x1": "string"}))}[container]()
    selection = [1] if container in ("list", "object-array", "text-array") else "auto"
    model = QuorvexTreeClassifier(random_state=0, categorical_features=selection).fit(X, y)
    reference = reference_model(rows, y)
    assert model.feature_groups_[1]["categories"] == ["blue", "green", "red"]
    assert model.engine_.tree_export() == reference.engine_.tree_export()
    text = export_text(model).lower()
    assert "nan" not in text and "none" not in text and "nat" not in text
    np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(pd.DataFrame(
        {"x0": [r[0] for r in rows], "x1": [r[1] if isinstance(r[1], str) else None for r in rows]})))


@pytest.mark.parametrize("missing", [pd.NA, pd.NaT, None], ids=["NA", "NaT", "None"])
def test_missing_numbers_in_an_object_array_are_nan(missing):
    rng = np.random.default_rng(3)
    X = rng.random((120, 2))
    y = (X[:, 0] > 0.4).astype(int)
    holes = X.astype(object)
    holes[::7, 0] = missing
    with_nan = X.copy()
    with_nan[::7, 0] = np.nan
    model = QuorvexTreeClassifier(random_state=0).fit(holes, y)
    assert model.engine_.tree_export() == QuorvexTreeClassifier(random_state=0).fit(with_nan, y).engine_.tree_export()
    np.testing.assert_array_equal(model.predict(holes), model.predict(with_nan))


def numbers(n=40):
    X = np.random.default_rng(1).random((n, 2))
    return X, (X[:, 0] > 0.5).astype(int)


def with_entry(array, index, value, dtype=None):
    array = np.array(array, dtype=dtype)
    array[index] = value
    return array


def text_in_column_one():
    X, _ = numbers()
    return with_entry(X, (3, 1), "abc", dtype=object)


# (estimator, X, y, sample_weight, exception, exact message)
FIT_MESSAGES = [
    pytest.param(QuorvexTreeClassifier, None, None, with_entry(np.ones(40), 3, 1e39), ValueError,
                 "sample_weight: sample 3 has 1e+39, beyond the largest value float32 can hold (3.40282e+38); "
                 "scale the weights down", id="weight-beyond-float32"),
    pytest.param(QuorvexTreeClassifier(class_weight={0: 1e30, 1: 1.0}), None, None, np.full(40, 1e10), ValueError,
                 "sample_weight times class_weight: sample 1 has 1e+40, beyond the largest value float32 can hold "
                 "(3.40282e+38); scale the weights down", id="weight-times-class-weight-beyond-float32"),
    pytest.param(QuorvexTreeRegressor, None, None, np.full(40, 1e-50), ValueError,
                 "sample_weight: sample 0 has 1e-50, a positive weight below the smallest float32 can hold "
                 "(1.4013e-45), which would drop the sample; scale the weights up", id="weights-underflow"),
    pytest.param(QuorvexTreeClassifier, None, None, with_entry(np.ones(40), 5, 1e-46), ValueError,
                 "sample_weight: sample 5 has 1e-46, a positive weight below the smallest float32 can hold "
                 "(1.4013e-45), which would drop the sample; scale the weights up", id="one-weight-underflows"),
    pytest.param(QuorvexTreeRegressor, None, with_entry(np.arange(40.0), 7, -1e39), None, ValueError,
                 "y: sample 7 has -1e+39, beyond the largest value float32 can hold (3.40282e+38); scale the "
                 "targets down", id="target-beyond-float32"),
    pytest.param(QuorvexTreeRegressor, None, np.column_stack([np.arange(40.0), with_entry(np.ones(40), 2, 4e38)]),
                 None, ValueError, "y: sample 2 (output 1) has 4e+38, beyond the largest value float32 can hold "
                 "(3.40282e+38); scale the targets down", id="second-target-beyond-float32"),
    pytest.param(QuorvexTreeClassifier, None, [1, "a"] * 20, None, TypeError,
                 "y: the class labels mix types (number, text); give labels of one type", id="mixed-label-list"),
    pytest.param(QuorvexTreeClassifier, None, np.array([1.5, "a", True, "b"] * 10, dtype=object), None, TypeError,
                 "y: the class labels mix types (number, text); give labels of one type", id="mixed-label-objects"),
    pytest.param(QuorvexTreeClassifier, None, [[i % 2, "a" if i % 2 else b"b"] for i in range(40)], None,
                 TypeError, "y: the class labels of output 1 mix types (bytes, text); give labels of one type",
                 id="mixed-labels-of-a-second-output"),
    pytest.param(QuorvexTreeClassifier, None, ["a", "b", "c", None] * 10, None, ValueError,
                 "y: sample 3 has no class label (None); every sample needs one", id="missing-label"),
    pytest.param(QuorvexTreeClassifier, None, pd.Series([1, 2, pd.NA, 1] * 10, dtype="Int64"), None, ValueError,
                 "y: sample 2 has no class label (<NA>); every sample needs one", id="missing-nullable-label"),
    pytest.param(QuorvexTreeClassifier, text_in_column_one(), None, None, ValueError,
                 "X: column 'x1' holds values that are not numbers (could not convert string to float: 'abc'); list "
                 "it in categorical_features to treat it as categories", id="text-in-an-object-array"),
    pytest.param(QuorvexTreeClassifier, pd.DataFrame({"colour": pd.Series([None] * 20 + [np.nan] * 20, dtype=object)}),
                 None, None, ValueError,
                 "X: categorical column 'colour' holds no category (every value is missing), and no other column has "
                 "values to learn from", id="all-missing-categorical-only-input"),
]


@pytest.mark.parametrize("estimator, X, y, weight, error, message", FIT_MESSAGES)
def test_fit_refusals_name_the_argument_and_change_nothing(estimator, X, y, weight, error, message):
    model = estimator() if isinstance(estimator, type) else estimator
    X_good, y_good = numbers()
    model.fit(X_good, y_good)
    before = fitted_state(model)
    with pytest.raises(error) as raised:
        model.fit(X_good if X is None else X, y_good if y is None else y, sample_weight=weight)
    assert str(raised.value) == message
    assert fitted_state(model) == before


def test_a_float16_column_can_be_categorical():
    rng = np.random.default_rng(4)
    codes = rng.integers(0, 4, 200)
    y = (codes % 2 == 0).astype(int)
    half = pd.DataFrame({"code": codes.astype(np.float16), "noise": rng.random(200)})
    single = half.astype({"code": np.float32})
    model = QuorvexTreeClassifier(random_state=0, categorical_features=["code"]).fit(half, y)
    assert model.feature_groups_[0]["categories"] == [0.0, 1.0, 2.0, 3.0]
    np.testing.assert_array_equal(model.predict(half), model.predict(single))
    assert model.score(half, y) == 1.0


# ----- rules of the README ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("settings", [{"class_weight": "balanced"}, {"min_samples_leaf": 0.05},
                                      {"class_weight": "balanced", "inner_min_samples_leaf": 0.04}])
def test_zero_weights_on_one_class_are_absent_samples(settings):
    # Every zero weight falls on class 1: counting those samples would change the balanced weights (class 1 would
    # look three times as frequent) and the leaf size a fraction stands for.
    rng = np.random.default_rng(8)
    X = rng.random((400, 3))
    y = ((X[:, 0] + 0.3 * X[:, 1]) > 0.9).astype(int)
    weight = np.ones(len(y))
    ones = np.flatnonzero(y == 1)
    weight[ones[: 2 * len(ones) // 3]] = 0.0
    kept = weight > 0
    with_zeros = QuorvexTreeClassifier(random_state=0, **settings).fit(X, y, sample_weight=weight)
    without = QuorvexTreeClassifier(random_state=0, **settings).fit(X[kept], y[kept])
    np.testing.assert_array_equal(with_zeros.predict_proba(X), without.predict_proba(X))
    assert with_zeros.get_n_leaves() == without.get_n_leaves()


def thread_cpu_ticks(tid):
    """User plus system CPU time of one of this process's threads, in clock ticks (None once it has ended)."""
    try:
        with open(f"/proc/self/task/{tid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


class ThreadWatcher(threading.Thread):
    """Records the CPU time of every thread that appears in this process while it runs (pool threads live only as
    long as a fit); the fitting thread and the watcher itself are left out."""

    def __init__(self):
        super().__init__(daemon=True)
        self.known = set(os.listdir("/proc/self/task"))
        self.done = threading.Event()
        self.ticks = {}

    def run(self):
        self.known.add(str(threading.get_native_id()))
        while not self.done.is_set():
            for tid in set(os.listdir("/proc/self/task")) - self.known:
                ticks = thread_cpu_ticks(tid)
                if ticks is not None:
                    self.ticks[tid] = max(ticks, self.ticks.get(tid, 0))
            time.sleep(0.002)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()


def many_rows(n_features):
    rng = np.random.default_rng(7)
    X = rng.random((60_000, n_features), dtype=np.float32)
    return X, (X[:, 0] + X[:, 1] + 0.3 * rng.random(len(X)) > 1.1).astype(int)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads per-thread CPU time from /proc")
@pytest.mark.parametrize("n_jobs", [None, 1, 2, -1])
def test_n_jobs_trains_on_that_many_threads(n_jobs):
    cores = len(os.sched_getaffinity(0))
    if n_jobs == 2 and cores < 2:
        pytest.skip("one core: n_jobs=2 still means one worker, but the check needs two")
    X, y = many_rows(n_features=cores + 2)  # enough candidates to keep every core's worker busy
    with ThreadWatcher() as watcher:
        GrownClassifier(random_state=0, n_jobs=n_jobs).fit(X, y)  # one fit, so one pool (no pruning folds)
    workers = {None: 0, 1: 0, 2: 1, -1: cores - 1}[n_jobs]  # the fitting thread trains too
    assert len(watcher.ticks) == workers
    if workers:  # the workers did real work (each of them, when the cores are not shared with other loads)
        assert sum(watcher.ticks.values()) > 0, watcher.ticks


@pytest.mark.parametrize("value", [np.inf, -np.inf, 1e39])
def test_a_data_frame_with_infinity_is_refused_like_an_array(value):
    X, y = numbers()
    X[4, 1] = value
    messages = []
    for data in (X, pd.DataFrame(X, columns=["x0", "x1"])):
        with pytest.raises(ValueError) as raised:
            QuorvexTreeRegressor().fit(data, y)
        messages.append(str(raised.value))
    assert messages[0] == messages[1] == "X: column 'x1' contains infinity or a value too large for float32"
    fitted = QuorvexTreeRegressor().fit(*numbers())
    with pytest.raises(ValueError, match="^X: column 'x1' contains infinity"):
        fitted.predict(X)


def test_unused_categories_of_a_category_dtype_are_not_learned():
    rng = np.random.default_rng(6)
    colours = rng.choice(["red", "green", "blue"], 300)
    y = (colours == "red").astype(int)
    dtype = pd.CategoricalDtype(["violet", "red", "green", "amber", "blue"])
    used = pd.DataFrame({"colour": pd.Series(colours, dtype="category")})
    declared = pd.DataFrame({"colour": pd.Series(colours, dtype=dtype)})
    model = QuorvexTreeClassifier(random_state=0).fit(declared, y)
    assert model.feature_groups_ == [{"name": "colour", "kind": "categorical", "columns": [0, 1, 2],
                                      "categories": ["red", "green", "blue"]}]
    reference = QuorvexTreeClassifier(random_state=0).fit(used, y)
    assert model.get_n_leaves() == reference.get_n_leaves()
    np.testing.assert_array_equal(model.predict_proba(used), reference.predict_proba(used))
    # A declared category no training row has is unseen at predict: the missing route, like a missing value.
    unseen = pd.DataFrame({"colour": pd.Series(["violet", None], dtype=dtype)})
    np.testing.assert_array_equal(model.apply(unseen)[0], model.apply(unseen)[1])


@pytest.mark.parametrize("estimator", [QuorvexTreeClassifier, QuorvexTreeRegressor])
@pytest.mark.parametrize("distinct", [16, 255])
def test_a_column_of_exactly_max_bins_values_keeps_every_cut(estimator, distinct):
    # Nine samples in ten share one value and the target alternates with the value: a histogram that merged any
    # two neighbouring values would lose the cut between them.
    rng = np.random.default_rng(3)
    n = 20_000
    values = rng.choice(distinct, size=n, p=np.r_[0.9, np.full(distinct - 1, 0.1 / (distinct - 1))])
    X = np.column_stack([values, rng.random(n)]).astype(np.float32)
    y = values % 2 if estimator is QuorvexTreeClassifier else values.astype(np.float64)
    grown = GROWN_CLASSIFIER if estimator is QuorvexTreeClassifier else GROWN_REGRESSOR
    settings = dict(grown, random_state=0, inner_min_samples_leaf=1, inner_max_leaf_nodes=None)
    exact = estimator(**settings).fit(X, y)
    binned = estimator(max_bins=distinct, **settings).fit(X, y)
    assert binned.get_n_leaves() == exact.get_n_leaves()
    np.testing.assert_array_equal(binned.predict(X), exact.predict(X))
    # One bin fewer than distinct values must merge two of them: the data can tell.
    coarser = estimator(max_bins=distinct - 1, **settings).fit(X, y)
    assert not np.array_equal(coarser.predict(X), exact.predict(X))
