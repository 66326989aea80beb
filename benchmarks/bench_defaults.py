"""The study behind the package's defaults: routing trees against scikit-learn's CART, cross-validated, in one run.

1. Candidate inner-tree settings at equal leaf budgets (8 and 32 leaves). A routing tree's budget is checked before
   each split and a split may add several leaves, so CART gets, fold by fold, the number of leaves the routing tree
   actually grew.
2. The chosen defaults against CART's defaults (both unlimited): do the defaults memorise?
3. Tuned settings on both sides: a small grid over the leaf budget and leaf size, chosen by inner cross-validation.
4. Fit times of both sides on the full data, timed the same way, interleaved, best of several.

Scores: accuracy (classification), R^2 (regression), over repeated k-fold cross-validation with the same folds for
both sides. A comparison is a tie when the mean paired difference is within one standard error of zero.
CART reads categorical columns one-hot encoded (it has no categories of its own); the routing tree reads the frame.
Run: python benchmarks/bench_defaults.py [--quick]
"""
from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd
from sklearn import datasets
from sklearn.compose import make_column_transformer
from sklearn.model_selection import GridSearchCV, KFold, RepeatedKFold, RepeatedStratifiedKFold, StratifiedKFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

BUDGETS = [8, 32]
# Inner-tree settings compared at equal leaf budgets; the first row is the module's own (unlimited inner trees), the
# second is as close to CART as a routing tree gets (two children, one threshold).
CANDIDATES = {
    "2 parts, inner unlimited (module)": dict(num_partitions=2, inner_max_leaf_nodes=None, inner_min_samples_leaf=1),
    "2 parts, inner 2 leaves": dict(num_partitions=2, inner_max_leaf_nodes=2, inner_min_samples_leaf=1),
    "2 parts, inner 3 leaves >= 5": dict(num_partitions=2, inner_max_leaf_nodes=3, inner_min_samples_leaf=5),
    "2 parts, inner 3 leaves >= 20": dict(num_partitions=2, inner_max_leaf_nodes=3, inner_min_samples_leaf=20),
    "2 parts, inner 4 leaves >= 5": dict(num_partitions=2, inner_max_leaf_nodes=4, inner_min_samples_leaf=5),
    "3 parts, inner 4 leaves >= 5": dict(num_partitions=3, inner_max_leaf_nodes=4, inner_min_samples_leaf=5),
    "3 parts, inner 4 leaves >= 20": dict(num_partitions=3, inner_max_leaf_nodes=4, inner_min_samples_leaf=20),
}
GRID = {"max_leaf_nodes": [8, 32, None], "min_samples_leaf": [1, 10]}


# ----- data ----------------------------------------------------------------------------------------------------------

def bundled(name):
    X, y = getattr(datasets, f"load_{name}")(return_X_y=True, as_frame=True)
    return X, y.to_numpy()


def synthetic_categories(classification, n=1500, seed=0):
    """Two categorical columns whose useful levels are not next to each other, three numeric ones (one with missing
    values), and noise."""
    rng = np.random.default_rng(seed)
    colours = np.array([f"c{i:02d}" for i in range(12)])
    frame = pd.DataFrame({
        "colour": pd.Categorical(rng.choice(colours, n), categories=colours),
        "grade": pd.Categorical(rng.choice(list("ABCDE"), n)),
        "x1": rng.normal(size=n), "x2": rng.random(n), "x3": rng.random(n),
    })
    frame.loc[rng.random(n) < 0.05, "x2"] = np.nan
    level_effect = rng.normal(size=12)[frame["colour"].cat.codes]
    grade_effect = np.array([1.0, -1.0, 1.0, 0.0, -1.0])[frame["grade"].cat.codes]
    signal = level_effect + grade_effect + np.sin(3 * frame["x1"]) + np.where(frame["x2"].fillna(0.5) > 0.6, 1, 0)
    if classification:
        y = (signal + 0.5 * rng.normal(size=n) > np.median(signal)).astype(int)
    else:
        y = signal + 0.5 * rng.normal(size=n)
    return frame, np.asarray(y)


def friedman(n=1000, seed=0):
    X, y = datasets.make_friedman1(n_samples=n, noise=1.0, random_state=seed)
    return pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])]), y


def data_sets(quick):
    classification = {
        "breast_cancer": bundled("breast_cancer"), "wine": bundled("wine"), "iris": bundled("iris"),
        "digits": bundled("digits"), "synthetic categories": synthetic_categories(True),
    }
    regression = {
        "diabetes": bundled("diabetes"), "friedman1": friedman(), "synthetic categories": synthetic_categories(False),
    }
    sets = [(name, X, y, True, "gini") for name, (X, y) in classification.items()]
    sets += [(name, X, y, False, "squared_error") for name, (X, y) in regression.items()]
    sets += [(name, X, y, False, "absolute_error") for name, (X, y) in regression.items()
             if name != "synthetic categories"]
    return sets[:3] + sets[5:7] if quick else sets


