"""Classification side by side: fit and predict time of a routing tree against scikit-learn's
DecisionTreeClassifier at the same outer depth, the peak memory each fit adds, and held-out accuracy,
in one run. Each side is timed the same way (interleaved rounds, best of several, warm)."""
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

from QuorvexTrees import ClassificationQuorvexTree
from _common import fit_in_child, interleaved_best, rounds_for, timing_note

DEPTH = 8
N_FEATURES = 20
TEST_FRACTION = 0.25
SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
# What each side does: ours with its default inner trees (each node cuts every candidate column with
# an inner tree grown without limits, then maps the bins onto 2 children), and with inner trees of at
# most 8 leaves; theirs one threshold per node, the best over all columns.
OURS = {
    "qvx default": f"ClassificationQuorvexTree(num_classes=3, outer_max_depth={DEPTH})",
    "qvx inner<=8": f"ClassificationQuorvexTree(num_classes=3, outer_max_depth={DEPTH}, inner_max_leaf_nodes=8)",
}
THEIRS = f"DecisionTreeClassifier(max_depth={DEPTH}, random_state=0)"

# The first n rows train, the rest are held out.
DATA = """
rng = np.random.default_rng(0)
n_all = {n} + int({n} * {test})
X_all = rng.normal(size=(n_all, {f})).astype(np.float32)
logits = X_all[:, 0] + 0.5 * X_all[:, 1] * X_all[:, 2] - 0.3 * X_all[:, 3] + 0.2 * rng.normal(size=n_all)
y_all = (logits > 0).astype(np.uint32) + (X_all[:, 4] > 1.0).astype(np.uint32)
X, y, X_test, y_test = X_all[:{n}], y_all[:{n}], X_all[{n}:], y_all[{n}:]
features = [{{"type": "continuous", "indices": [j]}} for j in range({f})]
"""


def make_data(n):
    scope = {"np": np}
    exec(DATA.format(n=n, f=N_FEATURES, test=TEST_FRACTION), scope)
    return scope["X"], scope["y"], scope["X_test"], scope["y_test"], scope["features"]


def main():
    print(f"depth {DEPTH}, {N_FEATURES} features, 3 classes; accuracy on {TEST_FRACTION:.0%} extra held-out samples")
    for name, code in OURS.items():
        print(f"  {name}: {code}")
    print(f"  skl: {THEIRS}")
    print("ratios are QuorvexTrees / scikit-learn (below 1 is faster or smaller)")
    print(f"{'samples':>9} {'side':>13} {'fit s':>8} {'fit ratio':>9} {'pred ratio':>10} {'mem MiB':>8} "
          f"{'test acc':>8} {'leaves':>7}")
    for n in SIZES:
        X, y, X_test, y_test, features = make_data(n)
        rounds, warmup = rounds_for(n)
        models = {name: eval(code) for name, code in OURS.items()}
        models["skl"] = eval(THEIRS)
        fits = {name: (lambda m=m: m.fit(X, y, None, features)) for name, m in models.items() if name != "skl"}
        fits["skl"] = lambda: models["skl"].fit(X, y)
        fit_times = interleaved_best(fits, rounds, warmup)
        predicts = {name: (lambda m=m: m.predict(X_test)) for name, m in models.items()}
        predict_times = interleaved_best(predicts, rounds, warmup)
        setup = ("from QuorvexTrees import ClassificationQuorvexTree\nfrom sklearn.tree import DecisionTreeClassifier\n"
                 + DATA.format(n=n, f=N_FEATURES, test=TEST_FRACTION))
        for name, model in models.items():
            code = OURS.get(name, THEIRS)
            memory = fit_in_child(setup, code + (".fit(X, y)" if name == "skl" else ".fit(X, y, None, features)"))
            accuracy = float(np.mean(model.predict(X_test) == y_test))
            leaves = model.get_n_leaves() if name == "skl" else model.num_leaves
            print(f"{n:>9} {name:>13} {fit_times[name]:>8.3f} {fit_times[name] / fit_times['skl']:>9.2f} "
                  f"{predict_times[name] / predict_times['skl']:>10.2f} {memory['peak_extra_mib']:>8.1f} "
                  f"{accuracy:>8.3f} {leaves:>7}", flush=True)
        print(f"{'':>9} times: {timing_note(rounds, warmup)}", flush=True)


if __name__ == "__main__":
    main()
