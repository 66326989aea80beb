"""Pickling, copying and restoring the engine's estimators: every protocol, copy and deepcopy keep the model
bit for bit (continuous, categorical and pair nodes, one and several outputs, all four criteria) and a refit
grows the same tree; the state is plain data that survives a JSON round trip; edited states are refused with
ValueError or TypeError naming what is wrong, over thousands of seeded random edits."""
import copy
import json
import pickle

import numpy as np
import pytest

from quorvex_trees import _engine
from conftest import as_list, raises_exactly

FEATURES = [
    {"type": "continuous", "indices": [0]},
    {"type": "continuous", "indices": [1]},
    {"type": "continuous", "indices": [2]},
    {"type": "categorical", "indices": [3, 4, 5, 6]},
]


def make_data(n, seed):
    """Columns 0-2 continuous with a few NaN, 3-6 one-hot (some rows in no category). The first target is an
    interaction of columns 0 and 1 (pair nodes) plus a category effect; the second follows column 2."""
    rng = np.random.default_rng(seed)
    X = np.zeros((n, 7), dtype=np.float32)
    X[:, :3] = rng.random((n, 3))
    X[:, :3][rng.random((n, 3)) < 0.05] = np.nan
    category = rng.integers(0, 5, n)
    for c in range(4):
        X[category == c, 3 + c] = 1.0
    interaction = (X[:, 0] > 0.5) != (X[:, 1] > 0.5)
    hot = X[:, 5] == 1.0
    labels = np.stack([interaction.astype(np.uint32) + hot, (np.nan_to_num(X[:, 2]) > 0.3).astype(np.uint32)], 1)
    noisy = rng.random(n) < 0.1
    labels[noisy, 0] = rng.integers(0, 3, noisy.sum())
    targets = np.stack([2.0 * interaction + 1.5 * hot + 0.3 * rng.random(n), 4.0 * np.nan_to_num(X[:, 2])], 1)
    return X, labels, targets.astype(np.float32)


X_TRAIN, LABELS, TARGETS = make_data(160, 11)
X_PROBE = make_data(200, 5)[0]

COMMON = dict(num_partitions=3, outer_max_depth=4, outer_min_leaf_size=3, inner_min_gain_split=0.0,
              inner_max_leaf_nodes=6, random_state=7)
SETUPS = {
    "gini, pairs": dict(criterion="gini", num_classes=[3], pairwise_candidates=2),
    "entropy, two outputs, sqrt": dict(criterion="entropy", num_classes=[3, 2], max_features="sqrt"),
    "gini, two outputs, pairs, weighted gain": dict(criterion="gini", num_classes=[3, 2], pairwise_candidates=3,
                                                    leaf_priority="weighted_gain", outer_max_leaf_nodes=9),
    "squared error, pairs": dict(criterion="squared_error", pairwise_candidates=2),
    "squared error, two outputs": dict(criterion="squared_error", max_features=0.75),
    "absolute error, two outputs, pairs": dict(criterion="absolute_error", pairwise_candidates=2),
    "absolute error, refined": dict(criterion="absolute_error", mae_refine=True, mae_backend="bst"),
    "gini, node-relative limits": dict(criterion="gini", num_classes=[3], inner_min_bin_fraction=0.1,
                                       inner_small_node_fraction=0.3, sandwich_penalty=0.05),
    "squared error, node-relative limits": dict(criterion="squared_error", inner_min_bin_fraction=0.1,
                                                inner_small_node_fraction=0.3, sandwich_penalty=0.05),
}
# Saved only when not 0, so that fits without them keep the state they had before them.
NODE_RELATIVE = ("inner_min_bin_fraction", "inner_small_node_fraction", "sandwich_penalty")


def build(name):
    setup = dict(SETUPS[name])
    two_outputs = len(setup.get("num_classes", [])) == 2 or name.startswith("squared error, two") or \
        name.startswith("absolute error, two")
    if "num_classes" in setup:
        y = LABELS if two_outputs else LABELS[:, 0]
        return _engine.Classifier(**COMMON, **setup), y
    y = TARGETS if two_outputs else TARGETS[:, 0]
    return _engine.Regressor(**COMMON, **setup), y


def fitted(name):
    model, y = build(name)
    model.fit(X_TRAIN, y, features=FEATURES)
    return model, y


