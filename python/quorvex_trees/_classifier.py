"""QuorvexTreeClassifier: the routing tree for classification as a scikit-learn estimator."""
from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import Any, Self

import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets

from . import _engine, _io
from ._base import _COMMON_CONSTRAINTS, BaseQuorvexTree
from ._input import check_targets_2d
from ._params import ClassWeight, Options, Real

# The leaves' m-estimate of leaf_smoothing="auto": chosen by the quality study (benchmarks/bench_quality.py).
_AUTO_LEAF_SMOOTHING = 2.0


def _typed(labels: np.ndarray) -> np.ndarray:
    """Labels of one output with the type they share (an output of a mixed 2-D y arrives as objects), for the
    label-type check; the labels themselves stay as given."""
    if labels.dtype == object and len({type(label) for label in labels.tolist()}) == 1:
        typed = np.asarray(labels.tolist())
        if typed.dtype != object:
            return typed
    return labels


def _pandas_na() -> Any:
    """pandas' missing-value marker, or a stand-in that matches nothing when pandas is not installed."""
    try:
        import pandas
    except ImportError:  # pragma: no cover - pandas is installed wherever the tests run
        return object()
    return pandas.NA


def _is_missing_label(label: Any, na: Any) -> bool:
    return label is None or label is na or (isinstance(label, float) and label != label) or (
        type(label).__name__ == "NaTType")


def _label_kind(label: Any) -> str:
    if isinstance(label, (str, np.str_)):
        return "text"
    if isinstance(label, (bytes, np.bytes_)):
        return "bytes"
    if isinstance(label, numbers.Number):
        return "number"
    return type(label).__name__


def _refuse_mixed_labels(y: Any) -> None:
    """Refuse missing class labels, and labels that mix text and numbers (or other types), per output, before NumPy
    writes a list of them as text (1 would come back as "1") or sorting them fails."""
    if isinstance(getattr(y, "dtype", None), np.dtype) and y.dtype != object:
        return  # one type already
    try:
        labels = np.asarray(y, dtype=object)
    except (TypeError, ValueError):
        return  # left to the shape checks
    if labels.ndim not in (1, 2) or labels.size == 0:
        return
    columns, na = labels.reshape(len(labels), -1), _pandas_na()
    for k in range(columns.shape[1]):
        where = "" if columns.shape[1] == 1 else f" of output {k}"
        values = columns[:, k].tolist()
        missing = next((i for i, label in enumerate(values) if _is_missing_label(label, na)), None)
        if missing is not None:
            raise ValueError(f"y: sample {missing} has no class label{where} ({values[missing]!r}); every sample "
                             "needs one")
        kinds = sorted({_label_kind(label) for label in values})
        if len(kinds) > 1:
            raise TypeError(f"y: the class labels{where} mix types ({', '.join(kinds)}); give labels of one type")


