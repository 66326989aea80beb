"""Routing trees against scikit-learn's CART (DecisionTreeClassifier / DecisionTreeRegressor at the same depth), in
one run: ratios of our time to theirs (same process, interleaved rounds, warm, best of 3 unless a note says
otherwise), held-out accuracy or R^2 beside every ratio, and each performance target with met / missed.

Sections: the cases of the performance issue's table; scaling from 10^4 to 10^6 rows (fit time, peak memory a fit
adds, size of the fitted model, predict at 10^6 rows); the cost of one pair split in univariate splits; the package's
estimators with n_jobs 1 and 2; the histogram mode.

Memory is measured in a fresh interpreter per fit: the peak RSS (VmHWM, reset through /proc/self/clear_refs) minus
the RSS once the data is built, and the model's size as the RSS the process gives back when the fitted model is
deleted (after malloc_trim). Our module's models cannot be pickled, so the size is RSS on both sides.

Run: python benchmarks/bench_vs_cart.py [--sections cases,scaling,pairs,jobs,bins] [--max-rows N] [--timeout S]
         [--budget S] [--quick]   (or `make bench-cart`)
"""
from __future__ import annotations

import argparse
import inspect
import math
import pathlib
import subprocess
import sys
import time

import numpy as np
from sklearn.metrics import r2_score
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import QuorvexTrees
import quorvex_trees
from _common import best_within, fit_in_child, interleaved_best

N_FEATURES = 20
TEST_ROWS = 200_000  # held-out rows of the cases (predict is timed on them)
MIB = 1024.0 * 1024.0
# The discretizer-level pair benchmark, where `make bench` has built it.
PAIR_COST_BINARY = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench_pair_cost"

# ----- data: training rows from seed 0, held-out rows from seed 1, so a child process builds only what it fits -----

DATA = """
def make_data(task, n, seed, f={f}):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    if task == "classification":
        logits = X[:, 0] + 0.5 * X[:, 1] * X[:, 2] - 0.3 * X[:, 3] + 0.2 * rng.normal(size=n)
        y = (logits > 0).astype(np.uint32) + (X[:, 4] > 1.0).astype(np.uint32)
    else:
        y = (np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return X, y
""".format(f=N_FEATURES)
exec(DATA)  # defines make_data here as in the children


def features(f=N_FEATURES):
    return [{"type": "continuous", "indices": [j]} for j in range(f)]


def score(task, prediction, truth):
    """Held-out accuracy (classification) or R^2 (regression)."""
    if task == "classification":
        return float(np.mean(prediction == truth))
    return float(r2_score(truth, prediction))


def ours_code(task, depth, criterion=None, **settings):
    if task == "classification":
        args = ["num_classes=3", f"outer_max_depth={depth}"]
        cls = "QuorvexTrees.ClassificationQuorvexTree"
    else:
        args = [f"criterion={criterion!r}", f"outer_max_depth={depth}"]
        cls = "QuorvexTrees.RegressionQuorvexTree"
    args += [f"{k}={v!r}" for k, v in settings.items()]
    return f"{cls}({', '.join(args)})"


def theirs_code(task, depth, criterion=None):
    if task == "classification":
        return f"DecisionTreeClassifier(max_depth={depth}, random_state=0)"
    return f"DecisionTreeRegressor(criterion={criterion!r}, max_depth={depth}, random_state=0)"


SCOPE = {"QuorvexTrees": QuorvexTrees, "DecisionTreeClassifier": DecisionTreeClassifier,
         "DecisionTreeRegressor": DecisionTreeRegressor}


def fit_call(code, ours):
    return code + (".fit(X, y, None, FEATURES)" if ours else ".fit(X, y)")


# ----- targets -----------------------------------------------------------------------------------------------------

def verdict(value, limit):
    if value is None or limit is None or not math.isfinite(value):
        return "", ""
    return f"<= {limit:g}", "met" if value <= limit else "missed"


def fmt(value, digits=2, unit=""):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    return f"{value:.{digits}f}{unit}"


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |", flush=True)


# ----- 1. the cases ----------------------------------------------------------------------------------------

