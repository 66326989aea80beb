"""Threads: fit and predict release the interpreter lock, a fit never overlaps another use of the
same object (the conflicting call raises instead), and reads of a fitted model run side by side.
Nothing here measures time: each test waits on events or on the other thread's observable state."""
import threading

import numpy as np
import pytest

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from conftest import continuous

N_FEATURES = 10


def slow_fit_data(task, n_samples=None):
    """Data whose fit takes a good fraction of a second on this kind of machine."""
    if n_samples is None:
        n_samples = 12000 if task == "classification" else 2500
    rng = np.random.default_rng(7)
    X = rng.random((n_samples, N_FEATURES), dtype=np.float32)
    signal = X[:, 0] + X[:, 1] + 0.3 * rng.random(n_samples)
    y = (signal > 1.1).astype(np.uint32) if task == "classification" else signal.astype(np.float32)
    return X, y, continuous(*range(N_FEATURES))


def make(task):
    return ClassificationQuorvexTree(num_classes=2) if task == "classification" else RegressionQuorvexTree()


def small_fitted(task):
    X, y, features = slow_fit_data(task, n_samples=200)
    estimator = make(task)
    estimator.fit(X, y, None, features)
    return estimator


class Worker(threading.Thread):
    """Runs `work` once; `started` is set right before the call, any exception is kept."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.work = work
        self.started = threading.Event()
        self.error = None

    def run(self):
        self.started.set()
        try:
            self.work()
        except BaseException as error:  # noqa: B036 - reported by the test
            self.error = error


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_every_use_during_a_fit_in_another_thread_raises(task):
    # The main thread can only reach the model while the fit runs if the fit released the
    # interpreter lock: holding it would leave `refused` empty when the fitter ends.
    estimator = small_fitted(task)
    class_name = type(estimator).__name__
    X, y, features = slow_fit_data(task)
    fitter = Worker(lambda: estimator.fit(X, y, None, features))
    uses = {
        "predict": lambda: estimator.predict(X[:5]),
        "num_nodes": lambda: estimator.num_nodes,
        "is_fitted": lambda: estimator.is_fitted,
        "feature_importance": lambda: estimator.feature_importance,
        "tree_export": lambda: estimator.tree_export(),
    }
    if task == "classification":
        uses["predict_proba"] = lambda: estimator.predict_proba(X[:5])
        uses["classes_per_output"] = lambda: estimator.classes_per_output
    else:
        uses["leaf_num_samples"] = lambda: estimator.leaf_num_samples
    refused = {}
    fitter.start()
    fitter.started.wait()
    while fitter.is_alive() and len(refused) < len(uses):
        for name, use in uses.items():
            try:
                use()
            except RuntimeError as error:
                refused[name] = str(error)
    fitter.join()
    assert fitter.error is None
    assert refused == {name: f"{class_name}.{name}: the model is being fitted in another thread" for name in uses}
    assert estimator.is_fitted and estimator.predict(X).shape == (len(X),)


def test_fit_refuses_to_start_while_a_predict_runs_in_another_thread():
    estimator = small_fitted("classification")
    big = np.random.default_rng(1).random((2_000_000, N_FEATURES), dtype=np.float32)
    small_X, small_y, features = slow_fit_data("classification", n_samples=50)
    stop = threading.Event()

    def predict_until_stopped():
        for _ in range(20):
            if stop.is_set():
                return
            try:
                estimator.predict(big)
            except RuntimeError as error:  # a fit of ours slipped in between two predicts
                assert "being fitted" in str(error)

    predictor = Worker(predict_until_stopped)
    predictor.start()
    predictor.started.wait()
    refusal = None
    while predictor.is_alive() and refusal is None:
        try:
            estimator.fit(small_X, small_y, None, features)
        except RuntimeError as error:
            refusal = str(error)
    stop.set()
    predictor.join()
    assert predictor.error is None
    assert refusal == "ClassificationQuorvexTree.fit: the model is in use in another thread"


def test_reads_of_a_fitted_model_run_side_by_side():
    X, y, features = slow_fit_data("classification", n_samples=3000)
    estimator = ClassificationQuorvexTree(num_classes=2, num_partitions=3)
    estimator.fit(X, y, None, features)
    big = np.random.default_rng(2).random((300_000, N_FEATURES), dtype=np.float32)
    expected_labels = estimator.predict(big)
    expected_proba = estimator.predict_proba(big)
    expected_export = estimator.tree_export()
    results = []

    def read():
        for _ in range(3):
            results.append(("labels", estimator.predict(big)))
            results.append(("proba", estimator.predict_proba(big)))
            results.append(("export", estimator.tree_export()))
            results.append(("leaves", estimator.num_leaves))

    readers = [Worker(read) for _ in range(4)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    assert [reader.error for reader in readers] == [None] * 4
    for kind, value in results:
        if kind == "labels":
            np.testing.assert_array_equal(value, expected_labels)
        elif kind == "proba":
            np.testing.assert_array_equal(value, expected_proba)
        elif kind == "export":
            assert value == expected_export
        else:
            assert value == estimator.num_leaves
