"""Regression side by side: fit time of a routing tree against scikit-learn's DecisionTreeRegressor
at the same depth, for squared and absolute error (every absolute-error backend), in one run."""
import os
import sys

import numpy as np
from sklearn.tree import DecisionTreeRegressor

from QuorvexTrees import RegressionQuorvexTree
from _common import best_time

DEPTH = 6
N_FEATURES = 20
SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]


def make_data(n):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n, N_FEATURES)).astype(np.float32)
    y = (np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)).astype(np.float32)
    features = [{"type": "continuous", "indices": [j]} for j in range(N_FEATURES)]
    return X, y, features


def main():
    print(f"{'samples':>9} {'criterion':>16} {'backend':>8} {'fit qvx s':>10} {'fit skl s':>10} {'ratio':>7}")
    for n in SIZES:
        X, y, features = make_data(n)
        runs = [("squared_error", None), ("absolute_error", "merge"), ("absolute_error", "sort"),
                ("absolute_error", "bst")]
        sklearn_times = {}
        for criterion, backend in runs:
            os.environ.pop("QVXLEARN_MAE_BACKEND", None)
            if backend in ("sort", "bst"):
                os.environ["QVXLEARN_MAE_BACKEND"] = backend
            ours = RegressionQuorvexTree(criterion=criterion, outer_max_depth=DEPTH)
            fit_ours = best_time(lambda: ours.fit(X, y, None, features))
            if criterion not in sklearn_times:
                theirs = DecisionTreeRegressor(criterion=criterion, max_depth=DEPTH, random_state=0)
                sklearn_times[criterion] = best_time(lambda: theirs.fit(X, y))
            fit_theirs = sklearn_times[criterion]
            print(f"{n:>9} {criterion:>16} {backend or '-':>8} {fit_ours:>10.3f} {fit_theirs:>10.3f} "
                  f"{fit_ours / fit_theirs:>7.2f}", flush=True)
        os.environ.pop("QVXLEARN_MAE_BACKEND", None)
    print("ratio is QuorvexTrees / scikit-learn (below 1 is faster)")


if __name__ == "__main__":
    main()