CASES = [
    # name, task, rows, depth, criterion, our settings, fit target, predict target
    ("classification, module defaults (inner trees unlimited)", "classification", 50_000, 8, None, {}, 1.5, 1.0),
    ("classification, inner_max_leaf_nodes=8", "classification", 50_000, 8, None, {"inner_max_leaf_nodes": 8}, 0.8,
     None),
    ("squared error, module defaults", "regression", 20_000, 6, "squared_error", {}, 5.0, None),
    ("absolute error, module defaults", "regression", 20_000, 6, "absolute_error", {}, 5.0, None),
    ("absolute error, inner_max_leaf_nodes=8", "regression", 20_000, 6, "absolute_error", {"inner_max_leaf_nodes": 8},
     1.5, None),
    ("classification, pairwise_candidates=2, inner_max_leaf_nodes=8", "classification", 20_000, 8, None,
     {"inner_max_leaf_nodes": 8, "pairwise_candidates": 2}, None, None),
]


def run_cases(budget, scale):
    print(f"\n## Cases ({N_FEATURES} features; predict and score on {TEST_ROWS:,} held-out rows)\n")
    rows = []
    for name, task, n, depth, criterion, settings, fit_target, predict_target in CASES:
        n //= scale
        X, y = make_data(task, n, 0)
        X_test, y_test = make_data(task, TEST_ROWS, 1)
        ours = eval(ours_code(task, depth, criterion, **settings), SCOPE)
        theirs = eval(theirs_code(task, depth, criterion), SCOPE)
        feats = features()
        fit_times, note = best_within({"qvx": lambda: ours.fit(X, y, None, feats), "skl": lambda: theirs.fit(X, y)},
                                      3, budget)
        predict_times = interleaved_best({"qvx": lambda: ours.predict(X_test), "skl": lambda: theirs.predict(X_test)}, 3)
        fit_ratio = fit_times["qvx"] / fit_times["skl"]
        predict_ratio = predict_times["qvx"] / predict_times["skl"]
        targets = [verdict(fit_ratio, fit_target), verdict(predict_ratio, predict_target)]
        rows.append([name, f"{n:,}", depth, fmt(fit_ratio), fmt(predict_ratio),
                     fmt(score(task, ours.predict(X_test), y_test), 3), fmt(score(task, theirs.predict(X_test), y_test), 3),
                     f"{fit_times['qvx']:.2f} / {fit_times['skl']:.2f}",
                     "; ".join(f"{kind} {t}" for kind, (t, _) in zip(("fit", "predict"), targets) if t) or "-",
                     "; ".join(s for _, s in targets if s) or "-", note])
    table(["case", "rows", "depth", "fit ratio", "predict ratio", "qvx score", "CART score", "fit s qvx / CART",
           "target", "status", "timing"], rows)
    print("score: accuracy (classification) or R^2 (regression)")


# ----- 2. scaling --------------------------------------------------------------------------------------------------

SCALING_SIDES = {
    "qvx inner<=8": ours_code("classification", 8, inner_max_leaf_nodes=8),
    "qvx defaults": ours_code("classification", 8),
    "CART": theirs_code("classification", 8),
}


def child_setup(task, n):
    return ("import numpy as np\nimport QuorvexTrees\nfrom sklearn.tree import DecisionTreeClassifier, "
            "DecisionTreeRegressor\n" + DATA + f"X, y = make_data({task!r}, {n}, 0)\n"
            f"FEATURES = [{{'type': 'continuous', 'indices': [j]}} for j in range(X.shape[1])]\n")


