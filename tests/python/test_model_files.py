"""Model files that cannot load wrong, crash or lose the old file: saves replace the file atomically (a save killed
at any moment leaves the old or the new model), tampered or damaged files are refused with a ValueError naming the
file and the entry before the estimator changes, and copying or serialising the engine never aborts."""
import copy
import json
import os
import pathlib
import signal
import sys
import time

import numpy as np
import pandas as pd
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor
from conftest import run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]


def training_data(n=200, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"size": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
                          "colour": rng.choice(["red", "green", "blue"], n), "other": rng.random(n)})
    score = frame["size"].fillna(0.5) + frame["colour"].isin(["red"]) + 0.1 * rng.random(n)
    return frame, score.to_numpy()


FRAME, SCORE = training_data()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A saved classifier (three classes, a categorical column), one-class classifier and regressor."""
    folder = tmp_path_factory.mktemp("models")
    labels = np.digitize(SCORE, [0.8, 1.2])
    models = {
        "classifier": QuorvexTreeClassifier(random_state=0, num_partitions=3, max_depth=3).fit(FRAME, labels),
        "one-class": QuorvexTreeClassifier(random_state=0, max_depth=2).fit(FRAME, np.full(len(FRAME), "only")),
        "regressor": QuorvexTreeRegressor(random_state=0, max_depth=3).fit(FRAME, SCORE),
    }
    for name, model in models.items():
        model.save_model(folder / f"{name}.json")
    return {name: json.loads((folder / f"{name}.json").read_text()) for name in models}


def model_entry(document, key):
    return document["engine"]["model"][key]["__ndarray__"]


def set_entry(key, index, value):
    return lambda d: model_entry(d, key)["data"].__setitem__(index, value)


def first_leaf(document):
    return model_entry(document, "node_is_leaf")["data"].index(1)


# ----- saving --------------------------------------------------------------------------------------------------------

def test_a_save_killed_at_any_moment_leaves_the_old_or_the_new_model(tmp_path):
    """A child saves two different models in turn, over and over; killed at random moments, it leaves a file that
    loads as one of them every time."""
    small = QuorvexTreeRegressor(random_state=0, max_depth=1).fit(FRAME, SCORE)
    large = QuorvexTreeRegressor(random_state=0, num_partitions=4, inner_max_leaf_nodes=8,
                                 inner_min_samples_leaf=1, min_samples_leaf=1).fit(FRAME, SCORE)
    expected = [small.predict(FRAME), large.predict(FRAME)]
    assert not np.array_equal(*expected)
    path = tmp_path / "model.json"
    small.save_model(path)
    rng = np.random.default_rng(0)
    for _ in range(20):
        pid = os.fork()
        if pid == 0:  # the child: save until killed
            try:
                while True:
                    large.save_model(path)
                    small.save_model(path)
            finally:
                os._exit(1)
        time.sleep(rng.uniform(0.005, 0.08))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        predicted = QuorvexTreeRegressor().load_model(path).predict(FRAME)
        assert any(np.array_equal(predicted, e) for e in expected)


def test_a_save_that_fails_while_writing_keeps_the_old_file(tmp_path, monkeypatch):
    from quorvex_trees import _io

    path = tmp_path / "model.json"
    path.write_text("old")
    model = QuorvexTreeRegressor(random_state=0, max_depth=1).fit(FRAME, SCORE)
    # Text that UTF-8 cannot encode fails in the middle of the write, as a full disk would.
    monkeypatch.setattr(_io.json, "dumps", lambda *args, **kwargs: '{"x": "' + "a" * 10000 + '\ud800"}')
    with pytest.raises(UnicodeEncodeError):
        model.save_model(path)
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["model.json"]


# ----- strict loading ------------------------------------------------------------------------------------------------

def groups_of(document, i):
    return document["feature_groups"][i]


REFUSED = [
    # Leaf statistics that would predict probabilities outside [0, 1], NaN or infinite values.
    ("classifier", lambda d: set_entry("class_counts", 3 * first_leaf(d), -5.0)(d),
     r"engine: model\['class_counts'\]: entry \d+ is -5.0; it must be finite and non-negative"),
    ("classifier", lambda d: set_entry("class_counts", 3 * first_leaf(d) + 1, "inf")(d), "entry \\d+ is inf"),
    ("classifier", lambda d: set_entry("class_counts", 0, "nan")(d), "'class_counts'\\]: entry 0 is nan"),
    ("regressor", set_entry("predictions", 4, "nan"), r"model\['predictions'\]: entry 4 is nan"),
    ("regressor", set_entry("predictions", 4, "-inf"), r"model\['predictions'\]: entry 4 is -inf"),
    ("regressor", set_entry("predictions", 4, 1e308), "entry 4 is 1e\\+308; it must be finite within single"),
    # Dtypes that would allocate gigabytes or hold no numbers.
    ("classifier", lambda d: model_entry(d, "node_depth").update(dtype="S2147483647"),
     r"engine\['model'\]\['node_depth'\]: dtype 'S2147483647' is not allowed here"),
    ("classifier", lambda d: model_entry(d, "node_depth").update(dtype="|O"), "dtype '|O' is not allowed here"),
    ("classifier", lambda d: model_entry(d, "node_depth").update(dtype="(100000000,)f8"), "is not allowed here"),
    ("classifier", lambda d: d["classes"][0].update(dtype="<U100000000"), r"classes\[0\]: label 0 is 0, not a value"),
    ("one-class", lambda d: d["classes"][0].update(dtype="<U100000000"), "is too wide for 1 labels"),
    ("classifier", lambda d: model_entry(d, "node_depth").update(shape=[10**12]),
     "shape \\[1000000000000\\] does not hold the \\d+ entries of data"),
    ("classifier", lambda d: model_entry(d, "node_depth")["data"].__setitem__(1, 2**63),
     "entry 1 .* is beyond the range of dtype"),
    # Tree structure.
    ("classifier", set_entry("node_depth", 1, 2), r"model\['node_depth'\]: node 1 is not one deeper than its parent"),
    ("classifier", set_entry("node_depth", 0, 1), "the root must have depth 0"),
    ("classifier", set_entry("node_bin_to_partition", 0, 3), "node 0 maps a bin past its partitions"),
    ("regressor", lambda d: d["engine"].update(model=None), "engine: the file holds no fitted tree"),
    ("regressor", lambda d: d["engine"]["settings"].update(num_partitions=2**40),
     r"settings\['num_partitions'\]: 1099511627776 is out of range"),
    ("regressor", lambda d: d["engine"]["settings"].update(max_features=2**64 - 1),
     r"settings\['max_features'\]: 18446744073709551615 is out of range"),
    # Feature groups: integer column indices in order, distinct categories, the tree's own columns.
    ("regressor", lambda d: groups_of(d, 0).update(columns=[0.0]), "feature group 0 must use engine columns 0 to 0"),
    ("regressor", lambda d: groups_of(d, 1).update(columns=[True, 2, 3]),
     "feature group 1 must use engine columns 1 to 3"),
    ("regressor", lambda d: groups_of(d, 1)["categories"].__setitem__(0, "green"), "lists a category twice"),
    ("regressor", lambda d: groups_of(d, 1)["categories"].__setitem__(0, ["red"]), "needs its list of categories"),
    ("regressor", lambda d: groups_of(d, 1).update(kind="continuous", columns=[1], categories=None),
     "feature group 1 has an unknown entry 'categories'"),
    ("regressor", lambda d: (d["feature_groups"].append({"name": "extra", "kind": "continuous", "columns": [5]}),
                             d.update(n_features_in=4)), "n_features_in is 4 but the tree reads 3 features"),
    ("regressor", lambda d: model_entry(d, "feature_columns")["data"].__setitem__(4, 7),
     r"engine: model\['feature_columns'\] does not match the feature groups"),
    # Outputs and classes consistent with the tree, for both estimators.
    ("regressor", lambda d: d.update(n_outputs=2), "n_outputs is 2 but the tree has 1 outputs"),
    ("classifier", lambda d: d["classes"].append(d["classes"][0]), r"classes must hold one entry per output"),
    ("classifier", lambda d: d["classes"][0]["values"].pop(), r"the classes \(\[2\] per output\) do not match"),
    ("classifier", lambda d: d["classes"][0]["values"].__setitem__(1, 0), "the labels are not distinct"),
    ("one-class", lambda d: set_entry("class_counts", 1, 3.0)(d), "the output has one class but the tree counts"),
    # Parameters checked as fit checks them.
    ("classifier", lambda d: d["params"].update(max_depth="deep"), "params: max_depth of QuorvexTreeClassifier"),
    ("classifier", lambda d: d["params"].update(colour=1), "params: QuorvexTreeClassifier has no parameter 'colour'"),
    ("regressor", lambda d: d["params"].update(monotonic_cst=[[1], 0]),
     "params: monotonic_cst must be null or a list of -1, 0 and 1"),
    ("classifier", lambda d: d["params"].update(class_weight={"labels": [0, 1], "weights": [1.0]}),
     "class_weight: needs as many weights as distinct labels"),
    # Format versions: any newer one, not only a far future one.
    ("regressor", lambda d: d.update(format_version=2), "format_version 2, newer than the 1"),
    ("regressor", lambda d: d.update(format_version=0), "no valid format_version"),
    ("regressor", lambda d: d.update(n_features_in="3"), "n_features_in must be an int"),
]


@pytest.mark.parametrize("name, edit, message", REFUSED)
def test_tampered_files_are_refused_naming_the_file_and_the_entry_and_change_nothing(files, tmp_path, name, edit,
                                                                                     message):
    document = copy.deepcopy(files[name])
    edit(document)
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(document))
    cls = QuorvexTreeRegressor if name == "regressor" else QuorvexTreeClassifier
    model = cls(max_depth=1).fit(FRAME, SCORE if name == "regressor" else SCORE > 1)
    before = (model.get_params(), model.predict(FRAME), dict(model.__dict__))
    with pytest.raises(ValueError, match=message) as info:
        model.load_model(path)
    assert str(info.value).startswith(f"load_model: {str(path)!r}: ")
    assert model.get_params() == before[0] and np.array_equal(model.predict(FRAME), before[1])
    assert model.__dict__.keys() == before[2].keys() and all(model.__dict__[k] is v for k, v in before[2].items())


@pytest.mark.parametrize("text, message", [
    ("[" * 100000 + "]" * 100000, "nested too deeply"),
    ('{"format": "quorvex_trees.model", "format_version": 1, "n_features_in": ' + "9" * 30 + "}",
     "the integer 9{24}... is beyond 64-bit range"),
    ('{"format": "quorvex_trees.model", "format_version": 1, "n_features_in": 36893488147419103232}',
     "the integer 36893488147419103232 is beyond 64-bit range"),
    ('{"format": "quorvex_trees.model", "format_version": 1, "x": 1e999}', "the number 1e999 is beyond double"),
    (b'{"format": "quorvex_trees.model", "x": "\xff"}', "the file is not UTF-8 text \\(byte 0xff at offset 40\\)"),
    ('{"format": "quorvex_trees.model", "format_version": 1', "is not a JSON model file"),
], ids=["deep nesting", "long integer", "integer beyond 64 bits", "number beyond double", "not UTF-8", "cut short"])
def test_damaged_files_are_value_errors_naming_the_file(tmp_path, text, message):
    path = tmp_path / "damaged.json"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    with pytest.raises(ValueError, match=message) as info:
        QuorvexTreeClassifier().load_model(path)
    assert str(info.value).startswith(f"load_model: {str(path)!r}: ")


def test_deep_nesting_inside_the_engine_state_is_refused(files, tmp_path):
    document = copy.deepcopy(files["regressor"])
    document["engine"]["model"]["discretizers"][0]["extra"] = "__DEEP__"
    path = tmp_path / "deep.json"
    path.write_text(json.dumps(document).replace('"__DEEP__"', "[" * 500 + "]" * 500))
    with pytest.raises(ValueError, match=r"engine\['model'\]\['discretizers'\]\[0\]\['extra'\](\[0\])+: nested more"):
        QuorvexTreeRegressor().load_model(path)


def test_a_seeded_fuzz_of_files_and_states_under_a_memory_limit_only_refuses_or_works():
    result = run_python(ROOT / "tools" / "fuzz_model_files.py", "--edits", 300, "--seed", 3, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "file  ValueError" in result.stdout and "loaded" in result.stdout


# ----- copying and serialising the engine ----------------------------------------------------------------------------

SETUP = """
import copy, pickle, sys
import numpy as np
from quorvex_trees import QuorvexTreeClassifier
X = np.random.default_rng(0).random((60, 2))
model = QuorvexTreeClassifier(random_state=0).fit(X, X[:, 0] > 0.5)
engine = model.engine_
"""

COPY_SCRIPT = SETUP + """
rebuild, arguments, state = engine.__reduce__()
restored = rebuild(*arguments)
restored.__setstate__(state)
assert np.array_equal(restored.predict(X), engine.predict(X))
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    engine.__reduce_ex__(protocol)
    assert np.array_equal(pickle.loads(pickle.dumps(engine, protocol)).predict(X), engine.predict(X))
