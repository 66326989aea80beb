"""Random edits of saved model files and of engine states, read back under a memory limit.

Each edit damages one saved model file (a JSON entry changed, dropped, retyped, given a huge or odd dtype, shape or
value, deep nesting, bytes flipped, cut or not UTF-8) or one engine state (the dict __setstate__ receives when a
pickle is read), and reads it back: load_model, or __setstate__. Reading may only refuse, with ValueError or TypeError
(an OSError cannot happen: every file exists); a model that loads must then predict, apply and save. The edits run in
a child process whose address space is limited to its size after warming up plus --memory MB, so a reading that
allocates more fails with MemoryError; the parent also reports a child that dies.

    python tools/fuzz_model_files.py                    # 10,000 edits, seed 0
    python tools/fuzz_model_files.py --edits 300 --seed 7

Prints the count of each outcome per target and exits 1 on any outcome but a refusal with ValueError or TypeError
or a model that loads and works, naming the first such edit (target, seed, index) so that it can be replayed.
"""
from __future__ import annotations

import argparse
import collections
import copy
import json
import os
import resource
import subprocess
import sys
import tempfile
import traceback

import numpy as np

ALLOWED = {"ValueError", "TypeError", "loaded"}
NASTY_DTYPES = ["S2147483647", "<U100000000", "|O", "V1000000000", "(1000000000,)f8", "<c16", "<M8[s]", "<f2",
                "<i4", "|b1", "<u8", "f", "[('a', '<f8')]", "<U1", 1, None, "not a dtype", "x" * 100]
ODD_VALUES = [None, True, -1, 0, 1, 2, 2**31, 2**63 - 1, 2**64 - 1, -(2**63), 0.5, 1e308, -1e308, "x", "inf", "nan",
              "", [], [1], [[1]], {}, {"__float__": "inf"}, {"__float__": "x"}, {"__ndarray__": {}},
              {"__ndarray__": {"dtype": "<U100000000", "shape": [1], "data": ["a"]}}, "__DEEP__"]


def build_models():
    import pandas as pd

    from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

    rng = np.random.default_rng(0)
    n = 160
    frame = pd.DataFrame({"size": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
                          "colour": rng.choice(["red", "green", "blue"], n), "other": rng.random(n)})
    score = frame["size"].fillna(0.5) + frame["colour"].isin(["red"]) + 0.1 * rng.random(n)
    labels = np.where(score > 1.0, "high", "low")
    numbers = frame[["size", "other"]].to_numpy()
    models = [
        (QuorvexTreeClassifier(random_state=0, num_partitions=3, max_depth=4), frame, labels),
        (QuorvexTreeClassifier(random_state=0, pairwise_candidates=2, max_depth=3, class_weight=[{"high": 2, "low": 1}, "balanced"]),
         numbers, np.column_stack([labels, score > 0.7])),
        (QuorvexTreeClassifier(random_state=0), frame, np.full(n, 3)),
        (QuorvexTreeRegressor(random_state=0, max_leaf_nodes=12, num_partitions=3), frame, score.to_numpy()),
        (QuorvexTreeRegressor(random_state=0, criterion="absolute_error", pairwise_candidates=2, max_depth=3),
         numbers, np.column_stack([score, -score])),
    ]
    return [(model.fit(X, y), X) for model, X, y in models]


