"""Fingerprints of seeded fits: SHA-256 of the tree export, the predictions and the probabilities (and the
engine's pickled state) for both estimators of QuorvexTrees and the engine, every criterion, continuous,
categorical and pair features, leaf budgets, max_features and the engine's options. A restructuring of
the core must leave every entry unchanged; regenerate with `python tests/python/test_fingerprint.py`."""
import hashlib
import json
import pickle

import numpy as np
import pytest

import QuorvexTrees
from quorvex_trees import _engine

CLASSIFICATION = ("gini", "entropy")
KINDS = ("continuous", "categorical", "pair")
SETTINGS = {
    "defaults": {},
    "budget": {"num_partitions": 3, "outer_max_leaf_nodes": 6, "inner_max_leaf_nodes": 5},
    "bagged": {"max_features": "sqrt", "random_state": 7, "outer_max_depth": 4},
    "pairs": {"pairwise_candidates": 2, "pairwise_penalty": 0.01, "coordinate_descent_smart_init": False},
}
ENGINE_OPTIONS = {
    "weighted": {"leaf_priority": "weighted_gain", "outer_max_leaf_nodes": 8},
    "refine_sort": {"mae_refine": True, "mae_backend": "sort"},
    "refine_bst": {"mae_refine": True, "mae_backend": "bst", "zero_weight_absent": True},
}


def problem(kind, classification, seed, n=150):
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n, 3))
    numeric[rng.random(numeric.shape) < 0.05] = np.nan
    colour, shape = rng.integers(0, 4, n), rng.integers(0, 3, n)
    one_hot = np.hstack([np.eye(4)[colour], np.eye(3)[shape]])
    one_hot[rng.random(n) < 0.05, :4] = 0
    X = np.hstack([numeric, one_hot]).astype(np.float32)
    x0, x1 = np.nan_to_num(numeric[:, 0]), np.nan_to_num(numeric[:, 1])
    continuous = [{"type": "continuous", "indices": [c]} for c in (0, 1, 2)]
    categorical = [{"type": "categorical", "indices": [3, 4, 5, 6]}, {"type": "categorical", "indices": [7, 8, 9]}]
    if kind == "continuous":
        features, signal = continuous, x0 + 0.5 * x1
    elif kind == "categorical":
        features, signal = categorical, np.isin(colour, [1, 3]) + 0.7 * (shape == 2)
    else:
        features, signal = continuous[:2] + categorical, np.where(np.isin(colour, [1, 3]), x0, -x0)
    signal = signal + 0.3 * rng.normal(size=n)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    if classification:
        return X, np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.uint32), weights, features
    return X, signal.astype(np.float32), weights, features


def digest(model, X, engine):
    hasher = hashlib.sha256()
    hasher.update(json.dumps(model.tree_export()).encode())
    hasher.update(np.ascontiguousarray(model.predict(X)).tobytes())
    if hasattr(model, "predict_proba"):
        hasher.update(np.ascontiguousarray(model.predict_proba(X)).tobytes())
    if engine:
        hasher.update(pickle.dumps(model.__getstate__(), protocol=4))
    return hasher.hexdigest()[:24]


def fit(engine, criterion, kind, settings):
    classification = criterion in CLASSIFICATION
    seed = 10 * (CLASSIFICATION + ("squared_error", "absolute_error")).index(criterion) + KINDS.index(kind)
    X, y, weights, features = problem(kind, classification, seed)
    settings = dict(settings, criterion=criterion)
    if classification:
        settings["num_classes"] = 3
    if engine:
        model = (_engine.Classifier if classification else _engine.Regressor)(**settings)
        model.fit(X, y, weights, features=features)
    else:
        model = (QuorvexTrees.ClassificationQuorvexTree if classification else QuorvexTrees.RegressionQuorvexTree)(
            **settings)
        model.fit(X, y, weights, features)
    return digest(model, X, engine)


def cases():
    for criterion in CLASSIFICATION + ("squared_error", "absolute_error"):
        for kind in KINDS:
            for name, settings in SETTINGS.items():
                yield f"module-{criterion}-{kind}-{name}", (False, criterion, kind, settings)
                yield f"engine-{criterion}-{kind}-{name}", (True, criterion, kind, settings)
            for name, settings in ENGINE_OPTIONS.items():
                yield f"engine-{criterion}-{kind}-{name}", (True, criterion, kind, settings)


