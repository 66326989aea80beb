"""Ctrl-C during a long fit: a child process in the middle of a fit gets SIGINT and must raise
KeyboardInterrupt promptly, leaving its estimator unfitted and usable."""
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# The child builds a fit that runs for a long time (or, with coordinate-descent limits near 2^32,
# practically forever), says "fitting" and fits. On KeyboardInterrupt it reports the estimator's
# state, then fits the same object on a slice it can finish and predicts with it.
CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree

    case = sys.argv[1]
    rng = np.random.default_rng(0)
    if case == "endless-descent":
        X = rng.random((40, 2), dtype=np.float32)
        y = (X[:, 0] > 0.5).astype(np.uint32)
        estimator = ClassificationQuorvexTree(
            num_classes=2, num_partitions=3, inner_max_leaf_nodes=8,
            coordinate_descent_max_iters=2**32 - 1, coordinate_descent_patience=2**32 - 1)
        finishable = 1  # a single sample: nothing to split
    else:
        X = rng.random((300_000, 8), dtype=np.float32)
        y = (X[:, 0] + X[:, 1] + 0.3 * rng.random(len(X))).astype(np.float32)
        estimator = RegressionQuorvexTree()
        finishable = 500
    features = [{"type": "continuous", "indices": [c]} for c in range(X.shape[1])]

    print("fitting", flush=True)
    try:
        estimator.fit(X, y, None, features)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(estimator.is_fitted, estimator.num_nodes, flush=True)
    estimator.fit(X[:finishable], y[:finishable], None, features)
    print(estimator.is_fitted, estimator.predict(X[:3]).shape, flush=True)
""")


def line_reader(stream):
    """The lines of `stream`, read by a thread: `next_line(timeout)` gives None when none came."""
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in stream], daemon=True).start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            return None

    return next_line


def interrupt_mid_fit(code, args, tmp_path):
    """Runs `code` in a child that prints "fitting", fits, prints "interrupted" on KeyboardInterrupt, then two
    lines about the model; sends SIGINT half a second into the fit and returns those two lines."""
    errors = (tmp_path / "stderr").open("w+")
    child = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=errors, text=True)
    next_line = line_reader(child.stdout)
    try:
        assert next_line(timeout=60) == "fitting\n"
        time.sleep(0.5)  # well inside the fit: the children's fits are endless or take many seconds
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert next_line(timeout=10) == "interrupted\n"
        # The one timing bound asked of this behaviour; the core polls every few milliseconds,
        # so a second leaves ample room on a loaded machine.
        assert time.monotonic() - sent < 1.0
        lines = next_line(timeout=60), next_line(timeout=60)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    errors.seek(0)
    assert child.returncode == 0, errors.read()
    return lines


@pytest.mark.parametrize("case", ["endless-descent", "large-regression"])
def test_sigint_in_the_middle_of_a_fit_raises_keyboard_interrupt_and_leaves_a_usable_model(case, tmp_path):
    assert interrupt_mid_fit(CHILD, [case], tmp_path) == ("False 0\n", "True (3,)\n")
