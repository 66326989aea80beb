"""Scikit-learn's meanings of the split parameters, turned into the engine's options: min_samples_split,
min_weight_fraction_leaf and min_impurity_decrease, the fitted max_features_, and the targets criterion="poisson"
accepts."""
from __future__ import annotations

import math
from typing import Any

import numpy as np


def min_samples_split(value: int | float, n_samples: int) -> int:
    """The least sample count of a node that may split: an int as given, a fraction of the training samples rounded
    up (at least 2), as scikit-learn counts it."""
    if isinstance(value, float):
        return max(2, math.ceil(value * n_samples))
    return int(value)


def max_features_count(max_features: Any, n_features: int) -> int:
    """How many features each node draws as candidates for `max_features`, over `n_features` logical features (a
    categorical column counts once): the count the engine's sampler keeps."""
    if max_features is None:
        count = n_features
    elif max_features == "sqrt":
        count = math.floor(math.sqrt(n_features))
    elif max_features == "log2":
        count = math.floor(math.log2(n_features)) if n_features > 0 else 0
    elif isinstance(max_features, float):
        count = math.floor(max_features * n_features)
    else:
        count = int(max_features)
    return max(1, min(count, n_features))


def check_poisson_targets(y: np.ndarray, weight: np.ndarray | None) -> None:
    """Poisson deviance needs counts or rates: no negative target, and a positive weighted sum per output (scikit-learn
    refuses both). y is (n_samples, n_outputs)."""
    negative = np.argwhere(y < 0)
    if len(negative):
        sample, output = negative[0]
        where = "" if y.shape[1] == 1 else f" (output {output})"
        raise ValueError(f"y must be non-negative for criterion='poisson'; sample {sample}{where} has "
                         f"{y[sample, output]:g}")
    totals = (y if weight is None else y * weight.astype(np.float64)[:, None]).sum(axis=0)
    for output, total in enumerate(totals):
        if not total > 0:
            where = "" if y.shape[1] == 1 else f" (output {output})"
            raise ValueError(f"y{where} sums to 0 over the samples with positive weight; criterion='poisson' needs "
                             "a positive sum")
