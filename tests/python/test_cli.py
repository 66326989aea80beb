"""The quorvex-trees command line: fit -> show -> predict -> plot round trips in a subprocess give what the
library gives, and every kind of mistake is one line on stderr with its documented exit code."""
import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor, export_text
from quorvex_trees._cli import main
from conftest import run_python

pd = pytest.importorskip("pandas")
SETTINGS = ["--set", "max_leaf_nodes=8", "--set", "random_state=0"]


def run(*args, cwd=None):
    """The command line in a fresh interpreter, as a script would run it."""
    done = run_python("-m", "quorvex_trees", *args, cwd=cwd, timeout=300)
    return done.returncode, done.stdout, done.stderr


def table(n=240, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.normal(40, 10, n).round(1), "shop": rng.choice(["north", "south", "web"], n),
                          "income": rng.normal(size=n).round(3)})
    frame.loc[rng.random(n) < 0.1, "age"] = np.nan
    frame["bought"] = np.where(((frame.age < 35) | (frame.age > 50)) ^ (frame.shop == "web"), "yes", "no")
    frame["spent"] = (frame.income * 3 + (frame.shop == "web") * 5 + rng.normal(size=n)).round(2)
    return frame


@pytest.fixture
def data(tmp_path):
    path = tmp_path / "shop.csv"
    table().to_csv(path, index=False)
    return path


