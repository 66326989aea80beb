"""What the classifier and the regressor share: parameters, input encoding, the engine, reading and saving a tree."""
from __future__ import annotations

import math
import os
from collections.abc import Callable, Mapping
from typing import Any, ClassVar, Self

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, MultiOutputMixin, clone
from sklearn.utils import Bunch
from sklearn.utils.validation import check_is_fitted

from . import _input, _io, _monotone, _pruning, _split_rules
from ._params import (Bool, ColumnSelection, Float, Int, IsNone, Options, RandomStateLike, Real, _Constraint,
                      validate_params)

# The inner trees' cuts below their first must decrease the impurity by at least this much (the engine's default): a
# bin that separates nothing only slows the node's search. The routing tree has no such floor: as in scikit-learn, an
# impure node takes its best split even without gain (zero_gain_splits), so that an XOR is learnt.
_SMALLEST_GAIN = 1e-7
# The engine stores limits as unsigned 32-bit values; larger limits mean the same as this one (no limit in practice).
_LARGEST_LIMIT = 2**32 - 1
# The engine's weights and targets are float32: the largest value and the smallest positive one it holds.
_FLOAT32_MAX = float(np.finfo(np.float32).max)
_FLOAT32_TINY = float(np.finfo(np.float32).smallest_subnormal)

_COMMON_CONSTRAINTS: dict[str, list[_Constraint]] = {
    "num_partitions": [Int(2, _LARGEST_LIMIT)],
    "max_depth": [IsNone(), Int(1)],
    "max_leaf_nodes": [IsNone(), Int(2)],
    "min_samples_split": [Int(2), Float(0.0, 1.0, low_open=True)],
    "min_samples_leaf": [Int(1), Float(0.0, 1.0, low_open=True, high_open=True)],
    "min_weight_fraction_leaf": [Real(0.0, 0.5)],
    "min_impurity_decrease": [Real(0.0)],
    "ccp_alpha": [Real(0.0), Options("auto")],
    "inner_max_leaf_nodes": [IsNone(), Int(2)],
    "inner_max_depth": [IsNone(), Int(1)],
    "inner_min_samples_leaf": [Int(1), Float(0.0, 1.0, low_open=True, high_open=True)],
    "inner_min_impurity_decrease": [Real(0.0)],
    "inner_min_bin_fraction": [Real(0.0, 0.5, high_open=True)],
    "inner_small_node_fraction": [Real(0.0, 1.0)],
    "sandwich_penalty": [Real(0.0)],
    "max_features": [IsNone(), Options("sqrt", "log2"), Int(1), Float(0.0, 1.0, low_open=True)],
    "pairwise_candidates": [Int(0, _LARGEST_LIMIT)],
    "pairwise_penalty": [Real(0.0)],
    "categorical_features": [ColumnSelection()],
    "monotonic_cst": [IsNone(), ColumnSelection()],
    "random_state": [RandomStateLike()],
    "n_jobs": [IsNone(), Int(-(2**31))],
    "max_bins": [IsNone(), Int(2, 255)],
    "verbose": [Int(0), Bool()],
}


def _limit(value: int | None) -> int:
    """None (no limit) as the engine's 0, others clipped to the engine's range."""
    return 0 if value is None else min(int(value), _LARGEST_LIMIT)


def _leaf_size(value: int | float, n_samples: int) -> int:
    """A leaf size given as a count, or as a fraction of the training samples (rounded up, at least 1)."""
    if isinstance(value, float):
        return max(1, math.ceil(value * n_samples))
    return int(value)


def _check_weights(weight: np.ndarray, name: str) -> None:
    """Weights must be finite and non-negative; the message names the first sample that is not."""
    bad = np.flatnonzero(~np.isfinite(weight) | (weight < 0))
    if len(bad):
        raise ValueError(f"{name} must be finite and non-negative; sample {bad[0]} has {weight[bad[0]]:g}")


