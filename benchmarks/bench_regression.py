"""Regression side by side: fit time of a routing tree against scikit-learn's DecisionTreeRegressor at
the same outer depth, for squared and absolute error (every absolute-error backend), with held-out
error, in one run. Each pair of sides is timed the same way (interleaved rounds, best of several, warm)."""
import os
import sys

import numpy as np
from sklearn.tree import DecisionTreeRegressor

from QuorvexTrees import RegressionQuorvexTree
from _common import interleaved_best, rounds_for, timing_note

DEPTH = 6
N_FEATURES = 20
TEST_FRACTION = 0.25
SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
# (criterion, QVXLEARN_MAE_BACKEND); "merge" leaves the variable unset (the default backend).
RUNS = [("squared_error", None), ("absolute_error", "merge"), ("absolute_error", "sort"), ("absolute_error", "bst")]


def make_data(n):
    """n training rows, then TEST_FRACTION * n held-out rows from the same distribution."""
    rng = np.random.default_rng(1)
    n_all = n + int(n * TEST_FRACTION)
    X = rng.normal(size=(n_all, N_FEATURES)).astype(np.float32)
    y = (np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n_all)).astype(np.float32)
    features = [{"type": "continuous", "indices": [j]} for j in range(N_FEATURES)]
    return X[:n], y[:n], X[n:], y[n:], features


def held_out_error(criterion, prediction, truth):
    if criterion == "squared_error":
        return float(np.mean((prediction - truth) ** 2))
    return float(np.mean(np.abs(prediction - truth)))


def main():
    descent = os.environ.get("QVXLEARN_MAE_CD")
    print(f"depth {DEPTH}, {N_FEATURES} features; error (MSE or MAE, as the criterion) on {TEST_FRACTION:.0%} "
          "extra held-out samples")
    print(f"  qvx: RegressionQuorvexTree(criterion, outer_max_depth={DEPTH}): 2 children per node; each candidate "
          "column cut by an inner tree grown without limits")
    print(f"  skl: DecisionTreeRegressor(criterion, max_depth={DEPTH}): one threshold per node, every threshold "
          "of every column searched")
    print("  absolute error: our bin-to-child map is seeded and " +
          ("refined by coordinate descent (QVXLEARN_MAE_CD set)" if descent else
           "not refined (QVXLEARN_MAE_CD unset), a cheaper search than scikit-learn's exhaustive one"))
    print("ratio is QuorvexTrees / scikit-learn fit time (below 1 is faster)")
    print(f"{'samples':>9} {'criterion':>14} {'backend':>7} {'fit qvx s':>10} {'fit skl s':>10} {'ratio':>6} "
          f"{'err qvx':>8} {'err skl':>8}")
    for n in SIZES:
        X, y, X_test, y_test, features = make_data(n)
        rounds, warmup = rounds_for(n)
        for criterion, backend in RUNS:
            os.environ.pop("QVXLEARN_MAE_BACKEND", None)
            if backend in ("sort", "bst"):
                os.environ["QVXLEARN_MAE_BACKEND"] = backend
            ours = RegressionQuorvexTree(criterion=criterion, outer_max_depth=DEPTH)
            theirs = DecisionTreeRegressor(criterion=criterion, max_depth=DEPTH, random_state=0)
            times = interleaved_best({"qvx": lambda: ours.fit(X, y, None, features),
                                      "skl": lambda: theirs.fit(X, y)}, rounds, warmup)
            errors = [held_out_error(criterion, model.predict(X_test), y_test) for model in (ours, theirs)]
            print(f"{n:>9} {criterion:>14} {backend or '-':>7} {times['qvx']:>10.3f} {times['skl']:>10.3f} "
                  f"{times['qvx'] / times['skl']:>6.2f} {errors[0]:>8.4f} {errors[1]:>8.4f}", flush=True)
        print(f"{'':>9} times: {timing_note(rounds, warmup)}", flush=True)
        os.environ.pop("QVXLEARN_MAE_BACKEND", None)


if __name__ == "__main__":
    main()
