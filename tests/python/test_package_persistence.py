"""Reading a fitted tree (apply, decision_path, depth, leaves) and carrying it: pickle, joblib, copies, JSON."""
import copy
import json
import pickle

import joblib
import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor
from conftest import GrownClassifier, as_list


def frame_data(n=240, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "size": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
        "colour": rng.choice(["red", "green", "blue", "black"], n),
        "flag": rng.random(n) < 0.3,
        "other": rng.random(n),
    })
    score = frame["size"].fillna(0.5) + frame["colour"].isin(["red", "blue"]) + 0.1 * rng.random(n)
    return frame, score


def make_cases():
    frame, score = frame_data()
    labels = np.where(score > 1.0, "high", "low")
    two_outputs = np.column_stack([labels, np.where(frame["flag"], "f", "t")])
    return {
        "classifier-frame": (QuorvexTreeClassifier(random_state=0), frame, labels),
        "classifier-pairs": (QuorvexTreeClassifier(random_state=0, pairwise_candidates=2, max_depth=3,
                                                   categorical_features=None, class_weight={"high": 2, "low": 1}),
                             frame[["size", "other"]].to_numpy(), labels),
        "classifier-two-outputs": (QuorvexTreeClassifier(random_state=np.random.RandomState(0)), frame, two_outputs),
        "classifier-one-class": (QuorvexTreeClassifier(random_state=0), frame, np.full(len(frame), 7)),
        "classifier-smoothed": (QuorvexTreeClassifier(random_state=0, leaf_smoothing=2.0), frame, two_outputs),
        "regressor-squared": (QuorvexTreeRegressor(random_state=0, max_leaf_nodes=16), frame, score.to_numpy()),
        "regressor-absolute": (QuorvexTreeRegressor(random_state=0, criterion="absolute_error"), frame,
                               np.column_stack([score, -score])),
    }


CASES = make_cases()


@pytest.fixture(scope="module", params=sorted(CASES))
def fitted(request):
    model, X, y = CASES[request.param]
    return model.fit(X, y), X


def outputs(model, X):
    result = [model.predict(X), model.apply(X)]
    if hasattr(model, "predict_proba"):
        proba = model.predict_proba(X)
        result += as_list(proba)
    return result


def assert_same_model(restored, model, X):
    for mine, theirs in zip(outputs(restored, X), outputs(model, X)):
        np.testing.assert_array_equal(mine, theirs)
    np.testing.assert_array_equal(restored.feature_importances_, model.feature_importances_)
    assert restored.feature_groups_ == model.feature_groups_
    assert restored.engine_.tree_export() == model.engine_.tree_export()


# ----- reading the tree ----------------------------------------------------------------------------------------------

def test_paths_depth_and_leaves_agree_with_the_export(fitted):
    model, X = fitted
    nodes = model.engine_.tree_export()["nodes"]
    path = model.decision_path(X).toarray()
    leaves = model.apply(X)
    assert path.shape == (len(X), len(nodes))
    assert model.get_n_leaves() == sum(node["is_leaf"] for node in nodes)
    assert model.get_depth() == max(node["depth"] for node in nodes)
    for sample in range(0, len(X), 7):
        visited = np.flatnonzero(path[sample])
        assert visited[0] == 0 and nodes[leaves[sample]]["is_leaf"] and visited[-1] == max(visited)
        # Each node on the path is a child of the one before it; the path ends at the leaf apply reports.
        ordered = sorted(visited, key=lambda node: nodes[node]["depth"])
        assert all(child in nodes[parent]["children"] for parent, child in zip(ordered, ordered[1:]))
        assert ordered[-1] == leaves[sample]


def test_verbose_reports_progress(capsys):
    frame, score = frame_data()
    QuorvexTreeRegressor(verbose=1, random_state=0).fit(frame, score)
    assert "leaves" in capsys.readouterr().out


# ----- pickle, joblib, copies ----------------------------------------------------------------------------------------