class QuorvexTreeClassifier(ClassifierMixin, BaseQuorvexTree):
    """A routing tree for classification.

    Every node fits a small inner tree on one input column (a number, or a categorical column's categories), which
    cuts the node's samples into a few bins, and learns which of up to `num_partitions` children each bin goes to,
    so one child may gather bins that are not next to each other. Missing values (NaN, None, pd.NA, NaT, a category
    not seen in training) go to a bin of their own at every node.

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
        Impurity the splits decrease ("log_loss" is the same as "entropy").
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
        (Brier score of the class probabilities), taking the smallest tree of least held-out loss; with max_leaf_nodes
        given, the budget decides the size and "auto" prunes nothing.
    inner_max_leaf_nodes : int or None, default=3
        Largest number of bins an inner tree cuts a column into (besides the missing-value bin).
    inner_max_depth : int or None, default=None
        Depth limit of the inner trees.
    inner_min_samples_leaf : int or float, default=5
        Fewest training samples of a bin of an inner tree; a float is a fraction of the training samples.
    inner_min_impurity_decrease : float, default=0.0
        Smallest impurity decrease of a cut of an inner tree (at least 1e-7) below its first cut, which is taken
        whatever its gain.
    inner_min_bin_fraction : float, default=0.0
        Fewest samples of a bin of an inner tree as a fraction of the samples of the node it cuts (0 to 0.5), on top
        of ``inner_min_samples_leaf``, so that no bin is a sliver of a large node; 0.0 for none.
    inner_small_node_fraction : float, default=0.3
        In a node of n samples, ``inner_min_samples_leaf`` counts at most ``ceil(inner_small_node_fraction * n)``
        samples (at least 1), so that nodes too small for the fixed minimum can still split (0 to 1); 0.0 keeps the
        fixed minimum in every node.
    sandwich_penalty : float, default=0.2
        Cost, as a fraction of the node's impurity, of each run of bins of a numeric column that a child takes
        between bins of another child: such a split is made only when it beats the best split of the column into
        consecutive ranges (that meets the size limits) by more than that; 0.0 for none.
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Number of input columns drawn as candidates at each node (an int, a fraction, or a function of the column
        count); None for all of them.
    pairwise_candidates : int, default=0
        Number of column pairs a node also tries to route on jointly; 0 for none.
    pairwise_penalty : float, default=0.0
        Amount added to a pair's objective, so that a pair must be clearly better than a single column.
    categorical_features : "auto", None or list, default="auto"
        Which input columns hold categories: "auto" takes a DataFrame's category, object, string and bool columns;
        otherwise column names, column indices or a boolean mask; None for no categorical column.
    class_weight : dict, list of dicts, "balanced" or None, default=None
        Weights of the classes, multiplied into the sample weights ("balanced": inversely to class frequencies).
    leaf_smoothing : float or "auto", default="auto"
        Shrinks every leaf's class probabilities towards the training class prior (an m-estimate with
        m = leaf_smoothing): a leaf of class frequencies p answers (n * p + m * prior) / (n + m), per output. n is
        the leaf's weight in units of the mean weight of the training samples (sample_weight times class_weight,
        samples of weight 0 left out), so n is the leaf's sample count when there are no weights, and scaling all
        weights changes nothing; prior is the weighted class distribution of all training samples. 0 keeps the raw
        frequencies (a pure leaf says probability 1). predict, predict_proba, predict_log_proba, score,
        export_text and plot_tree all use the smoothed probabilities; the tree itself does not change. "auto" is
        2.0 (chosen by the quality study), or 0.0 when monotonic_cst constrains a column (smoothing leaves of
        different sizes by different amounts could undo the order).
    monotonic_cst : array-like of int of shape (n_features_in_,) or None, default=None
        A monotonic constraint per input column: 1 makes the prediction non-decreasing along the column, -1
        non-increasing, 0 leaves it free (as in scikit-learn's trees). A constrained column's nodes send its bins to
        the children in order (no child gathers bins that are apart), and every leaf answers within the bounds its
        constrained ancestors leave it. Only continuous columns can be constrained; pairs never use a constrained
        column. Binary classification only: the constraint is on the probability of ``classes_[1]``.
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
    classes_ : ndarray or list of ndarray
        Class labels (one array per output when there are several outputs).
    n_classes_ : int or list of int
        Number of classes (per output).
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

    _engine_class = _engine.Classifier
    _parameter_constraints = {
        **_COMMON_CONSTRAINTS,
        "criterion": [Options("gini", "entropy", "log_loss")],
        "class_weight": [ClassWeight()],
        "leaf_smoothing": [Real(0.0), Options("auto")],
    }

    def __init__(
        self,
        *,
        criterion: str = "gini",
        num_partitions: int = 2,
        max_depth: int | None = None,
        max_leaf_nodes: int | None = None,
        min_samples_split: int | float = 2,
        min_samples_leaf: int | float = 1,
        min_weight_fraction_leaf: float = 0.0,
        min_impurity_decrease: float = 0.0,
        ccp_alpha: float | str = "auto",
        inner_max_leaf_nodes: int | None = 3,
        inner_max_depth: int | None = None,
        inner_min_samples_leaf: int | float = 5,
        inner_min_impurity_decrease: float = 0.0,
        inner_min_bin_fraction: float = 0.0,
        inner_small_node_fraction: float = 0.3,
        sandwich_penalty: float = 0.2,
        max_features: int | float | str | None = None,
        pairwise_candidates: int = 0,
        pairwise_penalty: float = 0.0,
        categorical_features: Any = "auto",
        monotonic_cst: Any = None,
        class_weight: Any = None,
        leaf_smoothing: float | str = "auto",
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
        self.class_weight = class_weight
        self.leaf_smoothing = leaf_smoothing
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.max_bins = max_bins
        self.verbose = verbose

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Grow the tree on X (n_samples, n_features) and class labels y (n_samples,) or (n_samples, n_outputs).

        Samples of weight 0 are ignored as if absent. Returns self.
        """
        return self._fit(X, y, sample_weight)

    def _encode_targets(self, y: Any, n_samples: int) -> tuple[np.ndarray, dict[str, Any], np.ndarray]:
        _refuse_mixed_labels(y)
        labels = check_targets_2d(y, n_samples, dtype=None, finite=False)
        classes, encoded = [], np.empty(labels.shape, dtype=np.uint32)
        for k in range(labels.shape[1]):
            check_classification_targets(_typed(labels[:, k]))
            output_classes, encoded[:, k] = np.unique(labels[:, k], return_inverse=True)
            classes.append(output_classes)
        single = labels.shape[1] == 1
        attributes = {
            "n_outputs_": labels.shape[1],
            "classes_": classes[0] if single else classes,
            "n_classes_": len(classes[0]) if single else [len(c) for c in classes],
        }
        return (encoded[:, 0] if single else encoded), attributes, labels

    def _class_weight(self, labels: np.ndarray, positive: np.ndarray | None) -> np.ndarray | None:
        if self.class_weight is None:
            return None
        y = labels[:, 0] if labels.shape[1] == 1 else labels
        if isinstance(self.class_weight, str):
            # "balanced" counts only the samples that take part: a sample of weight 0 is absent.
            return compute_sample_weight(self.class_weight, y, indices=positive)
        return compute_sample_weight(self.class_weight, y)

    def _monotone_unsupported(self, target_attributes: Mapping[str, Any]) -> str | None:
        if target_attributes["n_outputs_"] != 1:
            return "needs a single output: it orders the probability of one class"
        if len(target_attributes["classes_"]) > 2:
            return (f"needs a binary target: it orders the probability of classes_[1], and y has "
                    f"{len(target_attributes['classes_'])} classes")
        if self.leaf_smoothing != "auto" and self.leaf_smoothing > 0:
            # Leaves of different sizes shrink towards the prior by different amounts, which can undo the order.
            return "cannot be combined with leaf_smoothing > 0: smoothing leaves of different sizes can break the order"
        return None

    def _engine_options(self, n_samples: int, target_attributes: Mapping[str, Any]) -> dict[str, Any]:
        classes = target_attributes["classes_"]
        per_output = [classes] if target_attributes["n_outputs_"] == 1 else classes
        # The engine needs two classes per output; a single class gets a second that no sample has.
        num_classes = [max(2, len(c)) for c in per_output]
        return {**super()._engine_options(n_samples, target_attributes), "num_classes": num_classes,
                "leaf_smoothing": self._leaf_smoothing_value()}

    def _leaf_smoothing_value(self) -> float:
        """The m of the leaves' m-estimate: "auto" is 2, the quality study's choice, except under monotonic
        constraints, whose order smoothing leaves of different sizes by different amounts could undo."""
        if self.leaf_smoothing != "auto":
            return float(self.leaf_smoothing)
        constrained = self.monotonic_cst is not None and np.any(np.asarray(self.monotonic_cst, dtype=object) != 0)
        return 0.0 if constrained else _AUTO_LEAF_SMOOTHING

    def predict(self, X: Any) -> np.ndarray:
        """Most likely class of each sample: (n_samples,), or (n_samples, n_outputs) for several outputs."""
        X_engine = self._engine_input(X)
        codes = np.asarray(self.engine_.predict(X_engine))
        if self.n_outputs_ == 1:
            return self.classes_.take(codes)
        kinds = {c.dtype.kind for c in self.classes_}
        dtype = np.result_type(*self.classes_) if len(kinds) == 1 and "O" not in kinds else object
        out = np.empty(codes.shape, dtype=dtype)
        for k, output_classes in enumerate(self.classes_):
            out[:, k] = output_classes.take(codes[:, k])
        return out

    def predict_proba(self, X: Any) -> np.ndarray | list[np.ndarray]:
        """Class probabilities (n_samples, n_classes) in the order of classes_; a list of them for several outputs."""
        X_engine = self._engine_input(X)
        raw = self.engine_.predict_proba(X_engine)
        per_output = [raw] if self.n_outputs_ == 1 else list(raw)
        classes = [self.classes_] if self.n_outputs_ == 1 else self.classes_
        result = []
        for proba, output_classes in zip(per_output, classes):
            proba = np.asarray(proba, dtype=np.float64)[:, : len(output_classes)]
            # The engine's shares are float32 and one class may have a phantom partner: sum to 1 in float64.
            result.append(proba / proba.sum(axis=1, keepdims=True))
        return result[0] if self.n_outputs_ == 1 else result

    def predict_log_proba(self, X: Any) -> np.ndarray | list[np.ndarray]:
        """Logarithm of predict_proba (-inf for a probability of 0)."""
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            if isinstance(proba, list):
                return [np.log(p) for p in proba]
            return np.log(proba)

    def _json_param(self, name: str, value: Any) -> Any:
        if name != "class_weight" or value is None or isinstance(value, str):
            return super()._json_param(name, value)

        def pairs(weights: Any) -> Any:
            if isinstance(weights, str):
                return weights
            return {"labels": [_io.json_label(label, "a class_weight label") for label in weights],
                    "weights": [float(w) for w in weights.values()]}

        return [pairs(w) for w in value] if isinstance(value, list) else pairs(value)

    def _params_from_json(self, params: Mapping[str, Any]) -> dict[str, Any]:
        params = dict(params)
        # Files written before leaf smoothing existed hold raw frequencies.
        params.setdefault("leaf_smoothing", 0.0)
        value = params.get("class_weight")

        def as_dict(weights: Any) -> Any:
            if isinstance(weights, str):
                return weights
            if not isinstance(weights, dict) or set(weights) != {"labels", "weights"}:
                raise ValueError("class_weight: a dict of weights is written as {'labels': [...], 'weights': [...]}")
            labels, values = weights["labels"], weights["weights"]
            if not isinstance(labels, list) or not isinstance(values, list) or len(labels) != len(values) or not all(
                    _io.is_label(label) for label in labels) or len(set(labels)) != len(labels):
                raise ValueError("class_weight: needs as many weights as distinct labels")
            return dict(zip(labels, values))

        if isinstance(value, list):
            params["class_weight"] = [as_dict(w) for w in value]
        elif isinstance(value, dict):
            params["class_weight"] = as_dict(value)
        return params

    def _json_targets(self) -> dict[str, Any]:
        classes = [self.classes_] if self.n_outputs_ == 1 else self.classes_
        return {"classes": [_io.encode_labels(c, "class label") for c in classes]}

    def _targets_from_json(self, document: Mapping[str, Any]) -> dict[str, Any]:
        specs = document["classes"]
        if not isinstance(specs, list) or len(specs) != document["n_outputs"]:
            raise ValueError("classes must hold one entry per output (n_outputs)")
        classes = [_io.decode_labels(spec, f"classes[{k}]") for k, spec in enumerate(specs)]
        single = len(classes) == 1
        return {"classes_": classes[0] if single else classes,
                "n_classes_": len(classes[0]) if single else [len(c) for c in classes]}

    def _check_targets(self, targets: Mapping[str, Any], engine: Any, model: Mapping[str, Any]) -> None:
        classes = targets["classes_"] if isinstance(targets["classes_"], list) else [targets["classes_"]]
        expected = [max(2, len(c)) for c in classes]
        if len(classes) != engine.n_outputs or expected != list(engine.classes_per_output):
            raise ValueError(f"the classes ({[len(c) for c in classes]} per output) do not match the "
                             f"tree's {list(engine.classes_per_output)}")
        # A single class has a partner that no sample has; a tree that counts samples of it could predict a class
        # the model does not know.
        counts = np.asarray(model["class_counts"], dtype=np.float64).reshape(-1, sum(expected))
        offsets = np.cumsum([0] + expected)
        for k, output_classes in enumerate(classes):
            if len(output_classes) == 1 and counts[:, offsets[k] + 1].any():
                raise ValueError(f"classes[{k}]: the output has one class but the tree counts samples of a second")