EXPECTED = {
    'module-gini-continuous-defaults': 'e0804ef4ef341b7c880dfb61',
    'engine-gini-continuous-defaults': '8a9e8f6ab3e194025f3044e5',
    'module-gini-continuous-budget': '5888b0e2eec9eff3f0e5b944',
    'engine-gini-continuous-budget': '4c336e7793629fd76c9f638f',
    'module-gini-continuous-bagged': 'f63f953bcbbf7913cf681a4f',
    'engine-gini-continuous-bagged': '2dd68590b966f863840a09ad',
    'module-gini-continuous-pairs': 'ae4c3973888cbef3efeae992',
    'engine-gini-continuous-pairs': '183eb1173822b65b718ab0b1',
    'engine-gini-continuous-weighted': 'bda086f889dc25106991bcf2',
    'engine-gini-continuous-refine_sort': '3c7b541d0399ba92815053ca',
    'engine-gini-continuous-refine_bst': '5542bd1294e8dc12818a49d4',
    'module-gini-categorical-defaults': '8cc4a0275286bc82d75647b0',
    'engine-gini-categorical-defaults': 'b2649f6c55be4dc94809d815',
    'module-gini-categorical-budget': '6ced1406025c55660546220e',
    'engine-gini-categorical-budget': '5540af0d2803a8f95a8a8c5f',
    'module-gini-categorical-bagged': '05158a5a14b1c25f8339673c',
    'engine-gini-categorical-bagged': 'e4a59492f4afaa21d29c97f4',
    'module-gini-categorical-pairs': '5b92cfa24a38d4f74cd976b8',
    'engine-gini-categorical-pairs': '05d4a0b4647fc6581dfa91a8',
    'engine-gini-categorical-weighted': '7992314a66c145c3d199d135',
    'engine-gini-categorical-refine_sort': '6607253f324b705bfc601349',
    'engine-gini-categorical-refine_bst': '17b524279089dc8770d48898',
    'module-gini-pair-defaults': '40a80ce251a1e5636a6d20ce',
    'engine-gini-pair-defaults': '73ee1b87cdb2f1d03f2bde50',
    'module-gini-pair-budget': '1c4ab7e384d45a6b85240202',
    'engine-gini-pair-budget': 'a9a27d57cb263c47c8503975',
    'module-gini-pair-bagged': '6b99c67afcffff8855cdb200',
    'engine-gini-pair-bagged': '6c8ba01bf826d5895aec8224',
    'module-gini-pair-pairs': 'f4d7de9026356ee444635906',
    'engine-gini-pair-pairs': '547bf311b591413fa76bc1bd',
    'engine-gini-pair-weighted': '0acadaa429f312ceffb1597d',
    'engine-gini-pair-refine_sort': 'f95c8a677d194a38a03b5c66',
    'engine-gini-pair-refine_bst': 'ec13188f1071b0ad073f2a16',
    'module-entropy-continuous-defaults': '1e9a1895a10766e28089d016',
    'engine-entropy-continuous-defaults': '1a83f0001dfbfc0be1f396e1',
    'module-entropy-continuous-budget': '31896b77ab25a6c490956e82',
    'engine-entropy-continuous-budget': 'ff3a57e64b595aa0391a8129',
    'module-entropy-continuous-bagged': '453e44bf391c71269455c6d9',
    'engine-entropy-continuous-bagged': '98a209d559c4534ebad7792b',
    'module-entropy-continuous-pairs': '05106d80a39df36f1793bec8',
    'engine-entropy-continuous-pairs': '110443a631a2c08b9176ab21',
    'engine-entropy-continuous-weighted': '45cad793e09352f6b81efad8',
    'engine-entropy-continuous-refine_sort': '1856ca9bd5c6a54d1c007fb6',
    'engine-entropy-continuous-refine_bst': 'f7d298ee3f7f782bfd6980f0',
    'module-entropy-categorical-defaults': '2bd394a8318ed704786d3074',
    'engine-entropy-categorical-defaults': '1950562d337c364b0c60523d',
    'module-entropy-categorical-budget': 'cb66310ec180cca1ecfc0e6b',
    'engine-entropy-categorical-budget': '9c38636f537bfd9e969b7352',
    'module-entropy-categorical-bagged': '9f27fdb73236de52959cdf4d',
    'engine-entropy-categorical-bagged': '8d2fd5d98dea0d771c08df73',
    'module-entropy-categorical-pairs': '77c60080c5232cac4a1e8185',
    'engine-entropy-categorical-pairs': '06967029eebce0c69224de7b',
    'engine-entropy-categorical-weighted': 'ef7f5213f87bc43b0340f128',
    'engine-entropy-categorical-refine_sort': '7118ac690d572a37ad40fea2',
    'engine-entropy-categorical-refine_bst': 'f6addd9536b2f956d5c6b2fc',
    'module-entropy-pair-defaults': '2436ec025bef6b6d0a7dd8a5',
    'engine-entropy-pair-defaults': '817886d7cde0b55c0f4d722d',
    'module-entropy-pair-budget': '8a6d22a3f3a0a5498a061762',
    'engine-entropy-pair-budget': '3198a52a47d1c87db9b98399',
    'module-entropy-pair-bagged': '4e3abff16075cc6d4cd5d5b7',
    'engine-entropy-pair-bagged': '3e438bfa52aef37847d1570a',
    'module-entropy-pair-pairs': '325c66b7a8229ea8c4076476',
    'engine-entropy-pair-pairs': '217f90d2e9cff3541cee8706',
    'engine-entropy-pair-weighted': 'fb31b4a4f36917830c925e06',
    'engine-entropy-pair-refine_sort': 'f11229d2543b6af9ddcd9444',
    'engine-entropy-pair-refine_bst': '0fd2ecd6091fee2de219d45d',
    'module-squared_error-continuous-defaults': '21a2f89f4c6b1a2e2915ea91',
    'engine-squared_error-continuous-defaults': '1b4916b4af27a789da971dac',
    'module-squared_error-continuous-budget': 'ba153b9c8499a5a99936e5fe',
    'engine-squared_error-continuous-budget': '0bf4d522832e63b74f6f6086',
    'module-squared_error-continuous-bagged': '9eec209830ab58e74ced7bb6',
    'engine-squared_error-continuous-bagged': 'e80cb0b11906748a009e9c5a',
    'module-squared_error-continuous-pairs': '73ed76850d884d304eb0e46a',
    'engine-squared_error-continuous-pairs': '81ed15ec2ad4486101975e4b',
    'engine-squared_error-continuous-weighted': 'f822f2a3e5be726db78b7cb9',
    'engine-squared_error-continuous-refine_sort': 'e2397da48a56fe94021a9144',
    'engine-squared_error-continuous-refine_bst': 'e9b9497194f295ac6dbf167b',
    'module-squared_error-categorical-defaults': '9cd4967a1a1603c9d5e0c4ae',
    'engine-squared_error-categorical-defaults': '46086b6c506fb41a28d8f07f',
    'module-squared_error-categorical-budget': '05a6c73f3a93954fda39e615',
    'engine-squared_error-categorical-budget': 'ec0b0c88752e841c2aaf2d28',
    'module-squared_error-categorical-bagged': '25b4579812fc0d3705f57c47',
    'engine-squared_error-categorical-bagged': '8888c0fc7074d2279547e1fc',
    'module-squared_error-categorical-pairs': '0b612b7d211a56799ccb8329',
    'engine-squared_error-categorical-pairs': 'b1ea91d8ea54a03cfb3f6f51',
    'engine-squared_error-categorical-weighted': '2aa60aa06b09465d4465cf92',
    'engine-squared_error-categorical-refine_sort': 'b53d6eed02c3c55cca472d04',
    'engine-squared_error-categorical-refine_bst': '9e72a9d0b1f80c1457a130c9',
    'module-squared_error-pair-defaults': '303cba7be695fbc832822f66',
    'engine-squared_error-pair-defaults': 'ef060fb0027128092d9c08b0',
    'module-squared_error-pair-budget': '2e39f5b035e2de38c8fc9552',
    'engine-squared_error-pair-budget': 'cdf90f6c6b50699d5f601e49',
    'module-squared_error-pair-bagged': 'faaa928739b04b4770c6fe96',
    'engine-squared_error-pair-bagged': '5d9229c02fc5e51f6b36d7e4',
    'module-squared_error-pair-pairs': '326291053762ab82c3222504',
    'engine-squared_error-pair-pairs': '78ee04f0ea66a9a9f028dd21',
    'engine-squared_error-pair-weighted': '2a03346a5c3f0f9b735c9a9b',
    'engine-squared_error-pair-refine_sort': 'e380a9cff74b697be1cdfe8f',
    'engine-squared_error-pair-refine_bst': '603556a7493cb6fd2063a8fb',
    'module-absolute_error-continuous-defaults': '944993665672075ee231716d',
    'engine-absolute_error-continuous-defaults': 'b0d0d0254a77c2dd8b9327fa',
    'module-absolute_error-continuous-budget': '39bb26c93bf20ae64ea1706d',
    'engine-absolute_error-continuous-budget': 'a9724e776aa3513ee81710b9',
    'module-absolute_error-continuous-bagged': 'ddbab1c3f78a76cbd0fb3740',
    'engine-absolute_error-continuous-bagged': '1d23c96defa301e219370a0c',
    'module-absolute_error-continuous-pairs': 'd2f096d417f2974fb1fead2d',
    'engine-absolute_error-continuous-pairs': '5eabc4017cf0aded7929ce5d',
    'engine-absolute_error-continuous-weighted': '041d088811f119687ac24419',
    'engine-absolute_error-continuous-refine_sort': '3bf4865091887adb08ef1cc3',
    'engine-absolute_error-continuous-refine_bst': 'dc699b2db36871d7a6c59624',
    'module-absolute_error-categorical-defaults': '9432fb57ae26d143112f827a',
    'engine-absolute_error-categorical-defaults': 'f784ef4bd6094446ad108cc7',
    'module-absolute_error-categorical-budget': '36f2c5433f6ed61448dd8298',
    'engine-absolute_error-categorical-budget': '15efeb68a77dd35fefdbb5c8',
    'module-absolute_error-categorical-bagged': 'eda709afd3faa3207c2b786a',
    'engine-absolute_error-categorical-bagged': 'b5a0732ee6f3b42402e61836',
    'module-absolute_error-categorical-pairs': '10dc86f209071fbe8edfd092',
    'engine-absolute_error-categorical-pairs': '193f047ee2c0328591b48b22',
    'engine-absolute_error-categorical-weighted': '6190f5e5956faf5fb3a565ed',
    'engine-absolute_error-categorical-refine_sort': '87dd43bd9ecdd51cd2875628',
    'engine-absolute_error-categorical-refine_bst': '5bea7da6d4026a187c67f657',
    'module-absolute_error-pair-defaults': '4324454c1f6438bb92a5cfc9',
    'engine-absolute_error-pair-defaults': '17494de299f23f62f7e9c84e',
    'module-absolute_error-pair-budget': '6304008aa96334fe533e0b8b',
    'engine-absolute_error-pair-budget': '6047fc9f799f21e6c3893fc5',
    'module-absolute_error-pair-bagged': '887fa81d141bf807b05d310b',
    'engine-absolute_error-pair-bagged': 'af60086d95e2a56922c8a589',
    'module-absolute_error-pair-pairs': 'dfdf076084b0520e013fbf92',
    'engine-absolute_error-pair-pairs': 'dc1a7b3364393247450a10e7',
    'engine-absolute_error-pair-weighted': '733f1df6e5f475024a93690e',
    'engine-absolute_error-pair-refine_sort': '1111a867a042a73590d259dc',
    'engine-absolute_error-pair-refine_bst': '4465625ed7cd3e3f21b0c6be',
}


@pytest.fixture(autouse=True)
def _no_environment_switches(monkeypatch):
    for name in ("QVXLEARN_MAE_CD", "QVXLEARN_MAE_BACKEND"):
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize("name, case", list(cases()), ids=[name for name, _ in cases()])
def test_seeded_fit_matches_its_fingerprint(name, case):
    assert fit(*case) == EXPECTED[name]


if __name__ == "__main__":
    import os

    for variable in ("QVXLEARN_MAE_CD", "QVXLEARN_MAE_BACKEND"):
        os.environ.pop(variable, None)
    for name, case in cases():
        print(f"    {name!r}: {fit(*case)!r},")