def bits(array):
    return np.ascontiguousarray(array).view(np.uint8)


def assert_same_model(a, b):
    """Same export, properties and parameters; bit-identical predictions, probabilities and leaves."""
    assert a.tree_export() == b.tree_export() or json.dumps(a.tree_export()) == json.dumps(b.tree_export())
    assert a.get_params() == b.get_params()
    for name in ("num_leaves", "num_nodes", "n_outputs", "is_fitted", "has_pair_nodes"):
        assert getattr(a, name) == getattr(b, name), name
    np.testing.assert_array_equal(bits(a.feature_importance), bits(b.feature_importance))
    np.testing.assert_array_equal(bits(a.predict(X_PROBE)), bits(b.predict(X_PROBE)))
    np.testing.assert_array_equal(a.apply(X_PROBE), b.apply(X_PROBE))
    if isinstance(a, _engine.Classifier):
        assert a.classes_per_output == b.classes_per_output
        pa, pb = a.predict_proba(X_PROBE), b.predict_proba(X_PROBE)
        for x, y in zip(as_list(pa), as_list(pb)):
            np.testing.assert_array_equal(bits(x), bits(y))
    else:
        assert a.leaf_num_samples == b.leaf_num_samples
        assert json.dumps(a.leaf_regression_stats) == json.dumps(b.leaf_regression_stats)


def copies(model):
    """Every way of copying: each pickle protocol, copy.copy and copy.deepcopy."""
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        yield f"protocol {protocol}", pickle.loads(pickle.dumps(model, protocol=protocol))
    yield "copy", copy.copy(model)
    yield "deepcopy", copy.deepcopy(model)


def routing_kinds(model):
    kinds = set()
    for node in model.tree_export()["nodes"]:
        if node["is_leaf"]:
            continue
        kinds.add("pair" if node.get("routing_kind") == "pair" else
                  "categorical" if node["is_categorical"] else "continuous")
    return kinds


def test_the_fits_route_with_every_kind_of_node():
    for task in ("gini", "squared error", "absolute error"):
        kinds = set()
        for name in SETUPS:
            if name.startswith(task):
                kinds |= routing_kinds(fitted(name)[0])
        assert kinds == {"continuous", "categorical", "pair"}, task


@pytest.mark.parametrize("name", list(SETUPS))
def test_every_copy_keeps_the_model_bit_for_bit_and_refits_the_same_tree(name):
    model, y = fitted(name)
    for how, restored in copies(model):
        assert type(restored) is type(model), how
        assert_same_model(model, restored)
    restored.fit(X_TRAIN, y, features=FEATURES)
    assert_same_model(model, restored)


@pytest.mark.parametrize("name", ["gini, pairs", "absolute error, refined"])
def test_unfitted_estimators_copy_their_settings(name):
    model, y = build(name)
    for how, restored in copies(model):
        assert not restored.is_fitted, how
        assert restored.get_params() == model.get_params(), how
    restored.fit(X_TRAIN, y, features=FEATURES)
    model.fit(X_TRAIN, y, features=FEATURES)
    assert_same_model(model, restored)