def run_scaling(sizes, timeout, budget):
    print(f"\n## Scaling (classification, {N_FEATURES} features, depth 8)\n")
    print("memory: peak RSS a fit adds in a fresh process, and the RSS given back when the fitted model is deleted; "
          "X/: as a multiple of the size of X (float32)\n")
    time_rows, memory_rows = [], []
    for n in sizes:
        x_mib = n * N_FEATURES * 4 / MIB
        setup = child_setup("classification", n)
        children = {}
        for side, code in SCALING_SIDES.items():
            children[side] = fit_in_child(setup, f"model = {code}\n" + fit_call("model", side != "CART"),
                                          model="model", timeout=timeout)
        X, y = make_data("classification", n, 0)
        X_test, y_test = make_data("classification", min(n, 1_000_000), 1)
        feats = features()
        models = {side: eval(code, SCOPE) for side, code in SCALING_SIDES.items() if children[side] is not None}
        fits = {side: (lambda m=m, ours=(side != "CART"): m.fit(X, y, None, feats) if ours else m.fit(X, y))
                for side, m in models.items()}
        fit_times, note = best_within(fits, 3, budget)
        predicts = interleaved_best({side: (lambda m=m: m.predict(X_test)) for side, m in models.items()}, 3)
        cart = children["CART"]
        for side in SCALING_SIDES:
            child = children[side]
            if child is None:
                time_rows.append([f"{n:,}", side, f"timeout (> {timeout:.0f} s)"] + [""] * 7)
                memory_rows.append([f"{n:,}", side, f"timeout (> {timeout:.0f} s)"] + [""] * 5)
                continue
            ours = side != "CART"
            fit_ratio = fit_times[side] / fit_times["CART"]
            predict_ratio = predicts[side] / predicts["CART"]
            accuracy = score("classification", models[side].predict(X_test), y_test)
            fit_limit = 0.6 if side == "qvx inner<=8" and n >= 1_000_000 else (
                0.8 if side == "qvx inner<=8" else None)
            checks = [("fit", *verdict(fit_ratio, fit_limit))] if ours else []
            if ours and n >= 1_000_000:
                checks.append(("predict", *verdict(predict_ratio, 0.7)))
            time_rows.append([f"{n:,}", side, fmt(fit_ratio) if ours else "1", f"{fit_times[side]:.2f}",
                              fmt(predict_ratio) if ours else "1", f"{len(X_test):,}", fmt(accuracy, 3),
                              "; ".join(f"{k} {t}" for k, t, _ in checks if t) or "-",
                              "; ".join(s for _, _, s in checks if s) or "-", note])
            memory_checks = []
            if ours and n >= 1_000_000:
                memory_checks.append(("model MiB", *verdict(child["model_mib"], 1.0)))
                if side == "qvx inner<=8":
                    memory_checks.append(("peak/X", *verdict(child["peak_extra_mib"] / x_mib, 1.0)))
            memory_rows.append([f"{n:,}", side, fmt(child["peak_extra_mib"], 1),
                                fmt(child["peak_extra_mib"] / cart["peak_extra_mib"]) if ours and cart else "1",
                                fmt(child["peak_extra_mib"] / x_mib), fmt(child["model_mib"], 2),
                                f"{child['model_mib'] * MIB / n:.1f}",
                                fmt(child["model_mib"] / max(cart["model_mib"], 0.01)) if ours and cart else "1",
                                "; ".join(f"{k} {t}" for k, t, _ in memory_checks if t) or "-",
                                "; ".join(s for _, _, s in memory_checks if s) or "-",
                                f"{child['seconds']:.1f}" + ("" if child["peak_reset"] else " (peak not reset)")])
    table(["rows", "side", "fit ratio", "fit s", "predict ratio", "predict rows", "accuracy", "target", "status",
           "timing"], time_rows)
    print(f"\nsize of X: {N_FEATURES} float32 columns ({max(sizes) * N_FEATURES * 4 / MIB:.1f} MiB at {max(sizes):,} "
          "rows); model sizes below 0.05 MiB are within the noise of RSS pages\n")
    table(["rows", "side", "peak MiB added", "peak vs CART", "peak / X", "model MiB", "model bytes/row",
           "model vs CART (CART floored at 0.01 MiB)", "target", "status", "child fit s"], memory_rows)


# ----- 3. the pair split cost --------------------------------------------------------------------------------------