def test_fit_show_predict_plot_give_what_the_library_gives(data, tmp_path):
    model_path = tmp_path / "model.json"
    code, out, err = run("fit", data, "--target", "bought", "--model", model_path, "--cv", "3", *SETTINGS,
                         "--set", "categorical_features=['shop']")
    assert code == 0, err
    assert "cross-validated accuracy (3 folds): " in out and f"model saved to {model_path}" in out
    assert "task: classification (inferred" in err

    frame = pd.read_csv(data)
    library = QuorvexTreeClassifier(max_leaf_nodes=8, random_state=0, categorical_features=["shop"])
    library.fit(frame.drop(columns=["bought"]), frame["bought"])

    code, out, err = run("show", model_path, "--max-depth", "2")
    assert (code, err) == (0, "")
    assert out == export_text(library, max_depth=2)

    new = table(n=60, seed=1).drop(columns=["bought"])
    new.loc[0, "shop"] = "kiosk"  # never seen in fit: routed like a missing value, not an error
    new_path = tmp_path / "new.parquet"
    new.to_parquet(new_path)
    code, out, err = run("predict", model_path, new_path)
    assert code == 0, err
    predicted = pd.read_csv(io.StringIO(out))
    assert list(predicted.columns) == ["prediction"]
    assert list(predicted["prediction"]) == list(library.predict(new[library.feature_names_in_]))

    code, _, err = run("predict", model_path, data, "--proba", "--output", tmp_path / "proba.parquet")
    assert code == 0, err
    proba = pd.read_parquet(tmp_path / "proba.parquet")
    assert list(proba.columns) == ["proba_no", "proba_yes"]
    np.testing.assert_allclose(proba.to_numpy(), library.predict_proba(frame[library.feature_names_in_]))

    code, out, err = run("plot", model_path, "--output", tmp_path / "tree.png")
    assert (code, out, err) == (0, "", "")
    assert (tmp_path / "tree.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_regression_from_parquet_with_a_progress_bar(tmp_path):
    frame = table().drop(columns=["bought"])
    frame.to_parquet(tmp_path / "shop.parquet")
    code, out, err = run("fit", "shop.parquet", "--target", "spent", "--progress", *SETTINGS, cwd=tmp_path)
    assert code == 0, err
    assert "QuorvexTreeRegressor fitted on 240 samples and 3 columns (categorical: shop)" in out
    assert "growing" in err and "task: regression (inferred" in err
    code, out, err = run("predict", "shop.model.json", "shop.parquet", "--output", "spent.csv", cwd=tmp_path)
    assert (code, out, err) == (0, "", "")
    library = QuorvexTreeRegressor(max_leaf_nodes=8, random_state=0).fit(frame.drop(columns=["spent"]), frame.spent)
    np.testing.assert_allclose(pd.read_csv(tmp_path / "spent.csv")["prediction"],
                               library.predict(frame.drop(columns=["spent"])), rtol=1e-6)


def test_a_script_can_trust_the_exit_code(tmp_path):
    code, out, err = run("fit", tmp_path / "missing.csv", "--target", "y")
    assert (code, out) == (1, "")
    assert err == f"quorvex-trees: error: cannot read '{tmp_path / 'missing.csv'}': no such file\n"
    code, out, err = run("predict", "--colour", "x", "y")
    assert (code, out) == (2, "")
    assert len(err.splitlines()) == 1 and "unrecognized arguments: --colour" in err


@pytest.fixture
def saved_model(tmp_path, data):
    path = tmp_path / "model.json"
    frame = pd.read_csv(data)
    QuorvexTreeRegressor(max_leaf_nodes=4).fit(frame.drop(columns=["spent", "bought"]), frame.spent).save_model(path)
    return path


@pytest.mark.parametrize("args, code, message", [
    (["fit", "{data}", "--target", "price"], 1,
     "'{data}' has no column 'price' (5 columns: age, shop, income, bought, spent)"),
    (["fit", "{data}"], 2, "the following arguments are required: --target (see `quorvex-trees fit --help`)"),
    (["fit", "{data}", "--target", "bought", "--set", "depth=3"], 2,
     "unknown setting 'depth' for QuorvexTreeClassifier"),
    (["fit", "{data}", "--target", "bought", "--set", "max_depth"], 2, "--set expects NAME=VALUE, got 'max_depth'"),
    (["fit", "{data}", "--target", "bought", "--set", "max_depth=-1"], 2,
     "--set: max_depth of QuorvexTreeClassifier must be None or an int >= 1; got -1"),
    (["fit", "{data}", "--target", "bought", "--cv", "1"], 2, "argument --cv: needs at least 2 folds, got '1'"),
    (["fit", "{data}", "--target", "bought", "--task", "ranking"], 2, "argument --task: invalid choice: 'ranking'"),
    (["show", "{tmp}/nothing.json"], 1, "cannot read model '{tmp}/nothing.json': no such file"),
    (["show", "{data}"], 1, "cannot load model '{data}': the file is not a JSON model file"),
    (["show", "{newer}"], 1, "cannot load model '{newer}': the file has format_version 99, newer than the 1"),
    (["predict", "{model}", "{tmp}/absent.csv"], 1, "cannot read '{tmp}/absent.csv': no such file"),
    (["frobnicate"], 2, "argument COMMAND: invalid choice: 'frobnicate'"),
    ([], 2, "the following arguments are required: COMMAND"),
    (["show", "{deep}"], 1, "cannot load model '{deep}': "),
    (["show", "{huge}"], 1, "cannot load model '{huge}': "),
    (["show", "{latin}"], 1, "cannot load model '{latin}': the file is not UTF-8 text"),
    (["show", "{model}", "--decimals", "1000000000"], 2,
     "argument --decimals: expected an integer from 0 to 17, got '1000000000'"),
    (["plot", "{model}", "--output", "{tmp}/t.png", "--decimals", "18"], 2,
     "argument --decimals: expected an integer from 0 to 17, got '18'"),
    (["plot", "{model}", "--output", "{tmp}/t.png", "--dpi", "100000"], 2,
     "argument --dpi: expected an integer from 10 to 1000, got '100000'"),
    (["plot", "{model}", "--output", "{tmp}/t.png", "--dpi", "0"], 2, "argument --dpi: expected an integer from 10"),
    (["plot", "{model}", "--output", "{tmp}/tree"], 2,
     "--output '{tmp}/tree': the name must end in an image extension (.avif, .eps,"),
    (["plot", "{model}", "--output", "{tmp}/tree.txt"], 2, "--output '{tmp}/tree.txt': the name must end in an image"),
    (["predict", "{model}", "{data}", "--output", "{tmp}/scores"], 2,
     "--output '{tmp}/scores': the name must end in .csv, .parquet or .pq"),
    (["fit", "{data}", "--target", "bought", "--cv", "1000"], 2, "--cv 1000: '{data}' has only 240 rows"),
])
def test_mistakes_are_one_line_with_their_exit_code(args, code, message, data, saved_model, tmp_path, capsys):
    newer = tmp_path / "newer.json"
    newer.write_text(json.dumps({**json.loads(saved_model.read_text()), "format_version": 99}))
    deep = tmp_path / "deep.json"
    deep.write_text("[" * 100_000 + "]" * 100_000)
    huge = tmp_path / "huge.json"
    huge.write_text(json.dumps({**json.loads(saved_model.read_text()), "format_version": 10**30}))
    latin = tmp_path / "latin.json"
    latin.write_bytes(saved_model.read_bytes().replace(b'"params"', b'"par\xe4ms"', 1))
    fill = dict(data=data, tmp=tmp_path, model=saved_model, newer=newer, deep=deep, huge=huge, latin=latin)
    files = sorted(tmp_path.iterdir())
    assert main([a.format(**fill) for a in args]) == code
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quorvex-trees: error: " + message.format(**fill)) and err.count("\n") == 1
    assert sorted(tmp_path.iterdir()) == files  # a refused command writes nothing, under no other name either


def fails_with(error):
    def fail(*args, **kwargs):
        raise error
    return fail


@pytest.mark.parametrize("target, error, args, code, message", [
    ("quorvex_trees._io.read", RecursionError("maximum recursion depth exceeded"), ["show", "{model}"], 1,
     "cannot load model '{model}': nested too deeply"),
    ("quorvex_trees._io.read", OverflowError("int too large to convert"), ["show", "{model}"], 1,
     "cannot load model '{model}': OverflowError: int too large to convert"),
    ("quorvex_trees._io.read", MemoryError(), ["predict", "{model}", "{data}"], 1,
     "cannot load model '{model}': out of memory"),
    ("quorvex_trees.QuorvexTreeClassifier.fit", MemoryError("std::bad_alloc"),
     ["fit", "{data}", "--target", "bought", "--task", "classification"], 1, "fit failed: out of memory"),
    ("quorvex_trees.QuorvexTreeRegressor.fit", RuntimeError("gatherRoutingFeatureValues"),
     ["fit", "{data}", "--target", "spent", "--task", "regression"], 1,
     "fit failed: RuntimeError: gatherRoutingFeatureValues"),
    ("quorvex_trees.QuorvexTreeRegressor.predict", MemoryError(), ["predict", "{model}", "{data}"], 1,
     "predict failed: out of memory"),
    ("quorvex_trees._text.export_text", RuntimeError("no such node"), ["show", "{model}"], 1,
     "RuntimeError: no such node"),
    ("quorvex_trees._plot.plot_tree", RecursionError(), ["plot", "{model}", "--output", "{tmp}/t.png"], 1,
     "nested too deeply"),
    ("quorvex_trees._cli._MAX_PIXELS", 1000, ["plot", "{model}", "--output", "{tmp}/t.png", "--dpi", "50"], 2,
     "--dpi 50 makes a "),
    ("pandas.read_csv", UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
     ["predict", "{model}", "{data}"], 1, "cannot read '{data}' as CSV: not UTF-8 text (byte 0xff at offset 0)"),
])
def test_failures_inside_a_command_are_one_line(target, error, args, code, message, data, saved_model, tmp_path,
                                                monkeypatch, capsys):
    """Whatever a command's steps raise, out of memory or a bug included, ends as one line and an exit code."""
    monkeypatch.setattr(target, error if isinstance(error, int) else fails_with(error))
    files = sorted(tmp_path.iterdir())
    fill = dict(data=data, tmp=tmp_path, model=saved_model)
    assert main([a.format(**fill) for a in args]) == code
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quorvex-trees: error: " + message.format(**fill)) and err.count("\n") == 1
    assert sorted(tmp_path.iterdir()) == files


def fails_half_way(self, target, *args, **kwargs):
    """A writer that puts the start of its output where it was told to write and then fails, like a full disk."""
    if isinstance(target, (str, os.PathLike)):
        Path(target).write_bytes(b"half")
    else:
        target.write(b"half" if "b" in target.mode else "half")
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("target, args", [
    ("pandas.DataFrame.to_csv", ["predict", "{model}", "{data}", "--output", "{out}.csv"]),
    ("pandas.DataFrame.to_parquet", ["predict", "{model}", "{data}", "--output", "{out}.parquet"]),
    ("matplotlib.figure.Figure.savefig", ["plot", "{model}", "--output", "{out}.png"]),
    ("matplotlib.figure.Figure.savefig", ["plot", "{model}", "--output", "{out}.svg"]),
])
def test_a_failed_write_leaves_the_previous_file(target, args, data, saved_model, tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    pytest.importorskip("pyarrow")
    fill = dict(data=data, model=saved_model, out=tmp_path / "out" / "result")
    args = [a.format(**fill) for a in args]
    output = Path(args[-1])
    output.parent.mkdir()
    assert main(args) == 0
    before = output.read_bytes()
    capsys.readouterr()

    monkeypatch.setattr(target, fails_half_way)
    assert main(args) == 1
    assert capsys.readouterr().err == f"quorvex-trees: error: cannot write '{output}': No space left on device\n"
    assert output.read_bytes() == before
    assert list(output.parent.iterdir()) == [output]  # and no temporary file left beside it


def test_library_warnings_stay_off_stderr_unless_asked(tmp_path, monkeypatch):
    frame = table(n=60)
    frame.loc[0, "bought"] = "maybe"  # one sample of a class: scikit-learn warns that 3 folds cannot all hold it
    frame.to_csv(tmp_path / "rare.csv", index=False)
    args = ["fit", "rare.csv", "--target", "bought", "--cv", "3", *SETTINGS]
    code, _, err = run(*args, cwd=tmp_path)
    assert (code, err) == (0, "task: classification (inferred from column 'bought'; --task chooses)\n")
    monkeypatch.setenv("PYTHONWARNINGS", "default")
    code, _, err = run(*args, cwd=tmp_path)
    assert code == 0 and "UserWarning: The least populated class in y has only 1 members" in err


def test_ctrl_c_in_the_middle_of_a_fit_exits_130_with_one_line(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.random((300_000, 8), dtype=np.float32)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(8)]).assign(y=X[:, 0] + X[:, 1] + rng.random(len(X)))
    frame.to_parquet(tmp_path / "long.parquet")  # unlimited growth on this takes several seconds
    child = subprocess.Popen([sys.executable, "-m", "quorvex_trees", "fit", "long.parquet", "--target", "y"],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stderr.readline()  # said just before the fit starts
        assert first.startswith("task: regression (inferred")
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (130, "", "quorvex-trees: interrupted\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.parquet"]  # no model, no temporary file


@pytest.mark.parametrize("args, code, message", [
    (["predict", "{model}", "{narrow}"], 1, "'{narrow}' lacks the column 'income' the model was fitted on"),
    (["predict", "{model}", "{data}", "--proba"], 2,
     "--proba needs a classifier; '{model}' holds a QuorvexTreeRegressor"),
    (["plot", "{model}", "--output", "{tmp}/n.png", "--node", "99"], 2, "node must be a node id between 0 and"),
])
def test_mistakes_about_a_model(args, code, message, data, saved_model, tmp_path, capsys):
    narrow = tmp_path / "narrow.csv"
    pd.read_csv(data).drop(columns=["income"]).to_csv(narrow, index=False)
    fill = dict(data=data, tmp=tmp_path, model=saved_model, narrow=narrow)
    assert main([a.format(**fill) for a in args]) == code
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("quorvex-trees: error: " + message.format(**fill)) and err.count("\n") == 1


def test_the_console_script_is_installed():
    script = Path(sys.executable).with_name("quorvex-trees")
    if not script.exists():
        pytest.skip("quorvex-trees is not installed next to this interpreter")
    done = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert done.returncode == 0 and done.stdout.startswith("quorvex-trees ")