assert np.array_equal(copy.copy(engine).predict(X), engine.predict(X))
assert np.array_equal(copy.deepcopy(model).predict(X), model.predict(X))
"""

SKOPS_SCRIPT = SETUP + """
import skops.io
for item in (engine, model):
    data = skops.io.dumps(item)
    restored = skops.io.loads(data, trusted=skops.io.get_untrusted_types(data=data))
    assert np.array_equal(restored.predict(X), item.predict(X))
"""


def test_reducing_pickling_and_copying_the_engine_round_trip_without_aborting():
    result = run_python("-c", COPY_SCRIPT)
    assert result.returncode == 0, result.stderr


def test_skops_round_trips_the_engine_and_the_estimator():
    pytest.importorskip("skops")
    result = run_python("-c", SKOPS_SCRIPT)
    assert result.returncode == 0, result.stderr


def test_a_save_through_a_symbolic_link_writes_the_linked_file(tmp_path):
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "model.json").write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(tmp_path / "store" / "model.json")
    model = QuorvexTreeRegressor(random_state=0, max_depth=1).fit(FRAME, SCORE)
    model.save_model(link)
    assert link.is_symlink()
    np.testing.assert_array_equal(QuorvexTreeRegressor().load_model(tmp_path / "store" / "model.json").predict(FRAME),
                                  model.predict(FRAME))
