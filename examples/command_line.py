"""The command line: fit a tree on a CSV file, print it, predict a second file and draw the tree, the
way a shell script would (each step is a `quorvex-trees` command; here run through this Python).

    python examples/command_line.py [WORK_DIR]        # files go to a temporary folder by default
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd


def customers(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.integers(18, 80, n), "plan": rng.choice(["basic", "plus", "family"], n),
                          "monthly_spend": rng.gamma(3, 15, n).round(2)})
    frame.loc[rng.random(n) < 0.05, "plan"] = None
    loyal = ((frame.age > 45) & (frame.plan != "basic")) | (frame.monthly_spend > 70)
    frame["churned"] = np.where(loyal ^ (rng.random(n) < 0.1), "no", "yes")
    return frame


def quorvex_trees(*args, cwd):
    command = ["quorvex-trees", *args]
    print("$", " ".join(command))
    done = subprocess.run([sys.executable, "-m", "quorvex_trees", *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    print(done.stdout, end="")
    print(f"(exit code {done.returncode})\n")
    return done.returncode


def main(work):
    customers(800, seed=0).to_csv(work / "customers.csv", index=False)
    customers(5, seed=1).drop(columns=["churned"]).to_csv(work / "new_customers.csv", index=False)
    codes = [
        quorvex_trees("fit", "customers.csv", "--target", "churned", "--model", "churn.json", "--cv", "5",
                      "--set", "max_leaf_nodes=6", "--set", "random_state=0", cwd=work),
        quorvex_trees("show", "churn.json", "--max-depth", "2", cwd=work),
        quorvex_trees("predict", "churn.json", "new_customers.csv", "--proba", cwd=work),
        quorvex_trees("plot", "churn.json", "--output", "churn.png", cwd=work),
        # A mistake is one line on stderr with an exit code a script can test (1: files, 2: usage).
        quorvex_trees("predict", "churn.json", "missing.csv", cwd=work),
    ]
    return 0 if codes == [0, 0, 0, 0, 1] else 1


if __name__ == "__main__":
    if len(sys.argv) > 1:
        sys.exit(main(Path(sys.argv[1])))
    with tempfile.TemporaryDirectory() as folder:
        sys.exit(main(Path(folder)))
