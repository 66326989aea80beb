"""Classification side by side: fit / predict time of a routing tree against scikit-learn's
DecisionTreeClassifier at the same depth, and the peak memory each fit adds, in one run."""
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

from QuorvexTrees import ClassificationQuorvexTree
from _common import best_time, fit_in_child

DEPTH = 8
N_FEATURES = 20
SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]

DATA = """
rng = np.random.default_rng(0)
X = rng.normal(size=({n}, {f})).astype(np.float32)
logits = X[:, 0] + 0.5 * X[:, 1] * X[:, 2] - 0.3 * X[:, 3] + 0.2 * rng.normal(size={n})
y = (logits > 0).astype(np.uint32) + (X[:, 4] > 1.0).astype(np.uint32)
features = [{{"type": "continuous", "indices": [j]}} for j in range({f})]
"""


def make_data(n):
    scope = {"np": np}
    exec(DATA.format(n=n, f=N_FEATURES), scope)
    return scope["X"], scope["y"], scope["features"]


def main():
    print(f"{'samples':>9} {'fit qvx s':>10} {'fit skl s':>10} {'fit ratio':>9} {'pred ratio':>10} "
          f"{'mem qvx MiB':>11} {'mem skl MiB':>11} {'acc qvx':>7} {'acc skl':>7}")
    for n in SIZES:
        X, y, features = make_data(n)
        ours = ClassificationQuorvexTree(num_classes=3, outer_max_depth=DEPTH)
        theirs = DecisionTreeClassifier(max_depth=DEPTH, random_state=0)
        fit_ours = best_time(lambda: ours.fit(X, y, None, features))
        fit_theirs = best_time(lambda: theirs.fit(X, y))
        pred_ours = best_time(lambda: ours.predict(X), repeat=3)
        pred_theirs = best_time(lambda: theirs.predict(X), repeat=3)
        acc_ours = float(np.mean(ours.predict(X) == y))
        acc_theirs = float(np.mean(theirs.predict(X) == y))
        setup = "from QuorvexTrees import ClassificationQuorvexTree\n" + DATA.format(n=n, f=N_FEATURES)
        mem_ours = fit_in_child(setup, f"ClassificationQuorvexTree(num_classes=3, outer_max_depth={DEPTH})"
                                       ".fit(X, y, None, features)")
        mem_theirs = fit_in_child("from sklearn.tree import DecisionTreeClassifier\n" + DATA.format(n=n, f=N_FEATURES),
                                  f"DecisionTreeClassifier(max_depth={DEPTH}, random_state=0).fit(X, y)")
        print(f"{n:>9} {fit_ours:>10.3f} {fit_theirs:>10.3f} {fit_ours / fit_theirs:>9.2f} "
              f"{pred_ours / pred_theirs:>10.2f} {mem_ours['peak_extra_mib']:>11.1f} "
              f"{mem_theirs['peak_extra_mib']:>11.1f} {acc_ours:>7.3f} {acc_theirs:>7.3f}", flush=True)
    print("ratios are QuorvexTrees / scikit-learn (below 1 is faster); accuracy on the training data")


if __name__ == "__main__":
    main()