# ----- estimators ----------------------------------------------------------------------------------------------------

def ours(classification, criterion, **params):
    cls = QuorvexTreeClassifier if classification else QuorvexTreeRegressor
    return cls(criterion=criterion, random_state=0, **params)


def cart(X, classification, criterion, **params):
    cls = DecisionTreeClassifier if classification else DecisionTreeRegressor
    tree = cls(criterion=criterion, random_state=0, **params)
    categorical = [c for c in X.columns if isinstance(X[c].dtype, pd.CategoricalDtype) or X[c].dtype == object]
    if not categorical:
        return tree
    encoder = make_column_transformer((OneHotEncoder(handle_unknown="ignore", sparse_output=False), categorical),
                                      remainder="passthrough")
    return make_pipeline(encoder, tree)


def set_cart(model, **params):
    if hasattr(model, "steps"):
        params = {f"{model.steps[-1][0]}__{k}": v for k, v in params.items()}
    return model.set_params(**params)


def folds(classification, repeats, splits=5):
    if classification:
        return RepeatedStratifiedKFold(n_splits=splits, n_repeats=repeats, random_state=0)
    return RepeatedKFold(n_splits=splits, n_repeats=repeats, random_state=0)


# ----- comparisons ---------------------------------------------------------------------------------------------------

def verdict(differences):
    differences = np.asarray(differences)
    mean = differences.mean()
    error = differences.std(ddof=1) / np.sqrt(len(differences)) if len(differences) > 1 else 0.0
    if abs(mean) <= error:
        return "tie"
    return "win" if mean > 0 else "loss"


class Tally:
    def __init__(self):
        self.counts = {"win": 0, "tie": 0, "loss": 0}
        self.time_ratios = []

    def add(self, result, ratio=None):
        self.counts[result] += 1
        if ratio is not None:
            self.time_ratios.append(ratio)

    def __str__(self):
        c = self.counts
        text = f"{c['win']} wins, {c['tie']} ties, {c['loss']} losses"
        if self.time_ratios:
            text += f"; fit time ratio: median {np.median(self.time_ratios):.2f}"
        return text


def equal_budget_scores(X, y, classification, criterion, params, budget, splitter):
    """Per fold: routing-tree score, CART score at the routing tree's leaf count, and both leaf counts."""
    rows = []
    for train, test in splitter.split(X, y):
        mine = ours(classification, criterion, max_leaf_nodes=budget, **params).fit(X.iloc[train], y[train])
        leaves = mine.get_n_leaves()
        theirs = set_cart(cart(X, classification, criterion), max_leaf_nodes=max(2, leaves)).fit(X.iloc[train],
                                                                                                  y[train])
        rows.append((mine.score(X.iloc[test], y[test]), theirs.score(X.iloc[test], y[test]), leaves))
    return np.array(rows)


def cv_scores(make, X, y, splitter):
    return np.array([make().fit(X.iloc[train], y[train]).score(X.iloc[test], y[test])
                     for train, test in splitter.split(X, y)])


def interleaved_times(mine, theirs, X, y, repeat):
    """Ratio of the best fit times of the two sides, fitted alternately so both see the same machine load; small fits
    are repeated until each side has run for a while."""
    best = {"ours": np.inf, "cart": np.inf}
    total = {"ours": 0.0, "cart": 0.0}
    rounds = 0
    while rounds < repeat or (min(total.values()) < 1.0 and rounds < 200):
        for side, model in (("ours", mine), ("cart", theirs)):
            start = time.perf_counter()
            model.fit(X, y)
            elapsed = time.perf_counter() - start
            best[side], total[side] = min(best[side], elapsed), total[side] + elapsed
        rounds += 1
    return best["ours"] / best["cart"]