def _float32_weights(weight: np.ndarray, name: str) -> np.ndarray:
    """The engine's float32 weights; a weight float32 cannot hold is refused rather than turned into inf, or into
    0 (which would drop its sample silently)."""
    with np.errstate(over="ignore", under="ignore"):
        narrow = weight.astype(np.float32)
    too_large = np.flatnonzero(np.isinf(narrow))
    if len(too_large):
        i = too_large[0]
        raise ValueError(f"{name}: sample {i} has {weight[i]:g}, beyond the largest value float32 can hold "
                         f"({_FLOAT32_MAX:g}); scale the weights down")
    vanished = np.flatnonzero((narrow == 0) & (weight > 0))
    if len(vanished):
        i = vanished[0]
        raise ValueError(f"{name}: sample {i} has {weight[i]:g}, a positive weight below the smallest float32 "
                         f"can hold ({_FLOAT32_TINY:g}), which would drop the sample; scale the weights up")
    if not narrow.sum(dtype=np.float64) > 0:
        raise ValueError(f"{name}: every weight is zero; at least one sample needs a positive weight")
    return narrow


def engine_seed(random_state: Any) -> int:
    """The engine's 64-bit seed from random_state, drawn the way scikit-learn draws from a seed object."""
    if random_state is None:
        random_state = np.random.mtrand._rand
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**32, dtype=np.uint64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**63))
    return int(random_state)


