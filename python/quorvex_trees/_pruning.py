"""ccp_alpha="auto": the pruning alpha chosen by K-fold cross-validation over the weakest-link pruning path.

The whole tree's path gives the candidate trees T_0 (the tree itself) ... T_K (the root alone), T_k the best for every
alpha in [alpha_k, alpha_{k+1}). Each is represented by the geometric mean of its interval's ends (0 for T_0, and
infinity for the root), so that the fold trees, whose own paths differ, are pruned at an alpha inside it. Every fold
grows one tree on the other folds (on the engine's own encoding of the fit's data, with the fit's settings) and
prunes it in place, smallest alpha first (pruning at a larger alpha continues
the same weakest-link sequence); its held-out samples are scored at every candidate: the Brier score of the class
probabilities (a proper score, so the leaves' smoothing counts), or the criterion's error. The chosen tree is the
smallest of the least mean held-out loss. (In the quality study the 1-SE rule with misclassification pruned too far:
0.02 x CART's leaves, ROC-AUC and log-loss lost on most data sets.)
"""
from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from scipy.special import xlogy
from sklearn.base import is_classifier
from sklearn.model_selection import KFold, StratifiedKFold


# Five folds: each fold tree sees 80 % of the data, close to the whole tree's size, at five extra fits (three folds
# lost accuracy to CART's defaults on two data sets of the quality study, five on none).
N_FOLDS = 5
# The trees of a long path scored: the largest and the root alone, and between them sizes spaced geometrically, so
# that scoring stays cheap on large trees while small trees, where the choice usually falls, are all tried.
MAX_CANDIDATES = 40


class FitData(NamedTuple):
    """The whole fit as the engine took it, so that the fold trees skip the package's input encoding."""
    engine_class: Any
    options: dict[str, Any]  # the engine's settings (one seed for every fold tree, as for the whole tree)
    matrix: np.ndarray  # X as the engine reads it
    y: np.ndarray  # the engine's targets: class codes, or float targets
    weight: np.ndarray | None  # the weights the tree trained with (class weights included)
    features: list[dict[str, Any]]
    monotonic_cst: list[int] | None


def _candidates(alphas: np.ndarray) -> np.ndarray:
    """One alpha inside the interval of each tree of the path that is scored (every tree of a short path), increasing
    (so from the largest tree to the root alone)."""
    ends = np.unique(alphas)
    inner = np.concatenate([np.sqrt(ends[:-1] * ends[1:]), [np.inf]])
    if len(inner) <= MAX_CANDIDATES:
        return inner
    # Steps back from the root, geometrically spaced: 1, 2, 3, ... near the root, sparser towards the largest tree.
    back = np.unique(np.round(np.geomspace(1, len(inner), MAX_CANDIDATES)).astype(int))
    return inner[np.sort(len(inner) - back)]


def _folds(estimator: Any, y_2d: np.ndarray, present: np.ndarray, seed: int) -> list[tuple[np.ndarray, np.ndarray]]:
    """Train and held-out indices of the samples that take part (weight > 0)."""
    labels = y_2d[present]
    if is_classifier(estimator) and labels.shape[1] == 1:
        # Stratified on the classes' codes: labels of any type (floats, objects) are classes here.
        _, codes, counts = np.unique(labels[:, 0], return_inverse=True, return_counts=True)
        if counts.min() >= N_FOLDS:
            splitter = StratifiedKFold(N_FOLDS, shuffle=True, random_state=seed)
            return [(present[a], present[b]) for a, b in splitter.split(np.zeros(len(present)), codes.ravel())]
    splitter = KFold(N_FOLDS, shuffle=True, random_state=seed)
    return [(present[a], present[b]) for a, b in splitter.split(present)]


class _HeldOut:
    """The held-out rows of one fold and their per-sample loss at the fold tree's current pruning: the Brier score of
    the class probabilities (summed over classes, averaged over outputs), or the criterion's error (for Poisson the
    half deviance y log(y / mu) - y + mu; a Poisson tree answers mu > 0)."""

    def __init__(self, engine: Any, data: FitData, rows: np.ndarray):
        self.engine = engine
        self.criterion = data.options["criterion"]
        self.X = data.matrix[rows]
        targets = data.y[rows].reshape(len(rows), -1)
        self.classifier = "num_classes" in data.options
        if self.classifier:
            self.truth = [np.eye(k)[targets[:, o]] for o, k in enumerate(data.options["num_classes"])]
        else:
            self.truth = targets.astype(np.float64)

    def losses(self) -> np.ndarray:
        if self.classifier:
            raw = self.engine.predict_proba(self.X)
            per_output = [raw] if len(self.truth) == 1 else list(raw)
            total = np.zeros(self.X.shape[0])
            for proba, truth in zip(per_output, self.truth):
                proba = np.asarray(proba, dtype=np.float64)
                proba = proba / proba.sum(axis=1, keepdims=True)
                total += np.sum((proba - truth) ** 2, axis=1)
            return total / len(self.truth)
        predicted = np.asarray(self.engine.predict(self.X), dtype=np.float64).reshape(self.truth.shape)
        if self.criterion == "poisson":
            return np.sum(xlogy(self.truth, self.truth / predicted) - self.truth + predicted, axis=1)
        error = predicted - self.truth
        if self.criterion == "absolute_error":
            return np.sum(np.abs(error), axis=1)
        return np.sum(error * error, axis=1)


def choose_ccp_alpha(estimator: Any, data: FitData, alphas: np.ndarray, seed: int) -> float:
    """The alpha of the tree the cross-validation picks from the path `alphas` of the whole tree (0.0: no pruning); `seed`
    shuffles the folds."""
    candidates = _candidates(np.asarray(alphas, dtype=np.float64))
    n_samples = data.matrix.shape[0]
    weight = np.ones(n_samples) if data.weight is None else np.asarray(data.weight, dtype=np.float64)
    present = np.flatnonzero(weight > 0)
    if len(candidates) == 1 or len(present) < 2 * N_FOLDS:
        return 0.0
    loss = np.zeros((len(candidates), n_samples))
    for train, held_out in _folds(estimator, data.y.reshape(n_samples, -1), present, seed):
        fold = data.engine_class(**data.options)
        fold.fit(data.matrix[train], data.y[train], None if data.weight is None else data.weight[train],
                 features=data.features, monotonic_cst=data.monotonic_cst)
        held = _HeldOut(fold, data, held_out)
        for k, alpha in enumerate(candidates):
            fold.prune(_finite(alpha))
            loss[k, held_out] = held.losses()
    chosen = smallest_at_minimum(loss[:, present], weight[present])
    return _finite(candidates[chosen])


def smallest_at_minimum(loss: np.ndarray, weight: np.ndarray) -> int:
    """The last candidate (row of `loss`, one column per held-out sample of weight `weight`; the last is the smallest
    tree) among those of the least weighted mean loss."""
    mean = loss @ weight / weight.sum()
    return int(np.flatnonzero(mean <= mean.min() * (1 + 1e-12)).max())


def _finite(alpha: float) -> float:
    """The root alone is the tree of every alpha past the last one: the largest float stands for infinity."""
    return float(alpha) if np.isfinite(alpha) else float(np.finfo(np.float64).max)