def to_lists(value):
    """What a JSON writer keeps of the state: arrays as lists."""
    if isinstance(value, dict):
        return {key: to_lists(entry) for key, entry in value.items()}
    if isinstance(value, (list, np.ndarray)):
        return [to_lists(entry) for entry in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def assert_plain(value, path="state"):
    if isinstance(value, dict):
        for key, entry in value.items():
            assert isinstance(key, str), path
            assert_plain(entry, f"{path}[{key!r}]")
    elif isinstance(value, list):
        for i, entry in enumerate(value):
            assert_plain(entry, f"{path}[{i}]")
    elif isinstance(value, np.ndarray):
        assert value.dtype in (np.int64, np.float64) and value.ndim == 1, path
    else:
        assert value is None or type(value) in (int, float, str, bool), path


@pytest.mark.parametrize("name", ["gini, two outputs, pairs, weighted gain", "absolute error, two outputs, pairs",
                                  "squared error, node-relative limits"])
def test_the_state_is_plain_data_that_survives_json(name):
    model, _ = fitted(name)
    state = model.__getstate__()
    assert list(state) == ["format_version", "settings", "model"]
    assert state["format_version"] == 1
    # n_jobs says how a model is fitted, not what it is: the state leaves it out.
    # n_jobs is never saved, max_bins only when set, leaf_smoothing only when positive, the growth options only when
    # on and the split requirements only when one requires something: fits without them keep the state they had.
    requirements = ("min_samples_split", "min_weight_fraction_leaf", "min_impurity_decrease")
    assert state["settings"] == {key: value for key, value in model.get_params().items()
                                 if key != "n_jobs" and (key != "max_bins" or value is not None)
                                 and (key != "leaf_smoothing" or value > 0)
                                 and (key not in NODE_RELATIVE or value != 0.0)
                                 and (key not in ("missing_value_split", "zero_gain_splits") or value)
                                 and (key not in requirements or value)}
    assert_plain(state)
    text = json.dumps(to_lists(state))
    restored = type(model).__new__(type(model))
    restored.__setstate__(json.loads(text))
    assert_same_model(model, restored)


def test_settings_given_as_numpy_numbers_are_stored_as_python_numbers():
    model = _engine.Classifier(num_classes=np.array([3, 2]), max_features=np.int64(2))
    state = model.__getstate__()
    assert state["settings"]["num_classes"] == [3, 2] and type(state["settings"]["num_classes"][0]) is int
    assert type(state["settings"]["max_features"]) is int
    assert_plain(state)


def restore(cls, state):
    restored = cls.__new__(cls)
    restored.__setstate__(state)
    return restored


@pytest.fixture(scope="module")
def classifier_state():
    return fitted("gini, two outputs, pairs, weighted gain")[0].__getstate__()


def edited(state, edit):
    state = copy.deepcopy(state)
    edit(state)
    return state


@pytest.mark.parametrize("edit, error, message", [
    (lambda s: s.update(format_version=2), ValueError,
     "format_version 2 is newer than this build can read (it reads up to 1)"),
    (lambda s: s.update(format_version="1"), TypeError, "state['format_version']: expected an int, got str"),
    (lambda s: s.pop("model"), ValueError, "state: missing 'model'"),
    (lambda s: s.update(extra=1), ValueError, "state: unknown 'extra'"),
    (lambda s: s.update(settings=[]), TypeError, "state['settings']: expected a dict, got list"),
    (lambda s: s["settings"].pop("criterion"), ValueError, "settings: missing 'criterion'"),
    (lambda s: s["settings"].update(num_partitions="3"), TypeError,
     "settings['num_partitions']: expected an int, got str"),
    (lambda s: s["settings"].update(criterion="mse"), ValueError,
     "criterion must be 'gini', 'entropy', or 'log_loss'; got 'mse'"),
    (lambda s: s["settings"].update(criterion="entropy"), ValueError,
     "model['criterion']: does not match the estimator's criterion"),
    (lambda s: s["settings"].update(num_partitions=2), ValueError,
     "model['node_num_partitions']: node 0 needs 2 .. 2 partitions"),
    (lambda s: s["model"].pop("node_depth"), ValueError, "model: missing 'node_depth'"),
    (lambda s: s["model"].update(colour=1), ValueError, "model: unknown 'colour'"),
    (lambda s: s["model"].update(node_depth={}), TypeError,
     "model['node_depth']: expected a number, a str, an array or a list, got dict"),
    (lambda s: s["model"].update(node_depth=np.array(["a"])), TypeError,
     "model['node_depth']: expected an array of numbers, got dtype <U1"),
    (lambda s: s["model"].update(node_depth=[[0]]), ValueError,
     "model['node_depth']: expected a one-dimensional array"),
    (lambda s: s["model"]["node_children"].__setitem__(0, 0), ValueError,
     "model['node_children']: node 0 has a child that does not come after it"),
    (lambda s: s["model"]["discretizers"][0].update(kind="spline"), ValueError,
     "model['discretizers'][0]['kind']: unknown discretizer kind 'spline'"),
])
def test_edited_states_fail_naming_what_is_wrong(classifier_state, edit, error, message):
    with raises_exactly(error, message):
        restore(_engine.Classifier, edited(classifier_state, edit))


def nested_records(depth):
    record = {"kind": "univariate"}
    for _ in range(depth):
        record = {"inner": [record]}
    return record


@pytest.mark.parametrize("setup, edit, error, message", [
    # Statistics no fit writes: probabilities outside [0, 1] or NaN, NaN or infinite predictions.
    ("gini, pairs", lambda s: s["model"]["class_counts"].__setitem__(-1, -0.5), ValueError,
     "model['class_counts']: entry {last} is -0.5; it must be finite and non-negative within single precision range"),
    ("gini, pairs", lambda s: s["model"].update(class_counts=[-1] + [1] * (len(s["model"]["class_counts"]) - 1)),
     ValueError, "model['class_counts']: entry 0 is -1; it must be non-negative"),
    ("gini, pairs", lambda s: s["model"]["bin_class_counts"].__setitem__(0, np.inf), ValueError,
     "model['bin_class_counts']: entry 0 is inf; it must be finite and non-negative within single precision range"),
    ("gini, pairs", lambda s: s["model"]["class_counts"].__setitem__(0, 1e39), ValueError,
     "model['class_counts']: entry 0 is 1e+39; it must be finite and non-negative within single precision range"),
    ("squared error, pairs", lambda s: s["model"]["predictions"].__setitem__(0, np.nan), ValueError,
     "model['predictions']: entry 0 is nan; it must be finite within single precision range"),
    ("squared error, pairs", lambda s: s["model"]["predictions"].__setitem__(0, -1e300), ValueError,
     "model['predictions']: entry 0 is -1e+300; it must be finite within single precision range"),
    ("squared error, pairs", lambda s: s["model"]["bin_weights"].__setitem__(0, -1.0), ValueError,
     "model['bin_weights']: entry 0 is -1.0; it must be finite and non-negative within single precision range"),
    ("squared error, pairs", lambda s: s["model"]["feature_importances"].__setitem__(0, np.nan), ValueError,
     "model['feature_importances']: entry 0 is nan; it must be finite and non-negative"),
    # The largest column index would wrap the input width prediction checks, and predict would read past X.
    ("squared error, pairs", lambda s: s["model"]["feature_columns"].__setitem__(0, 2**32 - 1), ValueError,
     "model['feature_columns']: entry 0 (4294967295) is outside 0 .. 4294967294"),
    # Settings beyond the C++ types: a ValueError naming the setting, not pybind11's cast error.
    ("gini, pairs", lambda s: s["settings"].update(max_features=2**64), ValueError,
     "settings['max_features']: 18446744073709551616 is out of range for this setting"),
    ("gini, pairs", lambda s: s["settings"].update(num_classes=[2**40]), ValueError,
     "settings['num_classes']: 1099511627776 is out of range for this setting"),
    ("gini, pairs", lambda s: s["settings"].update(num_classes=[3.0]), TypeError,
     "settings['num_classes']: expected an int, got float"),
    ("squared error, pairs", lambda s: s["settings"].update(outer_max_depth=2**33), ValueError,
     "settings['outer_max_depth']: 8589934592 is out of range for this setting"),
    # Records nested deeper than any model's are refused before their conversion can exhaust the stack.
    ("squared error, pairs", lambda s: s["model"]["discretizers"].__setitem__(0, nested_records(100000)), ValueError,
     "model['discretizers'][0]" + "['inner'][0]" * 16 + ": records nested more than 16 levels deep"),
])
def test_states_no_fit_writes_are_refused_naming_the_entry(setup, edit, error, message):
    model = fitted(setup)[0]
    state = model.__getstate__()
    edit(state)
    with raises_exactly(error, message.format(last=len(state["model"].get("class_counts", [])) - 1)):
        restore(type(model), state)


def test_a_classifier_state_does_not_restore_a_regressor(classifier_state):
    with raises_exactly(ValueError, "settings: unknown 'num_classes'"):
        restore(_engine.Regressor, classifier_state)


# ---------------------------------------------------------------- random edits


class Editor:
    """Random edits of a state: dropped keys; arrays shortened, lengthened, emptied, swapped, or given boundary
    entries (negative, the length, past 32 bits, NaN, infinities); values replaced by other types."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def odd_value(self):
        return self.pick([None, "x", 1.5, -1, True, {}, [], ["a"], [[1, 2]], np.array([1.5]), 2 ** 70,
                          np.array(["a"]), np.zeros(2, dtype=np.complex128)])

    def edit_array(self, array):
        values = np.asarray(array)
        if values.ndim != 1 or values.dtype.kind not in "biuf":
            return self.odd_value()
        n = len(values)
        choice = int(self.rng.integers(7))
        if choice == 0 and n:
            return values[:-1]
        if choice == 1:
            return np.append(values, self.pick([0, n, -1]))
        if choice == 2 and n >= 2:
            values = values.copy()
            i, j = self.rng.integers(n, size=2)
            values[[i, j]] = values[[j, i]]
            return values
        if choice == 3:
            return values[:0]
        if choice == 4:
            return values.tolist()
        if n:
            values = values.astype(np.float64) if values.dtype.kind == "f" else values.copy()
            i = int(self.rng.integers(n))
            if values.dtype.kind == "f":
                values[i] = self.pick([np.nan, np.inf, -np.inf, -1.0, 0.5, 1e300, values[i] + 1])
            else:
                values[i] = self.pick([-1, 0, 1, n - 1, n, n + 1, 2 ** 32 - 1, 2 ** 32, int(values[i]) + 1])
            return values
        return values

    def edit_dict(self, entries):
        if not entries:
            return
        key = self.pick(list(entries))
        value = entries[key]
        roll = int(self.rng.integers(10))
        if roll == 0:
            del entries[key]
        elif roll == 1:
            entries[key] = self.odd_value()
        elif isinstance(value, dict):
            self.edit_dict(value)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            choice = int(self.rng.integers(4))
            if choice == 0:
                value.pop()
            elif choice == 1:
                value.append(copy.deepcopy(self.pick(value)))
            else:
                self.edit_dict(self.pick(value))
        elif isinstance(value, (np.ndarray, list)):
            entries[key] = self.edit_array(value)
        elif isinstance(value, bool) or value is None:
            entries[key] = self.odd_value()
        elif isinstance(value, (int, float)):
            entries[key] = self.pick([-1, 0, 1, 2, 4, 2 ** 32, 2 ** 64, 0.5, float("nan"), "1"])
        elif isinstance(value, str):
            entries[key] = self.pick(["univariate", "categorical", "pair", "gini", "", "weighted_gain"])

    def edit(self, state):
        # Most edits go to the model, a third of those into one discretizer description.
        roll = int(self.rng.integers(10))
        model = state.get("model")
        if roll < 2 or not isinstance(model, dict):
            self.edit_dict(state)
        elif roll < 5 and isinstance(model.get("discretizers"), list) and model["discretizers"] and \
                isinstance(model["discretizers"][0], dict):
            self.edit_dict(self.pick(model["discretizers"]))
        else:
            self.edit_dict(model)


def use(model):
    """Everything an accepted model offers must work (edited feature columns may lie past the probe's columns)."""
    if not model.is_fitted:  # the state said "model": None
        return
    try:
        model.predict(X_PROBE)
        model.apply(X_PROBE)
        if isinstance(model, _engine.Classifier):
            model.predict_proba(X_PROBE)
    except ValueError as error:
        assert str(error) == "gatherRoutingFeatureValues: routing feature index out of range for X", str(error)
    model.tree_export()
    restore(type(model), model.__getstate__())


def test_randomly_edited_states_are_refused_with_value_or_type_errors_or_work():
    small = make_data(80, 3)
    states = []
    for name in ("gini, two outputs, pairs, weighted gain", "squared error, pairs", "absolute error, two outputs, pairs"):
        model, _ = build(name)
        y = LABELS[:80] if isinstance(model, _engine.Classifier) else TARGETS[:80]
        if name == "squared error, pairs":
            y = y[:, 0]
        model.fit(small[0], y, features=FEATURES)
        states.append((type(model), model.__getstate__()))
    editor = Editor(20240611)
    outcomes = {"accepted": 0, "ValueError": 0, "TypeError": 0}
    for i in range(3000):
        cls, valid = states[i % len(states)]
        state = copy.deepcopy(valid)
        for _ in range(int(editor.rng.integers(1, 4))):
            editor.edit(state)
        try:
            model = restore(cls, state)
        except (ValueError, TypeError) as error:
            outcomes[type(error).__name__] += 1
            continue
        outcomes["accepted"] += 1
        use(model)
    assert outcomes["accepted"] > 100 and outcomes["ValueError"] > 1000 and outcomes["TypeError"] > 50, outcomes
