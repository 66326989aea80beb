"""Held-out quality and fit time of routing trees beside scikit-learn's decision trees on the data sets
bundled with scikit-learn, at depths 2, 4 and 6, in one run. Each pair of sides is timed the same way
(interleaved rounds, best of several, after a warm-up round)."""
import os
import sys

import numpy as np
from sklearn import datasets
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree
from _common import interleaved_best, timing_note

DEPTHS = [2, 4, 6]
INNER = {"inner_max_leaf_nodes": 8, "inner_min_leaf_size": 5}
ROUNDS = 5


def load(name, classification):
    data = getattr(datasets, f"load_{name}")()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.uint32 if classification else np.float32)
    return train_test_split(X, y, test_size=0.3, random_state=0, stratify=y if classification else None)


def features(n):
    return [{"type": "continuous", "indices": [j]} for j in range(n)]


def classification(partitions):
    print(f"classification: test accuracy, fit ms; ours with num_partitions={partitions}")
    print(f"{'data set':<14} {'depth':>5} {'acc qvx':>8} {'acc skl':>8} {'fit qvx':>8} {'fit skl':>8} {'ratio':>6} "
          f"{'leaves qvx':>10} {'leaves skl':>10}")
    for name in ("breast_cancer", "wine", "digits"):
        X_train, X_test, y_train, y_test = load(name, True)
        n_classes = int(y_train.max()) + 1
        for depth in DEPTHS:
            ours = ClassificationQuorvexTree(num_classes=n_classes, num_partitions=partitions, outer_max_depth=depth,
                                             **INNER)
            theirs = DecisionTreeClassifier(max_depth=depth, random_state=0)
            times = interleaved_best({"qvx": lambda: ours.fit(X_train, y_train, None, features(X_train.shape[1])),
                                      "skl": lambda: theirs.fit(X_train, y_train)}, ROUNDS)
            fit_ours, fit_theirs = times["qvx"], times["skl"]
            acc_ours = float(np.mean(ours.predict(X_test) == y_test))
            acc_theirs = float(theirs.score(X_test, y_test))
            print(f"{name:<14} {depth:>5} {acc_ours:>8.3f} {acc_theirs:>8.3f} {1e3 * fit_ours:>8.2f} "
                  f"{1e3 * fit_theirs:>8.2f} {fit_ours / fit_theirs:>6.2f} {ours.num_leaves:>10} "
                  f"{theirs.get_n_leaves():>10}", flush=True)


def regression(criterion):
    print(f"regression, {criterion}: test MSE and MAE (averaged over outputs), fit ms")
    print(f"{'data set':<10} {'depth':>5} {'mse qvx':>9} {'mse skl':>9} {'mae qvx':>8} {'mae skl':>8} "
          f"{'fit qvx':>8} {'fit skl':>8} {'ratio':>6}")
    for name in ("diabetes", "linnerud"):
        X_train, X_test, y_train, y_test = load(name, False)
        for depth in DEPTHS:
            ours = RegressionQuorvexTree(criterion, outer_max_depth=depth, **INNER)
            theirs = DecisionTreeRegressor(criterion=criterion, max_depth=depth, random_state=0)
            times = interleaved_best({"qvx": lambda: ours.fit(X_train, y_train, None, features(X_train.shape[1])),
                                      "skl": lambda: theirs.fit(X_train, y_train)}, ROUNDS)
            fit_ours, fit_theirs = times["qvx"], times["skl"]
            p_ours, p_theirs = ours.predict(X_test), theirs.predict(X_test)
            mse = [float(np.mean((p - y_test) ** 2)) for p in (p_ours, p_theirs)]
            mae = [float(np.mean(np.abs(p - y_test))) for p in (p_ours, p_theirs)]
            print(f"{name:<10} {depth:>5} {mse[0]:>9.1f} {mse[1]:>9.1f} {mae[0]:>8.2f} {mae[1]:>8.2f} "
                  f"{1e3 * fit_ours:>8.2f} {1e3 * fit_theirs:>8.2f} {fit_ours / fit_theirs:>6.2f}", flush=True)


def main():
    print(f"30% held out (seed 0); quality on the held-out part; fit times {timing_note(ROUNDS, True)}")
    print(f"  qvx: routing tree of the same outer depth, inner trees limited by {INNER}; absolute error "
          f"{'refines' if os.environ.get('QVXLEARN_MAE_CD') else 'does not refine'} the bin-to-child map "
          f"(QVXLEARN_MAE_CD={os.environ.get('QVXLEARN_MAE_CD', '(unset)')})")
    print("  skl: DecisionTree{Classifier,Regressor}(max_depth=depth, random_state=0), exhaustive threshold search")
    print("ratio = fit time ours / scikit-learn (below 1 is faster)")
    for partitions in (2, 3):
        classification(partitions)
    for criterion in ("squared_error", "absolute_error"):
        regression(criterion)


if __name__ == "__main__":
    sys.exit(main())