def matching_candidate(estimator):
    defaults = estimator.get_params()
    return next((name for name, params in CANDIDATES.items() if all(defaults[k] == v for k, v in params.items())),
                None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer data sets, folds and candidates (a smoke run)")
    args = parser.parse_args()
    repeats, timing_repeat = (1, 2) if args.quick else (2, 5)
    chosen = {True: matching_candidate(QuorvexTreeClassifier()), False: matching_candidate(QuorvexTreeRegressor())}
    candidates = {name: params for i, (name, params) in enumerate(CANDIDATES.items())
                  if not args.quick or name in chosen.values() or i == 0}
    sets = data_sets(args.quick)
    started = time.perf_counter()

    print(f"## 1. Inner-tree settings at equal leaf budgets ({repeats} x 5-fold CV; CART gets the routing tree's "
          "leaf count, fold by fold)\n")
    print("Mean score difference (routing tree - CART) and the result; ties are within one standard error.\n")
    print("| data set | budget | " + " | ".join(candidates) + " |")
    print("|---|---|" + "---|" * len(candidates))
    tallies = {(name, kind): Tally() for name in candidates for kind in (True, False)}
    rows = []
    for data_name, X, y, classification, criterion in sets:
        splitter = folds(classification, repeats)
        for budget in BUDGETS:
            cells = []
            for name, params in candidates.items():
                scores = equal_budget_scores(X, y, classification, criterion, params, budget, splitter)
                result = verdict(scores[:, 0] - scores[:, 1])
                tallies[name, classification].add(result)
                cells.append(f"{result} {scores[:, 0].mean() - scores[:, 1].mean():+.3f}")
                if name == chosen[classification]:
                    ratio = interleaved_times(ours(classification, criterion, max_leaf_nodes=budget, **params),
                                              set_cart(cart(X, classification, criterion),
                                                       max_leaf_nodes=int(np.median(scores[:, 2]))),
                                              X, y, timing_repeat)
                    tallies[name, classification].time_ratios.append(ratio)
                    rows.append((data_name, criterion, f"{X.shape[0]} x {X.shape[1]}", budget, scores, result, ratio))
            print(f"| {data_name} ({criterion}) | {budget} | " + " | ".join(cells) + " |", flush=True)
    for kind, label in ((True, "classification"), (False, "regression")):
        print(f"| **{label}** | | " + " | ".join(str(tallies[name, kind]).split(";")[0] for name in candidates)
              + " |")

    for classification, label in ((True, "QuorvexTreeClassifier"), (False, "QuorvexTreeRegressor")):
        tally = tallies[chosen[classification], classification]
        print(f"\n{label} defaults ({chosen[classification]}) at equal leaf budgets: {tally}\n")
        print("| data set | samples x columns | budget | leaves | routing tree | CART | result | fit time ratio |")
        print("|---|---|---|---|---|---|---|---|")
        for name, criterion, shape, budget, scores, result, ratio in rows:
            if (criterion in ("gini", "entropy")) == classification:
                print(f"| {name} ({criterion}) | {shape} | {budget} | {scores[:, 2].mean():.1f} | "
                      f"{scores[:, 0].mean():.3f} | {scores[:, 1].mean():.3f} | {result} | {ratio:.2f} |")

    print("\n## 2. Defaults against CART's defaults (both grown without a budget; the training score shows how much "
          "each memorises)\n")
    print("| data set | routing tree | train | leaves | CART | train | leaves | result | fit time ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    defaults = Tally()
    for data_name, X, y, classification, criterion in sets:
        splitter = folds(classification, repeats)
        mine = cv_scores(lambda: ours(classification, criterion), X, y, splitter)
        theirs = cv_scores(lambda: cart(X, classification, criterion), X, y, splitter)
        full_mine = ours(classification, criterion).fit(X, y)
        full_theirs = cart(X, classification, criterion).fit(X, y)
        ratio = interleaved_times(ours(classification, criterion), cart(X, classification, criterion), X, y,
                                  timing_repeat)
        result = verdict(mine - theirs)
        defaults.add(result, ratio)
        cart_leaves = (full_theirs.steps[-1][1] if hasattr(full_theirs, "steps") else full_theirs).get_n_leaves()
        print(f"| {data_name} ({criterion}) | {mine.mean():.3f} | {full_mine.score(X, y):.3f} | "
              f"{full_mine.get_n_leaves()} | {theirs.mean():.3f} | {full_theirs.score(X, y):.3f} | {cart_leaves} | "
              f"{result} | {ratio:.2f} |", flush=True)
    print(f"\nDefaults against defaults: {defaults}")

    print(f"\n## 3. Tuned settings (grid {GRID} on both sides, 3-fold inner CV, 5-fold outer CV)\n")
    print("| data set | routing tree | CART | result |\n|---|---|---|---|")
    tuned = Tally()
    for data_name, X, y, classification, criterion in sets:
        outer = (StratifiedKFold if classification else KFold)(n_splits=5, shuffle=True, random_state=1)
        inner = (StratifiedKFold if classification else KFold)(n_splits=3, shuffle=True, random_state=2)
        mine = cv_scores(lambda: GridSearchCV(ours(classification, criterion), GRID, cv=inner), X, y, outer)
        model = cart(X, classification, criterion)
        grid = {f"{model.steps[-1][0]}__{k}": v for k, v in GRID.items()} if hasattr(model, "steps") else GRID
        theirs = cv_scores(lambda: GridSearchCV(cart(X, classification, criterion), grid, cv=inner), X, y, outer)
        result = verdict(mine - theirs)
        tuned.add(result)
        print(f"| {data_name} ({criterion}) | {mine.mean():.3f} | {theirs.mean():.3f} | {result} |", flush=True)
    print(f"\nTuned against tuned: {tuned}")
    print(f"\nTotal time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
