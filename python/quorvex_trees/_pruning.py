"""ccp_alpha="auto": the pruning alpha chosen by K-fold cross-validation over the weakest-link pruning path.

The whole tree's path gives the candidate trees T_0 (the tree itself) ... T_K (the root alone), T_k the best for every
alpha in [alpha_k, alpha_{k+1}). Each is represented by the geometric mean of its interval's ends (0 for T_0, and
infinity for the root), so that the fold trees, whose own paths differ, are pruned at an alpha inside it. Every fold
grows one tree on the other folds and prunes it in place, smallest alpha first (pruning at a larger alpha continues
the same weakest-link sequence); its held-out samples are scored at every candidate. The chosen tree is the smallest
whose mean held-out loss is within one standard error of the best (Breiman's 1-SE rule).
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


def _losses(estimator: Any, fitted: Any, X: Any, y_2d: np.ndarray) -> np.ndarray:
    """Per-sample held-out loss: misclassification (averaged over outputs), or the criterion's error (for Poisson the
    half deviance y log(y / mu) - y + mu; a Poisson tree answers mu > 0 everywhere)."""
    predicted = np.asarray(fitted.predict(X)).reshape(len(y_2d), -1)
    if is_classifier(estimator):
        return np.mean(predicted != y_2d, axis=1)
    error = predicted - y_2d.astype(np.float64)
    if estimator.criterion == "poisson":
        y = y_2d.astype(np.float64)
        return np.sum(xlogy(y, y / predicted) - y + predicted, axis=1)
    if estimator.criterion == "absolute_error":
        return np.sum(np.abs(error), axis=1)
    return np.sum(error * error, axis=1)


def choose_ccp_alpha(estimator: Any, data: FitData, alphas: np.ndarray, seed: int) -> float:
    """The alpha of the tree the 1-SE rule picks from the path `alphas` of the whole tree (0.0: no pruning); `seed`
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
        X_held = _safe_indexing(data.X, held_out)
        for k, alpha in enumerate(candidates):
            fold.engine_.prune(_finite(alpha))
            loss[k, held_out] = _losses(estimator, fold, X_held, y_2d[held_out])
    chosen = smallest_within_one_se(loss[:, present], weight[present])
    return _finite(candidates[chosen])


def smallest_within_one_se(loss: np.ndarray, weight: np.ndarray) -> int:
    """The last candidate (row of `loss`, one column per held-out sample of weight `weight`) whose weighted mean loss
    is at most the smallest mean plus the standard error of the best candidate's mean (Breiman's 1-SE rule)."""
    mean = loss @ weight / weight.sum()
    best = int(np.argmin(mean))
    spread = np.sqrt(np.sum(weight * (loss[best] - mean[best]) ** 2) / weight.sum() / loss.shape[1])
    return int(np.flatnonzero(mean <= mean[best] + spread).max())


def _finite(alpha: float) -> float:
    """The root alone is the tree of every alpha past the last one: the largest float stands for infinity."""
    return float(alpha) if np.isfinite(alpha) else float(np.finfo(np.float64).max)