class Editor:
    """Seeded random edits of JSON documents, engine states and raw bytes."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def odd(self):
        return copy.deepcopy(self.pick(ODD_VALUES))

    def number_edit(self, value, n):
        return self.pick([-1, 0, 1, n, n + 1, 2**32, 2**70, -(2**70), 0.5, 1e308, -1e300, 3.5e38, "nan", "inf",
                          "-inf", "x", True, None, [value], value + 1 if isinstance(value, (int, float)) else 1])

    def edit_array_spec(self, spec):
        """An encoded array {"dtype", "shape", "data"}."""
        roll = int(self.rng.integers(6))
        data = spec.get("data")
        if roll == 0:
            spec["dtype"] = self.pick(NASTY_DTYPES)
        elif roll == 1:
            spec["shape"] = self.pick([[10**12], [-1], [0], [1, 10**9], [len(data) if isinstance(data, list) else 1, 1],
                                       "3", [2.5], [True], [[1]], list(range(40))])
        elif roll == 2 and isinstance(data, list) and data:
            data.pop(int(self.rng.integers(len(data))))
        elif roll == 3 and isinstance(data, list):
            data.append(self.number_edit(0, len(data)))
        elif isinstance(data, list) and data:
            i = int(self.rng.integers(len(data)))
            data[i] = self.number_edit(data[i], len(data))
        else:
            spec[self.pick(["dtype", "shape", "data"])] = self.odd()

    def edit_ndarray(self, array):
        """An array of an engine state: an entry changed, cut, lengthened, or the array as a list or as ints."""
        n = len(array) if array.ndim == 1 else 0
        roll = int(self.rng.integers(6))
        if roll == 0 and n:
            return array[:-1]
        if roll == 1:
            return np.append(array, self.pick([0, n, -1, np.nan]))
        if roll == 2:
            return array.tolist()
        if roll == 3 and array.dtype.kind == "f" and np.isfinite(array).all():
            return array.astype(np.int64) - int(self.rng.integers(2))
        if n:
            array = array.astype(np.float64) if array.dtype.kind == "f" else array.astype(np.int64)
            i = int(self.rng.integers(n))
            if array.dtype.kind == "f":
                array[i] = self.pick([np.nan, np.inf, -np.inf, -1.0, 1e300, 3.5e38, array[i] + 1, -array[i]])
            else:
                array[i] = self.pick([-1, 0, 1, n - 1, n, n + 1, 2**32 - 1, 2**32, 2**62, int(array[i]) + 1])
        return array

    def edit(self, value, depth=0):
        """Edits a dict or list in place (one change somewhere below it)."""
        if isinstance(value, dict) and set(value) == {"__ndarray__"} and isinstance(value["__ndarray__"], dict):
            self.edit_array_spec(value["__ndarray__"])
            return
        keys = list(value) if isinstance(value, dict) else list(range(len(value)))
        if not keys:
            return
        key = self.pick(keys)
        item = value[key]
        roll = int(self.rng.integers(12))
        if roll == 0 and isinstance(value, dict):
            del value[key]
        elif roll == 1:
            value[key] = self.odd()
        elif roll == 2 and isinstance(value, list):
            value.append(copy.deepcopy(item))
        elif isinstance(item, (dict, list)) and item and depth < 12:
            self.edit(item, depth + 1)
        elif isinstance(item, np.ndarray):
            value[key] = self.edit_ndarray(item)
        elif isinstance(item, bool) or item is None:
            value[key] = self.odd()
        elif isinstance(item, (int, float)):
            value[key] = self.number_edit(item, 3)
        elif isinstance(item, str):
            value[key] = self.pick(["continuous", "categorical", "univariate", "pair", "gini", "squared_error", "",
                                    "<U100000000", "S2147483647", item + "x", "__DEEP__"])
        else:
            value[key] = self.odd()

    def edit_text(self, text):
        """Byte-level damage of a file's text."""
        raw = text.encode("utf-8")
        roll = int(self.rng.integers(5))
        at = int(self.rng.integers(len(raw)))
        if roll == 0:
            return raw[:at]
        if roll == 1:
            return raw[:at] + self.pick([b"\xff", b"\xc3", b"\x00", b"\xed\xa0\x80"]) + raw[at:]
        if roll == 2:
            return raw[:at] + raw[at + int(self.rng.integers(1, 20)):]
        if roll == 3:
            return raw[:at] + bytes([int(self.rng.integers(256))]) + raw[at + 1:]
        return raw[:at] + self.pick([b"[" * 100000, b"9" * 5000, b"1e999", b"-0", b"NaN", b'"\\ud800"']) + raw[at:]


def deepen(text, rng):
    depth = int(rng.integers(900, 200000))
    return text.replace('"__DEEP__"', "[" * depth + "]" * depth)


def use(model, X):
    """Everything a loaded model offers must work on data shaped like its training data."""
    model.predict(X)
    model.apply(X)
    model.decision_path(X)
    model.get_depth()
    model.get_n_leaves()
    model.feature_importances_
    if hasattr(model, "predict_proba"):
        model.predict_proba(X)
    with tempfile.TemporaryDirectory() as folder:
        model.save_model(os.path.join(folder, "again.json"))
        type(model)().load_model(os.path.join(folder, "again.json"))