class BaseQuorvexTree(MultiOutputMixin, BaseEstimator):
    """Shared implementation of QuorvexTreeClassifier and QuorvexTreeRegressor; not for direct use."""

    _engine_class: ClassVar[Any]
    _parameter_constraints: ClassVar[dict[str, list[_Constraint]]]

    # Declared by the subclasses' keyword-only constructors.
    criterion: str
    num_partitions: int
    max_depth: int | None
    max_leaf_nodes: int | None
    min_samples_split: int | float
    min_samples_leaf: int | float
    min_weight_fraction_leaf: float
    min_impurity_decrease: float
    ccp_alpha: float | str
    inner_max_leaf_nodes: int | None
    inner_max_depth: int | None
    inner_min_samples_leaf: int | float
    inner_min_impurity_decrease: float
    inner_min_bin_fraction: float
    inner_small_node_fraction: float
    sandwich_penalty: float
    max_features: int | float | str | None
    pairwise_candidates: int
    pairwise_penalty: float
    categorical_features: Any
    monotonic_cst: Any
    random_state: Any
    n_jobs: int | None
    max_bins: int | None
    verbose: int

    # ----- fitting ---------------------------------------------------------------------------------------------------

    def _fit(self, X: Any, y: Any, sample_weight: Any) -> Self:
        # Everything the fit sets is gathered first and installed at the end, so that a fit that fails (or is
        # interrupted) leaves the previous model, or an unfitted estimator, exactly as it was.
        validate_params(self, self._parameter_constraints)
        encoded = _input.fit_encode(self, X, self.categorical_features)
        n_samples = encoded.matrix.shape[0]
        y_engine, target_attributes, labels = self._encode_targets(y, n_samples)
        weight = self._sample_weight(sample_weight, labels, n_samples)
        # Leaf sizes given as fractions count the samples that take part: a sample of weight 0 is absent.
        n_present = n_samples if weight is None else int(np.count_nonzero(weight))
        directions = _monotone.engine_directions(self.monotonic_cst, encoded.groups,
                                                 self._monotone_unsupported(target_attributes))
        options = self._engine_options(n_present, target_attributes)
        engine = self._engine_class(**options)
        features = [{"type": group["kind"], "indices": group["columns"]} for group in encoded.groups]
        engine.fit(encoded.matrix, y_engine, weight, features=features, progress=self._progress(),
                   monotonic_cst=directions)
        alpha = self.ccp_alpha
        if alpha == "auto" and self.max_leaf_nodes is not None:
            alpha = 0.0  # a leaf budget the user gives decides the size itself
        if alpha == "auto":
            # Drawn after the tree's own seed, so an int random_state gives the same folds and trees every time.
            fit_data = _pruning.FitData(self._engine_class, options, encoded.matrix, y_engine, weight, features,
                                        directions)
            alpha = _pruning.choose_ccp_alpha(self, fit_data,
                                              engine.cost_complexity_pruning_path()["ccp_alphas"],
                                              engine_seed(self.random_state) % 2**32)
        if alpha > 0:
            engine.prune(float(alpha))
        fitted = {"n_features_in_": encoded.n_features_in, **target_attributes, "feature_groups_": encoded.groups,
                  "max_features_": _split_rules.max_features_count(self.max_features, len(encoded.groups))}
        self.__dict__.pop("feature_names_in_", None)
        if encoded.feature_names_in is not None:
            fitted["feature_names_in_"] = encoded.feature_names_in
        self.__dict__.update(fitted, engine_=engine)
        return self

    def cost_complexity_pruning_path(self, X: Any, y: Any, sample_weight: Any = None) -> Bunch:
        """Weakest-link pruning path of the tree these parameters grow on (X, y), whatever ccp_alpha says.

        Returns a Bunch with ``ccp_alphas``, the increasing effective alphas at which a subtree collapses (0 first),
        and ``impurities``, the total leaf impurity of each pruned tree (each leaf's impurity weighted by its share of
        the training weight), the last one of the root alone. A ccp_alpha from ``[ccp_alphas[i], ccp_alphas[i+1])``
        grows the tree of step i.
        """
        grown = clone(self).set_params(ccp_alpha=0.0)
        grown.fit(X, y, sample_weight)
        path = grown.engine_.cost_complexity_pruning_path()
        return Bunch(ccp_alphas=np.asarray(path["ccp_alphas"]), impurities=np.asarray(path["impurities"]))

    def _encode_targets(self, y: Any, n_samples: int) -> tuple[np.ndarray, dict[str, Any], np.ndarray]:
        """Engine targets, the fitted attributes they define, and y as 2-D (for class weights)."""
        raise NotImplementedError

    def _monotone_unsupported(self, target_attributes: Mapping[str, Any]) -> str | None:
        """Why this fit cannot take monotonic constraints (completing "monotonic_cst ..."), or None."""
        raise NotImplementedError

    def _class_weight(self, labels: np.ndarray, positive: np.ndarray | None) -> np.ndarray | None:
        return None

    def _sample_weight(self, sample_weight: Any, labels: np.ndarray, n_samples: int) -> np.ndarray | None:
        weight = None
        if sample_weight is not None:
            weight = np.asarray(sample_weight, dtype=np.float64)
            if weight.ndim == 0:
                weight = np.full(n_samples, float(weight))
            if weight.ndim != 1:
                raise ValueError(f"sample_weight must be 1-D (n_samples,); got ndim={weight.ndim}")
            if len(weight) != n_samples:
                raise ValueError(f"sample_weight has {len(weight)} entries but X has {n_samples} samples")
            _check_weights(weight, "sample_weight")
        name = "sample_weight"
        class_weight = self._class_weight(labels, None if weight is None else np.flatnonzero(weight > 0))
        if class_weight is not None:
            name = "class_weight" if weight is None else "sample_weight times class_weight"
            weight = class_weight if weight is None else weight * class_weight
            _check_weights(weight, name)
        if weight is None:
            return None
        return _float32_weights(weight, name)

    def _engine_options(self, n_samples: int, target_attributes: Mapping[str, Any]) -> dict[str, Any]:
        min_samples_leaf = _leaf_size(self.min_samples_leaf, n_samples)
        return dict(
            criterion=self.criterion,
            num_partitions=int(self.num_partitions),
            outer_min_leaf_size=_limit(min_samples_leaf),
            # No floor on the node's own decrease: an impure node may split without gain (zero_gain_splits);
            # min_impurity_decrease is scikit-learn's, weighed by the node's share of the weight.
            outer_min_gain_split=0.0,
            min_samples_split=_limit(_split_rules.min_samples_split(self.min_samples_split, n_samples)),
            min_weight_fraction_leaf=float(self.min_weight_fraction_leaf),
            min_impurity_decrease=float(self.min_impurity_decrease),
            outer_max_depth=_limit(self.max_depth),
            outer_max_leaf_nodes=_limit(self.max_leaf_nodes),
            inner_min_leaf_size=_limit(_leaf_size(self.inner_min_samples_leaf, n_samples)),
            inner_min_gain_split=max(float(self.inner_min_impurity_decrease), _SMALLEST_GAIN),
            inner_max_depth=_limit(self.inner_max_depth),
            inner_max_leaf_nodes=_limit(self.inner_max_leaf_nodes),
            random_state=engine_seed(self.random_state),
            max_features=self.max_features,
            pairwise_candidates=int(self.pairwise_candidates),
            pairwise_penalty=float(self.pairwise_penalty),
            leaf_priority="weighted_gain",
            zero_weight_absent=True,
            n_jobs=self.n_jobs,
            max_bins=None if self.max_bins is None else int(self.max_bins),
            inner_min_bin_fraction=float(self.inner_min_bin_fraction),
            inner_small_node_fraction=float(self.inner_small_node_fraction),
            sandwich_penalty=float(self.sandwich_penalty),
            missing_value_split=True,
            zero_gain_splits=True,
        )

    def _progress(self) -> Callable[[int, int, float], None] | None:
        if not self.verbose:
            return None
        name = type(self).__name__

        def report(nodes_grown: int, leaves: int, elapsed_seconds: float) -> None:
            print(f"[{name}] {nodes_grown} nodes grown, {leaves} leaves, {elapsed_seconds:.2f} s", flush=True)

        return report

    # ----- reading a fitted tree -------------------------------------------------------------------------------------

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "engine_")

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.target_tags.multi_output = True
        return tags

    def _engine_input(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        return _input.encode(self, X, self.feature_groups_)

    def apply(self, X: Any) -> np.ndarray:
        """Index of the leaf each sample reaches: an int64 array (n_samples,) of node ids (the export's node list)."""
        X_engine = self._engine_input(X)
        return np.asarray(self.engine_.apply(X_engine), dtype=np.int64)

    def decision_path(self, X: Any) -> sparse.csr_matrix:
        """Sparse indicator (n_samples, n_nodes): entry (i, j) is 1 when sample i passes through node j."""
        leaves = self.apply(X)
        nodes = self.engine_.tree_export()["nodes"]
        parent = np.full(len(nodes), -1, dtype=np.int64)
        for node in nodes:
            parent[node["children"]] = node["id"]
        rows, columns = [], []
        samples, current = np.arange(len(leaves)), leaves
        while len(samples):
            rows.append(samples)
            columns.append(current)
            current = parent[current]
            samples, current = samples[current >= 0], current[current >= 0]
        rows_all, columns_all = np.concatenate(rows), np.concatenate(columns)
        path = sparse.csr_matrix((np.ones(len(rows_all), dtype=np.int64), (rows_all, columns_all)),
                                 shape=(len(leaves), len(nodes)))
        path.sort_indices()
        return path

    def get_depth(self) -> int:
        """Depth of the fitted tree: the largest node depth (0 when the root is a leaf)."""
        check_is_fitted(self)
        return max(node["depth"] for node in self.engine_.tree_export()["nodes"])

    def get_n_leaves(self) -> int:
        """Number of leaves of the fitted tree."""
        check_is_fitted(self)
        return int(self.engine_.num_leaves)

    @property
    def feature_importances_(self) -> np.ndarray:
        """Share of the total impurity decrease credited to each input column (a categorical column's importance is
        that of its one-hot group), summing to 1, or all zeros when the tree has no split."""
        check_is_fitted(self)
        return np.asarray(self.engine_.feature_importance, dtype=np.float64)

    # ----- saving and loading ----------------------------------------------------------------------------------------

    def save_model(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted model to `path` as strict JSON (see the package's _io module for the layout)."""
        check_is_fitted(self)
        from . import __version__

        groups = []
        for group in self.feature_groups_:
            group = dict(group)
            if "categories" in group:
                group["categories"] = [_io.json_label(c, f"a category of column {group['name']!r} is") for c in
                                       group["categories"]]
            groups.append(group)
        names = getattr(self, "feature_names_in_", None)
        document = {
            "format": _io.FORMAT,
            "format_version": _io.FORMAT_VERSION,
            "library_version": __version__,
            "estimator": type(self).__name__,
            "params": self._json_params(),
            "n_features_in": int(self.n_features_in_),
            "feature_names_in": None if names is None else [str(name) for name in names],
            "feature_groups": groups,
            "n_outputs": int(self.n_outputs_),
            **self._json_targets(),
            "engine": _io.encode_state(self.engine_.__getstate__()),
        }
        _io.write(path, document)

    def load_model(self, path: str | os.PathLike[str]) -> Self:
        """Read a model written by save_model into this estimator (parameters and fitted tree); returns self.

        Every entry of the file is checked before the estimator changes: a file that is damaged, tampered with or
        written for another estimator is a ValueError naming the file and the entry, and leaves it as it was."""
        document = _io.read(path)
        with _io.refusing(path):
            params, fitted = self._read_document(document)
        self.set_params(**params)
        self.__dict__.pop("feature_names_in_", None)
        for name, value in fitted.items():
            setattr(self, name, value)
        return self

    def _read_document(self, document: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
        """The parameters and the fitted attributes a model document describes, every entry checked."""
        if document["estimator"] != type(self).__name__:
            raise ValueError(f"the file holds a {document['estimator']}, not a {type(self).__name__}")
        params = self._checked_params(document["params"])
        if not isinstance(document["engine"], dict):
            raise ValueError("engine must be an object")
        state = _io.decode_state(document["engine"])
        engine = self._engine_class.__new__(self._engine_class)
        try:
            engine.__setstate__(state)
        except (ValueError, TypeError) as error:
            raise ValueError(f"engine: {error}") from None
        if not engine.is_fitted:
            raise ValueError("engine: the file holds no fitted tree")
        n_features = _io.integer(document, "n_features_in", 1, 2**31 - 1)
        if len(engine.feature_importance) != n_features:
            raise ValueError(f"n_features_in is {n_features} but the tree reads {len(engine.feature_importance)} "
                             "features")
        names = document["feature_names_in"]
        if names is not None and (not isinstance(names, list) or len(names) != n_features
                                  or not all(isinstance(name, str) for name in names)):
            raise ValueError("feature_names_in must list one column name per input column")
        groups = document["feature_groups"]
        _input.check_feature_groups(groups, n_features)
        if names is not None and [group["name"] for group in groups] != names:
            raise ValueError("feature_groups: the groups' names are not feature_names_in")
        _io.check_engine_columns(state["model"], groups)
        n_outputs = _io.integer(document, "n_outputs", 1, 2**31 - 1)
        if n_outputs != engine.n_outputs:
            raise ValueError(f"n_outputs is {n_outputs} but the tree has {engine.n_outputs} outputs")
        targets = self._targets_from_json(document)
        self._check_targets(targets, engine, state["model"])
        fitted = {"n_features_in_": n_features, "feature_groups_": groups, "n_outputs_": n_outputs, **targets,
                  "max_features_": _split_rules.max_features_count(params["max_features"], len(groups)),
                  "engine_": engine}
        if names is not None:
            fitted["feature_names_in_"] = np.asarray(names, dtype=object)
        return params, fitted

    def _checked_params(self, params: Any) -> dict[str, Any]:
        """Constructor parameters from a file, checked as fit checks them; a parameter the file lacks is the
        default."""
        if not isinstance(params, dict):
            raise ValueError("params must be an object")
        unknown = sorted(set(params) - set(self.get_params(deep=False)))
        if unknown:
            raise ValueError(f"params: {type(self).__name__} has no parameter {unknown[0]!r}")
        try:
            trial = type(self)(**self._params_from_json(params))
            validate_params(trial, trial._parameter_constraints)
            _monotone.check_saved(trial.monotonic_cst)
        except (ValueError, TypeError) as error:
            raise ValueError(f"params: {error}") from None
        return trial.get_params(deep=False)

    def _json_params(self) -> dict[str, Any]:
        return {name: self._json_param(name, value) for name, value in self.get_params(deep=False).items()}

    def _json_param(self, name: str, value: Any) -> Any:
        if name == "random_state":
            # A seed object cannot be written; the tree is saved, not the generator that grew it.
            return int(value) if Int(0).accepts(value) else None
        if name == "monotonic_cst":
            return _monotone.json_value(value)
        if name == "categorical_features" and value is not None and not isinstance(value, str):
            return [_io.json_label(item, "categorical_features entry") for item in np.asarray(value).tolist()]
        return _io.json_label(value, f"parameter {name}")

    def _params_from_json(self, params: Mapping[str, Any]) -> dict[str, Any]:
        return dict(params)

    def _json_targets(self) -> dict[str, Any]:
        return {}

    def _targets_from_json(self, document: Mapping[str, Any]) -> dict[str, Any]:
        return {}

    def _check_targets(self, targets: Mapping[str, Any], engine: Any, model: Mapping[str, Any]) -> None:
        """Refuse a file whose target description does not fit its tree."""
