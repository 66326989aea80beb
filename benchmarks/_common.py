"""Shared helpers of the side-by-side benchmarks: timing every side the same way, and the peak memory
of a fit in a child process."""
import json
import math
import subprocess
import sys
import time


def rounds_for(n_samples: int) -> tuple[int, bool]:
    """How many timed rounds, and whether an untimed warm-up round comes first: more rounds where a
    fit is short and noisy, fewer where one fit already takes seconds."""
    if n_samples <= 20_000:
        return 5, True
    if n_samples <= 200_000:
        return 3, True
    return 2, False


def interleaved_best(sides: dict, rounds: int, warmup: bool = True) -> dict:
    """Best wall time in seconds of every side (name -> callable), timed the same way: after one
    untimed warm-up call of each side (when `warmup`), `rounds` rounds that call every side once, in
    an order that alternates from round to round, so no side always runs first or on a cold cache."""
    names = list(sides)
    if warmup:
        for name in names:
            sides[name]()
    best = {name: math.inf for name in names}
    for round_ in range(rounds):
        for name in names if round_ % 2 == 0 else reversed(names):
            start = time.perf_counter()
            sides[name]()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def best_within(sides: dict, rounds: int, budget: float) -> tuple[dict, str]:
    """As interleaved_best with a warm-up round, but the warm-up is timed too: when it shows that
    `rounds` more rounds would take longer than `budget` seconds, fewer are run (or none, and the
    warm-up round is the measurement). Returns the best times and a note saying what was done."""
    names = list(sides)
    first = {}
    for name in names:
        start = time.perf_counter()
        sides[name]()
        first[name] = time.perf_counter() - start
    affordable = min(rounds, int(budget // max(sum(first.values()), 1e-9)))
    if affordable == 0:
        return first, "1 cold round (time budget)"
    best = interleaved_best(sides, affordable, warmup=False)
    return best, f"best of {affordable}, warm" + (" (time budget)" if affordable < rounds else "")


def timing_note(rounds: int, warmup: bool) -> str:
    return (f"best of {rounds} interleaved rounds" + (" after a warm-up round" if warmup else "")
            + ", each side timed the same way")


_CHILD = r"""
import ctypes, gc, json, sys, time
import numpy as np

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

def settled_rss_kib():
    # Freed heap goes back to the system only when trimmed: without it a deleted model would free nothing.
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return status_kib("VmRSS")

spec = json.loads(sys.argv[1])
exec(spec["setup"])
rss_before = settled_rss_kib()
try:
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM) to the current RSS
        f.write("5")
    peak_reset = True
except OSError:
    peak_reset = False
start = time.perf_counter()
exec(spec["fit"])
elapsed = time.perf_counter() - start
result = {"seconds": elapsed, "peak_extra_mib": (status_kib("VmHWM") - rss_before) / 1024.0, "peak_reset": peak_reset}
if spec.get("model"):
    # The fitted model's size: what the process gives back when the model is deleted.
    rss_fitted = settled_rss_kib()
    exec("del " + spec["model"])
    result["model_mib"] = (rss_fitted - settled_rss_kib()) / 1024.0
print(json.dumps(result))
"""


def fit_in_child(setup: str, fit: str, model: str = "", timeout: float | None = None) -> dict | None:
    """Run `setup` then `fit` in a fresh interpreter; return fit seconds and the peak RSS the fit added
    (Linux), and with `model` (the name `fit` binds the fitted model to) the RSS released by deleting
    it. None when the child runs longer than `timeout` seconds."""
    try:
        out = subprocess.run([sys.executable, "-c", _CHILD, json.dumps({"setup": setup, "fit": fit, "model": model})],
                             check=True, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])