# Refusals a model that loaded may still give: the input no longer matches names the file was edited to hold, or
# an engine state (which knows no input width) routes on a column past the probe's.
EXPECTED_USE_ERRORS = ("The feature names should match", "routing feature index out of range for X")


def described(error):
    return "".join(traceback.format_exception_only(error)).strip()[:300]


def outcome(read, check):
    """("ValueError" or "TypeError", None) for a refusal, ("loaded", None) for a model that works, else the fault."""
    try:
        loaded = read()
    except ValueError:  # FileRefused included
        return "ValueError", None
    except TypeError:
        return "TypeError", None
    except Exception as error:  # counted and reported: anything else is a fault of the reading
        return type(error).__name__, described(error)
    try:
        check(loaded)
    except Exception as error:
        if isinstance(error, ValueError) and any(text in str(error) for text in EXPECTED_USE_ERRORS):
            return "loaded", None
        return "use: " + type(error).__name__, described(error)
    return "loaded", None


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def child(args):
    """Runs the edits; prints one JSON line per edit (so that the parent knows which one a crash hit)."""
    models = build_models()
    with tempfile.TemporaryDirectory() as folder:
        texts = []
        for i, (model, _) in enumerate(models):
            path = os.path.join(folder, f"model{i}.json")
            model.save_model(path)
            with open(path, encoding="utf-8") as f:
                texts.append(f.read())
        states = [model.engine_.__getstate__() for model, _ in models]
        # Warm up every path once before the limit, so that lazy imports and caches are not counted.
        for i, (model, X) in enumerate(models):
            type(model)().load_model(os.path.join(folder, f"model{i}.json"))
            use(model, X)
        limit = vm_size() + args.memory * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        path = os.path.join(folder, "edited.json")
        for index in range(args.edits):
            editor = Editor([args.seed, index])
            which = index % len(models)
            model, X = models[which]
            if index % 4 == 3:  # an engine state, as unpickling hands it to __setstate__
                target = "state"
                state = copy.deepcopy(states[which])
                for _ in range(int(editor.rng.integers(1, 4))):
                    editor.edit(state)
                cls = type(model.engine_)

                def read():
                    engine = cls.__new__(cls)
                    engine.__setstate__(state)
                    return engine

                def check(engine):
                    engine.__reduce__()
                    if engine.is_fitted:
                        engine.tree_export()
                        engine.predict(model._engine_input(X))
            else:
                target = "file"
                if editor.rng.random() < 0.25:
                    raw = editor.edit_text(texts[which])
                else:
                    document = json.loads(texts[which])
                    for _ in range(int(editor.rng.integers(1, 4))):
                        editor.edit(document)
                    raw = deepen(json.dumps(document), editor.rng).encode("utf-8")
                with open(path, "wb") as f:
                    f.write(raw)

                def read():
                    return type(model)().load_model(path)

                def check(loaded):
                    use(loaded, X)
            kind, detail = outcome(read, check)
            print(json.dumps({"index": index, "target": target, "outcome": kind, "detail": detail}), flush=True)
    return 0


def parent(args):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--edits", str(args.edits), "--seed",
               str(args.seed), "--memory", str(args.memory)]
    process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    counts = collections.Counter()
    first_fault, last_index = None, -1
    for line in process.stdout.splitlines():
        record = json.loads(line)
        last_index = record["index"]
        counts[(record["target"], record["outcome"])] += 1
        if record["outcome"] not in ALLOWED and first_fault is None:
            first_fault = record
    print(f"{args.edits} edits, seed {args.seed}, memory limit {args.memory} MB above the warmed-up size")
    for (target, kind), count in sorted(counts.items()):
        print(f"  {target:5s} {kind:18s} {count:6d}")
    faulty = first_fault is not None
    if process.returncode != 0 or last_index != args.edits - 1:
        faulty = True
        print(f"the child ended with code {process.returncode} after edit {last_index} (edit {last_index + 1} "
              f"crashed it)\n{process.stderr[-2000:]}")
    if first_fault is not None:
        print(f"first fault: {first_fault}")
    print("FAULTS FOUND" if faulty else "only ValueError, TypeError or working models")
    return 1 if faulty else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edits", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--memory", type=int, default=100, help="MB the reading may allocate")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    return child(args) if args.child else parent(args)


if __name__ == "__main__":
    sys.exit(main())
