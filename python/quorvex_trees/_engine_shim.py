"""TEMPORARY stand-in for quorvex_trees._engine while the engine is being built; deleted once it is merged.

Maps the engine's keyword API onto the QuorvexTrees module and ignores the options the module does not have.
"""
import numpy as np

import QuorvexTrees

_COMMON = dict(
    num_partitions=2, outer_min_leaf_size=1, outer_min_gain_split=1e-7, outer_max_depth=0, outer_max_leaf_nodes=0,
    inner_min_leaf_size=1, inner_min_gain_split=1e-7, inner_max_depth=0, inner_max_leaf_nodes=0,
    coordinate_descent_max_iters=10, coordinate_descent_patience=5, coordinate_descent_smart_init=True,
    random_state=42, max_features=None, pairwise_candidates=0, pairwise_penalty=0.0,
)
_EXTRA = dict(leaf_priority="gain", mae_refine=False, mae_backend="merge", zero_weight_absent=False)


class _Base:
    def _setup(self, kwargs, defaults):
        unknown = set(kwargs) - set(defaults)
        if unknown:
            raise TypeError(f"unexpected keyword arguments {sorted(unknown)}")
        self._params = {**defaults, **kwargs}
        module_args = {k: v for k, v in self._params.items() if k not in _EXTRA}
        self._model = self._module_class(**module_args)

    def get_params(self):
        return dict(self._params)

    def fit(self, X, y, sample_weight=None, *, features, progress=None):
        X = np.array(X, dtype=np.float32, order="C", copy=True)
        y = np.array(y, dtype=self._y_dtype, copy=True)
        if sample_weight is not None:
            sample_weight = np.array(sample_weight, dtype=np.float32, copy=True)
            if self._params["zero_weight_absent"]:
                keep = sample_weight != 0
                X, y, sample_weight = X[keep], y[keep], sample_weight[keep]
        self._model.fit(X, y, sample_weight, features)
        if progress is not None:
            progress(self._model.num_nodes, self._model.num_leaves, 0.0)

    def predict(self, X):
        return self._model.predict(np.array(X, dtype=np.float32, order="C", copy=True))

    def tree_export(self):
        return self._model.tree_export()

    def apply(self, X):
        X = np.array(X, dtype=np.float32, order="C", copy=True)
        nodes = self._model.tree_export()["nodes"]
        out = np.empty(len(X), dtype=np.int64)
        for s, row in enumerate(X):
            node = nodes[0]
            while not node["is_leaf"]:
                cols = node["features"]
                nbins = len(node["bin_to_partition"])
                if node.get("is_categorical"):
                    hot = [c for c in cols if row[c] >= 0.5]
                    b = nbins - 1
                    if hot:
                        b = next(i for i, cats in enumerate(node["bin_categories"]) if hot[0] in cats)
                elif node.get("routing_kind") == "pair":
                    raise NotImplementedError("shim: pair nodes")
                else:
                    v = row[cols[0]]
                    b = nbins - 1 if not np.isfinite(v) else int(np.searchsorted(node["thresholds"], float(v), "left"))
                node = nodes[node["children"][node["bin_to_partition"][b]]]
            out[s] = node["id"]
        return out

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._model, name)


class Classifier(_Base):
    _module_class = QuorvexTrees.ClassificationQuorvexTree
    _y_dtype = np.uint32

    def __init__(self, *, criterion="gini", num_classes, **kwargs):
        self._setup({"criterion": criterion, "num_classes": num_classes, **kwargs},
                    {"criterion": "gini", "num_classes": None, **_COMMON, **_EXTRA})

    def predict_proba(self, X):
        return self._model.predict_proba(np.array(X, dtype=np.float32, order="C", copy=True))


class Regressor(_Base):
    _module_class = QuorvexTrees.RegressionQuorvexTree
    _y_dtype = np.float32

    def __init__(self, *, criterion="squared_error", **kwargs):
        self._setup({"criterion": criterion, **kwargs}, {"criterion": "squared_error", **_COMMON, **_EXTRA})
