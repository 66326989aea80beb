"""The examples gallery runs as a user would run it, and says what its docstring promises."""
from pathlib import Path

import pytest

from conftest import run_python

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd):
    done = run_python(EXAMPLES / name, *args, cwd=cwd, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("name, expected", [
    ("demo.py", ["test accuracy", "First levels of the tree:"]),
    ("categorical_data.py", ["cross-validated R^2 with 10 leaves", "categorical columns: ['store', 'day', 'promotion']",
                             "predictions for unseen values"]),
    ("model_selection.py", ["tuned routing tree", "tuned binary tree", "most important columns"]),
    ("command_line.py", ["$ quorvex-trees fit", "model saved to churn.json", "proba_no,proba_yes",
                         "quorvex-trees: error: cannot read 'missing.csv': no such file"]),
    ("dask_scale_out.py", ["cluster with 2 workers", "best settings", "20000 transactions scored"]),
])
def test_example_runs(name, expected, tmp_path):
    out = run_example(name, cwd=tmp_path)
    for text in expected:
        assert text in out


def test_reading_example_writes_its_pictures(tmp_path):
    out = run_example("reading_a_tree.py", tmp_path / "images", cwd=tmp_path)
    assert "|--- " in out and "class: malignant" in out
    for picture in ("tree.png", "root_node.png", "pair_node.png"):
        assert (tmp_path / "images" / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