def test_pickle_joblib_and_copies_keep_the_tree(fitted, tmp_path):
    model, X = fitted
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert_same_model(pickle.loads(pickle.dumps(model, protocol=protocol)), model, X)
    assert_same_model(copy.deepcopy(model), model, X)
    assert_same_model(copy.copy(model), model, X)
    joblib.dump(model, tmp_path / "model.joblib")
    assert_same_model(joblib.load(tmp_path / "model.joblib"), model, X)


def test_unfitted_estimators_pickle():
    for model in (QuorvexTreeClassifier(max_depth=2), QuorvexTreeRegressor(num_partitions=4)):
        assert pickle.loads(pickle.dumps(model)).get_params() == model.get_params()


# ----- the JSON file -------------------------------------------------------------------------------------------------

def test_json_round_trip_restores_parameters_and_tree(fitted, tmp_path):
    model, X = fitted
    path = tmp_path / "model.json"
    model.save_model(path)
    restored = type(model)()
    assert restored.load_model(path) is restored
    assert_same_model(restored, model, X)
    params = model.get_params()
    if not isinstance(params["random_state"], int):
        params["random_state"] = None  # a generator object is not saved
    assert restored.get_params() == params
    assert getattr(restored, "feature_names_in_", None) is None or (
        list(restored.feature_names_in_) == list(model.feature_names_in_))
    assert restored.n_features_in_ == model.n_features_in_ and restored.n_outputs_ == model.n_outputs_


def test_json_file_is_strict_and_versioned(tmp_path):
    frame, score = frame_data()
    path = tmp_path / "model.json"
    GrownClassifier(random_state=0).fit(frame, score > 1.0).save_model(path)  # grown: it has thresholds to write
    text = path.read_text()

    def refuse(token):
        raise AssertionError(f"non-standard JSON token {token}")

    document = json.loads(text, parse_constant=refuse)
    assert document["format_version"] == 1 and document["estimator"] == "QuorvexTreeClassifier"
    assert document["feature_names_in"] == ["size", "colour", "flag", "other"]
    assert document["feature_groups"][1]["categories"] == ["black", "blue", "green", "red"]
    assert document["params"]["inner_max_leaf_nodes"] == QuorvexTreeClassifier().inner_max_leaf_nodes
    assert '"inf"' in text  # thresholds end at +inf, written as a string


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.update(format_version=99), "newer than the 1 this version of quorvex_trees reads"),
    (lambda d: d.update(estimator="QuorvexTreeRegressor"),
     "the file holds a QuorvexTreeRegressor, not a QuorvexTreeClassifier"),
    (lambda d: d.pop("format"), "is not a quorvex_trees model file"),
    (lambda d: d.pop("engine"), "the file lacks the entry 'engine'"),
    (lambda d: d["feature_groups"][1]["categories"].pop(), "feature group 1 must use engine columns 1 to 3"),
    (lambda d: d["feature_groups"].pop(), "one group per input column"),
    (lambda d: d.update(n_features_in=3, feature_groups=d["feature_groups"][:3]), "but the tree reads 4 features"),
    (lambda d: d["classes"][0].update(dtype="<U1", values=["a", "b", "c"]),
     r"the classes \(\[3\] per output\) do not match"),
])
def test_load_refuses_files_it_cannot_trust(tmp_path, edit, message):
    frame, score = frame_data()
    path = tmp_path / "model.json"
    QuorvexTreeClassifier(random_state=0).fit(frame, score > 1.0).save_model(path)
    document = json.loads(path.read_text())
    edit(document)
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError, match=message):
        QuorvexTreeClassifier().load_model(path)


def test_load_refuses_non_standard_json(tmp_path):
    path = tmp_path / "model.json"
    path.write_text('{"format": "quorvex_trees.model", "format_version": 1, "x": NaN}')
    with pytest.raises(ValueError, match="not strict JSON"):
        QuorvexTreeClassifier().load_model(path)
