"""QuorvexTreeRegressor: the routing tree for regression as a scikit-learn estimator."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Self

import numpy as np
from sklearn.base import RegressorMixin

from . import _engine, _split_rules
from ._base import _COMMON_CONSTRAINTS, BaseQuorvexTree
from ._input import check_targets_2d
from ._params import Options


class QuorvexTreeRegressor(RegressorMixin, BaseQuorvexTree):
    """A routing tree for regression.

    Every node fits a small inner tree on one input column (a number, or a categorical column's categories), which
    cuts the node's samples into a few bins, and learns which of up to `num_partitions` children each bin goes to,
    so one child may gather bins that are not next to each other. Missing values (NaN, None, pd.NA, NaT, a category
    not seen in training) go to a bin of their own at every node. Leaves predict the weighted mean ("squared_error") or the
    weighted median ("absolute_error") of their training targets; with "poisson" the weighted mean, the splits
    decreasing the half Poisson deviance (for counts and rates: y >= 0 with a positive sum).

    Parameters
    ----------
    criterion : {"squared_error", "absolute_error", "poisson"}, default="squared_error"
        Impurity the splits decrease. With "absolute_error" each node's bin-to-child map is refined by coordinate
        descent on the absolute error. "poisson" is the half Poisson deviance, ``sum w * (y log(y / mu) - y + mu)``
        per unit weight, mu the node's weighted mean; no split makes a child whose targets are all 0, as in
        scikit-learn. It refuses negative targets, all-zero targets, pairwise_candidates and monotonic_cst.
    num_partitions : int, default=2
        Largest number of children of a node (each split uses 2 to `num_partitions`).
    max_depth : int or None, default=None
        Deepest level of the tree that may be split; None for no limit.
    max_leaf_nodes : int or None, default=None
        Leaf budget. With a budget the tree grows best first: the node whose split decreases the impurity the most,
        weighted by its share of the samples, is split first. The budget is checked before each split and a split
        adds up to num_partitions - 1 leaves, so a tree may end with up to max_leaf_nodes + num_partitions - 2.
    min_samples_split : int or float, default=2
        A node of fewer training samples is not split (as in scikit-learn); a float is a fraction of the training
        samples of positive weight, rounded up.
    min_samples_leaf : int or float, default=1
        Fewest training samples a child may receive; a float is a fraction of the training samples.
    min_weight_fraction_leaf : float, default=0.0
        Least share (0 to 0.5) of the total training weight every child of a split must receive, as in scikit-learn;
        the bins of a single column's inner tree are held to it too, so that a light bin cannot stand in the way.
    min_impurity_decrease : float, default=0.0
        A split is taken only when its impurity decrease, weighted by the node's share of the samples, reaches this
        value, as in scikit-learn: ``N_t / N * (impurity - N_t_L / N_t * left_impurity - N_t_R / N_t *
        right_impurity - ...)`` with N the total training weight, N_t the node's and N_t_L, N_t_R, ... its
        children's. At 0, as in scikit-learn, an impure node takes its best split even when it gains nothing (the
        first cut of an XOR), after every split that gains under a leaf budget.
    ccp_alpha : float or "auto", default="auto"
        Complexity parameter of weakest-link cost-complexity pruning, applied once the tree is grown: every subtree
        whose alpha (the impurity its splits remove, weighted by its share of the training weight, per extra leaf) is
        at most ccp_alpha collapses into a leaf that answers with its node's training statistics. 0 prunes nothing;
        see cost_complexity_pruning_path. "auto" chooses alpha by 5-fold cross-validation over the pruning path
        (squared or absolute error, as the criterion), taking the smallest tree of least held-out loss; with max_leaf_nodes
        given, the budget decides the size and "auto" prunes nothing.
    inner_max_leaf_nodes : int or None, default=5
        Largest number of bins an inner tree cuts a column into (besides the missing-value bin).
    inner_max_depth : int or None, default=None
        Depth limit of the inner trees.
    inner_min_samples_leaf : int or float, default=20
        Fewest training samples of a bin of an inner tree; a float is a fraction of the training samples.
    inner_min_impurity_decrease : float, default=0.0
        Smallest impurity decrease of a cut of an inner tree (at least 1e-7) below its first cut, which is taken
        whatever its gain.
    inner_min_bin_fraction : float, default=0.0
        Fewest samples of a bin of an inner tree as a fraction of the samples of the node it cuts (0 to 0.5), on top
        of ``inner_min_samples_leaf``, so that no bin is a sliver of a large node; 0.0 for none.
    inner_small_node_fraction : float, default=0.5
        In a node of n samples, ``inner_min_samples_leaf`` counts at most ``ceil(inner_small_node_fraction * n)``
        samples (at least 1), so that nodes too small for the fixed minimum can still split (0 to 1); 0.0 keeps the
        fixed minimum in every node.
    sandwich_penalty : float, default=0.05
        Cost, as a fraction of the node's impurity, of each run of bins of a numeric column that a child takes
        between bins of another child: such a split is made only when it beats the best split of the column into
        consecutive ranges (that meets the size limits) by more than that; 0.0 for none.
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Number of input columns drawn as candidates at each node; None for all of them.
    pairwise_candidates : int, default=0
        Number of column pairs a node also tries to route on jointly; 0 for none.
    pairwise_penalty : float, default=0.0
        Amount added to a pair's objective, so that a pair must be clearly better than a single column.
    categorical_features : "auto", None or list, default="auto"
        Which input columns hold categories: "auto" takes a DataFrame's category, object, string and bool columns;
        otherwise column names, column indices or a boolean mask; None for no categorical column.
    monotonic_cst : array-like of int of shape (n_features_in_,) or None, default=None
        A monotonic constraint per input column: 1 makes the prediction non-decreasing along the column, -1
        non-increasing, 0 leaves it free (as in scikit-learn's trees). A constrained column's nodes send its bins to
        the children in order (no child gathers bins that are apart), and every leaf answers within the bounds its
        constrained ancestors leave it. Only continuous columns can be constrained; pairs never use a constrained
        column. Single-output ``"squared_error"`` regression only.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None, default=None
        Seed of the randomised search of each node's bin-to-child map and of the column draws; None draws one from
        NumPy's global generator. Pass an int for reproducible trees.
    n_jobs : int or None, default=None
        Threads that train the inner trees of a node's candidate columns during fit; the search and every random
        draw stay on the calling thread, so the tree is the same for every value. -1 uses all cores, -2 all but one, and
        so on; None or 1 trains on the calling thread only, as in scikit-learn.
    max_bins : int or None, default=None
        Histogram mode for large data: each continuous column is quantised once, before the tree grows, into at
        most ``max_bins`` (2 to 255) bins at quantiles of its training values, and every cut is placed on a bin
        edge (a training value). Faster on many rows, at the cost of exact cuts; None fits on the exact values.
        Categorical columns stay exact; cannot be combined with ``pairwise_candidates > 0``.
    verbose : int, default=0
        When positive, print the growth progress (nodes, leaves, seconds) a few times a second.

    Attributes
    ----------
    n_outputs_ : int
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Column names, when fitted on a DataFrame with string column names.
    feature_importances_ : ndarray of shape (n_features_in_,)
    max_features_ : int
        Number of candidate columns drawn at each node (a categorical column counts once), as max_features gives it.
    feature_groups_ : list of dict
        One entry per input column: its name, kind ("continuous" or "categorical"), the engine columns it uses and,
        for a categorical column, the category of each of them.
    engine_ : the fitted engine object; ``engine_.tree_export()`` describes every node.
    """

    _engine_class = _engine.Regressor
    _parameter_constraints = {
        **_COMMON_CONSTRAINTS,
        "criterion": [Options("squared_error", "absolute_error", "poisson")],
    }

    def __init__(
        self,
        *,
        criterion: str = "squared_error",
        num_partitions: int = 2,
        max_depth: int | None = None,
        max_leaf_nodes: int | None = None,
        min_samples_split: int | float = 2,
        min_samples_leaf: int | float = 1,
        min_weight_fraction_leaf: float = 0.0,
        min_impurity_decrease: float = 0.0,
        ccp_alpha: float | str = "auto",
        inner_max_leaf_nodes: int | None = 5,
        inner_max_depth: int | None = None,
        inner_min_samples_leaf: int | float = 20,
        inner_min_impurity_decrease: float = 0.0,
        inner_min_bin_fraction: float = 0.0,
        inner_small_node_fraction: float = 0.5,
        sandwich_penalty: float = 0.05,
        max_features: int | float | str | None = None,
        pairwise_candidates: int = 0,
        pairwise_penalty: float = 0.0,
        categorical_features: Any = "auto",
        monotonic_cst: Any = None,
        random_state: Any = None,
        n_jobs: int | None = None,
        max_bins: int | None = None,
        verbose: int = 0,
    ) -> None:
        self.criterion = criterion
        self.num_partitions = num_partitions
        self.max_depth = max_depth
        self.max_leaf_nodes = max_leaf_nodes
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.ccp_alpha = ccp_alpha
        self.inner_max_leaf_nodes = inner_max_leaf_nodes
        self.inner_max_depth = inner_max_depth
        self.inner_min_samples_leaf = inner_min_samples_leaf
        self.inner_min_impurity_decrease = inner_min_impurity_decrease
        self.inner_min_bin_fraction = inner_min_bin_fraction
        self.inner_small_node_fraction = inner_small_node_fraction
        self.sandwich_penalty = sandwich_penalty
        self.max_features = max_features
        self.pairwise_candidates = pairwise_candidates
        self.pairwise_penalty = pairwise_penalty
        self.categorical_features = categorical_features
        self.monotonic_cst = monotonic_cst
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.max_bins = max_bins
        self.verbose = verbose

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Grow the tree on X (n_samples, n_features) and targets y (n_samples,) or (n_samples, n_outputs).

        Samples of weight 0 are ignored as if absent. Returns self.
        """
        return self._fit(X, y, sample_weight)

    def _encode_targets(self, y: Any, n_samples: int) -> tuple[np.ndarray, dict[str, Any], np.ndarray]:
        targets = check_targets_2d(y, n_samples, dtype=np.float64, finite=True)
        beyond = np.argwhere(np.abs(targets) > np.finfo(np.float32).max)
        if len(beyond):
            i, k = beyond[0]
            where = f"sample {i}" if targets.shape[1] == 1 else f"sample {i} (output {k})"
            raise ValueError(f"y: {where} has {targets[i, k]:g}, beyond the largest value float32 can hold "
                             f"({np.finfo(np.float32).max:g}); scale the targets down")
        single = targets.shape[1] == 1
        engine_targets = np.ascontiguousarray(targets[:, 0] if single else targets, dtype=np.float32)
        return engine_targets, {"n_outputs_": targets.shape[1]}, targets

    def _sample_weight(self, sample_weight: Any, labels: np.ndarray, n_samples: int) -> np.ndarray | None:
        weight = super()._sample_weight(sample_weight, labels, n_samples)
        if self.criterion == "poisson":
            _split_rules.check_poisson_targets(labels, weight)
        return weight

    def _monotone_unsupported(self, target_attributes: Mapping[str, Any]) -> str | None:
        if self.criterion == "absolute_error":
            return ("needs criterion='squared_error': absolute-error leaves answer medians, which the constrained "
                    "split search does not order or bound")
        if self.criterion == "poisson":
            return "needs criterion='squared_error': the constrained split search does not score Poisson deviance"

        if target_attributes["n_outputs_"] != 1:
            return "needs a single output"
        return None

    def _engine_options(self, n_samples: int, target_attributes: Mapping[str, Any]) -> dict[str, Any]:
        return {**super()._engine_options(n_samples, target_attributes), "mae_refine": True}

    def predict(self, X: Any) -> np.ndarray:
        """Predicted targets: (n_samples,), or (n_samples, n_outputs) for several outputs."""
        X_engine = self._engine_input(X)
        return np.asarray(self.engine_.predict(X_engine), dtype=np.float64)
