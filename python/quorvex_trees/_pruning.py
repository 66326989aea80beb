"""ccp_alpha="auto": the pruning alpha chosen by K-fold cross-validation over the weakest-link pruning path.

The whole tree's path gives the candidate trees T_0 (the tree itself) ... T_K (the root alone), T_k the best for every
alpha in [alpha_k, alpha_{k+1}). Each is represented by the geometric mean of its interval's ends (0 for T_0, and
infinity for the root), so that the fold trees, whose own paths differ, are pruned at an alpha inside it. Every fold
grows one tree on the other folds and prunes it in place, smallest alpha first (pruning at a larger alpha continues
the same weakest-link sequence); its held-out samples are scored at every candidate: the Brier score of the class
probabilities (a proper score, so the leaves' smoothing counts), or the criterion's error. The chosen tree is the
smallest of the least mean held-out loss. (In the quality study the 1-SE rule with misclassification pruned too far:
0.02 x CART's leaves, ROC-AUC and log-loss lost on most data sets.)
"""
from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from scipy.special import xlogy
from sklearn.base import clone, is_classifier
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.utils import _safe_indexing

from ._input import check_targets_2d

# Five folds: each fold tree sees 80 % of the data, close enough to the whole tree's size, at five extra fits.
N_FOLDS = 5


class FitData(NamedTuple):
    X: Any
    y: Any
    n_samples: int
    sample_weight: Any  # as the caller gave it, for the fold fits
    weight: np.ndarray | None  # the weights the tree trained with (class weights included), for the held-out loss


def _candidates(alphas: np.ndarray) -> np.ndarray:
    """One alpha inside the interval of every distinct tree of the path, increasing."""
    ends = np.unique(alphas)
    inner = np.sqrt(ends[:-1] * ends[1:])
    return np.concatenate([inner, [np.inf]])


def _folds(estimator: Any, y_2d: np.ndarray, present: np.ndarray, seed: int) -> list[tuple[np.ndarray, np.ndarray]]:
    """Train and held-out indices of the samples that take part (weight > 0)."""
    labels = y_2d[present]
    if is_classifier(estimator) and labels.shape[1] == 1:
        _, counts = np.unique(labels[:, 0], return_counts=True)
        if counts.min() >= N_FOLDS:
            splitter = StratifiedKFold(N_FOLDS, shuffle=True, random_state=seed)
            return [(present[a], present[b]) for a, b in splitter.split(np.zeros(len(present)), labels[:, 0])]
    splitter = KFold(N_FOLDS, shuffle=True, random_state=seed)
    return [(present[a], present[b]) for a, b in splitter.split(present)]


class _HeldOut:
    """The held-out samples of one fold, encoded once for the fold's tree, and their per-sample loss at its current
    pruning: the Brier score of the class probabilities (summed over classes, averaged over outputs), or the
    criterion's error (for Poisson the half deviance y log(y / mu) - y + mu; a Poisson tree answers mu > 0)."""

    def __init__(self, fold: Any, X: Any, y_2d: np.ndarray):
        self.fold = fold
        self.X_engine = fold._engine_input(X)
        self.classifier = is_classifier(fold)
        if self.classifier:
            classes = [fold.classes_] if fold.n_outputs_ == 1 else fold.classes_
            # A held-out label the fold never saw gets no probability: its Brier term is 1 + sum p^2.
            self.truth = [_one_hot(output_classes, y_2d[:, k]) for k, output_classes in enumerate(classes)]
        else:
            self.truth = y_2d.astype(np.float64)

    def losses(self) -> np.ndarray:
        engine = self.fold.engine_
        if self.classifier:
            raw = engine.predict_proba(self.X_engine)
            per_output = [raw] if len(self.truth) == 1 else list(raw)
            total = np.zeros(self.X_engine.shape[0])
            for proba, truth in zip(per_output, self.truth):
                proba = np.asarray(proba, dtype=np.float64)[:, : truth.shape[1] - 1]
                proba = proba / proba.sum(axis=1, keepdims=True)
                proba = np.hstack([proba, np.zeros((len(proba), 1))])
                total += np.sum((proba - truth) ** 2, axis=1)
            return total / len(self.truth)
        predicted = np.asarray(engine.predict(self.X_engine), dtype=np.float64).reshape(self.truth.shape)
        if self.fold.criterion == "poisson":
            return np.sum(xlogy(self.truth, self.truth / predicted) - self.truth + predicted, axis=1)
        error = predicted - self.truth
        if self.fold.criterion == "absolute_error":
            return np.sum(np.abs(error), axis=1)
        return np.sum(error * error, axis=1)


def _one_hot(classes: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """Indicator rows over the fold's classes plus one column for a label outside them."""
    index = {label: i for i, label in enumerate(classes.tolist())}
    out = np.zeros((len(labels), len(classes) + 1))
    out[np.arange(len(labels)), [index.get(label, len(classes)) for label in labels.tolist()]] = 1.0
    return out


def choose_ccp_alpha(estimator: Any, data: FitData, alphas: np.ndarray, seed: int) -> float:
    """The alpha of the tree the cross-validation picks from the path `alphas` of the whole tree (0.0: no pruning); `seed`
    shuffles the folds."""
    candidates = _candidates(np.asarray(alphas, dtype=np.float64))
    n_samples = data.n_samples
    weight = np.ones(n_samples) if data.weight is None else np.asarray(data.weight, dtype=np.float64)
    present = np.flatnonzero(weight > 0)
    if len(candidates) == 1 or len(present) < 2 * N_FOLDS:
        return 0.0
    y_2d = check_targets_2d(data.y, n_samples, dtype=None, finite=False)
    caller_weight = None if data.sample_weight is None else np.broadcast_to(
        np.asarray(data.sample_weight, dtype=np.float64), (n_samples,))
    loss = np.zeros((len(candidates), n_samples))
    for train, held_out in _folds(estimator, y_2d, present, seed):
        fold = clone(estimator).set_params(ccp_alpha=0.0, verbose=0)
        fold.fit(_safe_indexing(data.X, train), _safe_indexing(data.y, train),
                 None if caller_weight is None else caller_weight[train])
        held = _HeldOut(fold, _safe_indexing(data.X, held_out), y_2d[held_out])
        for k, alpha in enumerate(candidates):
            fold.engine_.prune(_finite(alpha))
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