def pair_data(task, n, seed=0):
    """Two columns whose signal is their product: a pair split is worth making."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2)).astype(np.float32)
    signal = X[:, 0] * X[:, 1] + 0.3 * rng.normal(size=n)
    if task == "classification":
        return X, (signal > 0).astype(np.uint32)
    return X, signal.astype(np.float32)


def pair_tree(task, criterion, pairs):
    settings = dict(outer_max_depth=1, inner_max_leaf_nodes=2, pairwise_candidates=pairs)
    if task == "classification":
        return QuorvexTrees.ClassificationQuorvexTree(num_classes=2, criterion=criterion, **settings)
    return QuorvexTrees.RegressionQuorvexTree(criterion=criterion, **settings)


def repeated(fn, seconds=0.25):
    """A callable that runs `fn` often enough to last about `seconds` (the first call is the warm-up), and how
    many times it runs it."""
    start = time.perf_counter()
    fn()
    reps = max(1, int(seconds / max(time.perf_counter() - start, 1e-6)))

    def run():
        for _ in range(reps):
            fn()
    return run, reps


def run_pairs(sizes):
    print("\n## Pair split cost (one pair split in univariate splits)\n")
    print("A depth-1 tree whose inner trees make one split (inner_max_leaf_nodes=2): pair = fit(2 columns, "
          "pairwise_candidates=1) - fit(2 columns, 0); one univariate split = fit(2 columns, 0) - fit(1 column, 0). "
          "Best of 3 interleaved rounds; a difference under 3% of the larger fit counts as timing noise.\n")
    rows = []
    for task, criterion in (("classification", "gini"), ("regression", "squared_error"),
                            ("regression", "absolute_error")):
        for n in sizes:
            X, y = pair_data(task, n)
            one, two = [{"type": "continuous", "indices": [0]}], [{"type": "continuous", "indices": [j]}
                                                                   for j in range(2)]
            fits = {"1 column": (pair_tree(task, criterion, 0), one), "2 columns": (pair_tree(task, criterion, 0), two),
                    "pair": (pair_tree(task, criterion, 1), two)}
            sides, reps = {}, {}
            for name, (tree, feats) in fits.items():
                sides[name], reps[name] = repeated(lambda t=tree, f=feats: t.fit(X, y, None, f))
            best = interleaved_best(sides, 3, warmup=False)
            per_fit = {name: best[name] / reps[name] for name in best}
            univariate = per_fit["2 columns"] - per_fit["1 column"]
            pair = per_fit["pair"] - per_fit["2 columns"]
            target, status = ("<= 20", "") if n >= 8000 else ("", "")
            if univariate <= 0.03 * per_fit["2 columns"]:
                cost = "n/a (univariate split within the noise)"
            elif pair <= 0.03 * per_fit["pair"]:
                cost, status = "< 1 (pair split within the noise)", "met" if target else ""
            else:
                cost = pair / univariate
                if target:
                    target, status = verdict(cost, 20.0)
            rows.append([criterion, f"{n:,}", f"{univariate * 1e3:.3f}", f"{pair * 1e3:.3f}", fmt(cost, 1),
                         target or "-", status or "-"])
    table(["criterion", "rows", "univariate split ms", "pair split ms", "pair / univariate", "target", "status"], rows)
    print("target also: flat in the node size (compare the rows of one criterion)")
    if PAIR_COST_BINARY.exists():
        print("\nThe same at the discretizer level (benchmarks/bench_pair_cost.cpp, built by make bench):\n", flush=True)
        subprocess.run([str(PAIR_COST_BINARY)], check=True)


# ----- 4. the package with n_jobs ----------------------------------------------------------------------------------

def engine_knows(option):
    """Whether the package hands `option` to its engine (its constructor, its fit, or the options the estimator
    builds for it)."""
    from quorvex_trees import _base, _engine
    docs = (_engine.Classifier.__init__.__doc__ or "") + (_engine.Classifier.fit.__doc__ or "")
    return option in docs or option in inspect.getsource(_base.BaseQuorvexTree._engine_options)


def run_jobs(sizes, budget):
    print("\n## The package's estimators (quorvex_trees) with n_jobs (classification; max_depth=8 on both sides, "
          "everything else the package's defaults)\n")
    threaded = engine_knows("n_jobs")
    if not threaded:
        print("n_jobs: n/a (n_jobs not implemented): the estimator takes it but does not pass it to the engine; "
              "both settings are timed anyway\n")
    rows = []
    for n in sizes:
        X, y = make_data("classification", n, 0)
        X_test, y_test = make_data("classification", min(n, TEST_ROWS), 1)
        for label, settings, limit in (("package defaults", {}, None),
                                       ("inner_max_leaf_nodes=8", {"inner_max_leaf_nodes": 8}, 0.5)):
            models = {jobs: quorvex_trees.QuorvexTreeClassifier(max_depth=8, random_state=0, n_jobs=jobs, **settings)
                      for jobs in (1, 2)}
            theirs = DecisionTreeClassifier(max_depth=8, random_state=0)
            sides = {jobs: (lambda m=m: m.fit(X, y)) for jobs, m in models.items()}
            sides["CART"] = lambda: theirs.fit(X, y)
            times, note = best_within(sides, 3, budget)
            same = np.array_equal(models[1].predict_proba(X_test), models[2].predict_proba(X_test))
            for jobs, model in models.items():
                ratio = times[jobs] / times["CART"]
                target, status = verdict(ratio, limit) if jobs == 2 else ("", "")
                if jobs == 2 and limit is not None and not threaded:
                    status = "n/a (n_jobs not implemented)"
                shown = fmt(ratio) if threaded or jobs == 1 else f"{ratio:.2f} (n/a: n_jobs not implemented)"
                rows.append([f"{n:,}", label, jobs, shown, fmt(score("classification", model.predict(X_test), y_test), 3),
                             fmt(score("classification", theirs.predict(X_test), y_test), 3),
                             "yes" if same else "NO", target or "-", status or "-", note])
    table(["rows", "settings", "n_jobs", "fit ratio", "accuracy", "CART accuracy", "same model as n_jobs=1", "target",
           "status", "timing"], rows)


# ----- 5. the histogram mode ---------------------------------------------------------------------------------------

def run_bins(sizes, budget):
    print("\n## Histogram mode (max_bins)\n")
    if "max_bins" not in quorvex_trees.QuorvexTreeClassifier().get_params():
        table(["rows", "setting", "fit ratio", "accuracy", "exact-mode accuracy"],
              [[f"{n:,}", "max_bins=255", "n/a (no histogram mode)", "n/a", "n/a"] for n in sizes])
        return
    print("package classifier, depth 8, against CART at depth 8; the fit ratio is ours / CART's, beside it the exact "
          "mode's (max_bins=None) in the same rounds; accuracy on held-out rows\n")
    rows = []
    for n in sizes:
        X, y = make_data("classification", n, 0)
        X_test, y_test = make_data("classification", min(n, TEST_ROWS), 1)
        settings = [("inner_max_leaf_nodes=8", {"inner_max_leaf_nodes": 8})]
        if n <= 100_000:  # unlimited inner trees: the exact mode grows one bin per few rows
            settings.append(("package defaults", {}))
        for label, extra in settings:
            exact = quorvex_trees.QuorvexTreeClassifier(max_depth=8, random_state=0, **extra)
            binned = quorvex_trees.QuorvexTreeClassifier(max_depth=8, random_state=0, max_bins=255, **extra)
            theirs = DecisionTreeClassifier(max_depth=8, random_state=0)
            times, note = best_within({"exact": lambda: exact.fit(X, y), "binned": lambda: binned.fit(X, y),
                                       "CART": lambda: theirs.fit(X, y)}, 3, budget)
            rows.append([f"{n:,}", f"max_bins=255, {label}", fmt(times["binned"] / times["CART"]),
                         fmt(times["exact"] / times["CART"]), fmt(times["binned"] / times["exact"]),
                         fmt(score("classification", binned.predict(X_test), y_test), 3),
                         fmt(score("classification", exact.predict(X_test), y_test), 3),
                         fmt(score("classification", theirs.predict(X_test), y_test), 3), note])
    table(["rows", "setting", "fit ratio", "exact-mode fit ratio", "histogram / exact", "accuracy",
           "exact-mode accuracy", "CART accuracy", "timing"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", default="cases,scaling,pairs,jobs,bins")
    parser.add_argument("--max-rows", type=int, default=1_000_000, help="largest scaling size")
    parser.add_argument("--timeout", type=float, default=480.0, help="seconds one fit of a scaling child may take")
    parser.add_argument("--budget", type=float, default=90.0,
                        help="seconds the timed rounds of one row may take before fewer rounds are run")
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows everywhere (a smoke test)")
    args = parser.parse_args()
    global TEST_ROWS
    scale = 10 if args.quick else 1
    TEST_ROWS //= scale
    sections = args.sections.split(",")
    started = time.perf_counter()
    print("# QuorvexTrees / scikit-learn CART: ratios of our time to theirs (below 1: we are faster)")
    print(f"timing: 'best of k, warm' is k interleaved rounds of every side after a warm-up round of each; fewer "
          f"where one row's rounds would pass {args.budget:.0f} s (--budget)")
    if "cases" in sections:
        run_cases(args.budget, scale)
    if "scaling" in sections:
        run_scaling([n // scale for n in (10_000, 100_000, 1_000_000) if n <= args.max_rows], args.timeout,
                    args.budget)
    if "pairs" in sections:
        run_pairs([n // scale for n in (1000, 2000, 4000, 8000)])
    if "jobs" in sections:
        run_jobs([50_000 // scale], args.budget)
    if "bins" in sections:
        run_bins([n // scale for n in (100_000, 1_000_000) if n <= args.max_rows], args.budget)
    print(f"\nwhole run: {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
